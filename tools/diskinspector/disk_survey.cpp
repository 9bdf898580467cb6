// DiskInspector's survey of the physical disks through SectorKit, and the partition facts the
// tools share.
#include "tools/diskinspector/disk_survey.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/text.h"

namespace {

// Identify data hold the model number at bytes 54-93 (ATA) or 24-63 (NVMe); a zero byte ends it
// as it ends the 41-byte field the survey copies it into.
std::string IdentifyModel(const uint8_t *identify, size_t offset) {
  const char *text = reinterpret_cast<const char *>(identify + offset);
  // A model that fills the whole field has no zero byte, so the search must stop at 40 and not run
  // on into the next field.
  return std::string(text, strnlen(text, 40));
}

// The first matching branch decides: a removable disk is reported as removable without the SSD and
// NVMe probes, and a disk that matches nothing counts as a hard disk. The record's disk number,
// removable flag and bus type must be set before the call.
void SurveyDeviceKind(DiskInfoRecord &rec) {
  const int disk = rec.diskNumber;
  // One zeroed buffer serves all probes; each branch reads it only after its own query reported
  // success.
  std::array<uint8_t, 4096> identify{};
  if (rec.removable == 1) {
    if (GetDiskIdentityAtaScsi(disk, identify.data()) == 1)
      rec.identifyModel = IdentifyModel(identify.data(), 54);
    rec.deviceKind = kDeviceRemovable;
  } else if (IsSSDDisk(disk, identify.data()) == 1) {
    rec.deviceKind = kDeviceSsd;
    rec.identifyModel = IdentifyModel(identify.data(), 54);
    if (IsEnableSSDTrim(disk, nullptr) == 1)
      rec.featureFlags |= kFeatureTrim;
  } else if (IsNvMeDisk(disk, identify.data()) == 1) {
    rec.deviceKind = kDeviceNvme;
    rec.identifyModel = IdentifyModel(identify.data(), 24);
    int flags = 0;
    // Replaces the whole flag word, unlike the SSD branch, which adds its single bit; after a
    // failed query the flags stay as they were.
    if (GetNvMeFeature(disk, &flags) == 1)
      rec.featureFlags = static_cast<uint32_t>(flags);
  } else if (rec.busType == 19) {
    rec.deviceKind = kDeviceUfs;
  } else {
    if (GetDiskIdentityAtaScsi(disk, identify.data()) == 1)
      rec.identifyModel = IdentifyModel(identify.data(), 54);
    rec.deviceKind = kDeviceHdd;
  }
}

// Repeated passes over adjacent pairs; an entry at offset 0 never moves, so it splits the list.
void SortLayoutEntries(std::vector<SK_PARTITION_INFORMATION_EX> &entries) {
  for (bool swapped = true; swapped;) {
    swapped = false;
    for (size_t i = 0; i + 1 < entries.size(); ++i) {
      const int64_t a = entries[i].StartingOffset;
      const int64_t b = entries[i + 1].StartingOffset;
      // Equal offsets are not swapped, which lets the passes come to an end. Offsets 300, 0, 200,
      // 100 become 300, 0, 100, 200: the 300 cannot cross the zero.
      if (a != 0 && b != 0 && a > b) {
        std::swap(entries[i], entries[i + 1]);
        swapped = true;
      }
    }
  }
}

DiskLayout SurveyLayout(int disk) {
  DiskLayout layout;
  // The first call passes no buffer and only asks for the entry count; a negative result counts as
  // no entries.
  const int count = std::max(GetDriveLayoutInfo(disk, nullptr), 0);
  // uint64_t elements keep the 8-byte alignment of the layout's 64-bit fields.
  std::vector<uint64_t> block((SK_DRIVE_LAYOUT_BYTES(static_cast<size_t>(count)) + 7) / 8, 0);
  // The byte size is rounded up to whole 8-byte elements, so 100 bytes take 13 of them. The block
  // starts zeroed, so the style reads as 0 if the second call writes nothing.
  auto *head = reinterpret_cast<SK_DRIVE_LAYOUT_INFORMATION_EX *>(block.data());
  const int copied = GetDriveLayoutInfo(disk, head);
  layout.style = head->PartitionStyle;
  // The block holds `count` entries; a layout that grew between the two calls is cut there.
  const int kept = std::clamp(copied, 0, count);
  layout.entries.assign(head->PartitionEntry, head->PartitionEntry + kept);
  SortLayoutEntries(layout.entries);
  return layout;
}

// Appends one disk's letters to the list shared by all disks and sorts only that new part. The
// list is thus grouped by disk in survey order, and FirstLetterOf finds the letter with the lowest
// start sector on its disk.
void SurveyLetters(DiskSurvey &survey, const DiskInfoRecord &rec) {
  char found[27] = {};
  // Bounds the count to the letters the buffer can hold, with a failure taken as none.
  const int n = std::clamp(GetDriveLetterFromDiskNumber(rec.diskNumber, found), 0, 26);
  const size_t first = survey.letters.size();
  // The limit applies to the letters of all disks together, so later disks may get fewer or none.
  for (int i = 0; i < n && survey.letters.size() < kMaxSurveyLetters; ++i) {
    if (found[i] == 0)
      continue;
    DriveLetterRecord lr;
    lr.letter = found[i];
    lr.diskNumber = rec.diskNumber;
    char fs[33] = {};
    if (GetDriveFileSystem(found[i], fs) == 1)
      lr.fileSystemName = fs;
    // The results of these two queries are not tested: a letter whose size or position cannot be
    // read is still listed.
    GetDriveSize(found[i], &lr.totalBytes, &lr.freeBytes);
    GetDriveSectors(found[i], &lr.startSector, &lr.lengthSectors);
    survey.letters.push_back(lr);
  }
  // Stable, so letters with the same start sector keep the order in which they were reported.
  std::stable_sort(survey.letters.begin() + static_cast<std::ptrdiff_t>(first),
                   survey.letters.end(),
                   [](const DriveLetterRecord &a, const DriveLetterRecord &b) {
                     return a.startSector < b.startSector;
                   });
}

} // namespace

