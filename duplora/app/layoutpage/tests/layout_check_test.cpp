// The check before the copy: its refusals (nothing is handed to the copy job then), the new
// identities of a GPT target, the logical drives' table sectors of an MBR target, the notices
// that let the copy go on, and the copy start's own refusals before anything is erased.
#include <gtest/gtest.h>

#include "duplora/app/layoutpage/layout_check.h"
#include "duplora/app/layoutpage/tests/layout_fixture.h"
#include "duplora/app/ui/ui_constants.h"

namespace {

using namespace layouttest;

// Tests write the disk tables by hand, plan a layout into model_, run the check on it and then
// read back what the recorder collected. The two vectors grow together, so entry i of arguments_
// belongs to box i of shown_.
class LayoutCheck : public LayoutTest {
protected:
  // Records every box; questions are answered with `answer`.
  LayoutShow Recorder(int answer = kIdYes) {
    // The hook captures the fixture, so several Recorder() calls in one test append to the same
    // vectors; a test that loops over cases has to clear them itself.
    return [this, answer](LayoutMsg id, const std::string &argument) {
      shown_.push_back(id);
      arguments_.push_back(argument);
      return answer;
    };
  }
  // Needs Disk and Parts first, because the plan is made from those tables. The layout count is
  // zeroed last, so a count seen after the check comes from the check and not from an earlier
  // test.
  void Build(int mode, bool sourceGpt, bool targetGpt) {
    Plan(mode, sourceGpt, targetGpt);
    ASSERT_EQ(model_.Rebuild(false), LayoutMsg::None);
    g_TargetLayoutCount = 0;
  }
  std::vector<LayoutMsg> shown_;
  std::vector<std::string> arguments_;
};

// Each case starts from the same acceptable plan and damages one thing in it, which ties the
// expected box to that damage. A refusal is return value 0, exactly one box and an untouched
// layout count.
TEST_F(LayoutCheck, RefusalsHandNothingToTheCopy) {
  struct Case {
    const char *name;
    std::function<void(CTargetLayoutModel &)> spoil;
    LayoutMsg expected;
    std::string argument;
  };
  const Case cases[] = {
      {"conversion failed", [](auto &m) { m.conversionError = LayoutMsg::ToGptNoDonor; },
       LayoutMsg::ConversionFailed, ""},
      {"short of room",
       [](auto &m) {
         // One sector less than the data needs: D uses 500 MiB, or 1,024,000 sectors of 512 bytes,
         // and is given 1,023,999.
         for (int i = 0; i < m.workingCount; ++i)
           if (m.working[i].DriveLetter == 'D')
             m.working[i].NewSectorCount = m.working[i].UsedSectors - 1;
       },
       LayoutMsg::TargetSpaceShort, ""},
      {"ReFS with a letter",
       [](auto &m) {
         for (int i = 0; i < m.shownCount; ++i)
           if (m.shown[i].DriveLetter == 'D')
             m.shown[i].FileSystem = kFsRefs;
       },
       LayoutMsg::RefsWithLetter, "D"},
      {"nothing left to copy",
       [](auto &m) {
         // Gaps have type 0 and stay as they are. Once each partition claims to be created by the
         // program, no record has source data behind it.
         for (int i = 0; i < m.shownCount; ++i)
           if (m.shown[i].PartitionType != 0)
             m.shown[i].SourceStartSector = kCreatedByProgram;
       },
       LayoutMsg::NothingToCopy, ""},
      {"no plan", [](auto &m) { m.resource = nullptr; }, LayoutMsg::NoResourceList, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Parts appends behind the last used record and SetUp runs once per test, so without this wipe
    // the second case would plan on top of the first case's partitions.
    std::memset(g_LogicDriveTable, 0, sizeof g_LogicDriveTable);
    Disk(0, 4096 * kMiB, 512, false);
    Disk(1, 8192 * kMiB, 512, false);
    Parts(0, {Ntfs(1, 1000, 'D', 500), Ntfs(1001, 1000, 'E', 100)});
    Build(kModeCustom, false, false);
    shown_.clear();
    arguments_.clear();
    c.spoil(model_);
    EXPECT_EQ(CheckLayoutBeforeCopy(model_, Recorder()), 0);
    // Stops the test here unless there is exactly one box, because the next lines read entry 0.
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0], c.expected);
    EXPECT_EQ(arguments_[0], c.argument);
    EXPECT_EQ(g_TargetLayoutCount, 0) << "a refused layout reached the copy job";
  }
  EXPECT_EQ(FormatLayoutMessage(LayoutMsg::RefsWithLetter, "D").substr(0, 2), "D ");
}

