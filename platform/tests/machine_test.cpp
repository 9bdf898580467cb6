// Tests of machine.json loading: accepted layouts and the errors that name file and key.
#include "platform/machine.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/host_places.h"
#include "testing/disk_image.h"

namespace fs = std::filesystem;

namespace {

// Makes a fresh folder with machine.json holding the given text and a d0.img of a single zero
// byte, so descriptions can name an image that exists. Both streams are temporaries, closed at the
// end of their statements, so the files are complete on disk before a caller loads the folder.
fs::path machine_with(const std::string &name, const std::string &json_text) {
  fs::path dir = fixture::fresh_dir("machine_" + name);
  std::ofstream(dir / "machine.json") << json_text;
  std::ofstream(dir / "d0.img").put('\0');
  return dir;
}

TEST(MachineTest, FullDescriptionLoads) {
  fs::path dir = machine_with("full", R"({
    "firmware": "bios", "windows_version": "6.1.7601", "service_pack": 1, "pe": true,
    "time_scale": 0, "system_disk": 0, "available_memory": 3221225472,
    "disks": [{"image": "d0.img", "sector_size": 4096, "model": "Test SSD", "serial": "S1",
               "firmware_revision": "FW1", "bus": "NVMe", "ssd": true, "usb_vendor_id": 1234,
               "faults": [{"op": "write", "first_lba": 10, "last_lba": 12, "error": 1117}]}],
    "volumes": [{"letter": "c", "disk": 0, "partition": 2}, {"letter": "X", "folder": "sys"}]
  })");
  auto m = plat::load_machine(dir);
  // ASSERT leaves the test on failure, so the dereferences of m below run only on a loaded
  // machine.
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->firmware, plat::Firmware::Bios);
  EXPECT_EQ(m->windows_major(), 6);
  EXPECT_EQ(m->windows_minor(), 1);
  EXPECT_EQ(m->windows_build(), 7601);
  EXPECT_TRUE(m->pe);
  EXPECT_EQ(m->time_scale, 0.0);
  // 3221225472 is 3 * 2^30, above the signed 32-bit maximum of 2147483647, so a value squeezed
  // through an int would show up here.
  EXPECT_EQ(m->available_memory, 3221225472u);
  ASSERT_EQ(m->disks.size(), 1u);
  const auto &d = m->disks[0];
  EXPECT_EQ(d.sector_size, 4096u);
  // The JSON gives no physical sector size; the expected value equals the sector_size of 4096.
  EXPECT_EQ(d.physical_sector_size, 4096u);
  EXPECT_EQ(d.bus, plat::BusType::Nvme);
  // Pins the number behind the enumerator: reordering the enum would still pass the comparison
  // above but fail this one.
  EXPECT_EQ(static_cast<uint32_t>(d.bus), 17u);
  EXPECT_EQ(d.path, fs::weakly_canonical(dir / "d0.img"));
  ASSERT_EQ(d.faults.size(), 1u);
  EXPECT_EQ(d.faults[0].op, plat::Fault::Op::Write);
  EXPECT_EQ(d.faults[0].last_lba, 12u);
  EXPECT_EQ(d.faults[0].error, 1117u);
  ASSERT_EQ(m->volumes.size(), 2u);
  // Written as "c" in the JSON: letters are stored in upper case.
  EXPECT_EQ(m->volumes[0].letter, 'C');
  EXPECT_EQ(m->volumes[0].partition, 2);
  // The folder "sys" is never created here. weakly_canonical accepts a missing tail, and it
  // resolves links in the part that exists, so both sides compare in the same form.
  EXPECT_EQ(m->volumes[1].folder, fs::weakly_canonical(dir / "sys"));
}

