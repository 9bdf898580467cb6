// Used-cluster and sector copies on fixture disks: NTFS, FAT32 and exFAT volumes at 512 and 4096
// bytes per sector, checked by the file systems' own tools and against the source volume; piece
// sizes, read errors ignored or not, write errors, a cancel, and the whole-disk copy.
#include "duplora/copyengine/used_cluster_copy.h"

#include <mutex>

#include <gtest/gtest.h>

#include "duplora/copyengine/tests/copy_partition_fixture.h"
#include "duplora/diskmodel/volume_adapter.h"
#include "duplora/diskmodel/write_io.h"
#include "libs/volumelib/volume_entries.h"
#include "platform/prompt.h"

namespace {

using copytest::CopyRig;
using copytest::RigPlan;
using copytest::VolumePlan;

// Records the target writes of the sector layer (offset, bytes).
class WriteLog {
public:
  WriteLog() {
    SetSectorTransferHook([this](bool write, const void *, uint64_t offset, uint64_t bytes) {
      if (write) {
        std::lock_guard<std::mutex> lock(mutex_);
        writes_.emplace_back(offset, bytes);
      }
      return 0u;
    });
  }
  ~WriteLog() { SetSectorTransferHook({}); }
  std::vector<std::pair<uint64_t, uint64_t>> writes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
  }

private:
  std::mutex mutex_;
  std::vector<std::pair<uint64_t, uint64_t>> writes_;
};

std::vector<fixture::TreeEntry> SomeFiles() {
  return {fixture::sized_file("big.bin", 5 << 20, 1), fixture::sized_file("dir/a.txt", 3000, 2),
          fixture::file_entry("dir/sub/b.txt", "hello"), fixture::sized_file("c.bin", 70000, 3)};
}

RigPlan OneVolume(VolumePlan::Kind kind, uint32_t sectorSize, uint32_t cluster = 0) {
  RigPlan plan;
  // FAT32 at 4096-byte sectors needs 260 MiB or more.
  const bool bigFat = kind == VolumePlan::Kind::Fat32 && sectorSize == 4096;
  plan.source.style = fixture::TableStyle::Gpt;
  plan.source.size_mib = bigFat ? 300 : 64;
  plan.source.sector_size = sectorSize;
  fixture::PartitionSpec p;
  p.size_mib = bigFat ? 280 : 48;
  plan.source.partitions = {p};
  VolumePlan v;
  v.kind = kind;
  v.entries = SomeFiles();
  v.clusterSize = cluster;
  plan.volumes = {v};
  return plan;
}

struct FsCase {
  const char *name;
  VolumePlan::Kind kind;
  uint32_t sectorSize;
};

class UsedClusterCopy : public ::testing::TestWithParam<FsCase> {};

