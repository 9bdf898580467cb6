// Tests of the wizard's window: the button-state table, the page order, the sheet's buttons as
// a user presses them, and the disk-capacity check.
#include <QPushButton>
#include <QTest>
#include <cstring>

#include "duplora/app/ui/tests/ui_test_env.h"
#include "duplora/app/ui/ui_constants.h"
#include "duplora/app/wizard/target_capacity.h"
#include "duplora/app/wizard/wizard_stack_sheet.h"
#include "duplora/base/option_settings.h"
#include "duplora/copyrun/copy_options.h"
#include "duplora/copyrun/reduced_layout.h"
#include "duplora/diskmodel/gpt_helpers.h"

namespace {

// ---- Button states ---------------------------------------------------------------------------

WizardButtonView View(bool backVisible, bool backEnabled, bool nextVisible, bool nextEnabled,
                      bool finishVisible, const char *finishText = kWizardFinishText) {
  WizardButtonView v;
  v.backVisible = backVisible;
  v.backEnabled = backEnabled;
  v.nextVisible = nextVisible;
  v.nextEnabled = nextEnabled;
  v.finishVisible = finishVisible;
  v.finishEnabled = finishVisible;
  v.finishText = finishText;
  return v;
}

// Every row from the same start (Back shown and enabled, Next shown and enabled, Help shown): what
// the row shows afterwards.
TEST(WizardButtons, EveryRowFromOneStart) {
  struct Case {
    unsigned state;
    WizardButtonView expected;
  };
  const Case cases[] = {
      {1, View(false, true, true, true, false)},
      {2, View(true, true, true, true, false)},
      {3, View(true, true, false, false, true, kWizardStartText)},
      {4, View(false, true, false, false, true, kWizardStartText)},
      {5, View(true, true, true, false, false)}, // Back keeps its place, Next disabled
      {7, View(false, true, true, false, false)},
      {8, View(false, true, true, true, false)},
  };
  for (const Case &c : cases) {
    WizardButtonView view = View(true, true, true, true, false);
    view.helpVisible = true;
    EXPECT_TRUE(ApplyWizardButtonRow(c.state, view));
    EXPECT_EQ(view, c.expected) << "state " << c.state;
  }
  // State 6 and states without a row change nothing at all.
  for (unsigned state : {6u, 0u, 9u, 0xFFFFFFFFu}) {
    WizardButtonView view = View(true, false, true, true, false);
    view.helpVisible = true;
    const WizardButtonView before = view;
    EXPECT_EQ(ApplyWizardButtonRow(state, view), state == 6);
    EXPECT_EQ(view, before) << "state " << state;
  }
}

// The rows that matter in a walk through the wizard: the layout page's "開始(&S)" stays when the
// user goes back; Back shows again on the copy-mode page.
TEST(WizardButtons, WalkThroughThePages) {
  WizardButtonView view;
  ApplyWizardButtonRow(7, view);
  EXPECT_FALSE(view.backVisible);
  EXPECT_TRUE(view.nextVisible);
  EXPECT_FALSE(view.nextEnabled);
  ApplyWizardButtonRow(1, view);
  EXPECT_TRUE(view.nextEnabled);
  ApplyWizardButtonRow(2, view);
  EXPECT_TRUE(view.backVisible && view.backEnabled);
  ApplyWizardButtonRow(3, view);
  EXPECT_TRUE(view.finishVisible && view.finishEnabled);
  EXPECT_FALSE(view.nextVisible);
  EXPECT_EQ(view.finishText, kWizardStartText);
  ApplyWizardButtonRow(2, view);
  EXPECT_FALSE(view.finishVisible);
  EXPECT_TRUE(view.nextVisible && view.nextEnabled);
  EXPECT_EQ(view.finishText, kWizardStartText);
  EXPECT_EQ(WizardButtonRequest(3), 5u);
  EXPECT_EQ(WizardButtonRequest(7), 0u);
}

// ---- Page order ------------------------------------------------------------------------------

TEST(WizardPages, BackAndNext) {
  EXPECT_EQ(WizardBackPage(kSourceTargetPage, true), -1);
  EXPECT_EQ(WizardBackPage(kCopyModePage, false), kSourceTargetPage);
  EXPECT_EQ(WizardBackPage(kTargetLayoutPage, true), kCopyModePage);
  // The copy-mode page was skipped: back to the first page.
  EXPECT_EQ(WizardBackPage(kTargetLayoutPage, false), kSourceTargetPage);

  int prepared = 0;
  auto pass = [&] { return ++prepared, 1; };
  auto refuse = [&] { return ++prepared, 0; };
  EXPECT_EQ(WizardNextPage(kSourceTargetPage, true, pass), kCopyModePage);
  EXPECT_EQ(prepared, 0); // the copy-mode page makes its own decision
  EXPECT_EQ(WizardNextPage(kSourceTargetPage, false, pass), kTargetLayoutPage);
  EXPECT_EQ(WizardNextPage(kSourceTargetPage, false, refuse), -1);
  EXPECT_EQ(prepared, 2);
  EXPECT_EQ(WizardNextPage(kCopyModePage, false, refuse), kTargetLayoutPage);
  EXPECT_EQ(WizardNextPage(kTargetLayoutPage, true, pass), -1);
  EXPECT_EQ(prepared, 2);
}

// ---- The sheet's buttons ---------------------------------------------------------------------

// A page that behaves as the wizard's pages do: it sets its state on activation and moves the
// sheet itself.
class TestPage : public CWizardPage {
public:
  TestPage(unsigned state, int finishResult = 1) : m_State(state), m_Finish(finishResult) {}
  int OnSetActive() override {
    ++activations;
    SetWizardButtons(g_Wizard, m_State);
    return 1;
  }
  long OnWizardBack() override {
    WizardGoBack(g_Wizard);
    return -1;
  }
  long OnWizardNext() override {
    WizardGoNext(g_Wizard);
    return -1;
  }
  int OnWizardFinish() override { return m_Finish; }
  int activations = 0;

private:
  unsigned m_State;
  int m_Finish;
};

class TestSheet : public CWizardStackSheet {
public:
  TestSheet() {
    for (CWizardPage *page : {first, mode, layout})
      AddPage(page);
  }
  bool IsOptionPageShown() const override { return showOptions; }
  int PrepareDefaultCopy() override { return ++prepared, prepareResult; }

