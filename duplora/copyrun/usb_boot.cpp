// The USB-boot conversion of a copied Windows: page files, USB driver start, start-delay driver
// values, wallpaper, virtual disk filter, and letters from the running system's records.
#include "duplora/copyrun/usb_boot.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "duplora/base/log.h"
#include "duplora/base/option_settings.h"
#include "duplora/copyengine/diskpart_scripts.h"
#include "duplora/copyrun/reduced_layout.h"
#include "duplora/diskmodel/system_helpers.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/letters.h"
#include "platform/prompt.h"
#include "platform/registry.h"
#include "platform/text.h"

// Read by SetCopyWallpaper: non-zero saves the current wallpaper settings into the copy, zero
// removes such a backup and takes the tile and style values saved in the running system.
std::atomic<int> g_IsUsbBootTarget{0};
// SetUsbBootServices tests it for 2, one of three conditions that must all hold before DenyRestore
// is set.
uint8_t g_UsbBootStyleCode = 0;

// The order of the rows is part of the saved data: piece k of GroupBackup and StartBackup belongs
// to row k, and turning back also treats rows 2, 15 and 22 specially by number. Inserting or
// moving a row would give services the values of others in copies already converted. A null group
// means that the service's own group is left as it is.
const UsbBootService kUsbBootServices[kUsbBootServiceCount] = {
    {"usbehci", "System Bus Extender"},   {"uhcd", "System Bus Extender"},
    {"USBSTOR", "Primary Disk"},          {"usbhub", "System Bus Extender"},
    {"usbuhci", "System Bus Extender"},   {"usbohci", "System Bus Extender"},
    {"usbccgp", "System Bus Extender"},   {"usbhub20", "System Bus Extender"},
    {"openhci", "System Bus Extender"},   {"usbfilter", "System Bus Extender"},
    {"tsUsbFlt", "System Bus Extender"},  {"asmthub3", "System Bus Extender"},
    {"asmtxhci", "System Bus Extender"},  {"nusb3xhc", "System Bus Extender"},
    {"nusb3hub", "System Bus Extender"},  {"iusb3hcs", nullptr},
    {"iusb3hub", "System Bus Extender"},  {"iusb3xhc", "System Bus Extender"},
    {"EtronHUB3", "System Bus Extender"}, {"EtronXHCI", "System Bus Extender"},
    {"USBHUB3", "System Bus Extender"},   {"USBXHCI", "System Bus Extender"},
    {"UCX01000", "Boot Bus Extender"},    {"UASPStor", "System Bus Extender"},
};