// The copy at the same place of an empty target equals the source volume byte for byte (the
// fixture's free clusters are zero), passes the file system's checker and holds the files.
TEST_P(UsedClusterCopy, TargetEqualsTheSourceVolume) {
  const FsCase c = GetParam();
  CopyRig rig(std::string("ucc_") + c.name, OneVolume(c.kind, c.sectorSize));
  COPYTEST_NEED_RIG(rig);
  ASSERT_TRUE(rig.LoadJob()) << rig.why;
  const std::string before = rig.SourceSha();
  const int i = rig.IndexOf(0);
  ASSERT_GE(i, 0);
  LogicDRIVE &s = rig.Source()[i];
  LogicDRIVE &t = rig.Target()[i];
  int result = 0;
  switch (c.kind) {
  case VolumePlan::Kind::Ntfs:
    result = CopyNtfsUsedClusters(rig.source(), s.StartSector, rig.target(), t.StartSector,
                                  t.SectorCount);
    break;
  case VolumePlan::Kind::Fat32:
    result = CopyFat32UsedClusters(rig.source(), s.StartSector, rig.target(), t.StartSector);
    break;
  default:
    result = CopyExfatUsedClusters(rig.source(), s.StartSector, rig.target(), t.StartSector);
    break;
  }
  ASSERT_EQ(result, 1);
  EXPECT_EQ(rig.SourceSha(), before) << "the source was written";
  ASSERT_FALSE(rig.sink.percents.empty());
  // The engine counts all its data done; 100 % waits for the run's flush of the target.
  EXPECT_EQ(rig.sink.percents.back(), 99);

  auto from = rig.ExtractSource(0, "source.vol");
  auto to = rig.ExtractTarget(t, "target.vol");
  EXPECT_EQ(copytest::Sha256(to), copytest::Sha256(from));
  std::string out;
  switch (c.kind) {
  case VolumePlan::Kind::Ntfs:
    EXPECT_TRUE(copytest::NtfsCheck(to, &out)) << out;
    for (const auto &e : SomeFiles())
      EXPECT_TRUE(copytest::NtfsCat(to, "/" + fixture::slash_path(e.path)) ==
                  fixture::entry_bytes(e))
          << e.path;
    break;
  case VolumePlan::Kind::Fat32:
    EXPECT_TRUE(copytest::FsckFat(to, &out)) << out;
    for (const auto &e : SomeFiles())
      EXPECT_TRUE(copytest::MtoolsCat(to, fixture::slash_path(e.path)) == fixture::entry_bytes(e))
          << e.path;
    break;
  default:
    EXPECT_TRUE(copytest::FsckExfat(to, &out)) << out;
    break;
  }
}

INSTANTIATE_TEST_SUITE_P(Volumes, UsedClusterCopy,
                         ::testing::Values(FsCase{"ntfs512", VolumePlan::Kind::Ntfs, 512},
                                           FsCase{"ntfs4k", VolumePlan::Kind::Ntfs, 4096},
                                           FsCase{"fat32_512", VolumePlan::Kind::Fat32, 512},
                                           FsCase{"fat32_4k", VolumePlan::Kind::Fat32, 4096},
                                           FsCase{"exfat512", VolumePlan::Kind::Exfat, 512},
                                           FsCase{"exfat4k", VolumePlan::Kind::Exfat, 4096}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(UsedClusterCopyEdges, AllSectorsQueuesPiecesOf8192Units) {
  CopyRig rig("ucc_pieces", OneVolume(VolumePlan::Kind::Pattern, 512));
  COPYTEST_NEED_RIG(rig);
  ASSERT_TRUE(rig.LoadJob()) << rig.why;
  const uint64_t start = 2048;
  std::vector<std::pair<uint64_t, uint64_t>> writes;
  {
    WriteLog log;
    ASSERT_EQ(CopyAllSectors(rig.source(), start, rig.target(), start, 20000), 1);
    writes = log.writes();
  }
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0], std::make_pair(start * 512, uint64_t{8192 * 512}));
  EXPECT_EQ(writes[1], std::make_pair((start + 8192) * 512, uint64_t{8192 * 512}));
  EXPECT_EQ(writes[2], std::make_pair((start + 16384) * 512, uint64_t{3616 * 512}));
  EXPECT_EQ(rig.machine().ImageBytes(1, start * 512, 1 << 20),
            rig.machine().ImageBytes(0, start * 512, 1 << 20));
}

TEST(UsedClusterCopyEdges, ExfatWithLargeClustersQueuesRunsOf8192Units) {
  CopyRig rig("ucc_exfat32k", OneVolume(VolumePlan::Kind::Exfat, 512, 32768));
  COPYTEST_NEED_RIG(rig);
  ASSERT_TRUE(rig.LoadJob()) << rig.why;
  const int i = rig.IndexOf(0);
  std::vector<std::pair<uint64_t, uint64_t>> writes;
  {
    WriteLog log;
    ASSERT_EQ(CopyExfatUsedClusters(rig.source(), rig.Source()[i].StartSector, rig.target(),
                                    rig.Target()[i].StartSector),
              1);
    writes = log.writes();
  }
  bool full = false;
  for (const auto &[offset, bytes] : writes) {
    EXPECT_LE(bytes, 8192u * 512) << offset;
    full |= bytes == 8192u * 512;
  }
  EXPECT_TRUE(full) << "the 5 MiB file was not queued in runs of 256 clusters";
}

