// DiskInspector's HTML drive report: disk sections, partition tables and boot-sector tables.
#include "tools/diskinspector/drive_report.h"

#include <algorithm>
#include <cinttypes>
#include <vector>

#include "platform/bytes.h"
#include "platform/prompt.h"
#include "platform/text.h"
#include "tools/diskinspector/output_file.h"
#include "tools/diskinspector/text_format.h"

namespace {

// Text from a device, made safe inside HTML.
std::string Escape(std::string_view text) {
  std::string out;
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
  void Text(std::string_view utf8) { pending_ += utf8; }
  void Raw(std::string_view bytes) {
    Flush();
    out_ += bytes;
  }
  std::optional<std::string> Finish() {
    Flush();
    if (failed_)
      return std::nullopt;
    return std::move(out_);
  }

private:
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

// One row of a boot-sector table: "<TR><TD>" number and label "</TD><TD>" value "</TD></TR>".
class BootRows {
public:
  BootRows(ReportText &out, std::span<const uint8_t> sector) : out_(out), s_(sector) {}

  uint8_t B(size_t at) const { return s_[at]; }
  uint16_t U16(size_t at) const { return plat::le16(&s_[at]); }
  uint32_t U32(size_t at) const { return plat::le32(&s_[at]); }
  uint64_t U64(size_t at) const { return plat::le64(&s_[at]); }

  void Row(int number, const char *label, const std::string &value) {
    Open(number, label);
    out_.Text(value);
    Close();
  }
  // "%ld" as Windows prints it: a signed 32-bit number.
  void Long(int number, const char *label, uint32_t v) {
    Row(number, label, FormatText("%" PRId32, static_cast<int32_t>(v)));
  }
  void Hex(int number, const char *label, uint64_t v) {
    Row(number, label, FormatText("0x%" PRIX64, v));
  }
  void U32Row(int number, const char *label, uint32_t v) {
    Row(number, label, FormatText("%" PRIu32, v));
  }
  void U64Row(int number, const char *label, uint64_t v) {
    Row(number, label, FormatText("%" PRIu64, v));
  }
  // A "%c" field: the bytes in order up to the first zero byte.
  void Chars(int number, const char *label, size_t at, size_t count) {
    Open(number, label);
    std::string bytes;
    for (size_t i = at; i < at + count && s_[i] != 0; ++i)
      bytes += static_cast<char>(s_[i]);
    out_.Raw(Escape(bytes));
    Close();
  }
  void Jump() { Row(1, "ジャンプ命令", FormatText("%X %X %X", B(0), B(1), B(2))); }
  void OemId() { Chars(2, "OEM ID", 3, 8); }
  // Byte 511 first: a valid sector reads 0xAA55.
  void Signature(int number) {
    Row(number, "ブートシグニチャ", FormatText("0x%X%X", B(511), B(510)));
  }

  void Open(int number, const char *label) {
    out_.Text(FormatText("<TR><TD>%2d. %s</TD><TD>", number, label));
  }
  void Close() { out_.Text("</TD></TR>\r\n"); }

private:
  ReportText &out_;
  std::span<const uint8_t> s_;
};

// Rows 1 to 6 and 9 to 13 (14 too, unless the caller writes its own) of NTFS, FAT32 and FAT16.
void BiosParameterRows(BootRows &r, bool rows7and8, bool row14) {
  r.Jump();
  r.OemId();
  r.Long(3, "１セクターあたりのバイト数", r.U16(11));
  r.Long(4, "１クラスターあたりのセクター数", r.B(13));
  r.Long(5, "予約済みセクター数", r.U16(14));
  r.Long(6, "FATの数", r.B(16));
  if (rows7and8) {
    r.Long(7, "ルートディレクトリのエントリ数", r.U16(17));
    r.Long(8, "全セクター数", r.U16(19));
  } else {
    r.Long(7, "リザーブ領域", r.U16(17));
    r.Long(8, "リザーブ領域", r.U16(19));
  }
  r.Hex(9, "メディア識別子", r.B(21));
  r.Long(10, "FATあたりのセクター数", r.U16(22));
  r.Long(11, "１トラックあたりのセクター数", r.U16(24));
  r.Long(12, "ヘッド数", r.U16(26));
  r.U32Row(13, "隠しセクター数", r.U32(28));
  if (row14)
    r.U32Row(14, "全Big(>32MB)セクター数", r.U32(32));
}

void NtfsRows(BootRows &r) {
  BiosParameterRows(r, true, true);
  r.Hex(15, "未使用", r.U32(36));
  r.U64Row(16, "全NTFSセクター数", r.U64(40));
  r.U64Row(17, "MFT開始クラスター", r.U64(48));
  r.U64Row(18, "MFTミラー開始クラスター", r.U64(56));
  r.Long(19, "FRSあたりのクラスター数", r.U32(64));
  r.Long(20, "Index Blockあたりのクラスター数", r.U32(68));
  r.Row(21, "シリアルナンバー", FormatText("0x%X%X", r.U32(76), r.U32(72)));
  r.Long(22, "チェックサム", r.U32(80));
  r.Signature(23);
}

void Fat32Rows(BootRows &r) {
  BiosParameterRows(r, false, true);
  r.Long(15, "FATあたりのBigセクター数", r.U32(36));
  r.Hex(16, "拡張フラグ", r.U16(40));
  r.Long(17, "ファイルシステムバージョン", r.U16(42));
  r.Long(18, "ルートディレクトリの先頭クラスター", r.U32(44));
  r.Long(19, "ファイルシステム情報の位置", r.U16(48));
  r.Long(20, "バックアップブートセクターの位置", r.U16(50));
  r.Row(21, "リザーブ領域",
        FormatText("0x%02X%02X%02X%02X%02X%02X", r.U16(62), r.U16(60), r.U16(58), r.U16(56),
                   r.U16(54), r.U16(52)));
  r.Hex(22, "ドライブID", r.B(64));
  r.Hex(23, "NTのためのリザーブ領域", r.B(65));
  r.Hex(24, "拡張ブートサイン", r.B(66));
  r.Hex(25, "シリアルナンバー", r.U32(67));
  r.Chars(26, "ボリュームラベル", 71, 11);
  r.Chars(27, "ファイルシステム", 82, 8);
  r.Signature(28);
}

void Fat16Rows(BootRows &r) {
  BiosParameterRows(r, true, false);
  r.U32Row(14, "全Bigセクター数", r.U32(32));
  r.Hex(15, "ドライブID", r.B(36));
  r.Hex(16, "ダーティーフラグ領域", r.B(37));
  r.Hex(17, "拡張ブートサイン", r.B(38));
  r.Hex(18, "シリアルナンバー", r.U32(39));
  r.Chars(19, "ボリュームラベル", 43, 11);
  r.Chars(20, "ファイルシステム", 54, 8);
  r.Signature(21);
}

// 1 << shift for the exFAT size fields; a damaged shift beyond 63 shows 0.
uint64_t Power2(uint8_t shift) { return shift < 64 ? uint64_t{1} << shift : 0; }

void ExfatRows(BootRows &r, ReportText &out) {
  r.Jump();
  r.OemId();
  r.U64Row(3, "開始セクター", r.U64(64));
  r.U64Row(4, "セクター数", r.U64(72));
  r.Long(5, "FATオフセット", r.U32(80));
  r.Long(6, "FATサイズ", r.U32(84));
  r.Long(7, "クラスターヒープオフセット", r.U32(88));
  r.Long(8, "クラスター数", r.U32(92));
  r.Long(9, "ルートディレクトリ", r.U32(96));
  r.Hex(10, "シリアルナンバー", r.U32(100));
  r.Row(11, "ファイルシステムリビジョン", FormatText("%d.%d", r.B(105), r.B(104)));
  r.Hex(12, "ボリュームフラグ", r.U16(106));
  r.Row(13, "１セクターあたりのバイト数", FormatText("%" PRIu64, Power2(r.B(108))));
  out.Text("<TR><TD>14. １クラスターあたりのセクター数</TD>");
  if (r.B(109) == 0)
    out.Text("<TD>1</TD></TR>\r\n");
  else
    out.Text(FormatText("<TD>%" PRIu64 "</TD></TR>\r\n", Power2(r.B(109))));
  r.Row(15, "FAT数", FormatText("%d", r.B(110)));
  r.Hex(16, "ドライブID", r.B(111));
  r.Row(17, "クラスター使用率", FormatText("%d", r.B(112)));
  r.Row(18, "予約済み",
        FormatText("%X%X%X%X%X%X%X", r.B(113), r.B(114), r.B(115), r.B(116), r.B(117), r.B(118),
                   r.B(119)));
  // exFAT alone prints byte 510 first, so a valid sector reads 0x55AA.
  r.Row(19, "ブートシグニチャ", FormatText("0x%X%X", r.B(510), r.B(511)));
}

void RefsRows(BootRows &r) {
  r.Jump();
  r.OemId();
  r.Row(3, "識別子", FormatText("%02X %02X %02X %02X", r.B(16), r.B(17), r.B(18), r.B(19)));
  r.Row(4, "ブートセクターサイズ", FormatText("%d", r.U16(20)));
  r.Row(5, "ブートセクターチェックサム", FormatText("%02X", r.U16(22)));
  r.U64Row(6, "BPB予備セクター位置", r.U64(24));
  std::string id = "";
  for (size_t i = 56; i < 64; ++i)
    id += FormatText("%02X", r.B(i));
  r.Row(7, "ID", id);
}

void BootSectorTable(ReportText &out, int fsCode, std::span<const uint8_t> sector) {
  BootRows rows(out, sector);
  switch (fsCode) {
  case 1:
    NtfsRows(rows);
    break;
  case 2:
    Fat32Rows(rows);
    break;
  case 3:
    Fat16Rows(rows);
    break;
  case 5:
    ExfatRows(rows, out);
    break;
  case 6:
    RefsRows(rows);
    break;
  default:
    break; // other and FAT12: heading and an empty table
  }
}

constexpr const char *kSectionHead = "<FONT SIZE=\"+1\" COLOR=\"#0000FF\"><B>●";

void FeatureSection(ReportText &out, const DiskInfoRecord &disk) {
  out.Text(std::string(kSectionHead) + "対応機能</B></FONT><BR>\r\n");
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
  const uint32_t sig = disk.diskSignature;
  out.Text(FormatText("<B>GUID : %02X %02X %02X %02X</B><BR>\r\n", sig & 0xFF, (sig >> 8) & 0xFF,
                      (sig >> 16) & 0xFF, sig >> 24));
  if (plat::text::to_upper_windows(std::string_view(disk.busName)).rfind("USB", 0) == 0) {
    int vid = 0, pid = 0;
    if (const DriveLetterRecord *first = survey.FirstLetterOf(disk.diskNumber))
      GetUsbVidPid(first->letter, &vid, &pid);
    out.Text(FormatText("<B>Vendor ID : 0x%04X , Product ID : 0x%04X</B><BR>\r\n", vid, pid));
  }
  if (!disk.identifyModel.empty())
    out.Text("<B>内部モデル名 : " + Escape(disk.identifyModel) + "</B><BR>\r\n");
  out.Text("<BR>\r\n");
}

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
  if (IsRecoveryEntry(e))
    cell = "<TD>回復パーティション</TD>";
  if (!cell.empty())
    return cell;
  int bitLocker = 0;
  const int code =
      GetDrivefileSystemFromStartSec(disk.diskNumber, start, nullptr, nullptr, &bitLocker);
  const char *name = BootSectorFsName(code);
  cell = std::string("<TD>") + (name ? name : "その他");
  if (bitLocker == 1)
    cell += "[BitLocker]";
  const DriveLetterRecord *letter = survey.LetterAt(disk.diskNumber, start);
  if (letter && IsDriveDirty(letter->letter) == 1)
    cell += "[d]";
  return cell + "</TD>";
}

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
    if (const DriveLetterRecord *l = survey.LetterAt(disk.diskNumber, start))
      out.Text(FormatText(IsMbrEntry(e) && e.Mbr.BootIndicator ? "<TD>%c: *</TD>" : "<TD>%c:</TD>",
                          l->letter));
    else
      out.Text("<TD>　</TD>");
    out.Text(FileSystemCell(survey, disk, e));
    out.Text(
        FormatText("<TD>%" PRIu64 " MB</TD>", static_cast<uint64_t>(e.PartitionLength) / 1048576));
    out.Text(FormatText("<TD>%" PRIu64 "</TD><TD>%" PRIu64 "</TD><TD>%" PRIu64 "</TD>", start,
                        EntryEndSector(e, bps), EntryLengthSectors(e, bps)));
    if (IsGptEntry(e)) {
      // The entry's own unique GUID, in on-disk byte order.
      const auto *id = reinterpret_cast<const uint8_t *>(&e.Gpt.PartitionId);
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
    std::fill(sector.begin(), sector.end(), 0);
    if (ReadSector(disk.diskNumber, start, 1, sector.data(), bps) != 1)
      continue;
    if (IsExtendedEntry(e) || GptNameIs(e, kMsrName))
      continue;
    out.Text("<FONT SIZE=\"+1\" COLOR=\"#FF00FF\"><B>■");
    if (const DriveLetterRecord *l = survey.LetterAt(disk.diskNumber, start))
      out.Text(std::string(1, l->letter));
    out.Text(FormatText("ドライブ [開始セクター : %" PRIu64 "]</B></FONT>\r\n", start));
    out.Text("<TABLE BORDER=\"1\">\r\n");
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
  if (!file.Open(path))
    return false;
  auto report = BuildDriveReport(survey);
  return report && file.Write(*report) && file.Commit();
}

bool SaveReportAs(const DiskSurvey &survey, std::string_view chosenPath) {
  const size_t slash = chosenPath.find_last_of("\\/");
  const size_t dot = chosenPath.rfind('.');
  const bool hasExt =
      dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash);
  const std::string ext = hasExt ? std::string(chosenPath.substr(dot + 1)) : std::string();
  if (!plat::text::iequals_windows(std::string_view(ext), std::string_view("html"))) {
    plat::message("拡張子が正しくありません。", "DiskInspector", plat::Icon::None);
    return false;
  }
  return WriteDriveReport(survey, chosenPath);
}
