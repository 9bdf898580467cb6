// NTFS on-disk records: boot sector, FILE and INDX headers, attribute headers, index
// entries, attribute-list entries and the $FILE_NAME value. All fields little-endian.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/bytes.h"

#pragma pack(push, 1)

struct NTFS_BOOT_SECTOR {
  uint8_t jump[3];                  // 0
  char oem_id[8];                   // 3: "NTFS    "
  uint16_t bytes_per_sector;        // 11
  uint8_t sectors_per_cluster;      // 13
  uint8_t unused1[26];              // 14
  uint64_t total_sectors;           // 40
  uint64_t mft_cluster;             // 48
  uint64_t mftmirr_cluster;         // 56
  int8_t clusters_per_mft_record;   // 64
  uint8_t unused2[3];               // 65
  int8_t clusters_per_index_record; // 68
  uint8_t unused3[3];               // 69
  uint64_t serial_number;           // 72
  uint8_t unused4[430];             // 80
  uint16_t signature;               // 510: 0xAA55
};
static_assert(sizeof(NTFS_BOOT_SECTOR) == 512);

struct NTFS_FILE_RECORD {
  uint32_t magic;              // 0: "FILE"
  uint16_t usa_offset;         // 4
  uint16_t usa_count;          // 6: record size / sector size + 1
  uint64_t lsn;                // 8
  uint16_t sequence_number;    // 16
  uint16_t link_count;         // 18
  uint16_t attrs_offset;       // 20
  uint16_t flags;              // 22: 0x0001 in use, 0x0002 directory
  uint32_t bytes_in_use;       // 24
  uint32_t bytes_allocated;    // 28
  uint64_t base_record;        // 32: 0 in base records
  uint16_t next_attr_instance; // 40
};
static_assert(sizeof(NTFS_FILE_RECORD) == 42);

struct NTFS_ATTR_HEADER {
  uint32_t type;        // 0
  uint32_t length;      // 4: multiple of 8
  uint8_t non_resident; // 8
  uint8_t name_length;  // 9: UTF-16 units
  uint16_t name_offset; // 10
  uint16_t flags;       // 12: 0x0001 compressed, 0x4000 encrypted, 0x8000 sparse
  uint16_t instance;    // 14
};
static_assert(sizeof(NTFS_ATTR_HEADER) == 16);

struct NTFS_RESIDENT_ATTR {
  NTFS_ATTR_HEADER header; // 0
  uint32_t value_length;   // 16
  uint16_t value_offset;   // 20
  uint8_t indexed;         // 22
  uint8_t pad;             // 23
};
static_assert(sizeof(NTFS_RESIDENT_ATTR) == 24);

struct NTFS_NONRESIDENT_ATTR {
  NTFS_ATTR_HEADER header;   // 0
  uint64_t lowest_vcn;       // 16
  uint64_t highest_vcn;      // 24
  uint16_t runlist_offset;   // 32
  uint16_t compression_unit; // 34: power of two, in clusters
  uint32_t reserved;         // 36
  uint64_t allocated_size;   // 40
  uint64_t data_size;        // 48
  uint64_t initialized_size; // 56
  uint64_t compressed_size;  // 64: only when the flags are non-zero
};
static_assert(sizeof(NTFS_NONRESIDENT_ATTR) == 72);

struct NTFS_ATTR_LIST_ENTRY {
  uint32_t type;       // 0
  uint16_t length;     // 4
  uint8_t name_length; // 6
  uint8_t name_offset; // 7
  uint64_t lowest_vcn; // 8
  uint64_t reference;  // 16: record number in the low 48 bits
  uint16_t instance;   // 24
};
static_assert(sizeof(NTFS_ATTR_LIST_ENTRY) == 26);

struct NTFS_FILE_NAME {
  uint64_t parent_reference;  // 0
  uint64_t creation_time;     // 8
  uint64_t modification_time; // 16
  uint64_t change_time;       // 24
  uint64_t access_time;       // 32
  uint64_t allocated_size;    // 40
  uint64_t data_size;         // 48
  uint32_t file_attributes;   // 56
  uint32_t reparse;           // 60
  uint8_t name_length;        // 64: UTF-16 units
  uint8_t name_space;         // 65
  // 66: name
};
static_assert(sizeof(NTFS_FILE_NAME) == 66);

struct NTFS_INDEX_ROOT {
  uint32_t indexed_type;       // 0: 0x30
  uint32_t collation_rule;     // 4: 1 file names
  uint32_t index_record_size;  // 8
  uint32_t clusters_per_index; // 12: one byte and three pad bytes
  uint32_t entries_offset;     // 16: relative to 16
  uint32_t index_length;       // 20: relative to 16
  uint32_t allocated_size;     // 24: relative to 16
  uint8_t flags;               // 28: 1 large index
  uint8_t pad[3];              // 29
  // 32: entries
};
static_assert(sizeof(NTFS_INDEX_ROOT) == 32);

struct NTFS_INDEX_BLOCK {
  uint32_t magic;          // 0: "INDX"
  uint16_t usa_offset;     // 4
  uint16_t usa_count;      // 6
  uint64_t lsn;            // 8
  uint64_t vcn;            // 16
  uint32_t entries_offset; // 24: relative to 24
  uint32_t index_length;   // 28: relative to 24
  uint32_t allocated_size; // 32: relative to 24
  uint8_t flags;           // 36
  uint8_t pad[3];          // 37
  // 40: update sequence array
};
static_assert(sizeof(NTFS_INDEX_BLOCK) == 40);

struct NTFS_INDEX_ENTRY {
  uint64_t reference;  // 0
  uint16_t length;     // 8
  uint16_t key_length; // 10
  uint8_t flags;       // 12: 0x01 sub-node, 0x02 last entry
  uint8_t pad[3];      // 13
  // 16: key ($FILE_NAME value); sub-node VCN in the last 8 bytes when flag 0x01
};
static_assert(sizeof(NTFS_INDEX_ENTRY) == 16);

#pragma pack(pop)

constexpr uint32_t kNtfsFileMagic = 0x454C4946;  // "FILE"
constexpr uint32_t kNtfsIndexMagic = 0x58444E49; // "INDX"
constexpr uint32_t kNtfsAttrEnd = 0xFFFFFFFF;

// Little-endian field access at a byte offset of a buffer.
inline uint16_t ntfs_get16(const void *p, size_t off) {
  return plat::le16(static_cast<const uint8_t *>(p) + off);
}
inline uint32_t ntfs_get32(const void *p, size_t off) {
  return plat::le32(static_cast<const uint8_t *>(p) + off);
}
inline uint64_t ntfs_get64(const void *p, size_t off) {
  return plat::le64(static_cast<const uint8_t *>(p) + off);
}
inline void ntfs_put16(void *p, size_t off, uint16_t v) {
  plat::put_le16(static_cast<uint8_t *>(p) + off, v);
}
inline void ntfs_put32(void *p, size_t off, uint32_t v) {
  plat::put_le32(static_cast<uint8_t *>(p) + off, v);
}
inline void ntfs_put64(void *p, size_t off, uint64_t v) {
  plat::put_le64(static_cast<uint8_t *>(p) + off, v);
}
