// The drive layout of a disk in the shape of Windows' DRIVE_LAYOUT_INFORMATION_EX.
#pragma once

#include <optional>
#include <vector>

#include "libs/sectorkit/sectorkit.h"

namespace sectorkit {

// Entries the layout request has room for (an 18,624-byte answer: the head and 129 entries);
// a disk whose layout needs more fails the request, as Windows' does with that buffer.
constexpr size_t kLayoutCapacity = 129;

struct DriveLayout {
  SK_DRIVE_LAYOUT_INFORMATION_EX head{}; // style, count, MBR or GPT part; entry 0 unused
  std::vector<SK_PARTITION_INFORMATION_EX> entries;
};

// Reads the layout of a disk.
//  - MBR: four entries for sector 0, then four for every EBR of the extended chain (the
//    logical partition, the link to the next EBR, empty slots as zeros). Primary partitions
//    are numbered by their slot (1-4), logical ones from 5 in chain order; containers, links
//    and empty slots have number 0.
//  - GPT: one entry per used slot of the entry array, numbered by slot.
//  - Raw: no entries.
// nullopt when the disk does not open, a table sector cannot be read, the extended chain is
// damaged (an EBR without 0x55AA, outside the disk, or a chain that loops), a GPT protective
// entry stands in sector 0 with no valid GPT behind it, or the layout needs more than
// kLayoutCapacity entries.
std::optional<DriveLayout> read_drive_layout(int disk);

} // namespace sectorkit
