// The options tool on test machines: the pages change the values the main program reads (a
// round trip through the registry to COptionSettings), Cancel and unchanged pages write
// nothing, the password prompt, a second instance and a missing installation, the exports, the
// folder chooser, and the pictures of each window.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTest>
#include <QTreeWidget>
#include <fstream>

#include <gtest/gtest.h>

#include "duplora/app/ui/window_shots.h"
#include "duplora/base/option_settings.h"
#include "platform/process.h"
#include "platform/prompt.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "testing/disk_image.h"
#include "testing/machine_folder.h"
#include "testing/questions.h"
#include "tools/duploraprefs/option_pages.h"
#include "tools/duploraprefs/option_password.h"
#include "tools/duploraprefs/option_values.h"
#include "tools/duploraprefs/prefs_app.h"
#include "tools/duploraprefs/select_folder_dlg.h"

namespace {

namespace fs = std::filesystem;
using plat::registry::Key;
using plat::registry::Root;

// A machine whose C: is a folder, with the tool installed in "C:\Pellucor\Duplora".
class PrefsTest : public ::testing::Test {
protected:
  // Qt needs its application object before the first widget is made, so this runs once ahead of
  // the suite.
  static void SetUpTestSuite() { fixture::start_offscreen_ui(); }

  void SetUp() override {
    // The folder carries the test's name, so tests do not share a machine or its files.
    dir_ = fixture::fresh_dir(std::string("prefs_ui_") +
                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    drive_ = dir_ / "machine" / "c-drive";
    fs::create_directories(drive_ / "Pellucor" / "Duplora");
    fs::create_directories(drive_ / "Windows" / "System32");
    plat::Machine machine;
    machine.time_scale = 0;
    plat::VolumeSpec c;
    c.letter = 'C';
    c.folder = drive_;
    machine.volumes.push_back(c);
    ASSERT_TRUE(fixture::write_machine_folder(dir_ / "machine", machine).ok());
    // The machine folder must be written in full before it is put to use here.
    on_.emplace(dir_ / "machine");
    plat::clear_recorded();
    program_ = dir_ / "program";
    fs::create_directories(program_);
    // The flag is global to the process and would otherwise carry over from the test before.
    g_OptionsChanged = 0;
  }
  void TearDown() override { on_.reset(); }
  // Without this value InitInstance refuses to run outside Windows PE, so tests that need the
  // sheet call it first.
  void Install() { ASSERT_EQ(WriteOptionString("Install_Path", "C:\\Pellucor\\Duplora"), 1); }
  void Answers(const std::string &json) {
    std::ofstream(dir_ / "machine" / "answers.json") << json;
  }
  std::optional<uint32_t> Dword(Root root, const char *name) { return ReadOptionDword(root, name); }

  fs::path dir_, drive_, program_;
  std::optional<fixture::OnMachine> on_;
};

// The temporary-file size as typed into its box: a number past either end of 1..100 turns
// into that end, and no key of a number of up to three digits is lost on the way.
TEST_F(PrefsTest, TypedTemporaryFileSizeKeepsWithinItsLimits) {
  DuploraOptionPage page;
  page.show();
  auto *box = page.findChild<QSpinBox *>("1003");
  ASSERT_NE(box, nullptr);
  // The spin box's inner line edit takes the keys, so the limits are tried while typing and not
  // through setValue.
  auto *edit = box->findChild<QLineEdit *>();
  ASSERT_NE(edit, nullptr);
  struct Case {
    const char *typed; // "" empties the box
    const char *shown;
  } cases[] = {
      {"150", "100"}, {"42", "42"},    {"100", "100"},
      {"0", "1"},     {"1000", "100"}, // a fourth digit is not taken
      {"7x", "7"},                     // nor is a letter
      {"", "1"},
  };
  // The cases share one page, and each replaces the text the one before left. "150" passes through
  // "1" and "15" and turns into 100 at the third key; "1000" reaches "100" and its last zero is
  // dropped.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.typed);
    edit->selectAll();
    // keyClicks with an empty text sends no key at all, so the selected text is deleted with a
    // real one.
    if (*c.typed)
      QTest::keyClicks(edit, c.typed);
    else
      QTest::keyClick(edit, Qt::Key_Delete);
    // Text and value are both checked, because a box may show one number while it holds another.
    EXPECT_EQ(edit->text().toStdString(), c.shown);
    EXPECT_EQ(box->value(), std::stoi(c.shown));
  }
}

// Sets values on all three pages through their controls, then reads them back twice: raw from the
// registry, and through the main program's own settings class. A name or unit that the two
// programs understood differently would show up here.
TEST_F(PrefsTest, PagesChangeTheSettingsTheMainProgramReads) {
  Install();
  // Bits 0x4000 and 0x10 are not the tool's own. The pages add 0x1 and 0x4, so 0x4010 must end as
  // 0x4015.
  ASSERT_EQ(WriteOptionDword(Root::LocalMachine, "OptionSet", 0x4010), 1);
  CBrevaneOptionSetApp app({}, program_);
  // The callback takes the place of the sheet's modal run: it works the controls, and its result
  // tells InitInstance whether OK ended the sheet.
  app.runSheet = [&](const PrefsStart &start) {
    EXPECT_FALSE(start.windowsPE);
    EXPECT_EQ(start.toolPath, "C:\\Pellucor\\Duplora\\DuploraPrefs.exe");
    BrevaneOptionSheet sheet(start);
    EXPECT_EQ(sheet.pageCount(), 3);
    // The first page: protection by the write filter, 10 GiB of temporary file.
    auto *first = sheet.page(0);
    // No Ewftempsize is stored yet, so the box shows the default of 4 GiB.
    EXPECT_EQ(first->findChild<QSpinBox *>("1003")->value(), 4);
    first->findChild<QCheckBox *>("1061")->setChecked(true);
    first->findChild<QSpinBox *>("1003")->setValue(10);
    auto shot =
        fixture::grab_window(sheet, "duploraprefs_temp_file", {"1005", "1061", "1003", "1019", "1"},
                             {"一時ファイルの設定", "GB"});
    EXPECT_TRUE(shot.ok()) << shot.describe();
    // The custom copy page: the same sizes, leaving out what does not fit.
    sheet.ShowPage(1);
    auto *custom = static_cast<DuploraOptionCustomPage *>(sheet.page(1));
    // The choice below 1068 is locked until that box is checked. The click then selects 1070 and
    // gives the value 2, and 1071 makes it 3.
    EXPECT_FALSE(custom->findChild<QRadioButton *>("1070")->isEnabled());
    custom->findChild<QCheckBox *>("1068")->click();
    EXPECT_EQ(custom->value(), 2u);
    EXPECT_TRUE(custom->findChild<QRadioButton *>("1070")->isChecked());
    custom->findChild<QRadioButton *>("1071")->click();
    EXPECT_EQ(custom->value(), 3u);
    shot =
        fixture::grab_window(sheet, "duploraprefs_copy", {"1068", "1069", "1070", "1071", "1072"},
                             {"コピーできるパーティションのみをコピーします。"});
    EXPECT_TRUE(shot.ok()) << shot.describe();
    // The other page: write the settings file, another log folder.
    sheet.ShowPage(2);
    auto *other = sheet.otherPage();
    // With nothing stored, both paths come from the tool's own path: its folder for the settings
    // file, its drive letter for the logs.
    EXPECT_EQ(other->findChild<QLineEdit *>("1023")->text().toStdString(),
              "C:\\Pellucor\\Duplora\\DuploraCfg.qvf");
    EXPECT_EQ(other->findChild<QLineEdit *>("1026")->text().toStdString(),
              "C:\\ProgramData\\Pellucor\\Duplora\\Log");
    EXPECT_TRUE(other->findChild<QCheckBox *>("1062")->isChecked()) << "no WelcomeReel value";
    // The path can be edited only while box 1063 is checked, as the click below shows.
    EXPECT_FALSE(other->findChild<QLineEdit *>("1023")->isEnabled());
    other->findChild<QCheckBox *>("1063")->click();
    EXPECT_TRUE(other->findChild<QLineEdit *>("1023")->isEnabled());
    // Takes the place of the folder dialog. It answers with a closing backslash, as the tool's own
    // chooser does, and the page must drop it.
    other->pickFolder = [](const QString &) { return std::string("C:\\Logs\\"); };
    other->findChild<QPushButton *>("1025")->click();
    EXPECT_EQ(other->findChild<QLineEdit *>("1026")->text().toStdString(), "C:\\Logs");
    shot = fixture::grab_window(sheet, "duploraprefs_other",
                                {"1063", "1023", "1024", "1026", "1025", "1062"},
                                {"ログファイルの出力先:"});
    EXPECT_TRUE(shot.ok()) << shot.describe();
    // The result must be read after this call, since OnOK is what sets it.
    sheet.OnOK();
    return sheet.result() == QDialog::Accepted;
  };
  EXPECT_EQ(app.InitInstance(), kPrefsDone);
  EXPECT_EQ(Dword(Root::LocalMachine, "OptionSet"), 0x4015u) << "other bits kept";
  // 10 GiB are stored as 10 * 1024 = 10240 MiB.
  EXPECT_EQ(Dword(Root::LocalMachine, "Ewftempsize"), 10240u);
  EXPECT_EQ(Dword(Root::LocalMachine, "CustomSet"), 3u);
  // Box 1062 stayed checked and OK stored 0, so a checked box means no slide show at logon.
  EXPECT_EQ(Dword(Root::CurrentUser, "WelcomeReel"), 0u);
  EXPECT_EQ(ReadOptionString("Log_Path"), "C:\\Logs");
  // Written by the notice alone, so its presence proves that OK reported a change.
  EXPECT_EQ(Dword(Root::LocalMachine, "NotifyInformation"), 14u);
  EXPECT_TRUE(fixture::asked("オプションを変更しました。"));

  // From here on the main program's reader is used, not the tool's.
  COptionSettings settings;
  settings.LoadForBuild(false);
  EXPECT_EQ(settings.IsEwfProtection(), 1);
  EXPECT_EQ(settings.Ewftempsize, 10240u);
  EXPECT_EQ(settings.GetCustomSet(), 3);
  EXPECT_NE(settings.IsSaveSettingsFile(), 0);
  std::string path;
  settings.GetSettingsFilePath(path);
  // OutputPath was not edited, so the default path is expected.
  EXPECT_EQ(path, "C:\\Pellucor\\Duplora\\DuploraCfg.qvf");
}

// Covers two ways to end without a change: Cancel after an edit, and OK with nothing edited. Both
// must leave the registry without the values, so that defaults stay defaults instead of being
// stored as choices.
TEST_F(PrefsTest, CancelAndUnchangedPagesWriteNothing) {
  Install();
  for (bool ok : {false, true}) {
    CBrevaneOptionSetApp app({}, program_);
    app.runSheet = [ok](const PrefsStart &start) {
      BrevaneOptionSheet sheet(start);
      // A page that was never shown writes nothing anyway, so every page is opened to make the
      // check count.
      for (int i = 0; i < sheet.pageCount(); ++i)
        sheet.ShowPage(i);
      // The Cancel run checks the box, a real edit to be dropped. The OK run sets it unchecked,
      // which it already is: the default set 0x10 lacks bit 0x1.
      sheet.page(0)->findChild<QCheckBox *>("1061")->setChecked(!ok);
      if (ok)
        sheet.OnOK();
      else
        sheet.reject();
      return sheet.result() == QDialog::Accepted;
    };
    EXPECT_EQ(app.InitInstance(), kPrefsDone);
    // The values must be absent, not merely equal to their defaults.
    for (const char *name : {"OptionSet", "Ewftempsize", "CustomSet", "NotifyInformation"})
      EXPECT_FALSE(Dword(Root::LocalMachine, name).has_value()) << name << (ok ? " OK" : " Cancel");
    EXPECT_FALSE(ReadOptionString("OutputPath").has_value());
    EXPECT_FALSE(fixture::asked("オプションを変更しました。"));
  }
}

// "/AUTO" silences both the notice and the closing message, although a value was written. The
// sheet is confirmed without a visit to the custom copy page, whose value must stay missing.
TEST_F(PrefsTest, AutoWritesWithoutNoticeAndPagesNotShownWriteNothing) {
  Install();
  CBrevaneOptionSetApp app({"/AUTO"}, program_);
  app.runSheet = [](const PrefsStart &start) {
    BrevaneOptionSheet sheet(start);
    sheet.page(0)->findChild<QSpinBox *>("1003")->setValue(7);
    sheet.OnOK();
    return true;
  };
  EXPECT_EQ(app.InitInstance(), kPrefsDone);
  // 7 GiB are 7 * 1024 = 7168 MiB.
  EXPECT_EQ(Dword(Root::LocalMachine, "Ewftempsize"), 7168u);
  EXPECT_FALSE(Dword(Root::LocalMachine, "CustomSet").has_value()) << "that page was never shown";
  EXPECT_FALSE(Dword(Root::LocalMachine, "NotifyInformation").has_value());
  EXPECT_FALSE(fixture::asked("オプションを変更しました。"));
}

// Both refusals give the same exit code, so the messages tell them apart.
TEST_F(PrefsTest, RefusesWithoutInstallationAndAsASecondInstance) {
  bool shown = false;
  CBrevaneOptionSetApp app({}, program_);
  // The assignment is also the answer: it records that the sheet was reached and reports an OK.
  app.runSheet = [&](const PrefsStart &) { return shown = true; };
  EXPECT_EQ(app.InitInstance(), kPrefsRefused);
  EXPECT_TRUE(fixture::asked("オプション設定ツールは使用できません。"));
  // With the installation in place, the held mutex is the only reason left to refuse.
  Install();
  // Succeeds only because the refused run above has let go of the same mutex. It stays held to the
  // end of the test.
  auto first = plat::NamedMutex::try_lock("Global\\DUPLORAOPT");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(app.InitInstance(), kPrefsRefused);
  EXPECT_TRUE(fixture::asked("既にオプション設定ツールが起動しています。"));
  EXPECT_FALSE(shown);
}

// Tries the dialog by itself first, then the application with a prompt that says no.
TEST_F(PrefsTest, PasswordPromptGuardsTheSheet) {
  Install();
  ASSERT_EQ(WriteOptionPassword("Abc123"), 1);
  const auto stored = ReadOptionPassword();
  ASSERT_TRUE(stored.has_value());
  CPasswordAskDlg dialog(*stored);
  // The dash brings the message and is removed, while the characters around it stay, leaving
  // "Ab1".
  QTest::keyClicks(dialog.edit(), "Ab-1");
  EXPECT_TRUE(fixture::asked("パスワードには、半角英数字のみ使用可能です。"));
  EXPECT_EQ(dialog.edit()->text().toStdString(), "Ab1") << "the dash was taken out as typed";
  // "Ab1" is well formed but is not the stored "Abc123", so this is the second kind of refusal.
  dialog.OnOK();
  EXPECT_TRUE(fixture::asked("入力されたパスワードは正しくありません。"));
  auto shot = fixture::grab_window(dialog, "duploraprefs_password", {"1058", "1", "2"},
                                   {"パスワードを入力 :"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
  dialog.edit()->setText("Abc123");
  dialog.OnOK();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);

  bool sheetRan = false;
  CBrevaneOptionSetApp app({}, program_);
  // Stands for a user who fails or cancels the prompt. InitInstance must then end before the
  // sheet.
  app.askPassword = [](const std::string &) { return false; };
  app.runSheet = [&](const PrefsStart &) { return sheetRan = true; };
  EXPECT_EQ(app.InitInstance(), kPrefsRefused);
  EXPECT_FALSE(sheetRan);
}

TEST_F(PrefsTest, AboutRevealsTheExportsWhichZipTheLogsAndCopyTheExcludeList) {
  Install();
  // The logs lie on the test machine's C:, but the exclude list lies in the program folder outside
  // it, as programFolder is a host path.
  fs::create_directories(drive_ / "Logs" / "Duplora");
  std::ofstream(drive_ / "Logs" / "Duplora" / "Duplora.log") << "copy done\n";
  ASSERT_EQ(WriteOptionString("Log_Path", "C:\\Logs"), 1);
  std::ofstream(program_ / "ExcludeList.txt") << "\\pagefile.sys\n";
  // The application is not run here, so the start data it would fill in is set by hand.
  PrefsStart start;
  start.toolPath = "C:\\Pellucor\\Duplora\\DuploraPrefs.exe";
  start.installPath = "C:\\Pellucor\\Duplora";
  start.programFolder = program_;
  BrevaneOptionSheet sheet(start);
  sheet.ShowPage(2);
  auto *other = sheet.otherPage();
  EXPECT_FALSE(other->findChild<QPushButton *>("1077")->isVisible());
  // The callback takes the place of the dialog's modal run and sends the keys of kRevealKeys in
  // order.
  sheet.ShowAbout([](CPrefsAboutDlg &about) {
    auto shot = fixture::grab_window(about, "duploraprefs_about", {"1"}, {"Version 8.1.1"});
    EXPECT_TRUE(shot.ok()) << shot.describe();
    for (int key : kRevealKeys)
      about.OnKey(key);
    return 0;
  });
  // isVisible is true only when all parents are shown, so the sheet has to be open for the next
  // checks.
  sheet.show();
  EXPECT_TRUE(other->findChild<QPushButton *>("1077")->isVisible());
  EXPECT_TRUE(other->findChild<QPushButton *>("1076")->isVisible());
  auto shot = fixture::grab_window(sheet, "duploraprefs_other_exports", {"1076", "1077"});
  EXPECT_TRUE(shot.ok()) << shot.describe();

  // The picked name has no extension: the file on disk becomes logs.zip, while the message repeats
  // the name as picked.
  other->pickSaveFile = [](const QString &, const QString &, const QString &) {
    return std::string("C:\\support\\logs");
  };
  fs::create_directories(drive_ / "support");
  other->ExportLogs();
  EXPECT_TRUE(fixture::asked("C:\\support\\logs にログを出力しました。"));
  ASSERT_TRUE(fs::exists(drive_ / "support" / "logs.zip"));
  // The archive is listed by the separate unzip program, which the test system must have.
  auto list = plat::run("unzip", {"-l", (drive_ / "support" / "logs.zip").string()});
  ASSERT_TRUE(list.ok());
  EXPECT_NE(list->output.find("Duplora.log"), std::string::npos) << list->output;

  // The target already exists, so the export has to replace its content and not just create a
  // file.
  std::ofstream(drive_ / "support" / "list.txt") << "old";
  other->pickSaveFile = [](const QString &, const QString &, const QString &initial) {
    EXPECT_TRUE(initial.endsWith("ExcludeList.txt"));
    return std::string("C:\\support\\list.txt");
  };
  other->ExportExcludeList();
  EXPECT_TRUE(fixture::asked("除外リストを出力しました。"));
  std::ifstream copied(drive_ / "support" / "list.txt");
  std::string line;
  // The first line must be the exclude list's; "old" here would mean that the existing file was
  // kept.
  std::getline(copied, line);
  EXPECT_EQ(line, "\\pagefile.sys");
  sheet.hide();
}

// Calls the dialog's methods directly, without showing a window, from building the tree to reading
// the chosen path.
TEST_F(PrefsTest, FolderChooserOpensRenamesAndChoosesByClick) {
  fs::create_directories(drive_ / "Data" / "old name");
  fs::create_directories(drive_ / "Data" / "taken");
  fs::create_directories(drive_ / "OnlyFiles");
  // A folder with a file but no subfolder, to tell content from folders.
  std::ofstream(drive_ / "OnlyFiles" / "a.txt") << "a";
  CSelectFolderDlg dialog;
  dialog.SetPrompt(QString::fromUtf8("フォルダーを選択してください。"));
  dialog.BuildFolderTree();
  QTreeWidgetItem *c = dialog.DriveItem('C');
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(dialog.OnBeginRename(c)) << "drive items keep their names";
  EXPECT_FALSE(dialog.OnBeginRename(dialog.computer()));
  // Expanding raises the signal that makes OnExpanding read the drive; before this, C: holds only
  // a placeholder.
  dialog.tree()->expandItem(c);
  QTreeWidgetItem *data = CSelectFolderDlg::Child(c, "Data");
  QTreeWidgetItem *onlyFiles = CSelectFolderDlg::Child(c, "OnlyFiles");
  ASSERT_NE(data, nullptr);
  ASSERT_NE(onlyFiles, nullptr);
  // The one child is the placeholder. Opening removes it and finds no folder to put in its place,
  // hence 0 below.
  EXPECT_EQ(onlyFiles->childCount(), 1) << "files count as content";
  dialog.tree()->expandItem(onlyFiles);
  EXPECT_EQ(onlyFiles->childCount(), 0);
  dialog.tree()->expandItem(data);
  ASSERT_EQ(data->childCount(), 2);
  EXPECT_TRUE(dialog.chosenPath().isEmpty()) << "nothing clicked yet";
  // Moves the current item without a click, which must not choose it.
  dialog.tree()->setCurrentItem(data);
  EXPECT_TRUE(dialog.chosenPath().isEmpty()) << "the keyboard's choice does not count";
  dialog.OnClick(data);
  EXPECT_EQ(dialog.chosenPath().toStdString(), "C:\\Data\\");

  QTreeWidgetItem *old = CSelectFolderDlg::Child(data, "old name");
  ASSERT_TRUE(dialog.OnBeginRename(old));
  // "taken" exists as an empty folder, which a bare POSIX rename would have replaced.
  EXPECT_FALSE(dialog.OnEndRename(old, "taken"));
  EXPECT_EQ(old->text(0).toStdString(), "old name");
  ASSERT_TRUE(dialog.OnBeginRename(old));
  // Dropping ':' and '?' leaves "  newname .. ", and trimming blanks and dots in turn leaves
  // "newname".
  EXPECT_TRUE(dialog.OnEndRename(old, "  new:na?me .. "));
  EXPECT_EQ(old->text(0).toStdString(), "newname");
  EXPECT_TRUE(fs::is_directory(drive_ / "Data" / "newname"));
  // No click followed the rename; the rename itself moved the choice.
  EXPECT_EQ(dialog.chosenPath().toStdString(), "C:\\Data\\newname\\");
  // Closing and opening reads the folder again.
  fs::create_directories(drive_ / "Data" / "added");
  // Closing deletes the items below, so `old` must not be used from here on.
  dialog.tree()->collapseItem(data);
  dialog.tree()->expandItem(data);
  EXPECT_NE(CSelectFolderDlg::Child(data, "added"), nullptr);
  auto shot =
      fixture::grab_window(dialog, "duploraprefs_select_folder", {"1073", "1074", "1075", "1"},
                           {"フォルダーを選択してください。"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
  // The nine forbidden characters go first, leaving " abcdefghij . . ". The dots and blanks at the
  // end are then peeled off one after another.
  EXPECT_EQ(CleanFolderName(" a*b/c:d\"e<f>g\\h|i?j . . "), "abcdefghij");
}

// Renames through the tree view itself, begun the way the view begins them (the edit key, a
// click on the selected item) rather than by a double click: the folder is renamed on disk, and
// a name the file system cannot take puts the old label back with a message.
TEST_F(PrefsTest, FolderChooserRenamesOnDiskThroughTheView) {
  fs::create_directories(drive_ / "Data" / "old name");
  fs::create_directories(drive_ / "Data" / "taken");
  CSelectFolderDlg dialog;
  // Showing builds the tree, so BuildFolderTree is not called here.
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  // "&F" is the label's mnemonic for the path, not text to show.
  int labels = 0;
  for (auto *label : dialog.findChildren<QLabel *>())
    if (label->text() == QString::fromUtf8("フォルダー(&F) :")) {
      ++labels;
      // The buddy must be the path box itself, or the label would show its ampersand.
      EXPECT_EQ(label->buddy(), dialog.findChild<QLineEdit *>("1075"));
    }
  EXPECT_EQ(labels, 1);
  QTreeWidget *tree = dialog.tree();
  QTreeWidgetItem *c = dialog.DriveItem('C');
  ASSERT_NE(c, nullptr);
  tree->expandItem(c);
  QTreeWidgetItem *data = CSelectFolderDlg::Child(c, "Data");
  ASSERT_NE(data, nullptr);
  tree->expandItem(data);
  QTreeWidgetItem *item = CSelectFolderDlg::Child(data, "old name");
  ASSERT_NE(item, nullptr);
  // Starts the edit on the view and so goes past OnBeginRename; the old name must then come from
  // the one stored with the item. A failed ASSERT leaves only this lambda, not the test.
  auto rename = [&](const QString &typed) {
    tree->setCurrentItem(item);
    tree->editItem(item);
    auto *editor = tree->viewport()->findChild<QLineEdit *>();
    ASSERT_NE(editor, nullptr) << "no edit began";
    editor->setText(typed);
    QTest::keyClick(editor, Qt::Key_Return);
    // The view commits the edit from a posted call.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !tree->viewport()->findChild<QLineEdit *>(); }));
  };
  rename("renamed");
  EXPECT_EQ(item->text(0).toStdString(), "renamed");
  EXPECT_TRUE(fs::is_directory(drive_ / "Data" / "renamed"));
  EXPECT_FALSE(fs::exists(drive_ / "Data" / "old name"));
  // The path follows a rename begun through the view as well.
  EXPECT_EQ(dialog.chosenPath().toStdString(), "C:\\Data\\renamed\\");

  // The item is the same one as before, since a rename changes it in place and does not rebuild
  // the tree.
  rename("taken");
  EXPECT_EQ(item->text(0).toStdString(), "renamed");
  EXPECT_TRUE(fs::is_directory(drive_ / "Data" / "renamed"));
  EXPECT_TRUE(fixture::asked("フォルダー名を変更できませんでした"));
  // The folder has gone behind the dialog's back: the file system refuses, the label stays.
  plat::clear_recorded();
  // The tree still believes in "renamed". The name "again" is free, so the early checks pass and
  // the refusal comes from the rename on disk.
  fs::rename(drive_ / "Data" / "renamed", drive_ / "Data" / "moved");
  rename("again");
  EXPECT_EQ(item->text(0).toStdString(), "renamed");
  EXPECT_FALSE(fs::exists(drive_ / "Data" / "again"));
  EXPECT_TRUE(fixture::asked("フォルダー名を変更できませんでした"));
  dialog.hide();
}

} // namespace

namespace {

// A Windows PE machine: X: holds the system with wpeinit.exe, D: is a data drive.
TEST(PrefsWindowsPE, PagesOfTheBootMediaAndTheLogCopy) {
  // No fixture is used here, so the user interface, the machine and the flag are set up in the
  // test itself.
  fixture::start_offscreen_ui();
  const fs::path dir = fixture::fresh_dir("prefs_ui_windows_pe");
  const fs::path x = dir / "machine" / "x-drive";
  const fs::path d = dir / "machine" / "d-drive";
  fs::create_directories(x / "Windows" / "System32");
  // IsWindowsPE looks for this file in the system folder on X:.
  std::ofstream(x / "Windows" / "System32" / "wpeinit.exe") << "pe";
  fs::create_directories(d / "Logs" / "Duplora");
  std::ofstream(d / "Logs" / "Duplora" / "Duplora.log") << "copy done\n";
  plat::Machine machine;
  machine.time_scale = 0;
  machine.pe = true;
  for (auto [letter, folder] : {std::pair{'X', x}, std::pair{'D', d}}) {
    plat::VolumeSpec volume;
    volume.letter = letter;
    volume.folder = folder;
    machine.volumes.push_back(volume);
  }
  ASSERT_TRUE(fixture::write_machine_folder(dir / "machine", machine).ok());
  fixture::OnMachine on(dir / "machine");
  plat::clear_recorded();
  g_OptionsChanged = 0;
  ASSERT_TRUE(IsWindowsPE());

  // The argument changes nothing by itself; Windows PE is recognised from the machine.
  CBrevaneOptionSetApp app({"FOR_WINPE"}, dir);
  app.runSheet = [&](const PrefsStart &start) {
    EXPECT_TRUE(start.windowsPE);
    // Install_Path is missing, which Windows PE allows, so the path is built from the system
    // drive.
    EXPECT_EQ(start.toolPath, "X:\\DuploraPrefs.exe") << "no installation is needed";
    BrevaneOptionSheet sheet(start);
    EXPECT_EQ(sheet.pageCount(), 2) << "no temporary-file page";
    // With the temporary-file page gone, the other page has index 1 and not 2.
    sheet.ShowPage(1);
    auto *other = sheet.otherPage();
    // The slide show and settings file controls are locked on the boot medium; the log folder can
    // still be chosen.
    EXPECT_TRUE(other->findChild<QCheckBox *>("1062")->isChecked());
    EXPECT_FALSE(other->findChild<QCheckBox *>("1062")->isEnabled());
    EXPECT_FALSE(other->findChild<QCheckBox *>("1063")->isEnabled());
    EXPECT_FALSE(other->findChild<QPushButton *>("1024")->isEnabled());
    other->pickFolder = [](const QString &prompt) {
      EXPECT_EQ(prompt.toStdString(), "フォルダーを選択してください。");
      return std::string("D:\\Logs\\");
    };
    other->findChild<QPushButton *>("1025")->click();
    // This is the box's text only. The copy below already takes the logs from this folder, before
    // OK has run.
    EXPECT_EQ(other->findChild<QLineEdit *>("1026")->text().toStdString(), "D:\\Logs");
    // The log copy into a chosen folder.
    other->pickFolder = [](const QString &) { return std::string("D:\\Backup\\"); };
    // In Windows PE the export copies the folder tree and makes no archive: D:\Backup gets a
    // folder Log with the logs' own subfolders in it.
    other->ExportLogs();
    EXPECT_TRUE(fs::exists(d / "Backup" / "Log" / "Duplora" / "Duplora.log"));
    EXPECT_TRUE(fixture::asked("D:\\Backup\\Log にログをコピーしました。"));
    auto shot = fixture::grab_window(sheet, "duploraprefs_other_pe", {"1062", "1063", "1026"});
    EXPECT_TRUE(shot.ok()) << shot.describe();
    sheet.OnOK();
    return true;
  };
  EXPECT_EQ(app.InitInstance(), kPrefsDone);
  // Dropping the closing backslash holds for the stored value as well.
  EXPECT_EQ(ReadOptionString("Log_Path"), "D:\\Logs");
  EXPECT_FALSE(ReadOptionDword(Root::CurrentUser, "WelcomeReel").has_value())
      << "the boot media leaves the user's switch alone";

  CSelectFolderDlg chooser;
  // Built without a window; the machine is still the Windows PE one, so the drive filter for X:
  // applies.
  chooser.BuildFolderTree();
  EXPECT_EQ(chooser.DriveItem('X'), nullptr) << "the boot media's own drive is not offered";
  EXPECT_NE(chooser.DriveItem('D'), nullptr);
}

} // namespace
