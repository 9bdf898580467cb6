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
#include <string_view>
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

// The records of the file's text. A line that is no record as the suite writes it (not an
// object, a field missing or of another type, a number out of range) is left out, and so is
// dropped at the next rewrite: the file lives in a folder others may reach, and whatever it
// holds never ends the program that reads it.
std::vector<MountRecord> parse(std::string_view text);
// The file's text for the records, one line each; parse gives them back.
std::string format(const std::vector<MountRecord> &records);

// A process's start time in clock ticks since boot; 0 when no such process exists.
uint64_t process_start_time(pid_t pid);

} // namespace plat::mount_records
