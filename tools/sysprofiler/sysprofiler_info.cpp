// The support collector's pages, report, key saving, program starts and log collection.
#include "tools/sysprofiler/sysprofiler_info.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include "libs/filekit/filekit.h"
#include "platform/file.h"
#include "platform/ini.h"
#include "platform/letters.h"
#include "platform/process.h"
#include "platform/text.h"

namespace fs = std::filesystem;
namespace reg = plat::registry;

namespace {

// Formats like printf into a 1024-byte buffer; a longer result is cut at 1023 bytes. The callers
// here pass it numbers and short fixed words, and join names and paths with std::string instead.
std::string Format(const char *format, ...) {
  va_list args;
  va_start(args, format);
  char buffer[1024];
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

// Changes one byte for one byte, so the length stays the same and a position found in the result
// is valid in the original text; QuotedSwitch relies on that. The cast to unsigned char is needed
// because toupper is undefined for negative values.
std::string Upper(std::string_view text) {
  std::string out(text);
  for (char &c : out)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool IEquals(std::string_view a, std::string_view b) { return Upper(a) == Upper(b); }

// Keeps a value that cannot be read (no result) apart from one that is empty. ServiceRows skips a
// service on the first but lists it on the second.
std::optional<std::string> Text(const reg::Key &key, std::string_view name) {
  auto v = key.get_string(name);
  if (!v)
    return std::nullopt;
  return *v;
}

std::string TrimRight(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.pop_back();
  return text;
}

// The value of a switch that begins with a double quote: up to the last double quote after
// it, or to the end.
std::optional<std::string> QuotedSwitch(std::string_view line, std::string_view word) {
  // Both sides are put in upper case, so the switch is found in any spelling, while the value is
  // cut from the original line and keeps its case.
  const std::string upper = Upper(line);
  const size_t at = upper.find(Upper(word));
  if (at == std::string::npos)
    return std::nullopt;
  const size_t begin = at + word.size();
  // For /SAVE="a.txt" the value begins at 7 and the last quote is at 12, which gives the five
  // characters a.txt.
  const size_t end = line.rfind('"');
  // Without a closing quote the search finds the switch's own opening quote, which lies just
  // before the value, so end < begin and the rest of the line is taken.
  if (end == std::string::npos || end < begin)
    return std::string(line.substr(begin));
  return std::string(line.substr(begin, end - begin));
}

// Available memory as the kernel estimates it, else the free memory.
uint64_t AvailableMemory(const struct sysinfo &info) {
  // Each line is read as name, number and unit, and the kernel's kB means 1024 bytes. If the file
  // cannot be opened or the name does not turn up before a read fails, the free memory from
  // sysinfo is used.
  std::ifstream meminfo("/proc/meminfo");
  std::string name;
  uint64_t kib = 0;
  std::string unit;
  while (meminfo >> name >> kib >> unit)
    if (name == "MemAvailable:")
      return kib * 1024;
  // sysinfo counts in blocks of mem_unit bytes; the cast makes the product 64 bits wide.
  return static_cast<uint64_t>(info.freeram) * info.mem_unit;
}

std::string HostName() {
  char name[256] = {};
  // One byte less than the buffer is offered, so the last zero stays in place even if a long name
  // is cut without a terminator.
  if (gethostname(name, sizeof name - 1) != 0)
    return {};
  return name;
}

std::string FirstAddress(const std::string &host) {
  addrinfo hints{};
  // Asking for IPv4 alone is what makes the cast to sockaddr_in below valid. Any failure gives an
  // empty string, and ComputerInfoRows then leaves the address row out.
  hints.ai_family = AF_INET;
  addrinfo *found = nullptr;
  if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found)
    return {};
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(found->ai_addr)->sin_addr, text, sizeof text);
  freeaddrinfo(found);
  return text;
}

// The subkeys of a key, each opened: (name, key).
template <class F> void ForEachSubkey(reg::Root root, const char *path, F &&visit) {
  auto key = reg::Key::open(root, path);
  if (!key)
    return;
  // Counts up until no further subkey is returned; a name longer than 259 bytes ends the walk too.
  // A subkey that cannot be opened is passed over, and the visitor's references are valid only
  // during its call.
  for (uint32_t i = 0;; ++i) {
    auto name = key->enum_subkey(i);
    if (!name || name->size() > 259)
      break;
    if (auto sub = key->open_subkey(*name))
      visit(*name, *sub);
  }
}

std::string Utf8OfUtf16(const char16_t *text) {
  std::u16string s;
  // The limit of 260 units ends the loop even when the text has no terminating zero.
  for (size_t i = 0; i < 260 && text[i]; ++i)
    s.push_back(text[i]);
  return plat::text::utf16_to_utf8(s);
}

std::string ShortcutTarget(const std::string &path) {
  char target[1040] = {};
  if (!GetShortCutTargetPath(path.c_str(), target, sizeof target))
    return {};
  return target;
}

// One value of the registry-editor text form.
std::string ExportValue(const reg::NamedValue &v) {
  // The key's unnamed default value is written as @ without quotes, as registry files do.
  std::string name = v.name.empty() ? std::string("@") : "\"" + v.name + "\"";
  // Writes the raw bytes as two-digit hex with commas between them: the bytes 01 and FF with kind
  // "hex:" become hex:01,ff.
  auto hex = [&](const char *kind) {
    std::string out = name + "=" + kind;
    for (size_t i = 0; i < v.data.size(); ++i)
      out += Format(i ? ",%02x" : "%02x", v.data[i]);
    return out;
  };
  if (v.type == reg::kRegSz) {
    // Stored strings usually carry their terminating zero, so the text is cut at the first one;
    // otherwise it would end up inside the quotes.
    std::string text = plat::text::utf16le_to_utf8(v.data);
    if (auto nul = text.find('\0'); nul != std::string::npos)
      text.resize(nul);
    std::string escaped;
    // Backslashes and quotes get a backslash in front, so C:\Temp is written as C:\\Temp.
    for (char c : text) {
      if (c == '\\' || c == '"')
        escaped += '\\';
      escaped += c;
    }
    return name + "=\"" + escaped + "\"";
  }
  // The bytes are stored lowest first: 78 56 34 12 gives dword:12345678. The top byte is widened
  // to unsigned first, since shifting a value of 80 hex or more by 24 would not fit an int. A
  // DWORD that is not 4 bytes long falls through to the hex form with its type number.
  if (v.type == reg::kRegDword && v.data.size() == 4)
    return name + Format("=dword:%08x", v.data[0] | v.data[1] << 8 | v.data[2] << 16 |
                                            static_cast<uint32_t>(v.data[3]) << 24);
  if (v.type == reg::kRegBinary)
    return hex("hex:");
  return hex(Format("hex(%x):", v.type).c_str());
}

// Writes the key's own values and then calls itself for each subkey, so a parent's section comes
// before its children's. Values or subkeys that cannot be read are left out without an error.
void ExportKey(const reg::Key &key, const std::string &full_name, std::string &out) {
  out += "\n[" + full_name + "]\n";
  if (auto values = key.values())
    for (const reg::NamedValue &v : *values) {
      // The options tool's password, even as a hash, stays on the machine.
      if (IEquals(v.name, kOptionPasswordValueName))
        continue;
      out += ExportValue(v) + "\n";
    }
  if (auto names = key.subkeys())
    for (const std::string &name : *names)
      if (auto sub = key.open_subkey(name))
        ExportKey(*sub, full_name + "\\" + name, out);
}

// A copy through FileKit that keeps the source's path below the destination.
void CopyKeepingPath(const std::string &source, const fs::path &destination, int unattended) {
  // The result code is dropped on purpose of the flow: a log that is missing or unreadable must
  // not stop the rest of the collection.
  int code = 0;
  CopyFilesEx(source.c_str(), destination.c_str(), unattended, FK_FOF_NOCONFIRMATION, 0, 1,
              52'428'800, &code, nullptr);
}

// %NAME% replaced by the variable's value, as Windows expands environment strings; an unknown
// name stays as written.
std::string ExpandEnvironment(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const size_t end = text[i] == '%' ? text.find('%', i + 1) : std::string::npos;
    // The test end > i + 1 keeps %% from being looked up as an empty name. With TEMP=/tmp,
    // %TEMP%\a becomes /tmp\a.
    if (end != std::string::npos && end > i + 1) {
      if (const char *value = std::getenv(text.substr(i + 1, end - i - 1).c_str())) {
        out += value;
        i = end + 1;
        continue;
      }
    }
    // For an unknown name only its first percent sign is copied and the scan goes on, so the
    // closing sign may open the next name: with NO unset and TEMP=/tmp, %NO%TEMP% becomes %NO/tmp.
    out += text[i++];
  }
  return out;
}

