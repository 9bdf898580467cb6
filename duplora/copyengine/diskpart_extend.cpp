// DiskPart extension of grown partitions after the copy, by volume letter or by partition
// number, and the check that they reached their planned size.
#include "duplora/copyengine/diskpart_extend.h"

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "duplora/base/log.h"
#include "duplora/base/option_settings.h"
#include "duplora/copyengine/diskpart_scripts.h"
#include "duplora/diskmodel/copy_progress.h"
#include "duplora/diskmodel/partition_tables.h"
#include "libs/sectorkit/sectorkit.h"
#include "platform/bytes.h"
#include "platform/error.h"

namespace {

// Returned by the attribute lookups in place of attributes when none could be found. The value has
// bit 60 set as well, so test for it before testing kReadOnlyAttribute.
constexpr uint64_t kAllOnes = UINT64_MAX;
constexpr uint64_t kReadOnlyAttribute = 1ull << 60;
constexpr uint64_t kMiB = 1ull << 20;

// Disk numbers start at 0x80 in the record: DiskByte 0x81 is disk 1. A byte below 0x80 gives a
// negative number, so ResizePartitionByDiskpart filters those records out first.
int DiskOf(const LogicDRIVE &record) { return record.DiskByte - 0x80; }

// Bytes per sector of the record's disk; 0 when the disk does not say.
uint32_t RecordSectorSize(const LogicDRIVE &record) {
  uint32_t bytesPerSector = 0;
  uint64_t total = 0;
  if (!GetDiskSectorInfo(DiskOf(record), &bytesPerSector, &total))
    return 0;
  return bytesPerSector;
}

// Whole MiB by which the partition is to grow.
uint64_t GrowthMiB(const LogicDRIVE &record, uint32_t bytesPerSector) {
  // SourceSectorCount holds the planned size here and SectorCount the size before the extension.
  // Returning early also keeps the unsigned subtraction below from wrapping.
  if (record.SourceSectorCount <= record.SectorCount)
    return 0;
  // The product is formed before the shift, which rounds down: 4,196 sectors of 512 bytes are
  // 2,148,352 bytes and give 2 MiB. CheckPartitionExpand relies on the same rounding.
  return (record.SourceSectorCount - record.SectorCount) * bytesPerSector >> 20;
}

// The record's open disk, or the disk opened for the question (closed with the object).
class RecordDisk {
public:
  explicit RecordDisk(const LogicDRIVE &record) {
    const uint64_t ref = record.DiskHandleRef;
    // 0 and UINT64_MAX both mean that the record carries no open handle. A handle taken from the
    // record is only borrowed and stays open after this object is gone.
    if (ref != 0 && ref != UINT64_MAX) {
      handle_ = reinterpret_cast<DiskHandle>(static_cast<uintptr_t>(ref));
    } else {
      handle_ = OpenPhysicalDrive(static_cast<unsigned>(DiskOf(record)));
      owned_ = true;
    }
  }
  ~RecordDisk() {
    if (owned_)
      ClosePhysicalDrive(handle_);
  }
  // A copy would close an owned handle a second time.
  RecordDisk(const RecordDisk &) = delete;
  RecordDisk &operator=(const RecordDisk &) = delete;
  DiskHandle get() const { return handle_; }

private:
  DiskHandle handle_ = nullptr;
  bool owned_ = false;
};

// The disk's layout as the platform reports it; empty when it cannot be read.
std::vector<uint8_t> ReadLayout(int disk) {
  // The first call, without a buffer, only asks for the entry count; the second fills a buffer
  // sized from it.
  const int count = GetDriveLayoutInfo(disk, nullptr);
  if (count <= 0)
    return {};
  std::vector<uint8_t> layout;
  try {
    layout.assign(SK_DRIVE_LAYOUT_BYTES(static_cast<unsigned>(count)), 0);
  } catch (const std::bad_alloc &) {
    return {};
  }
  if (GetDriveLayoutInfo(disk, reinterpret_cast<SK_DRIVE_LAYOUT_INFORMATION_EX *>(layout.data())) <
      0)
    return {};
  return layout;
}

// The layout must not be empty, or the subtraction for `room` wraps. The result points into
// `layout` and is valid only as long as that vector lives unchanged.
const SK_PARTITION_INFORMATION_EX *FindEntryByStart(const std::vector<uint8_t> &layout,
                                                    uint64_t start, uint32_t bytesPerSector) {
  const auto *l = reinterpret_cast<const SK_DRIVE_LAYOUT_INFORMATION_EX *>(layout.data());
  // Limits the walk to entries that fit in the buffer, whatever PartitionCount says.
  const size_t room = (layout.size() - 48) / sizeof(SK_PARTITION_INFORMATION_EX);
  for (size_t i = 0; i < l->PartitionCount && i < room; ++i) {
    const SK_PARTITION_INFORMATION_EX &e = l->PartitionEntry[i];
    // Offsets are in bytes and `start` is in sectors: offset 1,048,576 on a 512-byte disk matches
    // sector 2,048. A negative offset is skipped, since the cast would turn it into a huge
    // positive one.
    if (e.StartingOffset >= 0 && static_cast<uint64_t>(e.StartingOffset) / bytesPerSector == start)
      return &e;
  }
  return nullptr;
}

std::string ScriptPath() {
  std::string path;
  GetProgramFolder(path);
  // No separator is added, so the folder has to end with its own.
  return path + kDiskpartScriptName;
}

void DeleteScript(const std::string &path) {
  if (auto host = ResolveProgramPath(path, plat::fs::Access::Write)) {
    std::error_code ec;
    // With the error_code overload a script that cannot be deleted raises no exception, and the
    // result of the resize stands.
    std::filesystem::remove(*host, ec);
  }
}

// Writes the script, runs DiskPart on it and reports the outcome after `announcement`. TRUE
// when DiskPart ran and exited with 0.
int RunScript(const std::string &script, const std::string &announcement, const char *function,
              int line) {
  // Every run uses this one path, so runs must follow one another. `function` and `line` are the
  // caller's, so the log tells which of the two script builders failed.
  const std::string path = ScriptPath();
  if (!WriteTextFile(script, path)) {
    WriteLog(4, "FAILED: %s %d (%lu)", function, line,
             static_cast<unsigned long>(plat::last_error()));
    return 0;
  }
  uint32_t code = 0;
  const int ran = ShellExecuteAndWait("DiskPart.exe", {"/s", path}, 0, &code);
  const char *outcome = "リサイズ成功\r\n";
  // `code` starts as 0, so an exit code of 0 counts as success only together with `ran`.
  if (!ran || code != 0)
    outcome = ran && code == kDiskpartNotEnoughSpace
                  ? "リサイズ失敗(十分なディスク領域がありません)\r\n"
                  : "リサイズ失敗\r\n";
  AppendCopyMessage(announcement + outcome);
  DeleteScript(path);
  return ran && code == 0 ? 1 : 0;
}

} // namespace

