// DiskInspector's main window and its model on a test machine: the disk list without the disk
// that answers no geometry, the disk fields, the partition rows of MBR and GPT disks, the disk
// commands' states, the report and MBR commands, and pictures of the window filled and empty.
#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QCoreApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTreeWidget>

#include "di_test_util.h"
#include "duplora/app/ui/window_shots.h"
#include "testing/gtest_helpers.h"
#include "testing/volumes.h"
#include "tools/diskinspector/boot_sector_dlg.h"
#include "tools/diskinspector/disk_inspector_dlg.h"
#include "tools/diskinspector/disk_view_dlg.h"
#include "tools/diskinspector/drive_list_model.h"
#include "tools/diskinspector/search_message_dlg.h"

namespace {

namespace fs = std::filesystem;
using sktest::part;
using sktest::TestMachine;

// Checks the disk inspector's model and dialogs against simulated disks, with the UI running
// offscreen. A test fills the shared TestMachine, activates it, and only then takes a
// SurveyDisks() snapshot for the model or main window, or opens a viewer directly by disk number.
// Widgets are found by their numeric object names, and the user's part is played by emitting
// signals, clicking buttons or calling the handlers. Modal dialogs, file choices and message
// answers go through hooks or recorders, so the tests need no person at the screen.
class DriveListTest : public ::testing::Test {
protected:
  // Runs once before the first test of this fixture, because Qt widgets cannot be created without
  // an application object.
  static void SetUpTestSuite() { fixture::start_offscreen_ui(); }

  // Disk 0: MBR with an active NTFS C:, a FAT32 partition (D: by the automount rules), an extended
  // container with an unformatted NTFS-typed and a Linux logical; disk 1 answers no geometry;
  // disk 2: a Windows GPT layout.
  void BuildMachine() {
    fixture::DiskImageSpec mbr;
    mbr.style = fixture::TableStyle::Mbr;
    mbr.size_mib = 100;
    // The index in this list is what Format() and placed() take: 0 to 1 are primaries, 2 is the
    // container, 3 and 4 are the logicals. The container is given size 0 because its extent
    // follows from the logicals inside it.
    mbr.partitions = {part(16, "07"), part(34, "0c"), part(0, "0f"), part(8, "07", true),
                      part(8, "83", true)};
    mbr.partitions[0].active = true;
    // The returned disk numbers are asserted because the tests address the disks as 0, 1 and 2. A
    // failed ASSERT here leaves only BuildMachine(), not the test that called it.
    ASSERT_EQ(m.add_image(mbr), 0);
    ASSERT_EQ(m.add_blank(4 << 20), 1);
    m.disk(1).geometry_fails = true;
    ASSERT_EQ(m.add_image(sktest::windows_gpt()), 2);
    m.disk(0).model = "Inspect Disk";
    // Partition numbers count from 1 while Format() counts from 0, so partition 1 here is the
    // partition that Format(0, 0, ...) fills below.
    m.volume('C', 0, 1);
    Format(0, 0, fixture::FsKind::Ntfs, "SYSTEM");
    Format(0, 1, fixture::FsKind::Fat32, "DATA32");
    m.activate();
  }

  // Puts a real file system into one partition, at the place the image builder gave it. The size
  // comes from the partition itself, so the caller names only the kind and the label.
  void Format(int disk, size_t index, fixture::FsKind kind, const std::string &label) {
    fixture::VolumeContent content;
    content.kind = kind;
    content.label = label;
    DUPLORA_ASSERT_FIXTURE(
        fixture::make_volume(m.image(disk), 512, m.placed(disk)[index], content));
  }

