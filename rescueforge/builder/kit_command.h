// Running the deployment kit's tools with the environment of the kit's command prompt.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace rescueforge {

// The variables the kit's command prompt sets for `kitRoot` and `arch`: DandIRoot, WinPERoot,
// DISMRoot, BCDBootRoot, ImagingRoot, OSCDImgRoot, WdsmcastRoot, HelpIndexerRoot, WSIMRoot,
// each a full path (the kit's own "%DandIRoot%" references written out).
std::vector<std::pair<std::string, std::string>> KitEnvironment(const std::string &kitRoot,
                                                                const std::string &arch);

// Runs one kit tool, `program` (a kit path such as ...\DISM\Dism.exe, or the kit's copype.cmd,
// whose script is run through its stand-in) with the argument vector `arguments` and the kit
// environment, hidden, and waits for it. No batch file and no shell are involved, so a path
// in an argument never changes what runs. 1 when the tool started and ended, its exit code in
// *exitCode and its output (standard output and error) in *output when given; 0 with the
// thread's last error set when it could not be started.
int RunKitCommand(const std::string &kitRoot, const std::string &arch, const std::string &program,
                  const std::vector<std::string> &arguments, uint32_t *exitCode,
                  std::string *output = nullptr);

} // namespace rescueforge
