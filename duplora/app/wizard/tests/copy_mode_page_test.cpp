// Tests of the copy-mode page: the control rules of its model, the mode checks on disks of the
// disk map, the boot notice without Windows, clicks on its controls and its pictures.
#include <QCheckBox>
#include <QLabel>
#include <QRadioButton>
#include <QTest>
#include <cstring>
#include <memory>

#include "duplora/app/command_line.h"
#include "duplora/app/ui/progress_end.h"
#include "duplora/app/ui/tests/ui_test_env.h"
#include "duplora/app/wizard/select_option_page.h"
#include "duplora/app/wizard/target_capacity.h"
#include "duplora/base/option_settings.h"
#include "duplora/copyrun/copy_job.h"
#include "duplora/copyrun/copy_options.h"
#include "duplora/copyrun/copy_partition.h"
#include "duplora/copyrun/reduced_layout.h"
#include "duplora/diskmodel/disk_map.h"
#include "duplora/diskmodel/gpt_helpers.h"
#include "testing/disk_image.h"

namespace {

// ---- Control rules ---------------------------------------------------------------------------

CopyModeFacts Facts(bool sourceGpt, bool targetGpt, bool recovery, bool misaligned) {
  return {sourceGpt, targetGpt, recovery, misaligned};
}

TEST(CopyModeModel, StyleLineAndOptionBoxes) {
  struct Case {
    const char *name;
    CopyMode mode;
    bool convert;
    CopyModeFacts facts;
    const char *styleLine;
    bool convertEnabled, recoveryEnabled, alignEnabled;
  };
  const Case cases[] = {
      {"gpt keep", kCopyModeResize, false, Facts(true, false, true, true),
       "GPTディスク ⇒ GPTディスク", true, true, true},
      {"gpt to mbr", kCopyModeSameSize, true, Facts(true, false, true, true),
       "GPTディスク ⇒ MBRディスク", true, false, false},
      {"mbr to gpt", kCopyModeCustom, true, Facts(false, true, true, true),
       "MBRディスク ⇒ GPTディスク", true, false, true},
      {"mbr keep", kCopyModeResize, false, Facts(false, false, true, false),
       "MBRディスク ⇒ MBRディスク", true, false, false},
      {"gpt no recovery", kCopyModeResize, false, Facts(true, true, false, false),
       "GPTディスク ⇒ GPTディスク", true, false, false},
      {"add to gpt", kCopyModeAdd, true, Facts(true, true, true, true), "コピー先ディスク：GPT",
       false, false, false},
      {"add to mbr", kCopyModeAdd, false, Facts(false, false, true, true), "コピー先ディスク：MBR",
       false, false, false},
  };
  for (const Case &c : cases) {
    CCopyModeModel model;
    model.Refresh(c.facts);
    model.ClickConvert(c.convert);
    model.ClickMoveRecovery(true);
    model.ClickAlign(true);
    model.SelectMode(c.mode);
    const CopyModeControls shown = model.Refresh(c.facts);
    EXPECT_EQ(shown.styleLine, c.styleLine) << c.name;
    EXPECT_EQ(shown.convertEnabled, c.convertEnabled) << c.name;
    EXPECT_EQ(shown.convertChecked, c.convert && c.mode != kCopyModeAdd) << c.name;
    EXPECT_EQ(shown.recoveryEnabled, c.recoveryEnabled) << c.name;
    EXPECT_EQ(shown.alignEnabled, c.alignEnabled) << c.name;
    EXPECT_EQ(shown.description, CCopyModeModel::Description(c.mode)) << c.name;
  }
}

// The add mode clears the conversion and the two boxes while it is chosen; another mode
// brings back what the user had ticked. A disabled box ignores clicks.
TEST(CopyModeModel, RememberedStatesComeBack) {
  const CopyModeFacts facts = Facts(true, true, true, true);
  CCopyModeModel model;
  model.Refresh(facts);
  model.ClickMoveRecovery(true);
  model.ClickAlign(true);
  model.Refresh(facts);
  model.SelectMode(kCopyModeAdd);
  CopyModeControls shown = model.Refresh(facts);
  EXPECT_FALSE(shown.recoveryChecked || shown.alignChecked || shown.convertChecked);
  model.ClickConvert(true); // disabled: ignored
  model.SelectMode(kCopyModeCustom);
  shown = model.Refresh(facts);
  EXPECT_TRUE(shown.recoveryChecked && shown.alignChecked);
  EXPECT_FALSE(shown.convertChecked);
  EXPECT_TRUE(model.IsTargetGpt(true));
  // Converting disables the recovery box (clear while disabled) but keeps its choice.
  model.ClickConvert(true);
  shown = model.Refresh(facts);
  EXPECT_FALSE(shown.recoveryEnabled || shown.recoveryChecked);
  EXPECT_FALSE(model.IsTargetGpt(true));
  EXPECT_TRUE(model.IsTargetGpt(false));
  model.ClickConvert(false);
  EXPECT_TRUE(model.Refresh(facts).recoveryChecked);
}

// ---- Checks on disks of the disk map ---------------------------------------------------------

struct PartSpec {
  uint64_t start, length;
  uint8_t content;
  char letter = 0;
  const GuidBytes *type = nullptr;
  uint64_t freeBytes = 0;
};

class CopyModePageTest : public uitest::UiMachineTest {
protected:
  void SetUp() override {
    uitest::UiMachineTest::SetUp();
    GetLogicDiskMap().Clear();
    g_SourceDiskNumber = 0;
    g_TargetDiskNumber = 1;
    g_SourceIsGpt = 1;
    g_TargetIsGpt = 1;
    g_KeepPartitionStyle = 1;
    g_ReplaceTargetLayout = 1;
    g_CreateEfiSystemPartition = 0;
    GetSettings()->CustomSet = 0;
    GetCopyOptions()->m_CopyMode = kCopyModeNone;
  }
  void TearDown() override {
    GetLogicDiskMap().Clear();
    RebuildDriveTables();
    GetSettings()->CustomSet = 0;
    g_SourceDiskNumber = -1;
    g_TargetDiskNumber = -1;
    g_SourceIsGpt = 0;
    g_TargetIsGpt = 0;
    g_ReplaceTargetLayout = 1;
    uitest::UiMachineTest::TearDown();
  }

