// The Windows build's "/DEADCOPY" of a bootable GPT Windows disk whose volumes carry no drive
// letters: the whole-disk copy is checked with sgdisk -v and each volume's own check (fsck.fat
// -n, ntfsfix -n) and started in a UEFI PC emulator (OVMF) up to the loader its ESP holds; the
// source stays as it was.
#include <string>

#include <gtest/gtest.h>

#include "duplora/app/main/tests/main_test_machine.h"
#include "duplora/copyrun/e2e_boot_tests/boot_e2e_kit.h"
#include "duplora/copyrun/e2e_tests/e2e_rig.h"
#include "duplora/diskmodel/tests/partition_fixture.h"
#include "testing/disk_image.h"

namespace {

const e2e::SourceDisk &BootableGpt() {
  static const e2e::SourceDisk source = boote2e::MakeGptWindows("main_deadcopy_boot", true);
  return source;
}

TEST(MainProgramDeadCopy, WholeDiskCopyStartsInTheEmulator) {
  for (const char *tool : {"sgdisk", "fsck.fat"})
    if (!fixture::have_tool(tool))
      GTEST_SKIP() << tool << " is not installed";
  std::string why;
  if (!boote2e::HaveEmulator(true, &why))
    GTEST_SKIP() << why;
  const e2e::SourceDisk &source = BootableGpt();
  E2E_NEED(source);
  maintest::MachineSpec spec = maintest::MachineSpec::Of("main_deadcopy_boot", source);
  spec.targetMib = source.sizeMib + 64;
  maintest::TestMachine m(spec);
  E2E_NEED(m);
  std::string output;
  ASSERT_EQ(m.Run("DuploraWin", {"/DEADCOPY", "/COPY", "/S:0", "/D:1"}, &output), 0u)
      << output << m.Texts();
  m.ExpectSourceUnchanged();
  parttest::ExpectSgdiskClean(m.Image(1));
  // Every volume where it lies on the source, clean by its own file system's check.
  for (size_t p = 0; p < source.parts.size(); ++p) {
    const e2e::Content kind = source.parts[p].content;
    if (kind != e2e::Content::Fat32 && kind != e2e::Content::Ntfs)
      continue;
    EXPECT_EQ(e2e::CheckVolume(m.Image(1), source.placed[p].offset, source.placed[p].length, kind),
              "")
        << source.parts[p].label;
  }
  const std::string serial = boote2e::UefiSerial(m.Image(1), m.dir());
  EXPECT_NE(serial.find("DUPLORA-SOURCE-ESP (hd0"), std::string::npos) << serial;
}

} // namespace
