// Tests of the shortcut reader and the old-kit finder that uses it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "rescueforge/builder/kit_discovery.h"
#include "rescueforge/builder/shell_link.h"
#include "testing/disk_image.h"
#include "testing/file_digest.h"
#include "testing/shell_link_file.h"

namespace {

namespace stdfs = std::filesystem;
using namespace rescueforge;
using Bytes = std::vector<uint8_t>;

// Checks how the target path is read from a shortcut's bytes, and how the kit finder and the
// update expander build on a simulated machine. Shortcuts are made in memory, so the reader gets
// them directly, while the finder meets them as files in the Start Menu of a folder that plays
// drive C:. The fixture must publish that folder through the environment before it resets the
// machine. The expander works on cabinets made with gcab, each paired with the digest it must
// have.
constexpr const char *kTarget = "C:\\Program Files\\Windows AIK\\Tools\\Image Manager\\imgmgr.exe";

TEST(ShellLink, ReadsTheTargetInBothForms) {
  EXPECT_EQ(ShellLinkTarget(fixture::make_shell_link("C:\\Program Files\\Windows AIK\\",
                                                     "Tools\\Image Manager\\imgmgr.exe", false)),
            kTarget);
  EXPECT_EQ(ShellLinkTarget(fixture::make_shell_link("C:\\ツール\\", "a.exe", true)),
            "C:\\ツール\\a.exe");
  EXPECT_EQ(ShellLinkTarget(fixture::make_shell_link(kTarget, "", false, 0)), kTarget);
  // A path of 300 characters gives no target at all rather than a shortened one.
  EXPECT_EQ(ShellLinkTarget(fixture::make_shell_link(std::string(300, 'a'), "", false)),
            std::nullopt);
}

TEST(ShellLink, DamagedShortcutsGiveNothing) {
  const Bytes good = fixture::make_shell_link("C:\\x\\", "y.exe", true);
  // The link info block follows the 0x4C-byte header, the two-byte item list size and six bytes of
  // items: 76 + 2 + 6 = 84.
  const size_t info = 0x4C + 2 + 6;
  struct Row {
    const char *what;
    std::function<void(Bytes &)> damage;
  };
  // Offsets 0x14 and 0x4C count from the start of the file, the others from the info block, which
  // holds its size at 0, its header size at 4 and its flags at 8. Writing 2 to those flags clears
  // bit 0, the one that announces a local path.
  const std::vector<Row> rows = {
      {"short header", [](Bytes &b) { b.resize(0x40); }},
      {"wrong class", [](Bytes &b) { b[5] ^= 1; }},
      {"item list past the end", [](Bytes &b) { plat::put_le16(b.data() + 0x4C, 0xFFF0); }},
      {"no link info", [](Bytes &b) { b[0x14] &= ~2; }},
      {"info size past the end", [&](Bytes &b) { plat::put_le32(b.data() + info, 0x7FFFFFFF); }},
      {"header beyond info", [&](Bytes &b) { plat::put_le32(b.data() + info + 4, 0x10000); }},
      {"path offset past info",
       [&](Bytes &b) {
         // Both the Unicode offset at 0x1C and the ANSI one at 0x10 leave the block, so neither
         // copy of the path can supply a target.
         plat::put_le32(b.data() + info + 0x1C, 0x7FFF0000);
         plat::put_le32(b.data() + info + 0x10, 0x7FFF0000);
       }},
      {"unterminated path",
       [&](Bytes &b) {
         // The size comes from the block itself, so the cut lands on its end whatever the lengths
         // of the strings.
         const uint32_t size = plat::le32(b.data() + info);
         b.resize(info + size); // cut the final terminators away
         std::fill(b.begin() + info + size - 4, b.end(), 'x');
       }},
      {"no local path", [&](Bytes &b) { plat::put_le32(b.data() + info + 8, 2); }},
      {"truncated in info", [&](Bytes &b) { b.resize(info + 10); }},
  };
  for (const auto &row : rows) {
    // Each row damages a fresh copy; otherwise an earlier fault could hide what a later row tests.
    Bytes b = good;
    row.damage(b);
    EXPECT_EQ(ShellLinkTarget(b), std::nullopt) << row.what;
  }
  // The undamaged bytes still read, so the empty results above come from the damage and not from a
  // bad sample.
  EXPECT_TRUE(ShellLinkTarget(good));
}

// A machine whose C: folder holds Windows\System32, with registry rights.
class WaikFinder : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fixture::fresh_dir("waik_finder");
    stdfs::create_directories(dir_ / "c/Windows/System32");
    std::ofstream(dir_ / "machine.json") << R"({"volumes": [{"letter": "C", "folder": "c"}]})";
    // The variable and machine.json are both in place before the reset, so the machine set up next
    // is this one.
    setenv("DUPLORA_MACHINE", dir_.c_str(), 1);
    plat::reset_machine();
    plat::registry::set_admin_override(true);
    // 7 is a marker: a different value later shows that the finder stored one.
    g_FoundKitGeneration = 7;
  }
  // The rights override and the variable belong to the whole process and would otherwise reach
  // later tests.
  void TearDown() override {
    plat::registry::set_admin_override(std::nullopt);
    unsetenv("DUPLORA_MACHINE");
    plat::reset_machine();
  }
  // Writing a name that exists replaces its content, which lets a test swap a good shortcut for a
  // damaged one.
  void shortcut(const std::string &folder, const std::string &name, const Bytes &bytes) {
    const auto d = dir_ / "c/ProgramData/Microsoft/Windows/Start Menu/Programs" / folder;
    stdfs::create_directories(d);
    std::ofstream(d / name, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<long>(bytes.size()));
  }
  stdfs::path dir_;
};

