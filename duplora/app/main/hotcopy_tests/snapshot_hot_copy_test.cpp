// The Windows build copies its own running system disk under the snapshot method: the snapshot
// library keeps the volume's start through ShadowBlk while a writer thread keeps changing files
// of the volume through the device stack. The copy must equal the volume as it stood when the
// snapshot began and pass the independent checks; the source keeps every write at once, as a
// snapshot never holds writes back. A difference area that runs out ends the copy as failed.
#include <string>

#include <gtest/gtest.h>

#include "drivers/shadowblk/shadowblk.h"
#include "duplora/app/main/hotcopy_tests/hot_copy_rig.h"
#include "duplora/base/option_settings.h"
#include "duplora/diskmodel/protect_queries.h"

namespace {

using namespace hotcopy;

struct Row {
  const char *name;
  uint32_t areaMib;
  bool runsOut;
};

class SnapshotHotCopy : public HotCopyRig, public ::testing::WithParamInterface<Row> {
protected:
  SnapshotHotCopy() : HotCopyRig(shadowblk::kServiceName, "the difference area") {}
};

TEST_P(SnapshotHotCopy, CopiesTheRunningSystemDisk) {
  const Row &row = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartMachine(std::string("snaphotcopy_") + row.name));
  // The settings choose the snapshot method.
  GetSettings()->EwfProtection = 0;
  ASSERT_NO_FATAL_FAILURE(PlanCopy(row.areaMib));

  const CopyRunResult result = RunWithWriter([] { return IsDriveProtected('C') != 0; });
  ExpectWriterInsideCopy("the snapshot");
  EXPECT_GE(writer().writes().size(), size_t(kFiles * kFileBytes / kBlock))
      << "no full pass was written";
  EXPECT_EQ(writer().failed(), 0) << "a snapshot never refuses the system's writes";
  EXPECT_EQ(IsDriveProtected('C'), 0) << "the snapshot outlived the copy";
  EXPECT_EQ(m().CountLog("StartZelkShadowService: C ドライブが保護されました。"), 1);

  if (!row.runsOut) {
    EXPECT_EQ(result.outcome, CopyOutcome::Completed) << m().LogText();
    ExpectCopyAsFrozen();
  } else {
    ExpectNotCopied(result);
    EXPECT_GE(m().CountLog("ReadPhysicalDriverSector: ReadVSSDiskSector error."), 1)
        << "the view did not end when the area ran out";
  }

  // The difference area is gone and the source is whole.
  ExpectSourceHoldsWrites();
}

INSTANTIATE_TEST_SUITE_P(Areas, SnapshotHotCopy,
                         ::testing::Values(Row{"snapshot", 16, false},
                                           Row{"area_runs_out", 1, true}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
