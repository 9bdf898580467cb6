// The partition tool's windows on test machines: the main window's list and disk choice, a
// partition deletion driven through its buttons (checked with sfdisk), the confirmation
// dialog's consent rule, and the pictures.
#include "tools/sliceremover/slice_remover_dlg.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <fstream>

#include <gtest/gtest.h>

#include "duplora/app/ui/message_dlg.h"
#include "duplora/app/ui/window_shots.h"
#include "testing/gtest_helpers.h"
#include "testing/machine_folder.h"
#include "tools/sliceremover/slice_remover_model.h"
#include "tools/sliceremover/slice_texts.h"
#include "tools/sliceremover/tests/slice_machine.h"

namespace {

namespace fs = std::filesystem;
using fixture::FsKind;
using plat::Answer;
using slice_test::Part;

// The tests share just the running user interface; the two that need a machine build their own
// folder, so neither sees the other's disks.
class SliceRemoverDlgTest : public ::testing::Test {
protected:
  // Runs once before the suite's first test, because Qt widgets cannot be created until the
  // application object exists.
  static void SetUpTestSuite() { fixture::start_offscreen_ui(); }
};

// An MBR data disk: primary 1 (NTFS, active), extended 2 with logical NTFS drives 5 and 6.
slice_test::TestDisk DataDisk() {
  slice_test::TestDisk d;
  d.style = fixture::TableStyle::Mbr;
  // The extended partition is given size 0 and no volume, and the logical drives follow it in the
  // list.
  d.partitions = {Part("07", 8, FsKind::Ntfs, "ONE"), Part("05", 0), Part("07", 8, FsKind::Ntfs),
                  Part("07", 8, FsKind::Ntfs)};
  // The indexes are places in the list, not partition numbers: 0 is partition 1, while 2 and 3 are
  // the logical drives 5 and 6.
  d.partitions[0].spec.active = true;
  d.partitions[2].spec.logical = d.partitions[3].spec.logical = true;
  return d;
}

TEST_F(SliceRemoverDlgTest, DeletesATickedPartitionThroughTheButtonsAndConfirmations) {
  const fs::path dir = fixture::fresh_dir("slice_dlg_delete");
  DUPLORA_ASSERT_FIXTURE(slice_test::BuildMachine(dir, {DataDisk()}));
  fixture::OnMachine on(dir);
  SliceRemoverModel model(dir);
  // The disk has no USB bus set, so with the default filter it would not be listed and there would
  // be nothing to select. The filter has to be off before SetUp surveys the disks.
  model.usbOnly = 0;
  model.SetUp();
  model.SelectDiskItem(0);
  CSliceRemoverDlg dlg(model);
  dlg.show();
  // Widgets are looked up by object name, which here is a control number: 1003 is the partition
  // list, 1000 the disk choice, 1004 the capacity text, 1 the run button and 1008 the close
  // button.
  auto *list = dlg.findChild<QTreeWidget *>("1003");
  ASSERT_GE(list->topLevelItemCount(), 2);
  EXPECT_EQ(dlg.findChild<QComboBox *>("1000")->count(), 1);
  EXPECT_EQ(dlg.findChild<QLabel *>("1004")->text().toStdString(), model.capacityText);
  auto shot = fixture::grab_window(dlg, "sliceremover_main_filled", {"1000", "1003", "1", "1008"},
                                   {"パーティションツール", "USBディスクのみ表示"});
  EXPECT_TRUE(shot.ok()) << shot.describe();

  // The table and the row count are kept so that the end of the test can demand exactly one entry
  // less in both.
  const auto before = slice_test::SfdiskTable(dir / "d0.img");
  const int rowsBefore = list->topLevelItemCount();
  // The rectangle is in viewport coordinates, so the click goes to the viewport. It lands in the
  // middle of the row, which must tick it just as its check box would.
  const QRect first = list->visualItemRect(list->topLevelItem(0));
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, first.center());
  ASSERT_EQ(list->topLevelItem(0)->checkState(0), Qt::Checked);
  {
    // Ok accepts the chosen action and Yes confirms it. The object has to outlive the wait below,
    // since it answers only while it lives and the operation runs on after the click.
    slice_test::Answers answers({Answer::Ok, Answer::Yes});
    dlg.findChild<QPushButton *>("1")->click();
    // The click has returned while the operation goes on behind the waiting box.
    ASSERT_TRUE(dlg.Busy());
    EXPECT_FALSE(dlg.isEnabled());
    ASSERT_NE(dlg.BusyBox(), nullptr);
    EXPECT_TRUE(dlg.BusyBox()->isVisible());
    shot = fixture::grab_window(*dlg.BusyBox(), "sliceremover_busy", {},
                                {"情報を取得中です。しばらくお待ちください..."});
    EXPECT_TRUE(shot.ok()) << shot.describe();
    // Closing is refused while it runs.
    dlg.findChild<QPushButton *>("1008")->click();
    // Waits at most about 10 seconds (2000 times 5 ms). qWait keeps events running meanwhile,
    // which a plain sleep would not, so the dialog can react when the operation ends.
    for (int i = 0; i < 2000 && dlg.Busy(); ++i)
      QTest::qWait(5);
    ASSERT_FALSE(dlg.Busy());
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_TRUE(dlg.isEnabled());
    EXPECT_EQ(dlg.BusyBox(), nullptr);
    // Messages with OK alone are recorded too, so there may be more than the two questions
    // answered above.
    ASSERT_GE(answers.asked().size(), 2u);
    EXPECT_TRUE(answers.asked()[0].starts_with(
        "実行する動作として「パーティションの削除」が選択されました。"));
  }
  const auto after = slice_test::SfdiskTable(dir / "d0.img");
  EXPECT_EQ(after.count(1), 0u) << "partition 1 is gone";
  EXPECT_EQ(after.size(), before.size() - 1);
  EXPECT_EQ(list->topLevelItemCount(), rowsBefore - 1) << "the list was surveyed again";
  // This mark left by the deletion is why the close button asks about a restart in the next block.
  EXPECT_EQ(model.restartNeeded, 1);
  {
    // Closing asks before the restart; No restarts nothing.
    slice_test::Answers answers({Answer::No});
    dlg.findChild<QPushButton *>("1008")->click();
    EXPECT_EQ(answers.asked(), std::vector<std::string>{slice_texts::kRestartQuestion});
  }
  // If no power.log was written, the stream yields an empty text and the check holds as well.
  std::ifstream power(dir / "power.log");
  const std::string powerText((std::istreambuf_iterator<char>(power)), {});
  EXPECT_EQ(powerText.find("restart"), std::string::npos) << powerText;
}

