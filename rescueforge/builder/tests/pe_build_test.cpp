// End-to-end tests of the boot image build: media folders from the test kit and from a machine's
// recovery image, checked with wimlib's programs and hivexregedit; failed tool steps end the
// build failed with the work folder removed and nothing committed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/letters.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "rescueforge/builder/builder_paths.h"
#include "rescueforge/builder/pe_build.h"
#include "rescueforge/builder/recovery_image.h"
#include "testing/disk_image.h"
#include "testing/file_digest.h"
#include "testing/gtest_helpers.h"
#include "testing/hive_writer.h"
#include "testing/pe_checks.h"
#include "testing/pe_image.h"
#include "testing/volumes.h"

namespace {

namespace stdfs = std::filesystem;
using namespace rescueforge;

// A non-zero exit is recorded as a failure with the tool's output, but the test goes on and gets
// whatever was printed, so later checks may fail as a consequence. `argv` must hold at least the
// program name, as the message reads `argv[0]`.
std::string run_ok(const std::vector<std::string> &argv) {
  auto run = fixture::run_tool(argv);
  EXPECT_EQ(run.status, 0) << argv[0] << ": " << run.output;
  return run.output;
}

// Binary mode keeps line endings as they are in the file. A file that cannot be opened reads as an
// empty string, so a comparison with expected text fails without an exception.
std::string read(const stdfs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A machine whose C: folder holds Windows\System32 and Windows\Temp, with the product's program
// folder beside it; registry changes allowed.
class PeBuild : public ::testing::Test {
protected:
  // A skip here returns from this function alone: gtest leaves out the test body but still runs
  // TearDown, and a derived SetUp has to ask IsSkipped() before it goes on.
  void SetUp() override {
    if (!fixture::have_tool("wimcapture") || !fixture::have_tool("hivexregedit"))
      GTEST_SKIP() << "wimlib's programs or hivexregedit missing";
    // The folder carries the test's name, so tests of this fixture do not work on each other's
    // files.
    dir_ = fixture::fresh_dir(std::string("pe_build_") +
                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::create_directories(dir_ / "c/Windows/System32/EN-US");
    std::ofstream(dir_ / "c/Windows/System32/EN-US/manage-bde.exe.mul") << "mui";
    stdfs::create_directories(dir_ / "r/Recovery/WindowsRE");
    // The description is written and DUPLORA_MACHINE set before the machine is reset. A test that
    // replaces machine.json later has to call reset_machine() again, as the hidden recovery and
    // full disk tests do.
    std::ofstream(dir_ / "machine.json")
        << R"({"volumes": [{"letter": "C", "folder": "c"}, {"letter": "R", "folder": "r"}]})";
    setenv("DUPLORA_MACHINE", dir_.c_str(), 1);
    plat::reset_machine();
    plat::registry::set_admin_override(true);
    DUPLORA_ASSERT_FIXTURE(fixture::make_product_folder(dir_ / "program"));
    request_.programFolder = (dir_ / "program").string();
    request_.kitAddress = "https://download.example/adksetup.exe";
  }
  // gtest runs this after a skipped or failed SetUp too, so each step has to bear a machine that
  // was never set up. Mounts are released while DUPLORA_MACHINE still names the machine; the reset
  // comes last, when the variable is gone.
  void TearDown() override {
    plat::registry::set_admin_override(std::nullopt);
    plat::fs::unmount_all();
    unsetenv("DUPLORA_MACHINE");
    plat::reset_machine();
  }
  // Returns 1 for a finished build and 0 for a failed one. Each step text is appended to `steps_`
  // with a newline, so tests can match a whole line or several steps in their order. Nothing is
  // cleared here: a second build in the same test adds to the first one's steps. The second
  // callback's two numbers are ignored.
  int build() {
    return BuildPeMedia(request_, result_,
                        {[this](const std::string &t) { steps_ += t + "\n"; }, [](int, int) {}});
  }
  // Matches a part of a warning, so tests can name the tool command without repeating the whole
  // message.
  bool has_warning(const std::string &fragment) const {
    for (const auto &w : result_.warnings)
      if (w.find(fragment) != std::string::npos)
        return true;
    return false;
  }
  // The checks both methods share: the image holds the suite's programs and settings.
  void check_image(const stdfs::path &wim) {
    // The helper returns its findings as text, so comparing with an empty string prints them when
    // the check fails.
    EXPECT_EQ(fixture::pe_image_problems(wim, dir_ / "program", dir_ / "extracted",
                                         fixture::modern_pe_expectation()),
              "");
  }
  // Japanese language, input locale, keyboard and time zone, read back with hivexget from the
  // image's hives.
  void check_japanese(const stdfs::path &wim) {
    // Both hives go into one `hives` folder, where the loop below finds them by name. A failed
    // ASSERT leaves this helper, not the calling test.
    for (const char *hive : {"SYSTEM", "default"}) {
      const auto extracted = fixture::run_tool({"wimextract", wim.string(), "1",
                                                std::string("/Windows/System32/config/") + hive,
                                                "--dest-dir=" + (dir_ / "hives").string()});
      ASSERT_EQ(extracted.status, 0) << extracted.output;
    }
    // The data are written as hivexget prints them. 0411 is the hexadecimal language identifier of
    // ja-JP, and 932 is the Japanese ANSI code page. Bias is the number of minutes to add to local
    // time to reach UTC: Tokyo is 9 hours ahead, so it is -(9 * 60) = -540.
    struct Value {
      const char *hive, *key, *name, *data;
    } values[] = {
        {"SYSTEM", "\\ControlSet001\\Control\\Nls\\Language", "Default", "0411"},
        {"SYSTEM", "\\ControlSet001\\Control\\Nls\\Language", "InstallLanguage", "0411"},
        {"SYSTEM", "\\ControlSet001\\Control\\Nls\\CodePage", "ACP", "932"},
        {"SYSTEM", "\\ControlSet001\\Control\\TimeZoneInformation", "TimeZoneKeyName",
         "Tokyo Standard Time"},
        {"SYSTEM", "\\ControlSet001\\Control\\TimeZoneInformation", "Bias", "-540"},
        {"SYSTEM", "\\ControlSet001\\Services\\i8042prt\\Parameters", "LayerDriver JPN",
         "kbd106.dll"},
        {"SYSTEM", "\\ControlSet001\\Services\\i8042prt\\Parameters", "OverrideKeyboardType", "7"},
        {"default", "\\Control Panel\\International", "LocaleName", "ja-JP"},
        {"default", "\\Keyboard Layout\\Preload", "1", "00000411"},
    };
    // The checks do not stop at the first wrong value, so one run reports them all. hivexget ends
    // its output with a newline, which the expected text has to include.
    for (const Value &v : values) {
      const auto got =
          fixture::run_tool({"hivexget", (dir_ / "hives" / v.hive).string(), v.key, v.name});
      EXPECT_EQ(got.output, std::string(v.data) + "\n") << v.hive << v.key << " " << v.name;
    }
  }
  // A small storage driver package in the C: folder; its INF's Windows path.
  std::string driver_package() {
    // EXPECT is used because gtest's fatal assertions need a function returning void. The package
    // lies in the folder that stands for C:, which is why the request can name it by a Windows
    // path.
    EXPECT_TRUE(fixture::make_driver_package(dir_ / "c/Drivers"));
    return "C:\\Drivers\\rfstor.inf";
  }
  // The package's driver, its INF and its service are in the image, and the steps named it.
  void check_driver(const stdfs::path &wim, bool told = true) {
    // With `told` false the step line has to be absent, not merely optional: the comparison of the
    // two booleans fails either way round. The old kit's build adds the driver without naming it
    // and passes false.
    EXPECT_EQ(steps_.find("デバイスドライバーを追加: rfstor.inf\n") != std::string::npos, told)
        << steps_;
    const std::string files = run_ok({"wimdir", wim.string(), "1"});
    // The INF does not keep its own name in the image: rfstor.inf is expected as oem0.inf, the
    // form Windows gives to third-party INFs, while the .sys file keeps its name.
    EXPECT_NE(files.find("/Windows/System32/drivers/rfstor.sys"), std::string::npos) << files;
    EXPECT_NE(files.find("/Windows/INF/oem0.inf"), std::string::npos);
    // Removing the folder first makes sure that a hive extracted by an earlier call cannot satisfy
    // the check.
    stdfs::remove_all(dir_ / "driver-hive");
    run_ok({"wimextract", wim.string(), "1", "/Windows/System32/config/SYSTEM",
            "--dest-dir=" + (dir_ / "driver-hive").string()});
    // The path starts at \SystemRoot and names no drive, so it holds whatever letter the booted
    // image's system gets.
    EXPECT_EQ(run_ok({"hivexget", (dir_ / "driver-hive/SYSTEM").string(),
                      "\\ControlSet001\\Services\\rfstor", "ImagePath"}),
              "\\SystemRoot\\System32\\drivers\\rfstor.sys\n");
  }
  void check_store(const stdfs::path &store, const std::string &winload, bool testsigning) {
    EXPECT_EQ(fixture::pe_store_problems(store, winload, testsigning), "") << store;
  }
  stdfs::path dir_;
  PeBuildRequest request_;
  // build() passes this on as the previous build left it. Tests that loop over cases assign a
  // fresh value first, so that one case's warnings or failure cannot be taken for the next one's.
  PeBuildResult result_;
  std::string steps_;
};

TEST_F(PeBuild, KitMethodMakesTheCustomisedMedia) {
  std::string why;
  if (!plat::fs::mounting_available(&why))
    GTEST_SKIP() << "no FUSE here: " << why;
  DUPLORA_ASSERT_FIXTURE(fixture::make_adk_kit(dir_ / "kit"));
  const stdfs::path media = dir_ / "kit/Assessment and Deployment Kit/Windows Preinstallation "
                                   "Environment/amd64/Media";
  // Two language folders give `removeOtherLang` one to remove and one to keep: after the build
  // de-de has to be gone from the media and ja-jp still there.
  stdfs::create_directories(media / "de-de");
  stdfs::create_directories(media / "ja-jp");
  request_.method = kMethodKit;
  request_.kitRoot = (dir_ / "kit").string();
  // Expected again in both boot stores below, the BIOS one and the UEFI one, by the `true` given
  // to check_store.
  request_.settings.testSigning = true;
  request_.settings.removeOtherLang = true;
  // A driver goes into the mounted image.
  request_.drivers = {driver_package()};
  // The kit's amd64 boot manager goes to its x86 tools, which have none.
  stdfs::create_directories(dir_ / "kit/PETools/amd64");
  std::ofstream(dir_ / "kit/PETools/amd64/bootmgr") << "amd64 bootmgr";
  // ASSERT, because the checks that follow build their paths from `result_`, which is of use only
  // after a finished build.
  ASSERT_EQ(build(), 1) << result_.failure << "\n" << steps_;
  std::ifstream copied(dir_ / "kit/PETools/x86/bootmgr");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(copied)), {}), "amd64 bootmgr");
  // What cannot be done here is listed, never passed over.
  EXPECT_TRUE(has_warning("Dism /Add-Package ja-jp\\lp.cab is not possible here")) << steps_;
  // This setting must not be listed as impossible, because its effect is in the image:
  // check_japanese reads the language values back from the hives next.
  EXPECT_FALSE(has_warning("Dism /Set-allintl:ja-jp is not possible here"));
  check_japanese(stdfs::path(result_.mediaFolder) / "sources/boot.wim");
  check_driver(stdfs::path(result_.mediaFolder) / "sources/boot.wim");
  const stdfs::path m = result_.mediaFolder;
  check_image(m / "sources/boot.wim");
  check_store(m / "Boot/BCD", "", true);
  check_store(m / "EFI/Microsoft/Boot/BCD", "", true);
  EXPECT_TRUE(stdfs::exists(m / "bootmgr"));
  EXPECT_TRUE(stdfs::exists(m / "Boot/boot.sdi"));
  EXPECT_TRUE(stdfs::exists(result_.biosBootFile));
  EXPECT_TRUE(stdfs::exists(result_.uefiBootFile));
  EXPECT_FALSE(stdfs::exists(m / "de-de"));
  EXPECT_TRUE(stdfs::exists(m / "ja-jp"));
  // The mount folder stays in the work folder but has to be empty, which shows that the image was
  // unmounted before the build returned.
  EXPECT_TRUE(stdfs::is_empty(stdfs::path(result_.workFolder) / "mount"));
  // The path is copied before RemovePeWork, so the last check does not depend on what that call
  // leaves in `result_`.
  const std::string container = result_.containerFolder;
  // The mask drops the set-id and sticky bits; what remains has to be 0700, so the work folder is
  // open to its owner alone.
  EXPECT_EQ(stdfs::status(container).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
  RemovePeWork(result_);
  EXPECT_FALSE(stdfs::exists(container));
}

TEST_F(PeBuild, LegacyKitMakesTheCustomisedMedia) {
  std::string why;
  if (!plat::fs::mounting_available(&why))
    GTEST_SKIP() << "no FUSE here: " << why;
  DUPLORA_ASSERT_FIXTURE(fixture::make_waik_kit(dir_ / "Tools"));
  // Where file names are case-sensitive, this is a file of its own beside the winpe.bmp that the
  // recovery method asks for. Its different content tells the two apart.
  std::ofstream(dir_ / "program/WINPE.bmp") << "old bmp\n";
  request_.method = kMethodKit;
  request_.kitRoot = (dir_ / "Tools").string();
  request_.settings.kitGeneration = 30;
  request_.drivers = {driver_package()};
  ASSERT_EQ(build(), 1) << result_.failure << "\n" << steps_;
  // Steps that only Dism could do become warnings, and the build still ends with 1.
  EXPECT_TRUE(has_warning("Dism /Add-Package lp.cab is not possible here")) << steps_;
  EXPECT_TRUE(has_warning("Dism /Set-UILang:ja-jp is not possible here"));
  EXPECT_TRUE(has_warning("IME files of this system could not be copied"));
  const stdfs::path m = result_.mediaFolder;
  EXPECT_EQ(m.filename(), "ISO");
  // false: the driver has to be in the image although this build does not name it in its steps.
  check_driver(m / "sources/boot.wim", false);
  EXPECT_EQ(fixture::pe_image_problems(m / "sources/boot.wim", dir_ / "program", dir_ / "extracted",
                                       fixture::legacy_pe_expectation()),
            "");
  check_store(m / "boot/BCD", "", false);
  // The test kit's boot files hold their own names as content, so reading them shows that the BIOS
  // and UEFI files were not exchanged.
  EXPECT_EQ(read(result_.biosBootFile), "etfsboot\n");
  EXPECT_EQ(read(result_.uefiBootFile), "efisys\n");
  RemovePeWork(result_);
  // Checking the whole Temp folder is stricter than checking the container: anything else the
  // build had put there would show up too.
  EXPECT_TRUE(stdfs::is_empty(dir_ / "c/Windows/Temp"));
  // Generation 20 needs imagex, which nothing here provides: the build ends failed.
  request_.settings.kitGeneration = 20;
  EXPECT_EQ(build(), 0);
  EXPECT_NE(result_.failure.find("imagex /mountrw"), std::string::npos) << result_.failure;
  EXPECT_TRUE(stdfs::is_empty(dir_ / "c/Windows/Temp"));
}

TEST_F(PeBuild, AKitToolThatFailsEndsTheBuildWithNothingLeft) {
  DUPLORA_ASSERT_FIXTURE(fixture::make_adk_kit(dir_ / "kit"));
  const stdfs::path wim =
      dir_ / "kit/Assessment and Deployment Kit/Windows Preinstallation Environment/amd64/en-us/"
             "winpe.wim";
  // 300 bytes keep the WIM header, which is 208 bytes long, and just 92 bytes after it. The tables
  // that the header points to are cut off, so the file still looks like a WIM at its start but
  // cannot be mounted.
  stdfs::resize_file(wim, 300); // a damaged image: the mount fails
  request_.method = kMethodKit;
  request_.kitRoot = (dir_ / "kit").string();
  EXPECT_EQ(build(), 0);
  EXPECT_NE(result_.failure.find("Dism /Mount-Wim failed"), std::string::npos)
      << result_.failure << "\n"
      << steps_;
  EXPECT_NE(steps_.find("Winpe.wim ファイルのマウントに失敗しました。"), std::string::npos)
      << steps_;
  // A failed build reports no container, so its caller has nothing to remove. The empty Temp
  // folder shows that the build cleaned up by itself, since RemovePeWork is not called here.
  EXPECT_TRUE(result_.containerFolder.empty());
  EXPECT_TRUE(stdfs::is_empty(dir_ / "c/Windows/Temp"));
  // No kit at all: nothing runs.
  request_.kitRoot.clear();
  EXPECT_EQ(build(), 0);
  EXPECT_TRUE(stdfs::is_empty(dir_ / "c/Windows/Temp"));
}

TEST_F(PeBuild, RecoveryMethodMakesTheMediaAndLeavesTheImageAlone) {
  DUPLORA_ASSERT_FIXTURE(fixture::make_pe_tree(dir_ / "re-tree", true));
  const stdfs::path winre = dir_ / "r/Recovery/WindowsRE/Winre.wim";
  DUPLORA_ASSERT_FIXTURE(fixture::capture_pe_wim(dir_ / "re-tree", winre));
  // Taken before the build and compared at the end: the machine's own recovery image may be read,
  // but not a byte of it changed.
  const std::string before = fixture::sha256_file(winre);
  request_.method = kMethodRecovery;
  ASSERT_EQ(build(), 1) << result_.failure << "\n" << steps_;
  // Found on the volume by its GUID path.
  EXPECT_EQ(result_.recoveryImage.rfind("\\\\?\\Volume{", 0), 0u) << result_.recoveryImage;
  // Turning the GUID path back into a host path proves that it leads to this very file. If it
  // cannot be resolved, value_or gives an empty path and the comparison fails instead of reading a
  // missing value.
  EXPECT_EQ(BuilderHostPath(result_.recoveryImage, plat::fs::Access::Read).value_or(""), winre);
  EXPECT_FALSE(has_warning("Dism /Set-InputLocale:0411:00000411 is not possible here"));
  const stdfs::path m = result_.mediaFolder;
  check_japanese(m / "sources/boot.wim");
  check_image(m / "sources/boot.wim");
  // The recovery method sets the loader path for each firmware: winload.exe in the BIOS store and
  // winload.efi in the UEFI store. Exchanging them would give media that do not start.
  check_store(m / "Boot/BCD", "\\Windows\\System32\\winload.exe", false);
  check_store(m / "EFI/Microsoft/Boot/BCD", "\\Windows\\System32\\winload.efi", false);
  for (const char *f : {"bootmgr", "bootmgr.efi", "Boot/boot.sdi", "Boot/bootfix.bin",
                        "EFI/boot/bootx64.efi", "Boot/Fonts/meiryo_boot.ttf"})
    EXPECT_TRUE(stdfs::exists(m / f)) << f;
  EXPECT_EQ(read(result_.biosBootFile), "etfsboot\n");
  EXPECT_EQ(read(result_.uefiBootFile), "efisys\n");
  // The shell files of the program folder are in the image, read-only.
  const std::string files = run_ok({"wimdir", (m / "sources/boot.wim").string(), "1"});
  EXPECT_NE(files.find("/Windows/System32/winpe.bmp"), std::string::npos);
  EXPECT_EQ(fixture::sha256_file(winre), before);
  RemovePeWork(result_);
  EXPECT_TRUE(stdfs::is_empty(dir_ / "c/Windows/Temp"));
}

TEST_F(PeBuild, ADamagedRecoveryImageOrMissingProductFilesEndTheBuild) {
  DUPLORA_ASSERT_FIXTURE(fixture::make_pe_tree(dir_ / "re-tree", true));
  const stdfs::path winre = dir_ / "r/Recovery/WindowsRE/Winre.wim";
  DUPLORA_ASSERT_FIXTURE(fixture::capture_pe_wim(dir_ / "re-tree", winre));
  request_.method = kMethodRecovery;
  // The recovery image is still good here, so the missing product file is the one reason for the
  // failure, and the message has to name it.
  stdfs::remove(dir_ / "program/winpe.bmp");
  EXPECT_EQ(build(), 0);
  EXPECT_NE(result_.failure.find("ファイルパスの取得に失敗しました。 (winpe.bmp)"),
            std::string::npos)
      << result_.failure;
  EXPECT_TRUE(stdfs::is_empty(dir_ / "c/Windows/Temp"));
  // winpe.bmp is still missing, yet the failure is now the extraction. This pins the order of the
  // build: the image is unpacked before the product files are looked up.
  stdfs::resize_file(winre, 1000);
  EXPECT_EQ(build(), 0);
  EXPECT_NE(result_.failure.find("Wimファイルの展開に失敗しました。"), std::string::npos)
      << result_.failure;
  // With the image gone the search itself fails, which comes before both failures above.
  stdfs::remove(winre);
  EXPECT_EQ(build(), 0);
  EXPECT_NE(result_.failure.find("イメージファイルが見つかりません"), std::string::npos);
  EXPECT_TRUE(stdfs::is_empty(dir_ / "c/Windows/Temp"));
}

// The chosen drivers go into the image as files and service keys of its SYSTEM hive, each
// named in the steps; a driver whose INF cannot be taken ends the build as a failed driver
// addition.
TEST_F(PeBuild, RecoveryMethodAddsTheChosenDrivers) {
  DUPLORA_ASSERT_FIXTURE(fixture::make_pe_tree(dir_ / "re-tree", true));
  DUPLORA_ASSERT_FIXTURE(
      fixture::capture_pe_wim(dir_ / "re-tree", dir_ / "r/Recovery/WindowsRE/Winre.wim"));
  request_.method = kMethodRecovery;
  request_.drivers = {driver_package()};
  ASSERT_EQ(build(), 1) << result_.failure << "\n" << steps_;
  check_driver(stdfs::path(result_.mediaFolder) / "sources/boot.wim");
  RemovePeWork(result_);

  // The manufacturer line points to a section [Models] that the file does not have, so the INF can
  // be read but gives no driver. The failure has to carry both the INF's path and this reason.
  std::ofstream(dir_ / "c/Drivers/broken.inf") << "[Manufacturer]\r\nTest = Models\r\n";
  request_.drivers = {"C:\\Drivers\\broken.inf"};
  EXPECT_EQ(build(), 0);
  EXPECT_NE(result_.failure.find("Dism /Add-Driver C:\\Drivers\\broken.inf failed: the models "
                                 "section [Models] is missing"),
            std::string::npos)
      << result_.failure;
  EXPECT_TRUE(stdfs::is_empty(dir_ / "c/Windows/Temp"));
}

// With a boot image maker (the product option AddBootHbi) the recovery method's media carry an
// image of themselves as BootImage/boot.hbi, made once the media tree is complete and before
// the build reports its ISO output done; a maker that fails ends the build.
TEST_F(PeBuild, RecoveryMethodKeepsABootImageOfItsMedia) {
  DUPLORA_ASSERT_FIXTURE(fixture::make_pe_tree(dir_ / "re-tree", true));
  DUPLORA_ASSERT_FIXTURE(
      fixture::capture_pe_wim(dir_ / "re-tree", dir_ / "r/Recovery/WindowsRE/Winre.wim"));
  request_.method = kMethodRecovery;
  // Filled while the build runs. The callback returns a value, so it cannot use fatal assertions;
  // it notes what it sees, and the test compares the note after the build.
  std::string seen;
  request_.makeBootImage = [&](const std::string &folder, const std::string &bios,
                               const std::string &uefi, const std::string &iso) {
    const stdfs::path m = folder;
    // The path test needs the folder as a prefix and a '/' right after it. For the folder
    // /w/media, /w/media/x is inside but /w/media2/x is not, though it starts with the same text.
    // The size is compared before the character is read.
    seen = "boot.wim " + std::to_string(stdfs::exists(m / "sources/boot.wim")) + ", BootImage " +
           std::to_string(stdfs::exists(m / "BootImage")) + ", " + read(bios) + read(uefi) +
           "iso inside the media " +
           std::to_string(iso.rfind(folder, 0) == 0 && iso.size() > folder.size() &&
                          iso[folder.size()] == '/');
    std::ofstream(iso) << "image of the media";
    return true;
  };
  ASSERT_EQ(build(), 1) << result_.failure << "\n" << steps_;
  // The maker has to see a finished boot.wim, no BootImage folder yet, and an output path outside
  // the media. Otherwise the image of the media would take in its own unfinished file.
  EXPECT_EQ(seen, "boot.wim 1, BootImage 0, etfsboot\nefisys\niso inside the media 0");
  EXPECT_EQ(read(stdfs::path(result_.mediaFolder) / "BootImage/boot.hbi"), "image of the media");
  // One joined text instead of four searches: it fails also when the steps are all there but in
  // another order or with another step between them.
  EXPECT_NE(steps_.find("boot.wimの作成に成功しました。\n"
                        "起動用イメージ(boot.hdi)を追加します。\n"
                        "REイメージを含むブータブルISOを出力しました。\n"
                        "起動用メディアの作成を開始します。\n"),
            std::string::npos)
      << steps_;
  RemovePeWork(result_);

  request_.makeBootImage = [](const std::string &, const std::string &, const std::string &,
                              const std::string &) { return false; };
  EXPECT_EQ(build(), 0);
  EXPECT_EQ(result_.failure, "ISOファイルの出力に失敗しました。");
  EXPECT_TRUE(stdfs::is_empty(dir_ / "c/Windows/Temp"));
}

// A machine whose recovery image lies on a GPT recovery partition without a drive letter
// (the system disk 0), the system drive being the C: folder.
class PeBuildHiddenRecovery : public PeBuild {
protected:
  // Compared without regard to case wherever it appears in a volume path, as the letters of a GUID
  // may come back in either case.
  static constexpr const char *kRecoveryGuid = "3f1c2b4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
  void SetUp() override {
    PeBuild::SetUp();
    // A skip in the base SetUp only returned from that function. Without this check the code below
    // would go on without the test folder and the tools.
    if (IsSkipped())
      return;
    if (!fixture::have_tool("mkfs.fat") || !fixture::have_tool("mcopy"))
      GTEST_SKIP() << "mkfs.fat or mtools missing";
    std::string why;
    if (!plat::fs::mounting_available(&why))
      GTEST_SKIP() << "volume mounts need FUSE and loop devices: " << why;
    DUPLORA_ASSERT_FIXTURE(fixture::make_pe_tree(dir_ / "re-tree", true));
    DUPLORA_ASSERT_FIXTURE(fixture::capture_pe_wim(dir_ / "re-tree", dir_ / "winre.wim"));
    fixture::DiskImageSpec spec;
    // The 4 MiB beyond the partition leave room for the partition table at the start of the disk
    // and its copy at the end.
    spec.size_mib = 44;
    fixture::PartitionSpec recovery;
    // FAT32 needs at least 65525 clusters. 40 MiB are 81920 sectors of 512 bytes, enough at one
    // sector per cluster; a much smaller partition could not be formatted as FAT32.
    recovery.size_mib = 40;
    recovery.type = "2700";
    recovery.unique_guid = kRecoveryGuid;
    // Two GPT attribute bits: bit 0 marks a partition the platform requires, and bit 63 tells
    // Windows to give it no drive letter.
    recovery.gpt_attributes = 0x8000000000000001ull;
    spec.partitions = {recovery};
    auto placed = fixture::make_disk_image(dir_ / "d0.img", spec);
    DUPLORA_ASSERT_FIXTURE(placed);
    part_ = placed->front();
  }
  // Fills the recovery partition with the image at `imagePath` and starts the machine.
  void Machine(const std::string &imagePath) {
    // Has to be called before anything else in a test of this fixture. It replaces the base
    // fixture's machine.json, so there is no R: volume any more and the image can be reached only
    // through the partition.
    fixture::VolumeContent c;
    c.kind = fixture::FsKind::Fat32;
    c.entries = {fixture::file_entry(imagePath, read(dir_ / "winre.wim")),
                 fixture::file_entry("Recovery/WindowsRE/ReAgent.xml", "<agent/>")};
    DUPLORA_ASSERT_FIXTURE(fixture::make_volume(dir_ / "d0.img", 512, part_, c));
    std::ofstream(dir_ / "machine.json") << R"({"system_disk": 0, "disks": [{"image": "d0.img"}],
               "volumes": [{"letter": "C", "folder": "c"}]})";
    plat::reset_machine();
    // The reference for CheckUntouched, taken once the volume is filled and before any build runs.
    ASSERT_TRUE(fixture::extract_partition(dir_ / "d0.img", part_, dir_ / "before.part"));
  }
  // The partition is as it was, and still has no letter.
  void CheckUntouched() {
    // Unmounting comes first, so that writes still held by a mount reach the disk image before the
    // partition is compared.
    plat::fs::unmount_all();
    ASSERT_TRUE(fixture::extract_partition(dir_ / "d0.img", part_, dir_ / "after.part"));
    EXPECT_EQ(fixture::sha256_file(dir_ / "after.part"),
              fixture::sha256_file(dir_ / "before.part"));
    auto volumes = plat::letters::volumes();
    ASSERT_TRUE(volumes.ok());
    // Only partitions are checked, because C: is a folder volume here and rightly has a letter. A
    // letter of 0 means none.
    for (const auto &v : *volumes) {
      if (v.kind == plat::letters::VolumeEntry::Kind::Partition) {
        EXPECT_EQ(v.letter, 0);
      }
    }
  }
  // Where make_disk_image placed the recovery partition; used to fill it, to copy it out for
  // comparison and to give it a letter by its offset.
  fixture::PlacedPartition part_{};
};

