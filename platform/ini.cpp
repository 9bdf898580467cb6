// Private-profile (ini file) reads and writes with Windows' rules.
#include "platform/ini.h"

#include <cerrno>
#include <fcntl.h>
#include <iterator>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/regular_file.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace plat::ini {

namespace {

enum class Encoding { Ansi, Utf8, Utf16 };

// One line as the file holds it (raw bytes, so untouched lines are written back exactly)
// and as text.
struct Line {
  std::string raw;  // encoded content, without the line end
  std::string eol;  // encoded line end; empty on a last line without one
  std::string text; // UTF-8 content
};

struct Doc {
  bool exists = false;
  Encoding enc = Encoding::Ansi;
  std::string bom;
  std::vector<Line> lines;
  // The last byte of a UTF-16 file of odd length: half a unit, no character. It is kept
  // apart from the lines and written back last, so lines added or changed at the end stay
  // on whole units and read back.
  std::string dangling;
};

enum class Kind { Blank, Comment, Section, Entry };

struct Parsed {
  Kind kind = Kind::Blank;
  std::string name;  // section name or key
  std::string value; // entry value, trimmed, quotes kept
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back()))
    s.remove_suffix(1);
  return s;
}

Parsed parse(std::string_view text) {
  Parsed p;
  const std::string_view t = trim(text);
  if (t.empty())
    return p;
  if (t.front() == ';') {
    p.kind = Kind::Comment;
    return p;
  }
  if (t.front() == '[') {
    p.kind = Kind::Section;
    const size_t close = t.find(']');
    p.name = trim(t.substr(1, close == std::string_view::npos ? close : close - 1));
    return p;
  }
  p.kind = Kind::Entry;
  const size_t eq = t.find('=');
  if (eq == std::string_view::npos) {
    p.name = t;
  } else {
    p.name = trim(t.substr(0, eq));
    p.value = trim(t.substr(eq + 1));
  }
  return p;
}

