// CDriverSetup: the working object of one driver installer run. It places the driver files,
// registers the drivers as boot-start services and class upper filters, registers the disk
// health service, and removes them again; plus the use-switch counting that decides removals.
//
// Every install, refresh and removal operation first sets the failed-step code to 0 and, when
// it fails, leaves there the number of the step that failed; it exists for diagnosis only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/registry.h"

// The volume class key, whose "UpperFilters" lists the volume filters (the disk class key is
// plat::device::kDiskClassKey).
inline constexpr std::string_view kVolumeClassKey =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{71A27CDD-812A-11D0-BEC7-08002BE2092F}";
inline constexpr std::string_view kUpperFiltersValue = "UpperFilters";
// Where Windows keeps the file moves it carries out at the next restart.
inline constexpr std::string_view kSessionManagerKey =
    "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
inline constexpr std::string_view kPendingRenamesValue = "PendingFileRenameOperations";
inline constexpr std::string_view kRunKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kMakerKey = "Software\\Pellucor";

inline constexpr std::string_view kHealthViewServiceName = "HealthView Service";
inline constexpr std::string_view kHealthViewProgram = "HealthViewService.exe";
inline constexpr std::string_view kDriverGroup = "System Bus Extender";

enum class DeviceClass { None, Disk, Volume, CdRom };
enum class FilterPlace {
  FirstAfterMachDrv, // first; second when the first entry is "MachDrv"
  First,
  Last,
  Behind, // directly behind the entry `anchor`; without it last, or first (anchorMissingFirst)
};

// A boot-start filter driver the installer handles: its service, file and class list entry,
// and the failed-step codes in which the operations on the drivers differ.
struct FilterDriver {
  std::string_view service;
  std::string_view displayName;
  std::string_view file;
  DeviceClass deviceClass = DeviceClass::Disk; // None: no class list
  std::string_view listValue = kUpperFiltersValue;
  FilterPlace place = FilterPlace::First;
  std::string_view anchor = {};
  bool anchorMissingFirst = false;
  uint32_t startType = 0; // boot
  std::string_view group = kDriverGroup;
  bool alwaysPlaceFile = false;    // the first installation places the file whatever its time
  bool controlCharsSplit = false;  // control characters of the read list become separators
  bool missingListAllowed = false; // a missing list value reads as an empty list
  int32_t changeOtherCode = 7;     // config change failed for another reason (0: no code)
  int32_t classKeyCode = 8;        // class key not opened; the list not read is the next code
  int32_t listWriteCode = 10;      // the list not written
  uint32_t removalOffer = 1008;    // bytes offered when a removal reads the list
  int32_t removalKeyCode = 3;      // class key not opened on removal; read +1, write +2
  bool removalMarkedCode3 = false; // a removal finding the service marked for deletion: code 3
  bool deleteEmptyList = false;    // a removal leaving under 5 bytes deletes the value
};

extern const FilterDriver kVolGuard;
extern const FilterDriver kRawGate;
extern const FilterDriver kShadowBlk;
extern const FilterDriver kZelkShadowVol;
// Drivers of routines that no command of the program invokes.
extern const FilterDriver kZelkLog;
extern const FilterDriver kDiffLedger;
extern const FilterDriver kPlugWait;
extern const FilterDriver kPfc;

// The CD-ROM class key, whose "LowerFilters" lists the optical filters.
inline constexpr std::string_view kCdRomClassKey =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E965-E325-11CE-BFC1-08002BE10318}";
inline constexpr std::string_view kBootRecoveryServiceName = "ZelkBootRecovery Service";

// The class key opened for reading and setting values (kInvalidParameter for None).
plat::Result<plat::registry::Key> OpenClassKey(DeviceClass deviceClass);
// A class's filter list as raw units; fails when the value is missing or longer than
// `capacity` bytes.
plat::Result<std::u16string> ReadFilterList(const plat::registry::Key &key, std::string_view value,
                                            size_t capacity);
inline plat::Result<std::u16string> ReadUpperFilters(const plat::registry::Key &key,
                                                     size_t capacity) {
  return ReadFilterList(key, kUpperFiltersValue, capacity);
}
// Writes the list as REG_MULTI_SZ.
plat::Status WriteFilterList(plat::registry::Key &key, std::string_view value,
                             std::u16string_view list);
inline plat::Status WriteUpperFilters(plat::registry::Key &key, std::u16string_view list) {
  return WriteFilterList(key, kUpperFiltersValue, list);
}

// Outcome of PlaceDriverFile.
enum class PlaceResult { Placed, BackupFailed, RestartReplaceFailed };

// The driver file `name` as delivered beside the installer.
std::string DriverSourcePath(std::string_view name);
// The installed file: the Windows folder, a backslash only when that folder's text is longer
// than a bare drive root, then "system32\drivers\" and the name.
std::string InstalledDriverPath(std::string_view windowsFolder, std::string_view name);
// The same under this machine's Windows folder; empty when the machine has none.
std::string InstalledDriverPath(std::string_view name);
// The image path a driver service is registered with.
std::string DriverImagePath(std::string_view name);

