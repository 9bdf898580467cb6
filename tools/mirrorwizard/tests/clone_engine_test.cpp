// The clone workers on test machines: what reaches each target, what the source and other
// disks keep, log lines, questions, injected read and write faults, cancels and refusals.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>

#include "libs/sectorkit/sectorkit.h"
#include "libs/sectorkit/tests/sk_test_machine.h"
#include "platform/prompt.h"
#include "tools/mirrorwizard/clone_engine.h"

namespace {

namespace fs = std::filesystem;
using plat::Answer;
using sktest::read_bytes;
using sktest::TestMachine;

// One MiB is 2048 sectors of 512 bytes, so the 4 MiB source disk has sectors 0 to 8191. The tests
// switch between byte offsets and sector numbers on that basis.
constexpr uint64_t kMiB = 1 << 20;

// Answers questions in order (the default once the list runs out) and records their texts.
class Answers {
public:
  // The handler captures this object, so an Answers must stay alive for the whole clone call it
  // serves. The mutex lets the handler run on another thread than the one that reads texts().
  explicit Answers(std::vector<Answer> answers = {}) : answers_(answers.begin(), answers.end()) {
    plat::set_handler([this](const plat::Question &q) -> std::optional<Answer> {
      std::lock_guard lock(mutex_);
      // The text is recorded before the list is checked, so a question beyond the prepared answers
      // still counts in texts(). That is how a test notices one question too many.
      texts_.push_back(q.text);
      if (answers_.empty())
        return std::nullopt;
      const Answer a = answers_.front();
      answers_.pop_front();
      return a;
    });
  }
  // Takes the handler out again, since the lambda would otherwise keep pointing at a destroyed
  // object when a later test asks something.
  ~Answers() { plat::set_handler({}); }
  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }

private:
  mutable std::mutex mutex_;
  std::deque<Answer> answers_;
  std::vector<std::string> texts_;
};

// The shift adds the sector number to each byte. Without it all sectors would be alike, because
// 512 * 31 is a multiple of 256, and a block copied to the wrong sector would go unnoticed. With
// seed 1, byte 0 is 1 and byte 512 is 1 + 0 + 1 = 2.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 9));
  return v;
}

// The text after the last separator is pushed too, even when it is empty: "a\r\nb" gives two
// lines, and an empty log gives one empty line rather than none.
std::vector<std::string> split_log(const std::string &text) {
  std::vector<std::string> lines;
  size_t from = 0;
  for (size_t at; (at = text.find("\r\n", from)) != std::string::npos; from = at + 2)
    lines.push_back(text.substr(from, at - from));
  lines.push_back(text.substr(from));
  return lines;
}

// A machine of small disks: disk 0 is the source (an MBR disk full of known bytes), the others
// are targets of chosen sizes holding bytes of their own.
class Clone : public ::testing::Test {
protected:
  // The pattern starts at byte 512 to keep the partition table in sector 0. It is four sectors
  // shorter than the disk, so it fills sectors 1 to 8188 and leaves the last three as the image
  // builder made them.
  void SetUp() override {
    fixture::DiskImageSpec layout;
    layout.style = fixture::TableStyle::Mbr;
    layout.size_mib = 4;
    layout.partitions = {sktest::part(2, "07")};
    ASSERT_EQ(m.add_image(layout), 0);
    // Data in every block of the source, past its table.
    sktest::write_bytes(m.image(0), 512, pattern(4 * kMiB - 4 * 512, 1));
  }

  // Call this before Start, which builds the disk table from the disks present at that moment.
  // Give each target its own seed, so that cloned sectors can be told from sectors that were left
  // alone.
  int AddTarget(uint64_t bytes, uint8_t seed) {
    const int n = m.add_blank(bytes);
    sktest::write_bytes(m.image(n), 0, pattern(bytes, seed));
    return n;
  }

