// Checks of a copy that runs without the wizard (a copy-settings file, "/COPY" or "SCHEDULE"):
// the disks are the ones the settings describe, the source is healthy, the target is not the
// running system's disk, the copy fits, and the target layout the wizard would have planned is
// built. The unattended checks only log (lines beginning "(コマンドライン)"); the identity check
// before the countdown's copy shows its messages. Also the system disk's number and a disk's
// error state.
#pragma once

#include <cstdint>

// The identity check before a command-line or settings-file copy: both disks' sector 0 can be
// read; unless g_IgnoreDiskIds, the disks are the ones recorded in the settings file (MBR
// signatures; for a GPT plan also the partition style of the source, the planned layout's
// fit on the target and the target's partition GUIDs); the source has no layout error; the
// target is not the system disk; the temporary file has room; the reduced plan is made and the
// target takes the source's geometry when they differ. 1 when the copy may start, 0 after its
// message.
int CheckDiskIdBeforeCopy();

// The checks of a "/COPY" or "SCHEDULE" copy, run by the job start: disks given, healthy,
// 512-byte sectors, initialised, with partitions; room for a whole-disk copy and the temporary
// file; then the size check and the layout build. 1 when the copy may start; 0 after a level-4
// line (nothing is shown).
int CheckCommandLineCopy(uint8_t sourceDisk, uint8_t targetDisk);

// Whether the source fits the target, reduced when needed: fills g_SourceWorkList and, for a
// target smaller than the source or a copy fitted to the target, plans g_ReducedLayout. 1 when
// the copy fits (possibly reduced), 0 otherwise (logged at level 4).
int CheckDiskSizeCommandLine(uint8_t sourceDisk, uint8_t targetDisk);

// Builds g_TargetLayout from the source's records for the command-line copy: fitted to the
// target (reduced when resizing), gaps rebuilt, "/MVREC" applied where it can be, new unique
// GUIDs on a GPT target, the logical drives' table sectors on an MBR target. 1; 0 (logged at
// level 4, the layout left as it was) when nothing fits the target or a logical drive has no
// room for its table sector.
int BuildCommandLineLayout();

// The DiskState word of the disk's record; nonzero when the disk model found an error in the
// disk's partition tables. 0 for a number outside 0..63.
int GetDiskErrorState(int diskNumber);

// The disk byte (0x80 + disk number) of the first of the 50 drive-table records whose drive
// letter is the Windows folder's; 0 when none is.
uint8_t GetSystemDiskNumber();

// Asks the system to read every disk's partition table again. Always 1; failures are ignored.
int RefreshVirtualDiskService();

// The identity check of a scheduled copy: the source's MBR signature is the settings file's
// (g_SettingsSourceSignature) or, when no file recorded one, the registry value
// "ScheduleSrcDisk" under HKLM kDuploraKey; the target's is g_SettingsTargetSignature or
// "ScheduleDestDisk". A target still without a signature (0) gets the expected one written
// into its sector 0, and only after the source matched. 1 when both disks are the expected
// ones; 0 when the key or a disk cannot be read, a signature differs, the stamp fails, or
// both numbers name one disk.
int CheckScheduledDiskIds(int sourceDisk, int targetDisk);

// Registry values (REG_DWORD) holding the scheduled copy's expected MBR signatures.
inline constexpr const char *kScheduleSourceValue = "ScheduleSrcDisk";
inline constexpr const char *kScheduleTargetValue = "ScheduleDestDisk";

// Texts of the identity check.
inline constexpr const char *kDiskOpenFailedText =
    "ディスク %d がオープンできないため、\nコピーを行うことができません。"; // string 156
inline constexpr const char *kSourceIdChangedText =
    "コピー元ディスク(ディスク %d)のIDがコピー設定時と\n異なるため、ディスクのコピーを中止します。"
    "\n\n※ディスク構成の変更または再起動により\n　ディスク番号が入れ替わっている可能性があります。"
    "\n　設定ファイルを再作成するか、通常のコピーを行ってください。"; // string 205
inline constexpr const char *kTargetIdChangedQuestion =
    "コピー先ディスクのIDがコピー設定時と異なります。\nコピー先ディスク(ディスク %d)を消去してよ"
    "ろしいですか？ \n\n※ディスク構成の変更または再起動により\n　ディスク番号が入れ替わっている可"
    "能性があります。"; // string 287
// A GPT target whose size no longer holds the planned layout.
inline constexpr const char *kTargetSizeChangedText =
    "コピー先ディスク(ディスク %d)の容量がコピー設定時と異なるため、\nディスクのコピーを中止します"
    "。";
inline constexpr const char *kSourceLayoutErrorText =
    "コピー元ディスクのパーティションにエラーが存在するため、\nコピーを行"
    "うことができません。"; // 134
inline constexpr const char *kTargetIsSystemDiskText =
    "ディスク %d は起動中の Windows を含んでいるため、\nコピー先ディスクとして選択することはでき"
    "ません。"; // string 61243
inline constexpr const char *kTempFileNoRoomText =
    "一時ファイルのために必要なドライブの空き容量が足りません。\nシステムドライブの空き容量を増や"
    "すか、オプション設定で\n一時ファイルの容量を空き容量より小さくしてください。"; // string 138
