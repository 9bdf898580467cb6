// Child processes through posix_spawn, program name lookup, 32-bit exit codes.
#include "platform/process.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "platform/machine.h"

extern char **environ;

namespace plat {

namespace fs = std::filesystem;

namespace {

// The suite's own programs, started by one another by these names.
constexpr std::string_view kSuitePrograms[] = {
    "Duplora",      "DuploraWin",   "RescueForge",     "BootMender",  "DiskInspector",
    "SliceRemover", "MirrorWizard", "DiscBlanker",     "ToolDeck",    "DuploraPrefs",
    "SysProfiler",  "HealthView",   "ZelkDiskMonitor", "UpdateScout", "MediaStart",
    "KmodPlacer",   "WelcomeReel",
};

// Windows system tools the suite starts. Their stand-ins live in the bin folder; the names
// never reach PATH, where some of them name Linux programs that do something else entirely
// (shutdown, expand, format) and would act on this host.
constexpr std::string_view kSystemTools[] = {
    "attrib",   "bcdboot",  "bcdedit",  "bootsect",   "chkdsk",   "cmd",      "compact", "control",
    "copype",   "dism",     "diskpart", "drvload",    "expand",   "explorer", "format",  "icacls",
    "imagex",   "ipconfig", "mmc",      "msiexec",    "msinfo32", "mspaint",  "net",     "netcfg",
    "netsh",    "oscdimg",  "powercfg", "powershell", "recenv",   "reg",      "regedit", "rundll32",
    "sc",       "schtasks", "shutdown", "takeown",    "taskkill", "wpeinit",  "wpeutil", "xcopy",
    "robocopy", "fsutil",   "mountvol", "vssadmin",   "wmic",     "cscript",  "wscript", "notepad",
};

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view strip_exe(std::string_view name) {
  if (name.size() > 4 && iequals(name.substr(name.size() - 4), ".exe"))
    name.remove_suffix(4);
  return name;
}

bool is_reserved_name(std::string_view stem) {
  for (auto n : kSuitePrograms)
    if (iequals(n, stem))
      return true;
  for (auto n : kSystemTools)
    if (iequals(n, stem))
      return true;
  return false;
}

bool is_executable_file(const fs::path &p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// A file of the bin folder named `stem` in any case; the exact spelling wins.
std::optional<fs::path> find_in_bin(std::string_view stem) {
  fs::path dir = bin_dir();
  if (stem.empty() || stem.find('/') != std::string_view::npos)
    return std::nullopt;
  fs::path exact = dir / std::string(stem);
  if (is_executable_file(exact))
    return exact;
  std::error_code ec;
  std::vector<fs::path> found;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (iequals(it->path().filename().native(), stem) && is_executable_file(it->path()))
      found.push_back(it->path());
  }
  if (found.empty())
    return std::nullopt;
  std::sort(found.begin(), found.end());
  return found.front();
}

std::optional<fs::path> find_in_path(std::string_view name) {
  const char *path = std::getenv("PATH");
  if (!path || !*path)
    return std::nullopt;
  std::string_view rest = path;
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    // An empty entry would mean the current folder; a program is not picked up from there.
    if (dir.empty())
      continue;
    fs::path candidate = fs::path(std::string(dir)) / std::string(name);
    if (is_executable_file(candidate))
      return candidate;
  }
  return std::nullopt;
}

// Field 22 of /proc/<pid>/stat: when the process started, in clock ticks since boot. With
// the pid it names one process for good, even after the pid is reused.
std::optional<unsigned long long> start_time_of(const std::string &proc_entry) {
  std::ifstream in("/proc/" + proc_entry + "/stat");
  std::string line;
  if (!std::getline(in, line))
    return std::nullopt;
  size_t close = line.rfind(')');
  if (close == std::string::npos)
    return std::nullopt;
  // After ") " come fields 3, 4, ...; field 22 is the 20th of them.
  const char *p = line.c_str() + close + 1;
  for (int field = 3; field < 22; ++field) {
    while (*p == ' ')
      ++p;
    while (*p && *p != ' ')
      ++p;
  }
  char *end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(p, &end, 10);
  if (end == p || errno != 0)
    return std::nullopt;
  return value;
}

// Where a process leaves its full 32-bit exit code for its parent.
std::optional<fs::path> exit_code_file(const std::string &proc_entry, int pid) {
  auto machine = current_machine();
  if (!machine)
    return std::nullopt;
  auto started = start_time_of(proc_entry);
  if (!started)
    return std::nullopt;
  return (*machine)->run_dir() / "exit" / (std::to_string(pid) + "-" + std::to_string(*started));
}

// The 8-bit status a process exits with for a 32-bit code. A nonzero code whose low byte is
// zero must not read as success to a parent that sees only the status.
int status_for(uint32_t code) {
  if (code != 0 && (code & 0xFF) == 0)
    return 0xFF;
  return static_cast<int>(code & 0xFF);
}

std::optional<uint32_t> read_exit_code_file(int pid, int status) {
  auto file = exit_code_file(std::to_string(pid), pid);
  if (!file)
    return std::nullopt;
  std::ifstream in(*file);
  unsigned long long code = 0;
  bool read = static_cast<bool>(in >> code);
  in.close();
  std::error_code ec;
  fs::remove(*file, ec);
  if (!read || code > 0xFFFFFFFFull || status_for(static_cast<uint32_t>(code)) != status)
    return std::nullopt;
  return static_cast<uint32_t>(code);
}

// Collects an ended child: its exit code, or nullopt while it still runs (block = false).
// The status is looked at before the child is reaped, while /proc still shows it, so its
// exit code file can be found.
std::optional<uint32_t> collect(int pid, bool block, std::optional<uint32_t> kill_code) {
  siginfo_t info;
  for (;;) {
    std::memset(&info, 0, sizeof info);
    int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, flags) == 0)
      break;
    if (errno != EINTR)
      return kGenFailure; // reaped elsewhere: its code is lost, and it did not succeed
  }
  if (info.si_pid == 0)
    return std::nullopt;
  uint32_t code = 0;
  if (info.si_code == CLD_EXITED) {
    code = static_cast<uint32_t>(info.si_status);
    if (auto full = read_exit_code_file(pid, info.si_status))
      code = *full;
  } else if (kill_code && info.si_status == SIGKILL) {
    code = *kill_code;
  } else {
    code = 128u + static_cast<uint32_t>(info.si_status);
  }
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return code;
}