  // Activates the machine and builds the dialog's disk table and a job for the targets.
  void Start(const std::vector<int> &targets) {
    m.activate();
    table.clear();
    for (int d = 0; d < static_cast<int>(m.machine().disks.size()); ++d) {
      CloneDiskRecord r;
      r.diskNumber = static_cast<uint8_t>(d);
      ASSERT_EQ(GetDiskGeometry(d, &r.cylinders, &r.tracksPerCylinder, &r.sectorsPerTrack,
                                &r.bytesPerSector, &r.totalSectors, 1),
                1);
      // Any return other than 1 counts as not removable.
      r.removable = IsRemovableDisk(d) == 1;
      table.push_back(r);
    }
    // This snapshot is what later comparisons call the source, so it has to be taken before a
    // clone worker runs.
    source = read_bytes(m.image(0), 0, 4 * kMiB);
    job.Reset();
    // The job holds plain pointers to the log, the table and errorOption of this fixture. The
    // table must not grow after this point, or job.disks would point at freed memory.
    job.log = &log;
    job.disks = table.data();
    job.diskCount = static_cast<int32_t>(table.size());
    job.blockSectors = kCloneBlockSectors;
    job.errorOption = &errorOption;
    // A target is stored as 0x80 plus its disk number, so disk 1 goes in as 0x81. The table above
    // holds the plain number instead.
    for (size_t i = 0; i < targets.size(); ++i)
      job.targets[i] = 0x80 + targets[i];
  }

  void ExpectSourceUntouched() { EXPECT_EQ(read_bytes(m.image(0), 0, 4 * kMiB), source); }
  std::vector<std::string> Log() const { return split_log(log.Text()); }

  TestMachine m{"mw_clone"};
  std::vector<CloneDiskRecord> table;
  CloneLog log;
  CloneJob job;
  // At 0 a bad sector is logged without a question; a test that wants the question sets 1. The
  // worker writes back through the job's pointer when the user answers Yes.
  std::atomic<int32_t> errorOption{0};
  std::vector<uint8_t> source;
};

TEST_F(Clone, DiskToLargerAndSmallerTargets) {
  const int big = AddTarget(6 * kMiB, 0x20);
  const int small = AddTarget(3 * kMiB, 0x30);
  Start({big, small});
  // Taken after the pattern was written and before the run, to prove that the 2 MiB beyond the
  // source's end stay the target's own.
  const auto bigBefore = read_bytes(m.image(big), 0, 6 * kMiB);
  CloneDiskToDisk(&job);

  EXPECT_EQ(job.result, kCloneFinished);
  ExpectSourceUntouched();
  const auto bigAfter = read_bytes(m.image(big), 0, 6 * kMiB);
  EXPECT_TRUE(std::equal(source.begin(), source.end(), bigAfter.begin()));
  EXPECT_TRUE(std::equal(bigAfter.begin() + 4 * kMiB, bigAfter.end(), bigBefore.begin() + 4 * kMiB))
      << "a larger target keeps its own bytes beyond the source";
  EXPECT_EQ(read_bytes(m.image(small), 0, 3 * kMiB),
            std::vector<uint8_t>(source.begin(), source.begin() + 3 * kMiB));
  // An outside tool reads the partition table of the clone, so the check doesn't rest on the byte
  // comparison alone.
  auto verify = fixture::run_tool({"sfdisk", "--verify", m.image(big).string()});
  EXPECT_EQ(verify.status, 0) << verify.output;

  // The full list fixes the order: one target is erased, cloned and finished before the next is
  // touched. The size warning appears for the smaller target and not for the larger one.
  EXPECT_EQ(Log(), (std::vector<std::string>{
                       "クローン先 [ディスク1] を消去しています...",
                       "ディスク 0 から ディスク 1 へクローンを開始します。",
                       "ディスク 0 から ディスク 1 へのクローンが完了しました。",
                       "クローン先 [ディスク2] を消去しています...",
                       "ディスク 0 から ディスク 2 へクローンを開始します。",
                       "クローン先 [ディスク2] の方がサイズが小さいため、",
                       "そのサイズ分までクローンを行います。",
                       "ディスク 0 から ディスク 2 へのクローンが完了しました。",
                   }));
  // The counters describe the last target of the run. For 3 MiB that is 6144 sectors, so the last
  // index is 6143.
  EXPECT_EQ(job.lastSector, 3 * kMiB / 512 - 1);
  EXPECT_EQ(job.currentSector, job.lastSector.load());
}

TEST_F(Clone, TargetThatCannotBeOpenedIsSkipped) {
  const int t1 = AddTarget(4 * kMiB, 0x20);
  const int t2 = AddTarget(4 * kMiB, 0x30);
  const int t3 = AddTarget(4 * kMiB, 0x40);
  Start({t1, t2, t3});
  // The image goes away after Start, so the disk is still in the job's table and the failure comes
  // when the worker opens it.
  fs::remove(m.image(t2));
  CloneDiskToDisk(&job);
  // The others are cloned, but a run that left a target out is no finished clone.
  EXPECT_EQ(job.result, kCloneError);
  EXPECT_EQ(log.Cause(), "クローン先 [ディスク2] にアクセスできません。クローンをスキップします。");
  EXPECT_EQ(read_bytes(m.image(t1), 0, 4 * kMiB), source);
  EXPECT_EQ(read_bytes(m.image(t3), 0, 4 * kMiB), source);
  EXPECT_EQ(Log()[3], "クローン先 [ディスク2] にアクセスできません。クローンをスキップします。");
}

