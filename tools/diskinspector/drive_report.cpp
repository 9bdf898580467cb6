// DiskInspector's HTML drive report: disk sections, partition tables and boot-sector tables.
#include "tools/diskinspector/drive_report.h"

#include <algorithm>
#include <cinttypes>
#include <span>
#include <vector>

#include "platform/prompt.h"
#include "platform/text.h"
#include "tools/diskinspector/boot_sector_fields.h"
#include "tools/diskinspector/output_file.h"
#include "tools/diskinspector/text_format.h"

namespace {

// Text from a device, made safe inside HTML.
std::string Escape(std::string_view text) {
  std::string out;
  // Each character is looked at once, so the "&" of an entity just added is not escaped again.
  // Going byte by byte also suits multi-byte text: in UTF-8 and code page 932 no later byte of a
  // character has the value of "&", "<" or ">".
  for (char c : text) {
    switch (c) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    default:
      out += c;
    }
  }
  return out;
}

// The report's bytes: fixed texts converted from UTF-8 to code page 932, boot-sector character
// fields appended as the raw bytes they are.
class ReportText {
public:
  // Only gathers the text; the conversion waits until raw bytes follow or the report ends.
  void Text(std::string_view utf8) { pending_ += utf8; }
  void Raw(std::string_view bytes) {
    // The pending text must reach out_ first, or the raw bytes would land ahead of text written
    // before them.
    Flush();
    out_ += bytes;
  }
  // Moves the bytes out, so it is meant to be called once, after the last Text or Raw.
  std::optional<std::string> Finish() {
    Flush();
    if (failed_)
      return std::nullopt;
    return std::move(out_);
  }

private:
  // A run that cannot be converted is dropped, but failed_ stays set, so Finish gives nullopt and
  // not a report with a gap.
  void Flush() {
    if (pending_.empty())
      return;
    auto cp932 = plat::text::utf8_to_cp932(pending_);
    if (cp932)
      out_ += *cp932;
    else
      failed_ = true;
    pending_.clear();
  }

  std::string pending_;
  std::string out_;
  bool failed_ = false;
};

// A boot-sector table: one "<TR><TD>" number and label "</TD><TD>" value "</TD></TR>" per
// field. The report shows no rows for FAT12; character fields go in as the sector's bytes.
void BootSectorTable(ReportText &out, int fsCode, std::span<const uint8_t> sector) {
  // The caller writes the table tags itself, so this leaves an empty table, not a broken one.
  if (fsCode == 4)
    return;
  for (const BootField &f : BootSectorFields(fsCode, sector)) {
    out.Text(FormatText("<TR><TD>%2d. %s</TD><TD>", f.number, f.label));
    // Character fields skip the UTF-8 conversion, as their bytes need not be valid UTF-8 and could
    // make the whole report fail. They are still escaped, because they come from the disk.
    if (f.chars)
      out.Raw(Escape(f.value));
    else
      out.Text(f.value);
    out.Text("</TD></TR>\r\n");
  }
}

// Opens a FONT and a B element; each section closes both right after its title.
constexpr const char *kSectionHead = "<FONT SIZE=\"+1\" COLOR=\"#0000FF\"><B>●";

void FeatureSection(ReportText &out, const DiskInfoRecord &disk) {
  out.Text(std::string(kSectionHead) + "対応機能</B></FONT><BR>\r\n");
  // The index is the bit number in featureFlags, so the order must not change: flags 0x5 (bits 0
  // and 2) list "Trim" and "Format NVM".
  static constexpr const char *kFeatures[] = {"Trim", "Secure Erase", "Format NVM", "Sanitize",
                                              "暗号化抹消"};
  for (size_t bit = 0; bit < 5; ++bit)
    if (disk.featureFlags & (1u << bit))
      out.Text(std::string("<B>") + kFeatures[bit] + "</B><BR>\r\n");
  out.Text("<BR>\r\n");
}