TEST_F(PeBuildHiddenRecovery, TheVolumeSearchFindsTheImageByItsGuidPath) {
  Machine("Recovery/WindowsRE/Winre.wim");
  std::vector<std::string> volumes;
  ListVolumeGuidPaths(volumes);
  const std::string volume = std::string("\\\\?\\Volume{") + kRecoveryGuid + "}\\";
  ASSERT_FALSE(volumes.empty());
  EXPECT_TRUE(plat::text::iequals_windows(volumes.front(), volume)) << volumes.front();
  request_.method = kMethodRecovery;
  ASSERT_EQ(build(), 1) << result_.failure << "\n" << steps_;
  EXPECT_TRUE(
      plat::text::iequals_windows(result_.recoveryImage, volume + "Recovery\\WindowsRE\\Winre.wim"))
      << result_.recoveryImage;
  check_image(stdfs::path(result_.mediaFolder) / "sources/boot.wim");
  RemovePeWork(result_);
  CheckUntouched();
}

// The boot configuration's recovery entry names an image that the volume search would not
// find (another folder and name): it is followed to the partition by its GUID.
TEST_F(PeBuildHiddenRecovery, TheBootConfigurationLeadsToTheImage) {
  Machine("Recovery/Custom/re-image.wim");
  namespace reg = plat::registry;
  // BCD00000000 is the key under HKEY_LOCAL_MACHINE where Windows keeps the running system's boot
  // configuration, so the hive has to be loaded under this name.
  DUPLORA_ASSERT_FIXTURE(fixture::make_hive(dir_ / "BCD", "HKEY_LOCAL_MACHINE\\BCD00000000",
                                            fixture::sample_bcd_reg()));
  ASSERT_TRUE(reg::load_hive(reg::Root::LocalMachine, "BCD00000000", dir_ / "BCD"));
  // A failed run is reported with its output or error. If the program could not be run at all, the
  // result is empty, and the search for '{' below stops the test.
  auto bcdedit = [](const std::vector<std::string> &args) {
    plat::ProcessOptions options;
    options.capture_output = true;
    auto run = plat::run("bcdedit.exe", args, options);
    EXPECT_TRUE(run && run->exit_code == 0) << (run ? run->output : run.error().text());
    return run ? run->output : std::string();
  };
  // The recovery loader's device names the partition, given a letter only while it is set.
  auto letter = plat::letters::assign_letter(0, part_.offset, 'Q');
  ASSERT_TRUE(letter.ok()) << letter.error().text();
  const std::string created =
      bcdedit({"/create", "/d", "Windows Recovery Environment", "/application", "osloader"});
  // Cuts the new entry's identifier, braces included, out of the message. In "The entry {ab} was"
  // the braces are at 10 and 13, so the length is 13 - 10 + 1 = 4 and the result is {ab}.
  const auto open = created.find('{');
  ASSERT_NE(open, std::string::npos) << created;
  const std::string loader = created.substr(open, created.find('}', open) - open + 1);
  bcdedit({"/set", loader, "device",
           std::string("ramdisk=[Q:]\\Recovery\\Custom\\re-image.wim,") +
               fixture::kPeRamdiskOptionsId});
  // The link from the running system's entry to its recovery loader; the loader's device then
  // leads to the image.
  bcdedit({"/set", "{current}", "recoverysequence", loader});
  // The letter goes before the search, so the image can be found only by the partition's identity
  // and not by the path through Q:.
  ASSERT_TRUE(plat::letters::remove_letter('Q').ok());
  plat::fs::unmount_all();
  // Taken again, because giving the partition a letter and using it may have changed its bytes.
  // CheckUntouched should compare only what the search and the build do.
  ASSERT_TRUE(fixture::extract_partition(dir_ / "d0.img", part_, dir_ / "before.part"));

  std::string why;
  const std::string image = GetCurrentOSWimFilePath(&why);
  EXPECT_TRUE(plat::text::iequals_windows(image, std::string("\\\\?\\Volume{") + kRecoveryGuid +
                                                     "}\\Recovery\\Custom\\re-image.wim"))
      << image << " " << why;
  request_.method = kMethodRecovery;
  ASSERT_EQ(build(), 1) << result_.failure << "\n" << steps_;
  // The build has to arrive at the same path as the direct call, not at a result of the volume
  // search.
  EXPECT_EQ(result_.recoveryImage, image);
  RemovePeWork(result_);
  (void)reg::unload_hive(reg::Root::LocalMachine, "BCD00000000");
  CheckUntouched();
}

