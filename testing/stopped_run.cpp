// A program's run played in a child process of the test program, stopped at a point of its run.
#include "testing/stopped_run.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "platform/main_guard.h"
#include "testing/disk_image.h"

namespace fixture {

namespace fs = std::filesystem;

// Runs the trivial program `true` under strace instead of only looking for the tool, since strace
// may be installed and still not be allowed to trace here. Tests that hand a StopAtCall to
// start_test_child can ask this first. `why` may be null.
bool can_stop_at_call(std::string *why) {
  const fs::path strace = find_tool("strace");
  if (strace.empty() || run_tool({strace.string(), "-qq", "-o", "/dev/null", "true"}).status != 0) {
    if (why)
      *why = "strace is needed to stop a program at a point of its run";
    return false;
  }
  return true;
}

// The child is this same executable with a filter for one test. Without `stop` it is started
// directly; with it, traced_run wraps the same program and arguments in strace, so both ways play
// the same run.
plat::Result<plat::Process>
start_test_child(const std::string &test, const fs::path &machine,
                 const std::vector<std::pair<std::string, std::string>> &env,
                 const StopAtCall *stop) {
  plat::ProcessOptions options;
  options.hidden = true;
  options.capture_output = true;
  options.merge_stderr = true;
  options.env = {{"DUPLORA_MACHINE", machine.string()}, {"QT_QPA_PLATFORM", "offscreen"}};
  options.env.insert(options.env.end(), env.begin(), env.end());
  // The child's test has a DISABLED_ name, so the filter alone would select it but not run it.
  const std::vector<std::string> args = {"--gtest_filter=" + test,
                                         "--gtest_also_run_disabled_tests"};
  if (stop == nullptr)
    return plat::Process::start(plat::program_path().string(), args, options);
  // The injection rule reads, for example, "pwrite64:signal=SIGKILL:when=3". The trace itself goes
  // to /dev/null, as only the stop matters here.
  const TracedRun traced =
      traced_run(stop->file, stop->call,
                 stop->call + ":signal=" + stop->signal + ":when=" + std::to_string(stop->when),
                 "/dev/null", plat::program_path().string(), args);
  options.env.insert(options.env.end(), traced.env.begin(), traced.env.end());
  return plat::Process::start(traced.program, traced.args, options);
}

// Only puts the command line together; the caller starts it. The strace options must come before
// `program`, because all that follows the program's name is passed on to it.
TracedRun traced_run(const fs::path &file, const std::string &traced, const std::string &inject,
                     const fs::path &trace_file, const std::string &program,
                     const std::vector<std::string> &args) {
  TracedRun run;
  run.program = find_tool("strace").string();
  // -f follows threads and child processes, -b execve lets go of a process when it starts another
  // program, and -P narrows the tracing to calls on `file`, so calls on other files do not count
  // towards an injection's when=.
  run.args = {"-f",          "-b", "execve",         "-qq", "-o", trace_file.string(), "-P",
              file.string(), "-e", "trace=" + traced};
  if (!inject.empty())
    run.args.insert(run.args.end(), {"-e", "inject=" + inject});
  run.args.push_back(program);
  run.args.insert(run.args.end(), args.begin(), args.end());
  const char *asan = std::getenv("ASAN_OPTIONS");
  // Options already set are kept in front, so "a=1" becomes "a=1:detect_leaks=0"; the later
  // setting wins over an earlier detect_leaks.
  const std::string before = asan != nullptr && *asan != 0 ? std::string(asan) + ":" : "";
  run.env = {{"ASAN_OPTIONS", before + "detect_leaks=0"}};
  return run;
}

// Looks every 5 ms, on the steady clock so that a change of the system time cannot stretch or cut
// the limit. `reached` is asked before the child's state, and a limit of zero returns false
// without asking it.
bool wait_for_point(plat::Process &child, const std::function<bool()> &reached,
                    std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (reached())
      return true;
    if (!child.is_running())
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// A child that has already ended gets no signal and just gives its exit code. When the wait fails,
// the child is killed and the wait's error is returned, so a forced end is not mistaken for an
// answer to `signal`.
plat::Result<uint32_t> stop_child(plat::Process &child, int signal,
                                  std::chrono::milliseconds limit) {
  if (child.is_running())
    ::kill(child.pid(), signal);
  auto code = child.wait(static_cast<uint32_t>(limit.count()));
  if (!code.ok())
    (void)child.kill();
  return code;
}

// Only the bytes really read are looked at, so a missing file, or a range past the end, answers
// false. A write of zeros cannot be told from no write.
bool written_at(const fs::path &file, uint64_t offset, uint64_t length) {
  std::ifstream in(file, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::vector<char> bytes(length);
  in.read(bytes.data(), static_cast<std::streamsize>(length));
  for (std::streamsize i = 0; i < in.gcount(); ++i)
    if (bytes[static_cast<size_t>(i)] != 0)
      return true;
  return false;
}

// Reads the kernel's own tables instead of the program's records, so it also finds what a killed
// program could not clean up. The paths are resolved first, because the kernel lists resolved
// ones. The slash after mnt keeps a neighbour such as "mnt2" from matching.
std::string left_behind(const fs::path &machine, const std::vector<fs::path> &images) {
  std::string left;
  const std::string mnt = fs::weakly_canonical(machine / "mnt").string() + "/";
  std::ifstream info("/proc/self/mountinfo");
  for (std::string line; std::getline(info, line);) {
    std::istringstream fields(line);
    std::string field, mountPoint;
    // The mount point is the fifth field of a mountinfo line.
    for (int i = 0; i < 5 && fields >> field; ++i)
      mountPoint = field;
    if (mountPoint.starts_with(mnt))
      left += "mounted: " + line + "\n";
  }
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator("/sys/block", ec)) {
    // Only an attached loop device has this file; for other block devices the open fails and
    // `backing` stays empty.
    std::ifstream in(entry.path() / "loop" / "backing_file");
    std::string backing;
    std::getline(in, backing);
    for (const fs::path &image : images)
      if (!backing.empty() && backing == fs::weakly_canonical(image).string())
        left += "attached: " + entry.path().filename().string() + " -> " + backing + "\n";
  }
  return left;
}

// Takes one snapshot of all parent links, then walks down from `pid`. Processes started after the
// snapshot are not seen.
std::vector<int> descendants(int pid, const std::string &name) {
  // Parent of every process, from /proc/N/stat ("N (name) S PPID ..."; the name may hold
  // blanks and parentheses, so the fields are read after its last ')').
  std::vector<std::pair<int, int>> parents;
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator("/proc", ec)) {
    const std::string number = entry.path().filename().string();
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
      continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    int parent = 0;
    if (rest >> state >> parent)
      parents.emplace_back(std::stoi(number), parent);
  }
  // The list grows while it is walked, hence the index instead of iterators. With 20 started by 10
  // and 30 by 20, pid 10 gives 10, 20, 30, and the starting pid is then dropped.
  std::vector<int> found = {pid};
  for (size_t i = 0; i < found.size(); ++i)
    for (const auto &[child, parent] : parents)
      if (parent == found[i])
        found.push_back(child);
  found.erase(found.begin());
  // Filtered only after the walk, so a match below a process of another name is still found.
  if (!name.empty())
    std::erase_if(found, [&](int p) {
      std::ifstream in("/proc/" + std::to_string(p) + "/comm");
      std::string comm;
      std::getline(in, comm);
      // The name is cut as the kernel cuts it: "duplora-no-such-tool" is compared as
      // "duplora-no-such". A process that has ended meanwhile gives an empty name and drops out.
      return comm != name.substr(0, 15);
    });
  return found;
}

// The variable's presence is enough; an empty value counts too.
bool in_test_child() { return std::getenv("DUPLORA_MACHINE") != nullptr; }

// Gives `body` a writable copy of the name and an argv ended by a null pointer, as a real main
// gets. std::exit does not unwind the stack, so destructors of the calling test's local objects do
// not run.
void play_program(const char *name, int (*body)(int, char **)) {
  std::string program = name;
  char *argv[] = {program.data(), nullptr};
  const int code = plat::run_main(1, argv, body);
  // As the program's main returns: the handlers at exit take its mounts away.
  std::exit(code);
}

// A log that does not exist reads as an empty text, the same as no questions.
std::string prompts_log(const fs::path &machine) {
  std::ifstream in(machine / "run" / "prompts.log", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Moves on by one character after each match, so overlapping matches count: "aa" stands twice in
// "aaa".
int count_of(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

} // namespace fixture
