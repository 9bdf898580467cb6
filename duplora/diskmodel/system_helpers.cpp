// Facts about the running system, the disks and the screen, and small texts and file tests.
#include "duplora/diskmodel/system_helpers.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <sys/utsname.h>
#include <system_error>
#include <tuple>
#include <vector>

#include "duplora/diskmodel/drive_list.h"
#include "duplora/diskmodel/logic_records.h"
#include "duplora/diskmodel/offline_hive.h"
#include "duplora/diskmodel/volume_adapter.h"
#include "libs/volumelib/hive_engine.h"
#include "platform/bytes.h"
#include "platform/letters.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/storage.h"
#include "platform/text.h"

int g_SearchWindows64 = 1;

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kDefaultDpi = 96;
constexpr size_t kAtaIdentifyBytes = 512;
constexpr size_t kSerialAtaWord = 76;
constexpr size_t kMbrSignatureOffset = 440;
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;
constexpr uint64_t kGigabyteTextFrom = 1001 * kMiB;

constexpr const char *kMountedVersionKey = "1111\\Microsoft\\Windows NT\\CurrentVersion";
constexpr size_t kCurrentVersionBytes = 20;
constexpr size_t kProductNameBytes = 200;

// -1 until worked out.
std::atomic<int> g_WindowsVersionClass{-1};
// 0 until the first ScaleByDpi; then the scale's bits.
std::atomic<double> g_DpiScale{0.0};

// Records of a 50-entry array up to the first one with start sector 0.
int RecordCount(const LogicDRIVE *records) {
  int n = 0;
  while (n < kMaxLogicDrives && records[n].StartSector != 0)
    ++n;
  return n;
}

bool ExistsOnDrive(char letter, const char *rest) {
  std::string path = std::string(1, letter) + rest;
  auto host = ResolveProgramPath(path);
  std::error_code ec;
  return host && fs::exists(*host, ec);
}

bool HoldsSystemHive(const LogicDRIVE &d) {
  return ExistsOnDrive(static_cast<char>(d.DriveLetter), ":\\windows\\system32\\config\\system");
}

// A record the Windows search looks at: a type byte and a drive letter.
bool IsSearchable(const LogicDRIVE &d) { return d.PartitionType != 0 && HasDriveLetter(d); }

// Reads a partition without a drive letter through the volume library: `read` gets its disk,
// opened for reading only since the record is usually one of a copy's source, and the volume's
// start in 512-byte units. The reads are a probe's: an unreadable disk answers false without a
// question to the user. False without calling it for a lettered or typeless record, or a
// disk that does not open.
// A record of a planned target layout names the disk model's record its data comes from by
// the same id: it is read there, since the target holds nothing of it (or something else) yet.
bool ReadLetterlessVolume(const LogicDRIVE &d,
                          const std::function<bool(plat::storage::Disk &, uint64_t)> &read) {
  if (d.PartitionType == 0 || HasDriveLetter(d) || d.DiskByte < 0x80 || d.StartSector == 0)
    return false;
  const LogicDRIVE *from = &d;
  if (d.Id >= 1 && d.Id <= kMaxLogicDrives) {
    const LogicDRIVE &model = g_LogicDriveTable[d.Id - 1];
    if (model.Id == d.Id && model.DiskByte >= 0x80 && model.StartSector != 0 &&
        (model.DiskByte != d.DiskByte || model.StartSector != d.StartSector)) {
      if (HasDriveLetter(model))
        return false; // the lettered search answers for it
      from = &model;
    }
  }
  auto disk = plat::storage::Disk::open(from->DiskByte - 0x80);
  if (!disk)
    return false;
  const uint32_t size = disk->sector_size();
  const uint64_t start = size >= 512 ? from->StartSector * (size / 512) : from->StartSector;
  ProbeContextScope scope;
  return read(disk.value(), start);
}

// Whether a partition without a drive letter holds the SYSTEM hive: Windows needs no letter to
// be found.
bool VolumeHoldsSystemHive(const LogicDRIVE &d) {
  return ReadLetterlessVolume(d, [](plat::storage::Disk &disk, uint64_t start) {
    return volume_file_exists(&disk, start, "C:\\Windows\\System32\\config\\SYSTEM") != 0;
  });
}

