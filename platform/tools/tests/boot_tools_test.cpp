// Tests of the bcdedit and reg stand-ins: store files and the machine's system store, RAM-disk
// boot entries, offline hives loaded, changed and unloaded; refusals leave everything as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/guid.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "testing/disk_image.h"
#include "testing/file_digest.h"
#include "testing/gtest_helpers.h"
#include "testing/hive_writer.h"
#include "testing/machine_folder.h"

namespace {

namespace stdfs = std::filesystem;
namespace reg = plat::registry;

// The sample store's Windows loader entry: the tests expect both {default} and {current} to
// resolve to this identifier, so it must match what the sample hive holds.
constexpr const char *kLoader = "{6a6c1f1b-59d4-11ea-9438-9402e6abd998}";
// These two GUIDs are written into the disk image by SetUp and looked for again, as raw bytes, in
// the device elements that bcdedit stores.
constexpr const char *kPartGuid = "5E0D9250-0CE4-4B16-B23C-5E0D9250E5D9";
constexpr const char *kDiskGuid = "11223344-5566-7788-99AA-BBCCDDEEFF00";

// Runs one program to its end and returns its exit code with stdout and stderr in one text, so a
// check finds a message on either stream. If the run itself fails, the EXPECT records that. The
// substitute result alone would not show it, since its exit code 1 is also what the refusal tests
// expect.
plat::RunResult tool(const std::string &name, const std::vector<std::string> &args) {
  plat::ProcessOptions options;
  options.capture_output = true;
  options.merge_stderr = true;
  options.hidden = true;
  auto run = plat::run(name, args, options, 120000);
  EXPECT_TRUE(run) << run.error().text();
  return run ? *run : plat::RunResult{1, "not started"};
}

// "Element" of one element of a store file, through hivexregedit.
std::string exported(const stdfs::path &store) {
  auto run = fixture::run_tool({"hivexregedit", "--export", store.string(), "\\"});
  EXPECT_EQ(run.status, 0) << run.output;
  return run.output;
}

// A string value as hivexregedit exports it: hex(1) bytes of its UTF-16 text and terminator.
std::string hex1(const std::string &text) {
  // Example: "yes" becomes hex(1):79,00,65,00,73,00,00,00. Each char is taken as one UTF-16 unit
  // with a zero high byte, so the text must be plain ASCII.
  std::string out = "hex(1):";
  char buf[8];
  for (char c : text) {
    // The cast keeps a char with its high bit set from being sign-extended and printed as eight
    // hex digits. One unit prints six characters and a terminator, which fits the buffer of eight.
    std::snprintf(buf, sizeof buf, "%02x,00,", static_cast<unsigned char>(c));
    out += buf;
  }
  return out + "00,00";
}

// A machine with one GPT disk whose basic-data partition is C:.
class BootTools : public ::testing::Test {
protected:
  // The order matters: the image must exist before the machine folder that refers to it, and the
  // folder must be complete before OnMachine makes it the current machine.
  void SetUp() override {
    dir_ = fixture::fresh_dir("boot_tools");
    fixture::DiskImageSpec spec;
    spec.disk_guid = kDiskGuid;
    spec.partitions.resize(1);
    spec.partitions[0].size_mib = 8;
    spec.partitions[0].type = "0700";
    spec.partitions[0].unique_guid = kPartGuid;
    ASSERT_TRUE(fixture::make_disk_image(dir_ / "disk0.img", spec));
    plat::Machine m;
    m.disks.push_back(fixture::machine_disk(dir_ / "disk0.img", "Disk", "S1", plat::BusType::Sata));
    // C: is the one letter given here. Commands that name partition=C: or [C:] resolve through it,
    // while the refused partition=Q: depends on that letter having no volume.
    m.volumes.push_back({'C', 0, 1, {}});
    ASSERT_TRUE(fixture::write_machine_folder(dir_, m));
    on_ = std::make_unique<fixture::OnMachine>(dir_);
    store_ = dir_ / "BCD";
    DUPLORA_ASSERT_FIXTURE(
        fixture::make_hive(store_, "HKEY_LOCAL_MACHINE\\BCD00000000", fixture::sample_bcd_reg()));
  }
  void TearDown() override { on_.reset(); }
  // The store file as the machine's system store, for the commands without /store.
  void load_system_store() {
    // The override is state outside the fixture and TearDown does not reset it, so a test that
    // calls this helper must unload the hive and clear the override itself.
    reg::set_admin_override(true);
    ASSERT_TRUE(reg::load_hive(reg::Root::LocalMachine, "BCD00000000", store_));
  }
  // Returns the raw bytes of an element in the loaded system store. A missing key or value gives
  // an empty vector, so callers must assert the size before they read at fixed offsets.
  std::vector<uint8_t> element(const std::string &id, const std::string &type) {
    auto k = reg::Key::open(reg::Root::LocalMachine,
                            "BCD00000000\\Objects\\" + id + "\\Elements\\" + type);
    if (!k)
      return {};
    auto v = k->query_value("Element");
    return v ? v->data : std::vector<uint8_t>{};
  }
  stdfs::path dir_, store_;
  std::unique_ptr<fixture::OnMachine> on_;
};

TEST_F(BootTools, StoreFileSetsLoaderPathAndTestSigning) {
  auto run = tool("bcdedit.exe", {"/store", store_.string(), "/set", "{default}", "path",
                                  "\\Windows\\System32\\winload.exe"});
  ASSERT_EQ(run.exit_code, 0u) << run.output;
  run = tool("bcdedit", {"/store", store_.string(), "/set", "{default}", "testsigning", "Yes"});
  ASSERT_EQ(run.exit_code, 0u) << run.output;
  const std::string text = exported(store_);
  const std::string key = std::string("\\Objects\\") + kLoader + "\\Elements\\";
  // The pattern runs from the key's closing bracket across the line break to the value, so
  // "Element" must come directly under this element's key and a match under another key does not
  // count.
  EXPECT_NE(text.find(key + "12000002]\n\"Element\"=" + hex1("\\Windows\\System32\\winload.exe")),
            std::string::npos)
      << text;
  // The word Yes is stored as one binary byte, 01.
  EXPECT_NE(text.find(key + "16000049]\n\"Element\"=hex(3):01"), std::string::npos) << text;
}

TEST_F(BootTools, BootDeviceRamdiskOfWindowsPeMedia) {
  const std::string opts = "{7619dcc8-fafe-11d9-b411-000476eba25f}";
  ASSERT_EQ(tool("bcdedit", {"/store", store_.string(), "/set", "{default}", "device",
                             "ramdisk=[boot]\\sources\\boot.wim," + opts})
                .exit_code,
            0u);
  auto listing = tool("bcdedit", {"/store", store_.string(), "/enum", "{default}", "/v"});
  // The listing pads names to 24 columns: "device" has 6 letters and is followed by 18 spaces. The
  // padding is part of the expected text here and in the later listing checks.
  EXPECT_NE(
      listing.output.find("device                  ramdisk=[boot]\\sources\\boot.wim," + opts),
      std::string::npos)
      << listing.output;
}

TEST_F(BootTools, RefusedCommandsLeaveTheStoreFileAsItWas) {
  // Comparing digests is stricter than comparing contents: a refused command may not even rewrite
  // the hive with equal data.
  const std::string before = fixture::sha256_file(store_);
  // Each row fails for its own reason: an unknown element, a word that is no boolean, a letter
  // without a volume, an object that does not exist, an identifier already in use, the boot
  // manager as the target of a deletion, and an export combined with /store.
  const std::vector<std::vector<std::string>> rows = {
      {"/set", "{default}", "nosuchelement", "1"},
      {"/set", "{default}", "detecthal", "maybe"},
      {"/set", "{default}", "device", "partition=Q:"},
      {"/set", "{12345678-1234-1234-1234-123456789abc}", "path", "\\x"},
      {"/create", kLoader, "/d", "again", "/application", "osloader"},
      {"/delete", "{bootmgr}"},
      {"/export", "x"},
  };
  for (const auto &row : rows) {
    std::vector<std::string> args = {"/store", store_.string()};
    args.insert(args.end(), row.begin(), row.end());
    auto run = tool("bcdedit", args);
    EXPECT_EQ(run.exit_code, 1u) << row[0] << " " << run.output;
    EXPECT_NE(run.output.find("An error occurred"), std::string::npos) << run.output;
  }
  EXPECT_EQ(fixture::sha256_file(store_), before);
  // A refusal must not leave a file with BcdEditStore in its name beside the store either.
  for (const auto &e : stdfs::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename().string().find("BcdEditStore"), std::string::npos);
}

TEST_F(BootTools, RamdiskRecoveryEntryInTheSystemStore) {
  load_system_store();
  const std::string dev = "{0a1b2c3d-0000-4000-8000-000000000001}";
  const std::string ldr = "{0a1b2c3d-0000-4000-8000-000000000002}";
  // Both /create steps come first because /set refuses an identifier that has no object. The
  // device object holds the SDI settings, and the loader's device and osdevice name it after the
  // comma.
  const std::vector<std::vector<std::string>> steps = {
      {"/create", dev, "/d", "Zelk Recovery Device", "/device"},
      {"/create", ldr, "/d", "Brevane", "/application", "osloader"},
      {"/set", dev, "ramdisksdidevice", "partition=C:"},
      {"/set", dev, "ramdisksdipath", "\\ZelkRecovery\\boot.sdi"},
      {"/set", ldr, "systemroot", "\\Windows"},
      {"/set", ldr, "detecthal", "Yes"},
      {"/set", ldr, "winpe", "Yes"},
      {"/set", ldr, "device", "ramdisk=[C:]\\ZelkRecovery\\boot.wim," + dev},
      {"/set", ldr, "osdevice", "ramdisk=[C:]\\ZelkRecovery\\boot.wim," + dev},
      {"/set", ldr, "path", "\\Windows\\System32\\winload.efi"},
      {"/displayorder", ldr, "/addlast"},
      {"/bootsequence", ldr, "/addfirst"},
      {"/timeout", "7"},
  };
  for (const auto &s : steps) {
    auto run = tool("bcdedit", s);
    ASSERT_EQ(run.exit_code, 0u) << s[0] << " " << s[1] << ": " << run.output;
  }
  // The RAM disk nests the partition's identity where the suite's readers look for it.
  auto device = element(ldr, "11000001");
  // The last range read below starts at byte 108 and is 16 bytes long, so 124 bytes are the least
  // that can be compared.
  ASSERT_GE(device.size(), 124u);
  auto part = plat::parse_guid(kPartGuid), disk = plat::parse_guid(kDiskGuid);
  EXPECT_TRUE(std::equal(part->bytes.begin(), part->bytes.end(), device.begin() + 84));
  EXPECT_TRUE(std::equal(disk->bytes.begin(), disk->bytes.end(), device.begin() + 108));
  auto sdi = element(dev, "31000003");
  ASSERT_EQ(sdi.size(), 88u);
  // In a plain partition element the partition GUID starts at byte 32. In the RAM-disk element
  // above it starts at 84, which is 52 bytes further in.
  EXPECT_TRUE(std::equal(part->bytes.begin(), part->bytes.end(), sdi.begin() + 32));
  auto timeout = element("{9dea862c-5cdd-4e70-acc1-f32b344d4795}", "25000004");
  ASSERT_EQ(timeout.size(), 8u);
  // The timeout is stored as a 64-bit little-endian integer, not as text or a DWORD.
  EXPECT_EQ(plat::le64(timeout.data()), 7u);
  // This key stays open and is read again after the deletion further down, to see the list change.
  auto order = reg::Key::open(reg::Root::LocalMachine,
                              "BCD00000000\\Objects\\{9dea862c-5cdd-4e70-acc1-f32b344d4795}"
                              "\\Elements\\24000001");
  ASSERT_TRUE(order);
  EXPECT_EQ(*order->get_multi_string("Element"), std::vector<std::string>{ldr});

  // This checks the way back: the stored GUIDs must be turned into the letter C: again.
  auto listing = tool("bcdedit", {"/enum", ldr, "/v"});
  ASSERT_EQ(listing.exit_code, 0u) << listing.output;
  EXPECT_NE(
      listing.output.find("device                  ramdisk=[C:]\\ZelkRecovery\\boot.wim," + dev),
      std::string::npos)
      << listing.output;
  EXPECT_NE(listing.output.find("winpe                   Yes"), std::string::npos);

  // The running entry's recovery sequence names the loader (one identifier; anything else is
  // refused), and the listing of {current} shows it.
  ASSERT_EQ(tool("bcdedit", {"/set", "{current}", "recoverysequence", ldr}).exit_code, 0u);
  // The refused value comes after the accepted one, so the checks below also show that a refusal
  // keeps the earlier sequence.
  EXPECT_EQ(tool("bcdedit", {"/set", "{current}", "recoverysequence", "none"}).exit_code, 1u);
  auto sequence = reg::Key::open(reg::Root::LocalMachine, std::string("BCD00000000\\Objects\\") +
                                                              kLoader + "\\Elements\\14000008");
  ASSERT_TRUE(sequence);
  EXPECT_EQ(*sequence->get_multi_string("Element"), std::vector<std::string>{ldr});
  auto current = tool("bcdedit", {"/enum", "{current}", "/v"});
  EXPECT_NE(current.output.find("recoverysequence        " + ldr), std::string::npos)
      << current.output;

  // /delete /cleanup takes the entry out of both boot lists.
  ASSERT_EQ(tool("bcdedit", {"/delete", ldr, "/cleanup"}).exit_code, 0u);
  // The element itself must survive with an empty list, because the result is dereferenced without
  // a check.
  EXPECT_TRUE(order->get_multi_string("Element")->empty());
  EXPECT_FALSE(reg::Key::open(reg::Root::LocalMachine, "BCD00000000\\Objects\\" + ldr));
  // The hive is unloaded while the admin override and the test machine are still in place;
  // TearDown takes the machine away later.
  EXPECT_TRUE(reg::unload_hive(reg::Root::LocalMachine, "BCD00000000"));
  reg::set_admin_override(std::nullopt);
}

TEST_F(BootTools, RegLoadsAddsAndUnloadsAnOfflineHive) {
  const stdfs::path hive = dir_ / "default";
  // The name in the file's text need not match the name it is loaded under: DEFAULT here becomes
  // WinPE below. "Kept" is there to show that existing data outlives the changes.
  DUPLORA_ASSERT_FIXTURE(fixture::make_hive(hive, "HKEY_LOCAL_MACHINE\\DEFAULT",
                                            "Windows Registry Editor Version 5.00\r\n\r\n"
                                            "[HKEY_LOCAL_MACHINE\\DEFAULT\\Control Panel]\r\n"
                                            "\"Kept\"=\"yes\"\r\n"));
  ASSERT_EQ(tool("reg.exe", {"load", "HKLM\\WinPE", hive.string()}).exit_code, 0u);
  // The Desktop key is not in the hive yet, so this add has to create it. As REG_SZ, the text must
  // keep %systemroot% unexpanded.
  auto run = tool("reg", {"add", "HKLM\\WinPE\\Control Panel\\Desktop", "/v", "Wallpaper", "/d",
                          "%systemroot%\\system32\\WinPEVellusk.jpg", "/t", "REG_SZ", "/f"});
  ASSERT_EQ(run.exit_code, 0u) << run.output;
  run = tool("reg", {"add", "HKLM\\WinPE\\Control Panel\\Desktop", "/v", "Tile", "/d",
                     "%systemroot%\\t.jpg", "/t", "REG_EXPAND_SZ", "/f"});
  ASSERT_EQ(run.exit_code, 0u) << run.output;
  // Without /f an existing value stays as it was.
  run = tool("reg", {"add", "HKLM\\WinPE\\Control Panel\\Desktop", "/v", "Wallpaper", "/d", "x"});
  EXPECT_EQ(run.exit_code, 1u) << run.output;
  run = tool("reg", {"query", "HKLM\\WinPE\\Control Panel\\Desktop", "/v", "Wallpaper"});
  EXPECT_NE(run.output.find("Wallpaper    REG_SZ    %systemroot%\\system32\\WinPEVellusk.jpg"),
            std::string::npos)
      << run.output;
  // The unload must come before the export, which reads the hive file itself and not the loaded
  // registry.
  ASSERT_EQ(tool("reg", {"unload", "HKLM\\WinPE"}).exit_code, 0u);
  EXPECT_EQ(tool("reg", {"query", "HKLM\\WinPE"}).exit_code, 1u);
  const std::string text = exported(hive);
  EXPECT_NE(text.find("\"Wallpaper\"=" + hex1("%systemroot%\\system32\\WinPEVellusk.jpg")),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"Tile\"=hex(2):"), std::string::npos) << text;
  EXPECT_NE(text.find("\"Kept\"=" + hex1("yes")), std::string::npos) << text;
}

