// The main window's model: disk list, disk fields, partition rows and command states.
#include "tools/diskinspector/drive_list_model.h"

#include <cinttypes>
#include <utility>

#include "platform/text.h"
#include "tools/diskinspector/text_format.h"

namespace {

// A layout entry that gives a row: it has a length, or a start and a non-zero MBR type.
bool EntryGivesRow(const SK_PARTITION_INFORMATION_EX &e) {
  if (e.PartitionLength != 0)
    return true;
  // A GPT entry without a length gives no row, whatever its start.
  return e.StartingOffset != 0 && IsMbrEntry(e) && e.Mbr.PartitionType != 0;
}

std::string TrimRight(std::string text) {
  // Zero bytes are cut as well as blanks, and a text made up of nothing else becomes empty.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0'))
    text.pop_back();
  return text;
}

} // namespace

const char *DeviceKindText(int kind) {
  switch (kind) {
  case kDeviceHdd:
    return "HDD";
  case kDeviceSsd:
    return "SSD";
  case kDeviceNvme:
    return "NVMe";
  case kDeviceRemovable:
    return "Removable";
  case kDeviceUfs:
    return "UFS";
  default:
    return "不明";
  }
}

const char *PartitionStyleText(int style) {
  switch (style) {
  case 2:
    return "ダイナミック";
  case 3:
    return "GPT";
  case 1:
    return "ベーシック(MBR)";
  default:
    return "不明";
  }
}

std::string FeatureText(uint32_t flags) {
  std::string text;
  if (flags & kFeatureTrim)
    text += "Trim";
  if (flags & kFeatureSecureErase)
    text += "Secure Erase";
  if (flags & kFeatureFormatNvm)
    text += ", Format NVM";
  if (flags & kFeatureSanitize)
    text += ", Sanitize";
  if (flags & kFeatureCryptoErase)
    text += ", 暗号化抹消";
  size_t lead = 0;
  while (lead < text.size() && text[lead] == ',')
    ++lead;
  return text.substr(lead);
}

// FileSystemText falls back on this when the boot sector code has no name. A type with 0x10 added
// gives the same name as the plain one where both are listed, such as 0x0B and 0x1B.
const char *MbrTypeName(uint8_t type) {
  switch (type) {
  case 0x01:
    return "FAT12";
  case 0x04:
  case 0x06:
  case 0x14:
  case 0x16:
    return "FAT16";
  case 0x07:
  case 0x17:
    return "NTFS";
  case 0x0B:
  case 0x0C:
  case 0x1B:
  case 0x1C:
    return "FAT32";
  default:
    return "その他";
  }
}

DriveListModel::DriveListModel(DiskSurvey survey) : survey_(std::move(survey)) {}

std::vector<DiskComboItem> DriveListModel::ComboItems() const {
  std::vector<DiskComboItem> items;
  for (const DiskInfoRecord &disk : survey_.disks)
    items.push_back({DiskHeading(disk), disk.diskNumber});
  return items;
}

// The texts come from the survey, except the USB ids, which are asked for on each call.
std::optional<DiskInfoTexts> DriveListModel::DiskInfo(int diskNumber) const {
  const DiskInfoRecord *disk = survey_.FindDisk(diskNumber);
  if (!disk)
    return std::nullopt;
  DiskInfoTexts t;
  // The product is taken in 64 bits and the division rounds down: 2,000,000 sectors of 512 bytes
  // are 1,024,000,000 bytes, shown as 976 MB.
  t.capacity = FormatText("%" PRIu64 " MB", disk->totalSectors * disk->bytesPerSector / 1048576);
  t.totalSectors = FormatText("%" PRIu64, disk->totalSectors);
  t.bytesPerSector = FormatText("%ld", static_cast<long>(disk->bytesPerSector));
  t.cylinders = FormatText("%ld", static_cast<long>(disk->cylinders));
  t.heads = FormatText("%ld", static_cast<long>(disk->tracksPerCylinder));
  t.sectorsPerTrack = FormatText("%ld", static_cast<long>(disk->sectorsPerTrack));
  t.busName = disk->busName;
  int vid = 0, pid = 0;
  // The ids are looked up through a drive letter, so a USB disk without one keeps 0 for both and
  // usbIdsEnabled stays false. A failed lookup clears both, whatever it may have stored.
  if (plat::text::iequals_windows(std::string_view(disk->busName), "USB"))
    if (const DriveLetterRecord *first = survey_.FirstLetterOf(disk->diskNumber))
      if (GetUsbVidPid(first->letter, &vid, &pid) != 1)
        vid = pid = 0;
  t.usbIdsEnabled = vid != 0 || pid != 0;
  t.vendorId = FormatText("0x%04X", static_cast<unsigned>(vid));
  t.productId = FormatText("0x%04X", static_cast<unsigned>(pid));
  t.diskType = disk->removable == 1 ? "リムーバブル" : "固定ディスク";
  t.style = PartitionStyleText(disk->partitionStyle);
  const uint32_t sig = disk->diskSignature;
  // The low byte comes first, which is the order of the bytes on the disk: 0x12345678 gives "78 56
  // 34 12".
  t.signature = FormatText("%02X %02X %02X %02X", sig & 0xFF, (sig >> 8) & 0xFF, (sig >> 16) & 0xFF,
                           sig >> 24);
  t.identifyModel = TrimRight(disk->identifyModel);
  t.deviceKind = DeviceKindText(disk->deviceKind);
  t.features = FeatureText(disk->featureFlags);
  return t;
}

