// Tests of the offline driver addition: a driver package added to an image tree (its files in
// the image's folders, its INF as the next oem<n>.inf, its service read back with hivexget from
// the image's SYSTEM hive), and INF files that cannot be taken, which leave the image as it was.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "platform/machine.h"
#include "platform/registry.h"
#include "rescueforge/builder/offline_driver.h"
#include "testing/disk_image.h"
#include "testing/file_digest.h"
#include "testing/gtest_helpers.h"
#include "testing/hive_writer.h"

namespace {

namespace stdfs = std::filesystem;
using namespace rescueforge;

// A storage driver package: models for two architectures, its binary in a subfolder named by
// the source disk, strings with a comma inside quotes, a load order group with a blank.
const std::string kGoodInf = R"(; A storage driver for the tests
[Version]
Signature="$WINDOWS NT$"
Class=SCSIAdapter
ClassGUID={4D36E97B-E325-11CE-BFC1-08002BE10318}
Provider=%Maker%

[SourceDisksNames.amd64]
1 = %Disk%,,,\amd64

[SourceDisksFiles.amd64]
rfstor.sys = 1

[DestinationDirs]
DefaultDestDir = 12

[Manufacturer]
%Maker% = Models, NTx86, NTamd64

[Models.NTx86]
%Device% = x86_Inst, PCI\VEN_1234&DEV_0001

[Models.NTamd64]
%Device% = rfstor_Inst, PCI\VEN_1234&DEV_0001

[rfstor_Inst.NTamd64]
CopyFiles = rfstor_Files

[rfstor_Files]
rfstor.sys,,,0x00004000 ; no question when the file is in use

[rfstor_Inst.NTamd64.Services]
AddService = rfstor, 0x00000002, rfstor_Service

[rfstor_Service]
DisplayName    = %Device%
ServiceType    = 1
StartType      = 0
ErrorControl   = 0x1
ServiceBinary  = %12%\rfstor.sys
LoadOrderGroup = SCSI miniport
AddReg         = rfstor_Reg

[rfstor_Reg]
HKR, "Parameters\PnpInterface", "5", 0x00010001, 1
HKR, "Parameters", "BusType", 0x00010001, 0x0A
HKR, "Parameters", "Note", 0x00000002, "a, b"
HKR, "Parameters", "Ids", 0x00010000, "one", "two"
HKR, "Parameters", "Bytes", 0x00000001, 01, ff

[Strings]
Maker = "Pellucor Test"
Disk = "Test disk"
Device = "Test storage, controller"
)";

std::string read(const stdfs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string replaced(std::string text, const std::string &from, const std::string &to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos)
    text.replace(at, from.size(), to);
  return text;
}

// Every file below a folder with its content's digest, to see that nothing changed.
std::set<std::string> tree(const stdfs::path &root) {
  std::set<std::string> out;
  for (const auto &e : stdfs::recursive_directory_iterator(root))
    out.insert(stdfs::relative(e.path(), root).string() +
               (e.is_regular_file() ? " " + fixture::sha256_file(e.path()) : std::string("/")));
  return out;
}