// Separates two refusals of the add mode: an untouched plan has nothing to do at all, while a plan
// that only deletes E has work but adds nothing.
TEST_F(LayoutCheck, TheAddModeNeedsAnAddedPartition) {
  Disk(0, 4096 * kMiB, 512, true);
  Disk(1, 8192 * kMiB, 512, true);
  Parts(0, {Ntfs(1, 1000, 'D', 500)});
  Parts(1, {Ntfs(1, 1000, 'E', 100)});
  Build(kModeAdd, true, true);
  EXPECT_EQ(CheckLayoutBeforeCopy(model_, Recorder()), 0);
  // The delete command works on the selected record, so E has to be pressed first.
  ASSERT_TRUE(model_.PressTarget(IndexOfLetter('E')));
  model_.DeleteAddedOrTargetPartition([](LayoutMsg) { return true; });
  EXPECT_EQ(CheckLayoutBeforeCopy(model_, Recorder()), 0);
  EXPECT_EQ(shown_,
            (std::vector<LayoutMsg>{LayoutMsg::AddNothingAtAll, LayoutMsg::AddOnlyDeletions}));
}

TEST_F(LayoutCheck, AGptTargetGetsFreshUniqueGuidsOnEveryFinish) {
  Disk(0, 4096 * kMiB, 512, true);
  Disk(1, 8192 * kMiB, 512, true);
  Parts(0, {Gpt(kGuidMsReserved, kDriveMsr, 1, 16), Ntfs(17, 1000, 'D', 500)});
  Build(kModeResize, true, true);
  ASSERT_EQ(CheckLayoutBeforeCopy(model_, Recorder()), 1);
  EXPECT_TRUE(shown_.empty());
  // The whole shown list is handed over, so index i can be used below to compare the same record
  // across two finishes.
  ASSERT_EQ(g_TargetLayoutCount, model_.shownCount);
  std::vector<std::array<uint8_t, 16>> first;
  for (int i = 0; i < g_TargetLayoutCount; ++i) {
    std::array<uint8_t, 16> g;
    std::memcpy(g.data(), g_TargetLayout[i].UniqueGuid, 16);
    first.push_back(g);
  }
  ASSERT_EQ(CheckLayoutBeforeCopy(model_, Recorder()), 1);
  for (int i = 0; i < g_TargetLayoutCount; ++i) {
    // A type GUID of sixteen zero bytes means an unused entry in GPT, so such a record has no
    // identity to compare.
    const bool typed = !std::all_of(g_TargetLayout[i].TypeGuid, g_TargetLayout[i].TypeGuid + 16,
                                    [](uint8_t b) { return !b; });
    if (!typed)
      continue;
    const LogicDRIVE &source =
        model_.source[FindDriveById(model_.source, model_.sourceCount, g_TargetLayout[i].Id)];
    // The GUID has to differ from the one of the previous finish and from the source's, since a
    // unique GUID shared by two partitions breaks what GPT promises.
    EXPECT_NE(std::memcmp(g_TargetLayout[i].UniqueGuid, first[i].data(), 16), 0);
    EXPECT_NE(std::memcmp(g_TargetLayout[i].UniqueGuid, source.UniqueGuid, 16), 0);
  }
}

