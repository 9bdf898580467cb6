// DiskInspector's command line, and whole runs of the program in its unattended modes.
#include <gtest/gtest.h>

#include <set>

#include "di_test_util.h"
#include "testing/gtest_helpers.h"
#include "testing/volumes.h"
#include "tools/diskinspector/sector_dump.h"
#include "tools/diskinspector/startup_options.h"

namespace {

namespace fs = std::filesystem;
using ditest::file_bytes;
using sktest::read_bytes;
using sktest::TestMachine;

TEST(CommandLine, Switches) {
  struct Case {
    std::vector<std::string> args;
    bool saveMbr, incomplete;
    std::string report, image;
    int32_t flag;
    int64_t start, end;
    int32_t type, disk;
    std::string folder;
  };
  const Case cases[] = {
      {{"savembr"}, true, false, "", "", 0, 0, 0, 0, 0, ""},
      {{"-SaveMbr"}, true, false, "", "", 0, 0, 0, 0, 0, ""},
      // A path holding the letters is no quick save.
      {{"/SAVE=\"C:\\x\\SaveMbrLog\\r.html\""},
       false,
       false,
       "C:\\x\\SaveMbrLog\\r.html",
       "",
       0,
       0,
       0,
       0,
       0,
       ""},
      {{"/save=\"C:\\Out\\DiskInspector.html\"/IMAGE=\"C:\\Out\\SectorInfo\\Disk.img\""},
       false,
       false,
       "C:\\Out\\DiskInspector.html",
       "C:\\Out\\SectorInfo\\Disk.img",
       0,
       0,
       0,
       0,
       0,
       ""},
      {{"/SAVE=/tmp/a b/r.html", "/IMAGE=\"/tmp/i.img"},
       false,
       false,
       "/tmp/a b/r.html",
       "/tmp/i.img",
       0,
       0,
       0,
       0,
       0,
       ""},
      {{"/GETDUMP", "/STARTSEC=100", "/TYPE=1", "/FILEPATH=\"C:\\Dumps\"", "/DISKNO=0"},
       false,
       false,
       "",
       "",
       1,
       100,
       100,
       1,
       0,
       "C:\\Dumps"},
      // An end below the start dumps the start sector alone.
      {{"/getdump", "/startsec=100", "/endsec=50", "/type=0", "/filepath=\"/tmp/d\"", "/diskno=2"},
       false,
       false,
       "",
       "",
       1,
       100,
       100,
       0,
       2,
       "/tmp/d"},
      {{"/GETDUMP", "/STARTSEC=-3", "/TYPE=1", "/FILEPATH=/tmp/d", "/DISKNO=0"},
       false,
       false,
       "",
       "",
       1,
       -3,
       -3,
       1,
       0,
       "/tmp/d"},
      {{"/GETDUMP", "/STARTSEC=5", "/ENDSEC=4294967396", "/TYPE=0", "/FILEPATH=/tmp/d",
        "/DISKNO=1"},
       false,
       false,
       "",
       "",
       1,
       5,
       4294967396ll,
       0,
       1,
       "/tmp/d"},
      {{"/GETDUMP", "/STARTSEC=1", "/TYPE=0", "/FILEPATH=\"C:\\D\"", "/ENDSEC=3"},
       false,
       true,
       "",
       "",
       0,
       0,
       0,
       0,
       0,
       ""},
      {{"/GETDUMP", "/STARTSEC=1", "/TYPE=0", "/DISKNO=0", "/FILEPATH=\"C:\\D"},
       false,
       false,
       "",
       "",
       0,
       1,
       1,
       0,
       0,
       "C:\\D "},
  };
  for (const Case &c : cases) {
    const CommandLine cl = ParseCommandLine(c.args);
    const std::string what = c.args[0];
    EXPECT_EQ(cl.saveMbr, c.saveMbr) << what;
    EXPECT_EQ(cl.incompleteDump, c.incomplete) << what;
    EXPECT_EQ(cl.options.reportPath, c.report) << what;
    EXPECT_EQ(cl.options.imagePath, c.image) << what;
    EXPECT_EQ(cl.options.dumpFlag, c.flag) << what;
    EXPECT_EQ(cl.options.dumpStartSector, c.start) << what;
    EXPECT_EQ(cl.options.dumpEndSector, c.end) << what;
    EXPECT_EQ(cl.options.dumpType, c.type) << what;
    EXPECT_EQ(cl.options.dumpDiskNumber, c.disk) << what;
    EXPECT_EQ(cl.options.dumpFolder, c.folder) << what;
  }
}

// Whole runs of the program on a test machine with an MBR system disk and a GPT disk.
class Program : public ::testing::Test {
protected:
  void SetUp() override {
    d0 = m.add_image(sktest::mbr_with_logicals());
    m.add_image(sktest::windows_gpt());
    m.disk(d0).model = "Sys Disk";
    m.volume('C', d0, 1);
    out = m.dir() / "out";
    fs::create_directories(out / "SectorInfo");
    m.activate();
  }