  TestMachine m{"di_window"};
};

// Cuts one column out of the rows, in row order, so that a whole column can be compared with one
// expected list.
std::vector<std::string> Column(const std::vector<PartitionRow> &rows, size_t column) {
  std::vector<std::string> out;
  for (const PartitionRow &r : rows)
    out.push_back(r.cells[column]);
  return out;
}

TEST_F(DriveListTest, ModelListsDisksFieldsAndPartitionRows) {
  BuildMachine();
  // The survey has to follow BuildMachine(), as the model works on the disks found at that moment.
  const DriveListModel model(SurveyDisks());

  const std::vector<DiskComboItem> items = model.ComboItems();
  ASSERT_EQ(items.size(), 2u) << "disk 1 answers no geometry";
  EXPECT_EQ(items[0].diskNumber, 0);
  // Position and disk number part ways here: the second item is disk 2, because disk 1 was left
  // out.
  EXPECT_EQ(items[1].diskNumber, 2);
  EXPECT_TRUE(ditest::contains(items[0].text, "ディスク 0 ")) << items[0].text;
  EXPECT_TRUE(ditest::contains(items[0].text, "Inspect Disk")) << items[0].text;

  const std::optional<DiskInfoTexts> info = model.DiskInfo(0);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->capacity, "100 MB");
  // 100 MiB at 512 bytes a sector is 100 * 2048 = 204800 sectors.
  EXPECT_EQ(info->totalSectors, "204800");
  EXPECT_EQ(info->bytesPerSector, "512");
  EXPECT_EQ(info->style, "ベーシック(MBR)");
  // The stored value is little-endian, so these four bytes stand for the number 0x1234ABCD.
  EXPECT_EQ(info->signature, "CD AB 34 12") << "signature bytes in disk order";
  EXPECT_EQ(info->vendorId, "0x0000");
  EXPECT_FALSE(info->usbIdsEnabled);
  EXPECT_EQ(info->diskType, "固定ディスク");
  // DiskInfo() takes the disk number, not the combo position: 1 gives nothing although the combo
  // has an item at index 1, and 2 gives the GPT disk.
  EXPECT_FALSE(model.DiskInfo(1).has_value());
  EXPECT_EQ(model.DiskInfo(2)->style, "GPT");

  // Layout order by start: the primaries, the container, the first logical, the link to the
  // next logical's table, the second logical.
  const std::vector<PartitionRow> mbr = model.PartitionRows(0);
  // The star marks the active partition. D: was never assigned in BuildMachine(); it comes from
  // the automount rules. The two logicals have types that could hold data but get no letter.
  EXPECT_EQ(Column(mbr, 0), (std::vector<std::string>{"C:*", "D:", "", "", "", ""}));
  EXPECT_EQ(Column(mbr, 1),
            (std::vector<std::string>{"NTFS [0x07]", "FAT32 [0x0C]", "拡張領域 [0x0F]",
                                      "NTFS [0x07]", "拡張領域 [0x05]", "その他 [0x83]"}));
  // The row count is asserted before single rows are indexed below.
  ASSERT_EQ(mbr.size(), 6u);
  EXPECT_EQ(mbr[0].cells[2], "16 MB");
  EXPECT_TRUE(mbr[0].cells[3].ends_with(" MB")) << "the lettered volume's used space";
  EXPECT_EQ(mbr[3].cells[3], "") << "no letter, no used space";
  EXPECT_EQ(mbr[0].cells[4], "2048");
  // The end sector is inclusive: 16 MiB is 32768 sectors, so a start of 2048 gives 2048 + 32768 -
  // 1 = 34815.
  EXPECT_EQ(mbr[0].cells[5], std::to_string(2048 + 16 * 2048 - 1));
  EXPECT_EQ(mbr[0].cells[6], std::to_string(16 * 2048));

  const std::vector<std::string> gpt = Column(model.PartitionRows(2), 1);
  EXPECT_EQ(gpt, (std::vector<std::string>{"EFIシステムパーティション",
                                           "マイクロソフト予約パーティション", "その他",
                                           "回復パーティション"}));

  // Only a recognised boot sector opens the boot sector view.
  const std::optional<BootSectorTarget> ntfs = model.BootSectorAt(0, mbr[0].layoutIndex);
  ASSERT_TRUE(ntfs.has_value());
  EXPECT_EQ(ntfs->fsCode, 1);
  EXPECT_EQ(ntfs->startSector, 2048u);
  EXPECT_EQ(model.BootSectorAt(0, mbr[1].layoutIndex)->fsCode, 2);
  // This partition has type 0x07 like the first one, yet gives nothing: the decision rests on the
  // sector's content, not on the type byte.
  EXPECT_FALSE(model.BootSectorAt(0, mbr[3].layoutIndex).has_value()) << "not formatted";
  EXPECT_FALSE(model.BootSectorAt(0, mbr[2].layoutIndex).has_value()) << "a container";
  // An index beyond the layout gives an empty result and is no error.
  EXPECT_FALSE(model.BootSectorAt(2, 99).has_value());
}