TEST_F(WaikFinder, NeedsAServiceKeyAndAShortcut) {
  shortcut("Microsoft Windows OPK", "Windows System Image Manager.lnk",
           fixture::make_shell_link(kTarget, "", false));
  std::string tools = "unchanged";
  EXPECT_EQ(FindInstalledWaik(tools), 0); // no service key yet
  EXPECT_EQ(tools, "unchanged");
  // The shortcut was there already, so the key alone turns the result from 0 to 1.
  ASSERT_TRUE(plat::registry::Key::create(plat::registry::Root::LocalMachine,
                                          "SYSTEM\\CurrentControlSet\\Services\\WimMount"));
  EXPECT_EQ(FindInstalledWaik(tools), 1);
  EXPECT_EQ(tools, "C:\\Program Files\\Windows AIK\\Tools");
  EXPECT_EQ(g_FoundKitGeneration.load(), 30);
  // The Japanese AIK shortcut comes first; its target without "Tools" leaves the folder as it
  // was and still counts.
  shortcut("Microsoft Windows AIK", "Windows システム イメージ マネージャ.lnk",
           fixture::make_shell_link("C:\\AIK\\", "imgmgr.exe", true));
  tools = "kept";
  EXPECT_EQ(FindWaikToolsFolder(tools), 1);
  EXPECT_EQ(tools, "kept");
  // A damaged first shortcut is a failure, not a reason to look further.
  shortcut("Microsoft Windows AIK", "Windows システム イメージ マネージャ.lnk", Bytes(20, 0));
  // Twenty zero bytes are shorter than a header. The valid OPK shortcut is still present, so 0
  // proves that the search stopped at the first one.
  EXPECT_EQ(FindWaikToolsFolder(tools), 0);
}

TEST_F(WaikFinder, Windows81UpdatesAreExpandedOnlyWithTheirDigest) {
  if (!fixture::have_tool("gcab"))
    GTEST_SKIP() << "gcab missing";
  const stdfs::path w = dir_ / "w";
  std::array<std::string, 3> digests;
  for (size_t i = 0; i < kWin81Updates.size(); ++i) {
    const stdfs::path src = dir_ / ("src" + std::to_string(i));
    stdfs::create_directories(src);
    std::ofstream(src / kWin81Updates[i].cabinetFile) << "cabinet " << i;
    std::ofstream(src / "WSUSSCAN.cab") << "scan";
    stdfs::create_directories(w);
    fixture::ToolOptions options;
    // Running gcab inside the source folder lets the members be named without a path.
    options.cwd = src;
    auto made = fixture::run_tool({"gcab", "-c", (w / kWin81Updates[i].packageFile).string(),
                                   kWin81Updates[i].cabinetFile, "WSUSSCAN.cab"},
                                  options);
    ASSERT_EQ(made.status, 0) << made.output;
    digests[i] = fixture::sha256_file(w / kWin81Updates[i].packageFile);
  }
  const std::string folder = w.string() + "/";
  // The third package's digest is not set: it is not used.
  auto partial = digests;
  // An empty digest skips the package with a reason, yet the call still returns 1. The folder
  // counts as expanded only after the second call, with all three digests.
  partial[2].clear();
  std::vector<std::string> skipped;
  std::string why;
  ASSERT_EQ(ExpandWin81Updates(folder, partial, &skipped, &why), 1) << why;
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_NE(skipped[0].find("no SHA-256 digest"), std::string::npos);
  EXPECT_TRUE(stdfs::exists(w / kWin81Updates[0].cabinetFile));
  EXPECT_FALSE(stdfs::exists(w / kWin81Updates[2].cabinetFile));
  EXPECT_FALSE(stdfs::exists(w / "WSUSSCAN.cab"));
  EXPECT_EQ(AreWin81UpdatesExpanded(folder), 0);
  ASSERT_EQ(ExpandWin81Updates(folder, digests, nullptr, &why), 1) << why;
  EXPECT_EQ(AreWin81UpdatesExpanded(folder), 1);
  // A damaged package with its right digest: expand fails and says so.
  std::ofstream(w / kWin81Updates[1].packageFile, std::ios::trunc) << "not a cabinet";
  // The digest is taken again from the damaged file, so the digest check passes and the failure
  // comes from expand itself.
  digests[1] = fixture::sha256_file(w / kWin81Updates[1].packageFile);
  EXPECT_EQ(ExpandWin81Updates(folder, digests, nullptr, &why), 0);
  EXPECT_NE(why.find("expand of Windows8.1-KB2919355-x64.msu failed"), std::string::npos) << why;
}

} // namespace