uint64_t GetGptAttributesByStart(DiskHandle disk, uint64_t startSector) {
  if (disk == nullptr)
    return kAllOnes;
  std::vector<uint8_t> header(kGptHeaderBytes), entries(kGptArrayBytes);
  if (!ReadGptHeader(disk, header.data(), entries.data()))
    return kAllOnes;
  // The count comes from the disk; the limit keeps a large value from driving the loop beyond
  // kGptMaxEntries.
  const uint32_t count = std::min<uint32_t>(plat::le32(header.data() + 80), kGptMaxEntries);
  for (uint32_t i = 0; i < count; ++i) {
    // Within a GPT entry the type GUID is at 0, the partition's own GUID at 16, the first sector
    // at 32 and the attributes at 48.
    const uint8_t *e = entries.data() + static_cast<size_t>(i) * kGptEntryBytes;
    auto zero = [](const uint8_t *g) {
      for (int k = 0; k < 16; ++k)
        if (g[k] != 0)
          return false;
      return true;
    };
    if (zero(e) || zero(e + 16))
      break;
    if (plat::le64(e + 32) == startSector)
      return plat::le64(e + 48);
  }
  return kAllOnes;
}

uint64_t GetGptAttributesByLetter(DiskHandle disk, char letter) {
  uint64_t start = 0, length = 0;
  if (!GetDriveSectors(letter, &start, &length))
    return kAllOnes;
  return GetGptAttributesByStart(disk, start);
}

