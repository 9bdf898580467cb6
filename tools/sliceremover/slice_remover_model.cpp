// The partition tool's main window logic.
#include "tools/sliceremover/slice_remover_model.h"

#include <vector>

#include "platform/clock.h"
#include "platform/letters.h"
#include "platform/power.h"
#include "platform/process.h"
#include "platform/prompt.h"
#include "platform/storage.h"
#include "platform/system_disks.h"
#include "platform/table_wipe.h"
#include "tools/sliceremover/slice_log.h"
#include "tools/sliceremover/slice_texts.h"
#include "tools/sliceremover/system_queries.h"

using namespace slice_texts;

namespace {

// The whole-disk deletion of a USB stick, where DiskPart does not run: the protective MBR and
// both GPT copies go in one operation, checked by reading the disk again.
bool ClearDiskTables(int disk) {
  // A disk that can't be opened for writing, or whose tables can't be cleared, gives false, which
  // RunDeletion reports as a failed deletion. The results of forgetting the letters and of the
  // re-read are dropped, because by then the tables are already gone.
  auto d = plat::storage::Disk::open(disk, plat::storage::OpenOptions{.write = true});
  if (!d || !plat::storage::clear_partition_tables(*d))
    return false;
  (void)plat::letters::forget_disk(disk);
  // Only the system's picture of the stick is stale now; the check above read the disk itself.
  (void)d->reread_layout();
  return true;
}

// Whether the disk holds no partition table any more (after DiskPart's "clean").
bool DiskTablesCleared(int disk) {
  // The disk is opened again, without write access, so the answer comes from the disk and not from
  // the script's result. A disk that can't be opened counts as not cleared.
  auto d = plat::storage::Disk::open(disk);
  return d && plat::storage::check_tables_cleared(*d);
}

} // namespace

// An unknown mode leaves the operation empty but still gets the data-loss warning and the "cannot
// undo" heading; kCheckSetActive alone has its own pair.
CheckDlgTexts CheckDlgTextsFor(int mode) {
  CheckDlgTexts t;
  switch (mode) {
  case kCheckWholeDisk:
    t.operation = kChosenWholeDisk;
    break;
  case kCheckPartitionDelete:
    t.operation = kChosenPartitionDelete;
    break;
  case kCheckFormat:
    t.operation = kChosenFormat;
    break;
  case kCheckSetActive:
    t.operation = kChosenSetActive;
    break;
  default:
    break;
  }
  t.warning = mode == kCheckSetActive ? kActiveWarning : kDataWarning;
  t.heading = mode == kCheckSetActive ? kActiveBootWarning : kCannotUndo;
  t.instruction = kConsentInstruction;
  return t;
}

namespace {
// Process-wide state without a lock, read by ConfirmOperation on whichever thread runs the
// operation, so it has to be set before an operation starts.
ConfirmAsker g_confirmAsker;
} // namespace

// Builds one plain text for both ways of asking: operation, warning and heading, parted by blank
// lines. The instruction is left out of it. Anything but OK counts as a refusal.
bool ConfirmOperation(int mode) {
  const CheckDlgTexts t = CheckDlgTextsFor(mode);
  std::string text = t.operation;
  for (const std::string *part : {&t.warning, &t.heading}) {
    // With an unknown mode the operation is empty, so the text starts with the warning and not
    // with two line breaks.
    if (!text.empty())
      text += "\n\n";
    text += *part;
  }
  if (g_confirmAsker) {
    plat::Question q{
        text, kCheckDlgCaption, plat::Buttons::OkCancel, plat::Icon::Warning, plat::Answer::Cancel,
        {}};
    return g_confirmAsker(q, mode) == plat::Answer::Ok;
  }
  return plat::ask(text, kCheckDlgCaption, plat::Buttons::OkCancel, plat::Icon::Warning,
                   plat::Answer::Cancel) == plat::Answer::Ok;
}

void SetConfirmAsker(ConfirmAsker asker) { g_confirmAsker = std::move(asker); }

