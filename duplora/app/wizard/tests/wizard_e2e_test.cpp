// The copy wizard walked as a user walks it, offscreen on test machines: cards clicked on the
// first page, a mode chosen on the copy-mode page, the layout page's Finish pressed; each walk
// ends in the copy run, and each copy is checked by independent tools. Pictures of the sheet
// with each page are written on the way.
#include <QApplication>
#include <QCheckBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <algorithm>
#include <cstring>
#include <fstream>

#include "duplora/app/command_line.h"
#include "duplora/app/diskviews/disk_select_views.h"
#include "duplora/app/exclusion/calculate_reduction_dlg.h"
#include "duplora/app/exclusion/exclude_tree_dlg.h"
#include "duplora/app/ui/progress_end.h"
#include "duplora/app/ui/tests/ui_test_env.h"
#include "duplora/app/ui/ui_constants.h"
#include "duplora/app/ui/ui_sort_list_ctrl.h"
#include "duplora/app/wizard/duplora_wizard.h"
#include "duplora/copyengine/exclude_config.h"
#include "duplora/copyrun/copy_job.h"
#include "duplora/copyrun/copy_options.h"
#include "duplora/copyrun/copy_partition.h"
#include "duplora/copyrun/e2e_tests/e2e_rig.h"
#include "duplora/copyrun/reduced_layout.h"
#include "duplora/diskmodel/disk_map.h"
#include "duplora/diskmodel/drive_list.h"
#include "duplora/diskmodel/tests/partition_fixture.h"
#include "platform/fs.h"
#include "testing/volumes.h"

namespace {

using namespace e2e;

// Files the copy's boot set-up rewrites on purpose (new disk and partition identities).
bool RewrittenByBootSetUp(const std::string &path) {
  std::string lower = path;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  return lower == "efi/microsoft/boot/bcd" || lower == "boot/bcd" ||
         lower == "windows/system32/config/system";
}

class WizardWalk : public uitest::UiTest {
protected:
  void SetUp() override {
    g_CopyTaskCount = 0;
    g_SourceDiskNumber = -1;
    g_TargetDiskNumber = -1;
    g_ReplaceTargetLayout = 1;
    g_KeepPartitionStyle = 1;
    g_DeadCopy = 0;
    g_CommandLineMode = 0;
    g_SettingsFileMode = 0;
    g_ShutdownAfterCopy = 0;
    GetCopyOptions()->m_CopyMode = kCopyModeNone;
    GetCopyOptions()->m_EfiBootUpdate = 0;
  }
  void TearDown() override {
    g_CopyTaskCount = 0;
    g_ReplaceTargetLayout = 1;
    g_KeepPartitionStyle = 1;
  }

  // The disk model as the start-up reads it.
  static bool ReadDisks() { return EnumerateDisks() && RebuildDriveTables(); }

