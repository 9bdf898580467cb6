// Tests of duplora-fixture's sample-machine command: it replaces only a folder it made itself.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/machine.h"
#include "testing/disk_image.h"

namespace fs = std::filesystem;

namespace {

fixture::ToolRun sample_machine(const fs::path &dir) {
  const char *bin = std::getenv("DUPLORA_BIN_DIR");
  return fixture::run_tool(
      {(fs::path(bin ? bin : ".") / "duplora-fixture").string(), "sample-machine", dir.string()});
}

std::string text_of(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

} // namespace

// A folder the program did not make is left as it is, even when it holds a machine.json.
TEST(FixtureCli, SampleMachineRefusesFoldersItDidNotMake) {
  const fs::path dir = fixture::fresh_dir("fixture_cli_refuse");
  const fs::path theirs = dir / "theirs";
  fs::create_directories(theirs / "sub");
  std::ofstream(theirs / "machine.json") << "{}";
  std::ofstream(theirs / "notes.txt") << "keep me";
  std::ofstream(theirs / "sub" / "deep.txt") << "and me";
  std::ofstream(dir / "plain.txt") << "a file, not a folder";

  for (const fs::path &target : {theirs, dir / "plain.txt"}) {
    fixture::ToolRun r = sample_machine(target);
    EXPECT_EQ(r.status, 1) << target << "\n" << r.output;
    EXPECT_NE(r.output.find(target.string()), std::string::npos) << r.output;
  }
  EXPECT_EQ(text_of(theirs / "machine.json"), "{}");
  EXPECT_EQ(text_of(theirs / "notes.txt"), "keep me");
  EXPECT_EQ(text_of(theirs / "sub" / "deep.txt"), "and me");
  EXPECT_FALSE(fs::exists(theirs / "disk0.img"));
  EXPECT_EQ(text_of(dir / "plain.txt"), "a file, not a folder");
}

// A new or empty folder is built; the program's own folder is replaced on the next run, as the
// demo does on every run.
TEST(FixtureCli, SampleMachineReplacesItsOwnFolder) {
  const fs::path dir = fixture::fresh_dir("fixture_cli_own");
  const fs::path empty = dir / "empty";
  const fs::path made = dir / "new" / "machine";
  fs::create_directories(empty);
  for (const fs::path &target : {empty, made}) {
    fixture::ToolRun r = sample_machine(target);
    if (r.status == 3)
      GTEST_SKIP() << "fixture unavailable: " << r.output;
    ASSERT_EQ(r.status, 0) << target << "\n" << r.output;
  }
  // State the machine gathered since (or anything else put in) goes with the rebuild.
  std::ofstream(made / "power.log") << "restart 2024-05-01T13:45:07\n";
  fixture::ToolRun again = sample_machine(made);
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_FALSE(fs::exists(made / "power.log"));
  for (const fs::path &target : {empty, made}) {
    auto m = plat::load_machine(target);
    ASSERT_TRUE(m.ok()) << m.error().text();
    EXPECT_EQ(m->disks.size(), 2u);
  }
}

// `show` numbers the disks as the programs do and names the image or device behind each
// number, which is what a person checks before giving a copy's /D:.
TEST(FixtureCli, ShowNamesWhatIsBehindEachDiskNumber) {
  const fs::path dir = fixture::fresh_dir("fixture_cli_show") / "machine";
  fixture::ToolRun made = sample_machine(dir);
  if (made.status == 3)
    GTEST_SKIP() << "fixture unavailable: " << made.output;
  ASSERT_EQ(made.status, 0) << made.output;
  auto m = plat::load_machine(dir);
  ASSERT_TRUE(m.ok()) << m.error().text();
  const char *bin = std::getenv("DUPLORA_BIN_DIR");
  fixture::ToolRun r = fixture::run_tool(
      {(fs::path(bin ? bin : ".") / "duplora-fixture").string(), "show", dir.string()});
  ASSERT_EQ(r.status, 0) << r.output;
  for (size_t n = 0; n < m->disks.size(); ++n) {
    const std::string line = "Disk " + std::to_string(n) + ": " + m->disks[n].path.string() + ", ";
    EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
  }
}
