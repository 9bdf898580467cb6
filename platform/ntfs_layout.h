// NTFS on-disk records (boot sector, FILE and INDX headers, attribute headers, index entries,
// attribute-list entries, the $STANDARD_INFORMATION, $FILE_NAME, $VOLUME_INFORMATION and
// $INDEX_ROOT values, $AttrDef entries), the byte offsets of their fields, attribute type codes
// and the numbers of the system records. All fields little-endian.
//
// The structures fix the layout; code reads and writes the fields through the named offsets
// below with ntfs_get16/32/64 and ntfs_put16/32/64, after its own bounds checks, because the
// records sit at arbitrary, often unaligned, offsets of sector buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/bytes.h"

#pragma pack(push, 1)

struct NTFS_BOOT_SECTOR {
  uint8_t jump[3];                  // 0
  char oem_id[8];                   // 3: "NTFS    "
  uint16_t bytes_per_sector;        // 11
  uint8_t sectors_per_cluster;      // 13
  uint8_t unused1[14];              // 14
  uint32_t hidden_sectors;          // 28: sectors before the volume on its disk
  uint8_t unused1b[8];              // 32
  uint64_t total_sectors;           // 40: without the backup boot sector that follows them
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

// The header of records written since NTFS 3.1: the update sequence array follows at 48.
struct NTFS_FILE_RECORD_31 {
  NTFS_FILE_RECORD header; // 0
  uint16_t align;          // 42
  uint32_t record_number;  // 44: this record's own number
};
static_assert(sizeof(NTFS_FILE_RECORD_31) == 48);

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

struct NTFS_STANDARD_INFORMATION {
  uint64_t creation_time;     // 0
  uint64_t modification_time; // 8
  uint64_t change_time;       // 16
  uint64_t access_time;       // 24
  uint32_t file_attributes;   // 32
  uint32_t max_versions;      // 36
  uint32_t version;           // 40
  uint32_t class_id;          // 44
  // 48: the NTFS 3.0 fields; a 48-byte value ends here
  uint32_t owner_id;      // 48
  uint32_t security_id;   // 52: key into $Secure
  uint64_t quota_charged; // 56
  uint64_t usn;           // 64
};
static_assert(sizeof(NTFS_STANDARD_INFORMATION) == 72);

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

struct NTFS_VOLUME_INFORMATION {
  uint64_t reserved;     // 0
  uint8_t major_version; // 8
  uint8_t minor_version; // 9
  uint16_t flags;        // 10: 0x0001 dirty
};
static_assert(sizeof(NTFS_VOLUME_INFORMATION) == 12);

struct NTFS_ATTR_DEF {
  char16_t name[64];     // 0: "$DATA" and so on, zero-padded
  uint32_t type;         // 128
  uint32_t display_rule; // 132
  uint32_t collation;    // 136
  uint32_t flags;        // 140
  uint64_t min_size;     // 144
  uint64_t max_size;     // 152
};
static_assert(sizeof(NTFS_ATTR_DEF) == 160);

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

// The node header that opens the entries of an index root and of an INDX block; its offsets
// count from its own first byte.
struct NTFS_INDEX_HEADER {
  uint32_t entries_offset; // 0
  uint32_t index_length;   // 4: through the closing entry
  uint32_t allocated_size; // 8
  uint8_t flags;           // 12: 1 large index (in a root), 1 has sub-nodes (in a block)
  uint8_t pad[3];          // 13
};
static_assert(sizeof(NTFS_INDEX_HEADER) == 16);
static_assert(offsetof(NTFS_INDEX_ROOT, flags) - offsetof(NTFS_INDEX_ROOT, entries_offset) ==
              offsetof(NTFS_INDEX_HEADER, flags));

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
static_assert(offsetof(NTFS_INDEX_BLOCK, flags) - offsetof(NTFS_INDEX_BLOCK, entries_offset) ==
              offsetof(NTFS_INDEX_HEADER, flags));

struct NTFS_INDEX_ENTRY {
  uint64_t reference;  // 0
  uint16_t length;     // 8
  uint16_t key_length; // 10
  uint8_t flags;       // 12: 0x01 sub-node, 0x02 last entry
  uint8_t pad[3];      // 13
  // 16: key ($FILE_NAME value); sub-node VCN in the last 8 bytes when flag 0x01
};
static_assert(sizeof(NTFS_INDEX_ENTRY) == 16);

// The key of a $Reparse:$R entry.
struct NTFS_REPARSE_KEY {
  uint32_t tag;       // 0: the reparse tag
  uint64_t reference; // 4: the file that carries the reparse point
};
static_assert(sizeof(NTFS_REPARSE_KEY) == 12);

// The key of a $Secure:$SDH entry.
struct NTFS_SDH_KEY {
  uint32_t hash;        // 0: of the security descriptor
  uint32_t security_id; // 4
};
static_assert(sizeof(NTFS_SDH_KEY) == 8);

// The header of a security descriptor in $Secure:$SDS; also the data of $SII and $SDH entries.
struct NTFS_SECURE_HEADER {
  uint32_t hash;        // 0
  uint32_t security_id; // 4
  uint64_t offset;      // 8: of the header in $SDS
  uint32_t length;      // 16: header and descriptor
};
static_assert(sizeof(NTFS_SECURE_HEADER) == 20);

#pragma pack(pop)

constexpr uint32_t kNtfsFileMagic = 0x454C4946;  // "FILE"
constexpr uint32_t kNtfsIndexMagic = 0x58444E49; // "INDX"
constexpr uint32_t kNtfsAttrEnd = 0xFFFFFFFF;    // the type field that ends a record's attributes

// Attribute type codes.
constexpr uint32_t kNtfsAttrStandardInformation = 0x10;
constexpr uint32_t kNtfsAttrAttributeList = 0x20;
constexpr uint32_t kNtfsAttrFileName = 0x30;
constexpr uint32_t kNtfsAttrObjectId = 0x40;
constexpr uint32_t kNtfsAttrSecurityDescriptor = 0x50;
constexpr uint32_t kNtfsAttrVolumeName = 0x60;
constexpr uint32_t kNtfsAttrVolumeInformation = 0x70;
constexpr uint32_t kNtfsAttrData = 0x80;
constexpr uint32_t kNtfsAttrIndexRoot = 0x90;
constexpr uint32_t kNtfsAttrIndexAllocation = 0xA0;
constexpr uint32_t kNtfsAttrBitmap = 0xB0;
constexpr uint32_t kNtfsAttrReparsePoint = 0xC0;
constexpr uint32_t kNtfsAttrEaInformation = 0xD0;
constexpr uint32_t kNtfsAttrEa = 0xE0;
constexpr uint32_t kNtfsAttrLoggedUtilityStream = 0x100;

// The system files' record numbers; records below kNtfsFirstUserRecord are reserved to them.
constexpr uint32_t kNtfsSysMft = 0;
constexpr uint32_t kNtfsSysMftMirr = 1;
constexpr uint32_t kNtfsSysLogFile = 2;
constexpr uint32_t kNtfsSysVolume = 3;
constexpr uint32_t kNtfsSysAttrDef = 4;
constexpr uint32_t kNtfsSysRoot = 5;
constexpr uint32_t kNtfsSysBitmap = 6;
constexpr uint32_t kNtfsSysBoot = 7;
constexpr uint32_t kNtfsSysBadClus = 8;
constexpr uint32_t kNtfsSysSecure = 9;
constexpr uint32_t kNtfsSysUpCase = 10;
constexpr uint32_t kNtfsSysExtend = 11;
constexpr uint32_t kNtfsFirstUserRecord = 16;
constexpr uint32_t kNtfsMirroredRecords = 4; // $MFTMirr holds copies of records 0 to 3

// A file reference: the record number in the low 48 bits, its sequence number above.
constexpr uint64_t kNtfsRefRecordMask = 0xFFFFFFFFFFFFull;
// The parts of a file reference where the code reads them one by one.
namespace ntfs_ref {
inline constexpr size_t kRecordLow = 0;  // 32 bits
inline constexpr size_t kRecordHigh = 4; // 16 bits
inline constexpr size_t kSequence = 6;   // 16 bits
} // namespace ntfs_ref

// Field offsets, named after the structures above (the one place they are spelled out).
namespace ntfs_boot {
inline constexpr size_t kOemId = offsetof(NTFS_BOOT_SECTOR, oem_id);
inline constexpr size_t kBytesPerSector = offsetof(NTFS_BOOT_SECTOR, bytes_per_sector);
inline constexpr size_t kSectorsPerCluster = offsetof(NTFS_BOOT_SECTOR, sectors_per_cluster);
inline constexpr size_t kHiddenSectors = offsetof(NTFS_BOOT_SECTOR, hidden_sectors);
inline constexpr size_t kTotalSectors = offsetof(NTFS_BOOT_SECTOR, total_sectors);
inline constexpr size_t kMftCluster = offsetof(NTFS_BOOT_SECTOR, mft_cluster);
inline constexpr size_t kMftMirrCluster = offsetof(NTFS_BOOT_SECTOR, mftmirr_cluster);
inline constexpr size_t kClustersPerMftRecord = offsetof(NTFS_BOOT_SECTOR, clusters_per_mft_record);
inline constexpr size_t kClustersPerIndexRecord =
    offsetof(NTFS_BOOT_SECTOR, clusters_per_index_record);
inline constexpr size_t kSerialNumber = offsetof(NTFS_BOOT_SECTOR, serial_number);
inline constexpr size_t kSignature = offsetof(NTFS_BOOT_SECTOR, signature);
} // namespace ntfs_boot

// FILE records; kUsaOffset and kUsaCount hold for INDX blocks too.
namespace ntfs_rec {
inline constexpr size_t kMagic = offsetof(NTFS_FILE_RECORD, magic);
inline constexpr size_t kUsaOffset = offsetof(NTFS_FILE_RECORD, usa_offset);
inline constexpr size_t kUsaCount = offsetof(NTFS_FILE_RECORD, usa_count);
inline constexpr size_t kLsn = offsetof(NTFS_FILE_RECORD, lsn);
inline constexpr size_t kSequence = offsetof(NTFS_FILE_RECORD, sequence_number);
inline constexpr size_t kLinkCount = offsetof(NTFS_FILE_RECORD, link_count);
inline constexpr size_t kAttrsOffset = offsetof(NTFS_FILE_RECORD, attrs_offset);
inline constexpr size_t kFlags = offsetof(NTFS_FILE_RECORD, flags);
inline constexpr size_t kBytesInUse = offsetof(NTFS_FILE_RECORD, bytes_in_use);
inline constexpr size_t kBytesAllocated = offsetof(NTFS_FILE_RECORD, bytes_allocated);
inline constexpr size_t kBaseRecord = offsetof(NTFS_FILE_RECORD, base_record);
inline constexpr size_t kNextInstance = offsetof(NTFS_FILE_RECORD, next_attr_instance);
// The header without the NTFS 3.1 fields: such records start their update sequence array here.
inline constexpr size_t kHeaderSize = sizeof(NTFS_FILE_RECORD);
inline constexpr size_t kRecordNumber = offsetof(NTFS_FILE_RECORD_31, record_number);
inline constexpr size_t kHeaderSize31 = sizeof(NTFS_FILE_RECORD_31);
inline constexpr uint16_t kInUse = 0x0001;     // flags
inline constexpr uint16_t kDirectory = 0x0002; // flags: holds a file-name index
} // namespace ntfs_rec

// Attribute headers, resident and non-resident, from the attribute's first byte.
namespace ntfs_attr_hdr {
inline constexpr size_t kHeaderSize = sizeof(NTFS_ATTR_HEADER); // the part all attributes share
inline constexpr size_t kType = offsetof(NTFS_ATTR_HEADER, type);
inline constexpr size_t kLength = offsetof(NTFS_ATTR_HEADER, length);
inline constexpr size_t kNonResident = offsetof(NTFS_ATTR_HEADER, non_resident);
inline constexpr size_t kNameLength = offsetof(NTFS_ATTR_HEADER, name_length);
inline constexpr size_t kNameOffset = offsetof(NTFS_ATTR_HEADER, name_offset);
inline constexpr size_t kFlags = offsetof(NTFS_ATTR_HEADER, flags);
inline constexpr size_t kInstance = offsetof(NTFS_ATTR_HEADER, instance);
inline constexpr size_t kValueLength = offsetof(NTFS_RESIDENT_ATTR, value_length);
inline constexpr size_t kValueOffset = offsetof(NTFS_RESIDENT_ATTR, value_offset);
inline constexpr size_t kIndexed = offsetof(NTFS_RESIDENT_ATTR, indexed);
inline constexpr size_t kResidentSize = sizeof(NTFS_RESIDENT_ATTR);
inline constexpr size_t kLowestVcn = offsetof(NTFS_NONRESIDENT_ATTR, lowest_vcn);
inline constexpr size_t kHighestVcn = offsetof(NTFS_NONRESIDENT_ATTR, highest_vcn);
inline constexpr size_t kRunsOffset = offsetof(NTFS_NONRESIDENT_ATTR, runlist_offset);
inline constexpr size_t kCompressionUnit = offsetof(NTFS_NONRESIDENT_ATTR, compression_unit);
inline constexpr size_t kAllocatedSize = offsetof(NTFS_NONRESIDENT_ATTR, allocated_size);
inline constexpr size_t kDataSize = offsetof(NTFS_NONRESIDENT_ATTR, data_size);
inline constexpr size_t kInitializedSize = offsetof(NTFS_NONRESIDENT_ATTR, initialized_size);
inline constexpr size_t kCompressedSize = offsetof(NTFS_NONRESIDENT_ATTR, compressed_size);
// A non-resident header ends before the compressed size unless the flags are non-zero.
inline constexpr size_t kNonResidentSize = offsetof(NTFS_NONRESIDENT_ATTR, compressed_size);
inline constexpr size_t kCompressedNonResidentSize = sizeof(NTFS_NONRESIDENT_ATTR);
} // namespace ntfs_attr_hdr

namespace ntfs_alist {
inline constexpr size_t kType = offsetof(NTFS_ATTR_LIST_ENTRY, type);
inline constexpr size_t kLength = offsetof(NTFS_ATTR_LIST_ENTRY, length);
inline constexpr size_t kNameLength = offsetof(NTFS_ATTR_LIST_ENTRY, name_length);
inline constexpr size_t kNameOffset = offsetof(NTFS_ATTR_LIST_ENTRY, name_offset);
inline constexpr size_t kLowestVcn = offsetof(NTFS_ATTR_LIST_ENTRY, lowest_vcn);
inline constexpr size_t kReference = offsetof(NTFS_ATTR_LIST_ENTRY, reference);
inline constexpr size_t kInstance = offsetof(NTFS_ATTR_LIST_ENTRY, instance);
inline constexpr size_t kSize = sizeof(NTFS_ATTR_LIST_ENTRY);
} // namespace ntfs_alist

namespace ntfs_sinfo {
inline constexpr size_t kCreationTime = offsetof(NTFS_STANDARD_INFORMATION, creation_time);
inline constexpr size_t kFileAttributes = offsetof(NTFS_STANDARD_INFORMATION, file_attributes);
inline constexpr size_t kOwnerId = offsetof(NTFS_STANDARD_INFORMATION, owner_id);
inline constexpr size_t kSecurityId = offsetof(NTFS_STANDARD_INFORMATION, security_id);
inline constexpr size_t kQuotaCharged = offsetof(NTFS_STANDARD_INFORMATION, quota_charged);
inline constexpr size_t kUsn = offsetof(NTFS_STANDARD_INFORMATION, usn);
inline constexpr size_t kSizeNt30 = offsetof(NTFS_STANDARD_INFORMATION, owner_id);
inline constexpr size_t kSize = sizeof(NTFS_STANDARD_INFORMATION);
} // namespace ntfs_sinfo

namespace ntfs_fname {
inline constexpr size_t kParent = offsetof(NTFS_FILE_NAME, parent_reference);
inline constexpr size_t kCreationTime = offsetof(NTFS_FILE_NAME, creation_time);
inline constexpr size_t kAllocatedSize = offsetof(NTFS_FILE_NAME, allocated_size);
inline constexpr size_t kDataSize = offsetof(NTFS_FILE_NAME, data_size);
inline constexpr size_t kFileAttributes = offsetof(NTFS_FILE_NAME, file_attributes);
inline constexpr size_t kReparse = offsetof(NTFS_FILE_NAME, reparse);
inline constexpr size_t kNameLength = offsetof(NTFS_FILE_NAME, name_length);
inline constexpr size_t kNameSpace = offsetof(NTFS_FILE_NAME, name_space);
inline constexpr size_t kName = sizeof(NTFS_FILE_NAME);
inline constexpr uint8_t kDosNameSpace = 2; // name space of a name that is only the 8.3 one
} // namespace ntfs_fname

// The file attribute flags of $STANDARD_INFORMATION and $FILE_NAME that the code tests.
constexpr uint32_t kNtfsFileAttrReparsePoint = 0x0400;
constexpr uint32_t kNtfsFileAttrDirectory = 0x10000000; // $FILE_NAME only: an indexed folder

namespace ntfs_vinfo {
inline constexpr size_t kMajorVersion = offsetof(NTFS_VOLUME_INFORMATION, major_version);
inline constexpr size_t kMinorVersion = offsetof(NTFS_VOLUME_INFORMATION, minor_version);
inline constexpr size_t kFlags = offsetof(NTFS_VOLUME_INFORMATION, flags);
inline constexpr uint16_t kDirty = 0x0001; // flags: the volume needs a check
} // namespace ntfs_vinfo

namespace ntfs_attrdef {
inline constexpr size_t kNameUnits = sizeof(NTFS_ATTR_DEF::name) / sizeof(char16_t);
inline constexpr size_t kType = offsetof(NTFS_ATTR_DEF, type);
inline constexpr size_t kFlags = offsetof(NTFS_ATTR_DEF, flags);
inline constexpr size_t kMinSize = offsetof(NTFS_ATTR_DEF, min_size);
inline constexpr size_t kMaxSize = offsetof(NTFS_ATTR_DEF, max_size);
inline constexpr size_t kSize = sizeof(NTFS_ATTR_DEF);
} // namespace ntfs_attrdef

// The $INDEX_ROOT value; its node header (from kEntriesOffset on) is also the INDX block's
// node header at 24, and the offsets in it count from the node header.
namespace ntfs_iroot {
inline constexpr size_t kIndexedType = offsetof(NTFS_INDEX_ROOT, indexed_type);
inline constexpr size_t kCollationRule = offsetof(NTFS_INDEX_ROOT, collation_rule);
inline constexpr size_t kIndexRecordSize = offsetof(NTFS_INDEX_ROOT, index_record_size);
inline constexpr size_t kClustersPerIndex = offsetof(NTFS_INDEX_ROOT, clusters_per_index);
inline constexpr size_t kNodeHeader = offsetof(NTFS_INDEX_ROOT, entries_offset);
inline constexpr size_t kEntriesOffset = offsetof(NTFS_INDEX_ROOT, entries_offset);
inline constexpr size_t kIndexLength = offsetof(NTFS_INDEX_ROOT, index_length);
inline constexpr size_t kAllocatedSize = offsetof(NTFS_INDEX_ROOT, allocated_size);
inline constexpr size_t kFlags = offsetof(NTFS_INDEX_ROOT, flags);
inline constexpr size_t kSize = sizeof(NTFS_INDEX_ROOT);
inline constexpr uint8_t kLargeIndex = 0x01; // flags: the index has INDX blocks
} // namespace ntfs_iroot

namespace ntfs_node {
inline constexpr size_t kEntriesOffset = offsetof(NTFS_INDEX_HEADER, entries_offset);
inline constexpr size_t kIndexLength = offsetof(NTFS_INDEX_HEADER, index_length);
inline constexpr size_t kAllocatedSize = offsetof(NTFS_INDEX_HEADER, allocated_size);
inline constexpr size_t kFlags = offsetof(NTFS_INDEX_HEADER, flags);
inline constexpr size_t kSize = sizeof(NTFS_INDEX_HEADER);
} // namespace ntfs_node

namespace ntfs_indx {
inline constexpr size_t kVcn = offsetof(NTFS_INDEX_BLOCK, vcn);
inline constexpr size_t kNodeHeader = offsetof(NTFS_INDEX_BLOCK, entries_offset);
inline constexpr size_t kEntriesOffset = offsetof(NTFS_INDEX_BLOCK, entries_offset);
inline constexpr size_t kIndexLength = offsetof(NTFS_INDEX_BLOCK, index_length);
inline constexpr size_t kAllocatedSize = offsetof(NTFS_INDEX_BLOCK, allocated_size);
inline constexpr size_t kFlags = offsetof(NTFS_INDEX_BLOCK, flags);
inline constexpr size_t kUsaOffset = sizeof(NTFS_INDEX_BLOCK);
} // namespace ntfs_indx

namespace ntfs_ientry {
inline constexpr size_t kReference = offsetof(NTFS_INDEX_ENTRY, reference);
inline constexpr size_t kLength = offsetof(NTFS_INDEX_ENTRY, length);
inline constexpr size_t kKeyLength = offsetof(NTFS_INDEX_ENTRY, key_length);
inline constexpr size_t kFlags = offsetof(NTFS_INDEX_ENTRY, flags);
inline constexpr size_t kKey = sizeof(NTFS_INDEX_ENTRY);
inline constexpr uint8_t kSubNode = 0x01;    // flags: the last 8 bytes hold a sub-node VCN
inline constexpr size_t kSubNodeVcnSize = 8; // the sub-node VCN that ends such an entry
inline constexpr uint8_t kLast = 0x02;       // flags: the node's closing entry, without a key
// A view index ($SII, $SDH, $R, $O) keeps the entry's data in the entry: in place of a file
// reference, its data's offset (from the entry) and length.
inline constexpr size_t kDataOffset = 0;
inline constexpr size_t kDataLength = 2;
// In a file-name index the key is a $FILE_NAME value.
inline constexpr size_t kFileNameLength = kKey + ntfs_fname::kNameLength;
inline constexpr size_t kFileName = kKey + ntfs_fname::kName;
} // namespace ntfs_ientry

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

namespace ntfs_rkey {
inline constexpr size_t kTag = offsetof(NTFS_REPARSE_KEY, tag);
inline constexpr size_t kReference = offsetof(NTFS_REPARSE_KEY, reference);
inline constexpr size_t kSize = sizeof(NTFS_REPARSE_KEY);
} // namespace ntfs_rkey

namespace ntfs_sdh {
inline constexpr size_t kHash = offsetof(NTFS_SDH_KEY, hash);
inline constexpr size_t kSecurityId = offsetof(NTFS_SDH_KEY, security_id);
inline constexpr size_t kSize = sizeof(NTFS_SDH_KEY);
} // namespace ntfs_sdh

namespace ntfs_secure {
inline constexpr size_t kHash = offsetof(NTFS_SECURE_HEADER, hash);
inline constexpr size_t kSecurityId = offsetof(NTFS_SECURE_HEADER, security_id);
inline constexpr size_t kOffset = offsetof(NTFS_SECURE_HEADER, offset);
inline constexpr size_t kLength = offsetof(NTFS_SECURE_HEADER, length);
inline constexpr size_t kSize = sizeof(NTFS_SECURE_HEADER);
} // namespace ntfs_secure
