// Test rig of the partition copies: machine, source volumes, disk model, running job, checks.
#include "duplora/copyengine/tests/copy_partition_fixture.h"

#include <cstring>
#include <fstream>
#include <sstream>

#include "duplora/diskmodel/disk_map.h"
#include "duplora/diskmodel/tests/partition_fixture.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "testing/file_contents.h"
#include "testing/file_digest.h"

namespace copytest {

// Every percentage is recorded, but reports are counted only when stopAfter is positive. With
// stopAfter 3, the first two calls just record and the third sets the cancel flag, so a test can
// cancel at a repeatable point of the copy. Later calls set the flag again.
void RecordingSink::SetCopyPercent(int percent) {
  percents.push_back(percent);
  if (stopAfter > 0 && ++reports >= stopAfter)
    g_CopyCancelledByUser.store(1);
}

bool RecordingSink::HasLine(const std::string &fragment) const {
  for (const auto &line : lines)
    if (line.find(fragment) != std::string::npos)
      return true;
  return false;
}

namespace {

// A FAT16 volume file made by mkfs.fat, files copied in with mcopy.
plat::Status MakeFat16(const fs::path &file, uint64_t size, uint32_t sectorSize, uint64_t hidden,
                       const std::vector<fixture::TreeEntry> &entries) {
  // The error code only selects the non-throwing filesystem overloads; the statuses of mkfs.fat
  // and mcopy decide the result.
  std::error_code ec;
  fs::remove(file, ec);
  { std::ofstream(file, std::ios::binary).close(); }
  // The file must have its full size before mkfs.fat runs: no block count is passed, so the tool
  // takes the volume size from the file.
  fs::resize_file(file, size, ec);
  auto run = fixture::run_tool({"mkfs.fat", "-F", "16", "-S", std::to_string(sectorSize), "-h",
                                std::to_string(hidden), "-n", "FAT16VOL", file.string()});
  // Status 127 is the shell convention for a command that was not found. It becomes kNotSupported,
  // which the CopyRig constructor turns into a skipped test instead of a failed one.
  if (run.status != 0)
    return plat::fail(run.status == 127 ? plat::kNotSupported : plat::kWriteFault, run.output);
  for (const auto &e : entries) {
    // mcopy makes no folders: each one on the way first.
    const std::string path = fixture::slash_path(e.path);
    // For "a/b/c.txt" this makes "a" and then "a/b". The results are ignored because a folder may
    // exist from an earlier entry; one that is really missing makes the mcopy below fail.
    for (size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1))
      fixture::run_tool({"mmd", "-D", "s", "-i", file.string(), "::" + path.substr(0, at)});
    const fs::path local = file.string() + ".entry";
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before mcopy reads it.
    std::ofstream(local, std::ios::binary) << fixture::entry_bytes(e);
    auto copied = fixture::run_tool(
        {"mcopy", "-o", "-i", file.string(), local.string(), "::" + fixture::slash_path(e.path)});
    fs::remove(local, ec);
    if (copied.status != 0)
      return plat::fail(plat::kWriteFault, copied.output);
  }
  return {};
}

} // namespace