// The Registry folder must already exist, because opening a file does not create it;
// CollectSupportLogs makes it first. A key that cannot be read simply leaves no file.
void SaveKey(const std::string &key_path, const fs::path &folder) {
  if (key_path.empty())
    return;
  SaveRegistryKeyToFile(key_path, folder / "Registry" / (SavedKeyName(key_path) + ".reg"));
}

} // namespace

// ---- command line ----

bool EndsWithZip(std::string_view path) {
  // The length test comes first, since size() - 4 would wrap around for a shorter path.
  return path.size() >= 4 && IEquals(path.substr(path.size() - 4), ".zip");
}

// Returns the output file, or an empty string when neither switch is given. /LOG is handled after
// /SAVE and so wins when both are present; it also makes sure of the .zip ending, while a /SAVE
// path is kept as written.
std::string ParseSysProfilerCommandLine(std::string_view line) {
  std::string output;
  if (auto save = QuotedSwitch(line, "/SAVE=\""))
    output = *save;
  if (auto log = QuotedSwitch(line, "/LOG=\"")) {
    // Extra quotes around the path are stripped: /LOG=""a"" first yields "a" with its quotes, then
    // a, and finally a.zip.
    std::string path = *log;
    while (!path.empty() && path.front() == '"')
      path.erase(path.begin());
    while (!path.empty() && path.back() == '"')
      path.pop_back();
    if (!EndsWithZip(path))
      path += ".zip";
    output = path;
  }
  return output;
}

