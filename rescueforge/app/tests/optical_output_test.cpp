// Disc output on test machines whose recorders are image files: a write and its read-back, a
// disc that differs from the image or cannot be read, a disc that is not blank (also with no
// answer left), the read-back's question after ten failures, and a declined read-back. On the
// host the read-back reads the device the disc library names for the drive (a file-backed drive
// under the test guard).
#include <fstream>

#include <gtest/gtest.h>

#include "libs/opticalwriter/opticalwriter.h"
#include "platform/clock.h"
#include "platform/prompt.h"
#include "rescueforge/app/boot_media_settings.h"
#include "rescueforge/app/build_report.h"
#include "rescueforge/app/build_worker.h"
#include "rescueforge/app/main_sheet.h"
#include "rescueforge/app/optical_output.h"
#include "rescueforge/app/pe_maker_log.h"
#include "rescueforge/app/tests/rf_media.h"
#include "rescueforge/app/tests/rf_test_machine.h"
#include "testing/disk_image.h"
#include "testing/on_host.h"

namespace {

namespace fs = std::filesystem;

class RfOpticalTest : public rftest::RfMachineTest {
protected:
  void SetUp() override {
    UseMachine(R"({"time_scale": 0, "recorders": [
        {"image": "disc-e.iso", "letter": "E", "vendor": "DUPLORA", "product": "DVDRW X1"}]})");
    iso_ = dir_ / "起動 image.iso";          // UTF-8 and a blank in the name: paths stay whole
    std::string data(2048 * 40 + 300, '\0'); // not a multiple of 512: whole blocks are compared
    for (size_t i = 0; i < data.size(); ++i)
      data[i] = static_cast<char>(i * 7);
    std::ofstream(iso_, std::ios::binary) << data;
    g_bImapiReady = Imapi_Init();
    ASSERT_EQ(g_bImapiReady.load(), 1);
    g_bVerifyDeclined = 0;
  }
  void TearDown() override {
    Imapi_unInit();
    g_bImapiReady = 0;
    g_bVerifyDeclined = 0;
    RfMachineTest::TearDown();
  }
  // A built media folder with its El Torito boot files.
  void MakeBuiltMedia(MediaSource &media) {
    ASSERT_TRUE(rftest::MakeMediaFolder(dir_ / "media"));
    ASSERT_TRUE(rftest::MakeBootFiles(dir_ / "fw"));
    media.mediaFolder = (dir_ / "media").string();
    media.biosBootFile = (dir_ / "fw/etfsboot.com").string();
    media.uefiBootFile = (dir_ / "fw/efisys.bin").string();
    media.volumeLabel = "P10X64";
  }
  fs::path iso_;
};

// The step texts a build reports, one a line.
struct StepLines : BuildReportSink {
  std::string text;
  void StepText(const std::string &line, bool) override { text += line + "\n"; }
  void StagePosition(int, int) override {}
};

TEST_F(RfOpticalTest, WrittenDiscReadsBackEqualAndStaysUnchanged) {
  ASSERT_EQ(BurnIsoToDisc("E:\\", iso_.string()), 1);
  EXPECT_EQ(g_nIsoBlocks.load(), fs::file_size(iso_) / 512);
  const std::string disc = rftest::FileSha256(dir_ / "disc-e.iso");
  EXPECT_EQ(VerifyDiscWithIso("E:\\", iso_.string()), 1);
  EXPECT_EQ(rftest::FileSha256(dir_ / "disc-e.iso"), disc); // read through a read-only open
}

