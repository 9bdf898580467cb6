// Tests of child processes: arguments without a shell, exit codes, timeouts, name lookup.
#include "platform/process.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/machine.h"
#include "testing/disk_image.h"
#include "testing/fresh_machine_test.h"

namespace fs = std::filesystem;

namespace {

// Its presence turns a run of this program into a child. start_helper puts it only into the
// child's environment, so a normal run of the suite finds it unset and ProcessHelper.Child skips
// itself.
constexpr const char *kHelperEnv = "DUPLORA_PROCESS_HELPER";

// Each test runs on a fresh test machine of its own.
class ProcessTest : public fixture::FreshMachineTest {
protected:
  ProcessTest() : FreshMachineTest("process_") {}

  // This test program, started again to act as a child with `mode` (see ProcessHelper).
  static plat::Result<plat::Process> start_helper(const std::string &mode,
                                                  plat::ProcessOptions options = {}) {
    // options is a copy, so the mode is added behind whatever variables the caller gave, such as
    // another DUPLORA_MACHINE, without changing the caller's set.
    options.env.emplace_back(kHelperEnv, mode);
    // The link is read here, in the parent, where it names this test binary. The filter limits the
    // child to ProcessHelper.Child; without it the child would run the tests that start children.
    return plat::Process::start(fs::read_symlink("/proc/self/exe").string(),
                                {"--gtest_filter=ProcessHelper.Child"}, options);
  }
};

void make_executable(const fs::path &p, const std::string &text = "#!/bin/sh\nexit 0\n") {
  // The temporary stream closes at the end of this statement. That matters because Linux refuses
  // to execute a file that is still open for writing.
  std::ofstream(p) << text;
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

} // namespace

// Not a test of its own: the child that ProcessTest starts. Skipped unless started so.
TEST(ProcessHelper, Child) {
  const char *mode = std::getenv(kHelperEnv);
  if (!mode)
    GTEST_SKIP() << "runs only as a child of ProcessTest";
  std::string m = mode;
  // Base 0 lets the number be decimal or hexadecimal: "exit:42" gives 42 and "exit:0x100" gives
  // 256.
  if (m.rfind("exit:", 0) == 0)
    plat::exit_process(static_cast<uint32_t>(std::stoul(m.substr(5), nullptr, 0)));
  if (m == "print") {
    // Each stream is flushed by hand because _Exit skips the normal clean-up, and text still
    // buffered for a pipe could be lost.
    std::fputs("to stdout\n", stdout);
    std::fflush(stdout);
    std::fputs("to stderr\n", stderr);
    std::fflush(stderr);
    std::_Exit(0);
  }
  // An unknown mode must not return from the test body, or gtest would report a pass and exit with
  // 0. 99 makes the mistake visible.
  std::_Exit(99);
}

// Every argument arrives exactly as given: no shell splits, expands or runs anything.
TEST_F(ProcessTest, ArgumentsArriveVerbatim) {
  // The first element is printf's format, which printf reuses for every further argument, so the
  // other nine give nine bracketed lines. %s prints backslashes as they are, and the brackets make
  // the empty argument visible.
  std::vector<std::string> args = {"[%s]\n", "two words", "\"quoted\"",  "a;touch x", "$HOME",
                                   "*",      "",          "back\\slash", "`id`|cat",  "日本語"};
  auto r = plat::run("printf", args, {.working_dir = dir_});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->exit_code, 0u);
  std::string expected;
  for (size_t i = 1; i < args.size(); ++i)
    expected += "[" + args[i] + "]\n";
  EXPECT_EQ(r->output, expected);
  // A shell would have run the part after the semicolon in "a;touch x" and left a file x in the
  // working folder.
  EXPECT_FALSE(fs::exists(dir_ / "x"));
}

