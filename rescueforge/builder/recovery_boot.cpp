// The recovery-environment mode's boot side: record, settings, store lookups, registration.
#include "rescueforge/builder/recovery_boot.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/bytes.h"
#include "platform/guid.h"
#include "platform/ini.h"
#include "platform/letters.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/prompt.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "rescueforge/builder/builder_paths.h"
#include "rescueforge/builder/pipeline_utils.h"

namespace rescueforge {

namespace {

namespace reg = plat::registry;
namespace stdfs = std::filesystem;
using plat::text::iequals_windows;

// The object of the Windows boot manager in the boot configuration store; boot_manager_element
// looks up its elements below this key.
constexpr const char *kBootMgr = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}";
constexpr const char *kCaption = "Sorvane/Brevane - 回復環境の作成";
constexpr const char *kWimMountKey = "SYSTEM\\CurrentControlSet\\Services\\WIMMount";
constexpr const char *kStandardWimMount = "system32\\Drivers\\wimmount.sys";

// The length is 36 characters of GUID text and two braces. The braces are required because the
// text is used unchanged as a bcdedit identifier.
bool is_guid_text(const std::string &t) {
  return t.size() == 38 && t.front() == '{' && t.back() == '}' && plat::parse_guid(t);
}

std::string record_file() {
  const std::string folder = RecoveryFolder();
  return folder.empty() ? std::string() : folder + "\\ZelkRecovery.ini";
}

// An empty path, as record_file gives without a system drive, ends here, so the record is then
// neither read nor written.
std::optional<stdfs::path> host(const std::string &path, plat::fs::Access access) {
  if (path.empty())
    return std::nullopt;
  return BuilderHostPath(path, access);
}

// One bcdedit run: 0 when it ended with exit code 0.
bool bcdedit(const std::vector<std::string> &args, std::string *output = nullptr) {
  plat::ProcessOptions options;
  options.hidden = true;
  options.capture_output = true;
  options.merge_stderr = true;
  auto run = plat::run("bcdedit.exe", args, options);
  // Output is handed over even when the exit code is not 0; a run that could not start gives empty
  // text.
  if (output)
    *output = run ? run->output : std::string();
  return run && run->exit_code == 0;
}

// Splits at either line end character and drops empty lines, so "a\r\n\r\nb" gives "a" and "b".
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      if (!cur.empty())
        out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty())
    out.push_back(cur);
  return out;
}

// The running system's boot configuration store is loaded as the registry key BCD00000000, which
// allows reading an element without parsing bcdedit's text. A missing key or value gives nullopt.
std::optional<reg::Value> boot_manager_element(const std::string &element) {
  auto k = reg::Key::open(reg::Root::LocalMachine, std::string("BCD00000000\\Objects\\") +
                                                       kBootMgr + "\\Elements\\" + element);
  if (!k)
    return std::nullopt;
  auto v = k->query_value("Element");
  if (!v)
    return std::nullopt;
  return *v;
}

} // namespace

std::string RecoveryFolder() {
  auto drive = plat::letters::system_drive();
  if (!drive)
    return {};
  return std::string(1, *drive) + ":\\ZelkRecovery";
}

// Without a record file `record` stays as it was passed in. An identifier that is not GUID text is
// read as empty, which makes GetWinREStatus answer NotConfigured and SetWinREBootOrder create a
// new object.
void ReadRecoveryIni(RecoveryRecord &record) {
  auto file = host(record_file(), plat::fs::Access::Read);
  std::error_code ec;
  if (!file || !stdfs::is_regular_file(*file, ec))
    return;
  std::string value;
  plat::ini::get_string(*file, "Setting", "Products", "", value, 260);
  record.products = value;
  for (auto [key, field] :
       {std::pair{"LoaderGuid", &record.loaderGuid}, std::pair{"DeviceGuid", &record.deviceGuid}}) {
    plat::ini::get_string(*file, "Setting", key, "", value, 260);
    *field = is_guid_text(value) ? value : std::string();
  }
  if (plat::ini::get_int(*file, "Setting", "Permanent", 0) != 0)
    record.permanent = 1;
}

