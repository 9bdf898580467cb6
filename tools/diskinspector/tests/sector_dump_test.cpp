// The sector dump writer: text listing and raw bytes, unreadable sectors, stopping, failures,
// and the dump file's name.
#include <gtest/gtest.h>

#include "di_test_util.h"
#include "tools/diskinspector/sector_dump.h"

namespace {

namespace fs = std::filesystem;
using ditest::Answers;
using ditest::file_bytes;
using ditest::file_text;
using sktest::read_bytes;
using sktest::TestMachine;

// The bytes run 3, 10, 17 and so on, and repeat after 256 because the sum is cut to 8 bits. Each
// 512-byte sector of a longer pattern is therefore identical, which is why pattern(512) can stand
// for sector 10 alone.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<uint8_t>(i * 7 + 3);
  return v;
}

// Each test gets a blank disk with the pattern in sectors 10 to 13, of which sector 12 fails to
// read. The disk and its fault are set up before the machine is activated.
class Dump : public ::testing::Test {
protected:
  void SetUp() override {
    m.add_blank(1 << 20);
    m.disk(0).faults.push_back({plat::Fault::Op::Read, 12, 12, plat::kCrc});
    sktest::write_bytes(m.image(0), 10 * 512, pattern(4 * 512));
    m.activate();
  }
  // Without a window the path is a folder and the file name is separate. The tests that act as the
  // dialog leave the name empty and put the full file path into path instead.
  DumpJob Job(uint64_t start, uint64_t end, int32_t type, const std::string &name) {
    DumpJob job;
    job.diskNumber = 0;
    job.startSector = start;
    job.endSector = end;
    job.dumpType = type;
    job.path = m.dir().string();
    job.fileName = name;
    return job;
  }
  TestMachine m{"di_dump"};
};

TEST_F(Dump, TextListingOfOneSector) {
  DumpJob job = Job(10, 10, kDumpText, "one.txt");
  EXPECT_EQ(WriteSectorDump(job), 0);
  const std::string text = file_text(m.dir() / "one.txt");
  // Each line takes 56 characters: 7 for the offset and its colon, 16 times 3 for the bytes, and
  // the newline. A sector is 32 such lines plus one blank line, 1793 characters together.
  ASSERT_EQ(text.size(), 32u * 56 + 1);
  const auto bytes = pattern(512);
  for (size_t line = 0; line < 32; ++line) {
    std::string expected;
    // Just large enough for the longer of the two formats: "0000 : " is 7 characters plus the
    // terminating zero.
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X : ", static_cast<unsigned>(line * 16));
    expected = buf;
    for (size_t i = 0; i < 16; ++i) {
      std::snprintf(buf, sizeof buf, "%02X ", bytes[line * 16 + i]);
      expected += buf;
    }
    EXPECT_EQ(text.substr(line * 56, 56), expected + "\n") << line;
  }
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(DumpInProgress, 0);
}

TEST_F(Dump, RawBytesWithAnUnreadableSectorAsZeros) {
  DumpJob job = Job(10, 13, kDumpRaw, "raw.img");
  // An unreadable sector is not a failure of the dump: the result is still 0.
  EXPECT_EQ(WriteSectorDump(job), 0);
  auto expected = read_bytes(m.image(0), 10 * 512, 4 * 512);
  // The fault affects only reads made through the machine, so the image file still holds the
  // pattern at sector 12. The expected copy must be blanked at index 2, because the dump starts at
  // sector 10. Zeros keep later sectors at their right offsets.
  std::fill(expected.begin() + 2 * 512, expected.begin() + 3 * 512, 0);
  EXPECT_EQ(file_bytes(m.dir() / "raw.img"), expected);
}

// Plays the window's part on the dump's own thread: it clears the shared in-progress flag from
// inside a progress call. The writer has to look at that flag again after reporting progress for
// the stop to take effect.
class StoppingView : public DumpView {
public:
  void SetProgress(int percent) override {
    progress.push_back(percent);
    if (percent >= 50)
      DumpInProgress = 0; // the user answered Yes to "ダンプの出力を停止しますか？"
  }
  void EnableSave(bool enable) override { save.push_back(enable); }
  std::vector<int> progress;
  std::vector<bool> save;
};