// Set-up stops at the first failure and leaves its text in `why`, so a caller must look at `why`
// before using the rig. `skip` is set as well when a tool or a feature is missing, which separates
// an unsuitable host from a real error.
CopyRig::CopyRig(const std::string &name, const RigPlan &plan) : plan_(plan) {
  const uint64_t sourceBytes = plan.source.size_mib << 20;
  // A targetMib of 0 means a target as large as the source, just as a targetSectorSize of 0 takes
  // over the source's sector size.
  const uint64_t targetBytes = (plan.targetMib ? plan.targetMib : plan.source.size_mib) << 20;
  coretest::TestDisk from, to;
  from.bytes = sourceBytes;
  from.sectorSize = plan.source.sector_size;
  from.faults = plan.sourceFaults;
  to.bytes = targetBytes;
  to.sectorSize = plan.targetSectorSize ? plan.targetSectorSize : plan.source.sector_size;
  to.faults = plan.targetFaults;
  machine_.emplace(name, std::vector<coretest::TestDisk>{from, to}, 0);
  for (const char *tool : {"sgdisk", "sfdisk", "mkntfs", "mkfs.fat", "mcopy"})
    if (!fixture::have_tool(tool)) {
      why = std::string(tool) + " is not installed";
      skip = true;
      return;
    }
  auto placed = fixture::make_disk_image(machine_->Image(0), plan.source);
  if (!placed) {
    why = placed.error().text();
    return;
  }
  parts_ = placed.value();
  // The target: an empty layout of the source's style, as the erase before a copy leaves it.
  fixture::DiskImageSpec empty;
  empty.style = plan.source.style;
  empty.size_mib = targetBytes >> 20;
  empty.sector_size = to.sectorSize;
  empty.mbr_signature = 0x12345678;
  empty.disk_guid = "6A3E1F20-0D2B-4C39-9E51-7B2D8C4F1A60";
  if (auto made = fixture::make_disk_image(machine_->Image(1), empty); !made) {
    why = made.error().text();
    return;
  }
  // Volume plans and placed partitions are paired by index, and the surplus of the longer list is
  // ignored. A kind without a branch below leaves its partition unformatted, with `st` still a
  // success.
  for (size_t i = 0; i < plan.volumes.size() && i < parts_.size(); ++i) {
    const VolumePlan &v = plan.volumes[i];
    const auto &part = parts_[i];
    plat::Status st;
    if (v.kind == VolumePlan::Kind::Ntfs || v.kind == VolumePlan::Kind::Fat32 ||
        v.kind == VolumePlan::Kind::Exfat) {
      fixture::VolumeContent content;
      content.kind = v.kind == VolumePlan::Kind::Ntfs    ? fixture::FsKind::Ntfs
                     : v.kind == VolumePlan::Kind::Fat32 ? fixture::FsKind::Fat32
                                                         : fixture::FsKind::Exfat;
      content.label = "VOL" + std::to_string(i);
      content.cluster_size = v.clusterSize;
      content.entries = v.entries;
      st = fixture::make_volume(machine_->Image(0), plan.source.sector_size, part, content);
    } else if (v.kind == VolumePlan::Kind::Fat16) {
      const fs::path scratch = machine_->dir() / ("fat16_" + std::to_string(i) + ".vol");
      // The hidden sector count is the partition's start in source sectors: an offset of 1 MiB
      // with 512-byte sectors gives 2048.
      st = MakeFat16(scratch, part.length, plan.source.sector_size,
                     part.offset / plan.source.sector_size, v.entries);
      if (st)
        st = fixture::copy_into(scratch, machine_->Image(0), part.offset, part.length);
    } else if (v.kind == VolumePlan::Kind::Pattern) {
      // At most the first 1 MiB is filled, which keeps large partitions cheap; the bytes after it
      // stay as the disk image was made.
      std::string bytes = fixture::pattern_bytes(std::min<uint64_t>(part.length, 1 << 20), 77);
      machine_->PutImageBytes(0, part.offset, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    }
    if (!st) {
      why = st.error().text();
      skip = st.error().code == plat::kNotSupported;
      return;
    }
  }
  // The source's lettered volumes.
  auto machine = plat::load_machine(machine_->dir());
  if (!machine) {
    why = machine.error().text();
    return;
  }
  plat::Machine m = machine.value();
  for (size_t i = 0; i < plan.volumes.size() && i < parts_.size(); ++i)
    if (plan.volumes[i].letter) {
      plat::VolumeSpec volume;
      volume.letter = plan.volumes[i].letter;
      volume.disk = 0;
      volume.partition = parts_[i].number;
      m.volumes.push_back(volume);
    }
  if (auto st = fixture::write_machine_folder(machine_->dir(), m); !st) {
    why = st.error().text();
    return;
  }
  // This has to follow the write of the machine folder, so that the letters just added are part of
  // the machine used from here on.
  plat::reset_machine();
  SetCopyProgressSink(&sink);
}

// The sink is a member of the rig, so it is unregistered before it goes away. The job is cleared
// because its records still carry the values of the handles closed here.
CopyRig::~CopyRig() {
  SetCopyProgressSink(nullptr);
  ClosePhysicalDrive(source_);
  ClosePhysicalDrive(target_);
  GetLogicDiskMap().Clear();
  std::memset(&g_RunningJob, 0, sizeof g_RunningJob);
}

// Fills g_RunningJob with a one-to-one copy of disk 0 to disk 1, and answers false with the reason
// in `why`. The handles are kept in members, so the destructor closes them after a failure too.
bool CopyRig::LoadJob() {
  if (!EnumerateDisks() || !RebuildDriveTables()) {
    why = "the disk model could not be read";
    return false;
  }
  // The disk model looked into lettered volumes through file-level mounts; a mount may write
  // (a FAT volume's dirty flag) while it lasts, so none stays during a copy.
  plat::fs::unmount_all();
  std::memset(&g_RunningJob, 0, sizeof g_RunningJob);
  g_RunningJob.Version = 3;
  g_RunningJob.SourceDisk = 0;
  g_RunningJob.TargetDisk = 1;
  std::memcpy(g_RunningJob.DiskTable, g_LogicDiskTable, sizeof g_LogicDiskTable);
  const int count = GetDiskPartitions(0, g_RunningJob.Source);
  if (count <= 0) {
    why = "the disk model lists no partition of the source";
    return false;
  }
  g_RunningJob.SourceCount = count;
  g_RunningJob.TargetCount = count;
  source_ = OpenPhysicalDrive(0);
  target_ = OpenPhysicalDrive(1);
  if (!source_ || !target_) {
    why = "a disk does not open";
    return false;
  }
  for (int i = 0; i < count; ++i) {
    LogicDRIVE &t = g_RunningJob.Target[i];
    // The target record starts as a copy of the source's, so type, start and length carry over;
    // only the disk, letter, handle and source position are then set. 0x81 is 0x80 plus disk
    // number 1.
    t = g_RunningJob.Source[i];
    t.DiskByte = 0x81;
    t.DriveLetter = 0;
    t.SourceStartSector = g_RunningJob.Source[i].StartSector;
    t.SourceSectorCount = g_RunningJob.Source[i].SectorCount;
    g_RunningJob.Source[i].DiskHandleRef = reinterpret_cast<uintptr_t>(source_);
    t.DiskHandleRef = reinterpret_cast<uintptr_t>(target_);
  }
  return true;
}

// Turns a partition's index in the plan into its index in the job's source list. The two can
// differ, since the list may also hold gaps, so the match is by start sector, and records with no
// length or a zero type are passed over. Answers -1 when nothing matches.
int CopyRig::IndexOf(size_t part) const {
  const uint64_t start = parts_.at(part).offset / plan_.source.sector_size;
  for (int i = 0; i < g_RunningJob.SourceCount; ++i)
    if (g_RunningJob.Source[i].StartSector == start && g_RunningJob.Source[i].SectorCount != 0 &&
        g_RunningJob.Source[i].PartitionType != 0)
      return i;
  return -1;
}

// The digest covers the whole image, tables and gaps included, so a changed byte anywhere on the
// source shows up.
std::string CopyRig::SourceSha() const { return Sha256(machine_->Image(0)); }

fs::path CopyRig::ExtractTarget(const LogicDRIVE &record, const std::string &name) const {
  // Record positions count target sectors, so the target's own sector size converts them to bytes.
  const uint32_t size = plan_.targetSectorSize ? plan_.targetSectorSize : plan_.source.sector_size;
  fixture::PlacedPartition part{1, record.StartSector * size, record.SectorCount * size};
  fs::path out = machine_->dir() / name;
  EXPECT_TRUE(fixture::extract_partition(machine_->Image(1), part, out).ok());
  return out;
}

fs::path CopyRig::ExtractSource(size_t index, const std::string &name) const {
  fs::path out = machine_->dir() / name;
  EXPECT_TRUE(fixture::extract_partition(machine_->Image(0), parts_.at(index), out).ok());
  return out;
}

std::string Sha256(const fs::path &file) {
  std::string digest = fixture::sha256_file(file);
  // The message takes the place of an empty digest, so two different unreadable files do not
  // compare as equal.
  return digest.empty() ? "(" + file.string() + " could not be read)" : digest;
}

bool FsckFat(const fs::path &volume, std::string *out) {
  // With -n the check changes nothing on the volume, and `out` is filled on success and failure
  // alike.
  auto run = fixture::run_tool({"fsck.fat", "-n", volume.string()});
  *out = run.output;
  return run.status == 0;
}

bool FsckExfat(const fs::path &volume, std::string *out) {
  auto run = fixture::run_tool({"fsck.exfat", "-n", volume.string()});
  *out = run.output;
  return run.status == 0;
}

// Both tools run even when the first one fails, so `out` holds both reports.
bool NtfsCheck(const fs::path &volume, std::string *out) {
  auto info = fixture::run_tool({"ntfsresize", "-i", "-f", "-n", volume.string()});
  auto fix = fixture::run_tool({"ntfsfix", "-n", volume.string()});
  *out = info.output + "\n" + fix.output;
  return info.status == 0 && fix.status == 0;
}

std::optional<std::string> NtfsCat(const fs::path &volume, const std::string &path) {
  const fs::path file = volume.string() + ".cat";
  // Volume, path and output file travel as positional parameters, so spaces or quotes in them need
  // no escaping; the second "ntfscat" is only the shell's $0.
  auto run = fixture::run_tool({"sh", "-c", "exec ntfscat \"$1\" \"$2\" > \"$3\"", "ntfscat",
                                volume.string(), path, file.string()});
  if (run.status != 0)
    return std::nullopt;
  return fixture::file_contents(file);
}

// Answers nullopt when mcopy fails, for instance because the file does not exist, while an empty
// file is a copy that succeeded.
std::optional<std::string> MtoolsCat(const fs::path &volume, const std::string &path) {
  const fs::path file = volume.string() + ".cat";
  // The media-byte check of mtools is left to fsck.fat, which checks the whole volume.
  fixture::ToolOptions options;
  options.env = {{"MTOOLS_SKIP_CHECK", "1"}};
  auto run = fixture::run_tool(
      {"mcopy", "-o", "-n", "-i", volume.string(), "::" + path, file.string()}, options);
  if (run.status != 0)
    return std::nullopt;
  return fixture::file_contents(file);
}

} // namespace copytest