TEST(MachineTest, HardwareKeyDescribesDeviceTree) {
  // An empty object is a valid description, and the absent hardware key must leave the optional
  // unset rather than give an empty device tree.
  fs::path none = machine_with("hw_none", "{}");
  auto plain = plat::load_machine(none);
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  EXPECT_FALSE(plain->hardware.has_value());

  // The raw string hands the doubled backslashes to the JSON parser, which halves them. The second
  // device spells its parent in lower case, so the load succeeds only if instance ids are matched
  // without regard to case.
  fs::path dir = machine_with("hw", R"({
    "disks": [{"image": "d0.img"}],
    "hardware": {
      "processors": ["CPU A", "CPU B"],
      "devices": [
        {"id": "PCI\\VEN_8086&DEV_2922\\3&1&0&FA", "controller": "ide",
         "hardware_ids": ["PCI\\VEN_8086&DEV_2922&REV_02", "PCI\\VEN_8086&DEV_2922"]},
        {"id": "IDE\\DiskX\\1", "parent": "pci\\ven_8086&dev_2922\\3&1&0&fa", "disk": 0,
         "description": "Disk drive"}]}
  })");
  auto m = plat::load_machine(dir);
  ASSERT_TRUE(m.ok()) << m.error().text();
  ASSERT_TRUE(m->hardware.has_value());
  EXPECT_EQ(m->hardware->processors, (std::vector<std::string>{"CPU A", "CPU B"}));
  ASSERT_EQ(m->hardware->devices.size(), 2u);
  const auto &ide = m->hardware->devices[0];
  // The id keeps the case it was written in, although parents match it in any case.
  EXPECT_EQ(ide.instance_id, "PCI\\VEN_8086&DEV_2922\\3&1&0&FA");
  EXPECT_EQ(ide.controller, "ide");
  EXPECT_EQ(ide.hardware_ids.size(), 2u);
  EXPECT_FALSE(ide.disk.has_value());
  const auto &disk = m->hardware->devices[1];
  // An empty optional never equals 0, so this passes only when the disk is set and is disk 0; the
  // controller above has none.
  EXPECT_EQ(disk.disk, 0);
  EXPECT_EQ(disk.description, "Disk drive");
}