std::string unquote(std::string v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

std::string decode(Encoding enc, std::string_view raw) {
  switch (enc) {
  case Encoding::Utf16:
    return text::utf16le_to_utf8(
        std::span(reinterpret_cast<const uint8_t *>(raw.data()), raw.size()));
  case Encoding::Utf8:
    return std::string(raw);
  case Encoding::Ansi: {
    auto r = text::cp932_to_utf8(raw);
    return r.ok() ? std::move(*r) : std::string(raw);
  }
  }
  return std::string(raw);
}

std::string encode(Encoding enc, std::string_view utf8) {
  switch (enc) {
  case Encoding::Utf16: {
    const auto b = text::utf8_to_utf16le(utf8);
    return std::string(b.begin(), b.end());
  }
  case Encoding::Utf8:
    return std::string(utf8);
  case Encoding::Ansi: {
    auto r = text::utf8_to_cp932(utf8);
    return r.ok() ? std::move(*r) : std::string(utf8);
  }
  }
  return std::string(utf8);
}

// A folder, FIFO or device in place of the file is refused (kAccessDenied), never waited on.
Result<std::string> read_bytes(const fs::path &file) {
  auto data = read_regular_file(file);
  if (!data) {
    std::error_code ec;
    if (!fs::exists(file, ec))
      return fail(kFileNotFound, file.string());
    return data.error();
  }
  return data;
}

// Splits the bytes into lines at LF (or the LF unit in UTF-16); a CR before it belongs to
// the line end.
Doc split(std::string data) {
  Doc doc;
  doc.exists = true;
  size_t pos = 0;
  size_t unit = 1;
  if (data.size() >= 2 && data[0] == '\xFF' && data[1] == '\xFE') {
    doc.enc = Encoding::Utf16;
    doc.bom = data.substr(0, 2);
    pos = 2;
    unit = 2;
  } else if (data.size() >= 3 && data.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    doc.enc = Encoding::Utf8;
    doc.bom = data.substr(0, 3);
    pos = 3;
  }
  if (unit == 2 && (data.size() - pos) % 2 != 0) {
    doc.dangling = data.substr(data.size() - 1);
    data.pop_back();
  }
  auto is_unit = [&](size_t at, char c) {
    return unit == 1 ? data[at] == c : (data[at] == c && data[at + 1] == '\0');
  };
  size_t start = pos;
  while (start < data.size()) {
    size_t end = start;
    while (end + unit <= data.size() && !is_unit(end, '\n'))
      end += unit;
    Line line;
    if (end + unit <= data.size()) { // found a line feed
      size_t content_end = end;
      if (content_end >= start + unit && is_unit(content_end - unit, '\r'))
        content_end -= unit;
      line.raw = data.substr(start, content_end - start);
      line.eol = data.substr(content_end, end + unit - content_end);
      start = end + unit;
    } else { // the last line, without a line end
      line.raw = data.substr(start);
      start = data.size();
    }
    line.text = decode(doc.enc, line.raw);
    doc.lines.push_back(std::move(line));
  }
  return doc;
}

Result<Doc> load(const fs::path &file) {
  auto data = read_bytes(file);
  if (!data.ok())
    return data.error();
  return split(std::move(*data));
}

// Index of the first header of the section, and one past its last line.
struct Range {
  size_t header, end;
};

std::optional<Range> find_section(const Doc &doc, std::string_view section) {
  for (size_t i = 0; i < doc.lines.size(); ++i) {
    const Parsed p = parse(doc.lines[i].text);
    if (p.kind != Kind::Section || !text::iequals_windows(p.name, section))
      continue;
    size_t end = i + 1;
    while (end < doc.lines.size() && parse(doc.lines[end].text).kind != Kind::Section)
      ++end;
    return Range{i, end};
  }
  return std::nullopt;
}

std::optional<size_t> find_key(const Doc &doc, const Range &r, std::string_view key) {
  for (size_t i = r.header + 1; i < r.end; ++i) {
    const Parsed p = parse(doc.lines[i].text);
    if (p.kind == Kind::Entry && text::iequals_windows(p.name, key))
      return i;
  }
  return std::nullopt;
}

// Copies text into out with the capacity rule for single strings; returns the units copied.
uint32_t copy_cut(std::string_view value, std::string &out, uint32_t capacity) {
  std::u16string units = text::utf8_to_utf16(value);
  bool cut = false;
  if (capacity == 0) {
    units.clear();
    cut = !value.empty();
  } else if (units.size() > capacity - 1) {
    size_t n = capacity - 1;
    if (n > 0 && units[n - 1] >= 0xD800 && units[n - 1] <= 0xDBFF)
      --n;
    units.resize(n);
    cut = true;
  }
  out = text::utf16_to_utf8(units);
  set_last_error(cut ? kMoreData : kSuccess);
  return static_cast<uint32_t>(units.size());
}

// Copies a double-NUL list with the capacity rule for lists.
uint32_t copy_list(const std::vector<std::string> &entries, std::string &out, uint32_t capacity) {
  std::u16string units;
  for (const auto &e : entries) {
    units += text::utf8_to_utf16(e);
    units.push_back(u'\0');
  }
  bool cut = false;
  if (units.size() + 1 > capacity) {
    cut = true;
    if (capacity < 3) {
      units.clear();
    } else {
      size_t n = capacity - 2;
      if (units[n - 1] >= 0xD800 && units[n - 1] <= 0xDBFF)
        --n;
      units.resize(n);
    }
  }
  out = text::utf16_to_utf8(units);
  set_last_error(cut ? kMoreData : kSuccess);
  return static_cast<uint32_t>(units.size());
}

bool has_line_break(std::string_view s) {
  return s.find('\n') != std::string_view::npos || s.find('\r') != std::string_view::npos;
}

// ---- Writing ----

// The line end new lines get: the file's own (from its first line), else CR LF.
std::string new_eol(const Doc &doc) {
  for (const auto &l : doc.lines)
    if (!l.eol.empty())
      return l.eol;
  return encode(doc.enc, "\r\n");
}

Line make_line(const Doc &doc, const std::string &text) {
  return Line{encode(doc.enc, text), new_eol(doc), text};
}

// Inserts lines at pos, giving the line before them a line end if it had none.
void insert_lines(Doc &doc, size_t pos, std::vector<Line> lines) {
  if (pos > 0 && doc.lines[pos - 1].eol.empty())
    doc.lines[pos - 1].eol = new_eol(doc);
  doc.lines.insert(doc.lines.begin() + static_cast<std::ptrdiff_t>(pos),
                   std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
}

// One past the section's last line that is not blank (new entries go there, so blank lines
// that separate it from the next section stay after it).
size_t last_filled(const Doc &doc, const Range &r) {
  size_t at = r.header + 1;
  for (size_t i = r.header + 1; i < r.end; ++i)
    if (parse(doc.lines[i].text).kind != Kind::Blank)
      at = i + 1;
  return at;
}

// Serialises writers of one folder across threads and processes: a lock on the folder
// itself, released when the object goes.
class FolderLock {
public:
  explicit FolderLock(const fs::path &dir) {
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
      err_ = errno;
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        err_ = errno;
        break;
      }
    }
  }
  ~FolderLock() {
    if (fd_ >= 0)
      ::close(fd_); // also drops the lock
  }
  FolderLock(const FolderLock &) = delete;
  FolderLock &operator=(const FolderLock &) = delete;
  int error() const { return err_; }
  int fd() const { return fd_; }

private:
  int fd_ = -1;
  int err_ = 0;
};