namespace {

using plat::registry::Access;
using plat::registry::Key;
using plat::registry::Root;

constexpr const char *kMemoryManagementKey =
    "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management";
// CurrentControlSet is a link that exists only in the running system. In a hive loaded under "sys"
// the control set has to be named by its number.
constexpr const char *kCopyMemoryManagementKey =
    "sys\\ControlSet001\\Control\\Session Manager\\Memory Management";
constexpr const char *kProductKey = "SOFTWARE\\Pellucor\\Duplora";
constexpr const char *kOstraneKey = "SOFTWARE\\Pellucor\\Ostrane";
// The same product key as kOstraneKey, but seen in the copy's software hive while that is loaded
// under "soft".
constexpr const char *kCopyOstraneKey = "soft\\Pellucor\\Ostrane";
constexpr const char *kCopySoftwareHive = "%c:\\Windows\\System32\\config\\Software";
// The %c is filled with the copy's drive letter by Format, which gives
// "E:\windows\system32\config\system" for E.
constexpr const char *kCopySystemHive = "%c:\\windows\\system32\\config\\system";
// Setup class of the USB controllers and hubs, where the filter goes into LowerFilters. For the
// disk class below it goes into UpperFilters.
constexpr const char *kUsbClass = "{36FC9E60-C465-11CF-8056-444553540000}";
constexpr const char *kDiskClass = "{4D36E967-E325-11CE-BFC1-08002BE10318}";
// This text is both the name of the service key and the entry in the filter lists. The two must be
// equal, because Windows finds a class filter by its service name.
constexpr const char *kFilterName = "VolSieve";
constexpr const char *kDelayDriver = "ZelkPlugWait";
constexpr int kBackupReadBacks = 5;
constexpr int kDriverCopyTries = 10; // a scripted or default Retry cannot loop for ever
// The picture path must stay first: BackupWallpaper takes entry 0 as the file to copy.
constexpr const char *kWallpaperValues[] = {"Wallpaper", "TileWallpaper", "WallpaperStyle"};

// The format must contain exactly one %c and nothing else to fill in. A result of more than 259
// characters would be cut.
std::string Format(const char *format, char letter) {
  char text[260];
  std::snprintf(text, sizeof text, format, letter);
  return text;
}

unsigned long Code(const plat::Error &e) { return static_cast<unsigned long>(e.code); }

// A REG_SZ value as text; nullopt when missing or not text.
std::optional<std::string> ReadString(const Key &key, const char *name) {
  auto text = key.get_string(name);
  if (!text)
    return std::nullopt;
  return text.value();
}

// Empty pieces between separators are kept, since the position of a piece tells which service it
// belongs to: ";;X;" gives "", "" and "X".
std::vector<std::string> Split(const std::string &list) {
  std::vector<std::string> pieces;
  size_t from = 0;
  for (size_t at = list.find(';'); at != std::string::npos; at = list.find(';', from)) {
    pieces.push_back(list.substr(from, at - from));
    from = at + 1;
  }
  // A closing separator adds no piece, so "A;B;" gives two. Only text after the last separator
  // becomes one more.
  if (from < list.size())
    pieces.push_back(list.substr(from));
  return pieces;
}

std::string RunningWindowsFolder() {
  auto folder = plat::letters::windows_folder();
  return folder ? folder.value() : std::string("C:\\Windows");
}

// Both paths are translated to host paths first, the target for writing. The error code form of
// copy_file is used, so a failed copy ends as false instead of an exception.
bool CopyFileByPath(const std::string &from, const std::string &to) {
  auto source = plat::fs::host_path(from);
  auto target = plat::fs::host_path(to, plat::fs::Access::Write);
  if (!source || !target)
    return false;
  std::error_code ec;
  std::filesystem::copy_file(*source, *target, std::filesystem::copy_options::overwrite_existing,
                             ec);
  return !ec;
}

// A filter list (REG_MULTI_SZ) with `name` added or removed. FALSE when it cannot be read
// (other than missing or access denied) or written.
int EditFilterList(const std::string &classKey, const char *value, bool add) {
  // The class key is created when missing, so adding a filter also works in a hive that has no
  // such class yet.
  auto key = Key::create(Root::LocalMachine, classKey, Access::ReadWrite);
  if (!key)
    return 0;
  std::vector<std::string> list;
  auto read = key->get_multi_string(value);
  if (read)
    list = read.value();
  else if (read.error().code != plat::kFileNotFound && read.error().code != plat::kAccessDenied)
    return 0;
  // Names are compared without regard to case, as Windows does for service names, so "volsieve"
  // counts as the same filter.
  const auto same = [](const std::string &entry) {
    return plat::text::iequals_windows(entry, kFilterName);
  };
  if (add) {
    // The entry is added only when it is not there yet. Running the installation again leaves a
    // single entry.
    if (std::none_of(list.begin(), list.end(), same))
      list.push_back(kFilterName);
  } else {
    list.erase(std::remove_if(list.begin(), list.end(), same), list.end());
    // An emptied list is deleted as a value. If nothing could be read there is nothing to delete
    // and the removal counts as done; otherwise the result depends on the deletion.
    if (list.empty())
      return read && !key->delete_value(value) ? 0 : 1;
  }
  return key->set_multi_string(value, list) ? 1 : 0;
}

// The image conversion of the user interface (picture to BMP or JPEG); without one a picture
// already in the asked format is copied as it is.
int ConvertPicture(const std::string &picture, const std::string &target, bool jpeg) {
  std::string lower = picture;
  // The lower-case text serves the test of the file ending only; the copy below uses the path as
  // given. The cast to unsigned char is needed because tolower is undefined for negative values,
  // which bytes of UTF-8 text can be.
  for (char &c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool isJpeg = lower.ends_with(".jpg") || lower.ends_with(".jpeg");
  const bool isBmp = lower.ends_with(".bmp");
  if ((jpeg && !isJpeg) || (!jpeg && !isBmp))
    return 0;
  return CopyFileByPath(picture, target) ? 1 : 0;
}

} // namespace

// Loading mounts the file as a key directly below HKEY_LOCAL_MACHINE, and unloading needs just
// that name, so hiveFile may be null then. Each successful load must be paired with an unload on
// every path, or the hive stays mounted and its name is taken for the next load.
int LoadOrUnloadHive(const char *name, const char *hiveFile, int load) {
  if (name == nullptr)
    return 0;
  if (!load)
    return plat::registry::unload_hive(Root::LocalMachine, name) ? 1 : 0;
  if (hiveFile == nullptr)
    return 0;
  auto host = plat::fs::host_path(hiveFile, plat::fs::Access::Write);
  if (!host)
    return 0;
  return plat::registry::load_hive(Root::LocalMachine, name, *host) ? 1 : 0;
}

// Takes the name a SYSTEM hive is mounted under, such as "sys", and reads Select\Default from it.
// A missing key or value counts as 1, so callers always get a number to build "ControlSet001"
// from.
uint32_t GetDefaultControlSet(const char *hiveKey) {
  auto key = Key::open(Root::LocalMachine, std::string(hiveKey) + "\\Select");
  if (!key)
    return 1;
  auto value = key->get_dword("Default");
  return value ? value.value() : 1;
}

int BackupPagingFiles() {
  auto memory = Key::open(Root::LocalMachine, kMemoryManagementKey);
  if (!memory)
    return ErrorMessageBox("Open [Memory Management] Error =%lu", Code(memory.error()));
  auto value = memory->query_value("PagingFiles", 1024);
  if (!value)
    return ErrorMessageBox("Query [PagingFiles] Error =%lu", Code(value.error()));
  auto product = Key::create(Root::LocalMachine, kProductKey, Access::ReadWrite);
  if (!product)
    return ErrorMessageBox("open [PagingFiles.bak] Error =%lu", Code(product.error()));
  // Type and bytes are stored exactly as they were read, without turning the list into text and
  // back.
  if (auto set = product->set_value("PagingFiles.bak", value->type, value->data); !set)
    return ErrorMessageBox("Set [PagingFiles.bak] Error =%lu", Code(set.error()));
  // The wait comes before each read, so the call takes at least 2 seconds and at most 10. It ends
  // early as soon as the stored bytes equal the original ones.
  for (int i = 0; i < kBackupReadBacks; ++i) {
    plat::sleep_ms(2000);
    auto back = product->query_value("PagingFiles.bak", 1024);
    if (back && back->data == value->data)
      break;
  }
  return 1;
}

int RestorePagingFiles(char letter) {
  auto product = Key::open(Root::LocalMachine, kProductKey);
  if (!product)
    return ErrorMessageBox("open [PagingFiles.bak] Error =%lu", Code(product.error()));
  // The saved value is read before the hive is loaded, so a missing backup ends the call with
  // nothing to unload.
  auto saved = product->query_value("PagingFiles.bak", 1024);
  if (!saved)
    return 0;
  if (!LoadOrUnloadHive("sys", Format(kCopySystemHive, letter).c_str(), 1))
    return 0;
  auto memory = Key::open(Root::LocalMachine, kCopyMemoryManagementKey, Access::ReadWrite);
  if (!memory) {
    ErrorMessageBox("Open [PagingFiles] Error =%lu", Code(memory.error()));
    LoadOrUnloadHive("sys", nullptr, 0);
    return 0;
  }
  // The outcome is kept in a variable because the hive must be unloaded whether or not the write
  // worked.
  const bool written =
      memory->set_value("PagingFiles", plat::registry::kRegMultiSz, saved->data).ok();
  if (!LoadOrUnloadHive("sys", nullptr, 0))
    return ErrorMessageBox("UnLoadRegFile fail!");
  return written ? 1 : 0;
}

int ClearPagingFiles(char letter) {
  if (!LoadOrUnloadHive("sys", Format(kCopySystemHive, letter).c_str(), 1))
    return 0;
  auto memory = Key::open(Root::LocalMachine, kCopyMemoryManagementKey, Access::ReadWrite);
  // 256 zero bytes are 128 UTF-16 terminators, which a REG_MULTI_SZ reader sees as a list without
  // entries. The value stays in place and names no page file.
  const std::vector<uint8_t> empty(256, 0);
  const bool written =
      memory && memory->set_value("PagingFiles", plat::registry::kRegMultiSz, empty).ok();
  if (!LoadOrUnloadHive("sys", nullptr, 0))
    return ErrorMessageBox("UnLoadRegFile fail!");
  return written ? 1 : 0;
}

// Reads the three desktop values of the current user, copies the picture to Restore.bmp in the
// program folder, and writes the values into the copy's software hive. The product key must
// already exist in that hive, because it is opened and not created.
int BackupWallpaper(char letter) {
  auto desktop = Key::open(Root::CurrentUser, "Control Panel\\Desktop");
  if (!desktop)
    return 0;
  std::string values[3];
  for (int i = 0; i < 3; ++i)
    values[i] = ReadString(*desktop, kWallpaperValues[i]).value_or("");
  std::string folder;
  GetProgramFolder(folder);
  if (!values[0].empty()) {
    // Copying the picture is optional: its error code is not looked at, and the values are saved
    // even without the file.
    std::error_code ec;
    auto from = plat::fs::host_path(values[0]);
    if (from)
      std::filesystem::copy_file(*from, std::filesystem::path(folder) / "Restore.bmp",
                                 std::filesystem::copy_options::overwrite_existing, ec);
  }
  if (!LoadOrUnloadHive("soft", Format(kCopySoftwareHive, letter).c_str(), 1))
    return 0;
  auto key = Key::open(Root::LocalMachine, kCopyOstraneKey, Access::ReadWrite);
  if (!key) {
    LoadOrUnloadHive("soft", nullptr, 0);
    return 0;
  }
  // Values that were missing or empty are skipped, so they do not overwrite anything in the copy
  // with an empty text.
  for (int i = 0; i < 3; ++i)
    if (!values[i].empty())
      (void)key->set_string(kWallpaperValues[i], values[i]);
  return LoadOrUnloadHive("soft", nullptr, 0);
}

int RemoveWallpaperBackup(char letter) {
  if (!LoadOrUnloadHive("soft", Format(kCopySoftwareHive, letter).c_str(), 1))
    return 0;
  auto key = Key::open(Root::LocalMachine, kCopyOstraneKey, Access::ReadWrite);
  if (!key) {
    LoadOrUnloadHive("soft", nullptr, 0);
    return 0;
  }
  // A value that is not there is no error here. The result of the call comes from unloading the
  // hive.
  for (const char *name : kWallpaperValues)
    (void)key->delete_value(name);
  return LoadOrUnloadHive("soft", nullptr, 0);
}

// Turns a hive list entry into a path on the copy. In "\Device\HarddiskVolume3\Users\A\NTUSER.DAT"
// the volume name begins at index 8, the search from there finds the backslash at 23, and with
// letter E the result is "E:\Users\A\NTUSER.DAT". An empty result means there was no path behind
// the volume name.
std::string CopyProfileHivePath(const std::string &hiveListData, char letter) {
  const size_t at = hiveListData.size() > 8 ? hiveListData.find('\\', 8) : std::string::npos;
  if (at == std::string::npos)
    return {};
  return std::string(1, letter) + ":" + hiveListData.substr(at);
}

// Works in two steps: the picture is put on the copy if it exists, then the wallpaper values are
// written into every user hive the running system lists. The values are written even without a
// picture, and then tile and style are empty.
int SetCopyWallpaper(const std::string &picture, char letter, int toUsb) {
  const std::string windows = RunningWindowsFolder();
  std::string wallpaper = windows + (toUsb ? "\\UsbBoot.bmp" : "\\Restore.bmp");
  std::string tile, style;
  if (FileExists(picture)) {
    bool jpeg = false;
    // This range is Windows 7, where the transcoded JPEG in the user's theme folder is used.
    // Without an APPDATA value the choice stays with the BMP in the Windows folder.
    if (IsWindowsVersionOrLater(6, 1, 0) && !IsWindowsVersionOrLater(6, 2, 0)) {
      auto environment = Key::open(Root::CurrentUser, "Volatile Environment");
      auto appData = environment ? ReadString(*environment, "APPDATA") : std::nullopt;
      if (appData) {
        wallpaper = *appData + "\\Microsoft\\Windows\\Themes\\TranscodedWallPaper.jpg";
        jpeg = true;
      }
    }
    // Only the place of the file gets the copy's letter: "C:\Windows\UsbBoot.bmp" is written to
    // "E:\Windows\UsbBoot.bmp". The registry values further down keep the path with the running
    // system's letter.
    std::string onCopy = wallpaper;
    onCopy[0] = letter;
    if (!ConvertPicture(picture, onCopy, jpeg)) {
      WriteLog(2, "%s", "壁紙の設定に失敗しました。");
      plat::message("壁紙の設定に失敗しました。", "Duplora", plat::Icon::Warning);
      return 0;
    }
    if (g_IsUsbBootTarget.load()) {
      BackupWallpaper(letter);
    } else {
      RemoveWallpaperBackup(letter);
      if (auto saved = Key::open(Root::LocalMachine, kOstraneKey)) {
        tile = ReadString(*saved, "TileWallpaper").value_or("");
        style = ReadString(*saved, "WallpaperStyle").value_or("");
      }
    }
  }
  auto hiveList = Key::open(Root::LocalMachine, "SYSTEM\\CurrentControlSet\\Control\\hivelist");
  if (!hiveList)
    return 0;
  auto values = hiveList->values();
  if (!values)
    return 0;
  for (const plat::registry::NamedValue &value : *values) {
    std::u16string wide;
    // The data is raw UTF-16 with the low byte first and is put together two bytes at a time; an
    // odd last byte is ignored. The text is then cut at its first terminator.
    for (size_t i = 0; i + 1 < value.data.size(); i += 2)
      wide += static_cast<char16_t>(plat::le16(value.data.data() + i));
    const std::string data = plat::text::utf16_to_utf8(wide.substr(0, wide.find(u'\0')));
    // Only user profiles are wanted: hives such as SYSTEM have no NTUSER.DAT in their path, and
    // the two service accounts have no desktop to set.
    if (data.find("NTUSER.DAT") == std::string::npos ||
        data.find("LocalService") != std::string::npos ||
        data.find("NetworkService") != std::string::npos)
      continue;
    const std::string hive = CopyProfileHivePath(data, letter);
    // The name "user" is used for one profile after another, so each hive must be unloaded before
    // the next is loaded. The first failure ends the call, and profiles already handled keep their
    // new values.
    if (hive.empty() || !LoadOrUnloadHive("user", hive.c_str(), 1))
      return 0;
    auto desktop = Key::open(Root::LocalMachine, "user\\Control Panel\\Desktop", Access::ReadWrite);
    const bool written = desktop && desktop->set_string("Wallpaper", wallpaper) &&
                         desktop->set_string("TileWallpaper", tile) &&
                         desktop->set_string("WallpaperStyle", style);
    // The unload stands first in the condition so that it also runs when the values could not be
    // written.
    if (!LoadOrUnloadHive("user", nullptr, 0) || !written)
      return 0;
  }
  return 1;
}

// With toUsb set, each listed service is made to start at boot and its earlier group and start are
// saved; with 0 they are put back. Turn back before converting the same hive again, since a second
// conversion would save the converted values as the earlier ones.
void SetUsbBootServices(const char *hiveKey, int toUsb) {
  char base[128];
  // The format pads the number to three digits: hive "sys" with control set 1 gives
  // "sys\ControlSet001\Services\".
  std::snprintf(base, sizeof base, "%s\\ControlSet%3.3u\\Services\\", hiveKey,
                GetDefaultControlSet(hiveKey));
  // The two lists are independent, and a missing list differs from a short one. Without a list the
  // built-in defaults apply; with one that ends early, the remaining services lose their group or
  // get start 4.
  std::optional<std::vector<std::string>> groups, starts;
  if (!toUsb) {
    if (auto delay = Key::open(Root::LocalMachine, std::string(base) + kDelayDriver)) {
      if (auto g = ReadString(*delay, "GroupBackup"))
        groups = Split(*g);
      if (auto s = ReadString(*delay, "StartBackup"))
        starts = Split(*s);
    }
  }
  const bool win8 = IsWindowsVersionOrLater(6, 2, 0) != 0;
  std::string groupList, startList;
  for (int k = 0; k < kUsbBootServiceCount; ++k) {
    const UsbBootService &service = kUsbBootServices[k];
    auto key = Key::open(Root::LocalMachine, std::string(base) + service.Name, Access::ReadWrite);
    uint32_t start = 0;
    if (toUsb) {
      std::string group;
      // 4 means disabled for a Windows service. It is recorded for services that are missing or
      // have no Start value.
      uint32_t before = 4;
      if (key) {
        group = ReadString(*key, "Group").value_or("");
        if (group.size() > 49)
          group.resize(49);
        before = key->get_dword("Start").value_or(4);
        if (service.UsbGroup != nullptr)
          (void)key->set_string("Group", service.UsbGroup);
        (void)key->set_dword("Start", 0);
      }
      // A piece is added even when the service does not exist. Leaving it out would shift all
      // later pieces away from their table rows.
      groupList += group + ";";
      startList += std::to_string(before) + ";";
      start = 0;
    } else {
      // A missing service is passed over on the way back, so turning back creates no service keys
      // from the table.
      if (!key)
        continue;
      std::string group;
      bool deleteGroup = false;
      if (groups) {
        group = k < static_cast<int>(groups->size()) ? (*groups)[k] : "";
        deleteGroup = group.empty();
      } else if (k == 2) {
        // Row 2 is USBSTOR, whose default is to have no group. Rows 15 and 22 below are iusb3hcs
        // and UCX01000.
        deleteGroup = true;
      } else {
        group = k == 15 || k == 22 ? "Boot Bus Extender" : "Base";
      }
      if (deleteGroup)
        (void)key->delete_value("Group");
      else
        (void)key->set_string("Group", group);
      // A piece that is not a number is read as 0 by strtoul. Without a saved list only row 15
      // starts at boot; the others get 3, start on demand.
      if (starts)
        start = k < static_cast<int>(starts->size())
                    ? static_cast<uint32_t>(std::strtoul((*starts)[k].c_str(), nullptr, 10))
                    : 4;
      else
        start = k == 15 ? 0 : 3;
      (void)key->set_dword("Start", start);
    }
    // From Windows 8 on, a StartOverride subkey can take precedence over Start, so its value "0"
    // must follow the same number. The subkey is changed where it exists and is not created.
    if (key && win8) {
      if (auto override = key->open_subkey("StartOverride", Access::ReadWrite))
        (void) override->set_dword("0", start);
    }
  }
  // This must come after the loop: the lists to write are complete only then, and on the way back
  // the old ones have already been read. The key is created in both directions, so it remains
  // after turning back, with its numbers at 0.
  if (auto delay = Key::create(Root::LocalMachine, std::string(base) + kDelayDriver)) {
    if (toUsb) {
      (void)delay->set_dword("Delay", 10);
      (void)delay->set_dword("Watch", 1);
      (void)delay->set_dword("Start", 0);
      (void)delay->set_string("GroupBackup", groupList);
      (void)delay->set_string("StartBackup", startList);
      if (g_SourceIsGpt && g_UsbBootStyleCode == 2 && GetSettings()->GetChangeToMbr() != 2)
        (void)delay->set_dword("DenyRestore", 1);
    } else {
      (void)delay->set_dword("Delay", 0);
      (void)delay->set_dword("Watch", 0);
      (void)delay->set_dword("Start", 0);
      // Removing the lists marks the copy as turned back, so that a later call does not apply
      // outdated values.
      for (const char *name : {"GroupBackup", "StartBackup", "DenyRestore"})
        (void)delay->delete_value(name);
    }
  }
  // For the partition manager, SanPolicy 4 keeps internal disks offline and 1 brings all disks
  // online. It is touched only when the user's setting asks for it, in both directions.
  if (GetSettings()->IsSetOfflineInternal()) {
    if (auto policy = Key::create(Root::LocalMachine, std::string(base) + "PartMgr\\Parameters"))
      (void)policy->set_dword("SanPolicy", toUsb ? 4 : 1);
  }
}

// Installs in the order driver file, service key, class filter lists, so the lists name the filter
// only once its service is complete. Removal ignores errors from the file and the service key; its
// result depends on the two lists.
int SetVolSieveFilter(const char *hiveKey, char letter, int install) {
  std::string system = RunningWindowsFolder() + "\\System32";
  // The path is that of the running Windows with its letter replaced, so the copy is expected to
  // have its Windows folder under the same name.
  system[0] = letter;
  const std::string driver = system + "\\drivers\\VolSieve.sys";
  char controlSet[128];
  std::snprintf(controlSet, sizeof controlSet, "%s\\ControlSet%3.3u\\", hiveKey,
                GetDefaultControlSet(hiveKey));
  const std::string serviceKey = std::string(controlSet) + "Services\\" + kFilterName;
  const std::string usbClass = std::string(controlSet) + "Control\\Class\\" + kUsbClass;
  const std::string diskClass = std::string(controlSet) + "Control\\Class\\" + kDiskClass;

  if (!install) {
    if (auto host = plat::fs::host_path(driver, plat::fs::Access::Write)) {
      std::error_code ec;
      std::filesystem::remove(*host, ec);
    }
    (void)plat::registry::delete_tree(Root::LocalMachine, serviceKey);
    // The second list is edited only if the first edit worked.
    if (!EditFilterList(usbClass, "LowerFilters", false) ||
        !EditFilterList(diskClass, "UpperFilters", false)) {
      WriteLog(4, "%s", "VolSieveドライバの除去に失敗しました。");
      plat::message("VolSieveドライバの除去に失敗しました。", "Duplora", plat::Icon::Error);
      return 0;
    }
    return 1;
  }

  std::string folder;
  GetProgramFolder(folder);
  // The parts are joined without a separator between them, so the program folder text has to end
  // with one.
  const std::string source =
      folder + (Is64BitSystem() ? "VolSieve/x64/VolSieve.sys" : "VolSieve/x86/VolSieve.sys");
  // The user may ask for another try after each failure. The tenth failure returns 0 without a
  // question, so at most nine are asked.
  for (int tries = 0;; ++tries) {
    std::error_code ec;
    auto target = plat::fs::host_path(driver, plat::fs::Access::Write);
    if (target && std::filesystem::copy_file(source, *target,
                                             std::filesystem::copy_options::overwrite_existing, ec))
      break;
    char text[1024];
    std::snprintf(text, sizeof text,
                  "「VolSieve」ドライバの組み込みに失敗しました。\nコピー元  %s\nコピー先 : %s",
                  source.c_str(), driver.c_str());
    WriteLog(4, "%s", text);
    if (tries + 1 >= kDriverCopyTries || plat::ask(text, "Duplora", plat::Buttons::RetryCancel,
                                                   plat::Icon::Error) != plat::Answer::Retry)
      return 0;
  }
  auto service = Key::create(Root::LocalMachine, serviceKey, Access::ReadWrite);
  if (!service)
    return 0;
  // Type 1 is a kernel driver, Start 0 loads it at boot and ErrorControl 1 lets the boot go on if
  // it fails. ImagePath is relative to the Windows folder, so it stays valid whatever letter the
  // copy gets. The chain stops at the first value that cannot be written.
  const bool written = service->set_dword("Type", 1) && service->set_dword("Start", 0) &&
                       service->set_dword("ErrorControl", 1) &&
                       service->set_string("ImagePath", "system32\\drivers\\VolSieve.sys",
                                           plat::registry::kRegExpandSz) &&
                       service->set_string("DisplayName", "Virtual Disk Filter") &&
                       service->set_string("Group", "System Bus Extender");
  if (!written)
    return 0;
  return EditFilterList(usbClass, "LowerFilters", true) &&
                 EditFilterList(diskClass, "UpperFilters", true)
             ? 1
             : 0;
}

char FindLetterByMbrMountedDevice(uint32_t signature, uint32_t startSector) {
  const char *path = "SYSTEM\\MountedDevices";
  if (Key::open(Root::LocalMachine, path, Access::ReadWrite))
    plat::sleep_ms(3000); // the record store settles after the flush
  auto key = Key::open(Root::LocalMachine, path);
  if (!key)
    return 0;
  // The start is widened to 64 bits before the multiplication, since 32 bits would overflow from
  // sector 8388608 (4 GiB) on. Sector 2048 gives 1048576, the form the record uses.
  const uint64_t offset = uint64_t{startSector} * 512;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    auto value = key->query_value(Format("\\DosDevices\\%c:", letter), 256);
    // A letter without a record is normal and is skipped. The length must be checked before the
    // 4-byte signature and the 8-byte offset are read.
    if (!value || value->data.size() < 12)
      continue;
    if (plat::le32(value->data.data()) == signature && plat::le64(value->data.data() + 4) == offset)
      return letter;
  }
  // Zero means that no letter is recorded for this partition. If several letters match, the first
  // in the alphabet is returned.
  return 0;
}

// Finds the letter whose record holds this partition GUID. A null partition, an unreadable key and
// a GUID without a record all give 0.
char FindLetterByGptMountedDevice(const plat::Guid *partition) {
  if (partition == nullptr)
    return 0;
  auto key = Key::open(Root::LocalMachine, "SYSTEM\\MountedDevices");
  if (!key)
    return 0;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    auto value = key->query_value(Format("\\DosDevices\\%c:", letter), 256);
    // The GUID lies in bytes 8 to 23, so a record needs at least 24 bytes before it may be
    // compared. This also passes over the 12-byte MBR records.
    if (value && value->data.size() >= 24 &&
        std::memcmp(value->data.data() + 8, partition->bytes.data(), 16) == 0)
      return letter;
  }
  return 0;
}
