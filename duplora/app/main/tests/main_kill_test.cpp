// The command-line copy of the Windows build killed at five points of its run, by SIGTERM and by
// SIGKILL: in the checks (its first opening of the target), once the layout is built (its first
// write to the target, the erase), in the middle of the volume copies, at the writing of the
// table and boot set-up, and at the last write before the target is flushed. The signal is sent by
// strace at that very system call, so every run is killed at the same point. After each kill the
// source is unchanged and the run did not report success; once the program has started again,
// nothing of the machine is mounted and no loop device is attached to any of its disks.
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "duplora/base/option_settings.h"
#include "duplora/copyrun/e2e_tests/e2e_rig.h"
#include "platform/fs.h"
#include "platform/letters.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "testing/disk_image.h"
#include "testing/machine_folder.h"
#include "testing/volumes.h"

namespace {

namespace fs = std::filesystem;

constexpr const char *kSuccessLine = "コピーに成功しました。";

// The running system's disk: one NTFS volume (C:) with a Windows folder, built once. The copy
// mounts it (the boot status file), so a killed run has a mount to leave behind.
const fs::path &SystemDiskImage(std::string *why) {
  static std::mutex mutex;
  static fs::path image;
  static std::string failure;
  std::lock_guard<std::mutex> lock(mutex);
  if (image.empty() && failure.empty()) {
    const fs::path path = fixture::fresh_dir("main_kill_system_disk") / "system.img";
    fixture::DiskImageSpec spec;
    spec.style = fixture::TableStyle::Gpt;
    spec.size_mib = 1500; // room for the protection's temporary file (1 GiB at least)
    spec.partitions.resize(1);
    spec.partitions[0].size_mib = 0;
    spec.partitions[0].type = "0700";
    auto placed = fixture::make_disk_image(path, spec);
    if (!placed) {
      failure = placed.error().text();
    } else {
      fixture::VolumeContent content;
      content.kind = fixture::FsKind::Ntfs;
      content.label = "OS";
      content.entries = {fixture::folder_entry("Windows"),
                         fixture::folder_entry("Windows\\System32")};
      if (auto made = fixture::make_volume(path, 512, (*placed)[0], content); !made.ok())
        failure = made.error().text();
      else
        image = path;
    }
  }
  *why = failure;
  return image;
}

// The program's calls on the target image in their order: the thread that made each, its name.
struct Call {
  std::string thread;
  std::string name;
};
using Calls = std::vector<Call>;

// strace counts the calls of each thread on its own: an injection "when=K" fires at the first
// K-th call of any one thread. The index in `calls` where it fires, or -1 when no thread makes
// K such calls.
int FiringIndex(const Calls &calls, const std::string &name, int k) {
  std::map<std::string, int> made;
  for (size_t i = 0; i < calls.size(); ++i)
    if (calls[i].name == name && ++made[calls[i].thread] == k)
      return static_cast<int>(i);
  return -1;
}

// A machine of the Windows build: disk 0 the source (letterless volumes), disk 1 a blank
// target, disk 2 the running system as C:.
class KillMachine {
public:
  explicit KillMachine(const e2e::SourceDisk &source) : dir_(fixture::fresh_dir("main_kill")) {
    if (!source.why.empty()) {
      why = source.why;
      skip = source.skip;
      return;
    }
    std::string mountWhy;
    if (!plat::fs::mounting_available(&mountWhy)) {
      why = mountWhy;
      skip = true;
      return;
    }
    strace_ = fixture::find_tool("strace");
    if (strace_.empty() ||
        fixture::run_tool({strace_.string(), "-qq", "-o", "/dev/null", "true"}).status != 0) {
      why = "strace is needed to stop the program at a point of its run";
      skip = true;
      return;
    }
    std::string systemWhy;
    const fs::path &system = SystemDiskImage(&systemWhy);
    if (system.empty()) {
      why = systemWhy;
      return;
    }
    for (const auto &[from, to] : {std::pair{source.image, Image(0)}, {system, Image(2)}})
      if (fixture::run_tool({"cp", "--sparse=always", from.string(), to.string()}).status != 0)
        why = "the machine's disks could not be made";
    BlankTarget();

    plat::Machine machine;
    machine.time_scale = 0;
    machine.system_disk = 2;
    machine.firmware = plat::Firmware::Uefi;
    machine.disks = {
        fixture::machine_disk(Image(0), "Source Disk", "SRC-0001", plat::BusType::Sata),
        fixture::machine_disk(Image(1), "Target Disk", "TGT-0001", plat::BusType::Sata),
        fixture::machine_disk(Image(2), "System Disk", "SYS-0001", plat::BusType::Sata)};
    machine.volumes.push_back({'C', 2, 1, {}});
    if (auto written = fixture::write_machine_folder(dir_, machine); !written.ok()) {
      why = written.error().text();
      return;
    }
    on_ = std::make_unique<fixture::OnMachine>(dir_);
    plat::registry::set_admin_override(true);
    auto key = plat::registry::Key::create(plat::registry::Root::LocalMachine, kDuploraKey);
    if (!key || !key->set_dword("Ewftempsize", 1024).ok() ||
        !key->set_string("Log_Path", (dir_ / "log").string()).ok()) {
      why = "the machine's options could not be written";
      return;
    }
    auto volumes = plat::letters::volumes();
    if (!volumes) {
      why = volumes.error().text();
      return;
    }
    for (const auto &volume : *volumes)
      if (volume.disk == 0 && volume.letter != 0)
        (void)plat::letters::remove_letter(volume.letter);
    auto program = plat::resolve_program("DuploraWin");
    if (!program) {
      why = program.error().text();
      return;
    }
    program_ = *program;
    sourceSha_ = e2e::Sha256File(Image(0));
  }
  ~KillMachine() {
    plat::fs::unmount_all();
    plat::registry::set_admin_override(std::nullopt);
    on_.reset();
  }

