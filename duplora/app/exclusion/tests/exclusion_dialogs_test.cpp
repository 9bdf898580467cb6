// The exclusion windows driven through their controls: the tree dialog (tick boxes clicked with
// Qt Test, OK refused for an empty drive, save and load of the list file), the size calculation
// (its worker's rows, the stop question, the sizes stored) and the list confirmation; each
// pictured in its main states.
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <atomic>
#include <cstdlib>

#include "duplora/app/exclusion/calculate_reduction_dlg.h"
#include "duplora/app/exclusion/exclude_tree_dlg.h"
#include "duplora/app/exclusion/list_exclude_dlg.h"
#include "duplora/app/exclusion/tests/exclusion_machine.h"
#include "duplora/app/ui/tests/ui_test_env.h"
#include "duplora/app/ui/ui_constants.h"
#include "duplora/app/ui/ui_sort_list_ctrl.h"
#include "duplora/copyengine/exclude_config.h"
#include "libs/filekit/filekit.h"
#include "platform/prompt.h"
#include "testing/questions.h"

namespace {

namespace fs = std::filesystem;
using exclusiontest::ExclusionMachine;

// Runs the calling thread's event loop while it waits, so events posted to the dialogs are handled
// meanwhile. The time-out is reported as false, not as a failure; callers wrap the call in
// ASSERT_TRUE.
bool WaitFor(const std::function<bool()> &done, int ms = 20000) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < ms)
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  // Asked once more, so a condition met during the last pass still counts when the time has run
  // out.
  return done();
}

// The process-wide configuration of one test: paths given, D: an NTFS drive, put back after.
class ConfigScope {
public:
  // Clears before appending, since the configuration is shared by the whole process and may hold
  // another test's paths.
  explicit ConfigScope(const std::vector<std::string> &paths) {
    CExcludeConfig *c = GetExcludeConfig();
    c->ClearExcludePathList();
    c->AppendExcludePathList(paths);
    LogicDRIVE d{};
    d.DriveLetter = 'D';
    d.PartitionType = 7;
    d.FileSystem = kFsNtfs;
    c->InitializeDriveSizes(&d, 1);
    // 999 would still show in GetTotalExcludedSize if the dialog stored nothing: the finished
    // count must give 2549200 + 4096 = 2553296, the stopped one 0.
    c->SetExcludedSize(u'D', 999); // to be replaced
  }
  ~ConfigScope() {
    GetExcludeConfig()->ClearExcludePathList();
    GetExcludeConfig()->InitializeDriveSizes(nullptr, 0);
  }
};

class ExclusionDialogs : public uitest::UiTest {
protected:
  // The four files below Users/abc add up to 48000 + 1200 + 2500000 + 0 = 2549200 bytes.
  // CalculationCompletes expects that number and the file count 4, so sizes changed here must be
  // changed there too.
  void SetUp() override {
    machine_ = std::make_unique<ExclusionMachine>(
        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    machine_->Write("Users/abc/Documents/report.docx", 48000);
    machine_->Write("Users/abc/Documents/notes.txt", 1200);
    machine_->Write("Users/abc/Pictures/photo.jpg", 2500000);
    machine_->Write("Users/abc/desktop.ini", 0);
    machine_->Write("Users/Public/readme.txt", 1024);
    machine_->Write("Windows/System32/config/SYSTEM", 8192);
    machine_->Write("pagefile.sys", 4096);
    // The target is relative to the link's own folder, the root of D:, so it stays on the drive.
    fs::create_directory_symlink("Users/abc/Documents", machine_->D() / "Documents Link");
  }
  // Runs after the test body's locals are gone, so dialogs and ConfigScope end while the machine
  // still exists.
  void TearDown() override { machine_.reset(); }

  std::unique_ptr<ExclusionMachine> machine_;
};

// ---- the tree dialog --------------------------------------------------------------------

QTreeWidgetItem *ListRow(CExcludeTreeDlg &dlg, const QString &name) {
  // A missing row gives null, which ClickBox and DoubleClickRow turn into a test failure.
  auto items = dlg.List()->findItems(name, Qt::MatchExactly, 0);
  return items.isEmpty() ? nullptr : items.front();
}

// Scrolls first, because the box's position in the viewport depends on the scroll offset. The
// point is then checked with the dialog's own hit test, so a layout change fails here and not in a
// later check. A failed ASSERT leaves only this helper; the calling test goes on.
void ClickBox(QTreeWidget *view, QTreeWidgetItem *item) {
  ASSERT_NE(item, nullptr);
  view->scrollToItem(item);
  const QPoint at = CExcludeTreeDlg::CheckBoxRect(view, item).center();
  ASSERT_TRUE(CExcludeTreeDlg::HitsCheckBox(view, at));
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at);
}

