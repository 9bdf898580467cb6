// Tests of the driver installation from the database into the copied Windows.
#include "tools/bootmender/engine/driver_install.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "testing/gtest_helpers.h"
#include "tools/bootmender/engine/machine_survey.h"
#include "tools/bootmender/tests/bootmender_fixture.h"

namespace fs = std::filesystem;
namespace reg = plat::registry;
using bmtest::Dword;
using bmtest::ExportedValue;
using bmtest::Utf16;

namespace {

// The engine takes these Windows-style paths, while machine_.Target() takes the same places as
// relative paths with forward slashes. A file installed into kDrivers is therefore looked for
// under windows/system32/drivers.
const std::string kSystem = "X:\\windows\\system32\\config\\system";
const std::string kDrivers = "X:\\windows\\system32\\drivers";
// Must stay equal to the ClassGuid line of kStorInf. The record and its INF then name one class,
// and the CLASSGUID check holds whichever of the two the installer reads.
const std::string kStorClass = "{4d36e97b-e325-11ce-bfc1-08002be10318}";

// Models A and B share iastor_inst and carry an id, while C has none. The AddReg lines cover a
// quoted subkey, an empty subkey and a plain one, with both dword and text data, so each form can
// be checked by where its value lands in the service key.
const char *kStorInf = R"([Version]
Class=SCSIAdapter
ClassGuid={4d36e97b-e325-11ce-bfc1-08002be10318}
[Manufacturer]
Intel=Intel,NTamd64
[Intel.NTamd64]
A=iastor_inst,PCI\VEN_8086&DEV_2922
B=iastor_inst,PCI\VEN_8086&DEV_2929
C=iastor_inst
[iastor_inst.Services]
AddService=iaStorX,0x00000002,iastor_service
[iastor_service]
ServiceType=1
AddReg=iastor_reg
[iastor_reg]
HKR,"Parameters\PnpInterface",5,0x00010001,1
HKR,,BusType,0x00010001,0x0b
HKR,Parameters,Label,0x00000000,abc
)";

// The system hive of the copy: an old entry of the device in the device tree, an existing
// critical-device key of a sibling, and the nVidia RAID services.
std::string InstallSystemReg() {
  // The checks look under CONTROLSET001 because of this prefix. The old device entry has a Device
  // Parameters subkey, so removing it means deleting a tree and not a single key. VEN_AAAA is the
  // neighbour that has to survive, and nvraid and nvstor begin with Start 3 so that a change to 0
  // is visible.
  const std::string cs = "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\";
  return bmtest::SystemReg(
      cs +
      "Enum\\PCI\\VEN_8086&DEV_2922&SUBSYS_00000000&REV_01\\3&99]\r\n"
      "\"HardwareID\"=hex(7):50,00,43,00,49,00,5c,00,56,00,45,00,4e,00,5f,00,38,00,30,00,"
      "38,00,36,00,26,00,44,00,45,00,56,00,5f,00,32,00,39,00,32,00,32,00,26,00,52,00,45,"
      "00,56,00,5f,00,30,00,31,00,00,00,00,00\r\n\r\n" +
      cs +
      "Enum\\PCI\\VEN_8086&DEV_2922&SUBSYS_00000000&REV_01\\3&99\\Device Parameters]\r\n"
      "\"x\"=dword:00000001\r\n\r\n" +
      cs + "Enum\\PCI\\VEN_AAAA&DEV_0001\\1]\r\n\"Other\"=dword:00000001\r\n\r\n" + cs +
      "Control\\CriticalDeviceDatabase\\pci#ven_2222&dev_0001&subsys_00000001&rev_01]\r\n"
      "\"Service\"=\"old\"\r\n\r\n" +
      cs + "Services\\nvraid]\r\n\"Start\"=dword:00000003\r\n\r\n" + cs +
      "Services\\nvstor]\r\n\"Start\"=dword:00000003\r\n\r\n");
}