// The work folder on a small system drive that fills while the image is customised: the build
// ends failed with its message, the image's changes are discarded, the work folder is gone and
// the kit's image is as it was.
TEST_F(PeBuild, AFullWorkDiskEndsTheBuildWithNothingCommitted) {
  std::string why;
  if (!plat::fs::mounting_available(&why) || !fixture::have_tool("mkntfs"))
    GTEST_SKIP() << "no FUSE or mkntfs here: " << why;
  fixture::DiskImageSpec spec;
  // The system partition gets 16 of the 18 MiB. The product file added below is 24 << 20 =
  // 25165824 bytes, or 24 MiB, so the copy cannot fit even on an empty drive.
  spec.size_mib = 18;
  fixture::PartitionSpec system;
  system.size_mib = 16;
  spec.partitions = {system};
  auto placed = fixture::make_disk_image(dir_ / "d0.img", spec);
  DUPLORA_ASSERT_FIXTURE(placed);
  fixture::VolumeContent c;
  c.kind = fixture::FsKind::Ntfs;
  // C: is now a volume inside the disk image and no longer the fixture's folder, so the Windows
  // folders have to be made anew in it.
  c.entries = {fixture::folder_entry("Windows/System32"), fixture::folder_entry("Windows/Temp")};
  DUPLORA_ASSERT_FIXTURE(fixture::make_volume(dir_ / "d0.img", 512, placed->front(), c));
  std::ofstream(dir_ / "machine.json") << R"({"system_disk": 0, "disks": [{"image": "d0.img"}],
             "volumes": [{"letter": "C", "disk": 0, "partition": 1}]})";
  plat::reset_machine();
  DUPLORA_ASSERT_FIXTURE(fixture::make_adk_kit(dir_ / "kit"));
  const stdfs::path wim =
      dir_ / "kit/Assessment and Deployment Kit/Windows Preinstallation Environment/amd64/en-us/"
             "winpe.wim";
  const std::string before = fixture::sha256_file(wim);
  // More product than the drive holds.
  std::ofstream(dir_ / "program/ToolDeckForPE/ToolData.bin", std::ios::binary)
      << fixture::pattern_bytes(24u << 20, 7);
  request_.method = kMethodKit;
  request_.kitRoot = (dir_ / "kit").string();
  EXPECT_EQ(build(), 0);
  // The disk-full error (112) is named.
  EXPECT_NE(result_.failure.find("could not be copied into the image: error 112"),
            std::string::npos)
      << result_.failure << "\n"
      << steps_;
  EXPECT_NE(steps_.find("製品ファイルのコピーに失敗しました。"), std::string::npos) << steps_;
  EXPECT_TRUE(result_.containerFolder.empty());
  // The Temp folder is looked up through the machine, because dir_/c does not stand for C: in this
  // test.
  auto temp = plat::fs::host_path("C:\\Windows\\Temp");
  ASSERT_TRUE(temp.ok()) << temp.error().text();
  EXPECT_TRUE(stdfs::is_empty(*temp));
  // The kit lies outside the small drive and its image was only a source, so its digest must not
  // change even though the build broke off halfway.
  EXPECT_EQ(fixture::sha256_file(wim), before);
}

} // namespace

