// Decoding of the boot sector fields shared by the drive report and the boot sector view.
#include "tools/diskinspector/boot_sector_fields.h"

#include <cinttypes>

#include "platform/bytes.h"
#include "tools/diskinspector/text_format.h"

namespace {

// Reads little-endian numbers at byte offsets and collects the rows in the order they are written.
// The offsets are not checked here: BootSectorFields makes sure of 512 bytes, and the decoders
// stay within 0 to 511.
class Fields {
public:
  explicit Fields(std::span<const uint8_t> sector) : s_(sector) {}

  uint8_t B(size_t at) const { return s_[at]; }
  uint16_t U16(size_t at) const { return plat::le16(&s_[at]); }
  uint32_t U32(size_t at) const { return plat::le32(&s_[at]); }
  uint64_t U64(size_t at) const { return plat::le64(&s_[at]); }

  void Row(int number, const char *label, std::string value) {
    // The last member is false for formatted text; Chars alone sets it to true, for raw bytes from
    // the disk.
    rows_.push_back({number, label, std::move(value), false});
  }
  // "%ld" as Windows prints it: a signed 32-bit number.
  void Long(int number, const char *label, uint32_t v) {
    // Values from 0x80000000 up come out negative: 0xFFFFFFFF shows as -1. Fields that must stay
    // unsigned go through U32Row.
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
    std::string bytes;
    // The field has a fixed width and need not end in a zero, so count bounds the loop. Padding
    // blanks are kept.
    for (size_t i = at; i < at + count && s_[i] != 0; ++i)
      bytes += static_cast<char>(s_[i]);
    rows_.push_back({number, label, std::move(bytes), true});
  }
  void Jump() { Row(1, "ジャンプ命令", FormatText("%X %X %X", B(0), B(1), B(2))); }
  void OemId() { Chars(2, "OEM ID", 3, 8); }
  // Byte 511 first: a valid sector reads 0xAA55.
  void Signature(int number) {
    Row(number, "ブートシグニチャ", FormatText("0x%X%X", B(511), B(510)));
  }