// Stops at the first key that cannot be written; keys before it keep their new values.
int WriteRecoveryIni(const RecoveryRecord &record) {
  auto file = host(record_file(), plat::fs::Access::Write);
  if (!file)
    return 0;
  for (auto [key, value] : {std::pair<const char *, std::string>{"Products", record.products},
                            {"LoaderGuid", record.loaderGuid},
                            {"DeviceGuid", record.deviceGuid},
                            {"Permanent", record.permanent ? "1" : "0"}})
    if (!plat::ini::write_string(*file, "Setting", key, value))
      return 0;
  return 1;
}

// `element` is "24000001" for the display order or "24000002" for the one-time boot sequence. Both
// a single string and a list of strings are accepted as the stored value.
int IsInBootManagerList(const std::string &identifier, const std::string &element) {
  auto v = boot_manager_element(element);
  if (!v)
    return 0;
  const std::string text = plat::text::utf16le_to_utf8(v->data);
  if (v->type == reg::kRegSz)
    return iequals_windows(text.substr(0, text.find('\0')), identifier) ? 1 : 0;
  if (v->type != reg::kRegMultiSz)
    return 0;
  // Walks the NUL-separated strings up to the empty one that ends the list. For "{a}\0{b}\0\0" it
  // compares at offsets 0 and 4 and stops at 8. Data without a final NUL ends after its last
  // string.
  size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\0', at);
    const std::string one =
        text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (one.empty())
      break;
    if (iequals_windows(one, identifier))
      return 1;
    if (end == std::string::npos)
      break;
    at = end + 1;
  }
  return 0;
}

// 0 stands for a missing or too short element as well as for a stored timeout of 0, so callers
// cannot tell these apart.
uint64_t GetBootMenuTimeout() {
  auto v = boot_manager_element("25000004");
  if (!v)
    return 0;
  if (v->data.size() >= 8)
    return plat::le64(v->data.data());
  if (v->data.size() >= 4)
    return plat::le32(v->data.data());
  return 0;
}

int GetWinREGuidFromBcdEdit(std::string &loader) {
  std::string out;
  // "/v" prints identifiers in full instead of well-known names; GetWinREGuid needs that form
  // because it uses the result as a registry key name.
  if (!bcdedit({"/enum", "{current}", "/v"}, &out))
    return 0;
  for (const auto &line : lines_of(out)) {
    if (line.find("recoverysequence") == std::string::npos || line.size() <= 16)
      continue;
    // 16 is the length of "recoverysequence"; what follows, less its leading blanks, is the
    // identifier.
    std::string id = line.substr(16);
    id.erase(0, id.find_first_not_of(" \t"));
    loader = id;
    return 1;
  }
  return 0;
}

int GetVolumeGuidByDevices(uint32_t signature, uint64_t offset, std::string &identifier) {
  if (signature == 0 || offset == 0)
    return 0;
  auto k = reg::Key::open(reg::Root::LocalMachine, "SYSTEM\\MountedDevices");
  if (!k)
    return 0;
  auto values = k->values();
  if (!values)
    return 0;
  for (const auto &v : *values) {
    // For a partition on an MBR disk the value holds exactly 12 bytes: the disk signature in the
    // first 4 and the partition's byte offset in the next 8. Values of other lengths describe
    // other kinds of volume.
    if (v.name.find("\\Volume") == std::string::npos || v.data.size() != 12)
      continue;
    if (plat::le32(v.data.data()) != signature || plat::le64(v.data.data() + 4) != offset)
      continue;
    std::string id = v.name.substr(v.name.find('{') == std::string::npos ? 0 : v.name.find('{'));
    while (!id.empty() && id.back() == '\\')
      id.pop_back();
    identifier = id;
    return 1;
  }
  return 0;
}