  // A disk of the map as the reader would leave it.
  CLogicDiskInfo &Disk(int number, uint64_t sectors, uint32_t style,
                       const std::vector<PartSpec> &parts, uint32_t sectorSize = 512) {
    auto disk = std::make_unique<CLogicDiskInfo>();
    disk->m_DiskNumber = static_cast<uint8_t>(number);
    disk->m_DiskSize = sectors * sectorSize;
    disk->m_BytesPerSector = sectorSize;
    disk->m_PartitionStyle = style;
    disk->m_TracksPerCylinder = 255;
    disk->m_SectorsPerTrack = 63;
    for (const PartSpec &s : parts) {
      auto p = std::make_unique<CLogicPartitionInfo>();
      p->m_Owner = disk.get();
      p->m_DiskNumber = static_cast<uint8_t>(number);
      p->m_Style = style;
      p->m_BytesPerSector = sectorSize;
      p->m_Start = s.start;
      p->m_Length = s.length;
      p->m_Content = s.content;
      p->m_DriveLetter = static_cast<char16_t>(s.letter);
      p->m_VolumeBytes = s.length * sectorSize;
      p->m_FreeBytes = s.freeBytes;
      p->m_MbrType = s.content == kContentGap ? 0 : 7;
      if (s.type != nullptr)
        std::memcpy(p->m_TypeGuid, s.type->data(), 16);
      else if (style == kStyleGpt && s.content != kContentGap)
        std::memcpy(p->m_TypeGuid, kGuidBasicData.data(), 16);
      disk->m_Partitions.push_back(std::move(p));
    }
    CLogicDiskInfo &ref = *disk;
    GetLogicDiskMap().m_Disks[static_cast<uint8_t>(number)] = std::move(disk);
    RebuildDriveTables();
    return ref;
  }
  int CountLogLines(const std::string &fragment) const { return machine_->CountLog(fragment); }
  std::vector<std::string> Asked() const {
    std::vector<std::string> texts;
    for (const auto &r : plat::recorded())
      texts.push_back(r.question.text);
    return texts;
  }
};

// A source without an MBR or GPT: string 176, and nothing is stored.
TEST_F(CopyModePageTest, UninitialisedSourceStays) {
  Disk(0, 200000, kStyleUnset, {});
  Disk(1, 400000, kStyleGpt, {});
  g_RebuildTargetLayout = 0;
  CSelectOptionPage page;
  EXPECT_EQ(page.ApplySelectedCopyMode(), 0);
  EXPECT_EQ(page.PrepareDefaultCopy(), 0);
  EXPECT_EQ(Asked(), (std::vector<std::string>{kDeviceOpenFailedText, kDeviceOpenFailedText}));
  EXPECT_EQ(plat::recorded()[0].question.icon, plat::Icon::Warning);
  EXPECT_EQ(g_RebuildTargetLayout, 0);
}

// Same size with the style kept on a GPT target: the usable size rounded to 512 KiB is too
// small, the exact one fits: it passes. One sector more and it is refused with both sizes.
TEST_F(CopyModePageTest, SameSizeTriesTheExactSize) {
  const uint64_t targetSectors = 400000; // exact usable 399967, rounded 399360
  Disk(1, targetSectors, kStyleGpt, {});
  Disk(0, 800000, kStyleGpt, {{2048, 399967 - 2048, kContentOther}});
  CSelectOptionPage page;
  page.Model().SelectMode(kCopyModeSameSize);
  EXPECT_EQ(page.ApplySelectedCopyMode(), 1);
  EXPECT_EQ(GetCopyOptions()->m_CopyMode, kCopyModeSameSize);
  EXPECT_EQ(g_ResizeToTarget.load(), 0);
  EXPECT_EQ(g_RebuildTargetLayout, 1);
  EXPECT_TRUE(Asked().empty());

  Disk(0, 800000, kStyleGpt, {{2048, 399967 - 2048 + 1, kContentOther}});
  EXPECT_EQ(page.ApplySelectedCopyMode(), 0);
  ASSERT_EQ(Asked().size(), 1u);
  EXPECT_EQ(Asked()[0],
            "同サイズコピーを行うには、コピー元ディスクの終端より\n大きいサイズのディスク"
            "を選択してください。\n\n必要サイズ：195 MB\nコピー先サイズ：195 MB");
  EXPECT_EQ(plat::recorded()[0].question.icon, plat::Icon::Error);
  // A refused mode still leaves its stored values.
  EXPECT_EQ(g_ReplaceTargetLayout, 1);
}

// Converting MBR to GPT: the reserve of the conversion is required too, and the rounded size is
// the only one tried.
TEST_F(CopyModePageTest, SameSizeConversionNeedsTheReserve) {
  g_SourceIsGpt = 0;
  g_TargetIsGpt = 0;
  Disk(1, 1000000, kStyleMbr, {});
  Disk(0, 1000000, kStyleMbr, {{2048, 500000, kContentOther}});
  CSelectOptionPage page;
  page.Model().SelectMode(kCopyModeSameSize);
  page.Model().ClickConvert(true);
  page.RefreshControls();
  EXPECT_EQ(page.IsTargetGpt(), 1);
  EXPECT_EQ(page.ApplySelectedCopyMode(), 1);
  EXPECT_EQ(g_KeepPartitionStyle, 0);
  EXPECT_EQ(g_TargetIsGpt.load(), 1);
  g_KeepPartitionStyle = 1;
}

// Custom copy: CustomSet 0 resizes, 1, 2 and 3 keep sizes; each records copy mode 2.
TEST_F(CopyModePageTest, CustomSetDecidesTheResize) {
  Disk(1, 4000000, kStyleGpt, {});
  Disk(0, 4000000, kStyleGpt,
       {{2048, 100000, kContentNtfs, 'C'},
        {102048, 50000, kContentOther},
        {152048, 2000, kContentGap}});
  for (int set : {0, 1, 2, 3}) {
    GetSettings()->CustomSet = static_cast<uint32_t>(set);
    CSelectOptionPage page;
    page.Model().SelectMode(kCopyModeCustom);
    EXPECT_EQ(page.ApplySelectedCopyMode(), 1) << set;
    EXPECT_EQ(g_ResizeToTarget.load(), set == 0 ? 1 : 0) << set;
    EXPECT_EQ(GetCopyOptions()->m_CopyMode, kCopyModeCustom) << set;
  }
  EXPECT_EQ(CountLogLines("カスタムコピー：必要セクター = "), 4);
  EXPECT_TRUE(Asked().empty());
}

// Custom copy: the partitions that cannot shrink count whole; with CustomSet 3 a source of only
// a reserved partition has nothing to copy.
TEST_F(CopyModePageTest, CustomCopyRefusals) {
  Disk(1, 300000, kStyleGpt, {});
  Disk(0, 4000000, kStyleGpt,
       {{2048, 1000000, kContentNtfs, 'C'}, {1002048, 250000, kContentOther}});
  CSelectOptionPage page;
  page.Model().SelectMode(kCopyModeCustom);
  EXPECT_EQ(page.ApplySelectedCopyMode(), 0);
  // The partitions fit with their room, but with CustomSet 3 the first partition must fit as it
  // lies.
  Disk(1, 500000, kStyleGpt, {});
  Disk(0, 4000000, kStyleGpt,
       {{34, 32734, kContentOther, 0, &kGuidMsReserved}, {32768, 480000, kContentNtfs, 'C'}});
  GetSettings()->CustomSet = 3;
  EXPECT_EQ(page.ApplySelectedCopyMode(), 0);
  GetSettings()->CustomSet = 0;
  EXPECT_EQ(page.ApplySelectedCopyMode(), 1);
  // The capacity check refuses a source of a reserved partition alone before; the mode check
  // alone refuses it too.
  GetSettings()->CustomSet = 3;
  Disk(0, 4000000, kStyleGpt, {{34, 32734, kContentOther, 0, &kGuidMsReserved}});
  EXPECT_EQ(page.CheckCustomCopy(), 0);
  const auto asked = Asked();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].rfind("リサイズできないパーティションの合計サイズが", 0), 0u) << asked[0];
  EXPECT_EQ(asked[1].rfind("先頭パーティションがコピー先ディスクより大きいため", 0), 0u)
      << asked[1];
  EXPECT_EQ(asked[2], kNoCopyablePartitionText);
}

