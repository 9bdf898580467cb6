// Partition table edits through libfdisk: a partition's length, GPT attributes, and the wipe
// of a disk's tables.
#pragma once

#include <cstdint>

#include "platform/error.h"

namespace diskpart {

// Sets the length of the partition `number` (as the disk's layout numbers it) of `disk`,
// keeping its start. The caller has checked that the space is free.
plat::Status set_partition_length(int disk, int number, uint64_t length_bytes);

// Sets the GPT attribute bits of the partition `number`.
plat::Status set_gpt_attributes(int disk, int number, uint64_t attributes);

// Zeroes the first and the last MiB of the disk, where MBR and GPT keep their tables, so the
// disk has no partition table any more.
plat::Status wipe_tables(int disk);

} // namespace diskpart
