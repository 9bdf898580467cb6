// The NTFS resize copy of the copy engine into a target 10% larger and one 30% smaller than the
// source, and the volume library's packed copy into the smaller one, against the plain
// used-cluster copy of the same image and partclone.ntfs -b (where it is installed): alternated
// runs, medians, ratios to the used-cluster copy and to partclone, peak memory.
//
// Every run is a child process of its own (this program again), started by a small launcher
// forked before the image is built, so wall time and peak resident memory (wait4's ru_maxrss)
// are taken the same way for each and the peak is the child's own. Each copy writes its target
// through the system's cache and flushes it once, as the copy run does; the time also includes an
// fsync of the target after the child exits. The page cache is dropped before each run where the
// system allows it, else the images' pages are advised out.
//
//   bench_ntfs_resize_copy_bench [--image PATH] [--image-mib N] [--fill-mib N] [--runs N]
//                                [--dir PATH]
//
// --image takes an NTFS volume file (a bare volume, as the used-cluster benchmark keeps it;
// bench/run passes that one); without it a volume of --image-mib MiB with --fill-mib MiB of files
// of mixed sizes is made with mkntfs and ntfs-3g in --dir and reused while its parameters stay
// the same.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_rounds.h"
#include "duplora/base/log.h"
#include "duplora/copyengine/exclude_config.h"
#include "duplora/copyengine/ntfs_resize_copy.h"
#include "duplora/copyengine/used_cluster_copy.h"
#include "duplora/diskmodel/sector_io.h"
#include "duplora/diskmodel/volume_adapter.h"
#include "libs/volumelib/ntfs_resize.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/storage.h"
#include "testing/disk_image.h"
#include "testing/volumes.h"

namespace fs = std::filesystem;

using namespace benchkit;