// The pointer leads into the vector and holds only while the list of disks is not changed; null
// means no such disk.
const DiskInfoRecord *DiskSurvey::FindDisk(int diskNumber) const {
  for (const DiskInfoRecord &d : disks)
    if (d.diskNumber == diskNumber)
      return &d;
  return nullptr;
}

// Matches the exact start sector only; a sector inside the volume finds nothing.
const DriveLetterRecord *DiskSurvey::LetterAt(int diskNumber, uint64_t startSector) const {
  for (const DriveLetterRecord &l : letters)
    if (l.diskNumber == diskNumber && l.startSector == startSector)
      return &l;
  return nullptr;
}

const DriveLetterRecord *DiskSurvey::FirstLetterOf(int diskNumber) const {
  for (const DriveLetterRecord &l : letters)
    if (l.diskNumber == diskNumber && l.letter != 0)
      return &l;
  return nullptr;
}

// Works in two passes: first every disk that answers the geometry query is recorded, then layouts
// and letters are added. A number that does not answer is skipped rather than ending the search,
// so disk numbers may have gaps and differ from vector indexes.
DiskSurvey SurveyDisks() {
  DiskSurvey survey;
  for (int disk = 0; disk < kMaxSurveyDisks; ++disk) {
    DiskInfoRecord rec;
    if (GetDiskGeometry(disk, &rec.cylinders, &rec.tracksPerCylinder, &rec.sectorsPerTrack,
                        &rec.bytesPerSector, &rec.totalSectors, 1) != 1)
      continue;
    rec.diskNumber = static_cast<uint8_t>(disk);
    char model[261] = {};
    if (GetHardDiskTypeNumber(disk, model) == 1)
      rec.modelText = model;
    char bus[261] = {};
    rec.busType = GetBusTypeFromDiskNumber(disk, bus);
    rec.busName = bus;
    rec.partitionStyle = GetDiskType(disk);
    GetDiskGUID(disk, &rec.diskSignature, nullptr);
    // Any answer other than 1, a failure included, counts as not removable.
    rec.removable = IsRemovableDisk(disk) == 1 ? 1 : 0;
    // Must follow the removable flag and the bus type, which decide its branches.
    SurveyDeviceKind(rec);
    survey.disks.push_back(std::move(rec));
  }
  for (DiskInfoRecord &rec : survey.disks) {
    rec.layout = SurveyLayout(rec.diskNumber);
    SurveyLetters(survey, rec);
  }
  return survey;
}