TEST_F(Clone, SourceAmongTheTargetsIsRefused) {
  const int t1 = AddTarget(4 * kMiB, 0x20);
  // The valid target comes first on purpose. A check made target by target would already have
  // overwritten it before reaching disk 0.
  Start({t1, 0});
  const auto before = read_bytes(m.image(t1), 0, 4 * kMiB);
  CloneDiskToDisk(&job);
  EXPECT_EQ(job.result, kCloneError);
  ExpectSourceUntouched();
  EXPECT_EQ(read_bytes(m.image(t1), 0, 4 * kMiB), before) << "nothing is written before the check";
  EXPECT_EQ(
      Log(),
      std::vector<std::string>{
          "クローン元とクローン先で同じハードディスクが選択されています。クローンを中断します。"});
}

TEST_F(Clone, CancelLeavesAZeroSectorZeroAndNoLaterTarget) {
  const int t1 = AddTarget(4 * kMiB, 0x20);
  const int t2 = AddTarget(4 * kMiB, 0x30);
  Start({t1, t2});
  const auto before1 = read_bytes(m.image(t1), 0, 4 * kMiB);
  const auto before2 = read_bytes(m.image(t2), 0, 4 * kMiB);
  // Set after Start, which resets the job. The request is pending from the beginning, yet sector 0
  // of the first target is cleared before the worker stops, so a half-made clone shows no
  // partition table.
  job.cancelRequest = 1;
  CloneDiskToDisk(&job);
  EXPECT_EQ(job.result, kCloneCancelled);
  const auto after1 = read_bytes(m.image(t1), 0, 4 * kMiB);
  EXPECT_EQ(std::vector<uint8_t>(after1.begin(), after1.begin() + 512),
            std::vector<uint8_t>(512, 0));
  EXPECT_TRUE(std::equal(after1.begin() + 512, after1.end(), before1.begin() + 512));
  EXPECT_EQ(read_bytes(m.image(t2), 0, 4 * kMiB), before2);
}

TEST_F(Clone, ReadErrorsAskOnceThenAreOnlyLogged) {
  // Both ends of a fault range count, so three sectors are bad: 300, 700 and 701. The comparisons
  // at the end leave out exactly these three.
  m.disk(0).faults = {{plat::Fault::Op::Read, 300, 300, plat::kCrc},
                      {plat::Fault::Op::Read, 700, 701, plat::kCrc}};
  const int t1 = AddTarget(4 * kMiB, 0x20);
  Start({t1});
  errorOption = 1;
  // One Yes has to be enough for all three bad sectors. A second question would be recorded and
  // make the count below 2.
  Answers answers({Answer::Yes});
  CloneDiskToDisk(&job);
  EXPECT_EQ(job.result, kCloneFinished) << "unreadable source sectors do not break the copy";
  EXPECT_EQ(errorOption, 0) << "Yes switches the questions off beyond this run";
  EXPECT_EQ(answers.texts().size(), 1u);
  const auto log = Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "セクター読み込みエラー : 300"), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), "セクター読み込みエラー : 701"), 1);
  // Every readable sector arrived, also the rest of the blocks that held the bad ones.
  const auto after = read_bytes(m.image(t1), 0, 4 * kMiB);
  EXPECT_TRUE(
      std::equal(after.begin() + 301 * 512, after.begin() + 700 * 512, source.begin() + 301 * 512));
  EXPECT_TRUE(std::equal(after.begin() + 702 * 512, after.end(), source.begin() + 702 * 512));
  EXPECT_TRUE(std::equal(after.begin(), after.begin() + 300 * 512, source.begin()));
}

TEST_F(Clone, NoToTheErrorQuestionEndsTheRun) {
  m.disk(0).faults = {{plat::Fault::Op::Read, 300, 300, plat::kCrc}};
  const int t1 = AddTarget(4 * kMiB, 0x20);
  Start({t1});
  errorOption = 1;
  Answers answers({Answer::No});
  CloneDiskToDisk(&job);
  EXPECT_EQ(job.result, kCloneError);
  // No leaves the option on, so the next run asks again. The run ends at the error line, without
  // the line that reports completion.
  EXPECT_EQ(errorOption, 1);
  EXPECT_EQ(Log().back(), "セクター読み込みエラー : 300");
}