uint32_t spawn_error(int err) {
  switch (err) {
  case ENOEXEC:
    return kBadFormat;
  case E2BIG:
    return kBadLength;
  default:
    return error_from_errno(err);
  }
}

} // namespace

std::string command_line_text(const std::vector<std::string> &args) {
  std::string line;
  for (const auto &a : args) {
    if (!line.empty())
      line += ' ';
    if (!a.empty() && a.find_first_of(" \t\"") == std::string::npos) {
      line += a;
      continue;
    }
    line += '"';
    size_t backslashes = 0;
    for (char c : a) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      // Backslashes before a quote are doubled, and the quote itself escaped.
      line.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
      backslashes = 0;
      line += c;
    }
    // Backslashes before the closing quote are doubled so it stays a closing quote.
    line.append(2 * backslashes, '\\');
    line += '"';
  }
  return line;
}

fs::path program_path() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self;
}

uint32_t current_process_id() { return static_cast<uint32_t>(::getpid()); }

namespace {

// The program file's name: the running image's, else the short name the process table keeps.
std::string process_program_name(const fs::path &entry) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink(entry / "exe", ec);
  if (!ec && !exe.filename().empty())
    return exe.filename().string();
  std::ifstream comm(entry / "comm");
  std::string name;
  if (comm && std::getline(comm, name) && !name.empty())
    return name;
  return "unknown";
}

} // namespace

std::vector<ProcessEntry> running_processes() {
  std::vector<uint32_t> ids;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    uint32_t id = 0;
    auto [ptr, err] = std::from_chars(name.data(), name.data() + name.size(), id);
    if (err == std::errc() && ptr == name.data() + name.size())
      ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  std::vector<ProcessEntry> out;
  out.reserve(ids.size());
  for (uint32_t id : ids) {
    const fs::path entry = fs::path("/proc") / std::to_string(id);
    std::string name = process_program_name(entry);
    if (!fs::exists(entry, ec))
      continue; // it ended meanwhile
    out.push_back({id, std::move(name)});
  }
  return out;
}

fs::path bin_dir() {
  if (const char *env = std::getenv("DUPLORA_BIN_DIR"); env && *env)
    return fs::path(env);
  fs::path self = program_path();
  return self.empty() ? fs::path(".") : self.parent_path();
}