SliceRemoverModel::SliceRemoverModel(std::filesystem::path programFolder)
    : scripts_(std::move(programFolder)) {}

// Keeps the latest message in logMessage as well as passing it on to the log file. SetUp must have
// chosen logFile before the first call if the line is to reach it.
void SliceRemoverModel::Log(const std::string &message, int stamp) {
  logMessage = message;
  AppendLog(logMessage, logFile, stamp);
}

void SliceRemoverModel::Warn(const std::string &text) const {
  plat::message(text, title, plat::Icon::Warning);
}

void SliceRemoverModel::Inform(const std::string &text) const {
  plat::message(text, title, plat::Icon::Info);
}

// No is the default, and any other answer than Yes is a refusal, so an operation needs an explicit
// Yes to go on.
bool SliceRemoverModel::AskYesNo(const std::string &text) const {
  return plat::ask(text, title, plat::Buttons::YesNo, plat::Icon::Question, plat::Answer::No) ==
         plat::Answer::Yes;
}

// ---- Start-up, unattended run, closing ----------------------------------------------------

void SliceRemoverModel::SetUp() {
  title = kTitle;
  // The waiting box stands while the survey runs; the window shows it, the second is kept.
  if (!assignMode)
    plat::sleep_ms(1000);
  logFolder = SliceLogFolder();
  if (!logFolder.empty()) {
    CreateSliceLogFolder(logFolder);
    logFile = SliceLogFilePath(logFolder, plat::now_local());
  }
  // The first log line comes after the log path is chosen and before the survey, whose own lines
  // follow it in the file.
  Log("プログラムを起動しました。", 1);
  CollectDiskInfo();
  // CollectDiskInfo has just set the switch to 1. Putting it back to 0 keeps the survey behind the
  // USB-only check box out of the log; RefreshDiskView sets it to 1 again for its own survey.
  logSwitch = 0;
  FillDiskComboBox();
  ShowSelectedDisk();
  // The member starts at 1, so a RestartCheck before this point would ask for a restart. From here
  // on it is RunDeletion that raises it.
  restartNeeded = 0;
}

void SliceRemoverModel::RunUnattended() {
  // With no target disk (-1) the surveyed disks are walked and USB devices are skipped unless
  // allDisks is set. A named target disk is handled without the USB test.
  if (targetDisk == -1) {
    std::vector<int> numbers;
    for (const DiskSlot &d : survey.disks())
      numbers.push_back(d.diskNumber);
    for (int n : numbers)
      if (allDisks || !IsUsbDevice(n))
        AssignHiddenLetters(n);
  } else {
    AssignHiddenLetters(targetDisk);
  }
}

// Does nothing unless restartNeeded is set. A No leaves the flag as it is, so a later call asks
// again.
void SliceRemoverModel::RestartCheck() {
  if (!restartNeeded)
    return;
  // The user decides: a restart closes every other program too, so it is asked, not announced.
  if (plat::ask(kRestartQuestion, title.empty() ? kTitle : title, plat::Buttons::YesNo,
                plat::Icon::Question, plat::Answer::No) != plat::Answer::Yes) {
    Log("再起動は行いませんでした。", 1);
    return;
  }
  auto failed = [&] {
    Warn(kRestartFailed);
    Log("エラー:再起動できませんでした。", 1);
  };
  // Windows PE is restarted through its own wpeutil command, so this path ends here and never
  // reaches the administrator check or plat::restart. Its failure is reported when the command
  // can't be started; its exit result is not looked at.
  if (IsRunningOnWindowsPE()) {
    auto wpeutil = plat::Process::start("wpeutil", {"reboot"});
    if (!wpeutil)
      failed();
    else
      (void)wpeutil->wait();
    return;
  }
  Log("再起動を行います。", 1);
  // The shutdown privilege belongs to administrators.
  if (!plat::is_administrator() || !plat::restart()) {
    failed();
    return;
  }
  Log("再起動を行いました。", 1);
}

// ---- Survey, disk choice, partition list ---------------------------------------------------

