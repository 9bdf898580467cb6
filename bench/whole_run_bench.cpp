// The main program's whole run as a user starts it, on a Windows-like GPT disk (EFI system
// partition, MSR, one NTFS volume holding a few thousand files) on sample machines whose source
// volume has its drive letter as on a real machine, beside what a Linux user would run instead
// (sgdisk for the table, partclone -b for each volume, ntfsresize for the grown one): alternated
// runs with a cold page cache, medians, ratios to the peer and peak memory (wait4's ru_maxrss of
// the child and what it waited for).
//
// The cold rows are the boot-media build's copy (Duplora, the Windows PE build: a lettered NTFS
// volume is copied through its file system, used clusters only, with no protection): its start-up
// and copy wizard walked offscreen by duplora-wizard-tour --copy default (disks chosen, Finish
// pressed, the copy run under its progress window). Rows:
//   equal   the copy onto a disk of the same size
//   resize  the copy onto a disk 50 % larger, which the wizard resizes to (peer: partclone, then
//           ntfsresize)
//   big     the same data on a source of --big-gib GiB (a sparse image), onto a disk as large
//   hot     `DuploraWin /COPY` (the Windows build) of the lettered source under the snapshot
//           method (ShadowBlk and the snapshot library, the difference area on the system disk);
//           no peer does this, so its ratio is to the equal row
//   sectors `DuploraWin /COPY` of the same disk with the volume's letter taken away: a letterless
//           partition is copied sector by sector (every sector, zeros included), as the program
//           does for it by design; a reference for what the letter saves, run only with
//           --sectors (its target is written in full: a non-sparse file of the disk's size);
//           its ratio is to the equal row
// Each run ends when the target is durable: the time includes an fsync of the target after the
// child exits. With --time-scale 0 (the default) the program's own fixed waits (countdowns,
// pauses of its windows) take no time; a second pass of the equal row with the real clock (unless
// --no-waits) tells what they cost.
//
//   bench_whole_run_bench [--disk-mib N] [--files N] [--fill-mib N] [--big-gib N] [--runs N]
//                         [--dir PATH] [--time-scale X] [--no-hot] [--no-big] [--sectors]
//                         [--no-waits] [--settle SECONDS]
//
// A row whose target may not fit into the free space of --dir (with 4 GiB to spare) is left
// out: a copy may write every sector of its target. The source is built once per parameter set in
// --dir (mkntfs and ntfs-3g through the test fixtures) and reused. Needs root (loop devices for the
// peer), sgdisk, partclone and ntfsresize.
#include <fcntl.h>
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
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_rounds.h"
#include "duplora/copyengine/used_cluster_copy.h"
#include "duplora/diskmodel/write_io.h"
#include "platform/letters.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "testing/disk_image.h"
#include "testing/filter_rig.h"
#include "testing/machine_folder.h"
#include "testing/volumes.h"

namespace fs = std::filesystem;

using namespace benchkit;

