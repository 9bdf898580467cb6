// The installer's folders and environment expansion.
#include "setup/kmodplacer/system_folders.h"

#include <cstdlib>

#include "platform/fs.h"
#include "platform/letters.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace {

// Finds the program files folders and turns text with variables or Windows paths into something
// the installer can use. Each folder getter asks the registry first and derives a default when the
// answer is empty: the common folder from the program files folder, that one from the system
// drive. ExpandEnvironmentText() falls back on the same getter for ProgramFiles, so a registry
// value changes both results together.
constexpr std::string_view kCurrentVersionKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion";

std::string RegistryFolder(std::string_view value) {
  auto key = plat::registry::Key::open(plat::registry::Root::LocalMachine, kCurrentVersionKey);
  if (!key)
    return {};
  // A missing value gives the same empty text as a missing key, so callers need one test to choose
  // their fallback.
  return key->get_string(value).value_or(std::string());
}

bool IsDrivePath(std::string_view path) {
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

} // namespace

std::string ProgramFolder() {
  std::string folder = plat::bin_dir().string();
  // The size check keeps a lone "/" from becoming an empty path.
  while (folder.size() > 1 && folder.back() == '/')
    folder.pop_back();
  return folder;
}

plat::Result<std::string> WindowsFolder() { return plat::letters::windows_folder(); }

plat::Result<std::string> ProgramFilesFolder() {
  if (std::string folder = RegistryFolder("ProgramFilesDir"); !folder.empty())
    return folder;
  auto drive = plat::letters::system_drive();
  if (!drive)
    return drive.error();
  return std::string(1, *drive) + ":\\Program Files";
}

plat::Result<std::string> CommonProgramFilesFolder() {
  if (std::string folder = RegistryFolder("CommonFilesDir"); !folder.empty())
    return folder;
  auto programFiles = ProgramFilesFolder();
  if (!programFiles)
    return programFiles.error();
  return *programFiles + "\\Common Files";
}

std::string ExpandEnvironmentText(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t open = text.find('%', pos);
    // Without an opening sign close is npos as well, so one test covers both plain text and an
    // unpaired "%".
    const size_t close = open == std::string_view::npos ? open : text.find('%', open + 1);
    if (close == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, open - pos));
    const std::string name(text.substr(open + 1, close - open - 1));
    std::string value;
    bool known = false;
    // "%%" has an empty name, which is not looked up. A variable set in the environment wins over
    // the registry folder.
    if (const char *env = name.empty() ? nullptr : std::getenv(name.c_str())) {
      value = env;
      known = true;
    } else if (plat::text::iequals_windows(name, "ProgramFiles")) {
      if (auto folder = ProgramFilesFolder()) {
        value = *folder;
        known = true;
      }
    }
    if (known) {
      out += value;
      pos = close + 1;
    } else {
      // The closing percent sign may open the next name, as Windows reads it.
      out.append(text.substr(open, close - open));
      // Scanning resumes on the closing sign itself: in "%A%ProgramFiles%" with A unset, "%A" is
      // copied and the second "%" then opens ProgramFiles.
      pos = close;
    }
  }
  return out;
}

plat::Result<std::filesystem::path> HostPathOf(std::string_view path, plat::fs::Access access) {
  if (IsDrivePath(path))
    return plat::fs::host_path(path, access);
  return std::filesystem::path(path);
}
