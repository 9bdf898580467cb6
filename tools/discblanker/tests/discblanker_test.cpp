// DiscBlanker on test machines whose recorders are image files: the drive choice, a quick and
// a full erase driven through the windows (the question first, the disc empty afterwards), a
// refused question that leaves the disc alone, what progress reports show, and the pictures.
#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QRadioButton>
#include <QTest>
#include <fstream>

#include <gtest/gtest.h>

#include "duplora/app/ui/window_shots.h"
#include "libs/opticalwriter/opticalwriter.h"
#include "platform/machine.h"
#include "platform/prompt.h"
#include "platform/sync.h"
#include "testing/disk_image.h"
#include "testing/questions.h"
#include "tools/discblanker/discblanker_dlg.h"
#include "tools/discblanker/discblanker_model.h"

namespace {

namespace fs = std::filesystem;

// Recorder E holds a written rewritable disc, F has an empty tray.
class DiscBlankerTest : public ::testing::Test {
protected:
  // Runs once before the first test of the suite, since widgets need a running application object.
  static void SetUpTestSuite() { fixture::start_offscreen_ui(); }

  // Gives each test its own directory, named after the test, with a freshly written disc in E, so
  // no test sees the erase of another.
  void SetUp() override {
    dir_ = fixture::fresh_dir(std::string("db_") +
                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The three recorders cover the three outcomes: E can be erased, F fails the media query, and
    // G answers the query but refuses the erase.
    std::ofstream(dir_ / "machine.json") << R"({"time_scale": 0, "recorders": [
        {"image": "disc-e.iso", "letter": "E", "vendor": "DUPLORA", "product": "DVDRW X1",
         "revision": "1.00"},
        {"image": "disc-f.iso", "letter": "F", "product": "EMPTY TRAY", "medium": false},
        {"image": "pressed.iso", "letter": "G", "product": "ROM DRIVE", "read_only": true}]})";
    std::ofstream(dir_ / "pressed.iso", std::ios::binary) << std::string(2048 * 20, 'p');
    std::ofstream(dir_ / "data.bin", std::ios::binary) << std::string(300000, 'x');
    ::setenv("DUPLORA_MACHINE", dir_.c_str(), 1);
    // DUPLORA_MACHINE is set before the reset and before Imapi_Init, so the library comes up with
    // this test's recorders.
    plat::reset_machine();
    plat::clear_recorded();
    ASSERT_EQ(Imapi_Init(), 1);
    // Writes the disc through the library itself, then shuts it down so that the dialog under test
    // does its own initialisation.
    ASSERT_EQ(Imapi_Burn(u'E', (dir_ / "data.bin").c_str()), 1);
    Imapi_unInit();
    disc_ = dir_ / "disc-e.iso";
    // A blank disc is an empty image file. Without this check, a burn that wrote nothing would let
    // the later size 0 pass as a successful erase.
    ASSERT_GT(fs::file_size(disc_), 0u);
  }
  // Also shuts the library down for tests that made a CDeviceInfo but no CDiscBlankerDlg, or that
  // stopped at a failed assertion.
  void TearDown() override {
    Imapi_unInit();
    ::unsetenv("DUPLORA_MACHINE");
    plat::reset_machine();
  }
  // Scripts the replies to questions by a part of their text. A test that never calls this gets
  // the default answer of each question.
  void Answers(const std::string &json) { std::ofstream(dir_ / "answers.json") << json; }

  fs::path dir_, disc_;
};

