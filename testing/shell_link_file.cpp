// Shortcut files in the shell link format.
#include "testing/shell_link_file.h"

#include <algorithm>

#include "platform/bytes.h"
#include "platform/text.h"

namespace fixture {

namespace {
using Bytes = std::vector<uint8_t>;
} // namespace

// Lays the file out front to back: a 0x4C-byte header, the item list with its 16-bit size in
// front, the LinkInfo block and a terminator. LinkInfo is built apart in `info`, because its
// offsets count from its own start and not from the start of the file.
std::vector<uint8_t> make_shell_link(const std::string &base, const std::string &suffix,
                                     bool unicode, size_t idlist) {
  Bytes b(0x4C, 0);
  plat::put_le32(b.data(), 0x4C);
  const uint8_t clsid[16] = {0x01, 0x14, 0x02, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
  std::copy(clsid, clsid + 16, b.begin() + 4);
  // The flags say that an item list follows, that a LinkInfo follows, and that strings are
  // Unicode. A reader finds the later parts by them, so they must match what is appended below.
  plat::put_le32(b.data() + 0x14, 0x1 | 0x2 | 0x80);
  Bytes ids(2 + idlist, 0);
  plat::put_le16(ids.data(), static_cast<uint16_t>(idlist));
  b.insert(b.end(), ids.begin(), ids.end());
  // The longer LinkInfo header has room for the two UTF-16 offsets at 0x1C and 0x20; its size
  // alone tells a reader that they exist.
  const uint32_t header = unicode ? 0x24 : 0x1C;
  Bytes info(header, 0);
  auto add = [&](const Bytes &data) {
    const auto at = static_cast<uint32_t>(info.size());
    info.insert(info.end(), data.begin(), data.end());
    return at;
  };
  Bytes volume(0x10, 0);
  plat::put_le32(volume.data(), 0x10);
  const uint32_t volume_at = add(volume);
  auto ansi = [](const std::string &s) {
    auto cp = plat::text::utf8_to_cp932(s);
    Bytes out(cp->begin(), cp->end());
    out.push_back(0);
    return out;
  };
  auto wide = [](const std::string &s) {
    auto w = plat::text::utf8_to_utf16le(s);
    w.push_back(0);
    w.push_back(0);
    return w;
  };
  const uint32_t base_at = add(ansi(base)), suffix_at = add(ansi(suffix));
  uint32_t base_w = 0, suffix_w = 0;
  if (unicode) {
    base_w = add(wide(base));
    suffix_w = add(wide(suffix));
  }
  // Filled in last, when the total size and offsets are known.
  plat::put_le32(info.data(), static_cast<uint32_t>(info.size()));
  plat::put_le32(info.data() + 4, header);
  plat::put_le32(info.data() + 8, 1);
  plat::put_le32(info.data() + 0x0C, volume_at);
  plat::put_le32(info.data() + 0x10, base_at);
  plat::put_le32(info.data() + 0x18, suffix_at);
  if (unicode) {
    plat::put_le32(info.data() + 0x1C, base_w);
    plat::put_le32(info.data() + 0x20, suffix_w);
  }
  b.insert(b.end(), info.begin(), info.end());
  b.insert(b.end(), 2, 0); // an empty string-data section
  return b;
}

} // namespace fixture
