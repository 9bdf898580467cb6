// The add copy: source partitions dragged into free space of a GPT target are recorded as tasks
// of g_CopyTaskList (with the deletes, the erase and the reserved partition the layout page
// records), and the copy run carries the tasks out in order, stopping at the first that fails.
#pragma once

#include <cstdint>

#include "duplora/diskmodel/copy_task_entry.h"
#include "duplora/diskmodel/logic_records.h"
#include "duplora/diskmodel/sector_io.h"

// Texts of the add copy's boxes.
inline constexpr const char *kAddSameSourceTwiceText =
    "一度にパーティションを複数回コピーすることはできません。";
inline constexpr const char *kAddSecondEfiText = // 323
    "コピー先ディスクにEFIシステムパーティションが存在するため、\nコピー元ディスクのEFIシステムパー"
    "ティションは追加できません。";
inline constexpr const char *kAddGapTooSmallText =
    "追加先の空き領域が小さいため\n対象パーティションを追加できません。";
inline constexpr const char *kAddGapBelowUsedText =
    "追加先の空き領域が使用容量より小さいため\n対象パーティションを追加できません。";
inline constexpr const char *kAddGptSystemDriveText = // 324
    "コピー元ディスクから追加したシステムドライブはデータドライブとしてコピーされます。\n追加したシ"
    "ス"
    "テムドライブから起動するには、コピー先ディスクのEFIシステムパーティションを\n削除して、コピー"
    "元"
    "ディスクのEFIシステムパーティションを追加してください。";
inline constexpr const char *kAddMbrSystemDriveText = // 335
    "MBRディスクに含まれるシステムドライブはデータドライブとして\n追加されます。コピーしたシステム"
    "ド"
    "ライブからは起動できません。";
inline constexpr const char *kAddGptOnlyText = "追加コピーはGPTディスクのみが対象です。";
inline constexpr const char *kAddTaskListFullText =
    "これ以上パーティションを追加することはできません。";
inline constexpr const char *kAddSourceEmptyText = // 61236
    "コピー元ディスクが空であるため、コピーを実行することができません。";
inline constexpr const char *kTaskStopText =
    "エラーが発生したため以降の処理を中止します。\nタスク：%u (%d / %d)\r\n";

// Adds the dragged source partition (StartSector: where it is to go; SourceStartSector and
// SourceSectorCount: where it lies on the source) into the gap layout[index] of the GPT target
// layout and appends its copy task. A partition longer than the gap fills the gap when it can be
// resized and its used data with 200 MiB of room fits; otherwise it is refused. The gaps are
// rebuilt afterwards. 1 added; 0 refused after a box.
int Insert_GPT(LogicDRIVE *layout, int &count, LogicDRIVE &source, int index);
// Insert_GPT on a GPT target; the add copy serves no other (box, 0).
int InsertPartition(LogicDRIVE *layout, int *count, LogicDRIVE *source, int index);

// Clears the reserved partition of an operation-3 task: the disk's table must hold a partition
// at the task's start and the task must carry the reserved type byte. 1 or 0.
int FormatReservedPartition(const CopyTaskEntry *entry, DiskHandle disk);
// Zeroes `count` sectors from `start` in pieces of 32 KiB. 1 or 0.
int ZeroSectors(DiskHandle disk, uint64_t start, uint64_t count);

// Runs the first `count` tasks of g_CopyTaskList on the running job's disks (the copy run's
// worker). 1 when every task succeeded (also for none); 0 after the first failure, which is
// reported in the progress window and a box.
int DoCopyPartitionTasl(int count);
