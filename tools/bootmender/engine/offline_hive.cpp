// Offline hive access of the copied Windows and the text and path helpers of the engine.
#include "tools/bootmender/engine/offline_hive.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "platform/bytes.h"
#include "platform/fs.h"
#include "platform/text.h"

namespace reg = plat::registry;
using reg::Key;
using reg::Root;

namespace {

// The largest value a tree copy carries, and the longest value name (in characters) it reads.
constexpr size_t kCopyDataLimit = 1024;
// Counted in UTF-16 units, as the copy measures names: 259 pass, 260 do not.
constexpr size_t kCopyNameLimit = 260;

// Gives a path relative to HKEY_LOCAL_MACHINE, such as "1111\Select", which resolves only while a
// hive is loaded.
std::string MountPath(std::string_view below) {
  return std::string(kMountKey) + "\\" + std::string(below);
}

} // namespace

std::optional<std::filesystem::path> TargetFile(const std::string &windowsPath,
                                                plat::fs::Access access) {
  // The access passes through to the mount, so a caller that writes must ask for Write here, as
  // LoadTargetHive does.
  auto host = plat::fs::host_path(windowsPath, access);
  if (!host.ok())
    return std::nullopt;
  return std::move(host).value();
}

// The error_code overload does not throw: an unreadable path, like a letter without a volume,
// counts as no file.
bool TargetFileExists(const std::string &windowsPath) {
  auto host = TargetFile(windowsPath);
  std::error_code ec;
  return host && std::filesystem::is_regular_file(*host, ec);
}

std::string FormatTargetPath(const char *format, char driveLetter) {
  char buf[300];
  // snprintf cuts a longer path at 299 characters instead of overrunning the buffer.
  std::snprintf(buf, sizeof buf, format, driveLetter);
  return buf;
}

std::string FormatTargetPath(const char *format, char driveLetter, int number) {
  char buf[300];
  std::snprintf(buf, sizeof buf, format, driveLetter, number);
  return buf;
}

std::vector<uint8_t> TextBytes(std::string_view utf8) { return plat::text::utf8_to_utf16le(utf8); }

plat::Status SetText(Key &key, std::string_view name, std::string_view utf8, uint32_t type) {
  return key.set_value(name, type, TextBytes(utf8));
}

// {"ab"} becomes 61 00 62 00, 00 00, 00 00: eight bytes. An empty list gives just the closing two.
// An empty string inside the list would look like its end to a reader.
std::vector<uint8_t> MultiTextBytes(const std::vector<std::string> &strings) {
  std::vector<uint8_t> out;
  for (const auto &s : strings) {
    std::vector<uint8_t> bytes = TextBytes(s);
    out.insert(out.end(), bytes.begin(), bytes.end());
    out.insert(out.end(), {0, 0});
  }
  out.insert(out.end(), {0, 0});
  return out;
}

std::optional<std::string> QueryText(const Key &key, std::string_view name, size_t capacity) {
  auto value = key.query_value(name, capacity);
  if (!value.ok())
    return std::nullopt;
  std::u16string text = plat::text::from_utf16le_bytes(value->data);
  // Stored text may or may not carry a terminator (TextBytes adds none), so both forms are brought
  // to the same string here. The value's type is not checked.
  size_t nul = text.find(u'\0');
  if (nul != std::u16string::npos)
    text.resize(nul);
  return plat::text::utf16_to_utf8(text);
}

bool LoadTargetHive(const std::string &path) {
  // The hive is written back when it is unloaded after a change.
  auto host = TargetFile(path, plat::fs::Access::Write);
  return host && reg::load_hive(Root::LocalMachine, kMountKey, *host).ok();
}

bool UnloadTargetHive() { return reg::unload_hive(Root::LocalMachine, kMountKey).ok(); }

// A loaded hive has no CurrentControlSet link, which Windows makes only for the running system, so
// the set must be found by number. The number is left untouched on failure.
bool GetCurrentControlSet(uint32_t &number) {
  auto select = Key::open(Root::LocalMachine, MountPath("Select"));
  if (!select.ok())
    return false;
  auto value = select->query_value("Default", 4);
  // Anything but exactly four bytes is refused, so le32 never reads past the data.
  if (!value.ok() || value->data.size() != 4)
    return false;
  number = plat::le32(value->data.data());
  return true;
}

// Number 1 gives "1111\ControlSet001\". The closing backslash lets callers append a key name
// directly.
std::string ControlSetPrefix(uint32_t number) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s\\ControlSet%03u\\", kMountKey, number);
  return buf;
}

// On success the hive stays loaded, and the caller must call UnloadTargetHive on each of its own
// ways out.
std::optional<uint32_t> LoadSystemHive(const std::string &systemHivePath) {
  if (!LoadTargetHive(systemHivePath))
    return std::nullopt;
  uint32_t number = 0;
  if (!GetCurrentControlSet(number)) {
    UnloadTargetHive();
    return std::nullopt;
  }
  return number;
}

