// The partition tool's survey of disks and drive letters.
#include "tools/sliceremover/disk_survey.h"

#include <algorithm>
#include <cstring>

#include "platform/storage.h"
#include "tools/sliceremover/slice_log.h"

namespace {

constexpr const char *kRule = "==========================================";

// Room for every entry a layout can have, so a layout that grows between the count and the
// copy still fits.
constexpr int kLayoutEntryRoom = 129;

// Takes a sorted copy of the disk's partition entries. A count of zero or less leaves the entry
// list empty.
DriveLayoutCopy copy_layout(int disk) {
  DriveLayoutCopy copy;
  std::vector<uint8_t> block(SK_DRIVE_LAYOUT_BYTES(kLayoutEntryRoom), 0);
  auto *head = reinterpret_cast<SK_DRIVE_LAYOUT_INFORMATION_EX *>(block.data());
  const int copied = GetDriveLayoutInfo(disk, head);
  copy.style = head->PartitionStyle;
  for (int i = 0; i < copied && i < kLayoutEntryRoom; ++i) {
    SK_PARTITION_INFORMATION_EX e;
    // The entries lie in a plain byte buffer behind the header, so each is copied out by its
    // offset instead of being used in place.
    std::memcpy(&e,
                block.data() + offsetof(SK_DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) +
                    static_cast<size_t>(i) * sizeof e,
                sizeof e);
    copy.entries.push_back(e);
  }
  SortLayoutEntries(copy.entries);
  return copy;
}

} // namespace

// Sorts by starting offset through swaps of neighbours. An entry with offset 0 is never moved and
// nothing passes over it: 300, 100, 0 becomes 100, 300, 0, but 300, 0, 100 stays as it is. Equal
// offsets are not swapped, which also lets the loop end.
void SortLayoutEntries(std::vector<SK_PARTITION_INFORMATION_EX> &entries) {
  for (bool swapped = true; swapped;) {
    swapped = false;
    for (size_t i = 0; i + 1 < entries.size(); ++i) {
      const int64_t a = entries[i].StartingOffset, b = entries[i + 1].StartingOffset;
      if (a != 0 && b != 0 && a > b) {
        std::swap(entries[i], entries[i + 1]);
        swapped = true;
      }
    }
  }
}