  // Moves the rows out, so it is the last call on the object.
  std::vector<BootField> Take() { return std::move(rows_); }

private:
  // A view, not a copy: the caller's sector must outlive this object, which holds within
  // BootSectorFields.
  std::span<const uint8_t> s_;
  std::vector<BootField> rows_;
};

// Rows 1 to 6 and 9 to 13 (14 too, unless the caller writes its own) of NTFS, FAT32 and FAT16.
void BiosParameterRows(Fields &r, bool rows7and8, bool row14) {
  // NTFS passes true and true, FAT32 false and true, FAT16 true and false. All three share the
  // byte layout up to offset 35.
  r.Jump();
  r.OemId();
  r.Long(3, "１セクターあたりのバイト数", r.U16(11));
  r.Long(4, "１クラスターあたりのセクター数", r.B(13));
  r.Long(5, "予約済みセクター数", r.U16(14));
  r.Long(6, "FATの数", r.B(16));
  // Both branches read the same bytes, 17 and 19. Only the labels differ, as FAT32 shows these
  // fields as reserved.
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
  // FAT16 shows the same offset 32 under a label of its own, right after this function returns, so
  // the row numbers still run in order.
  if (row14)
    r.U32Row(14, "全Big(>32MB)セクター数", r.U32(32));
}

void NtfsRows(Fields &r) {
  BiosParameterRows(r, true, true);
  r.Hex(15, "未使用", r.U32(36));
  r.U64Row(16, "全NTFSセクター数", r.U64(40));
  r.U64Row(17, "MFT開始クラスター", r.U64(48));
  r.U64Row(18, "MFTミラー開始クラスター", r.U64(56));
  r.Long(19, "FRSあたりのクラスター数", r.U32(64));
  r.Long(20, "Index Blockあたりのクラスター数", r.U32(68));
  // The 64-bit number is stored low half first, so the half at 76 is printed before the one at 72.
  r.Row(21, "シリアルナンバー", FormatText("0x%X%X", r.U32(76), r.U32(72)));
  r.Long(22, "チェックサム", r.U32(80));
  r.Signature(23);
}

void Fat32Rows(Fields &r) {
  BiosParameterRows(r, false, true);
  r.Long(15, "FATあたりのBigセクター数", r.U32(36));
  r.Hex(16, "拡張フラグ", r.U16(40));
  r.Long(17, "ファイルシステムバージョン", r.U16(42));
  r.Long(18, "ルートディレクトリの先頭クラスター", r.U32(44));
  r.Long(19, "ファイルシステム情報の位置", r.U16(48));
  r.Long(20, "バックアップブートセクターの位置", r.U16(50));
  // Bytes 52 to 63 are read as six 16-bit words and printed from the last to the first, highest
  // word in front.
  r.Row(21, "リザーブ領域",
        FormatText("0x%02X%02X%02X%02X%02X%02X", r.U16(62), r.U16(60), r.U16(58), r.U16(56),
                   r.U16(54), r.U16(52)));
  r.Hex(22, "ドライブID", r.B(64));
  r.Hex(23, "NTのためのリザーブ領域", r.B(65));
  r.Hex(24, "拡張ブートサイン", r.B(66));
  // Offset 67 is not aligned; the number is read from a byte pointer by plat::le32, not through a
  // cast integer pointer.
  r.Hex(25, "シリアルナンバー", r.U32(67));
  r.Chars(26, "ボリュームラベル", 71, 11);
  r.Chars(27, "ファイルシステム", 82, 8);
  r.Signature(28);
}

// From row 15 to row 20 these are the fields FAT32 has in rows 22 and 24 to 27 and in the byte
// between, each 28 bytes earlier: the drive ID is at 36 here and at 64 there.
void Fat16Rows(Fields &r) {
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

// Shares only the jump and the OEM ID with the other layouts: its own fields start at offset 64,
// so BiosParameterRows does not apply.
void ExfatRows(Fields &r) {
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
  // The high byte is the major number: bytes 00 01 at 104 and 105 show as 1.0.
  r.Row(11, "ファイルシステムリビジョン", FormatText("%d.%d", r.B(105), r.B(104)));
  r.Hex(12, "ボリュームフラグ", r.U16(106));
  // The sector holds the exponent, not the size: 9 shows as 512 bytes, and in the next row 3 shows
  // as 8 sectors.
  r.U64Row(13, "１セクターあたりのバイト数", Power2(r.B(108)));
  r.U64Row(14, "１クラスターあたりのセクター数", r.B(109) == 0 ? 1 : Power2(r.B(109)));
  r.Row(15, "FAT数", FormatText("%d", r.B(110)));
  r.Hex(16, "ドライブID", r.B(111));
  r.Row(17, "クラスター使用率", FormatText("%d", r.B(112)));
  r.Row(18, "予約済み",
        FormatText("%X%X%X%X%X%X%X", r.B(113), r.B(114), r.B(115), r.B(116), r.B(117), r.B(118),
                   r.B(119)));
  // exFAT alone prints byte 510 first, so a valid sector reads 0x55AA.
  r.Row(19, "ブートシグニチャ", FormatText("0x%X%X", r.B(510), r.B(511)));
}

void RefsRows(Fields &r) {
  r.Jump();
  r.OemId();
  r.Row(3, "識別子", FormatText("%02X %02X %02X %02X", r.B(16), r.B(17), r.B(18), r.B(19)));
  r.Row(4, "ブートセクターサイズ", FormatText("%d", r.U16(20)));
  r.Row(5, "ブートセクターチェックサム", FormatText("%02X", r.U16(22)));
  r.U64Row(6, "BPB予備セクター位置", r.U64(24));
  std::string id;
  // Two digits for each byte in disk order, so the ID always has 16 digits.
  for (size_t i = 56; i < 64; ++i)
    id += FormatText("%02X", r.B(i));
  r.Row(7, "ID", id);
}

} // namespace

// Picks the decoder by file system code. An unknown code and a sector that is too short both give
// an empty list, so callers must expect one.
std::vector<BootField> BootSectorFields(int fsCode, std::span<const uint8_t> sector) {
  if (sector.size() < 512)
    return {};
  // Larger sectors are cut to their first 512 bytes, which hold every offset used, up to the
  // signature at 510 and 511.
  Fields rows(sector.first(512));
  switch (fsCode) {
  case 1:
    NtfsRows(rows);
    break;
  case 2:
    Fat32Rows(rows);
    break;
  case 3:
  // Codes 3 and 4 share one layout and give the same 21 rows.
  case 4:
    Fat16Rows(rows);
    break;
  case 5:
    ExfatRows(rows);
    break;
  case 6:
    RefsRows(rows);
    break;
  default:
    break;
  }
  return rows.Take();
}