// Resize copy on 4096-byte disks: used bytes plus room, in the disks' own sectors.
TEST_F(CopyModePageTest, ResizeOnLargeSectors) {
  // 600 MiB used of an NTFS C: needs 800 MiB with its room; the target has 700 MiB.
  const uint64_t mib = 256; // sectors of 4096 bytes in one MiB
  Disk(1, 700 * mib, kStyleGpt, {}, 4096);
  Disk(0, 2000 * mib, kStyleGpt, {{256, 1500 * mib, kContentNtfs, 'C', nullptr, 900ull << 20}},
       4096);
  CSelectOptionPage page;
  EXPECT_EQ(page.ApplySelectedCopyMode(), 0);
  Disk(1, 900 * mib, kStyleGpt, {}, 4096);
  EXPECT_EQ(page.ApplySelectedCopyMode(), 1);
  EXPECT_EQ(g_ResizeToTarget.load(), 1);
  EXPECT_EQ(GetCopyOptions()->m_CopyMode, kCopyModeResize);
  ASSERT_EQ(Asked().size(), 1u);
  EXPECT_NE(Asked()[0].find("必要サイズ：800 MB\nコピー先サイズ：699 MB"), std::string::npos)
      << Asked()[0];
}

// The add mode's refusals, in their order; a target with an error state is refused (its
// partitions cannot be trusted for free space).
TEST_F(CopyModePageTest, AddCopyChecks) {
  Disk(0, 400000, kStyleGpt, {{2048, 100000, kContentNtfs, 'C'}});
  CSelectOptionPage page;
  page.Model().SelectMode(kCopyModeAdd);

  // An MBR target: refused before the disk is asked anything.
  Disk(1, 800000, kStyleMbr, {{2048, 100000, kContentNtfs, 'D'}});
  EXPECT_EQ(page.ApplySelectedCopyMode(), 0);
  EXPECT_EQ(g_ReplaceTargetLayout, 0);
  EXPECT_EQ(g_TargetIsGpt.load(), 0);

  // A dynamic GPT disk (an LDM metadata partition).
  fixture::DiskImageSpec ldm;
  ldm.size_mib = 4;
  ldm.partitions = {{1, std::nullopt, "4201", "", ""}};
  ASSERT_TRUE(fixture::make_disk_image(machine_->Image(1), ldm).ok());
  Disk(1, 8192, kStyleGpt, {{2048, 2048, kContentOther}});
  EXPECT_EQ(page.ApplySelectedCopyMode(), 0);
  EXPECT_EQ(CountLogLines("コピー先ディスク1 はダイナミックディスクのため追加コピーはできません。"),
            1);

  // The table could not be read right.
  fixture::DiskImageSpec plain;
  plain.size_mib = 4;
  plain.partitions = {{1, std::nullopt, "0700", "", ""}};
  ASSERT_TRUE(fixture::make_disk_image(machine_->Image(1), plain).ok());
  Disk(1, 8192, kStyleGpt, {{2048, 2048, kContentOther}}).m_State = kDiskOverlap;
  EXPECT_EQ(page.ApplySelectedCopyMode(), 0);

  Disk(1, 8192, kStyleGpt, {{2048, 2048, kContentRefs, 'R'}});
  EXPECT_EQ(page.ApplySelectedCopyMode(), 0);

  Disk(1, 8192, kStyleGpt, {{2048, 2048, kContentNtfs, 'D'}});
  EXPECT_EQ(page.ApplySelectedCopyMode(), 1);
  EXPECT_EQ(GetCopyOptions()->m_CopyMode, kCopyModeAdd);

  EXPECT_EQ(Asked(), (std::vector<std::string>{kAddToMbrText,
                                               "ディスク 1 はダイナミックディスクです。\nダイナミッ"
                                               "クディスクへの追加はサポートしていません。",
                                               kAddToErrorDiskText, kAddToRefsText}));
  EXPECT_EQ(plat::recorded()[2].question.icon, plat::Icon::Warning);
}