TEST_F(Clone, FailedWritesMakeTheRunFail) {
  const int t1 = AddTarget(4 * kMiB, 0x20);
  m.disk(t1).faults = {{plat::Fault::Op::Write, 500, 500, plat::kWriteFault}};
  Start({t1});
  CloneDiskToDisk(&job);
  EXPECT_EQ(job.result, kCloneError) << "a target that missed a block is no whole copy";
  const auto log = Log();
  // The log names the first sector of the failed block, not the faulty sector 500. The block runs
  // from 385 to 512, which is 128 sectors, and blocks are counted from sector 1: 1 + 3 * 128 =
  // 385.
  EXPECT_EQ(std::count(log.begin(), log.end(), "[ディスク 1] セクター書き込みエラー : 385"), 1);
  // The completion line is written even though a block failed, so job.result is what tells success
  // from failure, not the log's last line.
  EXPECT_EQ(log.back(), "ディスク 0 から ディスク 1 へのクローンが完了しました。");
  const auto after = read_bytes(m.image(t1), 0, 4 * kMiB);
  EXPECT_TRUE(std::equal(after.begin() + 513 * 512, after.end(), source.begin() + 513 * 512));
}

TEST_F(Clone, DiskToImageKeepsEveryOffset) {
  m.disk(0).faults = {{plat::Fault::Op::Read, 200, 200, plat::kCrc}};
  Start({});
  job.imagePath = (m.dir() / "source.dsk").string();
  CloneDiskToImage(&job);
  EXPECT_EQ(job.result, kCloneFinished);
  auto expected = source;
  // An unreadable sector becomes 512 zero bytes in the image. Leaving it out would move everything
  // after it to a wrong offset.
  std::fill(expected.begin() + 200 * 512, expected.begin() + 201 * 512, 0);
  // Asks for 1 MiB more than the source holds, so that an image longer than the disk fails the
  // comparison as well.
  EXPECT_EQ(read_bytes(job.imagePath, 0, 5 * kMiB), expected);
  auto cmp = fixture::run_tool(
      {"cmp", "-n", std::to_string(200 * 512), job.imagePath, m.image(0).string()});
  EXPECT_EQ(cmp.status, 0) << cmp.output;
  EXPECT_EQ(Log().front(), "ディスク 0 から [" + job.imagePath + "] へクローンを開始します。");

  EXPECT_FALSE(fs::exists(job.imagePath + ".part"));

  // Cancelled: no file that looks complete, and the image already under the name stays.
  const std::string second = (m.dir() / "cancelled.dsk").string();
  std::ofstream(second) << "an older image";
  // The same job is used again without Start, so the finished result of the first run is set back
  // by hand.
  job.result = kCloneRunning;
  job.imagePath = second;
  job.cancelRequest = 1;
  CloneDiskToImage(&job);
  EXPECT_EQ(job.result, kCloneCancelled);
  std::ifstream older(second);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(older), {}), "an older image");
  EXPECT_FALSE(fs::exists(second + ".part"));
}

// A run stopped at a read error (the user says No to going on), or one that could not read
// sector 0, ends as an error and leaves no image behind.
TEST_F(Clone, DiskToImageStoppedOrWithoutSectorZeroLeavesNoImage) {
  // Sector 300 stops the run through the user's No. Sector 0 ends it as an error even with the
  // questions off, since askOnError is 0 there.
  const struct {
    uint64_t badSector;
    int32_t askOnError;
  } cases[] = {{300, 1}, {0, 0}};
  for (const auto &c : cases) {
    m.disk(0).faults = {{plat::Fault::Op::Read, c.badSector, c.badSector, plat::kCrc}};
    // Each round needs a fresh job, because the round before left its error result and image path
    // in it.
    Start({});
    errorOption = c.askOnError;
    Answers answers({Answer::No});
    job.imagePath = (m.dir() / ("bad" + std::to_string(c.badSector) + ".dsk")).string();
    CloneDiskToImage(&job);
    EXPECT_EQ(job.result, kCloneError) << c.badSector;
    EXPECT_FALSE(fs::exists(job.imagePath)) << c.badSector;
    EXPECT_FALSE(fs::exists(job.imagePath + ".part")) << c.badSector;
  }
}

