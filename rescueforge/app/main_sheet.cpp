// The build job record.
#include "rescueforge/app/main_sheet.h"

#include <filesystem>

#include "platform/fs.h"
#include "platform/letters.h"
#include "rescueforge/builder/pipeline_utils.h"

// Holds the one record of build choices and works out which drive a build can use. The record is
// created on the first call and lives until the process ends, so each caller reads and changes the
// same object. DriveTypeOfFolder turns a host folder back into the type of the drive that holds
// it, the kind of value WorksOnAnotherDrive decides on, and MakeWorkFolderOnMostFreeDrive supplies
// a folder elsewhere.
MainPageRecord &GetMainPage() {
  static MainPageRecord record;
  return record;
}

void CMainSheet::Initialise(const std::string &folder) {
  programFolder = folder;
  sourceFolder = folder;
  isoFilePath = folder + "/RescueForge.iso";
  launcherPath = folder + "/ToolDeckForPE.exe";
  finished = 0;
  usbBootLetter = 0;
  opticalOutput = 0;
  driverInfFiles.clear();
}

std::string MakeWorkFolderOnMostFreeDrive() {
  char best = 0;
  uint64_t most = 0;
  for (char c : plat::letters::logical_drive_letters()) {
    if (plat::letters::drive_type(c) != plat::letters::DriveType::Fixed)
      continue;
    auto space = plat::letters::disk_space(c);
    // Starting from 0 with a strict comparison, a full drive is not picked, and of two drives with
    // equal space the first listed stays.
    if (space && space->free_bytes > most) {
      most = space->free_bytes;
      best = c;
    }
  }
  if (!best)
    return {};
  const std::string folder = std::string(1, best) + ":\\RescueForge";
  rescueforge::CreateFolderPath(folder);
  return folder;
}

namespace {

// Whether `path` is `root` or lies below it.
bool Holds(const std::filesystem::path &root, const std::filesystem::path &path) {
  std::error_code ec;
  const auto r = std::filesystem::weakly_canonical(root, ec);
  if (ec)
    return false;
  const auto p = std::filesystem::weakly_canonical(path, ec);
  if (ec)
    return false;
  // The relative path is "." for the root itself and starts with ".." outside it, so /mnt/e2 does
  // not count as below /mnt/e, as it would in a plain prefix test.
  const auto rel = p.lexically_relative(r);
  return !rel.empty() && *rel.begin() != "..";
}

} // namespace

plat::letters::DriveType DriveTypeOfFolder(const std::string &folder) {
  using plat::letters::DriveType;
  auto volumes = plat::letters::volumes();
  if (!volumes)
    return DriveType::Fixed;
  char best = 0;
  size_t bestLength = 0;
  for (const auto &v : *volumes) {
    if (!v.letter)
      continue;
    std::filesystem::path root;
    if (v.kind == plat::letters::VolumeEntry::Kind::Folder) {
      root = v.folder;
    } else if (plat::fs::is_mounted(v.letter)) {
      // A volume that is not mounted serves no host path, so it cannot hold the program.
      auto served = plat::fs::root_of(v.letter);
      if (!served)
        continue;
      root = *served;
    } else {
      continue;
    }
    // The longest root wins: if /mnt and /mnt/e both hold the folder, the volume at /mnt/e
    // decides.
    if (Holds(root, folder) && root.string().size() > bestLength) {
      best = v.letter;
      bestLength = root.string().size();
    }
  }
  return best ? plat::letters::drive_type(best) : DriveType::Fixed;
}

bool WorksOnAnotherDrive(bool useTempForce, plat::letters::DriveType programDrive) {
  return useTempForce || programDrive != plat::letters::DriveType::Fixed;
}