// Base record that the database tests copy and then alter. modelId is the bare vendor and device
// id while serviceId adds REV_02; the install test expects its critical-device key under the
// longer form.
bmtest::SdbEntry StorEntry() {
  bmtest::SdbEntry e;
  e.modelId = "PCI\\VEN_8086&DEV_2922";
  e.serviceId = "PCI\\VEN_8086&DEV_2922&REV_02";
  e.serviceName = "iaStorX";
  e.displayName = "Intel Storage";
  e.classGuid = kStorClass;
  e.fileName = "iastorx.sys";
  e.infText = kStorInf;
  return e;
}

class DriverInstallTest : public ::testing::Test {
protected:
  // g_strBootController is a global that the fallback test fills. Without the reset its value
  // would carry over into later tests in the same process and could start the fallback there.
  void SetUp() override {
    bmtest::MachineOptions options;
    options.systemReg = InstallSystemReg();
    DUPLORA_ASSERT_FIXTURE(machine_.SetUp(options));
    g_strBootController.clear();
  }
  // Exports the hive again on each call, so a result taken before an install does not show what
  // the install wrote. Tests that run the installer twice have to call it after each run.
  bmtest::HiveExport Hive() const { return bmtest::ExportHive(machine_.SystemHive()); }
  bool Exists(const std::string &rel) const { return fs::exists(machine_.Target(rel)); }

  // The initialiser can ask for the current test because gtest sets it before it constructs the
  // fixture.
  bmtest::RepairMachine machine_{::testing::UnitTest::GetInstance()->current_test_info()->name()};
};

