// The copy-settings file (".qvf"): a copy planned in the wizard, saved to run later from the
// command line or on a schedule. Head, target layout, a fingerprint of the source's partitions
// and the excluded paths; packed little-endian records written as they lie in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "duplora/diskmodel/logic_records.h"

// The refusal of a settings file written by a version before 8 (the command line and the
// settings-file reader show it).
inline constexpr const char *kSettingsFileOldText =
    "本バージョン(Ver.8～)では、Ver.6.0で作成した\n設定ファイルは使用できません。設定ファイルの\n"
    "再作成を行ってください。"; // string 288

#pragma pack(push, 1)
struct SettingsFileHeader {
  uint32_t Version;         // 0: kSettingsFileVersion
  int32_t SourceDisk;       // 4: g_SourceDiskNumber
  int32_t TargetDisk;       // 8: g_TargetDiskNumber
  uint32_t SourceSignature; // 12: MBR disk signature of the source (bytes 440..443 of sector 0)
  uint32_t TargetSignature; // 16: the same of the target
  uint8_t Reserved20;       // 20
  uint8_t Resize;           // 21: low byte of g_ResizeToTarget
  uint8_t Shutdown;         // 22: low byte of g_ShutdownAfterCopy
  uint8_t Reserved23;       // 23
  uint8_t Bitness;          // 24: 2 for a 64-bit system, 1 for a 32-bit one
  uint8_t IgnoreDiskIds;    // 25: low byte of g_IgnoreDiskIds; not read back
};

// The planned target layout and the plan's flags; also the body of the schedule file.
struct CopyLayoutRecord {
  int32_t Count;                      // 0: g_TargetLayoutCount
  int32_t Reserved4;                  // 4
  LogicDRIVE Layout[kMaxLogicDrives]; // 8: g_TargetLayout
  uint8_t ReserveBlock[192];          // 12458: g_LayoutReserve[0..191]
  uint64_t ReserveValue;              // 12650: g_LayoutReserve[192..199]
  int32_t KeepPartitionStyle;         // 12658
  int32_t SearchWindows64;            // 12662
  int32_t SourceIsGpt;                // 12666
  int32_t TargetIsGpt;                // 12670
  int32_t WindowsFound;               // 12674
  int32_t MultipleWindows;            // 12678
};

// One source partition at the time of saving.
struct PartitionCheckEntry {
  uint64_t StartSector; // 0
  uint64_t SectorCount; // 8
  int32_t FileSystem;   // 16: FileSystemCode
  int32_t Id;           // 20: the record's 1-based id
};
#pragma pack(pop)

static_assert(sizeof(SettingsFileHeader) == 26);
static_assert(offsetof(SettingsFileHeader, SourceDisk) == 4);
static_assert(offsetof(SettingsFileHeader, TargetDisk) == 8);
static_assert(offsetof(SettingsFileHeader, SourceSignature) == 12);
static_assert(offsetof(SettingsFileHeader, TargetSignature) == 16);
static_assert(offsetof(SettingsFileHeader, Resize) == 21);
static_assert(offsetof(SettingsFileHeader, Shutdown) == 22);
static_assert(offsetof(SettingsFileHeader, Bitness) == 24);
static_assert(offsetof(SettingsFileHeader, IgnoreDiskIds) == 25);
static_assert(sizeof(CopyLayoutRecord) == 12682);
static_assert(offsetof(CopyLayoutRecord, Layout) == 8);
static_assert(offsetof(CopyLayoutRecord, ReserveBlock) == 12458);
static_assert(offsetof(CopyLayoutRecord, ReserveValue) == 12650);
static_assert(offsetof(CopyLayoutRecord, KeepPartitionStyle) == 12658);
static_assert(offsetof(CopyLayoutRecord, SearchWindows64) == 12662);
static_assert(offsetof(CopyLayoutRecord, SourceIsGpt) == 12666);
static_assert(offsetof(CopyLayoutRecord, TargetIsGpt) == 12670);
static_assert(offsetof(CopyLayoutRecord, WindowsFound) == 12674);
static_assert(offsetof(CopyLayoutRecord, MultipleWindows) == 12678);
static_assert(sizeof(PartitionCheckEntry) == 24);
static_assert(offsetof(PartitionCheckEntry, FileSystem) == 16);
static_assert(offsetof(PartitionCheckEntry, Id) == 20);

inline constexpr uint32_t kSettingsFileVersion = 0x08000000;
// Width of one excluded path: 260 UTF-16 units, the text and at least one terminating zero.
inline constexpr size_t kSettingsPathUnits = 260;
// Most excluded paths a settings file may carry; more means a damaged file.
inline constexpr int32_t kMaxSettingsExcludePaths = 4096;

// A 200-byte block that only this file and the boot-time copy file carry.
extern uint8_t g_LayoutReserve[200];

// Texts of the reader's refusals.
inline constexpr const char *kSettingsTargetOsText =
    "設定ファイルの対象OSが起動中のOSと一致しないためコピーを開始できません。";
inline constexpr const char *kSettingsOldVersionLogText =
    "設定ファイルのバージョンが古いため(Ver.8.0)コピーを開始できません。";
inline constexpr const char *kSourceLayoutChangedText =
    "コピー元ディスクのパーティション構成が\n変更されているため、コピーを開始できません。"; // 286
inline constexpr const char *kSettingsDamagedText =
    "設定ファイルを解析できませんでした。\nディスクのコピーを中止します。";

// Sets the 50 layout records to the empty record state; other fields stay. Answers `record`.
CopyLayoutRecord *InitCopyLayoutRecord(CopyLayoutRecord *record);

// Writes the settings file of the current plan. 1 on success; 0 when a disk's sector 0 cannot be
// read or the file cannot be written (no file is left then).
int OutputConfigFileVer8(const std::string &path);

// Reads the settings file into the program-wide plan. 1 when the copy may go on, 0 when it must
// not (refusals are shown and logged; a file that cannot be opened is not reported again).
int InputConfigFileVer8(const std::string &path);