int SliceRemoverModel::CollectDiskInfo() {
  // Both flags are read here and changed straight after: afterUpdate holds for one survey, and
  // logSwitch is left at 1 unless the caller resets it.
  survey.Collect([this](const std::string &m, int stamp) { Log(m, stamp); }, logSwitch != 0,
                 afterUpdate != 0);
  logSwitch = 1;
  afterUpdate = 0;
  return 1;
}

int SliceRemoverModel::FillDiskComboBox() {
  comboItems = DiskComboItems(survey, usbOnly != 0);
  // The first disk becomes the choice on each fill, so a caller that wants to keep another disk
  // must select it again afterwards. An empty list gives -1, which TakeSelection turns down.
  comboSelection = comboItems.empty() ? -1 : 0;
  comboEnabled = !comboItems.empty();
  return 1;
}

// With no disks the labels get placeholders and the function returns before ListPartitions, so the
// old rows stay; ToggleUsbOnly clears them itself for that reason.
void SliceRemoverModel::ShowSelectedDisk() {
  if (comboItems.empty()) {
    capacityText = "-- GB";
    sectorsText = "--";
    return;
  }
  if (comboSelection < 0 || comboSelection >= static_cast<int>(comboItems.size()))
    return;
  const int disk = comboItems[static_cast<size_t>(comboSelection)].diskNumber;
  if (const DiskSlot *slot = survey.FirstDisk(disk)) {
    // The size is the product in bytes, taken in floating point: 512 bytes times 1,000,000 sectors
    // gives 512,000,000.
    capacityText = GigabyteText(static_cast<double>(slot->bytesPerSector) *
                                static_cast<double>(slot->totalSectors));
    sectorsText = SliceFormat("%lld", static_cast<long long>(slot->totalSectors));
  }
  ListPartitions(disk);
}

int SliceRemoverModel::ListPartitions(int diskNumber) {
  // The rows are about to be filled anew, so an old index could point at another partition.
  selectedRow = focusedRow = -1;
  return ListPartitionRows(
             survey, diskNumber, IsRunningOnWindowsPE() != 0,
             [this](const std::string &m, int stamp) { Log(m, stamp); }, otherHeaderPending, rows)
             ? 1
             : 0;
}

void SliceRemoverModel::RefreshDiskView() {
  plat::sleep_ms(1000); // the waiting box's second, as at start-up
  // Must be set before CollectDiskInfo, which passes it to the survey and clears it.
  afterUpdate = 1;
  logSwitch = 1;
  CollectDiskInfo();
  FillDiskComboBox();
  // FillDiskComboBox has gone back to item 0, so the disk just worked on is looked up again by
  // number. With items for disks 1 and 3 and targetDisk 3, the selection becomes 1. If the disk is
  // no longer listed, item 0 stays.
  for (size_t i = 0; i < comboItems.size(); ++i)
    if (comboItems[i].diskNumber == targetDisk)
      comboSelection = static_cast<int>(i);
  ShowSelectedDisk();
  SetOperationControls(true);
  Log("処理が完了しました。", 1);
}

void SliceRemoverModel::SelectDiskItem(int index) {
  if (index < 0 || index >= static_cast<int>(comboItems.size()))
    return;
  comboSelection = index;
  ShowSelectedDisk();
}

void SliceRemoverModel::ClickRow(int row) {
  if (row < 0 || row >= static_cast<int>(rows.size()))
    return;
  // Clearing the other ticks keeps a single ticked row, which TakeSelection relies on, as it takes
  // the first one it finds.
  for (PartitionRow &r : rows)
    r.checked = false;
  selectedRow = focusedRow = row;
  rows[static_cast<size_t>(row)].checked = true;
}

void SliceRemoverModel::PressSpace() {
  // The selected row goes before the focused one. A row that is already ticked is left alone, so
  // the space key never removes a tick.
  const int row = selectedRow >= 0 ? selectedRow : focusedRow;
  if (row < 0 || row >= static_cast<int>(rows.size()) || rows[static_cast<size_t>(row)].checked)
    return;
  ClickRow(row);
}

