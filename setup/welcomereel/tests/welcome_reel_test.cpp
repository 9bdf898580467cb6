// The slide show on a test machine: the logon test with its per-user switches, the ini file's
// values and errors, paging through the slides, the layout of double-size pictures and small
// screens, the stored choice, the program's logon start, and the pictures of the window.
#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <fstream>

#include <gtest/gtest.h>

#include "duplora/app/ui/window_shots.h"
#include "platform/process.h"
#include "platform/prompt.h"
#include "platform/registry.h"
#include "setup/welcomereel/welcome_reel.h"
#include "setup/welcomereel/welcome_reel_dlg.h"
#include "testing/disk_image.h"
#include "testing/machine_folder.h"

namespace {

namespace fs = std::filesystem;
using plat::registry::Key;
using plat::registry::Root;

// Tests the slide show's logon rule, settings, layout, window and program against files and
// registry values made for each test. WriteSlide and the fixture's Ini and ThreeSlides fill a
// program folder, from which the code under test reads. The user's choice lives under the
// product's registry key, which tests write with Key and read back with Shown. Error boxes are
// checked through the platform's record of questions, so that record is cleared before a test or
// case begins.
bool Asked(const std::string &fragment) {
  for (const auto &r : plat::recorded())
    if (r.question.text.find(fragment) != std::string::npos)
      return true;
  return false;
}

void WriteSlide(const fs::path &file, QSize size, QColor colour, const QString &text) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(colour);
  QPainter p(&image);
  QFont font(QStringLiteral("MS UI Gothic"));
  // A slide 300 high gets text 50 pixels high.
  font.setPixelSize(size.height() / 6);
  p.setFont(font);
  p.setPen(Qt::white);
  p.drawText(image.rect(), Qt::AlignCenter, text);
  // The painter is still in scope at the save, so painting has to be ended by hand first.
  p.end();
  ASSERT_TRUE(image.save(QString::fromStdString(file.string()), "PNG"));
}

// Each test has its own machine folder and its own program folder, the latter passed to the code
// under test as the place of the ini and the slides.
class WelcomeReelTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { fixture::start_offscreen_ui(); }
  void SetUp() override {
    dir_ = fixture::fresh_dir(std::string("welcomereel_") +
                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    plat::Machine machine;
    machine.time_scale = 0;
    ASSERT_TRUE(fixture::write_machine_folder(dir_ / "machine", machine).ok());
    on_.emplace(dir_ / "machine");
    plat::clear_recorded();
    program_ = dir_ / "program";
    fs::create_directories(program_ / "slides");
  }
  void TearDown() override { on_.reset(); }
  // Replaces the whole file, so a second call in a test leaves none of the earlier keys. The three
  // bytes in front are the UTF-8 byte order mark, which the reader has to accept before the
  // section name.
  void Ini(const std::string &body) {
    std::ofstream(program_ / "WelcomeReel.ini", std::ios::binary) << "\xEF\xBB\xBF[WelcomeReel]\n"
                                                                  << body;
  }
  // Sets up a complete, valid show, from which a test can then spoil one thing. `extra` is added
  // at the end of the ini's single section.
  void ThreeSlides(const std::string &extra = "") {
    const QColor colours[] = {QColor(29, 111, 184), QColor(39, 150, 110), QColor(180, 90, 40)};
    for (int k = 1; k <= 3; ++k)
      WriteSlide(program_ / "slides" / ("s" + std::to_string(k) + ".png"), {480, 300},
                 colours[k - 1], QString("Slide %1").arg(k));
    Ini("ProductReg=Duplora\nTitle=Sorvane/Duploraにようこそ\nSlideNumber=3\n"
        "Slide1=slides\\s1.png\nSlide2=slides\\s2.png\nSlide3=slides\\s3.png\n"
        "X=16\nY=16\nunder_Y=8\nadd_X=24\nHomepage=https://www.pellucor.example/duplora/\n"
        "Interval=5\ndpi_min=48\n" +
        extra);
  }
  // Empty when either the product's key or the value is missing, which keeps "nothing stored"
  // apart from a stored 0.
  std::optional<uint32_t> Shown() {
    auto key = Key::open(Root::CurrentUser, "SOFTWARE\\Pellucor\\Duplora");
    if (!key)
      return std::nullopt;
    auto value = key->get_dword("WelcomeReel");
    return value ? std::optional<uint32_t>(*value) : std::nullopt;
  }
  fs::path dir_, program_;
  std::optional<fixture::OnMachine> on_;
};