TEST(UsedClusterCopyEdges, Fat32ClustersPastTheVolumeAreNotCopied) {
  RigPlan plan = OneVolume(VolumePlan::Kind::Fat32, 512);
  CopyRig rig("ucc_fat_past", plan);
  COPYTEST_NEED_RIG(rig);
  // Mark every FAT entry after the last cluster as used (the FAT has room for more entries
  // than the volume has clusters).
  const uint64_t part = rig.parts()[0].offset;
  auto boot = rig.machine().ImageBytes(0, part, 512);
  const uint32_t reserved = boot[14] | boot[15] << 8, spc = boot[13];
  const uint32_t spf = boot[36] | boot[37] << 8 | boot[38] << 16 | boot[39] << 24;
  const uint32_t total = boot[32] | boot[33] << 8 | boot[34] << 16 | boot[35] << 24;
  const uint64_t dataStart = reserved + 2ull * spf;
  const uint64_t clusters = (total - dataStart) / spc;
  const uint64_t entries = spf * 512ull / 4;
  ASSERT_GT(entries, clusters + 2) << "the fixture's FAT has no spare entries";
  std::vector<uint8_t> used((entries - (clusters + 2)) * 4, 0);
  for (size_t e = 0; e < used.size(); e += 4)
    used[e] = 0xFF, used[e + 1] = 0xFF, used[e + 2] = 0xFF, used[e + 3] = 0x0F;
  rig.machine().PutImageBytes(0, part + reserved * 512ull + (clusters + 2) * 4, used);
  ASSERT_TRUE(rig.LoadJob()) << rig.why;
  const int i = rig.IndexOf(0);
  std::vector<std::pair<uint64_t, uint64_t>> writes;
  {
    WriteLog log;
    ASSERT_EQ(CopyFat32UsedClusters(rig.source(), rig.Source()[i].StartSector, rig.target(),
                                    rig.Target()[i].StartSector),
              1);
    writes = log.writes();
  }
  const uint64_t volumeEnd = part + static_cast<uint64_t>(total) * 512;
  for (const auto &[offset, bytes] : writes)
    EXPECT_LE(offset + bytes, volumeEnd) << offset;
}

struct ReadErrorCase {
  const char *name;
  bool ignore;
  int expected;
};

class UsedClusterReadError : public ::testing::TestWithParam<ReadErrorCase> {};

