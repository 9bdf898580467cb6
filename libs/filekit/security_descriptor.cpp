// Self-relative Windows security descriptors: parsing, building, and the mapping to POSIX
// owner, group and mode used on file systems that keep no descriptor.
#include "libs/filekit/security_descriptor.h"
#include "platform/bytes.h"

#include <algorithm>

namespace filekit {

namespace {

using plat::le16;
using plat::le32;
using plat::put_le16;
using plat::put_le32;

// Self-relative header: revision u8 @0, sbz1 u8 @1, control u16 @2, owner @4, group @8,
// SACL @12, DACL @16 (u32 offsets from the start, 0 when absent).
constexpr size_t kHeader = 20;
constexpr uint16_t kSelfRelative = 0x8000, kDaclPresent = 0x4, kSaclPresent = 0x10;
// Each mask holds exactly one of the bits 0x1, 0x2 and 0x20 that posix_mode tests, so masks joined
// with OR read back as the same rwx digit. A new value here must keep that property or the round
// trip breaks.
constexpr uint32_t kGenericRead = 0x120089, kGenericWrite = 0x120116, kGenericExecute = 0x1200A0;

// SID: revision 1, sub-authority count, 6-byte authority (big-endian), u32 sub-authorities.
std::optional<size_t> sid_size(const uint8_t *p, size_t avail) {
  // The fixed eight bytes must be there before the count is trusted. The cap of 15 sub-authorities
  // holds a SID to 68 bytes.
  if (avail < 8 || p[0] != 1 || p[1] > 15)
    return std::nullopt;
  const size_t n = 8 + 4u * p[1];
  if (n > avail)
    return std::nullopt;
  return n;
}

// ACL: revision u8, sbz u8, size u16 @2, count u16 @4, sbz u16; ACEs follow.
std::optional<size_t> acl_size(const uint8_t *p, size_t avail) {
  if (avail < 8)
    return std::nullopt;
  const size_t n = le16(p + 2);
  // A stated size below 8 would not even cover the ACL's own header. The entries inside are not
  // looked at here; posix_mode checks them as it walks.
  if (n < 8 || n > avail)
    return std::nullopt;
  return n;
}

// Fills only the last byte of the big-endian authority, so authorities up to 255 can be made. Two
// sub-authorities give 16 bytes, one gives 12.
Bytes make_sid(uint8_t authority, std::initializer_list<uint32_t> subs) {
  Bytes s(8 + 4 * subs.size(), 0);
  s[0] = 1;
  s[1] = static_cast<uint8_t>(subs.size());
  s[7] = authority;
  size_t at = 8;
  for (uint32_t v : subs) {
    put_le32(s.data() + at, v);
    at += 4;
  }
  return s;
}

std::optional<uint32_t> unix_id(const Bytes &sid, uint32_t kind) {
  const Bytes prefix = make_sid(22, {kind, 0});
  // Twelve bytes cover the SID header and the first sub-authority, which is the kind. The last
  // four are left out of the comparison because they carry the id returned below.
  if (sid.size() != prefix.size() || !std::equal(prefix.begin(), prefix.begin() + 12, sid.begin()))
    return std::nullopt;
  return le32(sid.data() + 12);
}

} // namespace

std::optional<SecurityParts> parse_descriptor(const uint8_t *data, size_t limit) {
  if (!data || limit < kHeader || data[0] != 1)
    return std::nullopt;
  const uint16_t control = le16(data + 2);
  if (!(control & kSelfRelative))
    return std::nullopt;
  SecurityParts parts;
  // The present bits are dropped because the optionals now say which parts exist; build_descriptor
  // sets the bits again from them.
  parts.control = control & static_cast<uint16_t>(~(kSelfRelative | kDaclPresent | kSaclPresent));
  auto take = [&](size_t field, bool is_acl, std::optional<Bytes> &out) {
    const uint32_t off = le32(data + field);
    // Offset 0 means an absent part, not a malformed one, even when the present bit is set.
    if (off == 0)
      return true;
    // An offset into the header is refused, and off must be below limit before limit - off is
    // computed, or the unsigned subtraction would wrap.
    if (off < kHeader || off >= limit)
      return false;
    auto n = is_acl ? acl_size(data + off, limit - off) : sid_size(data + off, limit - off);
    if (!n)
      return false;
    out = Bytes(data + off, data + off + *n);
    return true;
  };
  if (!take(4, false, parts.owner) || !take(8, false, parts.group))
    return std::nullopt;
  // Without its present bit an ACL's offset is ignored, so stray bytes in that field do not fail
  // the parse.
  if ((control & kSaclPresent) && !take(12, true, parts.sacl))
    return std::nullopt;
  if ((control & kDaclPresent) && !take(16, true, parts.dacl))
    return std::nullopt;
  return parts;
}

std::optional<size_t> descriptor_size(const uint8_t *data, size_t limit) {
  auto parts = parse_descriptor(data, limit);
  if (!parts)
    return std::nullopt;
  // Parts may lie in any order, so the size is the furthest end and not a sum. An owner of 16
  // bytes at offset 20 reaches 36.
  size_t end = kHeader;
  auto reach = [&](size_t field, const std::optional<Bytes> &part) {
    if (part)
      end = std::max<size_t>(end, le32(data + field) + part->size());
  };
  reach(4, parts->owner);
  reach(8, parts->group);
  reach(12, parts->sacl);
  reach(16, parts->dacl);
  return end;
}

Bytes build_descriptor(const SecurityParts &parts) {
  Bytes out(kHeader, 0);
  out[0] = 1;
  uint16_t control = parts.control | kSelfRelative;
  auto place = [&](size_t field, const std::optional<Bytes> &part) {
    if (!part)
      return;
    // The offset is the size before the part is appended, so it must be stored before the insert.
    put_le32(out.data() + field, static_cast<uint32_t>(out.size()));
    out.insert(out.end(), part->begin(), part->end());
  };
  if (parts.sacl)
    control |= kSaclPresent;
  if (parts.dacl)
    control |= kDaclPresent;
  // With the output of posix_descriptor the DACL goes to 20 and takes 76 bytes, the owner lands at
  // 96, the group at 112, and the whole is 128 bytes.
  place(12, parts.sacl);
  place(16, parts.dacl);
  place(4, parts.owner);
  place(8, parts.group);
  put_le16(out.data() + 2, control);
  return out;
}

Bytes posix_descriptor(uint32_t uid, uint32_t gid, uint32_t mode) {
  SecurityParts parts;
  parts.owner = make_sid(22, {1, uid});
  parts.group = make_sid(22, {2, gid});
  const Bytes everyone = make_sid(1, {0});
  // Looks at the low three bits alone, so callers may shift the mode without masking. For 0640 the
  // three calls see 6, 4 and 0.
  auto mask = [](uint32_t rwx) {
    return ((rwx & 4) ? kGenericRead : 0) | ((rwx & 2) ? kGenericWrite : 0) |
           ((rwx & 1) ? kGenericExecute : 0);
  };
  Bytes acl(8, 0);
  acl[0] = 2;
  const std::pair<const Bytes *, uint32_t> aces[3] = {
      {&*parts.owner, mask(mode >> 6)}, {&*parts.group, mask(mode >> 3)}, {&everyone, mask(mode)}};
  // A class without permissions still gets an entry, with mask 0, which keeps the entry count at
  // the fixed 3 written below.
  for (const auto &[sid, access] : aces) {
    // ACE: type u8 (0 allow), flags u8, size u16, mask u32, SID.
    const size_t at = acl.size();
    acl.resize(at + 8 + sid->size(), 0);
    put_le16(acl.data() + at + 2, static_cast<uint16_t>(8 + sid->size()));
    put_le32(acl.data() + at + 4, access);
    std::copy(sid->begin(), sid->end(), acl.begin() + static_cast<long>(at + 8));
  }
  put_le16(acl.data() + 2, static_cast<uint16_t>(acl.size()));
  put_le16(acl.data() + 4, 3);
  parts.dacl = acl;
  return build_descriptor(parts);
}

std::optional<uint32_t> posix_uid(const Bytes &sid) { return unix_id(sid, 1); }
std::optional<uint32_t> posix_gid(const Bytes &sid) { return unix_id(sid, 2); }

std::optional<uint32_t> posix_mode(const Bytes &dacl, const std::optional<Bytes> &owner,
                                   const std::optional<Bytes> &group) {
  if (dacl.size() < 8)
    return std::nullopt;
  const Bytes everyone = make_sid(1, {0});
  const size_t count = le16(dacl.data() + 4);
  size_t at = 8;
  uint32_t mode = 0;
  for (size_t i = 0; i < count; ++i) {
    // The count comes from the input, so each entry's header must fit before its size is read. A
    // size under 8 is refused too, as size 0 would never advance.
    if (at + 8 > dacl.size())
      return std::nullopt;
    const size_t ace = le16(dacl.data() + at + 2);
    if (ace < 8 || at + ace > dacl.size())
      return std::nullopt;
    if (dacl[at] == 0) { // allow entries only
      const uint32_t access = le32(dacl.data() + at + 4);
      const uint32_t rwx =
          ((access & 0x1) ? 4 : 0) | ((access & 0x2) ? 2 : 0) | ((access & 0x20) ? 1 : 0);
      const Bytes sid(dacl.begin() + static_cast<long>(at + 8),
                      dacl.begin() + static_cast<long>(at + ace));
      // The first match wins: if owner and group are the same SID, the bits go to the owner alone.
      // Several entries for one SID add up, and entries for other SIDs are passed over.
      if (owner && sid == *owner)
        mode |= rwx << 6;
      else if (group && sid == *group)
        mode |= rwx << 3;
      else if (sid == everyone)
        mode |= rwx;
    }
    at += ace;
  }
  return mode;
}

} // namespace filekit