void DoubleClickRow(QTreeWidget *view, QTreeWidgetItem *item) {
  ASSERT_NE(item, nullptr);
  const QRect r = view->visualItemRect(item);
  // A fixed 60 pixels from the row's left edge, at mid-height. Nothing is scrolled here, so the
  // row has to be in view already.
  const QPoint at(r.left() + 60, r.center().y());
  QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, at);
}

TEST_F(ExclusionDialogs, TreeChosenWithClicks) {
  CExcludeTreeDlg dlg;
  dlg.m_DriveRoots = {"D:\\"};
  dlg.OnInitDialog();
  dlg.show();
  auto drives =
      fixture::grab_window(dlg, "exclude_tree_drives", {"1163", "1164", "1166", "1140", "1", "2"},
                           {"絞り込み可能なドライブ", "D:\\"});
  EXPECT_TRUE(drives.ok()) << drives.describe();

  // Into D:\ and D:\Users\abc\ by double clicks on the rows.
  DoubleClickRow(dlg.List(), ListRow(dlg, "D:\\"));
  // Each double click moves the model's selection into that folder and the list then shows its
  // entries, so every following row is looked up anew by name.
  ASSERT_EQ(CExcludeTreeModel::ItemPath(dlg.Model().Selected()), "D:\\");
  EXPECT_NE(ListRow(dlg, "pagefile.sys"), nullptr);
  EXPECT_EQ(ListRow(dlg, "Documents Link")->text(2), QStringLiteral("ジャンクション"));
  DoubleClickRow(dlg.List(), ListRow(dlg, "Users"));
  DoubleClickRow(dlg.List(), ListRow(dlg, "abc"));
  ASSERT_EQ(CExcludeTreeModel::ItemPath(dlg.Model().Selected()), "D:\\Users\\abc\\");
  // Pictures unticked in the list, desktop.ini too.
  ClickBox(dlg.List(), ListRow(dlg, "Pictures"));
  ClickBox(dlg.List(), ListRow(dlg, "desktop.ini"));
  EXPECT_EQ(ListRow(dlg, "Pictures")->checkState(0), Qt::Unchecked);
  EXPECT_EQ(ListRow(dlg, "Documents")->checkState(0), Qt::Checked);
  // abc holds the ticked Documents beside the unticked Pictures and desktop.ini, hence the partial
  // state.
  EXPECT_EQ(dlg.TreeItemOf(dlg.Model().Selected())->checkState(0), Qt::PartiallyChecked);
  // The file is empty, yet the column reads 1 KB: the text is the whole kilobytes plus one.
  EXPECT_EQ(ListRow(dlg, "desktop.ini")->text(3), QStringLiteral("1 KB"));
  auto folder = fixture::grab_window(dlg, "exclude_tree_folder", {"1163", "1164"},
                                     {"Pictures", "desktop.ini", "フォルダー"});
  EXPECT_TRUE(folder.ok()) << folder.describe();

  // The tree's own tick box of D:\Users\Public.
  QTreeWidgetItem *pub = dlg.TreeItemOf(dlg.Model().FindFolderItem("D:\\Users\\Public"));
  ClickBox(dlg.Tree(), pub);
  EXPECT_EQ(pub->checkState(0), Qt::Unchecked);
  // Clicking a tick box in the tree also selects its folder, so the selection has moved from abc
  // to Public.
  EXPECT_EQ(CExcludeTreeModel::ItemPath(dlg.Model().Selected()), "D:\\Users\\Public\\");

  EXPECT_TRUE(dlg.OnOK());
  EXPECT_EQ(dlg.result(), kIdOk);
  // Folders are returned with a trailing backslash, single files without one. Documents and
  // notes.txt stayed ticked and do not appear.
  EXPECT_EQ(dlg.m_ExcludePaths,
            (std::vector<std::string>{"D:\\Users\\Public\\", "D:\\Users\\abc\\Pictures\\",
                                      "D:\\Users\\abc\\desktop.ini"}));
}