// The second table sector lies 2048 sectors before its drive unless that would fall inside the
// first drive, which ends at 4096 + 100000 = 104096. A gap of 1024 would give 103072, so 104096 is
// used; a gap of 4096 gives 106144.
TEST_F(LayoutCheck, LogicalTableSectorsFollowTheSpaceBeforeEachDrive) {
  struct Case {
    uint64_t gapSectors; // between the first logical drive's end and the second one's start
    bool nextToEnd;      // the second table sector is the first drive's end
  };
  for (const Case &c : {Case{1024, true}, Case{2048, false}, Case{4096, false}}) {
    SCOPED_TRACE(c.gapSectors);
    Disk(1, 8192 * kMiB, 512, false);
    CTargetLayoutModel &m = model_;
    Plan(kModeCustom, false, false);
    std::memset(m.shown, 0, sizeof m.shown);
    auto add = [&](uint8_t type, uint64_t start, uint64_t length, bool logical) {
      LogicDRIVE &r = m.shown[m.shownCount++];
      r.DiskByte = 0x81;
      r.PartitionType = type;
      r.StartSector = start;
      r.SectorCount = r.NewSectorCount = length;
      r.IsLogical = logical ? 1 : 0;
    };
    // The model outlives each pass of the loop and add() appends through this count, so it must be
    // zero before the first add.
    m.shownCount = 0;
    add(0x0F, 2048, 4000000, false);
    add(0x07, 4096, 100000, true);
    add(0x07, 104096 + c.gapSectors, 100000, true);
    ASSERT_EQ(SetLogicalTableSectors(m.shown, &m.shownCount), 1);
    // The first logical drive starts at 4096, so its table sector is 2048, which is the
    // container's own first sector.
    EXPECT_EQ(+m.shown[1].EbrSector, 2048u);
    EXPECT_EQ(+m.shown[2].EbrSector, c.nextToEnd ? 104096u : 104096 + c.gapSectors - 2048);
  }
}

TEST_F(LayoutCheck, ALargeExfatDriveIsNotedAndTheCopyGoesOn) {
  Disk(0, 4096 * kMiB, 512, true);
  Disk(1, 4ull * 1024 * 1024 * kMiB, 512, true); // 4 TiB
  Part exfat = Ntfs(1, 3000, 'D', 100);
  exfat.fs = kFsExfat;
  Parts(0, {exfat});
  Build(kModeResize, true, true);
  const int d = IndexOfLetter('D');
  ASSERT_GE(d, 0);
  EXPECT_GT(+model_.shown[d].SectorCount, 0xFFFFFFFFull); // grown to the 4 TiB target
  EXPECT_EQ(CheckLayoutBeforeCopy(model_, Recorder()), 1);
  EXPECT_EQ(shown_, std::vector<LayoutMsg>{LayoutMsg::LargeExfat});
}

// The check passes first, so the refusal can only come from the copy start. The preparing hook
// serves as the witness that nothing was begun.
TEST_F(LayoutCheck, AnUnreadableSettingsFileKeepsTheWizardBeforeAnyErase) {
  Disk(0, 4096 * kMiB, 512, false);
  Disk(1, 8192 * kMiB, 512, false);
  Parts(0, {Ntfs(1, 1000, 'D', 500)});
  Build(kModeResize, false, false);
  ASSERT_EQ(CheckLayoutBeforeCopy(model_, Recorder()), 1);
  g_SettingsFileMode = 1;
  g_SettingsFilePath = (machine_->dir() / "missing.qvf").string();
  bool prepared = false;
  CopyStartHooks hooks;
  hooks.preparing = [&] { prepared = true; };
  EXPECT_EQ(StartCopyFromWizard(model_, Recorder(), hooks), 0);
  // The fixture's SetUp does not reset this mode itself; it is put back before the assertions
  // because a failing ASSERT would leave the function early.
  g_SettingsFileMode = 0;
  EXPECT_FALSE(prepared);
  ASSERT_EQ(shown_, std::vector<LayoutMsg>{LayoutMsg::SettingsFileUnreadable});
  EXPECT_EQ(arguments_[0], g_SettingsFilePath);
  EXPECT_NE(FormatLayoutMessage(LayoutMsg::SettingsFileUnreadable, "x.qvf").find("[x.qvf]"),
            std::string::npos);
}

TEST_F(LayoutCheck, TheSourceGeometryNeverDividesByZero) {
  Disk(0, 4096 * kMiB, 512, false);
  Disk(1, 8192 * kMiB, 512, false);
  g_LogicDiskTable[0].TracksPerCylinder = 16;
  g_LogicDiskTable[0].SectorsPerTrack = 32;
  CopyGeometryToTarget(0, 1);
  // 8192 MiB are 16,777,216 sectors; with 16 tracks of 32 sectors, 512 per cylinder, that makes
  // 32,768 cylinders.
  EXPECT_EQ(+g_LogicDiskTable[1].Cylinders, 8192u * 2048 / (16 * 32));
  g_LogicDiskTable[0].TracksPerCylinder = 0;
  CopyGeometryToTarget(0, 1);
  EXPECT_EQ(+g_LogicDiskTable[1].Cylinders, 8192u * 2048 / (16 * 32)); // kept
}

} // namespace
