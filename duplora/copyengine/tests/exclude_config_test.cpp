// The exclusion configuration: path list, per-drive sizes and their reduced used sectors, and
// the exclusion list file as written and as read in each encoding.
#include "duplora/copyengine/exclude_config.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "duplora/diskmodel/tests/core_test_machine.h"

namespace {

using Bytes = std::vector<uint8_t>;

// UTF-16 units as little-endian bytes, from a char16_t literal (the compiler's encoding, not
// the platform's conversion).
Bytes Le(std::u16string_view text) {
  Bytes out;
  // Low byte first. A character beyond the BMP is already two char16_t units here, so it gives
  // four bytes without special handling.
  for (char16_t u : text) {
    out.push_back(static_cast<uint8_t>(u & 0xFF));
    out.push_back(static_cast<uint8_t>(u >> 8));
  }
  return out;
}
Bytes Be(std::u16string_view text) {
  // The same units with the high byte first: U+30D5 becomes 0x30 0xD5, where Le gives 0xD5 0x30.
  Bytes out;
  for (char16_t u : text) {
    out.push_back(static_cast<uint8_t>(u >> 8));
    out.push_back(static_cast<uint8_t>(u & 0xFF));
  }
  return out;
}
// Copies the bytes unchanged. A literal passed here ends at its first NUL, because string_view
// takes its length from the terminator.
Bytes Raw(std::string_view text) { return Bytes(text.begin(), text.end()); }
// Puts a test file together from its mark and its encoded body; the parts are joined without a
// separator.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}
// U+FEFF as each of the three encodings writes it.
const Bytes kMarkLe = {0xFF, 0xFE};
const Bytes kMarkBe = {0xFE, 0xFF};
const Bytes kMarkUtf8 = {0xEF, 0xBB, 0xBF};

// A test machine for the log, and the program's folder pointed at a fresh folder of the test.
class ExcludeTest : public ::testing::Test {
protected:
  // The machine is made first because the program's folder lies under its directory, and the
  // variable is set before a test can ask for the exclusion list.
  void SetUp() override {
    machine_ = std::make_unique<coretest::MachineScope>("exclude_config");
    // Copied into a string before setenv runs, since setenv may invalidate the pointer getenv
    // returned.
    if (const char *old = std::getenv("DUPLORA_BIN_DIR"))
      oldBinDir_ = old;
    binDir_ = machine_->dir() / "program";
    std::filesystem::create_directories(binDir_);
    setenv("DUPLORA_BIN_DIR", binDir_.c_str(), 1);
    // The disk table is a global that outlives a test. Zeroed, it gives no disk a sector size
    // until the test fills one in.
    std::memset(g_LogicDiskTable, 0, sizeof g_LogicDiskTable);
  }
  // A variable that was not set before is unset again rather than left as an empty text, and the
  // global table is cleared so that no sector size reaches the next test.
  void TearDown() override {
    if (oldBinDir_)
      setenv("DUPLORA_BIN_DIR", oldBinDir_->c_str(), 1);
    else
      unsetenv("DUPLORA_BIN_DIR");
    std::memset(g_LogicDiskTable, 0, sizeof g_LogicDiskTable);
    machine_.reset();
  }