// The old kits' build asks for the kit's download address only while downloads are allowed;
// the kit method always needs it.
TEST_F(PeBuild, TheKitAddressIsNeededOnlyWhereDownloadsAreAllowed) {
  std::string why;
  if (!plat::fs::mounting_available(&why))
    GTEST_SKIP() << "no FUSE here: " << why;
  DUPLORA_ASSERT_FIXTURE(fixture::make_waik_kit(dir_ / "Tools"));
  std::ofstream(dir_ / "program/WINPE.bmp") << "old bmp\n";
  const struct {
    bool enableDownload;
    int built;
  } cases[] = {{false, 1}, {true, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.enableDownload ? "downloads allowed" : "downloads off");
    // Resetting the whole request also drops the kit address that SetUp gave, which is the point
    // of the test; the other fields then have to be set again for each case.
    request_ = {};
    request_.programFolder = (dir_ / "program").string();
    request_.method = kMethodKit;
    request_.kitRoot = (dir_ / "Tools").string();
    request_.settings.kitGeneration = 30;
    request_.settings.enableDownload = c.enableDownload;
    result_ = {};
    EXPECT_EQ(build(), c.built) << result_.failure;
    // The message about the download address has to appear exactly when the build fails, so a
    // failure for another reason does not pass.
    EXPECT_EQ(result_.failure.find("ダウンロードアドレス") != std::string::npos, c.built == 0)
        << result_.failure;
    RemovePeWork(result_);
    EXPECT_TRUE(stdfs::is_empty(dir_ / "c/Windows/Temp"));
  }
}