// ---- pages ----

void SortedNames::Insert(std::string name, std::string second) {
  // Names are compared in upper case by their first 260 bytes. The search, the duplicate test and
  // the order of the rows must all use this same key, or the binary search would miss entries.
  const std::string key = Upper(name.substr(0, 260));
  auto at =
      std::lower_bound(rows_.begin(), rows_.end(), key, [](const InfoRow &r, const std::string &k) {
        return Upper(r.first.substr(0, 260)) < k;
      });
  if (at != rows_.end() && Upper(at->first.substr(0, 260)) == key)
    return; // the first one inserted stays
  // Inserting at the position found keeps the rows sorted after each call, which the next search
  // depends on.
  rows_.insert(at, InfoRow{std::move(name), std::move(second)});
}

// A row with an empty first column continues the heading above it, so the order of the pushes is
// part of the result. Facts that cannot be read are mostly left out instead of failing the page.
std::vector<InfoRow> ComputerInfoRows() {
  std::vector<InfoRow> rows;
  const std::string host = HostName();
  rows.push_back({"コンピュータ名", host});
  // The lookup gives null for a user id without an account entry, which leaves the name empty.
  const passwd *user = getpwuid(geteuid());
  rows.push_back({"ユーザー名", user ? user->pw_name : ""});
  if (auto key = reg::Key::open(reg::Root::LocalMachine,
                                "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion")) {
    auto build = Text(*key, "CurrentBuildNumber");
    const long number = build ? std::atol(build->c_str()) : 0;
    // Windows 11 still carries a Windows 10 ProductName in the registry, so the build number
    // decides: 22631 shows Windows 11, while 19045 shows the stored name.
    rows.push_back({"OS", build && number >= 22000
                              ? std::string("Windows 11")
                              : Text(*key, "ProductName").value_or(std::string())});
    if (auto sp = Text(*key, "CSDVersion"))
      rows.push_back({"", *sp});
    if (build)
      rows.push_back({"", *build});
    // Newer systems hold the version as two numbers, shown for example as 10.0; CurrentVersion is
    // read only when the major number is absent.
    if (auto major = key->get_dword("CurrentMajorVersionNumber"))
      rows.push_back(
          {"", Format("%ld.%ld", static_cast<long>(*major),
                      static_cast<long>(key->get_dword("CurrentMinorVersionNumber").value_or(0)))});
    else if (auto version = Text(*key, "CurrentVersion"))
      rows.push_back({"", *version});
    if (auto lab = Text(*key, "BuildLab"))
      rows.push_back({"", *lab});
  }
  if (auto cpu = reg::Key::open(reg::Root::LocalMachine,
                                "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0")) {
    rows.push_back({"CPU", Text(*cpu, "ProcessorNameString").value_or(std::string())});
    if (auto id = Text(*cpu, "Identifier"))
      rows.push_back({"", *id});
    if (auto mhz = cpu->get_dword("~MHz"))
      rows.push_back({"", Format("%ld MHz", static_cast<long>(*mhz))});
  }
  struct sysinfo info {};
  if (sysinfo(&info) == 0) {
    const uint64_t total = static_cast<uint64_t>(info.totalram) * info.mem_unit;
    // The two figures come from different sources and are unsigned, so the available memory is
    // capped at the total; otherwise the subtraction for the used part could wrap to a huge
    // number.
    const uint64_t available = std::min(AvailableMemory(info), total);
    // Shifting by 20 divides by 1048576: 8589934592 bytes are shown as 8192 MB.
    rows.push_back({"メモリ", Format("%llu MB", static_cast<unsigned long long>(total >> 20))});
    rows.push_back({"", Format("使用済み : %llu MB , 空き : %llu MB",
                               static_cast<unsigned long long>((total - available) >> 20),
                               static_cast<unsigned long long>(available >> 20))});
  }
  rows.push_back({"ホスト名", host});
  if (std::string address = FirstAddress(host); !address.empty())
    rows.push_back({"IPアドレス", address});
  return rows;
}

