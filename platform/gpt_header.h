// The GPT header: its seal (signature, header-size field and the CRC-32 over that many bytes
// with the CRC field, bytes 16-19, taken as zero) and the fields a table reader takes from it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/error.h"
#include "platform/guid.h"

namespace plat {

inline constexpr uint32_t kGptMinHeaderSize = 92;

// How the "EFI PART" signature at byte 0 is checked: to the letter, in any letter case, or not
// at all (a caller that checked it earlier or never asks).
enum class GptSignature { kExact, kAnyCase, kUnchecked };

// The seal check a header fails, named for an error text or a log line ("length",
// "signature", "size field", "CRC"); nullptr when the signature passes, the header size at byte 12
// lies from 92 bytes up to the size of `header` (the bytes the caller holds of the header
// sector) and the CRC-32 matches.
const char *gpt_header_seal_fault(std::span<const uint8_t> header, GptSignature signature);
inline bool gpt_header_sealed(std::span<const uint8_t> header, GptSignature signature) {
  return gpt_header_seal_fault(header, signature) == nullptr;
}

// GPT header on disk (little-endian):
//   0 signature "EFI PART"   8 revision   12 header size   16 header CRC32   20 reserved
//  24 this LBA   32 alternate LBA   40 first usable LBA   48 last usable LBA   56 disk GUID
//  72 entries LBA   80 entry count   84 entry size   88 entries CRC32   (92 bytes in all)
struct GptHeaderFields {
  uint64_t first_usable_lba = 0;
  uint64_t last_usable_lba = 0;
  Guid disk_guid;
  uint64_t entries_lba = 0;
  uint32_t entry_count = 0;
  uint32_t entry_size = 0;
};

// What a reader asks of a header beyond its seal.
struct GptHeaderRules {
  GptSignature signature = GptSignature::kExact;
  // The LBA the header was read from, which its own-LBA field must name; unchecked when empty.
  std::optional<uint64_t> header_lba;
  // Sectors of the disk: the usable range and the entries must start inside it.
  uint64_t sector_count = 0;
};

// The fields of a sealed header whose usable range, entries LBA, entry size (128 bytes or more,
// a multiple of 8) and entry array (one entry up to a megabyte) are sound. kDiskCorrupt
// otherwise, its text naming the check that failed ("GPT header: CRC check failed"; beyond the
// seal "own LBA", "usable range", "entry size", "entry count", "entries LBA").
Result<GptHeaderFields> parse_gpt_header(std::span<const uint8_t> header,
                                         const GptHeaderRules &rules);

} // namespace plat
