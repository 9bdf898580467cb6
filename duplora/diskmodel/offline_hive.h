// Offline hive and disk-filter helpers of the main program: a registry hive file of another
// Windows installation loaded under HKLM\1111 (its base block repaired first when its last
// writer left it inconsistent) and unloaded again, and the order check of the outside disk
// filter RawGate among the disk class's upper filters (the filter list itself lives in
// tools/common/rawgate_filter.h, shared with the clone tool).
//
// One hive at a time is loaded under HKLM\1111. Paths are Windows paths on a lettered volume
// ("D:\Windows\System32\config\SOFTWARE") or host paths. The hive helpers report through their
// answers only.
#pragma once

#include <string>

#include "tools/common/rawgate_filter.h"

// The key directly under HKLM where a hive file is loaded.
inline constexpr const char *kOfflineHiveMount = "1111";

// Makes a hive file's base block consistent: when its primary and secondary sequence numbers
// differ, both take the larger one and the checksum is worked out anew (a hive whose
// transaction logs ".LOG1"/".LOG2" lie beside it gets them replayed instead, as Windows does
// when it loads a dirty hive). Only a file that starts with "regf" and whose bins pass the
// hive engine's structure check is written. TRUE when the file needed nothing or was repaired;
// FALSE when it cannot be opened for reading and writing, is shorter than 1,024 bytes, cannot
// be read, is damaged or cannot be written.
int RepairHiveBaseBlock(const std::string &hivePath);

// Repairs the hive's base block (a failed repair does not stop the attempt), then loads the file
// as HKLM\1111; changes made there go back into the file at UnloadHiveFile. TRUE when loaded.
int LoadHiveFile(const std::string &hivePath);
// Loads a hive only to read it, never writing the file, which may lie on a copy's source: a
// base block that needs repair is repaired in a private copy, which is loaded instead. TRUE
// when loaded.
int LoadHiveFileForReading(const std::string &hivePath);
// Unloads HKLM\1111 (and drops a private copy). TRUE on success.
int UnloadHiveFile();

// TRUE when "rawgate" stands right after "PartMgr" among the disk class's upper filters.
// Otherwise a plain message box (not logged) tells what is wrong and FALSE is answered:
// "RawGateがありません!" or "PartMgrがありません!" when an entry is missing; a misplaced entry is
// taken out and put back after "PartMgr" ("Rawgateを削除失敗!" when it cannot be taken out,
// then "ReBoot!" or "Rawgateを追加失敗"): the new order takes effect after a restart.
int CheckRawGateFilterOrder();
