// The target-layout page and the position and size editors, driven offscreen through their
// object names and pictured in their main states: the page in the resize, custom and add modes,
// with an empty target and with a target short of room; the editors free, size-locked and with
// a container's range. The pictures go to the build folder's screens/.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include "duplora/app/layoutpage/hide_partition_copy.h"
#include "duplora/app/layoutpage/set_offset_dlg.h"
#include "duplora/app/layoutpage/tests/layout_fixture.h"
#include "duplora/app/ui/window_shots.h"

namespace {

using namespace layouttest;

class PageShots : public LayoutTest {
protected:
  static void SetUpTestSuite() { fixture::start_offscreen_ui(); }

  // Activates a page for the copy mode on the disks set up by the test.
  void Activate(CHidePartitionCopy &page, int mode, bool sourceGpt, bool targetGpt) {
    Plan(mode, sourceGpt, targetGpt);
    g_SourceDiskNumber = 0;
    g_TargetDiskNumber = 1;
    GetCopyOptions()->m_CopyMode = mode;
    g_RebuildTargetLayout = 1;
    page.resize(880, 620);
    ASSERT_EQ(page.OnSetActive(), 1);
  }
  // The centre of the target bar's box of working record `index`.
  QPoint TargetPoint(CHidePartitionCopy &page, int index) {
    for (int y = 430; y < 500; y += 4)
      for (int x = 85; x < 800; x += 2)
        if (page.TargetSegmentAt({x, y}) == index)
          return {x + 6, y + 20};
    return {-1, -1};
  }
  void ExpectShot(QWidget &w, const std::string &name, const std::vector<std::string> &controls,
                  const std::vector<std::string> &texts = {}) {
    auto shot = fixture::grab_window(w, name, controls, texts);
    EXPECT_TRUE(shot.ok()) << shot.describe();
  }
};

TEST_F(PageShots, ResizeModeShowsBothDisksWithoutEditing) {
  Disk(0, 4096 * kMiB, 512, false);
  Disk(1, 8192 * kMiB, 512, false);
  Part boot = Ntfs(1, 100, 0, 30);
  boot.active = true;
  Parts(0, {boot, Ntfs(101, 2500, 'C', 1800), Ntfs(2601, 1400, 'D', 300)});
  CHidePartitionCopy page;
  Activate(page, kModeResize, false, false);
  EXPECT_FALSE(fixture::find_visible(page, "1140"));
  EXPECT_FALSE(fixture::find_visible(page, "1168"));
  // No press selects anything in this mode.
  const QPoint d = TargetPoint(page, IndexOfLetter('D', &page.Model()));
  ASSERT_GE(d.x(), 0);
  QTest::mouseClick(&page, Qt::LeftButton, {}, d);
  EXPECT_EQ(page.Model().SelectedIndex(), -1);
  ExpectShot(page, "layout_page_resize", {"1129"}, {"ディスクの状態を確認してください"});
}

TEST_F(PageShots, CustomModeSelectsAndExcludesByClicks) {
  Disk(0, 4096 * kMiB, 512, false);
  Disk(1, 8192 * kMiB, 512, true);
  Parts(0, {Ntfs(1, 2000, 'D', 1200), Ntfs(2001, 1500, 'E', 300)});
  CHidePartitionCopy page;
  Activate(page, kModeCustom, false, true);
  auto *edit = page.findChild<QPushButton *>("1140");
  ASSERT_NE(edit, nullptr);
  EXPECT_FALSE(edit->isEnabled());
  const QPoint e = TargetPoint(page, IndexOfLetter('E', &page.Model()));
  ASSERT_GE(e.x(), 0);
  QTest::mouseClick(&page, Qt::LeftButton, {}, e);
  EXPECT_EQ(page.Model().SelectedIndex(), IndexOfLetter('E', &page.Model()));
  EXPECT_TRUE(edit->isEnabled());
  EXPECT_NE(page.TipAt(e).find("E: "), std::string::npos);
  EXPECT_NE(page.TipAt(e).find(" NTFS\n (300MB 使用)"), std::string::npos) << page.TipAt(e);
  EXPECT_EQ(page.TipAt({860, 600}), "");
  ExpectShot(page, "layout_page_custom_selected", {"1128", "1140", "1141", "1142", "1135", "1167"},
             {"絞り込み： 無効"});
  QTest::mouseClick(page.findChild<QPushButton *>("1141"), Qt::LeftButton);
  EXPECT_EQ(IndexOfLetter('E', &page.Model()), -1);
  ExpectShot(page, "layout_page_custom_excluded", {"1140", "1135"});
  QTest::mouseClick(page.findChild<QPushButton *>("1135"), Qt::LeftButton);
  EXPECT_GE(IndexOfLetter('E', &page.Model()), 0);
}

TEST_F(PageShots, AddModeShowsTheTargetsOwnPartitions) {
  Disk(0, 4096 * kMiB, 512, true);
  Disk(1, 8192 * kMiB, 512, true);
  Parts(0, {Ntfs(1, 1500, 'D', 700)});
  Parts(1, {Gpt(kGuidMsReserved, kDriveMsr, 1, 16), Ntfs(17, 3000, 'F', 1000)});
  CHidePartitionCopy page;
  Activate(page, kModeAdd, true, true);
  // A source partition dragged onto the target's free space is added there (by a stand-in for
  // the add copy's insertion, whose own tests check it on disks).
  page.Model().insertPartition = [](LogicDRIVE *list, int *count, LogicDRIVE *record, int index) {
    // As the add copy inserts: the record before the gap, which gives up its room.
    InsertDriveAt(list, *count, *record, index);
    LogicDRIVE &gap = list[index + 1];
    gap.StartSector += record->SectorCount;
    gap.SectorCount -= record->SectorCount;
    gap.NewSectorCount = gap.FreeSectors = gap.SectorCount;
    CopyTaskEntry &e = g_CopyTaskList[g_CopyTaskCount++];
    e = CopyTaskEntry{};
    e.Operation = kTaskCopy;
    e.Start = record->StartSector;
    e.Length = record->SectorCount;
    return 1;
  };
  const QPoint from(120, 250); // the source's D:
  ASSERT_EQ(page.SourceSegmentAt(from), 0);
  int gap = -1;
  for (int i = 0; i < page.Model().workingCount; ++i)
    if (page.Model().working[i].Kind == kDriveFreeSpace)
      gap = i;
  ASSERT_GE(gap, 0);
  const QPoint to = TargetPoint(page, gap);
  QTest::mousePress(&page, Qt::LeftButton, {}, from);
  QTest::mouseRelease(&page, Qt::LeftButton, {}, to);
  EXPECT_EQ(page.Model().addedCount, 1);
  EXPECT_EQ(g_CopyTaskCount, 1);
  EXPECT_GE(IndexOfLetter('D', &page.Model()), 0);
  ExpectShot(page, "layout_page_add", {"1128", "1168", "1140", "1141"}, {"全て削除", "ドラッグ"});
  QTest::mouseClick(page.findChild<QPushButton *>("1168"), Qt::LeftButton);
  EXPECT_EQ(g_CopyTaskCount, 3); // the added partition's task is gone with the rest
  ExpectShot(page, "layout_page_add_deleted_all", {"1168"});
}

TEST_F(PageShots, AnEmptyTargetInTheAddMode) {
  Disk(0, 4096 * kMiB, 512, true);
  Disk(1, 8192 * kMiB, 512, true);
  Parts(0, {Ntfs(1, 1500, 'D', 700)});
  CHidePartitionCopy page;
  Activate(page, kModeAdd, true, true);
  EXPECT_EQ(page.Model().workingCount, 0);
  ExpectShot(page, "layout_page_add_empty_target", {"1168"});
}

TEST_F(PageShots, ATargetShortOfRoomShowsTheRedLine) {
  Disk(0, 4096 * kMiB, 512, false);
  Disk(1, 8192 * kMiB, 512, false);
  Parts(0, {Ntfs(1, 2000, 'D', 1200), Ntfs(2001, 1500, 'E', 300)});
  CHidePartitionCopy page;
  Activate(page, kModeCustom, false, false);
  CTargetLayoutModel &m = page.Model();
  const int d = IndexOfLetter('D', &page.Model());
  m.working[d].NewSectorCount = m.working[d].UsedSectors / 2;
  m.FinishEdit();
  ASSERT_EQ(page.OnSetActive(), 1);
  ExpectShot(page, "layout_page_short_of_room", {"1139"}, {"容量が不足しています"});
}

// "位置・サイズを変更(&C)" opens the partition editor for the selected record: Cancel changes
// nothing, a smaller size typed into the box and OK shrink the record on the page.
TEST_F(PageShots, TheEditButtonOpensThePartitionEditor) {
  Disk(0, 4096 * kMiB, 512, false);
  Disk(1, 8192 * kMiB, 512, false);
  Parts(0, {Ntfs(1, 2000, 'D', 600), Ntfs(2001, 1500, 'E', 300)});
  CHidePartitionCopy page;
  Activate(page, kModeCustom, false, false);
  const int d = IndexOfLetter('D', &page.Model());
  const QPoint at = TargetPoint(page, d);
  ASSERT_GE(at.x(), 0);
  QTest::mouseClick(&page, Qt::LeftButton, {}, at);
  ASSERT_EQ(page.Model().SelectedIndex(), d);
  const uint64_t before = page.Model().working[d].SectorCount;
  auto *button = page.findChild<QPushButton *>("1140");
  ASSERT_NE(button, nullptr);
  ASSERT_TRUE(button->isEnabled());
  for (bool ok : {false, true}) {
    SCOPED_TRACE(ok);
    bool opened = false;
    QTimer::singleShot(0, &page, [&] {
      auto *dlg = qobject_cast<CSetRestoreOffsetDlg *>(QApplication::activeModalWidget());
      if (dlg == nullptr)
        return;
      opened = true;
      if (!ok) {
        QTest::mouseClick(dlg->findChild<QPushButton *>("8"), Qt::LeftButton);
        return;
      }
      auto *size = dlg->findChild<QLineEdit *>("1175");
      size->setText("1500");
      dlg->OnKillFocus(1);
      ExpectShot(*dlg, "offset_restore_from_page", {"1174", "1175", "1176", "1", "8"},
                 {"パーティションサイズ :", "1500.0"});
      QTest::mouseClick(dlg->findChild<QPushButton *>("1"), Qt::LeftButton);
    });
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_TRUE(opened);
    const int now = IndexOfLetter('D', &page.Model());
    ASSERT_GE(now, 0);
    const uint64_t length = page.Model().working[now].SectorCount;
    if (ok) {
      EXPECT_LE(length, 1500 * kMiB / 512 + 8);
      EXPECT_GE(length, 1500 * kMiB / 512 - 8);
    } else {
      EXPECT_EQ(length, before);
    }
  }
  ExpectShot(page, "layout_page_custom_edited", {"1140", "1135"});
}

// ---- Editors ----------------------------------------------------------------------------------

OffsetEditorInputs Inputs(uint64_t frontMib, uint64_t sizeMib, uint64_t backMib) {
  OffsetEditorInputs in;
  in.front = frontMib * 2048;
  in.currentSize = sizeMib * 2048;
  in.total = (frontMib + sizeMib + backMib) * 2048;
  in.minimumSize = sizeMib * 2048 / 3;
  in.stretchStart = 2048;
  in.gpt = 1;
  return in;
}

TEST_F(PageShots, RestoreEditorArrowsBoxesAndRevert) {
  CSetRestoreOffsetDlg dlg;
  dlg.m_Inputs = Inputs(500, 2000, 1500);
  dlg.OnInitDialog();
  auto *front = dlg.findChild<QLineEdit *>("1174");
  ASSERT_NE(front, nullptr);
  EXPECT_EQ(front->text(), "500.0");
  QTest::mouseClick(dlg.findChild<QToolButton *>("1034_up"), Qt::LeftButton);
  EXPECT_EQ(front->text(), "507.9");
  dlg.findChild<QLineEdit *>("1175")->setText("100.9");
  dlg.OnKillFocus(1);
  EXPECT_EQ(dlg.findChild<QLineEdit *>("1175")->text().toStdString(),
            COffsetStretchModel::FormatMb(dlg.Model().MinimumSize())); // at least the minimum
  ExpectShot(dlg, "offset_restore", {"1174", "1175", "1176", "1172", "1173", "1003", "1", "8"},
             {"前方の空き領域 :", "パーティションサイズ :", "後方の空き領域 :", "4000.0 MB"});
  QTest::mouseClick(dlg.findChild<QPushButton *>("1003"), Qt::LeftButton);
  EXPECT_EQ(front->text(), "500.0");
  EXPECT_TRUE(dlg.OnOK());
  EXPECT_EQ(dlg.m_Size, 2000u * 2048);
}

TEST_F(PageShots, RestoreEditorWithALockedSize) {
  CSetRestoreOffsetDlg dlg;
  dlg.m_Inputs = Inputs(0, 3000, 1000);
  dlg.m_Inputs.sizeLocked = 1;
  dlg.m_Inputs.fat32 = 1;
  dlg.m_Inputs.sectorsPerCluster = 8;
  dlg.OnInitDialog();
  EXPECT_FALSE(dlg.findChild<QLineEdit *>("1175")->isEnabled());
  ExpectShot(dlg, "offset_restore_locked", {"1174", "1176"}, {"3000.0 MB"});
}

TEST_F(PageShots, ExtendEditorKeepsTheContainersRange) {
  CSetExtendOffsetDlg dlg;
  dlg.m_Inputs = Inputs(1000, 4000, 2000);
  dlg.m_Inputs.gpt = 0;
  dlg.m_Inputs.latestStart = dlg.m_Inputs.stretchStart + 2000 * 2048;
  dlg.m_Inputs.earliestEnd = dlg.m_Inputs.stretchStart + 4000 * 2048;
  dlg.OnInitDialog();
  dlg.findChild<QLineEdit *>("1174")->setText("5000");
  dlg.OnKillFocus(0);
  EXPECT_EQ(dlg.findChild<QLineEdit *>("1174")->text(), "2000.0");
  ExpectShot(dlg, "offset_extend", {"1174", "1175", "1176", "1172", "1173"}, {"最小値:"});
}

} // namespace