// Follows one storage driver through the whole install: files, service key, AddReg values,
// critical-device keys and removal of the old device entry. The machine's id contains a SUBSYS
// part that neither id of the record has, so the install depends on a looser match than plain
// equality.
TEST_F(DriverInstallTest, InstallsStorageDriverIntoTheCopy) {
  machine_.WriteDatabase(bmtest::BuildDatabase({StorEntry()}));
  // Occupies oem0.inf to oem6.inf, which makes 7 the first free number. The absence of oem7.inf
  // afterwards cannot show by itself that it was ever placed; the failed-registration test, where
  // the file stays, shows that.
  for (int n = 0; n < 7; ++n)
    std::ofstream(machine_.Target("windows/inf/oem" + std::to_string(n) + ".inf")) << "old";
  const std::vector<std::string> ids = {"PCI\\VEN_8086&DEV_2922&SUBSYS_B0051458&REV_02"};
  ASSERT_TRUE(InstallDriversFromDatabase(kSystem, ids, kDrivers, 7, 1));

  EXPECT_TRUE(Exists("windows/system32/drivers/iastorx.sys"));
  EXPECT_FALSE(Exists("windows/inf/oem7.inf")); // placed, read, and removed again
  EXPECT_TRUE(Exists("windows/inf/oem6.inf"));
  EXPECT_TRUE(Exists("windows/system32/catroot/{F750E6C3-38EE-11D1-85E5-00C04FC295EE}/oem0.cat"));

  // Key and value names are looked up in upper case, while the data keeps its case: the key is
  // IASTORX but the Service text is iaStorX.
  auto hive = Hive();
  auto svc = hive["CONTROLSET001\\SERVICES\\IASTORX"];
  // Start 0 is boot start, which a storage driver needs because Windows loads it before it can
  // read its own disk. Neither the INF nor StorEntry() sets a start type or an error control, so 0
  // and 1 come from the installer. Type 1 agrees with ServiceType in the INF.
  EXPECT_EQ(svc["START"], Dword(0));
  EXPECT_EQ(svc["ERRORCONTROL"], Dword(1));
  EXPECT_EQ(svc["TYPE"], Dword(1));
  EXPECT_EQ(svc["DISPLAYNAME"], (ExportedValue{reg::kRegSz, Utf16("Intel Storage")}));
  EXPECT_EQ(svc["GROUP"], (ExportedValue{reg::kRegSz, Utf16("System Bus Extender")}));
  // The path is relative to the Windows folder and has no X: in it, since that letter need not
  // exist once the copy itself boots.
  EXPECT_EQ(svc["IMAGEPATH"],
            (ExportedValue{reg::kRegExpandSz, Utf16("system32\\DRIVERS\\iastorx.sys")}));
  // HKR stands for the service's own key. The value is named "5" and sits two levels down, whereas
  // BusType has an empty subkey and lands on the service key itself, its 0x0b read as 11.
  EXPECT_EQ(hive["CONTROLSET001\\SERVICES\\IASTORX\\PARAMETERS\\PNPINTERFACE"]["5"], Dword(1));
  EXPECT_EQ(svc["BUSTYPE"], Dword(11));
  EXPECT_EQ(hive["CONTROLSET001\\SERVICES\\IASTORX\\PARAMETERS"]["LABEL"],
            (ExportedValue{reg::kRegSz, Utf16("abc")}));

  // A registry key name cannot contain a backslash, so the id's separator appears as '#':
  // PCI\VEN_8086 becomes PCI#VEN_8086.
  const std::string cdd = "CONTROLSET001\\CONTROL\\CRITICALDEVICEDATABASE\\";
  EXPECT_EQ(hive[cdd + "PCI#VEN_8086&DEV_2922&REV_02"]["SERVICE"],
            (ExportedValue{reg::kRegSz, Utf16("iaStorX")}));
  EXPECT_EQ(hive[cdd + "PCI#VEN_8086&DEV_2922&REV_02"]["CLASSGUID"],
            (ExportedValue{reg::kRegSz, Utf16(kStorClass)}));
  // The INF's other model of the same service; the model line without an id makes no key.
  EXPECT_EQ(hive[cdd + "PCI#VEN_8086&DEV_2929"]["SERVICE"],
            (ExportedValue{reg::kRegSz, Utf16("iaStorX")}));
  // Without its last backslash the prefix names the database key itself, which is where values for
  // a model with no id would end up.
  EXPECT_TRUE(hive[cdd.substr(0, cdd.size() - 1)].empty());
  // The old device-tree entry of the device is gone, other devices stay.
  EXPECT_EQ(hive.count("CONTROLSET001\\ENUM\\PCI\\VEN_8086&DEV_2922&SUBSYS_00000000&REV_01"), 0u);
  EXPECT_EQ(hive.count("CONTROLSET001\\ENUM\\PCI\\VEN_AAAA&DEV_0001\\1"), 1u);
}

// Five ids in two groups; the database knows only the first id of the second group.
TEST_F(DriverInstallTest, GroupTurnsLookUpBareIdThenTheIdItself) {
  // The first three ids share VEN_1111 and the last two VEN_2222; inside a group they differ in
  // SUBSYS alone.
  const std::vector<std::string> ids = {"PCI\\VEN_1111&DEV_0001&SUBSYS_00000001&REV_01",
                                        "PCI\\VEN_1111&DEV_0001&SUBSYS_00000002&REV_01",
                                        "PCI\\VEN_1111&DEV_0001&SUBSYS_00000003&REV_01",
                                        "PCI\\VEN_2222&DEV_0001&SUBSYS_00000001&REV_01",
                                        "PCI\\VEN_2222&DEV_0001&SUBSYS_00000002&REV_01"};
  // Both id fields hold ids[3] in full, SUBSYS included, so the record belongs to the second
  // group. Its own service and file names keep its traces apart from those of StorEntry().
  bmtest::SdbEntry b1 = StorEntry();
  b1.modelId = b1.serviceId = ids[3];
  b1.serviceName = "b1svc";
  b1.fileName = "b1.sys";
  machine_.WriteDatabase(bmtest::BuildDatabase({b1}));
  ASSERT_TRUE(InstallDriversFromDatabase(kSystem, ids, kDrivers, 7, 1));
  // The fourth turn looked up the third id's bare id, then the fourth id without using it.
  EXPECT_TRUE(Exists("windows/system32/drivers/b1.sys"));
  // The driver file is present but no service key was made, and the run still returned true. A
  // file in the drivers folder is thus no proof that its driver was registered.
  EXPECT_EQ(Hive().count("CONTROLSET001\\SERVICES\\B1SVC"), 0u);
}

