// Tests of the USB-boot conversion of a copy: the USB drivers' start and groups and their way
// back (saved lists, defaults, short lists), the disk filter in and out, the page-file list
// saved and written into the copy's SYSTEM hive file (read back by hivexregedit), the profile
// hive path and wallpaper, and the letters of the running system's records.
#include "duplora/copyrun/usb_boot.h"

#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "duplora/copyengine/diskpart_scripts.h"
#include "platform/bytes.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "testing/disk_image.h"
#include "testing/hive_writer.h"
#include "testing/machine_folder.h"

namespace {

namespace fs = std::filesystem;
using plat::registry::Access;
using plat::registry::Key;
using plat::registry::Root;

// ControlSet001 matches what the conversion builds when Select\Default is 1 and also when Select
// is missing, so every test can share this prefix.
constexpr const char *kServices = "sys\\ControlSet001\\Services\\";

// A machine with the running system on folder C: and a copied Windows on folder E:.
class UsbBoot : public ::testing::Test {
protected:
  // Both system folders must exist before a call runs, because the driver copy does not create
  // parent folders and the page-file calls look for the hive in config. Drive C: maps to folder x
  // and E: to folder e, so a path such as E:\Windows\System32\drivers ends up under dir_/e.
  void SetUp() override {
    dir_ = fixture::fresh_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "x" / "Windows" / "System32");
    fs::create_directories(dir_ / "e" / "Windows" / "System32" / "config");
    fs::create_directories(dir_ / "e" / "Windows" / "System32" / "drivers");
    plat::Machine machine;
    machine.pe = true;
    machine.time_scale = 0;
    for (auto [letter, folder] : {std::pair{'C', "x"}, std::pair{'E', "e"}}) {
      plat::VolumeSpec volume;
      volume.letter = letter;
      volume.folder = dir_ / folder;
      machine.volumes.push_back(volume);
    }
    ASSERT_TRUE(fixture::write_machine_folder(dir_, machine).ok());
    on_ = std::make_unique<fixture::OnMachine>(dir_);
    plat::registry::set_admin_override(true);
  }
  // The admin override and g_IsUsbBootTarget are not members of the fixture, so they would carry
  // over into the next test in the same process if they were not put back here.
  void TearDown() override {
    plat::registry::set_admin_override(std::nullopt);
    on_.reset();
    g_IsUsbBootTarget = 0;
  }

  // The key is opened for reading and writing so that a test can set values on the result
  // directly. A failure is reported with EXPECT, since the ASSERT macros only work in functions
  // returning void.
  static Key Make(const std::string &path) {
    auto key = Key::create(Root::LocalMachine, path, Access::ReadWrite);
    EXPECT_TRUE(key.ok()) << path;
    return *key;
  }
  static std::string Text(const std::string &path, const char *name) {
    auto key = Key::open(Root::LocalMachine, path);
    if (!key)
      return "<no key>";
    auto text = key->get_string(name);
    return text ? *text : "<none>";
  }
  // 0xDEAD stands for a key without the value and 0xBEEF for a missing key. A check against 0u
  // therefore cannot pass just because something is absent.
  static uint32_t Dword(const std::string &path, const char *name) {
    auto key = Key::open(Root::LocalMachine, path);
    return key ? key->get_dword(name).value_or(0xDEAD) : 0xBEEF;
  }

  fs::path dir_;
  std::unique_ptr<fixture::OnMachine> on_;
};

