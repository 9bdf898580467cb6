// Partition table edits through libfdisk: a partition's length, GPT attributes, deletion, the
// MBR boot flag and type, and the wipe of a disk's tables.
#pragma once

#include <cstdint>

#include "platform/error.h"

namespace diskpart {

// Sets the length of the partition `number` (as the disk's layout numbers it) of `disk`,
// keeping its start. The caller has checked that the space is free.
plat::Status set_partition_length(int disk, int number, uint64_t length_bytes);

// Sets the GPT attribute bits of the partition `number`.
plat::Status set_gpt_attributes(int disk, int number, uint64_t attributes);

// Takes the partition `number` out of the table. On MBR the logical partitions after a deleted
// logical one move down by one number, as the table then numbers them.
plat::Status delete_partition(int disk, int number);

// Sets the MBR boot flag of the primary partition `number` and clears it on the other three.
plat::Status set_active(int disk, int number);

// Sets the MBR partition type byte of the partition `number`.
plat::Status set_mbr_type(int disk, int number, uint8_t type);

// Clears the disk's MBR and both GPT copies (plat::storage::clear_partition_tables: the first
// and the last MiB and wherever a GPT header keeps its other parts), checks that no table is
// left and tells the system. Fails when a table is still found.
plat::Status wipe_tables(int disk);

} // namespace diskpart
