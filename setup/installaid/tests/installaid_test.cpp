// Tests of the installer helper library: version questions, command-line splitting, program
// start, and the exports as a C program calls them.
#include "setup/installaid/installaid.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/registry.h"
#include "setup/installaid/exec_app.h"
#include "setup/installaid/os_version.h"
#include "testing/disk_image.h"
#include "testing/machine_folder.h"

namespace {

namespace fs = std::filesystem;
using plat::registry::Key;
using plat::registry::Root;

// Checks the library on three levels: its C++ helpers directly, its exports in this process, and
// its exports through a separate C client. Tests that need a Windows version build a machine
// folder of their own, named after the running test, and registry values are written while that
// machine is active. Started programs are observed through a probe script that leaves its
// arguments in a file, because the exported start call answers 1 whatever happens.
std::string TestName() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

// A machine of the given Windows version with a plain folder as drive C:.
fs::path MakeMachine(const std::string &name, const std::string &version, int servicePack = 0) {
  fs::path dir = fixture::fresh_dir(name);
  fs::create_directories(dir / "sysroot");
  plat::Machine machine;
  machine.time_scale = 0;
  machine.windows_version = version;
  machine.service_pack = servicePack;
  plat::VolumeSpec c;
  c.letter = 'C';
  c.folder = dir / "sysroot";
  machine.volumes.push_back(c);
  // EXPECT is used because the ASSERT macros return without a value, which does not compile in a
  // function that returns a path.
  EXPECT_TRUE(fixture::write_machine_folder(dir, machine).ok());
  return dir;
}

// Writes to the registry of the machine active at the time, so callers keep an OnMachine object
// alive around it. A failed ASSERT leaves only this helper, not the calling test.
void SetText(const char *path, const char *name, const char *text) {
  auto key = Key::create(Root::LocalMachine, path);
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(key->set_string(name, text).ok());
}

// The client is a process of its own, so it is told of the machine through its environment and not
// through this process's active machine.
fixture::ToolRun RunClient(const fs::path &machine, const std::vector<std::string> &args) {
  std::vector<std::string> argv = {INSTALLAID_C_CLIENT};
  argv.insert(argv.end(), args.begin(), args.end());
  fixture::ToolOptions options;
  options.env = {{"DUPLORA_MACHINE", machine.string()}};
  return fixture::run_tool(argv, options);
}

// Some records cannot come from a real query, such as NT with 4.10 or the Windows 95 family with
// 5.0 and a server type; they prove that the platform is compared and not just the numbers.
TEST(InstallAidVersion, QuestionsOnRecords) {
  struct Case {
    OsVersionRecord record;
    bool first98, server5;
  } cases[] = {
      {{kPlatformWindows95, 4, 10, 1998, "", kProductWorkstation}, true, false},
      {{kPlatformWindows95, 4, 10, 2222, " A ", kProductWorkstation}, false, false},
      {{kPlatformWindows95, 4, 10, 1998, " B ", kProductWorkstation}, true, false},
      {{kPlatformWindows95, 4, 90, 3000, "", kProductWorkstation}, false, false},
      {{kPlatformWindowsNt, 4, 10, 0, "", kProductWorkstation}, false, false},
      {{kPlatformWindowsNt, 5, 2, 3790, "", kProductServer}, false, true},
      {{kPlatformWindowsNt, 5, 0, 2195, "", kProductDomainController}, false, false},
      {{kPlatformWindowsNt, 5, 1, 2600, "", kProductWorkstation}, false, false},
      {{kPlatformWindowsNt, 6, 1, 7601, "", kProductServer}, false, false},
      {{kPlatformWindows95, 5, 0, 0, "", kProductServer}, false, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(IsFirstWindows98(c.record), c.first98) << c.record.major << "." << c.record.minor;
    EXPECT_EQ(IsNtServer5(c.record), c.server5) << c.record.major << "." << c.record.minor;
  }
}

TEST(InstallAidVersion, ExportsReadTheMachineAndItsRegistry) {
  struct Case {
    const char *version;
    const char *subVersion;  // Windows 95 family service-pack text, or null
    const char *productType; // or null
    const char *answers;     // Is98Original, IsServer
  } cases[] = {
      {"4.10.1998", nullptr, nullptr, "1 0\n"},   {"4.10.2222", " A ", nullptr, "0 0\n"},
      {"4.90.3000", nullptr, nullptr, "0 0\n"},   {"5.2.3790", nullptr, "ServerNT", "0 1\n"},
      {"5.0.2195", nullptr, "LanmanNT", "0 0\n"}, {"5.1.2600", nullptr, "WinNT", "0 0\n"},
      {"6.1.7601", nullptr, "ServerNT", "0 0\n"}, {"10.0.19045", nullptr, nullptr, "0 0\n"},
  };
  int n = 0;
  for (const Case &c : cases) {
    // The counter gives each case a folder of its own, so registry values set for one case cannot
    // leak into the next.
    fs::path dir = MakeMachine(TestName() + std::to_string(n++), c.version);
    {
      // The inner scope ends this object before the client runs, so the client has to find the
      // values in the machine folder itself.
      fixture::OnMachine on(dir);
      if (c.subVersion)
        SetText("SOFTWARE\\Microsoft\\Windows\\CurrentVersion", "SubVersionNumber", c.subVersion);
      if (c.productType)
        SetText("SYSTEM\\CurrentControlSet\\Control\\ProductOptions", "ProductType", c.productType);
    }
    fixture::ToolRun run = RunClient(dir, {"version"});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, c.answers) << c.version;
  }
}

TEST(InstallAidVersion, UnreadableMachineAnswersZero) {
  fs::path dir = fixture::fresh_dir(TestName());
  // The description holds only a key the reader is expected to reject, so the version query fails
  // and both questions must fall back to 0.
  std::ofstream(dir / "machine.json") << "{ \"no such key\": 1 }";
  fixture::ToolRun run = RunClient(dir, {"version"});
  EXPECT_EQ(run.output, "0 0\n");
}

TEST(InstallAidCommandLine, SplitAsWindowsPrograms) {
  using Words = std::vector<std::string>;
  struct Case {
    const char *line;
    Words words;
  } cases[] = {
      {"setup.exe ", {"setup.exe"}},
      {"C:\\Program Files\\x.exe /s", {"C:\\Program", "Files\\x.exe", "/s"}},
      {"\"C:\\Program Files\\x.exe\" /s", {"C:\\Program Files\\x.exe", "/s"}},
      {"p a\tb   c", {"p", "a", "b", "c"}},
      {"p \"two words\" x\"y z\"", {"p", "two words", "xy z"}},
      {"p a\\\\\"b c\"", {"p", "a\\b c"}},
      {"p a\\\"b", {"p", "a\"b"}},
      {"p a\\\\b \\\\\\\\", {"p", "a\\\\b", "\\\\\\\\"}},
      {"p \"\" x", {"p", "", "x"}},
      {"p \"a\"\"b\"", {"p", "a\"b"}},
      {"p ; rm -rf / | x", {"p", ";", "rm", "-rf", "/", "|", "x"}},
      {"\"unclosed prog", {"unclosed prog"}},
      {"", {""}},
  };
  // The lines cover both kinds of word. An unquoted program is cut at its first blank, while
  // quotes and backslashes are interpreted only in the arguments: p a\"b gives p and a"b, and four
  // backslashes with no quote after them stay four.
  for (const Case &c : cases)
    EXPECT_EQ(SplitWindowsCommandLine(c.line), c.words) << c.line;
  EXPECT_EQ(BuildExecCommandLine("setup.exe", nullptr), "setup.exe ");
  EXPECT_EQ(BuildExecCommandLine("setup.exe", "/s"), "setup.exe /s");
  // Two null pointers still give the single separating space, which later splits into one empty
  // program word.
  EXPECT_EQ(BuildExecCommandLine(nullptr, nullptr), " ");
}

// A program that records its arguments in <its path>.out: their number, then one per line.
// A slow probe waits a little first, so that a caller that ends at once has ended before it.
fs::path WriteProbe(const fs::path &folder, bool slow = false) {
  fs::create_directories(folder);
  fs::path probe = folder / "probe";
  // The script writes to a .tmp file and then renames it to .out, so a reader that sees .out finds
  // it complete. Each argument is put in brackets, which makes blanks and word borders visible in
  // the comparison.
  std::ofstream(probe)
      << "#!/bin/sh\n"
      << (slow ? "sleep 0.3\n" : "")
      << "{ printf '%s\\n' \"$#\"; for a; do printf '[%s]\\n' \"$a\"; done; } > \"$0.tmp\"\n"
      << "mv \"$0.tmp\" \"$0.out\"\n";
  // A newly written file has no execute permission, and the script is started directly.
  fs::permissions(probe, fs::perms::owner_all);
  return probe;
}

// What the probe recorded, waiting for it a bounded time; nullopt when it never ran.
std::optional<std::string> ProbeOutput(const fs::path &probe) {
  fs::path out = probe.string() + ".out";
  // At most 200 waits of 25 ms, about 5 seconds in all; the loop ends as soon as the file appears.
  for (int i = 0; i < 200 && !fs::exists(out); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  if (!fs::exists(out))
    return std::nullopt;
  std::ifstream in(out);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(InstallAidExec, StartsProgramsWithoutAShell) {
  fs::path dir = MakeMachine(TestName(), "10.0.19045");
  fixture::OnMachine on(dir);
  fs::path plain = WriteProbe(dir / "plain");
  fs::path spaced = WriteProbe(dir / "with space");
  // Lies under the folder that serves as drive C:, so it can be reached as C:\Tools\probe. The
  // case below spells it C:\tools\PROBE to check that letter case does not matter.
  fs::path lettered = WriteProbe(dir / "sysroot" / "Tools");
  // In the second case the word "first" is part of the program text, yet it arrives as argument
  // one because the joined line is split again. With the seven words of the arguments text that
  // makes 8, and the backquotes and $(id) arrive unexpanded.
  struct Case {
    std::string program;
    const char *arguments;
    fs::path probe;
    std::optional<std::string> recorded;
  } cases[] = {
      {plain.string(), nullptr, plain, "0\n"},
      {plain.string() + " first", "second \"third arg\" ; `id` $(id) > x", plain,
       "8\n[first]\n[second]\n[third arg]\n[;]\n[`id`]\n[$(id)]\n[>]\n[x]\n"},
      {"\"" + spaced.string() + "\"", "x", spaced, "1\n[x]\n"},
      {"C:\\tools\\PROBE", "a\\\\\"b c\"", lettered, "1\n[a\\b c]\n"},
  };
  for (const Case &c : cases) {
    // The first two cases share one probe, so an output left by the earlier run would otherwise be
    // read as the result of the later one.
    fs::remove(c.probe.string() + ".out");
    EXPECT_EQ(ExecApp(c.program.c_str(), c.arguments, 0), 1) << c.program;
    EXPECT_EQ(ProbeOutput(c.probe), c.recorded) << c.program;
  }
  // Unquoted, a path with a blank is cut at the blank: that program does not exist.
  fs::remove(spaced.string() + ".out");
  // The export hides the failed start, so the same line is also given to StartWindowsCommandLine
  // below, which does report it.
  EXPECT_EQ(ExecApp(spaced.c_str(), nullptr, 0), 1);
  EXPECT_EQ(ExecApp(nullptr, nullptr, 0), 1);
  EXPECT_FALSE(StartWindowsCommandLine(BuildExecCommandLine(spaced.c_str(), nullptr)));
  EXPECT_FALSE(fs::exists(spaced.string() + ".out"));
}

TEST(InstallAidExec, CProgramStartsAProgram) {
  fs::path dir = MakeMachine(TestName(), "10.0.19045");
  // The slow probe is still waiting when a caller that does not wait has ended, so its output also
  // shows that the started program outlives the client.
  fs::path probe = WriteProbe(dir / "sysroot", true);
  fixture::ToolRun run = RunClient(dir, {"exec", "C:\\probe", "\"quoted arg\""});
  EXPECT_EQ(run.output, "1\n");
  EXPECT_EQ(ProbeOutput(probe), "1\n[quoted arg]\n");
  // A path that names no file must still print 1, as the export does not pass on the result of the
  // start.
  run = RunClient(dir, {"exec", (dir / "missing").string()});
  EXPECT_EQ(run.output, "1\n");
}

} // namespace
