// Tests of the network adapter registration in the offline SYSTEM hive.
#include "tools/bootmender/engine/network_adapter.h"

#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/guid.h"
#include "testing/gtest_helpers.h"
#include "tools/bootmender/tests/bootmender_fixture.h"

namespace reg = plat::registry;
using bmtest::Dword;
using bmtest::ExportedValue;
using bmtest::Utf16;

namespace {

// Registers a network adapter in an offline SYSTEM hive and compares the exported hive, byte for
// byte in most places, with the expected keys. The fixture makes the hive and an INF file and
// fills a database record. A test may then add a matching device to the running registry, which
// has to happen before the registration call because that call looks the device up. After the call
// the hive is exported into a map whose key and value names are upper case, so lookups are written
// that way. The last test needs no machine and pins the byte layout of two fixed interface
// records.
const std::string kSystem = "X:\\windows\\system32\\config\\system";
// The same string stands in the INF, in the running device's HardwareID and in the registration
// call. The three must stay equal for the INF section and the device to be found.
const std::string kModel = "PCI\\VEN_1969&DEV_1026&SUBSYS_82261043&REV_B0";
const std::string kClass =
    "CONTROLSET001\\CONTROL\\CLASS\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\";

// The hive text uses mixed-case key names, while the tests look the same keys up in upper case
// after the export.
std::string NetSystemReg() {
  const std::string cs = "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\";
  std::string t;
  // Numbers 0000 to 0003 are taken, so a new adapter is expected at 0004, and the second XP entry
  // at 0005. Adding a number here shifts those expectations.
  for (const char *n : {"0000", "0001", "0002", "0003"})
    t += cs + "Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\" + n +
         "]\r\n\"DriverDesc\"=\"old\"\r\n\r\n";
  // Seeded so that the closing loop of the first test has something to miss: the registration must
  // remove this key.
  t += cs + "Enum\\Root\\*TEREDO\\0000\\Control]\r\n\"x\"=dword:00000001\r\n\r\n";
  return bmtest::SystemReg(t);
}

// Multi-string bytes of the strings, each with its NUL, and one more NUL.
std::vector<uint8_t> Multi(const std::vector<std::string> &strings) {
  // Example: the single string "ab" becomes 61 00 62 00, then 00 00 for its NUL and 00 00 for the
  // list end. An empty list gives just two zero bytes.
  std::vector<uint8_t> out;
  for (const auto &s : strings) {
    auto b = Utf16(s);
    out.insert(out.end(), b.begin(), b.end());
    out.insert(out.end(), {0, 0});
  }
  out.insert(out.end(), {0, 0});
  return out;
}

class NetworkAdapterTest : public ::testing::Test {
protected:
  void SetUp() override {
    bmtest::MachineOptions options;
    options.systemReg = NetSystemReg();
    DUPLORA_ASSERT_FIXTURE(machine_.SetUp(options));
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a test reads it. The INF leads from the model to section l1e_inst, on to its service
    // section l1e_service, and through %Svc% to the text "Atheros L1 Driver".
    std::ofstream(machine_.Target("windows/inf/oem0.inf"))
        << "[Version]\nClass=Net\n[Manufacturer]\nAtheros=Atheros\n[Atheros]\n"
           "L1=l1e_inst,"
        << kModel
        << "\n[l1e_inst.Services]\nAddService=L1E,2,l1e_service\n"
           "[l1e_service]\nDisplayName=%Svc%\n[Strings]\nSvc=\"Atheros L1 Driver\"\n";
    // The record's display name differs from the INF's on purpose of comparison: an expected
    // "Atheros L1 Gigabit" can only come from the record, "Atheros L1 Driver" only from the INF.
    SetFieldText(record_.service.serviceName, "L1E");
    SetFieldText(record_.service.displayName, "Atheros L1 Gigabit");
  }
  // Puts one device instance into the running registry. Its key name ends in SUBSYS_X, so the full
  // model appears in the HardwareID value alone.
  void RunningAdapter() {
    const std::string dev = "SYSTEM\\CurrentControlSet\\Enum\\PCI\\VEN_1969&DEV_1026&SUBSYS_X\\";
    machine_.RunningText(dev + "4&2&0&E4", "DeviceDesc", "Ethernet Controller");
    machine_.RunningMulti(dev + "4&2&0&E4", "HardwareID", {kModel});
  }
  bmtest::RepairMachine machine_{::testing::UnitTest::GetInstance()->current_test_info()->name()};
  // Value-initialised, so the fields that SetUp does not fill are zero.
  SDB_RECORD record_{};
};

TEST_F(NetworkAdapterTest, LaterGenerationsUseTheFixedInterface) {
  RunningAdapter();
  // Taken after RunningAdapter, so that the fixture's own writes do not count as changes.
  auto before = bmtest::RunningRegistry();
  ASSERT_TRUE(
      RegisterNetworkAdapter(kSystem, kModel, "X:\\windows\\inf\\oem0.inf", "Atheros L1", record_));
  EXPECT_EQ(bmtest::RunningRegistry(), before);
  auto hive = bmtest::ExportHive(machine_.SystemHive());
  auto cls = hive[kClass + "0004"];
  // An ExportedValue holds type and raw bytes. Utf16 adds no terminator, so this also pins that
  // the string is stored without a NUL.
  EXPECT_EQ(cls["NETCFGINSTANCEID"], (ExportedValue{reg::kRegSz, Utf16(kAdapterGuid)}));
  EXPECT_EQ(cls["INFSECTION"], (ExportedValue{reg::kRegSz, Utf16("l1e_inst")}));
  EXPECT_EQ(cls["COMPONENTID"], (ExportedValue{reg::kRegSz, Utf16(kModel)}));
  EXPECT_EQ(cls["CHARACTERISTICS"], Dword(132));
  EXPECT_EQ(cls["BIMACADDDRESS_L"], Dword(0x4C4F5031));
  EXPECT_EQ(cls["BIMACADDDRESS_H"], Dword(0x0200));
  // The comparison is on bytes, so the order of the bindings matters as much as the names.
  EXPECT_EQ(hive[kClass + "0004\\LINKAGE"]["UPPERBIND"],
            (ExportedValue{reg::kRegMultiSz,
                           Multi({"Ndisuio", "rspndr", "lltdio", "RasPppoe", "Tcpip", "Tcpip6"})}));
  // The existing class key 0000 must survive with its old text, which shows that the new adapter
  // took a free number.
  auto old = Utf16("old");
  old.insert(old.end(), {0, 0}); // as the hive was made, with its terminator
  EXPECT_EQ(hive[kClass + "0000"]["DRIVERDESC"], (ExportedValue{reg::kRegSz, old}));

  const std::string inst = "CONTROLSET001\\ENUM\\PCI\\VEN_1969&DEV_1026&SUBSYS_X\\4&2&0&E4";
  // The instance points at its class key by class GUID and number, so this 0004 has to agree with
  // the key checked above.
  EXPECT_EQ(hive[inst]["DRIVER"],
            (ExportedValue{reg::kRegSz, Utf16("{4D36E972-E325-11CE-BFC1-08002BE10318}\\0004")}));
  EXPECT_EQ(hive[inst]["SERVICE"], (ExportedValue{reg::kRegSz, Utf16("L1E")}));
  // Three other texts were on offer: the running device's "Ethernet Controller", the argument
  // "Atheros L1" and the INF's service name. The record's display name wins.
  EXPECT_EQ(hive[inst]["DEVICEDESC"], (ExportedValue{reg::kRegSz, Utf16("Atheros L1 Gigabit")}));
  EXPECT_EQ(hive[inst + "\\DEVICE PARAMETERS"]["INSTANCEINDEX"], Dword(1));

  const std::string a = kAdapterGuid;
  const std::string g6 = "\"{2E83F661-4719-4D2F-900D-6624D1760500}\"";
  const std::string qa = "\"" + a + "\"";
  // Smb comes over Tcpip for the adapter, then over Tcpip6 for the second interface and the
  // adapter. NetbiosSmb stands alone, and NetBT repeats the pattern of Smb.
  EXPECT_EQ(hive["CONTROLSET001\\SERVICES\\LANMANWORKSTATION\\LINKAGE"]["ROUTE"],
            (ExportedValue{
                reg::kRegMultiSz,
                Multi({"\"Smb\" \"Tcpip\" " + qa, "\"Smb\" \"Tcpip6\" " + g6,
                       "\"Smb\" \"Tcpip6\" " + qa, "\"NetbiosSmb\"", "\"NetBT\" \"Tcpip\" " + qa,
                       "\"NetBT\" \"Tcpip6\" " + g6, "\"NetBT\" \"Tcpip6\" " + qa})}));
  // Same seven entries in the same order as ROUTE, with the quoted parts joined by underscores:
  // "Smb" "Tcpip" and the GUID become LanmanWorkstation_Smb_Tcpip_ and the GUID. Only the data is
  // compared here, not the type.
  EXPECT_EQ(
      hive["CONTROLSET001\\SERVICES\\LANMANWORKSTATION\\LINKAGE"]["EXPORT"].data,
      Multi({"\\Device\\LanmanWorkstation_Smb_Tcpip_" + a,
             "\\Device\\LanmanWorkstation_Smb_Tcpip6_{2E83F661-4719-4D2F-900D-6624D1760500}",
             "\\Device\\LanmanWorkstation_Smb_Tcpip6_" + a,
             "\\Device\\LanmanWorkstation_NetbiosSmb",
             "\\Device\\LanmanWorkstation_NetBT_Tcpip_" + a,
             "\\Device\\LanmanWorkstation_NetBT_Tcpip6_{2E83F661-4719-4D2F-900D-6624D1760500}",
             "\\Device\\LanmanWorkstation_NetBT_Tcpip6_" + a}));
  EXPECT_EQ(hive["CONTROLSET001\\SERVICES\\PSCHED\\ENUM"]["ROUTE"],
            (ExportedValue{reg::kRegMultiSz, Multi({"\"" + a + "\""})}));
  // An empty multi-string is stored as a single two-byte NUL.
  EXPECT_EQ(
      hive["CONTROLSET001\\SERVICES\\NETBT\\PARAMETERS\\INTERFACES\\TCPIP_" + a]["NAMESERVERLIST"],
      (ExportedValue{reg::kRegMultiSz, {0, 0}}));
  EXPECT_EQ(hive["CONTROLSET001\\SERVICES\\NDIS\\IFTYPES\\6"]["IFUSEDNETLUIDINDICES"],
            (ExportedValue{reg::kRegBinary, {0x29, 0x01}}));
  EXPECT_EQ(hive["CONTROLSET001\\SERVICES\\" + a + "\\PARAMETERS\\TCPIP"]["ENABLEDHCP"], Dword(1));
  auto nsi = hive["CONTROLSET001\\CONTROL\\NSI\\{EB004A11-9B1A-11D4-9123-0050047759BC}\\10"];
  // 2312 bytes is one whole interface record, whose last byte the layout test reads at offset
  // 2311.
  EXPECT_EQ(nsi["0000000500000600"].data.size(), 2312u);
  EXPECT_EQ(nsi["0000000300008300"].data.size(), 2312u);
  for (const auto &[key, values] : hive)
    EXPECT_EQ(key.find("*TEREDO"), std::string::npos) << key;
}

TEST_F(NetworkAdapterTest, DeviceTreeStepSkippedWithoutRunningDevice) {
  // RunningAdapter was not called, so no running device carries the model. Registration still
  // succeeds and only the device instance is left out.
  ASSERT_TRUE(RegisterNetworkAdapter(kSystem, kModel, "X:\\windows\\inf\\oem0.inf", "d", record_));
  auto hive = bmtest::ExportHive(machine_.SystemHive());
  for (const auto &[key, values] : hive)
    EXPECT_EQ(key.find("ENUM\\PCI\\VEN_1969"), std::string::npos) << key;
  // The service part of the registration is written all the same.
  EXPECT_EQ(hive["CONTROLSET001\\SERVICES\\TCPIP\\PARAMETERS\\INTERFACES\\" +
                 std::string(kAdapterGuid)]["DHCPSERVER"],
            (ExportedValue{reg::kRegSz, Utf16("255.255.255.255")}));
  EXPECT_FALSE(
      RegisterNetworkAdapter("X:\\windows\\system32\\config\\none", kModel, "", "d", record_));
}

TEST_F(NetworkAdapterTest, XpGetsFreshGuidsForAdapterAndMiniport) {
  RunningAdapter();
  ASSERT_TRUE(
      RegisterNetworkAdapterXp(kSystem, kModel, "X:\\windows\\inf\\oem0.inf", "d", record_));
  auto hive = bmtest::ExportHive(machine_.SystemHive());
  // The GUIDs are made anew in each run, so the test reads them back and checks their form and
  // where they recur, not a fixed value.
  auto id = hive[kClass + "0004"]["NETCFGINSTANCEID"].data;
  std::string g1 = plat::text::utf16le_to_utf8(id);
  ASSERT_TRUE(plat::parse_guid(g1)) << g1;
  auto linkage = hive[kClass + "0005\\LINKAGE"]["ROOTDEVICE"].data;
  std::u16string both = plat::text::from_utf16le_bytes(linkage);
  // The list starts with the miniport's GUID and continues with the adapter's, so the text up to
  // the first NUL is the second GUID.
  std::string g2 = plat::text::utf16_to_utf8(both.substr(0, both.find(u'\0')));
  ASSERT_TRUE(plat::parse_guid(g2)) << g2;
  EXPECT_NE(g1, g2);
  // "GUID2|GUID1" ends in one NUL only; "GUID1|" in two.
  EXPECT_EQ(linkage, [&] {
    // Built by hand because Multi would add one more NUL than this value has.
    auto b = Utf16(g2);
    b.insert(b.end(), {0, 0});
    auto c = Utf16(g1);
    b.insert(b.end(), c.begin(), c.end());
    b.insert(b.end(), {0, 0});
    return b;
  }());
  EXPECT_EQ(hive[kClass + "0004\\LINKAGE"]["ROOTDEVICE"],
            (ExportedValue{reg::kRegMultiSz, Multi({g1})}));
  // Exported key names are upper case, so the GUID is converted for the lookup; the data keeps its
  // case. The value ties the adapter's GUID to the miniport's device.
  EXPECT_EQ(hive["CONTROLSET001\\SERVICES\\PSCHED\\PARAMETERS\\ADAPTERS\\" +
                 plat::text::to_upper_windows(g1)]["UPPERBINDINGS"],
            (ExportedValue{reg::kRegSz, Utf16("\\Device\\" + g2)}));
  // 259200 is 3 times 86400, three days in seconds.
  EXPECT_EQ(hive["CONTROLSET001\\SERVICES\\TCPIP\\PARAMETERS\\INTERFACES\\" +
                 plat::text::to_upper_windows(g1)]["LEASE"],
            Dword(259200));
  // This text comes from the INF through %Svc%, not from the record or the "d" argument.
  EXPECT_EQ(hive["CONTROLSET001\\ENUM\\ROOT\\MS_PSCHEDMP\\0001"]["FRIENDLYNAME"],
            (ExportedValue{reg::kRegSz, Utf16("Atheros L1 Driver")}));
  auto params = hive["CONTROLSET001\\SERVICES\\TCPIP\\PARAMETERS"];
  EXPECT_EQ(params["HOSTNAME"], (ExportedValue{reg::kRegSz, Utf16(kXpComputerName)}));
  EXPECT_EQ(params["DATABASEPATH"].data.size(), 68u);
  EXPECT_NE(MakeGuidString(), MakeGuidString());
}

TEST(NsiInterfaceRecordTest, FixedRecordsLayout) {
  NsiInterfaceRecord e = EthernetInterfaceRecord();
  // Reading the record as bytes checks the offsets themselves, so a changed field size or padding
  // shows up here.
  const auto *b = reinterpret_cast<const uint8_t *>(&e);
  EXPECT_EQ(b[0], 0xAE);
  EXPECT_EQ(b[1], 0x01);
  EXPECT_EQ(b[4], 20);
  EXPECT_EQ(b[520], 112);
  EXPECT_EQ(b[1036], 6);
  const uint8_t guid[] = {0x51, 0xD0, 0xCD, 0x6A, 0x0C, 0x6A, 0x90, 0x4F,
                          0x8A, 0x88, 0xA2, 0xFC, 0x64, 0x72, 0x07, 0xD4};
  EXPECT_EQ(std::memcmp(b + 1040, guid, 16), 0);
  EXPECT_EQ(b[1080], 14);
  EXPECT_EQ(b[1088], 6);
  // The address stands twice, at 1090 and 1124, and its length of 6 is the byte at 1088.
  EXPECT_EQ(std::memcmp(b + 1090, kFixedAdapterAddress.data(), 6), 0);
  EXPECT_EQ(std::memcmp(b + 1124, kFixedAdapterAddress.data(), 6), 0);
  EXPECT_EQ(b[1155], 0);
  // Offset 1155 is the last zero and 1156 the first 0xFF; the next check samples the end of the
  // record.
  EXPECT_EQ(b[1156], 0xFF);
  EXPECT_EQ(b[2311], 0xFF);
  NsiInterfaceRecord t = TunnelInterfaceRecord();
  const auto *u = reinterpret_cast<const uint8_t *>(&t);
  EXPECT_EQ(u[4], 26);
  EXPECT_EQ(u[520], 48);
  EXPECT_EQ(u[1036], 131);
  EXPECT_EQ(u[1076], 15);
  EXPECT_EQ(u[1088], 12);
  // Offset 1097 is byte 7 of the address at 1090, and 1131 is byte 7 of the copy at 1124, so both
  // copies are checked at the same place.
  EXPECT_EQ(u[1097], 0xE0);
  EXPECT_EQ(u[1131], 0xE0);
}

} // namespace
