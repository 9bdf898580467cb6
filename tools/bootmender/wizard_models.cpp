// The repair wizard's page states.
#include "tools/bootmender/wizard_models.h"

#include "platform/letters.h"
#include "platform/prompt.h"
#include "platform/storage.h"
#include "platform/text.h"
#include "tools/bootmender/engine/machine_survey.h"

namespace {

constexpr uint32_t kRemovableMedia = 11;

// Gives "DATA (D:)" for a labelled volume and "(D:)" when the label is empty or cannot be read.
std::string VolumeText(char letter) {
  auto info = plat::letters::volume_information(letter);
  std::string drive = std::string("(") + letter + ":)";
  return info.ok() && !info->label.empty() ? info->label + " " + drive : drive;
}

} // namespace

bool DiskPageModel::Open() {
  scan_ = ScanVolumes();
  FillDisks(PreselectDisk(scan_));
  ShowDetails();
  const int disk = SelectedDisk();
  // With no disk listed the survey asks about disk 0, so the processor and hardware list are still
  // gathered.
  bool surveyed = GatherMachineFacts(disk < 0 ? 0 : disk);
  // Copied only now, because GatherMachineFacts is what sets the global.
  state_.controller = g_strBootController;
  return surveyed;
}

int DiskPageModel::SelectedDisk() const {
  return state_.diskIndex >= 0 ? state_.disks[static_cast<size_t>(state_.diskIndex)] : -1;
}

void DiskPageModel::FillDisks(int preselect) {
  state_.disks = scan_.disks;
  state_.diskIndex = -1;
  for (size_t i = 0; i < state_.disks.size(); ++i)
    if (state_.disks[i] == preselect)
      state_.diskIndex = static_cast<int>(i);
  // A preselection that is not in the list, such as -1, falls back to the first entry; only an
  // empty list leaves the index at -1.
  if (state_.diskIndex < 0 && !state_.disks.empty())
    state_.diskIndex = 0;
}

void DiskPageModel::RenewController() {
  const int disk = SelectedDisk();
  std::string processor, controller;
  // Cleared first, so a failed survey shows no controller instead of the previous disk's. Unlike
  // Open, this tries only once and leaves g_nCpuVendor alone.
  g_strBootController.clear();
  if (disk >= 0 &&
      RunHardwareSurvey(plat::text::to_upper_windows("\\\\.\\PhysicalDrive" + std::to_string(disk)),
                        processor, controller)) {
    std::string id;
    if (ExtractDeviceIdFromPath(controller, id))
      g_strBootController = id;
  }
  state_.controller = g_strBootController;
}

void DiskPageModel::SelectDisk(int index) {
  if (index < 0 || index >= static_cast<int>(state_.disks.size()))
    return;
  state_.diskIndex = index;
  RenewController();
  ShowDetails();
}

void DiskPageModel::Refresh() {
  scan_ = ScanVolumes();
  // Passes the system disk and not PreselectDisk's choice, so a refresh can select another disk
  // than Open did.
  FillDisks(scan_.systemDisk);
  RenewController();
  ShowDetails();
}

void DiskPageModel::ShowDetails() {
  const int disk = SelectedDisk();
  // Everything tied to the disk is reset before the early returns, so an unreadable disk shows no
  // old details. With volumeIndex at -1, Next also refuses it. The controller is left to Open and
  // RenewController.
  state_.model.clear();
  state_.size.clear();
  state_.volumes.clear();
  state_.volumeText.clear();
  state_.volumeIndex = -1;
  state_.osName.clear();
  state_.generation = -1;
  state_.volumesEnabled = false;
  state_.gptDisk = false;
  if (disk < 0)
    return;
  // Only read: the disk may be the source of the copy.
  auto opened = plat::storage::Disk::open(disk);
  if (!opened.ok())
    return;
  // Sized by the disk's own sector size, so the read covers one whole sector, be it 512 or 4096
  // bytes.
  std::vector<uint8_t> sector(opened->sector_size());
  if (!opened->read(0, sector).ok()) {
    plat::message(kTextDiskReadFailed, kWizardCaption, plat::Icon::Warning);
    return;
  }
  state_.gptDisk = IsGptProtectiveMbr(sector);
  const plat::storage::Identity identity = opened->identity();
  state_.model = identity.model;
  if (!identity.firmware_revision.empty())
    state_.model += " " + identity.firmware_revision;

  state_.volumes = WindowsVolumesOnDisk(scan_, disk);
  for (char letter : state_.volumes)
    state_.volumeText.push_back(VolumeText(letter));
  // The list must be filled before SelectVolume, which checks its index against it. A disk without
  // a Windows hive keeps volumeIndex at -1.
  if (!state_.volumes.empty()) {
    state_.volumesEnabled = true;
    SelectVolume(0);
  }
  if (auto size = DiskSize(disk))
    state_.size = *size;
}

void DiskPageModel::SelectVolume(int index) {
  if (index < 0 || index >= static_cast<int>(state_.volumes.size()))
    return;
  state_.volumeIndex = index;
  // Fills the name and, through the reference, the generation together, so the two always describe
  // the same volume.
  state_.osName = InstallationName(state_.volumes[static_cast<size_t>(index)], state_.generation);
}

DiskPageModel::NextStep DiskPageModel::Next(RepairSelection &selection, int &diskNumber) const {
  if (SelectedDisk() < 0 || state_.volumeIndex < 0) {
    plat::message(kTextChooseOs, kWizardCaption, plat::Icon::Warning);
    return NextStep::Stay;
  }
  diskNumber = SelectedDisk();
  selection.drive = state_.volumes[static_cast<size_t>(state_.volumeIndex)];
  // The generation is read anew from the hive, not taken from the state. If it is -1, osType is -1
  // too, and the caller must replace it before the repair.
  int generation = -1;
  (void)InstallationName(selection.drive, generation);
  selection.osType = generation;
  selection.gptDisk = state_.gptDisk;
  return generation == -1 ? NextStep::AskGeneration : NextStep::Go;
}

bool DriverPageModel::ConfirmStart(bool autoMode) const {
  // Evaluated left to right, so the box appears only when automatic mode is off and the list is
  // empty.
  return autoMode || !infs_.empty() ||
         plat::ask(kTextNoInfGiven, kWizardCaption, plat::Buttons::YesNo, plat::Icon::Question) !=
             plat::Answer::No;
}