// Follows the current system's recovery loader to its device element and takes the partition's
// identity from fixed positions in it. `identifier` is left untouched when 0 is returned.
int GetWinREGuid(int gpt, std::string &identifier, int useMountedDevices) {
  std::string loader;
  if (!GetWinREGuidFromBcdEdit(loader))
    return 0;
  auto k = reg::Key::open(reg::Root::LocalMachine,
                          "BCD00000000\\Objects\\" + loader + "\\Elements\\11000001");
  if (!k)
    return 0;
  auto v = k->query_value("Element", 1024);
  // The highest field read is the 4-byte signature at 108, hence at least 112 bytes.
  if (!v || v->data.size() < 112)
    return 0;
  plat::Guid g;
  if (gpt) {
    // On a GPT disk the 16 bytes from 84 are the partition's GUID.
    std::copy(v->data.begin() + 84, v->data.begin() + 100, g.bytes.begin());
    identifier = plat::format_guid(g, true);
    return 1;
  }
  const uint32_t signature = plat::le32(v->data.data() + 108);
  // An MBR partition has no GUID, so one is composed: the disk signature goes into bytes 0 to 3
  // and the 8-byte partition offset from position 84 into bytes 8 to 15.
  plat::put_le32(g.bytes.data(), signature);
  std::copy(v->data.begin() + 84, v->data.begin() + 92, g.bytes.begin() + 8);
  identifier = plat::format_guid(g, true);
  if (useMountedDevices) {
    std::string recorded;
    // The composed identifier stands when the mounted devices hold no matching volume.
    if (GetVolumeGuidByDevices(signature, plat::le64(v->data.data() + 84), recorded))
      identifier = recorded;
  }
  return 1;
}

int LoadWinRESettings(const std::string &programFolder, RecoverySettings &settings) {
  const stdfs::path folder = programFolder;
  const stdfs::path ini = folder / "RescueForgeRE.ini";
  std::error_code ec;
  if (!stdfs::is_regular_file(ini, ec)) {
    plat::message("設定ファイルが見つかりません。", kCaption, plat::Icon::Error);
    return 0;
  }
  // A missing Permanent key counts as 1 and so clears onceOnly, while missing AutoStart and
  // EnableSMB keys leave their fields as the caller set them.
  if (plat::ini::get_int(ini, "Setting", "Permanent", 1) != 0)
    settings.onceOnly = 0;
  if (plat::ini::get_int(ini, "Setting", "AutoStart", 1) == 0)
    settings.autoStart = 0;
  if (plat::ini::get_int(ini, "Setting", "EnableSMB", 0) != 0)
    settings.enableSmb = 1;
  std::string shl;
  plat::ini::get_string(ini, "Setting", "AlternativeShl", settings.alternativeShl, shl, 260);
  settings.alternativeShl = shl;
  const stdfs::path list = folder / "WinREDrivers.ini";
  // The driver list is optional; the settings read so far are enough for success.
  if (!stdfs::is_regular_file(list, ec))
    return 1;
  // A UTF-16 text file, one driver path a line; a blank line or the end ends the list.
  std::ifstream in(list, std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), {});
  std::string text;
  // The byte order mark is skipped, otherwise it would become part of the first path. A file
  // without one is still read as little-endian UTF-16.
  if (raw.size() >= 2 && static_cast<uint8_t>(raw[0]) == 0xFF &&
      static_cast<uint8_t>(raw[1]) == 0xFE)
    text = plat::text::utf16le_to_utf8(
        std::span(reinterpret_cast<const uint8_t *>(raw.data()) + 2, raw.size() - 2));
  else
    text = plat::text::utf16le_to_utf8(
        std::span(reinterpret_cast<const uint8_t *>(raw.data()), raw.size()));
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
      line.pop_back();
    if (line.empty())
      break;
    // A path that no longer exists is left out without a message.
    if (IsPathPresent(line))
      settings.drivers.push_back(line);
  }
  return 1;
}

