// The host's own places for what a Windows machine keeps on its system drive, and the guard
// that keeps test programs off the host's disks.
//
// Without a machine folder the suite runs on this host. Its log, its options and state, its
// temporary files and its named objects live in the Linux places for them, never on a volume
// of a disk the suite copies: the log under /var/log/duplora, options and state under
// /var/lib/duplora, temporary files under /var/tmp/duplora, named objects under /run/duplora.
// Free space for temporary files is the free space of the host's root file system.
//
// The test guard: a test program names a private folder in DUPLORA_TEST_GUARD (the shared test
// main does it before any test runs; every program a test starts inherits it). While it is set
// the host machine is refused unless DUPLORA_HOST_DISKS lists the disks it may use, and the
// host's places lie inside that folder, so no test reaches the build machine's disks or writes
// its /var or /run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace plat::host {

// The environment variables of the guard.
inline constexpr const char *kGuardEnv = "DUPLORA_TEST_GUARD";
inline constexpr const char *kDisksEnv = "DUPLORA_HOST_DISKS";
inline constexpr const char *kRecordersEnv = "DUPLORA_HOST_RECORDERS";
// The allow-list that admits no disk at all: a host-mode test of something that needs no disk.
inline constexpr const char *kNoDisks = "none";

// The places; each is created on first use (a failure shows in the first write there).
std::filesystem::path state_dir(); // /var/lib/duplora
std::filesystem::path log_dir();   // /var/log/duplora
std::filesystem::path temp_dir();  // /var/tmp/duplora
std::filesystem::path run_dir();   // /run/duplora

// Free bytes of the file system that holds the temporary files (the host's root file system
// unless /var/tmp is a file system of its own). Errors: the errno of statvfs, mapped.
Result<uint64_t> free_bytes();

// Whether this process runs under the test guard.
bool guarded();

// The disks the host machine may list. Unguarded: nullopt, every whole disk of /sys/block.
// Guarded: the allow-list of DUPLORA_HOST_DISKS in its order ("none": no disk). Errors
// (kAccessDenied): the guard is set and the list is missing or empty, or it names something
// other than a loop device ("/dev/loopN"), which is how a test reaches a block device without
// reaching the build machine's own.
Result<std::optional<std::vector<std::string>>> admitted_disks();

// The optical drives the host machine may use. Unguarded: nullopt, every drive the disc
// library finds. Guarded: the files DUPLORA_HOST_RECORDERS lists, comma-separated, in its order
// (none when it is unset or empty), each the disc of a file-backed drive that stands in for a
// real one, so no test reaches the build machine's own drives. Errors (kAccessDenied): an entry
// that is not an absolute path, or that names anything but a regular file or a file not yet
// made in an existing folder (a device node would let a test write a real disk or disc).
Result<std::optional<std::vector<std::filesystem::path>>> admitted_recorders();

} // namespace plat::host
