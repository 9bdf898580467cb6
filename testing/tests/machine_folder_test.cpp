// machine.json from the writer, as plat::load_machine reads it back.
#include "testing/machine_folder.h"

#include <gtest/gtest.h>

#include "testing/disk_image.h"

namespace {
namespace fs = std::filesystem;

// Fills in a plat::Machine by hand, writes it to a folder, loads it back and compares the fields,
// then checks that machines pointing outside their folder or using a bad letter are refused. In
// the round trip the images and the sysroot folder must exist on disk, because the paths are
// compared through fs::canonical, which fails on a missing path. The refusals are tested on
// machine_json, which gives the text or an error.
TEST(MachineFolder, LoadMachineReadsBackWhatWasWritten) {
  fs::path dir = fixture::fresh_dir("machine_roundtrip");
  fixture::DiskImageSpec empty;
  empty.style = fixture::TableStyle::None;
  empty.size_mib = 8;
  ASSERT_TRUE(fixture::make_disk_image(dir / "disk0.img", empty).ok());
  // The same spec is used again with only the sector size changed, to match the 4096 given to the
  // second machine_disk below.
  empty.sector_size = 4096;
  ASSERT_TRUE(fixture::make_disk_image(dir / "disks" / "usb.img", empty).ok());
  fs::create_directories(dir / "sysroot");

  plat::Machine m;
  m.firmware = plat::Firmware::Bios;
  m.windows_version = "6.1.7601";
  m.service_pack = 1;
  m.pe = true;
  m.time_scale = 0;
  m.system_disk = 0;
  m.disks.push_back(
      fixture::machine_disk(dir / "disk0.img", "Fixture SSD", "FX-0001", plat::BusType::Nvme));
  m.disks[0].ssd = true;
  m.disks[0].physical_sector_size = 4096;
  m.disks[0].faults.push_back({plat::Fault::Op::Write, 100, 110, plat::kWriteFault});
  // Only the last of the 512 bytes is set, so a block cut short or shifted on the way would not
  // compare equal.
  m.disks[0].ata_identify.assign(512, 0);
  m.disks[0].ata_identify[511] = 0xA5;
  // This image is named relative to the machine folder and the first one by its full path; both
  // forms must load as the right file.
  m.disks.push_back(
      fixture::machine_disk("disks/usb.img", "Stick", "S-2", plat::BusType::Usb, 4096));
  m.disks[1].removable = true;
  m.disks[1].usb_vendor_id = 0x0781;
  // The lower-case letter is deliberate: it must come back as 'C'.
  m.volumes.push_back({'c', 0, 2, {}});
  // A volume backed by a folder has no disk number, so the disk is nullopt and the folder is given
  // instead.
  m.volumes.push_back({'X', std::nullopt, 0, dir / "sysroot"});
  ASSERT_TRUE(fixture::write_machine_folder(dir, m).ok());

  auto loaded = plat::load_machine(dir);
  // The result is dereferenced below, which needs a successful load, so a failure has to end the
  // test here.
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  const plat::Machine &l = *loaded;
  EXPECT_EQ(l.firmware, plat::Firmware::Bios);
  EXPECT_EQ(l.windows_version, "6.1.7601");
  EXPECT_EQ(l.service_pack, 1);
  EXPECT_TRUE(l.pe);
  EXPECT_EQ(l.time_scale, 0.0);
  EXPECT_EQ(l.system_disk, 0);
  ASSERT_EQ(l.disks.size(), 2u);
  EXPECT_EQ(fs::canonical(l.disks[0].path), fs::canonical(dir / "disk0.img"));
  EXPECT_EQ(fs::canonical(l.disks[1].path), fs::canonical(dir / "disks" / "usb.img"));
  EXPECT_EQ(l.disks[0].model, "Fixture SSD");
  EXPECT_EQ(l.disks[0].bus, plat::BusType::Nvme);
  EXPECT_TRUE(l.disks[0].ssd);
  EXPECT_EQ(l.disks[0].physical_sector_size, 4096u);
  ASSERT_EQ(l.disks[0].faults.size(), 1u);
  EXPECT_EQ(l.disks[0].faults[0].op, plat::Fault::Op::Write);
  EXPECT_EQ(l.disks[0].faults[0].last_lba, 110u);
  EXPECT_EQ(l.disks[0].faults[0].error, plat::kWriteFault);
  EXPECT_EQ(l.disks[0].ata_identify, m.disks[0].ata_identify);
  EXPECT_EQ(l.disks[1].sector_size, 4096u);
  EXPECT_EQ(l.disks[1].bus, plat::BusType::Usb);
  EXPECT_TRUE(l.disks[1].removable);
  EXPECT_EQ(l.disks[1].usb_vendor_id, 0x0781);
  ASSERT_EQ(l.volumes.size(), 2u);
  EXPECT_EQ(l.volumes[0].letter, 'C');
  EXPECT_EQ(l.volumes[0].disk, 0);
  EXPECT_EQ(l.volumes[0].partition, 2);
  EXPECT_EQ(l.volumes[1].letter, 'X');
  EXPECT_EQ(fs::canonical(l.volumes[1].folder), fs::canonical(dir / "sysroot"));
}

TEST(MachineFolder, RefusesWhatWouldLeaveTheFolder) {
  fs::path dir = fixture::fresh_dir("machine_refused");
  struct Case {
    const char *what;
    plat::Machine machine;
  };
  std::vector<Case> cases(4);
  cases[0].what = "image outside";
  cases[0].machine.disks.push_back(
      fixture::machine_disk(dir.parent_path() / "elsewhere.img", "m", "s", plat::BusType::Sata));
  // A relative path is no proof of staying inside: ".." leads to the same place as the absolute
  // path in the case before.
  cases[1].what = "image climbing out";
  cases[1].machine.disks.push_back(
      fixture::machine_disk("../elsewhere.img", "m", "s", plat::BusType::Sata));
  cases[2].what = "bad letter";
  cases[2].machine.volumes.push_back({'1', 0, 1, {}});
  cases[3].what = "folder outside";
  cases[3].machine.volumes.push_back({'D', std::nullopt, 0, "/etc"});
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto text = fixture::machine_json(dir, c.machine);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().code, plat::kInvalidParameter);
  }
}

} // namespace