namespace {

// Major and minor of a "6.3" CurrentVersion; nullopt when it does not begin with a number.
std::optional<std::pair<int, int>> ParseVersion(const std::string &version) {
  if (version.empty() || !std::isdigit(static_cast<unsigned char>(version[0])))
    return std::nullopt;
  // atoi stops at the dot, and the minor is only the last character: "6.1" gives 6 and 1. A last
  // character that is no digit gives -1, which GenerationOf turns into unknown for major 6.
  int major = std::atoi(version.c_str());
  char last = version.back();
  int minor = std::isdigit(static_cast<unsigned char>(last)) ? last - '0' : -1;
  return std::make_pair(major, minor);
}

// The generation code of a version, and whether the build decides between 10 and 11.
int GenerationOf(int major, int minor, bool &readBuild) {
  readBuild = false;
  if (major == 6) {
    if (minor < 0)
      return kWindowsUnknown;
    // Windows 10 and 11 still report "6.3" in CurrentVersion, so from minor 3 on only the build
    // number can tell them apart.
    readBuild = minor >= 3;
    return minor == 0 ? kWindowsVista : minor == 1 ? kWindows7 : kWindows8Later;
  }
  if (major == 10) {
    readBuild = true;
    return kWindows8Later;
  }
  return major < 6 ? kWindowsXp : kWindowsUnknown;
}

} // namespace

int GetTargetWindowsGeneration(const std::string &softwareHivePath, std::string &productName,
                               int &is64Bit) {
  if (!LoadTargetHive(softwareHivePath))
    return kWindowsUnknown;
  if (auto cv = Key::open(Root::LocalMachine, MountPath("Microsoft\\Windows\\CurrentVersion"));
      cv.ok()) {
    // Only the presence of the value counts, under either spelling; 64-bit Windows has this second
    // program folder.
    bool x86Folder = cv->query_value("ProgramFilesDir(x86)", 200).ok() ||
                     cv->query_value("ProgramFilesDir (x86)", 200).ok();
    is64Bit = x86Folder ? 1 : 0;
  }
  auto nt = Key::open(Root::LocalMachine, MountPath("Microsoft\\Windows NT\\CurrentVersion"));
  if (!nt.ok()) {
    UnloadTargetHive();
    return kWindowsUnknown;
  }
  auto version = QueryText(*nt, "CurrentVersion", 20);
  auto product = QueryText(*nt, "ProductName", 200);
  // Both values are needed before productName is touched, so a failure up to here leaves the
  // caller's name as it was.
  if (!version || !product) {
    UnloadTargetHive();
    return kWindowsUnknown;
  }
  productName = *product;
  auto parsed = ParseVersion(*version);
  bool readBuild = false;
  int generation =
      parsed ? GenerationOf(parsed->first, parsed->second, readBuild) : kWindowsUnknown;
  if (readBuild) {
    // A Windows 11 whose product name still says 10 is shown as 11.
    auto build = QueryText(*nt, "CurrentBuild", 20);
    // Builds from 22000 on are Windows 11.
    if (build && std::atoi(build->c_str()) > 21999) {
      // In "Windows 10 Pro" the "10" is found at 8, and the character at 9 becomes '1': "Windows
      // 11 Pro". The generation code stays the same.
      size_t p = productName.find("10");
      if (p != std::string::npos)
        productName[p + 1] = '1';
    }
  }
  UnloadTargetHive();
  return generation;
}

// Works depth first: subkeys are copied before the key's own values. Names are appended straight
// to both paths, hence the closing backslash each needs. A failure ends the whole walk and leaves
// what was already copied in place.
bool CopyRegistryTree(const std::string &sourcePath, const std::string &destinationPath) {
  auto source = Key::open(Root::LocalMachine, sourcePath);
  if (!source.ok())
    return false;
  auto subkeys = source->subkeys();
  if (!subkeys.ok())
    return false;
  for (const auto &name : *subkeys) {
    // Checked at each level and without regard to case, so the subtree below such a key is never
    // opened.
    if (plat::text::iequals_windows(name, "Properties"))
      continue;
    if (!CopyRegistryTree(sourcePath + name + "\\", destinationPath + name + "\\"))
      return false;
  }
  auto values = source->values();
  if (!values.ok())
    return false;
  for (const auto &value : *values) {
    if (value.data.size() > kCopyDataLimit ||
        plat::text::utf8_to_utf16(value.name).size() >= kCopyNameLimit)
      continue;
    // Creating inside the value loop is what keeps keys without copyable values out of the
    // destination; for later values the call opens the key made by the first.
    auto destination = Key::create(Root::LocalMachine, destinationPath);
    if (!destination.ok() || !destination->set_value(value.name, value.type, value.data).ok())
      return false;
  }
  return true;
}
