// What the copy benchmarks share: pseudo-random numbers for their images, sparse targets, a cold
// page cache, children started by a small launcher (so that their peak memory is their own),
// contenders run in alternated order, and the table of medians, ratios and peaks.
//
// A benchmark measures host I/O and child processes as they are, so this file calls the system
// directly rather than through the platform layer.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace benchkit {

namespace fs = std::filesystem;

inline constexpr uint64_t kMiB = 1024 * 1024;

// splitmix64: the next of a reproducible sequence of 64-bit values.
inline uint64_t NextRandom(uint64_t &state) {
  state += 0x9E3779B97F4A7C15ull;
  uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

inline std::string ReadText(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A file of `bytes` bytes that holds no blocks yet.
inline bool CreateSparse(const fs::path &file, uint64_t bytes) {
  std::error_code ec;
  fs::remove(file, ec);
  int fd = ::open(file.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0)
    return false;
  const bool ok = ::ftruncate(fd, static_cast<off_t>(bytes)) == 0;
  ::close(fd);
  return ok;
}

// Writes the file's dirty pages back when `sync`, then advises its pages out of the cache.
inline void Uncache(const fs::path &file, bool sync) {
  int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0)
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return;
  if (sync)
    ::fsync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// Writes back everything dirty and drops the page cache. Where the system does not let this
// process do that, the pages of `files` are advised out instead and the answer is false.
inline bool DropPageCache(const std::vector<fs::path> &files) {
  ::sync();
  int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    const bool ok = ::write(fd, "3\n", 2) == 2;
    ::close(fd);
    if (ok)
      return true;
  }
  for (const fs::path &file : files)
    Uncache(file, false);
  return false;
}

// The median; 0 for no values.
inline double Median(std::vector<double> v) {
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The order of `count` contenders in round `round`: even rounds turn the order one step on, odd
// rounds run the previous order backwards, so that a contender does not always follow the same
// one (a run may leave the disk busy).
inline std::vector<size_t> RoundOrder(int round, size_t count) {
  std::vector<size_t> order(count);
  for (size_t k = 0; k < count; ++k)
    order[k] = (k + static_cast<size_t>(round / 2)) % count;
  if (round % 2 == 1)
    std::reverse(order.begin(), order.end());
  return order;
}

inline void PrintLoadAverage(const char *when) {
  std::printf("load average at the %s: %s", when, ReadText("/proc/loadavg").c_str());
}

struct Sample {
  double seconds = 0;
  long maxrssKib = 0;
};

// The samples of alternated rounds, by contender and round.
class RoundTable {
public:
  void Add(int round, const std::string &name, const Sample &s) { samples_[name][round] = s; }

  double MedianSeconds(const std::string &name) const {
    std::vector<double> v;
    for (const auto &[round, s] : Of(name))
      v.push_back(s.seconds);
    return Median(v);
  }
  double PeakMib(const std::string &name) const {
    long peak = 0;
    for (const auto &[round, s] : Of(name))
      peak = std::max(peak, s.maxrssKib);
    return peak / 1024.0;
  }
  // The ratio of the median times.
  double RatioOfMedians(const std::string &name, const std::string &reference) const {
    const double ref = MedianSeconds(reference);
    return ref > 0 ? MedianSeconds(name) / ref : 0;
  }
  // The median of the ratios within each round both ran in.
  double MedianOfRoundRatios(const std::string &name, const std::string &reference) const {
    std::vector<double> ratios;
    const auto &ref = Of(reference);
    for (const auto &[round, s] : Of(name))
      if (auto it = ref.find(round); it != ref.end() && it->second.seconds > 0)
        ratios.push_back(s.seconds / it->second.seconds);
    return Median(ratios);
  }

  // One line a contender: its median time, for each reference the ratio of the medians and the
  // median of the round ratios ("-" for a reference that did not run), and its peak memory.
  void Print(const std::vector<std::string> &names,
             const std::vector<std::string> &references) const {
    std::printf("%-18s %9s", "", "");
    for (const std::string &r : references)
      std::printf(" %22s", ("to " + r).c_str());
    std::printf("\n%-18s %9s", "contender", "median s");
    for (size_t i = 0; i < references.size(); ++i)
      std::printf(" %11s %10s", "of medians", "of rounds");
    std::printf(" %9s\n", "peak MiB");
    for (const std::string &name : names) {
      std::printf("%-18s %9.2f", name.c_str(), MedianSeconds(name));
      for (const std::string &r : references) {
        if (Of(r).empty())
          std::printf(" %11s %10s", "-", "-");
        else
          std::printf(" %11.3f %10.3f", RatioOfMedians(name, r), MedianOfRoundRatios(name, r));
      }
      std::printf(" %9.1f\n", PeakMib(name));
    }
    std::printf("\"of medians\" is the ratio of the median times, \"of rounds\" the median of the "
                "ratios within each round; peak memory is wait4's ru_maxrss\n");
  }

private:
  const std::map<int, Sample> &Of(const std::string &name) const {
    static const std::map<int, Sample> none;
    auto it = samples_.find(name);
    return it == samples_.end() ? none : it->second;
  }
  std::map<std::string, std::map<int, Sample>> samples_;
};

// Runs the contenders `names` once a round for `rounds` rounds, each round in RoundOrder, into
// `table`, and shows each run as it ends. `run(k, round, &sample)` makes one run of contender k;
// false stops the rounds.
template <typename RunOne>
bool RunRounds(int rounds, const std::vector<std::string> &names, RoundTable &table, RunOne run) {
  for (int round = 0; round < rounds; ++round) {
    for (size_t k : RoundOrder(round, names.size())) {
      Sample s;
      if (!run(k, round, &s))
        return false;
      table.Add(round, names[k], s);
      std::printf("round %d  %-18s %8.2f s  peak %7.1f MiB\n", round + 1, names[k].c_str(),
                  s.seconds, s.maxrssKib / 1024.0);
      std::fflush(stdout);
    }
  }
  return true;
}

// Starts the contenders. A child's peak memory (ru_maxrss) also counts what its parent had
// resident when it forked, so the children come from this small process, forked before the
// benchmark builds its image, and not from the benchmark itself. Requests come over a pipe
// (argument count, then each argument as length and bytes, the log path last); the answer is
// the exit status and the usage.
class Launcher {
public:
  Launcher() = default;
  Launcher(const Launcher &) = delete;
  Launcher &operator=(const Launcher &) = delete;

  bool Start() {
    int request[2], answer[2];
    if (::pipe2(request, O_CLOEXEC) != 0 || ::pipe2(answer, O_CLOEXEC) != 0)
      return false;
    pid_ = ::fork();
    if (pid_ < 0)
      return false;
    if (pid_ == 0) {
      ::close(request[1]);
      ::close(answer[0]);
      Serve(request[0], answer[1]);
      ::_exit(0);
    }
    ::close(request[0]);
    ::close(answer[1]);
    to_ = request[1];
    from_ = answer[0];
    return true;
  }
  ~Launcher() {
    if (to_ >= 0)
      ::close(to_);
    if (from_ >= 0)
      ::close(from_);
    if (pid_ > 0)
      ::waitpid(pid_, nullptr, 0);
  }

  // Runs a program with its output appended to `log`: its exit status and usage.
  bool Run(const std::vector<std::string> &argv, const fs::path &log, int *status, rusage *usage) {
    std::string message;
    auto put = [&](const std::string &text) {
      const auto n = static_cast<uint32_t>(text.size());
      message.append(reinterpret_cast<const char *>(&n), sizeof n);
      message += text;
    };
    const auto count = static_cast<uint32_t>(argv.size());
    message.append(reinterpret_cast<const char *>(&count), sizeof count);
    for (const auto &a : argv)
      put(a);
    put(log.string());
    return WriteAll(to_, message.data(), message.size()) &&
           ReadAll(from_, status, sizeof *status) && ReadAll(from_, usage, sizeof *usage);
  }

private:
  static bool ReadAll(int fd, void *data, size_t n) {
    auto *p = static_cast<char *>(data);
    while (n > 0) {
      ssize_t got = ::read(fd, p, n);
      if (got < 0 && errno == EINTR)
        continue;
      if (got <= 0)
        return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  static bool WriteAll(int fd, const void *data, size_t n) {
    const auto *p = static_cast<const char *>(data);
    while (n > 0) {
      ssize_t put = ::write(fd, p, n);
      if (put < 0 && errno == EINTR)
        continue;
      if (put <= 0)
        return false;
      p += put;
      n -= static_cast<size_t>(put);
    }
    return true;
  }
  static bool ReadString(int fd, std::string *out) {
    uint32_t n = 0;
    if (!ReadAll(fd, &n, sizeof n) || n > (1u << 20))
      return false;
    out->assign(n, '\0');
    return ReadAll(fd, out->data(), n);
  }

  static void Serve(int in, int out) {
    for (;;) {
      uint32_t count = 0;
      if (!ReadAll(in, &count, sizeof count) || count == 0 || count > 64)
        return;
      std::vector<std::string> args(count);
      std::string log;
      for (auto &a : args)
        if (!ReadString(in, &a))
          return;
      if (!ReadString(in, &log))
        return;
      int status = -1;
      rusage usage{};
      const int fd = ::open(log.c_str(), O_CREAT | O_APPEND | O_WRONLY | O_CLOEXEC, 0644);
      const pid_t pid = fd < 0 ? -1 : ::fork();
      if (pid == 0) {
        std::vector<char *> cargv;
        for (auto &a : args)
          cargv.push_back(a.data());
        cargv.push_back(nullptr);
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::execvp(cargv[0], cargv.data());
        ::_exit(127);
      }
      if (fd >= 0)
        ::close(fd);
      if (pid > 0)
        while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
        }
      if (!WriteAll(out, &status, sizeof status) || !WriteAll(out, &usage, sizeof usage))
        return;
    }
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

// Makes a file's written data durable; false when it cannot be opened or synced.
inline bool SyncFile(const fs::path &file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// One timed run of a copy program started by `launcher`: the page cache dropped (where allowed)
// or else written back, a pause of `settleSeconds` (a virtual disk may still be writing what the
// last run left in its host's cache), the child with its output in `log`, then `target` made
// durable. False, with the log named, for a run that failed or changed `source`.
inline bool TimedCopyRun(Launcher &launcher, const std::string &name,
                         const std::vector<std::string> &argv, const fs::path &log,
                         const fs::path &source, const fs::path &target, bool dropCaches,
                         uint64_t settleSeconds, Sample *sample) {
  if (dropCaches)
    DropPageCache({source, target});
  else
    ::sync();
  ::sleep(static_cast<unsigned>(settleSeconds));
  struct stat before {};
  ::stat(source.c_str(), &before);
  int status = 0;
  rusage usage{};
  timespec t0{}, t1{};
  ::clock_gettime(CLOCK_MONOTONIC, &t0);
  const bool ran = launcher.Run(argv, log, &status, &usage);
  const bool synced = ran && SyncFile(target);
  ::clock_gettime(CLOCK_MONOTONIC, &t1);
  if (!ran || !synced || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed (status %d); see %s\n", name.c_str(), status, log.c_str());
    return false;
  }
  struct stat after {};
  ::stat(source.c_str(), &after);
  if (after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
    std::fprintf(stderr, "%s changed the source image\n", name.c_str());
    return false;
  }
  sample->seconds = double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) / 1e9;
  sample->maxrssKib = usage.ru_maxrss;
  return true;
}

} // namespace benchkit