// Ejecting: letter 0 does nothing; a letter that is no optical drive says so and logs the open
// error; the recorder's tray opens (no medium is seen any more), also with the disc library not
// started by the caller.
TEST_F(RfOpticalTest, EjectDriveOpensTheRecordersTray) {
  GetPEMakerLog().Open(dir_ / "log", "rf.txt");
  EXPECT_EQ(EjectDrive(0), 0);
  EXPECT_TRUE(plat::recorded().empty());
  EXPECT_EQ(EjectDrive('Q'), 0);
  EXPECT_TRUE(Asked("Q ドライブが見つかりませんでした。\nトレイをオープンできません。"));
  GetPEMakerLog().Flush();
  std::ifstream log(dir_ / "log" / "rf.txt");
  const std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(text.find("Q: のオープンエラー("), std::string::npos) << text;

  uint64_t freeBytes = 0, totalBytes = 0;
  int blank = 0;
  ASSERT_EQ(Imapi_GetDiskInfo(u'E', &freeBytes, &totalBytes, &blank), 1) << "a medium is in";
  for (int ready : {1, 0}) {
    SCOPED_TRACE(ready ? "library started" : "library not started");
    Imapi_MoveMedium(u'E', 0);
    if (!ready) {
      Imapi_unInit();
      g_bImapiReady = 0;
    }
    EXPECT_EQ(EjectDrive('e'), 1);
    if (!ready)
      g_bImapiReady = Imapi_Init();
    EXPECT_NE(Imapi_GetDiskInfo(u'E', &freeBytes, &totalBytes, &blank), 1) << "the tray is open";
  }
}

// A whole run that writes an existing image to the disc ends with the disc ejected.
TEST_F(RfOpticalTest, ADiscBuildEjectsTheDiscAtItsEnd) {
  GetBootMediaSettings().CDRDataChk = 0;
  GetMainPage() = MainPageRecord{};
  GetMainPage().method = kMethodExistingIso;
  GetMainPage().useExistingIso = 1;
  GetMainPage().existingIsoCopy = iso_.string();
  CMainSheet job;
  job.Initialise(dir_.string());
  job.opticalOutput = 1;
  job.targetRoot = "E:\\";
  bool ended = false;
  EXPECT_EQ(RunBootMediaBuild(job, [&ended] { ended = true; }), 1);
  EXPECT_TRUE(ended);
  uint64_t freeBytes = 0, totalBytes = 0;
  int blank = 0;
  EXPECT_NE(Imapi_GetDiskInfo(u'E', &freeBytes, &totalBytes, &blank), 1) << "the tray is open";
  Imapi_MoveMedium(u'E', 0);
  GetMainPage() = MainPageRecord{};
}

// The hand-over of a built media folder: with AddBootHbi the media first get a boot image of
// themselves as BootImage/boot.hbi (no ISO left behind where it was made), and the output's
// steps are told for an ISO-file and for a disc target.
TEST_F(RfOpticalTest, BuiltMediaCarryTheirBootImageAndTellTheirSteps) {
  if (!fixture::have_tool("xorriso"))
    GTEST_SKIP() << "xorriso is needed";
  StepLines steps;
  SetBuildReportSink(&steps);
  MediaSource media;
  ASSERT_NO_FATAL_FAILURE(MakeBuiltMedia(media));
  GetBootMediaSettings().AddBootHbi = 1;
  GetBootMediaSettings().CDRDataChk = 0;
  GetMainPage() = MainPageRecord{};
  GetMainPage().method = kMethodKit;
  GetMainPage().isoOutput = 1;
  GetMainPage().kitRoot = (dir_ / "out.iso").string();
  CMainSheet job;
  job.Initialise(dir_.string());
  ASSERT_EQ(WriteMediaOutput(job, media), 1) << steps.text;
  EXPECT_EQ(steps.text, "起動用イメージ(boot.hbi)を追加します。\n"
                        "ISOイメージファイルを作成中...\n"
                        "ISOファイルの作成が完了しました。\n"
                        "ISOイメージファイルを作成しました。\n"
                        "起動用メディアの作成を終了しました。\n");
  EXPECT_TRUE(fs::exists(dir_ / "media/BootImage/boot.hbi"));
  EXPECT_FALSE(fs::exists(job.isoFilePath)) << "the image made for the copy is gone";
  const auto listed = fixture::run_tool(
      {"xorriso", "-indev", (dir_ / "out.iso").string(), "-find", "/BootImage", "-name", "*"});
  EXPECT_NE(listed.output.find("boot.hbi"), std::string::npos) << listed.output;

  // A disc target: its own steps, the burn's result and no closing step of its own.
  steps.text.clear();
  GetBootMediaSettings().AddBootHbi = 0;
  GetMainPage().isoOutput = 0;
  job.opticalOutput = 1;
  job.targetRoot = "E:\\";
  ASSERT_EQ(WriteMediaOutput(job, media), 1) << steps.text;
  EXPECT_NE(
      steps.text.find("ISOファイルの作成が完了しました。\nメディアで起動メディアを構築します。\n"),
      std::string::npos)
      << steps.text;
  EXPECT_NE(steps.text.find("Windows PE 起動用メディアの作成が完了しました。\n"
                            "メディアで起動メディアを構築しました。\n"),
            std::string::npos)
      << steps.text;
  EXPECT_EQ(steps.text.find("起動用メディアの作成を終了しました。"), std::string::npos);
  SetBuildReportSink(nullptr);
  GetMainPage() = MainPageRecord{};
}

