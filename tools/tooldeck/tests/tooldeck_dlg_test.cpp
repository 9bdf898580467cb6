// The launcher's windows on a test machine: the launcher reads its files and starts a tool, the
// menus switch files, text sizes and the header, exit restarts only after a yes, the about box,
// the tooltip window and the network dialogs, each with its pictures.
#include <QAction>
#include <QComboBox>
#include <QImage>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "duplora/app/ui/window_shots.h"
#include "platform/letters.h"
#include "platform/process.h"
#include "platform/prompt.h"
#include "platform/sync.h"
#include "testing/disk_image.h"
#include "testing/file_contents.h"
#include "testing/machine_folder.h"
#include "testing/questions.h"
#include "tools/tooldeck/launcher_registry.h"
#include "tools/tooldeck/launcher_views.h"
#include "tools/tooldeck/network_dlgs.h"
#include "tools/tooldeck/tooldeck_app.h"
#include "tools/tooldeck/tooldeck_dlg.h"

namespace {

namespace fs = std::filesystem;

// A program that writes its name and arguments, one a line, to the file TOOLDECK_RECORD names.
void WriteRecorder(const fs::path &file) {
  // ofstream does not create missing folders and reports nothing when it cannot open, so the
  // folder comes first. The script expands TOOLDECK_RECORD when it runs, not when it is written,
  // so the environment at the moment of the start decides where a program records.
  fs::create_directories(file.parent_path());
  // One printf: one write, so programs started together never mix their lines.
  std::ofstream(file) << "#!/bin/sh\nprintf '%s\\n' \"$(basename \"$0\")\" \"$@\" >> "
                         "\"$TOOLDECK_RECORD\"\n";
  ::chmod(file.c_str(), 0755);
}

// Waits until the recorder wrote `lines` lines (the started programs run on their own).
std::string WaitForRecord(const fs::path &file, size_t lines) {
  // At most 200 rounds of 20 ms, about four seconds. qWait keeps Qt's events running meanwhile, so
  // timers of the dialog under test can still fire.
  for (int i = 0; i < 200; ++i) {
    const std::string text = fixture::file_contents(file);
    // The name counts as a line as well: a tool started with three arguments gives four lines, so
    // callers pass the number of arguments plus one, summed over all expected programs.
    if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines)
      return text;
    QTest::qWait(20);
  }
  // After the time limit the text is returned as it stands, so the caller's comparison fails and
  // shows what did arrive.
  return fixture::file_contents(file);
}

// The ASSERT inside ends only this helper. A picture that cannot be saved marks the test as
// failed, but SetUp continues with its next step.
void WritePicture(const fs::path &file, QSize size, QColor colour, const char *format) {
  fs::create_directories(file.parent_path());
  QImage image(size, QImage::Format_ARGB32);
  image.fill(colour);
  // The white diagonal stops at the shorter side, so setPixelColor stays inside the picture: at
  // 682 x 100 the last point is (99, 99).
  for (int i = 0; i < std::min(size.width(), size.height()); ++i)
    image.setPixelColor(i, i, Qt::white);
  ASSERT_TRUE(image.save(QString::fromStdString(file.string()), format));
}

