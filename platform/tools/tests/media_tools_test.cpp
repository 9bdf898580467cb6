// Tests of the oscdimg and expand stand-ins: a dual-boot ISO of a media folder checked with
// xorriso, update cabinets taken out of their packages, and cabinets whose member names would
// leave the destination refused whole.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "rescueforge/builder/cabinet.h"
#include "testing/disk_image.h"
#include "testing/gtest_helpers.h"

namespace {

namespace stdfs = std::filesystem;

// Merges stderr into the captured output so that a test can search for a message whichever stream
// it went to. If the program cannot be started, the failed EXPECT_TRUE still marks the test as
// failed, even where the caller expects exit code 1.
plat::RunResult tool(const std::string &name, const std::vector<std::string> &args) {
  plat::ProcessOptions options;
  options.capture_output = true;
  options.merge_stderr = true;
  options.hidden = true;
  auto run = plat::run(name, args, options, 120000);
  EXPECT_TRUE(run) << run.error().text();
  return run ? *run : plat::RunResult{1, "not started"};
}

// The temporary stream closes at the end of its statement, so the content is flushed before the
// next tool opens the file.
void write(const stdfs::path &p, const std::string &text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// A file that cannot be opened reads as an empty string, so comparing it with expected content
// fails instead of throwing.
std::string read(const stdfs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Oscdimg, MakesADualBootIsoOfTheMediaFolder) {
  if (!fixture::have_tool("xorriso"))
    GTEST_SKIP() << "xorriso missing";
  const auto dir = fixture::fresh_dir("oscdimg");
  write(dir / "media/sources/boot.wim", std::string(5000, 'w'));
  write(dir / "media/Boot/BCD", "bcd");
  write(dir / "media/EFI/Microsoft/Boot/BCD", "efi bcd");
  write(dir / "media/bootmgr", "bootmgr");
  // The boot images lie in O, beside the media folder and not in it, so the ISO can take them only
  // through -bootdata.
  write(dir / "O/etfsboot.com", std::string(2048, 'b'));
  write(dir / "O/Efisys.bin", std::string(1474560, 'e'));
  const std::string o = (dir / "O").string();
  // The inner quotes are characters of the argument itself, so the tool has to strip them from
  // each path. The count 2 matches the two entries that follow: p0 for BIOS and pEF for UEFI.
  auto run = tool("oscdimg.exe",
                  {"-m", "-n", "-lQT718P11X64",
                   "-bootdata:2#p0,e,b\"" + o + "/etfsboot.com\"#pEF,e,b\"" + o + "/Efisys.bin\"",
                   (dir / "media").string(), (dir / "out.iso").string()});
  ASSERT_EQ(run.exit_code, 0u) << run.output;
  auto report =
      fixture::run_tool({"xorriso", "-indev", (dir / "out.iso").string(), "-report_el_torito",
                         "plain", "-pvd_info", "-find", "/", "-type", "f"});
  ASSERT_EQ(report.status, 0) << report.output;
  // The numbers follow the order of the -bootdata entries, BIOS first and UEFI second. The run of
  // spaces belongs to xorriso's column layout and has to match exactly.
  EXPECT_NE(report.output.find("El Torito boot img :   1  BIOS"), std::string::npos)
      << report.output;
  EXPECT_NE(report.output.find("El Torito boot img :   2  UEFI"), std::string::npos)
      << report.output;
  EXPECT_NE(report.output.find("QT718P11X64"), std::string::npos);
  // Names keep their own case (-n: names are not cut to the short form).
  EXPECT_NE(report.output.find("'/sources/boot.wim'"), std::string::npos) << report.output;
  EXPECT_NE(report.output.find("'/EFI/Microsoft/Boot/BCD'"), std::string::npos);
  EXPECT_EQ(report.output.find("ETFSBOOT"), std::string::npos) << report.output;
}

TEST(Oscdimg, FailuresNameTheStepAndLeaveNoIso) {
  const auto dir = fixture::fresh_dir("oscdimg_fail");
  write(dir / "media/bootmgr", "bootmgr");
  write(dir / "etfsboot.com", "b");
  const std::string iso = (dir / "out.iso").string();
  const std::string media = (dir / "media").string();
  const std::string etfs = (dir / "etfsboot.com").string();
  // Each row pairs an argument list with a piece of the message it must produce. The first row has
  // a readable BIOS image, so only the missing second image can cause the refusal. The fourth
  // announces 3 entries but gives 1, and the last names no boot image at all.
  const std::vector<std::pair<std::vector<std::string>, const char *>> rows = {
      {{"-bootdata:2#p0,e,b" + etfs + "#pEF,e,b" + (dir / "none.bin").string(), media, iso},
       "a boot image cannot be read"},
      {{"-b" + etfs, (dir / "nomedia").string(), iso}, "media folder"},
      {{"-u2", "-b" + etfs, media, iso}, "-u2 is not available"},
      {{"-bootdata:3#p0,e,b" + etfs, media, iso}, "entry count"},
      {{media, iso}, "non-bootable"},
  };
  for (const auto &[args, message] : rows) {
    auto run = tool("oscdimg", args);
    EXPECT_EQ(run.exit_code, 1u) << message;
    EXPECT_NE(run.output.find(message), std::string::npos) << run.output;
  }
  // All rows write to the same ISO path, so one check after the loop covers them together. The
  // loop below looks for leftovers with .part in their name in the folder that would have held the
  // ISO.
  EXPECT_FALSE(stdfs::exists(iso));
  for (const auto &e : stdfs::directory_iterator(dir))
    EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos);
}

// A cabinet made with gcab of the files below `from`, named as given.
void make_cab(const stdfs::path &cab, const stdfs::path &from,
              const std::vector<std::string> &names) {
  std::vector<std::string> argv = {"gcab", "-c", cab.string()};
  argv.insert(argv.end(), names.begin(), names.end());
  fixture::ToolOptions options;
  // Running in the source folder lets the names stay relative, so no temporary path gets into the
  // cabinet.
  options.cwd = from;
  auto run = fixture::run_tool(argv, options);
  // A fatal assertion returns only from this helper, not from the test that called it.
  ASSERT_EQ(run.status, 0) << run.output;
}

TEST(Expand, TakesTheUpdateCabinetOutOfItsPackage) {
  if (!fixture::have_tool("gcab"))
    GTEST_SKIP() << "gcab missing";
  const auto dir = fixture::fresh_dir("expand");
  write(dir / "src/Windows8.1-KB2919442-x64.cab", "inner cabinet");
  write(dir / "src/WSUSSCAN.cab", "scan");
  write(dir / "src/sub/info.txt", "info");
  make_cab(dir / "Windows8.1-KB2919442-x64.msu", dir / "src",
           {"Windows8.1-KB2919442-x64.cab", "WSUSSCAN.cab", "sub/info.txt"});
  // An older, longer file of the same name is replaced whole.
  write(dir / "out/Windows8.1-KB2919442-x64.cab", std::string(100, 'o'));
  auto run = tool("expand.exe", {(dir / "Windows8.1-KB2919442-x64.msu").string(),
                                 "-f:Windows8.1-KB2919442-x64.cab", (dir / "out").string()});
  ASSERT_EQ(run.exit_code, 0u) << run.output;
  EXPECT_EQ(read(dir / "out/Windows8.1-KB2919442-x64.cab"), "inner cabinet");
  // The filter named one member, so its neighbour in the same package must not appear.
  EXPECT_FALSE(stdfs::exists(dir / "out/WSUSSCAN.cab"));
  // The second run uses the upper-case switch, a wildcard and a destination that does not exist
  // yet, and a member in a subfolder must keep that subfolder.
  run = tool("expand",
             {(dir / "Windows8.1-KB2919442-x64.msu").string(), "-F:*", (dir / "all").string()});
  ASSERT_EQ(run.exit_code, 0u) << run.output;
  EXPECT_EQ(read(dir / "all/sub/info.txt"), "info");
  EXPECT_EQ(read(dir / "all/WSUSSCAN.cab"), "scan");
}

// Builds a valid cabinet first and then patches one stored member name, because the bad names are
// wanted in an otherwise intact file.
TEST(Expand, MemberNamesThatLeaveTheFolderRefuseTheWholeCabinet) {
  if (!fixture::have_tool("gcab"))
    GTEST_SKIP() << "gcab missing";
  const auto dir = fixture::fresh_dir("expand_evil");
  write(dir / "src/good.txt", "good");
  write(dir / "src/ab/evil.txt", "evil");
  // The harmless member is listed before the bad one, so a tool that checked names only while
  // extracting would already have written good.txt.
  make_cab(dir / "base.cab", dir / "src", {"good.txt", "ab/evil.txt"});
  const std::string bytes = read(dir / "base.cab");
  // The folder name ab is two bytes long, like both replacements, so patching moves nothing else
  // in the cabinet. The stored name becomes ..\evil.txt in one pass and C:\evil.txt in the other.
  const auto at = bytes.find("ab\\evil.txt");
  ASSERT_NE(at, std::string::npos);
  for (const char *evil : {"..", "C:"}) {
    std::string patched = bytes;
    patched.replace(at, 2, evil);
    const auto cab = dir / (std::string(evil[0] == '.' ? "dots" : "drive") + ".cab");
    std::ofstream(cab, std::ios::binary) << patched;
    auto run = tool("expand", {cab.string(), "-F:*", (dir / "out" / "inner").string()});
    EXPECT_EQ(run.exit_code, 1u) << run.output;
    EXPECT_NE(run.output.find("leaves the destination folder"), std::string::npos) << run.output;
    // The destination is out/inner, so ..\evil.txt would land one level up, in out. The next check
    // shows that the good member was held back as well.
    EXPECT_FALSE(stdfs::exists(dir / "out" / "evil.txt"));
    EXPECT_FALSE(stdfs::exists(dir / "out" / "inner" / "good.txt"));
  }
  // A cabinet that does not exist has to fail with its own message, not with the one about member
  // names.
  auto run = tool("expand", {(dir / "nothing.cab").string(), "-F:*", (dir / "o2").string()});
  EXPECT_EQ(run.exit_code, 1u);
  EXPECT_NE(run.output.find("cannot be read"), std::string::npos) << run.output;
}

TEST(Expand, MemberNameChecks) {
  struct Row {
    const char *name;
    bool safe;
  };
  // With the C++ escapes removed, the second name is dir\b.txt. Refused are parent steps at any
  // depth, a leading slash of either kind, a drive with or without a backslash after it, a single
  // dot or an empty part between separators, the empty name, and a colon inside a file name.
  const Row rows[] = {
      {"a.txt", true},      {"dir\\b.txt", true}, {"..\\x", false},  {"a\\..\\..\\x", false},
      {"\\abs.txt", false}, {"/abs.txt", false},  {"C:\\x", false},  {"C:x", false},
      {"a\\.\\b", false},   {"", false},          {"a\\\\b", false}, {"f.txt:stream", false},
  };
  for (const auto &r : rows)
    EXPECT_EQ(rescueforge::IsSafeMemberName(r.name), r.safe) << r.name;
}

} // namespace