  bool showOptions = true;
  int prepareResult = 1;
  int prepared = 0;
  TestPage *first = new TestPage(1);
  TestPage *mode = new TestPage(2);
  TestPage *layout = new TestPage(3, 1);
};

class WizardSheetTest : public uitest::UiMachineTest {
protected:
  void SetUp() override {
    uitest::UiMachineTest::SetUp();
    g_WizardButtonState = 0xFFFFFFFFu;
  }
  static void Click(QPushButton *button) { QTest::mouseClick(button, Qt::LeftButton); }
  static QPushButton *Button(QWidget &sheet, int id) {
    return sheet.findChild<QPushButton *>(QString::number(id));
  }
};

TEST_F(WizardSheetTest, NextAndBackFollowTheFirstPagesChoice) {
  TestSheet sheet;
  ASSERT_EQ(g_Wizard, &sheet);
  sheet.show();
  ASSERT_EQ(sheet.GetActiveIndex(), kSourceTargetPage);
  EXPECT_EQ(g_WizardButtonState, 1u);
  EXPECT_TRUE(Button(sheet, kWizardBackId)->isHidden());

  Click(Button(sheet, kWizardNextId));
  EXPECT_EQ(sheet.GetActiveIndex(), kCopyModePage);
  EXPECT_TRUE(Button(sheet, kWizardBackId)->isVisible());
  Click(Button(sheet, kWizardNextId));
  EXPECT_EQ(sheet.GetActiveIndex(), kTargetLayoutPage);
  EXPECT_TRUE(Button(sheet, kWizardNextId)->isHidden());
  EXPECT_EQ(Button(sheet, kWizardFinishId)->text(), QString::fromUtf8(kWizardStartText));
  Click(Button(sheet, kWizardBackId));
  EXPECT_EQ(sheet.GetActiveIndex(), kCopyModePage);
  Click(Button(sheet, kWizardBackId));
  EXPECT_EQ(sheet.GetActiveIndex(), kSourceTargetPage);
  EXPECT_EQ(sheet.prepared, 0);

  // Without the copy-mode page: the default preparation decides, and Back skips the page.
  sheet.showOptions = false;
  sheet.prepareResult = 0;
  Click(Button(sheet, kWizardNextId));
  EXPECT_EQ(sheet.GetActiveIndex(), kSourceTargetPage);
  sheet.prepareResult = 1;
  Click(Button(sheet, kWizardNextId));
  EXPECT_EQ(sheet.GetActiveIndex(), kTargetLayoutPage);
  EXPECT_EQ(sheet.prepared, 2);
  Click(Button(sheet, kWizardBackId));
  EXPECT_EQ(sheet.GetActiveIndex(), kSourceTargetPage);
  EXPECT_EQ(sheet.mode->activations, 2);
}

// A disabled Next does nothing, also when pressed by its key.
TEST_F(WizardSheetTest, DisabledNextDoesNothing) {
  TestSheet sheet;
  sheet.show();
  SetWizardButtons(&sheet, 7);
  EXPECT_FALSE(Button(sheet, kWizardNextId)->isEnabled());
  sheet.OnNextClicked();
  EXPECT_EQ(sheet.GetActiveIndex(), kSourceTargetPage);
}

// Cancel asks the quit question: No stays, Yes ends the sheet with IDCANCEL; Finish ends it
// with the Finish id when the page agrees.
TEST_F(WizardSheetTest, CancelAndFinish) {
  Answers(R"([{"match": "を終了しますか", "answer": "no"},
              {"match": "を終了しますか", "answer": "yes"}])");
  {
    TestSheet sheet;
    sheet.show();
    Click(Button(sheet, kWizardCancelId));
    EXPECT_TRUE(sheet.isVisible());
    QTest::keyClick(&sheet, Qt::Key_Escape);
    EXPECT_FALSE(sheet.isVisible());
    EXPECT_EQ(sheet.result(), kIdCancel);
  }
  {
    TestSheet sheet;
    sheet.show();
    Click(Button(sheet, kWizardNextId));
    Click(Button(sheet, kWizardNextId));
    Click(Button(sheet, kWizardFinishId));
    EXPECT_FALSE(sheet.isVisible());
    EXPECT_EQ(sheet.result(), kWizardFinishId);
  }
  EXPECT_EQ(plat::recorded().size(), 2u);
}