// Gives each test a folder with a described machine, a program folder with two launcher files, and
// recorder scripts in place of the programs that may be started. The paths reach started programs
// through environment variables, which belong to the whole process, so TearDown must put them
// back.
class ToolDeckTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { fixture::start_offscreen_ui(); }

  void SetUp() override {
    // The folder carries the test's name, so no two tests of this fixture work in the same files.
    dir_ = fixture::fresh_dir(std::string("tooldeck_ui_") +
                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    plat::Machine machine;
    machine.time_scale = 0;
    // The about box test expects "BIOS" in its text, so the firmware is fixed here rather than
    // left to a default.
    machine.firmware = plat::Firmware::Bios;
    ASSERT_TRUE(fixture::write_machine_folder(dir_ / "machine", machine).ok());
    // Must follow write_machine_folder, since it opens that folder. It is an optional so that
    // TearDown can end it at a chosen moment, before the environment is restored.
    on_.emplace(dir_ / "machine");
    plat::clear_recorded();
    program_ = dir_ / "ToolDeckForPE";
    // Only the path is set; the file is not created. It appears when the first recorder runs,
    // which is why tests can use its absence as proof that nothing was started.
    record_ = dir_ / "record.txt";
    ::setenv("TOOLDECK_RECORD", record_.c_str(), 1);
    WriteRecorder(program_ / "tools" / "backup-tool");
    // The platform's programs come from a folder of this test's own.
    if (const char *bin = std::getenv("DUPLORA_BIN_DIR"))
      oldBin_ = bin;
    ::setenv("DUPLORA_BIN_DIR", (dir_ / "bin").c_str(), 1);
    for (const char *name :
         {"wpeutil", "wpeinit", "DrvLoad", "netcfg", "x-terminal-emulator", "xrandr"})
      WriteRecorder(dir_ / "bin" / name);
    WritePicture(program_ / "img" / "disk.ico", {32, 32}, QColor(30, 120, 200), "ICO");
    WritePicture(program_ / "img" / "net.ico", {32, 32}, QColor(40, 160, 90), "ICO");
    WritePicture(program_ / "img" / "tool.bmp", {40, 40}, QColor(200, 120, 30), "BMP");
    WritePicture(program_ / "img" / "logo.bmp", {682, 100}, QColor(29, 111, 184), "BMP");
    // The section numbers count from 1 and the widget names from a base: category1 becomes "4000",
    // and button1 to button5 become "5000" to "5004". The position in the file decides the number,
    // not the category, so inserting a button here shifts the names the tests look up.
    Launcher("main.ini",
             "[dialog]\nmenu=Disk tools\ntitle=ToolDeck - Disk tools\n"
             "toolbartip=ディスクツール\nenabletooltipmenu=1\nlogo=img\\logo.bmp\n"
             "[category1]\nname=バックアップ\nimage=img\\disk.ico\n"
             "[category2]\nname=ネットワーク\nimage=img\\net.ico\n"
             "[button1]\nname=ディスクのバックアップ\ncategory=1\n"
             "memo=ディスク全体をイメージに保存します。\ntooltip=バックアップを開始します\n"
             "command=tools\\backup-tool\ncommandarg=/disk 1 \"C:\\My Files\"\n"
             "image=img\\tool.bmp\n"
             "[button2]\nname=見出し\ncategory=1\ntextonly=1\n"
             "[button3]\nname=コマンドプロンプト\ncategory=1\ncommand=CmdPrompt\n"
             "tabbutton=1\nmemo=コマンドを入力できます。\n"
             "[button4]\nname=ネットワークドライブ\ncategory=2\ncommand=NetworkDrive\n"
             "image=img\\net.ico\n"
             "[button5]\nname=IPアドレス\ncategory=2\ncommand=SetIPAddress\n");
    // This file lies in a subfolder and sets neither a title nor enabletooltipmenu. Tests rely on
    // both gaps: the window title falls back to "ToolDeck" and the tooltip window disappears when
    // this file is chosen.
    Launcher("extra/other.ini", "[dialog]\nmenu=Other\n[category1]\nname=その他\n"
                                "[button1]\nname=Web\ncategory=1\ncommand=https://example.org\n");
  }
  void TearDown() override {
    on_.reset();
    ::unsetenv("TOOLDECK_RECORD");
    // An unset variable and an empty one are different states, so oldBin_ stays without a value
    // when there was none before, and the variable is then removed instead of set to an empty
    // text.
    if (oldBin_)
      ::setenv("DUPLORA_BIN_DIR", oldBin_->c_str(), 1);
    else
      ::unsetenv("DUPLORA_BIN_DIR");
  }
  // Writes the body behind a UTF-8 byte order mark, so every launcher file in these tests also
  // checks that the mark does not end up in the first section name.
  void Launcher(const std::string &name, const std::string &body) {
    fs::create_directories((program_ / name).parent_path());
    std::ofstream(program_ / name, std::ios::binary) << "\xEF\xBB\xBF" << body;
  }
  // Opening the stream truncates the file, so each call replaces the whole list of answers instead
  // of adding to it.
  void Answers(const std::string &json) {
    std::ofstream(dir_ / "machine" / "answers.json") << json;
  }
  // Programs started from now on record into a file of their own: one still running from an
  // earlier step writes where that step looked.
  void Phase() {
    // The counter is raised before use, so the first call gives record-1.txt. The new file does
    // not exist yet, and line counts passed to WaitForRecord start again from nothing.
    record_ = dir_ / ("record-" + std::to_string(++phase_) + ".txt");
    ::setenv("TOOLDECK_RECORD", record_.c_str(), 1);
  }

  int phase_ = 0;
  fs::path dir_, program_, record_;
  std::optional<std::string> oldBin_;
  std::optional<fixture::OnMachine> on_;
};

