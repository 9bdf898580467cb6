// Tests of the recovery-environment mode's boot side on a test machine: the RAM-disk entry
// registered through bcdedit in the system store (once only and multi-boot), its state, the
// record file, the lookups, clean-up, a failed registration that takes its new objects away,
// the settings files and the WIM mount driver's path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/bytes.h"
#include "platform/fs.h"
#include "platform/guid.h"
#include "platform/letters.h"
#include "platform/machine.h"
#include "platform/prompt.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "rescueforge/builder/pe_build.h"
#include "rescueforge/builder/recovery_boot.h"
#include "testing/disk_image.h"
#include "testing/file_digest.h"
#include "testing/gtest_helpers.h"
#include "testing/hive_writer.h"
#include "testing/machine_folder.h"
#include "testing/pe_image.h"
#include "testing/volumes.h"

namespace {

namespace stdfs = std::filesystem;
namespace reg = plat::registry;
using namespace rescueforge;

// Given to the partition behind D: and expected back in the loader's device element and from
// GetWinREGuid.
constexpr const char *kPartGuid = "5E0D9250-0CE4-4B16-B23C-5E0D9250E5D9";
// The object that plays the running boot entry: its recovery sequence is written by the test and
// then looked up.
constexpr const char *kDefaultLoader = "{6a6c1f1b-59d4-11ea-9438-9402e6abd998}";

// C: a folder holding Windows (the system drive); D: a GPT partition for the RAM disk's SDI
// device; the system store loaded from a small store file.
class RecoveryBoot : public ::testing::Test {
protected:
  // The order matters: the disk image and folders must exist before the machine folder describes
  // them, and the machine must be active before the store is loaded into its registry.
  void SetUp() override {
    // The test's own name is part of the folder, so tests do not share files.
    dir_ = fixture::fresh_dir(std::string("recovery_") +
                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fixture::DiskImageSpec spec;
    spec.partitions = {{.size_mib = 8, .type = "0700", .unique_guid = kPartGuid}};
    ASSERT_TRUE(fixture::make_disk_image(dir_ / "disk0.img", spec));
    stdfs::create_directories(dir_ / "c/Windows/System32");
    plat::Machine m;
    m.disks.push_back(fixture::machine_disk(dir_ / "disk0.img", "Disk", "S1", plat::BusType::Sata));
    // C: is backed by a plain folder, while D: is the first partition of the first disk and so has
    // a partition GUID to register.
    m.volumes.push_back({.letter = 'C', .folder = dir_ / "c"});
    m.volumes.push_back({.letter = 'D', .disk = 0, .partition = 1});
    AddRecoveryVolume(m);
    // A skip or fatal assertion inside AddRecoveryVolume returns from that function alone, so
    // SetUp has to check for it and stop here.
    if (HasFatalFailure() || IsSkipped())
      return;
    ASSERT_TRUE(fixture::write_machine_folder(dir_, m));
    on_ = std::make_unique<fixture::OnMachine>(dir_);
    reg::set_admin_override(true);
    DUPLORA_ASSERT_FIXTURE(fixture::make_hive(dir_ / "BCD", "HKEY_LOCAL_MACHINE\\BCD00000000",
                                              fixture::sample_bcd_reg()));
    ASSERT_TRUE(reg::load_hive(reg::Root::LocalMachine, "BCD00000000", dir_ / "BCD"));
    // Drops prompts recorded so far, so plat::recorded() in a test shows what the test itself
    // caused.
    plat::clear_recorded();
  }
  // The recovery environment's volume: a lettered folder R: here.
  virtual void AddRecoveryVolume(plat::Machine &m) {
    stdfs::create_directories(dir_ / "r/Recovery/WindowsRE");
    m.volumes.push_back({.letter = 'R', .folder = dir_ / "r"});
  }
  // GoogleTest runs this even after SetUp stopped early, when the store may not be loaded, so the
  // unload result is ignored. The machine goes last, as the registry calls before it work on that
  // machine.
  void TearDown() override {
    (void)reg::unload_hive(reg::Root::LocalMachine, "BCD00000000");
    reg::set_admin_override(std::nullopt);
    on_.reset();
  }
  // A store that cannot be opened gives an empty list. The tests compare counts with the two
  // objects the sample store starts with.
  std::vector<std::string> objects() {
    auto k = reg::Key::open(reg::Root::LocalMachine, "BCD00000000\\Objects");
    return k ? *k->subkeys() : std::vector<std::string>{};
  }
  // Returns the raw bytes of one element, with the type given as its eight-digit key name. A
  // missing object, element or value gives an empty vector, so callers check the size before
  // reading at an offset.
  std::vector<uint8_t> element(const std::string &id, const std::string &type) {
    auto k = reg::Key::open(reg::Root::LocalMachine,
                            "BCD00000000\\Objects\\" + id + "\\Elements\\" + type);
    auto v = k ? k->query_value("Element") : plat::Result<reg::Value>(plat::fail(2));
    return v ? v->data : std::vector<uint8_t>{};
  }
  // What a WinRE build starts from: the recovery image on R:, its boot.sdi and the program
  // folder; the request names them. Skips where FUSE mounts cannot be made.
  void winre_sources(WinREBuildRequest &rq) {
    // The skip and the fixture assertions leave this helper, not the test that called it, so each
    // caller tests HasFatalFailure() and IsSkipped() straight afterwards.
    std::string why;
    if (!plat::fs::mounting_available(&why))
      GTEST_SKIP() << "no FUSE here: " << why;
    DUPLORA_ASSERT_FIXTURE(fixture::make_pe_tree(dir_ / "re-tree"));
    // Writes into the WindowsRE folder that the base AddRecoveryVolume created during SetUp.
    DUPLORA_ASSERT_FIXTURE(fixture::capture_pe_wim(dir_ / "re-tree", winre()));
    std::ofstream(dir_ / "r/Recovery/WindowsRE/boot.sdi") << "sdi";
    DUPLORA_ASSERT_FIXTURE(fixture::make_product_folder(dir_ / "program"));
    rq.programFolder = (dir_ / "program").string();
    rq.productName = "Brevane";
    rq.letter = 'D';
  }
  stdfs::path winre() const { return dir_ / "r/Recovery/WindowsRE/Winre.wim"; }
  // Puts placeholder files where WinREMaker would leave the copied image and its SDI file, for
  // tests that register or read a record without building an image.
  void recovery_files() {
    stdfs::create_directories(dir_ / "c/ZelkRecovery");
    std::ofstream(dir_ / "c/ZelkRecovery/boot.wim") << "wim";
    std::ofstream(dir_ / "c/ZelkRecovery/boot.sdi") << "sdi";
  }
  stdfs::path dir_;
  // Keeps the test machine active for the whole test; it stays null when SetUp stops before
  // creating it.
  std::unique_ptr<fixture::OnMachine> on_;
};

TEST_F(RecoveryBoot, RegistersStatesAndCleansUp) {
  RecoveryRecord rec;
  // A first argument of 1 asks for a once-only boot: the loader goes into the boot manager's
  // one-time sequence (24000002) and stays out of the display order (24000001).
  ASSERT_EQ(SetWinREBootOrder(1, rec, "Brevane", 'D'), 1);
  ASSERT_FALSE(rec.loaderGuid.empty());
  ASSERT_FALSE(rec.deviceGuid.empty());
  EXPECT_EQ(rec.permanent, 0);
  EXPECT_EQ(rec.products, "Brevane");
  EXPECT_EQ(IsInBootManagerList(rec.loaderGuid, "24000002"), 1);
  EXPECT_EQ(IsInBootManagerList(rec.loaderGuid, "24000001"), 0);
  // The loader boots the copied image as a RAM disk of the D: partition.
  auto lower = [](std::string s) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF.
    for (auto &c : s)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  const auto device = element(lower(rec.loaderGuid), "11000001");
  // The checks below read the partition GUID at bytes 84 to 99 and the path from byte 140 on, so a
  // shorter element must stop the test first.
  ASSERT_GE(device.size(), 140u);
  const auto part = plat::parse_guid(kPartGuid);
  EXPECT_TRUE(std::equal(part->bytes.begin(), part->bytes.end(), device.begin() + 84));
  EXPECT_NE(plat::text::utf16le_to_utf8(std::span(device.data() + 140, device.size() - 140))
                .find("\\ZelkRecovery\\boot.wim"),
            std::string::npos);
  // The element stores its terminating NUL, which the UTF-8 conversion keeps, so the expected text
  // carries one too.
  EXPECT_EQ(plat::text::utf16le_to_utf8(element(lower(rec.loaderGuid), "12000002")),
            std::string("\\Windows\\System32\\winload.efi") + '\0');

  // The record file and the state.
  recovery_files();
  ASSERT_EQ(WriteRecoveryIni(rec), 1);
  RecoveryRecord read;
  ReadRecoveryIni(read);
  EXPECT_EQ(read.loaderGuid, rec.loaderGuid);
  EXPECT_EQ(read.deviceGuid, rec.deviceGuid);
  // The lower-case spelling matches the recorded "Brevane", so product names are compared without
  // regard to case.
  EXPECT_EQ(GetWinREStatus(read, "brevane"), OwnNextBoot);
  EXPECT_EQ(GetWinREStatus(read, "Other"), OtherNextBoot);
  read.permanent = 1; // the display order is consulted instead
  EXPECT_EQ(GetWinREStatus(read, "Other"), OtherCreated);

  // Multi-boot over the same objects: their settings are written again, the loader goes to the
  // display order once.
  ASSERT_EQ(SetWinREBootOrder(0, rec, "Brevane", 'D'), 1);
  // Repeating the call must not add the loader a second time; the size check on the display order
  // below depends on this repeat.
  ASSERT_EQ(SetWinREBootOrder(0, rec, "Brevane", 'D'), 1);
  EXPECT_EQ(rec.permanent, 1);
  auto order = reg::Key::open(reg::Root::LocalMachine,
                              "BCD00000000\\Objects\\{9dea862c-5cdd-4e70-acc1-f32b344d4795}"
                              "\\Elements\\24000001");
  ASSERT_TRUE(order);
  EXPECT_EQ(order->get_multi_string("Element")->size(), 1u);
  EXPECT_EQ(GetWinREStatus(rec, "Brevane"), OwnMultiBoot);
  // The two objects of the sample store plus one loader and one device object. The calls reuse the
  // GUIDs already in rec; creating new objects each time would raise the count.
  EXPECT_EQ(objects().size(), 4u);

  // Lookups: the running entry's recovery sequence names the loader; its device the partition.
  auto seq = reg::Key::create(reg::Root::LocalMachine, std::string("BCD00000000\\Objects\\") +
                                                           kDefaultLoader + "\\Elements\\14000008");
  // The GUID is stored in lower case, so the check below compares it with the record ignoring
  // case.
  ASSERT_TRUE(seq->set_multi_string("Element", {lower(rec.loaderGuid)}));
  std::string loader, volume;
  ASSERT_EQ(GetWinREGuidFromBcdEdit(loader), 1);
  EXPECT_TRUE(plat::text::iequals_windows(loader, rec.loaderGuid)) << loader;
  ASSERT_EQ(GetWinREGuid(1, volume, 0), 1);
  EXPECT_EQ(volume, std::string("{") + kPartGuid + "}");

  auto timeout = reg::Key::create(reg::Root::LocalMachine,
                                  "BCD00000000\\Objects\\{9dea862c-5cdd-4e70-acc1-f32b344d4795}"
                                  "\\Elements\\25000004");
  // The timeout is little-endian and is accepted in two widths: eight bytes starting with 12 give
  // 12, and the four bytes 5, 0, 0, 0 give 5.
  std::vector<uint8_t> twelve(8, 0);
  twelve[0] = 12;
  ASSERT_TRUE(timeout->set_value("Element", reg::kRegBinary, twelve));
  EXPECT_EQ(GetBootMenuTimeout(), 12u);
  ASSERT_TRUE(timeout->set_value("Element", reg::kRegBinary, std::vector<uint8_t>{5, 0, 0, 0}));
  EXPECT_EQ(GetBootMenuTimeout(), 5u);

  // Success is 0 here, unlike the calls above that return 1. Both added objects go, which brings
  // the count from 4 back to 2, and the loader leaves the display order as well.
  EXPECT_EQ(CleanupWinRE(rec), 0);
  EXPECT_EQ(objects().size(), 2u);
  EXPECT_TRUE(order->get_multi_string("Element")->empty());
  EXPECT_FALSE(stdfs::exists(dir_ / "c/ZelkRecovery"));
  EXPECT_EQ(GetWinREStatus(rec, "Brevane"), NotConfigured);
}

TEST_F(RecoveryBoot, AFailedSettingTakesTheNewObjectsAway) {
  RecoveryRecord rec;
  EXPECT_EQ(SetWinREBootOrder(1, rec, "Brevane", 'Q'), 0); // Q: is no partition
  EXPECT_TRUE(rec.loaderGuid.empty());
  EXPECT_TRUE(rec.deviceGuid.empty());
  // Only the sample store's own objects are left, and the record's GUIDs are empty, so a caller
  // cannot go on with entries that were taken back.
  EXPECT_EQ(objects().size(), 2u);
  const auto asked = plat::recorded();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back().question.text,
            "ブート設定の編集でエラーが発生しました。(1)\n回復環境の作成を中止します。");
}

TEST_F(RecoveryBoot, RecordFileAndSettingsFiles) {
  recovery_files();
  {
    // The inner block closes the stream, so the text is flushed to disk before ReadRecoveryIni
    // opens the file.
    std::ofstream(dir_ / "c/ZelkRecovery/ZelkRecovery.ini")
        << "[Setting]\r\nProducts=Brevane\r\nLoaderGuid=not-a-guid\r\n"
           "DeviceGuid={11111111-2222-3333-4444-555555555555}\r\nPermanent=1\r\n";
  }
  RecoveryRecord rec;
  ReadRecoveryIni(rec);
  EXPECT_EQ(rec.products, "Brevane");
  // A malformed GUID is dropped while the other fields are still read. Without a loader GUID the
  // state is NotConfigured, even though both recovery files exist and Permanent is 1.
  EXPECT_TRUE(rec.loaderGuid.empty());
  EXPECT_EQ(rec.permanent, 1);
  EXPECT_EQ(GetWinREStatus(rec, "Brevane"), NotConfigured);

  const stdfs::path program = dir_ / "program";
  stdfs::create_directories(program);
  RecoverySettings s;
  // The folder holds no settings file yet, which is reported as 0.
  EXPECT_EQ(LoadWinRESettings(program.string(), s), 0);
  std::ofstream(program / "RescueForgeRE.ini") << "[Setting]\r\nAutoStart=0\r\n";
  std::ofstream(dir_ / "a.inf") << "inf";
  std::ofstream(dir_ / "b.inf") << "inf";
  // Five lines for two expected drivers: none.inf does not exist, one line is blank, and the last
  // repeats a.inf. The result keeps the order of first appearance.
  const std::string list = (dir_ / "a.inf").string() + "\r\n" + (dir_ / "none.inf").string() +
                           "\r\n" + (dir_ / "b.inf").string() + "\r\n\r\n" +
                           (dir_ / "a.inf").string() + "\r\n";
  auto wide = plat::text::utf8_to_utf16le(list);
  std::ofstream out(program / "WinREDrivers.ini", std::ios::binary);
  // The list is written as UTF-16LE with its byte order mark put in front by hand. The stream must
  // be closed before loading, or the text could still sit in its buffer.
  out << "\xFF\xFE";
  out.write(reinterpret_cast<const char *>(wide.data()), static_cast<long>(wide.size()));
  out.close();
  ASSERT_EQ(LoadWinRESettings(program.string(), s), 1);
  EXPECT_EQ(s.onceOnly, 0); // no Permanent: multi-boot
  EXPECT_EQ(s.autoStart, 0);
  EXPECT_EQ(s.alternativeShl, "winreshl.ini");
  EXPECT_EQ(s.drivers,
            (std::vector<std::string>{(dir_ / "a.inf").string(), (dir_ / "b.inf").string()}));
  // Permanent is the inverse of onceOnly, so 0 here gives 1. An AlternativeShl key that is present
  // but empty stays empty, whereas leaving the key out, as in the first file, gives winreshl.ini.
  std::ofstream(program / "RescueForgeRE.ini") << "[Setting]\r\nPermanent=0\r\nAlternativeShl=\r\n";
  RecoverySettings once;
  ASSERT_EQ(LoadWinRESettings(program.string(), once), 1);
  EXPECT_EQ(once.onceOnly, 1);
  EXPECT_EQ(once.alternativeShl, "");
}

TEST_F(RecoveryBoot, WimMountPathIsRestoredWithItsType) {
  auto key =
      reg::Key::create(reg::Root::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\WIMMount");
  ASSERT_TRUE(key);
  // Names a driver file that does not exist in this machine's Windows folder, which is what makes
  // SetWIMMount replace the path.
  ASSERT_TRUE(key->set_string("ImagePath", "system32\\drivers\\gone.sys", reg::kRegExpandSz));
  auto saved = SetWIMMount();
  ASSERT_TRUE(saved);
  auto now = key->query_value("ImagePath");
  EXPECT_EQ(now->type, reg::kRegExpandSz);
  EXPECT_EQ(*key->get_string("ImagePath"), "system32\\Drivers\\wimmount.sys");
  // The saved value has to bring back both the text and the type; as REG_SZ, an expandable path
  // would no longer be marked for expansion.
  ASSERT_EQ(RestoreWIMMount(*saved), 1);
  now = key->query_value("ImagePath");
  EXPECT_EQ(now->type, reg::kRegExpandSz);
  EXPECT_EQ(*key->get_string("ImagePath"), "system32\\drivers\\gone.sys");
  // A standard value, or one naming an existing file, is left alone.
  ASSERT_TRUE(key->set_string("ImagePath", "system32\\DRIVERS\\wimmount.sys", reg::kRegSz));
  // DRIVERS differs from the standard path in case alone, so it counts as standard and there is
  // nothing to restore.
  EXPECT_FALSE(SetWIMMount());
  // The registry value is relative, so the file it names is found under the machine's C:/Windows
  // folder.
  std::ofstream(dir_ / "c/Windows/System32/mine.sys") << "x";
  ASSERT_TRUE(key->set_string("ImagePath", "System32\\mine.sys", reg::kRegSz));
  EXPECT_FALSE(SetWIMMount());
  EXPECT_EQ(*key->get_string("ImagePath"), "System32\\mine.sys");
}

TEST_F(RecoveryBoot, MountedDeviceRecords) {
  auto key = reg::Key::create(reg::Root::LocalMachine, "SYSTEM\\MountedDevices");
  // A 12-byte record: four bytes of disk signature, then the partition's byte offset in eight
  // bytes, both little-endian. The offset 1048576 is 1 MiB.
  std::vector<uint8_t> rec(12, 0);
  plat::put_le32(rec.data(), 0x1234ABCD);
  plat::put_le64(rec.data() + 4, 1048576);
  ASSERT_TRUE(
      key->set_value("\\??\\Volume{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}", reg::kRegBinary, rec));
  // A drive letter entry carries the same bytes, yet the lookup must answer with the GUID taken
  // from the Volume name. Signature and offset both have to match, as the two failing lookups
  // below show.
  ASSERT_TRUE(key->set_value("\\DosDevices\\C:", reg::kRegBinary, rec));
  std::string id;
  EXPECT_EQ(GetVolumeGuidByDevices(0x1234ABCD, 1048576, id), 1);
  EXPECT_EQ(id, "{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}");
  EXPECT_EQ(GetVolumeGuidByDevices(0x1234ABCD, 2048, id), 0);
  EXPECT_EQ(GetVolumeGuidByDevices(0, 1048576, id), 0);
}

TEST_F(RecoveryBoot, WinREMakerCustomisesTheCopyAndRegistersIt) {
  WinREBuildRequest rq;
  winre_sources(rq);
  if (HasFatalFailure() || IsSkipped())
    return;
  // Taken before the build and compared at the end, to prove that only the copy was customised and
  // the source image kept its bytes.
  const std::string before = fixture::sha256_file(winre());
  std::ofstream(dir_ / "program/winreshl.ini") << "[LaunchApps]\r\nrecovery shell\r\n";
  ASSERT_TRUE(fixture::make_driver_package(dir_ / "pkg"));
  rq.drivers = {(dir_ / "pkg/rfstor.inf").string()};
  RecoveryRecord rec;
  PeBuildResult result;
  std::vector<int> progress;
  // Keeps just the second number of each progress report. The run starts at 0 and ends at 95, so
  // WinREMaker itself does not report 100.
  BuildChannel channel{{}, [&](int, int p) { progress.push_back(p); }};
  ASSERT_EQ(WinREMaker(rq, rec, result, channel), 1) << result.failure;
  EXPECT_EQ(progress.front(), 0);
  EXPECT_EQ(progress.back(), 95);
  const stdfs::path wim = dir_ / "c/ZelkRecovery/boot.wim";
  const auto files = fixture::run_tool({"wimdir", wim.string(), "1"});
  EXPECT_NE(files.output.find("/Program Files/Pellucor/ToolDeck.exe"), std::string::npos)
      << files.output;
  // With --to-stdout the tool's output is the file's content, so it can be compared directly with
  // the driver code in the package.
  EXPECT_EQ(fixture::run_tool({"wimextract", wim.string(), "1",
                               "/Windows/System32/drivers/rfstor.sys", "--to-stdout"})
                .output,
            fixture::kDriverCode);
  const auto shell = fixture::run_tool(
      {"wimextract", wim.string(), "1", "/Windows/System32/winpeshl.ini", "--to-stdout"});
  // The program folder's winreshl.ini arrives in the image under another name, winpeshl.ini, with
  // its content unchanged.
  EXPECT_EQ(shell.output, "[LaunchApps]\r\nrecovery shell\r\n");
  fixture::run_tool({"wimextract", wim.string(), "1", "/Windows/System32/config/default",
                     "--dest-dir=" + (dir_ / "x").string()});
  const auto hive =
      fixture::run_tool({"hivexregedit", "--export", (dir_ / "x/default").string(), "\\"});
  // In an exported registry file hex(2) marks an expandable string, so this checks the wallpaper
  // value's type as well as its presence.
  EXPECT_NE(hive.output.find("\"Wallpaper\"=hex(2):"), std::string::npos) << hive.output;
  EXPECT_EQ(fixture::sha256_file(winre()), before);
  RecoveryRecord read;
  // Reads the record back from disk, so the state below rests on what was saved and not on the
  // values still in rec.
  ReadRecoveryIni(read);
  EXPECT_EQ(read.loaderGuid, rec.loaderGuid);
  EXPECT_EQ(GetWinREStatus(read, "Brevane"), OwnNextBoot);
  EXPECT_TRUE(stdfs::is_empty(dir_ / "c/Windows/Temp"));
}

TEST_F(RecoveryBoot, AFailedWinREStepCommitsNothingAndRegistersNothing) {
  WinREBuildRequest rq;
  winre_sources(rq);
  if (HasFatalFailure() || IsSkipped())
    return;
  // No such file is put in the program folder, so the build fails at copying the shell settings,
  // before the image is committed.
  rq.alternativeShl = "missing.ini";
  RecoveryRecord rec;
  PeBuildResult result;
  EXPECT_EQ(WinREMaker(rq, rec, result, {}), 0);
  EXPECT_NE(result.failure.find("設定ファイルのコピーエラー"), std::string::npos) << result.failure;
  // The copy was discarded: it is the recovery image as it was.
  const auto files =
      fixture::run_tool({"wimdir", (dir_ / "c/ZelkRecovery/boot.wim").string(), "1"});
  // The product folder is absent from the image, so nothing added to the mounted copy was
  // committed.
  EXPECT_EQ(files.output.find("Pellucor"), std::string::npos) << files.output;
  EXPECT_FALSE(stdfs::exists(dir_ / "c/ZelkRecovery/ZelkRecovery.ini"));
  EXPECT_EQ(objects().size(), 2u);
  EXPECT_TRUE(stdfs::is_empty(dir_ / "c/Windows/Temp"));
}

// The boot entry is registered only for a committed image; a failure after it (here the
// record file, which cannot be written) takes the new entries out of the store again.
TEST_F(RecoveryBoot, AFailureAfterTheCommitTakesTheNewBootEntryOut) {
  WinREBuildRequest rq;
  winre_sources(rq);
  if (HasFatalFailure() || IsSkipped())
    return;
  std::ofstream(dir_ / "program/winreshl.ini") << "[LaunchApps]\r\nrecovery shell\r\n";
  // A folder where the record file belongs: its write fails.
  stdfs::create_directories(dir_ / "c/ZelkRecovery/ZelkRecovery.ini");
  // The whole list is kept, not just its size, so an old object swapped for a new one would also
  // be noticed.
  const auto before = objects();
  RecoveryRecord rec;
  PeBuildResult result;
  EXPECT_EQ(WinREMaker(rq, rec, result, {}), 0);
  EXPECT_NE(result.failure.find("the recovery record could not be written"), std::string::npos)
      << result.failure;
  EXPECT_EQ(objects(), before);
  EXPECT_TRUE(rec.loaderGuid.empty());
  EXPECT_TRUE(rec.deviceGuid.empty());
  EXPECT_EQ(GetWinREStatus(rec, "Brevane"), NotConfigured);
}

// The recovery environment on a recovery partition of its own that has no letter (a FAT32
// volume on a second disk): the copy reads it by its volume GUID path, leaves its bytes as they
// were and gives it no letter.
constexpr const char *kHiddenGuid = "8C3D2B1A-4F5E-4A6B-9C8D-7E6F5A4B3C2D";

// Replaces the lettered R: volume with a partition on a second disk, while the rest of the base
// SetUp stays the same.
class RecoveryBootHidden : public RecoveryBoot {
protected:
  void AddRecoveryVolume(plat::Machine &m) override {
    std::string why;
    // The skips and assertions here end this override early; the base SetUp checks for that before
    // it writes the machine folder.
    if (!plat::fs::mounting_available(&why))
      GTEST_SKIP() << "volume mounts need FUSE and loop devices: " << why;
    if (!fixture::have_tool("mkfs.fat") || !fixture::have_tool("mcopy"))
      GTEST_SKIP() << "mkfs.fat or mtools missing";
    DUPLORA_ASSERT_FIXTURE(fixture::make_pe_tree(dir_ / "re-tree"));
    DUPLORA_ASSERT_FIXTURE(fixture::capture_pe_wim(dir_ / "re-tree", dir_ / "winre.wim"));
    fixture::DiskImageSpec layout;
    // The disk is 4 MiB larger than its one partition, which leaves space for the partition tables
    // and alignment.
    layout.size_mib = 44;
    fixture::PartitionSpec recovery;
    recovery.size_mib = 40;
    recovery.type = "2700";
    recovery.unique_guid = kHiddenGuid;
    recovery.gpt_attributes = 0x8000000000000001ull;
    layout.partitions = {recovery};
    auto placed = fixture::make_disk_image(dir_ / "disk1.img", layout);
    DUPLORA_ASSERT_FIXTURE(placed);
    part_ = placed->front();
    std::ifstream in(dir_ / "winre.wim", std::ios::binary);
    const std::string wim((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fixture::VolumeContent c;
    c.kind = fixture::FsKind::Fat32;
    c.entries = {fixture::file_entry("Recovery/WindowsRE/Winre.wim", wim),
                 fixture::file_entry("Recovery/WindowsRE/boot.sdi", "sdi")};
    DUPLORA_ASSERT_FIXTURE(fixture::make_volume(dir_ / "disk1.img", 512, part_, c));
    // A snapshot of the partition's bytes, taken before the machine becomes active, for comparison
    // after the build.
    ASSERT_TRUE(fixture::extract_partition(dir_ / "disk1.img", part_, dir_ / "before.part"));
    // The disk is added without an entry in m.volumes, which is why its partition has no letter.
    // It comes second, so it has index 1.
    m.disks.push_back(fixture::machine_disk(dir_ / "disk1.img", "Disk", "S2", plat::BusType::Sata));
  }
  // Where the recovery partition was placed on the disk; the same position serves for the volume
  // and for the snapshots before and after.
  fixture::PlacedPartition part_{};
};

TEST_F(RecoveryBootHidden, WinREMakerCopiesFromAPartitionWithoutALetter) {
  DUPLORA_ASSERT_FIXTURE(fixture::make_product_folder(dir_ / "program"));
  std::ofstream(dir_ / "program/winreshl.ini") << "[LaunchApps]\r\nrecovery shell\r\n";
  WinREBuildRequest rq;
  rq.programFolder = (dir_ / "program").string();
  rq.productName = "Brevane";
  rq.letter = 'D';
  RecoveryRecord rec;
  PeBuildResult result;
  ASSERT_EQ(WinREMaker(rq, rec, result, {}), 1) << result.failure;
  // The copy is the partition's image, customised.
  const stdfs::path wim = dir_ / "c/ZelkRecovery/boot.wim";
  const auto files = fixture::run_tool({"wimdir", wim.string(), "1"});
  EXPECT_NE(files.output.find("/Program Files/Pellucor/ToolDeck.exe"), std::string::npos)
      << files.output;
  std::ifstream sdi(dir_ / "c/ZelkRecovery/boot.sdi", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(sdi)), {}), "sdi");
  // The partition is as it was and still has no letter.
  plat::fs::unmount_all();
  // The volumes must be unmounted first, so that any pending write has reached the image and would
  // show in the digest.
  ASSERT_TRUE(fixture::extract_partition(dir_ / "disk1.img", part_, dir_ / "after.part"));
  EXPECT_EQ(fixture::sha256_file(dir_ / "after.part"), fixture::sha256_file(dir_ / "before.part"));
  auto volumes = plat::letters::volumes();
  ASSERT_TRUE(volumes.ok());
  // Counting the matches keeps the loop from passing without checking anything if the partition
  // were missing from the list.
  int seen = 0;
  for (const auto &v : *volumes)
    if (v.kind == plat::letters::VolumeEntry::Kind::Partition && v.disk == 1) {
      ++seen;
      EXPECT_EQ(v.letter, 0);
    }
  EXPECT_EQ(seen, 1);
}

} // namespace