// ---- Capacity check --------------------------------------------------------------------------

class CapacityTest : public uitest::UiMachineTest {
protected:
  void SetUp() override {
    uitest::UiMachineTest::SetUp();
    std::memset(g_LogicDiskTable, 0, sizeof g_LogicDiskTable);
    std::memset(g_LogicDriveTable, 0, sizeof g_LogicDriveTable);
    count_ = 0;
  }
  void TearDown() override {
    std::memset(g_LogicDiskTable, 0, sizeof g_LogicDiskTable);
    std::memset(g_LogicDriveTable, 0, sizeof g_LogicDriveTable);
    g_SourceIsGpt = 0;
    g_TargetIsGpt = 0;
    g_CreateEfiSystemPartition = 0;
    uitest::UiMachineTest::TearDown();
  }
  static void Disk(int number, uint64_t sectors, uint32_t sectorSize = 512) {
    LogicDISK &d = g_LogicDiskTable[number];
    d.DiskByte = static_cast<uint16_t>(0x80 + number);
    d.TotalSectors = sectors;
    d.BytesPerSector = sectorSize;
  }
  LogicDRIVE &Part(int disk, uint64_t start, uint64_t length, uint8_t type, char letter = 0,
                   int fs = kFsNone) {
    LogicDRIVE &d = g_LogicDriveTable[count_++];
    d.DiskByte = static_cast<uint8_t>(0x80 + disk);
    d.StartSector = start;
    d.SectorCount = length;
    d.PartitionType = type;
    d.DriveLetter = static_cast<uint8_t>(letter);
    d.FileSystem = fs;
    return d;
  }
  static void Style(int sourceGpt, int targetGpt, int efi) {
    g_SourceIsGpt = sourceGpt;
    g_TargetIsGpt = targetGpt;
    g_CreateEfiSystemPartition = efi;
  }
  int count_ = 0;
};