// A read error inside a file: with errors ignored the slot is still written (zeros) and the
// copy completes; otherwise the copy stops, and the user's No stops the run with code 4.
TEST_P(UsedClusterReadError, IgnoreDecidesWhetherTheCopyGoesOn) {
  const ReadErrorCase c = GetParam();
  RigPlan plan = OneVolume(VolumePlan::Kind::Ntfs, 512);
  CopyRig probe(std::string("ucc_rerr_probe_") + c.name, plan);
  COPYTEST_NEED_RIG(probe);
  // Where the big file lies: the first run of used data after the first MiB of the volume.
  const uint64_t part = probe.parts()[0].offset;
  uint64_t bad = 0;
  for (uint64_t at = part + (8u << 20); at < part + (40u << 20) && !bad; at += 4096) {
    auto bytes = probe.machine().ImageBytes(0, at, 512);
    if (std::any_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0; }))
      bad = at / 512 + 64;
  }
  ASSERT_NE(bad, 0u);
  plan.sourceFaults = {{plat::Fault::Op::Read, bad, bad + 7, 23}};
  CopyRig rig(std::string("ucc_rerr_") + c.name, plan);
  COPYTEST_NEED_RIG(rig);
  ASSERT_TRUE(rig.LoadJob()) << rig.why;
  const int i = rig.IndexOf(0);
  g_IgnoreIoErrors = 0;
  plat::set_handler(
      [&](const plat::Question &) { return c.ignore ? plat::Answer::Yes : plat::Answer::No; });
  const int result = CopyNtfsUsedClusters(rig.source(), rig.Source()[i].StartSector, rig.target(),
                                          rig.Target()[i].StartSector, rig.Target()[i].SectorCount);
  plat::set_handler({});
  EXPECT_EQ(result, c.expected);
  if (c.ignore) {
    EXPECT_EQ(rig.machine().ImageBytes(1, bad * 512, 4096), std::vector<uint8_t>(4096, 0));
    EXPECT_EQ(rig.machine().ImageBytes(1, (bad + 8) * 512, 4096),
              rig.machine().ImageBytes(0, (bad + 8) * 512, 4096));
  } else {
    EXPECT_EQ(g_CopyAbortedByIoError.load(), 1u);
    EXPECT_EQ(g_CopyErrorCode.load(), 4u);
  }
}

