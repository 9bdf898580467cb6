// The hot copy's reads against the cold copy's: 1 MiB reads of an idle NTFS volume through the
// snapshot library's view (ShadowBlk running a snapshot, the difference area on a second disk)
// beside the same reads of the live volume through the same device stack, and what one start
// and stop of the snapshot costs (the area's making included).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/gbench_kit.h"
#include "drivers/shadowblk/shadowblk.h"
#include "outside/zelkshadowsrv/zelkshadowsrv.h"
#include "platform/kernel_disk.h"
#include "platform/registry.h"
#include "platform/storage.h"
#include "testing/disk_image.h"
#include "testing/filter_rig.h"
#include "testing/volumes.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kVolumeDiskMiB = 256;
constexpr uint32_t kAreaMiB = 64;
constexpr const char *kService = "SYSTEM\\CurrentControlSet\\Services\\shadowblk";

std::filesystem::path g_dir;
fixture::PlacedPartition g_volume; // K: on disk 0
uint64_t g_volumeMiB = 0;

// Fills the partition's bytes with a pattern so reads meet real blocks; the quick format
// afterwards writes only its own structures.
bool Fill(const std::filesystem::path &image, const fixture::PlacedPartition &part) {
  int fd = ::open(image.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  std::vector<uint8_t> chunk(kMiB);
  bool ok = true;
  for (uint64_t at = 0; ok && at + kMiB <= part.length; at += kMiB) {
    for (size_t j = 0; j < chunk.size(); j += 512)
      chunk[j] = static_cast<uint8_t>(at / kMiB + j);
    ok = ::pwrite(fd, chunk.data(), kMiB, static_cast<off_t>(part.offset + at)) ==
         static_cast<ssize_t>(kMiB);
  }
  ::fsync(fd);
  ::close(fd);
  return ok;
}

// Disk 0: one NTFS volume K: over the whole disk; disk 1: an empty NTFS volume L: for the
// difference area; ShadowBlk listed and loaded.
bool PrepareMachine() {
  g_dir = fixture::fresh_dir("snapshot_read_bench");
  for (int disk : {0, 1}) {
    fixture::DiskImageSpec spec;
    spec.size_mib = disk == 0 ? kVolumeDiskMiB : kAreaMiB * 2;
    fixture::PartitionSpec part;
    part.size_mib = 0;
    spec.partitions = {part};
    const auto image = g_dir / ("d" + std::to_string(disk) + ".img");
    auto placed = fixture::make_disk_image(image, spec);
    if (!placed)
      return false;
    if (disk == 0 && !Fill(image, (*placed)[0]))
      return false;
    if (!fixture::make_volume(image, 512, (*placed)[0], {}))
      return false;
    if (disk == 0)
      g_volume = (*placed)[0];
  }
  g_volumeMiB = g_volume.length / kMiB;
  std::ofstream(g_dir / "machine.json")
      << R"({"disks": [{"image": "d0.img"}, {"image": "d1.img"}], "volumes": [)"
      << R"({"letter": "K", "disk": 0, "partition": 1}, {"letter": "L", "disk": 1, )"
      << R"("partition": 1}]})";
  setenv("DUPLORA_MACHINE", g_dir.c_str(), 1);
  plat::reset_machine();
  plat::registry::set_admin_override(true);
  if (!fixture::list_disk_filter(shadowblk::kServiceName))
    return false;
  const std::string path = std::string("\\Registry\\Machine\\") + kService;
  return plat::kernel::load_filter(shadowblk::kServiceName, [&](plat::kernel::DriverObject &d) {
           return shadowblk::DriverEntry(d, path);
         }) == plat::kernel::kStatusSuccess;
}

// The cold copy's read: the live volume through the disk's stack, no snapshot running.
void BM_LiveRead(benchmark::State &state) {
  benchkit::ReadDiskSequentially(state, 0, g_volume.offset, g_volumeMiB);
}

// The hot copy's read: the same bytes through the snapshot's view, in pieces of the argument's
// bytes.
void BM_SnapshotViewRead(benchmark::State &state) {
  const uint64_t piece = static_cast<uint64_t>(state.range(0));
  auto disk = plat::storage::Disk::open(0);
  if (!disk || !CreateVSSVolume("\\\\.\\K:") || !StartVSSService(kAreaMiB)) {
    state.SkipWithError("the snapshot did not start");
    return;
  }
  std::vector<uint8_t> buffer(piece);
  const uint64_t pieces = g_volume.length / piece;
  uint64_t block = 0;
  for (auto _ : state) {
    uint32_t read = 0;
    if (!ReadVSSDiskSector(&*disk, g_volume.offset + (block++ % pieces) * piece, piece,
                           buffer.data(), uint32_t(piece), &read)) {
      state.SkipWithError("view read failed");
      break;
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  StopVSSService();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * piece));
}

// What a hot copy pays once: the start (the area made and described to the filter) and the stop.
void BM_SnapshotStartStop(benchmark::State &state) {
  for (auto _ : state) {
    if (!CreateVSSVolume("\\\\.\\K:") || !StartVSSService(kAreaMiB) || !StopVSSService()) {
      state.SkipWithError("the snapshot did not start");
      break;
    }
  }
}

BENCHMARK(BM_LiveRead);
BENCHMARK(BM_SnapshotViewRead)->Arg(kMiB)->Arg(4096);
BENCHMARK(BM_SnapshotStartStop)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char **argv) {
  const int code = benchkit::RunBenchmarks(
      argc, argv, PrepareMachine,
      "cannot prepare the benchmark machine (mkntfs, a file-level mount)",
      [](const benchkit::RatioReporter &reporter) {
        reporter.PrintRatio("1 MiB reads of an idle volume: the snapshot's view takes ",
                            "BM_SnapshotViewRead/1048576", "BM_LiveRead",
                            " times as long as the live volume");
      });
  plat::kernel::unload_filter(shadowblk::kServiceName);
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  return code;
}
