// The main window's model: the disk list, the shown disk's fields, its partition rows and which
// commands are open, all from the survey made when the window opened.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/diskinspector/disk_survey.h"

// One item of the disk combo box: its text and its item data (the disk number).
struct DiskComboItem {
  std::string text;
  int diskNumber = -1;
};

// The texts of the disk fields, by control.
struct DiskInfoTexts {
  std::string capacity;        // 1001
  std::string totalSectors;    // 1002
  std::string bytesPerSector;  // 1132
  std::string cylinders;       // 1004
  std::string heads;           // 1005
  std::string sectorsPerTrack; // 1006
  std::string busName;         // 1003
  std::string diskType;        // 1007 (the control stays hidden)
  std::string style;           // 1008
  std::string signature;       // 1009
  std::string vendorId;        // 1011
  std::string productId;       // 1012
  bool usbIdsEnabled = false;  // 1011 and 1012
  std::string deviceKind;      // 1175
  std::string features;        // 1176
  std::string identifyModel;   // 1177
};

inline constexpr int kPartitionColumns = 7;

// One row of the partition list; `layoutIndex` is the entry's place in the disk's layout.
struct PartitionRow {
  std::array<std::string, kPartitionColumns> cells;
  size_t layoutIndex = 0;
};

// What the boot sector view receives for a partition whose boot sector is recognised.
struct BootSectorTarget {
  int diskNumber = 0;
  uint64_t startSector = 0;
  uint32_t bytesPerSector = 0;
  int fsCode = 0;
};

class DriveListModel {
public:
  explicit DriveListModel(DiskSurvey survey);

  const DiskSurvey &survey() const { return survey_; }
  // One item per surveyed disk, in table order.
  std::vector<DiskComboItem> ComboItems() const;
  // The fields of the disk; nullopt for a disk the survey does not hold. Asks the USB ids.
  std::optional<DiskInfoTexts> DiskInfo(int diskNumber) const;
  // The partition rows of the disk (empty for a disk without record or layout). Asks each
  // partition's file system, BitLocker and dirty flags and used space.
  std::vector<PartitionRow> PartitionRows(int diskNumber) const;
  // The boot sector view's target for the row's entry, when its boot sector is recognised.
  std::optional<BootSectorTarget> BootSectorAt(int diskNumber, size_t layoutIndex) const;

  // The six disk commands are open while the combo box's current item data is not -1.
  static bool DiskCommandsEnabled(int currentItemData) { return currentItemData != -1; }

private:
  std::string FileSystemText(const DiskInfoRecord &disk,
                             const SK_PARTITION_INFORMATION_EX &entry) const;

  DiskSurvey survey_;
};

// "HDD", "SSD", "NVMe", "Removable", "UFS" for kinds 1 to 5, "不明" otherwise.
const char *DeviceKindText(int kind);
// "ダイナミック", "GPT", "ベーシック(MBR)" or "不明".
const char *PartitionStyleText(int style);
// The feature flags' names run together, leading commas removed.
std::string FeatureText(uint32_t flags);
// An MBR type byte's file system name when the boot sector is not recognised.
const char *MbrTypeName(uint8_t type);