// Without Windows on the source no notice is shown and no EFI system partition is made; the
// short path stores the defaults, whatever the page shows.
TEST_F(CopyModePageTest, DefaultPathWithoutWindows) {
  g_SourceIsGpt = 0;
  Disk(1, 4000000, kStyleMbr, {});
  Disk(0, 4000000, kStyleMbr, {{2048, 100000, kContentOther}});
  g_CreateEfiSystemPartition = 1;
  g_ShutdownAfterCopy = 1;
  CSelectOptionPage page;
  page.Model().SelectMode(kCopyModeSameSize);
  page.Model().ClickConvert(true);
  page.RefreshControls();
  EXPECT_EQ(page.PrepareDefaultCopy(), 1);
  EXPECT_EQ(g_CreateEfiSystemPartition, 0);
  EXPECT_EQ(g_WindowsPartitionIndex, -1);
  EXPECT_EQ(g_KeepPartitionStyle, 1);
  EXPECT_EQ(g_TargetIsGpt.load(), 0);
  EXPECT_EQ(g_ShutdownAfterCopy, 0);
  EXPECT_EQ(g_ResizeToTarget.load(), 1);
  EXPECT_EQ(GetCopyOptions()->m_CopyMode, kCopyModeResize);
  EXPECT_TRUE(Asked().empty());
  // The page's own choice is still there for its Next.
  EXPECT_EQ(page.Model().Mode(), kCopyModeSameSize);
  EXPECT_TRUE(page.Model().ConvertShown());
}

