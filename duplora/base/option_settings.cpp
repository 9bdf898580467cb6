// The main program's options from the registry, the build switches, and folder helpers.
#include "duplora/base/option_settings.h"

#include <atomic>
#include <cstring>
#include <system_error>

#include "duplora/base/log.h"
#include "duplora/base/log_place.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"

// Reads the program's option values from the registry into one process-wide object and supplies
// the path and folder helpers that the log also uses. Both registry readers go through QueryValue,
// which turns a missing key or value into an empty optional, so an absent option leaves its member
// alone. LoadForBuild also starts the log, so later options can write to it. GetSettings only
// constructs the object; Load has to run before ApplySettings copies options into the globals
// below. The folder helpers resolve program paths to host paths through ResolveProgramPath before
// touching the file system.
uint32_t g_GuidClear = 0;
uint32_t g_NoCheckDetail = 0;
uint32_t g_EwfTempSizeMB = 4096;

namespace {

constexpr size_t kRegStringBytes = 520; // 259 characters and the terminator
constexpr uint32_t kOptionSaveSettingsFile = 0x4;
constexpr uint32_t kOptionEwfProtection = 0x1;

std::atomic<ScreenDpiQuery> g_ScreenDpiQuery{nullptr};

std::optional<plat::registry::Value> QueryValue(const char *subKey, const char *valueName,
                                                size_t capacity) {
  if (subKey == nullptr || valueName == nullptr)
    return std::nullopt;
  auto key = plat::registry::Key::open(plat::registry::Root::LocalMachine, subKey);
  if (!key)
    return std::nullopt;
  auto value = key->query_value(valueName, capacity);
  if (!value)
    return std::nullopt;
  return std::move(value).value();
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

std::string StripTrailingSeparators(std::string path) {
  while (!path.empty() && IsSeparator(path.back()))
    path.pop_back();
  return path;
}

bool FolderExists(const std::string &path) {
  auto host = ResolveProgramPath(path);
  std::error_code ec;
  return host && std::filesystem::is_directory(*host, ec);
}

// Also true for a folder that is already there: create_directory then reports no error, and the
// is_directory test rejects a plain file of that name.
bool MakeOneFolder(const std::string &path) {
  auto host = ResolveProgramPath(path, plat::fs::Access::Write);
  if (!host)
    return false;
  std::error_code ec;
  std::filesystem::create_directory(*host, ec);
  return !ec && std::filesystem::is_directory(*host, ec);
}

// The program's folder followed by the settings file's name.
std::string DefaultSettingsFilePath() {
  std::string folder = plat::bin_dir().string();
  bool host = !folder.empty() && folder[0] == '/';
  return folder + (host ? "/" : "\\") + "DuploraCfg.qvf";
}

} // namespace

COptionSettings::COptionSettings() { SetDefaults(GetScreenDpiY()); }

void COptionSettings::SetDefaults(uint32_t screenDpiY) {
  EwfProtection = SaveSettingsFile = dwGuidClear = SetOfflineInternal = NoCheckDetail = 0;
  SetFirmwareEnv = EnableClone = CustomSet = CheckPartitionLogic = DebugMsg = EnableEwfHD = 0;
  Ewftempsize = ChangeToMbr = DisableDiskpartExpand = 0;
  DpiFactor = 1;
  // The division is in floating point, so 191 dpi gives about 1.99 and keeps factor 1, while 192
  // gives exactly 2.0 and factor 2.
  if (screenDpiY / 96.0 >= 2.0)
    DpiFactor = 2;
}

void COptionSettings::Load() { LoadForBuild(g_IsWindowsPE != 0); }

void COptionSettings::LoadForBuild(bool windowsPE) {
  // Shared by all the reads below. A failed read leaves the previous option's number in it, so it
  // may be used only after ReadRegDword has answered 1.
  uint32_t value = 0;
  Ewftempsize = 4096;
  if (ReadRegDword(kDuploraKey, "CustomSet", &value))
    CustomSet = value;
  DebugMsg = 0;
  if (ReadRegDword(kDuploraKey, "DebugMsg", &value) && value != 0)
    DebugMsg = 1;
  bool logOn = !(ReadRegDword(kDuploraKey, "StopLog", &value) && value != 0);
  InitLog(logOn ? 1 : 0);
  // Must follow InitLog, which resets the threshold to 1 and would discard the registry's level.
  if (ReadRegDword(kDuploraKey, "LogLevel", &value))
    g_LogLevel = static_cast<int>(value);
  // The folder that holds the log folder.
  std::string logFolder = StripTrailingSeparators(g_LogFolder);
  size_t cut = logFolder.find_last_of("\\/");
  if (cut != std::string::npos) {
    std::string parent = logFolder.substr(0, cut);
    // While the log holds its lines the copy's disks are not known: the folder is made then.
    if (!LogLinesHeld() && !FolderExists(parent))
      CreateDirectoryTree(parent);
  }
  if (windowsPE)
    return;

  if (ReadRegDword(kDuploraKey, "OptionSet", &value)) {
    if (value & kOptionEwfProtection)
      EwfProtection = 1;
    if (value & kOptionSaveSettingsFile) {
      // Keeps the whole OptionSet word, not 1: a word of 5 sets EwfProtection to 1 and
      // SaveSettingsFile to 5, so test the latter for nonzero.
      SaveSettingsFile = value;
      std::string path = DefaultSettingsFilePath();
      std::string output;
      if (ReadRegString(kDuploraKey, "OutputPath", output))
        path = output;
      SettingsFilePath = path;
    }
  }
  // Both bounds are accepted; a value such as 1023 or 102401 is ignored and the 4096 set at the
  // top stays.
  if (ReadRegDword(kDuploraKey, "Ewftempsize", &value) && value >= 1024 && value <= 102400)
    Ewftempsize = value;
  if (ReadRegDword(kDuploraKey, "ChangeToMbr", &value))
    ChangeToMbr = value;
  if (ReadRegDword(kDuploraKey, "NoCheckDetail", &value))
    NoCheckDetail = value;
  if (ReadRegDword(kDuploraKey, "dwGuidClear", &value))
    dwGuidClear = value;
  if (ReadRegDword(kDuploraKey, "SetOfflineInternal", &value))
    SetOfflineInternal = value;
  if (ReadRegDword(kDuploraKey, "SetFirmwareEnv", &value))
    SetFirmwareEnv = value;
  if (ReadRegDword(kDuploraKey, "EnableClone", &value))
    EnableClone = value;
  if (ReadRegDword(kDuploraKey, "CheckPartitionLogic", &value))
    CheckPartitionLogic = value;
  if (ReadRegDword(kDuploraKey, "EnableEwfHD", &value)) {
    EnableEwfHD = value;
    if (value != 0)
      WriteLog(1, "オプション：ハードディスクモードに変更(VolGuard)");
  }
  if (ReadRegDword(kDuploraKey, "DisableDiskpartExpand", &value))
    DisableDiskpartExpand = value;
}

int COptionSettings::ReadRegDword(const char *subKey, const char *valueName, uint32_t *out) {
  auto value = QueryValue(subKey, valueName, sizeof(uint32_t));
  if (!value || value->type != plat::registry::kRegDword)
    return 0;
  uint32_t word = 0;
  // Copies no more than four bytes into a zeroed word, so shorter data can't cause a read past its
  // end.
  std::memcpy(&word, value->data.data(), std::min(value->data.size(), sizeof word));
  if (out)
    *out = word;
  return 1;
}

int COptionSettings::ReadRegString(const char *subKey, const char *valueName, std::string &out) {
  auto value = QueryValue(subKey, valueName, kRegStringBytes);
  if (!value || value->type != plat::registry::kRegSz)
    return 0;
  std::u16string units = plat::text::from_utf16le_bytes(value->data);
  // Cuts at the first zero unit, so a stored terminator and whatever follows it stay out of the
  // result; text without a terminator is kept whole.
  if (size_t nul = units.find(u'\0'); nul != std::u16string::npos)
    units.resize(nul);
  out = plat::text::utf16_to_utf8(units);
  return 1;
}

COptionSettings *GetSettings() {
  // The constructor asks for the screen's dpi once, here on first use; a query installed later
  // doesn't change DpiFactor.
  static COptionSettings settings;
  return &settings;
}

int IsEwfHardDiskMode() { return static_cast<int>(GetSettings()->EnableEwfHD); }

void ApplySettings() {
  COptionSettings *settings = GetSettings();
  g_GuidClear = static_cast<uint32_t>(settings->GetGuidClear());
  g_NoCheckDetail = static_cast<uint32_t>(settings->IsNoCheckDetail());
  uint32_t size = 4096;
  // Replaces the 4096 above with the member's value, which is 0 until Load has run.
  settings->GetEwfTempSize(&size);
  g_EwfTempSizeMB = size;
}

void SetScreenDpiQuery(ScreenDpiQuery query) { g_ScreenDpiQuery.store(query); }

uint32_t GetScreenDpiY() {
  ScreenDpiQuery query = g_ScreenDpiQuery.load();
  uint32_t dpi = query ? query() : 96;
  return dpi != 0 ? dpi : 96;
}

int CreateDirectoryTree(const std::string &path) {
  std::string folder = StripTrailingSeparators(path);
  size_t cut = folder.find_last_of("\\/");
  if (cut == std::string::npos)
    return 0;
  // The second test looks with read access, so an existing folder counts as success even where
  // write access was refused.
  if (MakeOneFolder(folder) || FolderExists(folder))
    return 1;
  std::string parent = StripTrailingSeparators(folder.substr(0, cut));
  // If the parent exists, the failure had another cause and a retry is pointless. Otherwise the
  // parents are made first: for "C:\a\b" with "C:\a" missing, the recursive call makes "C:\a",
  // then the last line makes "b". The recursion ends at an empty parent or at one without a
  // separator, such as "C:".
  if (parent.empty() || FolderExists(parent) || !CreateDirectoryTree(parent))
    return 0;
  return MakeOneFolder(folder) ? 1 : 0;
}

std::optional<std::filesystem::path> ResolveProgramPath(const std::string &path,
                                                        plat::fs::Access access) {
  bool lettered = path.size() >= 2 && path[1] == ':' &&
                  ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  // Paths beginning with "\\?\", such as volume GUID paths, go through the machine's volumes too;
  // anything else is returned unchanged, without a check that it exists.
  if (!lettered && path.rfind("\\\\?\\", 0) != 0)
    return std::filesystem::path(path);
  auto host = plat::fs::host_path(path, access);
  if (!host)
    return std::nullopt;
  return std::move(host).value();
}
