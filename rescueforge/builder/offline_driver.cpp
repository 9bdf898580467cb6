// Offline driver addition to an image tree: the INF's plan, the files and the service keys.
#include "rescueforge/builder/offline_driver.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string_view>
#include <system_error>

#include "platform/registry.h"
#include "platform/text.h"
#include "rescueforge/builder/pipeline_utils.h"

namespace rescueforge {

namespace {

namespace stdfs = std::filesystem;
namespace reg = plat::registry;
using plat::text::iequals_windows;
using plat::text::to_upper_windows;

// Driver INF files are far smaller; a larger file is not read.
constexpr uintmax_t kMaxInfBytes = 4u << 20;
// The key the image's SYSTEM hive is loaded at while its services are added.
constexpr const char *kHiveKey = "WinPE";
// FreeOemInf tries oem0.inf to oem9999.inf; with those 10000 names taken, the driver is refused.
constexpr int kMaxOemNumber = 10000;

// Only spaces and tabs are cut. Carriage returns need no handling here because Parse drops them
// while it gathers a line.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t'))
    ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t'))
    --e;
  return std::string(s.substr(b, e - b));
}

// The INF as sections of (key, value) lines; a line without '=' has an empty key and the
// whole line as its value. Sections of the same name are one section, as Windows merges them.
class InfText {
public:
  // The bytes are turned into UTF-8 once, here, so the parsing and the lookups work on one
  // encoding. Parse has to run before the [Strings] pass, because that pass reads the sections
  // Parse fills.
  bool Load(const stdfs::path &file, std::string *why) {
    std::error_code ec;
    const uintmax_t size = stdfs::file_size(file, ec);
    if (ec)
      return Fail(why, "the INF cannot be read");
    if (size > kMaxInfBytes)
      return Fail(why, "the INF is larger than 4 MiB");
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // A file that could not be opened gives no bytes and a read cut short gives too few, so
    // comparing with the size found earlier catches both.
    if (bytes.size() != size)
      return Fail(why, "the INF cannot be read");
    std::string text;
    const auto *u = reinterpret_cast<const uint8_t *>(bytes.data());
    if (bytes.size() >= 2 && u[0] == 0xFF && u[1] == 0xFE) {
      // The two bytes of the byte order mark are skipped, so they do not end up in front of the
      // first section's '['.
      text = plat::text::utf16le_to_utf8(std::span(u + 2, bytes.size() - 2));
    } else if (bytes.size() >= 3 && u[0] == 0xEF && u[1] == 0xBB && u[2] == 0xBF) {
      text = bytes.substr(3);
    } else if (plat::text::is_valid_utf8(bytes)) {
      // Plain ASCII also passes as UTF-8 and ends here. Code page 932 is tried only afterwards,
      // because many UTF-8 byte sequences also decode there, but to the wrong characters.
      text = bytes;
    } else if (auto converted = plat::text::cp932_to_utf8(bytes); converted.ok()) {
      text = *converted;
    } else {
      return Fail(why, "the INF's text is neither UTF-16, UTF-8 nor Shift-JIS");
    }
    if (text.find('\0') != std::string::npos)
      return Fail(why, "the INF holds a NUL character");
    Parse(text);
    // try_emplace keeps the first of two strings with the same name. Names are stored in upper
    // case to match the lookup in Substitute. The values are stored as written: a %token% inside a
    // string is not replaced.
    for (const auto &[key, value] : Lines("Strings"))
      if (!key.empty())
        strings_.try_emplace(to_upper_windows(key), Unquote(value));
    return true;
  }

  // True for a section with a header but no lines too, since Parse makes the entry at the header.
  // Lines cannot tell that case from a missing section.
  bool Has(std::string_view section) const {
    return sections_.count(to_upper_windows(section)) != 0;
  }
  // A missing section gives a shared empty list, so callers can loop without asking Has first. The
  // reference points into this object and is valid only as long as the object lives.
  const std::vector<std::pair<std::string, std::string>> &Lines(std::string_view section) const {
    static const std::vector<std::pair<std::string, std::string>> none;
    auto it = sections_.find(to_upper_windows(section));
    return it == sections_.end() ? none : it->second;
  }
  // The values of every line with the key in the section, in file order.
  std::vector<std::string> Values(std::string_view section, std::string_view key) const {
    std::vector<std::string> out;
    for (const auto &[k, v] : Lines(section))
      if (iequals_windows(k, key))
        out.push_back(v);
    return out;
  }
  // With the key given twice the first line in file order wins; nullopt means no such line, while
  // a line with nothing after '=' gives an empty string.
  std::optional<std::string> First(std::string_view section, std::string_view key) const {
    auto all = Values(section, key);
    if (all.empty())
      return std::nullopt;
    return all.front();
  }

