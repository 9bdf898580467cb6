// Tests of the old kit tree rebuilt from an installer database made with msibuild (its cabinet
// made with gcab and kept as a stream): members placed by their File, Component and Directory
// rows, names that would leave the work folder and looping folders refused, and the amd64
// kit's Windows PE and tools moved into its Tools folder.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/prompt.h"
#include "rescueforge/builder/msi_unpack.h"
#include "rescueforge/builder/tests/kit_msi_fixture.h"
#include "testing/disk_image.h"

namespace {

namespace stdfs = std::filesystem;
using namespace rescueforge;

// Runs the unpack functions on databases built for each test and checks where the members end up.
// Databases and cabinets are made in dir_, while unpacking happens in work_ below it, so a test
// can empty the work folder and still use its database again. Each packed member holds "data of"
// and its own name, so reading a placed file tells which member it came from, whatever it is
// called now. Failures are checked by the return value 0, the reason text and the last recorded
// message. Read gives an empty string for a file that cannot be opened, so a missing file fails
// the comparison.
std::string Read(const stdfs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using rftest::Dir;
using rftest::File;

// Each test starts with a fresh folder, an empty work_ and no recorded messages. A skip in SetUp
// keeps the test body from running, so the bodies can rely on both tools.
class MsiUnpack : public ::testing::Test {
protected:
  void SetUp() override {
    if (!fixture::have_tool("msibuild") || !fixture::have_tool("gcab"))
      GTEST_SKIP() << "msibuild or gcab missing";
    dir_ = fixture::fresh_dir("msi_unpack");
    work_ = dir_ / "TempMsi";
    stdfs::create_directories(work_);
    plat::clear_recorded();
  }
  stdfs::path Cabinet(const std::string &name, const std::vector<std::string> &members) {
    return rftest::MakeCabinet(dir_, name, members);
  }
  stdfs::path Database(const std::vector<Dir> &dirs, const std::vector<File> &files,
                       const std::vector<std::pair<const char *, const char *>> &components,
                       const stdfs::path &cabinet, const char *mediaCabinet = "#kit.cab") {
    return rftest::MakeKitMsi(dir_, dirs, files, components, cabinet, mediaCabinet);
  }
  std::string Work() const { return work_.string() + "/"; }
  // An empty string stands for no message, which avoids calling back() on an empty list and still
  // fails a comparison with an expected text.
  std::string LastMessage() const {
    return plat::recorded().empty() ? std::string() : plat::recorded().back().question.text;
  }

  stdfs::path dir_, work_;
};

// TARGETDIR has no parent and is the root. In "short|long" names the part after the bar is used,
// and "." adds no level, so PETOOLS resolves through SAME, TOOLS and WAIK to SourceDir/Windows
// AIK/Tools/PETools.
const std::vector<Dir> kDirs = {{"TARGETDIR", "", "SourceDir"},
                                {"WAIK", "TARGETDIR", "WAIK|Windows AIK"},
                                {"TOOLS", "WAIK", "Tools"},
                                {"SAME", "TOOLS", "."},
                                {"PETOOLS", "SAME", "PETOOLS|PETools"}};

// F_COPYPE, for example, goes by its File row to component C_PE, from there to directory PETOOLS,
// and is renamed to copype.cmd. The returned root is the TARGETDIR folder, not the Windows AIK
// folder below it.
TEST_F(MsiUnpack, MembersGoWhereTheirRowsSay) {
  const auto cab = Cabinet("kit.cab", {"F_COPYPE", "F_IMAGEX", "UNKNOWN"});
  const auto msi = Database(
      kDirs, {{"F_COPYPE", "C_PE", "COPYPE.CMD|copype.cmd"}, {"F_IMAGEX", "C_TOOLS", "imagex.exe"}},
      {{"C_PE", "PETOOLS"}, {"C_TOOLS", "TOOLS"}}, cab);
  std::string root, why;
  ASSERT_EQ(UnpackKitMsiTree(msi.string(), 30, Work(), root, &why), 1) << why;
  EXPECT_EQ(root, Work() + "SourceDir");
  EXPECT_EQ(Read(work_ / "SourceDir/Windows AIK/Tools/PETools/copype.cmd"), "data of F_COPYPE");
  EXPECT_EQ(Read(work_ / "SourceDir/Windows AIK/Tools/imagex.exe"), "data of F_IMAGEX");
  // A member without a File row stays; the stream file is gone.
  EXPECT_TRUE(stdfs::exists(work_ / "UNKNOWN"));
  EXPECT_FALSE(stdfs::exists(work_ / ".kit-media.cab"));
  EXPECT_TRUE(plat::recorded().empty());
}

TEST_F(MsiUnpack, NamesThatLeaveTheWorkFolderAndLoopsAreRefused) {
  // Every case puts member F_A into directory UP through component C_A, so the bad row is always
  // on its path. In "x|.." the short name is harmless and only the long one leads upwards. In the
  // loop case UP has parent A, A has B and B has UP again, so no root is ever reached.
  struct Case {
    const char *name;
    std::vector<Dir> dirs;
    const char *fileName;
    const char *why;
  } cases[] = {
      {"parent folder",
       {{"TARGETDIR", "", "SourceDir"}, {"UP", "TARGETDIR", "x|.."}},
       "a.txt",
       "would leave"},
      {"drive letter",
       {{"TARGETDIR", "", "SourceDir"}, {"UP", "TARGETDIR", "C:"}},
       "a.txt",
       "would leave"},
      {"separator",
       {{"TARGETDIR", "", "SourceDir"}, {"UP", "TARGETDIR", "a\\..\\..\\b"}},
       "a.txt",
       "would leave"},
      {"file name",
       {{"TARGETDIR", "", "SourceDir"}, {"UP", "TARGETDIR", "ok"}},
       "x|../../evil",
       "would leave"},
      {"loop", {{"A", "B", "a"}, {"B", "UP", "b"}, {"UP", "A", "c"}}, "a.txt", "loop"},
  };
  for (const auto &c : cases) {
    // Without emptying the folder, an F_A left by the previous case could satisfy the last check
    // of this one.
    stdfs::remove_all(work_);
    stdfs::create_directories(work_);
    plat::clear_recorded();
    const auto cab = Cabinet("kit.cab", {"F_A"});
    const auto msi = Database(c.dirs, {{"F_A", "C_A", c.fileName}}, {{"C_A", "UP"}}, cab);
    std::string root, why;
    EXPECT_EQ(UnpackKitMsiTree(msi.string(), 30, Work(), root, &why), 0) << c.name;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
    EXPECT_EQ(LastMessage(), kText105) << c.name;
    EXPECT_FALSE(stdfs::exists(dir_ / "evil")) << c.name;
    // Nothing was moved out of the work folder's top.
    EXPECT_TRUE(stdfs::exists(work_ / "F_A")) << c.name;
  }
}

// Media names the stream other.cab while the database holds kit.cab. The suffix depends on both
// the number passed in and the step that failed: a missing stream gives (11) with 30 and (22) with
// 20, and a database that does not exist gives (12) with 20.
TEST_F(MsiUnpack, MissingStreamFailsWithItsSuffix) {
  const auto cab = Cabinet("kit.cab", {"F_A"});
  const auto msi = Database(kDirs, {{"F_A", "C", "a"}}, {{"C", "TOOLS"}}, cab, "#other.cab");
  std::string root;
  EXPECT_EQ(UnpackKitMsiTree(msi.string(), 30, Work(), root), 0);
  EXPECT_EQ(LastMessage(), std::string(kText105) + "(11)");
  EXPECT_EQ(UnpackKitMsiTree(msi.string(), 20, Work(), root), 0);
  EXPECT_EQ(LastMessage(), std::string(kText105) + "(22)");
  EXPECT_EQ(UnpackKitMsiTree((dir_ / "none.msi").string(), 20, Work(), root), 0);
  EXPECT_EQ(LastMessage(), std::string(kText105) + "(12)");
}

// The database's own files land below SourceDir/Windows AIK, but the Windows PE image and tools
// are expected directly below SourceDir/Tools. Of the three images F3_WINPE.WIM is the one kept
// for amd64; the other two and both cabinets must be gone afterwards.
TEST_F(MsiUnpack, Amd64KitGetsWindowsPeAndItsTools) {
  const auto cab = Cabinet("kit.cab", {"F_COPYPE"});
  const auto msi =
      Database(kDirs, {{"F_COPYPE", "C_PE", "copype.cmd"}}, {{"C_PE", "PETOOLS"}}, cab);
  const auto winpe = Cabinet("WINPE.CAB", {"F1_WINPE.WIM", "F2_WINPE.WIM", "F3_WINPE.WIM"});
  // LP.CAB is not passed as an argument; the call finds it in the work folder.
  std::ofstream(work_ / "LP.CAB") << "language";
  // Members are renamed on the way: F_WINPEOC_AMD64__WINPE_WINPE_WMI.CAB becomes winpe-wmi.cab,
  // with the doubled WINPE reduced to one, and F_WINPEOC_AMD64__WINPE_FONTSUPPORT_JA_JP.CAB
  // becomes winpe-fontsupport-ja-jp.cab.
  const auto neutral = Cabinet(
      "NEUTRAL.CAB", {"F3_imagex", "F3_oscdimg", "F_WINPEOC_AMD64__WINPE_WINPE_WMI.CAB",
                      "F_WINPEOC_AMD64__WINPE_FONTSUPPORT_JA_JP.CAB", "PEIMG_F1_COPYPE.CMD"});
  // Goes in as the work folder with its trailing slash and comes back as the kit's root without
  // one.
  std::string folder = Work(), why;
  ASSERT_EQ(UnpackKitMsiAmd64(msi.string(), winpe.string(), neutral.string(), folder, &why), 1)
      << why;
  const stdfs::path root = work_ / "SourceDir";
  EXPECT_EQ(folder, Work() + "SourceDir");
  EXPECT_EQ(Read(root / "Tools/PETools/amd64/winpe.wim"), "data of F3_WINPE.WIM");
  EXPECT_EQ(Read(root / "Tools/lp.cab"), "language");
  EXPECT_EQ(Read(root / "Tools/amd64/imagex.exe"), "data of F3_imagex");
  EXPECT_EQ(Read(root / "Tools/PETools/oscdimg.exe"), "data of F3_oscdimg");
  EXPECT_EQ(Read(root / "Tools/PETools/copype.cmd"), "data of PEIMG_F1_COPYPE.CMD");
  EXPECT_TRUE(stdfs::exists(root / "Tools/winpe-wmi.cab"));
  EXPECT_TRUE(stdfs::exists(root / "Tools/winpe-fontsupport-ja-jp.cab"));
  EXPECT_FALSE(stdfs::exists(work_ / "F1_WINPE.WIM"));
  EXPECT_FALSE(stdfs::exists(work_ / "F2_WINPE.WIM"));
  EXPECT_FALSE(stdfs::exists(winpe));
  EXPECT_FALSE(stdfs::exists(neutral));

  // The x86 kit without its Windows PE image in the cabinet fails, never reports done.
  stdfs::remove_all(work_);
  // The first call deleted its WINPE.CAB and changed folder, so both are set up again; only the
  // database is reused.
  stdfs::create_directories(work_);
  const auto badPe = Cabinet("WINPE.CAB", {"F2_WINPE.WIM"});
  folder = Work();
  EXPECT_EQ(UnpackKitMsiX86(msi.string(), badPe.string(), folder, &why), 0);
  EXPECT_NE(why.find("F1_WINPE.WIM"), std::string::npos) << why;
}

} // namespace
