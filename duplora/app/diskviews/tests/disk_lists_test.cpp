// Tests of the first page's disk lists: rows, hit tests and scroll codes as numbers; what a card
// shows; and the source and target lists on fixture machines (removable disks left out, the
// target list inactive until a source is chosen, scrolling many disks), with their pictures.
#include <QImage>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include "duplora/app/diskviews/disk_list_model.h"
#include "duplora/app/diskviews/disk_select_views.h"
#include "duplora/app/diskviews/tests/diskviews_test_env.h"

namespace {

using dvtest::Content;
using dvtest::FixtureDisk;
using dvtest::GptDataDisk;
using dvtest::MbrDataDisk;

constexpr int H = kDiskCardHeight;

TEST(DiskListModelTest, HitRows) {
  struct Case {
    int count, top, y, row;
  } cases[] = {
      {5, 0, 0, 0},     {5, 0, H - 1, 0},     {5, 0, H, 1},
      {5, 0, 2 * H, 2}, {5, 0, 3 * H, 2}, // the view is a few pixels taller than three cards
      {5, 2, 10, 2},    {5, 2, 2 * H + 1, 4}, {2, 0, 2 * H + 5, -1}, // below the last card
      {0, 0, 10, -1},   {5, 0, -1, -1},
  };
  for (const Case &c : cases) {
    CDiskListModel m;
    m.m_Count = c.count;
    m.m_TopRow = c.top;
    EXPECT_EQ(m.HitRow(c.y, H), c.row) << c.count << " cards, top " << c.top << ", y " << c.y;
  }
}

TEST(DiskListModelTest, ClicksSelectOnce) {
  CDiskListModel m;
  m.m_Count = 2;
  EXPECT_EQ(m.Click(H + 3, H), 1);
  EXPECT_EQ(m.m_SelectedRow, 1);
  EXPECT_EQ(m.Click(H + 50, H), -1);    // the selected card again: nothing
  EXPECT_EQ(m.Click(2 * H + 3, H), -1); // no card there
  EXPECT_EQ(m.m_SelectedRow, 1);
  EXPECT_EQ(m.Click(3, H), 0);
}

TEST(DiskListModelTest, WheelAndScrollCodes) {
  struct Case {
    int count, top;
    bool wheel;
    int code, thumb, expectedTop;
  } cases[] = {
      // Five source cards scroll over rows 0..2, four target cards over 0..1.
      {5, 0, true, -120, 0, 1},
      {5, 2, true, -120, 0, 2},
      {5, 1, true, 120, 0, 0},
      {5, 0, true, 120, 0, 0},
      {4, 1, true, -120, 0, 1},
      {3, 0, true, -120, 0, 0},
      {5, 0, false, kSbPageDown, 0, 1}, // one card, not three
      {5, 2, false, kSbLineDown, 0, 2},
      {5, 1, false, kSbPageUp, 0, 0},
      {5, 0, false, kSbLineUp, 0, 0},
      {5, 0, false, kSbBottom, 0, 2},
      {5, 2, false, kSbTop, 0, 0},
      {5, 0, false, kSbThumbTrack, 2, 2},
      {5, 0, false, kSbThumbTrack, 9, 2},
      {5, 1, false, kSbThumbPosition, 0, 1},
      {5, 1, false, kSbEndScroll, 0, 1},
      {2, 0, false, kSbBottom, 0, 0}, // never below row 0
  };
  for (const Case &c : cases) {
    CDiskListModel m;
    m.m_Count = c.count;
    m.m_TopRow = c.top;
    const bool changed = c.wheel ? m.Wheel(c.code) : m.Scroll(c.code, c.thumb);
    EXPECT_EQ(m.m_TopRow, c.expectedTop)
        << c.count << " cards, top " << c.top << (c.wheel ? " wheel " : " code ") << c.code;
    EXPECT_EQ(changed, c.expectedTop != c.top);
  }
}

TEST(DiskListModelTest, SelectAndShow) {
  struct Case {
    int top, row, expectedTop;
  } cases[] = {{0, 1, 0}, {0, 4, 2}, {3, 1, 1}, {2, 4, 2}};
  for (const Case &c : cases) {
    CDiskListModel m;
    m.m_Count = 6;
    m.m_TopRow = c.top;
    m.SelectAndShow(c.row);
    EXPECT_EQ(m.m_SelectedRow, c.row);
    EXPECT_EQ(m.m_TopRow, c.expectedTop) << "top " << c.top << " row " << c.row;
  }
}

class DiskCardsTest : public dvtest::MachineTest {};

// Lettered partitions: five letters show four and " ...", four show four, none no bracket.
TEST_F(DiskCardsTest, LettersAndErrorsOnCards) {
  FixtureDisk five;
  five.image.style = fixture::TableStyle::Mbr;
  five.image.size_mib = 64;
  five.image.partitions = {dvtest::Part(8, "07"), dvtest::Part(40, "05")};
  for (uint64_t start : {10, 19, 28, 37}) {
    fixture::PartitionSpec logical = dvtest::Part(8, "07");
    logical.logical = true;
    logical.start_mib = start;
    five.image.partitions.push_back(logical);
  }
  five.contents = {{0, Content::Ntfs},
                   {2, Content::Ntfs},
                   {3, Content::Ntfs},
                   {4, Content::Ntfs},
                   {5, Content::Ntfs}};
  FixtureDisk four = five;
  four.contents.pop_back();
  FixtureDisk none = GptDataDisk();
  none.contents.clear();
  FixtureDisk broken = GptDataDisk();
  Build({five, four, none, broken});
  // Disk 3: both GPT headers damaged.
  for (uint64_t at : {512ull + 40, (64ull << 20) - 512 + 40}) {
    auto b = machine_->ImageBytes(3, at, 1);
    b[0] ^= 0xFF;
    machine_->PutImageBytes(3, at, b);
  }
  plat::reset_machine();
  ASSERT_EQ(EnumerateDisks(), 1);
  RebuildDriveTables();

  EXPECT_EQ(CDiskView::FormatDriveLetterList(0, 4), "D:, E:, F:, G: ...");
  EXPECT_EQ(CDiskView::FormatDriveLetterList(0, 5), "D:, E:, F:, G:, H:");
  EXPECT_EQ(CDiskView::FormatDriveLetterList(1, 4), "I:, J:, K:, L:");
  EXPECT_EQ(CDiskView::FormatDriveLetterList(2, 4), "");
  EXPECT_EQ(CDiskView::FormatDriveLetterList(9, 4), "");

  auto card = CDiskView::DescribeDiskCard(0, 64ull << 20);
  ASSERT_TRUE(card.has_value());
  EXPECT_EQ(card->title, "ディスク 0");
  EXPECT_EQ(card->status, " (D:, E:, F:, G: ...)");
  EXPECT_FALSE(card->statusIsError);
  EXPECT_EQ(card->model, "型番 ： Test Disk");
  EXPECT_EQ(card->size, "ディスクサイズ ： 64 MB");
  EXPECT_EQ(card->bus.rfind("インターフェース ： ", 0), 0u);
  EXPECT_EQ(CDiskView::DescribeDiskCard(2, 64ull << 20)->status, "");
  // An erroneous disk says so instead of its letters and still shows the rest.
  ASSERT_NE(FindLogicDiskInfo(3), nullptr);
  ASSERT_GT(FindLogicDiskInfo(3)->m_State, 0u);
  card = CDiskView::DescribeDiskCard(3, 64ull << 20);
  ASSERT_TRUE(card.has_value());
  EXPECT_EQ(card->status, "エラーあり");
  EXPECT_TRUE(card->statusIsError);
  EXPECT_EQ(card->size, "ディスクサイズ ： 64 MB");
  EXPECT_FALSE(CDiskView::DescribeDiskCard(7, 1).has_value());
}

TEST_F(DiskCardsTest, DiskPictures) {
  struct Case {
    plat::BusType bus;
    bool ssd;
    int icon;
  } cases[] = {{plat::BusType::Scsi, false, 1},    {plat::BusType::Sas, false, 1},
               {plat::BusType::Fibre, false, 1},   {plat::BusType::Ata, false, 2},
               {plat::BusType::Atapi, false, 2},   {plat::BusType::Sata, false, 3},
               {plat::BusType::Nvme, false, 4},    {plat::BusType::Usb, false, 5},
               {plat::BusType::Usb, true, 6}, // an SSD on USB is an SSD
               {plat::BusType::Virtual, false, 0}, {plat::BusType::Raid, false, 1}};
  std::vector<FixtureDisk> disks;
  for (const Case &c : cases) {
    FixtureDisk d = GptDataDisk();
    d.bus = c.bus;
    d.ssd = c.ssd;
    disks.push_back(d);
  }
  Build(disks);
  // The disk model knows an SSD by its ATA identity; the fixture disks have none.
  for (size_t i = 0; i < std::size(cases); ++i)
    FindLogicDiskInfo(static_cast<unsigned>(i))->m_IsSsd = cases[i].ssd ? 1 : 0;
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(CDiskView::GetDiskIconIndex(static_cast<int>(i)), cases[i].icon) << i;
  // RAID behind a Serial ATA controller.
  FindLogicDiskInfo(10)->m_BusText = "RAID (Serial ATA)";
  EXPECT_EQ(CDiskView::GetDiskIconIndex(10), 3);
  EXPECT_EQ(CDiskView::GetDiskIconIndex(40), 0);
}

class DiskListsTest : public dvtest::MachineTest {
protected:
  // Five fixed disks of every kind and one removable USB disk.
  void BuildFive() {
    FixtureDisk usbStick = GptDataDisk(32);
    usbStick.image.partitions = {dvtest::Part(16, "0700")};
    usbStick.contents = {{0, Content::Fat32}};
    usbStick.bus = plat::BusType::Usb;
    usbStick.removable = true;
    FixtureDisk nvme = GptDataDisk(128);
    nvme.bus = plat::BusType::Nvme;
    nvme.ssd = true;
    nvme.model = "Fast NVMe Disk";
    FixtureDisk usbDisk = MbrDataDisk(48);
    usbDisk.bus = plat::BusType::Usb;
    usbDisk.model = "USB Portable HDD";
    Build({GptDataDisk(), MbrDataDisk(), usbStick, nvme, usbDisk, GptDataDisk(80, 4096)});
  }

