// Running the deployment kit's tools with the environment of the kit's command prompt.
#include "rescueforge/builder/kit_command.h"

#include "platform/error.h"
#include "platform/process.h"
#include "platform/text.h"
#include "rescueforge/builder/builder_paths.h"

namespace rescueforge {

std::vector<std::pair<std::string, std::string>> KitEnvironment(const std::string &kitRoot,
                                                                const std::string &arch) {
  const std::string sep(1, BuilderSeparator(kitRoot));
  std::string root = kitRoot;
  while (!root.empty() && (root.back() == '\\' || root.back() == '/'))
    root.pop_back();
  const std::string adk = root + sep + "Assessment and Deployment Kit";
  const std::string dandi = adk + sep + "Deployment Tools";
  return {
      {"DandIRoot", dandi},
      {"WinPERoot", adk + sep + "Windows Preinstallation Environment"},
      {"DISMRoot", dandi + sep + arch + sep + "DISM"},
      {"BCDBootRoot", dandi + sep + arch + sep + "BCDBoot"},
      {"ImagingRoot", dandi + sep + arch + sep + "Imaging"},
      {"OSCDImgRoot", dandi + sep + arch + sep + "Oscdimg"},
      {"WdsmcastRoot", dandi + sep + arch + sep + "Wdsmcast"},
      {"HelpIndexerRoot", dandi + sep + "HelpIndexer"},
      {"WSIMRoot", dandi + sep + "WSIM"},
  };
}

int RunKitCommand(const std::string &kitRoot, const std::string &arch, const std::string &program,
                  const std::vector<std::string> &arguments, uint32_t *exitCode,
                  std::string *output) {
  // The kit's programs and scripts cannot run here: the tool's own name (without ".cmd")
  // reaches its stand-in, also when the kit's folder is a host folder holding the Windows file.
  std::string name = program.substr(
      program.find_last_of("\\/") == std::string::npos ? 0 : program.find_last_of("\\/") + 1);
  if (name.size() > 4 && plat::text::iequals_windows(name.substr(name.size() - 4), ".cmd"))
    name.resize(name.size() - 4);
  plat::ProcessOptions options;
  options.hidden = true;
  options.capture_output = true;
  options.merge_stderr = true;
  options.env = KitEnvironment(kitRoot, arch);
  auto run = plat::run(name, arguments, options);
  if (!run) {
    plat::set_last_error(run.error().code);
    return 0;
  }
  if (exitCode)
    *exitCode = run->exit_code;
  if (output)
    *output = run->output;
  return 1;
}

} // namespace rescueforge
