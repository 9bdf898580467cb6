// Rig of the copy run's end-to-end tests: source disks built once per program by Debian's tools,
// a test machine per copy (the source image, a blank target, the boot environment's system
// folder), the copy plan made as the wizard makes it, and the independent checks of the copy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "duplora/copyrun/copy_run.h"
#include "duplora/diskmodel/logic_records.h"
#include "platform/machine.h"
#include "testing/disk_image.h"
#include "testing/gtest_helpers.h"
#include "testing/machine_folder.h"
#include "testing/ntfs_rich_volume.h"
#include "testing/volumes.h"

namespace e2e {

namespace fs = std::filesystem;

enum class Content { Raw, Pattern, Ntfs, Fat32, Fat16, Exfat };

// One partition of a source disk and what it holds.
struct PartPlan {
  fixture::PartitionSpec spec;
  Content content = Content::Raw;
  char letter = 0; // drive letter of the test machine, 0 none
  std::string label;
  std::vector<fixture::TreeEntry> entries;
  // With Ntfs content: the volume is made as a rich one (the entries and label above go in).
  std::shared_ptr<const fixture::RichNtfsSpec> rich;
};

// A partition of `mib` MiB of type `type` (sgdisk's or sfdisk's code) and what it holds.
PartPlan Part(uint64_t mib, const char *type, Content content, char letter, const char *label,
              std::vector<fixture::TreeEntry> entries = {});
// The Windows-like tree ("windows") or the EFI system partition's tree ("esp"), made once per
// program; empty with `why` when they cannot be made.
std::vector<fixture::TreeEntry> Trees(const char *which, std::string *why);

// Skips the test for a missing tool or facility, fails it for anything else the source disk
// or machine could not be made for.
#define E2E_NEED(thing) DUPLORA_NEED((thing).why.empty(), (thing).why, (thing).skip)

struct SourceDisk {
  std::string name;
  fixture::TableStyle style = fixture::TableStyle::Gpt;
  uint64_t sizeMib = 0;
  std::vector<PartPlan> parts;
  fs::path image;
  std::vector<fixture::PlacedPartition> placed; // in the order of parts
  std::string sha;                              // of the image as built
  std::string why;                              // set when it could not be built
  bool skip = false;                            // for a missing tool or facility
};

// The source disks, built on first use: a GPT Windows disk (ESP FAT32, MSR with a pattern,
// NTFS Windows as C: with a SYSTEM hive and a BCD store, letterless NTFS recovery), an MBR
// Windows disk (active letterless NTFS with a BCD store, NTFS Windows as C:, an extended
// partition with a FAT32 D: and an exFAT E:), and a small MBR disk (FAT16 F: and a letterless
// partition holding a pattern).
const SourceDisk &GptSource();
const SourceDisk &MbrSource();
const SourceDisk &SmallSource();
// Builds a source disk from its name, style, size and parts (image, placements, checksum; `why`
// and `skip` when it cannot be made), as the disks above are built.
void BuildSourceDisk(SourceDisk &s);

// How the target layout departs from the source's.
struct PlanEdit {
  char growLetter = 0; // this partition grows by growMib, the ones behind it move
  uint64_t growMib = 0;
  char shrinkLetter = 0; // this partition's target length becomes shrinkMib
  uint64_t shrinkMib = 0;
  std::vector<int> leaveOut{}; // positions in the source's partition list not copied
};

struct MachinePlan {
  uint64_t targetMib = 0;
  uint32_t targetSectorSize = 512;
  std::vector<plat::Fault> sourceFaults{}, targetFaults{};
  std::string answersJson{}; // answers.json, empty for none
  bool ignoreIoErrors = false;
  bool pe = true; // a Windows PE machine (the boot media); false: a Windows machine
  // A Windows machine's running system on a disk of its own (disk 2, with its lettered
  // volumes) in place of the system folder X:; it holds the protection's temporary file.
  const SourceDisk *systemDisk = nullptr;
};

// A planned target partition as the copy must leave it.
struct PlannedPart {
  size_t sourcePart = 0; // index into SourceDisk::parts
  uint64_t start = 0;    // target sectors
  uint64_t length = 0;
};

class CopyMachine {
public:
  CopyMachine(const std::string &name, const SourceDisk &source, const MachinePlan &plan);
  ~CopyMachine();
  CopyMachine(const CopyMachine &) = delete;
  CopyMachine &operator=(const CopyMachine &) = delete;