// Three services cover the cases that differ: USBSTOR has a group to save, USBXHCI has none, and
// iusb3hcs has no USB group in the table. The other 21 table entries are left out on purpose to
// show what is recorded for them.
TEST_F(UsbBoot, DriversStartFromBootAndComeBackFromTheSavedLists) {
  (void)Make("sys\\Select").set_dword("Default", 1);
  Key usbstor = Make(std::string(kServices) + "USBSTOR");
  (void)usbstor.set_string("Group", "SCSI miniport");
  (void)usbstor.set_dword("Start", 3);
  Key xhci = Make(std::string(kServices) + "USBXHCI");
  (void)xhci.set_dword("Start", 3);
  Key hcs = Make(std::string(kServices) + "iusb3hcs");
  (void)hcs.set_string("Group", "Keep Me");
  (void)hcs.set_dword("Start", 2);

  // Converting has to come first: it writes the lists that the second call, with 0, reads back.
  SetUsbBootServices("sys", 1);
  EXPECT_EQ(Text(std::string(kServices) + "USBSTOR", "Group"), "Primary Disk");
  EXPECT_EQ(Dword(std::string(kServices) + "USBSTOR", "Start"), 0u);
  EXPECT_EQ(Text(std::string(kServices) + "USBXHCI", "Group"), "System Bus Extender");
  EXPECT_EQ(Text(std::string(kServices) + "iusb3hcs", "Group"), "Keep Me"); // unchanged
  EXPECT_EQ(Dword(std::string(kServices) + "iusb3hcs", "Start"), 0u);
  // The saved state sits in the service key of the delay driver, next to the values that driver is
  // given.
  const std::string delay = std::string(kServices) + "ZelkPlugWait";
  EXPECT_EQ(Dword(delay, "Delay"), 10u);
  EXPECT_EQ(Dword(delay, "Watch"), 1u);
  // One piece per table service: missing services are recorded with start 4.
  EXPECT_EQ(Text(delay, "GroupBackup"), ";;SCSI miniport;;;;;;;;;;;;;Keep Me;;;;;;;;;");
  // Pieces are counted from 0 in table order: piece 2 is USBSTOR with 3, piece 15 is iusb3hcs with
  // 2 and piece 21 is USBXHCI with 3. Moving a table row changes both expected texts.
  EXPECT_EQ(Text(delay, "StartBackup"), "4;4;3;4;4;4;4;4;4;4;4;4;4;4;4;2;4;4;4;4;4;3;4;4;");
  EXPECT_EQ(Dword(delay, "DenyRestore"), 0xDEADu); // no step sets the style code

  // Turning back takes piece 2 for USBSTOR, "SCSI miniport" and 3. The empty group piece 21 of
  // USBXHCI means the group added by the conversion is deleted instead of being set to an empty
  // text.
  SetUsbBootServices("sys", 0);
  EXPECT_EQ(Text(std::string(kServices) + "USBSTOR", "Group"), "SCSI miniport");
  EXPECT_EQ(Dword(std::string(kServices) + "USBSTOR", "Start"), 3u);
  EXPECT_EQ(Text(std::string(kServices) + "USBXHCI", "Group"), "<none>"); // it had none
  EXPECT_EQ(Dword(std::string(kServices) + "iusb3hcs", "Start"), 2u);
  // The lists are used up by turning back, while the key stays with Delay at 0. Another call with
  // 0 would then work from the defaults.
  EXPECT_EQ(Text(delay, "GroupBackup"), "<none>");
  EXPECT_EQ(Dword(delay, "Delay"), 0u);
}

TEST_F(UsbBoot, TurningBackWithoutOrWithShortListsTakesTheDefaults) {
  // Each name reaches a different default: USBSTOR (entry 2) loses its group, usbhub takes the
  // common "Base", and iusb3hcs (15) and UCX01000 (22) take "Boot Bus Extender". All of them begin
  // with Start 0, so a result of 3 must have been written by the call.
  for (const char *name : {"USBSTOR", "usbhub", "iusb3hcs", "UCX01000"}) {
    Key k = Make(std::string(kServices) + name);
    (void)k.set_string("Group", "Was");
    (void)k.set_dword("Start", 0);
  }
  SetUsbBootServices("sys", 0); // no Select: control set 1; no saved lists
  EXPECT_EQ(Text(std::string(kServices) + "USBSTOR", "Group"), "<none>");
  EXPECT_EQ(Dword(std::string(kServices) + "USBSTOR", "Start"), 3u);
  EXPECT_EQ(Text(std::string(kServices) + "usbhub", "Group"), "Base");
  EXPECT_EQ(Text(std::string(kServices) + "iusb3hcs", "Group"), "Boot Bus Extender");
  EXPECT_EQ(Dword(std::string(kServices) + "iusb3hcs", "Start"), 0u);
  EXPECT_EQ(Text(std::string(kServices) + "UCX01000", "Group"), "Boot Bus Extender");

  // Lists shorter than the table: the services after the last piece lose their group, start 4.
  Key delay = Make(std::string(kServices) + "ZelkPlugWait");
  (void)delay.set_string("GroupBackup", "A;B;");
  (void)delay.set_string("StartBackup", "1;2;");
  // "A;B;" splits into two pieces, which cover entries 0 and 1 only. usbhub is entry 3, so it lies
  // past the end of both lists, and the defaults "Base" and 3 do not apply because the lists do
  // exist.
  SetUsbBootServices("sys", 0);
  EXPECT_EQ(Text(std::string(kServices) + "usbhub", "Group"), "<none>");
  EXPECT_EQ(Dword(std::string(kServices) + "usbhub", "Start"), 4u);
}