  std::string why;
  bool skip = false;

  fs::path Image(int n) const { return dir_ / ("disk" + std::to_string(n) + ".img"); }

  void BlankTarget() const {
    std::ofstream(Image(1), std::ios::binary | std::ios::trunc).close();
    fs::resize_file(Image(1), uint64_t{160} << 20);
  }

  // Runs "DuploraWin /COPY /S:0 /D:1" under strace, tracing `traced` on the target image;
  // with `inject` ("pwrite64:signal=SIGTERM:when=3") the signal is sent at that call. Its exit
  // code (128 + N when a signal ended it); the calls it made in *calls.
  uint32_t RunCopy(const std::string &traced, const std::string &inject, Calls *calls,
                   std::string *output) {
    const fs::path trace = dir_ / "trace.txt";
    // The program's threads are traced; the programs it starts are let go as they start, so
    // a FUSE program serving a mount the kill left does not hold strace back.
    std::vector<std::string> args = {
        "-f",           "-b", "execve",          "-qq", "-o",
        trace.string(), "-P", Image(1).string(), "-e",  "trace=" + traced};
    if (!inject.empty())
      args.insert(args.end(), {"-e", "inject=" + inject});
    args.insert(args.end(), {program_.string(), "/COPY", "/S:0", "/D:1"});
    // The leak check of a sanitized build cannot run under a tracer.
    const char *asan = std::getenv("ASAN_OPTIONS");
    const std::string asanOptions =
        std::string(asan != nullptr && *asan != 0 ? std::string(asan) + ":" : "") +
        "detect_leaks=0";
    const uint32_t code = Run(strace_.string(), args, output, {{"ASAN_OPTIONS", asanOptions}});
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) {
      if (line.find("resumed>") != std::string::npos)
        continue; // the second half of a call that another process's line interrupted
      // "<thread>  <name>(<arguments>..."
      const size_t blank = line.find(' ');
      const size_t open = line.find('(');
      if (blank == std::string::npos || open == std::string::npos || open < blank)
        continue;
      const size_t start = line.find_first_not_of(' ', blank);
      calls->push_back({line.substr(0, blank), line.substr(start, open - start)});
    }
    return code;
  }

  // Starts the program again with a command line it refuses at once (no target).
  uint32_t StartAgain(std::string *output) {
    return Run(program_.string(), {"/COPY", "/S:0"}, output);
  }

  // What the machine has mounted (mount points under its mnt/) and the loop devices attached to
  // one of its disks, one a line; "" when nothing.
  std::string LeftBehind() const {
    std::string left;
    const std::string mnt = fs::weakly_canonical(dir_ / "mnt").string() + "/";
    std::ifstream info("/proc/self/mountinfo");
    for (std::string line; std::getline(info, line);) {
      std::istringstream fields(line);
      std::string field, mountPoint;
      for (int i = 0; i < 5 && fields >> field; ++i)
        mountPoint = field;
      if (mountPoint.starts_with(mnt))
        left += "mounted: " + line + "\n";
    }
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator("/sys/block", ec)) {
      std::ifstream in(entry.path() / "loop" / "backing_file");
      std::string backing;
      std::getline(in, backing);
      for (int n = 0; n < 3; ++n)
        if (!backing.empty() && backing == fs::weakly_canonical(Image(n)).string())
          left += "attached: " + entry.path().filename().string() + " -> " + backing + "\n";
    }
    return left;
  }

  int SuccessLines() const {
    int count = 0;
    std::error_code ec;
    for (const auto &entry : fs::recursive_directory_iterator(dir_, ec)) {
      if (entry.path().extension() != ".log" ||
          entry.path().string().find("Duplora") == std::string::npos)
        continue;
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);)
        count += line.find(kSuccessLine) != std::string::npos ? 1 : 0;
    }
    return count;
  }

  std::string SourceSha() const { return e2e::Sha256File(Image(0)); }
  const std::string &OriginalSourceSha() const { return sourceSha_; }