// Rebuilds both tables from the machine, disks first, because the letters are then looked up disk
// by disk. Pointers handed out earlier by FirstDisk, LastDisk or LetterOf must not be used after
// this call, since the vectors are cleared and refilled.
void DiskSurvey::Collect(const SliceLogger &log, bool logSwitch, bool afterUpdate) {
  // After an update the heading is logged even with logSwitch off, whereas the detail lines depend
  // on logSwitch alone.
  auto banner = [&](const char *updated, const char *plain) {
    if (afterUpdate)
      log(updated, 0);
    else if (logSwitch)
      log(plain, 0);
  };
  auto detail = [&](const std::string &line) {
    if (logSwitch)
      log(line, 0);
  };
  banner("======= ディスク情報の取得(更新後) =======",
         "=========== ディスク情報の取得 ===========");
  disks_.clear();
  for (int n = 0; n < kMaxDisks; ++n) {
    int cylinders = 0, heads = 0, sectors = 0;
    uint32_t bytesPerSector = 0;
    uint64_t total = 0;
    // A number without a readable disk is skipped and the search goes on, so a position in disks_
    // need not equal the disk number.
    if (GetDiskGeometry(n, &cylinders, &heads, &sectors, &bytesPerSector, &total, 1) != 1)
      continue;
    DiskSlot slot;
    slot.diskNumber = static_cast<uint8_t>(n);
    slot.cylinders = static_cast<uint32_t>(cylinders);
    slot.tracksPerCylinder = static_cast<uint32_t>(heads);
    slot.sectorsPerTrack = static_cast<uint32_t>(sectors);
    slot.bytesPerSector = bytesPerSector;
    slot.totalSectors = total;
    char model[260] = {};
    GetHardDiskTypeNumber(n, model);
    // Keeps the text terminated even if the call filled the whole buffer.
    model[259] = 0;
    slot.model = model;
    detail(SliceFormat("[ディスク番号] %d", n));
    detail(SliceFormat("[ディスク名] %s", slot.model.c_str()));
    detail(SliceFormat("[シリンダ数] %d", cylinders));
    detail(SliceFormat("[ヘッダ数] %d", heads));
    detail(SliceFormat("[セクタ数] %d", sectors));
    detail(SliceFormat("[1セクタのサイズ(byte)] %d", static_cast<int>(bytesPerSector)));
    detail(SliceFormat("[全セクタ数] %lld", static_cast<long long>(total)));
    detail(kRule);
    disks_.push_back(std::move(slot));
  }

  banner("==== パーティション情報の取得(更新後) ====",
         "======== パーティション情報の取得 ========");
  letters_.clear();
  for (DiskSlot &disk : disks_) {
    disk.layout = copy_layout(disk.diskNumber);
    char found[27] = {};
    // Capped to the 26 letters that found has room for; a negative count simply skips the loop
    // below.
    const int count = std::min(GetDriveLetterFromDiskNumber(disk.diskNumber, found), 26);
    for (int i = 0; i < count && letters_.size() < 26; ++i) {
      LetterSlot l;
      l.letter = found[i];
      l.diskNumber = disk.diskNumber;
      l.active = IsDriveActive(l.letter) ? 1 : 0;
      l.kind = GetPartitionType(l.letter);
      // Starts zeroed, so the file system name is empty when the call writes nothing.
      char fsName[33] = {};
      GetDriveFileSystem(l.letter, fsName);
      l.fileSystem = fsName;
      GetDriveSize(l.letter, &l.totalBytes, &l.freeBytes);
      GetDriveSectors(l.letter, &l.startSector, &l.length);
      detail(SliceFormat("[ドライブレター] %c", l.letter));
      detail(SliceFormat("[ディスク番号] %d", l.diskNumber));
      detail(SliceFormat("[アクティブパーティション] %s", l.active == 1 ? "〇" : "×"));
      detail(SliceFormat("[パーティションのタイプ] %s", l.kind == kKindPrimary ? "基本" : "論理"));
      detail(SliceFormat("[ファイルシステム] %s", l.fileSystem.c_str()));
      detail("[全容量(byte)] " + GigabyteText(static_cast<double>(l.totalBytes)));
      detail("[空き容量(byte)] " + GigabyteText(static_cast<double>(l.freeBytes)));
      detail(SliceFormat("[開始セクタ] %llu", static_cast<unsigned long long>(l.startSector)));
      detail(SliceFormat("[全セクタ数] %lld", static_cast<long long>(l.length)));
      detail(kRule);
      letters_.push_back(std::move(l));
    }
  }
  // Each disk's letters lie together in the table; they are ordered by where they start.
  for (size_t i = 0; i < letters_.size();) {
    // Finds the run of letters that share a disk: for letters on disks 0, 0, 1 the runs are [0, 2)
    // and [2, 3). This relies on the loop above adding letters one disk at a time.
    size_t end = i;
    while (end < letters_.size() && letters_[end].diskNumber == letters_[i].diskNumber)
      ++end;
    std::stable_sort(
        letters_.begin() + static_cast<std::ptrdiff_t>(i),
        letters_.begin() + static_cast<std::ptrdiff_t>(end),
        [](const LetterSlot &a, const LetterSlot &b) { return a.startSector < b.startSector; });
    // The run holds at least the letter at i, so i moves forward each time and the loop ends.
    i = end;
  }
}

// Returns null when no slot has this number. The pointer leads into disks_ and lasts only until
// the next Collect.
const DiskSlot *DiskSurvey::FirstDisk(int diskNumber) const {
  for (const DiskSlot &d : disks_)
    if (d.diskNumber == diskNumber)
      return &d;
  return nullptr;
}

// Collect adds at most one slot per number it tries, so this differs from FirstDisk only if a disk
// number were held twice.
const DiskSlot *DiskSurvey::LastDisk(int diskNumber) const {
  const DiskSlot *found = nullptr;
  for (const DiskSlot &d : disks_)
    if (d.diskNumber == diskNumber)
      found = &d;
  return found;
}

// Matches a partition entry to its letter by disk and exact start sector; null means that no
// letter starts there.
const LetterSlot *DiskSurvey::LetterOf(const DiskSlot &disk,
                                       const SK_PARTITION_INFORMATION_EX &entry) const {
  // Without a sector size the division below would be by zero.
  if (disk.bytesPerSector == 0)
    return nullptr;
  // Entries count in bytes and letters in sectors: an offset of 1048576 with 512-byte sectors is
  // sector 2048.
  const int64_t start = entry.StartingOffset / static_cast<int64_t>(disk.bytesPerSector);
  for (const LetterSlot &l : letters_)
    if (l.diskNumber == disk.diskNumber && static_cast<int64_t>(l.startSector) == start)
      return &l;
  return nullptr;
}

// Returns 1 only for a disk on the USB bus. The 0 for other disks is also the result when the disk
// cannot be opened for writing, and in that case product and removable keep their old values. For
// a disk that opens, both are filled whatever its bus, and either pointer may be null.
int QueryUsbDisk(int diskNumber, std::string *product, int *removable) {
  auto disk = plat::storage::Disk::open(diskNumber, plat::storage::OpenOptions{.write = true});
  if (!disk)
    return 0;
  const plat::storage::Identity id = disk->identity();
  if (product)
    *product = id.model;
  if (removable)
    *removable = id.removable ? 1 : 0;
  return id.bus == plat::BusType::Usb ? 1 : 0;
}
