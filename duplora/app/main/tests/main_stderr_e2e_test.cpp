// What a command-line copy without a screen says on stderr, read from the Windows build run as a
// child process on test machines (offscreen, time scale 0): the progress window's lines, its
// bar's text with the elapsed and remaining time, and the result; on a slow target the
// percentage rises, the time left falls and 100 % comes only after the target's flush; a copy
// that fails says why; a refused line says what was refused and copies nothing.
#include <cstdint>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "duplora/app/main/tests/main_test_machine.h"
#include "duplora/copyrun/e2e_tests/e2e_rig.h"

namespace {

using maintest::TestMachine;

constexpr const char *kPrefix = "DuploraWin: ";
constexpr const char *kBarTag = "[ドライブのコピー] ";

// The lines the program wrote after its name, in order.
std::vector<std::string> ToldLines(const std::string &output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(kPrefix, 0) == 0)
      lines.push_back(line.substr(std::string(kPrefix).size()));
  return lines;
}

uint64_t Seconds(const std::string &hms) {
  unsigned h = 0, m = 0, s = 0;
  std::sscanf(hms.c_str(), "%u:%u:%u", &h, &m, &s);
  return uint64_t{h} * 3600 + m * 60 + s;
}

// One reading of the copy bar: "42%  経過 0:02:13  残り 約 0:03:04".
struct BarReading {
  int percent = 0;
  uint64_t elapsed = 0;
  std::optional<uint64_t> left;
};

std::vector<BarReading> BarReadings(const std::vector<std::string> &lines) {
  static const std::regex bar("^([0-9]+)%  経過 ([0-9:]+)(  残り 約 ([0-9:]+))?$");
  std::vector<BarReading> readings;
  for (const std::string &line : lines) {
    if (line.rfind(kBarTag, 0) != 0)
      continue;
    std::smatch m;
    const std::string text = line.substr(std::string(kBarTag).size());
    EXPECT_TRUE(std::regex_match(text, m, bar)) << line;
    if (m.empty())
      continue;
    BarReading r;
    r.percent = std::stoi(m[1]);
    r.elapsed = Seconds(m[2]);
    if (m[4].matched)
      r.left = Seconds(m[4]);
    readings.push_back(r);
  }
  return readings;
}

std::string Joined(const std::vector<std::string> &lines) {
  std::string all;
  for (const std::string &line : lines)
    all += line + "\n";
  return all;
}

bool Has(const std::vector<std::string> &lines, const std::string &fragment) {
  for (const std::string &line : lines)
    if (line.find(fragment) != std::string::npos)
      return true;
  return false;
}

maintest::MachineSpec Spec(const std::string &name) {
  maintest::MachineSpec spec = maintest::MachineSpec::Of("main_stderr_" + name, e2e::GptSource());
  spec.targetMib = 160;
  return spec;
}

