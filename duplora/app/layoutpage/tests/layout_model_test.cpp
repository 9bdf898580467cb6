// The layout page's model: planned layouts by copy mode, MBR <-> GPT conversion on 512- and
// 4096-byte disks, selection, the edit commands and their task list, and the size limits.
#include <gtest/gtest.h>

#include "duplora/app/layoutpage/tests/layout_fixture.h"

namespace {

using namespace layouttest;

bool IsType(const LogicDRIVE &r, const GuidBytes &type) { return GuidEquals(r.TypeGuid, type); }

// The records (no gaps) of a list.
std::vector<LogicDRIVE> PartitionsOf(const LogicDRIVE *list, int count) {
  std::vector<LogicDRIVE> out;
  // Type 0 alone does not mean a gap, because GPT partitions such as the reserved one carry it
  // too. A record is dropped only when it has type 0 and also counts as free space.
  for (int i = 0; i < count; ++i)
    if (IsPartitionDrive(list[i]) && !(list[i].PartitionType == 0 && IsFreeSpaceDrive(list[i])))
      out.push_back(list[i]);
  return out;
}

// Walks the list once with a running end, so it expects records sorted by start sector. Extended
// containers are skipped because they span their logical drives and would count as overlapping
// them; skipped records do not move the end.
void ExpectNoOverlap(const LogicDRIVE *list, int count, uint64_t diskEnd) {
  uint64_t end = 0;
  for (int i = 0; i < count; ++i) {
    const LogicDRIVE &r = list[i];
    if (r.SectorCount == 0 || r.PartitionType == 0x05 || r.PartitionType == 0x0F)
      continue;
    // The unary plus hands the macro a value instead of a reference to the record's field, and
    // makes byte-sized fields print as numbers.
    EXPECT_GE(+r.StartSector, end) << "record " << i << " overlaps the one before";
    end = r.StartSector + r.SectorCount;
    EXPECT_LE(end, diskEnd) << "record " << i << " ends beyond the disk";
  }
}

// ---- MBR to GPT -------------------------------------------------------------------------------

struct ToGptCase {
  const char *name;
  uint32_t sectorSize;
  bool windows;
  // Expected places in sectors of the case's own sector size; the EFI pair stays 0 and is not
  // compared when windows is false.
  uint64_t espStart, espLength, msrStart, msrLength;
};

class ToGpt : public LayoutTest, public ::testing::WithParamInterface<ToGptCase> {};

// A source with C: gets an EFI system partition and a reserved partition, while a data disk gets
// the reserved one only. The test walks the result in disk order, with next pointing at the first
// record not yet accounted for.
TEST_P(ToGpt, NewPartitionsComeFirstAndTheDonorPays) {
  const ToGptCase &c = GetParam();
  Disk(0, 2048 * kMiB, c.sectorSize, false);
  Disk(1, 4096 * kMiB, c.sectorSize, true);
  // A small active partition without a letter plays the old boot partition, which is expected to
  // come out with the recovery type.
  Part boot = Ntfs(1, 100, 0, 30);
  boot.active = true;
  Parts(0, {boot, Ntfs(101, 1500, c.windows ? 'C' : 'D', 900), Ntfs(1601, 400, 'E', 10)});
  Plan(kModeSameSize, false, true);
  EXPECT_EQ(model_.Rebuild(false), LayoutMsg::None);
  ASSERT_EQ(model_.conversionError, LayoutMsg::None);
  EXPECT_TRUE(model_.Controls().finishEnabled);

  const auto parts = PartitionsOf(model_.working, model_.workingCount);
  // Three source partitions plus at least the reserved one; the indexing below relies on this.
  ASSERT_GE(parts.size(), 4u);
  size_t next = 0;
  if (c.windows) {
    const LogicDRIVE &esp = parts[next++];
    EXPECT_TRUE(IsType(esp, kGuidEfiSystem));
    EXPECT_EQ(+esp.StartSector, c.espStart);
    EXPECT_EQ(+esp.SectorCount, c.espLength);
    // This marker in the source start tells that the partition has no counterpart on the source
    // disk.
    EXPECT_EQ(+esp.SourceStartSector, kCreatedByProgram);
    EXPECT_EQ(+esp.LayoutFlags & kLayoutFromConvert, kLayoutFromConvert);
  }
  const LogicDRIVE &msr = parts[next++];
  EXPECT_TRUE(IsType(msr, kGuidMsReserved));
  EXPECT_EQ(+msr.StartSector, c.msrStart);
  EXPECT_EQ(+msr.SectorCount, c.msrLength);
  // The old boot-only partition becomes a recovery-typed partition, the rest basic data, all
  // with unique GUIDs of their own, right behind the new ones.
  EXPECT_TRUE(IsType(parts[next], kGuidRecovery));
  // No gap is left behind the reserved partition: in the windows512 case the first carried-over
  // partition starts at 206848 + 32768 = 239616.
  EXPECT_EQ(+parts[next].StartSector, +msr.StartSector + +msr.SectorCount);
  for (size_t i = next + 1; i < parts.size(); ++i)
    EXPECT_TRUE(IsType(parts[i], kGuidBasicData));
  EXPECT_NE(std::memcmp(parts[next].UniqueGuid, parts[next + 1].UniqueGuid, 16), 0);
  ExpectNoOverlap(model_.working, model_.workingCount, GetDiskSectorCount(1, 1));
}

// Both sector sizes describe the same bytes: 1 MiB before the EFI partition, 100 MiB for it, 16
// MiB for the reserved one. Without Windows the reserved partition starts at the first sector a
// standard GPT leaves usable, 34 or 6, and ends at 16 MiB: 34 + 32734 = 32768 sectors, or 6 + 4090
// = 4096.
INSTANTIATE_TEST_SUITE_P(
    LayoutModel, ToGpt,
    ::testing::Values(ToGptCase{"windows512", 512, true, 2048, 204800, 206848, 32768},
                      ToGptCase{"data512", 512, false, 0, 0, 34, 32734},
                      ToGptCase{"windows4096", 4096, true, 256, 25600, 25856, 4096},
                      ToGptCase{"data4096", 4096, false, 0, 0, 6, 4090}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(LayoutTest, AConversionWithoutDonorKeepsTheLayoutAndDisablesFinish) {
  // Every sector of the target is taken and no partition can give room.
  Disk(0, 2048 * kMiB, 512, false);
  Disk(1, 2048 * kMiB, 512, true);
  // The only partition has a Linux type, no file system and no letter, so the conversion finds
  // nothing it could shrink.
  Part raw = Ntfs(1, 2040, 0, 0);
  raw.type = 0x83;
  raw.fs = kFsNone;
  Parts(0, {raw});
  Plan(kModeSameSize, false, true);
  // The failure is visible twice: as the result of the rebuild, and in the finish button, which
  // stays disabled while the conversion error stands.
  EXPECT_EQ(model_.Rebuild(false), LayoutMsg::ToGptNoDonor);
  EXPECT_FALSE(model_.Controls().finishEnabled);
  // The fitted layout is still there to look at.
  ASSERT_EQ(PartitionsOf(model_.working, model_.workingCount).size(), 1u);
  EXPECT_EQ(PartitionsOf(model_.working, model_.workingCount)[0].StartSector, 2048u);
}

// A resizable partition gives the new partitions' room when it has 200 KiB more free than they
// need: a target the same size as a full-looking source still converts.
TEST_F(LayoutTest, ADonorNeedsTheNewPartitionsRoomAnd200KiB) {
  struct Case {
    uint64_t freeKib; // free space of the only partition beyond the new partitions' length
    LayoutMsg result;
  };
  // 200 KiB is the border: 1024 and 300 lie above it and convert, 100 and 0 lie below it and are
  // refused.
  for (const Case &c : {Case{1024, LayoutMsg::None}, Case{300, LayoutMsg::None},
                        Case{100, LayoutMsg::ToGptNoDonor}, Case{0, LayoutMsg::ToGptNoDonor}}) {
    SCOPED_TRACE(c.freeKib);
    std::memset(g_LogicDriveTable, 0, sizeof g_LogicDriveTable);
    Disk(0, 2048 * kMiB, 512, false);
    Disk(1, 2048 * kMiB, 512, true);
    Parts(0, {Ntfs(1, 2040, 'D', 0)});
    Plan(kModeSameSize, false, true);
    // The new reserved partition (34 to 16 MiB) needs about 16 MiB: counted from 16 MiB here.
    const uint64_t d = 16 * kMiB / 512;
    // The free space is patched in the global table after Parts and before Rebuild, because the
    // rebuild plans from that table.
    for (LogicDRIVE &r : g_LogicDriveTable)
      if (r.DriveLetter == 'D') {
        // KiB become 512-byte sectors by doubling: the 300 KiB case gets 32768 + 600 = 33368 free
        // sectors, the 100 KiB case 32768 + 200 = 32968.
        r.FreeSectors = d + c.freeKib * 2;
        // Used and free must still add up to the partition's length, so the used count follows
        // from the patched free count.
        r.UsedSectors = r.SectorCount - r.FreeSectors;
      }
    EXPECT_EQ(model_.Rebuild(false), c.result);
  }
}

// Records of odd lengths (an old cylinder-aligned MBR disk) are placed behind the new
// partitions and then aligned to 4 KiB without overlapping.
TEST_F(LayoutTest, AConversionToGptAlignsRecordsOfOddLengths) {
  Disk(0, 4096 * kMiB, 512, false);
  Disk(1, 4096 * kMiB, 512, true);
  // The conversion is called directly on a local list here, without Plan or Rebuild, so the target
  // style and, further down, the target disk have to be set by hand.
  g_TargetIsGpt = 1;
  LogicDRIVE list[kMaxLogicDrives] = {};
  int count = 0;
  uint64_t at = 63;
  for (int i = 0; i < 3; ++i) {
    LogicDRIVE &r = list[count++];
    r.Kind = kDriveMbr;
    r.DiskByte = 0x80;
    r.PartitionType = 0x07;
    r.FileSystem = kFsNtfs;
    r.DriveLetter = static_cast<uint8_t>('D' + i);
    r.StartSector = at;
    // One cylinder is 255 * 63 = 16065 sectors, an odd number. The second record is 41 cylinders
    // or 658,665 sectors long, one more than a multiple of 8, so placing records end to end does
    // not keep them aligned.
    r.SectorCount = r.NewSectorCount = 16065ull * (40 + i); // whole cylinders
    r.UsedSectors = r.SectorCount / 4;
    r.FreeSectors = r.SectorCount - r.UsedSectors;
    at += r.SectorCount;
  }
  model_.targetDisk = 1;
  LayoutMsg error = LayoutMsg::None;
  const int n = model_.ConvertPartitionStyle(list, count, &error);
  ASSERT_EQ(error, LayoutMsg::None);
  // More records than went in, since the conversion adds its own to the same list; list therefore
  // needs spare room beyond count.
  ASSERT_GT(n, 3);
  int data = 0;
  for (int i = 0; i < n; ++i)
    if (list[i].PartitionType == 0x07) {
      ++data;
      // 8 sectors of 512 bytes are 4 KiB.
      EXPECT_EQ(+list[i].StartSector % 8, 0u) << "record " << i << " at " << +list[i].StartSector;
    }
  // Guards the loop above, which would pass without checking anything if the data partitions had
  // lost their type.
  EXPECT_EQ(data, 3);
  ExpectNoOverlap(list, n, GetDiskSectorCount(1, 1));
}

// ---- GPT to MBR -------------------------------------------------------------------------------

TEST_F(LayoutTest, GptToMbrMakesAnActiveBootPartitionThreePrimariesAndLogicalDrives) {
  // An MBR has four slots. The boot partition and the four data volumes make five, so three stay
  // primary, the fourth slot holds the container, and the other two become logical drives. The
  // reserved partition has no place on MBR and is dropped.
  Disk(0, 8192 * kMiB, 512, true);
  Disk(1, 8192 * kMiB, 512, false);
  Part esp = Gpt(kGuidEfiSystem, kDriveEfi, 1, 100);
  esp.type = 0x0B;
  esp.fs = kFsFat32;
  esp.usedMib = 20;
  Parts(0, {esp, Gpt(kGuidMsReserved, kDriveMsr, 101, 16), Ntfs(117, 3000, 'C', 2000),
            Ntfs(3117, 1000, 'D', 100), Ntfs(4117, 1000, 'E', 100), Ntfs(5117, 1000, 'F', 100)});
  Plan(kModeSameSize, true, false);
  ASSERT_EQ(model_.Rebuild(false), LayoutMsg::None);
  const LogicDRIVE *list = model_.working;
  const int n = model_.workingCount;
  int primaries = 0, logicals = 0, containers = 0;
  for (int i = 0; i < n; ++i) {
    const LogicDRIVE &r = list[i];
    if (r.PartitionType == 0x0F) {
      ++containers;
      // MBR start and length fields are 32 bits wide, so the container has to end within 2^32
      // sectors.
      EXPECT_LE(+r.StartSector + +r.SectorCount, 1ull << 32);
      continue;
    }
    if (r.PartitionType == 0)
      continue;
    // Unique GUIDs belong to GPT; a converted record must not carry the source's along.
    EXPECT_TRUE(std::all_of(r.UniqueGuid, r.UniqueGuid + 16, [](uint8_t b) { return !b; }));
    r.IsLogical ? ++logicals : ++primaries;
  }
  EXPECT_EQ(primaries, 3);
  EXPECT_EQ(containers, 1);
  EXPECT_EQ(logicals, 2);
  // The ESP's place holds the active boot partition of 350 MiB.
  const LogicDRIVE &first = list[0].PartitionType != 0 ? list[0] : list[1];
  EXPECT_EQ(+first.BootFlag, 0x80);
  EXPECT_EQ(+first.PartitionType, 0x07);
  // 716,800 sectors. The source's EFI partition had only 100 MiB, so this length is the
  // conversion's own and not taken over.
  EXPECT_EQ(+first.SectorCount, 350 * 2048u);
  EXPECT_GE(+first.StartSector, 2048u);
  ExpectNoOverlap(list, n, GetDiskSectorCount(1, 0));
}

// ---- Planned layouts --------------------------------------------------------------------------

TEST_F(LayoutTest, ASmallerTargetShrinksInResizeModeAndFlagsWhatCannotFit) {
  // The target holds 3000 MiB and each source partition has 4000. D has a letter and only 1000 MiB
  // of data, so it can shrink; the second one can neither shrink nor fit and must be flagged as
  // not copied instead of failing the plan.
  Disk(0, 8192 * kMiB, 512, false);
  Disk(1, 3000 * kMiB, 512, false);
  Part big = Ntfs(4001, 4000, 0, 0); // no letter: cannot shrink, longer than the target
  big.type = 0x83;
  big.fs = kFsNone;
  Parts(0, {Ntfs(1, 4000, 'D', 1000), big});
  Plan(kModeResize, false, false);
  ASSERT_EQ(model_.Rebuild(false), LayoutMsg::None);
  EXPECT_EQ(g_ResizeToTarget.load(), 1);
  EXPECT_EQ(g_ResizeForced, 1);
  // With resizing forced, the plan is read from the reduced layout's list and not from the
  // unchanged source records.
  EXPECT_EQ(model_.resource, g_ReducedLayout);
  EXPECT_EQ(+model_.source[1].LayoutFlags & kLayoutNotCopied, kLayoutNotCopied);
  EXPECT_EQ(+model_.source[0].LayoutFlags & kLayoutNotCopied, 0);
  const int c = IndexOfLetter('D');
  ASSERT_GE(c, 0);
  // D must end up between its data and the disk: at least 2,048,000 and fewer than 6,144,000
  // sectors.
  EXPECT_LT(+model_.working[c].SectorCount, 3000 * 2048u);
  EXPECT_GE(+model_.working[c].SectorCount, 1000 * 2048u);
  ExpectNoOverlap(model_.working, model_.workingCount, GetDiskSectorCount(1, 0));
}

TEST_F(LayoutTest, CustomModeKeepsSizesWhenTheyFitAndShrinksWhenTheyDoNot) {
  struct Case {
    uint64_t targetMib;
    // Expected values of the two global resize switches after the rebuild.
    int resize, forced;
  };
  for (const Case &c : {Case{8192, 0, 0}, Case{2048, 1, 1}}) {
    SCOPED_TRACE(c.targetMib);
    std::memset(g_LogicDriveTable, 0, sizeof g_LogicDriveTable);
    Disk(0, 4096 * kMiB, 512, false);
    Disk(1, c.targetMib * kMiB, 512, false);
    Parts(0, {Ntfs(1, 3000, 'D', 500)});
    Plan(kModeCustom, false, false);
    // Plan resets the custom set to 0, so this has to come after Plan and before Rebuild.
    model_.customSet = 1;
    ASSERT_EQ(model_.Rebuild(false), LayoutMsg::None);
    EXPECT_EQ(g_ResizeToTarget.load(), c.resize);
    EXPECT_EQ(g_ResizeForced, c.forced);
    const int i = IndexOfLetter('D');
    ASSERT_GE(i, 0);
    if (!c.resize)
      EXPECT_EQ(+model_.working[i].SectorCount, 3000 * 2048u);
    else
      EXPECT_LT(+model_.working[i].SectorCount, 2048 * 2048u);
  }
}

TEST_F(LayoutTest, AnMbrTargetOverTwoToThe32SectorsStopsTheLayoutAtTheLimit) {
  Disk(0, 4096 * kMiB, 512, false);
  Disk(1, 3 * 1024 * 1024 * kMiB, 512, false); // 3 TiB
  Parts(0, {Ntfs(1, 3000, 'C', 500)});
  Plan(kModeResize, false, false);
  ASSERT_EQ(model_.Rebuild(false), LayoutMsg::None);
  // 3 TiB are 6,442,450,944 sectors of 512 bytes, but the usable end is held at 4,294,967,296, or
  // 2 TiB, the reach of 32-bit sector numbers.
  EXPECT_EQ(model_.targetUsable, 1ull << 32);
  ExpectNoOverlap(model_.working, model_.workingCount, 1ull << 32);
}

// ---- Selection and commands -----------------------------------------------------------------

TEST_F(LayoutTest, OnlyTheEditingModesSelect) {
  Disk(0, 4096 * kMiB, 512, false);
  Disk(1, 4096 * kMiB, 512, false);
  Parts(0, {Ntfs(1, 1000, 'C', 500), Ntfs(1001, 1000, 'D', 100)});
  // The custom mode has to be the last one in the list: the checks after the loop go on with its
  // model, in which D is still selected.
  for (int mode : {kModeSameSize, kModeResize, kModeCustom}) {
    SCOPED_TRACE(mode);
    Plan(mode, false, false);
    ASSERT_EQ(model_.Rebuild(false), LayoutMsg::None);
    const int d = IndexOfLetter('D');
    EXPECT_EQ(model_.PressTarget(d), mode == kModeCustom);
    const LayoutControls c = model_.Controls();
    EXPECT_EQ(c.editButtonsShown, mode == kModeCustom);
    EXPECT_EQ(c.editEnabled, mode == kModeCustom);
    EXPECT_FALSE(c.deleteAllShown);
  }
  // A press on the selected record unselects it; a gap is never selected in the custom mode.
  EXPECT_TRUE(model_.PressTarget(IndexOfLetter('D')));
  EXPECT_EQ(model_.SelectedIndex(), -1);
  // The partitions end at 2001 MiB of a 4096 MiB target, so the last record is the free space
  // behind them.
  const int gap = model_.workingCount - 1;
  ASSERT_EQ(+model_.working[gap].PartitionType, 0);
  EXPECT_FALSE(model_.PressTarget(gap));
}

// The sibling product's mode marks its system partitions apart when they are selected: the
// running Windows, and an active partition without a letter; a data volume stays a plain mark.
TEST_F(LayoutTest, OstraneModeMarksSystemPartitionsWhenSelected) {
  Disk(0, 4096 * kMiB, 512, false);
  Disk(1, 4096 * kMiB, 512, false);
  Part boot = Ntfs(1, 100, 0, 30);
  boot.active = true;
  Parts(0, {boot, Ntfs(101, 1000, 'C', 500), Ntfs(1101, 1000, 'D', 100)});
  for (bool ostrane : {false, true}) {
    SCOPED_TRACE(ostrane);
    Plan(kModeCustom, false, false);
    // Plan does not touch this flag, so each pass sets it itself.
    model_.ostraneMode = ostrane;
    ASSERT_EQ(model_.Rebuild(false), LayoutMsg::None);
    const struct {
      int index;
      // 1 is the plain selection mark and 2 the mark for a system partition; which one a press
      // sets depends on the mode and on the record.
      int mark;
    } cases[] = {
        {0, ostrane ? 2 : 1}, {IndexOfLetter('C'), ostrane ? 2 : 1}, {IndexOfLetter('D'), 1}};
    for (const auto &c : cases) {
      // The presses follow each other without unselecting, so this also shows that a new press
      // moves the selection from the previous record.
      ASSERT_TRUE(model_.PressTarget(c.index));
      EXPECT_EQ(+model_.working[c.index].Reserved245, c.mark) << c.index;
      EXPECT_EQ(model_.SelectedIndex(), c.index);
      // A system partition of the sibling mode cannot be deleted; it can still be edited.
      EXPECT_EQ(model_.Controls().deleteEnabled, c.mark == 1) << c.index;
      EXPECT_TRUE(model_.Controls().editEnabled) << c.index;
    }
  }
}

// The order of steps matters: D can be excluded while C remains, but then C is the last partition
// and is refused. Undo restores D from the plan.
TEST_F(LayoutTest, ExcludingInTheCustomModeRefusesWhatMustStay) {
  Disk(0, 4096 * kMiB, 512, false);
  Disk(1, 4096 * kMiB, 512, false);
  Parts(0, {Ntfs(1, 1000, 'C', 500), Ntfs(1001, 1000, 'D', 100)});
  Plan(kModeCustom, false, false);
  model_.customSet = 3;
  ASSERT_EQ(model_.Rebuild(false), LayoutMsg::None);
  EXPECT_EQ(model_.ExcludeSelectedPartition(), LayoutMsg::NoSelection);
  model_.PressTarget(IndexOfLetter('D'));
  EXPECT_EQ(model_.ExcludeSelectedPartition(), LayoutMsg::None);
  EXPECT_EQ(IndexOfLetter('D'), -1);
  // The shown list must follow the working list after the exclusion, because the check before the
  // copy reads both.
  EXPECT_EQ(model_.shownCount, model_.workingCount);
  model_.PressTarget(IndexOfLetter('C'));
  EXPECT_EQ(model_.ExcludeSelectedPartition(), LayoutMsg::CannotExcludeAll);
  EXPECT_GE(IndexOfLetter('C'), 0);
  // Undo brings the excluded partition back.
  EXPECT_EQ(model_.UndoLayoutChanges(), LayoutMsg::None);
  EXPECT_GE(IndexOfLetter('D'), 0);
}

// Converting to GPT adds a reserved partition that the source does not have. Leaving it out is
// refused with its own message, although it can be selected like other records.
TEST_F(LayoutTest, ConvertedPartitionsCannotBeExcluded) {
  Disk(0, 4096 * kMiB, 512, false);
  Disk(1, 4096 * kMiB, 512, true);
  Parts(0, {Ntfs(1, 1000, 'D', 500), Ntfs(1001, 1000, 'E', 100)});
  Plan(kModeCustom, false, true);
  ASSERT_EQ(model_.Rebuild(false), LayoutMsg::None);
  int msr = -1;
  for (int i = 0; i < model_.workingCount; ++i)
    if (IsMsrDrive(model_.working[i]))
      msr = i;
  ASSERT_GE(msr, 0);
  ASSERT_TRUE(model_.PressTarget(msr));
  EXPECT_EQ(model_.ExcludeSelectedPartition(), LayoutMsg::CreatedNotExcludable);
}

// The container covers 1001 to 4001 MiB, with D at 1002 and E at 2003. The free MiB before each
// logical drive leaves room for its table sectors.
TEST_F(LayoutTest, AnExtendedContainerKeepsItsLogicalDrives) {
  Disk(0, 8192 * kMiB, 512, false);
  Disk(1, 8192 * kMiB, 512, false);
  Part container = Ntfs(1001, 3000, 0, 0);
  container.type = 0x0F;
  container.fs = kFsNone;
  Part d = Ntfs(1002, 1000, 'D', 100);
  d.logical = true;
  Part e = Ntfs(2003, 1000, 'E', 100);
  e.logical = true;
  Parts(0, {Ntfs(1, 1000, 'C', 500), container, d, e});
  Plan(kModeCustom, false, false);
  model_.customSet = 3;
  ASSERT_EQ(model_.Rebuild(false), LayoutMsg::None);
  int c = -1;
  for (int i = 0; i < model_.workingCount; ++i)
    if (IsExtendedDrive(model_.working[i]))
      c = i;
  ASSERT_GE(c, 0);
  // A container is not selected by a press; the editor of a container is asked for by the
  // command directly.
  EXPECT_FALSE(model_.PressTarget(c));
  // Sets the plain selection mark by hand, since a press on the container has just been refused.
  model_.working[c].Reserved245 = 1;
  EXPECT_EQ(model_.ExcludeSelectedPartition(), LayoutMsg::ContainerNotEmpty);
  const EditRequest q = model_.PrepareEdit();
  ASSERT_EQ(q.editor, EditorKind::Container);
  const uint64_t containerStart = model_.working[c].StartSector;
  // 1002 * 2048 - 2048 = 2,050,048, which is where the container starts already; its start can
  // move to the left but not to the right.
  EXPECT_EQ(q.inputs.latestStart, 1002 * 2048u - 2048);   // the first logical drive less 2048
  EXPECT_EQ(q.inputs.earliestEnd, (2003 + 1000) * 2048u); // the last logical drive's end
  EXPECT_EQ(q.inputs.stretchStart + q.inputs.front, containerStart);
  // Whatever the user does in the editor, the container keeps covering its drives.
  COffsetStretchModel editor;
  editor.Open(OffsetEditorKind::Extend, q.inputs, 34, 416);
  // The editor takes MiB. Both entries ask for the impossible: the container has to span at least
  // from 1001 to 3003 MiB, so a size of 1 and a front of 99999 have to be held back by the limits
  // in q.inputs.
  editor.TypeSize("1");
  editor.TypeFront("99999");
  ASSERT_EQ(model_.ApplyEdit(q, editor.Front(), editor.Size(), editor.Back()), LayoutMsg::None);
  const LogicDRIVE &after = model_.working[c];
  EXPECT_LE(+after.StartSector, q.inputs.latestStart);
  EXPECT_GE(+after.StartSector + +after.SectorCount, q.inputs.earliestEnd);
}

class AddMode : public LayoutTest {
protected:
  // The target holds a reserved partition, E and F up to 2017 MiB, which leaves a gap of about 6
  // GiB for additions. Both disks get the same sector size.
  void Build(uint32_t sectorSize) {
    Disk(0, 4096 * kMiB, sectorSize, true);
    Disk(1, 8192 * kMiB, sectorSize, true);
    Parts(0, {Ntfs(1, 1000, 'D', 500)});
    Parts(1, {Gpt(kGuidMsReserved, kDriveMsr, 1, 16), Ntfs(17, 1000, 'E', 100),
              Ntfs(1017, 1000, 'F', 100)});
    Plan(kModeAdd, true, true);
    ASSERT_EQ(model_.Rebuild(false), LayoutMsg::None);
    // The add copy's insertion as it records its task: the record takes the gap's start.
    model_.insertPartition = [](LogicDRIVE *list, int *count, LogicDRIVE *record, int index) {
      InsertDriveAt(list, *count, *record, index);
      // The copy task is appended at the end of the list, so a test can tell whether later
      // deletions are placed before it.
      CopyTaskEntry &e = g_CopyTaskList[g_CopyTaskCount++];
      e = CopyTaskEntry{};
      e.Operation = kTaskCopy;
      e.Start = record->StartSector;
      e.Length = record->SectorCount;
      e.SourceId = record->Id;
      return 1;
    };
  }
};

// Adds D into a gap, deletes F and E, then takes D back. The task list grows from one copy to
// delete F, delete E, copy, and shrinks to the two deletions when the added partition goes.
TEST_F(AddMode, DeletionsQueueInFrontInTheirOrderAndUndoingAnAddRemovesItsTask) {
  Build(512);
  EXPECT_TRUE(model_.Controls().deleteAllShown);
  int gap = -1;
  // Keeps the last gap found. The reserved partition has type 0 as well and must be ruled out, or
  // D could be put in its place.
  for (int i = 0; i < model_.workingCount; ++i)
    if (model_.working[i].PartitionType == 0 && !IsMsrDrive(model_.working[i]))
      gap = i;
  ASSERT_GE(gap, 0);
  EXPECT_EQ(model_.AddSourcePartition(gap, 0), LayoutMsg::None);
  EXPECT_EQ(model_.addedCount, 1);
  ASSERT_EQ(g_CopyTaskCount, 1);

  const auto askYes = [](LayoutMsg) { return true; };
  for (char letter : {'F', 'E'}) {
    // The letter is looked up for each deletion, because removing a partition can change the
    // indexes of the records.
    ASSERT_TRUE(model_.PressTarget(IndexOfLetter(letter)));
    EXPECT_EQ(model_.DeleteAddedOrTargetPartition(askYes), LayoutMsg::None);
  }
  ASSERT_EQ(g_CopyTaskCount, 3);
  EXPECT_EQ(+g_CopyTaskList[0].Operation, kTaskDelete);
  // F was deleted first and stays first: a new deletion goes behind the earlier deletions but
  // ahead of the copy, so room is freed before data is written.
  EXPECT_EQ(+g_CopyTaskList[0].DriveLetter, 'F');
  EXPECT_EQ(+g_CopyTaskList[1].Operation, kTaskDelete);
  EXPECT_EQ(+g_CopyTaskList[1].DriveLetter, 'E');
  EXPECT_EQ(+g_CopyTaskList[2].Operation, kTaskCopy);

  // The added partition, deleted again: its task goes, no delete task comes.
  ASSERT_TRUE(model_.PressTarget(IndexOfLetter('D')));
  EXPECT_EQ(model_.DeleteAddedOrTargetPartition(askYes), LayoutMsg::None);
  // Three tasks become two: deleting D withdraws its copy and queues no deletion, since D does not
  // exist on the target disk yet.
  EXPECT_EQ(g_CopyTaskCount, 2);
  EXPECT_EQ(model_.addedCount, 0);
  EXPECT_EQ(IndexOfLetter('D'), -1);
}

TEST_F(AddMode, ExistingPartitionsCannotBeResizedAndTheAutomaticReservedOneStays) {
  Build(512);
  ASSERT_TRUE(model_.PressTarget(IndexOfLetter('E')));
  EXPECT_FALSE(model_.Controls().editEnabled);
  EXPECT_EQ(model_.PrepareEdit().message, LayoutMsg::ExistingNotEditable);
  // Deleting everything on a GPT target leaves a new reserved partition as record 0, which is the
  // one the next press selects.
  EXPECT_EQ(model_.DeleteAllTargetPartitions([](LayoutMsg) { return true; }), LayoutMsg::None);
  ASSERT_TRUE(model_.PressTarget(0));
  EXPECT_EQ(model_.DeleteAddedOrTargetPartition([](LayoutMsg) { return true; }),
            LayoutMsg::AutoMsrNotRemovable);
}

TEST_F(AddMode, DeleteAllMakesTheReservedPartitionFromByteSizes) {
  for (uint32_t sectorSize : {512u, 4096u}) {
    SCOPED_TRACE(sectorSize);
    std::memset(g_LogicDriveTable, 0, sizeof g_LogicDriveTable);
    // The task count is cleared per pass as well; tasks left from the 512-byte pass would spoil
    // the counts expected below.
    g_CopyTaskCount = 0;
    Build(sectorSize);
    // A "no" to the question about boot partitions changes nothing.
    model_.working[1].Kind = kDriveEfi;
    // Together with the EFI kind this makes record 1 a boot partition that exists on the target,
    // which is what brings up the question checked below.
    model_.working[1].LayoutFlags |= kLayoutOnTarget;
    const int before = model_.workingCount;
    EXPECT_EQ(model_.DeleteAllTargetPartitions([](LayoutMsg m) {
      EXPECT_EQ(m, LayoutMsg::AskDeleteAllBoot);
      return false;
    }),
              LayoutMsg::None);
    EXPECT_EQ(model_.workingCount, before);
    EXPECT_EQ(g_CopyTaskCount, 0);

    EXPECT_EQ(model_.DeleteAllTargetPartitions([](LayoutMsg) { return true; }), LayoutMsg::None);
    // Order matters: the disk is erased first, then the reserved partition is created, then
    // formatted. The two old data partitions get no delete tasks of their own.
    ASSERT_EQ(g_CopyTaskCount, 3);
    EXPECT_EQ(+g_CopyTaskList[0].Operation, kTaskEraseDisk);
    EXPECT_EQ(+g_CopyTaskList[1].Operation, kTaskCreateReserved);
    EXPECT_EQ(+g_CopyTaskList[2].Operation, kTaskFormatReserved);
    // The same bytes in either sector size: start 2048 and length 32768 with 512-byte sectors,
    // start 256 and length 4096 with 4096-byte sectors.
    const uint64_t start = kMiB / sectorSize, length = 16 * kMiB / sectorSize;
    for (int t : {1, 2}) {
      EXPECT_EQ(+g_CopyTaskList[t].Start, start);
      EXPECT_EQ(+g_CopyTaskList[t].Length, length);
      EXPECT_EQ(+g_CopyTaskList[t].TypeCode, kTaskReservedType);
    }
    ASSERT_TRUE(IsMsrDrive(model_.working[0]));
    EXPECT_EQ(+model_.working[0].StartSector, start);
    EXPECT_EQ(+model_.working[0].SectorCount, length);
    EXPECT_EQ(+model_.working[0].SourceStartSector, kCreatedByProgram);
    ExpectNoOverlap(model_.working, model_.workingCount, GetDiskSectorCount(1, 1));
  }
}

// ---- Size limits and the editors' results ---------------------------------------------------

TEST_F(LayoutTest, SizeLimitsKeep200MiBFreeInBytesAndTheFat32Minimum) {
  // The minimum is the used space plus 200 MiB, so 300 gives 500. With 1900 used that would be
  // 2100 in a partition of 2000, so it is capped at the length less one sector, 4,095,999.
  struct Case {
    uint32_t sectorSize;
    uint8_t type;
    int fs;
    uint64_t usedMib;
    uint64_t minimumMib; // expected, in MiB
  };
  const Case cases[] = {
      {512, 0x07, kFsNtfs, 300, 500},
      {4096, 0x07, kFsNtfs, 300, 500},
      {512, 0x07, kFsNtfs, 1900, 1999}, // never more than the length less one sector
      {512, 0x0C, kFsFat32, 10, 259 + 20},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.sectorSize << " " << int(c.type));
    std::memset(g_LogicDriveTable, 0, sizeof g_LogicDriveTable);
    Disk(0, 4096 * kMiB, c.sectorSize, false);
    Disk(1, 4096 * kMiB, c.sectorSize, false);
    Part p = Ntfs(1, 2000, 'D', c.usedMib);
    p.type = c.type;
    p.fs = c.fs;
    Parts(0, {p});
    Plan(kModeCustom, false, false);
    model_.customSet = 3;
    ASSERT_EQ(model_.Rebuild(false), LayoutMsg::None);
    const SizeLimits L = model_.ComputeSizeLimits(IndexOfLetter('D'));
    const uint64_t perMib = kMiB / c.sectorSize;
    // The capped case and the FAT32 case are worked out in sectors here; their minimumMib column
    // is only a rounded guide and is not compared.
    if (c.usedMib == 1900)
      EXPECT_EQ(L.minimumSize, 2000 * perMib - 1);
    else if (c.fs == kFsFat32)
      EXPECT_EQ(L.minimumSize, GetFat32MinimumSectors(8, c.sectorSize) + 20 * perMib);
    else
      EXPECT_EQ(L.minimumSize, c.minimumMib * perMib);
    // The colour depends on the file system alone, FAT32 against the others, and not on how full
    // the partition is.
    EXPECT_EQ(L.colour, c.fs == kFsFat32 ? 0xFF3F7Fu : 0x00FF00u);
  }
  // 0x10300000 bytes are 259 MiB, or 530,432 sectors of 512 bytes. The table's fourth case adds 20
  // MiB to it, and the resulting 279 MiB outweigh 10 used + 200 free.
  EXPECT_EQ(GetFat32MinimumSectors(8, 512), 0x10300000u / 512);
  // An argument with no FAT32 minimum gives 0 and not an error.
  EXPECT_EQ(GetFat32MinimumSectors(3, 512), 0u);
}

// Opens the editor on D, moves it 100 MiB to the right and grows it to 3000 MiB. D then ends at
// 1001 + 100 + 3000 = 4101 MiB, well inside the 8192 MiB target, so both entries must be taken as
// typed.
TEST_F(LayoutTest, AnEditedPartitionStaysInItsStretchAndAligned) {
  for (uint32_t sectorSize : {512u, 4096u}) {
    SCOPED_TRACE(sectorSize);
    std::memset(g_LogicDriveTable, 0, sizeof g_LogicDriveTable);
    Disk(0, 4096 * kMiB, sectorSize, false);
    Disk(1, 8192 * kMiB, sectorSize, false);
    Parts(0, {Ntfs(1, 1000, 'C', 500), Ntfs(1001, 1000, 'D', 100)});
    Plan(kModeCustom, false, false);
    model_.customSet = 3;
    ASSERT_EQ(model_.Rebuild(false), LayoutMsg::None);
    ASSERT_TRUE(model_.PressTarget(IndexOfLetter('D')));
    EditRequest q = model_.PrepareEdit();
    ASSERT_EQ(q.editor, EditorKind::Partition);
    // D follows C directly, so its stretch begins at its own start and there is no free space in
    // front of it.
    EXPECT_EQ(q.inputs.front, 0u);
    EXPECT_EQ(q.inputs.stretchStart, 1001 * kMiB / sectorSize);
    EXPECT_GT(q.inputs.total, q.inputs.currentSize); // the free space behind it
    COffsetStretchModel editor;
    editor.Open(OffsetEditorKind::Restore, q.inputs, 34, 416);
    editor.TypeFront("100");
    editor.TypeSize("3000");
    ASSERT_EQ(model_.ApplyEdit(q, editor.Front(), editor.Size(), editor.Back()), LayoutMsg::None);
    // The record is looked up again because the new 100 MiB gap in front of D can shift its index.
    const LogicDRIVE &d = model_.working[IndexOfLetter('D')];
    EXPECT_EQ(+d.StartSector, 1101 * kMiB / sectorSize);
    EXPECT_EQ(+d.SectorCount, 3000 * kMiB / sectorSize);
    // The divisor is 8 with 512-byte sectors and 1 with 4096-byte sectors, where each sector is
    // aligned by itself.
    EXPECT_EQ(+d.StartSector % (4096 / sectorSize), 0u);
    // The check before the copy compares the new length with the used sectors, so an edit has to
    // update both lengths together.
    EXPECT_EQ(+d.NewSectorCount, +d.SectorCount);
    ExpectNoOverlap(model_.working, model_.workingCount, GetDiskSectorCount(1, 0));
  }
}

} // namespace
