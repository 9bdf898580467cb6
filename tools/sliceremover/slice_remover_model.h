// The partition tool's main window without its drawing: the survey tables, the disk choice,
// the partition rows and their ticks, the four operations by DiskPart scripts, the refresh
// after an operation, the unattended letter assignment and the restart check on closing.
//
// The window (a user-interface class) shows these fields and calls these methods for its
// clicks and timers. Message boxes go through plat::prompt with the title
// "パーティションツール"; the confirmation dialog before an operation is asked the same way
// (ConfirmOperation). Everything runs on the caller's thread; DiskPart runs as a child process
// waited for without a time limit.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/prompt.h"
#include "tools/sliceremover/disk_survey.h"
#include "tools/sliceremover/partition_list.h"
#include "tools/sliceremover/partition_scripts.h"

// Operations the confirmation names (CCheckDlg's mode).
inline constexpr int kCheckWholeDisk = 1;
inline constexpr int kCheckPartitionDelete = 2;
inline constexpr int kCheckFormat = 3;
inline constexpr int kCheckSetActive = 4;

// The confirmation dialog's texts for a mode: the chosen operation (empty for an unknown
// mode), the red warning, the red heading and the instruction.
struct CheckDlgTexts {
  std::string operation;
  std::string warning;
  std::string heading;
  std::string instruction;
};
CheckDlgTexts CheckDlgTextsFor(int mode);

// The confirmation as a question ("操作を行う前の確認", OK or Cancel, Cancel by default):
// true when the user goes on.
bool ConfirmOperation(int mode);

// How the confirmation is asked: by default plat::ask; a window layer puts its own dialog in
// (which must still record the question through plat::prompt). Empty restores the default.
using ConfirmAsker = std::function<plat::Answer(const plat::Question &question, int mode)>;
void SetConfirmAsker(ConfirmAsker asker);

class SliceRemoverModel {
public:
  // Scripts are written to `programFolder`.
  explicit SliceRemoverModel(std::filesystem::path programFolder);

  // The window's set-up: the log file and its start line, the survey with its log section,
  // the disk choices and the first disk's partitions; clears restartNeeded.
  void SetUp();
  // The unattended run of assign mode (the 200 ms timer): every non-USB disk (every disk with
  // allDisks), or the target disk alone, gets letters for its hidden data partitions.
  void RunUnattended();
  // The "終了(&X)" button and the window's close: restarts the machine when the partition
  // layout changed (Esc skips this).
  void RestartCheck();

  int CollectDiskInfo();
  int FillDiskComboBox();
  void ShowSelectedDisk();
  int ListPartitions(int diskNumber);
  void RefreshDiskView();

  // Clicks and keys of the window.
  void SelectDiskItem(int index); // the combo box's selection change
  void ClickRow(int row);
  void PressSpace();
  void SetSelectAllPartitions(bool ticked); // check box 1012
  void ToggleUsbOnly();                     // check box 1016

  // The operations (buttons 1, 1014, 1013, 1015).
  void OnPartitionDelete();
  void OnDiskDelete();
  void OnSetActive();
  void OnPartitionFormat();

  // Deletes the disk's extended partition found in DiskPart's list: TRUE when there was none
  // or DiskPart ran for it.
  int RemoveEmptyExtendedPartition(int diskNumber);
  // Gives letters to the disk's GPT basic data partitions that carry the no-drive-letter
  // attribute and have none, keeping their attributes: TRUE when the disk has a GPT layout.
  int AssignHiddenLetters(int diskNumber);
  // Whether a row of the Windows system disk names the tool's own drive or a special
  // partition, which no operation touches.
  int IsRunningSystemPartition(const std::string &rowName, int diskNumber) const;

  void Log(const std::string &message, int stamp);

  // ---- State the window shows ----
  DiskSurvey survey;
  std::vector<DiskItem> comboItems;
  int comboSelection = -1;
  std::vector<PartitionRow> rows;
  int selectedRow = -1;
  int focusedRow = -1;
  std::string capacityText; // control 1004
  std::string sectorsText;  // control 1005
  bool comboEnabled = false;
  bool listEnabled = true;
  bool deleteButtonEnabled = true;     // 1 "パーティションの削除(&D)"
  bool activeButtonEnabled = true;     // 1013
  bool diskDeleteButtonEnabled = true; // 1014
  bool selectAllTicked = false;        // 1012 (hidden)

  // ---- The dialog's members ----
  int restartNeeded = 1;
  int usbOnly = 1;
  int deleteConfirmation = 1;
  int logSwitch = 1;
  int afterUpdate = 0;
  int otherHeaderPending = 1;
  int targetDisk = -1;
  int assignMode = 0;
  int allDisks = 0;
  std::string logFolder;
  std::string logFile;
  std::string logMessage;
  std::string title;
  // The drive the program runs from ("X:"), which the running-system guard protects.
  std::string programDrive;

private:
  struct Selection {
    int partitionNumber = -1;
    int row = -1;
    std::string rowName;
    const DiskSlot *disk = nullptr;
    const SK_PARTITION_INFORMATION_EX *entry = nullptr;
    const LetterSlot *letter = nullptr;
  };
  // The running-system guard of a partition operation: IsRunningSystemPartition, or the
  // partition holds a file system of the running system (plat::system_disks).
  bool RunsSystem(const Selection &s) const;
  // The disk-write question of a partition operation (plat::system_disks::may_write_disk):
  // false, with the reason logged and shown and the row unticked, when the target disk may not
  // be written. The running system's disk passes when none of its volumes is mounted, leaving
  // its partitions to RunsSystem.
  bool MayWritePartitionOf(const Selection &s);
  // False when the combo box has no selected item; sets targetDisk otherwise.
  bool TakeSelection(Selection &s);
  void DeleteWholeDisk();
  void RunDeletion(const std::string &script, bool wholeDisk, const Selection &s);
  void SetOperationControls(bool enabled);
  void UntickRow(int row);
  void LogChoice(const Selection &s);
  // Warns and answers false when no row is ticked.
  bool HasTickedRow(const Selection &s);
  // The confirmation dialog, the choice in the log and the Yes/No box; a refusal logs
  // `cancelled` and answers false.
  bool ConfirmChoice(int mode, const char *cancelled, const Selection &s);
  void Warn(const std::string &text) const;
  void Inform(const std::string &text) const;
  bool AskYesNo(const std::string &text) const;

  PartitionScriptFiles scripts_;
};
