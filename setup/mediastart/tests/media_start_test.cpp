// The install-media menu on a test machine: the installer it starts (by its path alone), the
// Arm64 and Intel installers, the message for a medium without installer, the buttons shaped
// by their pictures, the large artwork, one menu at a time, and the pictures of the window.
#include <QTest>
#include <QWidget>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "duplora/app/ui/window_shots.h"
#include "platform/process.h"
#include "platform/prompt.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "setup/mediastart/media_processes.h"
#include "setup/mediastart/media_start.h"
#include "setup/mediastart/media_start_dlg.h"
#include "testing/disk_image.h"
#include "testing/file_contents.h"
#include "testing/machine_folder.h"
#include "testing/questions.h"

namespace {

namespace fs = std::filesystem;

// An installer that writes its name and argument count to MEDIASTART_RECORD.
void WriteInstaller(const fs::path &file) {
  fs::create_directories(file.parent_path());
  // `$0` is the path the script was started by and `$#` its argument count, so a bare start
  // records the path and " 0". Appending makes a second start visible as a second line. The stream
  // is a temporary, so the file is complete and closed before its mode is changed.
  std::ofstream(file) << "#!/bin/sh\necho \"$0 $#\" >> \"$MEDIASTART_RECORD\"\n";
  ::chmod(file.c_str(), 0755);
}

// Each test works in a fresh folder named after it, with a machine folder and an initially empty
// media folder inside. The machine folder has to be written before `on_` is built from it.
class MediaStartTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { fixture::start_offscreen_ui(); }
  void SetUp() override {
    dir_ = fixture::fresh_dir(std::string("mediastart_") +
                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    plat::Machine machine;
    machine.time_scale = 0;
    ASSERT_TRUE(fixture::write_machine_folder(dir_ / "machine", machine).ok());
    on_.emplace(dir_ / "machine");
    // Drops what earlier tests in this process recorded, so a question found later belongs to the
    // running test.
    plat::clear_recorded();
    media_ = dir_ / "media";
    fs::create_directories(media_);
    // The script written by WriteInstaller gets this path through the environment, so it has to be
    // set before any installer starts.
    record_ = dir_ / "record.txt";
    ::setenv("MEDIASTART_RECORD", record_.c_str(), 1);
  }
  void TearDown() override {
    on_.reset();
    ::unsetenv("MEDIASTART_RECORD");
  }
  // Writes the value IsArm64System reads. A failed ASSERT in here leaves just this helper, and the
  // calling test goes on.
  void BuildLab(const std::string &lab) {
    auto key = plat::registry::Key::create(plat::registry::Root::LocalMachine,
                                           "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
    ASSERT_TRUE(key.ok());
    ASSERT_TRUE(key->set_string("BuildLabEx", lab).ok());
  }
  fs::path dir_, media_, record_;
  // Optional, so that it can start in SetUp once the folder exists and end in TearDown.
  std::optional<fixture::OnMachine> on_;
};

TEST_F(MediaStartTest, StartsTheInstallerOfTheMediaAndStaysOpen) {
  // Both installers are there, so the record below shows which of them the menu prefers.
  WriteInstaller(media_ / "Setup" / "Setup.exe");
  WriteInstaller(media_ / "Setup" / "Intel" / "Setup.exe");
  CMediaStartDlg dialog(media_, 1.0);
  dialog.show();
  EXPECT_FALSE(dialog.largeArtwork());
  EXPECT_EQ(dialog.windowTitle().toStdString(), "Sorvane/Duplora - セットアップ");
  auto shot =
      fixture::grab_window(dialog, "mediastart_menu", {"1005", "1000", "1003", "1002", "2"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
  CPicButton *install = dialog.button(1000);
  ASSERT_NE(install, nullptr);
  // The click runs the handler before it returns, and the handler waits for the script to end, so
  // the record can be read on the next line.
  QTest::mouseClick(install, Qt::LeftButton, {}, install->rect().center());
  EXPECT_EQ(fixture::file_contents(record_), (media_ / "Setup" / "Setup.exe").string() + " 0\n")
      << "the plain installer is taken whatever the processor, with no arguments";
  EXPECT_TRUE(dialog.isVisible()) << "the menu stays open";
  dialog.hide();
}

TEST_F(MediaStartTest, InstallerByProcessorAndAMissingOneSaysSo) {
  WriteInstaller(media_ / "Setup" / "Intel" / "Setup.exe");
  WriteInstaller(media_ / "Setup" / "Arm64" / "Setup.exe");
  BuildLab("22621.1.arm64fre.ni_release.220506-1250");
  EXPECT_TRUE(IsArm64System());
  EXPECT_EQ(InstallerPath(media_), media_ / "Setup" / "Arm64" / "Setup.exe");
  // The value now holds the word in capitals alone, so the same media folder has to lead to the
  // other installer.
  BuildLab("22621.1.ARM64fre");
  EXPECT_FALSE(IsArm64System()) << "only the lower-case word counts";
  EXPECT_EQ(InstallerPath(media_), media_ / "Setup" / "Intel" / "Setup.exe");
  // Runs the Intel script for real; it ends well within the default wait, so all three flags are
  // set.
  const InstallerStart start = StartInstaller(media_);
  EXPECT_TRUE(start.found && start.started && start.ended);

  // With the whole folder gone, neither the plain nor the processor's installer exists. The
  // registry still holds the capital-letter value, so the path named in the message has to be the
  // Intel one.
  fs::remove_all(media_ / "Setup");
  CMediaStartDlg dialog(media_, 1.0);
  dialog.OnStartInstaller();
  EXPECT_TRUE(fixture::asked("インストーラまたはアップデータが見つかりません。"));
  EXPECT_TRUE(fixture::asked((media_ / "Setup" / "Intel" / "Setup.exe").string()));
}

TEST_F(MediaStartTest, ButtonsAreShapedByTheirPicturesAndFollowThePointer) {
  const QImage shape = MediaStartBitmap(261);
  ASSERT_EQ(shape.size(), QSize(260, 60));
  const QRegion region = BuildButtonRegion(shape);
  EXPECT_FALSE(region.contains(QPoint(0, 0))) << "the black corner is outside";
  EXPECT_TRUE(region.contains(QPoint(130, 30)));
  // Columns 0 and 2 are all black and add nothing. In column 1 the first coloured pixel is at y 1
  // and the last at y 3, so the run is 3 high and takes in the black pixel at y 2.
  QImage column(3, 5, QImage::Format_RGB32);
  column.fill(Qt::black);
  column.setPixelColor(1, 1, Qt::red);
  column.setPixelColor(1, 3, Qt::red);
  const QRegion runs = BuildButtonRegion(column);
  EXPECT_EQ(runs.boundingRect(), QRect(1, 1, 1, 3)) << "first to last coloured pixel";
  EXPECT_FALSE(runs.contains(QPoint(0, 2)));

  CMediaStartDlg dialog(media_, 1.0);
  dialog.show();
  CPicButton *exit = dialog.button(2);
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->StateShown(), 0);
  // Hover is set directly, so the result does not depend on where a real pointer is.
  exit->SetHot(true);
  EXPECT_EQ(exit->StateShown(), 1);
  auto shot = fixture::grab_window(dialog, "mediastart_menu_hover", {"2"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
  // Id 2 has no case of its own in the dialog's constructor, so this click goes to reject, which
  // hides the window.
  QTest::mouseClick(exit, Qt::LeftButton, {}, exit->rect().center());
  EXPECT_FALSE(dialog.isVisible()) << "exit ends the menu";
}

TEST_F(MediaStartTest, LargeArtworkFromTwiceTheDotsPerInch) {
  EXPECT_TRUE(UsesLargeArtwork(2.0));
  // 191 dots per inch are just under the limit: 191 / 96 is about 1.99.
  EXPECT_FALSE(UsesLargeArtwork(191.0 / 96.0));
  EXPECT_EQ(MediaStartBitmap(254).size(), QSize(1280, 900));
  // 262 is offset 1 in the group that starts at 261: normal state, large, so twice 260 x 60.
  EXPECT_EQ(MediaStartBitmap(262).size(), QSize(520, 120));
  CMediaStartDlg dialog(media_, 2.0);
  EXPECT_TRUE(dialog.largeArtwork());
  EXPECT_EQ(dialog.size(), QSize(640, 450)) << "Qt scales the window; the pictures are sharper";
  // The position is the one for the small artwork, and the 520 x 120 picture still measures 260 x
  // 60 units.
  EXPECT_EQ(dialog.button(1003)->geometry(), QRect(335, 205, 260, 60));
  auto shot = fixture::grab_window(dialog, "mediastart_menu_large", {"1000", "1003"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
  // The callback replaces the box's modal loop, so the test does not block here.
  dialog.ShowAbout([](QDialog &about) {
    auto aboutShot = fixture::grab_window(about, "mediastart_about", {"1"}, {"Version 8.1.1"});
    EXPECT_TRUE(aboutShot.ok()) << aboutShot.describe();
    return 0;
  });
}

TEST_F(MediaStartTest, ASecondMenuEndsAtOnce) {
  // This process plays the running menu. The name must be the one Run tries in the menu's
  // main.cpp, or the child would open a window.
  auto first = plat::NamedMutex::try_lock("ZELKMEDIASTART");
  ASSERT_TRUE(first.ok());
  plat::ProcessOptions options;
  options.env = {{"QT_QPA_PLATFORM", "offscreen"}};
  auto second = plat::Process::start(DUPLORA_MEDIASTART_PATH, {}, options);
  ASSERT_TRUE(second.ok());
  // A menu that did open would stay in its dialog loop until the 30 seconds are over, and the wait
  // would fail.
  auto code = second->wait(30000);
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 0u);
}

} // namespace

// The process list names each running program, stops at the count asked for, and marks this
// process only while it shows a titled window.
TEST_F(MediaStartTest, ProcessListNamesProgramsAndMarksTitledWindows) {
  // A child that outlives the checks gives a second entry with a known id and name; the last line
  // of the test ends it.
  auto child = plat::Process::start("sleep", {"30"});
  ASSERT_TRUE(child.ok()) << child.error().text();
  const uint32_t self = static_cast<uint32_t>(::getpid());
  const std::string selfName = plat::program_path().filename().string();

  // The limit is far above any real number of processes, so the list is not cut short.
  auto all = ListRunningProcesses(1000000);
  // Gives end() for an id not in the list, which is why an ASSERT precedes the first use of each
  // entry. It searches `all` by reference, so it sees marks made later.
  auto find = [&](uint32_t id) {
    return std::find_if(all.begin(), all.end(), [&](const auto &p) { return p.id == id; });
  };
  ASSERT_NE(find(self), all.end());
  EXPECT_EQ(find(self)->name, selfName);
  ASSERT_NE(find(static_cast<uint32_t>(child->pid())), all.end());
  EXPECT_EQ(find(static_cast<uint32_t>(child->pid()))->name, "sleep");
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(),
                             [](const auto &a, const auto &b) { return a.id < b.id; }));
  // At least two processes are sure to exist, this one and the child, so a limit of 2 must be
  // filled.
  EXPECT_EQ(ListRunningProcesses(2).size(), 2u);
  EXPECT_TRUE(ListRunningProcesses(0).empty());

  QWidget window;
  window.show();
  // The same list is marked three times: each call rewrites every mark, so no state carries over
  // from the one before.
  MarkWindowOwners(all);
  EXPECT_FALSE(find(self)->hasWindow) << "a window without a title";
  window.setWindowTitle("Sorvane/Duplora - セットアップ");
  MarkWindowOwners(all);
  EXPECT_TRUE(find(self)->hasWindow);
  EXPECT_FALSE(find(static_cast<uint32_t>(child->pid()))->hasWindow);
  // The title stays set, so hiding alone has to clear the mark.
  window.hide();
  MarkWindowOwners(all);
  EXPECT_FALSE(find(self)->hasWindow);
  (void)child->kill(1);
}