// Every malformed description is refused with the file and the key in the message.
TEST(MachineTest, MalformedDescriptionsNameFileAndKey) {
  struct Case {
    const char *json;
    // Text the message must contain: the path of the offending key with zero-based indexes, or the
    // wording when the whole document is wrong. When two values conflict, the later one is named:
    // first_lba 5 with last_lba 2 blames last_lba, and letters "C" and "c" blame volumes[1]. A
    // volume with neither folder nor disk is named as a whole.
    const char *key;
  } cases[] = {
      {R"({"disks": [{"image": "d0.img", "colour": "red"}]})", "disks[0].colour"},
      {R"({"frimware": "uefi"})", "frimware"},
      {R"({"disks": [{"model": "x"}]})", "disks[0].image"},
      {R"({"disks": [{"image": "../outside.img"}]})", "disks[0].image"},
      {R"({"disks": [{"image": "/dev/sda"}]})", "disks[0].image"},
      {R"({"disks": [{"image": "d0.img", "sector_size": 520}]})", "disks[0].sector_size"},
      {R"({"disks": [{"image": "d0.img", "bus": "pci"}]})", "disks[0].bus"},
      {R"({"disks": [{"image": "d0.img", "ata_identify": "00ff"}]})", "disks[0].ata_identify"},
      {R"({"disks": [{"image": "d0.img", "faults": [{"op": "erase"}]}]})", "disks[0].faults[0].op"},
      {R"({"disks": [{"image": "d0.img", "faults": [{"first_lba": 5, "last_lba": 2}]}]})",
       "disks[0].faults[0].last_lba"},
      {R"({"system_disk": 3})", "system_disk"},
      {R"({"time_scale": -1})", "time_scale"},
      {R"({"pe": "yes"})", "pe"},
      {R"({"available_memory": -1})", "available_memory"},
      {R"({"volumes": [{"letter": "CD", "folder": "x"}]})", "volumes[0].letter"},
      {R"({"volumes": [{"letter": "C"}]})", "volumes[0]"},
      {R"({"volumes": [{"letter": "C", "disk": 4, "partition": 1}]})", "volumes[0].disk"},
      {R"({"volumes": [{"letter": "C", "folder": "a"}, {"letter": "c", "folder": "b"}]})",
       "volumes[1].letter"},
      {R"({"hardware": {"devices": [{"id": "PCI\\VEN_1"}]}})", "hardware.devices[0].id"},
      {R"({"hardware": {"devices": [{"id": "A\\B\\C"}, {"id": "a\\b\\c"}]}})",
       "hardware.devices[1].id"},
      {R"({"hardware": {"devices": [{"id": "A\\B\\C", "parent": "X\\Y\\Z"}]}})",
       "hardware.devices[0].parent"},
      {R"({"hardware": {"devices": [{"id": "A\\B\\C", "controller": "sata"}]}})",
       "hardware.devices[0].controller"},
      {R"({"hardware": {"devices": [{"id": "A\\B\\C", "disk": 0}]}})", "hardware.devices[0].disk"},
      {R"({"hardware": {"processors": "Intel"}})", "hardware.processors"},
      {R"([1, 2])", "must be an object"},
      {R"({"disks": )", "not valid JSON"},
  };
  // Numbers the folders bad0, bad1 and so on, so the path looked for in each message belongs to
  // that case alone.
  int i = 0;
  for (const auto &c : cases) {
    fs::path dir = machine_with("bad" + std::to_string(i++), c.json);
    auto m = plat::load_machine(dir);
    ASSERT_FALSE(m.ok()) << c.json;
    EXPECT_EQ(m.error().code, plat::kInvalidData) << c.json;
    EXPECT_NE(m.error().what.find((dir / "machine.json").string()), std::string::npos)
        << m.error().what;
    EXPECT_NE(m.error().what.find(c.key), std::string::npos) << m.error().what;
  }
}

TEST(MachineTest, MissingFolderOrFileIsAClearError) {
  auto a = plat::load_machine("/nonexistent/duplora-machine");
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().code, plat::kPathNotFound);
  // Made directly rather than with machine_with, which would write the machine.json that has to be
  // absent. An existing folder without the file gives a different code from a missing folder.
  fs::path empty = fixture::fresh_dir("machine_empty");
  auto b = plat::load_machine(empty);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().code, plat::kFileNotFound);
  EXPECT_NE(b.error().what.find("machine.json"), std::string::npos);
}

TEST(MachineTest, CurrentMachineFollowsEnvironmentAndReportsErrorsEachTime) {
  fs::path good = machine_with("env_good", R"({"time_scale": 0.5})");
  fs::path broken = machine_with("env_bad", R"({"bogus": 1})");
  setenv("DUPLORA_MACHINE", broken.c_str(), 1);
  plat::reset_machine();
  // The second pass has no reset before it: a failed load must be reported again, with the last
  // error set again, not only on the first call.
  for (int i = 0; i < 2; ++i) {
    auto m = plat::current_machine();
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(plat::last_error(), plat::kInvalidData);
  }
  setenv("DUPLORA_MACHINE", good.c_str(), 1);
  plat::reset_machine();
  auto m = plat::current_machine();
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ((*m)->time_scale, 0.5);
  EXPECT_EQ((*m)->run_dir(), good / "run");
  // machine_with makes no "run" folder, so it has to come from the code under test.
  EXPECT_TRUE(fs::is_directory(good / "run"));
  // The environment is shared by the whole process; clearing the variable and dropping the machine
  // keeps this folder out of later tests.
  unsetenv("DUPLORA_MACHINE");
  plat::reset_machine();
}