TEST_F(DiscBlankerTest, QuickEraseAsksNamingTheDriveThenEmptiesTheDisc) {
  Answers(R"([{"match": "消去を開始してよろしいですか", "answer": "yes"},
              {"match": "続けて別のメディア", "answer": "no"}])");
  CDeviceInfo drives;
  auto *combo = drives.findChild<QComboBox *>("1003");
  // All three recorders are listed, the empty tray too: the medium is looked at only when OK is
  // pressed.
  ASSERT_EQ(combo->count(), 3);
  EXPECT_NE(combo->itemText(0).toStdString().find("(E:)"), std::string::npos);
  auto shot = fixture::grab_window(drives, "discblanker_drive_choice", {"1003", "1", "2"},
                                   {"消去するメディアが入っているドライブを選択してください"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
  // Calls the slot directly in place of a click. The constructor has selected the first item,
  // which is E.
  drives.OnSelectDrive();
  ASSERT_EQ(drives.result(), QDialog::Accepted);
  ASSERT_EQ(drives.DriveLetter(), u'E');

  CDiscBlankerDlg method(drives.DriveLetter());
  EXPECT_TRUE(method.findChild<QRadioButton *>("1002")->isChecked()) << "quick is the default";
  shot = fixture::grab_window(method, "discblanker_method", {"1001", "1002", "1"},
                              {"消去方法を選択してください"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
  // Returns only after the erase, because the progress window runs its own event loop inside this
  // call. The checks below therefore see the finished disc.
  method.OnStartErase();
  EXPECT_TRUE(fixture::asked("ドライブ E: のメディアを高速消去します。"));
  EXPECT_TRUE(fixture::asked("続けて別のメディアを消去しますか？"));
  EXPECT_FALSE(fixture::asked("エラーが発生したため"));
  EXPECT_EQ(fs::file_size(disc_), 0u);
  EXPECT_EQ(method.result(), QDialog::Accepted) << "No to another disc ends the method window";
}

TEST_F(DiscBlankerTest, NoLeavesTheDiscAndAnEmptyTrayIsNotAccepted) {
  const auto before = fs::file_size(disc_);
  CDeviceInfo drives;
  auto *combo = drives.findChild<QComboBox *>("1003");
  // Index 1 is recorder F, whose tray is empty.
  combo->setCurrentIndex(1);
  drives.OnSelectDrive();
  EXPECT_TRUE(fixture::asked("メディアを認識できませんでした。"));
  // The letter is stored only after a successful media query, so a refused drive leaves it at 0.
  EXPECT_EQ(drives.DriveLetter(), 0);

  CDiscBlankerDlg method(u'E');
  // Checking one radio button clears the other one in the same group box, so quick is off from
  // here.
  method.findChild<QRadioButton *>("1001")->setChecked(true);
  method.OnStartErase(); // the question takes its default, No
  EXPECT_TRUE(fixture::asked("ドライブ E: のメディアを完全消去します。"));
  EXPECT_FALSE(fixture::asked("続けて別のメディア"));
  // An unchanged size is enough here, as an erase would have left the file at 0 bytes.
  EXPECT_EQ(fs::file_size(disc_), before);
}

TEST_F(DiscBlankerTest, FullEraseShowsPercentAndTheWindowWaitsForItsWorker) {
  Answers(R"([{"match": "消去を開始してよろしいですか", "answer": "yes"},
              {"match": "続けて別のメディア", "answer": "no"}])");
  {
    // Must live before the method dialog asks for the medium, even though no drive is picked in
    // it.
    CDeviceInfo drives; // initialises the library
    CDiscBlankerDlg method(u'E');
    method.findChild<QRadioButton *>("1001")->setChecked(true);
    method.OnStartErase();
    EXPECT_EQ(fs::file_size(disc_), 0u);
  }
  // Start is never called on this window, so it has no worker and its contents can be checked
  // without a running erase.
  CDiscBlankering progress(u'E', true);
  progress.show();
  progress.close(); // no worker has ended yet: the window stays
  EXPECT_TRUE(progress.isVisible());
  // 30 × 100 / 120 gives 25, and the total of 120 becomes the maximum of the bar.
  progress.OnEraseProgress(30, 120);
  EXPECT_EQ(progress.findChild<QLabel *>("1008")->text().toStdString(), "25%");
  EXPECT_EQ(progress.findChild<QProgressBar *>("1007")->maximum(), 120);
  auto shot = fixture::grab_window(progress, "discblanker_full_erase", {"1007", "1008", "1009"},
                                   {"メディアの完全消去中", "この作業はキャンセルできません。"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
  CDiscBlankering quick(u'E', false);
  // The same report leaves a quick erase's window alone, because OnEraseProgress returns before it
  // works out a percentage.
  quick.OnEraseProgress(30, 120);
  EXPECT_EQ(quick.findChild<QLabel *>("1008")->text().toStdString(), "") << "quick: no percent";
  shot = fixture::grab_window(quick, "discblanker_quick_erase", {"1007", "1009"},
                              {"メディアの高速消去中"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
  // Hidden, not closed, since closeEvent keeps refusing while no worker has ended.
  progress.hide();
}

TEST_F(DiscBlankerTest, AFailedEraseSaysSoAndStillOffersTheNextDisc) {
  Answers(R"([{"match": "消去を開始してよろしいですか", "answer": "yes"},
              {"match": "続けて別のメディア", "answer": "yes"}])");
  CDeviceInfo drives;
  const auto pressed = fs::file_size(dir_ / "pressed.iso");
  // G passes the media query, so the question is asked and the failure comes from the erase
  // itself, on the worker thread.
  CDiscBlankerDlg method(u'G');
  method.OnStartErase();
  EXPECT_TRUE(fixture::asked("エラーが発生したため、メディアの消去ができませんでした。"));
  EXPECT_TRUE(fixture::asked("続けて別のメディアを消去しますか？"));
  // A dialog that was never accepted keeps its initial result, which is not Accepted.
  EXPECT_NE(method.result(), QDialog::Accepted) << "Yes keeps the method window for the next disc";
  EXPECT_EQ(fs::file_size(dir_ / "pressed.iso"), pressed);
}

TEST(DiscBlankerModel, DriveOfANameAndProgressReports) {
  struct {
    const char *name;
    // 0 stands for a name without a drive, either with no bracket at all or with an empty pair.
    char letter;
  } names[] = {{"DVDRW X1 (E:)", 'E'}, {"A (B) (G:)", 'G'}, {"NO DRIVE", 0}, {"X ()", 0}};
  for (const auto &n : names)
    EXPECT_EQ(DriveLetterOfDeviceName(n.name), n.letter) << n.name;
  // Carried through the calls below as the window's m_LastTotal would be: the first report sets it
  // to 40, so the second brings no new range.
  int32_t last = 0;
  auto view = EraseProgress(10, 40, last);
  EXPECT_EQ(view.percent, "25%");
  EXPECT_EQ(view.range, 40);
  EXPECT_EQ(EraseProgress(20, 40, last).range, std::nullopt) << "same total, same range";
  EXPECT_EQ(EraseProgress(50, 40, last).percent, "125%") << "a short estimate passes 100";
  // A total of 0 returns before the division and before lastTotal is touched.
  view = EraseProgress(5, 0, last);
  EXPECT_TRUE(view.percent.empty() && !view.range && !view.position) << "no estimate";
}

TEST_F(DiscBlankerTest, ASecondStartSaysOneIsRunning) {
  // Held by the test process, so the tool started below meets the lock as a second instance would.
  auto held = plat::NamedMutex::try_lock("DiscBlanker");
  ASSERT_TRUE(held.ok());
  auto run = fixture::run_tool({DUPLORA_DISCBLANKER_PATH, "-platform", "offscreen"});
  // Being refused is not an error to the caller: Run returns 0 after its message, so only the log
  // tells the two cases apart.
  EXPECT_EQ(run.status, 0) << run.output;
  std::ifstream log(dir_ / "run" / "prompts.log");
  std::stringstream all;
  all << log.rdbuf();
  EXPECT_NE(all.str().find("「DiscBlanker 」は、既に起動しています。"), std::string::npos)
      << all.str();
}

} // namespace
