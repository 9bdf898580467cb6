// Reading a shortcut's target path from the shell link binary format.
#include "rescueforge/builder/shell_link.h"

#include <array>
#include <fstream>
#include <vector>

#include "platform/bytes.h"
#include "platform/text.h"

namespace rescueforge {

namespace {

// The shell link header: 76 bytes and the class identifier 00021401-0000-0000-C000-000000000046.
constexpr uint32_t kHeaderSize = 0x4C;
// The identifier as stored in the file: its first three fields are little-endian, so 00021401
// appears as 01 14 02 00.
constexpr std::array<uint8_t, 16> kLinkClsid = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
constexpr uint32_t kHasIdList = 0x1;
constexpr uint32_t kHasLinkInfo = 0x2;
constexpr uint32_t kVolumeIdAndLocalBasePath = 0x1;

// A NUL-terminated ANSI string at `at` inside [0, end), or nullopt when it runs past the end.
std::optional<std::string> ansi_at(std::span<const uint8_t> b, size_t at, size_t end) {
  // Only a terminator inside the range ends the string successfully; text cut off by the end of
  // the block is rejected, not shortened.
  std::string out;
  for (size_t i = at; i < end; ++i) {
    if (b[i] == 0)
      return out;
    out.push_back(static_cast<char>(b[i]));
  }
  return std::nullopt;
}

// A NUL-terminated UTF-16LE string at `at` inside [0, end).
std::optional<std::u16string> wide_at(std::span<const uint8_t> b, size_t at, size_t end) {
  std::u16string out;
  // Both bytes of a unit must lie before `end`, so an odd last byte is never read.
  for (size_t i = at; i + 1 < end; i += 2) {
    const char16_t u = static_cast<char16_t>(b[i] | (b[i + 1] << 8));
    if (u == 0)
      return out;
    out.push_back(u);
  }
  return std::nullopt;
}

} // namespace

// Checks the header, steps over the optional item list and builds the target from the LinkInfo
// block as base path plus suffix. Any inconsistency gives nullopt, never a partial path.
std::optional<std::string> ShellLinkTarget(std::span<const uint8_t> b, size_t limit) {
  if (b.size() < kHeaderSize || plat::le32(b.data()) != kHeaderSize ||
      !std::equal(kLinkClsid.begin(), kLinkClsid.end(), b.begin() + 4))
    return std::nullopt;
  const uint32_t flags = plat::le32(b.data() + 0x14);
  size_t at = kHeaderSize;
  if (flags & kHasIdList) {
    if (at + 2 > b.size())
      return std::nullopt;
    // The 16-bit size does not count itself: a list of 20 bytes moves `at` from 76 to 98. A size
    // that leads past the end is caught by the next check.
    at += 2 + plat::le16(b.data() + at);
  }
  if (!(flags & kHasLinkInfo) || at + 0x1C > b.size())
    return std::nullopt;
  // LinkInfo: size, header size, flags, then offsets from its own start.
  const size_t info_size = plat::le32(b.data() + at);
  const uint32_t header_size = plat::le32(b.data() + at + 4);
  const uint32_t info_flags = plat::le32(b.data() + at + 8);
  // `at` is already known to lie within the data, so the subtraction cannot wrap.
  if (info_size < 0x1C || info_size > b.size() - at || header_size < 0x1C ||
      header_size > info_size || !(info_flags & kVolumeIdAndLocalBasePath))
    return std::nullopt;
  const auto info = b.subspan(at, info_size);
  // Reads an offset field of the LinkInfo header. A field outside the header, a zero, or an offset
  // beyond the block all count as absent.
  auto offset = [&](size_t field) -> std::optional<size_t> {
    if (field + 4 > header_size)
      return std::nullopt;
    const size_t o = plat::le32(info.data() + field);
    if (o == 0 || o >= info_size)
      return std::nullopt;
    return o;
  };
  std::string target;
  auto base_w = offset(0x1C), suffix_w = offset(0x20);
  // The UTF-16 fields at 0x1C and 0x20 exist only in a header of at least 0x24 bytes. They are
  // preferred; the ANSI fields serve when there is no wide base path, but not when that path is
  // unterminated.
  if (header_size >= 0x24 && base_w) {
    auto base = wide_at(info, *base_w, info_size);
    if (!base)
      return std::nullopt;
    std::u16string whole = *base;
    // The suffix is optional and is appended as it stands, with no separator added.
    if (suffix_w) {
      auto suffix = wide_at(info, *suffix_w, info_size);
      if (!suffix)
        return std::nullopt;
      whole += *suffix;
    }
    target = plat::text::utf16_to_utf8(whole);
  } else {
    auto base_o = offset(0x10), suffix_o = offset(0x18);
    if (!base_o)
      return std::nullopt;
    auto base = ansi_at(info, *base_o, info_size);
    if (!base)
      return std::nullopt;
    std::string whole = *base;
    if (suffix_o) {
      auto suffix = ansi_at(info, *suffix_o, info_size);
      if (!suffix)
        return std::nullopt;
      whole += *suffix;
    }
    // The ANSI strings are read as code page 932; bytes that do not convert reject the link.
    auto utf8 = plat::text::cp932_to_utf8(whole);
    if (!utf8)
      return std::nullopt;
    target = *utf8;
  }
  // `limit` counts UTF-16 units, not UTF-8 bytes, so the target is converted back to be measured.
  if (target.empty() || plat::text::utf8_to_utf16(target).size() > limit)
    return std::nullopt;
  return target;
}

std::optional<std::string> ShellLinkFileTarget(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::vector<uint8_t> bytes;
  char buf[4096];
  // The last, shorter block makes read() fail but still leaves a count, so gcount() is tested to
  // keep it.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    bytes.insert(bytes.end(), buf, buf + in.gcount());
    // Gives up beyond 1 MiB, so a large file that is no shortcut is not loaded whole.
    if (bytes.size() > (1u << 20))
      return std::nullopt;
  }
  return ShellLinkTarget(bytes);
}

} // namespace rescueforge
