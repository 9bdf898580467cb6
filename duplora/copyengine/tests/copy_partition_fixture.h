// Test rig of the partition copies: a test machine with a source disk (a partition table and
// volumes made by Debian's tools) and a blank target disk, the disk model read from it, the
// running job filled as the copy run fills it, a progress sink that records lines and can stop
// the copy, and the independent checks of a copied volume.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "duplora/diskmodel/copy_job_record.h"
#include "duplora/diskmodel/copy_progress.h"
#include "duplora/diskmodel/tests/core_test_machine.h"
#include "testing/disk_image.h"
#include "testing/gtest_helpers.h"
#include "testing/volumes.h"

namespace copytest {

namespace fs = std::filesystem;

// What goes into one source partition.
struct VolumePlan {
  enum class Kind { None, Ntfs, Fat32, Exfat, Fat16, Pattern } kind = Kind::None;
  std::vector<fixture::TreeEntry> entries;
  uint32_t clusterSize = 0;
  char letter = 0; // drive letter of the machine, 0 none
};

struct RigPlan {
  fixture::DiskImageSpec source;
  std::vector<VolumePlan> volumes; // one per partition of the source spec
  uint64_t targetMib = 0;          // 0: the source's size
  uint32_t targetSectorSize = 0;   // 0: the source's
  std::vector<plat::Fault> sourceFaults, targetFaults;
};

// Records the lines and percentages of a run; with stopAfter > 0 the user "cancels" after that
// many percentage reports.
class RecordingSink : public CopyProgressSink {
public:
  void SetCopyPercent(int percent) override;
  void AppendMessage(const std::string &line) override { lines.push_back(line); }
  bool HasLine(const std::string &fragment) const;
  std::vector<std::string> lines;
  std::vector<int> percents;
  int reports = 0;
  int stopAfter = 0;
};

class CopyRig {
public:
  CopyRig(const std::string &name, const RigPlan &plan);
  ~CopyRig();
  CopyRig(const CopyRig &) = delete;
  CopyRig &operator=(const CopyRig &) = delete;

  // Set when the rig could not be built; `skip` when for a missing tool or facility.
  std::string why;
  bool skip = false;

  coretest::MachineScope &machine() { return *machine_; }
  const std::vector<fixture::PlacedPartition> &parts() const { return parts_; }

  // Reads the disk model and fills g_RunningJob: source records of disk 0, the target layout
  // the same partitions at the same places on disk 1 (ids kept), every record carrying its
  // disk's open handle. Answers false (with `why`) when the model does not list the disk.
  bool LoadJob();
  LogicDRIVE *Source() { return g_RunningJob.Source; }
  LogicDRIVE *Target() { return g_RunningJob.Target; }
  // Index in the job's arrays of the record that starts at the placed partition's offset.
  int IndexOf(size_t part) const;
  DiskHandle source() const { return source_; }
  DiskHandle target() const { return target_; }

  std::string SourceSha() const;
  // The target disk's bytes of a record as a file of its own.
  fs::path ExtractTarget(const LogicDRIVE &record, const std::string &name) const;
  fs::path ExtractSource(size_t part, const std::string &name) const;

  RecordingSink sink;

private:
  std::optional<coretest::MachineScope> machine_;
  std::vector<fixture::PlacedPartition> parts_;
  RigPlan plan_;
  DiskHandle source_ = nullptr;
  DiskHandle target_ = nullptr;
};

// SHA-256 of a file, as sha256sum gives it.
std::string Sha256(const fs::path &file);
// fsck verdicts on a volume file; `out` gets what the tool said.
bool FsckFat(const fs::path &volume, std::string *out);
bool FsckExfat(const fs::path &volume, std::string *out);
bool NtfsCheck(const fs::path &volume, std::string *out);
// A file of an NTFS volume file by ntfscat; of a FAT volume file by mtools. nullopt when the
// tool fails.
std::optional<std::string> NtfsCat(const fs::path &volume, const std::string &path);
std::optional<std::string> MtoolsCat(const fs::path &volume, const std::string &path);

// Skips or fails the test when the rig could not be built.
#define COPYTEST_NEED_RIG(rig) DUPLORA_NEED((rig).why.empty(), (rig).why, (rig).skip)

} // namespace copytest
