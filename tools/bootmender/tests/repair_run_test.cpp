// Tests of the repair run: what it changes in the copied Windows, and that it changes nothing
// else (the running registry, the running system's files, the copy's other files).
#include "tools/bootmender/engine/repair_run.h"

#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/gtest_helpers.h"
#include "tools/bootmender/engine/hardware_list.h"
#include "tools/bootmender/engine/machine_survey.h"
#include "tools/bootmender/tests/bootmender_fixture.h"

namespace fs = std::filesystem;
namespace reg = plat::registry;
using bmtest::Dword;
using bmtest::ExportedValue;
using bmtest::HiveExport;
using bmtest::Utf16;

namespace {

// Runs the repair of a copied Windows on drive X: and proves by whole-state comparison that it
// changes what it should and nothing else. Build makes the machine, its SYSTEM hive and the
// running registry's device entries, and resets shared globals. A test then sets the CPU vendor
// and hardware list if it needs them, takes exports and file contents, runs the repair and
// compares again. Changes reduces two hive exports to a set of names, and Files does the reading
// for the folders. Snapshots must come after all preparation, or the preparation itself would
// count as a change.
const std::string kUsb = "{36fc9e60-c465-11cf-8056-444553540000}";
const std::string kHid = "{745a17a0-74d3-11d0-b6fe-00a0c90f57da}";

// The start values differ from what the repair writes, so that each write shows up as a change:
// intelppm goes from 3 to 4 on an AMD machine, storahci from 3 to 0. Without pciide the repair has
// no such service to point the IDE class entry at.
std::string RepairSystemReg(bool withPciide) {
  const std::string cs = "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\";
  std::string t = cs + "Services\\intelppm]\r\n\"Start\"=dword:00000003\r\n\r\n" + cs +
                  "Services\\atapi]\r\n\"Start\"=dword:00000003\r\n\r\n" + cs +
                  "Services\\viaide]\r\n\"Start\"=dword:00000004\r\n\r\n" + cs +
                  "Services\\storahci]\r\n\"Start\"=dword:00000003\r\n\r\n" + cs +
                  "Services\\storahci\\StartOverride]\r\n\"0\"=dword:00000003\r\n\r\n" + cs +
                  "Services\\iaStorAV]\r\n\"Start\"=dword:00000003\r\n\r\n";
  if (withPciide)
    t += cs + "Services\\pciide]\r\n\"Start\"=dword:00000003\r\n\r\n";
  return bmtest::SystemReg(t);
}

// What changed between two exports: "key|value" for every value added, changed or removed
// in a key that stays or is new, and "key|" for every key added or removed.
std::set<std::string> Changes(const HiveExport &before, const HiveExport &after) {
  std::set<std::string> out;
  // This pass finds new keys and new or changed values. A new key is listed together with each of
  // its values, such as TESTSTOR| and TESTSTOR|START.
  for (const auto &[key, values] : after) {
    auto old = before.find(key);
    if (old == before.end())
      out.insert(key + "|");
    for (const auto &[name, value] : values)
      if (old == before.end() || !old->second.count(name) || old->second.at(name) != value)
        out.insert(key + "|" + name);
  }
  // The second pass goes the other way to find what has disappeared.
  for (const auto &[key, values] : before) {
    auto now = after.find(key);
    if (now == after.end()) {
      out.insert(key + "|");
      // A removed key is listed once, without its values: the lost StartOverride key gives only
      // STARTOVERRIDE|, not its value "0".
      continue;
    }
    // Changed values were already found in the first pass, so only missing names are left to look
    // for.
    for (const auto &[name, value] : values)
      if (!now->second.count(name))
        out.insert(key + "|" + name);
  }
  return out;
}

// Every file under a folder with its contents.
std::map<std::string, std::string> Files(const fs::path &root) {
  std::map<std::string, std::string> out;
  for (const auto &e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) {
      // Binary mode keeps the bytes as they are, without line-end conversion.
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      // Paths are relative and use forward slashes, which is the form the expected names are
      // written in. Folders are not recorded, so an empty new folder would not show.
      out[fs::relative(e.path(), root).generic_string()] = ss.str();
    }
  return out;
}

class RepairRunTest : public ::testing::Test {
protected:
  // Not SetUp, because the tests choose whether the hive has a pciide service; each test has to
  // call it first.
  void Build(bool withPciide) {
    bmtest::MachineOptions options;
    options.systemReg = RepairSystemReg(withPciide);
    DUPLORA_ASSERT_FIXTURE(machine_.SetUp(options));
    // These globals outlive a test, so they are reset here. The CPU vendor is not, and the tests
    // that depend on it set it themselves.
    g_nHardwareIdCount = 0;
    g_strBootController.clear();
    const std::string cdd = "SYSTEM\\CurrentControlSet\\Control\\CriticalDeviceDatabase\\";
    machine_.RunningText(cdd + "pci#ven_8086&dev_7111", "Service", "PCIIde");
    machine_.RunningText(cdd + "pci#ven_8086&dev_7111", "ClassGUID", "{4d36e96a}");
    // A subkey, to show that entries are copied with everything below them.
    machine_.RunningText(cdd + "pci#ven_8086&dev_7111\\Sub", "Deep", "yes");
    // Must not reach the copy: the expected changes of the full repair name only entries beginning
    // with PCI#.
    machine_.RunningText(cdd + "usb#class_09", "Service", "usbhub");
    const std::string en = "SYSTEM\\CurrentControlSet\\Enum\\";
    // One controller of the USB class, one device of a foreign class and one input device. The
    // class GUID of the instance decides which of them are copied.
    machine_.RunningText(en + "PCI\\VEN_8086&DEV_A12F\\3&1", "ClassGUID", kUsb);
    machine_.RunningText(en + "PCI\\VEN_8086&DEV_A12F\\3&1", "Service", "USBXHCI");
    machine_.RunningText(en + "PCI\\VEN_10DE&DEV_0001\\3&2", "ClassGUID", "{other}");
    machine_.RunningText(en + "USB\\VID_046D&PID_C077\\6&1", "ClassGUID", kHid);
    // Properties subkeys are left out of the copy, and this one proves it.
    machine_.RunningText(en + "USB\\VID_046D&PID_C077\\6&1\\Properties\\p", "x", "skipped");
  }
  bmtest::RepairMachine machine_{::testing::UnitTest::GetInstance()->current_test_info()->name()};
};

TEST_F(RepairRunTest, RepairChangesOnlyTheCopysHiveAndDriverFolders) {
  Build(true);
  g_nCpuVendor = 1; // AMD
  bmtest::SdbEntry e;
  // Model and service id are the same as the hardware id set below, so the database lookup finds
  // exactly this driver.
  e.modelId = e.serviceId = "PCI\\VEN_8086&DEV_2922";
  machine_.WriteDatabase(bmtest::BuildDatabase({e}));
  g_HardwareIds[0] = "PCI\\VEN_8086&DEV_2922";
  g_nHardwareIdCount = 1;

  // The snapshots come after the database was written, so that file counts as present before the
  // run.
  HiveExport hiveBefore = bmtest::ExportHive(machine_.SystemHive());
  auto targetBefore = Files(machine_.dir() / "target");
  auto runningBefore = Files(machine_.dir() / "running");
  auto programBefore = Files(machine_.Program());
  auto registryBefore = bmtest::RunningRegistry();

  ASSERT_TRUE(RepairTargetSystem('X', -1));

  HiveExport hive = bmtest::ExportHive(machine_.SystemHive());
  const std::string cs = "CONTROLSET001\\";
  // Ends in a backslash for appending entry names; the substr in the list below cuts it off again
  // to name the key itself.
  const std::string cdd = cs + "CONTROL\\CRITICALDEVICEDATABASE\\";
  // The full list of permitted changes. The hive had no Control key, so it appears as new together
  // with the database key under it. STARTOVERRIDE| stands for a removal, and the TESTSTOR lines
  // come from the driver in the database.
  std::set<std::string> expected = {cs + "SERVICES\\INTELPPM|START",
                                    cs + "SERVICES\\PCIIDE|START",
                                    cs + "SERVICES\\PCIIDE|IMAGEPATH",
                                    cs + "SERVICES\\ATAPI|START",
                                    cs + "SERVICES\\ATAPI|IMAGEPATH",
                                    cs + "SERVICES\\VIAIDE|START",
                                    cs + "SERVICES\\VIAIDE|IMAGEPATH",
                                    cs + "SERVICES\\STORAHCI|START",
                                    cs + "SERVICES\\STORAHCI\\STARTOVERRIDE|",
                                    cs + "SERVICES\\IASTORAV|START",
                                    cs + "CONTROL|",
                                    cdd.substr(0, cdd.size() - 1) + "|",
                                    cdd + "PCI#VEN_8086&DEV_7111|",
                                    cdd + "PCI#VEN_8086&DEV_7111|SERVICE",
                                    cdd + "PCI#VEN_8086&DEV_7111|CLASSGUID",
                                    cdd + "PCI#VEN_8086&DEV_7111\\SUB|",
                                    cdd + "PCI#VEN_8086&DEV_7111\\SUB|DEEP",
                                    cdd + "PCI#CC_0101|",
                                    cdd + "PCI#CC_0101|CLASSGUID",
                                    cdd + "PCI#CC_0101|SERVICE",
                                    cdd + "PCI#VEN_8086&DEV_2922|",
                                    cdd + "PCI#VEN_8086&DEV_2922|CLASSGUID",
                                    cdd + "PCI#VEN_8086&DEV_2922|SERVICE",
                                    cs + "SERVICES\\TESTSTOR|",
                                    cs + "SERVICES\\TESTSTOR|ERRORCONTROL",
                                    cs + "SERVICES\\TESTSTOR|START",
                                    cs + "SERVICES\\TESTSTOR|TYPE",
                                    cs + "SERVICES\\TESTSTOR|DISPLAYNAME",
                                    cs + "SERVICES\\TESTSTOR|GROUP",
                                    cs + "SERVICES\\TESTSTOR|IMAGEPATH"};
  // Equality of the sets fails on an extra change as well as on a missing one.
  EXPECT_EQ(Changes(hiveBefore, hive), expected);

  EXPECT_EQ(hive[cs + "SERVICES\\INTELPPM"]["START"], Dword(4));
  // The string type differs between the two services: plain for pciide, expandable for viaide. The
  // type is part of the comparison, so the two must not be merged.
  EXPECT_EQ(hive[cs + "SERVICES\\PCIIDE"]["IMAGEPATH"],
            (ExportedValue{reg::kRegSz, Utf16("system32\\DRIVERS\\pciide.sys")}));
  EXPECT_EQ(hive[cs + "SERVICES\\VIAIDE"]["IMAGEPATH"],
            (ExportedValue{reg::kRegExpandSz, Utf16("system32\\DRIVERS\\viaide.sys")}));
  EXPECT_EQ(hive[cs + "SERVICES\\STORAHCI"]["START"], Dword(0));
  EXPECT_EQ(hive[cdd + "PCI#CC_0101"]["SERVICE"], (ExportedValue{reg::kRegSz, Utf16("pciide")}));

  // Files: the driver and the catalog are new, the SYSTEM hive changed; nothing else did.
  auto targetAfter = Files(machine_.dir() / "target");
  // Collects new and altered files first, then vanished ones, so that a deletion by the repair
  // would be noticed too.
  std::set<std::string> changedFiles;
  for (const auto &[path, bytes] : targetAfter)
    if (!targetBefore.count(path) || targetBefore.at(path) != bytes)
      changedFiles.insert(path);
  for (const auto &[path, bytes] : targetBefore)
    if (!targetAfter.count(path))
      changedFiles.insert(path);
  EXPECT_EQ(changedFiles,
            (std::set<std::string>{
                "windows/system32/config/system", "windows/system32/drivers/teststor.sys",
                "windows/system32/catroot/{F750E6C3-38EE-11D1-85E5-00C04FC295EE}/oem0.cat"}));
  // The running system, the program folder and the running registry serve only as sources and must
  // come out identical.
  EXPECT_EQ(Files(machine_.dir() / "running"), runningBefore);
  EXPECT_EQ(Files(machine_.Program()), programBefore);
  EXPECT_EQ(bmtest::RunningRegistry(), registryBefore);
}

TEST_F(RepairRunTest, IntelMachineWithoutPciideOrDatabase) {
  Build(false);
  g_nCpuVendor = 2;
  HiveExport before = bmtest::ExportHive(machine_.SystemHive());
  ASSERT_TRUE(RepairTargetSystem('X', 7)); // no database: ends after the storage services
  HiveExport hive = bmtest::ExportHive(machine_.SystemHive());
  const std::string cs = "CONTROLSET001\\";
  // On an Intel machine the service keeps its seeded start value of 3, where the AMD run sets it
  // to 4.
  EXPECT_EQ(hive[cs + "SERVICES\\INTELPPM"]["START"], Dword(3));
  // The general IDE entry needs the pciide service, which this hive lacks, and the repair must not
  // create the service either.
  EXPECT_EQ(hive.count(cs + "CONTROL\\CRITICALDEVICEDATABASE\\PCI#CC_0101"), 0u);
  EXPECT_EQ(hive.count(cs + "SERVICES\\PCIIDE"), 0u);
  EXPECT_EQ(hive.count(cs + "SERVICES\\INTELIDE"), 0u);
  // Even the running system's PCI entry, copied in the other test, stays out here, so no change
  // may mention the database key.
  auto changes = Changes(before, hive);
  for (const auto &c : changes)
    EXPECT_EQ(c.find("CRITICALDEVICEDATABASE"), std::string::npos) << c;
}

TEST_F(RepairRunTest, DriveWithoutWindowsIsLeftAlone) {
  Build(true);
  // Removed before the snapshot, so the comparison below starts from a drive without a SYSTEM
  // hive.
  fs::remove(machine_.SystemHive());
  auto before = Files(machine_.dir() / "target");
  // Nothing to repair counts as success, for a drive without a hive as well as for the letter Q.
  EXPECT_TRUE(RepairTargetSystem('X', -1));
  EXPECT_TRUE(CopyUsbInputDeviceEntries('X'));
  EXPECT_TRUE(RepairTargetSystem('Q', -1));
  EXPECT_EQ(Files(machine_.dir() / "target"), before);
}

TEST_F(RepairRunTest, UsbAndInputDevicesCopiedByClass) {
  Build(true);
  auto registryBefore = bmtest::RunningRegistry();
  ASSERT_TRUE(CopyUsbInputDeviceEntries('X'));
  EXPECT_EQ(bmtest::RunningRegistry(), registryBefore);
  HiveExport hive = bmtest::ExportHive(machine_.SystemHive());
  const std::string en = "CONTROLSET001\\ENUM\\";
  // The controller was seeded with the USB class; checking one of its values shows that values are
  // copied and not just keys.
  EXPECT_EQ(hive[en + "PCI\\VEN_8086&DEV_A12F\\3&1"]["SERVICE"].type, reg::kRegSz);
  // The class "{other}" is neither USB nor input, so not even the device key above the instance is
  // made.
  EXPECT_EQ(hive.count(en + "PCI\\VEN_10DE&DEV_0001"), 0u);
  EXPECT_EQ(hive.count(en + "USB\\VID_046D&PID_C077\\6&1"), 1u);
  EXPECT_EQ(hive.count(en + "USB\\VID_046D&PID_C077\\6&1\\PROPERTIES"), 0u);
  // The check takes a device key and looks at the class of the instances below it. It is true here
  // through the input class, false for a foreign class, and false for a key that does not exist.
  EXPECT_TRUE(HasUsbOrHidInstance("SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_046D&PID_C077"));
  EXPECT_FALSE(HasUsbOrHidInstance("SYSTEM\\CurrentControlSet\\Enum\\PCI\\VEN_10DE&DEV_0001"));
  EXPECT_FALSE(HasUsbOrHidInstance("SYSTEM\\CurrentControlSet\\Enum\\PCI\\NONE"));
}

} // namespace