// Needs neither disks nor widgets, hence a plain TEST outside the fixture. The strings are
// compared exactly, including the leading space in front of the first feature when Trim is not
// set.
TEST(DriveListTexts, FeaturesKindsAndStyles) {
  const struct {
    uint32_t flags;
    const char *text;
  } features[] = {{0, ""},
                  {kFeatureTrim, "Trim"},
                  {kFeatureTrim | kFeatureFormatNvm, "Trim, Format NVM"},
                  {kFeatureFormatNvm | kFeatureSanitize, " Format NVM, Sanitize"},
                  {kFeatureCryptoErase, " 暗号化抹消"}};
  for (const auto &c : features)
    EXPECT_EQ(FeatureText(c.flags), c.text) << c.flags;
  EXPECT_STREQ(DeviceKindText(kDeviceNvme), "NVMe");
  EXPECT_STREQ(DeviceKindText(kDeviceUfs), "UFS");
  // Codes without a name of their own fall back to a fixed text, here for kind 9 and below for
  // style 0.
  EXPECT_STREQ(DeviceKindText(9), "不明");
  EXPECT_STREQ(PartitionStyleText(2), "ダイナミック");
  EXPECT_STREQ(PartitionStyleText(0), "不明");
  // 0x1C and 0x16 are the hidden forms of 0x0C and 0x06, the base type plus 0x10, and share the
  // name of the visible type.
  EXPECT_STREQ(MbrTypeName(0x1C), "FAT32");
  EXPECT_STREQ(MbrTypeName(0x16), "FAT16");
  EXPECT_STREQ(MbrTypeName(0x42), "その他");
}

// Reads a field whether it is a label or a line edit. A missing widget yields a marker text, so
// the comparison fails with a readable message instead of a null pointer crash.
QString Text(QWidget &w, const char *id) {
  if (auto *label = w.findChild<QLabel *>(id))
    return label->text();
  if (auto *edit = w.findChild<QLineEdit *>(id))
    return edit->text();
  return "<missing>";
}

// A missing action counts as disabled, so a true result also proves that the action exists.
bool CommandEnabled(QWidget &w, const char *id) {
  auto *action = w.findChild<QAction *>(id);
  return action && action->isEnabled();
}

// Every name of the list's file-system column is shown whole, not cut short with an ellipsis.
void ExpectWholeFileSystemNames(QTreeWidget *list) {
  // Qt's item delegate keeps the focus frame margin plus one pixel free on each side of a cell's
  // text, so the column must hold the name and twice that.
  const int margins =
      2 * (list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list) + 1);
  for (int i = 0; i < list->topLevelItemCount(); ++i) {
    const QString name = list->topLevelItem(i)->text(1);
    EXPECT_LE(list->fontMetrics().horizontalAdvance(name) + margins, list->columnWidth(1))
        << name.toStdString();
  }
}