// The recovery method's media got their copy of themselves while they were built: the
// hand-over makes no second one.
TEST_F(RfOpticalTest, TheRecoveryMethodsMediaGetNoSecondBootImage) {
  if (!fixture::have_tool("xorriso"))
    GTEST_SKIP() << "xorriso is needed";
  StepLines steps;
  SetBuildReportSink(&steps);
  MediaSource media;
  ASSERT_NO_FATAL_FAILURE(MakeBuiltMedia(media));
  GetBootMediaSettings().AddBootHbi = 1;
  GetMainPage() = MainPageRecord{};
  GetMainPage().method = kMethodRecovery;
  GetMainPage().isoOutput = 1;
  GetMainPage().kitRoot = (dir_ / "out.iso").string();
  CMainSheet job;
  job.Initialise(dir_.string());
  ASSERT_EQ(WriteMediaOutput(job, media), 1) << steps.text;
  EXPECT_EQ(steps.text, "ISOイメージファイルを作成中...\n"
                        "ISOファイルの作成が完了しました。\n"
                        "ISOイメージファイルを作成しました。\n"
                        "起動用メディアの作成を終了しました。\n");
  EXPECT_FALSE(fs::exists(dir_ / "media/BootImage"));
  GetBootMediaSettings().AddBootHbi = 0;
  SetBuildReportSink(nullptr);
  GetMainPage() = MainPageRecord{};
}

TEST_F(RfOpticalTest, DifferenceIsFound) {
  ASSERT_EQ(BurnIsoToDisc("e:\\", iso_.string()), 1);
  {
    std::fstream disc(dir_ / "disc-e.iso", std::ios::binary | std::ios::in | std::ios::out);
    disc.seekp(5000);
    disc.put('!');
  }
  EXPECT_EQ(VerifyDiscWithIso("E:\\", iso_.string()), 0);
  EXPECT_TRUE(Asked("差異を検出しました"));
}

// A disc shorter than the image cannot be read to its end: the read-back fails with the disc's
// read error, never with success or the hard disk's.
TEST_F(RfOpticalTest, DiscThatCannotBeReadFails) {
  ASSERT_EQ(BurnIsoToDisc("E:\\", iso_.string()), 1);
  fs::resize_file(dir_ / "disc-e.iso", 4096);
  EXPECT_EQ(VerifyDiscWithIso("E:\\", iso_.string()), 0);
  EXPECT_TRUE(Asked("CD/DVDに保存されたファイルの読み込みに失敗しました。"));
  EXPECT_FALSE(Asked("ハードディスクのリードエラー"));
}

