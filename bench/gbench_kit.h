// What the Google Benchmark programs share: sequential 1 MiB reads of a stretch of a disk, a
// reporter that prints as the console reporter does and keeps each benchmark's adjusted real
// time per iteration (so that the ratio of two of them can be printed at the end), and the main
// that prepares, runs and reports.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/storage.h"

namespace benchkit {

// Reads disk `disk` in 1 MiB pieces from byte `first` on, going round the `mib` MiB from there,
// one piece an iteration.
inline void ReadDiskSequentially(benchmark::State &state, int disk, uint64_t first, uint64_t mib) {
  constexpr uint64_t kPiece = 1024 * 1024;
  auto opened = plat::storage::Disk::open(disk);
  if (!opened) {
    state.SkipWithError(opened.error().text().c_str());
    return;
  }
  std::vector<uint8_t> buffer(kPiece);
  uint64_t block = 0;
  for (auto _ : state) {
    if (!opened->read(first + (block++ % mib) * kPiece, buffer)) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPiece));
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs)
      if (run.run_type == Run::RT_Iteration && !run.error_occurred)
        seconds_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }

  // The time of `name` over the time of `reference`; nothing when either did not run or the
  // reference took no time.
  std::optional<double> Ratio(const std::string &name, const std::string &reference) const {
    auto a = seconds_.find(name), b = seconds_.find(reference);
    if (a == seconds_.end() || b == seconds_.end() || b->second <= 0)
      return std::nullopt;
    return a->second / b->second;
  }

  // Prints one line, `before` the ratio and `after` it, when there is a ratio.
  void PrintRatio(const char *before, const std::string &name, const std::string &reference,
                  const char *after) const {
    if (auto ratio = Ratio(name, reference))
      std::printf("%s%.3f%s\n", before, *ratio, after);
  }

private:
  std::map<std::string, double> seconds_;
};

// Parses the command line, runs `prepare()` (false: `unprepared` is printed and the answer is
// 1), runs the benchmarks the command line picks and hands the reporter to `report` for the
// ratios. The exit code.
template <typename Prepare, typename Report>
int RunBenchmarks(int argc, char **argv, Prepare prepare, const char *unprepared, Report report) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  if (!prepare()) {
    std::fprintf(stderr, "%s\n", unprepared);
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  report(reporter);
  benchmark::Shutdown();
  return 0;
}

} // namespace benchkit