namespace {

// Bumped whenever the source's recipe changes, so an old source is not reused.
constexpr int kRecipe = 2;
constexpr const char *kDuploraKey = "SOFTWARE\\Pellucor\\Duplora";
constexpr uint64_t kEspMib = 100, kMsrMib = 16;
constexpr uint64_t kSystemDiskMib = 1500; // room for the 1 GiB difference area

struct Options {
  uint64_t diskMib = 4096;
  uint32_t files = 3000;
  uint64_t fillMib = 600;
  uint64_t bigGib = 64;
  int runs = 3;
  fs::path dir;
  double timeScale = 0;
  bool hot = true, big = true, sectors = false, waits = true;
  uint64_t settleSeconds = 1;
};

// How a row's copy is made.
enum class Build {
  BootMedia, // Duplora's wizard on a Windows PE machine, the source volume lettered
  Hot,       // DuploraWin /COPY on a Windows machine, the source volume lettered
  Sectors,   // DuploraWin /COPY on a Windows machine, the source volume without a letter
};

// One row's machine: its folder, its source, its target's size and how it is copied.
struct Row {
  std::string name;
  fs::path machine;
  fs::path source; // the machine's disk 0
  uint64_t targetBytes = 0;
  bool resize = false;
  Build build = Build::BootMedia;
  fs::path Target() const { return machine / "disk1.img"; }
  bool HasPeer() const { return build == Build::BootMedia; }
};

struct Contender {
  std::string name;
  const Row *row;
  std::vector<std::string> argv;
};

fs::path SourceImage(const Options &o) { return o.dir / "source.img"; }
fs::path BigImage(const Options &o) { return o.dir / "big.img"; }
fs::path SystemImage(const Options &o) { return o.dir / "system.img"; }

std::string Stamp(const Options &o) {
  char text[160];
  std::snprintf(text, sizeof text, "recipe %d disk_mib %llu files %u fill_mib %llu big_gib %llu\n",
                kRecipe, static_cast<unsigned long long>(o.diskMib), o.files,
                static_cast<unsigned long long>(o.fillMib),
                static_cast<unsigned long long>(o.bigGib));
  return text;
}

// The NTFS partition of a disk of `diskMib` MiB in whole MiB, as Windows sizes partitions: after
// the first MiB, the ESP and the MSR, up to the last whole MiB before the backup table. (A
// partition that reached the very last usable sector would not fit a disk of the same size in
// whole MiB, and the copy would shrink it.)
uint64_t NtfsMib(uint64_t diskMib) { return diskMib - 1 - kEspMib - kMsrMib - 1; }

bool Tool(const std::vector<std::string> &argv) {
  auto run = fixture::run_tool(argv);
  if (run.status != 0)
    std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), run.output.c_str());
  return run.status == 0;
}

// The NTFS volume's files: `files` of them in 40 folders, sizes log-uniform from 1 KiB to
// 1 MiB scaled so that they hold `fillMib` MiB in all.
std::vector<fixture::TreeEntry> DataEntries(const Options &o) {
  std::vector<fixture::TreeEntry> entries = {fixture::folder_entry("Windows"),
                                             fixture::folder_entry("Windows\\System32"),
                                             fixture::folder_entry("Users")};
  std::vector<double> sizes;
  double total = 0;
  uint64_t state = 0x5EEDull;
  for (uint32_t i = 0; i < o.files; ++i) {
    const double u = static_cast<double>(NextRandom(state) >> 11) / 9007199254740992.0;
    sizes.push_back(1024.0 * std::pow(1024.0, u));
    total += sizes.back();
  }
  const double scale = o.files ? double(o.fillMib * kMiB) / total : 0;
  for (int d = 0; d < 40; ++d)
    entries.push_back(fixture::folder_entry("Users\\dir" + std::to_string(d)));
  for (uint32_t i = 0; i < o.files; ++i)
    entries.push_back(fixture::sized_file(
        "Users\\dir" + std::to_string(i % 40) + "\\file" + std::to_string(i) + ".bin",
        std::max<uint64_t>(1, uint64_t(sizes[i] * scale)), 1000 + i));
  return entries;
}

