// Sequential 1 MiB disk transfers through plat::storage against plain pread/pwrite.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/gbench_kit.h"
#include "platform/storage.h"
#include "testing/disk_image.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
// Both the image's length and the wrap point of the loops: block 255 is the last MiB, and block
// 256 goes back to offset 0, so a transfer does not run past the end of the image.
constexpr uint64_t kImageMiB = 256;

// Set by prepare_machine before the benchmarks run. The plain benchmarks open this path
// themselves, while the storage ones reach the same file as disk 0.
std::filesystem::path g_image;

// A 256 MiB image, created sparse and then filled so reads meet real blocks, as the only
// disk of a machine folder.
bool prepare_machine() {
  std::filesystem::path dir = fixture::fresh_dir("storage_bench");
  g_image = dir / "disk0.img";
  int fd = ::open(g_image.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(kImageMiB * kMiB)) != 0)
    return false;
  std::vector<uint8_t> chunk(kMiB);
  for (uint64_t i = 0; i < kImageMiB; ++i) {
    // Since j is a multiple of 4096, the low byte of i + j is just i: in MiB 5 each 4096-byte step
    // starts with 5. Writing the whole chunk, zeros included, is what gives the sparse file its
    // blocks.
    for (size_t j = 0; j < chunk.size(); j += 4096)
      chunk[j] = static_cast<uint8_t>(i + j);
    if (::pwrite(fd, chunk.data(), chunk.size(), static_cast<off_t>(i * kMiB)) !=
        static_cast<ssize_t>(chunk.size()))
      return false;
  }
  ::fsync(fd);
  ::close(fd);
  std::ofstream(dir / "machine.json") << R"({"disks": [{"image": "disk0.img"}]})";
  // The folder and its machine.json must be in place before the reset, as the disk count below is
  // taken from the machine then in force.
  setenv("DUPLORA_MACHINE", dir.c_str(), 1);
  plat::reset_machine();
  return plat::storage::disk_count() == 1;
}

void BM_StorageRead(benchmark::State &state) {
  benchkit::ReadDiskSequentially(state, 0, 0, kImageMiB);
}

void BM_PlainPread(benchmark::State &state) {
  int fd = ::open(g_image.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<uint8_t> buffer(kMiB);
  uint64_t block = 0;
  for (auto _ : state) {
    // A short read counts as a failure too, since the byte count below assumes a full MiB per
    // iteration. A failed open also ends here, as pread on descriptor -1 returns -1.
    if (::pread(fd, buffer.data(), kMiB, static_cast<off_t>((block++ % kImageMiB) * kMiB)) !=
        static_cast<ssize_t>(kMiB)) {
      state.SkipWithError("pread failed");
      break;
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}

void BM_StorageWrite(benchmark::State &state) {
  plat::storage::OpenOptions options;
  options.write = true;
  auto disk = plat::storage::Disk::open(0, options);
  if (!disk) {
    state.SkipWithError(disk.error().text().c_str());
    return;
  }
  std::vector<uint8_t> buffer(kMiB, 0x5A);
  uint64_t block = 0;
  for (auto _ : state) {
    if (!disk->write((block++ % kImageMiB) * kMiB, buffer)) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}

void BM_PlainPwrite(benchmark::State &state) {
  int fd = ::open(g_image.c_str(), O_RDWR | O_CLOEXEC);
  std::vector<uint8_t> buffer(kMiB, 0x5A);
  uint64_t block = 0;
  for (auto _ : state) {
    // These writes go over blocks already filled, and no fsync follows, so the figure leaves out
    // the time to reach the disk.
    if (::pwrite(fd, buffer.data(), kMiB, static_cast<off_t>((block++ % kImageMiB) * kMiB)) !=
        static_cast<ssize_t>(kMiB)) {
      state.SkipWithError("pwrite failed");
      break;
    }
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}

BENCHMARK(BM_StorageRead);
BENCHMARK(BM_PlainPread);
BENCHMARK(BM_StorageWrite);
BENCHMARK(BM_PlainPwrite);

} // namespace

int main(int argc, char **argv) {
  const int code = benchkit::RunBenchmarks(
      argc, argv, prepare_machine, "cannot prepare the benchmark disk image",
      [](const benchkit::RatioReporter &reporter) {
        // The names must match the registered functions exactly; without arguments they carry no
        // suffix.
        reporter.PrintRatio("sequential 1 MiB reads: plat::storage takes ", "BM_StorageRead",
                            "BM_PlainPread", " times as long as plain calls");
        reporter.PrintRatio("sequential 1 MiB writes: plat::storage takes ", "BM_StorageWrite",
                            "BM_PlainPwrite", " times as long as plain calls");
      });
  // The error_code overload does not throw when the image was never made, so the benchmarks' exit
  // code is still returned.
  std::error_code ec;
  std::filesystem::remove(g_image, ec);
  return code;
}
