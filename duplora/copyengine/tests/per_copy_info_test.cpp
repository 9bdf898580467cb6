// Per-partition preparation: the method and the start and completion lines of each kind of
// source partition, the lock of a sector-copied lettered volume with its retry question, and the
// line helpers.
#include "duplora/copyengine/per_copy_info.h"

#include <gtest/gtest.h>

#include "duplora/copyengine/volume_locks.h"
#include "duplora/diskmodel/copy_job_record.h"
#include "duplora/diskmodel/copy_progress.h"
#include "duplora/diskmodel/tests/core_test_machine.h"
#include "duplora/diskmodel/tests/partition_fixture.h"
#include "platform/prompt.h"

namespace {

using coretest::MachineScope;

// Keeps the messages in the order they arrive and ignores the percentage. The tests register a
// local object, so they unregister it before it goes out of scope.
class Lines : public CopyProgressSink {
public:
  void SetCopyPercent(int) override {}
  void AppendMessage(const std::string &line) override { lines.push_back(line); }
  std::vector<std::string> lines;
};

// Fields not set here stay zero. A letter of 0 makes a partition without a drive letter, and the
// position and size are the same for all rows because the choice of method is not meant to hang on
// them.
LogicDRIVE Drive(int32_t kind, uint8_t type, char letter, int32_t fs, uint64_t used,
                 uint8_t boot = 0) {
  LogicDRIVE d{};
  d.Kind = kind;
  d.PartitionType = type;
  d.DriveLetter = static_cast<uint8_t>(letter);
  d.FileSystem = fs;
  d.UsedSectors = used;
  d.BootFlag = boot;
  d.StartSector = 2048;
  d.SectorCount = 4096;
  d.DiskByte = 0x80;
  return d;
}

struct KindCase {
  const char *name;
  LogicDRIVE drive;
  bool deadCopy;
  int method;
  const char *start, *done;
};

class PerCopyKinds : public ::testing::TestWithParam<KindCase> {};

// Preparation writes a separator and the start line, and finishing adds the completion line, which
// makes the three lines checked. Finishing must get the lock flag that preparation returned.
TEST_P(PerCopyKinds, MethodAndLinesFollowTheFirstMatchingRow) {
  const KindCase c = GetParam();
  MachineScope machine(std::string("per_copy_") + c.name);
  Lines sink;
  SetCopyProgressSink(&sink);
  g_DeadCopy = c.deadCopy ? 1 : 0;
  LogicDRIVE d = c.drive;
  // Starting at -1 shows that a method of 0 was really stored.
  int method = -1, locked = 0;
  ASSERT_EQ(SetPerCopyInfomation('C', 0, &d, &method, &locked), 1);
  EXPECT_EQ(method, c.method);
  // The lookup from the record alone has to agree with preparation. It runs while g_DeadCopy is
  // still set, as the whole-disk row gets 0 only because of that flag.
  EXPECT_EQ(GetPerCopyMethod(d), c.method);
  EXPECT_EQ(locked, 0);
  ASSERT_EQ(FinishPerCopyInformation(&d, locked), 1);
  // The flag and the sink are global, so both are put back before the checks that can end the test
  // early.
  g_DeadCopy = 0;
  SetCopyProgressSink(nullptr);
  ASSERT_EQ(sink.lines.size(), 3u);
  EXPECT_EQ(sink.lines[0], std::string(70, '-') + "\r\n");
  EXPECT_EQ(sink.lines[1], c.start);
  EXPECT_EQ(sink.lines[2], c.done);
  EXPECT_TRUE(plat::recorded().empty()) << "no question for this kind";
  const std::string start(c.start);
  // The log has the start line once, after ">> " and without its closing two bytes, the carriage
  // return and line feed.
  EXPECT_EQ(machine.CountLog(">> " + start.substr(0, start.size() - 2)), 1);
}

// The first, second and last rows share a D: drive with the same file system and used sectors. The
// flag alone turns the last row into the first, and type 0x17 instead of 7 makes it the hidden
// one, so those conditions must win over the plain lettered case. The row names become test names
// and must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Rows, PerCopyKinds,
    ::testing::Values(KindCase{"whole_disk", Drive(0, 7, 'D', 5, 100), true, 0,
                               "全セクターのコピーを開始します...\r\n",
                               "全セクターのコピーが完了しました。\r\n"},
                      KindCase{"hidden", Drive(0, 0x17, 'D', 5, 100), false, 0,
                               "隠しパーティションのコピーを開始します...\r\n",
                               "隠しパーティションのコピーが完了しました。\r\n"},
                      KindCase{"encrypted_letterless", Drive(16, 7, 0, 0, 0), false, 0,
                               "暗号化ドライブ のコピーを開始します...\r\n",
                               "暗号化ドライブ のコピーが完了しました。\r\n"},
                      KindCase{"reserved", Drive(8, 0, 0, 0, 0), false, 0,
                               "マイクロソフト予約パーティションのコピーを開始します...\r\n",
                               "マイクロソフト予約パーティションのコピーが完了しました。\r\n"},
                      KindCase{"efi", Drive(9, 0xEF, 0, 2, 10), false, 0,
                               "EFI システムパーティションのコピーを開始します...\r\n",
                               "EFI システムパーティションのコピーが完了しました。\r\n"},
                      KindCase{"system_reserved", Drive(10, 7, 0, 5, 10, 0x80), false, 0,
                               "システムで予約済みパーティションのコピーを開始します...\r\n",
                               "システムで予約済みパーティションのコピーが完了しました。\r\n"},
                      KindCase{"recovery", Drive(11, 0x27, 0, 5, 10), false, 0,
                               "回復パーティションのコピーを開始します...\r\n",
                               "回復パーティションのコピーが完了しました。\r\n"},
                      KindCase{"other", Drive(12, 0x83, 0, 0, 0), false, 0,
                               "その他の領域のコピーを開始します...\r\n",
                               "その他の領域のコピーが完了しました。\r\n"},
                      KindCase{"ntfs_lettered_pe", Drive(0, 7, 'D', 5, 100), false, 1,
                               "[ D: ] ドライブのコピーを開始します...\r\n",
                               "[ D: ] ドライブのコピーが完了しました。\r\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// A lettered volume that cannot be copied through its file system is locked; when the lock
// fails the user retries, copies unlocked or stops. Unattended, the question stops the copy.
TEST(PerCopyLock, AnswersDecideRetryUnlockedOrStop) {
  struct Case {
    std::vector<plat::Answer> answers;
    // Yes tries the lock again and so leads to a second question; No then goes on with result 1
    // and no lock. Cancel gives result 0 after one question.
    int result, locked, questions;
  } cases[] = {
      {{plat::Answer::Yes, plat::Answer::No}, 1, 0, 2},
      {{plat::Answer::Cancel}, 0, 0, 1},
      {{}, 0, 0, 1}, // the default
  };
  for (const Case &c : cases) {
    MachineScope machine("per_copy_lock");
    size_t asked = 0;
    // With no answers listed no handler is installed, which leaves the question to its unattended
    // default.
    if (!c.answers.empty())
      plat::set_handler([&](const plat::Question &q) -> std::optional<plat::Answer> {
        EXPECT_NE(q.text.find("Q ドライブをロックできませんでした。"), std::string::npos);
        // The last answer repeats if more questions come, which keeps the index in range; the
        // count below then reports the surplus.
        return c.answers[std::min(asked++, c.answers.size() - 1)];
      });
    LogicDRIVE d = Drive(0, 7, 'Q', 0, 0); // a file system the copy does not know
    int method = -1, locked = 0;
    EXPECT_EQ(SetPerCopyInfomation('C', 0, &d, &method, &locked), c.result);
    EXPECT_EQ(method, 0);
    EXPECT_EQ(locked, c.locked);
    EXPECT_EQ(static_cast<int>(plat::recorded().size()), c.questions);
    // The handler refers to variables of this pass of the loop, so it must be gone before they
    // are.
    plat::set_handler({});
  }
}

TEST(PerCopyLock, ALetteredVolumeOfUnknownFileSystemIsLockedAndReleased) {
  coretest::TestDisk disk;
  disk.bytes = 16 << 20;
  MachineScope machine("per_copy_locked", {disk}, 0);
  fixture::DiskImageSpec spec;
  spec.style = fixture::TableStyle::Mbr;
  spec.size_mib = 16;
  spec.partitions.resize(1);
  spec.partitions[0].size_mib = 8;
  spec.partitions[0].type = "83";
  auto parts = parttest::MakeImage(machine, 0, spec);
  ASSERT_EQ(parts.size(), 1u);
  // The volume entry is added to the machine's description after the image exists. Writing the
  // folder and resetting the machine makes the code under test see letter E.
  auto m = plat::load_machine(machine.dir());
  ASSERT_TRUE(m.ok());
  plat::Machine edited = m.value();
  plat::VolumeSpec v;
  v.letter = 'E';
  v.disk = 0;
  v.partition = 1;
  edited.volumes.push_back(v);
  ASSERT_TRUE(fixture::write_machine_folder(machine.dir(), edited).ok());
  plat::reset_machine();
  Lines sink;
  SetCopyProgressSink(&sink);
  // Type 0x83 also appears in the "other" row, but kind 0 with a letter leads to the locked sector
  // copy instead.
  LogicDRIVE d = Drive(0, 0x83, 'E', 0, 0);
  int method = -1, locked = 0;
  ASSERT_EQ(SetPerCopyInfomation('C', 0, &d, &method, &locked), 1);
  EXPECT_EQ(locked, 1);
  EXPECT_EQ(method, 0);
  // Locks are held in a table indexed by letter, so E uses slot 4. Finishing with the lock flag
  // set empties the slot.
  EXPECT_NE(g_VolumeLocks['E' - 'A'], nullptr);
  EXPECT_TRUE(plat::recorded().empty());
  ASSERT_EQ(FinishPerCopyInformation(&d, locked), 1);
  EXPECT_EQ(g_VolumeLocks['E' - 'A'], nullptr);
  SetCopyProgressSink(nullptr);
  ASSERT_EQ(sink.lines.size(), 3u);
  EXPECT_EQ(sink.lines[1], "[ E: ] ドライブの全セクターコピーを開始します...\r\n");
  EXPECT_EQ(sink.lines[2], "[ E: ] ドライブのコピーが完了しました。\r\n");
}

TEST(PerCopyHelpers, StringsAndBuffers) {
  MachineScope machine("per_copy_helpers");
  char small[8], big[500];
  // Eight bytes cannot hold the text, so the call returns 0 and reports it in a message, the first
  // one recorded. The 500-byte buffer then succeeds.
  EXPECT_EQ(LoadStringToBuffer(199, small, sizeof small), 0);
  ASSERT_EQ(plat::recorded().size(), 1u);
  EXPECT_EQ(plat::recorded()[0].question.text,
            "領域が小さいため、文字列を取得することができません。");
  EXPECT_EQ(LoadStringToBuffer(199, big, sizeof big), 1);
  EXPECT_STREQ(big, "ディスクの読み込みエラー、または、書き込みエラーが\n発生しました。");
  // The application's table wins over the run's own text.
  SetStringTableLoader([](unsigned id) { return id == 193 ? std::string("X") : std::string(); });
  EXPECT_EQ(CopyRunString(193), "X");
  // The loader returns an empty string for 196, which counts as not found and falls back to the
  // built-in text.
  EXPECT_EQ(CopyRunString(196), "その他の領域のコピーが完了しました。\r\n");
  // The loader is global, so it is removed before other tests ask for strings.
  SetStringTableLoader(nullptr);
  // As in the Windows message box, 4 asks for Yes and No buttons and 0x30 adds the warning icon.
  // With no handler set, the answer is Yes.
  EXPECT_EQ(ShowMessageBox("本文", 0x30 | 4), static_cast<int>(plat::Answer::Yes));
  EXPECT_EQ(machine.CountLog(" c]\t本文"), 1);
}

} // namespace