TEST_F(UsbBoot, TheDiskFilterGoesInAndOut) {
  std::string program;
  // The driver file is taken from the program folder by processor type, so both variants are laid
  // out and the test does not depend on the system it runs on.
  GetProgramFolder(program);
  fs::create_directories(fs::path(program) / "VolSieve" / "x64");
  fs::create_directories(fs::path(program) / "VolSieve" / "x86");
  for (const char *arch : {"x64", "x86"})
    std::ofstream(fs::path(program) / "VolSieve" / arch / "VolSieve.sys") << "driver";
  const std::string classes = "sys\\ControlSet001\\Control\\Class\\";
  const std::string disk = classes + "{4D36E967-E325-11CE-BFC1-08002BE10318}";
  const std::string usb = classes + "{36FC9E60-C465-11CF-8056-444553540000}";
  (void)Make(disk).set_multi_string("UpperFilters", {"PartMgr"});

  // The disk class already has a filter and the USB class has no key at all, so one call shows
  // both appending to a list and starting a new one. PartMgr must stay in front of the added
  // entry.
  ASSERT_EQ(SetVolSieveFilter("sys", 'E', 1), 1);
  EXPECT_TRUE(fs::exists(dir_ / "e" / "Windows" / "System32" / "drivers" / "VolSieve.sys"));
  EXPECT_EQ(Dword(std::string(kServices) + "VolSieve", "Start"), 0u);
  EXPECT_EQ(Text(std::string(kServices) + "VolSieve", "Group"), "System Bus Extender");
  EXPECT_EQ(*Key::open(Root::LocalMachine, disk)->get_multi_string("UpperFilters"),
            (std::vector<std::string>{"PartMgr", "VolSieve"}));
  EXPECT_EQ(*Key::open(Root::LocalMachine, usb)->get_multi_string("LowerFilters"),
            (std::vector<std::string>{"VolSieve"}));

  // Removal has to undo each part: the driver file, the service key and the two list entries, with
  // PartMgr left in place.
  ASSERT_EQ(SetVolSieveFilter("sys", 'E', 0), 1);
  EXPECT_FALSE(fs::exists(dir_ / "e" / "Windows" / "System32" / "drivers" / "VolSieve.sys"));
  EXPECT_FALSE(Key::open(Root::LocalMachine, std::string(kServices) + "VolSieve").ok());
  EXPECT_EQ(*Key::open(Root::LocalMachine, disk)->get_multi_string("UpperFilters"),
            (std::vector<std::string>{"PartMgr"}));
  // An emptied list is removed as a value, not stored as an empty list, which puts the USB class
  // back to having no LowerFilters.
  EXPECT_FALSE(Key::open(Root::LocalMachine, usb)->query_value("LowerFilters").ok());
}

TEST_F(UsbBoot, PageFilesAreSavedAndWrittenIntoTheCopysHive) {
  if (!fixture::have_tool("hivexregedit"))
    GTEST_SKIP() << "hivexregedit is not installed";
  const fs::path hive = dir_ / "e" / "Windows" / "System32" / "config" / "system";
  // The Memory Management key has to be in the hive beforehand, because the restore opens it and
  // does not create it. The hive gets one unrelated value so that the key exists without
  // PagingFiles.
  ASSERT_TRUE(fixture::make_hive(hive, "HKEY_LOCAL_MACHINE\\SYSTEM",
                                 "Windows Registry Editor Version 5.00\r\n\r\n"
                                 "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Control\\Session "
                                 "Manager\\Memory Management]\r\n\"ClearPageFileAtShutdown\"="
                                 "dword:00000000\r\n\r\n")
                  .ok());
  (void)Make("SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management")
      .set_multi_string("PagingFiles", {"C:\\pagefile.sys 0 0"});
  // The backup goes from the running system's SYSTEM key to the product key under SOFTWARE. The
  // restore below reads it from there, so this call must come first.
  ASSERT_EQ(BackupPagingFiles(), 1);
  EXPECT_EQ(*Key::open(Root::LocalMachine, "SOFTWARE\\Pellucor\\Duplora")
                 ->get_multi_string("PagingFiles.bak"),
            (std::vector<std::string>{"C:\\pagefile.sys 0 0"}));

  ASSERT_EQ(RestorePagingFiles('E'), 1);
  auto exported = fixture::run_tool({"hivexregedit", "--export", hive.string(), "\\"});
  ASSERT_EQ(exported.status, 0) << exported.output;
  // The bytes are UTF-16 with the low byte first: 43,00 is "C", 3a,00 is ":", 5c,00 is "\" and
  // 70,00 is "p", the start of "C:\pagefile.sys".
  EXPECT_NE(exported.output.find("\"PagingFiles\"=hex(7):43,00,3a,00,5c,00,70,00"),
            std::string::npos)
      << exported.output;
  EXPECT_FALSE(Key::open(Root::LocalMachine, "sys").ok()); // unloaded again

  // Clearing overwrites the value with zero bytes, so the test looks for the old text being gone,
  // not for the value being gone.
  ASSERT_EQ(ClearPagingFiles('E'), 1);
  exported = fixture::run_tool({"hivexregedit", "--export", hive.string(), "\\"});
  EXPECT_EQ(exported.output.find("43,00,3a,00,5c,00,70,00"), std::string::npos) << exported.output;
}

