// Tests of the machine survey queries and the hardware id helpers.
#include "tools/bootmender/engine/machine_survey.h"

#include <gtest/gtest.h>

namespace {

using plat::PnpDeviceSpec;

// An AHCI disk on its channel on the PCI controller, and a USB stick on a hub.
WmiServices SurveyMachine() {
  // The order of disk_buses gives the drive numbers, and the last field of a disk device ties it
  // to one of them: 0 for the SATA disk, 1 for the USB stick. Drive 2, the NVMe disk, has no
  // device on purpose. The fourth field names the parent, which the controller queries follow.
  plat::hardware::Inventory inv;
  inv.processors = {"Intel(R) Core(TM) i5", "AMD Ryzen 5 3600"};
  inv.disk_buses = {plat::BusType::Sata, plat::BusType::Usb, plat::BusType::Nvme};
  inv.devices = {
      {"PCI\\VEN_8086&DEV_2922\\3&11583659&0&FA", {}, "", "", "ide", {}},
      {"PCIIDE\\IDECHANNEL\\4&2&0&0", {}, "", "PCI\\VEN_8086&DEV_2922\\3&11583659&0&FA", "ide", {}},
      {"IDE\\DISKST500\\5&0", {}, "", "PCIIDE\\IDECHANNEL\\4&2&0&0", "", 0},
      {"PCI\\VEN_8086&DEV_A12F\\3&1&0&A0", {}, "", "", "usb", {}},
      {"USBSTOR\\DISK&VEN_X\\7", {}, "", "PCI\\VEN_8086&DEV_A12F\\3&1&0&A0", "", 1},
  };
  return WmiServices(inv);
}

// One query climbs one level: from the disk to its channel, then from the channel to the PCI
// controller. The answer is an object path, so ExtractDeviceIdFromPath() has to turn it into a
// device id before it can feed the next query.
TEST(MachineSurveyTest, IdeDiskControllerFoundInTwoSteps) {
  WmiServices wmi = SurveyMachine();
  std::string pnp, type;
  ASSERT_TRUE(QueryDiskPnpId(&wmi, "\\\\.\\PHYSICALDRIVE0", pnp, type));
  EXPECT_EQ(pnp, "IDE\\DISKST500\\5&0");
  EXPECT_EQ(type, "IDE");
  std::string channel, channelId, controller;
  ASSERT_TRUE(FindIdeController(&wmi, pnp, channel));
  ASSERT_TRUE(ExtractDeviceIdFromPath(channel, channelId));
  EXPECT_EQ(channelId, "PCIIDE\\IDECHANNEL\\4&2&0&0");
  ASSERT_TRUE(FindIdeController(&wmi, channelId, controller));
  // Input and output are the same string here, so the function must not clear its output before it
  // has read the path.
  ASSERT_TRUE(ExtractDeviceIdFromPath(controller, controller));
  EXPECT_EQ(controller, "PCI\\VEN_8086&DEV_2922\\3&11583659&0&FA");

  // The device id is matched exactly: another case finds nothing and leaves the output.
  std::string untouched = "before";
  // True means that the query ran, not that it found something. Callers have to look at the
  // output, which keeps its old text when nothing matches.
  EXPECT_TRUE(FindIdeController(&wmi, "ide\\diskst500\\5&0", untouched));
  EXPECT_EQ(untouched, "before");
  std::string usb;
  EXPECT_TRUE(FindUsbController(&wmi, "USBSTOR\\DISK&VEN_X\\7", usb));
  EXPECT_NE(usb.find("DEV_A12F"), std::string::npos);
  std::string scsi = "kept";
  EXPECT_TRUE(FindScsiController(&wmi, pnp, scsi));
  EXPECT_EQ(scsi, "kept");
}

TEST(MachineSurveyTest, LastProcessorAndDiskMatchRemain) {
  WmiServices wmi = SurveyMachine();
  std::string name;
  // Each processor overwrites the one before it, so the second of the two names remains.
  ASSERT_TRUE(GetProcessorName(&wmi, name));
  EXPECT_EQ(name, "AMD Ryzen 5 3600");
  std::string pnp = "old", type = "old";
  ASSERT_TRUE(QueryDiskPnpId(&wmi, "\\\\.\\physicaldrive0", pnp, type));
  EXPECT_EQ(pnp, "old"); // DeviceID compared case-sensitively
  // This drive does match, so the old text is replaced even though no device belongs to it: the id
  // becomes empty, and the NVMe bus is reported as SCSI.
  ASSERT_TRUE(QueryDiskPnpId(&wmi, "\\\\.\\PHYSICALDRIVE2", pnp, type));
  EXPECT_EQ(pnp, "");
  EXPECT_EQ(type, "SCSI");
}

TEST(MachineSurveyTest, QueriesThatCannotRunAnswerFalseAndChangeNothing) {
  std::string out = "unchanged", type = "unchanged";
  EXPECT_FALSE(FindIdeController(nullptr, "x", out));
  EXPECT_FALSE(FindScsiController(nullptr, "x", out));
  EXPECT_FALSE(FindUsbController(nullptr, "x", out));
  EXPECT_FALSE(QueryDiskPnpId(nullptr, "x", out, type));
  EXPECT_FALSE(GetProcessorName(nullptr, out));
  EXPECT_EQ(out, "unchanged");
  EXPECT_EQ(type, "unchanged");

  WmiServices wmi = SurveyMachine();
  // Keywords and class names may be in another case, but a column list, this WHERE clause and an
  // unknown class are refused.
  EXPECT_TRUE(wmi.ExecQuery("select * from win32_processor"));
  EXPECT_FALSE(wmi.ExecQuery("SELECT Name FROM Win32_Processor"));
  EXPECT_FALSE(wmi.ExecQuery("SELECT * FROM Win32_Processor WHERE Name='x'"));
  EXPECT_FALSE(wmi.ExecQuery("SELECT * FROM Win32_Fan"));
}

// Object paths double each backslash, so four in the path become two in the id. An empty or absent
// value after DeviceID= still counts as success with an empty id; without DeviceID the output is
// left alone.
TEST(MachineSurveyTest, ObjectPathToInstancePath) {
  struct Case {
    const char *path;
    bool ok;
    const char *id;
  } cases[] = {
      {"\\\\PC\\root\\cimv2:Win32_PnPEntity.DeviceID=\"PCI\\\\VEN_8086&DEV_2922\\\\3&1&0&FA\"",
       true, "PCI\\VEN_8086&DEV_2922\\3&1&0&FA"},
      {"X.DeviceID=\"A\\\\\\\\B\"", true, "A\\\\B"}, // two pairs, two backslashes
      {"X.DeviceID=\"\"", true, ""},
      {"X.DeviceID=", true, ""},
      {"Win32_PnPEntity.Name=\"x\"", false, "unchanged"},
  };
  for (const auto &c : cases) {
    std::string id = "unchanged";
    EXPECT_EQ(ExtractDeviceIdFromPath(c.path, id), c.ok) << c.path;
    EXPECT_EQ(id, c.id) << c.path;
  }
}

TEST(MachineSurveyTest, HardwareIdComparison) {
  const std::string full = "PCI\\VEN_1022&DEV_1102&SUBSYS_00000000&REV_00";
  // The constant has to equal the length of a complete id, 44 characters here. The record ending
  // in REV_0 is one short and is therefore refused, although it differs in its last part alone.
  ASSERT_EQ(full.size(), kFullPciHardwareIdLength);
  struct Case {
    std::string record, machine;
    bool same;
  } cases[] = {
      {"pci\\ven_1022&dev_1102&subsys_00000000&rev_00", full, true}, // ignoring case
      {"PCI\\VEN_1022&DEV_1102&REV_00", full, true},                 // without SUBSYS
      {"pci\\ven_1022&dev_1102&rev_00", full, false},                // step 3 keeps case
      {"PCI\\VEN_1022&DEV_1102&SUBSYS_00000000&REV_11", full, true}, // last part differs
      {"PCI\\VEN_1022&DEV_1102&SUBSYS_00000000&rev_11", full, true},
      {"PCI\\VEN_1022&DEV_1102&SUBSYS_0000000a&REV_11", full, false}, // step 2 keeps case
      {"PCI\\VEN_1022&DEV_1102&SUBSYS_00000000&REV_0", full, false},  // 43 characters
      {"PCI\\VEN_1022&DEV_1102&REV_00", "PCI\\VEN_1022&DEV_1102&REV_00&REV_00", false},
      {"PCI\\VEN_1022&DEV_1102", "PCI\\VEN_1022&DEV_1102", true},
      {"PCI\\VEN_1022", "PCI\\VEN_1022&DEV_1102", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(IsSameHardwareId(c.record, c.machine), c.same) << c.record << " / " << c.machine;
}

TEST(MachineSurveyTest, ProgramFolderEndsWithSeparator) {
  std::string folder;
  GetProgramFolder(folder);
  ASSERT_FALSE(folder.empty());
  // Callers can append a file name directly, without adding a separator.
  EXPECT_EQ(folder.back(), '/');
}

} // namespace