// More than ten failures in a row ask question 87 (Yes tries again after closing the tray, No
// ends the read-back as declined with the tray open), both while the drive does not answer
// its queries (no disc: 2000 ms apart, 15000 ms after Yes) and while the disc cannot be opened
// (no image yet: 3000 ms apart). The machine's clock counts the waits.
TEST_F(RfOpticalTest, TenFailuresAskWhetherToGoOn) {
  UseMachine(R"({"time_scale": 0, "recorders": [
      {"image": "disc-e.iso", "letter": "E", "product": "DVDRW X1", "medium": false},
      {"image": "never-written.iso", "letter": "F", "product": "DVDRW X2"}]})");
  Imapi_unInit();
  g_bImapiReady = Imapi_Init();
  ASSERT_EQ(g_bImapiReady.load(), 1);
  std::ofstream(iso_, std::ios::binary) << std::string(2048 * 4, 'i');
  g_nIsoBlocks = 16;
  struct Case {
    const char *drive;
    uint64_t waitedMs; // 3000 before the first query, then the waits between failures
  };
  const Case cases[] = {{"E:\\", 3000 + 10 * 2000 + 15000 + 10 * 2000},
                        {"F:\\", 3000 + 10 * 3000 + 10 * 3000}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.drive);
    Answers(R"([{"match": "10回以上失敗しました", "answer": "yes"}])");
    fs::remove(dir_ / "answers.state");
    plat::clear_recorded();
    g_bVerifyDeclined = 0;
    const uint64_t start = plat::tick_count_ms();
    EXPECT_EQ(VerifyDiscWithIso(c.drive, iso_.string()), 0);
    const uint64_t waited = plat::tick_count_ms() - start;
    EXPECT_GE(waited, c.waitedMs);
    EXPECT_LT(waited, c.waitedMs + 1000) << "one failure more or less";
    EXPECT_EQ(g_bVerifyDeclined.load(), 1);
    ASSERT_EQ(plat::recorded().size(), 2u);
    EXPECT_EQ(plat::recorded()[0].answer, plat::Answer::Yes);
    EXPECT_EQ(plat::recorded()[1].answer, plat::Answer::No);
    EXPECT_NE(plat::recorded()[1].question.text.find("CDR/DVDR読み取り検査で10回以上失敗しました"),
              std::string::npos);
  }
  int blank = 0;
  EXPECT_EQ(Imapi_GetMediaIsBlank(u'F', &blank), 0) << "the declined drive's tray is open";
}

TEST_F(RfOpticalTest, DiscThatIsNotBlankAsksForAnotherAndCancelStops) {
  ASSERT_EQ(BurnIsoToDisc("E:\\", iso_.string()), 1);
  Answers(R"([{"match": "空のメディアを挿入してください", "answer": "cancel"}])");
  EXPECT_EQ(BurnIsoToDisc("E:\\", iso_.string()), 0);
  EXPECT_TRUE(Asked("空のメディアを挿入してください"));
}

// With no answer left in the script the question's default ends the write: a missing blank
// disc never keeps the build asking.
TEST_F(RfOpticalTest, MissingBlankDiscWithNoAnswerLeftEndsTheWrite) {
  ASSERT_EQ(BurnIsoToDisc("E:\\", iso_.string()), 1);
  const std::string written = rftest::FileSha256(dir_ / "disc-e.iso");
  Answers(R"([{"match": "空のメディアを挿入してください", "answer": "ok"}])");
  EXPECT_EQ(BurnIsoToDisc("E:\\", iso_.string()), 0);
  int asked = 0;
  for (const auto &r : plat::recorded()) {
    if (r.question.text.find("空のメディアを挿入してください") == std::string::npos)
      continue;
    ++asked;
    // The scripted OK goes round once more; then the default answers and ends it.
    EXPECT_EQ(r.by, asked == 1 ? plat::AnsweredBy::Script : plat::AnsweredBy::Default);
    EXPECT_EQ(r.answer, asked == 1 ? plat::Answer::Ok : plat::Answer::Cancel);
  }
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(rftest::FileSha256(dir_ / "disc-e.iso"), written);
}