// Ranges the disk does not have, and disks that do not exist, write no file at all. The disk
// has 2048 sectors.
TEST_F(Dump, RangesOutsideTheDiskAreRefused) {
  Answers answers;
  // The large numbers catch arithmetic that wraps in 64 bits: from 0 to UINT64_MAX the sector
  // count, end - start + 1, would become 0, and sector 2^63 times 512 would become byte offset 0.
  // Either could pass a careless range check.
  struct Case {
    const char *what;
    int32_t disk;
    uint64_t start, end;
    int result;
  } cases[] = {
      {"the last sector", 0, 2047, 2047, 0},
      {"up to the last sector", 0, 2040, 2047, 0},
      {"one past the end", 0, 2048, 2048, -2},
      {"ending past the end", 0, 2040, 2048, -2},
      {"end below the start", 0, 11, 5, -2},
      {"end at the largest number", 0, 0, UINT64_MAX, -2},
      {"start beyond any disk", 0, uint64_t{1} << 63, uint64_t{1} << 63, -2},
      {"no such disk", 5, 0, 0, -2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    DumpJob job = Job(c.start, c.end, kDumpRaw, "range.img");
    job.diskNumber = c.disk;
    EXPECT_EQ(WriteSectorDump(job), c.result);
    EXPECT_EQ(fs::exists(m.dir() / "range.img"), c.result == 0);
    if (c.result == 0) {
      EXPECT_EQ(file_bytes(m.dir() / "range.img"),
                read_bytes(m.image(0), c.start * 512, (c.end - c.start + 1) * 512));
    }
    EXPECT_EQ(DumpInProgress, 0);
    // Removed after each case, or a file from an accepted range would make the next refused one
    // look as if it had written something.
    fs::remove(m.dir() / "range.img");
  }
  EXPECT_TRUE(answers.texts().empty()) << "without a window nothing is reported";

  // From the dialog the refusal is its range box, and "保存" works again.
  StoppingView view;
  DumpJob shown = Job(2000, 4000, kDumpText, "");
  shown.hasWindow = 1;
  shown.view = &view;
  shown.path = (m.dir() / "shown.txt").string();
  EXPECT_EQ(WriteSectorDump(shown), -2);
  EXPECT_EQ(answers.texts(), std::vector<std::string>{kDumpRangeMessage});
  // Saving is disabled before the range is checked and enabled again on the refusal path, so an
  // early return must not skip the second call.
  EXPECT_EQ(view.save, (std::vector<bool>{false, true}));
  EXPECT_FALSE(fs::exists(m.dir() / "shown.txt"));
}

TEST_F(Dump, RangeRefusalTexts) {
  // Start and end are signed here, unlike in the job, so a negative number can be refused as such.
  // The limit depends on the sector size: 1 MiB is 2048 sectors of 512 bytes but only 256 of 4096.
  struct Case {
    int32_t disk;
    int64_t start, end;
    uint32_t bytesPerSector;
    std::string refusal;
  } cases[] = {
      {0, 0, 2047, 512, ""},
      {0, -1, 10, 512, kDumpRangeMessage},
      {0, 10, 9, 512, kDumpRangeMessage},
      {0, 0, 2048, 512, kDumpRangeMessage},
      {0, 256, 256, 4096, kDumpRangeMessage}, // 256 sectors of 4096 bytes: 0 to 255
      {0, 255, 255, 4096, ""},
      {0, 0, INT64_MAX, 512, kDumpRangeMessage},
      {1, 0, 0, 512, "ディスク1が存在しません。"},
      {-1, 0, 0, 512, "ディスク-1が存在しません。"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(DumpRangeRefusal(c.disk, c.start, c.end, c.bytesPerSector), c.refusal)
        << c.disk << " " << c.start << "-" << c.end << " @" << c.bytesPerSector;
}

TEST_F(Dump, StoppedFromTheWindowKeepsWhatWasWritten) {
  Answers answers;
  StoppingView view;
  DumpJob job = Job(0, 3, kDumpRaw, "");
  job.hasWindow = 1;
  job.view = &view;
  job.path = (m.dir() / "stopped.img").string();
  EXPECT_EQ(WriteSectorDump(job), 0);
  // Four sectors give 25 % each. The flag is cleared at 50, so neither a third sector nor a
  // closing 100 follows, and the file keeps 2 * 512 = 1024 bytes. Stopping counts as success, with
  // result 0.
  EXPECT_EQ(view.progress, (std::vector<int>{25, 50}));
  EXPECT_EQ(view.save, (std::vector<bool>{false, true}));
  EXPECT_EQ(file_bytes(m.dir() / "stopped.img").size(), 2u * 512);
  EXPECT_EQ(answers.texts(), std::vector<std::string>{"出力を停止しました。"});
}

TEST_F(Dump, FileThatCannotBeCreated) {
  Answers answers;
  DumpJob quiet = Job(0, 0, kDumpText, "x.txt");
  quiet.path = (m.dir() / "missing").string();
  // A file that cannot be opened gives -1, apart from the -2 of a refused range. The missing
  // folder is not created.
  EXPECT_EQ(WriteSectorDump(quiet), -1);
  EXPECT_TRUE(answers.texts().empty()) << "without a window nothing is reported";

  StoppingView view;
  DumpJob shown = Job(0, 0, kDumpText, "");
  shown.hasWindow = 1;
  shown.view = &view;
  shown.path = (m.dir() / "missing" / "x.txt").string();
  EXPECT_EQ(WriteSectorDump(shown), -1);
  EXPECT_EQ(answers.texts(), std::vector<std::string>{"保存先ファイルを開けませんでした。"});
  EXPECT_EQ(view.save, (std::vector<bool>{false, true}));
  EXPECT_FALSE(fs::exists(m.dir() / "missing"));
}

TEST(DumpFileName, Parts) {
  struct Case {
    const char *model;
    uint64_t start, end;
    int32_t type;
    const char *name;
  };
  // A single sector gives one number, a range gives two. 4294967396 is 2^32 + 100 and would print
  // as 100 if cut to 32 bits. An unknown type gets no extension, and slash, backslash and colon in
  // the model become underscores while dots stay.
  const Case cases[] = {
      {"Test Disk", 100, 100, kDumpRaw, "Test Disk_100.img"},
      {"Test Disk", 100, 4294967396ull, kDumpText, "Test Disk_100-4294967396.txt"},
      {"", 7, 7, 5, "_7"},
      {"../ev\\il:disk", 1, 1, kDumpText, ".._ev_il_disk_1.txt"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(DumpFileName(c.model, c.start, c.end, c.type), c.name) << c.model;
}

} // namespace