INSTANTIATE_TEST_SUITE_P(Choices, UsedClusterReadError,
                         ::testing::Values(ReadErrorCase{"ignored", true, 1},
                                           ReadErrorCase{"stopped", false, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// A write error fails the copy also when the user chose to ignore errors, and also when it hits
// one of the slots written after the producer finished.
TEST(UsedClusterCopyEdges, WriteErrorsFailTheCopyEvenWhenIgnored) {
  for (bool last : {false, true}) {
    RigPlan plan = OneVolume(VolumePlan::Kind::Pattern, 512);
    // The first MiB of a 20000-sector copy at 2048, or its very last sector.
    const uint64_t bad = last ? 2048 + 19999 : 2048 + 100;
    plan.targetFaults = {{plat::Fault::Op::Write, bad, bad, 1117}};
    CopyRig rig(last ? "ucc_werr_last" : "ucc_werr_first", plan);
    COPYTEST_NEED_RIG(rig);
    ASSERT_TRUE(rig.LoadJob()) << rig.why;
    g_IgnoreIoErrors = 1;
    EXPECT_EQ(CopyAllSectors(rig.source(), 2048, rig.target(), 2048, 20000), 0) << last;
  }
}

// A cluster a file uses whose bit $Bitmap lost is still copied, and the mismatch is logged.
TEST(UsedClusterCopyEdges, NtfsClustersMissingFromBitmapAreCopied) {
  CopyRig rig("ucc_ntfs_union", OneVolume(VolumePlan::Kind::Ntfs, 512));
  COPYTEST_NEED_RIG(rig);
  ASSERT_TRUE(rig.LoadJob()) << rig.why;
  const int i = rig.IndexOf(0);
  const uint64_t start = rig.Source()[i].StartSector;
  uint32_t file[8] = {}, bitmap[8] = {};
  {
    MainContextScope context;
    ASSERT_EQ(ntfs_get_file_extents(rig.source(), start, "C:\\big.bin", file, 3), 0);
    ASSERT_EQ(ntfs_get_file_extents(rig.source(), start, "C:\\$Bitmap", bitmap, 3), 0);
  }
  ASSERT_GE(file[0], 1u);
  ASSERT_GE(bitmap[0], 1u);
  auto boot = rig.machine().ImageBytes(0, start * 512, 512);
  const uint64_t spc = boot[13];
  const uint64_t cluster = file[2] / spc + 1; // the file's second cluster
  const uint64_t bitByte = (start + bitmap[2]) * 512 + cluster / 8;
  auto byte = rig.machine().ImageBytes(0, bitByte, 1);
  ASSERT_TRUE(byte[0] & (1u << (cluster % 8)));
  byte[0] &= static_cast<uint8_t>(~(1u << (cluster % 8)));
  rig.machine().PutImageBytes(0, bitByte, byte);
  ASSERT_EQ(CopyNtfsUsedClusters(rig.source(), start, rig.target(), rig.Target()[i].StartSector,
                                 rig.Target()[i].SectorCount),
            1);
  const uint64_t at = (start + cluster * spc) * 512;
  EXPECT_EQ(rig.machine().ImageBytes(1, at, spc * 512), rig.machine().ImageBytes(0, at, spc * 512));
  EXPECT_EQ(rig.machine().CountLog("$Bitmap に記録されていないクラスター 1 個"), 1);
}

// The whole-disk copy: every sector from 63 on, then the table; a target smaller than the
// source is refused before anything is written.
TEST(DeadCopy, WholeDiskArrivesThroughTheWriter) {
  // 64: a good copy; 48: too small; 65: a write error with errors ignored.
  for (uint64_t targetMib : {64u, 48u, 65u}) {
    RigPlan plan = OneVolume(VolumePlan::Kind::Ntfs, 512);
    plan.source.style = fixture::TableStyle::Mbr;
    plan.source.partitions[0].type = "07";
    plan.targetMib = targetMib;
    if (targetMib == 65)
      plan.targetFaults = {{plat::Fault::Op::Write, 100000, 100000, 1117}};
    CopyRig rig("dead_copy_" + std::to_string(targetMib), plan);
    COPYTEST_NEED_RIG(rig);
    ASSERT_TRUE(rig.LoadJob()) << rig.why;
    const std::string before = rig.SourceSha();
    g_DeadCopy = 1;
    g_IgnoreIoErrors = targetMib == 65 ? 1 : 0;
    const int result = DeadCopyAllWithWriter(rig.Source(), rig.Target());
    g_DeadCopy = 0;
    EXPECT_EQ(g_ActiveWriteIO.load(), nullptr);
    if (targetMib == 65) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(rig.machine().CountLog("DeadCopyAll: a write of the target failed."), 1);
      continue;
    }
    if (targetMib < 64) {
      EXPECT_EQ(result, 0);
      auto bytes = rig.machine().ImageBytes(1, 512, 8 << 20);
      EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; }));
      continue;
    }
    ASSERT_EQ(result, 1);
    EXPECT_EQ(rig.SourceSha(), before);
    EXPECT_TRUE(rig.sink.HasLine("全セクターのコピーを開始します"));
    EXPECT_TRUE(rig.sink.HasLine("全セクターのコピーが完了しました"));
    // Sector 0 keeps the target's signature; everything else is the source's.
    const uint64_t size = 64ull << 20;
    for (uint64_t at = 512; at < size; at += 8 << 20) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(8 << 20, size - at));
      ASSERT_TRUE(rig.machine().ImageBytes(1, at, n) == rig.machine().ImageBytes(0, at, n)) << at;
    }
    EXPECT_EQ(rig.machine().ImageBytes(1, 440, 4), (std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12}));
    auto run = fixture::run_tool({"sfdisk", "--verify", rig.machine().Image(1).string()});
    EXPECT_EQ(run.status, 0) << run.output;
  }
}

TEST(UsedClusterCopyEdges, CancelEndsTheCopyWithMinusOne) {
  CopyRig rig("ucc_cancel", OneVolume(VolumePlan::Kind::Ntfs, 512));
  COPYTEST_NEED_RIG(rig);
  ASSERT_TRUE(rig.LoadJob()) << rig.why;
  const int i = rig.IndexOf(0);
  rig.sink.stopAfter = 2;
  EXPECT_EQ(CopyNtfsUsedClusters(rig.source(), rig.Source()[i].StartSector, rig.target(),
                                 rig.Target()[i].StartSector, rig.Target()[i].SectorCount),
            -1);
  EXPECT_EQ(g_ActiveWriteIO.load(), nullptr);
}

} // namespace