// Under the test guard (every test program runs under it) the host machine is refused unless
// DUPLORA_HOST_DISKS lists loop devices, or "none"; the host's places then lie in the guard's
// folder, never in the build machine's /var or /run.
TEST(MachineTest, TheTestGuardKeepsTheHostsDisksOut) {
  ASSERT_TRUE(plat::host::guarded()) << "the shared test main sets the guard";
  // Read after the assertion above, because a path cannot be built from the null that getenv gives
  // for an unset variable. The path holds its own copy, so the setenv calls below do not disturb
  // it.
  const fs::path guard = std::getenv(plat::host::kGuardEnv);
  // With neither a machine folder nor a disk list, current_machine turns to the host machine,
  // which the guard refuses.
  unsetenv("DUPLORA_MACHINE");
  unsetenv(plat::host::kDisksEnv);
  plat::reset_machine();
  auto refused = plat::current_machine();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, plat::kAccessDenied);
  EXPECT_NE(refused.error().text().find("DUPLORA_HOST_DISKS"), std::string::npos);

  struct Case {
    const char *list;
    uint32_t code; // 0: admitted
  };
  // A name must be /dev/loop followed by digits and nothing else, and one bad entry refuses the
  // whole list, as in "/dev/loop0,/dev/sda". "/dev/loop987654" is well formed and fails only
  // because no such device is there, hence the other code.
  const Case cases[] = {
      {"", plat::kAccessDenied},
      {"/dev/sda", plat::kAccessDenied},
      {"/dev/nvme0n1", plat::kAccessDenied},
      {"/dev/loop", plat::kAccessDenied},
      {"/dev/loop1x", plat::kAccessDenied},
      {"/dev/loop0,/dev/sda", plat::kAccessDenied},
      {"loop0", plat::kAccessDenied},
      {",", plat::kAccessDenied},
      {"/dev/loop987654", plat::kFileNotFound},
      {"none", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.list);
    setenv(plat::host::kDisksEnv, c.list, 1);
    // Loads directly, without a reset between rows, so each row is judged by the list just set.
    auto m = plat::load_host_machine();
    if (c.code != 0) {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.error().code, c.code) << m.error().text();
      // A refused row has no machine to inspect; only "none" reaches the checks below.
      continue;
    }
    ASSERT_TRUE(m.ok()) << m.error().text();
    EXPECT_TRUE(m->is_host);
    EXPECT_TRUE(m->disks.empty());
    EXPECT_EQ(m->root, guard / "lib");
    EXPECT_EQ(m->run_dir(), guard / "run");
    EXPECT_EQ(plat::host::log_dir(), guard / "log");
    EXPECT_EQ(plat::host::temp_dir(), guard / "tmp");
  }
  unsetenv(plat::host::kDisksEnv);
  plat::reset_machine();
}

// A change of the host's allow-list is a change of machine without a reset, as a change of
// DUPLORA_MACHINE is: a shared library's own copy of this layer, which the test's reset never
// reaches, follows the disks its caller now admits instead of keeping the first list's.
TEST(MachineTest, AChangedAllowListIsAnotherMachineWithoutAReset) {
  unsetenv("DUPLORA_MACHINE");
  setenv(plat::host::kDisksEnv, "none", 1);
  plat::reset_machine();
  auto none = plat::current_machine();
  ASSERT_TRUE(none.ok()) << none.error().text();
  EXPECT_TRUE((*none)->disks.empty());
  setenv(plat::host::kDisksEnv, "/dev/loop987654", 1);
  // The missing device makes the outcome telling: kFileNotFound can come only from the new list,
  // since the first one loaded.
  auto missing = plat::current_machine();
  ASSERT_FALSE(missing.ok()) << "the machine of the first list was kept";
  EXPECT_EQ(missing.error().code, plat::kFileNotFound);
  setenv(plat::host::kDisksEnv, "none", 1);
  // Going back to the first list must succeed, so the failure in between is not kept either.
  auto again = plat::current_machine();
  ASSERT_TRUE(again.ok()) << again.error().text();
  unsetenv(plat::host::kDisksEnv);
  plat::reset_machine();
}

} // namespace
