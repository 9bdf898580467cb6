// Tests of the present-hardware list collected from the machine's device tree.
#include "tools/bootmender/engine/hardware_list.h"

#include <gtest/gtest.h>

#include "testing/gtest_helpers.h"
#include "tools/bootmender/tests/bootmender_fixture.h"

namespace {

// Cuts the global array to the counted part. SetUp() resets the count and not the slots, so
// entries beyond it may be left over from an earlier test.
std::vector<std::string> List() {
  return std::vector<std::string>(g_HardwareIds.begin(),
                                  g_HardwareIds.begin() + g_nHardwareIdCount);
}

class HardwareListTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Collecting appends at the current count, so without this reset a test would begin behind the
    // ids of the one before it.
    g_nHardwareIdCount = 0;
    bmtest::MachineOptions options;
    // The devices are listed out of order on purpose for the ordering check: 3&2 stands before
    // 3&1, and VEN_8086 before VEN_1000. The empty USB id must not reach the list.
    options.hardwareJson = R"({"devices": [
      {"id": "PCI\\VEN_8086&DEV_2922&SUBSYS_B0051458&REV_02\\3&1&0&FA",
       "hardware_ids": ["PCI\\VEN_8086&DEV_2922&SUBSYS_B0051458&REV_02",
                        "PCI\\VEN_8086&DEV_2922&SUBSYS_B0051458", "PCI\\VEN_8086&DEV_2922"]},
      {"id": "PCI\\VEN_1969&DEV_1026&SUBSYS_82261043&REV_B0\\4&2&0&E4",
       "description": "Ethernet Controller", "hardware_ids": ["PCI\\VEN_1969&DEV_1026"]},
      {"id": "PCI\\VEN_1000&DEV_0001\\3&2", "hardware_ids": ["PCI\\VEN_1000&DEV_0001&I2"]},
      {"id": "PCI\\VEN_1000&DEV_0001\\3&1", "hardware_ids": ["PCI\\VEN_1000&DEV_0001&I1"]},
      {"id": "IDE\\DiskST500\\5&0", "hardware_ids": ["IDE\\DiskST500", "GenDisk"]},
      {"id": "USB\\VID_046D&PID_C077\\6&0", "hardware_ids": ["USB\\VID_046D&PID_C077", ""]}
    ]})";
    DUPLORA_ASSERT_FIXTURE(machine_.SetUp(options));
  }
  bmtest::RepairMachine machine_{::testing::UnitTest::GetInstance()->current_test_info()->name()};
};

// The calls share one list, so their order is the order of the result. VEN_1969 comes once from
// the PCI root and again from the Ethernet pass, as duplicates are kept. The USB root is accepted
// in lower case with a trailing backslash.
TEST_F(HardwareListTest, CollectsRootsInOrderAndEthernetTwice) {
  EXPECT_TRUE(CollectHardwareIds("SYSTEM\\CurrentControlSet\\Enum\\PCI"));
  EXPECT_TRUE(CollectHardwareIds("SYSTEM\\CurrentControlSet\\Enum\\IDE"));
  EXPECT_FALSE(CollectHardwareIds("SYSTEM\\CurrentControlSet\\Enum\\SCSI"));
  EXPECT_TRUE(CollectHardwareIds("system\\currentcontrolset\\enum\\usb\\"));
  EXPECT_TRUE(CollectEthernetHardwareIds());
  EXPECT_EQ(List(),
            (std::vector<std::string>{
                // device keys and instances in index order, each instance's ids in order
                "PCI\\VEN_1000&DEV_0001&I1", "PCI\\VEN_1000&DEV_0001&I2", "PCI\\VEN_1969&DEV_1026",
                "PCI\\VEN_8086&DEV_2922&SUBSYS_B0051458&REV_02",
                "PCI\\VEN_8086&DEV_2922&SUBSYS_B0051458", "PCI\\VEN_8086&DEV_2922",
                "IDE\\DiskST500", "GenDisk", "USB\\VID_046D&PID_C077", "PCI\\VEN_1969&DEV_1026"}));
  // A path outside the Enum tree is refused, and so is a device key below a root.
  EXPECT_FALSE(CollectHardwareIds("SOFTWARE\\Enum\\PCI"));
  EXPECT_FALSE(CollectHardwareIds("SYSTEM\\CurrentControlSet\\Enum\\PCI\\VEN_1000&DEV_0001"));
}

// With two free slots, I1 and I2 fill the list and the next id finds no room, so the result is
// false although both were stored.
TEST_F(HardwareListTest, FullListStopsCollecting) {
  g_nHardwareIdCount = kMaxHardwareIds - 2;
  EXPECT_FALSE(CollectHardwareIds("SYSTEM\\CurrentControlSet\\Enum\\PCI"));
  EXPECT_EQ(g_nHardwareIdCount, kMaxHardwareIds);
  EXPECT_EQ(g_HardwareIds[kMaxHardwareIds - 1], "PCI\\VEN_1000&DEV_0001&I2");
  g_nHardwareIdCount = 0;
}

} // namespace