  static QImage Paint(QWidget &view) {
    view.show();
    QCoreApplication::processEvents();
    return view.grab().toImage();
  }
};

TEST_F(DiskListsTest, SourceAndTargetLists) {
  BuildFive();
  CSourceView source;
  source.resize(375, 399);
  CTargetView target;
  target.resize(375, 399);
  // The removable disk 2 is in neither list.
  ASSERT_EQ(source.Disks().size(), 5u);
  // Used space counts the disk's own sectors: 48 MiB on the 512-byte and 4096-byte disks alike.
  EXPECT_EQ(CDiskView::DescribeDiskCard(0, 64ull << 20)->used, "使用領域 ： 48 MB");
  EXPECT_EQ(CDiskView::DescribeDiskCard(5, 80ull << 20)->used, "使用領域 ： 48 MB");
  for (int row = 0; row < 5; ++row)
    EXPECT_NE(source.DiskOfRow(row), 2);
  EXPECT_EQ(source.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(target.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_STREQ(source.ToolTipText(), kPickSourceTip);
  EXPECT_STREQ(target.ToolTipText(), kPickSourceFirstTip);

  // Before a source is chosen the target list draws nothing and takes no click.
  QSignalSpy targetChosen(&target, &CDiskListView::diskChosen);
  target.OnLButtonDown(10);
  EXPECT_EQ(targetChosen.count(), 0);
  EXPECT_FALSE(target.IsHandCursorAt(10));
  QImage picture = Paint(target);
  EXPECT_EQ(picture.pixelColor(100, 60), QColor(153, 153, 153));

  QSignalSpy sourceChosen(&source, &CDiskListView::diskChosen);
  QTest::mouseClick(source.viewport(), Qt::LeftButton, {}, QPoint(50, H + 20));
  ASSERT_EQ(sourceChosen.count(), 1);
  EXPECT_EQ(sourceChosen.at(0).at(0).toInt(), 1);
  QTest::mouseClick(source.viewport(), Qt::LeftButton, {}, QPoint(50, H + 60));
  EXPECT_EQ(sourceChosen.count(), 1); // the selected card again

  target.SetSourceDisk(1);
  EXPECT_EQ(target.SourceRow(), 1);
  EXPECT_EQ(target.Rows().m_Count, 4);
  EXPECT_STREQ(target.ToolTipText(), kPickTargetTip);
  EXPECT_EQ(target.DiskOfRow(1), 3);
  EXPECT_TRUE(target.IsHandCursorAt(10));
  picture = Paint(target);
  EXPECT_EQ(picture.pixelColor(100, 30), QColor(Qt::white));

  // Four target cards scroll over rows 0..1; the wheel stops at the last full page.
  target.OnMouseWheel(-120);
  target.OnMouseWheel(-120);
  EXPECT_EQ(target.Rows().m_TopRow, 1);
  EXPECT_EQ(target.verticalScrollBar()->value(), 1);
  EXPECT_EQ(target.verticalScrollBar()->maximum(), 1);
  QTest::mouseClick(target.viewport(), Qt::LeftButton, {}, QPoint(50, 2 * H + 20));
  ASSERT_EQ(targetChosen.count(), 1);
  EXPECT_EQ(targetChosen.at(0).at(0).toInt(), 5); // row 3: disks 0, 3, 4, 5

  // A new source empties the target's choice and goes back to the top.
  target.SetSourceDisk(3);
  EXPECT_EQ(target.Rows().m_SelectedRow, -1);
  EXPECT_EQ(target.Rows().m_TopRow, 0);
  EXPECT_EQ(target.DiskOfRow(1), 1);

  // Five source cards scroll over rows 0..2; a page down moves one card; the scroll bar's own
  // actions take the same way.
  source.OnVScroll(kSbPageDown, 0);
  EXPECT_EQ(source.Rows().m_TopRow, 1);
  source.verticalScrollBar()->triggerAction(QAbstractSlider::SliderToMaximum);
  EXPECT_EQ(source.Rows().m_TopRow, 2);
  EXPECT_EQ(source.verticalScrollBar()->value(), 2);
  source.verticalScrollBar()->triggerAction(QAbstractSlider::SliderPageStepSub);
  EXPECT_EQ(source.Rows().m_TopRow, 1);

  // After a rebuild of the disk model the lists hold the new objects in the same places.
  ASSERT_EQ(EnumerateDisks(), 1);
  source.RefreshDiskList();
  target.RefreshDiskList();
  EXPECT_EQ(source.Disks()[0], FindLogicDiskInfo(0));
  EXPECT_EQ(target.Rows().m_Count, 4);
  EXPECT_EQ(target.DiskOfRow(1), 1);
  EXPECT_EQ(source.Rows().m_TopRow, 1);
}

TEST_F(DiskListsTest, FewDisksNeedNoScrollBar) {
  Build({GptDataDisk(), MbrDataDisk(), GptDataDisk(), GptDataDisk()});
  CSourceView source;
  CTargetView target;
  EXPECT_EQ(source.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);  // four: more than three
  EXPECT_EQ(target.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff); // three once one is taken
  Build({GptDataDisk(), MbrDataDisk(), GptDataDisk()});
  CSourceView three;
  EXPECT_EQ(three.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  // No disk at all: an empty grey list that takes no click.
  Build({});
  CSourceView empty;
  QSignalSpy chosen(&empty, &CDiskListView::diskChosen);
  empty.OnLButtonDown(5);
  EXPECT_EQ(chosen.count(), 0);
  EXPECT_FALSE(empty.IsHandCursorAt(5));
}

TEST_F(DiskListsTest, SystemDiskIsSelectedAndScrolledIntoView) {
  BuildFive();
  // Disk 5 holds the running Windows (row 4 of the source list).
  CLogicDiskInfo *system = FindLogicDiskInfo(5);
  ASSERT_NE(system, nullptr);
  system->m_SystemPartition = system->m_Partitions.back().get();
  CSourceView source;
  QSignalSpy chosen(&source, &CDiskListView::diskChosen);
  source.SelectSystemDisk();
  ASSERT_EQ(chosen.count(), 1);
  EXPECT_EQ(chosen.at(0).at(0).toInt(), 5);
  EXPECT_EQ(source.Rows().m_SelectedRow, 4);
  EXPECT_EQ(source.Rows().m_TopRow, 2);
  system->m_SystemPartition = nullptr;
  CSourceView none;
  QSignalSpy nothing(&none, &CDiskListView::diskChosen);
  none.SelectSystemDisk();
  EXPECT_EQ(nothing.count(), 0);
  EXPECT_EQ(none.Rows().m_SelectedRow, -1);
}

TEST_F(DiskListsTest, PicturesOfTheLists) {
  BuildFive();
  CSourceView source;
  source.setObjectName(QStringLiteral("source"));
  source.resize(375, 399);
  source.OnLButtonDown(H + 10);
  auto shot = fixture::grab_window(source, "diskviews_source_list", {});
  EXPECT_TRUE(shot.ok()) << shot.describe();
  source.OnVScroll(kSbBottom, 0);
  shot = fixture::grab_window(source, "diskviews_source_list_scrolled", {});
  EXPECT_TRUE(shot.ok()) << shot.describe();
  CTargetView target;
  target.resize(375, 399);
  shot = fixture::grab_window(target, "diskviews_target_list_inactive", {});
  EXPECT_TRUE(shot.ok()) << shot.describe();
  target.SetSourceDisk(1);
  target.OnLButtonDown(2 * H + 10);
  shot = fixture::grab_window(target, "diskviews_target_list_chosen", {});
  EXPECT_TRUE(shot.ok()) << shot.describe();
}

} // namespace