  static QPushButton *Button(QWidget &sheet, int id) {
    return sheet.findChild<QPushButton *>(QString::number(id));
  }
  static void Press(QWidget &sheet, int id) {
    QPushButton *button = Button(sheet, id);
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isVisible() && button->isEnabled()) << id;
    QTest::mouseClick(button, Qt::LeftButton);
  }
  static void ClickCard(CDiskListView *view, int row) {
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {},
                      QPoint(60, (row - view->Rows().m_TopRow) * kDiskCardHeight + 30));
  }
  // A click on a control's text, where a person clicks it.
  static void ClickText(QWidget &page, const char *id) {
    auto *control = page.findChild<QAbstractButton *>(QString::fromUtf8(id));
    ASSERT_NE(control, nullptr) << id;
    QTest::mouseClick(control, Qt::LeftButton, {}, QPoint(8, control->height() / 2));
  }
  // The first page: source disk 0, target disk 1, the copy-mode page asked for or not.
  static void ChooseDisks(CDuploraWizard &wizard, bool showOptions) {
    CDuploraDlg &first = wizard.FirstPage();
    ClickCard(first.SourceView(), 0);
    ClickCard(first.TargetView(), 0);
    if (showOptions)
      ClickText(first, "1054");
  }
  // Shows the wizard and walks the first page with the copy-mode page asked for, onto that
  // page (callers wrap it in ASSERT_NO_FATAL_FAILURE).
  static void ToCopyModePage(CDuploraWizard &wizard) {
    wizard.show();
    ChooseDisks(wizard, true);
    Press(wizard, kWizardNextId);
    ASSERT_EQ(wizard.GetActiveIndex(), kCopyModePage);
  }
  static void Shot(CDuploraWizard &wizard, const std::string &name) {
    auto shot = fixture::grab_window(wizard, name, {std::to_string(kWizardCancelId)});
    EXPECT_TRUE(shot.ok()) << shot.describe();
  }

  // The partitions the copy made, from the job's target records, paired with the source parts.
  static std::vector<PlannedPart> PlannedOf(const CopyMachine &m) {
    std::vector<PlannedPart> planned;
    LogicDRIVE source[kMaxLogicDrives] = {};
    const int count = GetDiskPartitions(0, source);
    const int targets = std::min(int{g_PendingJob.TargetCount}, kMaxLogicDrives);
    for (int i = 0; i < targets; ++i) {
      const LogicDRIVE &t = g_PendingJob.Target[i];
      if (t.DiskByte == 0)
        continue;
      const int s = FindDriveById(source, count, t.Id);
      if (s < 0 || IsFreeSpaceDrive(t) || IsExtendedDrive(t))
        continue;
      for (size_t p = 0; p < m.source().placed.size(); ++p)
        if (m.source().placed[p].offset == source[s].StartSector * 512)
          planned.push_back({p, t.StartSector, t.SectorCount});
    }
    return planned;
  }

  // The target's table and every copied volume by the independent tools; the source unchanged.
  static void ExpectGoodCopy(const CopyMachine &m, const CopyRunResult &result, bool targetGpt,
                             const std::vector<PlannedPart> &planned) {
    EXPECT_EQ(result.outcome, CopyOutcome::Completed) << m.LogText();
    EXPECT_EQ(Sha256File(m.SourceImage()), m.source().sha) << "the source disk was written";
    if (targetGpt)
      parttest::ExpectSgdiskClean(m.TargetImage());
    else
      parttest::ExpectSfdiskClean(m.TargetImage());
    const auto ranges = parttest::SfdiskRanges(m.TargetImage());
    ASSERT_FALSE(planned.empty());
    for (const PlannedPart &p : planned) {
      const PartPlan &part = m.source().parts[p.sourcePart];
      const fixture::PlacedPartition &from = m.source().placed[p.sourcePart];
      SCOPED_TRACE(part.label);
      // A grown NTFS volume is extended by DiskPart in whole MiB: its entry may end up to one MiB
      // before the planned end.
      auto entry = std::find_if(ranges.begin(), ranges.end(),
                                [&](const auto &r) { return r.first == p.start; });
      ASSERT_NE(entry, ranges.end()) << "no table entry at " << p.start;
      EXPECT_LE(entry->second, p.length);
      EXPECT_GT(entry->second + 2048, p.length);
      const uint64_t offset = p.start * 512, length = entry->second * 512;
      if (part.content == Content::Pattern || part.content == Content::Raw) {
        EXPECT_TRUE(ReadBytes(m.TargetImage(), offset, from.length) ==
                    ReadBytes(m.source().image, from.offset, from.length));
        continue;
      }
      EXPECT_EQ(CheckVolume(m.TargetImage(), offset, length, part.content), "");
      std::string why;
      auto copied = VolumeFiles(m.TargetImage(), offset, length, part, &why);
      auto original = VolumeFiles(m.source().image, from.offset, from.length, part, &why);
      if (!copied || !original) {
        if (why.find("FUSE") != std::string::npos || why.find("loop") != std::string::npos)
          continue; // exFAT files need a mount this machine cannot make; fsck checked it
        ADD_FAILURE() << why;
        continue;
      }
      for (const auto &[path, bytes] : *original) {
        auto it = copied->find(path);
        if (it == copied->end()) {
          ADD_FAILURE() << path << " is missing in the copy";
        } else if (!RewrittenByBootSetUp(path)) {
          EXPECT_EQ(Sha256(it->second), Sha256(bytes)) << path;
        }
      }
      EXPECT_EQ(copied->size(), original->size());
    }
  }

  // Finish on the layout page runs the copy on a headless host; the wizard closes.
  static CopyRunResult Finish(CDuploraWizard &wizard, HeadlessCopyRunHost &host) {
    wizard.LayoutPage().SetCopyRunHost(&host);
    Press(wizard, kWizardFinishId);
    plat::fs::unmount_all();
    SetSectorTransferHook({});
    EXPECT_FALSE(wizard.isVisible());
    EXPECT_EQ(wizard.result(), kWizardFinishId);
    return host.result();
  }
};