// Needs a complete record and both boot files before it asks the boot manager. A permanent record
// is looked up in the display order, another in the boot sequence. Since Windows uses up the boot
// sequence at the next start, OwnNextBoot then turns into OwnCreated.
int GetWinREStatus(const RecoveryRecord &record, const std::string &productName) {
  if (record.products.empty() || record.loaderGuid.empty() || record.deviceGuid.empty())
    return NotConfigured;
  const std::string folder = RecoveryFolder();
  if (folder.empty() || !IsPathPresent(folder + "\\boot.wim") ||
      !IsPathPresent(folder + "\\boot.sdi"))
    return NotConfigured;
  const bool own = iequals_windows(record.products, productName);
  const bool listed =
      IsInBootManagerList(record.loaderGuid, record.permanent ? "24000001" : "24000002");
  if (own)
    return listed ? (record.permanent ? OwnMultiBoot : OwnNextBoot) : OwnCreated;
  return listed ? (record.permanent ? OtherMultiBoot : OtherNextBoot) : OtherCreated;
}

// Creates or reuses the device and loader objects, writes their settings, then lists the loader.
// `products` and `permanent` change only after every step succeeded; storing the record is left to
// the caller.
int SetWinREBootOrder(int onceOnly, RecoveryRecord &record, const std::string &productName,
                      char letter) {
  // Holds only objects whose creation succeeded in this run. Objects that existed before are not
  // deleted on failure, but keep any settings already rewritten.
  std::vector<std::string> created;
  auto undo = [&] {
    // Objects made by this run are taken out again, so no failed registration leaves any.
    for (const auto &id : created) {
      bcdedit({"/delete", id, "/cleanup"});
      if (id == record.deviceGuid)
        record.deviceGuid.clear();
      if (id == record.loaderGuid)
        record.loaderGuid.clear();
    }
    return 0;
  };
  auto make = [&](std::string &id, const std::vector<std::string> &how) {
    if (!id.empty()) {
      std::vector<std::string> args = {"/create", id};
      args.insert(args.end(), how.begin(), how.end());
      bcdedit(args); // a failure: the object is there already, its settings are rewritten
      return true;
    }
    auto g = plat::new_guid();
    if (!g)
      return false;
    id = plat::format_guid(*g, true);
    std::vector<std::string> args = {"/create", id};
    args.insert(args.end(), how.begin(), how.end());
    if (bcdedit(args))
      created.push_back(id);
    return true;
  };
  if (!make(record.deviceGuid, {"/d", "Zelk Recovery Device", "/device"}) ||
      !make(record.loaderGuid, {"/d", productName, "/application", "osloader"}))
    return undo();
  const std::string L = record.loaderGuid, D = record.deviceGuid;
  const std::string drive = std::string(1, letter) + ":";
  // For the letter C and the device object {d} this is "ramdisk=[C:]\ZelkRecovery\boot.wim,{d}".
  // The device object after the comma supplies the boot.sdi set in steps 1 and 2.
  const std::string ramdisk = "ramdisk=[" + drive + "]\\ZelkRecovery\\boot.wim," + D;
  auto machine = plat::current_machine();
  // The loader file must match the firmware; when the machine cannot be determined, the BIOS one
  // is used.
  const bool uefi = machine && (*machine)->firmware == plat::Firmware::Uefi;
  // `n` is the step number shown in the error message; device and osdevice share 6 because both
  // take the same RAM disk.
  const struct {
    int n;
    std::vector<std::string> args;
  } settings[] = {
      {1, {"/set", D, "ramdisksdidevice", "partition=" + drive}},
      {2, {"/set", D, "ramdisksdipath", "\\ZelkRecovery\\boot.sdi"}},
      {3, {"/set", L, "systemroot", "\\Windows"}},
      {4, {"/set", L, "detecthal", "Yes"}},
      {5, {"/set", L, "winpe", "Yes"}},
      {6, {"/set", L, "device", ramdisk}},
      {6, {"/set", L, "osdevice", ramdisk}},
      {7,
       {"/set", L, "path",
        uefi ? "\\Windows\\System32\\winload.efi" : "\\Windows\\System32\\winload.exe"}},
  };
  for (const auto &s : settings) {
    if (!bcdedit(s.args)) {
      plat::message("ブート設定の編集でエラーが発生しました。(" + std::to_string(s.n) +
                        ")\n回復環境の作成を中止します。",
                    kCaption, plat::Icon::None);
      return undo();
    }
  }
  if (onceOnly) {
    // The boot sequence applies to the next start only, so the entry goes first. A permanent entry
    // goes last in the menu, and only if it is not listed yet, which keeps its position when
    // registration is repeated.
    if (!bcdedit({"/bootsequence", L, "/addfirst"}))
      return undo();
  } else if (!IsInBootManagerList(L, "24000001")) {
    if (!bcdedit({"/displayorder", L, "/addlast"}))
      return undo();
  }
  record.products = productName;
  record.permanent = onceOnly ? 0 : 1;
  return 1;
}

