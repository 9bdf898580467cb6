// What the partition tool's window lists: the disk choices and the rows of one disk's
// partitions, with the names, file-system and style texts, sizes and the log's detail blocks
// of special partitions.
#pragma once

#include <string>
#include <vector>

#include "tools/sliceremover/disk_survey.h"

// Partition type GUIDs the tool recognises.
extern const SK_GUID kBasicDataPartitionType;
extern const SK_GUID kRecoveryPartitionType;
bool SameGuid(const SK_GUID &a, const SK_GUID &b);

// One choice of the disk combo box.
struct DiskItem {
  std::string label; // "ディスク %d %s"
  int diskNumber = 0;
};

// The disk choices (FillDiskComboBox): every disk slot in order, or with `usbOnly` only those
// on the USB bus.
std::vector<DiskItem> DiskComboItems(const DiskSurvey &survey, bool usbOnly);

// One row of the partition list.
struct PartitionRow {
  std::string name;        // column 0 "ボリューム"
  std::string fileSystem;  // column 1 "ファイルシステムとスタイル"
  std::string size;        // column 2 "容量(GB)"
  std::string freeSpace;   // column 3 "空き領域"
  int partitionNumber = 0; // the item data: the partition's number in the layout
  bool checked = false;
};

// The rows of a disk's partitions (ListPartitions), in the layout's sorted order. False, with
// no rows, when the disk has no slot or no layout copy. Special partitions are logged as
// detail blocks, the "その他のパーティション" banner before the first one while
// `otherHeaderPending` is set (which is cleared then, and set again at the end).
// `runningPE`: names a primary MBR recovery partition as Windows PE shows it.
bool ListPartitionRows(const DiskSurvey &survey, int diskNumber, bool runningPE,
                       const SliceLogger &log, int &otherHeaderPending,
                       std::vector<PartitionRow> &rows);