Result<fs::path> resolve_program(std::string_view name) {
  if (name.empty())
    return fail(kInvalidParameter, "empty program name");
  bool windows_path =
      name.find('\\') != std::string_view::npos ||
      (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0])));
  if (windows_path) {
    size_t cut = name.find_last_of("\\:");
    std::string_view stem = strip_exe(name.substr(cut + 1));
    if (auto found = find_in_bin(stem))
      return *found;
    return fail(kFileNotFound, std::string(name));
  }
  if (name.find('/') != std::string_view::npos) {
    fs::path p{std::string(name)};
    std::error_code ec;
    if (fs::exists(p, ec))
      return p;
    std::string_view stem = strip_exe(std::string_view(name).substr(name.rfind('/') + 1));
    if (is_reserved_name(stem))
      if (auto found = find_in_bin(stem))
        return *found;
    return fail(kFileNotFound, std::string(name));
  }
  std::string_view stem = strip_exe(name);
  if (auto found = find_in_bin(stem))
    return *found;
  if (is_reserved_name(stem))
    return fail(kFileNotFound, (bin_dir() / std::string(stem)).string());
  if (auto found = find_in_path(name))
    return *found;
  if (stem.size() != name.size())
    if (auto found = find_in_path(stem))
      return *found;
  return fail(kFileNotFound, std::string(name));
}

bool is_administrator() { return ::geteuid() == 0; }

void exit_process(uint32_t code) {
  if (auto file = exit_code_file("self", ::getpid())) {
    std::error_code ec;
    fs::create_directories(file->parent_path(), ec);
    fs::path tmp = *file;
    tmp += ".tmp";
    {
      std::ofstream out(tmp, std::ios::trunc);
      out << code << '\n';
    }
    fs::rename(tmp, *file, ec);
  }
  std::exit(status_for(code));
}

Process::Process(Process &&other) noexcept { *this = std::move(other); }

Process &Process::operator=(Process &&other) noexcept {
  if (this != &other) {
    reset();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    out_fd_ = std::exchange(other.out_fd_, -1);
    ended_ = std::exchange(other.ended_, false);
    exit_code_ = other.exit_code_;
    kill_code_ = std::exchange(other.kill_code_, std::nullopt);
    output_ = std::move(other.output_);
    path_ = std::move(other.path_);
  }
  return *this;
}

Process::~Process() { reset(); }

void Process::reset() noexcept {
  if (pid_ > 0 && !ended_ && !reap(false)) {
    // Still running: it keeps running, and its end is collected so it leaves no zombie.
    // Nobody asks for its code any more. The thread only reaps it and removes the file its code
    // would be left in, named now: it may outlive this process's statics (the loaded machine
    // among them) while the process exits, so it must not touch them.
    int pid = pid_;
    std::optional<fs::path> code_file = exit_code_file(std::to_string(pid), pid);
    try {
      std::thread([pid, code_file] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        if (code_file) {
          std::error_code ec;
          fs::remove(*code_file, ec);
        }
      }).detach();
    } catch (...) {
      // No thread to spare: the child is reaped when this process ends.
    }
  }
  if (pidfd_ >= 0)
    ::close(pidfd_);
  if (out_fd_ >= 0)
    ::close(out_fd_);
  pid_ = pidfd_ = out_fd_ = -1;
  ended_ = false;
}

