// Tests of the routines no command invokes: the further drivers and services, and the virtual
// drive helpers.
#include <gtest/gtest.h>

#include "platform/registry.h"
#include "platform/services.h"
#include "setup/kmodplacer/driver_setup.h"
#include "setup/kmodplacer/image_drive_helpers.h"
#include "setup/kmodplacer/tests/kmod_machine.h"
#include "testing/disk_image.h"
#include "testing/gtest_helpers.h"

namespace fs = std::filesystem;
namespace svc = plat::services;
using fixture::KmodMachine;
using plat::registry::Key;
using plat::registry::Root;
using List = std::vector<std::string>;

namespace {

// Exercises the driver and service routines that no command reaches, and the helpers for a virtual
// drive. The driver test is one long sequence on one machine: installations build up the class
// lists and service values, and the removals at the end start from exactly that state, so its
// steps cannot be reordered. The helper test writes its own machine with one disk image and two
// lettered volumes before it asks for letters, signatures and paths.
constexpr int64_t kDelivered = 1'700'000'000;

Key ServiceKey(const std::string &name) {
  auto key = Key::open(Root::LocalMachine, std::string(svc::kServicesKey) + "\\" + name);
  EXPECT_TRUE(key.ok()) << name;
  return *key;
}

TEST(ExtraDrivers, PlacesAndValuesOfTheFurtherDrivers) {
  KmodMachine m("extra_drivers");
  for (const char *file :
       {"zelklog.sys", "DiffLedger.sys", "ZelkPlugWait.sys", "pfc.sys", "DiscMap.ocx"})
    m.deliver(file, fixture::driver_file(std::nullopt), kDelivered);
  m.set_list(DeviceClass::Disk, List{"PartMgr"});
  CDriverSetup setup;

  // Without ShadowBlk the recorder goes first; the log filter always last.
  ASSERT_TRUE(setup.InstallDiffLedger());
  ASSERT_TRUE(setup.InstallZelkLog(2048));
  EXPECT_EQ(m.list(DeviceClass::Disk), (List{"DiffLedger", "PartMgr", "zelklog"}));
  EXPECT_EQ(ServiceKey("zelklog").get_dword("LogSectors").value_or(0), 2048u);
  EXPECT_TRUE(setup.IsZelkLogInDiskClass());
  EXPECT_TRUE(setup.IsDiffLedgerInDiskClass());
  // The recorder is removed first so that the next installation has to find its place anew in a
  // list that now holds ShadowBlk.
  ASSERT_TRUE(setup.UninstallDiffLedger());
  m.set_list(DeviceClass::Disk, List{"MachDrv", "ShadowBlk", "PartMgr"});
  ASSERT_TRUE(setup.InstallDiffLedger());
  // With ShadowBlk present the recorder goes directly behind it instead of to the front, and the
  // entries around it keep their order.
  EXPECT_EQ(m.list(DeviceClass::Disk), (List{"MachDrv", "ShadowBlk", "DiffLedger", "PartMgr"}));

  ASSERT_TRUE(setup.InstallPlugWait(30, 1));
  Key plugWait = ServiceKey("ZelkPlugWait");
  EXPECT_EQ(plugWait.get_dword("delay").value_or(0), 30u);
  EXPECT_EQ(plugWait.get_dword("Watch").value_or(0), 1u);
  EXPECT_EQ(plugWait.get_string("DisplayName").value_or(""), "ZelkPlugWait Module");

  // The class key is created beforehand so that the filter has a place for its LowerFilters list.
  ASSERT_TRUE(Key::create(Root::LocalMachine, kCdRomClassKey).ok());
  ASSERT_TRUE(setup.InstallPfc());
  Key pfc = ServiceKey("pfc");
  EXPECT_EQ(pfc.get_dword("Start").value_or(0), svc::kDemandStart);
  EXPECT_EQ(pfc.get_string("Group").value_or(""), "filter");
  auto cdrom = Key::open(Root::LocalMachine, kCdRomClassKey);
  ASSERT_TRUE(cdrom.ok());
  EXPECT_EQ(cdrom->get_multi_string("LowerFilters").value_or(List{}), List{"pfc"});
  // The control goes to System32 itself, not to the drivers folder below it.
  EXPECT_TRUE(fs::exists(m.dir() / "sysroot/Windows/System32/DiscMap.ocx"));
  ASSERT_TRUE(setup.SetCdromStartValues(1, 2, 0));
  // The third argument, 0, ends up in pfc's start value. The default of 9 keeps a missing value
  // from passing as that 0.
  EXPECT_EQ(ServiceKey("pfc").get_dword("Start").value_or(9), 0u);
  // Setting a start value must not create a key for a service the machine does not have.
  EXPECT_FALSE(Key::open(Root::LocalMachine, std::string(svc::kServicesKey) + "\\Cdrom").ok());

  ASSERT_TRUE(setup.UninstallPfc());
  ASSERT_TRUE(setup.UninstallPlugWait());
  // The disk list was rewritten above without zelklog, so this removal has to succeed with no
  // entry to take out.
  ASSERT_TRUE(setup.UninstallZelkLog());
  // The default {"x"} tells a missing value from an empty list: the value has to remain, with no
  // entries.
  EXPECT_EQ(cdrom->get_multi_string("LowerFilters").value_or(List{"x"}), List{});
  EXPECT_FALSE(fs::exists(m.drivers_dir() / "ZelkPlugWait.sys"));
  EXPECT_EQ(m.list(DeviceClass::Disk), (List{"MachDrv", "ShadowBlk", "DiffLedger", "PartMgr"}));
}

TEST(ExtraDrivers, BootRecoveryServiceRegistersOnceAndGoes) {
  KmodMachine m("boot_recovery");
  CDriverSetup setup;
  ASSERT_TRUE(setup.InstallBootRecoveryService("BootRecovery.exe"));
  EXPECT_EQ(ServiceKey(std::string(kBootRecoveryServiceName)).get_string("ImagePath").value_or(""),
            "\"" + (m.program_dir() / "BootRecovery.exe").string() + "\"");
  // A second registration succeeds but changes nothing; the next check shows that the path of the
  // first one was not replaced.
  EXPECT_TRUE(setup.InstallBootRecoveryService("Other.exe"));
  EXPECT_NE(ServiceKey(std::string(kBootRecoveryServiceName)).get_string("ImagePath").value_or(""),
            "\"" + (m.program_dir() / "Other.exe").string() + "\"");
  EXPECT_TRUE(setup.UninstallBootRecoveryService());
  // Removing a service that is already gone counts as success.
  EXPECT_TRUE(setup.UninstallBootRecoveryService());
  EXPECT_FALSE(Key::open(Root::LocalMachine, std::string(svc::kServicesKey) + "\\" +
                                                 std::string(kBootRecoveryServiceName))
                   .ok());
}

TEST(ImageDriveHelpers, ImagePathLettersFileSystemsAndSignatures) {
  const fs::path dir = fixture::fresh_dir("kmod_image_helpers");
  fixture::DiskImageSpec spec;
  spec.style = fixture::TableStyle::Mbr;
  spec.size_mib = 8;
  // The disk carries the first candidate as its own signature, which forces the search below to
  // move on to another.
  spec.mbr_signature = kFirstDiskSignature;
  fixture::PartitionSpec partition;
  partition.size_mib = 4;
  partition.type = "07";
  spec.partitions.push_back(partition);
  DUPLORA_ASSERT_FIXTURE(fixture::make_disk_image(dir / "disk0.img", spec));
  fs::create_directories(dir / "sysroot/Windows/System32");
  plat::Machine machine;
  machine.time_scale = 0;
  machine.disks.push_back(
      fixture::machine_disk(dir / "disk0.img", "Disk", "S0", plat::BusType::Sata));
  for (char letter : {'C', 'E'}) {
    plat::VolumeSpec volume;
    volume.letter = letter;
    volume.folder = dir / "sysroot";
    machine.volumes.push_back(volume);
  }
  ASSERT_TRUE(fixture::write_machine_folder(dir, machine).ok());
  fixture::OnMachine on(dir);

  // C and E are taken, so D shows that the search fills the gap and does not continue behind the
  // last letter. A and B are not offered although no volume here uses them.
  EXPECT_EQ(FindFreeDriveLetter(), 'D');
  EXPECT_EQ(GetFileSystemKind('C'), 5);
  // No volume has the letter Q, and that gives 0 rather than an error.
  EXPECT_EQ(GetFileSystemKind('Q'), 0);
  // The first candidate is taken by disk 0.
  const uint32_t signature = FindUnusedDiskSignature();
  EXPECT_NE(signature, kFirstDiskSignature);
  EXPECT_NE(signature, 0u);
  // A folder is no volume that requests reach.
  EXPECT_FALSE(IsSystemVolumeRequestAnswered());

  struct Case {
    const char *path;
    const char *stored;
  };
  for (const Case &c :
       {Case{"D:\\images\\boot.img", "\\??\\D:\\images\\boot.img"},
        Case{"\\\\server\\share\\boot.img", "\\DosDevices\\UNC\\server\\share\\boot.img"}}) {
    ASSERT_TRUE(SetFileDiskImagePath(c.path));
    auto key = Key::open(Root::LocalMachine, kFileDiskParametersKey);
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(key->get_string("FileName").value_or(""), c.stored);
  }
}

} // namespace