// Copies the source over the installed file; when that fails (an installed driver's file in
// use), copies it to "%s.bak" beside the source and has it moved onto the installed file at the
// next restart. The copy keeps the source's modification time, as Windows' file copy does.
PlaceResult PlaceDriverFile(const std::string &source, const std::string &installed);

// MoveFileEx with replace-existing and delay-until-reboot: appends the pair to the Session
// Manager's PendingFileRenameOperations ("\??\" before each path, "!" before the target).
plat::Status ScheduleReplaceAtRestart(std::string_view from, std::string_view to);

// Last modification of a file in whole seconds since 1970; 0 when it does not exist.
int64_t FileModifiedSeconds(const std::string &path);
// TRUE when the source's modification time is later than the installed file's.
bool IsNewerFile(const std::string &source, const std::string &installed);

// Use switches: true when two or more product keys under the maker's key hold the switch with
// value 1, or when the maker's key cannot be opened.
bool IsStillInUse(std::string_view switchName);
// True when a product key other than `productKey` holds the switch with value 1, or when the
// maker's key cannot be opened.
bool IsUsedByOtherProduct(std::string_view switchName, std::string_view productKey);

class CDriverSetup {
public:
  int32_t FailedStep() const { return m_FailedStep; }

  // Refreshes of registered drivers: touch only the driver file.
  bool RefreshVolGuard();
  bool RefreshRawGate() { return RefreshByTime(kRawGate); }
  bool RefreshShadowBlk() { return RefreshByTime(kShadowBlk); }
  bool RefreshZelkShadowVol() { return RefreshByTime(kZelkShadowVol); }

  // Entry tests of the class lists.
  bool IsVolGuardInVolumeClass();
  bool IsVolGuardInDiskClass();
  bool IsRawGateInDiskClass();
  bool IsShadowBlkInDiskClass();
  bool IsZelkShadowVolInVolumeClass();
  // The unit position of the entry "PartMgr" in the disk class list; 0 when it is absent or
  // the list cannot be read.
  size_t FindPartMgrEntry();

  // First installations.
  bool InstallVolGuard() { return InstallFilter(kVolGuard); }
  bool InstallRawGate() { return InstallFilter(kRawGate); }
  bool InstallShadowBlk() { return InstallFilter(kShadowBlk); }
  bool InstallZelkShadowVol() { return InstallFilter(kZelkShadowVol); }
  bool InstallHealthViewService();

  // Moving an older VolGuard from the volume class to the disk class (no failed-step codes).
  bool RemoveVolGuardFromVolumeClass();
  bool MoveVolGuardToDiskClass();

  // Removals.
  bool UninstallVolGuard() { return UninstallFilter(kVolGuard); }
  bool UninstallRawGate() { return UninstallFilter(kRawGate); }
  bool UninstallShadowBlk() { return UninstallFilter(kShadowBlk); }
  bool UninstallZelkShadowVol() { return UninstallFilter(kZelkShadowVol); }
  bool UninstallHealthViewService();

  // Routines that no command of the program invokes. The log filter is appended to the disk
  // class list with its REG_DWORD "LogSectors"; the differential recorder goes behind ShadowBlk
  // (first without it); the USB start-delay driver has no class list and REG_DWORDs "delay"
  // and "Watch"; the optical filter goes into the CD-ROM class's LowerFilters, manual start,
  // with "DiscMap.ocx" copied beside the system's programs. A failed value write is code 11.
  bool IsZelkLogInDiskClass();
  bool IsDiffLedgerInDiskClass();
  bool InstallZelkLog(uint32_t logSectors);
  bool InstallDiffLedger() { return InstallFilter(kDiffLedger); }
  bool InstallPlugWait(uint32_t delay, uint32_t watch);
  bool InstallPfc();
  bool UninstallZelkLog() { return UninstallFilter(kZelkLog); }
  bool UninstallDiffLedger() { return UninstallFilter(kDiffLedger); }
  bool UninstallPlugWait() { return UninstallFilter(kPlugWait); }
  bool UninstallPfc() { return UninstallFilter(kPfc); }
  // Start values of the Cdrom, redbook and pfc services (a service without a key is skipped).
  bool SetCdromStartValues(uint32_t cdrom, uint32_t redbook, uint32_t pfc);
  // The boot-recovery service: own process, interactive, automatic start, `program` in the
  // installer's folder. An existing registration counts as success and stays unchanged.
  bool InstallBootRecoveryService(std::string_view program);
  bool UninstallBootRecoveryService();

private:
  // Writes REG_DWORD values under the driver's service key.
  bool SetServiceValues(std::string_view service,
                        std::initializer_list<std::pair<const char *, uint32_t>> values);
  bool InstallFilter(const FilterDriver &driver);
  bool RefreshByTime(const FilterDriver &driver);
  bool UninstallFilter(const FilterDriver &driver);
  bool Place(const FilterDriver &driver, int32_t backupCode, int32_t restartCode);
  bool Fail(int32_t code) {
    m_FailedStep = code;
    return false;
  }

  int32_t m_FailedStep = 0;
};
