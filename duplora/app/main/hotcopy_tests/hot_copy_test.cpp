// The Windows build copies the disk its own system runs from: a writer thread keeps changing
// files of the system volume through the device stack while the copy runs under source
// protection. The copy must equal the volume as it stood when protection began (per file, by
// the independent tools), pass the file system's and the partition table's own checks, and
// the source must afterwards hold every write that was made. Fault rows: an overlay that runs
// full, a write-back that fails at the end, unreadable source sectors. Nothing may hang and no
// failure may end as a completed copy.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drivers/volguard/volguard.h"
#include "duplora/app/main/hotcopy_tests/hot_copy_rig.h"
#include "duplora/base/option_settings.h"
#include "duplora/diskmodel/protect_queries.h"
#include "platform/storage.h"
#include "platform/volume.h"

namespace {

using namespace hotcopy;

enum class Fault { None, OverlayFull, WriteBackFails, ReadErrors };

struct Row {
  const char *name;
  uint32_t tempMib;
  Fault fault;
  bool hardDisk = false; // the overlay's index in the temporary file instead of memory
};

class HotCopy : public HotCopyRig, public ::testing::WithParamInterface<Row> {
protected:
  HotCopy() : HotCopyRig(volguard::kServiceName, "the temporary file") {}
};

TEST_P(HotCopy, CopiesTheRunningSystemDisk) {
  const Row &row = GetParam();
  std::vector<plat::Fault> faults;
  const uint64_t firstData = FirstDataSector();
  if (row.fault == Fault::WriteBackFails)
    faults = {{plat::Fault::Op::Write, firstData, firstData + 7, plat::kWriteFault}};
  if (row.fault == Fault::ReadErrors)
    faults = {{plat::Fault::Op::Read, firstData, firstData + 7, plat::kCrc}};
  ASSERT_NO_FATAL_FAILURE(StartMachine(std::string("hotcopy_") + row.name, faults));
  GetSettings()->EwfProtection = 1;
  GetSettings()->EnableEwfHD = row.hardDisk ? 1 : 0;
  ASSERT_NO_FATAL_FAILURE(PlanCopy(row.tempMib));

  const CopyRunResult result = RunWithWriter([] { return IsEwfVolumeProtected('C') != 0; });
  const bool stillProtected = IsEwfVolumeProtected('C') != 0;
  const auto writes = writer().writes();
  if (row.fault == Fault::OverlayFull) {
    // The small overlay may run full before the copy reaches C:, so the copy need not have
    // waited for a pass; the writer must have written under the protection.
    EXPECT_TRUE(writer().started()) << "the protection was never seen\n" << m().LogText();
  } else {
    ExpectWriterInsideCopy("the protection");
  }
  EXPECT_GE(writes.size() + size_t(writer().failed()), size_t(kFiles * kFileBytes / kBlock))
      << "no full pass was written";

  if (row.fault == Fault::None) {
    EXPECT_EQ(result.outcome, CopyOutcome::Completed) << m().LogText();
    EXPECT_EQ(writer().failed(), 0);
    EXPECT_FALSE(stillProtected);
    ExpectCopyAsFrozen();
  } else {
    ExpectNotCopied(result);
  }
  if (row.fault == Fault::OverlayFull) {
    EXPECT_EQ(result.errorCode, 1u);
    EXPECT_GE(m().CountLog("一時ファイルの空き容量がなくなったためコピーを中止します。"), 1);
    EXPECT_GT(writer().failed(), 0) << "the overlay never ran full";
  }

  if (row.fault == Fault::WriteBackFails) {
    // The failed write-back keeps the protection and its overlay: the volume still reads the
    // writes through the filter, and the failure was shown, not passed over.
    EXPECT_TRUE(stillProtected);
    EXPECT_NE(m().PromptsLog().find("デバイスドライバの終了処理においてエラーが発生しました。"),
              std::string::npos)
        << m().PromptsLog();
    auto volume = plat::storage::Volume::open('C', {.write = true});
    ASSERT_TRUE(volume.ok());
    ASSERT_FALSE(writes.empty());
    const auto &last = writes.back();
    std::vector<uint8_t> now(kBlock);
    ASSERT_TRUE(volume->read(places()[size_t(last.file)] + last.offset, now).ok());
    EXPECT_EQ(std::string(now.begin(), now.end()), last.bytes);
  } else {
    EXPECT_FALSE(stillProtected);
    ExpectSourceHoldsWrites();
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, HotCopy,
                         ::testing::Values(Row{"flush", 8, Fault::None},
                                           Row{"flush_hard_disk", 8, Fault::None, true},
                                           Row{"overlay_full", 1, Fault::OverlayFull},
                                           Row{"write_back_fails", 8, Fault::WriteBackFails},
                                           Row{"read_errors", 8, Fault::ReadErrors}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