#define WALK_NEED(m)                                                                               \
  do {                                                                                             \
    E2E_NEED(m);                                                                                   \
    ASSERT_TRUE(ReadDisks());                                                                      \
  } while (0)

// The short path to a larger disk: the copy-mode page is skipped, the default resize grows the
// partitions, Finish copies. Pictures: the first page empty and filled, the layout page.
TEST_F(WizardWalk, LargerDiskWithResize) {
  CopyMachine m("wizard_larger", GptSource(), {400});
  WALK_NEED(m);
  CDuploraWizard wizard;
  wizard.show();
  ASSERT_EQ(wizard.GetActiveIndex(), kSourceTargetPage);
  EXPECT_FALSE(Button(wizard, kWizardNextId)->isEnabled());
  Shot(wizard, "wizard_first_page_empty");
  ChooseDisks(wizard, false);
  EXPECT_TRUE(Button(wizard, kWizardNextId)->isEnabled());
  Shot(wizard, "wizard_first_page_filled");
  Press(wizard, kWizardNextId);
  ASSERT_EQ(wizard.GetActiveIndex(), kTargetLayoutPage);
  EXPECT_EQ(GetCopyOptions()->m_CopyMode, kCopyModeResize);
  EXPECT_EQ(g_ResizeToTarget.load(), 1);
  EXPECT_EQ(Button(wizard, kWizardFinishId)->text(), QString::fromUtf8(kWizardStartText));
  Shot(wizard, "wizard_layout_page_resize");
  // Back skips the copy-mode page that was not shown.
  Press(wizard, kWizardBackId);
  EXPECT_EQ(wizard.GetActiveIndex(), kSourceTargetPage);
  Press(wizard, kWizardNextId);
  ASSERT_EQ(wizard.GetActiveIndex(), kTargetLayoutPage);

  HeadlessCopyRunHost host;
  const CopyRunResult result = Finish(wizard, host);
  const auto planned = PlannedOf(m);
  ExpectGoodCopy(m, result, true, planned);
  // The partitions grew: the copy's last partition ends beyond the source's end.
  uint64_t end = 0;
  for (const PlannedPart &p : planned)
    end = std::max(end, p.start + p.length);
  EXPECT_GT(end, m.source().sizeMib << 11);
}

// A GPT disk of 480 MiB whose data volume holds little: it fits a smaller disk when resized.
const SourceDisk &RoomySource() {
  static SourceDisk s = [] {
    SourceDisk d;
    d.name = "roomy";
    d.style = fixture::TableStyle::Gpt;
    d.sizeMib = 480;
    PartPlan esp;
    esp.spec = {40, std::nullopt, "ef00", "SYSTEM", ""};
    esp.content = Content::Fat32;
    esp.label = "SYSTEM";
    esp.entries = {fixture::file_entry("EFI\\Boot\\bootx64.efi", "boot program")};
    PartPlan data;
    data.spec = {420, std::nullopt, "0700", "DATA", ""};
    data.content = Content::Ntfs;
    data.letter = 'C';
    data.label = "DATA";
    data.entries = {fixture::file_entry("data\\readme.txt", "a roomy volume\r\n"),
                    fixture::sized_file("data\\blob.bin", 3 << 20, 61)};
    d.parts = {esp, data};
    BuildSourceDisk(d);
    return d;
  }();
  return s;
}

// Through the copy-mode page to a smaller disk: the same-size mode is refused, the resize mode
// shrinks the layout to fit.
TEST_F(WizardWalk, SmallerDisk) {
  CopyMachine m("wizard_smaller", RoomySource(), {360});
  WALK_NEED(m);
  CDuploraWizard wizard;
  ASSERT_NO_FATAL_FAILURE(ToCopyModePage(wizard));
  Shot(wizard, "wizard_copy_mode_page");
  // Same size cannot fit: refused on the page, which stays.
  ClickText(wizard.OptionPage(), "1140");
  Press(wizard, kWizardNextId);
  EXPECT_EQ(wizard.GetActiveIndex(), kCopyModePage);
  ClickText(wizard.OptionPage(), "1158");
  Press(wizard, kWizardNextId);
  ASSERT_EQ(wizard.GetActiveIndex(), kTargetLayoutPage);
  EXPECT_EQ(g_ResizeToTarget.load(), 1);
  HeadlessCopyRunHost host;
  const CopyRunResult result = Finish(wizard, host);
  const auto planned = PlannedOf(m);
  ExpectGoodCopy(m, result, true, planned);
  for (const PlannedPart &p : planned)
    EXPECT_LE(p.start + p.length, uint64_t{360} << 11);
  EXPECT_GE(m.CountLog("同サイズコピーを行うには"), 1);
}