// Builds the text in an order that matters: the base name first, then the GPT names and the
// recovery type, which replace the whole text, and last the marks, which are appended and would be
// lost if added sooner. An MBR entry of type 0x07 with an NTFS boot sector and BitLocker gives
// "NTFS [0x07] [BitLocker]".
std::string DriveListModel::FileSystemText(const DiskInfoRecord &disk,
                                           const SK_PARTITION_INFORMATION_EX &e) const {
  const uint64_t start = EntryStartSector(e, disk.bytesPerSector);
  std::string text;
  int bitLocker = 0;
  if (IsExtendedEntry(e)) {
    text = "拡張領域";
  } else {
    const int code =
        GetDrivefileSystemFromStartSec(disk.diskNumber, start, nullptr, nullptr, &bitLocker);
    if (const char *name = BootSectorFsName(code))
      text = name;
    else
      text = IsMbrEntry(e) ? MbrTypeName(e.Mbr.PartitionType) : "その他";
  }
  if (IsMbrEntry(e))
    text += FormatText(" [0x%02X]", e.Mbr.PartitionType);
  if (GptNameIs(e, kMsrName))
    text = "マイクロソフト予約パーティション";
  else if (GptNameIs(e, kEspName))
    text = "EFIシステムパーティション";
  if (IsRecoveryEntry(e))
    text = "回復パーティション";
  if (bitLocker == 1)
    text += " [BitLocker]";
  // The dirty state is asked for by letter, so a partition without one never gets the mark.
  const DriveLetterRecord *letter = survey_.LetterAt(disk.diskNumber, start);
  if (letter && IsDriveDirty(letter->letter) == 1)
    text += "[d]";
  return text;
}

std::vector<PartitionRow> DriveListModel::PartitionRows(int diskNumber) const {
  std::vector<PartitionRow> rows;
  const DiskInfoRecord *disk = survey_.FindDisk(diskNumber);
  // A sector size of 0 is turned away here because the sector numbers below are found by dividing
  // by it.
  if (!disk || !disk->layout || disk->bytesPerSector == 0)
    return rows;
  const uint32_t bps = disk->bytesPerSector;
  const auto &entries = disk->layout->entries;
  for (size_t i = 0; i < entries.size(); ++i) {
    const SK_PARTITION_INFORMATION_EX &e = entries[i];
    if (!EntryGivesRow(e))
      continue;
    const uint64_t start = EntryStartSector(e, bps);
    PartitionRow row;
    // Keeps the place in the layout, not the row number, as skipped entries make the two differ:
    // if entry 1 of three is skipped, the rows carry 0 and 2. BootSectorAt expects this index.
    row.layoutIndex = i;
    const DriveLetterRecord *letter = survey_.LetterAt(disk->diskNumber, start);
    if (letter)
      row.cells[0] = FormatText("%c:", letter->letter);
    // A bootable partition shows "C:*", or "*" alone when it has no letter.
    if (IsMbrEntry(e) && e.Mbr.BootIndicator)
      row.cells[0] += "*";
    row.cells[1] = FileSystemText(*disk, e);
    row.cells[2] = FormatText("%" PRIu64 " MB", static_cast<uint64_t>(e.PartitionLength) / 1048576);
    uint64_t total = 0, free = 0;
    // The sizes are unsigned, so a free size above the total would wrap to a huge number; the cell
    // stays empty then, as it does without a letter or an answer.
    if (letter && GetDriveSize(letter->letter, &total, &free) == 1 && total >= free)
      row.cells[3] = FormatText("%" PRIu64 " MB", (total - free) / 1048576);
    row.cells[4] = FormatText("%" PRIu64, start);
    // The end sector is the last one inside the partition: offset 1,048,576 and length 104,857,600
    // at 512 bytes per sector give 206,847.
    row.cells[5] = FormatText("%" PRIu64, EntryEndSector(e, bps));
    row.cells[6] = FormatText("%" PRIu64, EntryLengthSectors(e, bps));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<BootSectorTarget> DriveListModel::BootSectorAt(int diskNumber,
                                                             size_t layoutIndex) const {
  const DiskInfoRecord *disk = survey_.FindDisk(diskNumber);
  // An index beyond the layout gives no target, so a caller may pass one without checking it
  // first.
  if (!disk || !disk->layout || layoutIndex >= disk->layout->entries.size() ||
      disk->bytesPerSector == 0)
    return std::nullopt;
  const uint64_t start = EntryStartSector(disk->layout->entries[layoutIndex], disk->bytesPerSector);
  const int code = GetDrivefileSystemFromStartSec(diskNumber, start, nullptr, nullptr, nullptr);
  // Code 0 gives no target; other codes are passed on, even one for which BootSectorFsName has no
  // name.
  if (code == 0)
    return std::nullopt;
  return BootSectorTarget{diskNumber, start, disk->bytesPerSector, code};
}