  fixture::ToolRun Run(const std::vector<std::string> &args,
                       const fs::path &program = ditest::program()) {
    std::vector<std::string> argv = {program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    fixture::ToolOptions opt;
    opt.env = {{"DUPLORA_MACHINE", m.dir().string()}};
    return fixture::run_tool(argv, opt);
  }

  std::set<std::string> Files(const fs::path &dir) {
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(dir))
      names.insert(e.path().filename().string());
    return names;
  }

  TestMachine m{"di_program"};
  int d0 = -1;
  fs::path out;
};

TEST_F(Program, ReportAndImagesAsTheSupportCollectorAsks) {
  const std::string report = (out / "DiskInspector.html").string();
  const std::string image = (out / "SectorInfo" / "Disk.img").string();
  // Both switches in one argument, the way the collector passes them, and a complete dump
  // command that never runs because the report ends the program first.
  const auto run =
      Run({"/SAVE=\"" + report + "\"/IMAGE=\"" + image + "\"", "/GETDUMP", "/STARTSEC=0", "/TYPE=1",
           "/FILEPATH=\"" + out.string() + "\"", "/DISKNO=0"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_GT(fs::file_size(report), 1000u);
  const auto files = Files(out / "SectorInfo");
  EXPECT_TRUE(files.count("Disk0_MBR.img"));
  EXPECT_TRUE(files.count("Disk1_GPTHeader2.img"));
  EXPECT_EQ(file_bytes(out / "SectorInfo" / "Disk0_MBR.img"), read_bytes(m.image(d0), 0, 512));
  EXPECT_EQ(Files(out), (std::set<std::string>{"DiskInspector.html", "SectorInfo"})) << "no dump";
}

TEST_F(Program, ReportInAMissingFolderStillWritesTheImages) {
  const auto run = Run({"/SAVE=\"" + (out / "none" / "r.html").string() + "\"",
                        "/IMAGE=\"" + (out / "SectorInfo" / "D.img").string() + "\""});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_FALSE(fs::exists(out / "none"));
  EXPECT_TRUE(fs::exists(out / "SectorInfo" / "D0_MBR.img"));
}

TEST_F(Program, DumpFromTheCommandLine) {
  const auto run = Run(
      {"/GETDUMP", "/STARTSEC=100", "/TYPE=1", "/FILEPATH=\"" + out.string() + "\"", "/DISKNO=0"});
  EXPECT_EQ(run.status, 0) << run.output;
  const auto files = Files(out);
  ASSERT_EQ(files.size(), 2u) << "SectorInfo and the dump";
  std::string dump;
  for (const std::string &f : files)
    if (f != "SectorInfo")
      dump = f;
  EXPECT_NE(dump.find("Sys Disk"), std::string::npos) << dump;
  EXPECT_EQ(dump.substr(dump.size() - 8), "_100.img");
  EXPECT_EQ(file_bytes(out / dump), read_bytes(m.image(d0), 100 * 512, 512));

  // Without its disk number nothing is written at all.
  fs::remove(out / dump);
  EXPECT_EQ(
      Run({"/GETDUMP", "/STARTSEC=1", "/TYPE=1", "/FILEPATH=\"" + out.string() + "\""}).status, 0);
  EXPECT_EQ(Files(out), std::set<std::string>{"SectorInfo"});
}

// A dump of sectors the disk does not have, or of a disk that does not exist, writes nothing,
// says why and ends with a non-zero exit code. Disk 0 has 64 MiB: sectors 0 to 131071.
TEST_F(Program, DumpOutsideTheDiskIsRefused) {
  struct Case {
    const char *start, *end, *disk;
    const char *message;
  } cases[] = {
      {"-1", "0", "0", kDumpRangeMessage},
      {"131071", "131072", "0", kDumpRangeMessage},
      {"0", "0", "7", "ディスク7が存在しません。"},
      // A number that is none would read as 0 (or be cut at its first other character): the
      // dump is refused naming it, rather than another range written.
      {"abc", "0", "0", "コマンドラインの数値が不正です。(/STARTSEC=abc)"},
      {"5x", "9", "0", "コマンドラインの数値が不正です。(/STARTSEC=5x)"},
      {"0", "99999999999999999999", "0",
       "コマンドラインの数値が不正です。(/ENDSEC=99999999999999999999)"},
      {"0", "0", "zero", "コマンドラインの数値が不正です。(/DISKNO=zero)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.start) + "-" + c.end + " on " + c.disk);
    const auto run =
        Run({"/GETDUMP", std::string("/STARTSEC=") + c.start, std::string("/ENDSEC=") + c.end,
             "/TYPE=1", "/FILEPATH=\"" + out.string() + "\"", std::string("/DISKNO=") + c.disk});
    EXPECT_EQ(run.status, kExitDumpRefused) << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    EXPECT_EQ(Files(out), std::set<std::string>{"SectorInfo"}) << "nothing written";
  }
  const auto last = Run({"/GETDUMP", "/STARTSEC=131071", "/ENDSEC=131071", "/TYPE=1",
                         "/FILEPATH=\"" + out.string() + "\"", "/DISKNO=0"});
  EXPECT_EQ(last.status, 0) << last.output;
  EXPECT_EQ(Files(out).size(), 2u) << "the last sector is dumped";
}

// An end sector below the start sector dumps the start sector alone.
TEST_F(Program, EndBelowTheStartDumpsTheStartSector) {
  const auto run = Run({"/GETDUMP", "/STARTSEC=20", "/ENDSEC=10", "/TYPE=1",
                        "/FILEPATH=\"" + out.string() + "\"", "/DISKNO=0"});
  EXPECT_EQ(run.status, 0) << run.output;
  std::string dump;
  for (const std::string &f : Files(out))
    if (f != "SectorInfo")
      dump = f;
  ASSERT_FALSE(dump.empty());
  EXPECT_EQ(dump.substr(dump.size() - 7), "_20.img");
  EXPECT_EQ(file_bytes(out / dump), read_bytes(m.image(d0), 20 * 512, 512));
}

TEST_F(Program, QuickSaveBesideTheProgram) {
  const fs::path folder = m.dir() / "tool";
  fs::create_directories(folder);
  fs::copy_file(ditest::program(), folder / "DiskInspector");
  // No volume holds the Windows folder yet: no system disk, nothing written.
  EXPECT_EQ(Run({"SAVEMBR"}, folder / "DiskInspector").status, 0);
  EXPECT_EQ(Files(folder), std::set<std::string>{"DiskInspector"});

  fixture::VolumeContent content;
  content.kind = fixture::FsKind::Ntfs;
  content.entries = {fixture::folder_entry("Windows"), fixture::folder_entry("Windows/System32")};
  DUPLORA_ASSERT_FIXTURE(fixture::make_volume(m.image(d0), 512, m.placed(d0)[0], content));
  m.activate();
  // The switch in any case, with or without its "/", asks for the quick save.
  EXPECT_EQ(Run({"/savembr"}, folder / "DiskInspector").status, 0);
  const auto files = Files(folder);
  ASSERT_EQ(files.size(), 2u);
  const std::string saved = *files.rbegin();
  EXPECT_EQ(saved.rfind("DiskInspector_MBR", 0), 0u) << saved;
  EXPECT_EQ(saved.size(), std::string("DiskInspector_MBR202401021304.img").size()) << saved;
  EXPECT_EQ(file_bytes(folder / saved), read_bytes(m.image(d0), 0, 63 * 512));
}

} // namespace