void GeometrySection(ReportText &out, const DiskInfoRecord &disk) {
  out.Text(std::string(kSectionHead) + "ジオメトリー情報</B></FONT><BR>\r\n");
  out.Text(FormatText("<B>シリンダー数：\t%d  ヘッド数：\t%d  セクター数：\t%d</B><BR>\r\n",
                      disk.cylinders, disk.tracksPerCylinder, disk.sectorsPerTrack));
  // Whole units of 1,048,576 bytes with the rest cut off: 3,000 sectors of 512 bytes are 1,536,000
  // bytes and show as 1 MB.
  out.Text(FormatText("<B>容量 : \t%" PRIu64 " MB</B><BR>\r\n",
                      disk.totalSectors * disk.bytesPerSector / 1048576));
  out.Text(FormatText("<B>全セクター数 : \t%" PRIu64 "</B><BR>\r\n", disk.totalSectors));
  out.Text(FormatText("<B>１セクターのバイト数 : \t%" PRId32 "</B><BR>\r\n",
                      static_cast<int32_t>(disk.bytesPerSector)));
  out.Text("<BR>\r\n");
}

void DiskInfoSection(ReportText &out, const DiskSurvey &survey, const DiskInfoRecord &disk) {
  out.Text(std::string(kSectionHead) + "ディスク情報</B></FONT><BR>\r\n");
  out.Text("<B>バスタイプ : " + Escape(disk.busName) + "</B><BR>\r\n");
  const char *kind = "不明";
  // The removable flag is tested first and hides the device kind: a removable disk that is also an
  // SSD shows as "リムーバブル".
  if (disk.removable == 1)
    kind = "リムーバブル";
  else if (disk.deviceKind == kDeviceNvme)
    kind = "NVMe";
  else if (disk.deviceKind == kDeviceSsd)
    kind = "SSD";
  else if (disk.deviceKind == kDeviceHdd)
    kind = "HDD";
  else if (disk.deviceKind == kDeviceUfs)
    kind = "UFS";
  out.Text(std::string("<B>ディスクタイプ : ") + kind + "</B><BR>\r\n");
  const char *style = disk.partitionStyle == 2   ? "ダイナミックディスク"
                      : disk.partitionStyle == 3 ? "GPTディスク"
                      : disk.partitionStyle == 1 ? "ベーシックディスク(MBR)"
                                                 : "不明";
  out.Text(std::string("<B>管理方式 : ") + style + "</B><BR>\r\n");
  // The signature is printed lowest byte first: 0x12345678 becomes "78 56 34 12".
  const uint32_t sig = disk.diskSignature;
  out.Text(FormatText("<B>GUID : %02X %02X %02X %02X</B><BR>\r\n", sig & 0xFF, (sig >> 8) & 0xFF,
                      (sig >> 16) & 0xFF, sig >> 24));
  // rfind with position 0 matches only at the start of the name, and the upper-casing makes "usb"
  // count as well.
  if (plat::text::to_upper_windows(std::string_view(disk.busName)).rfind("USB", 0) == 0) {
    // The lookup goes through a drive letter. A disk without one keeps the zeros, and the line
    // then shows 0x0000 for both ids.
    int vid = 0, pid = 0;
    if (const DriveLetterRecord *first = survey.FirstLetterOf(disk.diskNumber))
      GetUsbVidPid(first->letter, &vid, &pid);
    out.Text(FormatText("<B>Vendor ID : 0x%04X , Product ID : 0x%04X</B><BR>\r\n", vid, pid));
  }
  if (!disk.identifyModel.empty())
    out.Text("<B>内部モデル名 : " + Escape(disk.identifyModel) + "</B><BR>\r\n");
  out.Text("<BR>\r\n");
}