// MBR to GPT at the source's sizes: the conversion box on the copy-mode page; the target gets a
// sound GPT with the source's volumes.
TEST_F(WizardWalk, StyleConversion) {
  CopyMachine m("wizard_convert", SmallSource(), {256});
  WALK_NEED(m);
  CDuploraWizard wizard;
  ASSERT_NO_FATAL_FAILURE(ToCopyModePage(wizard));
  ClickText(wizard.OptionPage(), "1140");
  ClickText(wizard.OptionPage(), "1138");
  EXPECT_EQ(wizard.OptionPage().Shown().styleLine, "MBRディスク ⇒ GPTディスク");
  Shot(wizard, "wizard_copy_mode_page_convert");
  Press(wizard, kWizardNextId);
  ASSERT_EQ(wizard.GetActiveIndex(), kTargetLayoutPage);
  EXPECT_EQ(g_KeepPartitionStyle, 0);
  EXPECT_EQ(g_TargetIsGpt.load(), 1);
  Shot(wizard, "wizard_layout_page_convert");
  HeadlessCopyRunHost host;
  const CopyRunResult result = Finish(wizard, host);
  ExpectGoodCopy(m, result, true, PlannedOf(m));
}

// A BIOS installation with an active boot partition and logical drives, planned for a larger GPT
// disk in the resize mode: the conversion puts an EFI system and a reserved partition in front,
// every source volume keeps a place, the grown volumes pay for the new ones, and the copy can
// start. (The copy and boot set-up of a converted Windows are walked by the copy run's own
// conversion tests, whose source carries a BIOS boot store.)
TEST_F(WizardWalk, MbrWindowsPlannedForALargerGptDisk) {
  CopyMachine m("wizard_convert_windows", MbrSource(), {1024});
  WALK_NEED(m);
  CDuploraWizard wizard;
  ASSERT_NO_FATAL_FAILURE(ToCopyModePage(wizard));
  ClickText(wizard.OptionPage(), "1138");
  Press(wizard, kWizardNextId);
  ASSERT_EQ(wizard.GetActiveIndex(), kTargetLayoutPage);
  EXPECT_EQ(g_KeepPartitionStyle, 0);
  EXPECT_EQ(g_TargetIsGpt.load(), 1);
  EXPECT_EQ(g_CreateEfiSystemPartition, 1);
  EXPECT_TRUE(Button(wizard, kWizardFinishId)->isEnabled());
  Shot(wizard, "wizard_layout_page_convert_windows");

  const CTargetLayoutModel &model = wizard.LayoutPage().Model();
  ASSERT_GE(model.workingCount, 2);
  EXPECT_TRUE(IsEfiSystemDrive(model.working[0]));
  EXPECT_TRUE(IsMsrDrive(model.working[1]));
  const uint64_t usable = GetDiskSectorCount(1, 1);
  uint64_t end = 0;
  for (int i = 0; i < model.workingCount; ++i) {
    const LogicDRIVE &r = model.working[i];
    const uint64_t start = r.StartSector, length = r.SectorCount; // the record is packed
    if (length == 0 || IsFreeSpaceDrive(r))
      continue;
    EXPECT_GE(start, end) << "record " << i << " overlaps the one before";
    end = start + length;
  }
  EXPECT_LE(end, usable);
  // Every lettered source volume is planned, the Windows volume larger than on the source.
  for (char letter : {'C', 'D', 'E'}) {
    SCOPED_TRACE(letter);
    const LogicDRIVE *planned = nullptr;
    for (int i = 0; i < model.workingCount; ++i)
      if (model.working[i].DriveLetter == static_cast<unsigned char>(letter))
        planned = &model.working[i];
    ASSERT_NE(planned, nullptr);
    if (letter == 'C') {
      EXPECT_GT(uint64_t{planned->SectorCount}, uint64_t{48} << 11);
    }
  }
  Press(wizard, kWizardCancelId);
  EXPECT_EQ(Sha256File(m.SourceImage()), m.source().sha);
}

