// The main page's logic: what the computer offers for a build (recovery image, installed or
// downloaded kit and add-on), which media can take the result, the method and option boxes and
// their enabled states. The window (rescueforge_dlg.h) shows it; tests drive it directly.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "rescueforge/app/main_sheet.h"

// One entry of the target list.
struct TargetItem {
  enum class Kind { Usb, Optical, Iso } kind = Kind::Usb;
  std::string text;
  int value = 0; // disk number of a USB disk, drive letter of an optical drive
  bool removable = false;
  uint64_t bytes = 0;
  bool hasDataVolume = false; // a "ZELKPEDATA" volume is on it
};

// "8 GB": the smallest power of two of at least 1 MiB not below the size, in TB, GB or MB;
// "512 KB" up to 524,288 bytes.
std::string SizeText(uint64_t bytes);

class RescueForgeModel {
public:
  explicit RescueForgeModel(CMainSheet &sheet) : sheet_(sheet) {}

  // The page's start: kit, add-on and recovery image, status texts, the targets, the method.
  void SetUp();
  // The target list: USB disks 0-15 (removable ones, USB hard disks only with EnableUsbHdd),
  // optical drives, and the ISO entry while the method offers it.
  void FillTargetList();

  void SelectMethod(int method);
  void SetAddDrivers(bool on);
  void SetSinglePartition(bool on);
  void SetSmb1(bool on);
  void SetKeepKit(bool on);
  void SelectTarget(int index);
  void UpdateSinglePartitionBox();
  void AddDriver(const std::string &infPath);
  void RemoveDriver(int row);
  const TargetItem *SelectedTarget() const;

  // Kit and recovery image state.
  std::string kitRoot;
  int kitSetupState = 0;
  std::string kitVersion;
  int addonState = 0;
  std::string addonVersion;
  int reAvailable = 0;
  std::string reStatusText, kitStatusText;
  std::string downloadFolder, expectedInstaller;
  // Choices.
  int method = kMethodKit;
  int singlePartition = 0, enableSmb1 = 0, keepKit = 0, addDrivers = 0;
  int savedAddDrivers = 0, savedSinglePartition = 0, savedSmb1 = 0, savedKeepKit = 0;
  std::string existingIsoPath;
  std::vector<std::string> driverRows;
  std::vector<TargetItem> targets;
  int selected = -1;
  bool isoEntryShown = false;
  std::string productLabel;
  bool settingsFilePresent = false;
  // Enabled states of the controls.
  bool recoveryEnabled = true, kitEnabled = true, chooseIsoEnabled = false;
  bool addDriversEnabled = true, driverListEnabled = false, smb1Enabled = true;
  bool keepKitEnabled = true, singlePartitionEnabled = false, targetListEnabled = true;
  bool startEnabled = false;

  // The recovery image of the running system, from the boot image builder; without one the
  // recovery method is not offered.
  std::function<bool()> findRecoveryImage;

  CMainSheet &sheet() { return sheet_; }

private:
  void DetectKitAndRecovery();
  void ShowIsoEntry(bool show);
  CMainSheet &sheet_;
};

// The kit installer downloaded by an earlier run: 1 usable, 15 usable size but another version
// than the requested one, 0 not usable (its 1212-byte "download.log" beside it names the size).
int IsDownloadedKitValid(const std::string &downloadFolder, const std::string &installerPath);