  // A value split at the commas outside double quotes, each field trimmed, its %tokens%
  // replaced from [Strings] ("%%" is a percent sign; a token Strings does not hold, such as a
  // directory id, stays) and its quotes taken off.
  std::vector<std::string> Fields(std::string_view value) const {
    // The result holds at least one field: the loop runs one step past the end, which closes the
    // last field, so an empty value gives one empty field. Callers rely on this when they read
    // fields[0]. Example: a, "b,c", gives the three fields a, then b,c and then an empty one.
    std::vector<std::string> out;
    size_t start = 0;
    bool quoted = false;
    for (size_t i = 0; i <= value.size(); ++i) {
      // A doubled quote flips the flag twice and so leaves it as it was, which means a comma after
      // "" within quotes still belongs to the text.
      if (i < value.size() && value[i] == '"')
        quoted = !quoted;
      if (i == value.size() || (value[i] == ',' && !quoted)) {
        // Splitting comes before substitution, so a comma inside a [Strings] value cannot add a
        // field. Unquote comes last, so a token written inside quotes is replaced too.
        out.push_back(Unquote(Substitute(Trim(value.substr(start, i - start)))));
        start = i + 1;
      }
    }
    return out;
  }
  std::string Field(std::string_view value) const {
    auto f = Fields(value);
    return f.empty() ? std::string() : f.front();
  }

private:
  static bool Fail(std::string *why, const char *text) {
    if (why)
      *why = text;
    return false;
  }

  // Text without a quote at both ends is only trimmed. Example: "a ""b""" becomes a "b", each
  // inner pair giving one quote.
  static std::string Unquote(std::string_view s) {
    std::string t = Trim(s);
    if (t.size() < 2 || t.front() != '"' || t.back() != '"')
      return t;
    std::string out;
    for (size_t i = 1; i + 1 < t.size(); ++i) {
      out += t[i];
      // The bound i + 2 < size keeps the closing quote out of the pairing, so a lone quote just
      // before it is not taken as half of a pair.
      if (t[i] == '"' && i + 2 < t.size() && t[i + 1] == '"')
        ++i; // "" inside quotes is one quote
    }
    return out;
  }

  // One pass from left to right; replaced text is not scanned again. With no string named 12,
  // %12%\x.sys comes back unchanged, and ParseBinary depends on that to see the directory id. A
  // '%' without a partner is copied as it is.
  std::string Substitute(const std::string &s) const {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      const size_t close = s[i] == '%' ? s.find('%', i + 1) : std::string::npos;
      if (close == std::string::npos) {
        out += s[i];
        continue;
      }
      const std::string token = s.substr(i + 1, close - i - 1);
      auto it = token.empty() ? strings_.end() : strings_.find(to_upper_windows(token));
      if (token.empty())
        out += '%';
      else if (it != strings_.end())
        out += it->second;
      else
        out += s.substr(i, close - i + 1);
      i = close;
    }
    return out;
  }

  // Physical lines are gathered in `line` until one does not continue; flush then strips the
  // comment and files the result under the current section.
  void Parse(const std::string &text) {
    std::string section;
    bool inSection = false;
    std::string line;
    auto flush = [&] {
      // The comment goes; a ';' inside double quotes is text.
      bool quoted = false;
      size_t end = line.size();
      for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"')
          quoted = !quoted;
        else if (line[i] == ';' && !quoted) {
          end = i;
          break;
        }
      }
      std::string l = Trim(std::string_view(line).substr(0, end));
      line.clear();
      if (l.empty())
        return;
      if (l.front() == '[') {
        const size_t close = l.find(']');
        // A header without ']' takes the rest of the line as its name. With [A], close is 2 and
        // the length passed is 1, which gives A.
        section = Trim(l.substr(1, close == std::string::npos ? std::string::npos : close - 1));
        inSection = true;
        // Indexing makes the entry even if no line follows, so Has finds an empty section. A
        // repeated header finds the existing entry, and its lines are appended to it.
        sections_[to_upper_windows(section)];
        return;
      }
      // Text before the first section header belongs to no section and is dropped.
      if (!inSection)
        return;
      quoted = false;
      for (size_t i = 0; i < l.size(); ++i) {
        if (l[i] == '"')
          quoted = !quoted;
        else if (l[i] == '=' && !quoted) {
          // The split is at the first '=' outside quotes. The key loses its quotes now, but the
          // value keeps them, because Fields still needs them to tell a comma in text from a
          // separator.
          sections_[to_upper_windows(section)].emplace_back(Unquote(l.substr(0, i)),
                                                            Trim(l.substr(i + 1)));
          return;
        }
      }
      sections_[to_upper_windows(section)].emplace_back("", l);
    };
    // The step at i == size acts as a final line end, so a last line without a newline is still
    // filed.
    for (size_t i = 0; i <= text.size(); ++i) {
      if (i < text.size() && text[i] != '\n') {
        if (text[i] != '\r')
          line += text[i];
        continue;
      }
      // A backslash ending a line (before any comment) joins the next line to it.
      std::string body = Trim(line);
      if (!body.empty() && body.back() == '\\' && body.find(';') == std::string::npos) {
        body.pop_back();
        line = body;
        continue;
      }
      flush();
    }
  }

  // Section names are stored in upper case, so lookups must convert theirs first. The lines are a
  // vector and not a map because a key such as AddReg may stand several times and the order
  // matters.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> sections_;
  std::map<std::string, std::string> strings_;
};

