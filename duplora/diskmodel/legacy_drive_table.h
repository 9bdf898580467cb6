// A second builder of the program-wide disk and drive tables, straight from raw sectors, the
// running system's MountedDevices values and volume queries, in seven passes. No flow of the
// program calls it: the start-up builds the tables from the disk map.
//
// What it writes differs from the disk map's build: ids count from 0; gaps use their own
// 16,384-sector threshold and 2,048- (63 before Windows Vista) sector offsets and are DriveKind 0
// on every disk; disks of 180 MiB or less and MBR entries under 64 sectors are left out; an
// unpartitioned disk becomes one record; a FAT-typed partition without a boot signature is
// DriveKind 14; file-system codes include 3 (small FAT16), 14 (a FAT or NTFS family type whose
// boot sector names nothing) and 5 for every other type; letters come from MountedDevices.
// Every insertion stays within the 50 records of g_LogicDriveTable.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// Shows a waiting note with the text and answers what takes it down again (the window layer
// hands it in; without one no note is shown).
using LegacyNoteShower = std::function<std::function<void()>(const std::string &text)>;

// The note's text (string 210) and the GPT failure box (string 209, with the disk number).
inline constexpr const char *kLegacyReadingText =
    "ドライブの情報を取得中です。\nしばらくお待ちください...";
inline constexpr const char *kLegacyGptFailedText =
    "ディスク%d のGPTの情報が取得できませんでした。";

// State of one build.
inline constexpr size_t kLegacySectorBufferBytes = 256 * 1024;
extern uint8_t *g_LegacySectorBuffer;   // allocated for one build
extern uint16_t g_LegacySectorsPerRead; // 48 until pass 1 probes it
extern uint8_t g_LegacyLetterCounter;   // the last placeholder letter handed out
extern int g_LegacyDiskCount;           // disks entered by pass 1

// The entry: the note (300 ms), the buffer, pass 1 only when g_NoCheckDetail is set (TRUE), else
// whether RunLegacyDrivePasses answered 1; 300 ms, the note taken down, the buffer released.
// FALSE when the buffer cannot be allocated.
int BuildDriveTablesLegacy(const LegacyNoteShower &showNote = {});
// Passes 1 to 7, then ids 0 to 49 and DriveKind 10 for boot-only records. 1.
int RunLegacyDrivePasses();

// The passes. Each answers 0 when it ran through; 1 (2 for a chain sector without a signature)
// when a read ended it.
int ScanDisksLegacy(); // 1: disks into g_LogicDiskTable, their layouts
int ReadDiskLayoutLegacy(uint8_t diskByte);
int WalkExtendedChainsLegacy();        // 2: logical drives of the extended chains
int AssignFileSystemCodesLegacy();     // 3
int AssignLettersFromMountedDevices(); // 4
int MeasureUsedSpaceLegacy();          // 5
int AddBlankDiskRecords();             // 6
int SortAndFillGapsLegacy();           // 7

// Records of g_LogicDriveTable before the first with disk byte 0; before the first whose disk
// byte and MBR type are both 0.
int CountDriveRecords();
int CountUsedDriveRecords();
// Moves the records from `index` up by one; the record at `index` keeps its contents, its
// unique GUID cleared. FALSE (nothing moved) for an index outside the records or a full table.
int InsertBlankDriveRecord(int index);
// Moves the records after `index` down by one; the last slot is cleared.
int RemoveDriveRecord(int index);
// Index of the disk byte in g_LogicDiskTable; -1 when absent.
int FindDiskRecordIndex(uint8_t diskByte);