void SliceRemoverModel::SetSelectAllPartitions(bool ticked) {
  selectAllTicked = ticked;
  listEnabled = !ticked;
  activeButtonEnabled = !ticked;
  for (PartitionRow &r : rows)
    r.checked = ticked;
}

void SliceRemoverModel::ToggleUsbOnly() {
  usbOnly = !usbOnly;
  CollectDiskInfo();
  logSwitch = 0;
  FillDiskComboBox();
  // ShowSelectedDisk lists no partitions when there is no disk, so the rows of the disk shown
  // before are dropped here.
  if (comboItems.empty())
    rows.clear();
  ShowSelectedDisk();
}

void SliceRemoverModel::SetOperationControls(bool enabled) {
  deleteButtonEnabled = activeButtonEnabled = diskDeleteButtonEnabled = enabled;
  comboEnabled = listEnabled = enabled;
}

void SliceRemoverModel::UntickRow(int row) {
  if (row >= 0 && row < static_cast<int>(rows.size()))
    rows[static_cast<size_t>(row)].checked = false;
}

// ---- Operations ----------------------------------------------------------------------------

bool SliceRemoverModel::TakeSelection(Selection &s) {
  // The first ticked row wins. Without one, row and partitionNumber stay -1, and the function can
  // still return true; callers that need a partition ask HasTickedRow.
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].checked) {
      s.row = static_cast<int>(i);
      s.partitionNumber = rows[i].partitionNumber;
      s.rowName = rows[i].name;
      break;
    }
  if (comboSelection < 0 || comboSelection >= static_cast<int>(comboItems.size()))
    return false;
  // targetDisk outlives the selection: the guards, the scripts and RefreshDiskView's search for
  // the disk all use it.
  targetDisk = comboItems[static_cast<size_t>(comboSelection)].diskNumber;
  s.disk = survey.LastDisk(targetDisk);
  // The entry is matched by partition number and points into the survey's layout, so the selection
  // must be used up before the survey is collected again. With no match, entry and letter stay
  // null.
  if (s.disk && s.disk->layout)
    for (const SK_PARTITION_INFORMATION_EX &e : s.disk->layout->entries)
      if (static_cast<int>(e.PartitionNumber) == s.partitionNumber) {
        s.entry = &e;
        s.letter = survey.LetterOf(*s.disk, e);
        break;
      }
  return true;
}

int SliceRemoverModel::IsRunningSystemPartition(const std::string &rowName, int diskNumber) const {
  if (diskNumber != GetBootDiskNumber())
    return 0;
  // The colon is cut off because the names below add their own: "C:" becomes "C" and then "Windows
  // (C:)", not "Windows (C::)".
  std::string drive = programDrive;
  if (!drive.empty() && drive.back() == ':')
    drive.pop_back();
  for (const std::string &name :
       {"Windows (" + drive + ":)", std::string("回復パーティション"),
        std::string("EFIシステムパーティション"), std::string("マイクロソフト予約パーティション"),
        " (" + drive + ":)"})
    if (rowName == name)
      return 1;
  // This name is compared by its beginning, so a row that carries more text after it is still
  // protected; the names above must match in full.
  return rowName.starts_with("システムで予約済み") ? 1 : 0;
}

// Two independent tests: the row's name, which counts on the boot disk alone, and the partition's
// byte range against the running system. With no ticked row the name is empty and the entry null,
// so the answer is false and HasTickedRow reports the missing choice.
bool SliceRemoverModel::RunsSystem(const Selection &s) const {
  if (IsRunningSystemPartition(s.rowName, targetDisk))
    return true;
  return s.entry && s.disk &&
         IsRunningSystemExtent(targetDisk, static_cast<uint64_t>(s.entry->StartingOffset),
                               static_cast<uint64_t>(s.entry->PartitionLength));
}

