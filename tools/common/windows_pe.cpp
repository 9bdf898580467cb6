// Windows PE test by the system folder's drive and its "wpeinit.exe".
#include "tools/common/windows_pe.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/fs.h"
#include "platform/letters.h"
#include "platform/text.h"

// Checks the Windows folder's path first and looks for the file on the host only when the path
// fits; whatever cannot be determined on the way counts as 0.
int IsRunningOnWindowsPE() {
  auto windows = plat::letters::windows_folder();
  if (!windows || windows->empty())
    return 0;
  const std::string system = *windows + "\\System32";
  // The length is counted in UTF-16 units, so 259 passes and 260 does not.
  if (plat::text::utf8_to_utf16(system).size() >= 260 || (system[0] != 'X' && system[0] != 'x'))
    return 0;
  auto wpeinit = plat::fs::host_path(system + "\\wpeinit.exe");
  std::error_code ec;
  return wpeinit && std::filesystem::is_regular_file(*wpeinit, ec) ? 1 : 0;
}
