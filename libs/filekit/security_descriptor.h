// Self-relative Windows security descriptors: parsing, building, and the mapping to POSIX
// owner, group and mode used on file systems that keep no descriptor.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace filekit {

using Bytes = std::vector<uint8_t>;

// The four parts of a descriptor, each absent or the bytes of its SID or ACL.
struct SecurityParts {
  uint16_t control = 0; // SE_ flags other than the self-relative and present bits
  std::optional<Bytes> owner, group, sacl, dacl;
};

// Security information bits.
inline constexpr uint32_t kOwnerInfo = 0x1, kGroupInfo = 0x2, kDaclInfo = 0x4, kSaclInfo = 0x8;

// Parses a self-relative descriptor of at most `limit` bytes; every offset and length is
// checked. nullopt when malformed.
std::optional<SecurityParts> parse_descriptor(const uint8_t *data, size_t limit);
// The number of bytes a well-formed descriptor spans (header and every part).
std::optional<size_t> descriptor_size(const uint8_t *data, size_t limit);
// Builds a self-relative descriptor.
Bytes build_descriptor(const SecurityParts &parts);

// The descriptor that stands for POSIX ownership and permissions.
Bytes posix_descriptor(uint32_t uid, uint32_t gid, uint32_t mode);
// The POSIX owner (S-1-22-1-n), group (S-1-22-2-n) or permission bits (0777 part) that a
// descriptor's parts stand for; nullopt when a part names no POSIX identity.
std::optional<uint32_t> posix_uid(const Bytes &sid);
std::optional<uint32_t> posix_gid(const Bytes &sid);
std::optional<uint32_t> posix_mode(const Bytes &dacl, const std::optional<Bytes> &owner,
                                   const std::optional<Bytes> &group);

} // namespace filekit