// The steps build on one another in the same key, so their order matters: no product, product
// without a key, a stored 0, a forced show, and a stored 2.
TEST_F(WelcomeReelTest, LogonTestFollowsTheUsersSwitches) {
  Ini("Title=x\n");
  EXPECT_TRUE(ShouldShowAtLogon(program_)) << "no ProductReg";
  Ini("ProductReg=Duplora\n");
  EXPECT_FALSE(ShouldShowAtLogon(program_)) << "the product's key is missing";
  auto key = Key::create(Root::CurrentUser, "SOFTWARE\\Pellucor\\Duplora");
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(key->set_dword("WelcomeReel", 0).ok());
  EXPECT_FALSE(ShouldShowAtLogon(program_));
  // WelcomeReel is still 0 here, so ForceIntro alone can make the next call true. That call also
  // deletes it, and the one after is false again.
  ASSERT_TRUE(key->set_dword("ForceIntro", 7).ok());
  EXPECT_TRUE(ShouldShowAtLogon(program_)) << "once";
  EXPECT_FALSE(key->query_value("ForceIntro").ok()) << "ForceIntro is used up";
  EXPECT_FALSE(ShouldShowAtLogon(program_));
  ASSERT_TRUE(key->set_dword("WelcomeReel", 2).ok());
  EXPECT_TRUE(ShouldShowAtLogon(program_));
  // Letter case does not matter, but a shortened switch is not accepted.
  EXPECT_TRUE(HasLogonSwitch({"/Logon"}));
  EXPECT_FALSE(HasLogonSwitch({"/LOG"}));
}

TEST_F(WelcomeReelTest, IniValuesAndTheirErrors) {
  // Holds several bad values at once. The margin, the interval and dpi_min each add an error, in
  // that order; the ftp address adds none and just leaves the homepage empty.
  Ini("SlideNumber=3\nSlide1=a.png\nSlide4=big1.png\nSlide5=big2.png\nX=-1\nY=2\n"
      "Homepage=ftp://example\nInterval=0\ndpi_min=0\n");
  ReelSettings s = ReadSlideSettings(program_, 96);
  EXPECT_EQ(s.slideCount, 3);
  // Slides are indexed from 1, so slides[1] belongs to Slide1.
  EXPECT_EQ(s.slides[1], program_ / "a.png");
  EXPECT_EQ(s.slides[2], program_ / "hoge") << "a missing key names a file that is not there";
  EXPECT_EQ(s.homepage, "");
  EXPECT_EQ(s.errors, (std::vector<std::string>{kReelBadMargin, kReelBadInterval, kReelBadDpiMin}));
  // At 192 dpi slide k comes from key count + k: with a count of 3, slide 1 is read from Slide4
  // and slide 2 from Slide5.
  s = ReadSlideSettings(program_, 192);
  EXPECT_EQ(s.slides[1], program_ / "big1.png") << "192 dpi takes the keys after the count";
  EXPECT_EQ(s.slides[2], program_ / "big2.png");
  // The ini above has neither ProductReg nor Title, so these two are the defaults.
  EXPECT_EQ(ReadReelProduct(program_), "Duplora");
  EXPECT_EQ(ReadReelTitle(program_), "Sorvane/Duploraにようこそ");

  // Slide numbers run from 1 to the count and wrap at both ends.
  EXPECT_EQ(NextSlide(3, 3), 1);
  EXPECT_EQ(PreviousSlide(1, 3), 3);
  EXPECT_EQ(NextSlide(1, 3), 2);

  ReelSettings layout;
  layout.x = 10;
  layout.dpiMin = 48;
  // The screen is ample here, so the dpi stays at 96 and the 1800 x 1200 picture is laid out at
  // half its pixels, 900 x 600. The window's width adds the margin of 10 on both sides, and 9
  // more.
  const ReelLayout big = ComputeReelLayout({1800, 1200}, layout, 0, {4000, 4000}, 96, 96);
  EXPECT_EQ(big.picture, QSize(900, 600));
  EXPECT_EQ(big.window.width(), 900 + 20 + 9);
  EXPECT_EQ(big.dpiX, 96);
  const ReelLayout small = ComputeReelLayout({1800, 1200}, layout, 0, {700, 500}, 96, 96);
  EXPECT_EQ(small.dpiX, 72) << "lowered by 24 until it fits";
  // The screen is too small for any step, so the value goes from 96 through 72 to 48 and stops at
  // dpi_min.
  const ReelLayout floor = ComputeReelLayout({1800, 1200}, layout, 0, {100, 100}, 96, 96);
  EXPECT_EQ(floor.dpiX, 48) << "not below the first step at dpi_min";
}

