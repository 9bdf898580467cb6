// The record of the volume mounts the suite's processes made on a machine, kept in the machine's
// run folder ("suite-mounts.jsonl", one JSON object a line), so that a later start of any
// program can take away exactly the mounts a killed process left behind and never a mount of
// the host's own or of a process still running.
//
// Every process of the machine reads and rewrites the file under an exclusive lock. A line is
// added when a mount is in place and dropped by whichever process takes that mount away.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace plat::mount_records {

struct MountRecord {
  std::filesystem::path mount_point; // under the machine's mnt/
  std::string device;                // the loop device the volume is mounted from ("/dev/loop3")
  std::string attachment;            // the kernel's count of that device's attachment (diskseq)
  pid_t pid = 0;                     // the process that mounted it
  uint64_t started = 0;              // that process's start time (/proc/<pid>/stat, field 22)
};

// Adds the mount made by this process (pid and start time are filled in). Failures to keep
// the record are silent: the mount itself is in place.
void add(MountRecord record);
// Drops the record of the mount at mount_point, whoever made it.
void remove(const std::filesystem::path &mount_point);
// The records whose process has ended (or whose process number now names another process).
std::vector<MountRecord> left_behind();

// A process's start time in clock ticks since boot; 0 when no such process exists.
uint64_t process_start_time(pid_t pid);

} // namespace plat::mount_records
