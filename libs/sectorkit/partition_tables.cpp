// Partition tables, the extended chain, disk signatures and GUIDs, disk type, drive layout.
#include <cctype>
#include <cstring>
#include <vector>

#include "libs/sectorkit/disk_access.h"
#include "libs/sectorkit/drive_layout.h"
#include "libs/sectorkit/gpt_header.h"
#include "platform/guid.h"
#include "platform/letters.h"

using namespace sectorkit;

namespace {

// LDM metadata and LDM data partitions mark a dynamic GPT disk.
bool is_ldm_type(const SK_GUID &type) {
  static const plat::Guid metadata = *plat::parse_guid("5808C8AA-7E8F-42E0-85D2-E1E90434CFB3");
  static const plat::Guid data = *plat::parse_guid("AF9B60A0-1431-4F62-BC68-3311714A69AD");
  return std::memcmp(&type, metadata.bytes.data(), 16) == 0 ||
         std::memcmp(&type, data.bytes.data(), 16) == 0;
}

// The FAT and NTFS types that have a hidden twin 0x10 above them. Hiding anything else
// (an extended container, a Linux or a GPT protective entry) would turn it into an unrelated
// type, so those stay as they are.
bool has_hidden_variant(uint8_t visible_type) {
  switch (visible_type) {
  case 0x01:
  case 0x04:
  case 0x06:
  case 0x07:
  case 0x0B:
  case 0x0C:
  case 0x0E:
    return true;
  default:
    return false;
  }
}

bool alpha(char letter) { return std::isalpha(static_cast<unsigned char>(letter)) != 0; }

} // namespace

