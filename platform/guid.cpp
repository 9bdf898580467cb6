// Random GUIDs from getrandom(), and their text form.
#include "platform/guid.h"

#include <cerrno>
#include <sys/random.h>

namespace plat {

namespace {

// Text position of each byte of the GUID: Data1, Data2 and Data3 are written as numbers, so
// their little-endian bytes appear reversed; Data4 follows byte by byte.
constexpr int kTextOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
// Number of bytes before which a hyphen stands in the text.
constexpr bool hyphen_before(int i) { return i == 4 || i == 6 || i == 8 || i == 10; }

int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

} // namespace

bool Guid::is_null() const {
  for (uint8_t b : bytes)
    if (b != 0)
      return false;
  return true;
}

std::optional<Guid> new_guid() {
  Guid g;
  size_t have = 0;
  while (have < g.bytes.size()) {
    ssize_t n = ::getrandom(g.bytes.data() + have, g.bytes.size() - have, 0);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::nullopt;
    }
    have += static_cast<size_t>(n);
  }
  // Version 4 in the top four bits of Data3 (its high byte is byte 7), and the RFC 4122
  // variant (binary 10) in the top bits of Data4[0].
  g.bytes[7] = static_cast<uint8_t>((g.bytes[7] & 0x0F) | 0x40);
  g.bytes[8] = static_cast<uint8_t>((g.bytes[8] & 0x3F) | 0x80);
  return g;
}

std::string format_guid(const Guid &guid, bool upper, bool braces) {
  const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(38);
  if (braces)
    out += '{';
  for (int i = 0; i < 16; ++i) {
    if (hyphen_before(i))
      out += '-';
    uint8_t b = guid.bytes[kTextOrder[i]];
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  if (braces)
    out += '}';
  return out;
}

std::optional<Guid> parse_guid(std::string_view text) {
  if (text.size() == 38) {
    if (text.front() != '{' || text.back() != '}')
      return std::nullopt;
    text = text.substr(1, 36);
  } else if (text.size() != 36) {
    return std::nullopt;
  }
  Guid g;
  size_t pos = 0;
  for (int i = 0; i < 16; ++i) {
    if (hyphen_before(i) && text[pos++] != '-')
      return std::nullopt;
    int hi = hex_value(text[pos]);
    int lo = hex_value(text[pos + 1]);
    if (hi < 0 || lo < 0)
      return std::nullopt;
    g.bytes[kTextOrder[i]] = static_cast<uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return g;
}

} // namespace plat