  // Tests read and write the file through this path directly, so saved bytes are compared without
  // relying on the loader.
  std::filesystem::path ListFile() const { return binDir_ / "ExcludeList.txt"; }
  // A file that cannot be opened gives an empty vector, just as an empty file does, so the tests
  // of a deletion ask exists() instead.
  Bytes FileBytes() const {
    std::ifstream in(ListFile(), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Truncates, so that a short case does not keep the tail of a longer one before it.
  void PutFile(const Bytes &bytes) const {
    std::ofstream out(ListFile(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  // Loads into a list that already holds an entry: a load that appended instead of replacing would
  // leave it in the result. A caller that does not need the answer passes no pointer.
  std::vector<std::string> Load(int *answer = nullptr) const {
    std::vector<std::string> paths = {"stale entry"};
    const int n = CExcludeConfig::LoadExcludePathList(paths);
    if (answer)
      *answer = n;
    // The answer is the number of paths loaded, so it must be 0 when the list comes back empty.
    EXPECT_EQ(n, static_cast<int>(paths.size()));
    return paths;
  }

  std::unique_ptr<coretest::MachineScope> machine_;
  std::filesystem::path binDir_;
  std::optional<std::string> oldBinDir_;
};

// ---- The file as written ------------------------------------------------------------------

TEST_F(ExcludeTest, SaveWritesMarkedUtf16WithCrLfAndLeavesOutShortPaths) {
  struct Case {
    const char *name;
    std::vector<std::string> paths;
    Bytes expected;
  };
  const Case cases[] = {
      {"two paths: 28 bytes", {"C:\\a", "D:\\bb"}, Cat({kMarkLe, Le(u"C:\\a\r\nD:\\bb\r\n")})},
      {"a 3-character path is left out", {"C:\\", "C:\\x"}, Cat({kMarkLe, Le(u"C:\\x\r\n")})},
      {"only short paths: the mark alone", {"C:\\", "ab", ""}, kMarkLe},
      {"Japanese names and duplicates kept",
       {"C:\\データ\\報告.txt", "C:\\データ\\報告.txt"},
       Cat({kMarkLe, Le(u"C:\\データ\\報告.txt\r\nC:\\データ\\報告.txt\r\n")})},
      {"a character beyond the BMP as a surrogate pair",
       {"C:\\😀"},
       Cat({kMarkLe, Le(u"C:\\😀\r\n")})},
  };
  // The cases share one file, so each save after the first must also replace what the previous one
  // wrote.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CExcludeConfig::SaveExcludePathList(c.paths), 1);
    EXPECT_EQ(FileBytes(), c.expected);
  }
  // 2 bytes for the mark, 6 units for C:\a with CR LF and 7 units for D:\bb with CR LF: 2 + 12 +
  // 14 = 28.
  EXPECT_EQ(Cat({kMarkLe, Le(u"C:\\a\r\nD:\\bb\r\n")}).size(), 28u);
  // The save goes through this temporary name, and a completed save must not leave it behind.
  EXPECT_FALSE(std::filesystem::exists(ListFile().string() + ".tmp"));
}

TEST_F(ExcludeTest, SavedListReadsBackAsSaved) {
  const std::vector<std::string> paths = {
      "C:\\Users\\taro\\AppData\\Local\\Temp", "D:\\動画\\2024 旅行\\",
      "E:\\" + std::string(400, 'x'), // longer than the 260-character path limit
      "C:\\pagefile.sys", "C:\\pagefile.sys"};
  ASSERT_EQ(CExcludeConfig::SaveExcludePathList(paths), 1);
  int answer = -1;
  EXPECT_EQ(Load(&answer), paths);
  // The repeated page file entry counts twice; neither saving nor loading removes duplicates.
  EXPECT_EQ(answer, 5);
}

TEST_F(ExcludeTest, SavingAnEmptyListDeletesTheFile) {
  ASSERT_EQ(CExcludeConfig::SaveExcludePathList({"C:\\keep"}), 1);
  ASSERT_TRUE(std::filesystem::exists(ListFile()));
  EXPECT_EQ(CExcludeConfig::SaveExcludePathList({}), 1);
  EXPECT_FALSE(std::filesystem::exists(ListFile()));
  EXPECT_EQ(CExcludeConfig::SaveExcludePathList({}), 1) << "a missing file is no error";
  // With the file deleted, a load gives an empty list, so the deletion and the empty list mean the
  // same to the loader.
  EXPECT_EQ(Load(), std::vector<std::string>{});
}

// A save that cannot complete answers 0, logs the open error with the system's code and leaves
// the old list whole, whichever step fails.
TEST_F(ExcludeTest, FailedSaveLeavesTheOldListAndLogs) {
  const Bytes old = Cat({kMarkLe, Le(u"C:\\old\r\n")});
  const auto tmp = std::filesystem::path(ListFile().string() + ".tmp");
  const std::string logged =
      "CExcludeConfig::SaveExcludePathList: 除外設定ファイルのオープンエラー (";

  // The temporary file cannot be created.
  PutFile(old);
  // A folder with something in it takes the temporary name, so it can neither be opened as a file
  // nor be cleared by a plain remove.
  std::filesystem::create_directories(tmp / "busy");
  EXPECT_EQ(CExcludeConfig::SaveExcludePathList({"C:\\new path"}), 0);
  EXPECT_EQ(FileBytes(), old);
  // The log is not cleared during the test, so the counts below add up over the failures: 1 here,
  // then 3, then 4.
  EXPECT_EQ(machine_->CountLog(logged), 1);
  std::filesystem::remove_all(tmp);

  // The finished temporary file cannot replace the list: nothing is left behind.
  std::filesystem::remove(ListFile());
  // A folder that is not empty cannot be replaced by renaming a file onto it, so this failure
  // comes after the temporary file was written.
  std::filesystem::create_directories(ListFile() / "busy");
  EXPECT_EQ(CExcludeConfig::SaveExcludePathList({"C:\\new path"}), 0);
  EXPECT_TRUE(std::filesystem::is_directory(ListFile() / "busy"));
  EXPECT_FALSE(std::filesystem::exists(tmp));
  EXPECT_EQ(CExcludeConfig::SaveExcludePathList({}), 0) << "a folder in the file's place";
  // Two more failures since the last count: the save that could not replace the folder, and the
  // empty list that could not delete it.
  EXPECT_EQ(machine_->CountLog(logged), 3);
  std::filesystem::remove_all(ListFile());

  // The program's folder is gone.
  std::filesystem::remove_all(binDir_);
  EXPECT_EQ(CExcludeConfig::SaveExcludePathList({"C:\\new path"}), 0);
  EXPECT_EQ(machine_->CountLog(logged), 4);
}

// ---- The file as read ---------------------------------------------------------------------

TEST_F(ExcludeTest, LoadChoosesTheEncodingByTheMark) {
  struct Case {
    const char *name;
    Bytes file;
    std::vector<std::string> expected;
  };
  // Without a mark the bytes are paired as UTF-16LE. The stray 0xFF 0x00 becomes U+00FF, in UTF-8
  // C3 BF, at the front of the path. The code-page text pairs into U+3A43, U+615C, U+6362 and
  // U+0A0D; four units are enough to be kept as a line, though it names no real path. A single
  // byte forms no unit and gives no path.
  const Case cases[] = {
      {"UTF-8 with mark, Japanese path, CR LF",
       Cat({kMarkUtf8, Raw("C:\\データ\\報告.txt\r\n")}),
       {"C:\\データ\\報告.txt"}},
      {"UTF-16LE with mark, LF ends, last line open",
       Cat({kMarkLe, Le(u"C:\\one\nD:\\two")}),
       {"C:\\one", "D:\\two"}},
      {"UTF-16BE with mark",
       Cat({kMarkBe, Be(u"C:\\ファイル\r\nD:\\x\\y\r\n")}),
       {"C:\\ファイル", "D:\\x\\y"}},
      {"UTF-16LE without mark", Le(u"C:\\nomark\r\n"), {"C:\\nomark"}},
      {"UTF-16LE mark after a 0xFF: EF or FF with other bytes is unmarked UTF-16LE",
       Cat({{0xFF, 0x00}, Le(u"C:\\a\r\n")}),
       {"\xC3\xBF"
        "C:\\a"}},
      // "C:\abc" CR LF in a single-byte code page pairs into four units and no line feed.
      {"a code-page file yields no usable path",
       Raw("C:\\abc\r\n"),
       {"\xE3\xA9\x83\xE6\x85\x9C\xE6\x8D\xA2\xE0\xA8\x8D"}},
      {"empty file", {}, {}},
      {"only the mark", kMarkUtf8, {}},
      {"one stray byte", {0x41}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PutFile(c.file);
    EXPECT_EQ(Load(), c.expected);
  }
}

TEST_F(ExcludeTest, LoadKeepsLinesLongerThanThreeUnitsTrimmedOfLineEnds) {
  struct Case {
    const char *name;
    std::u16string text; // after the UTF-16LE mark
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"C:\\ with a CR the reader left in place is the path C:\\", u"C:\\\r", {"C:\\"}},
      {"C:\\ with its line feed counts 4 units", u"C:\\\r\nC:\\", {"C:\\"}},
      {"lines of 3 units or fewer are skipped", u"ab\r\nx\n\n\r\nC:\\ok\r\n", {"C:\\ok"}},
      {"extra CRs before the line end are trimmed", u"C:\\dir\r\r\r\n", {"C:\\dir"}},
      {"blanks are kept", u"  C:\\a b  \r\n", {"  C:\\a b  "}},
      {"a line of CRs only is dropped", u"\r\r\r\r\r\n", {}},
      {"a NUL ends its line", std::u16string(u"C:\\ab\0cd\r\nD:\\e\r\n", 16), {"C:\\ab", "D:\\e"}},
      {"an unpaired surrogate is replaced", u"C:\\\xD800z\r\n", {"C:\\\xEF\xBF\xBDz"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PutFile(Cat({kMarkLe, Le(c.text)}));
    EXPECT_EQ(Load(), c.expected);
  }
  // A final odd byte cannot form a unit.
  PutFile(Cat({kMarkLe, Le(u"C:\\odd\r\n"), {0x41}}));
  EXPECT_EQ(Load(), std::vector<std::string>{"C:\\odd"});
  // Malformed UTF-8 becomes U+FFFD, the rest of the line survives.
  PutFile(Cat({kMarkUtf8, Raw("C:\\\xC3(\xFF\r\nD:\\ok\n")}));
  EXPECT_EQ(Load(), (std::vector<std::string>{"C:\\\xEF\xBF\xBD(\xEF\xBF\xBD", "D:\\ok"}));
}

// A list far larger than one read, with multi-byte characters and lines crossing the reads'
// boundaries, reads back line for line.
TEST_F(ExcludeTest, LoadReadsLargeListsWhole) {
  std::vector<std::string> paths;
  std::string utf8 = "\xEF\xBB\xBF";
  for (int i = 0; i < 6000; ++i) {
    // The run of 0 to 96 letters varies the line length, so line ends and three-byte characters
    // fall at many different offsets.
    std::string p = "C:\\フォルダー" + std::to_string(i) + "\\" + std::string(i % 97, 'a');
    paths.push_back(p);
    utf8 += p + "\r\n";
  }
  PutFile(Raw(utf8));
  // Guards the test itself: a list of 196608 bytes or less might not span enough reads to test
  // their boundaries.
  ASSERT_GT(utf8.size(), 3u * 64 * 1024);
  EXPECT_EQ(Load(), paths);
  // The same list once more as UTF-16LE, the encoding the save writes.
  ASSERT_EQ(CExcludeConfig::SaveExcludePathList(paths), 1);
  EXPECT_EQ(Load(), paths);
}

TEST_F(ExcludeTest, LoadWithoutFileAnswersZeroAndEmptiesTheList) {
  int answer = -1;
  EXPECT_EQ(Load(&answer), std::vector<std::string>{});
  EXPECT_EQ(answer, 0);
  // Opening fails differently from a missing file, yet the answer must be the same 0 with the old
  // entries gone.
  std::filesystem::create_directories(ListFile()); // a folder where the file should be
  EXPECT_EQ(Load(&answer), std::vector<std::string>{});
  EXPECT_EQ(answer, 0);
}

// ---- The configuration --------------------------------------------------------------------

TEST_F(ExcludeTest, ConfigIsOneObjectWithAPathList) {
  CExcludeConfig *config = GetExcludeConfig();
  ASSERT_NE(config, nullptr);
  // Callers share the one object, so a change made through one pointer is seen through the other.
  EXPECT_EQ(config, GetExcludeConfig());

  // A local object, so the shared one is left as it was for other tests.
  CExcludeConfig c;
  EXPECT_EQ(c.ExclusionEnabled, 0);
  c.AddExcludePath("C:\\a");
  c.AppendExcludePathList({"C:\\b", "C:\\a"});
  // The old entry must vanish: reading the list replaces the caller's vector, while the Append and
  // Add calls keep what is there.
  std::vector<std::string> out = {"left over"};
  c.GetExcludePathList(out);
  EXPECT_EQ(out, (std::vector<std::string>{"C:\\a", "C:\\b", "C:\\a"}));
  c.AppendExcludePathList(out);
  c.GetExcludePathList(out);
  // The three entries appended to themselves, duplicates included: 3 + 3 = 6.
  EXPECT_EQ(out.size(), 6u);
  c.ClearExcludePathList();
  c.GetExcludePathList(out);
  EXPECT_TRUE(out.empty());
}

TEST_F(ExcludeTest, ReducedUsedSizeNeverGoesBelowZero) {
  struct Case {
    int enabled;
    uint64_t used, excluded, reduced;
    int warnings;
  };
  const Case cases[] = {
      {0, 100, 150, 100, 0}, // switch off: the used size
      {1, 100, 150, 0, 1},   // more excluded than used: 0 with the warning
      {1, 150, 150, 0, 0},   // equal: 0 without it
      {1, 150, 100, 50, 0},
  };
  const std::string warning = "警告：除外サイズがパーティションの使用サイズを超過しています。";
  int warned = 0;
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << k.used << " used, " << k.excluded << " excluded");
    CExcludeConfig c;
    LogicDRIVE d{};
    d.DiskByte = 0x80;
    d.DriveLetter = 'C';
    d.PartitionType = 7;
    d.FileSystem = kFsNtfs;
    d.UsedSectors = k.used;
    // With one byte per sector the table's numbers serve as sectors in the record and as bytes in
    // the configuration.
    g_LogicDiskTable[0].BytesPerSector = 1; // bytes and sectors alike
    c.InitializeDriveSizes(&d, 1);
    c.SetExcludedSize(u'C', k.excluded);
    // Set after InitializeDriveSizes, because that call switches the exclusion off.
    c.ExclusionEnabled = k.enabled;
    EXPECT_EQ(c.GetReducedUsedSize(u'C'), k.reduced);
    warned += k.warnings;
    // The log keeps the warnings of earlier cases, so it is compared with a running total.
    EXPECT_EQ(machine_->CountLog(warning), warned);
  }
  EXPECT_EQ(machine_->CountLog("(使用：100, 除外：150)"), 1);
}

TEST_F(ExcludeTest, DriveSizesFollowTheRecords) {
  g_LogicDiskTable[0].BytesPerSector = 512;
  g_LogicDiskTable[1].BytesPerSector = 4096;
  // Builds a record on the given disk index; 0x80 plus the index is the disk byte that leads to
  // its entry in g_LogicDiskTable.
  auto record = [](uint8_t disk, char letter, uint8_t type, int32_t fs, uint64_t used) {
    LogicDRIVE d{};
    d.DiskByte = static_cast<uint8_t>(0x80 + disk);
    d.DriveLetter = static_cast<uint8_t>(letter);
    d.PartitionType = type;
    d.FileSystem = fs;
    d.UsedSectors = used;
    return d;
  };
  LogicDRIVE records[6] = {
      record(0, 'C', 7, kFsRefs, 5),      // replaced by the later C
      record(0, 0, 7, kFsNtfs, 77),       // no letter: no entry, untouched
      record(1, 'D', 0x0C, kFsFat32, 10), // not excludable
      record(0, 'C', 7, kFsNtfs, 1000),   record(1, 'E', 7, kFsNtfs, 100),
      record(0, 'F', 7, kFsNtfs, 3),
  };
  records[5].DiskByte = 0; // a disk without a known sector size
  CExcludeConfig c;
  c.ExclusionEnabled = 1;
  c.InitializeDriveSizes(records, 6);
  EXPECT_EQ(c.ExclusionEnabled, 0);
  EXPECT_EQ(c.HasDrive(u'C'), 1);
  EXPECT_EQ(c.IsExcludableDrive(u'C'), 1);
  EXPECT_EQ(c.IsExcludableDrive(u'D'), 0);
  // 1000 sectors of 512 bytes from the later C record; the earlier one would have given 5 * 512 =
  // 2560.
  EXPECT_EQ(c.GetUsedSize(u'C'), 512000u);
  EXPECT_EQ(c.GetUsedSize(u'D'), 40960u);
  EXPECT_EQ(c.GetUsedSize(u'E'), 409600u);
  EXPECT_EQ(c.GetUsedSize(u'F'), 0u);
  // The unary plus passes the macro a copied value, so it binds no reference to the record's own
  // field.
  EXPECT_EQ(+records[1].UsedSectors, 77u);
  EXPECT_EQ(+records[3].UsedSectors, 1000u);
  EXPECT_EQ(+records[5].UsedSectors, 3u) << "no sector size: left as it was";

  c.SetExcludedSize(u'C', 512 * 400);
  c.SetExcludedSize(u'D', 4096 * 4); // not excludable: not in the total
  c.SetExcludedSize(u'E', 4096 * 30 + 100);
  // 204800 for C plus 122980 for E is 327780; the 16384 set for D are left out.
  EXPECT_EQ(c.GetTotalExcludedSize(), 512u * 400 + 4096 * 30 + 100);
  c.ExclusionEnabled = 1;
  c.ApplyReducedUsedSectors(records, 6);
  // (512000 - 204800) / 512 = 600.
  EXPECT_EQ(+records[3].UsedSectors, 600u);
  // (40960 - 16384) / 4096 = 6, although D is neither excludable nor part of the total.
  EXPECT_EQ(+records[2].UsedSectors, 6u) << "the reduction applies to every entry";
  // (409600 - 122980) / 4096 is a little under 70, and the fraction is dropped.
  EXPECT_EQ(+records[4].UsedSectors, 69u) << "rounded down";
  EXPECT_EQ(+records[0].UsedSectors, 600u) << "both C records take C's entry";
  c.RestoreUsedSectors(records, 6);
  EXPECT_EQ(+records[3].UsedSectors, 1000u);
  EXPECT_EQ(+records[2].UsedSectors, 10u);
  EXPECT_EQ(+records[4].UsedSectors, 100u);

  // Lookups that need an entry make an empty one; the queries do not.
  EXPECT_EQ(c.IsExcludableDrive(u'Z'), 0);
  EXPECT_EQ(c.HasDrive(u'Z'), 0);
  EXPECT_EQ(c.GetUsedSize(u'Z'), 0u);
  // GetUsedSize on the line before made the entry, so HasDrive answers differently once a size has
  // been asked for.
  EXPECT_EQ(c.HasDrive(u'Z'), 1);
}

TEST_F(ExcludeTest, HugeUsedSizesSaturateInsteadOfWrapping) {
  g_LogicDiskTable[0].BytesPerSector = 4096;
  LogicDRIVE d{};
  d.DiskByte = 0x80;
  d.DriveLetter = 'C';
  d.UsedSectors = uint64_t{1} << 62; // times 4096 wraps to 0
  CExcludeConfig c;
  c.InitializeDriveSizes(&d, 1);
  EXPECT_EQ(c.GetUsedSize(u'C'), std::numeric_limits<uint64_t>::max());
  // The partition type is still 0 here, so the drive is not excludable and even the largest size
  // adds nothing to the total.
  c.SetExcludedSize(u'C', std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(c.GetTotalExcludedSize(), 0u) << "C is not NTFS";
  d.PartitionType = 7;
  d.FileSystem = kFsNtfs;
  LogicDRIVE both[2] = {d, d};
  both[1].DriveLetter = 'D';
  c.InitializeDriveSizes(both, 2);
  c.SetExcludedSize(u'C', std::numeric_limits<uint64_t>::max());
  c.SetExcludedSize(u'D', std::numeric_limits<uint64_t>::max());
  // Two maximum values added plainly would wrap to the maximum less 1; the sum stops at the
  // maximum instead.
  EXPECT_EQ(c.GetTotalExcludedSize(), std::numeric_limits<uint64_t>::max());
}

} // namespace