Result<Process> Process::start(std::string_view program, const std::vector<std::string> &args,
                               const ProcessOptions &options) {
  auto resolved = resolve_program(program);
  if (!resolved)
    return resolved.error();
  const fs::path &path = *resolved;

  if (!options.working_dir.empty()) {
    std::error_code ec;
    if (!fs::is_directory(options.working_dir, ec))
      return fail(kDirectory, options.working_dir.string());
  }

  std::vector<std::string> argv_store;
  argv_store.reserve(args.size() + 1);
  argv_store.push_back(path.string());
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto &a : argv_store)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  // The caller's environment, with the additions replacing variables of the same name.
  std::vector<std::pair<std::string, std::string>> additions = options.env;
  if (options.hidden)
    additions.emplace_back(kHiddenEnv, "1");
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env_store;
  for (char **e = environ; e && *e; ++e) {
    std::string_view entry = *e;
    std::string_view key = name_of(entry);
    bool replaced = !options.hidden && key == kHiddenEnv;
    for (auto &[k, v] : additions)
      replaced = replaced || key == k;
    if (!replaced)
      env_store.emplace_back(entry);
  }
  for (auto &[k, v] : additions)
    env_store.push_back(k + "=" + v);
  std::vector<char *> envp;
  for (auto &e : env_store)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_pipe[2] = {-1, -1};
  if (options.capture_output && ::pipe2(out_pipe, O_CLOEXEC) != 0)
    return fail_errno("pipe");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.hidden)
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.capture_output) {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    if (options.merge_stderr)
      posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 2);
  }
  if (!options.working_dir.empty())
    posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());
  // No handle of this process is inherited (CreateProcess without inheritance).
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM})
    sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int err = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (options.capture_output)
    ::close(out_pipe[1]);
  if (err != 0) {
    if (options.capture_output)
      ::close(out_pipe[0]);
    return fail(spawn_error(err), path.string());
  }

  Process p;
  p.pid_ = pid;
  p.path_ = path;
  // A descriptor that becomes readable when the child ends; -1 on kernels before 5.3, where
  // waits look in short steps instead.
  p.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (p.pidfd_ >= 0)
    ::fcntl(p.pidfd_, F_SETFD, FD_CLOEXEC);
  if (options.capture_output) {
    p.out_fd_ = out_pipe[0];
    ::fcntl(p.out_fd_, F_SETFL, ::fcntl(p.out_fd_, F_GETFL) | O_NONBLOCK);
  }
  return p;
}

void Process::drain_output() {
  char buf[8192];
  while (out_fd_ >= 0) {
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n > 0) {
      output_.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n == 0 || (n < 0 && errno != EAGAIN)) {
      ::close(out_fd_);
      out_fd_ = -1;
    }
    return;
  }
}

bool Process::reap(bool block) {
  if (ended_)
    return true;
  auto code = collect(pid_, block, kill_code_);
  if (!code)
    return false;
  exit_code_ = *code;
  ended_ = true;
  return true;
}

Result<uint32_t> Process::wait(std::optional<uint32_t> timeout_ms) {
  if (pid_ <= 0)
    return fail(kInvalidHandle, "process");
  using clock = std::chrono::steady_clock;
  auto deadline =
      timeout_ms ? clock::now() + std::chrono::milliseconds(*timeout_ms) : clock::time_point::max();
  for (;;) {
    drain_output();
    if (reap(false)) {
      // What the child wrote before it ended is in the pipe now; a grandchild holding the
      // pipe open must not keep us here, so only what is there is taken.
      drain_output();
      return exit_code_;
    }
    int wait_ms = -1;
    if (timeout_ms) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
      if (left.count() <= 0)
        return fail(kWaitTimeout, path_.string());
      wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
    }
    if (pidfd_ < 0)
      wait_ms = wait_ms < 0 ? 10 : std::min(wait_ms, 10);
    pollfd fds[2];
    nfds_t count = 0;
    if (pidfd_ >= 0)
      fds[count++] = {pidfd_, POLLIN, 0};
    if (out_fd_ >= 0)
      fds[count++] = {out_fd_, POLLIN, 0};
    if (count == 0) {
      // Nothing to watch but the clock: block in waitid when there is no limit.
      if (!timeout_ms) {
        reap(true);
        continue;
      }
      ::usleep(static_cast<useconds_t>(std::min(wait_ms, 10)) * 1000);
      continue;
    }
    if (::poll(fds, count, wait_ms) < 0 && errno != EINTR)
      return fail_errno("poll");
  }
}

bool Process::is_running() {
  if (pid_ <= 0)
    return false;
  drain_output();
  return !reap(false);
}

Status Process::kill(uint32_t exit_code) {
  if (pid_ <= 0)
    return fail(kInvalidHandle, "process");
  if (!is_running())
    return {};
  kill_code_ = exit_code;
  if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH)
    return fail_errno(path_.string());
  return {};
}

Result<RunResult> run(std::string_view program, const std::vector<std::string> &args,
                      ProcessOptions options, std::optional<uint32_t> timeout_ms) {
  options.capture_output = true;
  auto started = Process::start(program, args, options);
  if (!started)
    return started.error();
  Process &p = *started;
  auto code = p.wait(timeout_ms);
  if (!code) {
    if (code.error().code == kWaitTimeout) {
      (void)p.kill(kWaitTimeout);
      (void)p.wait();
    }
    return fail(code.error().code, code.error().what);
  }
  return RunResult{*code, p.output()};
}

} // namespace plat