std::vector<InfoRow> InstalledApplicationRows() {
  SortedNames names;
  // The order matters because SortedNames keeps the first entry of a name: the machine's own list
  // wins over the 32-bit one, and both win over the user's.
  const std::pair<reg::Root, const char *> sources[] = {
      {reg::Root::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
      {reg::Root::LocalMachine,
       "SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
      {reg::Root::CurrentUser, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"}};
  for (const auto &[root, path] : sources)
    ForEachSubkey(root, path, [&](const std::string &, const reg::Key &key) {
      auto name = Text(key, "DisplayName");
      // Entries without a display name are skipped, while a missing version only leaves the second
      // column empty.
      if (name && !name->empty())
        names.Insert(*name, Text(key, "DisplayVersion").value_or(std::string()));
    });
  return names.Rows();
}

std::vector<InfoRow> ServiceRows() {
  SortedNames names;
  ForEachSubkey(reg::Root::LocalMachine, "SYSTEM\\CurrentControlSet\\Services",
                [&](const std::string &name, const reg::Key &key) {
                  // Keys under Services without an ImagePath have no program to show and are
                  // skipped.
                  auto image = Text(key, "ImagePath");
                  if (!image)
                    return;
                  auto display = Text(key, "DisplayName");
                  // The display name becomes part of the sort key, as in Spooler [Print Spooler].
                  names.Insert(display ? name + " [" + *display + "]" : name, *image);
                });
  return names.Rows();
}

std::vector<SorvaneProductRecord> SorvaneProducts(const fs::path &ini) {
  std::vector<SorvaneProductRecord> products;
  // A section without a name is skipped and does not end the loop, so the numbers Application1 to
  // Application64 may have gaps.
  for (int i = 1; i <= 64; ++i) {
    const std::string section = Format("Application%d", i);
    SorvaneProductRecord r;
    plat::ini::get_string(ini, section, "name", "", r.name, 260);
    if (r.name.empty())
      continue;
    // These two settings hold the names of registry values, not the values themselves; they are
    // looked up below in the key that regpath names.
    const std::string regname = plat::ini::get_string(ini, section, "regname");
    const std::string regver = plat::ini::get_string(ini, section, "regVerInfo");
    plat::ini::get_string(ini, section, "regpath", "", r.regpath, 260);
    auto key = reg::Key::open(reg::Root::LocalMachine, r.regpath);
    if (!key)
      continue;
    // A product counts as installed only if its key opens and its folder value is not empty. A
    // missing version does not drop it.
    auto folder = Text(*key, regname);
    if (!folder || folder->empty())
      continue;
    r.folder = *folder;
    r.version = Text(*key, regver).value_or(std::string());
    products.push_back(std::move(r));
  }
  return products;
}

// Lists the shortcuts of all folders, those lying directly in one of them first. Sorting into two
// lists while reading keeps the final pass a plain concatenation.
std::vector<ShortcutItem> StartMenuShortcuts(const std::vector<std::string> &folders) {
  std::vector<std::string> direct, deeper;
  for (const std::string &folder : folders) {
    // The head is a local placeholder; the entries found hang from its next pointer and are freed
    // one by one in the loop below.
    FILE_LIST_ITEM head{};
    uint64_t files = 0, subfolders = 0;
    GetFileCountInFolder(folder.c_str(), &files, &subfolders, nullptr, &head, ".lnk", nullptr);
    for (FILE_LIST_ITEM *node = head.next; node;) {
      const std::string path = Utf8OfUtf16(node->path);
      const size_t cut = path.find_last_of("\\/");
      const std::string parent = cut == std::string::npos ? std::string() : path.substr(0, cut);
      bool top = false;
      // The parent is compared with each given folder, not just the one being read, and without
      // regard to case.
      for (const std::string &f : folders)
        top = top || IEquals(parent, f);
      // Each shortcut lying directly in a Programs folder goes to the very front.
      if (top)
        direct.insert(direct.begin(), path);
      else
        deeper.push_back(path);
      // The link has to be read before the node is freed.
      FILE_LIST_ITEM *next = node->next;
      std::free(node);
      node = next;
    }
  }
  std::vector<ShortcutItem> items;
  for (const auto *list : {&direct, &deeper})
    for (const std::string &path : *list) {
      // Without a separator find_last_of gives npos, and npos + 1 is 0, so the whole path serves
      // as the name.
      std::string name = path.substr(path.find_last_of("\\/") + 1);
      if (EndsWithZip(name) || (name.size() > 4 && IEquals(name.substr(name.size() - 4), ".lnk")))
        name.resize(name.size() - 4);
      items.push_back({name, path});
    }
  return items;
}

SysProfilerPages CollectPages(const fs::path &program_folder) {
  SysProfilerPages pages;
  pages.computer = ComputerInfoRows();
  pages.applications = InstalledApplicationRows();
  pages.services = ServiceRows();
  pages.products = SorvaneProducts(program_folder / "SysProfiler.ini");
  pages.shortcuts = MachineStartMenuShortcuts();
  return pages;
}

// The user's folder comes second and is added only when APPDATA is set. As direct shortcuts are
// put at the front while reading, those found in the user's folder end up before the machine's.
std::vector<ShortcutItem> MachineStartMenuShortcuts() {
  std::vector<std::string> programs = {"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs"};
  if (const char *appdata = std::getenv("APPDATA"); appdata && *appdata)
    programs.push_back(std::string(appdata) + "\\Microsoft\\Windows\\Start Menu\\Programs");
  return StartMenuShortcuts(programs);
}

// ---- report ----

std::string InfoReportText(const SysProfilerPages &p) {
  // Lines end in a bare LF here; WriteInfoReportFile turns them into CR LF when it writes the
  // file.
  std::string out = "-------------------- コンピュータの情報 --------------------\n";
  // A heading is written once and its continuation rows add only value lines: OS with Windows 11
  // and then 22631 gives one OS line followed by two lines beginning with a tab and a colon.
  for (const InfoRow &r : p.computer) {
    if (!r.first.empty())
      out += "\n" + r.first + "\n";
    out += "\t : " + r.second + "\n";
  }
  out += "\n---------------- アプリケーションの追加と削除 --------------\n";
  for (const InfoRow &r : p.applications)
    out += r.first + " : " + r.second + "\n";
  out += "\n-------------------------- サービス ------------------------\n";
  for (const InfoRow &r : p.services)
    out += TrimRight(r.first) + " : " + r.second + "\n";
  out += "\n------------------------ Sorvaneシリーズ ----------------------\n";
  for (const SorvaneProductRecord &r : p.products)
    out += TrimRight(r.name) + " : " + r.folder + "\nバージョン情報 : " + r.version + "\n\n";
  out += "\n-------------------- スタートメニュー一覧 ------------------\n";
  // The targets are looked up now, not when the pages were collected; one that cannot be read
  // leaves nothing after the colon.
  for (const ShortcutItem &s : p.shortcuts)
    out += "[" + s.text + "] : " + ShortcutTarget(s.path) + "\n";
  return out;
}

bool WriteInfoReportFile(const fs::path &file, const SysProfilerPages &pages) {
  std::string text;
  for (char c : InfoReportText(pages)) {
    if (c == '\n')
      text += '\r';
    text += c;
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out)
    return false;
  // The CR is added before the conversion, while each line end is still a single byte. The two
  // bytes written first mark the file as UTF-16LE.
  const auto bytes = plat::text::utf8_to_utf16le(text);
  out.write("\xFF\xFE", 2);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // Flushing before the check lets an error that shows up only when the buffer is written, such as
  // a full disk, reach the caller.
  return static_cast<bool>(out.flush());
}

// ---- registry keys ----

std::optional<reg::Root> SplitRegistryRoot(std::string_view path, std::string &rest) {
  // Roots without a value are recognised but not supported. They must be listed, because an
  // unknown prefix would be taken as part of a path below the local machine root.
  struct Prefix {
    const char *name;
    std::optional<reg::Root> root;
  } prefixes[] = {{"HKEY_LOCAL_MACHINE\\", reg::Root::LocalMachine},
                  {"HKEY_CURRENT_USER\\", reg::Root::CurrentUser},
                  {"HKEY_USERS\\", std::nullopt},
                  {"HKEY_CLASSES_ROOT\\", std::nullopt},
                  {"HKEY_CURRENT_CONFIG\\", std::nullopt}};
  for (const Prefix &p : prefixes) {
    const size_t n = std::strlen(p.name);
    if (path.size() >= n && IEquals(path.substr(0, n), p.name)) {
      rest = std::string(path.substr(n));
      return p.root;
    }
  }
  // A path without a root name belongs to the local machine, which is the form CollectSupportLogs
  // passes for the products' keys.
  rest = std::string(path);
  return reg::Root::LocalMachine;
}

std::string SavedKeyName(std::string_view key_path) {
  const size_t cut = key_path.rfind('\\');
  // Takes the last part of the path as the file name. A slash is allowed in a key name but would
  // separate folders in a file path, so SOFTWARE\A\B/C gives B-C.
  std::string name(cut == std::string_view::npos || cut == 0 ? key_path : key_path.substr(cut + 1));
  std::replace(name.begin(), name.end(), '/', '-');
  return name;
}

std::optional<std::string> RegistryKeyText(std::string_view key_path) {
  std::string rest;
  const auto root = SplitRegistryRoot(key_path, rest);
  if (!root)
    return std::nullopt;
  auto key = reg::Key::open(*root, rest);
  if (!key)
    return std::nullopt;
  std::string text = "Windows Registry Editor Version 5.00\n";
  // The root name is always written out in full, even when the given path had none, because a
  // registry file needs complete key names.
  ExportKey(*key,
            std::string(*root == reg::Root::LocalMachine ? "HKEY_LOCAL_MACHINE\\"
                                                         : "HKEY_CURRENT_USER\\") +
                rest,
            text);
  return text;
}

bool SaveRegistryKeyToFile(std::string_view key_path, const fs::path &file) {
  std::error_code ec;
  // The old file goes first, so if the key cannot be read, no earlier export is left to be
  // mistaken for the current one.
  fs::remove(file, ec);
  const std::optional<std::string> text = RegistryKeyText(key_path);
  if (!text)
    return false;
  std::string crlf;
  for (char c : *text) {
    if (c == '\n')
      crlf += '\r';
    crlf += c;
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out)
    return false;
  const auto bytes = plat::text::utf8_to_utf16le(crlf);
  out.write("\xFF\xFE", 2);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

// ---- programs ----

bool RunProgramAndWait(const std::string &program, const std::vector<std::string> &args, bool wait,
                       int limit_seconds, const fs::path &output_file) {
  // The result says only whether the program was started; its exit code and a wait that ran out
  // are not reported.
  if (program.empty())
    return false;
  plat::ProcessOptions options;
  options.hidden = true;
  options.capture_output = !output_file.empty();
  auto process = plat::Process::start(program, args, options);
  if (!process)
    return false;
  // An output file forces the wait even when the caller did not ask for one, since the captured
  // output is read right after it.
  if (wait || !output_file.empty()) {
    std::optional<uint32_t> limit;
    // The limit is turned into milliseconds, so 180 becomes 180000; zero or less means waiting
    // without a limit.
    if (limit_seconds > 0)
      limit = static_cast<uint32_t>(limit_seconds) * 1000;
    (void)process->wait(limit);
  }
  if (!output_file.empty()) {
    std::ofstream out(output_file, std::ios::binary | std::ios::trunc);
    out << process->output();
  }
  return true;
}

// ---- collection ----

fs::path CollectionFolder(const fs::path &temp, const plat::SystemTime &t) {
  // The fields are padded with zeros to a fixed width (month 3 becomes 03), so names sorted as
  // text are also in order of time.
  return temp /
         Format("Log%04d%02d%02d%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

// Gathers everything into a fresh folder and packs it at the end. Single sources may fail without
// stopping the run; the early return is for a folder that could not be made. The folder is not
// removed here, and its path goes back to the caller in the result.
CollectResult CollectSupportLogs(const std::string &zip_path, int unattended,
                                 const SysProfilerPages &pages, const fs::path &program_folder) {
  CollectResult result;
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec || temp.empty())
    temp = "/tmp";
  // The collection runs as root under a folder every user may write to: its folder is made
  // fresh under a name nobody can guess beforehand, with rights for its owner alone, so no file
  // or link planted there in advance is written through and nobody else reads what it holds.
  const std::string name = CollectionFolder(temp, plat::now_local()).filename().string();
  auto made = plat::make_unique_folder(temp, name + "-");
  if (!made) {
    result.code = static_cast<int>(made.error().code);
    return result;
  }
  const fs::path folder = *made;
  result.folder = folder;
  fs::create_directories(folder / "SectorInfo", ec);
  fs::create_directories(folder / "Registry", ec);
  result.zip_path = EndsWithZip(zip_path) ? zip_path : zip_path + ".zip"; // as packed
  // An archive of the same name from an earlier run is removed before the work begins, so it
  // cannot pass for the new one if packing fails.
  fs::remove(result.zip_path, ec);

  // The products' logs and keys.
  for (const SorvaneProductRecord &r : pages.products) {
    std::string source;
    // The product's own Log_Path value is preferred; when the key or value is missing, the Log
    // folder below the product's folder is used.
    if (auto key = reg::Key::open(reg::Root::LocalMachine, r.regpath))
      source = Text(*key, "Log_Path").value_or(std::string());
    if (source.empty()) {
      std::string base = r.folder;
      while (!base.empty() && (base.back() == '\\' || base.back() == '/'))
        base.pop_back();
      source = base + (base.find('/') == 0 ? "/Log" : "\\Log");
    }
    CopyKeepingPath(source, folder / "Log", unattended);
    SaveKey(r.regpath, folder);
  }
  // The event logs of the system folder.
  if (auto windows = plat::letters::windows_folder())
    for (const char *log : {"Application.evtx", "System.evtx"})
      CopyKeepingPath(*windows + "\\System32\\winevt\\Logs\\" + log, folder, unattended);
  // The settings file's own files and keys.
  const fs::path ini = program_folder / "SysProfiler.ini";
  // LogNum is a count and the entries start at Path0, so 2 reads Path0 and Path1. Without the
  // setting the count is 0 and nothing is copied.
  const int logs = plat::ini::get_int(ini, "Log", "LogNum", 0);
  for (int i = 0; i < logs; ++i) {
    const std::string path = plat::ini::get_string(ini, "Log", Format("Path%d", i));
    if (!path.empty())
      CopyKeepingPath(ExpandEnvironment(path), folder, unattended);
  }
  // Counted in the same way as the logs, but these are registry paths and environment names in
  // them are not expanded.
  const int keys = plat::ini::get_int(ini, "Reg", "RegNum", 0);
  for (int i = 0; i < keys; ++i)
    SaveKey(plat::ini::get_string(ini, "Reg", Format("Path%d", i)), folder);

  // The programs beside the collector, each given its output path as one argument.
  auto beside = [&](const char *name) {
    // The overload with an error code is used so that a folder that cannot be read counts as "not
    // there" instead of throwing.
    std::error_code e;
    return fs::exists(program_folder / name, e);
  };
  // These helpers are waited for because their files must be in the folder before it is packed;
  // after 180 seconds the collection goes on without them.
  if (beside("YxProtect"))
    RunProgramAndWait((program_folder / "YxProtect").string(),
                      {"/saveconfig", "/PATH=\"" + (folder / "ProtectConfig.ini").string() + "\""},
                      true, 180);
  if (beside("DiskInspector"))
    RunProgramAndWait((program_folder / "DiskInspector").string(),
                      {"/SAVE=\"" + (folder / "DiskInspector.html").string() + "\"",
                       "/IMAGE=\"" + (folder / "SectorInfo" / "Disk.img").string() + "\""},
                      true, 180);
  // The report is asked for with /SAVE, which keeps the .txt name; /LOG would add .zip to it.
  if (beside("SysProfiler"))
    RunProgramAndWait((program_folder / "SysProfiler").string(),
                      {"/SAVE=\"" + (folder / "SysProfiler.txt").string() + "\""}, true, 180);
  // The system's update log, update history, system report and boot configuration, each
  // from its tool when the machine has it; the tools get their output paths as arguments and
  // their output is caught here, so no command interpreter reads a path.
  auto have = [](const char *name) { return plat::resolve_program(name).ok(); };
  if (auto nt = reg::Key::open(reg::Root::LocalMachine,
                               "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion")) {
    auto text = Text(*nt, "CurrentBuildNumber");
    const long build = text ? std::atol(text->c_str()) : 0;
    // Up to build 9600 the update log is a plain file that can be copied, and an unknown build is
    // treated the same way. Later systems have to generate it, which Get-WindowsUpdateLog does.
    if (!text || build <= 9600) {
      if (auto windows = plat::letters::windows_folder()) {
        int code = 0;
        CopyFilesEx((*windows + "\\WindowsUpdate.log").c_str(), folder.c_str(), unattended,
                    FK_FOF_NOCONFIRMATION, 0, 0, 52'428'800, &code, nullptr);
      }
    } else {
      if (build >= 10240 && have("compact.exe"))
        RunProgramAndWait("compact.exe", {"/CompactOs:query"}, true, 0, folder / "compact.txt");
      if (have("powershell.exe"))
        RunProgramAndWait("powershell.exe",
                          {"-Command", "Get-WindowsUpdateLog", "-LogPath",
                           (folder / "WindowsUpdate.log").string()},
                          true, 0);
    }
  }
  // Stands outside the registry check above, so the update history is gathered even when the build
  // number could not be read.
  if (have("powershell.exe"))
    RunProgramAndWait("powershell.exe",
                      {"-Command",
                       "$s = New-Object -ComObject Microsoft.Update.Session; "
                       "$q = $s.CreateUpdateSearcher(); "
                       "$q.QueryHistory(0, $q.GetTotalHistoryCount()) | Sort-Object Date "
                       "-Descending | Format-Table ResultCode, Date, Title -AutoSize"},
                      true, 0, folder / "Powershell.txt");
  // The limit of 0 means waiting until the report is complete, however long that takes.
  if (have("msinfo32.exe"))
    RunProgramAndWait("msinfo32.exe", {"/report", (folder / "msinfo.txt").string()}, true, 0);
  if (have("bcdedit"))
    RunProgramAndWait("bcdedit", {"/enum", "all"}, true, 0, folder / "bcdinfo.txt");

  const std::string source = folder.string() + "/";
  int code = 0;
  // Packing has to come last, as it takes in what the steps above left in the folder. The packer
  // returns nonzero on success, and its code is handed on either way.
  result.packed = CompressToZipT(source.c_str(), zip_path.c_str(), unattended, &code) != 0;
  result.code = code;
  return result;
}