TEST_F(ProcessTest, ExitCodes) {
  struct Case {
    std::string mode;
    uint32_t code;
  } cases[] = {
      {"exit:0", 0},
      {"exit:42", 42},
      // Full 32-bit codes, as DiskPart's 0x8004240F, reach the parent on the same machine.
      {"exit:0x8004240F", 0x8004240Fu},
      // A code whose low byte is zero never looks like success.
      {"exit:0x100", 0x100u},
  };
  // A plain Linux exit status carries 8 bits: 0x8004240F would shrink to 0x0F and 0x100 to 0. The
  // helper ends through plat::exit_process, which is what lets the parent see all 32 bits.
  for (const auto &c : cases) {
    auto p = start_helper(c.mode, {.capture_output = true});
    ASSERT_TRUE(p.ok()) << p.error().text();
    auto code = p->wait(60'000);
    ASSERT_TRUE(code.ok()) << c.mode << ": " << code.error().text();
    EXPECT_EQ(*code, c.code) << c.mode;
    // Waiting again gives the same code.
    EXPECT_EQ(p->wait().value_or(12345u), c.code) << c.mode;
  }
  // These programs know nothing of plat::exit_process, so this covers codes that come from the
  // ordinary status alone.
  EXPECT_EQ(plat::run("/bin/true", {})->exit_code, 0u);
  EXPECT_EQ(plat::run("/bin/false", {})->exit_code, 1u);
  // Exit code files are removed once read.
  std::error_code ec;
  // Either state is fine: the folder was never made, or it is empty after the waits above.
  EXPECT_TRUE(!fs::exists(dir_ / "run" / "exit") || fs::is_empty(dir_ / "run" / "exit", ec));
}

TEST_F(ProcessTest, StatusOfAProgramOnAnotherMachineKeepsItsLowByte) {
  // The child sees no machine of ours: only its 8-bit status can reach us.
  fs::path other = dir_ / "other";
  // An empty JSON object is enough for a machine file. The child gets this folder as its
  // DUPLORA_MACHINE, while this process stays on dir_.
  fs::create_directories(other);
  std::ofstream(other / "machine.json") << "{}";
  auto p = start_helper("exit:0x8004240F",
                        {.env = {{"DUPLORA_MACHINE", other.string()}}, .capture_output = true});
  ASSERT_TRUE(p.ok()) << p.error().text();
  // 0x8004240F & 0xFF is 0x0F. A failed wait turns into 0 here, which cannot be mistaken for the
  // expected code.
  EXPECT_EQ(p->wait(60'000).value_or(0), 0x0Fu);
}

TEST_F(ProcessTest, OutputCollectedAndStderrMerged) {
  auto only_out = start_helper("print", {.capture_output = true});
  ASSERT_TRUE(only_out.ok());
  // A failed or timed-out wait becomes 1, so it fails this check instead of passing as success.
  ASSERT_EQ(only_out->wait(60'000).value_or(1), 0u);
  // The text is searched for, not compared whole, because the child is a gtest program and prints
  // its own lines to stdout before the helper's.
  EXPECT_NE(only_out->output().find("to stdout\n"), std::string::npos);
  EXPECT_EQ(only_out->output().find("to stderr"), std::string::npos);

  auto both = start_helper("print", {.capture_output = true, .merge_stderr = true});
  ASSERT_TRUE(both.ok());
  ASSERT_EQ(both->wait(60'000).value_or(1), 0u);
  EXPECT_NE(both->output().find("to stdout\n"), std::string::npos);
  EXPECT_NE(both->output().find("to stderr\n"), std::string::npos);
}

// Output larger than a pipe holds is read while waiting, so the child never stalls.
TEST_F(ProcessTest, LargeOutputDoesNotStallTheChild) {
  auto r = plat::run("head", {"-c", "3000000", "/dev/zero"}, {}, 60'000);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->exit_code, 0u);
  // The bytes are all NUL, so the full size also shows that output is kept as raw bytes and not
  // cut at the first zero.
  EXPECT_EQ(r->output.size(), 3000000u);
}

TEST_F(ProcessTest, WaitTimesOutAndKillGivesTheCode) {
  auto p = plat::Process::start("sleep", {"30"});
  ASSERT_TRUE(p.ok()) << p.error().text();
  // 50 ms is far shorter than the 30 s sleep. Running out of time is an error with its own code,
  // and it leaves the program alive, as the next checks show.
  auto code = p->wait(50);
  ASSERT_FALSE(code.ok());
  EXPECT_EQ(code.error().code, plat::kWaitTimeout);
  EXPECT_TRUE(p->is_running());
  // The number given to kill is the exit code that later waits report, not 128 plus a signal. The
  // second kill below comes too late to replace 77 with 5.
  ASSERT_TRUE(p->kill(77).ok());
  EXPECT_EQ(p->wait(60'000).value_or(0), 77u);
  EXPECT_FALSE(p->is_running());
  // Killing an ended program changes nothing.
  EXPECT_TRUE(p->kill(5).ok());
  EXPECT_EQ(p->wait().value_or(0), 77u);
}

TEST_F(ProcessTest, RunWithTimeoutKillsTheProgram) {
  // run hands out no Process that the caller could wait on again, so a timeout comes back as an
  // error instead of a result with an exit code.
  auto r = plat::run("sleep", {"30"}, {}, 50);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, plat::kWaitTimeout);
}

TEST_F(ProcessTest, ProgramEndedBySignalGives128PlusSignal) {
  auto p = plat::Process::start("sleep", {"30"});
  ASSERT_TRUE(p.ok());
  // The signal is sent directly, past Process::kill, so no code was chosen for it. SIGTERM is 15,
  // hence 143.
  ASSERT_EQ(::kill(p->pid(), SIGTERM), 0);
  EXPECT_EQ(p->wait(60'000).value_or(0), 128u + SIGTERM);
}

// Dropping a Process leaves the program running, and its end is still collected (no zombie).
TEST_F(ProcessTest, DroppedProcessKeepsRunningAndIsReaped) {
  int pid;
  {
    auto p = plat::Process::start("sleep", {"30"});
    ASSERT_TRUE(p.ok());
    pid = p->pid();
  }
  // Signal 0 delivers nothing and only asks whether the pid exists.
  EXPECT_EQ(::kill(pid, 0), 0) << "the program ended with its Process object";
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  bool gone = false;
  // Collecting happens in the background, so this polls, for about 10 s at most (2000 rounds of 5
  // ms).
  for (int i = 0; i < 2000 && !gone; ++i) {
    // A zombie keeps its folder in /proc until its parent collects it, so only a reaped program
    // makes this path vanish.
    gone = !fs::exists("/proc/" + std::to_string(pid));
    if (!gone)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(gone) << "the ended program was left a zombie";
}

TEST_F(ProcessTest, WorkingFolderEnvironmentAndHidden) {
  auto pwd = plat::run("pwd", {}, {.working_dir = dir_});
  ASSERT_TRUE(pwd.ok());
  // pwd prints the folder with symbolic links resolved, so the expected path is resolved too.
  EXPECT_EQ(pwd->output, fs::canonical(dir_).string() + "\n");

  ::setenv(plat::kHiddenEnv, "1", 1);
  // The parent itself carries the hidden mark during this call, as a hidden program would, yet
  // starts the child without asking for hidden.
  auto shown = plat::run("env", {}, {.env = {{"DUPLORA_PROBE", "a b=c"}}});
  ::unsetenv(plat::kHiddenEnv);
  ASSERT_TRUE(shown.ok());
  // The leading newline ties the match to the start of a line. The value holds a space and a
  // second "=", and both must arrive.
  EXPECT_NE(shown->output.find("\nDUPLORA_PROBE=a b=c\n"), std::string::npos);
  EXPECT_EQ(shown->output.find(std::string(plat::kHiddenEnv) + "="), std::string::npos)
      << "a program started shown inherited the hidden mark";
  EXPECT_NE(shown->output.find("DUPLORA_MACHINE=" + dir_.string() + "\n"), std::string::npos);

  auto hidden = plat::run("env", {}, {.hidden = true});
  ASSERT_TRUE(hidden.ok());
  EXPECT_NE(hidden->output.find(std::string(plat::kHiddenEnv) + "=1\n"), std::string::npos);

  // A hidden program has no input: cat ends at once on /dev/null.
  auto cat = plat::run("cat", {}, {.hidden = true}, 60'000);
  // Were input inherited from a terminal, cat would wait for typing; the 60 s limit turns that
  // into a failure instead of a hang.
  ASSERT_TRUE(cat.ok()) << cat.error().text();
  EXPECT_EQ(cat->output, "");
}

// Descriptors of the parent (lock files, disks) are not inherited, even without O_CLOEXEC.
TEST_F(ProcessTest, ChildInheritsNoDescriptors) {
  int fd = ::open(dir_.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // A descriptor made by dup2 never has the close-on-exec flag, and a fixed number can be looked
  // for in the child's listing.
  ASSERT_EQ(::dup2(fd, 57), 57);
  auto r = plat::run("ls", {"/proc/self/fd"});
  ::close(57);
  ::close(fd);
  ASSERT_TRUE(r.ok());
  // The newline put in front lets 57 match as a whole line even when it comes first, while 157 or
  // 570 do not match.
  EXPECT_EQ(("\n" + r->output).find("\n57\n"), std::string::npos) << r->output;
}

TEST_F(ProcessTest, StartErrors) {
  fs::path not_exec = dir_ / "plain.txt";
  std::ofstream(not_exec) << "text";
  struct Case {
    std::string program;
    plat::ProcessOptions options;
    uint32_t code;
  } cases[] = {
      {"", {}, plat::kInvalidParameter},
      {"/no/such/program", {}, plat::kFileNotFound},
      {"no-such-program-anywhere", {}, plat::kFileNotFound},
      {not_exec.string(), {}, plat::kAccessDenied},
      {"/bin/true", {.working_dir = dir_ / "missing"}, plat::kDirectory},
      {"/bin/true", {.working_dir = not_exec}, plat::kDirectory},
  };
  // Every failure is checked in the returned error and in last_error, which must agree. The two
  // folder cases use a program that exists, so their error can only come from the working folder.
  for (const auto &c : cases) {
    auto p = plat::Process::start(c.program, {}, c.options);
    ASSERT_FALSE(p.ok()) << c.program;
    EXPECT_EQ(p.error().code, c.code) << c.program;
    EXPECT_EQ(plat::last_error(), c.code) << c.program;
  }
  plat::Process empty;
  // A default-made Process holds no program. Should the wait succeed, 0 stands in for the code and
  // the comparison fails.
  EXPECT_EQ(empty.wait().ok() ? 0u : empty.wait().error().code, plat::kInvalidHandle);
}

TEST_F(ProcessTest, NamesResolveToTheBuildsPrograms) {
  fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  make_executable(bin / "Duplora");
  make_executable(bin / "diskpart");
  make_executable(bin / "wpeutil");
  make_executable(bin / "helper-tool");
  fs::path on_path = dir_ / "path";
  fs::create_directories(on_path);
  make_executable(on_path / "shutdown"); // a host program a Windows name must never reach
  make_executable(on_path / "onlyonpath");
  make_executable(on_path / "helper-tool");
  // The texts are copied because setenv may invalidate what getenv returned. After that, saved_bin
  // only tells whether the variable was set at all.
  std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  const char *saved_bin = std::getenv("DUPLORA_BIN_DIR");
  std::string saved_bin_text = saved_bin ? saved_bin : "";
  ::setenv("DUPLORA_BIN_DIR", bin.c_str(), 1);
  ::setenv("PATH", on_path.c_str(), 1);

  // Case, a Windows folder or drive prefix and ".exe" are all ignored: "DUPLORA.EXE" finds
  // bin/Duplora. PATH is the fallback for unknown names such as onlyonpath, but not for shutdown,
  // though a program of that name lies there.
  struct Case {
    std::string name;
    fs::path expected; // empty: kFileNotFound
  } cases[] = {
      {"Duplora", bin / "Duplora"},
      {"DUPLORA.EXE", bin / "Duplora"},
      {"duplora.Exe", bin / "Duplora"},
      {"DiskPart.exe", bin / "diskpart"},
      {"diskpart", bin / "diskpart"},
      {"X:\\Windows\\System32\\wpeutil.exe", bin / "wpeutil"},
      {"C:wpeutil", bin / "wpeutil"},
      {(dir_ / "sysroot/Windows/System32/wpeutil.exe").string(), bin / "wpeutil"},
      {"X:\\Windows\\System32\\notatool.exe", {}},
      {"shutdown", {}}, // stand-in missing: never the host's shutdown
      {"shutdown.exe", {}},
      {"RescueForge", {}},                  // suite program not built
      {"helper-tool", bin / "helper-tool"}, // the build's programs come before PATH
      {"onlyonpath", on_path / "onlyonpath"},
      {"onlyonpath.exe", on_path / "onlyonpath"},
      {(on_path / "shutdown").string(), on_path / "shutdown"}, // a full path is used as is
      {"nothing-anywhere", {}},
  };
  for (const auto &c : cases) {
    auto r = plat::resolve_program(c.name);
    if (c.expected.empty()) {
      ASSERT_FALSE(r.ok()) << c.name << " -> " << r->string();
      EXPECT_EQ(r.error().code, plat::kFileNotFound) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
      EXPECT_EQ(*r, c.expected) << c.name;
    }
  }
  // A stand-in started by its Windows name runs the build's program.
  auto ran = plat::run("DISKPART.EXE", {"/s", "script.txt"});
  // The script written by make_executable ignores its arguments and exits with 0.
  EXPECT_TRUE(ran.ok() && ran->exit_code == 0);

  ::setenv("PATH", saved_path.c_str(), 1);
  // Unset and empty are different states, so a variable that was not set before is removed again.
  if (saved_bin)
    ::setenv("DUPLORA_BIN_DIR", saved_bin_text.c_str(), 1);
  else
    ::unsetenv("DUPLORA_BIN_DIR");
}

TEST_F(ProcessTest, ProgramPathIsTheRunningFileWhateverTheBinFolder) {
  const char *saved = std::getenv("DUPLORA_BIN_DIR");
  const std::string saved_text = saved ? saved : "";
  ::setenv("DUPLORA_BIN_DIR", dir_.c_str(), 1);
  const fs::path self = plat::program_path();
  // bin_dir follows the variable while program_path does not, which the last check confirms by
  // comparing folders.
  EXPECT_EQ(plat::bin_dir(), dir_);
  // This ties the test to the name of the built test binary; renaming that target means changing
  // this line.
  EXPECT_EQ(self.filename(), "platform_tests");
  EXPECT_TRUE(fs::is_regular_file(self));
  EXPECT_NE(self.parent_path(), dir_);
  if (saved)
    ::setenv("DUPLORA_BIN_DIR", saved_text.c_str(), 1);
  else
    ::unsetenv("DUPLORA_BIN_DIR");
}

TEST(CommandLineText, QuotesWhatCommandLineToArgvWWouldSplit) {
  struct Case {
    std::vector<std::string> args;
    const char *line;
  } cases[] = {
      {{"/p=Duplora", "/v=3"}, "/p=Duplora /v=3"},
      {{"/o=Windows 11 Pro"}, R"("/o=Windows 11 Pro")"},
      {{"C:\\My Folder\\", "x"}, R"("C:\My Folder\\" x)"},
      {{"say \"hi\""}, R"("say \"hi\"")"},
      {{"a\\\"b"}, R"("a\\\"b")"},
      {{"dir\\x"}, R"(dir\x)"},
      {{"", "tab\there"}, "\"\" \"tab\there\""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(plat::command_line_text(c.args), c.line) << c.line;
}
