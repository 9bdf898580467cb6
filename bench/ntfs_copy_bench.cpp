// The NTFS used-cluster copy of the copy engine against partclone.ntfs -b and a whole-image dd
// on one NTFS image: alternated runs with a cold page cache, medians, ratios and peak memory.
//
// Every contender runs as a child process of its own, so its wall time and its peak resident
// memory (wait4's ru_maxrss) are taken the same way. A run ends when the target is durable: the
// time includes an fsync of the target after the child exits (the copy flushes by itself, so
// that fsync finds nothing left to write for it).
//
//   bench_ntfs_copy_bench [--image-mib N] [--fill-mib N] [--runs N] [--dir PATH]
//                         [--compare-write-through] [--no-dd] [--floors] [--settle SECONDS]
//
// The image (N MiB with --fill-mib MiB of incompressible files of mixed sizes: mkntfs on a sparse
// file, folders through ntfs-3g, files through ntfscp) is kept in --dir and reused while its
// parameters stay the same. --compare-write-through adds the copy onto a target opened
// write-through (every write waiting for the disk), --no-dd leaves the dd floor out, --floors adds
// the two floors of any used-cluster copy on this disk: reading the used clusters alone (cold,
// nothing written) and writing as many bytes to their places alone (from memory, then one flush),
// --settle sets the pause before each run (2 s). bench/run installs partclone and runs this
// program.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_rounds.h"
#include "duplora/base/log.h"
#include "duplora/copyengine/used_cluster_copy.h"
#include "duplora/diskmodel/sector_io.h"
#include "duplora/diskmodel/volume_adapter.h"
#include "duplora/diskmodel/write_io.h"
#include "libs/volumelib/volume_entries.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/storage.h"
#include "testing/disk_image.h"
#include "testing/volumes.h"

namespace fs = std::filesystem;

using namespace benchkit;

namespace {

// Bumped whenever the image's content recipe changes, so an old image is not reused.
constexpr int kImageRecipe = 2;

struct Options {
  uint64_t imageMib = 4096;
  uint64_t fillMib = 1620; // about 1.7 GB
  int runs = 5;
  fs::path dir;
  bool compareWriteThrough = false;
  bool skipDd = false;
  bool floors = false;
  uint64_t settleSeconds = 2;
};

// One contender: a name and the program line that copies disk0.img onto disk1.img.
struct Contender {
  std::string name;
  std::vector<std::string> argv;
};

fs::path MachineDir(const Options &o) { return o.dir / "machine"; }
fs::path SourceImage(const Options &o) { return MachineDir(o) / "disk0.img"; }
fs::path TargetImage(const Options &o) { return MachineDir(o) / "disk1.img"; }

struct ImageFile {
  std::string path; // in the volume, with '/'
  uint64_t size;
};

constexpr int kImageFolders = 16;

// Files of mixed sizes up to `fillBytes` in all: most small (1-256 KiB), some of a few MiB
// (256 KiB-16 MiB), a few large (16-256 MiB, never more than an eighth of the fill), spread over
// sixteen folders. Sizes are log-uniform within each class.
std::vector<ImageFile> ImageFiles(uint64_t fillBytes) {
  std::vector<ImageFile> files;
  uint64_t state = 0x5EEDull, total = 0;
  const double largeTop =
      std::max<double>(32.0 * kMiB, std::min<double>(256.0 * kMiB, fillBytes / 8.0));
  for (uint32_t n = 0; total < fillBytes; ++n) {
    const uint64_t pick = NextRandom(state) % 10;
    double low = 1024, high = 256 * 1024;
    if (pick >= 6 && pick < 9) {
      low = 256 * 1024;
      high = 16.0 * kMiB;
    } else if (pick == 9) {
      low = 16.0 * kMiB;
      high = largeTop;
    }
    const double u = static_cast<double>(NextRandom(state) >> 11) / 9007199254740992.0;
    uint64_t size = static_cast<uint64_t>(low * std::pow(high / low, u));
    size = std::min(size, fillBytes - total);
    char path[64];
    std::snprintf(path, sizeof path, "/dir%02u/file%05u.bin", n % kImageFolders, n);
    files.push_back({path, size});
    total += size;
  }
  return files;
}

// A host file of `size` bytes of full-entropy pseudo-random data (all eight bits of every
// byte), which no compressor can make smaller.
bool WriteRandomFile(const fs::path &file, uint64_t size, uint64_t seed) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  std::vector<uint64_t> chunk(kMiB / 8);
  uint64_t state = seed * 0xD1B54A32D192ED03ull;
  for (uint64_t done = 0; done < size;) {
    for (uint64_t &word : chunk)
      word = NextRandom(state);
    const uint64_t n = std::min<uint64_t>(kMiB, size - done);
    out.write(reinterpret_cast<const char *>(chunk.data()), static_cast<std::streamsize>(n));
    done += n;
  }
  out.close();
  return static_cast<bool>(out);
}