// The add mode: the source's Windows volume dragged onto free space of a GPT target that keeps
// its own partition.
TEST_F(WizardWalk, AddIntoFreeSpace) {
  CopyMachine m("wizard_add", GptSource(), {128});
  if (m.why.empty()) {
    fixture::DiskImageSpec spec;
    spec.size_mib = 128;
    spec.partitions = {{32, std::nullopt, "0700", "KEPT", ""}};
    ASSERT_TRUE(fixture::make_disk_image(m.TargetImage(), spec).ok());
  }
  WALK_NEED(m);
  const std::string kept = fixture::pattern_bytes(32 << 20, 77);
  std::fstream(m.TargetImage(), std::ios::in | std::ios::out | std::ios::binary)
      .seekp(1 << 20)
      .write(kept.data(), static_cast<std::streamsize>(kept.size()));
  CDuploraWizard wizard;
  ASSERT_NO_FATAL_FAILURE(ToCopyModePage(wizard));
  ClickText(wizard.OptionPage(), "1169");
  Press(wizard, kWizardNextId);
  ASSERT_EQ(wizard.GetActiveIndex(), kTargetLayoutPage);
  EXPECT_EQ(g_ReplaceTargetLayout, 0);

  // Drag C: from the source bar onto the target's gap.
  CHidePartitionCopy &page = wizard.LayoutPage();
  const CTargetLayoutModel &model = page.Model();
  int windows = -1, gap = -1;
  for (int i = 0; i < model.sourceCount; ++i)
    if (model.source[i].DriveLetter == 'C')
      windows = i;
  for (int i = 0; i < model.workingCount; ++i)
    if (IsFreeSpaceDrive(model.working[i]))
      gap = i;
  ASSERT_GE(windows, 0);
  ASSERT_GE(gap, 0);
  QPoint from(-1, -1), to(-1, -1);
  for (int y = 0; y < page.height() && (from.x() < 0 || to.x() < 0); y += 2)
    for (int x = 0; x < page.width(); x += 2) {
      if (from.x() < 0 && page.SourceSegmentAt({x, y}) == windows)
        from = {x, y};
      if (to.x() < 0 && page.TargetSegmentAt({x, y}) == gap)
        to = {x, y};
    }
  ASSERT_GE(from.x(), 0);
  ASSERT_GE(to.x(), 0);
  QTest::mousePress(&page, Qt::LeftButton, {}, from);
  QTest::mouseMove(&page, to);
  QTest::mouseRelease(&page, Qt::LeftButton, {}, to);
  ASSERT_EQ(g_CopyTaskCount, 1);
  Shot(wizard, "wizard_layout_page_add");
  HeadlessCopyRunHost host;
  const CopyRunResult result = Finish(wizard, host);
  EXPECT_EQ(result.outcome, CopyOutcome::Completed) << m.LogText();
  parttest::ExpectSgdiskClean(m.TargetImage());
  const auto bytes = ReadBytes(m.TargetImage(), 1 << 20, kept.size());
  EXPECT_TRUE(std::string(bytes.begin(), bytes.end()) == kept);
  ExpectGoodCopy(m, result, true,
                 {{2, uint64_t{g_CopyTaskList[0].Start}, uint64_t{g_CopyTaskList[0].Length}}});
}