namespace {

// Takes a loader out of the boot sequence and the display order and deletes it.
void remove_loader(const std::string &loader) {
  // A registration adds the loader to just one of these lists, so a removal may find nothing. The
  // results are therefore ignored.
  bcdedit({"/bootsequence", loader, "/remove"});
  bcdedit({"/displayorder", loader, "/remove"});
  bcdedit({"/delete", loader, "/cleanup"});
}

} // namespace

// `before` must be a copy of the record taken ahead of SetWinREBootOrder. An identifier empty
// there but filled in `record` marks an object that is new and is deleted; older objects stay.
void RemoveNewWinREBootEntries(const RecoveryRecord &before, RecoveryRecord &record) {
  if (!record.loaderGuid.empty() && before.loaderGuid.empty())
    remove_loader(record.loaderGuid);
  if (!record.deviceGuid.empty() && before.deviceGuid.empty())
    bcdedit({"/delete", record.deviceGuid, "/cleanup"});
  record = before;
}

int CleanupWinRE(const RecoveryRecord &record) {
  if (!record.deviceGuid.empty())
    bcdedit({"/delete", record.deviceGuid, "/cleanup"});
  if (!record.loaderGuid.empty())
    remove_loader(record.loaderGuid);
  const std::string folder = RecoveryFolder();
  // The folder also holds ZelkRecovery.ini, so the stored record goes with the images. The return
  // value is 0 whatever the single steps did.
  if (!folder.empty() && IsPathPresent(folder))
    ShellFileOperation(kShellDelete, folder, "");
  return 0;
}

// Points the WIMMount service at the standard driver when its registered file is missing. A value
// comes back only if the registry was changed, and the caller passes it to RestoreWIMMount;
// nullopt covers both nothing to change and failure.
std::optional<SavedImagePath> SetWIMMount() {
  auto k = reg::Key::open(reg::Root::LocalMachine, kWimMountKey, reg::Access::ReadWrite);
  if (!k)
    return std::nullopt;
  auto v = k->query_value("ImagePath", 520);
  if (!v)
    return std::nullopt;
  std::string text = plat::text::utf16le_to_utf8(v->data);
  text = text.substr(0, text.find('\0'));
  if (iequals_windows(text, kStandardWimMount))
    return std::nullopt;
  // A path relative to the Windows folder, as the service table keeps it.
  std::string full = text;
  // A drive letter marks a full path; otherwise "system32\x.sys" becomes, for example,
  // "C:\Windows\system32\x.sys" for the check. An empty path skips this and is replaced like a
  // missing file.
  if (!text.empty() && !(text.size() > 1 && text[1] == ':')) {
    auto windows = plat::letters::windows_folder();
    full = windows ? *windows + "\\" + text : text;
  }
  if (!text.empty() && IsPathPresent(full))
    return std::nullopt;
  // Type and raw bytes are kept before the write, so restoring needs no text conversion.
  SavedImagePath saved{v->type, v->data};
  // The terminating NUL is added explicitly because registry strings are stored with it.
  const auto standard = plat::text::utf8_to_utf16le(std::string(kStandardWimMount) + '\0');
  if (!k->set_value("ImagePath", v->type, standard))
    return std::nullopt;
  return saved;
}

int RestoreWIMMount(const SavedImagePath &saved) {
  auto k = reg::Key::open(reg::Root::LocalMachine, kWimMountKey, reg::Access::ReadWrite);
  if (!k)
    return 0;
  return k->set_value("ImagePath", saved.type, saved.data) ? 1 : 0;
}

} // namespace rescueforge