std::string DiskHeading(const DiskInfoRecord &disk) {
  std::string text = "ディスク " + std::to_string(disk.diskNumber);
  if (!disk.modelText.empty())
    text += " " + disk.modelText;
  return text;
}

// Byte offset to sector number, rounded down: 1048576 at 512 bytes per sector is sector 2048. An
// unknown sector size of 0 gives 0 instead of a division by zero.
uint64_t EntryStartSector(const SK_PARTITION_INFORMATION_EX &entry, uint32_t bytesPerSector) {
  return bytesPerSector == 0 ? 0 : static_cast<uint64_t>(entry.StartingOffset) / bytesPerSector;
}

uint64_t EntryLengthSectors(const SK_PARTITION_INFORMATION_EX &entry, uint32_t bytesPerSector) {
  return bytesPerSector == 0 ? 0 : static_cast<uint64_t>(entry.PartitionLength) / bytesPerSector;
}

uint64_t EntryEndSector(const SK_PARTITION_INFORMATION_EX &entry, uint32_t bytesPerSector) {
  if (bytesPerSector == 0)
    return 0;
  const uint64_t end =
      static_cast<uint64_t>(entry.StartingOffset) + static_cast<uint64_t>(entry.PartitionLength);
  // The last sector is inclusive. Offset 1048576 and length 104857600 at 512 bytes per sector give
  // 206848 - 1 = 206847. The entry must end at least one sector into the disk, or the subtraction
  // would wrap around.
  return end / bytesPerSector - 1;
}

// Only an entry with both offset and length zero is unused; either one alone makes it count.
bool EntryIsUsed(const SK_PARTITION_INFORMATION_EX &entry) {
  return entry.PartitionLength != 0 || entry.StartingOffset != 0;
}

bool IsMbrEntry(const SK_PARTITION_INFORMATION_EX &entry) {
  return entry.PartitionStyle == SK_PARTITION_STYLE_MBR;
}

bool IsGptEntry(const SK_PARTITION_INFORMATION_EX &entry) {
  return entry.PartitionStyle == SK_PARTITION_STYLE_GPT;
}

bool IsExtendedEntry(const SK_PARTITION_INFORMATION_EX &entry) {
  return IsMbrEntry(entry) && (entry.Mbr.PartitionType == 0x05 || entry.Mbr.PartitionType == 0x0F);
}

// Compares the whole name without regard to case. The stored name ends at its first zero unit or,
// when it has none, at the end of the array.
bool GptNameIs(const SK_PARTITION_INFORMATION_EX &entry, const char *name) {
  if (!IsGptEntry(entry))
    return false;
  std::u16string units;
  for (uint16_t unit : entry.Gpt.Name) {
    if (unit == 0)
      break;
    units.push_back(static_cast<char16_t>(unit));
  }
  return plat::text::iequals_windows(units, plat::text::utf8_to_utf16(name));
}

bool IsRecoveryEntry(const SK_PARTITION_INFORMATION_EX &entry) {
  static constexpr SK_GUID kRecovery = {
      0xDE94BBA4, 0x06D1, 0x4D40, {0xA1, 0x6A, 0xBF, 0xD5, 0x01, 0x79, 0xD6, 0xAC}};
  return IsGptEntry(entry) &&
         std::memcmp(&entry.Gpt.PartitionType, &kRecovery, sizeof kRecovery) == 0;
}

// Codes start at 1 and the table at 0, so code 5 picks index 4, exFAT. Callers must expect null
// for other codes.
const char *BootSectorFsName(int code) {
  static constexpr const char *kNames[] = {"NTFS", "FAT32", "FAT16", "FAT12", "exFAT", "ReFS"};
  return code >= 1 && code <= 6 ? kNames[code - 1] : nullptr;
}