// The generation of a version given as major.minor, by the data model's rule.
int VersionClassOf(int major, int minor) {
  const auto at = [&](int ma, int mi) { return std::tie(major, minor) >= std::tie(ma, mi); };
  if (!at(5, 1))
    return 1;
  if (!at(6, 0))
    return 2;
  if (!at(6, 1))
    return 3;
  if (!at(6, 2))
    return 4;
  if (!at(6, 3))
    return 5;
  return 6;
}

// The generation of a "CurrentVersion" text, from its first character (major) and its last
// (minor). Windows 8.1 and every later Windows report "6.3".
int VersionClassOfText(const std::string &text) {
  const int major = text.front() - '0';
  const int minor = text.back() - '0';
  if (minor < 0 || minor > 9)
    return 6;
  // XP and older ("5.1", "5.0") are older than Windows 7, not later.
  if (major >= 0 && major < 6)
    return VersionClassOf(major, minor);
  if (major == 6 && minor <= 2)
    return VersionClassOf(6, minor);
  return 6;
}

// Windows' wildcard match of one name: '*' any run, '?' one character, case ignored.
bool WildcardMatch(std::u16string_view pattern, std::u16string_view name) {
  size_t p = 0, n = 0, starP = std::u16string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == u'?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == u'*') {
      starP = p++;
      starN = n;
    } else if (starP != std::u16string_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*')
    ++p;
  return p == pattern.size();
}

// The first entry of the folder, in name order, that the wildcard pattern matches.
std::optional<fs::directory_entry> FirstWildcardMatch(const fs::path &folder,
                                                      const std::string &pattern) {
  const std::u16string wanted = plat::text::to_upper_windows(plat::text::utf8_to_utf16(pattern));
  std::vector<std::pair<std::u16string, fs::directory_entry>> matches;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::u16string name =
        plat::text::to_upper_windows(plat::text::utf8_to_utf16(it->path().filename().string()));
    if (WildcardMatch(wanted, name))
      matches.emplace_back(std::move(name), *it);
  }
  if (matches.empty())
    return std::nullopt;
  std::sort(matches.begin(), matches.end(),
            [](const auto &a, const auto &b) { return a.first < b.first; });
  return matches.front().second;
}

} // namespace

// ---- Windows and process ------------------------------------------------------------------

int IsWindowsVersionOrLater(uint16_t major, uint16_t minor, uint16_t servicePack) {
  auto machine = plat::current_machine();
  if (!machine)
    return 0;
  const plat::Machine &m = **machine;
  return std::make_tuple(m.windows_major(), m.windows_minor(), m.service_pack) >=
                 std::make_tuple(int{major}, int{minor}, int{servicePack})
             ? 1
             : 0;
}

int GetWindowsVersionClass() {
  int cached = g_WindowsVersionClass.load();
  if (cached != -1)
    return cached;
  int code = 6;
  if (!IsWindowsVersionOrLater(5, 1, 0))
    code = 1;
  else if (!IsWindowsVersionOrLater(6, 0, 0))
    code = 2;
  else if (!IsWindowsVersionOrLater(6, 1, 0))
    code = 3;
  else if (!IsWindowsVersionOrLater(6, 2, 0))
    code = 4;
  else if (!IsWindowsVersionOrLater(6, 3, 0))
    code = 5;
  g_WindowsVersionClass.store(code);
  return code;
}

uint8_t GetJobWindowsCode() {
  switch (GetWindowsVersionClass()) {
  case 1:
    return 1;
  case 2:
    return 2;
  case 5:
    return 4;
  default:
    return 3;
  }
}

int Is64BitSystem() {
  struct utsname name {};
  if (::uname(&name) != 0)
    return 0;
  const std::string_view machine = name.machine;
  return (machine == "x86_64" || machine == "ia64") ? 1 : 0;
}

int IsRunAsAdministrator() { return plat::is_administrator() ? 1 : 0; }

int EnableBackupPrivileges() { return plat::is_administrator() ? 1 : 0; }