Status save(const Doc &doc, const fs::path &file) {
  std::string data = doc.bom;
  for (const auto &l : doc.lines) {
    data += l.raw;
    data += l.eol;
  }
  data += doc.dangling;
  return replace_regular_file(file, data);
}

// Loads the file under the folder lock, lets change() edit it, and saves it when change()
// says it changed something.
template <class F> Status modify(const fs::path &given, F &&change) {
  // A link is followed, so the file it names is updated rather than replaced by a copy.
  std::error_code ec;
  fs::path file = fs::weakly_canonical(given, ec);
  if (ec)
    file = given;
  const fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  FolderLock lock(dir);
  if (lock.fd() < 0 || lock.error() != 0) {
    const int err = lock.error();
    if (err == ENOENT || err == ENOTDIR)
      return fail(kPathNotFound, dir.string());
    errno = err;
    return fail_errno(dir.string());
  }
  Doc doc;
  auto loaded = load(file);
  if (loaded.ok())
    doc = std::move(*loaded);
  else if (loaded.error().code != kFileNotFound)
    return loaded.error();
  if (!change(doc))
    return {};
  return save(doc, file);
}

} // namespace

uint32_t get_string(const fs::path &file, std::string_view section, std::string_view key,
                    std::string_view default_value, std::string &out, uint32_t capacity) {
  auto doc = load(file);
  if (doc.ok()) {
    if (auto r = find_section(*doc, section)) {
      if (auto k = find_key(*doc, *r, key))
        return copy_cut(unquote(parse(doc->lines[*k].text).value), out, capacity);
    }
  }
  // Windows drops the default's trailing blanks.
  std::string_view def = default_value;
  while (!def.empty() && is_blank(def.back()))
    def.remove_suffix(1);
  const uint32_t n = copy_cut(def, out, capacity);
  if (plat::last_error() != kMoreData)
    set_last_error(kFileNotFound);
  return n;
}

std::string get_string(const fs::path &file, std::string_view section, std::string_view key,
                       std::string_view default_value) {
  std::string out;
  get_string(file, section, key, default_value, out, kNoLimit);
  return out;
}

int get_int(const fs::path &file, std::string_view section, std::string_view key,
            int default_value) {
  std::string value;
  if (get_string(file, section, key, "", value) == 0)
    return default_value;
  size_t i = 0;
  while (i < value.size() && static_cast<unsigned char>(value[i]) <= ' ')
    ++i;
  bool negative = false;
  if (i < value.size() && (value[i] == '+' || value[i] == '-'))
    negative = value[i++] == '-';
  uint32_t n = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i)
    n = n * 10 + static_cast<uint32_t>(value[i] - '0');
  if (negative)
    n = 0u - n;
  return static_cast<int>(n);
}

uint32_t get_section_names(const fs::path &file, std::string &out, uint32_t capacity) {
  std::vector<std::string> names;
  auto doc = load(file);
  if (doc.ok()) {
    for (const auto &l : doc->lines) {
      Parsed p = parse(l.text);
      if (p.kind != Kind::Section)
        continue;
      bool seen = false;
      for (const auto &n : names)
        seen = seen || text::iequals_windows(n, p.name);
      if (!seen)
        names.push_back(std::move(p.name));
    }
  }
  const uint32_t n = copy_list(names, out, capacity);
  if (!doc.ok())
    set_last_error(kFileNotFound);
  return n;
}