// A capacity refusal stops before anything is stored.
TEST_F(CopyModePageTest, CapacityRefusalStoresNothing) {
  Disk(1, 100000, kStyleGpt, {});
  Disk(0, 4000000, kStyleGpt, {{2048, 200000, kContentOther}});
  g_RebuildTargetLayout = 0;
  CSelectOptionPage page;
  EXPECT_EQ(page.ApplySelectedCopyMode(), 0);
  EXPECT_EQ(Asked(), (std::vector<std::string>{kTargetTooSmallText}));
  EXPECT_EQ(g_RebuildTargetLayout, 0);
}

// ---- Clicks and pictures -----------------------------------------------------------------------

// A click on a control's text, where a person clicks it.
void ClickText(QWidget *control) {
  QTest::mouseClick(control, Qt::LeftButton, {}, QPoint(8, control->height() / 2));
}

TEST_F(CopyModePageTest, ClicksAndPictures) {
  UseMachine(2, 1.0);
  Disk(1, 4000000, kStyleGpt, {});
  Disk(0, 4000000, kStyleGpt, {{2048, 100000, kContentNtfs, 'C'}});
  CSelectOptionPage page;
  page.resize(880, 620);
  page.OnSetActive();
  page.show();
  auto *convert = page.findChild<QCheckBox *>(QStringLiteral("1138"));
  auto *style = page.findChild<QLabel *>(QStringLiteral("1159"));
  auto *description = page.findChild<QLabel *>(QStringLiteral("1160"));
  ASSERT_TRUE(convert && style && description);
  EXPECT_TRUE(page.findChild<QRadioButton *>(QStringLiteral("1158"))->isChecked());
  EXPECT_EQ(description->text(), QString::fromUtf8(kResizeDescription));
  auto filled =
      fixture::grab_window(page, "copy_mode_page",
                           {"1009", "1129", "1140", "1158", "1142", "1169", "1138", "1159", "1160",
                            "1149", "1136", "1137", "1161", "1162", "1163"},
                           {"コピー方式を選択してください", "GPTディスク ⇒ GPTディスク"});
  EXPECT_TRUE(filled.ok()) << filled.describe();

  ClickText(convert);
  EXPECT_EQ(style->text(), QStringLiteral("GPTディスク ⇒ MBRディスク"));
  ClickText(page.findChild<QCheckBox *>(QStringLiteral("1137")));
  ClickText(page.findChild<QRadioButton *>(QStringLiteral("1142")));
  EXPECT_EQ(description->text(), QString::fromUtf8(kCustomDescription));
  auto custom =
      fixture::grab_window(page, "copy_mode_page_custom_convert", {"1138", "1159", "1160", "1137"});
  EXPECT_TRUE(custom.ok()) << custom.describe();

  ClickText(page.findChild<QRadioButton *>(QStringLiteral("1169")));
  EXPECT_FALSE(convert->isEnabled());
  EXPECT_FALSE(convert->isChecked());
  EXPECT_EQ(style->text(), QStringLiteral("コピー先ディスク：GPT"));
  auto add = fixture::grab_window(page, "copy_mode_page_add", {"1138", "1159", "1160"},
                                  {"コピー先ディスク：GPT"});
  EXPECT_TRUE(add.ok()) << add.describe();

  ClickText(page.findChild<QRadioButton *>(QStringLiteral("1140")));
  EXPECT_TRUE(convert->isChecked());
  EXPECT_EQ(page.Model().Mode(), kCopyModeSameSize);
}

} // namespace