// The database knows the bare id of the first group and nothing of VEN_2222. The hive already has
// a critical-device key for the VEN_2222 id with Service "old", and the test expects it to read
// baresvc afterwards.
TEST_F(DriverInstallTest, DriverFoundThroughBareIdTakesOverTheGroupsEntries) {
  const std::vector<std::string> ids = {"PCI\\VEN_1111&DEV_0001&SUBSYS_00000001&REV_01",
                                        "PCI\\VEN_2222&DEV_0001&SUBSYS_00000001&REV_01"};
  bmtest::SdbEntry bare = StorEntry();
  bare.modelId = bare.serviceId = "PCI\\VEN_1111&DEV_0001";
  bare.serviceName = "baresvc";
  // With no INF text there are no sibling models or AddReg lines, so the service and the takeover
  // have to come from the record alone.
  bare.infText.clear();
  machine_.WriteDatabase(bmtest::BuildDatabase({bare}));
  ASSERT_TRUE(InstallDriversFromDatabase(kSystem, ids, kDrivers, 7, 1));
  auto hive = Hive();
  EXPECT_EQ(hive["CONTROLSET001\\SERVICES\\BARESVC"]["START"], Dword(0));
  EXPECT_EQ(hive["CONTROLSET001\\CONTROL\\CRITICALDEVICEDATABASE\\PCI#VEN_2222&DEV_0001&SUBSYS_"
                 "00000001&REV_01"]["SERVICE"],
            (ExportedValue{reg::kRegSz, Utf16("baresvc")}));
}

TEST_F(DriverInstallTest, NetworkDriverStartsOnDemandAndIsRegistered) {
  // The copy keeps kStorClass as its classGuid while the INF says Class=Net. Start 3 and the
  // network class key below therefore show that the record's GUID does not decide how the driver
  // is treated.
  bmtest::SdbEntry net = StorEntry();
  net.modelId = net.serviceId = "PCI\\VEN_1969&DEV_1026";
  net.serviceName = "L1E";
  net.description = "Atheros L1";
  net.infText = "[Version]\nClass=Net\n[Manufacturer]\nAtheros=Atheros\n[Atheros]\n"
                "L1=l1e_inst,PCI\\VEN_1969&DEV_1026\n[l1e_inst.Services]\n"
                "AddService=L1E,2,l1e_service\n[l1e_service]\nServiceType=1\n";
  machine_.WriteDatabase(bmtest::BuildDatabase({net}));
  const std::vector<std::string> ids = {"PCI\\VEN_1969&DEV_1026"};
  ASSERT_TRUE(InstallDriversFromDatabase(kSystem, ids, kDrivers, 7, 1));
  auto hive = Hive();
  EXPECT_EQ(hive["CONTROLSET001\\SERVICES\\L1E"]["START"], Dword(3));
  // InstallSystemReg() adds no subkeys for this class, so the first number, 0000, is expected.
  // DriverDesc has to be the record's description, not its displayName, which is still "Intel
  // Storage". InfSection is the install section named on the model line.
  auto cls = hive["CONTROLSET001\\CONTROL\\CLASS\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\0000"];
  EXPECT_EQ(cls["DRIVERDESC"], (ExportedValue{reg::kRegSz, Utf16("Atheros L1")}));
  EXPECT_EQ(cls["INFSECTION"], (ExportedValue{reg::kRegSz, Utf16("l1e_inst")}));
}