// A copy to a slow target (a second of machine time per 4 MiB written, 20 s to flush): the
// window's lines, a reading of its bar at most once a machine second, and the result. Within a
// drive the percentage never falls and the time left falls and stays near the truth; 100 %
// shows only in the last readings, once the final flush has taken its time.
TEST(MainProgramStderr, SlowCopyTellsItsProgress) {
  maintest::MachineSpec spec = Spec("slow");
  spec.targetWriteMsPerMib = 250;
  spec.targetFlushMs = 20000;
  TestMachine m(spec);
  E2E_NEED(m);
  std::string output;
  ASSERT_EQ(m.Run("DuploraWin", {"/COPY", "/S:0", "/D:1"}, &output), 0u) << output << m.Log();
  maintest::ExpectCopied(m, e2e::GptSource(), false);
  m.ExpectSourceUnchanged();

  const std::vector<std::string> told = ToldLines(output);
  ASSERT_FALSE(told.empty()) << output;
  const std::string all = Joined(told);
  EXPECT_TRUE(Has(told, "Sorvane/Duplora Version 8.1.1")) << all;
  EXPECT_TRUE(Has(told, "のコピーが完了しました。")) << all;
  EXPECT_EQ(told.back(), "コピーに成功しました。") << all;

  const std::vector<BarReading> bars = BarReadings(told);
  ASSERT_GE(bars.size(), 4u) << all;
  // The percentage starts again only for the next drive.
  size_t drives = 0, falls = 0;
  for (const std::string &line : told)
    drives += line.find("のコピーを開始します...") != std::string::npos ? 1 : 0;
  // The drives: runs of readings whose percentage never falls.
  std::vector<std::vector<BarReading>> steps(1);
  for (size_t i = 0; i < bars.size(); ++i) {
    if (i > 0) {
      // Readings are a second of machine time apart at least.
      EXPECT_GE(bars[i].elapsed, bars[i - 1].elapsed + 1) << i << "\n" << all;
      if (bars[i].percent < bars[i - 1].percent) {
        ++falls;
        steps.emplace_back();
      }
    }
    steps.back().push_back(bars[i]);
  }
  EXPECT_LE(falls + 1, drives) << all;
  // The time left of a drive falls from its first estimate to its last and is never far above
  // what the drive then still took (its end: the next drive's first reading, or the run's end).
  size_t estimates = 0;
  for (size_t k = 0; k < steps.size(); ++k) {
    const uint64_t end = k + 1 < steps.size() ? steps[k + 1].front().elapsed : bars.back().elapsed;
    std::optional<uint64_t> first, last;
    for (const BarReading &r : steps[k]) {
      if (!r.left)
        continue;
      ++estimates;
      first = first.value_or(*r.left);
      last = *r.left;
      EXPECT_LE(*r.left, 2 * (end - r.elapsed) + 5) << r.percent << "% at " << r.elapsed << "\n"
                                                    << all;
    }
    if (first) {
      EXPECT_LE(*last, *first) << k << "\n" << all;
    }
  }
  EXPECT_GE(estimates, 3u) << all;
  // 100 % only in the last readings, once the target's flush took its 20 s.
  size_t firstFull = bars.size();
  for (size_t i = 0; i < bars.size(); ++i)
    if (bars[i].percent == 100 && firstFull == bars.size())
      firstFull = i;
  ASSERT_LT(firstFull, bars.size()) << all;
  ASSERT_GT(firstFull, 0u) << all;
  for (size_t i = firstFull; i < bars.size(); ++i)
    EXPECT_EQ(bars[i].percent, 100) << all;
  EXPECT_GE(bars[firstFull].elapsed, bars[firstFull - 1].elapsed + 20) << all;
}

// A copy whose target refuses a write, started without any display: the window's last lines on
// stderr name the failure and the result says the copy was not done; the program ends with its
// failure code and the log does not end as a normal end.
TEST(MainProgramStderr, FailedCopyTellsWhy) {
  maintest::MachineSpec spec = Spec("failed");
  // A write in the target's second MiB, where the first partition's data goes, fails.
  spec.targetFaults = {{plat::Fault::Op::Write, 4096, 8191, 1117}};
  TestMachine m(spec);
  E2E_NEED(m);
  std::string output;
  // Started where there is no display at all: the windows are drawn offscreen.
  const maintest::Env noDisplay = {
      {"QT_QPA_PLATFORM", ""}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
  EXPECT_EQ(m.Run("DuploraWin", {"/COPY", "/S:0", "/D:1"}, &output, noDisplay), 1u) << output;
  m.ExpectSourceUnchanged();
  const std::vector<std::string> told = ToldLines(output);
  const std::string all = Joined(told);
  ASSERT_FALSE(told.empty()) << output;
  EXPECT_EQ(told.back(), "コピーを完了できませんでした。") << all;
  EXPECT_TRUE(Has(told, "コピーの途中でエラーが発生しました。")) << all;
  for (const BarReading &r : BarReadings(told))
    EXPECT_LT(r.percent, 100) << all;
  const std::string log = m.Log();
  EXPECT_EQ(log.find("正常に終了しました"), std::string::npos) << log;
}

// Refused lines say what was refused on stderr, show no progress and change no disk.
TEST(MainProgramStderr, RefusedCopyTellsWhy) {
  TestMachine m(Spec("refused"));
  E2E_NEED(m);
  const std::map<std::string, std::string> before = m.Digests();
  struct Case {
    std::vector<std::string> args;
    std::string said;
  } cases[] = {
      {{"/COPY", "/S:0", "/D:0"}, "同じディスク番号"},
      {{"/COPY", "/S:0", "/D:1", "/BOGUS"}, "/BOGUS"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.said);
    std::string output;
    EXPECT_EQ(m.Run("DuploraWin", c.args, &output), 1u) << output;
    const std::vector<std::string> told = ToldLines(output);
    EXPECT_TRUE(Has(told, c.said)) << output;
    EXPECT_TRUE(BarReadings(told).empty()) << output;
    EXPECT_FALSE(Has(told, "コピーに成功しました。")) << output;
  }
  EXPECT_EQ(m.Digests(), before);
}

} // namespace