// A custom copy with a file left out, chosen in the exclusion tree: the tree dialog and the size
// count are answered with clicks while they run; the copy lacks that file and keeps the rest.
TEST_F(WizardWalk, CopyWithExclusion) {
  CopyMachine m("wizard_exclude", RoomySource(), {600});
  WALK_NEED(m);
  CDuploraWizard wizard;
  ASSERT_NO_FATAL_FAILURE(ToCopyModePage(wizard));
  ClickText(wizard.OptionPage(), "1142");
  Press(wizard, kWizardNextId);
  ASSERT_EQ(wizard.GetActiveIndex(), kTargetLayoutPage);
  EXPECT_EQ(GetCopyOptions()->m_CopyMode, kCopyModeCustom);

  // The dialogs run modally: a timer answers whichever is open.
  int step = 0;
  QTimer driver;
  QObject::connect(&driver, &QTimer::timeout, [&] {
    QWidget *modal = QApplication::activeModalWidget();
    if (auto *tree = qobject_cast<CExcludeTreeDlg *>(modal); tree != nullptr && step == 0) {
      auto row = [&](const char *name) {
        auto items = tree->List()->findItems(QString::fromUtf8(name), Qt::MatchExactly, 0);
        return items.isEmpty() ? nullptr : items.front();
      };
      auto open = [&](QTreeWidgetItem *item) {
        const QRect r = tree->List()->visualItemRect(item);
        QTest::mouseDClick(tree->List()->viewport(), Qt::LeftButton, {},
                           QPoint(r.left() + 60, r.center().y()));
      };
      if (row("C:\\") != nullptr)
        open(row("C:\\"));
      if (row("data") != nullptr)
        open(row("data"));
      QTreeWidgetItem *blob = row("blob.bin");
      if (blob == nullptr)
        return;
      const QPoint at = CExcludeTreeDlg::CheckBoxRect(tree->List(), blob).center();
      QTest::mouseClick(tree->List()->viewport(), Qt::LeftButton, {}, at);
      Shot(wizard, "wizard_layout_page_behind_tree");
      step = 1;
      QTest::mouseClick(tree->findChild<QPushButton *>(QString::number(kIdOk)), Qt::LeftButton);
    } else if (auto *count = qobject_cast<CCalculateReductionDlg *>(modal);
               count != nullptr && count->Finished()) {
      step = 2;
      QTest::mouseClick(count->findChild<QPushButton *>(QString::number(kIdCancel)),
                        Qt::LeftButton);
    }
  });
  driver.start(20);
  auto *exclude = wizard.LayoutPage().findChild<QPushButton *>(QStringLiteral("1142"));
  ASSERT_NE(exclude, nullptr);
  QTest::mouseClick(exclude, Qt::LeftButton);
  driver.stop();
  ASSERT_EQ(step, 2);
  EXPECT_EQ(GetExcludeConfig()->ExclusionEnabled, 1);
  Shot(wizard, "wizard_layout_page_exclusion");

  HeadlessCopyRunHost host;
  const CopyRunResult result = Finish(wizard, host);
  EXPECT_EQ(result.outcome, CopyOutcome::Completed) << m.LogText();
  EXPECT_EQ(Sha256File(m.SourceImage()), m.source().sha);
  parttest::ExpectSgdiskClean(m.TargetImage());
  const auto planned = PlannedOf(m);
  bool checked = false;
  for (const PlannedPart &p : planned) {
    const PartPlan &part = m.source().parts[p.sourcePart];
    if (part.letter != 'C')
      continue;
    const auto ranges = parttest::SfdiskRanges(m.TargetImage());
    auto entry = std::find_if(ranges.begin(), ranges.end(),
                              [&](const auto &r) { return r.first == p.start; });
    ASSERT_NE(entry, ranges.end());
    const uint64_t offset = p.start * 512, length = entry->second * 512;
    EXPECT_EQ(CheckVolume(m.TargetImage(), offset, length, part.content), "");
    // Every file but the excluded one is read back whole; the excluded one is not there.
    PartPlan kept = part, excluded = part;
    kept.entries.clear();
    excluded.entries.clear();
    for (const auto &entry : part.entries)
      (fixture::slash_path(entry.path) == "data/blob.bin" ? excluded : kept)
          .entries.push_back(entry);
    ASSERT_EQ(excluded.entries.size(), 1u);
    std::string why;
    auto copied = VolumeFiles(m.TargetImage(), offset, length, kept, &why);
    auto original = VolumeFiles(m.source().image, m.source().placed[p.sourcePart].offset,
                                m.source().placed[p.sourcePart].length, kept, &why);
    ASSERT_TRUE(copied && original) << why;
    EXPECT_FALSE(original->empty());
    EXPECT_EQ(*copied, *original);
    std::string gone;
    EXPECT_FALSE(VolumeFiles(m.TargetImage(), offset, length, excluded, &gone))
        << "the excluded file was copied";
    EXPECT_NE(gone.find("blob.bin"), std::string::npos) << gone;
    checked = true;
  }
  EXPECT_TRUE(checked);
  GetExcludeConfig()->ExclusionEnabled = 0;
  GetExcludeConfig()->ClearExcludePathList();
}

} // namespace
