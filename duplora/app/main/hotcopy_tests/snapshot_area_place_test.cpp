// Where the snapshot's difference area lives during a hot copy: on a running system with a
// second fixed disk the area goes there, so the copy of C: holds only what C: held (the
// independent NTFS tools list no area in it), the used size the copy works with has no area
// in it, and C: shrinks to a size smaller than the area itself.
#include <string>

#include <gtest/gtest.h>

#include "drivers/shadowblk/shadowblk.h"
#include "duplora/app/main/hotcopy_tests/hot_copy_rig.h"
#include "duplora/base/option_settings.h"
#include "duplora/diskmodel/protect_queries.h"

namespace {

using namespace hotcopy;

// The names in the root of the NTFS volume at [offset, offset + length) of an image.
std::string RootNames(const fs::path &image, uint64_t offset, uint64_t length) {
  const fs::path alone = image.string() + "." + std::to_string(offset) + ".root.vol";
  if (!fixture::extract_partition(image, {0, offset, length}, alone).ok())
    return "(not extracted)";
  return fixture::run_tool({"ntfsls", alone.string()}).output;
}

class SnapshotAreaPlace : public HotCopyRig {
protected:
  SnapshotAreaPlace() : HotCopyRig(shadowblk::kServiceName, "the difference area") {}
};

TEST_F(SnapshotAreaPlace, TheCopyHoldsNoAreaAndShrinksBelowTheAreasSize) {
  // C: of 127 MiB holds a few MiB; its copy gets 40 MiB, less than the 48 MiB area.
  constexpr uint64_t kShrunkMib = 40;
  constexpr uint32_t kAreaMib = 48;
  ASSERT_NO_FATAL_FAILURE(StartMachine("snaphotcopy_area_place", {}, true));
  GetSettings()->EwfProtection = 0;
  e2e::PlanEdit shrink;
  shrink.shrinkLetter = 'C';
  shrink.shrinkMib = kShrunkMib;
  ASSERT_NO_FATAL_FAILURE(PlanCopy(kAreaMib, shrink));
  ASSERT_EQ(m().planned()[0].length, kShrunkMib << 11);

  const CopyRunResult result = RunWithWriter([] { return IsDriveProtected('C') != 0; });
  ExpectWriterInsideCopy("the snapshot");
  EXPECT_EQ(writer().failed(), 0) << "a snapshot never refuses the system's writes";
  ASSERT_EQ(result.outcome, CopyOutcome::Completed) << m().LogText();
  ExpectCopyAsFrozen();

  const auto &planned = m().planned()[0];
  const uint64_t volumeBytes =
      e2e::NtfsVolumeBytes(m().TargetImage(), planned.start * 512, planned.length * 512);
  EXPECT_LE(volumeBytes, kShrunkMib << 20);
  EXPECT_GT(volumeBytes, (kShrunkMib - 1) << 20) << "the copy was not made at the planned size";
  const std::string copied =
      RootNames(m().TargetImage(), planned.start * 512, planned.length * 512);
  EXPECT_NE(copied.find("Users"), std::string::npos) << copied;
  EXPECT_EQ(copied.find("zelkshadowsrv"), std::string::npos) << copied;
  // The area was on D: and went with the snapshot; C: itself never held it.
  EXPECT_EQ(RootNames(m().SourceImage(), part().offset, part().length).find("zelkshadowsrv"),
            std::string::npos);
  EXPECT_EQ(
      RootNames(m().dir() / "disk2.img", DataDisk().placed[0].offset, DataDisk().placed[0].length)
          .find("zelkshadowsrv"),
      std::string::npos);
  EXPECT_EQ(IsDriveProtected('C'), 0);
  ExpectSourceHoldsWrites();
}

} // namespace
