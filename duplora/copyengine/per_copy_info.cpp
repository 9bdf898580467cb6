// Per-partition preparation of a copy (method, lock or protection, start and completion lines)
// and the copy run's message-box helpers.
#include "duplora/copyengine/per_copy_info.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "duplora/base/log.h"
#include "duplora/base/option_settings.h"
#include "duplora/copyengine/volume_locks.h"
#include "duplora/diskmodel/copy_job_record.h"
#include "duplora/diskmodel/copy_progress.h"
#include "duplora/diskmodel/drive_list.h"
#include "platform/clock.h"
#include "platform/machine.h"
#include "platform/prompt.h"

namespace {

// The preparation turns on one choice: a partition is classified into a row, and the row decides
// the copy method, whether the volume is locked or protected, and which lines are shown.
// Protection goes through the service registered here; the pointer may be null, so it is tested
// before use. A run may start protection ahead of the target's erase, then prepare each partition,
// then either finish or cancel it, which drops the lock and ends the protection.
std::atomic<const SourceProtectionService *> g_Protection{nullptr};
// The letter whose protection was started ahead of the copy's first write to its target and
// that no run has taken over yet (0 for none).
std::atomic<char> g_ProtectedAhead{0};

// How a source partition is copied, by the first row of the table that matches.
enum class Row {
  // The order of the rows is the order of the tests in Classify, and an earlier match hides the
  // later ones. Only FileSystem leads to a file-system copy and to protection; only
  // EncryptedLettered and LetteredSectors try to lock the volume.
  WholeDisk,
  Hidden,
  EncryptedLettered,
  EncryptedLetterless,
  Reserved,
  EfiSystem,
  SystemReserved,
  Recovery,
  OtherLetterless,
  FileSystem,
  LetteredSectors,
};

bool HasKnownUsedFileSystem(const LogicDRIVE &d) {
  const uint8_t type = d.PartitionType;
  // Types 0x07, 0x0B and 0x0C are the MBR types used for NTFS and FAT32. A volume with zero used
  // sectors fails the test even when its file system is known, so it is copied by sectors.
  return (type == 0x07 || type == 0x0B || type == 0x0C) && d.FileSystem != kFsNone &&
         d.FileSystem != kFsRefs && d.UsedSectors != 0;
}

Row Classify(const LogicDRIVE &d) {
  // Tested before anything else, so in this mode no partition is locked or protected, whatever its
  // type or letter.
  if (g_DeadCopy == 1)
    return Row::WholeDisk;
  if (IsHiddenTypeDrive(d))
    return Row::Hidden;
  if (IsKind16Drive(d))
    return HasDriveLetter(d) ? Row::EncryptedLettered : Row::EncryptedLetterless;
  // Letterless partitions are settled here and never reach the file-system test. The first match
  // wins: an active partition that is also a recovery partition gets the SystemReserved lines.
  if (!HasDriveLetter(d)) {
    if (IsMsrDrive(d))
      return Row::Reserved;
    if (IsEfiSystemDrive(d))
      return Row::EfiSystem;
    if (IsActiveDrive(d))
      return Row::SystemReserved;
    if (IsRecoveryDrive(d))
      return Row::Recovery;
    return Row::OtherLetterless;
  }
  return HasKnownUsedFileSystem(d) ? Row::FileSystem : Row::LetteredSectors;
}

// The start and completion line ids of a row.
std::pair<unsigned, unsigned> RowLines(Row row, const LogicDRIVE &d) {
  switch (row) {
  case Row::WholeDisk:
    return {251, 252};
  case Row::Hidden:
    return {190, 194};
  case Row::EncryptedLettered:
    return {338, 339};
  case Row::EncryptedLetterless:
    return {340, 341};
  case Row::Reserved:
    return {327, 328};
  case Row::EfiSystem:
    return {329, 330};
  case Row::SystemReserved:
    return {331, 332};
  case Row::Recovery:
    return {333, 334};
  case Row::OtherLetterless:
    return {193, 196};
  case Row::FileSystem:
    return {192, 195};
  case Row::LetteredSectors:
    // A ReFS volume shares the start line of the other sector-copied volumes but has its own
    // completion line.
    return {315, IsRefsDrive(d) ? 316u : 195u};
  }
  return {193, 196};
}

// A string-table line with the drive letter put in where it takes one.
std::string LineOf(unsigned id, char letter) {
  std::string text = CopyRunString(id);
  // A text without %c is returned as it is and never goes through snprintf, so a percent sign in
  // it stays literal. A text with %c becomes the format itself and so may hold no other
  // conversion; its result is cut at 511 bytes.
  if (text.find("%c") == std::string::npos)
    return text;
  char line[512];
  std::snprintf(line, sizeof line, text.c_str(), letter);
  return line;
}

void AddLine(unsigned id, char letter) { AddProgressText(LineOf(id, letter)); }

int IsProtectedByService(char letter) {
  const SourceProtectionService *service = g_Protection.load();
  return service != nullptr && service->IsProtected != nullptr && service->IsProtected(letter);
}

// Ends the protection of a letter while it runs; 1 when ended (or none ran).
int StopProtection(char letter) {
  const SourceProtectionService *service = g_Protection.load();
  // Nothing to stop counts as success, so callers may call this for a volume that was copied
  // without protection.
  if (service == nullptr || service->Stop == nullptr || !IsProtectedByService(letter))
    return 1;
  AddLine(163, letter);
  if (!service->Stop(letter))
    return 0;
  AddLine(343, letter);
  plat::sleep_ms(1000);
  UpdateCopyProtectionState();
  return 1;
}

// Whether a Windows runs beside the copy. On the host (a live system or a running Linux) none
// does: as on the boot media, the source's volumes are in no running system's use, so they
// are copied without protection and no temporary file is made for it.
bool WindowsRunsHere() {
  auto machine = plat::current_machine();
  // With no current machine the answer is true, so protection is needed unless a machine says it
  // is the host.
  return !(machine && (*machine)->is_host);
}

// The Windows build's protection of a file-system-copied lettered volume. A protection this
// program started ahead of the target's erase for the volume is taken over, not refused as
// another application's.
int ProtectSource(char tempDriveLetter, int tempSizeMB, const LogicDRIVE &source, char letter) {
  AddLine(191, letter);
  // compare_exchange writes the current mark into its first argument when it fails, hence the copy
  // of the letter. With the mark at 'D', a call for 'D' clears it and takes the protection over,
  // while a call for 'C' leaves it for the run of D. If the mark matched but the protection has
  // ended meanwhile, the code goes on to start a new one.
  char ahead = letter;
  if (g_ProtectedAhead.compare_exchange_strong(ahead, 0) && IsProtectedByService(letter)) {
    AddLine(342, letter);
    SetCopyProtectedDrive(letter);
    return 1;
  }
  // Protection that runs without a matching mark was not started ahead by this program, so the
  // copy is refused and the protection left running.
  if (IsProtectedByService(letter)) {
    const std::string text = CopyRunString(181);
    ShowMessageBox(text.c_str(), kMbIconError);
    return 0;
  }
  const SourceProtectionService *service = g_Protection.load();
  const int firstMode = IsEwfHardDiskMode() ? 3 : 1;
  auto start = [&](int mode) {
    return service != nullptr && service->Start != nullptr &&
           service->Start(letter, tempDriveLetter, tempSizeMB, source.StartSector, mode);
  };
  bool started = start(firstMode);
  // The second try uses the other mode, 1 after 3 or 3 after 1, and is made only when the setting
  // allows it.
  if (!started && GetSettings()->IsEwfProtection())
    started = start(firstMode == 3 ? 1 : 3);
  if (!started) {
    WriteLog(4, GetSettings()->IsEwfProtection()
                    ? "VolGuard: 一時ファイルを作成できなかったためコピーを中止します。"
                    : "ZELKSHADOW: 一時ファイルを作成できなかったためコピーを中止します。");
    ShowMessageBox(CopyRunString(249).c_str(), kMbIconError);
    // The error code and abort flag are set only when starting fails; the refusal above returns 0
    // without touching them.
    g_CopyErrorCode.store(5);
    g_CopyAbortedByIoError.store(1);
    return 0;
  }
  AddLine(342, letter);
  SetCopyProtectedDrive(letter);
  return 1;
}

plat::Buttons ButtonsOf(unsigned style) {
  // Only the low four bits choose the buttons, so a style of 0x24 gives 4, YesNo. Zero and
  // unlisted values give a single Ok button.
  switch (style & 0x0F) {
  case 1:
    return plat::Buttons::OkCancel;
  case 2:
    return plat::Buttons::AbortRetryIgnore;
  case 3:
    return plat::Buttons::YesNoCancel;
  case 4:
    return plat::Buttons::YesNo;
  case 5:
    return plat::Buttons::RetryCancel;
  default:
    return plat::Buttons::Ok;
  }
}

} // namespace