// Builds the whole cell, tags included. Entries known by their partition type get a fixed name;
// the others are identified through their start sector, with "[BitLocker]" and "[d]" added after
// the name.
std::string FileSystemCell(const DiskSurvey &survey, const DiskInfoRecord &disk,
                           const SK_PARTITION_INFORMATION_EX &e) {
  const uint64_t start = EntryStartSector(e, disk.bytesPerSector);
  std::string cell;
  if (IsExtendedEntry(e))
    cell = "<TD>拡張領域</TD>";
  if (GptNameIs(e, kMsrName))
    cell = "<TD>マイクロソフト予約パーティション</TD>";
  else if (GptNameIs(e, kEspName))
    cell = "<TD>EFIシステムパーティション</TD>";
  // Tested last on purpose of precedence: a recovery entry replaces whatever name the tests above
  // have set.
  if (IsRecoveryEntry(e))
    cell = "<TD>回復パーティション</TD>";
  // Entries named by type stop here, so no file system, BitLocker or dirty query is made for them.
  if (!cell.empty())
    return cell;
  int bitLocker = 0;
  const int code =
      GetDrivefileSystemFromStartSec(disk.diskNumber, start, nullptr, nullptr, &bitLocker);
  // A code without a name gives null, which must not reach the string and is shown as "その他".
  const char *name = BootSectorFsName(code);
  cell = std::string("<TD>") + (name ? name : "その他");
  if (bitLocker == 1)
    cell += "[BitLocker]";
  // Letters are matched to partitions by disk number and start sector. The dirty flag is asked by
  // letter, so a partition without one never gets "[d]".
  const DriveLetterRecord *letter = survey.LetterAt(disk.diskNumber, start);
  if (letter && IsDriveDirty(letter->letter) == 1)
    cell += "[d]";
  return cell + "</TD>";
}

// Needs disk.layout to be set; BuildDriveReport checks that before the call.
void PartitionTable(ReportText &out, const DiskSurvey &survey, const DiskInfoRecord &disk) {
  const uint32_t bps = disk.bytesPerSector;
  out.Text(std::string(kSectionHead) + "パーティション情報</B></FONT>\r\n");
  out.Text("<TABLE BORDER=\"1\">\r\n");
  out.Text("<TR BGCOLOR=\"#00FFAA\">");
  for (const char *h :
       {"ドライブ", "ファイルシステム", "サイズ(MB)", "開始セクター", "終了セクター", "セクター数"})
    out.Text(std::string("<TD>") + h + "</TD>");
  out.Text(disk.partitionStyle == 3 ? "<TD>パーティーションGUID</TD>"
                                    : "<TD>パーティーションタイプ</TD>");
  out.Text("</TR>\r\n");
  for (const SK_PARTITION_INFORMATION_EX &e : disk.layout->entries) {
    if (!EntryIsUsed(e))
      continue;
    const uint64_t start = EntryStartSector(e, bps);
    out.Text("<TR ALIGN=RIGHT>");
    // The star marks the active partition. IsMbrEntry is tested first so that the Mbr fields are
    // read only for an entry that has them.
    if (const DriveLetterRecord *l = survey.LetterAt(disk.diskNumber, start))
      out.Text(FormatText(IsMbrEntry(e) && e.Mbr.BootIndicator ? "<TD>%c: *</TD>" : "<TD>%c:</TD>",
                          l->letter));
    else
      out.Text("<TD>　</TD>");
    out.Text(FileSystemCell(survey, disk, e));
    // PartitionLength is in bytes, so the sector size plays no part here, unlike in the sector
    // columns below.
    out.Text(
        FormatText("<TD>%" PRIu64 " MB</TD>", static_cast<uint64_t>(e.PartitionLength) / 1048576));
    out.Text(FormatText("<TD>%" PRIu64 "</TD><TD>%" PRIu64 "</TD><TD>%" PRIu64 "</TD>", start,
                        EntryEndSector(e, bps), EntryLengthSectors(e, bps)));
    if (IsGptEntry(e)) {
      // The entry's own unique GUID, in on-disk byte order.
      const auto *id = reinterpret_cast<const uint8_t *>(&e.Gpt.PartitionId);
      // The bytes are printed as stored, so the first three GUID fields look reversed beside the
      // usual notation: a GUID starting 12345678-9ABC gives "78 56 34 12 bc 9a".
      std::string cell = "<TD ALIGN=LEFT>";
      for (size_t i = 0; i < 16; ++i)
        cell += FormatText("%02x ", id[i]);
      out.Text(cell + "</TD>");
    } else {
      out.Text(FormatText("<TD>%02x</TD> ", e.Mbr.PartitionType));
    }
    out.Text("</TR>\r\n");
  }
  out.Text("</TABLE><BR>\r\n");
  out.Text("<BR>\r\n");
}