TEST_F(ToolDeckTest, ReadsItsFilesAndStartsATool) {
  CToolDeckDlg dialog(program_, "main.ini");
  // Two files are found although one lies in the subfolder "extra".
  ASSERT_EQ(dialog.files().size(), 2u);
  dialog.show();
  EXPECT_EQ(dialog.tables().title, "ToolDeck - Disk tools");
  EXPECT_EQ(dialog.windowTitle().toStdString(), "ToolDeck - Disk tools");
  // Opening a launcher file is enough to store it as the default; no menu choice is needed.
  EXPECT_EQ(ReadDefaultLauncher(), "main.ini");
  ASSERT_NE(dialog.categoryView(), nullptr);
  ASSERT_NE(dialog.buttonView(), nullptr);
  EXPECT_NE(dialog.findChild<CIconTextButton *>("4000"), nullptr);
  EXPECT_NE(dialog.findChild<CIconTextButton *>("4001"), nullptr);
  auto *tool = dialog.buttonView()->findChild<CIconTextButton *>("5000");
  ASSERT_NE(tool, nullptr);
  EXPECT_TRUE(dialog.buttonView()->findChild<CIconTextButton *>("5001")->label);
  // The menu map lists tools with a command; the heading has none.
  QStringList mapped;
  for (QAction *category : dialog.menuMap()->actions())
    for (QAction *item : category->menu()->actions())
      mapped << item->objectName();
  // The map covers both categories, not just the one on screen: "5003" and "5004" belong to the
  // second. Only "5001" is left out, the heading.
  EXPECT_EQ(mapped, (QStringList{"5000", "5002", "5003", "5004"}));

  auto shot = fixture::grab_window(dialog, "tooldeck_main", {"1002", "4000", "4001", "5000"},
                                   {"ディスクのバックアップ", "バックアップ", "ネットワーク"});
  EXPECT_TRUE(shot.ok()) << shot.describe();

  QTest::mouseClick(tool, Qt::LeftButton);
  // The record is one line for the name and three for the arguments. In the launcher file the last
  // argument is quoted because of its space; it arrives as one argument with the quotes gone.
  const std::string started = WaitForRecord(record_, 4);
  EXPECT_EQ(started, "backup-tool\n/disk\n1\nC:\\My Files\n")
      << "the arguments reach the tool whole, without a shell";

  // The second file through its toolbar button; the choice is remembered.
  const auto &files = dialog.files();
  // The order in which the files were found is not assumed, so the id is taken from whichever
  // entry is named other.ini.
  const int otherId =
      fs::path(files[0].path).filename() == "other.ini" ? files[0].commandId : files[1].commandId;
  // A toolbar button's object name is the file's command id in decimal, which links the widget to
  // its entry in files().
  auto *other = dialog.findChild<QToolButton *>(QString::number(otherId));
  ASSERT_NE(other, nullptr);
  other->click();
  EXPECT_EQ(dialog.shownFile(), otherId);
  EXPECT_EQ(ReadDefaultLauncher(), "other.ini");
  EXPECT_TRUE(other->isChecked());
  EXPECT_EQ(dialog.windowTitle().toStdString(), "ToolDeck");
  shot = fixture::grab_window(dialog, "tooldeck_other_file", {"4000", "5000"}, {"その他", "Web"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
  dialog.hide();
}

TEST_F(ToolDeckTest, ArgumentChoosesTheFileAndMenusKeepTheCategory) {
  // The stored default names the other file on purpose. Without it, the test could not tell
  // whether main.ini was chosen by the argument or by the stored value.
  WriteDefaultLauncher("other.ini");
  CToolDeckDlg dialog(program_, "MAIN.INI");
  const auto &files = dialog.files();
  const auto shown = std::find_if(files.begin(), files.end(), [&](const LauncherFileEntry &f) {
    return f.commandId == dialog.shownFile();
  });
  ASSERT_NE(shown, files.end());
  EXPECT_EQ(fs::path(shown->path).filename(), "main.ini") << "the argument wins, in any case";
  dialog.show();
  // Categories are counted from 0 here, so 1 is the section category2, whose buttons are "5003"
  // and "5004".
  dialog.ChooseCategory(1);
  EXPECT_NE(dialog.buttonView()->findChild<CIconTextButton *>("5003"), nullptr);
  // Measured before the text size changes. Only the number is kept; the button itself is looked up
  // again afterwards, so the test does not depend on the widget outliving the change.
  const int normalHeight = dialog.buttonView()->findChild<CIconTextButton *>("5003")->height();
  dialog.OnCommand(tooldeck_cmd::kFontLarge);
  EXPECT_EQ(ReadFontSize(), 2u);
  EXPECT_EQ(dialog.chosenCategory(), 1) << "a text size keeps the category";
  auto *large = dialog.buttonView()->findChild<CIconTextButton *>("5003");
  ASSERT_NE(large, nullptr);
  // The text sizes are read from the tables after the switch, so the expected growth is the memo
  // size that belongs to the large setting, not the one in force when normalHeight was taken.
  EXPECT_EQ(large->height(), normalHeight + dialog.tables().textSizes.buttonMemo);
  EXPECT_TRUE(dialog.action(tooldeck_cmd::kFontLarge)->isChecked());
  auto shot = fixture::grab_window(dialog, "tooldeck_large_text", {"4001", "5003", "5004"},
                                   {"ネットワークドライブ", "IPアドレス"});
  EXPECT_TRUE(shot.ok()) << shot.describe();

  // The starting state is read and then compared with its opposite, so the test holds whether the
  // header is shown or hidden at first. The picture's name below follows the state for the same
  // reason.
  const bool header = dialog.headerShown();
  dialog.OnCommand(tooldeck_cmd::kViewHeader);
  EXPECT_EQ(dialog.headerShown(), !header);
  EXPECT_EQ(ReadViewHeader(), !header);
  EXPECT_EQ(dialog.chosenCategory(), 0) << "toggling the header returns to category 1";
  shot = fixture::grab_window(
      dialog, dialog.headerShown() ? "tooldeck_header" : "tooldeck_no_header", {"4000", "5000"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
  // The text size is a stored setting, as ReadFontSize shows above, so it is put back to medium
  // before the test ends.
  dialog.OnCommand(tooldeck_cmd::kFontMedium);
  dialog.hide();
}

TEST_F(ToolDeckTest, ExitRestartsOnlyAfterYes) {
  CToolDeckDlg dialog(program_, "main.ini");
  dialog.show();
  // No answers have been written at this point, so the question falls to its default button and
  // OnExit returns false.
  EXPECT_FALSE(dialog.OnExit()) << "the question's default is No";
  EXPECT_TRUE(fixture::asked("Zelkランチャーを終了しますか？"));
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_FALSE(fs::exists(record_));
  // A plain QDialog closes on Escape through reject(), so the launcher has to catch the key itself
  // for this check to hold.
  QTest::keyClick(&dialog, Qt::Key_Escape);
  EXPECT_TRUE(dialog.isVisible()) << "Escape never closes the shell";

  // A machine that refuses the restart keeps the launcher whole and says so.
  const fs::path powerLog = dir_ / "machine" / "power.log";
  // A file stream cannot open a path that is a folder, so the restart request fails here while
  // everything before it, including the question, runs as usual.
  fs::create_directories(powerLog); // a folder: the request cannot be recorded
  // One entry for each of the two exits that follow: the one that is refused and the one that
  // succeeds.
  Answers(R"([{"match": "Zelkランチャーを終了しますか", "answer": "yes"},
              {"match": "Zelkランチャーを終了しますか", "answer": "yes"}])");
  plat::clear_recorded();
  // Counted before the refused exit. An equal count afterwards shows that OnExit does not take the
  // window apart before it knows that the restart was accepted.
  const auto buttons = dialog.findChildren<QToolButton *>().size();
  EXPECT_FALSE(dialog.OnExit());
  EXPECT_TRUE(fixture::asked("コンピューターの再起動ができませんでした。"));
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(dialog.findChildren<QToolButton *>().size(), buttons) << "the toolbar stays";

  // fs::remove deletes a folder only when it is empty, which holds because nothing could be
  // written in its place. With the folder gone, the path can become the log file.
  fs::remove(powerLog);
  EXPECT_TRUE(dialog.OnExit());
  EXPECT_FALSE(dialog.isVisible());
  std::ifstream log(powerLog);
  std::string request;
  log >> request;
  EXPECT_EQ(request, "restart") << "the machine's own restart";
  // A recorder named wpeutil stands in the bin folder, so starting it would have created this
  // record.
  EXPECT_FALSE(fs::exists(record_)) << "no Windows PE program is started for it";
}

TEST_F(ToolDeckTest, DriversResolutionsHelpAndThePromptStartThePlatformsPrograms) {
  CToolDeckDlg dialog(program_, "main.ini");
  // A display answer file only for 1024 x 768.
  std::ofstream(program_ / "Display-1024x768.xml") << "<unattend/>";
  // This item is 1024 x 768, the size the answer file was written for, so wpeinit is started with
  // that file's full path as part of a single argument. That makes two lines.
  dialog.OnCommand(32806);
  EXPECT_EQ(WaitForRecord(record_, 2),
            "wpeinit\n-unattend=" + (program_ / "Display-1024x768.xml").string() + "\n");
  Phase();
  // 800 x 600 has no answer file: the X server's own size change.
  dialog.OnCommand(32808);
  EXPECT_EQ(WaitForRecord(record_, 3), "xrandr\n-s\n800x600\n");
  Phase();

  // A network driver: loaded, then the network set up again.
  std::ofstream(dir_ / "nic.inf") << "[Version]\nClass=Net\n";
  dialog.InstallDriverFromInf(dir_ / "nic.inf");
  // Six lines are two for DrvLoad and its path, three for netcfg with two arguments, and one for
  // wpeinit. Waiting for fewer could return before the last program has written.
  const std::string network = WaitForRecord(record_, 6);
  // The waits between the starts take no time on this machine: any order.
  EXPECT_NE(network.find("DrvLoad\n" + (dir_ / "nic.inf").string() + "\n"), std::string::npos)
      << network;
  EXPECT_NE(network.find("netcfg\n-v\n-winpe\n"), std::string::npos) << network;
  EXPECT_NE(network.find("wpeinit\n"), std::string::npos) << network;
  Phase();
  // Without a class the user is asked; No loads the driver alone.
  Answers(R"([{"match": "ネットワークデバイスのドライバですか", "answer": "no"}])");
  std::ofstream(dir_ / "disk.inf") << "[Version]\nProvider=x\n";
  dialog.InstallDriverFromInf(dir_ / "disk.inf");
  EXPECT_TRUE(fixture::asked("指定したドライバはネットワークデバイスのドライバですか？"));
  // The record is compared as a whole, so a netcfg or wpeinit entry next to DrvLoad would fail
  // here. The network case above can only search for parts, since its order is open.
  EXPECT_EQ(WaitForRecord(record_, 2), "DrvLoad\n" + (dir_ / "disk.inf").string() + "\n");
  Phase();

  // Button commands count from 0, so an offset of 2 is the section button3. The heading button2
  // takes up a number although it has no command of its own.
  dialog.RunButtonCommand(kFirstButtonCommand + 2); // CmdPrompt: the first terminal found
  EXPECT_EQ(WaitForRecord(record_, 1), "x-terminal-emulator\n");
  Phase();
  dialog.OnCommand(kHelpShowCommand);
  EXPECT_TRUE(fixture::asked("この製品はヘルプの直接呼び出しが設定されていません。"));
}

// A computer without the driver loader, the terminals or xrandr (a Linux system with none of
// them on PATH): "InfInstall", "CmdPrompt" and a resolution item say why they cannot do their
// job, and nothing starts.
TEST_F(ToolDeckTest, CommandsWithoutTheirProgramsSaySo) {
  // wpeinit goes as well as xrandr: an answer file for the chosen size is written below, so both
  // ways of changing the resolution have to be closed.
  for (const char *name : {"DrvLoad", "x-terminal-emulator", "xrandr", "wpeinit"})
    fs::remove(dir_ / "bin" / name);
  // Copied into a string because the pointer from getenv may become invalid at the next setenv.
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  // PATH is pointed at an existing but empty folder, so a search finds none of the terminals or
  // tools installed on the test computer. It is restored right after the three commands, before
  // any check runs.
  fs::create_directories(dir_ / "empty");
  ::setenv("PATH", (dir_ / "empty").c_str(), 1);
  CToolDeckDlg dialog(program_, "main.ini");
  std::ofstream(program_ / "Display-1024x768.xml") << "<unattend/>";
  std::ofstream(dir_ / "nic.inf") << "[Version]\nClass=Net\n";
  dialog.InstallDriverFromInf(dir_ / "nic.inf");
  dialog.RunButtonCommand(kFirstButtonCommand + 2);
  dialog.OnCommand(32806);
  ::setenv("PATH", oldPath.c_str(), 1);
  EXPECT_TRUE(fixture::asked("INFファイルのドライバを読み込むプログラム(DrvLoad)がないため"));
  EXPECT_TRUE(fixture::asked("コマンドプロンプト は、このコンピューターでは開けません。"));
  EXPECT_TRUE(fixture::asked("画面の解像度を 1024x768 に変更できません。"));
  EXPECT_FALSE(fixture::asked("ネットワークデバイスのドライバですか")) << "nothing is asked before";
  // A program that was started against expectation runs on its own and needs a moment to write.
  // Without this pause the missing record would prove little.
  QTest::qWait(100);
  EXPECT_FALSE(fs::exists(record_)) << fixture::file_contents(record_);
  EXPECT_TRUE(dialog.isEnabled());
}

TEST_F(ToolDeckTest, TooltipWindowFollowsTheToolUnderTheMouse) {
  CToolDeckDlg dialog(program_, "main.ini");
  dialog.show();
  CDialogMsg *tip = dialog.tooltipWindow();
  ASSERT_NE(tip, nullptr);
  EXPECT_TRUE(tip->isVisible()) << "enabletooltipmenu=1 shows it";
  EXPECT_TRUE(dialog.action(tooldeck_cmd::kViewTooltip)->isEnabled());
  auto *tool = dialog.buttonView()->findChild<CIconTextButton *>("5000");
  // The event is built by hand and delivered straight to the button with sendEvent, so the result
  // depends neither on a real pointer nor on its position on the screen. sendEvent returns after
  // the handler has run, so the tooltip text can be read at once.
  QMouseEvent move(QEvent::MouseMove, QPointF(10, 10), QPointF(10, 10), Qt::NoButton, Qt::NoButton,
                   Qt::NoModifier);
  QApplication::sendEvent(tool, &move);
  EXPECT_EQ(tip->text().toStdString(), "バックアップを開始します");
  auto shot =
      fixture::grab_window(*tip, "tooldeck_tooltip", {"1003"}, {"バックアップを開始します"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
  // Closing the window must also clear the launcher's flag; otherwise the menu command below would
  // switch the flag off instead of showing the window again.
  tip->close();
  EXPECT_FALSE(dialog.tooltipFlag());
  EXPECT_FALSE(tip->isVisible());
  dialog.OnCommand(tooldeck_cmd::kViewTooltip);
  EXPECT_TRUE(dialog.tooltipFlag());
  EXPECT_TRUE(tip->isVisible());
  // Another file without the tooltip menu hides the window and disables its item.
  for (const auto &file : dialog.files())
    if (file.commandId != dialog.shownFile()) {
      // The break matters: after the switch, shownFile() is the other file, so main.ini would now
      // meet the condition and, if it came later in the list, would be selected back.
      dialog.SelectLauncher(file.commandId);
      break;
    }
  EXPECT_FALSE(tip->isVisible());
  EXPECT_FALSE(dialog.action(tooldeck_cmd::kViewTooltip)->isEnabled());
  dialog.hide();
}

TEST_F(ToolDeckTest, AboutBoxShowsTheBootEnvironment) {
  std::ofstream(program_ / "PEInfo.txt") << "Duplora boot media\nbuilt 2026-12-01\n";
  CAboutDlg about(program_);
  EXPECT_EQ(about.findChild<QPlainTextEdit *>("1018")->toPlainText().toStdString(),
            "Duplora boot media\nbuilt 2026-12-01\n");
  auto shot = fixture::grab_window(about, "tooldeck_about", {"1018", "1019", "1020", "1"},
                                   {"ToolDeck Version 1.1.10", "WinPE 2.0 64Bit BIOS"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
  // These ten codes must not open a prompt. The full sequence is sent to the same dialog right
  // afterwards and must open exactly one, so keys left over from a failed attempt may not spoil
  // the next.
  for (int key : {0x26, 0x26, 0x28, 0x28, 0x25, 0x27, 0x25, 0x27, 0x42, 0x42})
    about.OnKey(key);
  EXPECT_EQ(about.promptsOpened, 0);
  for (int key : kAboutAccessKeys)
    about.OnKey(key);
  EXPECT_EQ(about.promptsOpened, 1);
}

TEST_F(ToolDeckTest, NetworkDriveDialogMapsWithTheTypedCredentialsOnly) {
  // The argument is a bit mask of letters in use, bit 0 for A:. With every bit set no letter is
  // free, so the drive list is disabled and OK can only ask for a drive.
  CNetworkDriveDlg full(0xFFFFFFFF);
  EXPECT_FALSE(full.findChild<QComboBox *>("1004")->isEnabled());
  full.OnOK();
  EXPECT_TRUE(fixture::asked("ドライブ名を選択してください。"));

  CNetworkDriveDlg dialog((1u << 2) | (1u << 25)); // C: and Z: in use
  auto *drives = dialog.findChild<QComboBox *>("1004");
  EXPECT_EQ(drives->currentText().toStdString(), "Y:\\") << "the highest free letter";
  dialog.OnOK();
  EXPECT_TRUE(fixture::asked("共有フォルダーを選択してください。"));

  // The mapper receives string views, which need not stay valid after the call, so the values are
  // copied into strings that live as long as the test.
  std::string mappedLocal, mappedShare;
  ShareCredentials passed;
  dialog.mapper = [&](std::string_view local, std::string_view share,
                      const ShareCredentials &credentials) {
    mappedLocal = local;
    mappedShare = share;
    passed = credentials;
    MapOutcome failed;
    // The dialog turns this code into the message about a disabled account that is checked after
    // OnOK.
    failed.code = 1331;
    return failed;
  };
  // Browse: the server's shares, chosen without the trailing backslash.
  dialog.lister = [](std::string_view remote, const ShareCredentials &) {
    NetworkListing listing;
    if (remote.empty())
      listing.entries = {{"FILES", "\\\\FILES", false}};
    else
      listing.entries = {{"public", "", true}, {"backup", "", true}};
    return listing;
  };
  // Takes the place of running the browser as a modal dialog, which would wait for a user. It
  // works the tree directly, then accepts, and its return value tells OnBrowse that a share was
  // chosen.
  dialog.runBrowser = [](CNetworkPathDlg &browser) {
    EXPECT_EQ(browser.root()->childCount(), 1);
    QTreeWidgetItem *server = browser.root()->child(0);
    EXPECT_FALSE(browser.findChild<QPushButton *>("1")->isEnabled()) << "a server is no share";
    // The children are counted only after expanding: a server's shares are listed when its item is
    // opened.
    browser.tree()->expandItem(server);
    EXPECT_EQ(server->childCount(), 2);
    browser.tree()->setCurrentItem(server->child(1));
    EXPECT_TRUE(browser.findChild<QPushButton *>("1")->isEnabled());
    EXPECT_EQ(browser.TreeItemPath(server->child(1)).toStdString(), "\\\\FILES\\backup\\");
    auto shot = fixture::grab_window(
        browser, "tooldeck_network_path", {"1009", "1"},
        {"ドライブを割り当てる共有ネットワークフォルダーを選択してください。"});
    EXPECT_TRUE(shot.ok()) << shot.describe();
    browser.accept();
    return static_cast<int>(QDialog::Accepted);
  };
  dialog.OnBrowse();
  EXPECT_EQ(dialog.findChild<QLineEdit *>("1005")->text().toStdString(), "\\\\FILES\\backup");
  // Only the password is typed. The user name in "1006" stays empty, which is what leads to the
  // guest account below.
  dialog.findChild<QLineEdit *>("1007")->setText("pw-123");
  auto shot = fixture::grab_window(dialog, "tooldeck_network_drive",
                                   {"1004", "1005", "1006", "1007", "1008", "1"},
                                   {"ドライブの設定", "ユーザー情報", "共有フォルダー名"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
  // The dialog has to be shown before OnOK, since isVisible() would otherwise be false whether or
  // not the failure closed it.
  dialog.show();
  dialog.OnOK();
  EXPECT_EQ(mappedLocal, "Y:");
  EXPECT_EQ(mappedShare, "\\\\FILES\\backup");
  EXPECT_EQ(passed.user, "guest") << "an empty user name connects as guest";
  EXPECT_EQ(passed.password, "pw-123");
  EXPECT_TRUE(fixture::asked("このアカウントは無効になっています。"));
  EXPECT_TRUE(dialog.isVisible()) << "a failure keeps the dialog open";
  // The same dialog is used again with a mapper that succeeds, which shows that a failed attempt
  // leaves the typed share and the chosen letter usable.
  dialog.mapper = [](std::string_view, std::string_view, const ShareCredentials &) {
    MapOutcome ok;
    ok.ok = true;
    return ok;
  };
  dialog.OnOK();
  EXPECT_TRUE(fixture::asked("[ \\\\FILES\\backup ]\nを\n[ Y: ] ドライブ\nに割り当てました。"));
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

// A mapped share takes its letter in the machine's letter table, so the next drive dialog no
// longer offers it. A plain folder stands in for the mounted share: this system has no SMB
// client, so the mount itself is not run here.
TEST_F(ToolDeckTest, NetworkDriveDialogRecordsTheMappedLetter) {
  const fs::path share = dir_ / "share";
  fs::create_directories(share);
  CNetworkDriveDlg dialog(plat::letters::logical_drives());
  EXPECT_EQ(dialog.findChild<QComboBox *>("1004")->currentText().toStdString(), "Z:\\");
  // Records the letter without mounting anything, so the dialog's success path runs while the
  // letter table really changes.
  dialog.mapper = [&](std::string_view local, std::string_view sharePath,
                      const ShareCredentials &) {
    return RecordMappedDrive(local, sharePath, share);
  };
  dialog.findChild<QLineEdit *>("1005")->setText("\\\\FILES\\backup");
  dialog.show();
  dialog.OnOK();
  EXPECT_TRUE(fixture::asked("[ \\\\FILES\\backup ]\nを\n[ Z: ] ドライブ\nに割り当てました。"));
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(plat::letters::drive_type('Z'), plat::letters::DriveType::Remote);

  // The letters in use are handed over at construction, so a new dialog with a newly read mask is
  // needed to see the change; the first one would keep offering its old list.
  CNetworkDriveDlg next(plat::letters::logical_drives());
  EXPECT_EQ(next.findChild<QComboBox *>("1004")->currentText().toStdString(), "Y:\\");
  EXPECT_EQ(next.findChild<QComboBox *>("1004")->findText("Z:\\"), -1) << "Z: is taken";
  // Disconnecting must release the letter in the table as well, which the last dialog shows by
  // offering Z: first again.
  ASSERT_TRUE(DisconnectNetworkDrive("Z:").ok);
  EXPECT_EQ(CNetworkDriveDlg(plat::letters::logical_drives())
                .findChild<QComboBox *>("1004")
                ->currentText()
                .toStdString(),
            "Z:\\");
}

// The share browser lists the folders inside a share and inside its folders through smbclient
// (a stand-in here): the folder goes to it as an argument of its own, so a name with a ";"
// reaches it whole and runs nothing.
TEST_F(ToolDeckTest, ShareBrowserListsTheFoldersInsideAShare) {
  const fs::path client = dir_ / "bin" / "smbclient";
  // The script chooses its listing by the third argument. At the top of the share the arguments
  // are the share, "-c" and "ls", so the third is "ls" and the last case applies; inside a folder
  // they are the share, "-D" and the folder name, so the third is that name.
  std::ofstream(client) << "#!/bin/sh\nprintf '%s\\n' \"$(basename \"$0\")\" \"$@\" \"USER=$USER\" "
                           ">> \"$TOOLDECK_RECORD\"\n"
                           "case \"$3\" in\n"
                           "Reports) printf '  .  D  0  Mon Dec 18 10:00:00 2026\\n"
                           "  2026 Q4   D  0  Mon Dec 18 10:00:00 2026\\n' ;;\n"
                           "'Old; rm x') printf '  inner   D  0  Mon Dec 18 10:00:00 2026\\n' ;;\n"
                           "*) printf '  .   D   0  Mon Dec 18 10:00:00 2026\\n"
                           "  Reports   D   0  Mon Dec  8 10:00:00 2026\\n"
                           "  notes.txt   A   1234  Mon Dec 18 10:00:00 2026\\n"
                           "  Old; rm x   D   0  Mon Dec 18 10:00:00 2026\\n' ;;\n"
                           "esac\n";
  ::chmod(client.c_str(), 0755);
  // The first two levels are fixed answers, so no server search is run. From the share downwards
  // the call goes to EnumerateNetworkLevel, the code under test.
  auto lister = [](std::string_view remote, const ShareCredentials &credentials) {
    if (remote.empty()) {
      NetworkListing servers;
      servers.entries = {{"FILES", "\\\\FILES", false}};
      return servers;
    }
    if (remote == "\\\\FILES") {
      NetworkListing shares;
      shares.entries = {{"public", "", true}};
      return shares;
    }
    return EnumerateNetworkLevel(remote, credentials);
  };
  CNetworkPathDlg browser({"alice", "pw"}, lister);
  QTreeWidgetItem *server = browser.root()->child(0);
  ASSERT_NE(server, nullptr);
  browser.tree()->expandItem(server);
  QTreeWidgetItem *share = server->child(0);
  ASSERT_NE(share, nullptr);
  browser.tree()->expandItem(share);
  // The listing has four entries, but "." and the plain file notes.txt are dropped, which leaves
  // the two folders.
  ASSERT_EQ(share->childCount(), 2);
  EXPECT_EQ(share->child(0)->text(0).toStdString(), "Reports");
  EXPECT_EQ(share->child(1)->text(0).toStdString(), "Old; rm x");
  browser.tree()->expandItem(share->child(0));
  ASSERT_EQ(share->child(0)->childCount(), 1);
  EXPECT_EQ(share->child(0)->child(0)->text(0).toStdString(), "2026 Q4");
  browser.tree()->expandItem(share->child(1));
  ASSERT_EQ(share->child(1)->childCount(), 1);
  QTreeWidgetItem *inner = share->child(1)->child(0);
  browser.tree()->setCurrentItem(inner);
  EXPECT_TRUE(browser.findChild<QPushButton *>("1")->isEnabled());
  EXPECT_EQ(browser.TreeItemPath(inner).toStdString(), "\\\\FILES\\public\\Old; rm x\\inner\\");
  auto shot = fixture::grab_window(browser, "tooldeck_network_folders", {"1009", "1"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
  // One call for each expanded level, in the order of expansion. The record can be read without
  // waiting, because the children shown above were made from the finished output. The exact
  // comparison also shows that the password is not among the arguments.
  EXPECT_EQ(fixture::file_contents(record_),
            "smbclient\n//FILES/public\n-c\nls\nUSER=alice\n"
            "smbclient\n//FILES/public\n-D\nReports\n-c\nls\nUSER=alice\n"
            "smbclient\n//FILES/public\n-D\nOld; rm x\n-c\nls\nUSER=alice\n");
  EXPECT_FALSE(fs::exists(dir_ / "bin" / "x"));
}

// Mapping retries: a credentials conflict disconnects the drive already mapped to the share and
// mounts once more; no logon session mounts once more as ".\user", but not for a user name
// with a domain; a conflict with no mapped drive to disconnect is not retried.
TEST_F(ToolDeckTest, MappingRetriesAfterACredentialsConflictAndNoLogonSession) {
  // The stand-in mount.cifs fails by what the test file "answers" holds, line by line.
  const fs::path mounter = dir_ / "bin" / "mount.cifs";
  const fs::path answers = dir_ / "mount-answers";
  // Each mount takes the first line of the answers file and removes it. A blank line or an empty
  // file means success; any other text is printed and the script ends with code 32. The path is
  // written into the script, so it needs no further environment variable.
  std::ofstream(mounter) << "#!/bin/sh\nprintf '%s\\n' \"USER=$USER\" >> \"$TOOLDECK_RECORD\"\n"
                            "first=$(head -n 1 '"
                         << answers.string()
                         << "')\n"
                            "sed -i 1d '"
                         << answers.string()
                         << "'\n"
                            "[ -z \"$first\" ] && exit 0\n"
                            "echo \"$first\"\nexit 32\n";
  ::chmod(mounter.c_str(), 0755);
  // Each line in `users` is one mount attempt, so that text proves both how often a mount was
  // tried and under which name.
  struct Row {
    const char *name;
    const char *user;
    bool mappedBefore; // Z: maps the share already
    // A message followed by a blank line makes the first mount fail and a second one succeed.
    // Where no retry is expected, a second mount would succeed too, so `ok` being false shows that
    // none took place.
    const char *answers;
    bool ok;
    uint32_t code;
    const char *users;
  } rows[] = {
      {"conflict", "alice", true, "NT_STATUS_NETWORK_CREDENTIAL_CONFLICT\n\n", true, 0,
       "USER=alice\nUSER=alice\n"},
      {"conflict, nothing mapped", "alice", false, "NT_STATUS_NETWORK_CREDENTIAL_CONFLICT\n", false,
       1219, "USER=alice\n"},
      {"no logon session", "alice", false, "NT_STATUS_NO_SUCH_LOGON_SESSION\n\n", true, 0,
       "USER=alice\nUSER=.\\alice\n"},
      {"no logon session, domain user", "DOM\\bob", false, "NT_STATUS_NO_SUCH_LOGON_SESSION\n\n",
       false, 1312, "USER=DOM\\bob\n"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // A new record for each row, so the comparison with `users` sees only that row's mounts.
    Phase();
    std::ofstream(answers) << row.answers;
    const fs::path earlier = dir_ / "earlier-share";
    fs::create_directories(earlier);
    if (row.mappedBefore) {
      ASSERT_TRUE(RecordMappedDrive("Z:", "\\\\FILES\\backup", earlier).ok);
    }
    // The target is Y: while the earlier mapping sits on Z:, so a conflict has to be solved by
    // finding the drive through its share, not through the letter asked for.
    const MapOutcome outcome = MapNetworkDrive("Y:", "\\\\FILES\\backup", {row.user, "pw"});
    EXPECT_EQ(outcome.ok, row.ok) << outcome.message;
    EXPECT_EQ(outcome.code, row.code);
    EXPECT_EQ(fixture::file_contents(record_), row.users);
    if (row.mappedBefore) {
      EXPECT_NE(plat::letters::drive_type('Z'), plat::letters::DriveType::Remote)
          << "the conflicting drive was disconnected";
    }
    if (outcome.ok) {
      // Releases Y: so that the next row starts with the letter free. A failed mapping has nothing
      // to release.
      ASSERT_TRUE(DisconnectNetworkDrive("Y:").ok);
    }
  }
}

TEST_F(ToolDeckTest, AddressDialogChecksItsFieldsAndRunsNetsh) {
  CSetIPAddressDlg dialog(IpSettings{});
  std::vector<std::vector<std::string>> ran;
  // Collects the program and its arguments as one list instead of starting anything, so no network
  // setting of the test computer is touched.
  dialog.runCommand = [&](std::string_view program, const std::vector<std::string> &args) {
    std::vector<std::string> line{std::string(program)};
    line.insert(line.end(), args.begin(), args.end());
    ran.push_back(line);
  };
  EXPECT_TRUE(dialog.findChild<QRadioButton *>("1010")->isChecked());
  EXPECT_FALSE(dialog.findChild<QLineEdit *>("1012")->isEnabled());
  auto shot = fixture::grab_window(dialog, "tooldeck_ip_address",
                                   {"1010", "1011", "1012", "1014", "1015", "1016", "1017", "1"},
                                   {"IPアドレス :", "サブネットマスク :", "※通常は 2"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
  // A negative interface number is not passed on: the command below carries 2, the usual value
  // named in the dialog's own note.
  dialog.findChild<QLineEdit *>("1016")->setText("-1");
  dialog.OnOK();
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran[0],
            (std::vector<std::string>{"netsh", "interface", "ip", "set", "address", "2", "dhcp"}));

  CSetIPAddressDlg manual(dialog.settings());
  // The copied function still refers to the same `ran`, so the commands of both dialogs are
  // counted in one list and the second dialog's first command is ran[1].
  manual.runCommand = dialog.runCommand;
  manual.findChild<QRadioButton *>("1011")->click();
  EXPECT_TRUE(manual.findChild<QLineEdit *>("1012")->isEnabled());
  manual.findChild<QLineEdit *>("1012")->setText("192.168.0.10");
  manual.findChild<QLineEdit *>("1014")->setText("255.255.255.0");
  manual.OnOK();
  EXPECT_TRUE(fixture::asked("デフォルトゲートウェイを入力してください。"));
  // Still one command: the missing gateway stopped OnOK before anything was run.
  EXPECT_EQ(ran.size(), 1u);
  manual.findChild<QLineEdit *>("1015")->setText("0.0.0.0");
  manual.findChild<QLineEdit *>("1016")->setText("0");
  manual.OnOK();
  ASSERT_EQ(ran.size(), 2u);
  // The list holds netsh, interface, ip, set and address at 0 to 4, so 5 is the interface number.
  // Zero is kept as typed, unlike the negative number before. A gateway made only of zeros is
  // handed to netsh as the word "none".
  EXPECT_EQ(ran[1][5], "0");
  EXPECT_EQ(ran[1].back(), "none");
  manual.OnIpconfig();
  EXPECT_EQ(ran.back(), std::vector<std::string>{"ipconfig.exe"});
}

TEST_F(ToolDeckTest, ASecondStartHandsOverToTheRunningLauncher) {
  // The test plays the running launcher: it holds the lock and owns the event. Both must exist
  // before InitInstance, which finds the lock taken and signals the event instead of opening a
  // window.
  auto running = plat::NamedMutex::try_lock("ToolDeck");
  ASSERT_TRUE(running.ok());
  auto show = plat::NamedEvent::create(kToolDeckShowEvent, false, false);
  ASSERT_TRUE(show.ok());
  CToolDeckApp second("anything", program_);
  bool windowRan = false;
  second.runWindow = [&](const std::string &, const fs::path &) { windowRan = true; };
  EXPECT_EQ(second.InitInstance(), 0);
  EXPECT_TRUE(second.handedOver);
  EXPECT_FALSE(windowRan);
  // A wait of 0 only looks at the event, so the signal must already have been given when
  // InitInstance returned.
  EXPECT_EQ(show->wait(0), 0u) << "the running launcher is asked to show its window";
}

} // namespace

namespace {

// The program itself on the machine, offscreen: it runs until asked to end, and a second start
// hands over to it and ends at once.
TEST_F(ToolDeckTest, TheProgramRunsAndASecondStartEnds) {
  plat::ProcessOptions options;
  // The launcher is a process of its own, so the offscreen setup of this test program does not
  // reach it; it needs the Qt platform named in its environment.
  options.env = {{"QT_QPA_PLATFORM", "offscreen"}};
  auto first = plat::Process::start(DUPLORA_TOOLDECK_PATH, {}, options);
  ASSERT_TRUE(first.ok());
  // Gives the first launcher time to start and take its lock. Without the pause the second could
  // come first and stay open itself.
  QTest::qWait(1500);
  ASSERT_TRUE(first->is_running()) << "the launcher stays until its exit is chosen";
  auto second = plat::Process::start(DUPLORA_TOOLDECK_PATH, {"main.ini"}, options);
  ASSERT_TRUE(second.ok());
  // The limit of 30 seconds keeps the test from hanging if the second start opens a window instead
  // of ending.
  auto code = second->wait(30000);
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 0u);
  // The first launcher must survive the handover; it is ended by force only after this check.
  EXPECT_TRUE(first->is_running());
  (void)first->kill();
  (void)first->wait(10000);
}

} // namespace