bool SliceRemoverModel::MayWritePartitionOf(const Selection &s) {
  std::string why;
  const auto check = plat::system_disks::may_write_disk(targetDisk);
  if (check.refusal == plat::system_disks::WriteRefusal::RunningSystem) {
    // On the running system's own disk the partition guard (RunsSystem) keeps the partitions
    // the system runs from; the others may go, unless a volume of that disk is mounted, which
    // refuses the disk as it does any other.
    auto mounted = plat::system_disks::mounted_volumes();
    if (!mounted) {
      // If the mounted volumes can't be listed, the original refusal stands: not knowing is
      // treated as not allowed.
      why = check.why;
    } else {
      for (const auto &v : *mounted)
        if (v.extent.disk == targetDisk) {
          why = SliceFormat("ディスク %d のボリューム (%s) が %s にマウントされているため書き込めま"
                            "せん。",
                            targetDisk, v.source.c_str(), v.mount_point.c_str());
          break;
        }
    }
  } else if (!check.allowed()) {
    why = check.why;
  }
  // An empty reason is what marks the write as allowed, so a refusal branch has to fill it.
  if (why.empty())
    return true;
  Log(why, 1);
  Warn(why);
  UntickRow(s.row);
  return false;
}

void SliceRemoverModel::LogChoice(const Selection &s) {
  if (s.letter)
    Log(SliceFormat("%c:ドライブが選択されました。", s.letter->letter), 1);
  else
    Log(SliceFormat("パーティション%dが選択されました。", s.partitionNumber), 1);
}

bool SliceRemoverModel::HasTickedRow(const Selection &s) {
  if (s.partitionNumber != -1)
    return true;
  Log("エラー:ドライブが選択されていません。", 1);
  Warn(kNoDriveSelected);
  return false;
}

// Two consents are needed, the dialog and then the Yes/No box. The choice is logged between them,
// so the log names the partition even when the second answer is No.
bool SliceRemoverModel::ConfirmChoice(int mode, const char *cancelled, const Selection &s) {
  if (!ConfirmOperation(mode)) {
    Log(cancelled, 1);
    return false;
  }
  LogChoice(s);
  if (!AskYesNo(kReallyRun)) {
    Log(cancelled, 1);
    return false;
  }
  return true;
}

void SliceRemoverModel::OnPartitionDelete() {
  if (selectAllTicked) {
    DeleteWholeDisk();
    return;
  }
  Selection s;
  if (!TakeSelection(s))
    return;
  // The running-system guard comes before the tick and disk checks and before any question, so a
  // protected partition is refused without asking for consent.
  if (RunsSystem(s)) {
    Log("起動中のシステムパーティションが選択されました。「パーティションの削除」をキャンセルし"
        "ます。",
        1);
    Warn("起動中のシステムパーティションは削除できません。");
    UntickRow(s.row);
    return;
  }
  if (!HasTickedRow(s) || !MayWritePartitionOf(s))
    return;
  if (deleteConfirmation) {
    Log("========== パーティションの削除 ==========", 0);
    if (!ConfirmOperation(kCheckPartitionDelete)) {
      Log("「パーティションの削除」がユーザーによってキャンセルされました。", 1);
      return;
    }
  }
  LogChoice(s);
  if (!AskYesNo(kReallyRun)) {
    Log("パーティションの削除がユーザーによってキャンセルされました。", 1);
    return;
  }
  std::string script;
  // A dynamic volume is deleted by its drive letter; the others are addressed by disk and
  // partition number.
  if (s.letter && s.letter->kind == kKindDynamic) {
    Log("ダイナミックディスクが選択されました。", 1);
    script = DynamicVolumeDeleteScript(s.letter->letter);
  } else {
    script = PartitionDeleteScript(targetDisk, s.partitionNumber);
  }
  RunDeletion(script, false, s);
}

// Borrows OnPartitionDelete: with selectAllTicked set, it branches straight to DeleteWholeDisk.
// The flag is set directly and not through SetSelectAllPartitions, so the row ticks and the
// enabled controls are left untouched.
void SliceRemoverModel::OnDiskDelete() {
  Log("=========== ディスク全体の削除 ===========", 0);
  deleteConfirmation = 0;
  selectAllTicked = true;
  OnPartitionDelete();
  selectAllTicked = false;
  deleteConfirmation = 1;
}

