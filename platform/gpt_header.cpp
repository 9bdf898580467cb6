// The seal and the fields of a GPT header, checked the same way by every table reader.
#include "platform/gpt_header.h"

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/crc32.h"

namespace plat {

namespace {

// Turns the raw bytes of a GPT header into checked fields. parse_gpt_header first has
// gpt_header_seal_fault run its tests, whose order matters: length before any read, then
// signature, size field and CRC. Field and range checks follow, and the first failure becomes a
// kDiskCorrupt error through refused.
constexpr char kSignature[] = "EFI PART";

bool SignatureMatches(const uint8_t *p, GptSignature signature) {
  switch (signature) {
  case GptSignature::kExact:
    return std::memcmp(p, kSignature, 8) == 0;
  case GptSignature::kAnyCase:
    for (size_t i = 0; i < 8; ++i) {
      if (std::toupper(p[i]) != kSignature[i])
        return false;
    }
    return true;
  case GptSignature::kUnchecked:
    return true;
  }
  return false;
}

Error refused(const char *check) {
  return fail(kDiskCorrupt, std::string("GPT header: ") + check + " check failed");
}

} // namespace

const char *gpt_header_seal_fault(std::span<const uint8_t> header, GptSignature signature) {
  if (header.size() < kGptMinHeaderSize)
    return "length";
  if (!SignatureMatches(header.data(), signature))
    return "signature";
  const uint32_t size = le32(header.data() + 12);
  // The size field is bounded before the copy below uses it as a length, so a header claiming 600
  // bytes in a 512-byte buffer stops here instead of reading past the end.
  if (size < kGptMinHeaderSize || size > header.size())
    return "size field";
  // Works on a copy because the caller's bytes are read-only and the CRC field must be zero while
  // summing.
  std::vector<uint8_t> copy(header.begin(), header.begin() + size);
  std::memset(copy.data() + 16, 0, 4);
  if (crc32(copy) != le32(header.data() + 16))
    return "CRC";
  return nullptr;
}

Result<GptHeaderFields> parse_gpt_header(std::span<const uint8_t> header,
                                         const GptHeaderRules &rules) {
  if (const char *fault = gpt_header_seal_fault(header, rules.signature))
    return refused(fault);
  const uint8_t *p = header.data();
  if (rules.header_lba && le64(p + 24) != *rules.header_lba)
    return refused("own LBA");
  GptHeaderFields h;
  h.first_usable_lba = le64(p + 40);
  h.last_usable_lba = le64(p + 48);
  std::memcpy(h.disk_guid.bytes.data(), p + 56, 16);
  h.entries_lba = le64(p + 72);
  h.entry_count = le32(p + 80);
  h.entry_size = le32(p + 84);
  if (h.first_usable_lba > h.last_usable_lba || h.last_usable_lba >= rules.sector_count)
    return refused("usable range");
  // Entries are 128 bytes times a power of two; a header claiming more than a megabyte of
  // them is not one any tool writes.
  if (h.entry_size < 128 || h.entry_size % 8 != 0)
    return refused("entry size");
  // The product is taken in 64 bits, since two 32-bit factors can wrap to a small number. 8192
  // entries of 128 bytes reach exactly 1048576 and still pass.
  if (h.entry_count == 0 || static_cast<uint64_t>(h.entry_count) * h.entry_size > (1u << 20))
    return refused("entry count");
  if (h.entries_lba >= rules.sector_count)
    return refused("entries LBA");
  return h;
}

} // namespace plat
