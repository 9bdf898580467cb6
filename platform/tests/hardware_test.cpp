// Tests of the present-device list: host sysfs, machine.json's "hardware" key, WMI classes.
#include "platform/hardware.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/disk_image.h"

namespace fs = std::filesystem;
using plat::hardware::Inventory;
using plat::hardware::wmi_instances;

namespace {

// Makes the missing parent folders first, since an ofstream can't create them, and ends the text
// with a newline as sysfs attributes do.
void put(const fs::path &p, const std::string &text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text << "\n";
}

// A PCI function folder as sysfs shows it; `bound` adds the driver link.
void pci_function(const fs::path &sys, const std::string &addr, const char *ven, const char *dev,
                  const char *cls, bool bound) {
  // As in sysfs, the real folder sits under devices/ and bus/pci/devices only links to it. The
  // links store this path as given, so `sys` must be absolute or they would dangle.
  fs::path real = sys / "devices/pci0000:00" / addr;
  put(real / "vendor", ven);
  put(real / "device", dev);
  put(real / "subsystem_vendor", "0x1458");
  put(real / "subsystem_device", "0xb005");
  put(real / "revision", "0x02");
  put(real / "class", cls);
  if (bound) {
    // Bound functions share this one driver folder; creating it again does nothing.
    fs::create_directories(sys / "bus/pci/drivers/x");
    fs::create_directory_symlink(sys / "bus/pci/drivers/x", real / "driver");
  }
  fs::create_directories(sys / "bus/pci/devices");
  // Creating a link that already exists throws, so an address can be used only once per tree.
  fs::create_directory_symlink(real, sys / "bus/pci/devices" / addr);
}

TEST(HardwareTest, HostInventoryFromSysfs) {
  fs::path sys = fixture::fresh_dir("hardware_sysfs");
  // The functions are added out of address order, so the indices checked below hold only if the
  // reader sorts them.
  pci_function(sys, "0000:00:1f.2", "0x8086", "0x2922", "0x010601", true);
  pci_function(sys, "0000:02:00.0", "0x1969", "0x1026", "0x020000", false);
  pci_function(sys, "0000:00:14.0", "0x8086", "0xa12f", "0x0c0330", true);
  pci_function(sys, "0000:03:00.0", "0x10de", "0x1c82", "0x030000", false);
  // The disk's real path runs through the folder of function 0000:00:1f.2, which is what ties it
  // to that controller as its parent.
  fs::path block = sys / "devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sda";
  fs::create_directories(block);
  fs::create_directories(sys / "block");
  fs::create_directory_symlink(block, sys / "block/sda");
  put(sys / "cpuinfo", "processor\t: 0\nmodel name\t: AMD Ryzen 5\nprocessor\t: 1\n"
                       "model name\t: AMD Ryzen 7\n");

  plat::DiskSpec sda;
  sda.path = "/dev/sda";
  sda.is_block_device = true;
  sda.bus = plat::BusType::Sata;
  sda.model = "Samsung SSD 860";
  Inventory inv = plat::hardware::read_host_inventory(sys, sys / "cpuinfo", {sda});

  EXPECT_EQ(inv.processors, (std::vector<std::string>{"AMD Ryzen 5", "AMD Ryzen 7"}));
  // Four PCI functions and then the one disk.
  ASSERT_EQ(inv.devices.size(), 5u);
  EXPECT_EQ(inv.devices[0].controller, "usb"); // sorted by address: 0000:00:14.0 first
  const auto &sata = inv.devices[1];
  // SUBSYS puts the subsystem device before the vendor: 0xb005 and 0x1458 give B0051458. The tail
  // 0000&00&1F&2 spells the address 0000:00:1f.2.
  EXPECT_EQ(sata.instance_id, "PCI\\VEN_8086&DEV_2922&SUBSYS_B0051458&REV_02\\3&0000&00&1F&2");
  // The ids run from most to least specific: first the revision is dropped, then the subsystem
  // gives way to the class, whose last byte goes too (010601 to 0106).
  EXPECT_EQ(sata.hardware_ids,
            (std::vector<std::string>{"PCI\\VEN_8086&DEV_2922&SUBSYS_B0051458&REV_02",
                                      "PCI\\VEN_8086&DEV_2922&SUBSYS_B0051458",
                                      "PCI\\VEN_8086&DEV_2922&CC_010601",
                                      "PCI\\VEN_8086&DEV_2922&CC_0106"}));
  EXPECT_EQ(sata.controller, "ide");
  EXPECT_EQ(sata.description, "");
  // This function has no driver link and its class starts with 02, a network controller; the
  // unbound display function after it gets no description.
  EXPECT_EQ(inv.devices[2].description, "Ethernet Controller");
  EXPECT_EQ(inv.devices[3].controller, "");
  EXPECT_EQ(inv.devices[3].description, ""); // not a network function
  const auto &disk = inv.devices[4];
  // Spaces in the model become underscores within the id.
  EXPECT_EQ(disk.instance_id, "IDE\\DISK&PROD_Samsung_SSD_860\\0");
  EXPECT_EQ(disk.parent, sata.instance_id);
  EXPECT_EQ(disk.disk, 0);

  // The class name is lower case here and mixed case in the other tests: lookup ignores case.
  auto drives = wmi_instances(inv, "win32_diskdrive");
  ASSERT_TRUE(drives.ok());
  ASSERT_EQ(drives->size(), 1u);
  EXPECT_EQ((*drives)[0].get("InterfaceType"), "IDE");
  EXPECT_EQ((*drives)[0].get("PNPDeviceID"), disk.instance_id);
}

TEST(HardwareTest, MissingSysfsGivesAnEmptyListNotAnError) {
  fs::path none = fixture::fresh_dir("hardware_nosys");
  // Neither path has been created, so both the device walk and the processor read meet missing
  // input.
  Inventory inv = plat::hardware::read_host_inventory(none / "sys", none / "cpuinfo", {});
  EXPECT_TRUE(inv.devices.empty());
  EXPECT_TRUE(inv.processors.empty());
}

// An IDE disk hangs on a channel, the channel on the PCI controller: each association names
// the nearest controller above the device.
TEST(HardwareTest, ControllerAssociationsAndObjectPaths) {
  Inventory inv;
  // A device's disk number indexes this list: disk 0 is SATA, disk 1 is USB.
  inv.disk_buses = {plat::BusType::Sata, plat::BusType::Usb};
  // The fourth value in a row is the parent's instance id, the fifth the controller kind and the
  // last the disk number. The USB hub has no controller kind, so a search upward must pass through
  // it.
  inv.devices = {
      {"PCI\\VEN_8086&DEV_2922\\3&1&0&FA", {}, "", "", "ide", {}},
      {"PCIIDE\\IDECHANNEL\\4&1&0&0", {}, "", "PCI\\VEN_8086&DEV_2922\\3&1&0&FA", "ide", {}},
      {"IDE\\DISKX\\5&0", {}, "", "PCIIDE\\IDECHANNEL\\4&1&0&0", "", 0},
      {"PCI\\VEN_8086&DEV_A12F\\3&1&0&A0", {}, "", "", "usb", {}},
      {"USB\\ROOT_HUB30\\4&2", {}, "", "PCI\\VEN_8086&DEV_A12F\\3&1&0&A0", "", {}},
      {"USBSTOR\\DISK&VEN_X\\7", {}, "", "USB\\ROOT_HUB30\\4&2", "", 1},
  };
  auto ide = wmi_instances(inv, "Win32_IDEControllerDevice");
  ASSERT_TRUE(ide.ok());
  // The channel pairs with the PCI controller and the disk with the channel. The PCI controller
  // has no parent, so it adds no pair.
  ASSERT_EQ(ide->size(), 2u);
  // Inside the quoted DeviceID each backslash of the instance id is doubled, while those of the
  // leading path stay single; the C++ literal doubles them all once more.
  EXPECT_EQ((*ide)[0].get("Antecedent"), "\\\\LOCALHOST\\ROOT\\CIMV2:Win32_IDEController.DeviceID="
                                         "\"PCI\\\\VEN_8086&DEV_2922\\\\3&1&0&FA\"");
  EXPECT_EQ((*ide)[0].get("Dependent"), "\\\\LOCALHOST\\ROOT\\CIMV2:Win32_PnPEntity.DeviceID="
                                        "\"PCIIDE\\\\IDECHANNEL\\\\4&1&0&0\"");
  EXPECT_NE((*ide)[1].get("Dependent")->find("IDE\\\\DISKX"), std::string::npos);

  auto usb = wmi_instances(inv, "Win32_USBControllerDevice");
  ASSERT_TRUE(usb.ok());
  ASSERT_EQ(usb->size(), 2u); // the hub and, through it, the stick
  for (const auto &o : *usb)
    EXPECT_NE(o.get("Antecedent")->find("DEV_A12F"), std::string::npos);
  // A known class with no matching controller gives an empty list, unlike the unknown class at the
  // end of this test, which is an error.
  auto scsi = wmi_instances(inv, "Win32_SCSIControllerDevice");
  ASSERT_TRUE(scsi.ok());
  EXPECT_TRUE(scsi->empty());

  auto drives = wmi_instances(inv, "Win32_DiskDrive");
  ASSERT_TRUE(drives.ok());
  ASSERT_EQ(drives->size(), 2u);
  EXPECT_EQ((*drives)[1].get("DeviceID"), "\\\\.\\PHYSICALDRIVE1");
  EXPECT_EQ((*drives)[1].get("InterfaceType"), "USB");
  EXPECT_EQ((*drives)[1].get("PNPDeviceID"), "USBSTOR\\DISK&VEN_X\\7");
  EXPECT_FALSE((*drives)[0].get("Model"));

  EXPECT_EQ(wmi_instances(inv, "Win32_BIOS").error().code, plat::kInvalidParameter);
}

TEST(HardwareTest, ParentLoopEnds) {
  Inventory inv;
  // Each device is the other's parent and neither is a controller, so a search that just followed
  // parents would never end.
  inv.devices = {{"A\\B\\1", {}, "", "A\\B\\2", "", {}}, {"A\\B\\2", {}, "", "A\\B\\1", "", {}}};
  auto ide = wmi_instances(inv, "Win32_IDEControllerDevice");
  ASSERT_TRUE(ide.ok());
  EXPECT_TRUE(ide->empty());
}

TEST(HardwareTest, TestMachineAnswersFromItsHardwareKey) {
  fs::path dir = fixture::fresh_dir("hardware_machine");
  std::ofstream(dir / "d0.img").put('\0');
  std::ofstream(dir / "machine.json") << R"({"disks": [{"image": "d0.img", "bus": "nvme"}],
    "hardware": {"processors": ["GenuineIntel Core"],
                 "devices": [{"id": "SCSI\\DISK&VEN_NVME\\1", "disk": 0}]}})";
  const char *old = std::getenv("DUPLORA_MACHINE");
  // Copied at once, because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  setenv("DUPLORA_MACHINE", dir.c_str(), 1);
  plat::reset_machine();
  auto inv = plat::hardware::inventory();
  // The environment is put back before the first ASSERT, which would leave the test on failure and
  // let the changed variable reach later tests. A variable that was unset is removed, not set to
  // an empty string.
  if (old)
    setenv("DUPLORA_MACHINE", saved.c_str(), 1);
  else
    unsetenv("DUPLORA_MACHINE");
  plat::reset_machine();
  ASSERT_TRUE(inv.ok()) << inv.error().text();
  EXPECT_EQ(inv->processors, (std::vector<std::string>{"GenuineIntel Core"}));
  auto drives = wmi_instances(*inv, "Win32_DiskDrive");
  ASSERT_TRUE(drives.ok());
  ASSERT_EQ(drives->size(), 1u);
  // The disk's "nvme" bus is reported as SCSI, and its PNPDeviceID comes from the device entry
  // whose "disk" is 0.
  EXPECT_EQ((*drives)[0].get("InterfaceType"), "SCSI");
  EXPECT_EQ((*drives)[0].get("PNPDeviceID"), "SCSI\\DISK&VEN_NVME\\1");
}

TEST(HardwareTest, InstanceIdParts) {
  auto p = plat::hardware::split_instance_id("PCI\\VEN_1&DEV_2\\3&4");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->enumerator, "PCI");
  EXPECT_EQ(p->device, "VEN_1&DEV_2");
  EXPECT_EQ(p->instance, "3&4");
  // An id needs exactly three non-empty parts: these have one, two, an empty first, middle or last
  // part, and four.
  for (const char *bad : {"PCI", "PCI\\X", "\\X\\Y", "A\\\\C", "A\\B\\", "A\\B\\C\\D"})
    EXPECT_FALSE(plat::hardware::split_instance_id(bad)) << bad;
}

} // namespace