TEST_F(UsbBoot, EveryProfileOfTheRunningSystemGetsTheCopysWallpaper) {
  if (!fixture::have_tool("hivexregedit"))
    GTEST_SKIP() << "hivexregedit is not installed";
  // The volume name is dropped and the rest kept behind the new letter. "\Device" has 7
  // characters, too short to hold a volume name, and gives an empty path.
  EXPECT_EQ(CopyProfileHivePath("\\Device\\HarddiskVolume3\\Users\\A\\NTUSER.DAT", 'E'),
            "E:\\Users\\A\\NTUSER.DAT");
  EXPECT_EQ(CopyProfileHivePath("\\Device", 'E'), "");
  fs::create_directories(dir_ / "e" / "Users" / "A");
  const fs::path user = dir_ / "e" / "Users" / "A" / "NTUSER.DAT";
  ASSERT_TRUE(fixture::make_hive(user, "HKEY_CURRENT_USER",
                                 "Windows Registry Editor Version 5.00\r\n\r\n"
                                 "[HKEY_CURRENT_USER\\Control Panel\\Desktop]\r\n"
                                 "\"Wallpaper\"=\"old.bmp\"\r\n\r\n")
                  .ok());
  // The list has one ordinary profile and one service account. Only the first has a hive file in
  // the copy, and the LocalService entry must be passed over.
  Key list = Make("SYSTEM\\CurrentControlSet\\Control\\hivelist");
  (void)list.set_string("\\REGISTRY\\USER\\S-1-5-21-1",
                        "\\Device\\HarddiskVolume3\\Users\\A\\NTUSER.DAT");
  (void)list.set_string("\\REGISTRY\\USER\\S-1-5-19",
                        "\\Device\\HarddiskVolume3\\Windows\\ServiceProfiles\\LocalService\\"
                        "NTUSER.DAT");
  // The picture does not exist, so nothing is converted or copied and only the wallpaper values of
  // the profile are written. The non-zero last argument selects UsbBoot.bmp instead of
  // Restore.bmp.
  ASSERT_EQ(SetCopyWallpaper("C:\\none.bmp", 'E', 1), 1);
  auto exported = fixture::run_tool({"hivexregedit", "--export", user.string(), "\\"});
  ASSERT_EQ(exported.status, 0) << exported.output;
  // "C:\Windows\UsbBoot.bmp" as UTF-16: the running system's folder.
  EXPECT_NE(exported.output.find("43,00,3a,00,5c,00,57,00,69,00,6e,00,64,00,6f,00,77,00,73,00,"
                                 "5c,00,55,00,73,00,62,00,42,00"),
            std::string::npos)
      << exported.output;
}

TEST_F(UsbBoot, LettersComeFromTheRunningSystemsRecords) {
  Key records = Make("SYSTEM\\MountedDevices");
  // An MBR record is 12 bytes: the disk signature in the first 4 and the partition's start in
  // bytes in the next 8, both with the low byte first. 1048576 is sector 2048 times 512.
  std::vector<uint8_t> mbr(12);
  plat::put_le32(mbr.data(), 0xCAFEF00D);
  plat::put_le64(mbr.data() + 4, 1048576);
  (void)records.set_value("\\DosDevices\\D:", plat::registry::kRegBinary, mbr);
  plat::Guid guid;
  for (int i = 0; i < 16; ++i)
    guid.bytes[i] = static_cast<uint8_t>(0x40 + i);
  // A GPT record is 24 bytes: the 8 characters "DMIO:ID:" followed by the 16 bytes of the
  // partition GUID.
  std::vector<uint8_t> gpt(24, 0);
  std::memcpy(gpt.data(), "DMIO:ID:", 8);
  std::memcpy(gpt.data() + 8, guid.bytes.data(), 16);
  (void)records.set_value("\\DosDevices\\G:", plat::registry::kRegBinary, gpt);

  EXPECT_EQ(FindLetterByMbrMountedDevice(0xCAFEF00D, 2048), 'D');
  // Signature and start must both match: sector 4096 gives 2097152 bytes, and the next check keeps
  // the right start but changes the signature.
  EXPECT_EQ(FindLetterByMbrMountedDevice(0xCAFEF00D, 4096), 0);
  EXPECT_EQ(FindLetterByMbrMountedDevice(0x0BADC0DE, 2048), 0);
  EXPECT_EQ(FindLetterByGptMountedDevice(&guid), 'G');
  // Flipping a single bit in the last byte shows that the comparison runs to the end of the GUID.
  guid.bytes[15] ^= 1;
  EXPECT_EQ(FindLetterByGptMountedDevice(&guid), 0);
}

} // namespace
