// The Windows build copies the disk its own system runs from: a writer thread keeps changing
// files of the system volume through the device stack while the copy runs under source
// protection. The copy must equal the volume as it stood when protection began (per file, by
// the independent tools), pass the file system's and the partition table's own checks, and
// the source must afterwards hold every write that was made. Fault rows: an overlay that runs
// full, a write-back that fails at the end, unreadable source sectors. Nothing may hang and no
// failure may end as a completed copy.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "drivers/volguard/volguard.h"
#include "duplora/app/main/hotcopy_tests/hot_copy_rig.h"
#include "duplora/base/option_settings.h"
#include "duplora/copyrun/copy_job.h"
#include "duplora/copyrun/e2e_tests/e2e_rig.h"
#include "duplora/diskmodel/copy_progress.h"
#include "duplora/diskmodel/protect_queries.h"
#include "duplora/diskmodel/sector_io.h"
#include "platform/device.h"
#include "platform/fs.h"
#include "platform/kernel_disk.h"
#include "platform/registry.h"
#include "platform/storage.h"
#include "platform/volume.h"
#include "setup/kmodplacer/tests/kmod_machine.h"
#include "testing/machine_folder.h"

namespace {

namespace fs = std::filesystem;

using namespace hotcopy;

enum class Fault { None, OverlayFull, WriteBackFails, ReadErrors };

struct Row {
  const char *name;
  uint32_t tempMib;
  Fault fault;
  bool hardDisk = false; // the overlay's index in the temporary file instead of memory
};

class HotCopy : public ::testing::TestWithParam<Row> {};

TEST_P(HotCopy, CopiesTheRunningSystemDisk) {
  const Row &row = GetParam();
  const e2e::SourceDisk &source = SystemDisk();
  if (!source.why.empty()) {
    if (source.skip)
      GTEST_SKIP() << source.why;
    FAIL() << source.why;
  }
  std::string why;
  if (!plat::fs::mounting_available(&why))
    GTEST_SKIP() << "the temporary file needs a file-level mount: " << why;
  const fixture::PlacedPartition &part = source.placed[0];
  const auto places = LocateFiles(source.image, part, &why);
  ASSERT_FALSE(places.empty()) << why;

  e2e::MachinePlan plan;
  plan.targetMib = kDiskMib;
  plan.answersJson = R"([{"match": "セクタの読み込みに失敗しました", "answer": "no"}])";
  e2e::CopyMachine m(std::string("hotcopy_") + row.name, source, plan);
  ASSERT_TRUE(m.why.empty()) << m.why;

  // A running Windows: not a PE environment, the source disk is the system's, its volume C:
  // holds Windows and may be written by the system while the copy runs.
  plat::Machine machine;
  machine.time_scale = 0;
  machine.firmware = plat::Firmware::Uefi;
  machine.system_disk = 0;
  auto disk0 =
      fixture::machine_disk(m.SourceImage(), "System Disk", "SYS-0001", plat::BusType::Sata, 512);
  const uint64_t firstData = (part.offset + places[0]) / 512;
  if (row.fault == Fault::WriteBackFails)
    disk0.faults = {{plat::Fault::Op::Write, firstData, firstData + 7, plat::kWriteFault}};
  if (row.fault == Fault::ReadErrors)
    disk0.faults = {{plat::Fault::Op::Read, firstData, firstData + 7, plat::kCrc}};
  machine.disks = {disk0, fixture::machine_disk(m.TargetImage(), "Target Disk", "TGT-0001",
                                                plat::BusType::Sata, 512)};
  machine.volumes.push_back({'C', 0, part.number, {}});
  ASSERT_TRUE(fixture::write_machine_folder(m.dir(), machine).ok());
  plat::reset_machine();

  // The write filter is installed as Windows lists a boot-start disk filter.
  auto service = plat::registry::Key::create(plat::registry::Root::LocalMachine,
                                             "SYSTEM\\CurrentControlSet\\Services\\volguard");
  ASSERT_TRUE(service.ok());
  auto classes =
      plat::registry::Key::create(plat::registry::Root::LocalMachine, plat::device::kDiskClassKey);
  ASSERT_TRUE(classes && classes->set_multi_string("UpperFilters", {"volguard"}).ok());
  GetSettings()->EwfProtection = 1;
  GetSettings()->EnableEwfHD = row.hardDisk ? 1 : 0;

  ASSERT_TRUE(m.Plan()) << m.why;
  ASSERT_EQ(m.planned().size(), 1u);
  const uint64_t targetStart = m.planned()[0].start * 512;
  const uint64_t targetEnd = targetStart + m.planned()[0].length * 512;
  g_EwfTempSizeMB = row.tempMib;

  VolumeWriter writer('C', places, [] { return IsEwfVolumeProtected('C') != 0; });
  std::atomic<bool> gated{false};
  // The copy of C: writes its first piece only after the writer's first pass, so the writes
  // certainly fall inside the protected copy.
  SetSectorTransferHook([&](bool write, const void *, uint64_t offset, uint64_t) -> uint32_t {
    if (write && offset >= targetStart && offset < targetEnd) {
      writer.WaitBurst();
      gated.store(true);
    }
    return 0;
  });
  const CopyRunResult result = m.Run();
  writer.Stop();
  const bool stillProtected = IsEwfVolumeProtected('C') != 0;
  const auto writes = writer.writes();
  EXPECT_TRUE(writer.started()) << "the protection was never seen\n" << m.LogText();
  EXPECT_GE(writes.size() + size_t(writer.failed()), size_t(kFiles * kFileBytes / kBlock))
      << "no full pass was written";
  EXPECT_TRUE(gated.load()) << "the copy of C: never waited for the writer";

  if (row.fault == Fault::None) {
    EXPECT_EQ(result.outcome, CopyOutcome::Completed) << m.LogText();
    EXPECT_EQ(writer.failed(), 0);
    EXPECT_FALSE(stillProtected);
    // The copy: the table and the volume pass their own checks, and every file is as it was
    // when protection began.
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
  }
  if (row.fault == Fault::OverlayFull) {
    EXPECT_EQ(result.errorCode, 1u);
    EXPECT_GE(m.CountLog("一時ファイルの空き容量がなくなったためコピーを中止します。"), 1);
    EXPECT_GT(writer.failed(), 0) << "the overlay never ran full";
  }

  if (row.fault == Fault::WriteBackFails) {
    // The failed write-back keeps the protection and its overlay: the volume still reads the
    // writes through the filter, and the failure was shown, not passed over.
    EXPECT_TRUE(stillProtected);
    EXPECT_NE(m.PromptsLog().find("デバイスドライバの終了処理においてエラーが発生しました。"),
              std::string::npos)
        << m.PromptsLog();
    auto volume = plat::storage::Volume::open('C', {.write = true});
    ASSERT_TRUE(volume.ok());
    const auto &last = writes.back();
    std::vector<uint8_t> now(kBlock);
    ASSERT_TRUE(volume->read(places[size_t(last.file)] + last.offset, now).ok());
    EXPECT_EQ(std::string(now.begin(), now.end()), last.bytes);
  } else {
    // The source holds every write the running system made, in the file system's own view.
    EXPECT_FALSE(stillProtected);
    EXPECT_EQ(e2e::CheckVolume(m.SourceImage(), part.offset, part.length, e2e::Content::Ntfs), "");
    const auto now =
        e2e::VolumeFiles(m.SourceImage(), part.offset, part.length, source.parts[0], &why);
    ASSERT_TRUE(now) << why;
    const auto expected = Expected(writes);
    for (const auto &[path, bytes] : expected) {
      auto it = now->find(path);
      ASSERT_NE(it, now->end()) << path;
      EXPECT_EQ(e2e::Sha256(it->second), e2e::Sha256(bytes)) << path;
    }
  }
  plat::kernel::unload_filter(volguard::kServiceName);
  GetSettings()->EwfProtection = 0;
}

INSTANTIATE_TEST_SUITE_P(Modes, HotCopy,
                         ::testing::Values(Row{"flush", 8, Fault::None},
                                           Row{"flush_hard_disk", 8, Fault::None, true},
                                           Row{"overlay_full", 1, Fault::OverlayFull},
                                           Row{"write_back_fails", 8, Fault::WriteBackFails},
                                           Row{"read_errors", 8, Fault::ReadErrors}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
