// A DiskPart session: the selected disk, partition and volume, and the commands run against
// a picture of the machine's disks.
//
// A script runs twice. The first run only checks: it works every command out on the picture
// (selections, free space, letters), changes nothing and prints nothing but the first error.
// Only a script that passes runs for real, so a bad script never leaves a change half made.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/guid.h"
#include "platform/storage.h"
#include "platform/system_disks.h"
#include "platform/volume.h"
#include "script.h"

namespace diskpart {

// DiskPart's exit codes.
inline constexpr uint32_t kExitOk = 0;
inline constexpr uint32_t kExitBadArguments = 2;
inline constexpr uint32_t kExitScriptUnreadable = 3;
inline constexpr uint32_t kExitServiceFailure = 4;
inline constexpr uint32_t kExitBadCommand = 5;
// VDS' answer when the space after a partition is too small for the extension asked.
inline constexpr uint32_t kExitNotEnoughSpace = 0x8004240F;

struct PartitionState {
  int number = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
  uint64_t limit = 0; // where the free space after the partition ends (bytes)
  bool extended = false;
  bool logical = false;
  bool active = false; // MBR boot flag
  uint8_t mbr_type = 0;
  plat::Guid type_guid;
  uint64_t attributes = 0;
  plat::storage::FileSystem fs = plat::storage::FileSystem::None;
  char letter = 0;
};

struct DiskState {
  int number = 0;
  plat::storage::PartitionStyle style = plat::storage::PartitionStyle::Raw;
  uint64_t size = 0;
  uint32_t sector_size = 512;
  std::vector<PartitionState> partitions; // in table order
};

// What a command ended with.
struct Outcome {
  uint32_t exit_code = kExitOk;
  std::string message; // the error, for the person reading the output
  bool ok() const { return exit_code == kExitOk; }
};

class Session {
public:
  // `apply` false: the checking run.
  explicit Session(bool apply);

  // Runs one command; its output (real run only) goes to `out`.
  Outcome run(const Command &command, std::string &out);

private:
  Outcome select_disk(const Command &c, std::string &out);
  Outcome select_partition(const Command &c, std::string &out);
  Outcome select_volume(const Command &c, std::string &out);
  Outcome assign(const Command &c, std::string &out);
  Outcome remove(const Command &c, std::string &out);
  Outcome extend(const Command &c, std::string &out);
  Outcome clean(const Command &c, std::string &out);
  Outcome gpt_attributes(const Command &c, std::string &out);
  Outcome list_partition(std::string &out);
  Outcome delete_selected(const Command &c, std::string &out);
  Outcome active(const Command &c, std::string &out);
  Outcome format(const Command &c, std::string &out);

  // Whether the partition holds the running system, which DiskPart never deletes or formats:
  // a partition the host's running system is mounted from, the volume of the system drive,
  // and on a disk of the running system the partition the machine started from (the EFI
  // system partition, or the active MBR partition). Nothing is running from the disks under
  // Windows PE.
  plat::Result<bool> runs_system(int disk, const PartitionState &p);
  // The running system's disks and partitions, asked for once per session.
  plat::Result<const plat::system_disks::RunningSystem *> running_system();

  // The picture of a disk, read on first use (and again after a real change).
  plat::Result<DiskState *> disk(int number, bool reread = false);
  plat::Status load_letters();
  PartitionState *selected_partition();

  bool apply_;
  std::map<int, DiskState> disks_;
  uint32_t used_letters_ = 0; // every letter in use, folders and discs too
  std::map<char, std::pair<int, uint64_t>> volume_letters_; // letter -> disk, offset
  bool letters_loaded_ = false;
  std::optional<int> disk_;
  std::optional<uint64_t> partition_; // offset of the selected partition
  // Where the system drive's volume lies: (disk, offset); disk -1 when it is no partition.
  std::optional<std::pair<int, uint64_t>> system_volume_;
  std::optional<plat::system_disks::RunningSystem> running_;
};

} // namespace diskpart