// A generation-50 kit build applies the Windows 8.1 update cabinets that the build's download
// took out into its download folder, also when that is not the program folder; cabinets split
// over the two folders are no complete update, and none is applied.
TEST_F(PeBuild, Windows81UpdateCabinetsFromTheDownloadFolder) {
  std::string why;
  if (!plat::fs::mounting_available(&why))
    GTEST_SKIP() << "no FUSE here: " << why;
  DUPLORA_ASSERT_FIXTURE(fixture::make_adk_kit(dir_ / "kit"));
  const char *const cabs[] = {"Windows8.1-KB2919442-x64.cab", "Windows8.1-KB2919355-x64.cab",
                              "Windows8.1-KB2932046-x64.cab"};
  const struct {
    const char *name;
    // With 1, the first cabinet goes beside the program and the other two into the download
    // folder: between them all three exist, but neither folder has the full set.
    int inProgram; // the first cabinets beside the program, the rest in the download folder
    bool applied;
  } cases[] = {{"all in the download folder", 0, true}, {"split over both", 1, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(dir_ / "downloads");
    stdfs::create_directories(dir_ / "downloads");
    for (int i = 0; i < 3; ++i) {
      // The program folder is kept over both cases while the downloads folder is made anew, so a
      // cabinet from an earlier round has to be removed here one by one.
      stdfs::remove(dir_ / "program" / cabs[i]);
      std::ofstream((i < c.inProgram ? dir_ / "program" : dir_ / "downloads") / cabs[i]) << "cab";
    }
    request_.method = kMethodKit;
    request_.kitRoot = (dir_ / "kit").string();
    request_.settings.kitGeneration = 50;
    request_.downloadFolder = (dir_ / "downloads").string() + "/";
    result_ = {};
    // build() only appends. Without this the update line of the first case would still be found in
    // the second, where it must be absent.
    steps_.clear();
    // An incomplete set does not fail the build; the update is just left out.
    ASSERT_EQ(build(), 1) << result_.failure << "\n" << steps_;
    EXPECT_EQ(steps_.find("Windows 8.1 Update を適用しています...") != std::string::npos, c.applied)
        << steps_;
    // A warning for each cabinet shows that its package step was reached, since the step itself
    // cannot be done here. In the split case not even the cabinets that are present may be tried.
    for (const char *cab : cabs)
      EXPECT_EQ(has_warning(std::string("Dism /Add-Package ") + cab + " is not possible here"),
                c.applied)
          << cab;
    RemovePeWork(result_);
  }
}
