// DiskInspector's partition table editor in host mode on a loop disk whose partition the host
// mounted: the write is refused before anything is written, naming the mount.
#include <string>

#include <gtest/gtest.h>

#include "duplora/app/main/host_tests/host_rig.h"
#include "testing/disk_image.h"
#include "tools/diskinspector/part_table_edit.h"

namespace {

using namespace hostrig;

// The editor's table write on the admitted loop disk, answered "go on" to every question:
// refused, naming the mount, the disk unchanged.
TEST(HostMode, DiskInspectorTableEditRefusesADiskWithAMountedPartition) {
  static const e2e::SourceDisk &source = e2e::SmallSource();
  E2E_NEED(source);
  HostPair p("inspector_mounted", source, 128);
  E2E_NEED(p);
  auto mounted = MountedTarget::make(p, false);
  NEED_LOOP(mounted);
  const MountedTarget &target = **mounted;
  const std::string before = target.Sha256();
  GoAhead answers;
  PartTableEditModel edit(p.targetNumber);
  ASSERT_TRUE(edit.loaded()) << "the loop disk's table was not read";
  PartTableFields fields = edit.Fields();
  fields[1] = fields[0];
  EXPECT_EQ(edit.Write(fields), PartTableEditModel::WriteResult::Failed);
  const std::string said = answers.Take();
  EXPECT_NE(said.find(target.point().string()), std::string::npos)
      << "the refusal names the mount: " << said;
  EXPECT_EQ(target.Sha256(), before) << "a refused write changed the disk";
}

} // namespace
