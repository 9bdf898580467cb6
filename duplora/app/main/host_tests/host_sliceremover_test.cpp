// SliceRemover's writers in host mode on a loop disk whose partition the host mounted: its
// partition delete, format and whole-disk delete refuse before anything is written, naming the
// mount.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "duplora/app/main/host_tests/host_rig.h"
#include "testing/disk_image.h"
#include "tools/sliceremover/slice_remover_model.h"

namespace {

namespace fs = std::filesystem;
using namespace hostrig;

// Each operation on the mounted partition (or its whole disk) of an admitted loop disk, chosen
// as the window chooses it and answered "go on" to every question: refused, naming the mount,
// the disk unchanged and no script left for DiskPart.
TEST(HostMode, SliceRemoverRefusesADiskWithAMountedPartition) {
  static const e2e::SourceDisk &source = e2e::SmallSource();
  E2E_NEED(source);
  HostPair p("slice_mounted", source, 128);
  E2E_NEED(p);
  auto mounted = MountedTarget::make(p, false);
  NEED_LOOP(mounted);
  const MountedTarget &target = **mounted;
  const std::string before = target.Sha256();
  using Op = void (SliceRemoverModel::*)();
  struct Row {
    const char *name;
    Op op;
  };
  for (const Row &row : {Row{"delete", &SliceRemoverModel::OnPartitionDelete},
                         Row{"format", &SliceRemoverModel::OnPartitionFormat},
                         Row{"whole_disk", &SliceRemoverModel::OnDiskDelete}}) {
    SCOPED_TRACE(row.name);
    const fs::path folder = fixture::fresh_dir(std::string("host_slice_") + row.name);
    GoAhead answers;
    SliceRemoverModel m(folder);
    m.usbOnly = 0;
    m.SetUp();
    bool chosen = false;
    for (size_t i = 0; i < m.comboItems.size(); ++i)
      if (m.comboItems[i].diskNumber == p.targetNumber) {
        m.SelectDiskItem(static_cast<int>(i));
        chosen = true;
      }
    ASSERT_TRUE(chosen) << "the loop disk is not among the disks";
    bool ticked = false;
    for (size_t i = 0; i < m.rows.size(); ++i)
      if (m.rows[i].partitionNumber == 1) {
        m.ClickRow(static_cast<int>(i));
        ticked = m.rows[i].checked;
      }
    ASSERT_TRUE(ticked) << "no row of the mounted partition";
    (void)answers.Take();
    (m.*row.op)();
    const std::string said = answers.Take();
    EXPECT_NE(said.find(target.point().string()), std::string::npos)
        << "the refusal names the mount: " << said;
    EXPECT_FALSE(fs::exists(folder / "SliceRemover.script")) << "a script for DiskPart";
    EXPECT_EQ(target.Sha256(), before) << "a refused operation wrote the disk";
  }
}

} // namespace