char GetSystemDriveLetter() {
  auto folder = plat::letters::windows_folder();
  if (!folder || folder->empty())
    return 0;
  return static_cast<char>(std::toupper(static_cast<unsigned char>((*folder)[0])));
}

// ---- Disks --------------------------------------------------------------------------------

DiskHandle OpenDiskDevice(int disk) {
  if (disk < 0 || disk > plat::storage::kMaxDiskNumber)
    return nullptr;
  plat::storage::OpenOptions options;
  options.write = true;
  auto opened = plat::storage::Disk::open(disk, options);
  if (!opened)
    return nullptr;
  return new (std::nothrow) plat::storage::Disk(std::move(opened).value());
}

int IsUsbDisk(int disk, std::string &productText, int *removable) {
  DiskHandle handle = OpenDiskDevice(disk);
  if (!handle)
    return 0;
  const plat::storage::Identity identity = handle->identity();
  ClosePhysicalDrive(handle);
  productText = identity.model;
  if (removable)
    *removable = identity.removable ? 1 : 0;
  return identity.bus == plat::BusType::Usb ? 1 : 0;
}

int IdentifyAtaDevice(DiskHandle disk, uint8_t out[512]) {
  if (!disk || !out)
    return 0;
  auto data = disk->ata_identify();
  if (!data || data->size() != kAtaIdentifyBytes)
    return 0;
  for (size_t i = 0; i + 1 < kAtaIdentifyBytes; i += 2) {
    out[i] = (*data)[i + 1];
    out[i + 1] = (*data)[i];
  }
  return 1;
}

int IsSerialAtaDisk(int disk) {
  DiskHandle handle = OpenDiskDevice(disk & 0xFF);
  if (!handle)
    return 0;
  uint8_t identify[kAtaIdentifyBytes];
  const int identified = IdentifyAtaDevice(handle, identify);
  ClosePhysicalDrive(handle);
  if (!identified)
    return 0;
  // 0 and all ones read the same in either byte order.
  const uint16_t word = plat::le16(identify + 2 * kSerialAtaWord);
  return (word != 0 && word != 0xFFFF) ? 1 : 0;
}

int EnsureDiskSignature(int disk) {
  if (disk < 0 || disk >= kMaxLogicDisks)
    return 0;
  const uint8_t diskByte = static_cast<uint8_t>(0x80 + disk);
  LogicDISK &record = g_LogicDiskTable[disk];
  uint32_t sectorSize = record.BytesPerSector;
  if (sectorSize == 0) {
    DiskHandle handle = OpenDiskDevice(disk);
    if (!handle)
      return 0;
    sectorSize = handle->sector_size();
    ClosePhysicalDrive(handle);
  }
  if (sectorSize < sizeof record.Sector0 || sectorSize > UINT16_MAX)
    return 0;
  std::unique_ptr<uint8_t[]> sector(new (std::nothrow) uint8_t[sectorSize]);
  if (!sector)
    return 0;
  const auto size16 = static_cast<uint16_t>(sectorSize);
  // A sector 0 that was not read must never be written back: it would wipe the table.
  if (!ReadSectors(diskByte, 0, 1, sector.get(), size16))
    return 0;
  if (plat::le32(sector.get() + kMbrSignatureOffset) != 0)
    return 1;
  std::optional<plat::Guid> guid;
  do {
    guid = plat::new_guid();
    if (!guid)
      return 0;
  } while (plat::le32(guid->bytes.data()) == 0);
  std::memcpy(sector.get() + kMbrSignatureOffset, guid->bytes.data(), 4);
  if (!WriteSectors(diskByte, 0, 1, sector.get(), size16))
    return 0;
  if (record.DiskByte == diskByte)
    std::memcpy(record.Sector0, sector.get(), sizeof record.Sector0);
  return 1;
}

// ---- Windows installations among partition records -----------------------------------------