// Paths given at the start are shown unticked; a whole drive unticked is refused by OK and by
// saving, with their error boxes.
TEST_F(ExclusionDialogs, TreeRefusesAnEmptyDrive) {
  CExcludeTreeDlg dlg;
  dlg.m_DriveRoots = {"D:\\"};
  // One folder in other case and without its backslash, one file, and one path on a drive the
  // dialog does not have. The first two come back in the drive's own spelling; Q: is dropped.
  dlg.m_ExcludePaths = {"d:\\users\\ABC\\documents", "D:\\pagefile.sys", "Q:\\nothing"};
  dlg.OnInitDialog();
  dlg.show();
  EXPECT_EQ(dlg.Model().CollectExcludePaths(),
            (std::vector<std::string>{"D:\\Users\\abc\\Documents\\", "D:\\pagefile.sys"}));
  // The partly ticked drive: a first click ticks it whole, a second unticks it.
  QTreeWidgetItem *drive = dlg.TreeItemOf(dlg.Model().Root()->children[0].get());
  ClickBox(dlg.Tree(), drive);
  EXPECT_EQ(drive->checkState(0), Qt::Checked);
  // Ticking the drive whole discards the exclusions given at the start, because the state is
  // passed down to everything below it.
  EXPECT_TRUE(dlg.Model().CollectExcludePaths().empty());
  ClickBox(dlg.Tree(), drive);
  // The root above the drives follows its only child.
  EXPECT_EQ(dlg.TreeItemOf(dlg.Model().Root())->checkState(0), Qt::Unchecked);
  EXPECT_FALSE(dlg.OnOK());
  EXPECT_TRUE(fixture::asked("ドライブを空にしてコピーすることはできません。"));
  dlg.OnSaveSettings();
  EXPECT_TRUE(fixture::asked("ドライブ全体を空にすることはできません。"));
  auto shot = fixture::grab_window(dlg, "exclude_tree_empty_drive", {"1163", "1164"}, {"D:\\"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
  QTest::mouseClick(dlg.findChild<QPushButton *>(QStringLiteral("2")), Qt::LeftButton);
  EXPECT_EQ(dlg.result(), kIdCancel);
  // Still three, with Q:\nothing among them, although the model dropped that path and the clicks
  // changed the rest: the choice made in the window does not reach m_ExcludePaths on Cancel.
  EXPECT_EQ(dlg.m_ExcludePaths.size(), 3u) << "Cancel leaves the given paths";
}

// The space key on the tree ticks and unticks the selected folder; the list's own space does
// nothing. Attributes the platform reports show in the list, a hidden folder dimmed.
TEST_F(ExclusionDialogs, TreeKeysAndAttributes) {
  // The flags are set before the dialog exists, so that its first reading of the folders already
  // finds them.
  if (!SetHiddenFlag("D:\\Users\\abc\\desktop.ini", 1) || !SetHiddenFlag("D:\\Windows", 1))
    GTEST_SKIP() << "no extended attributes on this file system";
  CExcludeTreeDlg dlg;
  dlg.m_DriveRoots = {"D:\\"};
  dlg.OnInitDialog();
  dlg.show();
  ExcludeTreeItem *abc = dlg.Model().FindFolderItem("D:\\Users\\abc");
  ASSERT_NE(abc, nullptr);
  // The folder is selected in the model directly, not by a click, so Refresh has to bring the
  // widgets into line with it.
  dlg.Model().ShowFolder(abc);
  dlg.Refresh();
  EXPECT_EQ(ListRow(dlg, "desktop.ini")->text(4), QStringLiteral("H"));
  EXPECT_TRUE(dlg.Model().FindFolderItem("D:\\Windows")->hidden);
  dlg.Tree()->setFocus();
  QTest::keyClick(dlg.Tree(), Qt::Key_Space);
  // abc is the model's own item and can be read after each key without a new lookup; desktop.ini
  // below it follows its state.
  EXPECT_EQ(abc->state, kUnticked);
  EXPECT_EQ(ListRow(dlg, "desktop.ini")->checkState(0), Qt::Unchecked);
  QTest::keyClick(dlg.List(), Qt::Key_Space);
  EXPECT_EQ(abc->state, kUnticked);
  QTest::keyClick(dlg.Tree(), Qt::Key_Space);
  EXPECT_EQ(abc->state, kTicked);
}

// Save (after the confirmation) writes the list file; load reads it back into a fresh choice.
TEST_F(ExclusionDialogs, TreeSavesAndLoads) {
  const fs::path program = machine_->dir() / "program";
  fs::create_directories(program);
  const char *old = std::getenv("DUPLORA_BIN_DIR");
  // Copied before setenv, which may invalidate the pointer getenv returned. Afterwards the pointer
  // is used only to tell whether the variable was set.
  const std::string oldDir = old ? old : "";
  setenv("DUPLORA_BIN_DIR", program.c_str(), 1);
  // Answers for the load and the clear question. The confirmation before saving is not scripted
  // here, as the m_ConfirmSave hook replaces it.
  machine_->Answers(R"([{"match": "読み込みます", "answer": "yes"},
                        {"match": "クリアしますか", "answer": "yes"}])");
  {
    CExcludeTreeDlg dlg;
    dlg.m_DriveRoots = {"D:\\"};
    dlg.m_ExcludePaths = {"D:\\Windows\\", "D:\\Users\\abc\\notes.txt"};
    std::vector<std::string> confirmed;
    dlg.m_ConfirmSave = [&](const std::vector<std::string> &paths) {
      confirmed = paths;
      return kIdOk;
    };
    dlg.OnInitDialog();
    dlg.OnSaveSettings();
    EXPECT_EQ(confirmed, (std::vector<std::string>{"D:\\Windows\\"}))
        << "notes.txt is no entry of D:\\Users\\abc\\ and is ignored";
    EXPECT_TRUE(fixture::asked("除外設定を保存しました。"));
    EXPECT_TRUE(fs::exists(program / "ExcludeList.txt"));

    CExcludeTreeDlg other;
    other.m_DriveRoots = {"D:\\"};
    other.OnInitDialog();
    other.OnLoadSettings();
    EXPECT_EQ(other.Model().CollectExcludePaths(), (std::vector<std::string>{"D:\\Windows\\"}));
    // Everything ticked again: saving offers to clear the file.
    other.Model().ClickTreeState(other.Model().FindFolderItem("D:\\Windows\\"));
    other.OnSaveSettings();
    EXPECT_TRUE(fixture::asked("除外設定をクリアしました。"));
    EXPECT_FALSE(fs::exists(program / "ExcludeList.txt"));
    other.OnLoadSettings();
    EXPECT_TRUE(fixture::asked("現在、除外するパスは保存されていません。"));
  }
  // An unset variable is removed again and not set to an empty text, which would be a different
  // state for the tests that follow.
  if (old)
    setenv("DUPLORA_BIN_DIR", oldDir.c_str(), 1);
  else
    unsetenv("DUPLORA_BIN_DIR");
}

// ---- the size calculation ---------------------------------------------------------------

TEST_F(ExclusionDialogs, CalculationCompletes) {
  // Three of the four paths are on D: and get a row, the missing one with an error text. The files
  // add up to 4 below abc plus pagefile.sys, the 5 shown in the window.
  ConfigScope config({"D:\\Users\\abc\\", "D:\\pagefile.sys", "D:\\Missing\\", "C:\\Windows\\"});
  CCalculateReductionDlg dlg;
  dlg.AddDrive('d');
  ASSERT_TRUE(dlg.OnInitDialog());
  dlg.show();
  ASSERT_TRUE(WaitFor([&] { return dlg.Finished(); }));
  QApplication::processEvents();
  auto *list = dlg.findChild<QTreeWidget *>(QStringLiteral("1155"));
  ASSERT_EQ(list->topLevelItemCount(), 3) << "C:\\Windows\\ is no drive of the dialog";
  EXPECT_EQ(list->topLevelItem(0)->text(1), QStringLiteral("4"));
  EXPECT_EQ(list->topLevelItem(0)->text(2), QStringLiteral("2549200 バイト"));
  EXPECT_EQ(list->topLevelItem(2)->text(2), QStringLiteral("指定されたパスが見つかりません。"));
  auto shot = fixture::grab_window(dlg, "calculate_reduction_done",
                                   {"1155", "1156", "1157", "1171", "1", "2"},
                                   {"計算終了", "総ファイル数： 5", "閉じる"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
  QTest::mouseClick(dlg.findChild<QPushButton *>(QStringLiteral("2")), Qt::LeftButton);
  // Once the count has finished, button 2 closes with OK; in the tree dialog the button of that
  // name gives Cancel.
  EXPECT_EQ(dlg.result(), kIdOk);
  EXPECT_EQ(GetExcludeConfig()->GetTotalExcludedSize(), 2549200u + 4096u);
}

// While the count runs: No lets it go on; Yes stops it, and once the worker has ended the
// dialog closes with Cancel and 0 bytes for the drive.
TEST_F(ExclusionDialogs, CalculationStopped) {
  ConfigScope config({"D:\\pagefile.sys", "D:\\Users\\"});
  machine_->Answers(R"([{"match": "中止してよろしいですか", "answer": "no"},
                        {"match": "中止してよろしいですか", "answer": "yes"}])");
  CCalculateReductionDlg dlg;
  dlg.AddDrive('D');
  std::atomic<int> reached{0};
  std::atomic<bool> release{false};
  // Holds the worker at the second path until the test sets release, so the window stays in its
  // counting state for the picture and both clicks however fast the count is.
  dlg.SetBeforePathHook([&](const std::string &) {
    if (++reached == 2)
      while (!release.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  ASSERT_TRUE(dlg.OnInitDialog());
  dlg.show();
  // Both conditions are needed: reached says that the worker stands at the second path, the row
  // that the window has already handled the report of the first.
  ASSERT_TRUE(WaitFor([&] {
    return reached.load() == 2 &&
           dlg.findChild<QTreeWidget *>(QStringLiteral("1155"))->topLevelItemCount() == 1;
  }));
  auto shot = fixture::grab_window(dlg, "calculate_reduction_counting",
                                   {"1155", "1156", "1157", "1171", "1", "2"},
                                   {"除外する項目：", "キャンセル", "D:\\pagefile.sys"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
  QPushButton *ok = dlg.findChild<QPushButton *>(QStringLiteral("1"));
  // The two script entries match the same question and are used in order: this click gets No, the
  // next one Yes.
  QTest::mouseClick(ok, Qt::LeftButton);
  EXPECT_TRUE(dlg.Running()) << "No lets the count go on";
  QTest::mouseClick(ok, Qt::LeftButton);
  // Running turns false at once on Yes, while the worker is still held in the hook; the disabled
  // button keeps the question from being asked again.
  EXPECT_FALSE(dlg.Running());
  EXPECT_FALSE(ok->isEnabled());
  QApplication::processEvents();
  EXPECT_TRUE(dlg.isVisible()) << "the window waits for the worker";
  release = true;
  ASSERT_TRUE(WaitFor([&] { return !dlg.isVisible(); }));
  EXPECT_EQ(dlg.result(), kIdCancel);
  EXPECT_FALSE(dlg.Finished());
  // The 4096 bytes of pagefile.sys were already counted and shown, but a stopped count stores
  // nothing of them.
  EXPECT_EQ(GetExcludeConfig()->GetTotalExcludedSize(), 0u);
}

// Closing the window while the worker runs stops the worker first.
TEST_F(ExclusionDialogs, CalculationDestroyedWhileCounting) {
  ConfigScope config({"D:\\Users\\"});
  // Declared outside the block, so it outlives the dialog and the worker that writes to it.
  std::atomic<bool> entered{false};
  {
    CCalculateReductionDlg dlg;
    dlg.AddDrive('D');
    dlg.SetBeforePathHook([&](const std::string &) {
      entered = true;
      // Keeps the worker busy inside the hook while the end of the block destroys the dialog.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    ASSERT_TRUE(dlg.OnInitDialog());
    ASSERT_TRUE(WaitFor([&] { return entered.load(); }));
  }
  SUCCEED() << "the destructor joined the worker";
}

// ---- the list confirmation --------------------------------------------------------------

TEST_F(ExclusionDialogs, ListConfirmation) {
  CListExcludeDlg empty;
  empty.OnInitDialog();
  auto emptyShot = fixture::grab_window(empty, "list_exclude_empty", {"1040", "1172", "1", "2"},
                                        {"以下のパスが除外対象として保存されています。", "パス"});
  EXPECT_TRUE(emptyShot.ok()) << emptyShot.describe();
  EXPECT_EQ(empty.findChild<QTreeWidget *>(QStringLiteral("1172"))->topLevelItemCount(), 0);
  empty.close();

  CListExcludeDlg save;
  // Selects the text for paths about to be saved; the dialog above, without the flag, speaks of
  // paths already saved.
  save.m_SaveFlag = 1;
  save.m_Paths = {"D:\\Users\\abc\\Pictures\\", "D:\\Users\\Public\\",
                  "D:\\Users\\abc\\desktop.ini"};
  // Queued before DoModal and run by its event loop. Without the click on button 1 in here,
  // DoModal would not return.
  QTimer::singleShot(0, &save, [&] {
    auto shot = fixture::grab_window(save, "list_exclude_save", {"1040", "1172", "1", "2"},
                                     {"以下のパスを除外対象として保存します。", "desktop.ini"});
    EXPECT_TRUE(shot.ok()) << shot.describe();
    QTest::mouseClick(save.findChild<QPushButton *>(QStringLiteral("1")), Qt::LeftButton);
  });
  EXPECT_EQ(save.DoModal(), kIdOk);
  EXPECT_EQ(save.findChild<QTreeWidget *>(QStringLiteral("1172"))->topLevelItemCount(), 3);
}

} // namespace