// Before a disc build the drive must hold a blank disc: a blank one passes without a question;
// a written one is asked about after six tries (Retry asks again) and ends on Cancel, the
// default when the script has no answer left.
TEST_F(RfOpticalTest, ABuildWaitsForABlankDisc) {
  EXPECT_EQ(WaitForBlankMedium("E:\\"), 1);
  EXPECT_FALSE(Asked("空のメディアを挿入してください"));
  ASSERT_EQ(BurnIsoToDisc("E:\\", iso_.string()), 1);
  struct Row {
    const char *script;
    int questions;
  };
  const Row rows[] = {{"[]", 1},
                      {R"([{"match": "空のメディア", "answer": "retry"}])", 2},
                      {R"([{"match": "空のメディア", "answer": "cancel"}])", 1}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.script);
    Answers(row.script);
    fs::remove(dir_ / "answers.state");
    plat::clear_recorded();
    EXPECT_EQ(WaitForBlankMedium("E:\\"), 0);
    ASSERT_EQ(plat::recorded().size(), static_cast<size_t>(row.questions));
    for (const auto &r : plat::recorded())
      EXPECT_EQ(r.question.text, "空のメディアを挿入してください。");
    EXPECT_EQ(plat::recorded().back().answer, plat::Answer::Cancel);
  }
}

// A declined read-back stops every later one before its first block, also one with no block
// to compare.
TEST_F(RfOpticalTest, DeclinedReadBackStopsLaterOnes) {
  ASSERT_EQ(BurnIsoToDisc("E:\\", iso_.string()), 1);
  for (uint64_t blocks : {fs::file_size(iso_) / 512, uint64_t{0}}) {
    SCOPED_TRACE(blocks);
    g_nIsoBlocks = blocks;
    g_bVerifyDeclined = 1;
    EXPECT_EQ(VerifyDiscWithIso("E:\\", iso_.string()), 0);
    EXPECT_FALSE(Asked("差異を検出しました"));
  }
}

// On the host the drive's disc is the device the disc library names for its letter (here a
// file-backed drive, D, under the test guard): the read-back reads it, finds an equal disc
// equal, a changed one different and a short one unreadable, and never writes to it.
TEST(RfOpticalHostTest, ReadBackReadsTheDriveTheLibraryNames) {
  const fs::path dir = fixture::fresh_dir("rf_optical_host");
  const fs::path drive = dir / "drive.bin", iso = dir / "image.iso";
  std::ofstream(drive, std::ios::binary).flush();
  std::string data(2048 * 40, '\0');
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>(i * 7 + i / 4096);
  std::ofstream(iso, std::ios::binary) << data;
  fixture::OnHost host("none", drive.string());
  g_bImapiReady = Imapi_Init();
  ASSERT_EQ(g_bImapiReady.load(), 1);
  g_bVerifyDeclined = 0;
  ASSERT_EQ(BurnIsoToDisc("D:\\", iso.string()), 1);
  std::string written;
  {
    std::ifstream in(drive, std::ios::binary);
    written.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GE(written.size(), data.size());
  ASSERT_EQ(written.substr(0, data.size()), data) << "the burn wrote the drive's file";

  struct Case {
    const char *name;
    int64_t flip;  // byte of the disc to change, -1: none
    int64_t cutTo; // length to cut the disc to, -1: none
    int result;
    const char *text; // the message shown, null: none
  };
  const Case cases[] = {
      {"equal", -1, -1, 1, nullptr},
      {"differs", 70000, -1, 0, "ファイルの検査で差異を検出しました。"},
      {"short", -1, 2048 * 20, 0, "CD/DVDに保存されたファイルの読み込みに失敗しました。"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string disc = written;
    if (c.flip >= 0)
      disc[static_cast<size_t>(c.flip)] ^= 0x5A;
    if (c.cutTo >= 0)
      disc.resize(static_cast<size_t>(c.cutTo));
    std::ofstream(drive, std::ios::binary | std::ios::trunc) << disc;
    const std::string before = rftest::FileSha256(drive);
    plat::clear_recorded();
    EXPECT_EQ(VerifyDiscWithIso("D:\\", iso.string()), c.result);
    std::string shown;
    for (const auto &r : plat::recorded())
      shown += r.question.text + "\n";
    if (c.text)
      EXPECT_NE(shown.find(c.text), std::string::npos) << shown;
    else
      EXPECT_TRUE(shown.empty()) << shown;
    EXPECT_EQ(rftest::FileSha256(drive), before) << "read only";
  }
  Imapi_unInit();
  g_bImapiReady = 0;
}

} // namespace