void SliceRemoverModel::DeleteWholeDisk() {
  auto noDisk = [&] {
    Log("エラー:ディスクが存在しません。", 1);
    Warn("ディスクが存在しません。");
  };
  if (comboItems.empty()) {
    noDisk();
    return;
  }
  Selection s;
  // The ticked row doesn't matter here; the call is needed for targetDisk, and it fails when no
  // disk is selected.
  if (!TakeSelection(s)) {
    Log("エラー:ディスクが選択されていません。", 1);
    Warn(kNoDiskSelected);
    return;
  }
  // The Windows system disk, and any disk the running system lives on, before anything is
  // asked or written.
  if (targetDisk == GetBootDiskNumber() || (targetDisk != -1 && HoldsRunningSystem(targetDisk))) {
    Log("起動中のシステムディスクが選択されました。「ディスク全体の削除」をキャンセルします。", 1);
    Warn("起動中のディスクは削除できません。");
    return;
  }
  if (targetDisk == -1) {
    noDisk();
    return;
  }
  // A disk with a volume mounted outside the suite, or a copy's source, is not deleted either.
  if (const auto check = plat::system_disks::may_write_disk(targetDisk); !check.allowed()) {
    Log(check.why, 1);
    Warn(check.why);
    return;
  }
  const char *cancelled = "「ディスク全体の削除」がユーザーによってキャンセルされました。";
  if (!ConfirmOperation(kCheckWholeDisk)) {
    Log(cancelled, 1);
    return;
  }
  Log(SliceFormat("ディスク%dを削除します。", targetDisk), 1);
  if (!AskYesNo(kReallyRun)) {
    Log(cancelled, 1);
    return;
  }
  // The tables go only after the running-system checks: DiskPart's "clean" wipes them on a
  // fixed disk after locking its volumes, and a USB stick has them cleared below.
  RunDeletion(WholeDiskScript(targetDisk), true, s);
}

void SliceRemoverModel::RunDeletion(const std::string &script, bool wholeDisk, const Selection &s) {
  if (!scripts_.WritePartitionScript(script)) {
    Log("エラー:スクリプトファイルを作成できませんでした。", 1);
    Warn(kErrorScript);
    return;
  }
  Log("スクリプトファイルを作成しました。", 1);
  // From here on each way out goes through RefreshDiskView, which enables the controls again. A
  // new early return must do the same, or the window stays locked.
  SetOperationControls(false);
  int removable = 0;
  // Both conditions are needed: a USB disk that isn't reported as removable is handled by DiskPart
  // like a fixed disk.
  const bool usbStick = QueryUsbDisk(targetDisk, nullptr, &removable) && removable == 1;
  auto failed = [&] {
    Log("エラー:削除を完了できませんでした。", 1);
    Warn(kErrorDiskPart);
    RefreshDiskView();
  };
  // A removable USB stick's whole-disk deletion is done here, without DiskPart: its tables are
  // cleared and the stick is told to re-read itself. A table left behind is a failure.
  if (usbStick && wholeDisk) {
    Log("USBメモリが選択されました。", 1);
    if (!ClearDiskTables(targetDisk)) {
      failed();
      return;
    }
    Log("デバイスのリフレッシュが完了しました（USBメモリ用）。", 1);
    Inform(kOperationDone);
    RefreshDiskView();
    return;
  }
  Log("削除を開始します。", 1);
  // A script that ran is not enough for a whole disk: the tables are then read back, and any left
  // behind makes it a failure. The read is skipped when the script itself failed.
  if (!scripts_.RunPartitionScript(true) || (wholeDisk && !DiskTablesCleared(targetDisk))) {
    failed();
    return;
  }
  if (!wholeDisk && s.letter && s.letter->kind == kKindLogical) {
    // The survey still dates from before the deletion, so the logical drive just deleted is in the
    // count. A count of 1 means no other lettered logical drive was surveyed on the disk, and the
    // extended partition is looked for; with 2 it stays.
    int logicals = 0;
    for (const LetterSlot &l : survey.letters())
      if (l.diskNumber == targetDisk && l.kind == kKindLogical)
        ++logicals;
    if (logicals <= 1)
      (void)RemoveEmptyExtendedPartition(targetDisk);
  }
  Log("削除が完了しました。", 1);
  Inform(kOperationDone);
  // Deleting from a removable USB stick asks for no restart on closing; a deletion on another disk
  // does.
  if (!usbStick)
    restartNeeded = 1;
  RefreshDiskView();
}