// Like PartitionTable, needs disk.layout to be set. Reads one sector per used entry and writes a
// heading and a table for it.
void BootSectorSection(ReportText &out, const DiskSurvey &survey, const DiskInfoRecord &disk) {
  const uint32_t bps = disk.bytesPerSector;
  out.Text(std::string(kSectionHead) + "ブートセクターの情報</B></FONT>\r\n");
  out.Text("<BR>\r\n");
  // Room for the largest sector and never less than the 512 bytes the tables decode.
  std::vector<uint8_t> sector(std::max<size_t>(4096, bps));
  for (const SK_PARTITION_INFORMATION_EX &e : disk.layout->entries) {
    if (!EntryIsUsed(e))
      continue;
    const uint64_t start = EntryStartSector(e, bps);
    // The buffer is shared by all entries and can be larger than a sector, so it is cleared to
    // keep bytes of the previous partition out of this table.
    std::fill(sector.begin(), sector.end(), 0);
    // An entry whose sector cannot be read is left out entirely, heading included.
    if (ReadSector(disk.diskNumber, start, 1, sector.data(), bps) != 1)
      continue;
    // Extended and Microsoft reserved partitions hold no file system of their own, so there is no
    // boot sector to decode.
    if (IsExtendedEntry(e) || GptNameIs(e, kMsrName))
      continue;
    out.Text("<FONT SIZE=\"+1\" COLOR=\"#FF00FF\"><B>■");
    if (const DriveLetterRecord *l = survey.LetterAt(disk.diskNumber, start))
      out.Text(std::string(1, l->letter));
    out.Text(FormatText("ドライブ [開始セクター : %" PRIu64 "]</B></FONT>\r\n", start));
    out.Text("<TABLE BORDER=\"1\">\r\n");
    // The code chooses which field layout BootSectorTable applies to the bytes just read.
    const int code =
        GetDrivefileSystemFromStartSec(disk.diskNumber, start, nullptr, nullptr, nullptr);
    BootSectorTable(out, code, sector);
    out.Text("</TABLE><BR>\r\n\r\n");
  }
}

} // namespace

std::optional<std::string> BuildDriveReport(const DiskSurvey &survey) {
  ReportText out;
  out.Text("<HTML>\r\n");
  out.Text("<BODY>\r\n");
  for (const DiskInfoRecord &disk : survey.disks) {
    out.Text("<FONT SIZE=\"+1\" COLOR=\"#FF00FF\">■" + Escape(DiskHeading(disk)) +
             "</FONT><BR>\r\n");
    out.Text("<BR>\r\n");
    FeatureSection(out, disk);
    GeometrySection(out, disk);
    DiskInfoSection(out, survey, disk);
    // A disk without a layout gets the first three sections only, and both functions below
    // dereference the layout.
    if (disk.layout) {
      PartitionTable(out, survey, disk);
      BootSectorSection(out, survey, disk);
      out.Text("<HR><BR>\r\n");
    }
  }
  out.Text("</BODY>\r\n");
  out.Text("</HTML>\r\n");
  return out.Finish();
}

bool WriteDriveReport(const DiskSurvey &survey, std::string_view path) {
  AtomicFile file;
  // Opened before the report is built, so a path that cannot be created fails before the disks are
  // queried.
  if (!file.Open(path))
    return false;
  auto report = BuildDriveReport(survey);
  // The order matters: Commit is reached only when the report was converted and fully written.
  return report && file.Write(*report) && file.Commit();
}

bool SaveReportAs(const DiskSurvey &survey, std::string_view chosenPath) {
  const size_t slash = chosenPath.find_last_of("\\/");
  const size_t dot = chosenPath.rfind('.');
  // A dot counts only after the last separator: "C:\a.html\report" has no extension, while
  // "C:\a.b\report.HTML" has "HTML" and passes the test below.
  const bool hasExt =
      dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash);
  const std::string ext = hasExt ? std::string(chosenPath.substr(dot + 1)) : std::string();
  if (!plat::text::iequals_windows(std::string_view(ext), std::string_view("html"))) {
    plat::message("拡張子が正しくありません。", "DiskInspector", plat::Icon::None);
    return false;
  }
  return WriteDriveReport(survey, chosenPath);
}
