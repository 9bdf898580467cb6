// The installer helper library's exports.
#include "setup/installaid/installaid.h"

#include "setup/installaid/exec_app.h"
#include "setup/installaid/os_version.h"

extern "C" int Is98Original(void) {
  // The platform answers the basic and the extended record from the same source, so the
  // basic record's fall-back would find nothing the extended one did not.
  auto record = QueryOsVersion();
  return record && IsFirstWindows98(*record) ? 1 : 0;
}

extern "C" int IsServer(void) {
  auto record = QueryOsVersion();
  return record && IsNtServer5(*record) ? 1 : 0;
}

extern "C" int ExecApp(const char *program, const char *arguments, uint32_t /*unused*/) {
  // The installer is told nothing of the start: a program that cannot start still answers 1.
  (void)StartWindowsCommandLine(BuildExecCommandLine(program, arguments));
  return 1;
}