// Usable target sectors by style, conversion and sector size.
TEST_F(CapacityTest, UsableSectors) {
  struct Case {
    int sourceGpt, targetGpt, efi;
    uint64_t total;
    uint32_t sectorSize;
    uint64_t expected;
  };
  const uint64_t big = 3ull << 32;
  const Case cases[] = {
      {0, 0, 0, big, 512, 1ull << 32},         // MBR: capped at 2^32 sectors
      {0, 0, 0, 1000000, 512, 1000000},        // below the cap: all of it
      {1, 1, 1, big, 512, big - 33},           // GPT to GPT: the backup table only
      {0, 1, 1, big, 512, big - 33 - 0x72000}, // MBR to GPT with an EFI partition
      {0, 1, 0, big, 512, big - 33 - 0x40000}, // MBR to GPT without one
      {1, 0, 1, big, 512, 1ull << 32},         // GPT to MBR: the cap
      {1, 1, 0, 1000000, 4096, 1000000 - 5},   // 4096-byte sectors: 5 sectors of backup
      {0, 1, 1, 1000000, 4096, 1000000 - 5 - 32768 - 25600},
      {0, 1, 0, 1000000, 4096, 1000000 - 5 - 32768},
      {0, 1, 1, 1000, 512, 0}, // smaller than the reserves
  };
  for (const Case &c : cases) {
    Disk(1, c.total, c.sectorSize);
    Style(c.sourceGpt, c.targetGpt, c.efi);
    EXPECT_EQ(GetTargetCapacitySectors(1), c.expected)
        << c.sourceGpt << c.targetGpt << c.efi << " " << c.total << "/" << c.sectorSize;
  }
  EXPECT_EQ(GetTargetCapacitySectors(5), 0u); // no such disk
}

// A partition that cannot be resized passes only when it fits; one resizable partition passes
// whatever its size.
TEST_F(CapacityTest, FitOrResizable) {
  Disk(0, 4000000);
  Disk(1, 2000000);
  Style(0, 1, 1);
  const uint64_t usable = GetTargetCapacitySectors(1);
  LogicDRIVE &raw = Part(0, 2048, usable + 1, 0x83);
  EXPECT_EQ(CheckTargetCapacity(0, 1), 0);
  raw.SectorCount = usable;
  EXPECT_EQ(CheckTargetCapacity(0, 1), 1);
  raw.SectorCount = usable + 1;
  Part(0, usable + 4096, 3000000, 7, 'C', kFsNtfs);
  EXPECT_EQ(CheckTargetCapacity(0, 1), 1);
  // Partitions of other disks do not count.
  g_LogicDriveTable[1].DiskByte = 0x82;
  EXPECT_EQ(CheckTargetCapacity(0, 1), 0);
  const auto asked = plat::recorded();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].question.text, kTargetTooSmallText);
  EXPECT_EQ(asked[0].question.icon, plat::Icon::None);
  EXPECT_EQ(asked[0].question.buttons, plat::Buttons::Ok);
}

// A source of an EFI system partition, a reserved partition, an extended container and gaps
// has nothing to copy: refused with string 61259.
TEST_F(CapacityTest, NothingCopyableIsRefused) {
  Disk(0, 4000000);
  Disk(1, 8000000);
  Style(1, 1, 1);
  std::memcpy(Part(0, 34, 32734, 0).TypeGuid, kGuidMsReserved.data(), 16);
  std::memcpy(Part(0, 32768, 204800, 0x0C).TypeGuid, kGuidEfiSystem.data(), 16);
  Part(0, 237568, 100000, 0);
  Part(0, 337568, 100000, 0x0F);
  EXPECT_EQ(CheckTargetCapacity(0, 1), 0);
  ASSERT_EQ(plat::recorded().size(), 1u);
  EXPECT_EQ(plat::recorded()[0].question.text, kTargetTooSmallText);
}

} // namespace
