// Reading VS_VERSIONINFO blocks and the driver version tag.
#include "setup/kmodplacer/version_resource.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>

#include "platform/bytes.h"
#include "platform/text.h"

namespace {

// Finds a VS_VERSIONINFO block among a file's bytes, reads values and the driver version tag from
// it, and builds such blocks. Reading rests on ParseNode, which turns a node's header into offsets
// checked against the enclosing limit; Children and FindNode descend with those offsets.
// FindVersionResource returns a copy that begins at the root, so the queries take offset 0 as the
// block's start, from which alignment is counted. Queries keep no state and parse the block again
// on each call.
constexpr std::u16string_view kRootKey = u"VS_VERSION_INFO";
constexpr uint32_t kFixedFileInfoSignature = 0xFEEF04BD;
// ParseRoot accepts this value length or zero for the root, and no other.
constexpr uint16_t kFixedFileInfoSize = 52;
// Three 16-bit fields: length, value length and type. The key follows directly.
constexpr size_t kNodeHeader = 6;

// One node of the block: byte offsets relative to the block's start.
struct Node {
  size_t begin = 0;
  // One past the node's last byte. Padding before the next sibling is not included.
  size_t end = 0;
  // As stored: UTF-16 units or bytes, depending on the type. Use valueBegin and valueEnd for the
  // extent in bytes.
  uint16_t valueLength = 0;
  uint16_t type = 0;
  std::u16string key;
  // ParseNode clamps these three offsets to the node, so valueBegin <= valueEnd <= childrenBegin
  // <= end holds even when the stored value length is too large.
  size_t valueBegin = 0;
  size_t valueEnd = 0;
  size_t childrenBegin = 0;
};

// Rounds up to a multiple of 4: 38 becomes 40, and 40 stays 40.
size_t Align4(size_t offset) { return (offset + 3) & ~size_t{3}; }

// The node at `begin`, which must end within `limit`.
std::optional<Node> ParseNode(std::span<const uint8_t> block, size_t begin, size_t limit) {
  // The first test keeps the unsigned subtraction in the second from wrapping around.
  if (begin > limit || limit - begin < kNodeHeader)
    return std::nullopt;
  Node node;
  node.begin = begin;
  const uint16_t length = plat::le16(&block[begin]);
  node.valueLength = plat::le16(&block[begin + 2]);
  node.type = plat::le16(&block[begin + 4]);
  // The smallest node is a header and the key's NUL, 8 bytes. This minimum also makes Children
  // advance with each node; a length of 0 would keep it in place.
  if (length < kNodeHeader + 2 || length > limit - begin)
    return std::nullopt;
  node.end = begin + length;
  size_t pos = begin + kNodeHeader;
  for (;; pos += 2) {
    if (pos + 2 > node.end)
      return std::nullopt; // the key has no NUL inside the node
    const char16_t unit = static_cast<char16_t>(plat::le16(&block[pos]));
    if (unit == u'\0')
      break;
    node.key.push_back(unit);
  }
  // The loop stopped on the NUL, so the value starts at the next aligned offset after it. For the
  // root, the 15-unit key fills bytes 6 to 35 and the NUL 36 and 37, so the value starts at 40.
  node.valueBegin = std::min(Align4(pos + 2), node.end);
  // Text values count UTF-16 units, binary values bytes; compilers disagree on text, so a
  // value never reaches past its node.
  const size_t valueBytes = node.type == 1 ? size_t{node.valueLength} * 2 : node.valueLength;
  node.valueEnd = std::min(node.valueBegin + valueBytes, node.end);
  node.childrenBegin = std::min(Align4(node.valueEnd), node.end);
  return node;
}

std::vector<Node> Children(std::span<const uint8_t> block, const Node &parent) {
  std::vector<Node> children;
  size_t pos = parent.childrenBegin;
  // A malformed child ends the walk, since its length can't be used to find the next one; the
  // children before it are kept.
  while (pos < parent.end) {
    auto child = ParseNode(block, pos, parent.end);
    if (!child)
      break;
    // Rounding up may pass the parent's end when the last child is unpadded, which is why the loop
    // tests for less than and not for inequality.
    pos = Align4(child->end);
    children.push_back(std::move(*child));
  }
  return children;
}

// The block starting at `begin` of the file, when it is a well-formed VS_VERSIONINFO root.
std::optional<Node> ParseRoot(std::span<const uint8_t> file, size_t begin) {
  // The subspan makes offsets count from the block's start, so alignment is right wherever the
  // block lies in the file.
  auto root = ParseNode(file.subspan(begin), 0, file.size() - begin);
  if (!root || root->key != kRootKey || root->type != 0)
    return std::nullopt;
  if (root->valueLength != 0) {
    // The value may have been clamped to a short node, so its real extent is checked before four
    // bytes are read. The offset is relative to the block, hence the added begin.
    if (root->valueLength != kFixedFileInfoSize || root->valueEnd - root->valueBegin < 4 ||
        plat::le32(&file[begin + root->valueBegin]) != kFixedFileInfoSignature)
      return std::nullopt;
  }
  return root;
}

// Empty parts are dropped, so the leading backslash of "\VarFileInfo\Translation" adds nothing and
// two parts result. An empty path gives no parts.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('\\', pos);
    if (next == std::string_view::npos)
      next = path.size();
    if (next > pos)
      parts.emplace_back(path.substr(pos, next - pos));
    pos = next + 1;
  }
  return parts;
}