TEST_F(DriveListTest, WindowShowsEachDiskAndItsPartitions) {
  BuildMachine();
  CDiskInspectorNeoDlg dlg(SurveyDisks(), StartupOptions{});
  auto *combo = dlg.findChild<QComboBox *>("1000");
  auto *list = dlg.findChild<QTreeWidget *>("1010");
  // Both pointers are used without further checks below, so the test stops here if either widget
  // is missing.
  ASSERT_TRUE(combo && list);
  ASSERT_EQ(combo->count(), 2);
  EXPECT_TRUE(combo->isEnabled());
  EXPECT_EQ(dlg.CurrentDisk(), 0);
  EXPECT_EQ(Text(dlg, "1001"), "100 MB");
  EXPECT_EQ(Text(dlg, "1008"), "ベーシック(MBR)");
  EXPECT_EQ(list->topLevelItemCount(), 6);
  EXPECT_EQ(list->topLevelItem(0)->text(0), "C:*");
  // These commands work on the selected disk; the test without a listed disk expects the same four
  // to be disabled.
  for (const char *id : {"32776", "32778", "32791", "32783"})
    EXPECT_TRUE(CommandEnabled(dlg, id)) << id;

  // A double click on the NTFS row asks for its boot sector view; the unformatted one not.
  std::vector<BootSectorTarget> asked;
  std::vector<std::string> shownOem;
  QObject::connect(&dlg, &CDiskInspectorNeoDlg::bootSectorRequested,
                   [&](const BootSectorTarget &t) { asked.push_back(t); });
  // Takes the place of running a dialog modally, which would block the test. It sees the view
  // already filled, and notes the OEM ID, the second row of the page and so index 1.
  dlg.runModal = [&](QDialog &view) {
    auto *boot = dynamic_cast<CBootSectorDlg *>(&view);
    if (boot)
      shownOem.push_back(boot->page().values[1]);
    return 1;
  };
  // The signal is emitted directly, which reaches the window's handler without needing mouse
  // positions. Row 0 is the formatted C:, row 3 the unformatted logical.
  emit list->itemDoubleClicked(list->topLevelItem(0), 0);
  emit list->itemDoubleClicked(list->topLevelItem(3), 0);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].startSector, 2048u);
  // The OEM ID field is eight bytes wide, so the name keeps its four trailing spaces.
  EXPECT_EQ(shownOem, std::vector<std::string>{"NTFS    "});
  ExpectWholeFileSystemNames(list);

  auto shot = fixture::grab_window(dlg, "CDiskInspectorNeoDlg_mbr",
                                   {"1000", "1001", "1010", "1131", "2", "1175", "1177"},
                                   {"DiskInspector", "ディスク情報", "パーティション情報", "C:*",
                                    "NTFS [0x07]", "拡張領域 [0x0F]"});
  EXPECT_TRUE(shot.ok()) << shot.describe();

  // Selecting an item refills the fields and the list in the same call; no event processing is
  // needed before the checks.
  combo->setCurrentIndex(1);
  EXPECT_EQ(dlg.CurrentDisk(), 2) << "the second item is disk 2";
  EXPECT_EQ(Text(dlg, "1008"), "GPT");
  ASSERT_EQ(list->topLevelItemCount(), 4);
  EXPECT_EQ(list->topLevelItem(1)->text(1), "マイクロソフト予約パーティション");
  ExpectWholeFileSystemNames(list);
  shot = fixture::grab_window(dlg, "CDiskInspectorNeoDlg_gpt", {"1000", "1010"},
                              {"EFIシステムパーティション", "回復パーティション"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
  // The header's length is the sum of the column widths. If it exceeded the viewport, the last
  // column would need horizontal scrolling.
  EXPECT_LE(list->header()->length(), list->viewport()->width())
      << "the window widened with the column: the last one is in sight";
}

TEST_F(DriveListTest, WindowWithoutDisksKeepsTemplateTextsAndClosesDiskCommands) {
  // A disk is present but answers no geometry, so the window has nothing to list. This covers the
  // same path as a failing drive.
  m.add_blank(4 << 20);
  m.disk(0).geometry_fails = true;
  m.activate();
  CDiskInspectorNeoDlg dlg(SurveyDisks(), StartupOptions{});
  auto *combo = dlg.findChild<QComboBox *>("1000");
  ASSERT_TRUE(combo);
  EXPECT_EQ(combo->count(), 0);
  EXPECT_FALSE(combo->isEnabled());
  EXPECT_EQ(dlg.CurrentDisk(), -1);
  EXPECT_EQ(Text(dlg, "1001"), "-- MB");
  EXPECT_EQ(Text(dlg, "1002"), "--");
  EXPECT_EQ(dlg.findChild<QTreeWidget *>("1010")->topLevelItemCount(), 0);
  for (const char *id : {"32776", "32778", "32791", "32783"})
    EXPECT_FALSE(CommandEnabled(dlg, id)) << id;
  // These two commands do not depend on a selected disk and stay available.
  EXPECT_TRUE(CommandEnabled(dlg, "32785"));
  EXPECT_TRUE(CommandEnabled(dlg, "32796"));
  auto shot = fixture::grab_window(dlg, "CDiskInspectorNeoDlg_empty", {"1000", "1010"},
                                   {"-- MB", "デバイス"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
}

// The Help menu's entry and the window menu's entry both open the about box, with or without a
// disk in the combo box.
TEST_F(DriveListTest, AboutBoxFromTheHelpMenuAndTheWindowMenu) {
  m.add_blank(4 << 20);
  m.disk(0).geometry_fails = true;
  m.activate();
  CDiskInspectorNeoDlg dlg(SurveyDisks(), StartupOptions{});
  std::vector<std::string> opened;
  dlg.runModal = [&](QDialog &box) {
    opened.push_back(box.objectName().toStdString());
    // The picture is taken at the first opening only; the second one just adds its name to the
    // list.
    if (opened.size() == 1) {
      auto shot = fixture::grab_window(box, "DiskInspector_about", {"1"},
                                       {"バージョン情報", "DiskInspector"});
      EXPECT_TRUE(shot.ok()) << shot.describe();
    }
    return 1;
  };
  auto *menuAbout = dlg.findChild<QAction *>("32773");
  ASSERT_NE(menuAbout, nullptr);
  EXPECT_TRUE(CommandEnabled(dlg, "32773"));
  EXPECT_EQ(menuAbout->text().toStdString(), "バージョン情報(&A)");
  menuAbout->trigger();
  ASSERT_NE(dlg.systemMenu(), nullptr);
  auto *windowAbout = dlg.systemMenu()->findChild<QAction *>("16");
  ASSERT_NE(windowAbout, nullptr);
  EXPECT_EQ(windowAbout->text().toStdString(), "バージョン情報(&A)...");
  windowAbout->trigger();
  // Both routes must lead to the same dialog, recognised by its object name.
  EXPECT_EQ(opened, (std::vector<std::string>{"100", "100"}));
}

TEST_F(DriveListTest, ReportAndMbrCommandsFromTheWindow) {
  BuildMachine();
  CDiskInspectorNeoDlg dlg(SurveyDisks(), StartupOptions{});
  std::string answer;
  // The hook returns whatever answer holds at the time of the call, so assigning to answer steers
  // the next command.
  dlg.chooseFile = [&](const FileRequest &) { return answer; };

  // A cancelled file dialog writes nothing; a wrong extension is refused with its message.
  ditest::Answers answers({plat::Answer::No});
  dlg.OnSaveReport();
  answer = (m.dir() / "report.txt").string();
  dlg.OnSaveReport();
  EXPECT_FALSE(fs::exists(answer));
  answer = (m.dir() / "report.html").string();
  dlg.OnSaveReport();
  // The size bound shows that a filled report was written and not just an empty file.
  EXPECT_GT(fs::file_size(answer), 1000u);

  answer = (m.dir() / "mbr.img").string();
  dlg.OnSaveMbr();
  // Sectors 0 to 62 are saved, 63 * 512 = 32256 bytes, and must equal the image byte for byte.
  EXPECT_EQ(fs::file_size(answer), 63u * 512u);
  EXPECT_EQ(ditest::file_bytes(answer), sktest::read_bytes(m.image(0), 0, 63 * 512));

  // Erasing sector 0 refused at its first question leaves the disk as it was.
  const std::vector<uint8_t> before = sktest::read_bytes(m.image(0), 0, 512);
  dlg.OnEraseMbr();
  EXPECT_EQ(sktest::read_bytes(m.image(0), 0, 512), before);
  const std::vector<std::string> asked = answers.texts();
  // The list holds the extension message, one message not checked here, and the erase question.
  // The cancelled dialog added none.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0], "拡張子が正しくありません。");
  EXPECT_TRUE(ditest::contains(asked[2], "ディスク0のマスターブートレコード(MBR)を消去します。"))
      << asked[2];
}

} // namespace

namespace {

TEST_F(DriveListTest, BootSectorViewOfNtfsFatAndUnformattedPartitions) {
  BuildMachine();
  const DiskSurvey survey = SurveyDisks();
  const auto &placed = m.placed(0);
  struct Case {
    size_t partition;
    const char *picture;
    int rows;
    std::vector<std::string> texts;
  } cases[] = {
      {0, "CBootSectorDlg_ntfs", 23, {"ブートセクターの情報", "2. OEM ID", "NTFS", "0xAA55"}},
      {1, "CBootSectorDlg_fat32", 28, {" 1. ジャンプ命令", "26. ボリュームラベル", "DATA32"}},
      {3, "CBootSectorDlg_empty", 0, {}}};
  for (const Case &c : cases) {
    // The view gets a start sector, not a byte offset. It is built directly, so it can also be
    // tried on a partition for which the main window would open none.
    CBootSectorDlg view(0, placed[c.partition].offset / 512, 512);
    EXPECT_EQ(view.page().rows, c.rows) << c.picture;
    int shownValues = 0;
    // The value fields have consecutive names from 1056 on. isHidden() is used because the view is
    // not on screen yet: isVisible() would be false for all fields, while isHidden() tells only
    // those hidden on purpose.
    for (int k = 1; k <= kBootSectorRows; ++k)
      if (auto *value = view.findChild<QLineEdit *>(QString::number(1055 + k));
          value && !value->isHidden())
        ++shownValues;
    // A recognised sector shows just the rows it fills; with none recognised the whole form stays
    // in sight.
    EXPECT_EQ(shownValues, c.rows == 0 ? kBootSectorRows : c.rows) << c.picture;
    auto shot = fixture::grab_window(view, c.picture, {"1", "1027", "1056"}, c.texts);
    EXPECT_TRUE(shot.ok()) << shot.describe();
  }
}

} // namespace

namespace {

TEST_F(DriveListTest, DiskViewerPagesThroughTheDiskFromTheMenu) {
  BuildMachine();
  CDiskInspectorNeoDlg dlg(SurveyDisks(), StartupOptions{});
  CDiskViewDlg *viewer = dlg.OnDiskViewer();
  ASSERT_NE(viewer, nullptr);
  // The viewer deletes itself when closed, so the test neither frees it nor touches the pointer
  // after close().
  EXPECT_TRUE(viewer->testAttribute(Qt::WA_DeleteOnClose));
  auto *field = viewer->findChild<QLineEdit *>("1012");
  auto *last = viewer->findChild<QLabel *>("1013");
  ASSERT_TRUE(field && last);
  // Sectors count from 0, so the last of 204800 is 204799.
  EXPECT_EQ(last->text(), "/ 204799");
  EXPECT_TRUE(viewer->DumpText().startsWith("0000 : "));
  EXPECT_TRUE(viewer->DumpText().contains("55 AA | ")) << "sector 0's boot signature";
  auto shot = fixture::grab_window(*viewer, "CDiskViewDlg_sector0",
                                   {"1011", "1012", "1013", "1014", "1181", "1016", "1017", "2"},
                                   {"表示中のディスク : ディスク0", "/ 204799"});
  EXPECT_TRUE(shot.ok()) << shot.describe();

  auto click = [&](const char *id) { viewer->findChild<QPushButton *>(id)->click(); };
  click("1017");
  EXPECT_EQ(field->text(), "1");
  click("1019");
  // The first click moved by 1, this one by 2047 more, to sector 2048. The scroll bar then stands
  // at 1, so its value is not a sector number.
  EXPECT_EQ(field->text(), QString::number(1 + 2047));
  EXPECT_EQ(viewer->findChild<QScrollBar *>("1181")->value(), 1);
  click("1016");
  click("1018");
  EXPECT_EQ(field->text(), "0");
  // Changing the text is enough to load the sector, with no key press or button. Sector 2048 is
  // where the NTFS partition starts.
  field->setText("2048");
  EXPECT_EQ(viewer->model().current(), 2048u);
  EXPECT_TRUE(viewer->DumpText().startsWith("0000 : EB 52 90 4E 54 46 53 20")) << "NTFS";

  // Page Down in the dump of a 512-byte sector ends 31 lines above its end: the first line.
  EXPECT_TRUE(viewer->OnDumpKey(Qt::Key_End));
  EXPECT_TRUE(viewer->OnDumpKey(Qt::Key_PageUp));
  EXPECT_EQ(viewer->findChild<QPlainTextEdit *>("1014")->textCursor().blockNumber(), 0);
  // False means the key was not handled here.
  EXPECT_FALSE(viewer->OnDumpKey(Qt::Key_A));
  viewer->close();
}

TEST_F(DriveListTest, DiskViewerSaysWhenASectorCannotBeRead) {
  m.add_blank(1 << 20);
  plat::Fault fault;
  // Both bounds are inclusive, so just sector 3 fails. The disk has 2048 sectors, which keeps the
  // sector in range and leaves the fault as the cause.
  fault.first_lba = 3;
  fault.last_lba = 3;
  m.disk(0).faults.push_back(fault);
  m.activate();
  CDiskViewDlg viewer(0, "Test Disk", 512);
  viewer.findChild<QLineEdit *>("1012")->setText("3");
  EXPECT_EQ(viewer.DumpText(), "セクター 3 を読み込めませんでした。");
  auto shot = fixture::grab_window(viewer, "CDiskViewDlg_unreadable", {"1012", "1014"},
                                   {"セクター 3 を読み込めませんでした。"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
}

} // namespace

namespace {

TEST_F(DriveListTest, SearchFromTheViewerListsEveryHitInItsResultWindow) {
  m.add_blank(4 << 20);
  std::vector<uint8_t> needle = {'N', 'E', 'E', 'D', 'L', 'E'};
  // The hits lie at known places, byte 2660 being sector 5, offset 100. Different offsets show
  // that a match need not start on a sector boundary.
  sktest::write_bytes(m.image(0), 5 * 512 + 100, needle);
  sktest::write_bytes(m.image(0), 3000 * 512 + 7, needle);
  m.activate();
  ditest::Answers answers;
  CDiskViewDlg viewer(0, "Test Disk", 512);
  auto *text = viewer.findChild<QLineEdit *>("1135");
  ASSERT_TRUE(text);

  // With no text entered the search does not start: a message is recorded and no result window is
  // returned.
  EXPECT_EQ(viewer.OnStartSearch(), nullptr);
  viewer.SetSearchMode(kSearchHex);
  EXPECT_EQ(text->maxLength(), 16);
  // G is no hexadecimal digit, so the input is refused before any search starts.
  text->setText("4E45G");
  EXPECT_EQ(viewer.OnStartSearch(), nullptr);
  viewer.SetSearchMode(kSearchAscii);
  EXPECT_EQ(text->maxLength(), 64);
  text->setText("NEEDLE");
  viewer.findChild<QLineEdit *>("1012")->setText("4");

  SearchMessage *window = viewer.OnStartSearch();
  ASSERT_NE(window, nullptr);
  // The search runs on its own, so the test waits for its end and then lets the event loop deliver
  // what is still queued for the window. Reading the text earlier could miss hits.
  window->search().Wait();
  QCoreApplication::processEvents();
  const QString results = window->ResultText();
  EXPECT_TRUE(results.contains(QString::fromUtf8("セクター:5,オフセット:100")))
      << results.toStdString();
  EXPECT_TRUE(results.contains(QString::fromUtf8("セクター:3000,オフセット:7")));
  EXPECT_TRUE(results.endsWith(QString::fromUtf8("検索が終了しました。")));
  EXPECT_FALSE(window->findChild<QPushButton *>("1157")->isEnabled());
  EXPECT_EQ(window->findChild<QLabel *>("1141")->text(), QString("100"));
  const std::vector<std::string> asked = answers.texts();
  // At least three, because only the first two messages and the last one are pinned.
  ASSERT_GE(asked.size(), 3u);
  EXPECT_EQ(asked[0], "検索する文字/値を入力してください。");
  EXPECT_EQ(asked[1], "入力文字が不正です。");
  EXPECT_EQ(asked.back(), "検索が終了しました。");
  auto shot =
      fixture::grab_window(*window, "SearchMessage_finished",
                           {"1137", "1156", "1157", "1158", "1131", "1145", "1141", "timeLeft"},
                           {"検索文字：", "NEEDLE", "100", "セクター:3000,オフセット:7"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
  shot = fixture::grab_window(viewer, "CDiskViewDlg_search",
                              {"1135", "1152", "1153", "1154", "1134"}, {"NEEDLE"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
  window->close();
}

} // namespace