extern "C" {

SK_BOOL GetPartitionTable(int disk, uint64_t lba, PART_TABLE_ENTRY entries[4],
                          int *hasBootSignature) {
  return guarded<SK_BOOL>(0, [&] {
    if (!entries)
      return 0;
    auto sector = read_one_sector(disk, lba);
    if (!sector || sector->size() < 512)
      return 0;
    if (hasBootSignature)
      *hasBootSignature = has_boot_signature(*sector) ? 1 : 0;
    std::memcpy(entries, sector->data() + kEntriesOffset, 4 * sizeof(PART_TABLE_ENTRY));
    return 1;
  });
}

SK_BOOL SetPartitionTable(int disk, uint64_t lba, const PART_TABLE_ENTRY entries[4]) {
  return guarded<SK_BOOL>(0, [&] {
    if (!entries)
      return 0;
    auto sector = read_one_sector(disk, lba);
    if (!sector || sector->size() < 512)
      return 0;
    std::memcpy(sector->data() + kEntriesOffset, entries, 4 * sizeof(PART_TABLE_ENTRY));
    (*sector)[kBootSignatureOffset] = 0x55;
    (*sector)[kBootSignatureOffset + 1] = 0xAA;
    return write_one_sector(disk, lba, *sector) ? 1 : 0;
  });
}

SK_BOOL SetHiddenFlag(int disk, uint64_t lba, int entry, int hide) {
  return guarded<SK_BOOL>(0, [&] {
    if (entry < 1 || entry > 4)
      return 0;
    PART_TABLE_ENTRY table[4];
    if (!GetPartitionTable(disk, lba, table, nullptr))
      return 0;
    uint8_t &type = table[entry - 1].PartitionType;
    const bool hidden = type >= 0x10 && type < 0x20 && has_hidden_variant(type & 0x0F);
    uint8_t wanted = type;
    if (hide == 1) {
      if (has_hidden_variant(type))
        wanted = static_cast<uint8_t>(type | 0x10);
      else if (!hidden)
        return 0; // this type cannot be hidden
    } else if (hidden) {
      wanted = static_cast<uint8_t>(type & 0x0F);
    }
    if (wanted == type)
      return 1;
    type = wanted;
    return SetPartitionTable(disk, lba, table);
  });
}

uint64_t GetNextLogicalPartTableSector(int disk, uint64_t lba, uint64_t *extendedBase) {
  return guarded<uint64_t>(lba, [&]() -> uint64_t {
    if (!extendedBase)
      return lba;
    PART_TABLE_ENTRY table[4];
    if (!GetPartitionTable(disk, lba, table, nullptr))
      return lba;
    for (const PART_TABLE_ENTRY &e : table) {
      if (e.PartitionType != 0x05 && e.PartitionType != 0x0F)
        continue;
      // A link of start 0 would point back at the chain's base: a loop, so the chain ends.
      if (e.StartLba == 0)
        return lba;
      // The container in the MBR (of either type) starts the chain and is its base; every
      // link of an EBR (of either type) counts from that base. Taking a 05 container as base 0,
      // or a 0F link as counting from its own EBR, would send the walk to a wrong sector.
      if (lba == 0) {
        *extendedBase = e.StartLba;
        return *extendedBase;
      }
      return *extendedBase + e.StartLba;
    }
    return lba;
  });
}

SK_BOOL GetDiskGUID(int disk, uint32_t *mbrSignature, SK_GUID *gptDiskGuid) {
  return guarded<SK_BOOL>(0, [&] {
    auto sector0 = read_one_sector(disk, 0);
    if (!sector0 || sector0->size() < 512)
      return 0;
    if (mbrSignature)
      *mbrSignature = le32(sector0->data() + kSignatureOffset);
    if (gptDiskGuid && entry_type(*sector0, 0) == 0xEE) {
      auto sector1 = read_one_sector(disk, 1);
      if (!sector1)
        return 0;
      // A header that fails its own checks holds no GUID worth handing out.
      auto guid = gpt_header_disk_guid(*sector1);
      if (!guid)
        return 0;
      std::memcpy(gptDiskGuid, guid->data(), 16);
    }
    return 1;
  });
}

int GetDiskNumberFromGUID(uint32_t mbrSignature, SK_HANDLE *opened, int diskCount) {
  return guarded<int>(-1, [&] {
    const int limit = diskCount < plat::storage::kMaxDiskNumber + 1
                          ? diskCount
                          : plat::storage::kMaxDiskNumber + 1;
    for (int n = 0; n < limit; ++n) {
      uint32_t signature = 0;
      if (GetDiskGUID(n, &signature, nullptr) && signature == mbrSignature) {
        if (opened)
          *opened = OpenHardDisk(n);
        return n;
      }
    }
    return -1;
  });
}

int GetDiskType(int disk) {
  return guarded<int>(0, [&] {
    auto sector = read_one_sector(disk, 0);
    if (!sector || !has_boot_signature(*sector))
      return 0;
    for (int slot = 0; slot < 4; ++slot) {
      const uint8_t type = entry_type(*sector, slot);
      if (type == 0x42)
        return 2;
      if (type == 0xEE) {
        auto layout = read_drive_layout(disk);
        if (layout && layout->head.PartitionStyle == SK_PARTITION_STYLE_GPT) {
          for (const SK_PARTITION_INFORMATION_EX &e : layout->entries)
            if (is_ldm_type(e.Gpt.PartitionType))
              return 2;
        }
        return 3;
      }
    }
    return 1;
  });
}

int GetDriveLayoutInfo(int disk, SK_DRIVE_LAYOUT_INFORMATION_EX *out) {
  return guarded<int>(-1, [&] {
    auto layout = read_drive_layout(disk);
    if (!layout)
      return -1;
    const int count = static_cast<int>(layout->entries.size());
    if (!out)
      return count;
    auto *bytes = reinterpret_cast<uint8_t *>(out);
    constexpr size_t head = offsetof(SK_DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry);
    constexpr size_t entry = sizeof(SK_PARTITION_INFORMATION_EX);
    if (layout->head.PartitionStyle != SK_PARTITION_STYLE_MBR) {
      std::memcpy(bytes, &layout->head, head);
      for (size_t i = 0; i < layout->entries.size(); ++i)
        std::memcpy(bytes + head + i * entry, &layout->entries[i], entry);
      // The block is count * 144 + 192 bytes: the slot after the last entry is cleared.
      std::memset(bytes + head + layout->entries.size() * entry, 0, entry);
      return count;
    }
    std::memcpy(bytes, &layout->head, head);
    uint32_t kept = 0;
    for (const SK_PARTITION_INFORMATION_EX &e : layout->entries) {
      if (e.StartingOffset != 0 && e.PartitionLength == 0 && e.Mbr.PartitionType == 0)
        continue;
      std::memcpy(bytes + head + kept * entry, &e, entry);
      ++kept;
    }
    out->PartitionCount = kept;
    return static_cast<int>(kept);
  });
}

int GetPartitionType(char driveLetter) {
  return guarded<int>(-1, [&] {
    uint64_t start = 0;
    if (!alpha(driveLetter) || !GetDriveSectors(driveLetter, &start, nullptr))
      return -1;
    const int disk = GetDiskNumberFromDriveLetter(driveLetter);
    auto sector = read_one_sector(disk, 0);
    if (disk < 0 || !sector || sector->size() < 512)
      return -1;
    for (int slot = 0; slot < 4; ++slot) {
      if (entry_start(*sector, slot) == start)
        return 1;
      if (entry_type(*sector, slot) == 0x42)
        return 3;
    }
    auto v = plat::letters::volume_of_letter(driveLetter);
    if (!v)
      return -1;
    return v->style == plat::storage::PartitionStyle::Gpt ? 4 : 2;
  });
}

SK_BOOL IsGPTDisk(char driveLetter) {
  return guarded<SK_BOOL>(0, [&] {
    if (!alpha(driveLetter))
      return 0;
    auto v = plat::letters::volume_of_letter(driveLetter);
    return v && v->kind == plat::letters::VolumeEntry::Kind::Partition &&
                   v->style == plat::storage::PartitionStyle::Gpt
               ? 1
               : 0;
  });
}

SK_BOOL IsDynamicDisk(char driveLetter) {
  return guarded<SK_BOOL>(0, [&] {
    if (!alpha(driveLetter))
      return 0;
    // A volume of a dynamic MBR disk; GPT volumes never count, as on Windows.
    auto v = plat::letters::volume_of_letter(driveLetter);
    if (!v || v->kind != plat::letters::VolumeEntry::Kind::Partition ||
        v->style != plat::storage::PartitionStyle::Mbr)
      return 0;
    return GetDiskType(v->disk) == 2 ? 1 : 0;
  });
}

} // extern "C"