  std::string why; // set when the machine could not be made
  bool skip = false;

  // Reads the disk model and plans the copy as the wizard does: the source list, its fit to the
  // target, the edits, gaps rebuilt, new identities (GPT) or the logical table sectors (MBR),
  // the geometry comparison, the erase of the target and its MBR signature. False with `why`.
  bool Plan(const PlanEdit &edit = {});
  // Runs the job through StartCopyJob on `host` (null: a headless host of its own).
  CopyRunResult Run(CopyRunHost *host = nullptr);

  const std::vector<PlannedPart> &planned() const { return planned_; }
  fs::path dir() const { return dir_; }
  fs::path SourceImage() const { return dir_ / "disk0.img"; }
  fs::path TargetImage() const { return dir_ / "disk1.img"; }
  const SourceDisk &source() const { return source_; }

  // Log lines containing the fragment.
  int CountLog(const std::string &fragment) const;
  std::string LogText() const;
  // The questions asked through answers.json or their defaults, as prompts.log recorded them.
  std::string PromptsLog() const;

private:
  const SourceDisk &source_;
  MachinePlan plan_;
  fs::path dir_;
  std::unique_ptr<fixture::OnMachine> on_;
  std::vector<PlannedPart> planned_;
};

// ---- The run's set-up shared by every rig ---------------------------------------------------

// How the planned run copies disk 0 onto disk 1.
struct RunStyle {
  bool sourceGpt = false;
  bool targetGpt = false;
  bool keepStyle = true;
  bool ignoreIoErrors = false;
};

// Reads the disk model afresh and lists the source's (disk 0's) partitions into `list` (50
// records); their count, or 0 with `why`.
int ReadSourcePartitions(LogicDRIVE *list, std::string *why);
// Sets the run's globals as the wizard leaves them for a copy of disk 0 onto disk 1 in `style`,
// with `source` (count records) as the source's work list.
void SetRunGlobals(const RunStyle &style, const LogicDRIVE *source, int count);
// The wizard's Finish step once g_TargetLayout holds the plan: the geometry comparison, the
// erase of the target, and its MBR signature when the target is MBR.
void FinishPlan(bool targetGpt);

// ---- Independent checks ----------------------------------------------------------------------

std::string Sha256File(const fs::path &file);
std::string Sha256(const std::string &bytes);

// Path -> SHA-256 of every file of a volume ("<dir>" for folders), read by independent tools:
// NTFS through ntfscat of the entries the source was made with, FAT through mtools, exFAT
// through a read-only exfat-fuse mount. nullopt (with `why`) when the tools cannot read it.
std::optional<std::map<std::string, std::string>> VolumeFiles(const fs::path &image,
                                                              uint64_t offset, uint64_t length,
                                                              const PartPlan &part,
                                                              std::string *why);

// The file system's own check of the volume (fsck.fat -n, fsck.exfat -n, ntfsresize -i -f and
// ntfsfix -n); empty when clean, else what the tools said.
std::string CheckVolume(const fs::path &image, uint64_t offset, uint64_t length, Content kind);

// The volume size NTFS reports (ntfsresize -i -f), in bytes; 0 when it cannot be read.
uint64_t NtfsVolumeBytes(const fs::path &image, uint64_t offset, uint64_t length);

// Bytes of a file.
std::vector<uint8_t> ReadBytes(const fs::path &file, uint64_t offset, size_t length);

} // namespace e2e