// Descends one level for each part of the path and takes the first child whose key matches,
// without trying later children of the same name. A path without parts yields the root.
std::optional<Node> FindNode(std::span<const uint8_t> resource, std::string_view path) {
  auto node = ParseNode(resource, 0, resource.size());
  if (!node)
    return std::nullopt;
  for (const std::string &part : SplitPath(path)) {
    const std::u16string key = plat::text::utf8_to_utf16(part);
    std::optional<Node> found;
    for (Node &child : Children(resource, *node)) {
      if (plat::text::iequals_windows(child.key, key)) {
        found = std::move(child);
        break;
      }
    }
    if (!found)
      return std::nullopt;
    node = std::move(found);
  }
  return node;
}

// Reads an integer as C's atoi does: leading blanks, an optional sign, digits up to the first
// other character; 0 without digits.
int32_t AtoiUnits(std::u16string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r')))
    ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-'))
    negative = text[i++] == u'-';
  int64_t value = 0;
  // Capping at each step keeps the 64-bit value from overflowing on a long run of digits, and the
  // result fits 32 bits with either sign.
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i)
    value = std::min<int64_t>(value * 10 + (text[i] - u'0'), INT32_MAX);
  return static_cast<int32_t>(negative ? -value : value);
}

} // namespace

std::optional<std::vector<uint8_t>> FindVersionResource(std::span<const uint8_t> file) {
  // The root key as it is stored, with its NUL.
  std::vector<uint8_t> pattern;
  // The key is plain ASCII, so the high byte of each unit is 0.
  for (char16_t unit : kRootKey) {
    pattern.push_back(static_cast<uint8_t>(unit));
    pattern.push_back(0);
  }
  pattern.insert(pattern.end(), {0, 0});
  // The searcher keeps iterators into the pattern, which must not change from here on.
  const std::boyer_moore_horspool_searcher searcher(pattern.begin(), pattern.end());
  auto from = file.begin();
  for (;;) {
    auto hit = std::search(from, file.end(), searcher);
    if (hit == file.end())
      return std::nullopt;
    const size_t keyAt = static_cast<size_t>(hit - file.begin());
    // A key nearer to the file's start than this has no room for a node header before it.
    if (keyAt >= kNodeHeader) {
      const size_t begin = keyAt - kNodeHeader;
      if (auto root = ParseRoot(file, begin))
        return std::vector<uint8_t>(file.begin() + begin, file.begin() + begin + root->end);
    }
    // A rejected hit may be a stray copy of the key, so the search resumes one byte later and can
    // still reach the real block.
    from = hit + 1;
  }
}

