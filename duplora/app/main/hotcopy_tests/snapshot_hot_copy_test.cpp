// The Windows build copies its own running system disk under the snapshot method: the snapshot
// library keeps the volume's start through ShadowBlk while a writer thread keeps changing files
// of the volume through the device stack. The copy must equal the volume as it stood when the
// snapshot began and pass the independent checks; the source keeps every write at once, as a
// snapshot never holds writes back. A difference area that runs out ends the copy as failed.
#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "drivers/shadowblk/shadowblk.h"
#include "duplora/app/main/hotcopy_tests/hot_copy_rig.h"
#include "duplora/base/option_settings.h"
#include "duplora/copyrun/copy_job.h"
#include "duplora/diskmodel/copy_progress.h"
#include "duplora/diskmodel/protect_queries.h"
#include "duplora/diskmodel/sector_io.h"
#include "platform/device.h"
#include "platform/fs.h"
#include "platform/kernel_disk.h"
#include "platform/registry.h"

namespace {

using namespace hotcopy;

struct Row {
  const char *name;
  uint32_t areaMib;
  bool runsOut;
};

class SnapshotHotCopy : public ::testing::TestWithParam<Row> {};

TEST_P(SnapshotHotCopy, CopiesTheRunningSystemDisk) {
  const Row &row = GetParam();
  const e2e::SourceDisk &source = SystemDisk();
  if (!source.why.empty()) {
    if (source.skip)
      GTEST_SKIP() << source.why;
    FAIL() << source.why;
  }
  std::string why;
  if (!plat::fs::mounting_available(&why))
    GTEST_SKIP() << "the difference area needs a file-level mount: " << why;
  const fixture::PlacedPartition &part = source.placed[0];
  const auto places = LocateFiles(source.image, part, &why);
  ASSERT_FALSE(places.empty()) << why;

  e2e::MachinePlan plan;
  plan.targetMib = kDiskMib;
  plan.answersJson = R"([{"match": "セクタの読み込みに失敗しました", "answer": "no"}])";
  e2e::CopyMachine m(std::string("snaphotcopy_") + row.name, source, plan);
  ASSERT_TRUE(m.why.empty()) << m.why;

  // A running Windows whose system volume C: may be written while the copy runs.
  plat::Machine machine;
  machine.time_scale = 0;
  machine.firmware = plat::Firmware::Uefi;
  machine.system_disk = 0;
  machine.disks = {
      fixture::machine_disk(m.SourceImage(), "System Disk", "SYS-0001", plat::BusType::Sata, 512),
      fixture::machine_disk(m.TargetImage(), "Target Disk", "TGT-0001", plat::BusType::Sata, 512)};
  machine.volumes.push_back({'C', 0, part.number, {}});
  ASSERT_TRUE(fixture::write_machine_folder(m.dir(), machine).ok());
  plat::reset_machine();

  // The snapshot filter is installed as Windows lists a boot-start disk filter; the settings
  // choose the snapshot method.
  auto service = plat::registry::Key::create(plat::registry::Root::LocalMachine,
                                             "SYSTEM\\CurrentControlSet\\Services\\shadowblk");
  ASSERT_TRUE(service.ok());
  auto classes =
      plat::registry::Key::create(plat::registry::Root::LocalMachine, plat::device::kDiskClassKey);
  ASSERT_TRUE(classes && classes->set_multi_string("UpperFilters", {"shadowblk"}).ok());
  GetSettings()->EwfProtection = 0;

  ASSERT_TRUE(m.Plan()) << m.why;
  ASSERT_EQ(m.planned().size(), 1u);
  const uint64_t targetStart = m.planned()[0].start * 512;
  const uint64_t targetEnd = targetStart + m.planned()[0].length * 512;
  g_EwfTempSizeMB = row.areaMib;

  VolumeWriter writer('C', places, [] { return IsDriveProtected('C') != 0; });
  std::atomic<bool> gated{false};
  // The copy of C: writes its first piece only after the writer's first pass, so the writes
  // certainly fall inside the snapshot's time.
  SetSectorTransferHook([&](bool write, const void *, uint64_t offset, uint64_t) -> uint32_t {
    if (write && offset >= targetStart && offset < targetEnd) {
      writer.WaitBurst();
      gated.store(true);
    }
    return 0;
  });
  const CopyRunResult result = m.Run();
  writer.Stop();
  SetSectorTransferHook({});
  const auto writes = writer.writes();
  EXPECT_TRUE(writer.started()) << "the snapshot was never seen\n" << m.LogText();
  EXPECT_GE(writes.size(), size_t(kFiles * kFileBytes / kBlock)) << "no full pass was written";
  EXPECT_EQ(writer.failed(), 0) << "a snapshot never refuses the system's writes";
  EXPECT_TRUE(gated.load()) << "the copy of C: never waited for the writer";
  EXPECT_EQ(IsDriveProtected('C'), 0) << "the snapshot outlived the copy";
  EXPECT_EQ(m.CountLog("StartZelkShadowService: C ドライブが保護されました。"), 1);

  if (!row.runsOut) {
    EXPECT_EQ(result.outcome, CopyOutcome::Completed) << m.LogText();
    // The copy: the table and the volume pass their own checks, and every file is as it was
    // when the snapshot began.
    auto verify = fixture::run_tool({"sgdisk", "-v", m.TargetImage().string()});
    EXPECT_NE(verify.output.find("No problems found"), std::string::npos) << verify.output;
    const auto &planned = m.planned()[0];
    EXPECT_EQ(e2e::CheckVolume(m.TargetImage(), planned.start * 512, planned.length * 512,
                               e2e::Content::Ntfs),
              "");
    const auto copied = e2e::VolumeFiles(m.TargetImage(), planned.start * 512, planned.length * 512,
                                         source.parts[0], &why);
    const auto original =
        e2e::VolumeFiles(source.image, part.offset, part.length, source.parts[0], &why);
    ASSERT_TRUE(copied && original) << why;
    EXPECT_EQ(Digests(*copied), Digests(*original));
  } else {
    EXPECT_NE(result.outcome, CopyOutcome::Completed) << m.LogText();
    EXPECT_NE(result.outcome, CopyOutcome::CopiedWithIoErrors);
    EXPECT_GE(m.CountLog("ReadPhysicalDriverSector: ReadVSSDiskSector error."), 1)
        << "the view did not end when the area ran out";
  }

  // The source holds every write the running system made, and its file system is sound with
  // the difference area gone.
  EXPECT_EQ(e2e::CheckVolume(m.SourceImage(), part.offset, part.length, e2e::Content::Ntfs), "");
  const auto now =
      e2e::VolumeFiles(m.SourceImage(), part.offset, part.length, source.parts[0], &why);
  ASSERT_TRUE(now) << why;
  for (const auto &[path, bytes] : Expected(writes)) {
    auto it = now->find(path);
    ASSERT_NE(it, now->end()) << path;
    EXPECT_EQ(e2e::Sha256(it->second), e2e::Sha256(bytes)) << path;
  }
  plat::kernel::unload_filter(shadowblk::kServiceName);
}

INSTANTIATE_TEST_SUITE_P(Areas, SnapshotHotCopy,
                         ::testing::Values(Row{"snapshot", 16, false},
                                           Row{"area_runs_out", 1, true}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