// A number as INF files write them: decimal, or hexadecimal after "0x". nullopt for anything
// else, so a value that is not a number is never taken as 0.
std::optional<uint32_t> Number(const std::string &text) {
  // An empty field is no number. Callers that want a default, such as ServiceValue for its flags,
  // must supply the text "0" themselves.
  if (text.empty())
    return std::nullopt;
  // A bare "0x" is too short to count as hexadecimal, so it is read as decimal and refused at the
  // 'x'.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  // Ten digits at most keep the sum far inside 64 bits (ten hexadecimal digits need 40), so the
  // loop cannot wrap and the 32-bit check after it sees the true value.
  if (digits.empty() || digits.size() > 10)
    return std::nullopt;
  uint64_t v = 0;
  for (char c : digits) {
    int d = -1;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (hex && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    if (d < 0)
      return std::nullopt;
    v = v * (hex ? 16 : 10) + static_cast<uint64_t>(d);
  }
  if (v > 0xFFFFFFFFu)
    return std::nullopt;
  return static_cast<uint32_t>(v);
}

// A file name that stays where it is put: no separator, no drive, not "." or "..", no
// character Windows refuses in a name.
bool IsPlainFileName(const std::string &name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..")
    return false;
  for (unsigned char c : name)
    if (c < 0x20 ||
        std::string_view("\\/:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  // Windows drops a dot or space at the end of a name, so "x.sys." would land on x.sys, and the
  // comparisons of names here would miss that.
  return name.back() != '.' && name.back() != ' ';
}

// A '\'- or '/'-separated path relative to the package's folder, each part a plain name; empty
// parts (doubled or leading separators) are skipped. nullopt when a part is not plain.
std::optional<stdfs::path> PackageRelative(const std::string &path) {
  // Empty text gives an empty path, which stands for the package's folder itself. \amd64\\drv
  // gives amd64/drv, and a ".." part is refused by IsPlainFileName.
  stdfs::path out;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '\\' && path[i] != '/')
      continue;
    const std::string part = path.substr(start, i - start);
    start = i + 1;
    if (part.empty())
      continue;
    if (!IsPlainFileName(part))
      return std::nullopt;
    out /= part;
  }
  return out;
}

// An id not listed gives nullopt, which CopyFile later turns into a refusal that names the file.
std::optional<ImageFolder> FolderOfDirid(uint32_t dirid) {
  switch (dirid) {
  case 10:
    return ImageFolder::Windows;
  case 11:
    return ImageFolder::System32;
  case 12: // the drivers folder
  case 13: // the driver store; an image without one runs the driver from the drivers folder
    return ImageFolder::Drivers;
  default:
    return std::nullopt;
  }
}

// Each result must begin with "Windows": ImagePath cuts exactly that word off the front and puts
// \SystemRoot in its place.
const char *FolderBelowImage(ImageFolder f) {
  switch (f) {
  case ImageFolder::Windows:
    return "Windows";
  case ImageFolder::System32:
    return "Windows\\System32";
  case ImageFolder::Drivers:
    return "Windows\\System32\\drivers";
  }
  return "Windows";
}

// The INF's reading for one architecture.
class PlanReader {
public:
  // Only a reference to the INF is kept, so the InfText must outlive the reader. The package path
  // and the architecture are copied.
  PlanReader(const InfText &inf, const stdfs::path &package, const std::string &arch)
      : inf_(inf), package_(package), arch_(arch) {}

  // Install sections are collected first and then read one after the other into plan_. The first
  // failure ends the reading and returns no plan, so a caller never gets half of one. Nothing is
  // reset between calls: use one reader for one reading.
  std::optional<InfDriverPlan> Read(std::string *why) {
    std::vector<std::string> installs;
    if (!InstallSections(installs))
      return Failed(why);
    for (const auto &section : installs)
      if (!Install(section))
        return Failed(why);
    if (plan_.services.empty()) {
      why_ = "the INF adds no service";
      return Failed(why);
    }
    return plan_;
  }

private:
  std::nullopt_t Failed(std::string *why) const {
    if (why)
      *why = why_;
    return std::nullopt;
  }
  bool Fail(std::string text) {
    why_ = std::move(text);
    return false;
  }

  // A decorated section the architecture takes: name.NT<arch>, name.NT, name.
  std::optional<std::string> Decorated(const std::string &name) const {
    for (const std::string &d : {".NT" + arch_, std::string(".NT"), std::string()})
      if (inf_.Has(name + d))
        return name + d;
    return std::nullopt;
  }

  // The install sections of the models for the architecture, or [DefaultInstall].
  bool InstallSections(std::vector<std::string> &out) {
    // Several models often share an install section. Names are compared in upper case, and a
    // section is listed once, in the order it is first met.
    std::set<std::string> seen;
    auto add = [&](const std::string &install) {
      if (seen.insert(to_upper_windows(install)).second)
        out.push_back(install);
    };
    const auto &manufacturers = inf_.Lines("Manufacturer");
    if (manufacturers.empty()) {
      // The plain name is added even if only a decorated section exists, because Install picks the
      // decoration through Decorated.
      if (!inf_.Has("DefaultInstall") && !inf_.Has("DefaultInstall.NT" + arch_) &&
          !inf_.Has("DefaultInstall.NT"))
        return Fail("the INF has neither [Manufacturer] nor [DefaultInstall]");
      add("DefaultInstall");
      return true;
    }
    for (const auto &[key, value] : manufacturers) {
      const auto fields = inf_.Fields(value);
      if (fields.empty() || fields[0].empty())
        return Fail("a [Manufacturer] line names no models section");
      // Undecorated models serve every architecture; decorated ones only their own, the first
      // that fits being taken.
      std::optional<std::string> models;
      if (fields.size() == 1) {
        models = fields[0];
      } else {
        // A line's value is the models section followed by its decorations. For amd64,
        // Models,NTx86,NTamd64 skips NTx86 and gives the section Models.NTamd64. Anything after
        // the architecture, as in NTamd64.10.0, also passes the prefix test and becomes part of
        // the section name.
        const std::string mine = to_upper_windows("NT" + arch_);
        for (size_t i = 1; i < fields.size() && !models; ++i) {
          const std::string d = to_upper_windows(fields[i]);
          if (d == "NT" || d.rfind(mine, 0) == 0 || d.rfind("NT.", 0) == 0)
            models = fields[0] + "." + fields[i];
        }
        // A manufacturer without models for this architecture is passed over; it is an error only
        // if no install section is found in the end.
        if (!models)
          continue;
      }
      if (!inf_.Has(*models))
        return Fail("the models section [" + *models + "] is missing");
      // A model line reads: description = install section, hardware ids. Only the first field is
      // used, so the drivers of all the models taken go into the plan, whatever device they are
      // for.
      for (const auto &[desc, line] : inf_.Lines(*models)) {
        const std::string install = inf_.Field(line);
        if (install.empty())
          return Fail("a model of [" + *models + "] names no install section");
        add(install);
      }
    }
    if (out.empty())
      return Fail("the INF has no model for NT" + arch_);
    return true;
  }

  bool Install(const std::string &name) {
    const auto section = Decorated(name);
    if (!section)
      return Fail("the install section [" + name + "] is missing");
    // CopyFiles may stand on several lines, and each line may name several lists or files. Both
    // loops are needed to see them all.
    for (const auto &list : inf_.Values(*section, "CopyFiles"))
      for (const auto &item : inf_.Fields(list)) {
        if (item.empty())
          continue;
        // "@name" is a single file given directly. It belongs to no file list, so only
        // DefaultDestDir can say where it goes.
        if (item.front() == '@') {
          if (!CopyFile(item.substr(1), DefaultDestination()))
            return false;
          continue;
        }
        if (!inf_.Has(item))
          return Fail("the file list [" + item + "] is missing");
        const auto folder = Destination(item);
        for (const auto &[key, line] : inf_.Lines(item)) {
          // List lines normally have no '=' and arrive whole as the value. If a name contains one,
          // Parse has split it there, so the two halves are joined again before the fields are
          // read. The second field, when present, is the file's name in the package.
          const auto fields = inf_.Fields(key.empty() ? line : key + "=" + line);
          if (!CopyFile(fields[0], folder, fields.size() > 1 ? fields[1] : std::string()))
            return false;
        }
      }
    // The suffix goes on the section that was chosen, decoration included: for X.NTamd64 the
    // services are read from X.NTamd64.Services.
    for (const auto &line : inf_.Values(*section + ".Services", "AddService"))
      if (!AddService(line))
        return false;
    return true;
  }

  // "dirid" of [DestinationDirs]; nullopt for a folder this reader does not take (another
  // directory id, or a subfolder below one).
  std::optional<ImageFolder> ParseDestination(const std::string &value) const {
    // "12" gives the drivers folder, while "12,sub" gives nullopt because of the subfolder. An
    // empty second field counts as none.
    const auto fields = inf_.Fields(value);
    if (fields.size() > 1 && !fields[1].empty())
      return std::nullopt;
    const auto dirid = Number(fields[0]);
    return dirid ? FolderOfDirid(*dirid) : std::nullopt;
  }
  std::optional<ImageFolder> DefaultDestination() const {
    auto d = inf_.First("DestinationDirs", "DefaultDestDir");
    return d ? ParseDestination(*d) : std::nullopt;
  }
  // Only a list without an entry of its own takes the default. An entry that cannot be used stays
  // nullopt, so its files are refused and not sent to the default folder.
  std::optional<ImageFolder> Destination(const std::string &list) const {
    auto d = inf_.First("DestinationDirs", list);
    return d ? ParseDestination(*d) : DefaultDestination();
  }

  // The package file of a source name: [SourceDisksFiles] gives its disk and subfolder,
  // [SourceDisksNames] the disk's folder; without an entry it lies beside the INF.
  std::optional<stdfs::path> SourceOf(const std::string &name) {
    const std::string decorated = "." + arch_;
    std::optional<std::string> entry = inf_.First("SourceDisksFiles" + decorated, name);
    if (!entry)
      entry = inf_.First("SourceDisksFiles", name);
    std::string relative;
    if (entry) {
      const auto f = inf_.Fields(*entry);
      const std::string disk = f.empty() ? std::string() : f[0];
      std::optional<std::string> diskLine = inf_.First("SourceDisksNames" + decorated, disk);
      if (!diskLine)
        diskLine = inf_.First("SourceDisksNames", disk);
      if (diskLine) {
        const auto d = inf_.Fields(*diskLine);
        if (d.size() > 3)
          relative = d[3];
      }
      if (f.size() > 1 && !f[1].empty())
        relative += "\\" + f[1];
    }
    // Both parts come from the INF, so the folder is checked piece by piece and the name as a
    // whole before they are joined to the package path.
    auto folder = PackageRelative(relative);
    if (!folder || !IsPlainFileName(name))
      return std::nullopt;
    return package_ / *folder / name;
  }

  // Nothing is copied yet: the file is only checked and added to the plan. An empty `source` means
  // that the file has the same name in the package.
  bool CopyFile(const std::string &target, std::optional<ImageFolder> folder,
                std::string source = {}) {
    if (source.empty())
      source = target;
    if (!IsPlainFileName(target))
      return Fail("the file name \"" + target + "\" would leave its folder");
    if (!folder)
      return Fail("the destination of " + target + " is no folder a boot driver uses");
    const auto from = SourceOf(source);
    if (!from)
      return Fail("the source of " + target + " lies outside the package's folder");
    std::error_code ec;
    // Looking for the file now means that a package with a missing file is refused while the image
    // is still untouched.
    if (!stdfs::is_regular_file(*from, ec))
      return Fail("the package's file " + from->string() + " is missing");
    // Folder and name together make a duplicate, so the same name may go to two folders. For a
    // true duplicate the first entry's source is kept.
    for (const auto &f : plan_.files)
      if (f.folder == *folder && iequals_windows(f.name, target))
        return true; // named twice: copied once
    plan_.files.push_back({*from, *folder, target});
    return true;
  }

  bool AddService(const std::string &line) {
    // The fields are: service name, flags, service install section. The flags are not read. The
    // name becomes a registry key below Services, which is why a separator in it is refused.
    const auto f = inf_.Fields(line);
    const std::string name = f.empty() ? std::string() : f[0];
    if (name.empty() || name.size() > 255 || name.find_first_of("\\/") != std::string::npos)
      return Fail("the service name \"" + name + "\" is not a key name");
    if (f.size() < 3 || f[2].empty() || !inf_.Has(f[2]))
      return Fail("the service " + name + " has no service install section");
    const std::string &install = f[2];
    InfDriverService s;
    s.name = name;
    // The value passes through Field, so a number may also be given as a %token%. A missing entry
    // and one that is not a number fail alike, since a service cannot be set up on a guessed type
    // or start.
    auto number = [&](const char *key, uint32_t &out) {
      auto v = inf_.First(install, key);
      auto n = v ? Number(inf_.Field(*v)) : std::nullopt;
      if (!n)
        return Fail(std::string("the service ") + name + " has no numeric " + key);
      out = *n;
      return true;
    };
    if (!number("ServiceType", s.type) || !number("StartType", s.start) ||
        !number("ErrorControl", s.errorControl))
      return false;
    if (auto g = inf_.First(install, "LoadOrderGroup"))
      s.group = inf_.Field(*g);
    if (auto d = inf_.First(install, "DisplayName"))
      s.displayName = inf_.Field(*d);
    const auto binary = inf_.First(install, "ServiceBinary");
    if (!binary || !ParseBinary(inf_.Field(*binary), s))
      return Fail("the service " + name + "'s ServiceBinary is not a file of the image's " +
                  "Windows, System32 or drivers folder");
    for (const auto &lists : inf_.Values(install, "AddReg"))
      for (const auto &list : inf_.Fields(lists)) {
        if (list.empty())
          continue;
        if (!inf_.Has(list))
          return Fail("the service " + name + "'s AddReg section [" + list + "] is missing");
        // A value that contains '=', as in HKR,,Opts,0,a=b, was split there by Parse and is put
        // together again before its fields are read.
        for (const auto &[key, line] : inf_.Lines(list))
          if (!ServiceValue(s, inf_.Fields(key.empty() ? line : key + "=" + line)))
            return false;
      }
    // The first definition of a service stays, names compared ignoring case. The check comes last,
    // so an error in a repeated definition still makes the INF fail.
    for (const auto &known : plan_.services)
      if (iequals_windows(known.name, s.name))
        return true;
    plan_.services.push_back(s);
    return true;
  }

  // One AddReg line "HKR, subkey, name, flags, value..." of a service: a value below the
  // service's key. Other roots, and flags other than a value type (with "no clobber", which a
  // new service does not need) or "key only", are not taken.
  bool ServiceValue(InfDriverService &s, const std::vector<std::string> &f) {
    auto fail = [&](const std::string &why) {
      return Fail("the service " + s.name + "'s AddReg line " + why);
    };
    if (f.empty() || !iequals_windows(f[0], "HKR"))
      return fail("writes outside the service's key");
    InfServiceValue v;
    v.subkey = f.size() > 1 ? f[1] : std::string();
    v.name = f.size() > 2 ? f[2] : std::string();
    size_t start = 0;
    for (size_t i = 0; i <= v.subkey.size(); ++i)
      if (i == v.subkey.size() || v.subkey[i] == '\\') {
        if ((i == start && !v.subkey.empty()) || i - start > 255)
          return fail("names the key \"" + v.subkey + "\"");
        start = i + 1;
      }
    // A line without flags is a plain string (0). The messages that quote f[3] are reached only
    // with flags that are present, because the default "0" is both a number and a known kind.
    const auto flags = Number(f.size() > 3 && !f[3].empty() ? f[3] : std::string("0"));
    if (!flags)
      return fail("has the flags \"" + f[3] + "\"");
    // The "no clobber" bit is masked out, so 0x00010003 is handled as 0x00010001.
    const uint32_t kind = *flags & ~uint32_t{0x2}; // no clobber
    // The data starts at the fifth field. The min keeps the iterator inside a shorter line, which
    // then simply has no data.
    std::vector<std::string> data(f.begin() + static_cast<long>(std::min<size_t>(f.size(), 4)),
                                  f.end());
    const std::string first = data.empty() ? std::string() : data[0];
    switch (kind) {
    case 0x00000000: // REG_SZ
    case 0x00020000: // REG_EXPAND_SZ
      v.type = kind ? reg::kRegExpandSz : reg::kRegSz;
      v.data = plat::text::utf8_to_utf16le(first);
      // The registry stores strings as UTF-16 with their terminator, hence the two zero bytes
      // after the text.
      v.data.insert(v.data.end(), {0, 0});
      break;
    case 0x00010001: { // REG_DWORD
      const auto n = Number(first);
      if (!n)
        return fail("has no number for its REG_DWORD");
      v.type = reg::kRegDword;
      // Written byte by byte with the lowest first, as the registry keeps a REG_DWORD: 0x12345678
      // becomes 78 56 34 12.
      v.data = {static_cast<uint8_t>(*n), static_cast<uint8_t>(*n >> 8),
                static_cast<uint8_t>(*n >> 16), static_cast<uint8_t>(*n >> 24)};
      break;
    }
    case 0x00010000: // REG_MULTI_SZ
      v.type = reg::kRegMultiSz;
      for (const auto &text : data) {
        const auto bytes = plat::text::utf8_to_utf16le(text);
        v.data.insert(v.data.end(), bytes.begin(), bytes.end());
        v.data.insert(v.data.end(), {0, 0});
      }
      // One more terminator ends the list after each string has had its own. The strings a and b
      // give 61 00 00 00 62 00 00 00 00 00.
      v.data.insert(v.data.end(), {0, 0});
      break;
    case 0x00000001: // REG_BINARY
      v.type = reg::kRegBinary;
      for (const auto &byte : data) {
        // Bytes are hexadecimal even without a prefix, so "10" is sixteen. Number takes that base
        // only after "0x", which is therefore added where it is missing. An empty byte and one
        // above FF are refused.
        const auto b =
            Number(byte.rfind("0x", 0) == 0 || byte.rfind("0X", 0) == 0 ? byte : "0x" + byte);
        if (!b || *b > 0xFF)
          return fail("has the byte \"" + byte + "\"");
        v.data.push_back(static_cast<uint8_t>(*b));
      }
      break;
    case 0x00000010: // the key alone
      v.keyOnly = true;
      break;
    default:
      return fail("has the flags \"" + f[3] + "\", which this reader does not take");
    }
    s.values.push_back(std::move(v));
    return true;
  }

  // "%12%\x.sys", "%SystemRoot%\System32\drivers\x.sys" and the like.
  static bool ParseBinary(const std::string &path, InfDriverService &s) {
    // `s` is written only on success. Example: %SystemRoot%\System32\drivers\x.sys first gives the
    // Windows folder, then the two take steps move it to System32 and to drivers, leaving x.sys.
    std::string rest;
    std::optional<ImageFolder> folder;
    for (const auto &[prefix, f] : std::initializer_list<std::pair<std::string, ImageFolder>>{
             {"%10%\\", ImageFolder::Windows},
             {"%11%\\", ImageFolder::System32},
             {"%12%\\", ImageFolder::Drivers},
             {"%13%\\", ImageFolder::Drivers},
             {"%SystemRoot%\\", ImageFolder::Windows},
             {"\\SystemRoot\\", ImageFolder::Windows}})
      if (path.size() > prefix.size() && iequals_windows(path.substr(0, prefix.size()), prefix)) {
        rest = path.substr(prefix.size());
        folder = f;
        break;
      }
    if (!folder)
      return false;
    // Folders written out after the root: System32, then drivers.
    auto take = [&](const char *part, ImageFolder from, ImageFolder to) {
      const std::string p = std::string(part) + "\\";
      if (*folder == from && rest.size() > p.size() && iequals_windows(rest.substr(0, p.size()), p))
        rest = rest.substr(p.size()), folder = to;
    };
    // The order matters: the step for drivers applies only once the folder is System32, which this
    // step may have set.
    take("System32", ImageFolder::Windows, ImageFolder::System32);
    take("drivers", ImageFolder::System32, ImageFolder::Drivers);
    // A backslash still left here means a subfolder that ImageFolder cannot express, such as
    // %12%\sub\x.sys, and is refused.
    if (!IsPlainFileName(rest))
      return false;
    s.folder = *folder;
    s.binary = rest;
    return true;
  }

  const InfText &inf_;
  stdfs::path package_;
  std::string arch_;
  InfDriverPlan plan_;
  std::string why_;
};

// The image's files this addition writes, so a failure can put them back: each replaced file's
// earlier content is kept beside it until the end.
class ImageChanges {
public:
  // Without Commit the new files are removed first, which frees their names, and then the earlier
  // ones are moved back. Errors are ignored, since a destructor has no way to report them. Folders
  // made by Copy stay.
  ~ImageChanges() {
    std::error_code ec;
    if (!committed_) {
      for (auto it = made_.rbegin(); it != made_.rend(); ++it)
        stdfs::remove(*it, ec);
      for (const auto &[kept, original] : kept_)
        stdfs::rename(kept, original, ec);
    } else {
      for (const auto &[kept, original] : kept_)
        stdfs::remove(kept, ec);
    }
  }
  bool Copy(const stdfs::path &from, const stdfs::path &to, std::string *why) {
    std::error_code ec;
    stdfs::create_directories(to.parent_path(), ec);
    // symlink_status looks at the entry itself, so a link is moved aside like a file, even a
    // dangling one, and the copy is not written through it.
    if (stdfs::exists(stdfs::symlink_status(to, ec))) {
      const stdfs::path kept = to.string() + ".rescueforge-kept";
      // Clears a file left under this name, so the rename below has a free target.
      stdfs::remove(kept, ec);
      stdfs::rename(to, kept, ec);
      if (ec)
        return Fail(why, "cannot replace " + to.string() + ": " + ec.message());
      kept_.emplace_back(kept, to);
    }
    // Recorded before the copy starts, so a partly written file is removed as well if the copy
    // fails.
    made_.push_back(to);
    if (!CopyFileData(from.string(), to.string(), ec))
      return Fail(why, "cannot copy " + from.string() + " to " + to.string() + ": " + ec.message());
    return true;
  }
  void Commit() { committed_ = true; }

private:
  static bool Fail(std::string *why, std::string text) {
    if (why)
      *why = std::move(text);
    return false;
  }
  std::vector<stdfs::path> made_;
  // Pairs of the name a file is kept under and the name it had.
  std::vector<std::pair<stdfs::path, stdfs::path>> kept_;
  bool committed_ = false;
};

// The first "oem<n>.inf" the image's INF folder does not hold (names compared ignoring case).
std::optional<stdfs::path> FreeOemInf(const stdfs::path &infFolder) {
  // With oem0.inf and OEM1.INF present the result is oem2.inf; a gap in the numbers is filled. If
  // the folder cannot be opened no name counts as taken, and oem0.inf is the answer.
  std::set<std::string> taken;
  std::error_code ec;
  for (stdfs::directory_iterator it(infFolder, ec), end; !ec && it != end; it.increment(ec))
    taken.insert(to_upper_windows(it->path().filename().string()));
  for (int n = 0; n < kMaxOemNumber; ++n) {
    const std::string name = "oem" + std::to_string(n) + ".inf";
    if (!taken.count(to_upper_windows(name)))
      return infFolder / name;
  }
  return std::nullopt;
}

// Writes the services into the hive file (loaded at HKLM\WinPE and unloaded again).
bool WriteServices(const stdfs::path &hive, const std::vector<InfDriverService> &services,
                   std::string *why) {
  // `why` must not be null here; AddDriverToImage sees to that. The hive stays loaded from this
  // point until unload_hive below, so no return may come between the two.
  if (auto loaded = reg::load_hive(reg::Root::LocalMachine, kHiveKey, hive); !loaded.ok()) {
    *why = "the image's SYSTEM hive cannot be loaded (" + loaded.error().text() + ")";
    return false;
  }
  const std::string mount = kHiveKey;
  // The work is in a lambda so that its registry keys are gone before the hive is unloaded:
  // Windows refuses to unload a hive while a key in it is open. An empty text means success.
  auto write = [&]() -> std::string {
    // The control set the image starts with.
    uint32_t set = 1;
    // CurrentControlSet exists only in a running system, so the number is read from Select:
    // Current first, then Default, and 1 if neither holds a usable value. Number 1 gives
    // ControlSet001.
    if (auto select = reg::Key::open(reg::Root::LocalMachine, mount + "\\Select"); select.ok()) {
      if (auto current = select->get_dword("Current"); current.ok() && *current > 0)
        set = *current;
      else if (auto fallback = select->get_dword("Default"); fallback.ok() && *fallback > 0)
        set = *fallback;
    }
    char controlSet[32];
    std::snprintf(controlSet, sizeof controlSet, "ControlSet%03u", set);
    for (const auto &s : services) {
      auto key = reg::Key::create(reg::Root::LocalMachine,
                                  mount + "\\" + controlSet + "\\Services\\" + s.name);
      if (!key.ok())
        return "the service key " + s.name + " cannot be made (" + key.error().text() + ")";
      plat::Status st = key->set_dword("Type", s.type);
      // Each further write runs only while the status is still good, so the first error is the one
      // reported.
      if (st.ok())
        st = key->set_dword("Start", s.start);
      if (st.ok())
        st = key->set_dword("ErrorControl", s.errorControl);
      if (st.ok())
        st = key->set_string("ImagePath", s.ImagePath(), reg::kRegExpandSz);
      if (st.ok() && !s.group.empty())
        st = key->set_string("Group", s.group);
      if (st.ok() && !s.displayName.empty())
        st = key->set_string("DisplayName", s.displayName);
      if (!st.ok())
        return "the service " + s.name + "'s values cannot be written (" + st.error().text() + ")";
      for (const auto &v : s.values) {
        // For a key-only entry, making the subkey is the whole job, and the value write is
        // skipped.
        auto sub = v.subkey.empty() ? key : key->create_subkey(v.subkey);
        if (sub.ok() && !v.keyOnly)
          st = sub->set_value(v.name, v.type, v.data);
        if (!sub.ok() || !st.ok())
          return "the service " + s.name + "'s value " + v.subkey + "\\" + v.name +
                 " cannot be written";
      }
    }
    return {};
  };
  const std::string failed = write();
  // Unloaded even when writing failed, as the hive would otherwise stay mounted and its file in
  // use. The writing error is reported first because it is the cause.
  auto unloaded = reg::unload_hive(reg::Root::LocalMachine, kHiveKey);
  if (!failed.empty()) {
    *why = failed;
    return false;
  }
  // A hive that does not unload counts as a failure, so the edited file never replaces the image's
  // own.
  if (!unloaded.ok()) {
    *why = "the image's SYSTEM hive cannot be written (" + unloaded.error().text() + ")";
    return false;
  }
  return true;
}

} // namespace