std::optional<std::vector<uint8_t>> ReadVersionResource(const std::filesystem::path &file) {
  std::ifstream in(file, std::ios::binary);
  if (!in)
    return std::nullopt;
  // The whole file is loaded because the block may lie anywhere in it. An empty file gives no
  // bytes and so no block.
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>()};
  if (in.bad())
    return std::nullopt;
  return FindVersionResource(bytes);
}

uint32_t GetVersionResourceSize(const std::filesystem::path &file) {
  auto resource = ReadVersionResource(file);
  return resource ? static_cast<uint32_t>(resource->size()) : 0;
}

// A node with an empty value gives an empty vector, while nullopt means that the path or the block
// could not be followed.
std::optional<std::vector<uint8_t>> QueryVersionValue(std::span<const uint8_t> resource,
                                                      std::string_view path) {
  auto node = FindNode(resource, path);
  if (!node)
    return std::nullopt;
  return std::vector<uint8_t>(resource.begin() + node->valueBegin,
                              resource.begin() + node->valueEnd);
}

std::optional<std::u16string> QueryVersionString(std::span<const uint8_t> resource,
                                                 std::string_view path) {
  auto value = QueryVersionValue(resource, path);
  if (!value)
    return std::nullopt;
  std::u16string text;
  // An odd last byte is ignored, and text without a NUL ends with the value.
  for (size_t i = 0; i + 1 < value->size(); i += 2) {
    const char16_t unit = static_cast<char16_t>(plat::le16(&(*value)[i]));
    if (unit == u'\0')
      break;
    text.push_back(unit);
  }
  return text;
}

std::vector<uint32_t> QueryVersionTranslations(std::span<const uint8_t> resource) {
  std::vector<uint32_t> entries;
  auto value = QueryVersionValue(resource, "\\VarFileInfo\\Translation");
  if (!value)
    return entries;
  // Only whole entries count: a value of 10 bytes gives two, and the last 2 bytes are dropped.
  for (size_t i = 0; i + 4 <= value->size(); i += 4)
    entries.push_back(plat::le32(&(*value)[i]));
  return entries;
}

std::optional<std::u16string> QueryVersionComments(std::span<const uint8_t> resource) {
  std::optional<std::u16string> comments;
  for (uint32_t entry : QueryVersionTranslations(resource)) {
    char path[64];
    // The key has the language first, which is the low word: 0x04B00411 gives
    // "\StringFileInfo\041104b0\Comments". The path takes 33 characters, well within the buffer.
    std::snprintf(path, sizeof path, "\\StringFileInfo\\%04x%04x\\Comments", entry & 0xFFFF,
                  entry >> 16);
    // Assigned only on success, so a later translation without Comments keeps the earlier text. An
    // empty Comments text counts as found and replaces it.
    if (auto text = QueryVersionString(resource, path))
      comments = std::move(text);
  }
  return comments;
}

bool ReadDriverVersionTag(const std::filesystem::path &file, uint32_t &major, uint32_t &minor) {
  auto resource = ReadVersionResource(file);
  if (!resource)
    return false;
  // The outputs are written only once a resource is found; without one the caller's values stay as
  // they were.
  major = 0;
  minor = 0;
  auto comments = QueryVersionComments(*resource);
  if (!comments)
    return true;
  const size_t at = comments->find(u'B');
  if (at == std::u16string::npos)
    return true;
  // The letter, two digits, a full stop and one digit.
  if (comments->size() - at < 5)
    return false;
  // For "W06.0B12.3C01.0" the B is at 5, so "12" is taken from 6 and "3" from 9, giving 12.3. The
  // character between them is not examined.
  major = static_cast<uint32_t>(AtoiUnits(std::u16string_view(*comments).substr(at + 1, 2)));
  minor = static_cast<uint32_t>(AtoiUnits(std::u16string_view(*comments).substr(at + 4, 1)));
  return true;
}