// Files are placed before the service is registered, and a failure does not roll them back. A
// successful run removes its INF again, but here oem7.inf remains.
TEST_F(DriverInstallTest, FailedServiceRegistrationEndsTheRunAndKeepsTheInf) {
  bmtest::SdbEntry bad = StorEntry();
  bad.serviceName = "";
  machine_.WriteDatabase(bmtest::BuildDatabase({bad}));
  for (int n = 0; n < 7; ++n)
    std::ofstream(machine_.Target("windows/inf/oem" + std::to_string(n) + ".inf")) << "old";
  const std::vector<std::string> ids = {"PCI\\VEN_8086&DEV_2922&REV_02"};
  EXPECT_FALSE(InstallDriversFromDatabase(kSystem, ids, kDrivers, 7, 1));
  // The INF took the first free number, the catalog its own first number.
  EXPECT_TRUE(Exists("windows/inf/oem7.inf"));
  EXPECT_TRUE(Exists("windows/system32/catroot/{F750E6C3-38EE-11D1-85E5-00C04FC295EE}/oem0.cat"));
  EXPECT_TRUE(Hive()["CONTROLSET001\\SERVICES"].empty()); // nothing on the Services key
}

// An empty id list leaves the fallback as the source of changes. The running controller's service
// is nvraid alone, yet nvstor is expected to become a boot driver along with it.
TEST_F(DriverInstallTest, FallbackStartsTheRunningControllersService) {
  g_strBootController = "PCI\\VEN_10DE&DEV_0AD4\\3&1";
  machine_.RunningText("SYSTEM\\CurrentControlSet\\Enum\\" + g_strBootController, "Service",
                       "nvraid");
  // This call has to come first: both work on the same hive, and after the second one Start is
  // already 0, so an unchanged 3 could no longer be seen.
  ASSERT_TRUE(InstallDriversFromDatabase(kSystem, {}, kDrivers, 1, 1)); // XP: no fallback
  EXPECT_EQ(Hive()["CONTROLSET001\\SERVICES\\NVRAID"]["START"], Dword(3));
  ASSERT_TRUE(InstallDriversFromDatabase(kSystem, {}, kDrivers, 7, 1));
  auto hive = Hive();
  EXPECT_EQ(hive["CONTROLSET001\\SERVICES\\NVRAID"]["START"], Dword(0));
  EXPECT_EQ(hive["CONTROLSET001\\SERVICES\\NVSTOR"]["START"], Dword(0));
}

// The critical-device id is reached through a chain in the running registry. The device's Driver
// value, class GUID plus \0001, names a subkey of Control\Class, and MatchingDeviceId there gives
// PCI\CC_010601, which becomes the key PCI#CC_010601 in the copy.
TEST_F(DriverInstallTest, RunningControllerDriverCopiedAndRegistered) {
  const std::string ctl = "PCI\\VEN_8086&DEV_A102\\3&2";
  machine_.RunningText("SYSTEM\\CurrentControlSet\\Enum\\" + ctl, "Service", "storahci");
  machine_.RunningText("SYSTEM\\CurrentControlSet\\Enum\\" + ctl, "Driver", kStorClass + "\\0001");
  const std::string svc = "SYSTEM\\CurrentControlSet\\services\\storahci";
  // The \SystemRoot prefix has to resolve to the running Windows folder to find the source file.
  // The copy gets the path rewritten as system32\DRIVERS\storahci.sys.
  machine_.RunningText(svc, "ImagePath", "\\SystemRoot\\System32\\drivers\\storahci.sys");
  machine_.RunningText(svc, "DisplayName", "Standard AHCI");
  // The database install writes 1 here, so 3 proves that the value is carried over. No Start is
  // set, so the 0 expected below does not come from the running service.
  machine_.RunningDword(svc, "ErrorControl", 3);
  machine_.RunningDword(svc, "Type", 1);
  machine_.RunningText("SYSTEM\\CurrentControlSet\\Control\\Class\\" + kStorClass + "\\0001",
                       "MatchingDeviceId", "PCI\\CC_010601");
  std::ofstream(machine_.dir() / "running/Windows/System32/drivers/storahci.sys") << "ahci";
  // Taken after the setup has finished, so the comparison at the end shows that the copy only
  // reads the running registry.
  auto before = bmtest::RunningRegistry();

  ASSERT_TRUE(CopyRunningControllerDriver(kSystem, ctl, kDrivers));
  std::ifstream copied(machine_.Target("windows/system32/drivers/storahci.sys"));
  std::string bytes;
  copied >> bytes;
  EXPECT_EQ(bytes, "ahci");
  auto hive = Hive();
  auto s = hive["CONTROLSET001\\SERVICES\\STORAHCI"];
  EXPECT_EQ(s["IMAGEPATH"],
            (ExportedValue{reg::kRegExpandSz, Utf16("system32\\DRIVERS\\storahci.sys")}));
  EXPECT_EQ(s["ERRORCONTROL"], Dword(3));
  EXPECT_EQ(s["START"], Dword(0));
  EXPECT_EQ(s["DISPLAYNAME"], (ExportedValue{reg::kRegSz, Utf16("Standard AHCI")}));
  EXPECT_EQ(hive["CONTROLSET001\\CONTROL\\CRITICALDEVICEDATABASE\\PCI#CC_010601"]["SERVICE"],
            (ExportedValue{reg::kRegSz, Utf16("storahci")}));
  EXPECT_EQ(bmtest::RunningRegistry(), before);
  // A controller the running registry does not know leaves everything as it is.
  EXPECT_TRUE(CopyRunningControllerDriver(kSystem, "PCI\\NOPE\\1", kDrivers));
}

