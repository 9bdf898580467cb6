// The partition copy procedures end to end on fixture disks: whole layouts of MBR and GPT disks
// at 512 and 4096 bytes per sector copied to other places of a target disk and checked with
// the file systems' tools and the partition-table tools; grown, shrunk and refused partitions;
// stops by a read error and by the user; a conversion without its table builder.
#include "duplora/copyrun/copy_partition.h"

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "duplora/base/option_settings.h"
#include "duplora/copyengine/exclude_config.h"
#include "duplora/copyengine/tests/copy_partition_fixture.h"
#include "duplora/diskmodel/copy_progress.h"
#include "duplora/diskmodel/drive_list.h"
#include "duplora/diskmodel/tests/partition_fixture.h"
#include "platform/bytes.h"
#include "platform/process.h"
#include "platform/prompt.h"

namespace {

using copytest::CopyRig;
using copytest::RigPlan;
using copytest::VolumePlan;
using Kind = VolumePlan::Kind;

std::vector<fixture::TreeEntry> Files(uint32_t seed) {
  return {fixture::sized_file("data/big.bin", 3 << 20, seed),
          fixture::sized_file("small.txt", 1234, seed + 1),
          fixture::file_entry("dir/sub/note.txt", "copy me")};
}

fixture::PartitionSpec Part(uint64_t startMib, uint64_t sizeMib, const char *type,
                            bool active = false) {
  fixture::PartitionSpec p;
  p.start_mib = startMib;
  p.size_mib = sizeMib;
  p.type = type;
  p.active = active;
  return p;
}

VolumePlan Volume(Kind kind, uint32_t seed) {
  VolumePlan v;
  v.kind = kind;
  v.entries = Files(seed);
  return v;
}

// Checks one copied volume with its file system's tool and its files.
void CheckVolume(CopyRig &rig, const LogicDRIVE &t, Kind kind, uint32_t seed,
                 const std::string &name) {
  auto volume = rig.ExtractTarget(t, name + ".vol");
  std::string out;
  switch (kind) {
  case Kind::Ntfs:
    EXPECT_TRUE(copytest::NtfsCheck(volume, &out)) << name << "\n" << out;
    for (const auto &e : Files(seed))
      EXPECT_TRUE(copytest::NtfsCat(volume, "/" + fixture::slash_path(e.path)) ==
                  fixture::entry_bytes(e))
          << name << " " << e.path;
    break;
  case Kind::Fat32:
  case Kind::Fat16:
    EXPECT_TRUE(copytest::FsckFat(volume, &out)) << name << "\n" << out;
    for (const auto &e : Files(seed))
      EXPECT_TRUE(copytest::MtoolsCat(volume, fixture::slash_path(e.path)) ==
                  fixture::entry_bytes(e))
          << name << " " << e.path;
    break;
  case Kind::Exfat:
    EXPECT_TRUE(copytest::FsckExfat(volume, &out)) << name << "\n" << out;
    break;
  default:
    break;
  }
}

uint32_t HiddenSectors(CopyRig &rig, const LogicDRIVE &t, uint32_t sectorSize) {
  auto s = rig.machine().ImageBytes(1, t.StartSector * sectorSize, 512);
  return plat::le32(&s[28]);
}

struct LayoutCase {
  const char *name;
  fixture::TableStyle style;
  uint32_t sectorSize;
  std::vector<fixture::PartitionSpec> parts;
  std::vector<Kind> kinds;
};

class CopyLayout : public ::testing::TestWithParam<LayoutCase> {};

// Every partition moves 1 MiB further on the target; the copies pass their tools, carry their
// new start, and the target's table passes sfdisk or sgdisk.
TEST_P(CopyLayout, EveryPartitionArrivesAtItsNewPlace) {
  const LayoutCase c = GetParam();
  RigPlan plan;
  plan.source.style = c.style;
  plan.source.size_mib = 128;
  plan.source.sector_size = c.sectorSize;
  plan.source.partitions = c.parts;
  for (size_t i = 0; i < c.kinds.size(); ++i)
    plan.volumes.push_back(Volume(c.kinds[i], 10 + static_cast<uint32_t>(i) * 7));
  CopyRig rig(std::string("cp_layout_") + c.name, plan);
  COPYTEST_NEED_RIG(rig);
  ASSERT_TRUE(rig.LoadJob()) << rig.why;
  const std::string before = rig.SourceSha();
  const uint64_t shift = (1u << 20) / c.sectorSize;
  for (size_t p = 0; p < c.parts.size(); ++p) {
    const int i = rig.IndexOf(p);
    ASSERT_GE(i, 0) << p;
    rig.Target()[i].StartSector += shift;
  }
  ASSERT_EQ(CopyAllPartition(rig.Source(), rig.Target()), 1);
  EXPECT_EQ(g_CopyBootSetupFailed.load(), 0u);
  EXPECT_EQ(rig.SourceSha(), before) << "the source was written";
  EXPECT_TRUE(rig.sink.HasLine("[ ディスク 0 ] から [ ディスク 1 ] へコピーを開始します"));
  for (size_t p = 0; p < c.parts.size(); ++p) {
    const LogicDRIVE &t = rig.Target()[rig.IndexOf(p)];
    if (c.kinds[p] != Kind::Exfat) {
      EXPECT_EQ(HiddenSectors(rig, t, c.sectorSize), uint64_t{t.StartSector}) << p;
    }
    CheckVolume(rig, t, c.kinds[p], 10 + static_cast<uint32_t>(p) * 7,
                std::string("p") + std::to_string(p));
  }
  const auto image = rig.machine().Image(1);
  if (c.style == fixture::TableStyle::Gpt) {
    auto run = fixture::run_tool({"sgdisk", "-v", image.string()});
    EXPECT_NE(run.output.find("No problems found"), std::string::npos) << run.output;
  } else {
    auto run = fixture::run_tool({"sfdisk", "--verify", image.string()});
    EXPECT_EQ(run.status, 0) << run.output;
    auto ranges = parttest::SfdiskRanges(image);
    for (size_t p = 0; p < c.parts.size(); ++p) {
      const LogicDRIVE &t = rig.Target()[rig.IndexOf(p)];
      EXPECT_NE(std::find(ranges.begin(), ranges.end(),
                          std::make_pair(uint64_t{t.StartSector}, uint64_t{t.SectorCount})),
                ranges.end())
          << p;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, CopyLayout,
    ::testing::Values(LayoutCase{"mbr512",
                                 fixture::TableStyle::Mbr,
                                 512,
                                 {Part(1, 40, "07", true), Part(44, 40, "0c"), Part(88, 24, "06")},
                                 {Kind::Ntfs, Kind::Fat32, Kind::Fat16}},
                      LayoutCase{"gpt512",
                                 fixture::TableStyle::Gpt,
                                 512,
                                 {Part(1, 40, "0700"), Part(44, 40, "0700"), Part(86, 36, "0700")},
                                 {Kind::Ntfs, Kind::Exfat, Kind::Fat32}},
                      LayoutCase{"gpt4k",
                                 fixture::TableStyle::Gpt,
                                 4096,
                                 {Part(1, 48, "0700"), Part(52, 48, "0700")},
                                 {Kind::Ntfs, Kind::Exfat}}),
    [](const auto &info) { return std::string(info.param.name); });

RigPlan TwoVolumes(uint64_t targetMib = 0, uint32_t targetSectorSize = 0) {
  RigPlan plan;
  plan.source.style = fixture::TableStyle::Mbr;
  plan.source.size_mib = 96;
  plan.source.partitions = {Part(1, 40, "07", true), Part(44, 40, "0c")};
  plan.volumes = {Volume(Kind::Ntfs, 3), Volume(Kind::Fat32, 5)};
  plan.targetMib = targetMib;
  plan.targetSectorSize = targetSectorSize;
  return plan;
}

bool TargetUntouched(CopyRig &rig) {
  auto bytes = rig.machine().ImageBytes(1, 512, 1 << 20);
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// A grown NTFS partition is copied at its size and extended by DiskPart once the table is
// written; a grown FAT32 partition goes through the resize copy and gets its new start.
TEST(CopyAllPartitionSizes, GrownPartitionsReachTheirPlannedSizes) {
  CopyRig rig("cp_grow", TwoVolumes(160));
  COPYTEST_NEED_RIG(rig);
  ASSERT_TRUE(rig.LoadJob()) << rig.why;
  LogicDRIVE *t = rig.Target();
  const int n = rig.IndexOf(0), f = rig.IndexOf(1);
  const uint64_t ntfsLength = t[n].SectorCount, fatLength = t[f].SectorCount;
  t[f].StartSector = (100u << 20) / 512;
  t[f].SectorCount = fatLength + (16u << 20) / 512;
  t[n].SectorCount = ntfsLength + (32u << 20) / 512; // 32 MiB more, into the gap
  ASSERT_EQ(CopyAllPartition(rig.Source(), t), 1) << rig.machine().LogLines().back();
  EXPECT_EQ(HiddenSectors(rig, t[f], 512), uint64_t{t[f].StartSector});
  CheckVolume(rig, t[f], Kind::Fat32, 5, "fat");
  auto boot = rig.machine().ImageBytes(1, t[f].StartSector * 512, 512);
  EXPECT_EQ(plat::le32(&boot[32]), uint64_t{t[f].SectorCount}) << "the FAT32 volume did not grow";
  EXPECT_EQ(rig.machine().CountLog("NTFSパーティションのリサイズコピーを高速化モードで実行します"),
            1);
  // DiskPart grew the partition and its NTFS volume.
  auto ranges = parttest::SfdiskRanges(rig.machine().Image(1));
  EXPECT_NE(std::find(ranges.begin(), ranges.end(),
                      std::make_pair(uint64_t{t[n].StartSector}, ntfsLength + 65536)),
            ranges.end());
  LogicDRIVE grown = t[n];
  grown.SectorCount = ntfsLength + 65536;
  CheckVolume(rig, grown, Kind::Ntfs, 3, "ntfs");
}

// When DiskPart cannot grow the partition, the copy stays whole at its copied size: the run
// answers 1 with the size warning and the extension mark, never a failed boot set-up.
TEST(CopyAllPartitionSizes, AnExtensionThatFailsLeavesAUsableCopy) {
  CopyRig rig("cp_grow_fails", TwoVolumes(160));
  COPYTEST_NEED_RIG(rig);
  ASSERT_TRUE(rig.LoadJob()) << rig.why;
  const std::string realBin = plat::bin_dir().string();
  const auto program = rig.machine().dir() / "no_diskpart";
  std::filesystem::create_directories(program);
  setenv("DUPLORA_BIN_DIR", program.c_str(), 1); // DiskPart cannot be started
  LogicDRIVE *t = rig.Target();
  const int n = rig.IndexOf(0);
  const uint64_t ntfsLength = t[n].SectorCount;
  t[n].SectorCount = ntfsLength + (32u << 20) / 512;
  g_CopyBootSetupFailed = 0;
  g_CopyExtendFailed = 0;
  const int result = CopyAllPartition(rig.Source(), t);
  setenv("DUPLORA_BIN_DIR", realBin.c_str(), 1);
  EXPECT_EQ(result, 1) << rig.machine().LogLines().back();
  EXPECT_EQ(g_CopyBootSetupFailed.load(), 0u);
  EXPECT_EQ(g_CopyExtendFailed.load(), 1u);
  g_CopyExtendFailed = 0;
  int warnings = 0;
  for (const auto &r : plat::recorded())
    warnings += r.question.text.find("のコピー後の拡大に失敗しました。") != std::string::npos;
  EXPECT_EQ(warnings, 1);
  auto ranges = parttest::SfdiskRanges(rig.machine().Image(1));
  EXPECT_NE(std::find(ranges.begin(), ranges.end(),
                      std::make_pair(uint64_t{t[n].StartSector}, ntfsLength)),
            ranges.end());
  LogicDRIVE copied = t[n];
  copied.SectorCount = ntfsLength;
  CheckVolume(rig, copied, Kind::Ntfs, 3, "ntfs");
}

// A target that cannot hold a partition's data, or whose sector size differs, is refused before
// anything is written to it.
TEST(CopyAllPartitionRefusals, NothingIsWrittenToATargetThatCannotHoldTheCopy) {
  struct Case {
    const char *name;
    uint32_t targetSectorSize;
    uint64_t fatLength; // planned length of the FAT32 partition, 0 unchanged
    uint32_t errorCode;
  } cases[] = {
      {"sector_size", 4096, 0, 0},
      {"used_data", 0, 2048, 2}, // 1 MiB for a volume holding more than 3 MiB
  };
  for (const Case &c : cases) {
    CopyRig rig(std::string("cp_refuse_") + c.name, TwoVolumes(0, c.targetSectorSize));
    COPYTEST_NEED_RIG(rig);
    ASSERT_TRUE(rig.LoadJob()) << rig.why;
    if (c.fatLength)
      rig.Target()[rig.IndexOf(1)].SectorCount = c.fatLength;
    EXPECT_EQ(CopyAllPartition(rig.Source(), rig.Target()), 0) << c.name;
    EXPECT_TRUE(TargetUntouched(rig)) << c.name;
    EXPECT_EQ(g_CopyAbortedByIoError.load(), 1u) << c.name;
    EXPECT_EQ(g_CopyErrorCode.load(), c.errorCode) << c.name;
    ASSERT_FALSE(plat::recorded().empty()) << c.name;
    EXPECT_EQ(plat::recorded().back().question.icon, plat::Icon::Error) << c.name;
  }
}

// A read error the user will not go past, and a cancel, stop the run after the first partition
// without the error box of a failed copy; a style conversion whose new table cannot be written
// (to GPT, on a target that holds no GPT to build on) copies the data but fails the boot set-up.
TEST(CopyAllPartitionStops, StopsAndFailuresEndTheRunWithZero) {
  enum class Stop { ReadError, Cancel, Conversion };
  for (Stop stop : {Stop::ReadError, Stop::Cancel, Stop::Conversion}) {
    RigPlan plan = TwoVolumes();
    const std::string name = "cp_stop_" + std::to_string(static_cast<int>(stop));
    if (stop == Stop::ReadError) // inside the NTFS volume's data, away from its system files
      plan.sourceFaults = {{plat::Fault::Op::Read, 2048 + 30000, 2048 + 70000, 23}};
    CopyRig rig(name, plan);
    COPYTEST_NEED_RIG(rig);
    ASSERT_TRUE(rig.LoadJob()) << rig.why;
    if (stop == Stop::Cancel)
      rig.sink.stopAfter = 3;
    const int32_t targetIsGpt = g_TargetIsGpt.load();
    if (stop == Stop::Conversion) {
      g_KeepPartitionStyle = 0;
      g_TargetIsGpt = 1;
    }
    plat::set_handler([](const plat::Question &q) -> std::optional<plat::Answer> {
      if (q.buttons == plat::Buttons::YesNo)
        return plat::Answer::No; // stop after the read error
      return std::nullopt;
    });
    const int result = CopyAllPartition(rig.Source(), rig.Target());
    plat::set_handler({});
    g_KeepPartitionStyle = 1;
    g_TargetIsGpt = targetIsGpt;
    EXPECT_EQ(result, 0) << name;
    int errorBoxes = 0;
    for (const auto &r : plat::recorded())
      errorBoxes += r.question.text.find("ディスクの読み込みエラー") != std::string::npos;
    switch (stop) {
    case Stop::ReadError:
      EXPECT_EQ(g_CopyErrorCode.load(), 4u);
      EXPECT_EQ(errorBoxes, 0);
      break;
    case Stop::Cancel:
      EXPECT_EQ(errorBoxes, 0);
      EXPECT_EQ(g_CopyBootSetupFailed.load(), 0u);
      break;
    case Stop::Conversion:
      EXPECT_EQ(g_CopyBootSetupFailed.load(), 1u);
      CheckVolume(rig, rig.Target()[rig.IndexOf(1)], Kind::Fat32, 5, "converted");
      break;
    }
    EXPECT_EQ(rig.machine().CountLog("パーティションテーブルの編成を開始"),
              stop == Stop::Conversion ? 1 : 0)
        << name;
  }
}

// A layout of gaps and containers alone copies nothing and still writes the table.
TEST(CopyAllPartitionSkips, GapsAndUnmatchedRecordsAreSkipped) {
  CopyRig rig("cp_skips", TwoVolumes());
  COPYTEST_NEED_RIG(rig);
  ASSERT_TRUE(rig.LoadJob()) << rig.why;
  LogicDRIVE *t = rig.Target();
  int gaps = 0;
  for (int i = 0; i < g_RunningJob.TargetCount; ++i)
    gaps += IsFreeSpaceDrive(t[i]);
  t[rig.IndexOf(0)].Id = 77; // no source has this id
  LogicDRIVE &fat = t[rig.IndexOf(1)];
  fat.PartitionType = 0; // a gap now
  std::memset(fat.UniqueGuid, 0, 16);
  EXPECT_EQ(CopyAllPartition(rig.Source(), t), 1);
  EXPECT_EQ(rig.machine().CountLog("のコピーをスキップ(コピー元パーティションなし)"), 1);
  EXPECT_EQ(rig.machine().CountLog("のコピーをスキップ(空き領域)"), gaps + 1);
  EXPECT_FALSE(rig.sink.HasLine("ドライブのコピーを開始します"));
  EXPECT_EQ(rig.machine().CountLog("パーティションテーブルの編成を完了"), 1);
}

} // namespace

namespace {

// The add-copy task's single partition: a sector copy into a longer target keeps the volume's
// size and fits its boot sector; a shrink below the used data is refused before any write.
TEST(CopyTaskPartition, GrowsBySectorsAndRefusesTooSmallTargets) {
  CopyRig rig("cp_task", TwoVolumes(128));
  COPYTEST_NEED_RIG(rig);
  ASSERT_TRUE(rig.LoadJob()) << rig.why;
  LogicDRIVE *s = rig.Source(), *t = rig.Target();
  const int n = rig.IndexOf(0), f = rig.IndexOf(1);
  t[n].StartSector = (85u << 20) / 512;
  t[n].SectorCount = s[n].SectorCount + 4096;
  ASSERT_EQ(CopyTaskPartition(&s[n], &t[n], 0), 1);
  EXPECT_EQ(HiddenSectors(rig, t[n], 512), uint64_t{t[n].StartSector});
  LogicDRIVE copied = t[n];
  copied.SectorCount = s[n].SectorCount;
  CheckVolume(rig, copied, Kind::Ntfs, 3, "task_ntfs");

  const auto before = rig.machine().ImageBytes(1, t[f].StartSector * 512, 1 << 20);
  t[f].SectorCount = 2048;
  EXPECT_EQ(CopyTaskPartition(&s[f], &t[f], 1), 0);
  EXPECT_EQ(g_CopyErrorCode.load(), 2u);
  EXPECT_EQ(rig.machine().ImageBytes(1, t[f].StartSector * 512, 1 << 20), before);
  EXPECT_EQ(rig.machine().CountLog("コピー元パーティションの使用サイズが増大しコピー先パーティショ"
                                   "ンに入りません。"),
            2); // the box and the log line
}

} // namespace