class OfflineDriver : public ::testing::Test {
protected:
  void SetUp() override {
    if (!fixture::have_tool("hivexregedit") || !fixture::have_tool("hivexget"))
      GTEST_SKIP() << "hivexregedit or hivexget missing";
    dir_ = fixture::fresh_dir(std::string("offline_driver_") +
                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::ofstream(dir_ / "machine.json") << "{}";
    setenv("DUPLORA_MACHINE", dir_.c_str(), 1);
    plat::reset_machine();
    plat::registry::set_admin_override(true);
    image_ = dir_ / "image";
    stdfs::create_directories(image_ / "Windows/System32/drivers");
    stdfs::create_directories(image_ / "Windows/INF");
    std::ofstream(image_ / "Windows/INF/oem0.inf") << "an earlier driver's INF";
    DUPLORA_ASSERT_FIXTURE(fixture::make_hive(image_ / "Windows/System32/config/SYSTEM",
                                              "HKEY_LOCAL_MACHINE\\SYSTEM",
                                              fixture::sample_system_reg()));
    stdfs::create_directories(dir_ / "pkg/amd64");
    std::ofstream(dir_ / "pkg/amd64/rfstor.sys") << "driver code";
  }
  void TearDown() override {
    plat::registry::set_admin_override(std::nullopt);
    unsetenv("DUPLORA_MACHINE");
    plat::reset_machine();
  }
  stdfs::path write_inf(const std::string &text, const std::string &name = "rfstor.inf") {
    std::ofstream(dir_ / "pkg" / name, std::ios::binary) << text;
    return dir_ / "pkg" / name;
  }
  std::string hive_value(const std::string &key, const std::string &name) {
    auto got = fixture::run_tool(
        {"hivexget", (image_ / "Windows/System32/config/SYSTEM").string(), key, name});
    return got.status == 0 ? got.output : "(missing)";
  }
  stdfs::path dir_, image_;
};

TEST_F(OfflineDriver, AddsTheFilesTheInfAndTheServiceOfThePackage) {
  const stdfs::path inf = write_inf(kGoodInf);
  std::string why;
  ASSERT_TRUE(AddDriverToImage(image_, inf, "amd64", &why)) << why;
  EXPECT_EQ(read(image_ / "Windows/System32/drivers/rfstor.sys"), "driver code");
  EXPECT_EQ(read(image_ / "Windows/INF/oem1.inf"), kGoodInf) << "oem0.inf was taken";
  EXPECT_EQ(read(image_ / "Windows/INF/oem0.inf"), "an earlier driver's INF");
  const std::string key = "\\ControlSet001\\Services\\rfstor";
  EXPECT_EQ(hive_value(key, "Type"), "1\n");
  EXPECT_EQ(hive_value(key, "Start"), "0\n");
  EXPECT_EQ(hive_value(key, "ErrorControl"), "1\n");
  EXPECT_EQ(hive_value(key, "ImagePath"), "\\SystemRoot\\System32\\drivers\\rfstor.sys\n");
  EXPECT_EQ(hive_value(key, "Group"), "SCSI miniport\n");
  EXPECT_EQ(hive_value(key, "DisplayName"), "Test storage, controller\n");
  EXPECT_EQ(hive_value(key + "\\Parameters\\PnpInterface", "5"), "1\n");
  EXPECT_EQ(hive_value(key + "\\Parameters", "BusType"), "10\n");
  EXPECT_EQ(hive_value(key + "\\Parameters", "Note"), "a, b\n");
  const auto exported = fixture::run_tool({"hivexregedit", "--export",
                                           (image_ / "Windows/System32/config/SYSTEM").string(),
                                           "\\ControlSet001\\Services\\rfstor\\Parameters"});
  EXPECT_NE(
      exported.output.find("\"Ids\"=hex(7):6f,00,6e,00,65,00,00,00,74,00,77,00,6f,00,00,00,00,00"),
      std::string::npos)
      << exported.output;
  EXPECT_NE(exported.output.find("\"Bytes\"=hex(3):01,ff"), std::string::npos) << exported.output;
  // What the hive held stays.
  EXPECT_EQ(hive_value("\\ControlSet001\\Services\\disk", "Start"), "0\n");
  EXPECT_EQ(hive_value("\\ControlSet001\\Control\\ComputerName\\ComputerName", "ComputerName"),
            "DUPLORA-PC\n");
  EXPECT_FALSE(stdfs::exists(image_ / "Windows/System32/config/SYSTEM.rescueforge-new"));
  EXPECT_FALSE(plat::registry::Key::open(plat::registry::Root::LocalMachine, "WinPE").ok());
}

// A package without models: [DefaultInstall] with a direct copy, the driver store as the
// destination (run from the drivers folder here), a Shift-JIS display name, and a second service
// of a driver the image holds already.
TEST_F(OfflineDriver, TakesADefaultInstallPackage) {
  std::ofstream(dir_ / "pkg/rffilter.sys") << "filter code";
  std::ofstream(image_ / "Windows/System32/drivers/inbox.sys") << "inbox code";
  std::string text = "[Version]\r\nSignature=\"$Windows NT$\"\r\n"
                     "[DestinationDirs]\r\nDefaultDestDir = 13\r\n"
                     "[DefaultInstall.NTamd64]\r\nCopyFiles = @rffilter.sys\r\n"
                     "[DefaultInstall.NTamd64.Services]\r\n"
                     "AddService = rffilter,,rffilter.Service\r\n"
                     "AddService = rfinbox,,rfinbox.Service\r\n"
                     "[rfinbox.Service]\r\nServiceType = 1\r\nStartType = 0\r\n"
                     "ErrorControl = 1\r\nServiceBinary = %12%\\INBOX.sys\r\n"
                     "[rffilter.Service]\r\nServiceType = 1\r\nStartType = 3\r\n"
                     "ErrorControl = 0\r\nServiceBinary = %13%\\rffilter.sys\r\n"
                     "DisplayName = \"\x83\x74\x83\x42\x83\x8b\x83\x5e\"\r\n"; // フィルタ
  std::string why;
  ASSERT_TRUE(AddDriverToImage(image_, write_inf(text, "rffilter.inf"), "amd64", &why)) << why;
  EXPECT_EQ(read(image_ / "Windows/System32/drivers/rffilter.sys"), "filter code");
  const std::string key = "\\ControlSet001\\Services\\rffilter";
  EXPECT_EQ(hive_value(key, "Start"), "3\n");
  EXPECT_EQ(hive_value(key, "ImagePath"), "\\SystemRoot\\System32\\drivers\\rffilter.sys\n");
  EXPECT_EQ(hive_value(key, "DisplayName"), "フィルタ\n");
  EXPECT_EQ(hive_value(key, "Group"), "(missing)");
  // A service of a binary the image holds already.
  EXPECT_EQ(hive_value("\\ControlSet001\\Services\\rfinbox", "ImagePath"),
            "\\SystemRoot\\System32\\drivers\\INBOX.sys\n");
}

// INF files that cannot be taken, among them names that would lead out of the image or out of
// the package: each is refused with its reason, and the image (its hive, drivers and INF
// folders) is left exactly as it was.
TEST_F(OfflineDriver, AnInfThatCannotBeTakenLeavesTheImageAsItWas) {
  struct Case {
    const char *what, *from, *to, *reason;
  } cases[] = {
      {"no install at all", "[Manufacturer]\n%Maker% = Models, NTx86, NTamd64", "",
       "neither [Manufacturer] nor [DefaultInstall]"},
      {"models only for x86", "%Maker% = Models, NTx86, NTamd64", "%Maker% = Models, NTx86",
       "no model for NTamd64"},
      {"a target name with folders", "rfstor.sys,,,0x00004000", "..\\..\\..\\evil.sys,rfstor.sys",
       "would leave its folder"},
      {"a source outside the package", "1 = %Disk%,,,\\amd64", "1 = %Disk%,,,\\..\\..\\image",
       "outside the package"},
      {"a binary outside the drivers folder", "%12%\\rfstor.sys", "%12%\\..\\..\\evil.sys",
       "ServiceBinary"},
      {"a service name with a backslash", "AddService = rfstor,", "AddService = ..\\Select,",
       "not a key name"},
      {"a start type that is no number", "StartType      = 0", "StartType      = boot",
       "no numeric StartType"},
      {"a missing binary", "rfstor.sys = 1", "rfstor.sys = 1,missing", "is missing"},
      {"a binary the INF does not copy", "CopyFiles = rfstor_Files",
       "CopyFiles = ", "is neither copied by the INF nor in the image"},
      {"a subfolder as the destination", "DefaultDestDir = 12", "DefaultDestDir = 12,sub",
       "no folder a boot driver uses"},
      {"a missing install section", "[rfstor_Inst.NTamd64]", "[other_Inst.NTamd64]",
       "install section [rfstor_Inst] is missing"},
      {"a value outside the service's key", "HKR, \"Parameters\", \"BusType\"",
       "HKLM, \"SYSTEM\\Select\", \"Current\"", "writes outside the service's key"},
      {"a value to delete", "0x00010001, 0x0A", "0x00000004", "which this reader does not take"},
  };
  const auto before = tree(image_);
  for (const Case &c : cases) {
    std::string why;
    EXPECT_FALSE(
        AddDriverToImage(image_, write_inf(replaced(kGoodInf, c.from, c.to)), "amd64", &why))
        << c.what;
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
    EXPECT_EQ(tree(image_), before) << c.what;
  }
  EXPECT_FALSE(stdfs::exists(dir_ / "evil.sys"));
  EXPECT_FALSE(stdfs::exists(image_ / "evil.sys"));

  // A damaged hive: nothing is copied into the image either.
  std::ofstream(image_ / "Windows/System32/config/SYSTEM", std::ios::trunc) << "no hive";
  const auto damaged = tree(image_);
  std::string why;
  EXPECT_FALSE(AddDriverToImage(image_, write_inf(kGoodInf), "amd64", &why));
  EXPECT_NE(why.find("SYSTEM hive cannot be loaded"), std::string::npos) << why;
  EXPECT_EQ(tree(image_), damaged);
}

// A copy that fails after the hive was written and a file was replaced: the replaced file gets
// its content back and the hive stays as it was.
TEST_F(OfflineDriver, AFailedCopyPutsTheImageBack) {
  std::ofstream(image_ / "Windows/System32/drivers/rfstor.sys") << "inbox driver";
  // The INF folder cannot take the package's INF.
  stdfs::remove_all(image_ / "Windows/INF");
  std::ofstream(image_ / "Windows/INF") << "a file where the folder should be";
  const auto before = tree(image_);
  std::string why;
  EXPECT_FALSE(AddDriverToImage(image_, write_inf(kGoodInf), "amd64", &why));
  EXPECT_NE(why.find("cannot copy"), std::string::npos) << why;
  EXPECT_EQ(tree(image_), before);
  EXPECT_EQ(read(image_ / "Windows/System32/drivers/rfstor.sys"), "inbox driver");
  EXPECT_EQ(hive_value("\\ControlSet001\\Services\\rfstor", "Type"), "(missing)");
}

} // namespace
