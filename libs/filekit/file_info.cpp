// File information exports: length, times, hard-link names and shortcut targets.
#include <fnmatch.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "libs/filekit/fk_paths.h"
#include "platform/bytes.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/text.h"

using namespace filekit;

namespace filekit {

// Resolves a path whose last part may hold wildcards, answering the first entry that matches in
// list_folder's order. Wildcards in earlier parts are not expanded, and a pattern without a folder
// gives nullopt.
std::optional<stdfs::path> first_match(std::string_view path) {
  const size_t cut = last_sep(path);
  const std::string_view last = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (last.find_first_of("*?") == std::string_view::npos)
    return resolve(path);
  if (cut == std::string_view::npos)
    return std::nullopt;
  auto folder = resolve(path.substr(0, cut + 1));
  if (!folder)
    return std::nullopt;
  auto entries = list_folder(*folder);
  if (!entries)
    return std::nullopt;
  // Windows' "*.*" takes names without a dot too.
  const std::string pattern = last == "*.*" ? std::string("*") : std::string(last);
  // Drive-letter paths match without regard to case, as on Windows; host paths match exactly.
  const int flags = is_host_form(path) ? 0 : FNM_CASEFOLD;
  for (const auto &e : *entries)
    if (::fnmatch(pattern.c_str(), e.name.c_str(), flags) == 0)
      return entry_host(path.substr(0, cut + 1), *folder, e);
  return std::nullopt;
}

std::optional<uint64_t> length_of(std::string_view path) {
  auto host = first_match(path);
  if (!host)
    return std::nullopt;
  auto st = plat::file_status(*host);
  if (!st)
    return std::nullopt;
  // A folder's directory entry has no length.
  return st->directory ? 0 : st->size;
}

// Goes through GetFileDate, so wildcards work here too and the answer is in whole seconds. The
// string copy supplies the terminating null that a string_view lacks.
std::optional<int64_t> last_write_of(std::string_view path) {
  int64_t written = 0;
  if (GetFileDate(std::string(path).c_str(), nullptr, &written, nullptr) != 1)
    return std::nullopt;
  return written;
}

} // namespace filekit