namespace {
// Entries of the first section of the name: as key names, or as "key=value" lines.
uint32_t list_section(const fs::path &file, std::string_view section, bool whole_lines,
                      std::string &out, uint32_t capacity) {
  std::vector<std::string> entries;
  bool found = false;
  auto doc = load(file);
  if (doc.ok()) {
    if (auto r = find_section(*doc, section)) {
      found = true;
      for (size_t i = r->header + 1; i < r->end; ++i) {
        Parsed p = parse(doc->lines[i].text);
        if (p.kind != Kind::Entry)
          continue;
        const std::string_view line = trim(doc->lines[i].text);
        if (whole_lines) {
          entries.push_back(line.find('=') == std::string_view::npos ? p.name
                                                                     : p.name + "=" + p.value);
          continue;
        }
        bool seen = false;
        for (const auto &e : entries)
          seen = seen || text::iequals_windows(e, p.name);
        if (!seen)
          entries.push_back(std::move(p.name));
      }
    }
  }
  const uint32_t n = copy_list(entries, out, capacity);
  if (!found)
    set_last_error(kFileNotFound);
  return n;
}
} // namespace

uint32_t get_key_names(const fs::path &file, std::string_view section, std::string &out,
                       uint32_t capacity) {
  return list_section(file, section, false, out, capacity);
}

uint32_t get_section(const fs::path &file, std::string_view section, std::string &out,
                     uint32_t capacity) {
  return list_section(file, section, true, out, capacity);
}

std::vector<std::string> split_list(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find('\0', start);
    if (end == std::string_view::npos)
      end = list.size();
    if (end == start)
      break;
    out.emplace_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

Status write_string(const fs::path &file, std::string_view section,
                    std::optional<std::string_view> key, std::optional<std::string_view> value) {
  if (has_line_break(section) || (key && has_line_break(*key)) || (value && has_line_break(*value)))
    return fail(kInvalidParameter, "line break in an ini entry for " + file.string());
  return modify(file, [&](Doc &doc) {
    auto r = find_section(doc, section);
    if (!key) { // delete the whole section
      if (!r)
        return false;
      doc.lines.erase(doc.lines.begin() + static_cast<std::ptrdiff_t>(r->header),
                      doc.lines.begin() + static_cast<std::ptrdiff_t>(r->end));
      return true;
    }
    if (!r) {
      if (!value)
        return false;
      insert_lines(doc, doc.lines.size(),
                   {make_line(doc, "[" + std::string(section) + "]"),
                    make_line(doc, std::string(*key) + "=" + std::string(*value))});
      return true;
    }
    auto k = find_key(doc, *r, *key);
    if (!value) { // delete the key
      if (!k)
        return false;
      doc.lines.erase(doc.lines.begin() + static_cast<std::ptrdiff_t>(*k));
      return true;
    }
    if (k) { // the line keeps its key's spelling; only a different value rewrites it
      Line &line = doc.lines[*k];
      const std::string text = parse(line.text).name + "=" + std::string(*value);
      if (line.text == text)
        return false;
      line.raw = encode(doc.enc, text);
      line.text = text;
      return true;
    }
    insert_lines(doc, last_filled(doc, *r),
                 {make_line(doc, std::string(*key) + "=" + std::string(*value))});
    return true;
  });
}

Status write_section(const fs::path &file, std::string_view section,
                     const std::vector<std::string> &lines) {
  if (has_line_break(section))
    return fail(kInvalidParameter, "line break in an ini section name for " + file.string());
  for (const auto &l : lines)
    if (has_line_break(l) || l.find('\0') != std::string::npos)
      return fail(kInvalidParameter, "line break in an ini entry for " + file.string());
  return modify(file, [&](Doc &doc) {
    std::vector<Line> made;
    for (const auto &l : lines)
      made.push_back(make_line(doc, l));
    auto r = find_section(doc, section);
    if (!r) {
      made.insert(made.begin(), make_line(doc, "[" + std::string(section) + "]"));
      insert_lines(doc, doc.lines.size(), std::move(made));
      return true;
    }
    const size_t until = last_filled(doc, *r);
    doc.lines.erase(doc.lines.begin() + static_cast<std::ptrdiff_t>(r->header + 1),
                    doc.lines.begin() + static_cast<std::ptrdiff_t>(until));
    insert_lines(doc, r->header + 1, std::move(made));
    return true;
  });
}

} // namespace plat::ini