TEST_F(SliceRemoverDlgTest, UsbOnlyWithoutUsbDisksShowsAnEmptyWindow) {
  const fs::path dir = fixture::fresh_dir("slice_dlg_empty");
  DUPLORA_ASSERT_FIXTURE(slice_test::BuildMachine(dir, {DataDisk()}));
  fixture::OnMachine on(dir);
  SliceRemoverModel model(dir);
  model.SetUp(); // USB only is the default
  CSliceRemoverDlg dlg(model);
  EXPECT_FALSE(dlg.findChild<QComboBox *>("1000")->isEnabled());
  EXPECT_EQ(dlg.findChild<QTreeWidget *>("1003")->topLevelItemCount(), 0);
  EXPECT_EQ(dlg.findChild<QLabel *>("1004")->text().toStdString(), "-- GB");
  auto shot =
      fixture::grab_window(dlg, "sliceremover_main_empty", {"1000", "1003", "1016"}, {"-- GB"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
  dlg.findChild<QCheckBox *>("1016")->click();
  EXPECT_EQ(dlg.findChild<QComboBox *>("1000")->count(), 1) << "every disk after the untick";

  // The window's menu reaches the about box.
  std::vector<std::string> opened;
  // Replaces the modal run, which would otherwise block the test with nobody to close the box. It
  // notes the box's object name and title and returns at once.
  dlg.m_RunModal = [&opened](QDialog &box) {
    opened.push_back(box.objectName().toStdString() + " " + box.windowTitle().toStdString());
    return 1;
  };
  ASSERT_NE(dlg.SystemMenu(), nullptr);
  auto *about = dlg.SystemMenu()->findChild<QAction *>("16");
  ASSERT_NE(about, nullptr);
  EXPECT_EQ(about->text().toStdString(), "バージョン情報(&A)...");
  about->trigger();
  EXPECT_EQ(opened, std::vector<std::string>{"100 バージョン情報"});
}

TEST_F(SliceRemoverDlgTest, ConfirmationOkOnlyWhileTheConsentIsTicked) {
  struct {
    int mode;
    const char *heading;
  } modes[] = {{2, "重要:一度実行すると、元の状態に戻すことはできません。"},
               {4, "重要:Windowsが起動するパーティション以外をアクティブとしてマークすると"}};
  for (const auto &m : modes) {
    CCheckDlg dlg(m.mode);
    auto *ok = dlg.findChild<QPushButton *>("1");
    auto *check = dlg.findChild<QCheckBox *>("1016");
    dlg.show();
    EXPECT_FALSE(ok->isEnabled());
    // Three clicks in all take the consent from off to on, off and on again, so the picture and
    // the Esc check below both see a ticked box.
    check->click();
    EXPECT_TRUE(ok->isEnabled());
    check->click();
    EXPECT_FALSE(ok->isEnabled());
    check->click();
    auto shot = fixture::grab_window(dlg, "sliceremover_check_mode" + std::to_string(m.mode),
                                     {"1010", "1016", "1018", "1019", "1020", "1"}, {m.heading});
    EXPECT_TRUE(shot.ok()) << shot.describe();
    QTest::keyClick(&dlg, Qt::Key_Escape);
    EXPECT_EQ(dlg.result(), QDialog::Rejected) << "Esc cancels even when ticked";
  }
  CSliceAboutDlg about;
  auto shot =
      fixture::grab_window(about, "sliceremover_about", {"1"}, {"SliceRemover Version 2.0.5.1"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
}

} // namespace