namespace {

// The generation of the Windows on a partition without a drive letter, from its SOFTWARE hive
// read in place through the volume library (nothing is written, nothing is loaded into the
// registry); -1 when it holds no Windows or the version cannot be read. The same values are
// asked for as of a lettered Windows' hive.
int LetterlessWindowsVersion(const LogicDRIVE &d) {
  int code = -1;
  (void)ReadLetterlessVolume(d, [&](plat::storage::Disk &disk, uint64_t start) {
    constexpr const char *kSystem = "C:\\Windows\\System32\\config\\SYSTEM";
    constexpr const char *kSoftware = "C:\\Windows\\System32\\config\\SOFTWARE";
    constexpr const char *kKey = "\\Microsoft\\Windows NT\\CurrentVersion";
    if (!volume_file_exists(&disk, start, kSystem))
      return false;
    uint8_t version[kCurrentVersionBytes] = {};
    uint8_t product[kProductNameBytes] = {};
    uint32_t type = 0, versionLength = sizeof version, productLength = sizeof product;
    if (!hive_file_get_value(&disk, start, kSoftware, kKey, "CurrentVersion", version, &type,
                             &versionLength) ||
        !hive_file_get_value(&disk, start, kSoftware, kKey, "ProductName", product, &type,
                             &productLength))
      return false;
    std::string text =
        plat::text::utf16le_to_utf8(std::span<const uint8_t>(version, versionLength & ~1u));
    text = text.substr(0, text.find('\0'));
    if (text.empty())
      return false;
    code = VersionClassOfText(text);
    return true;
  });
  return code;
}

} // namespace

int HasMultipleWindowsInstalls(const LogicDRIVE *records) {
  if (!records)
    return 0;
  const int n = RecordCount(records);
  int found = 0;
  for (int i = 0; i < n; ++i) {
    // Windows is counted by its hive whether or not its partition shows a drive letter.
    const bool windows = HasWindowsInstallation(records[i]) || VolumeHoldsSystemHive(records[i]);
    if (windows && ++found > 1)
      return 1;
  }
  return 0;
}

int FindWindowsPartition(const LogicDRIVE *records, int also64) {
  if (g_SearchWindows64 == 0 || !records)
    return -1;
  const int n = RecordCount(records);
  for (int i = 0; i < n; ++i) {
    const LogicDRIVE &d = records[i];
    if (VolumeHoldsSystemHive(d))
      return i;
    if (!IsSearchable(d))
      continue;
    if (HasWindowsInstallation(d))
      return i;
    if (also64 && ExistsOnDrive(static_cast<char>(d.DriveLetter), ":\\Windows\\SysWOW64"))
      return i;
  }
  return -1;
}

int ClassifyWindowsInstalls(const LogicDRIVE *records, int *win7OrLater, int *olderWindows) {
  if (!win7OrLater || !olderWindows || !records)
    return 0;
  *win7OrLater = 0;
  *olderWindows = 0;
  const int n = RecordCount(records);
  for (int i = 0; i < n; ++i) {
    const LogicDRIVE &d = records[i];
    int code = -1;
    if (!HasDriveLetter(d)) {
      code = LetterlessWindowsVersion(d);
    } else {
      if (!IsSearchable(d) || !HoldsSystemHive(d))
        continue;
      const std::string hive = std::string(1, static_cast<char>(d.DriveLetter)) +
                               ":\\windows\\system32\\config\\SOFTWARE";
      code = GetWindowsVersionOfDrive(hive);
    }
    if (code == -1)
      continue;
    if (code < 4)
      *olderWindows = 1;
    else
      *win7OrLater = 1;
  }
  return 1;
}

int GetWindowsVersionOfDrive(const std::string &softwareHivePath) {
  if (softwareHivePath.empty())
    return -1;
  const char system = GetSystemDriveLetter();
  if (system != 0 && std::toupper(static_cast<unsigned char>(softwareHivePath[0])) == system)
    return GetWindowsVersionClass();
  // The hive is only read: a base block that needs repair is repaired in a private copy, so a
  // source disk is never written.
  if (!LoadHiveFileForReading(softwareHivePath))
    return -1;
  int code = -1;
  if (auto key =
          plat::registry::Key::open(plat::registry::Root::LocalMachine, kMountedVersionKey)) {
    auto version = key->query_value("CurrentVersion", kCurrentVersionBytes);
    auto product = key->query_value("ProductName", kProductNameBytes);
    auto text = key->get_string("CurrentVersion");
    if (version && product && text && !text->empty())
      code = VersionClassOfText(*text);
  }
  if (!UnloadHiveFile())
    return -1;
  return code;
}

