// The build job record.
#include "rescueforge/app/main_sheet.h"

#include "platform/letters.h"
#include "rescueforge/builder/pipeline_utils.h"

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