// A run killed while it copies the running controller's driver over the copy's own (here by the
// system, at the file size limit, half way through the file) leaves the copy's driver whole:
// a boot driver cut short would keep the copy from starting.
TEST_F(DriverInstallTest, ADriverCopyKilledHalfWayLeavesTheOldDriverWhole) {
  const std::string ctl = "PCI\\VEN_8086&DEV_A102\\3&2";
  machine_.RunningText("SYSTEM\\CurrentControlSet\\Enum\\" + ctl, "Service", "storahci");
  const std::string svc = "SYSTEM\\CurrentControlSet\\services\\storahci";
  machine_.RunningText(svc, "ImagePath", "\\SystemRoot\\System32\\drivers\\storahci.sys");
  // Old and new driver have the same size but different bytes, so both a shortened file and a
  // partly overwritten one would differ from the expected text.
  constexpr size_t kBytes = 256 * 1024;
  std::ofstream(machine_.dir() / "running/Windows/System32/drivers/storahci.sys", std::ios::binary)
      << std::string(kBytes, 'n');
  const auto target = machine_.Target("windows/system32/drivers/storahci.sys");
  std::ofstream(target, std::ios::binary) << std::string(kBytes, 'o');
  // Runs in the child process of EXPECT_EXIT, so the limit does not touch the test process or its
  // second copy below. At 128 KB the 256 KB write crosses the limit half way, and the default
  // action of SIGXFSZ ends the child.
  const auto copyWithLimit = [&] {
    rlimit small{};
    small.rlim_cur = small.rlim_max = kBytes / 2;
    ::setrlimit(RLIMIT_FSIZE, &small);
    CopyRunningControllerDriver(kSystem, ctl, kDrivers);
    // Reached if the limit did not stop the copy; exit code 0 then fails the signal check. _Exit
    // skips static destructors and exit handlers, which belong to the parent.
    std::_Exit(0);
  };
  EXPECT_EXIT(copyWithLimit(), ::testing::KilledBySignal(SIGXFSZ), "");
  std::ifstream in(target, std::ios::binary);
  const std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, std::string(kBytes, 'o')) << "the copy's driver was cut";

  // The next run copies the driver whole.
  ASSERT_TRUE(CopyRunningControllerDriver(kSystem, ctl, kDrivers));
  // Opened anew because the first stream has already been read to its end and may still refer to
  // the replaced file.
  std::ifstream again(target, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), std::string(kBytes, 'n'));
}

} // namespace