// ---- Screen -------------------------------------------------------------------------------

int ScaleByDpi(int pixels) {
  double scale = g_DpiScale.load();
  if (scale == 0.0) {
    scale = GetDpiScale();
    g_DpiScale.store(scale);
  }
  return static_cast<int>(pixels * scale);
}

double GetDpiScale() { return GetScreenDpiY() / static_cast<double>(kDefaultDpi); }

// ---- Texts and files ----------------------------------------------------------------------

void FormatByteSize(std::string &out, uint64_t bytes) {
  char text[64];
  if (bytes < kGigabyteTextFrom) {
    std::snprintf(text, sizeof text, "%llu MB", static_cast<unsigned long long>(bytes / kMiB));
  } else {
    const uint64_t thousandths = ((bytes / kMiB) % 1024) * 125 / 128;
    std::snprintf(text, sizeof text, "%llu.%03llu GB",
                  static_cast<unsigned long long>(bytes / kGiB),
                  static_cast<unsigned long long>(thousandths));
  }
  out = text;
}

void GuidToString(std::string &out, const plat::Guid &guid) {
  out = plat::format_guid(guid, true, true);
}

int FileExists(const std::string &path) {
  const size_t cut = path.find_last_of("\\/");
  const std::string last = cut == std::string::npos ? path : path.substr(cut + 1);
  std::error_code ec;
  if (last.find_first_of("*?") == std::string::npos) {
    auto host = ResolveProgramPath(path);
    return (host && fs::exists(*host, ec) && !fs::is_directory(*host, ec)) ? 1 : 0;
  }
  if (cut == std::string::npos)
    return 0;
  // "C:\*" names the root's entries.
  std::string folderPath = path.substr(0, cut);
  if (folderPath.size() == 2 && folderPath[1] == ':')
    folderPath += '\\';
  if (folderPath.empty())
    folderPath = path.substr(0, 1);
  auto folder = ResolveProgramPath(folderPath);
  if (!folder)
    return 0;
  auto first = FirstWildcardMatch(*folder, last);
  if (!first)
    return 0;
  // A link is judged by what it leads to on its own volume, not by the host's rules.
  if (first->is_symlink(ec)) {
    std::string named = folderPath;
    const char sep = named.find_first_of(":\\") == std::string::npos ? '/' : '\\';
    if (named.back() != '\\' && named.back() != '/')
      named += sep;
    auto host = ResolveProgramPath(named + first->path().filename().string());
    return (host && fs::exists(*host, ec) && !fs::is_directory(*host, ec)) ? 1 : 0;
  }
  return !first->is_directory(ec) ? 1 : 0;
}

int PathExists(const std::string &path) {
  std::string p = path;
  if (p.size() > 1 && (p.back() == '\\' || p.back() == '/'))
    p.pop_back();
  if (p.empty())
    return 0;
  auto host = ResolveProgramPath(p);
  std::error_code ec;
  return (host && fs::exists(*host, ec)) ? 1 : 0;
}

int FormatProgressCallback(int command, uint32_t /*subAction*/, const void *argument) {
  if (!argument)
    return 1;
  switch (command) {
  case kFormatProgress:
    std::printf("%d percent completed.\r",
                static_cast<int>(*static_cast<const uint32_t *>(argument)));
    break;
  case kFormatDone:
    if (*static_cast<const uint8_t *>(argument) == 0)
      std::printf("FormatEx was unable to complete successfully.\n\n");
    break;
  case kFormatOutput:
    if (const char *text = static_cast<const FormatTextOutput *>(argument)->Output)
      std::fputs(text, stdout);
    break;
  default:
    break;
  }
  std::fflush(stdout);
  return 1;
}

void ForgetSystemHelperCache() {
  g_WindowsVersionClass.store(-1);
  g_DpiScale.store(0.0);
}