// The Windows-like source: GPT with an EFI system partition (FAT32), an MSR and one NTFS
// volume with the files; the big source holds the same volume grown to the end of a sparse
// disk of --big-gib GiB; the system disk holds C: with room for the difference area.
bool PrepareImages(const Options &o) {
  const fs::path stamp = o.dir / "source.stamp";
  std::error_code ec;
  fs::create_directories(o.dir, ec);
  if (fs::exists(SourceImage(o)) && fs::exists(SystemImage(o)) &&
      (!o.big || fs::exists(BigImage(o))) && ReadText(stamp) == Stamp(o)) {
    std::printf("reusing the sources in %s\n", o.dir.c_str());
    return true;
  }
  fs::remove(stamp, ec);
  std::printf("building a %llu MiB Windows-like GPT disk with %u files (%llu MiB) ...\n",
              static_cast<unsigned long long>(o.diskMib), o.files,
              static_cast<unsigned long long>(o.fillMib));
  std::fflush(stdout);
  const auto t0 = std::chrono::steady_clock::now();
  fixture::DiskImageSpec spec;
  spec.size_mib = o.diskMib;
  spec.partitions.resize(3);
  const char *kinds[3][2] = {{"ef00", "EFI system partition"},
                             {"0c01", "Microsoft reserved partition"},
                             {"0700", "Basic data partition"}};
  for (size_t i = 0; i < 3; ++i) {
    spec.partitions[i].size_mib = i == 0 ? kEspMib : i == 1 ? kMsrMib : NtfsMib(o.diskMib);
    spec.partitions[i].type = kinds[i][0];
    spec.partitions[i].name = kinds[i][1];
  }
  auto placed = fixture::make_disk_image(SourceImage(o), spec);
  if (!placed) {
    std::fprintf(stderr, "cannot make the source: %s\n", placed.error().text().c_str());
    return false;
  }
  fixture::VolumeContent esp;
  esp.kind = fixture::FsKind::Fat32;
  esp.label = "SYSTEM";
  esp.entries = {fixture::folder_entry("EFI"), fixture::folder_entry("EFI\\Boot"),
                 fixture::sized_file("EFI\\Boot\\bootx64.efi", 1536 * 1024, 7)};
  fixture::VolumeContent data;
  data.label = "Windows";
  data.cluster_size = 4096;
  data.entries = DataEntries(o);
  for (auto [part, content] : {std::pair{0, &esp}, std::pair{2, &data}})
    if (auto made = fixture::make_volume(SourceImage(o), 512, (*placed)[size_t(part)], *content);
        !made) {
      std::fprintf(stderr, "cannot fill the source: %s\n", made.error().text().c_str());
      return false;
    }

  // The big source: the same disk, its table and NTFS volume grown to the last whole MiB.
  if (o.big) {
    const uint64_t start = (*placed)[2].offset / 512;
    if (!Tool({"cp", "--sparse=always", SourceImage(o).string(), BigImage(o).string()}))
      return false;
    fs::resize_file(BigImage(o), o.bigGib << 30);
    const uint64_t end = (kEspMib + kMsrMib + 1 + NtfsMib(o.bigGib * 1024)) * 2048 - 1;
    if (!Tool({"sgdisk", "-e", "-d", "3", "-n",
               "3:" + std::to_string(start) + ":" + std::to_string(end), "-t", "3:0700", "-c",
               "3:Basic data partition", BigImage(o).string()}))
      return false;
    // ntfsresize grows the volume to the partition's end; it leaves the volume marked for a
    // check, which partclone refuses, and the source of a copy is a clean volume.
    const std::string grow =
        "f=$(sgdisk -i 3 \"$0\" | sed -n 's/^First sector: \\([0-9]*\\).*/\\1/p'); "
        "l=$(sgdisk -i 3 \"$0\" | sed -n 's/^Last sector: \\([0-9]*\\).*/\\1/p'); "
        "d=$(losetup --find --show -o $((f*512)) --sizelimit $(((l-f+1)*512)) \"$0\"); "
        "echo y | ntfsresize -f -P $d && ntfsfix -d $d; r=$?; losetup -d $d; exit $r";
    if (!Tool({"sh", "-c", grow, BigImage(o).string()}))
      return false;
  }

  // The running system's disk: C: on NTFS.
  fixture::DiskImageSpec system;
  system.size_mib = kSystemDiskMib;
  system.partitions.resize(1);
  system.partitions[0].size_mib = 0;
  auto sys = fixture::make_disk_image(SystemImage(o), system);
  fixture::VolumeContent os;
  os.label = "OS";
  os.entries = {fixture::folder_entry("Windows"), fixture::folder_entry("Windows\\System32"),
                fixture::file_entry("Windows\\System32\\note.txt", "system\r\n")};
  if (!sys || !fixture::make_volume(SystemImage(o), 512, (*sys)[0], os)) {
    std::fprintf(stderr, "cannot make the system disk\n");
    return false;
  }
  std::ofstream(stamp) << Stamp(o);
  std::printf("built in %.0f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  return true;
}

// A sample machine for one row: disk 0 the source (a hard link), disk 1 the target; the copy's
// log under its log/ folder. The boot media's machine has its system folder as X: and the
// source's NTFS volume as C:, the letter Windows PE gives it. A Windows machine has disk 2 as
// the running system's C: and the source volume as E: (the hot row) or without a letter (the
// sectors row).
bool MakeMachine(const Options &o, Row &row) {
  std::error_code ec;
  fs::remove_all(row.machine, ec);
  fs::create_directories(row.machine, ec);
  fs::create_hard_link(row.source, row.machine / "disk0.img", ec);
  const bool pe = row.build == Build::BootMedia;
  if (ec || !CreateSparse(row.Target(), row.targetBytes))
    return false;
  if (!pe && !Tool({"cp", "--sparse=always", SystemImage(o).string(),
                    (row.machine / "disk2.img").string()}))
    return false;
  plat::Machine machine;
  machine.pe = pe;
  machine.time_scale = o.timeScale;
  machine.firmware = plat::Firmware::Uefi;
  machine.disks = {
      fixture::machine_disk(row.machine / "disk0.img", "Source Disk", "SRC-0001",
                            plat::BusType::Sata),
      fixture::machine_disk(row.Target(), "Target Disk", "TGT-0001", plat::BusType::Sata)};
  if (pe) {
    fs::create_directories(row.machine / "pe" / "Windows" / "System32", ec);
    machine.volumes.push_back({'X', std::nullopt, 0, row.machine / "pe"});
    machine.volumes.push_back({'C', 0, 3, {}});
  } else {
    machine.system_disk = 2;
    machine.disks.push_back(fixture::machine_disk(row.machine / "disk2.img", "System Disk",
                                                  "SYS-0001", plat::BusType::Sata));
    machine.volumes.push_back({'C', 2, 1, {}});
    if (row.build == Build::Hot)
      machine.volumes.push_back({'E', 0, 3, {}});
  }
  if (!fixture::write_machine_folder(row.machine, machine))
    return false;
  const bool hot = row.build == Build::Hot;
  fixture::OnMachine on(row.machine);
  plat::registry::set_admin_override(true);
  auto key = plat::registry::Key::create(plat::registry::Root::LocalMachine, kDuploraKey);
  bool ok = key && key->set_dword("Ewftempsize", 1024).ok() &&
            key->set_string("Log_Path", (row.machine / "log").string()).ok();
  if (ok && hot)
    ok = fixture::list_disk_filter("shadowblk").ok();
  if (ok && row.build == Build::Sectors)
    if (auto volumes = plat::letters::volumes())
      for (const auto &v : *volumes)
        if ((v.disk == 0 || v.disk == 1) && v.letter != 0)
          (void)plat::letters::remove_letter(v.letter);
  plat::registry::set_admin_override(std::nullopt);
  return ok;
}

// The peer's script for a row: the table copied (and, for a larger target, its backup header
// moved and the last partition grown to the end), each partition through a loop device:
// partclone.vfat -b for the EFI system partition, dd for the MSR, partclone.ntfs -b for the
// volume, and ntfsresize when it grew.
bool WritePeerScript(const Options &o, const Row &row, const fs::path &script) {
  std::ofstream out(script);
  out << "set -eu\n"
      << "S='" << row.source.string() << "'\nT='" << row.Target().string() << "'\n"
      << "sgdisk -R=\"$T\" \"$S\" >/dev/null\n";
  if (row.resize)
    out << "start=$(sgdisk -i 3 \"$T\" | sed -n 's/^First sector: \\([0-9]*\\).*/\\1/p')\n"
        << "sgdisk -e -d 3 -n 3:$start:0 -t 3:0700 \"$T\" >/dev/null\n";
  out << "part() { sgdisk -i $2 \"$1\" | sed -n \"s/^$3 sector: \\([0-9]*\\).*/\\1/p\"; }\n"
      << "loop() { f=$(part \"$1\" $2 First); l=$(part \"$1\" $2 Last); "
         "losetup --find --show $3 -o $((f*512)) --sizelimit $(((l-f+1)*512)) \"$1\"; }\n"
      // A loop device may be gone already (detached by its last user): that is no failure.
      << "trap 'for d in ${loops:-}; do losetup -d $d 2>/dev/null || true; done' EXIT\n"
      << "loops=\n"
      << "for n in 1 2 3; do\n"
      << "  s=$(loop \"$S\" $n -r); t=$(loop \"$T\" $n \"\"); loops=\"$loops $s $t\"\n"
      << "  case $n in\n"
      << "    1) partclone.vfat -q -b -f 0 -s $s -O $t -L '" << (o.dir / "partclone.trace").string()
      << "' ;;\n"
      << "    2) dd if=$s of=$t bs=1M status=none ;;\n"
      << "    3) partclone.ntfs -q -b -f 0 -s $s -O $t -L '" << (o.dir / "partclone.trace").string()
      << "'\n";
  if (row.resize)
    out << "       echo y | ntfsresize -f -P $t >/dev/null\n";
  out << "       ;;\n  esac\ndone\nsync\n";
  return static_cast<bool>(out);
}

Launcher g_Launcher;

// The copy on a row's target by the independent tools: sgdisk -v for the table, fsck.fat -n for
// the EFI system partition and ntfsfix -n for the NTFS volume, each read through a read-only loop
// device. Prints what each said when one of them fails.
bool CheckCopy(const Options &o, const Contender &c) {
  const std::string script =
      "T=\"$0\"; sgdisk -v \"$T\" | grep -q 'No problems found' || { sgdisk -v \"$T\"; exit 1; }\n"
      "part() { sgdisk -i $1 \"$T\" | sed -n \"s/^$2 sector: \\([0-9]*\\).*/\\1/p\"; }\n"
      "check() { f=$(part $1 First); l=$(part $1 Last); "
      "d=$(losetup --find --show -r -o $((f*512)) --sizelimit $(((l-f+1)*512)) \"$T\") || exit 1; "
      "shift; \"$@\" $d; r=$?; losetup -d $d; return $r; }\n"
      "check 1 fsck.fat -n && check 3 ntfsfix -n";
  auto run = fixture::run_tool({"sh", "-c", script, c.row->Target().string()});
  std::ofstream(o.dir / (c.name + ".check")) << run.output;
  if (run.status == 0) {
    std::printf("%-22s copy checked: sgdisk -v, fsck.fat -n, ntfsfix -n\n", c.name.c_str());
    return true;
  }
  std::printf("%-22s copy FAILED the checks:\n%s\n", c.name.c_str(), run.output.c_str());
  return false;
}

// One run onto a fresh sparse target, timed until the target is durable.
bool TimedRun(const Options &o, const Contender &c, bool dropCaches, Sample *sample) {
  if (!CreateSparse(c.row->Target(), c.row->targetBytes))
    return false;
  return TimedCopyRun(g_Launcher, c.name, c.argv, o.dir / (c.name + ".log"), c.row->source,
                      c.row->Target(), dropCaches, o.settleSeconds, sample);
}

bool ParseOptions(int argc, char **argv, Options *o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--disk-mib" && more)
      o->diskMib = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--files" && more)
      o->files = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    else if (a == "--fill-mib" && more)
      o->fillMib = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--big-gib" && more)
      o->bigGib = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--runs" && more)
      o->runs = std::atoi(argv[++i]);
    else if (a == "--dir" && more)
      o->dir = argv[++i];
    else if (a == "--time-scale" && more)
      o->timeScale = std::strtod(argv[++i], nullptr);
    else if (a == "--settle" && more)
      o->settleSeconds = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--no-hot")
      o->hot = false;
    else if (a == "--no-big")
      o->big = false;
    else if (a == "--sectors")
      o->sectors = true;
    else if (a == "--no-waits")
      o->waits = false;
    else
      return false;
  }
  return o->diskMib >= 512 && o->fillMib * 10 <= o->diskMib * 6 && o->runs > 0 &&
         o->bigGib * 1024 > o->diskMib && o->timeScale >= 0;
}

} // namespace

