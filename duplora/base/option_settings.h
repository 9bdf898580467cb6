// The main program's options from the registry, the build switches, and folder helpers.
//
// The options are read once at start-up from HKLM "SOFTWARE\Pellucor\Duplora" into the one
// COptionSettings object of the process (GetSettings) and never change while the program
// runs. The Windows PE build reads only "CustomSet", "DebugMsg", "StopLog" and "LogLevel";
// every other option keeps its default there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/fs.h"

// The registry key of the program's options, below HKEY_LOCAL_MACHINE.
inline constexpr const char *kDuploraKey = "SOFTWARE\\Pellucor\\Duplora";

// Which build this program is: nonzero in the Windows PE build (the delivered one, which runs
// from boot media), 0 in the Windows build. Constant for a program: the library holds a
// default of 1 that the Windows build's program replaces with its own definition.
extern const int g_IsWindowsPE;

// Set from the options by CDuploraApp::ApplySettings in the Windows build; the Windows PE build
// keeps the initial values.
extern uint32_t g_GuidClear;     // 0
extern uint32_t g_NoCheckDetail; // 0
extern uint32_t g_EwfTempSizeMB; // 4096

class COptionSettings {
public:
  // Defaults: every option 0, no settings-file path, DpiFactor from the screen.
  COptionSettings();

  // Reads the registry for this program's build (g_IsWindowsPE).
  void Load();
  // The same for the given build; tests use it to check both builds' reading.
  void LoadForBuild(bool windowsPE);

  // Every option word 0, DpiFactor 1, or 2 when the screen's vertical dots per inch are at
  // least 192.
  void SetDefaults(uint32_t screenDpiY);

  // One value under HKLM\subKey. TRUE only when the value exists with type REG_DWORD (or
  // REG_SZ, within 520 bytes for strings); `out` is written only then.
  static int ReadRegDword(const char *subKey, const char *valueName, uint32_t *out);
  static int ReadRegString(const char *subKey, const char *valueName, std::string &out);

  int IsEwfProtection() const { return static_cast<int>(EwfProtection); }
  int IsSaveSettingsFile() const { return static_cast<int>(SaveSettingsFile); }
  int GetGuidClear() const { return static_cast<int>(dwGuidClear); }
  int IsSetOfflineInternal() const { return static_cast<int>(SetOfflineInternal); }
  int IsNoCheckDetail() const { return static_cast<int>(NoCheckDetail); }
  int IsSetFirmwareEnv() const { return static_cast<int>(SetFirmwareEnv); }
  int IsCloneMode() const { return static_cast<int>(EnableClone); }
  int GetCustomSet() const { return static_cast<int>(CustomSet); }
  int IsCheckPartitionLogic() const { return static_cast<int>(CheckPartitionLogic); }
  int IsDebugMessage() const { return static_cast<int>(DebugMsg); }
  int GetChangeToMbr() const { return static_cast<int>(ChangeToMbr); }
  int GetDisableDiskpartExpand() const { return static_cast<int>(DisableDiskpartExpand); }
  // Always TRUE.
  int GetSettingsFilePath(std::string &out) const {
    out = SettingsFilePath;
    return 1;
  }
  int GetEwfTempSize(uint32_t *out) const {
    if (out)
      *out = Ewftempsize;
    return 1;
  }
  // Stores the value when it is below 3, else 0.
  void SetChangeToMbr(unsigned value) { ChangeToMbr = value < 3 ? value : 0; }

  // Build switches.
  static int IsWindowsPE() { return g_IsWindowsPE != 0 ? 1 : 0; }
  // FAT32 partitions of a fitted layout are capped in size (both builds).
  static int IsFat32SizeLimited() { return 1; }
  // No temporary-file check, mounted-device rewrite or shutdown choice (neither build).
  static int SkipSystemFixups() { return 0; }

  uint32_t EwfProtection = 0;
  uint32_t SaveSettingsFile = 0;
  uint32_t dwGuidClear = 0;
  uint32_t SetOfflineInternal = 0;
  uint32_t NoCheckDetail = 0;
  uint32_t SetFirmwareEnv = 0;
  uint32_t EnableClone = 0;
  uint32_t CustomSet = 0;
  uint32_t CheckPartitionLogic = 0;
  uint32_t DebugMsg = 0;
  uint32_t EnableEwfHD = 0;
  std::string SettingsFilePath;
  uint32_t Ewftempsize = 0; // 4096 from the first step of Load
  uint32_t ChangeToMbr = 0;
  uint32_t DpiFactor = 1;
  uint32_t DisableDiskpartExpand = 0;
};

// The process-wide options object, constructed on first use; never null.
COptionSettings *GetSettings();

// EnableEwfHD of the process-wide object.
int IsEwfHardDiskMode();

// Copies three options into g_GuidClear, g_NoCheckDetail and g_EwfTempSizeMB (Windows build
// start-up step).
void ApplySettings();

// The screen's vertical dots per inch, as the user interface reports it. The UI layer installs
// its query before the options are first used; without one the screen counts as 96.
using ScreenDpiQuery = uint32_t (*)();
void SetScreenDpiQuery(ScreenDpiQuery query);
// The installed query's answer, 96 without a query or for an answer of 0.
uint32_t GetScreenDpiY();

// Creates a folder and its missing parents. The path is a Windows path on a lettered volume
// ("C:\a\b") or a host path ("/var/log/x"). Trailing separators are ignored; a path without a
// separator fails. TRUE when the folder exists afterwards.
int CreateDirectoryTree(const std::string &path);

// The host path of a program path: a Windows path with a drive letter goes through the
// machine's letters (plat::fs), a host path stays as it is. nullopt when the letter has no
// volume or the volume cannot be reached. A caller that changes what the path names asks for
// Access::Write; the volume is otherwise mounted read-only.
std::optional<std::filesystem::path>
ResolveProgramPath(const std::string &path, plat::fs::Access access = plat::fs::Access::Read);
