// The HTML drive report: disk sections, partition tables and boot-sector tables of real
// NTFS, FAT32, FAT16 and exFAT volumes and crafted FAT12 and ReFS sectors, read back through
// iconv as code page 932.
#include <gtest/gtest.h>

#include <algorithm>

#include "di_test_util.h"
#include "testing/gtest_helpers.h"
#include "testing/volumes.h"
#include "tools/diskinspector/drive_report.h"

namespace {

namespace fs = std::filesystem;
using ditest::contains;
using sktest::part;
using sktest::TestMachine;

// Builds an MBR and a GPT disk holding several file systems, writes the HTML report from a survey
// and compares its text piece by piece. SetUp() prepares both disks before each test and activates
// the machine last. WriteAndDecode() then writes the report and converts it to UTF-8, so the
// expected strings can stand in the source as they are. The last test works with the file
// functions alone and checks what remains on disk after a failure or a refusal.
size_t count(const std::string &text, const std::string &part) {
  size_t n = 0;
  // The search resumes one byte after each hit, so overlapping matches count as well: "aa" is
  // found twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

class DriveReport : public ::testing::Test {
protected:
  void SetUp() override {
    fixture::DiskImageSpec mbr;
    mbr.style = fixture::TableStyle::Mbr;
    mbr.size_mib = 80;
    // Indexes into placed(): 0 NTFS, 1 FAT16, 2 the container, 3 FAT32, 4 exFAT, 5 FAT12. The last
    // three are logicals.
    mbr.partitions = {part(16, "07"),       part(8, "06"),       part(0, "0f"),
                      part(34, "0c", true), part(8, "07", true), part(4, "01", true)};
    mbr.partitions[0].active = true;
    d0 = m.add_image(mbr);
    d1 = m.add_image(sktest::windows_gpt());
    ASSERT_EQ(d1, 1);
    // Holds the characters HTML gives a meaning to, for the escaping check in the first test.
    m.disk(d0).model = "<b>Evil&Co</b>";
    m.volume('C', d0, 1);
    m.volume('E', d0, 2);
    // Logical partitions are numbered from 5, so F: is the first logical, index 3 in placed().
    m.volume('F', d0, 5);

    Format(d0, 0, fixture::FsKind::Ntfs, "REPORTNT");
    Format(d0, 3, fixture::FsKind::Fat32, "REPORT32");
    Format(d0, 4, fixture::FsKind::Exfat, "REPORTEX");
    const fs::path fat16 = m.dir() / "fat16.img";
    auto made = fixture::run_tool({"truncate", "-s", "8M", fat16.string()});
    ASSERT_EQ(made.status, 0) << made.output;
    // One sector per cluster gives about 16000 clusters on 8 MiB, well within the FAT16 range. The
    // fixed serial number and label let the report's rows be compared exactly.
    made = fixture::run_tool({fixture::find_tool("mkfs.fat").string(), "-F", "16", "-s", "1", "-n",
                              "REPORT16", "-i", "0A0B0C0D", fat16.string()});
    ASSERT_EQ(made.status, 0) << made.output;
    const auto &p = m.placed(d0)[1];
    DUPLORA_ASSERT_FIXTURE(fixture::copy_into(fat16, m.image(d0), p.offset, p.length));

    // FAT12 (code 4) and ReFS (code 6) by their recognised bytes alone.
    std::vector<uint8_t> fat12(512, 0);
    // The length is explicit: three jump bytes and the eight-byte OEM ID.
    std::copy_n("\xEB\x3C\x90MSDOS5.0", 11, fat12.begin());
    // Offset 54 is where a FAT12 or FAT16 boot sector keeps its file system name, padded to eight
    // characters.
    std::copy_n("FAT12   ", 8, fat12.begin() + 54);
    fat12[510] = 0x55;
    fat12[511] = 0xAA;
    sktest::write_bytes(m.image(d0), m.placed(d0)[5].offset, fat12);
    std::vector<uint8_t> refs(512, 0);
    // The literal is split because F is a hexadecimal digit and would be read as part of the
    // preceding \x00 escape. The count of 20 is needed since the text contains zero bytes.
    std::copy_n("\x00\x00\x00ReFS\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                "FSRS",
                20, refs.begin());
    // Little-endian 0x0200, the 512 that the report shows as the boot sector size.
    refs[20] = 0x00;
    refs[21] = 0x02;
    // First and last byte of an eight-byte field; the report prints it in disk order as
    // AB000000000000CD.
    refs[56] = 0xAB;
    refs[63] = 0xCD;
    sktest::write_bytes(m.image(d1), m.placed(d1)[2].offset, refs);
    m.activate();
  }

  void Format(int disk, size_t index, fixture::FsKind kind, const std::string &label) {
    fixture::VolumeContent content;
    content.kind = kind;
    content.label = label;
    DUPLORA_ASSERT_FIXTURE(
        fixture::make_volume(m.image(disk), 512, m.placed(disk)[index], content));
  }

  // The report as iconv reads it from code page 932.
  std::string WriteAndDecode() {
    const fs::path out = m.dir() / "report.html";
    EXPECT_TRUE(WriteDriveReport(SurveyDisks(), out.string()));
    auto run = fixture::run_tool({"iconv", "-f", "CP932", "-t", "UTF-8", out.string()});
    EXPECT_EQ(run.status, 0) << "not valid code page 932: " << run.output;
    return run.output;
  }

  TestMachine m{"di_report"};
  int d0 = -1, d1 = -1;
};

TEST_F(DriveReport, DiskSectionsAndPartitionTables) {
  const std::string r = WriteAndDecode();
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix check.
  ASSERT_EQ(r.rfind("<HTML>\r\n<BODY>\r\n", 0), 0u);
  // Each of the two closing lines is 9 characters with its line end, 18 together.
  EXPECT_EQ(r.substr(r.size() - 18), "</BODY>\r\n</HTML>\r\n");
  // One separator for each of the two disks.
  EXPECT_EQ(count(r, "<HR><BR>\r\n"), 2u);
  // A device's model text cannot put markup into the report.
  EXPECT_TRUE(contains(r, "■ディスク 0 &lt;b&gt;Evil&amp;Co&lt;/b&gt;</FONT><BR>\r\n")) << r;
  EXPECT_FALSE(contains(r, "<b>Evil"));
  EXPECT_TRUE(contains(r, "<B>管理方式 : ベーシックディスク(MBR)</B><BR>\r\n"));
  EXPECT_TRUE(contains(r, "<B>GUID : CD AB 34 12</B><BR>\r\n"));
  EXPECT_TRUE(contains(r, "<B>管理方式 : GPTディスク</B><BR>\r\n"));
  EXPECT_TRUE(contains(r, "<B>全セクター数 : \t163840</B><BR>\r\n"));

  // The end sector is inclusive: 2048 + 32768 - 1 = 34815.
  EXPECT_TRUE(contains(r, "<TR ALIGN=RIGHT><TD>C: *</TD><TD>NTFS</TD><TD>16 MB</TD><TD>2048</TD>"
                          "<TD>34815</TD><TD>32768</TD><TD>07</TD> </TR>\r\n"))
      << r;
  EXPECT_TRUE(contains(r, "<TD>E:</TD><TD>FAT16</TD>"));
  EXPECT_TRUE(contains(r, "<TD>拡張領域</TD>"));
  EXPECT_TRUE(contains(r, "<TR ALIGN=RIGHT><TD>　</TD><TD>EFIシステムパーティション</TD>"))
      << "a partition without a letter";
  EXPECT_TRUE(contains(r, "<TD>パーティーションタイプ</TD></TR>"));

  EXPECT_TRUE(contains(r, "<TD>パーティーションGUID</TD></TR>"));
  EXPECT_TRUE(contains(r, "<TD>マイクロソフト予約パーティション</TD>"));
  EXPECT_TRUE(contains(r, "<TD>EFIシステムパーティション</TD>"));
  EXPECT_TRUE(contains(r, "<TD>回復パーティション</TD>"));
  // The basic data partition's unique GUID in on-disk byte order.
  EXPECT_TRUE(contains(r, "<TD ALIGN=LEFT>11 11 11 11 22 22 33 43 84 44 55 55 55 55 55 03 </TD>"))
      << r;
}

TEST_F(DriveReport, BootSectorTables) {
  const std::string r = WriteAndDecode();
  EXPECT_TRUE(contains(r, "■Cドライブ [開始セクター : 2048]</B></FONT>\r\n<TABLE BORDER=\"1\">\r\n"
                          "<TR><TD> 1. ジャンプ命令</TD><TD>EB 52 90</TD></TR>\r\n"
                          "<TR><TD> 2. OEM ID</TD><TD>NTFS    </TD></TR>\r\n"
                          "<TR><TD> 3. １セクターあたりのバイト数</TD><TD>512</TD></TR>\r\n"))
      << r;
  EXPECT_TRUE(contains(r, "<TR><TD>21. シリアルナンバー</TD><TD>0x5EED0D15C0FF1CE5</TD></TR>"));
  EXPECT_TRUE(contains(r, "<TR><TD>23. ブートシグニチャ</TD><TD>0xAA55</TD></TR>"));

  // Volume labels fill 11 characters, so three spaces follow the eight letters.
  EXPECT_TRUE(contains(r, "<TR><TD>26. ボリュームラベル</TD><TD>REPORT32   </TD></TR>"));
  EXPECT_TRUE(contains(r, "<TR><TD>27. ファイルシステム</TD><TD>FAT32   </TD></TR>"));
  EXPECT_TRUE(contains(r, "<TR><TD>28. ブートシグニチャ</TD><TD>0xAA55</TD></TR>"));
  // The serial number was set as 0A0B0C0D; the report drops the leading zero.
  EXPECT_TRUE(contains(r, "<TR><TD>18. シリアルナンバー</TD><TD>0xA0B0C0D</TD></TR>"));
  EXPECT_TRUE(contains(r, "<TR><TD>19. ボリュームラベル</TD><TD>REPORT16   </TD></TR>"));
  EXPECT_TRUE(contains(r, "<TR><TD>19. ブートシグニチャ</TD><TD>0x55AA</TD></TR>")) << "exFAT";
  EXPECT_TRUE(contains(r, "<TR><TD>14. １クラスターあたりのセクター数</TD><TD>"));

  // FAT12: a heading and an empty table.
  const std::string fat12 =
      "ドライブ [開始セクター : " + std::to_string(m.placed(d0)[5].offset / 512) +
      "]</B></FONT>\r\n<TABLE BORDER=\"1\">\r\n</TABLE><BR>\r\n\r\n";
  EXPECT_TRUE(contains(r, fat12)) << r;
  // ReFS: the OEM ID ends at its first zero byte and the row is still complete.
  EXPECT_TRUE(contains(r, "<TR><TD> 2. OEM ID</TD><TD>ReFS</TD></TR>\r\n"
                          "<TR><TD> 3. 識別子</TD><TD>46 53 52 53</TD></TR>\r\n"
                          "<TR><TD> 4. ブートセクターサイズ</TD><TD>512</TD></TR>"))
      << r;
  EXPECT_TRUE(contains(r, "<TR><TD> 7. ID</TD><TD>AB000000000000CD</TD></TR>"));

  // No table for the extended container or the reserved partition; one for each other entry.
  const std::string ext = "[開始セクター : " + std::to_string(m.placed(d0)[2].offset / 512) + "]";
  EXPECT_FALSE(contains(r, ext));
  const std::string msr = "[開始セクター : " + std::to_string(m.placed(d1)[1].offset / 512) + "]";
  EXPECT_FALSE(contains(r, msr));
  // Six entries less the container on the first disk, four less the reserved partition on the
  // second.
  EXPECT_EQ(count(r, "ドライブ [開始セクター : "), 5u + 3u);
}

TEST_F(DriveReport, AllOrNothingAndExtensionCheck) {
  const DiskSurvey s = SurveyDisks();
  const fs::path missing = m.dir() / "no-such-folder" / "r.html";
  EXPECT_FALSE(WriteDriveReport(s, missing.string()));
  // A failed write must not create the missing folder either.
  EXPECT_FALSE(fs::exists(missing.parent_path()));

  // Set up before SaveReportAs(), which reports a wrong extension through a message.
  ditest::Answers answers;
  const fs::path wrong = m.dir() / "r.htm";
  EXPECT_FALSE(SaveReportAs(s, wrong.string()));
  EXPECT_FALSE(fs::exists(wrong));
  EXPECT_EQ(answers.texts(), std::vector<std::string>{"拡張子が正しくありません。"});
  // The extension check ignores case, while .htm above is refused.
  const fs::path right = m.dir() / "R.HTML";
  EXPECT_TRUE(SaveReportAs(s, right.string()));
  EXPECT_GT(fs::file_size(right), 1000u);
  // Only the report itself is left in the folder: no temporary file stays behind.
  for (const auto &entry : fs::directory_iterator(m.dir()))
    EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
}

} // namespace
