// Clearing a disk's partition tables: the MBR (or GPT's protective MBR) and both GPT copies,
// zeroed in one operation and checked by reading the disk again.
//
// A GPT keeps two copies: the primary header at LBA 1 with its entry array after it, and the
// backup entry array and header at the end of the disk. Zeroing sector 0 alone leaves both:
// partitioning tools then find a valid GPT "with a corrupt MBR" and repair it. A wipe is only
// done when no copy is left.
#pragma once

#include "platform/error.h"
#include "platform/storage.h"

namespace plat::storage {

// Zeroes every place of the disk where a partition table lives:
//   - the first MiB (sector 0, the primary GPT header and its usual entry array) and the last
//     MiB (the backup entry array and header), as Windows' "clean" does;
//   - wherever a GPT header found at LBA 1, at the last LBA or at the backup position the
//     primary names keeps its entry array or its other copy, when that lies elsewhere.
// Then flushes and checks the disk with check_tables_cleared(). The caller tells the system
// about the change (Disk::reread_layout). Codes: a write's or flush's own error (nothing is
// reported as cleared then), kWriteFault when a table is still found after the writes, or a
// read error of the check.
Status clear_partition_tables(Disk &disk);

// Reads the disk again and answers ok only when no partition table is left: sector 0 carries
// no boot signature (55 AA), neither LBA 1 nor the last LBA holds a GPT header ("EFI PART"),
// and the layout probe finds no table. kWriteFault naming what is left, or the read error.
Status check_tables_cleared(const Disk &disk);

} // namespace plat::storage
