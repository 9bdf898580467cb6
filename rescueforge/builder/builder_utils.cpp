// The ISO volume label and program starts of the boot image builder.
#include "rescueforge/builder/builder_utils.h"

#include "platform/error.h"
#include "platform/process.h"

namespace rescueforge {

std::string GetIsoVolumeLabel(const std::string &volumeLabel, bool fixVolumeLabel,
                              int kitGeneration) {
  if (fixVolumeLabel)
    return volumeLabel.substr(0, 11);
  // Integer division drops the last digit. With "RESCUEDISK" and 110 the result is "RESCUP11X64",
  // which is 11 characters; a label shorter than 5 is taken whole.
  return volumeLabel.substr(0, 5) + "P" + std::to_string(kitGeneration / 10) + "X64";
}

int RunProgram(const std::string &file, const std::vector<std::string> &args, int show, int wait,
               int *exitCode) {
  plat::ProcessOptions options;
  options.hidden = show != 1;
  auto process = plat::Process::start(file, args, options);
  if (!process) {
    plat::set_last_error(process.error().code);
    return 0;
  }
  // Without waiting, exitCode stays untouched. The returned 1 tells that the program started, so a
  // caller must read exitCode to learn whether it succeeded.
  if (wait == 1) {
    auto code = process->wait();
    if (!code) {
      plat::set_last_error(code.error().code);
      return 0;
    }
    if (exitCode)
      *exitCode = static_cast<int>(*code);
  }
  return 1;
}

} // namespace rescueforge