int main(int argc, char **argv) {
  if (!g_Launcher.Start()) {
    std::perror("cannot start the launcher");
    return 1;
  }
  Options o;
  o.dir = plat::program_path().parent_path().parent_path() / "whole_run_bench";
  if (!ParseOptions(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: %s [--disk-mib N>=512] [--files N] [--fill-mib N<=60%% of the disk] "
                 "[--big-gib N] [--runs N] [--dir PATH] [--time-scale X] [--no-hot] [--no-big] "
                 "[--sectors] [--no-waits] [--settle SECONDS]\n",
                 argv[0]);
    return 2;
  }
  for (const char *tool : {"sgdisk", "partclone.ntfs", "partclone.vfat", "ntfsresize", "ntfsfix",
                           "fsck.fat", "losetup"})
    if (!fixture::have_tool(tool)) {
      std::fprintf(stderr, "%s is missing (bench/run installs Debian's partclone)\n", tool);
      return 1;
    }
  if (!PrepareImages(o))
    return 1;
  const fs::path bin = plat::program_path().parent_path();
  const uint64_t bytes = fs::file_size(SourceImage(o));
  std::vector<Row> rows = {
      {"equal", o.dir / "m_equal", SourceImage(o), bytes},
      {"resize", o.dir / "m_resize", SourceImage(o), bytes / 2 / 512 * 3 * 512, true},
  };
  if (o.big)
    rows.push_back({"big", o.dir / "m_big", BigImage(o), o.bigGib << 30});
  if (o.hot)
    rows.push_back({"hot", o.dir / "m_hot", SourceImage(o), bytes, false, Build::Hot});
  if (o.sectors)
    rows.push_back({"sectors", o.dir / "m_sectors", SourceImage(o), bytes, false, Build::Sectors});
  // A copy may write every sector of its target (the sectors row does, zeros included): a row
  // runs only when the folder's file system holds its whole target with 4 GiB to spare.
  // The targets of an earlier run count as free.
  for (const Row &row : rows) {
    std::error_code ec;
    fs::remove(row.Target(), ec);
  }
  const uint64_t room = fs::space(o.dir).available;
  std::erase_if(rows, [&](const Row &row) {
    if (row.targetBytes + (4ull << 30) <= room)
      return false;
    std::printf("row %s left out: its target (%llu MiB) may not fit into the %llu MiB free\n",
                row.name.c_str(), static_cast<unsigned long long>(row.targetBytes / kMiB),
                static_cast<unsigned long long>(room / kMiB));
    return true;
  });
  std::vector<Contender> contenders;
  for (Row &row : rows) {
    if (!MakeMachine(o, row)) {
      std::fprintf(stderr, "cannot make the machine of %s\n", row.name.c_str());
      return 1;
    }
    std::vector<std::string> args = {"env", "DUPLORA_MACHINE=" + row.machine.string(),
                                     "QT_QPA_PLATFORM=offscreen"};
    if (row.build == Build::BootMedia) {
      for (const std::string &a : {(bin / "duplora-wizard-tour").string(), std::string("--copy"),
                                   std::string("default"), (row.machine / "pages").string()})
        args.push_back(a);
    } else {
      for (const std::string &a : {(bin / "DuploraWin").string(), std::string("/COPY"),
                                   std::string("/S:0"), std::string("/D:1")})
        args.push_back(a);
    }
    contenders.push_back({"duplora-" + row.name, &row, args});
    if (row.HasPeer()) {
      const fs::path script = o.dir / ("peer-" + row.name + ".sh");
      if (!WritePeerScript(o, row, script))
        return 1;
      contenders.push_back({"peer-" + row.name, &row, {"bash", script.string()}});
    }
  }
  for (const auto &c : contenders) {
    std::error_code ec;
    fs::remove(o.dir / (c.name + ".log"), ec);
  }
  // Each contender once before the rounds: a failure shows at once, and every copy, ours and
  // the peer's, is checked by the independent tools (a copy that fails them is timed all the
  // same, and named again below the figures).
  std::vector<std::string> unsound;
  for (const auto &c : contenders) {
    Sample ignored;
    if (!TimedRun(o, c, false, &ignored))
      return 1;
    if (!CheckCopy(o, c))
      unsound.push_back(c.name);
  }
  long floorKib = 0;
  {
    int status = 0;
    rusage usage{};
    if (g_Launcher.Run({"true"}, o.dir / "true.log", &status, &usage))
      floorKib = usage.ru_maxrss;
  }

  const bool dropped = DropPageCache({SourceImage(o)});
  PrintLoadAverage("start");
  std::vector<std::string> names;
  for (const auto &c : contenders)
    names.push_back(c.name);
  RoundTable table;
  if (!RunRounds(o.runs, names, table,
                 [&](size_t k, int, Sample *s) { return TimedRun(o, contenders[k], dropped, s); }))
    return 1;

  // The fixed waits: the equal row once more with the machine's real clock.
  double waitsSeconds = -1;
  if (o.waits && o.timeScale == 0) {
    Options real = o;
    real.timeScale = 1;
    Row row = rows[0];
    row.machine = o.dir / "m_equal_clock";
    Sample s;
    if (MakeMachine(real, row) && TimedRun(o,
                                           {"duplora-equal-clock", &row,
                                            [&] {
                                              auto a = contenders[0].argv;
                                              a[1] = "DUPLORA_MACHINE=" + row.machine.string();
                                              return a;
                                            }()},
                                           dropped, &s))
      waitsSeconds = s.seconds - table.MedianSeconds("duplora-equal");
  }
  PrintLoadAverage("end");

  const double ringMib = CWriteIO::kMaxBuffers * kCopyRunUnits * 512.0 / kMiB;
  std::printf(
      "\nThe whole run: Duplora's wizard (boot media, lettered source) and DuploraWin /COPY "
      "(hot, sectors), %llu MiB GPT disk (ESP, MSR, NTFS with %u files, %llu MiB), "
      "%d alternated runs, time scale %g, page cache %s before each run\n",
      static_cast<unsigned long long>(o.diskMib), o.files,
      static_cast<unsigned long long>(o.fillMib), o.runs, o.timeScale,
      dropped ? "dropped" : "NOT dropped (not permitted)");
  table.Print(names, {});
  std::printf("\n%-8s %22s %22s\n", "row", "to the peer (medians)", "to the peer (rounds)");
  for (const Row &row : rows) {
    const std::string ours = "duplora-" + row.name;
    const std::string ref = row.HasPeer() ? "peer-" + row.name : "duplora-equal";
    std::printf("%-8s %22.3f %22.3f%s\n", row.name.c_str(), table.RatioOfMedians(ours, ref),
                table.MedianOfRoundRatios(ours, ref),
                row.HasPeer() ? ""
                : row.build == Build::Hot
                    ? "  (to the cold equal copy)"
                    : "  (to the cold equal copy; letterless: every sector copied)");
  }
  if (std::any_of(rows.begin(), rows.end(), [](const Row &r) { return r.name == "big"; }))
    std::printf("big / equal (ours): %.3f, (peer): %.3f\n",
                table.RatioOfMedians("duplora-big", "duplora-equal"),
                table.RatioOfMedians("peer-big", "peer-equal"));
  for (const std::string &name : unsound)
    std::printf("%s: its copy failed the independent checks (see %s.check)\n", name.c_str(),
                name.c_str());
  if (waitsSeconds >= 0)
    std::printf("fixed waits of the program (real clock minus time scale 0, equal row): %.2f s\n",
                waitsSeconds);
  std::printf("a child that does nothing shows a peak of %.1f MiB; budget of the copy 64 MiB + "
              "the writer's ring (%.0f MiB) = %.0f MiB\n",
              floorKib / 1024.0, ringMib, 64.0 + ringMib);
  return 0;
}