TEST_F(Clone, ImageOnTheSourceDiskIsRefused) {
  // S: is partition 1 of disk 0, so the image would be written onto the disk being read. The log
  // holds the two refusal lines and nothing about a start.
  m.volume('S', 0, 1);
  Start({});
  job.imagePath = "S:\\backup.dsk";
  CloneDiskToImage(&job);
  EXPECT_EQ(job.result, kCloneError);
  EXPECT_EQ(Log(), (std::vector<std::string>{
                       "イメージファイルの保存先に、",
                       "クローン元ディスク内にあるドライブ(S:)が選択されています。"}));
  ExpectSourceUntouched();
}

TEST_F(Clone, ImageToDisks) {
  const int t1 = AddTarget(4 * kMiB, 0x20);
  const int t2 = AddTarget(1 * kMiB, 0x30);
  Start({t1, t2});
  // An image of 2 MiB and 100 bytes: the trailing part sector is never written.
  const fs::path image = m.dir() / "in.dsk";
  // The 100 extra bytes leave 4096 whole sectors to write. The first target must still have its
  // own data from byte 2 MiB on.
  auto bytes = pattern(2 * kMiB + 100, 0x55);
  std::ofstream(image, std::ios::binary)
      .write(reinterpret_cast<const char *>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  const auto before1 = read_bytes(m.image(t1), 0, 4 * kMiB);
  job.imagePath = image.string();
  CloneImageToDisk(&job);

  EXPECT_EQ(job.result, kCloneFinished);
  const auto after1 = read_bytes(m.image(t1), 0, 4 * kMiB);
  EXPECT_TRUE(std::equal(after1.begin(), after1.begin() + 2 * kMiB, bytes.begin()));
  EXPECT_TRUE(std::equal(after1.begin() + 2 * kMiB, after1.end(), before1.begin() + 2 * kMiB));
  EXPECT_EQ(read_bytes(m.image(t2), 0, kMiB),
            std::vector<uint8_t>(bytes.begin(), bytes.begin() + kMiB));
  const auto log = Log();
  EXPECT_EQ(log[1], "[" + image.string() + "] から ディスク 1 へクローンを開始します。");
  EXPECT_EQ(std::count(log.begin(), log.end(), "クローン先 [ディスク2] の方がサイズが小さいため、"),
            1);
  // With an image as source the value is the sector count, 2048 for the 1 MiB target. The disk to
  // disk test expects the last index instead.
  EXPECT_EQ(job.lastSector, kMiB / 512);
  ExpectSourceUntouched();
}

TEST_F(Clone, ImageOnATargetIsRefused) {
  const int t1 = AddTarget(4 * kMiB, 0x20);
  // T: lies on the target itself, so erasing that disk would destroy the image before it was read.
  // The unchanged bytes show that the refusal comes before the erasing.
  m.volume('T', t1, 1);
  Start({t1});
  const auto before = read_bytes(m.image(t1), 0, 4 * kMiB);
  job.imagePath = "T:\\image.dsk";
  CloneImageToDisk(&job);
  EXPECT_EQ(job.result, kCloneError);
  EXPECT_EQ(read_bytes(m.image(t1), 0, 4 * kMiB), before);
}

TEST_F(Clone, MissingImage) {
  const int t1 = AddTarget(4 * kMiB, 0x20);
  Start({t1});
  job.imagePath = (m.dir() / "none.dsk").string();
  CloneImageToDisk(&job);
  EXPECT_EQ(job.result, kCloneError);
  // This is the whole log: a missing image stops the run before the target is mentioned or erased.
  EXPECT_EQ(Log(), std::vector<std::string>{"クローン元 [" + job.imagePath +
                                            "] にアクセスできません。クローンを中断します。(1)"});
}

TEST(CloneLog, AppendsLines) {
  CloneLog log;
  std::string seen;
  log.SetObserver([&](const std::string &text) { seen = text; });
  AppendLogLine("a", &log);
  AppendLogLine("b", &log);
  // The separator goes between lines and not after the last one.
  EXPECT_EQ(log.Text(), "a\r\nb");
  // The observer gets the whole text each time, not just the added line, so it can replace what it
  // shows.
  EXPECT_EQ(seen, "a\r\nb");
  // A null log is accepted, so callers without a log need no check of their own.
  AppendLogLine("c", nullptr);
}

} // namespace