namespace {

// Names of the inode (dev, ino) beneath `dir`, staying on its device.
void find_links(const stdfs::path &dir, const std::string &relative, char sep, uint64_t dev,
                uint64_t ino, size_t wanted, std::vector<std::string> &out) {
  auto entries = list_folder(dir);
  if (!entries)
    return;
  for (const auto &e : *entries) {
    // `wanted` is the inode's link count, so the walk ends once every name is found. Callers up
    // the recursion meet the same test and stop as well.
    if (out.size() >= wanted)
      return;
    const stdfs::path host = dir / e.name;
    auto st = plat::file_status(host, false);
    // Inode numbers are unique only within one device, so an equal number on another mounted
    // volume would be a false match.
    if (!st || st->device != dev)
      continue;
    const std::string rel = relative + sep + e.name;
    if (st->directory)
      find_links(host, rel, sep, dev, ino, wanted, out);
    else if (st->inode == ino)
      out.push_back(rel);
  }
}

// The folder at which the volume holding `host` begins.
std::optional<stdfs::path> volume_root(std::string_view path, const stdfs::path &host) {
  // A drive path takes its letter's root and must not be empty, as front() is read. A host path
  // climbs until the device changes: for /mnt/d/a/f with /mnt on another device, the answer is
  // /mnt/d.
  if (!is_host_form(path)) {
    auto root = plat::fs::root_of(path.front());
    if (!root)
      return std::nullopt;
    return *root;
  }
  auto st = plat::file_status(host);
  if (!st)
    return std::nullopt;
  stdfs::path at = host.parent_path();
  for (;;) {
    const stdfs::path up = at.parent_path();
    // The parent of the root is the root itself, which ends the climb.
    if (up == at)
      return at;
    auto ps = plat::file_status(up);
    if (!ps || ps->device != st->device)
      return at;
    at = up;
  }
}

// --- Windows shortcut (.lnk) files ---
constexpr uint32_t kHasIdList = 0x1, kHasLinkInfo = 0x2, kHasName = 0x4, kHasRelPath = 0x8,
                   kHasWorkDir = 0x10, kHasArguments = 0x20, kIsUnicode = 0x80;
constexpr uint32_t kEnvBlockSignature = 0xA0000001;

// `at` never passes the end of `data`, so the subtractions can't wrap around. Comparing `n` with
// what is left also avoids an overflow in at + n. The string is held by reference and must outlive
// the cursor.
struct Cursor {
  const std::string &data;
  size_t at = 0;
  bool take(size_t n) {
    if (n > data.size() - at)
      return false;
    at += n;
    return true;
  }
  std::optional<uint32_t> u16() {
    if (data.size() - at < 2)
      return std::nullopt;
    const uint16_t v = plat::le16(reinterpret_cast<const uint8_t *>(data.data() + at));
    at += 2;
    return v;
  }
};

// Makes no bounds check: the caller must have made sure that four bytes follow `at`.
uint32_t le32(const std::string &d, size_t at) {
  return plat::le32(reinterpret_cast<const uint8_t *>(d.data() + at));
}

std::string ansi_text(std::string_view bytes) {
  auto utf8 = plat::text::cp932_to_utf8(bytes);
  return utf8 ? *utf8 : std::string(bytes);
}

// Stops at the first null or after `units` characters; the caller guarantees 2 * units bytes from
// `at`.
std::string utf16_text(const std::string &d, size_t at, size_t units) {
  std::u16string w;
  for (size_t i = 0; i < units; ++i) {
    const char16_t c = plat::le16(reinterpret_cast<const uint8_t *>(d.data() + at + 2 * i));
    if (c == 0)
      break;
    w.push_back(c);
  }
  return plat::text::utf16_to_utf8(w);
}

std::string c_string(const std::string &d, size_t at) {
  if (at >= d.size())
    return {};
  const size_t end = d.find('\0', at);
  return d.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

struct Shortcut {
  std::string target;
  std::string arguments;
};

// Walks the sections in their fixed order: header, ID list, link info, strings, extra data. Each
// start depends on the sizes before it, so a bad size up to the strings fails the whole read.
std::optional<Shortcut> read_shortcut(const stdfs::path &host) {
  std::ifstream in(host, std::ios::binary);
  if (!in)
    return std::nullopt;
  const std::string d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  static const uint8_t kClsid[16] = {0x01, 0x14, 0x02, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
  if (d.size() < 0x4C || le32(d, 0) != 0x4C || std::memcmp(d.data() + 4, kClsid, 16) != 0)
    return std::nullopt;
  const uint32_t flags = le32(d, 0x14);
  Cursor c{d, 0x4C};
  if (flags & kHasIdList) {
    auto n = c.u16();
    if (!n || !c.take(*n))
      return std::nullopt;
  }
  Shortcut s;
  if (flags & kHasLinkInfo) {
    const size_t base = c.at;
    // The fixed fields read below reach up to offset 24 plus 4 bytes, hence 28.
    if (d.size() - base < 28)
      return std::nullopt;
    const uint32_t size = le32(d, base), header = le32(d, base + 4), info = le32(d, base + 8);
    // A header long enough for the Unicode path's offset (0x24) needs a block that holds it.
    if (size < 28 || size > d.size() - base || (header >= 0x24 && size < 32))
      return std::nullopt;
    const std::string block = d.substr(base, size);
    if (info & 0x1) {
      if (header >= 0x24 && le32(block, 28) != 0) {
        const size_t off = le32(block, 28);
        if (off < block.size())
          s.target = utf16_text(block, off, (block.size() - off) / 2);
      } else {
        s.target = ansi_text(c_string(block, le32(block, 16))) +
                   ansi_text(c_string(block, le32(block, 24)));
      }
    }
    c.at = base + size;
  }
  const bool unicode = flags & kIsUnicode;
  // The strings follow one another in this order, so each one present must be stepped over to
  // reach the next, though only the arguments are kept.
  for (uint32_t bit : {kHasName, kHasRelPath, kHasWorkDir, kHasArguments, 0x40u}) {
    if (!(flags & bit))
      continue;
    auto n = c.u16();
    if (!n)
      return std::nullopt;
    // The stored count is in characters: 5 takes 10 bytes in a Unicode shortcut and 5 otherwise.
    const size_t bytes = unicode ? 2u * *n : *n;
    const size_t at = c.at;
    if (!c.take(bytes))
      return std::nullopt;
    if (bit == kHasArguments)
      s.arguments = unicode ? utf16_text(d, at, *n) : ansi_text(d.substr(at, bytes));
  }
  // Extra data: an environment-variable target names the target as the user wrote it.
  while (d.size() - c.at >= 8) {
    const uint32_t size = le32(d, c.at), sig = le32(d, c.at + 4);
    // A size below 8 ends the list; going on with 0 would loop forever. What was read so far is
    // kept.
    if (size < 8 || size > d.size() - c.at)
      break;
    // 0x314 is 788 bytes: 8 of block header, 260 of ANSI text and 520 of UTF-16. The UTF-16 text
    // wins unless empty, and the result replaces the target found in the link info.
    if (sig == kEnvBlockSignature && size >= 0x314) {
      std::string wide = utf16_text(d, c.at + 8 + 260, 260);
      s.target = wide.empty() ? ansi_text(c_string(d.substr(c.at + 8, 260), 0)) : wide;
    }
    c.at += size;
  }
  return s;
}

// %NAME% replaced by the environment's value; unknown names stay as written.
std::string expand_environment(const std::string &text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t open = text.find('%', i);
    if (open == std::string::npos) {
      out += text.substr(i);
      break;
    }
    const size_t close = text.find('%', open + 1);
    if (close == std::string::npos) {
      out += text.substr(i);
      break;
    }
    out += text.substr(i, open - i);
    const std::string name = text.substr(open + 1, close - open - 1);
    // Windows ignores case in variable names and getenv does not, so the name is tried as written
    // and then in upper case.
    const char *value = name.empty() ? nullptr : std::getenv(name.c_str());
    if (!value && !name.empty())
      value = std::getenv(plat::text::to_upper_windows(std::string_view(name)).c_str());
    if (value) {
      out += value;
      i = close + 1;
    } else {
      out += text.substr(open, close - open);
      // The closing % is left unread because it may open the next name: with `a` unknown and HOME
      // set to /h, 50%a%HOME% becomes 50%a/h.
      i = close;
    }
  }
  return out;
}

} // namespace

extern "C" {

FK_BOOL GetFileLength(const char *path, uint64_t *length) {
  if (!length)
    return 0;
  return guarded<FK_BOOL>(0, [&] {
    auto n = length_of(str(path));
    if (!n)
      return 0;
    *length = *n;
    return 1;
  });
}

FK_BOOL GetFileDate(const char *path, int64_t *created, int64_t *written, int64_t *accessed) {
  return guarded<FK_BOOL>(0, [&] {
    auto host = first_match(str(path));
    if (!host)
      return 0;
    auto st = plat::file_status(*host);
    if (!st)
      return 0;
    // Where no creation time is recorded, the inode's change time stands in for it. Null outputs
    // are skipped.
    if (created)
      *created = st->creation_time.value_or(st->change_time).tv_sec;
    if (written)
      *written = st->write_time.tv_sec;
    if (accessed)
      *accessed = st->access_time.tv_sec;
    return 1;
  });
}

// Answers -1 for a failure or a folder, 0 for a file with a single name, and otherwise the link
// count, even if fewer names could be found.
int GetFileIsHardlink(const char *path, const FK_STRING_SINK *names) {
  return guarded<int>(-1, [&] {
    const std::string p = str(path);
    auto host = resolve(p);
    if (!host)
      return -1;
    auto st = plat::file_status(*host);
    if (!st || st->directory)
      return -1;
    if (st->links < 2)
      return 0;
    if (names && names->Add) {
      if (auto root = volume_root(p, *host)) {
        std::vector<std::string> found;
        // The names begin with a separator and are relative to the volume's root, without a drive
        // letter.
        find_links(*root, "", sep_of(p), st->device, st->inode, st->links, found);
        for (const auto &n : found)
          names->Add(names->user, n.c_str());
      }
    }
    return static_cast<int>(st->links);
  });
}

FK_BOOL GetShortCutTargetPath(const char *shortcut, char *target, size_t targetBytes) {
  if (!target || targetBytes == 0)
    return 0;
  return guarded<FK_BOOL>(0, [&] {
    auto host = resolve(str(shortcut));
    if (!host)
      return 0;
    auto s = read_shortcut(*host);
    if (!s)
      return 0;
    // Only the target is expanded. The space is added even without arguments, so the text then
    // ends in one.
    std::string out = expand_environment(s->target) + " " + s->arguments;
    // Cut at a whole UTF-8 character so the buffer always holds valid text.
    if (out.size() >= targetBytes) {
      // One byte is kept for the null. With a buffer of 5 and "ab" followed by a three-byte
      // character, n steps from 4 back to 2 and "ab" remains. A cut text still answers 1.
      size_t n = targetBytes - 1;
      while (n > 0 && (static_cast<uint8_t>(out[n]) & 0xC0) == 0x80)
        --n;
      out.resize(n);
    }
    std::memcpy(target, out.c_str(), out.size() + 1);
    return 1;
  });
}

} // extern "C"