std::string ImageStamp(const Options &o) {
  return "recipe " + std::to_string(kImageRecipe) + " image_mib " + std::to_string(o.imageMib) +
         " fill_mib " + std::to_string(o.fillMib) + "\n";
}

// Builds the source image unless the one in the folder was made with the same parameters.
bool PrepareSource(const Options &o) {
  const fs::path stamp = o.dir / "source.stamp";
  std::error_code ec;
  fs::create_directories(MachineDir(o), ec);
  if (fs::exists(SourceImage(o)) && ReadText(stamp) == ImageStamp(o)) {
    std::printf("reusing the source image %s\n", SourceImage(o).c_str());
    return true;
  }
  fs::remove(stamp, ec);
  const auto files = ImageFiles(o.fillMib * kMiB);
  std::printf("building a %llu MiB NTFS image with %zu files (%llu MiB) ...\n",
              static_cast<unsigned long long>(o.imageMib), files.size(),
              static_cast<unsigned long long>(o.fillMib));
  std::fflush(stdout);
  // mkntfs and the folders through ntfs-3g; then each file through ntfscp, staged one at a time.
  fixture::VolumeContent content;
  content.kind = fixture::FsKind::Ntfs;
  content.label = "BENCH";
  for (int i = 0; i < kImageFolders; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "dir%02d", i);
    content.entries.push_back(fixture::folder_entry(name));
  }
  auto st = fixture::make_volume_file(SourceImage(o), o.imageMib * kMiB, 512, 0, content);
  if (!st) {
    std::fprintf(stderr, "cannot build the image: %s\n", st.error().text().c_str());
    return false;
  }
  const fs::path stage = o.dir / "stage.bin";
  for (size_t i = 0; i < files.size(); ++i) {
    if (!WriteRandomFile(stage, files[i].size, i + 1)) {
      std::fprintf(stderr, "cannot write %s\n", stage.c_str());
      return false;
    }
    auto run = fixture::run_tool(
        {"ntfscp", "-f", "-q", SourceImage(o).string(), stage.string(), files[i].path});
    if (run.status != 0) {
      std::fprintf(stderr, "ntfscp %s failed: %s\n", files[i].path.c_str(), run.output.c_str());
      return false;
    }
  }
  fs::remove(stage, ec);
  std::ofstream(stamp) << ImageStamp(o);
  std::ofstream(MachineDir(o) / "machine.json")
      << R"({"disks": [{"image": "disk0.img"}, {"image": "disk1.img"}]})";
  return true;
}

// Starts every child, forked before the image is built.
Launcher g_Launcher;

// One timed run: page cache dropped (where allowed), the child, then the target made durable.
bool TimedRun(const Options &o, const Contender &c, bool dropCaches, Sample *sample) {
  return TimedCopyRun(g_Launcher, c.name, c.argv, o.dir / (c.name + ".log"), SourceImage(o),
                      TargetImage(o), dropCaches, o.settleSeconds, sample);
}

// Whether the first `bytes` of two files are equal.
bool SameBytes(const fs::path &a, const fs::path &b, uint64_t bytes) {
  return fixture::run_tool({"cmp", "-s", "-n", std::to_string(bytes), a.string(), b.string()})
             .status == 0;
}

int CountCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    return CPU_COUNT(&set);
  return static_cast<int>(std::thread::hardware_concurrency());
}

// The child side: one copy of disk 0 onto disk 1 of the machine folder, opened as the copy run
// opens its disks, and the run's final flush of the target. With `writeThrough` the target is
// opened write-through instead, as the Windows PE build opens disks otherwise.
int CopyOnce(const fs::path &machine, bool writeThrough) {
  setenv("DUPLORA_MACHINE", machine.c_str(), 1);
  plat::reset_machine();
  g_LogFolder = machine.parent_path().string();
  DiskHandle source = OpenPhysicalDrive(0);
  DiskHandle target = writeThrough ? OpenPhysicalDrive(1) : OpenPhysicalDriveCached(1);
  if (writeThrough && target != nullptr && (fcntl(target->fd(), F_GETFL) & O_DSYNC) == 0) {
    std::fprintf(stderr, "this build does not open disks write-through\n");
    return 2;
  }
  if (source == nullptr || target == nullptr) {
    std::fprintf(stderr, "cannot open the machine's disks\n");
    return 2;
  }
  int result = CopyNtfsUsedClusters(source, 0, target, 0, source->sector_count());
  if (result == 1 && !target->flush())
    result = 0;
  ClosePhysicalDrive(source);
  ClosePhysicalDrive(target);
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0)
      std::printf("copy answered %d, %s\n", result, line.c_str());
  return result == 1 ? 0 : 1;
}