namespace {

struct Options {
  fs::path image;
  uint64_t imageMib = 4096;
  uint64_t fillMib = 1620;
  int runs = 5;
  fs::path dir;
};

// What one run does; the child runs it on the machine folder's disk 0 (the
// source volume) and disk 1 (the target, `percent` of the source's size).
struct Contender {
  std::string name;
  std::string kind; // "used", "resize", "volumelib", "partclone"
  int percent = 100;
};

fs::path MachineDir(const Options &o) { return o.dir / "machine"; }
fs::path SourceLink(const Options &o) { return MachineDir(o) / "disk0.img"; }
fs::path TargetImage(const Options &o) { return MachineDir(o) / "disk1.img"; }

// Files of mixed sizes (mostly 1-256 KiB, some up to 16 MiB, a few up to 128
// MiB) over sixteen folders, up to `fillBytes` in all.
std::vector<fixture::TreeEntry> ImageFiles(uint64_t fillBytes) {
  std::vector<fixture::TreeEntry> entries;
  uint64_t state = 0xB0A7ull, total = 0;
  for (uint32_t n = 0; total < fillBytes; ++n) {
    const uint64_t pick = NextRandom(state) % 10;
    const uint64_t top = pick < 6 ? 256 * 1024 : pick < 9 ? 16 * kMiB : 128 * kMiB;
    uint64_t size = 1024 + NextRandom(state) % top;
    size = std::min(size, fillBytes - total);
    char path[64];
    std::snprintf(path, sizeof path, "dir%02u/file%05u.bin", n % 16, n);
    entries.push_back(fixture::sized_file(path, size, n + 1));
    total += size;
  }
  return entries;
}

bool PrepareSource(Options &o) {
  std::error_code ec;
  fs::create_directories(MachineDir(o), ec);
  if (o.image.empty()) {
    o.image = o.dir / "source.ntfs";
    const fs::path stamp = o.dir / "source.stamp";
    const std::string want =
        "image_mib " + std::to_string(o.imageMib) + " fill_mib " + std::to_string(o.fillMib);
    if (!fs::exists(o.image) || ReadText(stamp) != want) {
      fs::remove(stamp, ec);
      std::printf("building a %llu MiB NTFS image with %llu MiB of files ...\n",
                  static_cast<unsigned long long>(o.imageMib),
                  static_cast<unsigned long long>(o.fillMib));
      std::fflush(stdout);
      fixture::VolumeContent content;
      content.kind = fixture::FsKind::Ntfs;
      content.label = "RESIZEBENCH";
      content.entries = ImageFiles(o.fillMib * kMiB);
      if (auto st = fixture::make_volume_file(o.image, o.imageMib * kMiB, 512, 0, content); !st) {
        std::fprintf(stderr, "cannot build the image: %s\n", st.error().text().c_str());
        return false;
      }
      std::ofstream(stamp) << want;
    }
  }
  // The machine takes plain image files: a hard link to the image (a copy on
  // another file system).
  fs::remove(SourceLink(o), ec);
  fs::create_hard_link(o.image, SourceLink(o), ec);
  if (ec)
    fs::copy_file(o.image, SourceLink(o), ec);
  std::ofstream(MachineDir(o) / "machine.json")
      << R"({"time_scale": 0, "disks": [{"image": "disk0.img"}, {"image": "disk1.img"}]})";
  return !ec;
}

// The child: one copy on the machine folder. Exit status 0 when the copy
// answered done.
int ChildMain(const fs::path &machine, const std::string &kind, uint64_t targetBytes) {
  setenv("DUPLORA_MACHINE", machine.c_str(), 1);
  plat::reset_machine();
  // The copy's own log, for a run that fails.
  fs::create_directories(machine / "log");
  g_LogEnabled = 1;
  g_LogLevel = 2;
  g_LogFolder = (machine / "log").string();
  // As the copy run opens its disks: the target through the system's cache, flushed once.
  DiskHandle source = OpenPhysicalDrive(0), target = OpenPhysicalDriveCached(1);
  if (source == nullptr || target == nullptr)
    return 2;
  const uint64_t sourceSectors = source->sector_count();
  int result = 0;
  if (kind == "used") {
    result = CopyNtfsUsedClusters(source, 0, target, 0, sourceSectors);
  } else if (kind == "resize") {
    LogicDRIVE s{}, t{};
    s.DiskHandleRef = reinterpret_cast<uintptr_t>(source);
    s.DiskByte = 0x80;
    s.SectorCount = sourceSectors;
    t.DiskHandleRef = reinterpret_cast<uintptr_t>(target);
    t.DiskByte = 0x81;
    t.SectorCount = targetBytes / 512;
    GetExcludeConfig()->ExclusionEnabled = 0;
    result = ResizeCopyNTFSWithExclusion(&s, &t);
  } else if (kind == "volumelib") {
    MainContextScope context;
    result = ntfs_resize_copy(source, 0, target, 0, targetBytes / 512);
  }
  if (result == 1 && !target->flush())
    result = 0;
  ClosePhysicalDrive(source);
  ClosePhysicalDrive(target);
  return result == 1 ? 0 : 1;
}

// Starts every child, forked before the image is built.
Launcher g_Launcher;

// One run onto a fresh sparse target of the contender's size; the time includes the target's
// flush to the disk after the child exits. False (with the status and log named) for a run
// that failed.
bool RunOnce(const Options &o, const Contender &c, uint64_t sourceBytes, int round, Sample *s) {
  const uint64_t targetBytes = sourceBytes / 512 * static_cast<uint64_t>(c.percent) / 100 * 512;
  CreateSparse(TargetImage(o), targetBytes);
  DropPageCache({o.image, TargetImage(o)});
  std::vector<std::string> argv;
  if (c.kind == "partclone") {
    // Quiet and with no progress interval, as in the used-cluster benchmark: its progress
    // thread otherwise sleeps up to two seconds before the program can end.
    argv = {"partclone.ntfs",
            "-q",
            "-b",
            "-f",
            "0",
            "-s",
            o.image.string(),
            "-O",
            TargetImage(o).string(),
            "-L",
            (o.dir / "partclone.trace").string()};
  } else {
    argv = {plat::program_path().string(), "--child", c.kind, MachineDir(o).string(),
            std::to_string(targetBytes)};
  }
  const fs::path log = MachineDir(o) / "log" / (c.kind + ".out");
  std::error_code ec;
  fs::create_directories(log.parent_path(), ec);
  int status = 0;
  rusage usage{};
  const auto begin = std::chrono::steady_clock::now();
  const bool ran = g_Launcher.Run(argv, log, &status, &usage);
  Uncache(TargetImage(o), true);
  const auto end = std::chrono::steady_clock::now();
  if (!ran || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed in round %d (status %d); its log is in %s\n", c.name.c_str(),
                 round + 1, status, (MachineDir(o) / "log").c_str());
    return false;
  }
  *s = {std::chrono::duration<double>(end - begin).count(), usage.ru_maxrss};
  return true;
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 5 && std::strcmp(argv[1], "--child") == 0)
    return ChildMain(argv[3], argv[2], std::strtoull(argv[4], nullptr, 10));
  if (!g_Launcher.Start()) {
    std::perror("cannot start the launcher");
    return 1;
  }
  Options o;
  o.dir = fs::temp_directory_path() / "duplora_ntfs_resize_bench";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--image")
      o.image = next();
    else if (a == "--image-mib")
      o.imageMib = std::stoull(next());
    else if (a == "--fill-mib")
      o.fillMib = std::stoull(next());
    else if (a == "--runs")
      o.runs = std::max(1, std::stoi(next()));
    else if (a == "--dir")
      o.dir = next();
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (!PrepareSource(o))
    return 1;
  const uint64_t sourceBytes = fs::file_size(o.image);
  std::vector<Contender> contenders = {{"used-cluster copy", "used", 100},
                                       {"resize +10%", "resize", 110},
                                       {"resize -30%", "resize", 70},
                                       {"volumelib -30%", "volumelib", 70}};
  if (fixture::have_tool("partclone.ntfs"))
    contenders.push_back({"partclone -b", "partclone", 100});
  const bool withPartclone = contenders.back().kind == "partclone";
  PrintLoadAverage("start");
  std::vector<std::string> names;
  for (const Contender &c : contenders)
    names.push_back(c.name);
  RoundTable table;
  if (!RunRounds(o.runs, names, table, [&](size_t k, int round, Sample *s) {
        return RunOnce(o, contenders[k], sourceBytes, round, s);
      }))
    return 1;
  PrintLoadAverage("end");
  std::printf("\nimage %s (%.0f MiB), %d alternated rounds\n", o.image.c_str(),
              static_cast<double>(sourceBytes) / kMiB, o.runs);
  table.Print(names, {"used-cluster copy", "partclone -b"});
  for (const char *name : {"resize +10%", "resize -30%"}) {
    const double ratio = table.RatioOfMedians(name, "used-cluster copy");
    std::printf("%s / used-cluster copy: %.3f; target <= 1.5: %s\n", name, ratio,
                ratio <= 1.5 ? "met" : "NOT met");
  }
  if (withPartclone)
    std::printf("volumelib -30%% / partclone -b: %.3f (expected about 0.8)\n",
                table.RatioOfMedians("volumelib -30%", "partclone -b"));
  return 0;
}
