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
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "duplora/app/main/tests/main_test_machine.h"
#include "duplora/copyrun/e2e_tests/e2e_rig.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "testing/disk_image.h"
#include "testing/stopped_run.h"

namespace {

namespace fs = std::filesystem;

constexpr const char *kSuccessLine = "コピーに成功しました。";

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
  explicit KillMachine(const e2e::SourceDisk &source) {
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
    if (!fixture::can_stop_at_call(&why)) {
      skip = true;
      return;
    }
    machine_.emplace(maintest::MachineSpec::Of("main_kill", source));
    why = machine_->why;
    skip = machine_->skip;
    if (!why.empty())
      return;
    auto program = plat::resolve_program("DuploraWin");
    if (!program) {
      why = program.error().text();
      return;
    }
    program_ = *program;
  }

  std::string why;
  bool skip = false;

  fs::path Image(int n) const { return machine_->Image(n); }

  void BlankTarget() const { machine_->BlankTarget(); }

  // Runs "DuploraWin /COPY /S:0 /D:1" under strace, tracing `traced` on the target image;
  // with `inject` ("pwrite64:signal=SIGTERM:when=3") the signal is sent at that call. Its exit
  // code (128 + N when a signal ended it); the calls it made in *calls.
  uint32_t RunCopy(const std::string &traced, const std::string &inject, Calls *calls,
                   std::string *output) {
    const fs::path trace = machine_->dir() / "trace.txt";
    const fixture::TracedRun run = fixture::traced_run(
        Image(1), traced, inject, trace, program_.string(), {"/COPY", "/S:0", "/D:1"});
    const uint32_t code = machine_->Run(run.program, run.args, output, run.env, true);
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
    return machine_->Run(program_.string(), {"/COPY", "/S:0"}, output, {}, true);
  }

  // What the machine has mounted and the loop devices attached to one of its disks.
  std::string LeftBehind() const {
    return fixture::left_behind(machine_->dir(), {Image(0), Image(1), Image(2)});
  }

  int SuccessLines() const {
    const std::string log = machine_->Log();
    int count = 0;
    for (size_t at = log.find(kSuccessLine); at != std::string::npos;
         at = log.find(kSuccessLine, at + 1))
      ++count;
    return count;
  }

  std::string SourceSha() const { return machine_->SourceSha(); }
  const std::string &OriginalSourceSha() const { return machine_->OriginalSourceSha(); }

private:
  std::optional<maintest::TestMachine> machine_;
  fs::path program_;
};

TEST(MainProgramKilled, NoRunLeavesMountsOrReportsSuccessAndTheSourceStaysAsItWas) {
  KillMachine m(e2e::GptSource());
  E2E_NEED(m);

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