// The child side of a floor: the runs of used clusters of disk 0 (as the copy takes them, at most
// kCopyRunUnits units each), either read alone into one buffer ("read") or written alone from
// memory to the same places of disk 1 and flushed once ("write").
int FloorOnce(const fs::path &machine, const std::string &kind) {
  setenv("DUPLORA_MACHINE", machine.c_str(), 1);
  plat::reset_machine();
  g_LogFolder = machine.parent_path().string();
  DiskHandle source = OpenPhysicalDrive(0);
  if (source == nullptr)
    return 2;
  uint64_t bytes = 0, clusters = 0, spc = 0, missing = 0;
  uint8_t *bitmap = nullptr;
  {
    MainContextScope context;
    bitmap = ntfs_get_union_bitmap(source, 0, &bytes, &clusters, &spc, &missing);
  }
  if (bitmap == nullptr || spc == 0)
    return 2;
  std::vector<uint8_t> buffer(kCopyRunUnits * 512ull);
  uint64_t state = 0xF100Bull;
  for (size_t i = 0; i + 8 <= buffer.size(); i += 8) {
    const uint64_t v = NextRandom(state);
    std::memcpy(&buffer[i], &v, 8);
  }
  const int fd = kind == "write" ? ::open((machine / "disk1.img").c_str(), O_WRONLY | O_CLOEXEC)
                                 : ::open((machine / "disk0.img").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return 2;
  const uint64_t count = std::min(clusters, bytes * 8);
  auto used = [&](uint64_t c) { return (bitmap[c / 8] >> (c % 8)) & 1; };
  bool ok = true;
  uint64_t moved = 0;
  for (uint64_t c = 0; c < count && ok;) {
    if (!used(c)) {
      ++c;
      continue;
    }
    const uint64_t first = c;
    uint64_t units = 0;
    while (c < count && used(c) && units < kCopyRunUnits) {
      units += spc;
      ++c;
    }
    const off_t at = static_cast<off_t>(first * spc * 512);
    const size_t n = static_cast<size_t>(units * 512);
    ok = (kind == "write" ? ::pwrite(fd, buffer.data(), n, at)
                          : ::pread(fd, buffer.data(), n, at)) == static_cast<ssize_t>(n);
    moved += n;
  }
  if (ok && kind == "write")
    ok = ::fsync(fd) == 0;
  ::close(fd);
  ntfs_free(bitmap);
  ClosePhysicalDrive(source);
  std::printf("%s floor: %llu bytes, %s\n", kind.c_str(), static_cast<unsigned long long>(moved),
              ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}

bool ParseOptions(int argc, char **argv, Options *o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](uint64_t *out) {
      if (i + 1 >= argc)
        return false;
      char *end = nullptr;
      *out = std::strtoull(argv[++i], &end, 10);
      return end != nullptr && *end == '\0';
    };
    uint64_t runs = 0;
    if (a == "--image-mib" && value(&o->imageMib)) {
    } else if (a == "--fill-mib" && value(&o->fillMib)) {
    } else if (a == "--runs" && value(&runs)) {
      o->runs = static_cast<int>(runs);
    } else if (a == "--dir" && i + 1 < argc) {
      o->dir = argv[++i];
    } else if (a == "--compare-write-through") {
      o->compareWriteThrough = true;
    } else if (a == "--no-dd") {
      o->skipDd = true;
    } else if (a == "--floors") {
      o->floors = true;
    } else if (a == "--settle" && value(&o->settleSeconds)) {
    } else {
      return false;
    }
  }
  return o->imageMib >= 64 && o->fillMib > 0 && o->fillMib * 10 <= o->imageMib * 8 && o->runs >= 1;
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 4 && std::strcmp(argv[1], "--copy-once") == 0)
    return CopyOnce(argv[2], std::strcmp(argv[3], "write-through") == 0);
  if (argc == 4 && std::strcmp(argv[1], "--floor-once") == 0)
    return FloorOnce(argv[2], argv[3]);
  if (!g_Launcher.Start()) {
    std::perror("cannot start the launcher");
    return 1;
  }

  Options o;
  o.dir = plat::program_path().parent_path().parent_path() / "ntfs_copy_bench";
  if (!ParseOptions(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: %s [--image-mib N>=64] [--fill-mib N<=80%% of the image] [--runs N] "
                 "[--dir PATH] [--compare-write-through] [--no-dd] [--floors] [--settle SECONDS]\n",
                 argv[0]);
    return 2;
  }
  if (!fixture::have_tool("partclone.ntfs")) {
    std::fprintf(stderr, "partclone.ntfs is missing (bench/run installs Debian's partclone)\n");
    return 1;
  }
  if (!PrepareSource(o))
    return 1;
  const fs::path self = plat::program_path();
  const uint64_t bytes = fs::file_size(SourceImage(o));
  const std::string src = SourceImage(o).string(), dst = TargetImage(o).string();
  std::vector<Contender> contenders = {
      {"duplora", {self.string(), "--copy-once", MachineDir(o).string(), "cached"}},
      // Quiet and with no progress interval: its progress thread otherwise sleeps up to two
      // seconds before the program can end, which is not copying time.
      {"partclone",
       {"partclone.ntfs", "-b", "-q", "-f", "0", "-s", src, "-O", dst, "-L",
        (o.dir / "partclone.trace").string()}},
      {"dd", {"dd", "if=" + src, "of=" + dst, "bs=4M", "conv=notrunc", "status=none"}},
  };
  if (o.skipDd)
    contenders.pop_back();
  if (o.compareWriteThrough)
    contenders.push_back({"duplora-writethru",
                          {self.string(), "--copy-once", MachineDir(o).string(), "write-through"}});
  if (o.floors) {
    contenders.push_back(
        {"read-used-only", {self.string(), "--floor-once", MachineDir(o).string(), "read"}});
    contenders.push_back(
        {"write-used-only", {self.string(), "--floor-once", MachineDir(o).string(), "write"}});
  }
  for (const auto &c : contenders) {
    std::error_code ec;
    fs::remove(o.dir / (c.name + ".log"), ec);
  }

  // The copies must do the same work: ours and partclone's, each onto an empty target, equal
  // the source byte for byte (the image's free clusters are zeros). partclone leaves out the
  // volume's last sector (the backup boot sector, outside every cluster), which ours copies.
  for (size_t i = 0; i < 2; ++i) {
    Sample ignored;
    if (!CreateSparse(TargetImage(o), bytes) || !TimedRun(o, contenders[i], false, &ignored))
      return 1;
    const uint64_t compared = i == 0 ? bytes : bytes - 512;
    if (!SameBytes(SourceImage(o), TargetImage(o), compared)) {
      std::fprintf(stderr, "%s did not copy the volume exactly\n", contenders[i].name.c_str());
      return 1;
    }
    std::printf("checked: %s's copy equals the source%s\n", contenders[i].name.c_str(),
                i == 0 ? "" : " (all but the last sector, which it leaves out)");
  }
  // From here on every block of the target exists, as on a disk.
  Sample ignored;
  const Contender allocate{
      "allocate", {"dd", "if=" + src, "of=" + dst, "bs=4M", "conv=notrunc", "status=none"}};
  if (!TimedRun(o, allocate, false, &ignored))
    return 1;

  // What a child that does nothing shows as its peak: the floor of every peak below.
  long floorKib = 0;
  {
    int status = 0;
    rusage usage{};
    if (g_Launcher.Run({"true"}, o.dir / "true.log", &status, &usage))
      floorKib = usage.ru_maxrss;
  }

  const bool dropped = DropPageCache({SourceImage(o), TargetImage(o)});
  // Other work on the machine shares its disk and cores: the load goes with the figures.
  PrintLoadAverage("start");
  std::vector<std::string> names;
  for (const auto &c : contenders)
    names.push_back(c.name);
  RoundTable table;
  if (!RunRounds(o.runs, names, table,
                 [&](size_t k, int, Sample *s) { return TimedRun(o, contenders[k], dropped, s); }))
    return 1;

  PrintLoadAverage("end");
  const double ringMib = CWriteIO::kMaxBuffers * kCopyRunUnits * 512.0 / kMiB;
  std::printf("\nNTFS used-cluster copy, %llu MiB image, %llu MiB of files, %d alternated runs, "
              "%d cores, page cache %s before each run\n",
              static_cast<unsigned long long>(o.imageMib),
              static_cast<unsigned long long>(o.fillMib), o.runs, CountCores(),
              dropped ? "dropped" : "NOT dropped (not permitted; the images' pages advised out)");
  table.Print(names, {"partclone"});
  const double ratio = table.RatioOfMedians("duplora", "partclone");
  const double budget = 64.0 + ringMib;
  const double peak = table.PeakMib("duplora");
  std::printf("duplora / partclone: %.3f (ratio of medians), %.3f (median of round ratios); "
              "target <= 0.67: %s\n",
              ratio, table.MedianOfRoundRatios("duplora", "partclone"),
              ratio <= 0.67 ? "met" : "NOT met");
  std::printf("a child that does nothing shows a peak of %.1f MiB\n", floorKib / 1024.0);
  std::printf("duplora peak memory: %.1f MiB; budget 64 MiB + the writer's ring (%.0f MiB) = "
              "%.0f MiB: %s\n",
              peak, ringMib, budget, peak <= budget ? "met" : "NOT met");
  return 0;
}