void SetSourceProtectionService(const SourceProtectionService *service) {
  // Only the pointer is kept, so the service object must outlive every use made of it here. Null
  // unregisters it.
  g_Protection.store(service);
}

const SourceProtectionService *GetSourceProtectionService() { return g_Protection.load(); }

int ShowMessageBox(const char *text, unsigned style) {
  const unsigned icon = style & 0xF0;
  const int level = icon == kMbIconInformation ? 1
                    : icon == kMbIconWarning   ? 2
                    : icon == kMbIconError     ? 4
                                               : 0;
  // The text is logged before the question is asked, so the log has it even while the box waits
  // for an answer.
  WriteLogText(text, level);
  plat::Icon shown = icon == kMbIconInformation ? plat::Icon::Info
                     : icon == kMbIconWarning   ? plat::Icon::Warning
                     : icon == kMbIconError     ? plat::Icon::Error
                     : icon == kMbIconQuestion  ? plat::Icon::Question
                                                : plat::Icon::None;
  return static_cast<int>(plat::ask(text ? text : "", kAppTitle, ButtonsOf(style), shown));
}

int LoadStringToBuffer(unsigned id, char *buffer, int length) {
  const std::string text = CopyRunString(id);
  // The size test keeps room for the terminating zero: a text of 10 bytes needs a length of at
  // least 11. A text that does not fit is not cut; the buffer stays untouched and 0 is returned.
  if (buffer == nullptr || length <= 0 || text.size() >= static_cast<size_t>(length)) {
    ShowMessageBox(CopyRunString(202).c_str(), 0);
    return 0;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return 1;
}

int CloseDiskHandle(DiskHandle handle) {
  ClosePhysicalDrive(handle);
  return 1;
}

bool NeedsSourceProtection(const LogicDRIVE &source) {
  return Classify(source) == Row::FileSystem && g_IsWindowsPE == 0 && WindowsRunsHere();
}

int StartProtectionAhead(char tempDriveLetter, int tempSizeMB, const LogicDRIVE &source) {
  // There is room for one mark only. Ending an earlier protection first keeps it from running on
  // with its letter overwritten.
  ReleaseProtectionAhead();
  if (!NeedsSourceProtection(source))
    return 1;
  const char letter = static_cast<char>(source.DriveLetter);
  WriteLog(1, "%c ドライブの保護をコピー先ディスクの消去の前に開始します。", letter);
  if (!ProtectSource(tempDriveLetter, tempSizeMB, source, letter))
    return 0;
  // Set only after the protection runs; SetPerCopyInfomation later reaches ProtectSource, which
  // clears the mark and adopts the protection.
  g_ProtectedAhead.store(letter);
  return 1;
}

int CheckProtectionAhead(const LogicDRIVE &source) {
  if (!NeedsSourceProtection(source))
    return 1;
  const char letter = static_cast<char>(source.DriveLetter);
  const SourceProtectionService *service = g_Protection.load();
  if (service == nullptr || service->Start == nullptr) {
    WriteLog(4, "%c ドライブを保護する方法がありません。", letter);
    return 0;
  }
  // A service that offers no check beforehand is taken as able to start; a failure then shows only
  // at the start itself.
  if (service->CanStart == nullptr)
    return 1;
  // A record whose disk tells no sector size counts 512-byte sectors.
  const uint32_t sectorSize = GetDriveSectorSize(source);
  const uint64_t usedBytes = source.UsedSectors * (sectorSize != 0 ? sectorSize : 512u);
  return service->CanStart(letter, usedBytes) ? 1 : 0;
}

void ReleaseProtectionAhead() {
  // The exchange reads and clears the mark in one step, so two callers cannot both end the same
  // protection. Once a run has taken the protection over, the mark is 0 and this does nothing.
  const char letter = g_ProtectedAhead.exchange(0);
  if (letter == 0 || !IsProtectedByService(letter))
    return;
  WriteLog(1, "%c ドライブの保護を解除します。(コピーは始まりませんでした)", letter);
  const SourceProtectionService *service = g_Protection.load();
  if (service->Stop == nullptr || !service->Stop(letter))
    WriteLog(4, "%c ドライブの保護解除に失敗しました。", letter);
  UpdateCopyProtectionState();
}

int GetPerCopyMethod(const LogicDRIVE &source) {
  return Classify(source) == Row::FileSystem ? kCopyMethodFileSystem : kCopyMethodSectors;
}

// Returns 1 when the copy may go on and 0 when it must stop. The method starts as sectors and
// changes only after any needed protection has succeeded. The lock flag is written only in the
// rows that try a lock, so the caller must set it to 0 beforehand.
int SetPerCopyInfomation(char tempDriveLetter, int tempSizeMB, LogicDRIVE *source, int *method,
                         int *locked) {
  if (method)
    *method = kCopyMethodSectors;
  AddProgressTextById(189);
  if (source == nullptr || method == nullptr || locked == nullptr)
    return 0;
  const Row row = Classify(*source);
  const char letter = static_cast<char>(source->DriveLetter);
  const unsigned startLine = RowLines(row, *source).first;
  switch (row) {
  case Row::EncryptedLettered:
    // A failed lock is only logged here and the sector copy goes on, unlike the LetteredSectors
    // row, which asks the user.
    if (LockDrive(letter)) {
      WriteLog(1, "%cドライブ (BitLocker、デバイスの暗号化による保護)のロックに成功しました。",
               letter);
      *locked = 1;
    } else {
      WriteLog(1, "%cドライブ (BitLocker、デバイスの暗号化による保護)のロックに失敗しました。",
               letter);
    }
    AddLine(startLine, letter);
    return 1;
  case Row::FileSystem:
    if (NeedsSourceProtection(*source) &&
        !ProtectSource(tempDriveLetter, tempSizeMB, *source, letter))
      return 0;
    *method = kCopyMethodFileSystem;
    AddLine(startLine, letter);
    return 1;
  case Row::LetteredSectors: {
    WriteLog(1, "SetPerCopyInfomation - ドライブをロックします。");
    *locked = 1;
    // Yes tries the lock again, No goes on with the flag at 0 so that nothing is unlocked later,
    // and any other answer stops the copy.
    while (!LockDrive(letter)) {
      char text[1024];
      std::snprintf(text, sizeof text,
                    "%c ドライブをロックできませんでした。\nドライブをロックしないと正常にコピー"
                    "できません。\n再度ロックを試みますか？\n\n(「いいえ」を押すとロックせずにコ"
                    "ピーを実行します。\n「キャンセル」を押すとコピーを中止します。)",
                    letter >= 'a' && letter <= 'z' ? letter - 'a' + 'A' : letter);
      WriteLogText(text, 2);
      // Unattended, the question stops the copy rather than retrying for ever or copying a
      // volume that may change under the copy.
      const plat::Answer answer = plat::ask(text, kAppTitle, plat::Buttons::YesNoCancel,
                                            plat::Icon::Warning, plat::Answer::Cancel);
      if (answer == plat::Answer::Yes) {
        *locked = 1;
        continue;
      }
      *locked = 0;
      if (answer == plat::Answer::No)
        break;
      return 0;
    }
    AddLine(startLine, letter);
    return 1;
  }
  default:
    AddLine(startLine, letter);
    return 1;
  }
}

int FinishPerCopyInformation(LogicDRIVE *source, int locked) {
  if (source == nullptr)
    return 0;
  const char letter = static_cast<char>(source->DriveLetter);
  if (locked)
    UnLockDrive(letter);
  // The row is worked out afresh, so the source record and the copy mode must not have changed
  // since the preparation; otherwise the completion line would not match the start line.
  const Row row = Classify(*source);
  if (row == Row::FileSystem && g_IsWindowsPE == 0 && !StopProtection(letter))
    return 0;
  AddLine(RowLines(row, *source).second, letter);
  return 1;
}

void CancelPerCopyInformation(LogicDRIVE *source, int locked) {
  if (source == nullptr || !HasDriveLetter(*source))
    return;
  const char letter = static_cast<char>(source->DriveLetter);
  if (locked)
    UnLockDrive(letter);
  // The service is asked directly instead of trusting the row, so protection is ended only where
  // it runs. A failed stop is logged and does not interrupt the cancel.
  if (IsCopyableVolume(*source) && g_IsWindowsPE == 0 && IsProtectedByService(letter)) {
    AddLine(163, letter);
    const SourceProtectionService *service = g_Protection.load();
    if (!service->Stop || !service->Stop(letter))
      WriteLog(1, "%c ドライブの保護解除に失敗しました。", letter);
    AddLine(343, letter);
    if (g_CopyErrorCode.load() == 1)
      ShowMessageBox(CopyRunString(161).c_str(), kMbIconError);
    plat::sleep_ms(1000);
    UpdateCopyProtectionState();
  }
}
