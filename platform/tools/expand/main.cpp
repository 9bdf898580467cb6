// expand: the stand-in for Windows' cabinet tool, "expand <cabinet> -F:<files> <folder>",
// as the boot image builder runs it to take an update's cabinet out of its package. <files>
// is a member name or a pattern with "*" and "?" ("*": all members). The cabinet is read with
// libmspack; a member name that would leave the folder ("..", an absolute path, a drive
// letter) makes the whole cabinet refused before anything is written. Exit codes: 0 done
// (also when no member matched, as the system tool reports it); 1 a bad argument, an
// unreadable cabinet, an unsafe member name or a failed write, with a line "ERROR: ..."
// naming the cabinet and the member.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/main_guard.h"
#include "rescueforge/builder/builder_paths.h"
#include "rescueforge/builder/cabinet.h"

namespace {

int fail(const std::string &message) {
  std::fprintf(stderr, "ERROR: %s\n", message.c_str());
  return 1;
}

int Run(int argc, char **argv) {
  std::string pattern;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.size() > 3 && (a[0] == '-' || a[0] == '/') && (a[1] == 'F' || a[1] == 'f') && a[2] == ':')
      pattern = a.substr(3);
    else if (!a.empty() && (a[0] == '-' || (a[0] == '/' && a.size() <= 3)))
      return fail("the switch " + a + " is not available here; nothing was extracted.");
    else
      positional.push_back(a);
  }
  if (positional.size() != 2 || pattern.empty())
    return fail("expand <cabinet> -F:<files> <destination folder> is the form done here.");
  auto cabinet = rescueforge::BuilderHostPath(positional[0], plat::fs::Access::Read);
  auto folder = rescueforge::BuilderHostPath(positional[1], plat::fs::Access::Write);
  if (!cabinet || !folder)
    return fail("expand: the cabinet " + positional[0] + " or the folder " + positional[1] +
                " cannot be reached.");
  std::string why;
  const int n =
      rescueforge::ExtractCabinetMembers(cabinet->string(), folder->string(), pattern, &why);
  if (n < 0)
    return fail("expand: " + why + ".");
  std::printf("Expanding %s to %s.\n%d file(s) expanded.\n", positional[0].c_str(),
              positional[1].c_str(), n);
  return 0;
}

} // namespace

int main(int argc, char **argv) { return plat::run_main(argc, argv, Run); }