TEST_F(BootTools, RegRefusalsNameTheOperation) {
  // The data "12z" starts with valid digits, so it is refused only if the whole text is checked.
  // HKLM\A\B is one level too deep for a load, which accepts only a name directly under HKLM.
  const std::vector<std::pair<std::vector<std::string>, const char *>> rows = {
      {{"export", "HKLM\\X", "f.reg"}, "export is not available"},
      {{"add", "HKCR\\X"}, "not HKLM or HKCU"},
      {{"add", "HKLM\\X", "/v", "n", "/t", "REG_DWORD", "/d", "12z", "/f"}, "is no REG_DWORD"},
      {{"delete", "HKLM\\X"}, "/f is needed"},
      {{"load", "HKLM\\A\\B", "f"}, "must be HKLM\\<name>"},
      {{"unload", "HKLM\\NotLoaded"}, "unload of HKLM\\NotLoaded failed"},
  };
  for (const auto &[args, message] : rows) {
    auto run = tool("reg", args);
    EXPECT_EQ(run.exit_code, 1u) << message;
    EXPECT_NE(run.output.find(message), std::string::npos) << run.output;
  }
  // The refused REG_DWORD add names HKLM\X and carries /f, so its data must be rejected before the
  // key is created.
  EXPECT_FALSE(reg::Key::open(reg::Root::LocalMachine, "X"));
}

} // namespace