int RunDiskpartScriptByLetter(LogicDRIVE *record, char letter) {
  if (record == nullptr)
    return 0;
  const uint32_t bytesPerSector = RecordSectorSize(*record);
  if (bytesPerSector == 0)
    return 0;
  const unsigned long long size = GrowthMiB(*record, bytesPerSector);
  char script[256];
  uint64_t attributes = kAllOnes;
  if (g_TargetIsGpt) {
    // The inner block ends before RunScript, so a disk opened just for this lookup is closed again
    // by the time DiskPart starts.
    RecordDisk disk(*record);
    attributes = GetGptAttributesByLetter(disk.get(), letter);
  }
  // A read-only partition has its attributes cleared for the extension and then written back in
  // full, so its other bits survive too. With attributes 0x1000000000000000 the script sets 0,
  // extends, and sets 0x1000000000000000 again. If the lookup failed, the plain script is used, as
  // there is nothing to restore.
  if (g_TargetIsGpt && attributes != kAllOnes && (attributes & kReadOnlyAttribute))
    std::snprintf(script, sizeof script,
                  "Select Volume=%c\r\nGPT ATTRIBUTES=0x0000000000000000\r\nExtend "
                  "Size=%llu\r\nGPT ATTRIBUTES=0x%016" PRIX64 "\r\nexit",
                  letter, size, attributes);
  else
    std::snprintf(script, sizeof script, "Select Volume=%c\r\nExtend Size=%llu\r\nexit", letter,
                  size);
  char announcement[128];
  std::snprintf(announcement, sizeof announcement, "ディスク%d %c:ドライブ をリサイズしています...",
                DiskOf(*record), letter);
  return RunScript(script, announcement, __PRETTY_FUNCTION__, __LINE__);
}

int RunDiskpartScriptByNumber(LogicDRIVE *record) {
  if (record == nullptr)
    return 0;
  const int disk = DiskOf(*record);
  const uint32_t bytesPerSector = RecordSectorSize(*record);
  if (bytesPerSector == 0)
    return 0;
  const std::vector<uint8_t> layout = ReadLayout(disk);
  if (layout.empty()) {
    WriteLog(4, "FAILED: %s %d", __PRETTY_FUNCTION__, __LINE__);
    return 0;
  }
  const SK_PARTITION_INFORMATION_EX *entry =
      FindEntryByStart(layout, record->StartSector, bytesPerSector);
  if (entry == nullptr) {
    WriteLog(4, "FAILED: %s %d", __PRETTY_FUNCTION__, __LINE__);
    return 0;
  }
  // DiskPart selects by the number the platform reports, so it is taken from the layout entry
  // found by start sector and not from the record's place in the list.
  const unsigned long number = entry->PartitionNumber;
  const bool gptDisk = entry->PartitionStyle == 1;
  const uint64_t attributes = gptDisk ? entry->Gpt.Attributes : 0;
  const unsigned long long size = GrowthMiB(*record, bytesPerSector);
  char script[320];
  // Unlike the script by letter, this one clears and restores the attributes on a GPT target
  // whether or not the read-only bit is set.
  if (g_TargetIsGpt)
    std::snprintf(script, sizeof script,
                  "Select disk %d\r\nSelect partition %lu\r\nGPT "
                  "ATTRIBUTES=0x0000000000000000\r\nExtend Size=%llu\r\nGPT "
                  "ATTRIBUTES=0x%016" PRIX64 "\r\nexit",
                  disk, number, size, attributes);
  else
    std::snprintf(script, sizeof script,
                  "Select disk %d\r\nSelect partition %lu\r\nExtend Size=%llu\r\nexit", disk,
                  number, size);
  char announcement[128];
  std::snprintf(announcement, sizeof announcement,
                "ディスク%d パーティション%lu をリサイズしています...", disk, number);
  return RunScript(script, announcement, __PRETTY_FUNCTION__, __LINE__);
}