void SliceRemoverModel::OnSetActive() {
  Log("==========アクティブとしてマーク==========", 0);
  if (selectAllTicked)
    return;
  Selection s;
  if (!TakeSelection(s))
    return;
  if (!HasTickedRow(s))
    return;
  auto refuse = [&](const char *text) {
    Warn(text);
    UntickRow(s.row);
  };
  const char *logicalRefusal =
      "論理パーティションでは「アクティブとしてマーク」の操作はできません。";
  // GPT is refused first, because the checks below read the MBR part of the entry and the MBR
  // table.
  if (s.entry && s.entry->PartitionStyle == SK_PARTITION_STYLE_GPT) {
    refuse("GPTディスクでは「アクティブとしてマーク」の操作はできません。");
    return;
  }
  // Without a letter there is no recorded kind, so the four entries of the disk's partition table
  // decide whether the partition is primary.
  if (!s.letter && s.entry && s.disk) {
    PART_TABLE_ENTRY table[4] = {};
    bool primary = false;
    // If the table can't be read, primary stays false and the operation is refused.
    if (GetPartitionTable(targetDisk, 0, table, nullptr)) {
      const auto start = static_cast<uint32_t>(s.entry->StartingOffset /
                                               static_cast<int64_t>(s.disk->bytesPerSector));
      // Table entries count in sectors and the layout in bytes, so the offset is converted before
      // comparing: 1,048,576 bytes at 512 bytes per sector is sector 2048.
      for (const PART_TABLE_ENTRY &t : table)
        if (t.StartLba == start)
          primary = true;
    }
    if (!primary) {
      refuse(logicalRefusal);
      return;
    }
    // An extended partition has an entry in the table too and so passes the primary test; its type
    // has to rule it out separately.
    if (s.entry->Mbr.PartitionType == 0x05 || s.entry->Mbr.PartitionType == 0x0F) {
      refuse("拡張領域では「アクティブとしてマーク」の操作はできません。");
      return;
    }
  } else if (s.letter && s.letter->kind != kKindPrimary) {
    refuse(logicalRefusal);
    return;
  }
  if (!MayWritePartitionOf(s))
    return;
  const char *cancelled = "「アクティブとしてマーク」がユーザーによってキャンセルされました。";
  if (!ConfirmChoice(kCheckSetActive, cancelled, s))
    return;
  if (!scripts_.WritePartitionScript(SetActiveScript(targetDisk, s.partitionNumber))) {
    Log("エラー:スクリプトファイルを作成できませんでした。", 1);
    Warn(kErrorScript);
    return;
  }
  SetOperationControls(false);
  // A failure is shown, but the refresh below runs either way, since it is what enables the
  // controls again.
  if (!scripts_.RunPartitionScript(true))
    Warn(kErrorDiskPart);
  RefreshDiskView();
}

