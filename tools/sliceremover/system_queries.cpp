// What the partition tool asks of the system.
#include "tools/sliceremover/system_queries.h"

#include <system_error>

#include "platform/fs.h"
#include "platform/letters.h"
#include "platform/process.h"
#include "platform/system_disks.h"

namespace fs = std::filesystem;

// Answers questions about the running system by combining the platform's volume, mount and
// system-disk lookups. The program's drive is found by testing its path against the root of each
// lettered volume. Failures go two ways: the folder and drive lookups return an empty string,
// while the two running-system checks return true.
std::string GetSystemFolder() {
  auto windows = plat::letters::windows_folder();
  if (!windows)
    return {};
  return *windows + "\\System32";
}

fs::path ProgramFilePath() { return plat::program_path(); }

fs::path ProgramFolder() { return ProgramFilePath().parent_path(); }

namespace {

// Both paths are resolved first, so symbolic links and ".." do not mislead the comparison; a
// failure to resolve counts as outside.
bool lies_inside(const fs::path &file, const fs::path &folder) {
  std::error_code ec;
  const fs::path f = fs::weakly_canonical(file, ec);
  if (ec)
    return false;
  const fs::path root = fs::weakly_canonical(folder, ec);
  if (ec || root.empty())
    return false;
  const fs::path rel = f.lexically_relative(root);
  // Compares whole components: /mnt/ab against /mnt/a gives "../ab", so it is outside, while the
  // folder itself gives "." and counts as inside.
  return !rel.empty() && *rel.begin() != "..";
}

} // namespace

std::string ProgramDriveOf(const fs::path &path) {
  auto all = plat::letters::volumes();
  if (!all || path.empty())
    return {};
  // The first matching volume in the platform's order wins.
  for (const auto &v : *all) {
    if (!v.letter)
      continue;
    fs::path root;
    if (v.kind == plat::letters::VolumeEntry::Kind::Folder) {
      root = v.folder;
    } else if (v.kind == plat::letters::VolumeEntry::Kind::Partition &&
               plat::fs::is_mounted(v.letter)) {
      auto r = plat::fs::root_of(v.letter);
      if (!r)
        continue;
      root = *r;
    } else {
      continue;
    }
    if (lies_inside(path, root))
      return std::string(1, v.letter) + ":";
  }
  return {};
}

std::string GetProgramDrive() { return ProgramDriveOf(ProgramFilePath()); }

bool HoldsRunningSystem(int disk) {
  auto running = plat::system_disks::running_system();
  // The empty case must be tested first, since the right side dereferences the result.
  return !running || running->holds_disk(disk);
}

bool IsRunningSystemExtent(int disk, uint64_t offset, uint64_t length) {
  auto running = plat::system_disks::running_system();
  return !running || running->overlaps(disk, offset, length);
}

std::string DriveDisplayName(char letter) {
  std::string label;
  if (auto info = plat::letters::volume_information(letter))
    label = info->label;
  // A failed lookup and an unnamed volume both end here, so the name never starts with an empty
  // label.
  if (label.empty())
    label = plat::letters::drive_type(letter) == plat::letters::DriveType::Removable
                ? "USB ドライブ"
                : "ローカル ディスク";
  return label + " (" + std::string(1, letter) + ":)";
}