TEST_F(WelcomeReelTest, PagesThroughTheSlidesAndStoresTheChoice) {
  ThreeSlides();
  CWelcomeReelDlg dialog(program_, "Duplora", "Sorvane/Duploraにようこそ");
  ASSERT_TRUE(dialog.ready());
  dialog.timer().stop(); // the pictures are taken without the timer running on
  dialog.show();
  // Controls are looked up by their ids as object names: 1009 is the counter, 1002 goes back, 1001
  // goes on.
  auto *counter = dialog.findChild<QLabel *>("1009");
  EXPECT_EQ(counter->text().toStdString(), "1/3");
  EXPECT_TRUE(dialog.findChild<QCheckBox *>("1004")->isChecked()) << "no WelcomeReel yet";
  auto shot = fixture::grab_window(
      dialog, "welcomereel_slide1", {"2", "1001", "1002", "1004", "1009", "1010"},
      {"製品のホームページ", "ログオン（サインイン）時にスライド機能を表示しない"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
  dialog.findChild<QToolButton *>("1002")->click();
  EXPECT_EQ(counter->text().toStdString(), "3/3") << "previous from the first wraps";
  shot = fixture::grab_window(dialog, "welcomereel_slide3", {"1009"}, {"3/3"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
  dialog.findChild<QToolButton *>("1001")->click();
  EXPECT_EQ(dialog.currentSlide(), 1) << "next from the last wraps";
  // Called by hand because the timer was stopped above; it moves on one slide, from 1 to 2.
  dialog.OnTimer();
  EXPECT_EQ(dialog.currentSlide(), 2);

  dialog.ShowAbout([](QDialog &about) {
    auto aboutShot = fixture::grab_window(about, "welcomereel_about", {"1"},
                                          {"Sorvane/Duploraにようこそ", "Version 1.0.1.1"});
    EXPECT_TRUE(aboutShot.ok()) << aboutShot.describe();
    return 0;
  });
  // The box reads "do not show at logon", so its sense is opposite to the stored value: unchecked
  // stores 1, checked stores 0.
  dialog.findChild<QCheckBox *>("1004")->setChecked(false);
  dialog.findChild<QPushButton *>("2")->click();
  EXPECT_EQ(Shown(), 1u) << "unchecked: shown at logon";
  EXPECT_FALSE(dialog.isVisible());

  // A second dialog on the same folder and product has to read back the 1 stored just before, so
  // its box starts unchecked.
  CWelcomeReelDlg again(program_, "Duplora", "x");
  ASSERT_TRUE(again.ready());
  EXPECT_FALSE(again.findChild<QCheckBox *>("1004")->isChecked());
  again.findChild<QCheckBox *>("1004")->setChecked(true);
  again.show();
  // Leaves by the keyboard instead of the close button; the changed choice has to reach the
  // registry this way as well.
  QTest::keyClick(&again, Qt::Key_Escape);
  EXPECT_EQ(Shown(), 0u) << "Escape saves too";
}

TEST_F(WelcomeReelTest, AMissingSlideSaysSoAndCloses) {
  ThreeSlides();
  // Slide 1 is still there, so the dialog opens and is ready. The gap shows when OnNext asks for
  // slide 2, and the dialog then stops being ready.
  fs::remove(program_ / "slides" / "s2.png");
  CWelcomeReelDlg dialog(program_, "Duplora", "x");
  ASSERT_TRUE(dialog.ready());
  dialog.OnNext();
  EXPECT_TRUE(Asked(kReelLoadFailed));
  EXPECT_FALSE(dialog.ready());

  // This ini has a bad interval besides a missing first slide, so the dialog is not ready from the
  // start.
  Ini("SlideNumber=1\nSlide1=none.png\nInterval=0\ndpi_min=10\n");
  CWelcomeReelDlg broken(program_, "Duplora", "x");
  EXPECT_FALSE(broken.ready());
  EXPECT_TRUE(Asked(kReelBadInterval));
}

// Every box the slide show can end with, as it shows it: each in the state that raises it.
TEST_F(WelcomeReelTest, EachErrorBoxIsPictured) {
  // Leaves out X, Interval and dpi_min, so that each case can add all three with just one of them
  // bad.
  const std::string good = "SlideNumber=3\nSlide1=slides\\s1.png\nSlide2=slides\\s2.png\n"
                           "Slide3=slides\\s3.png\nY=16\nunder_Y=8\nadd_X=24\n";
  struct Case {
    const char *name;
    std::string ini; // empty: the three good slides' settings
    // Name of a file in the slides folder to delete, or null to keep them all.
    const char *removed;
    std::string product;
    // The boxes expected, in order. The lists are compared whole, so one box too many fails the
    // case as well.
    std::vector<std::string> told;
  } cases[] = {
      {"no_slides",
       "SlideNumber=0\nX=16\nY=16\nInterval=5\ndpi_min=48\n",
       nullptr,
       "Duplora",
       {kReelLoadFailed}},
      {"missing_slide", "", "s1.png", "Duplora", {kReelLoadFailed}},
      {"bad_margin", good + "X=-4\nInterval=5\ndpi_min=48\n", nullptr, "Duplora", {kReelBadMargin}},
      {"bad_interval",
       good + "X=16\nInterval=0\ndpi_min=48\n",
       nullptr,
       "Duplora",
       {kReelBadInterval}},
      {"bad_dpi_min",
       good + "X=16\nInterval=5\ndpi_min=-1\n",
       nullptr,
       "Duplora",
       {kReelBadDpiMin}},
      // A product key the registry cannot hold: the choice cannot be stored.
      {"save_failed", "", nullptr, std::string(300, 'P'), {kReelSaveFailed}},
  };
  for (const Case &c : cases) {
    // Runs for each case, since the one before may have deleted a slide or replaced the ini.
    ThreeSlides();
    if (!c.ini.empty())
      Ini(c.ini);
    if (c.removed != nullptr)
      fs::remove(program_ / "slides" / c.removed);
    // Cleared just before the dialog is built, because its constructor can already raise a box.
    plat::clear_recorded();
    CWelcomeReelDlg dialog(program_, c.product, "Sorvane/Duploraにようこそ");
    // In the save_failed case the slides and settings are good, so its box has to come from
    // storing the choice.
    if (dialog.ready()) {
      dialog.timer().stop();
      dialog.SaveIntroChoice();
    }
    std::vector<std::string> told;
    for (const auto &asked : plat::recorded()) {
      told.push_back(asked.question.text);
      EXPECT_EQ(asked.question.caption, "Sorvane/Duploraにようこそ") << c.name;
      EXPECT_EQ(asked.question.icon, plat::Icon::Warning) << c.name;
    }
    EXPECT_EQ(told, c.told) << c.name;
    for (const auto &box : fixture::grab_asked_boxes(std::string("welcomereel_") + c.name))
      EXPECT_TRUE(box.ok()) << c.name << ": " << box.describe();
  }
}

TEST_F(WelcomeReelTest, ProgramAtLogonShowsNothingWhenTheUserSaidNo) {
  // The program reads the ini beside its own file: a copy of it in the test's folder.
  fs::copy_file(DUPLORA_WELCOMEREEL_PATH, program_ / "WelcomeReel");
  ThreeSlides();
  auto key = Key::create(Root::CurrentUser, "SOFTWARE\\Pellucor\\Duplora");
  // With a 0 stored, the slides being complete and the logon switch given, the user's choice is
  // the one reason left for ending early.
  ASSERT_TRUE(key->set_dword("WelcomeReel", 0).ok());
  plat::ProcessOptions options;
  options.env = {{"QT_QPA_PLATFORM", "offscreen"}};
  auto run = plat::Process::start((program_ / "WelcomeReel").string(), {"/LOGON"}, options);
  ASSERT_TRUE(run.ok());
  // A slide show that did open would stay in its dialog loop until the 30 seconds ran out, and the
  // wait would fail.
  auto code = run->wait(30000);
  ASSERT_TRUE(code.ok()) << "it ends without a window";
  EXPECT_EQ(*code, 0u);
}

} // namespace