void SliceRemoverModel::OnPartitionFormat() {
  Log("=============== フォーマット =============", 0);
  Selection s;
  if (!TakeSelection(s))
    return;
  // Same order of guards as in OnPartitionDelete: running system, ticked row, disk write
  // permission, then the questions.
  if (RunsSystem(s)) {
    Log("起動中のシステムパーティションが選択されました。「フォーマット」をキャンセルします。", 1);
    Warn("起動中のシステムパーティションはフォーマットできません。");
    UntickRow(s.row);
    return;
  }
  if (!HasTickedRow(s) || !MayWritePartitionOf(s))
    return;
  const char *cancelled = "「フォーマット」がユーザーによってキャンセルされました。";
  if (!ConfirmChoice(kCheckFormat, cancelled, s))
    return;
  Log("スクリプトファイルを作成しました。", 1);
  if (!scripts_.WritePartitionScript(FormatScript(targetDisk, s.partitionNumber))) {
    Log("エラー:スクリプトファイルが作成できませんでした。", 1);
    Warn(kErrorScript);
    return;
  }
  SetOperationControls(false);
  if (scripts_.RunPartitionScript(true)) {
    Inform(kFormatDone);
    Log("フォーマットを開始します。", 1);
  } else {
    Log("フォーマットを開始出来ませんでした。", 1);
    Warn(kErrorDiskPart);
  }
  RefreshDiskView();
}

// Works in two passes: a list script runs through a command file that sends DiskPart's output to a
// file, the extended partition's number is read from it, and a second script deletes that
// partition. RunDeletion ignores the result, so a failure here doesn't undo the finished deletion.
int SliceRemoverModel::RemoveEmptyExtendedPartition(int diskNumber) {
  const char *scriptError = "エラー:スクリプトファイルを作成できませんでした。";
  if (!scripts_.WritePartitionScript(ListPartitionsScript(diskNumber))) {
    Log(scriptError, 1);
    return 0;
  }
  Log("スクリプトファイルを作成しました。", 1);
  if (!scripts_.WriteCommandFile(
          CommandFileText(scripts_.ScriptPath().string(), scripts_.RedirectPath().string()))) {
    Log(scriptError, 1);
    return 0;
  }
  if (!scripts_.RunCommandFile()) {
    Log("エラー:削除を開始できませんでした。", 1);
    Warn(kErrorDiskPart);
    return 0;
  }
  // The optional keeps two cases apart: a false return means the list couldn't be read, while an
  // empty value means the disk has no extended partition, which counts as success.
  std::optional<int> extended;
  if (!ReadExtendedPartitionNumber(scripts_.RedirectPath(), extended)) {
    Log("エラー:ファイルをオープンできませんでした。", 1);
    Warn(kErrorScript);
    return 0;
  }
  if (!extended)
    return 1;
  if (!scripts_.WritePartitionScript(PartitionDeleteScript(diskNumber, *extended))) {
    Log(scriptError, 1);
    Warn(kErrorScript);
    return 0;
  }
  Log("スクリプトファイルを作成しました。", 1);
  if (!scripts_.RunPartitionScript(true)) {
    Log("エラー:削除を開始できませんでした。", 1);
    Warn(kErrorDiskPart);
    return 0;
  }
  return 1;
}

// Gives 0 for a disk that wasn't surveyed, has no layout or isn't GPT; the GPT fields read in the
// loop are valid only after that check.
int SliceRemoverModel::AssignHiddenLetters(int diskNumber) {
  const DiskSlot *disk = survey.FirstDisk(diskNumber);
  if (!disk || !disk->layout || disk->layout->style != SK_PARTITION_STYLE_GPT)
    return 0;
  constexpr uint64_t kNoDefaultDriveLetter = 1ull << 63;
  for (const SK_PARTITION_INFORMATION_EX &e : disk->layout->entries) {
    // All three conditions must hold: the attribute is set, the type is basic data, and the survey
    // found no letter. A partition that already has a letter is thus left alone, as are the EFI
    // and recovery types.
    if (!(e.Gpt.Attributes & kNoDefaultDriveLetter) ||
        !SameGuid(e.Gpt.PartitionType, kBasicDataPartitionType) || survey.LetterOf(*disk, e))
      continue;
    // Each partition gets its own script, and a failure is passed over so that the remaining
    // partitions still get their turn. The return value therefore doesn't say whether a letter was
    // given.
    if (scripts_.WritePartitionScript(LetterAssignmentScript(
            diskNumber, static_cast<int>(e.PartitionNumber), e.Gpt.Attributes)))
      (void)scripts_.RunPartitionScript(false);
  }
  return 1;
}