namespace {

// Pads relative to the vector's own start, which holds for the finished block because MakeNode
// puts each child at an aligned offset of its parent.
void Pad4(std::vector<uint8_t> &out) {
  while (out.size() % 4 != 0)
    out.push_back(0);
}

// A node: 16-bit length, value length and type, the UTF-16 key with its NUL, the value and
// the children, each aligned to 4 bytes.
std::vector<uint8_t> MakeNode(std::u16string_view key, uint16_t type,
                              const std::vector<uint8_t> &value, uint16_t valueLength,
                              const std::vector<std::vector<uint8_t>> &children) {
  // Room for the header, which is filled in last because the length is known only once the
  // children are in place.
  std::vector<uint8_t> out(kNodeHeader, 0);
  for (char16_t unit : key) {
    out.push_back(static_cast<uint8_t>(unit & 0xFF));
    out.push_back(static_cast<uint8_t>(unit >> 8));
  }
  out.insert(out.end(), {0, 0});
  Pad4(out);
  out.insert(out.end(), value.begin(), value.end());
  for (const auto &child : children) {
    // Padding goes before a child and not after the last one, so the stored length ends at the
    // node's real content.
    Pad4(out);
    out.insert(out.end(), child.begin(), child.end());
  }
  plat::put_le16(&out[0], static_cast<uint16_t>(out.size()));
  // Passed in by the caller, because text counts units and binary data counts bytes.
  plat::put_le16(&out[2], valueLength);
  plat::put_le16(&out[4], type);
  return out;
}

// A text node: its value length counts UTF-16 units, the terminating NUL among them.
std::vector<uint8_t> MakeTextNode(std::u16string_view key, const std::string &text) {
  // "B02.0" becomes 12 bytes with its NUL, stored as a value length of 6.
  std::vector<uint8_t> value = plat::text::utf8_to_utf16le(text);
  value.insert(value.end(), {0, 0});
  return MakeNode(key, 1, value, static_cast<uint16_t>(value.size() / 2), {});
}

} // namespace

std::vector<uint8_t> BuildVersionResource(const std::vector<VersionStringTable> &tables,
                                          const std::vector<uint32_t> &translations,
                                          const std::string &description) {
  // Fields not set below stay zero.
  std::vector<uint8_t> fixed(kFixedFileInfoSize, 0);
  plat::put_le32(&fixed[0], kFixedFileInfoSignature);
  plat::put_le32(&fixed[4], 0x00010000); // structure version 1.0
  plat::put_le32(&fixed[8], 0x00020000); // file version 2.0.0.1
  plat::put_le32(&fixed[12], 0x00000001);
  plat::put_le32(&fixed[36], 0x00040004); // VOS_NT_WINDOWS32
  plat::put_le32(&fixed[40], 3);          // VFT_DRV
  std::vector<std::vector<uint8_t>> stringTables;
  for (const auto &table : tables) {
    std::vector<std::vector<uint8_t>> strings{MakeTextNode(u"FileDescription", description)};
    if (table.comments)
      strings.push_back(MakeTextNode(u"Comments", *table.comments));
    stringTables.push_back(MakeNode(plat::text::utf8_to_utf16(table.key), 1, {}, 0, strings));
  }
  std::vector<std::vector<uint8_t>> children{MakeNode(u"StringFileInfo", 1, {}, 0, stringTables)};
  // Without this table QueryVersionTranslations returns nothing, so QueryVersionComments finds no
  // text even if the string tables have Comments.
  if (!translations.empty()) {
    std::vector<uint8_t> table(translations.size() * 4);
    for (size_t i = 0; i < translations.size(); ++i)
      plat::put_le32(&table[i * 4], translations[i]);
    children.push_back(
        MakeNode(u"VarFileInfo", 1, {}, 0,
                 {MakeNode(u"Translation", 0, table, static_cast<uint16_t>(table.size()), {})}));
  }
  // The root comes last since its length covers all the nodes inside it. Its key, type, value
  // length and signature are the ones ParseRoot checks.
  return MakeNode(kRootKey, 0, fixed, kFixedFileInfoSize, children);
}
