// Building the drive layout of a disk: MBR with its extended chain, GPT, raw.
#include "libs/sectorkit/drive_layout.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "libs/sectorkit/disk_access.h"
#include "platform/text.h"

namespace sectorkit {

namespace {

// Turns a disk number into a layout head plus a list of entries. read_drive_layout opens the disk
// and lets the platform's parsed layout pick the style. For MBR, mbr_layout reads the sectors
// again itself, walks the chain of EBRs and turns each slot into an entry through mbr_entry; for
// GPT, gpt_layout only converts what the platform already parsed. When a builder fails, nullopt
// drops the entries gathered so far, so no partial list comes out.
bool is_container(uint8_t type) { return type == 0x05 || type == 0x0F; }

// The MBR types Windows mounts itself (FAT, NTFS/exFAT, dynamic), with their
// fault-tolerant-set variants.
bool is_recognized(uint8_t type) {
  // The mask drops the top two bits, so 0x87 and 0xC7 both count as 0x07. 0x42 would become 0x02,
  // so the default branch tests it unmasked.
  switch (type & 0x3F) {
  case 0x01:
  case 0x04:
  case 0x06:
  case 0x07:
  case 0x0B:
  case 0x0C:
  case 0x0E:
    return true;
  default:
    return type == 0x42;
  }
}

// The caller picks base, the sector the slot's start counts from: 0 for the MBR, the EBR itself
// for a logical partition. With base 2048, start 63 and 512-byte sectors the offset is 2111 * 512
// = 1080832. An empty slot comes back as zeros.
SK_PARTITION_INFORMATION_EX mbr_entry(std::span<const uint8_t> sector, int slot, uint64_t base,
                                      uint32_t bps, uint32_t number) {
  SK_PARTITION_INFORMATION_EX e{};
  const uint8_t type = entry_type(sector, slot);
  if (type == 0)
    return e;
  const uint32_t start = entry_start(sector, slot);
  e.PartitionStyle = SK_PARTITION_STYLE_MBR;
  e.StartingOffset = static_cast<int64_t>((base + start) * bps);
  e.PartitionLength = static_cast<int64_t>(static_cast<uint64_t>(entry_length(sector, slot)) * bps);
  e.PartitionNumber = number;
  e.Mbr.PartitionType = type;
  e.Mbr.BootIndicator = sector[kEntriesOffset + 16 * static_cast<size_t>(slot)] == 0x80;
  e.Mbr.RecognizedPartition = is_recognized(type);
  // Stays relative to base, unlike StartingOffset.
  e.Mbr.HiddenSectors = start;
  return e;
}

std::optional<DriveLayout> mbr_layout(const plat::storage::Disk &disk, uint32_t bps) {
  std::vector<uint8_t> sector(bps);
  // The size test comes first: the fixed offsets below, up to byte 511, need at least 512 bytes.
  if (bps < 512 || !read_sectors(disk, 0, 1, sector.data(), bps))
    return std::nullopt;
  DriveLayout out;
  out.head.PartitionStyle = SK_PARTITION_STYLE_MBR;
  out.head.Mbr.Signature = le32(sector.data() + kSignatureOffset);
  uint32_t sum = 0;
  for (size_t i = 0; i < 512; i += 4)
    sum += le32(sector.data() + i);
  // Two's complement of the sum, so the 128 words plus this value wrap to zero; a sum of 1 gives
  // 0xFFFFFFFF.
  out.head.Mbr.CheckSum = ~sum + 1;

  uint64_t extended_base = 0;
  for (int slot = 0; slot < 4; ++slot) {
    const uint8_t type = entry_type(sector, slot);
    const bool data = type != 0 && !is_container(type);
    out.entries.push_back(
        mbr_entry(sector, slot, 0, bps, data ? static_cast<uint32_t>(slot + 1) : 0));
    // Only one chain is followed, from the first container with a nonzero start.
    if (is_container(type) && extended_base == 0)
      extended_base = entry_start(sector, slot);
  }

  const uint64_t sectors = disk.size() / bps;
  std::set<uint64_t> visited;
  uint32_t next_logical = 5;
  for (uint64_t ebr = extended_base; ebr != 0;) {
    // Room is checked four slots at a time: 4 MBR entries and 31 EBRs make 128, and a 32nd EBR
    // would need 132. The visited set ends a chain that returns to an earlier EBR.
    if (out.entries.size() + 4 > kLayoutCapacity || ebr >= sectors || !visited.insert(ebr).second)
      return std::nullopt;
    if (!read_sectors(disk, ebr, 1, sector.data(), bps) || !has_boot_signature(sector))
      return std::nullopt;
    uint64_t next = 0;
    for (int slot = 0; slot < 4; ++slot) {
      const uint8_t type = entry_type(sector, slot);
      if (is_container(type)) {
        // Links count from the start of the extended partition, not from this EBR.
        out.entries.push_back(mbr_entry(sector, slot, extended_base, bps, 0));
        // The first link wins; without one, next stays 0 and the walk ends.
        if (next == 0)
          next = extended_base + entry_start(sector, slot);
      } else {
        const bool data = type != 0;
        out.entries.push_back(mbr_entry(sector, slot, ebr, bps, data ? next_logical : 0));
        if (data)
          ++next_logical;
      }
    }
    ebr = next;
  }
  out.head.PartitionCount = static_cast<uint32_t>(out.entries.size());
  return out;
}

std::optional<DriveLayout> gpt_layout(const plat::storage::Layout &layout, uint32_t bps) {
  if (layout.partitions.size() > kLayoutCapacity)
    return std::nullopt;
  DriveLayout out;
  out.head.PartitionStyle = SK_PARTITION_STYLE_GPT;
  std::memcpy(&out.head.Gpt.DiskId, layout.disk_guid.bytes.data(), 16);
  out.head.Gpt.StartingUsableOffset = static_cast<int64_t>(layout.first_usable_lba * bps);
  // Both ends are inclusive, hence the + 1: LBAs 34 to 2014 are 1981 sectors.
  out.head.Gpt.UsableLength =
      static_cast<int64_t>((layout.last_usable_lba - layout.first_usable_lba + 1) * bps);
  out.head.Gpt.MaxPartitionCount = layout.max_partitions;
  for (const plat::storage::PartitionEntry &p : layout.partitions) {
    SK_PARTITION_INFORMATION_EX e{};
    e.PartitionStyle = SK_PARTITION_STYLE_GPT;
    e.StartingOffset = static_cast<int64_t>(p.offset);
    e.PartitionLength = static_cast<int64_t>(p.length);
    e.PartitionNumber = static_cast<uint32_t>(p.number);
    std::memcpy(&e.Gpt.PartitionType, p.type_guid.bytes.data(), 16);
    std::memcpy(&e.Gpt.PartitionId, p.unique_guid.bytes.data(), 16);
    e.Gpt.Attributes = p.attributes;
    std::u16string name = plat::text::utf8_to_utf16(p.name);
    // Longer names are cut at 36 UTF-16 units; shorter ones keep the zeros of e{} behind them.
    const size_t units = std::min<size_t>(name.size(), 36);
    for (size_t i = 0; i < units; ++i)
      e.Gpt.Name[i] = static_cast<uint16_t>(name[i]);
    out.entries.push_back(e);
  }
  out.head.PartitionCount = static_cast<uint32_t>(out.entries.size());
  return out;
}

} // namespace

std::optional<DriveLayout> read_drive_layout(int disk) {
  auto d = open_disk(disk);
  if (!d)
    return std::nullopt;
  const uint32_t bps = d->sector_size();
  auto layout = d->layout();
  if (!layout)
    return std::nullopt;
  switch (layout->style) {
  case plat::storage::PartitionStyle::Mbr: {
    auto mbr = mbr_layout(*d, bps);
    // A protective entry with no valid GPT behind it (neither header passed its checks):
    // the disk's table is damaged, not an MBR with one odd partition.
    if (mbr)
      for (const SK_PARTITION_INFORMATION_EX &e : mbr->entries)
        if (e.Mbr.PartitionType == 0xEE)
          return std::nullopt;
    return mbr;
  }
  case plat::storage::PartitionStyle::Gpt:
    return gpt_layout(*layout, bps);
  case plat::storage::PartitionStyle::Raw: {
    std::vector<uint8_t> sector(bps);
    if (bps >= 512 && read_sectors(*d, 0, 1, sector.data(), bps) && has_boot_signature(sector))
      for (int slot = 0; slot < 4; ++slot)
        if (entry_type(sector, slot) == 0xEE)
          return std::nullopt; // GPT by its protective MBR, with no valid header
    break;
  }
  }
  // Only the style needs setting, as the count is already 0 from the head's initialiser.
  DriveLayout raw;
  raw.head.PartitionStyle = SK_PARTITION_STYLE_RAW;
  return raw;
}

} // namespace sectorkit