// Example: x.sys in the drivers folder gives \SystemRoot\System32\drivers\x.sys, and in the
// Windows folder \SystemRoot\x.sys. The path has no drive letter because the image's drive is
// unknown until it starts.
std::string InfDriverService::ImagePath() const {
  std::string below = FolderBelowImage(folder);
  below = below.substr(std::string("Windows").size());
  return "\\SystemRoot" + below + "\\" + binary;
}

// Reads only; no image is involved. The folder that holds the INF is the package folder, the root
// for the sources. `why` may be null.
std::optional<InfDriverPlan> ReadInfDriverPlan(const stdfs::path &inf, const std::string &arch,
                                               std::string *why) {
  InfText text;
  if (!text.Load(inf, why))
    return std::nullopt;
  return PlanReader(text, inf.parent_path(), arch).Read(why);
}

// Checks come first, then the hive copy is edited, then the files are copied, and last the hive is
// swapped in. The service keys therefore reach the image only once the files they need are there,
// and a failure at an earlier step leaves the image's own hive as it was.
bool AddDriverToImage(const stdfs::path &imageRoot, const stdfs::path &inf, const std::string &arch,
                      std::string *why) {
  std::string unused;
  if (!why)
    why = &unused;
  const auto plan = ReadInfDriverPlan(inf, arch, why);
  if (!plan)
    return false;
  const stdfs::path system = PathWithoutCase(imageRoot, "Windows\\System32\\config\\SYSTEM");
  std::error_code ec;
  if (!stdfs::is_regular_file(system, ec)) {
    *why = "the image has no SYSTEM hive";
    return false;
  }
  // Each service's binary is a file of the package or one the image already holds.
  for (const auto &s : plan->services) {
    bool copied = false;
    for (const auto &f : plan->files)
      copied = copied || (f.folder == s.folder && iequals_windows(f.name, s.binary));
    // The binary is looked for in the very folder that ImagePath will name; a copy elsewhere in
    // the image does not count.
    const stdfs::path held =
        PathWithoutCase(imageRoot, std::string(FolderBelowImage(s.folder)) + "\\" + s.binary);
    if (!copied && !stdfs::is_regular_file(held, ec)) {
      *why = "the service " + s.name + "'s binary " + s.binary +
             " is neither copied by the INF nor in the image";
      return false;
    }
  }
  const stdfs::path infFolder = PathWithoutCase(imageRoot, "Windows\\INF");
  const auto oem = FreeOemInf(infFolder);
  if (!oem) {
    *why = "the image's INF folder has no free oem<n>.inf name";
    return false;
  }
  // The hive is changed on a copy, which replaces the image's hive only at the end.
  const stdfs::path edited = system.string() + ".rescueforge-new";
  // Clears a copy left under this name. It lies beside the hive, so the final rename stays within
  // one folder.
  stdfs::remove(edited, ec);
  if (!CopyFileData(system.string(), edited.string(), ec)) {
    *why = "the image's SYSTEM hive cannot be copied: " + ec.message();
    return false;
  }
  // Removes the edited copy on any return below. After the final rename nothing has that name any
  // more, and the removal does nothing. It holds a reference, so `edited` must be declared before
  // it.
  struct RemoveEdited {
    const stdfs::path &p;
    ~RemoveEdited() {
      std::error_code e;
      stdfs::remove(p, e);
    }
  } removeEdited{edited};
  if (!WriteServices(edited, plan->services, why))
    return false;
  // Its destructor undoes the copies on any return before Commit, so it has to exist before the
  // first of them.
  ImageChanges changes;
  for (const auto &f : plan->files)
    if (!changes.Copy(
            f.source,
            PathWithoutCase(imageRoot, std::string(FolderBelowImage(f.folder)) + "\\" + f.name),
            why))
      return false;
  // The INF goes in under the free name found earlier, so no other driver's INF is replaced.
  if (!changes.Copy(inf, *oem, why))
    return false;
  stdfs::rename(edited, system, ec);
  if (ec) {
    *why = "the image's SYSTEM hive cannot be replaced: " + ec.message();
    return false;
  }
  // Only now are the kept files dropped. Without this call the destructor would take the driver's
  // files out again while the new hive already names them.
  changes.Commit();
  return true;
}

} // namespace rescueforge
