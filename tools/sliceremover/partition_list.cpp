// The partition tool's disk choices and partition rows.
#include "tools/sliceremover/partition_list.h"

#include <cstring>

#include "platform/text.h"
#include "tools/sliceremover/slice_log.h"
#include "tools/sliceremover/system_queries.h"

// Checked in ListPartitionRows only after the letter's kind has settled nothing, so it is what
// marks a letterless GPT data partition as basic.
const SK_GUID kBasicDataPartitionType = {
    0xEBD0A0A2, 0xB9E5, 0x4433, {0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7}};
// The GPT recovery partition is known by this type and not by its name, because that name is not
// fixed.
const SK_GUID kRecoveryPartitionType = {
    0xDE94BBA4, 0x06D1, 0x4D40, {0xA1, 0x6A, 0xBF, 0xD5, 0x01, 0x79, 0xD6, 0xAC}};

// The fields take 4 + 2 + 2 + 8 bytes without padding between them, so comparing the raw bytes
// compares each field.
bool SameGuid(const SK_GUID &a, const SK_GUID &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::vector<DiskItem> DiskComboItems(const DiskSurvey &survey, bool usbOnly) {
  std::vector<DiskItem> items;
  for (const DiskSlot &d : survey.disks()) {
    DiskItem item;
    item.diskNumber = d.diskNumber;
    // Only the bus answer matters here, so both outputs are null. A disk that does not open
    // answers 0 as well and is left out of the USB list.
    if (usbOnly) {
      if (!QueryUsbDisk(d.diskNumber, nullptr, nullptr))
        continue;
      item.label = SliceFormat("ディスク %d %s", d.diskNumber, d.model.c_str());
    } else if (d.model.empty()) {
      item.label = SliceFormat("ディスク %d", d.diskNumber);
    } else {
      item.label = SliceFormat("ディスク %d %s", d.diskNumber, d.model.c_str());
    }
    items.push_back(std::move(item));
  }
  return items;
}

namespace {

constexpr const char *kLocalDisk = "ローカル ディスク";
constexpr const char *kSystemReserved = "システムで予約済み";
constexpr const char *kRecovery = "回復パーティション";

// Both values mark a container for logical partitions (CHS and LBA addressing). It has no file
// system of its own, so the caller does not probe its start sector.
bool is_extended_type(uint8_t type) { return type == 0x05 || type == 0x0F; }

// The name is a fixed array of UTF-16 units that may be filled to the end without a terminator, so
// the loop stops at the first 0 or at the array's end.
std::string gpt_name(const SK_PARTITION_INFORMATION_EX &e) {
  std::u16string name;
  for (uint16_t unit : e.Gpt.Name) {
    if (unit == 0)
      break;
    name += static_cast<char16_t>(unit);
  }
  return plat::text::utf16_to_utf8(name);
}

// Turns the code of GetDrivefileSystemFromStartSec into text. For an MBR entry the caller replaces
// the default text of code 0 with the one from the type byte, so there "その他" stays only for other
// unlisted codes.
std::string text_of_code(int code) {
  switch (code) {
  case 1:
    return "NTFS";
  case 2:
    return "FAT32";
  case 3:
    return "FAT16";
  case 4:
    return "FAT12";
  case 5:
    return "exFAT";
  case 6:
    return "ReFS";
  default:
    return "その他";
  }
}

// Fallback when the start sector gave no file system. The 0x1x values are the hidden variants of
// the types without the 0x10 bit, for example 0x17 for 0x07. An unknown type gives one blank, not
// an empty string.
std::string text_of_mbr_type(uint8_t type) {
  switch (type) {
  case 0x01:
    return "FAT12";
  case 0x04:
  case 0x06:
  case 0x14:
  case 0x16:
    return "FAT16";
  case 0x05:
  case 0x0F:
    return "拡張領域";
  case 0x07:
  case 0x17:
    return "NTFS";
  case 0x0B:
  case 0x0C:
  case 0x1B:
  case 0x1C:
    return "FAT32";
  default:
    return " ";
  }
}

// Whether one of the four entries of the disk's MBR starts where the entry does.
bool starts_in_mbr(int disk, int64_t startSector) {
  // The MBR lists the primary partitions and the extended container but not the logical ones
  // inside it, so a match tells the caller that the partition is primary.
  PART_TABLE_ENTRY table[4] = {};
  if (!GetPartitionTable(disk, 0, table, nullptr))
    return false;
  for (const PART_TABLE_ENTRY &t : table)
    if (t.StartLba == static_cast<uint32_t>(startSector))
      return true;
  return false;
}

} // namespace

bool ListPartitionRows(const DiskSurvey &survey, int diskNumber, bool runningPE,
                       const SliceLogger &log, int &otherHeaderPending,
                       std::vector<PartitionRow> &rows) {
  rows.clear();
  const DiskSlot *disk = survey.FirstDisk(diskNumber);
  if (!disk || !disk->layout)
    return false;
  // A slot without a sector size would make the divisions below divide by zero, so 512 stands in.
  const int64_t bps = disk->bytesPerSector ? disk->bytesPerSector : 512;
  const std::vector<SK_PARTITION_INFORMATION_EX> &entries = disk->layout->entries;
  for (const SK_PARTITION_INFORMATION_EX &e : entries) {
    PartitionRow row;
    const LetterSlot *letter = survey.LetterOf(*disk, e);
    const bool mbr = e.PartitionStyle == SK_PARTITION_STYLE_MBR;
    const bool gpt = e.PartitionStyle == SK_PARTITION_STYLE_GPT;
    const int64_t start = e.StartingOffset / bps;
    // The last sector is inclusive. With 512-byte sectors, offset 1048576 and length 104857600
    // give start 2048 and last 206847. An empty entry at offset 0 gives -1, which the `last > 0`
    // tests below keep out.
    const int64_t last = (e.StartingOffset + e.PartitionLength) / bps - 1;
    // 0 means that the partition has no letter; -1 means that it has one whose query failed. The
    // tests below rely on the difference.
    const int kind = letter ? letter->kind : 0;

    std::string name;
    if (letter) {
      name = DriveDisplayName(letter->letter);
      // Windows gives volumes without a label this generic name, so it is cut and only the rest is
      // shown.
      if (name.starts_with(kLocalDisk))
        name.erase(0, std::strlen(kLocalDisk));
    }
    // A boot partition without a name gets the reserved name, then the star: "システムで予約済み*". A named
    // one just gets the star.
    if (mbr && e.Mbr.BootIndicator) {
      if (name.empty())
        name = kSystemReserved;
      name += "*";
    }
    // From here `row.name` may be replaced while `name` keeps this value; the Windows PE test
    // further down still needs it.
    row.name = name;
    row.partitionNumber = static_cast<int>(e.PartitionNumber);
    if (!name.empty())
      row.freeSpace = GigabyteText(letter ? static_cast<double>(letter->freeBytes) : 0.0);

    std::string text;
    // Kind 1 and above means that the letter's query succeeded, so its file system is used as it
    // stands. Otherwise the start sector is probed and the free-space column shows the whole
    // partition length.
    if (letter && letter->kind >= 1) {
      text = letter->fileSystem + " ";
    } else {
      row.freeSpace = GigabyteText(static_cast<double>(e.PartitionLength));
      // An extended partition keeps code 0 without a probe and so gets its text from the type
      // byte.
      int code = 0;
      if (!(mbr && is_extended_type(e.Mbr.PartitionType)))
        code = GetDrivefileSystemFromStartSec(diskNumber, static_cast<uint64_t>(start), nullptr,
                                              nullptr, nullptr);
      text = text_of_code(code);
      if (mbr && code == 0)
        text = text_of_mbr_type(e.Mbr.PartitionType);
    }

    // Set for the special partitions, which get a detail block in the log.
    bool detailed = false;
    if (gpt) {
      const std::string partName = gpt_name(e);
      // The names are tested before the type, so a partition with one of these two names keeps its
      // own text even if its type is the recovery one.
      if (plat::text::iequals_windows(partName, "Microsoft reserved partition")) {
        detailed = true;
        row.name = text = "マイクロソフト予約パーティション";
      } else if (plat::text::iequals_windows(partName, "EFI system partition")) {
        detailed = true;
        row.name = text = "EFIシステムパーティション";
      } else if (SameGuid(e.Gpt.PartitionType, kRecoveryPartitionType)) {
        detailed = true;
        row.name = text = kRecovery;
      } else if (!letter) {
        // A letterless GPT partition of no known sort loses the probed text. Its file-system
        // column then holds at most the style text added below.
        detailed = true;
        row.name.clear();
        text.clear();
      }
    } else {
      const uint8_t type = e.Mbr.PartitionType;
      if (is_extended_type(type)) {
        detailed = true;
        text = "拡張領域";
      } else if (type == 0x27 && last > 0) {
        detailed = true;
        row.name = text = kRecovery;
      } else if (kind == 0 && row.name.empty() && last > 0) {
        // A letterless partition without a boot flag has no name, so a blank takes its place; the
        // probed file-system text stays.
        detailed = true;
        row.name = " ";
      } else if (((type == 0x0B && letter) ||
                  ((type == 0x0B || type == 0x0C) && !letter && !row.name.empty())) &&
                 last > 0) {
        // FAT32 partitions show the file-system text as their name. Type 0x0C gets here only
        // without a letter but with the reserved name, that is, with the boot flag set.
        detailed = true;
        row.name = text;
      }
    }
    if (detailed) {
      // The banner is written once per listing: the first detail block clears the flag, and the
      // end of the method sets it again.
      if (otherHeaderPending) {
        log("========= その他のパーティション =========", 0);
        otherHeaderPending = 0;
      }
      const std::string length = GigabyteText(static_cast<double>(e.PartitionLength));
      log(SliceFormat("[ディスク番号] %d", diskNumber), 0);
      log("[ファイルシステム] " + text, 0);
      log("[空き容量(byte)] " + length, 0);
      log("[ファイルシステム] " + text, 0);
      log("[全容量(Bytes)] " + length, 0);
      log(SliceFormat("[開始セクタ] %lld", static_cast<long long>(start)), 0);
      log(SliceFormat("[終了セクタ] %lld", static_cast<long long>(last)), 0);
      log(SliceFormat("[セクタ数] %lld", static_cast<long long>(e.PartitionLength / bps)), 0);
      log("==========================================", 0);
    }

    // These texts are added after the detail block, so the log holds the file-system text without
    // the style.
    if (letter && letter->active == 1)
      text += "アクティブ, ";
    // The first match wins. A letterless MBR partition has kind 0 and counts as basic only when
    // its start is in the MBR; a logical one matches nothing and gets no style text.
    if (kind == kKindPrimary)
      text += "[基本][MBRディスク]";
    else if (kind == kKindLogical)
      text += "[論理][MBRディスク]";
    else if (mbr && starts_in_mbr(diskNumber, start))
      text += "[基本][MBRディスク]";
    else if (kind == kKindDynamic)
      text += "[ダイナミック]";
    else if (kind == kKindGpt)
      text += "[基本][GPTディスク]";
    else if (gpt && SameGuid(e.Gpt.PartitionType, kBasicDataPartitionType))
      text += "[基本][GPTディスク]";

    // A primary kind can only come from a letter, so `letter` is not null here. The active
    // reserved partition keeps its row; the others keep just the recovery name and the size.
    if (runningPE && kind == kKindPrimary && mbr && e.Mbr.PartitionType == 0x27 &&
        !(letter->active == 1 && name.starts_with(kSystemReserved))) {
      row.name = kRecovery;
      text.clear();
      row.freeSpace.clear();
    }

    row.fileSystem = text;
    row.size = GigabyteText(static_cast<double>(e.PartitionLength));
    // The rounded texts are compared, so a partition below about 5.4 million bytes whose free
    // space also rounds to zero gets no row. A 1 MiB partition shows "0.00 GB" in both columns and
    // is dropped.
    if (row.size == "0.00 GB" && row.freeSpace == "0.00 GB")
      continue;
    rows.push_back(std::move(row));
  }

  // The suite's USB boot media: the partition before the data partition is its hidden boot
  // partition. Rows are addressed by the entry's position in the layout.
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!survey.LetterOf(*disk, entries[i]) || i >= rows.size() || i == 0)
      continue;
    if (!rows[i].name.starts_with("ZELKPEDATA"))
      continue;
    rows[i - 1].name = "隠しパーティション";
    rows[i - 1].fileSystem = disk->layout->style == SK_PARTITION_STYLE_GPT
                                 ? "FAT32 [基本][GPTディスク]"
                                 : "FAT32 [基本][MBRディスク]";
  }
  // Armed again so that the next listing writes its own banner.
  otherHeaderPending = 1;
  return true;
}