int CheckPartitionExpand(LogicDRIVE *record) {
  if (record == nullptr)
    return 0;
  const int disk = DiskOf(*record);
  const uint32_t bytesPerSector = RecordSectorSize(*record);
  if (bytesPerSector == 0)
    return 0;
  // Converts the whole MiB asked of DiskPart back to sectors. For a planned growth of 4,196
  // sectors of 512 bytes that is 2 MiB, or 4,096 sectors; comparing with 4,196 would report a
  // failure after a successful extension.
  const uint64_t growth = GrowthMiB(*record, bytesPerSector) * kMiB / bytesPerSector;
  const std::vector<uint8_t> layout = ReadLayout(disk);
  if (layout.empty()) {
    WriteLog(4, "FAILED: %s %d", __PRETTY_FUNCTION__, __LINE__);
    return 0;
  }
  const SK_PARTITION_INFORMATION_EX *entry =
      FindEntryByStart(layout, record->StartSector, bytesPerSector);
  if (entry == nullptr)
    return 0;
  // The length must match exactly. Only a mismatch shows the message box; a missing entry returns
  // 0 silently.
  if (static_cast<uint64_t>(entry->PartitionLength) / bytesPerSector ==
      record->SectorCount + growth)
    return 1;
  char text[256];
  std::snprintf(text, sizeof text,
                "ディスク%d、パーティション%lu のコピー後の拡大に失敗しました。\nWindows "
                "の「ディスクの管理」から拡大を実行してください。",
                disk, static_cast<unsigned long>(entry->PartitionNumber));
  LogMessageBox(text, kMbIconWarning);
  return 0;
}

// Handles the records marked kPendingDiskpartExtend one by one: by each matching letter, else by
// partition number, then checks the size reached. One failure makes the result 0 but does not stop
// the remaining records. With nothing pending the result is 1.
int ResizePartitionByDiskpart(LogicDRIVE *target, int count) {
  if (target == nullptr) {
    WriteLog(4, "FAILED: %s %d", __PRETTY_FUNCTION__, __LINE__);
    return 0;
  }
  int ok = 1;
  for (int i = 0; i < count && i < kMaxLogicDrives; ++i) {
    LogicDRIVE &record = target[i];
    if (record.DiskByte < 0x80 || record.Reserved245 != kPendingDiskpartExtend)
      continue;
    char letters[64] = {};
    const int n = GetDriveLetterFromDiskNumber(DiskOf(record), letters);
    bool byLetter = false;
    int ran = 1;
    for (int k = 0; k < n && k < 26; ++k) {
      uint64_t start = 0, length = 0;
      // A letter belongs to the record only if start and length both match, the length being the
      // one before the extension, because SectorCount is not updated here.
      if (!GetDriveSectors(letters[k], &start, &length) || start != record.StartSector ||
          length != record.SectorCount)
        continue;
      byLetter = true;
      // The call stands left of `&&`, so it still runs after an earlier letter has failed.
      ran = RunDiskpartScriptByLetter(&record, letters[k]) && ran;
    }
    if (!byLetter)
      ran = RunDiskpartScriptByNumber(&record);
    // Checked even when DiskPart failed, so the user is still told to extend the partition by
    // hand.
    const int reached = CheckPartitionExpand(&record);
    if (!ran || !reached)
      ok = 0;
  }
  return ok;
}