private:
  uint32_t Run(const std::string &program, const std::vector<std::string> &args,
               std::string *output,
               const std::vector<std::pair<std::string, std::string>> &env = {}) {
    plat::ProcessOptions options;
    options.capture_output = true;
    options.merge_stderr = true;
    options.env = {{"DUPLORA_MACHINE", dir_.string()}, {"QT_QPA_PLATFORM", "offscreen"}};
    options.env.insert(options.env.end(), env.begin(), env.end());
    auto run = plat::run(program, args, options, 600000);
    if (!run.ok()) {
      ADD_FAILURE() << program << ": " << run.error().text();
      return 0xFFFFFFFF;
    }
    *output = run->output;
    return run->exit_code;
  }

  fs::path dir_;
  fs::path strace_;
  fs::path program_;
  std::unique_ptr<fixture::OnMachine> on_;
  std::string sourceSha_;
};

TEST(MainProgramKilled, NoRunLeavesMountsOrReportsSuccessAndTheSourceStaysAsItWas) {
  KillMachine m(e2e::GptSource());
  if (!m.why.empty()) {
    if (m.skip)
      GTEST_SKIP() << m.why;
    FAIL() << m.why;
  }

  // A whole run first: it succeeds, and its calls on the target place the points below.
  Calls calls;
  std::string output;
  ASSERT_EQ(m.RunCopy("openat,pwrite64", "", &calls, &output), 0u) << output;
  ASSERT_EQ(m.SuccessLines(), 1);
  ASSERT_EQ(m.LeftBehind(), "");
  const int writes = static_cast<int>(std::count_if(
      calls.begin(), calls.end(), [](const Call &c) { return c.name == "pwrite64"; }));
  ASSERT_GE(writes, 4) << "too few writes to the target to stop the copy between them";
  // The writes whose injections fire last, and the one that fires nearest the middle of all.
  std::vector<std::pair<int, int>> firing; // (index, k), in order of index
  for (int k = 1; k <= writes; ++k)
    if (const int at = FiringIndex(calls, "pwrite64", k); at >= 0)
      firing.emplace_back(at, k);
  std::sort(firing.begin(), firing.end());
  ASSERT_GE(firing.size(), 4u);
  const int middle = (firing.front().first + static_cast<int>(calls.size())) / 2;
  const auto nearest = std::min_element(firing.begin(), firing.end(), [&](auto a, auto b) {
    return std::abs(a.first - middle) < std::abs(b.first - middle);
  });

  struct Point {
    const char *name;
    std::string call;
    int when;
  };
  const std::vector<Point> points = {
      {"checks (the first opening of the target)", "openat", 1},
      {"erase (the first write)", "pwrite64", 1},
      {"mid copy", "pwrite64", nearest->second},
      {"table and boot set-up", "pwrite64", firing[firing.size() - 2].second},
      {"last write before the flush", "pwrite64", firing.back().second},
  };
  bool leftSomething = false;
  for (const char *signal : {"SIGTERM", "SIGKILL"}) {
    for (const Point &point : points) {
      SCOPED_TRACE(std::string(signal) + " at " + point.name);
      m.BlankTarget();
      const int successes = m.SuccessLines();
      Calls killedCalls;
      const uint32_t code = m.RunCopy(
          point.call, point.call + ":signal=" + signal + ":when=" + std::to_string(point.when),
          &killedCalls, &output);
      EXPECT_NE(code, 0u) << output;
      if (std::string(signal) == "SIGKILL") {
        EXPECT_EQ(code, 128u + SIGKILL) << output;
      }
      EXPECT_EQ(m.SuccessLines(), successes) << "a killed run reported success";
      EXPECT_EQ(m.SourceSha(), m.OriginalSourceSha()) << "the source changed";
      // A program that can answer the signal takes its mounts away itself; one killed outright
      // leaves them to the next start.
      if (std::string(signal) == "SIGTERM") {
        EXPECT_EQ(m.LeftBehind(), "") << "left by the cancel path";
      } else {
        leftSomething = leftSomething || !m.LeftBehind().empty();
      }

      EXPECT_EQ(m.StartAgain(&output), 1u) << output;
      EXPECT_EQ(m.LeftBehind(), "");
      EXPECT_EQ(m.SuccessLines(), successes);
    }
  }
  // Some of the points lie where the machine has a volume mounted: SIGKILL leaves it, the next
  // start takes it away.
  EXPECT_TRUE(leftSomething);
}

} // namespace
