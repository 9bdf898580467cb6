// The system's version record as the installer's questions read it.
//
// This machine describes its Windows in machine.json ("windows_version", "service_pack"); the
// rest of the record comes from where Windows itself keeps it in the registry: the product type
// from HKLM "SYSTEM\CurrentControlSet\Control\ProductOptions" `ProductType` ("WinNT" a
// workstation, "LanmanNT" a domain controller, "ServerNT" a server; missing: a workstation), and
// on the Windows 95 family the service-pack text from HKLM
// "SOFTWARE\Microsoft\Windows\CurrentVersion" `SubVersionNumber` (" A " on the second edition
// of Windows 98).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

inline constexpr uint32_t kPlatformWindows95 = 1;
inline constexpr uint32_t kPlatformWindowsNt = 2;
inline constexpr uint8_t kProductWorkstation = 1;
inline constexpr uint8_t kProductDomainController = 2;
inline constexpr uint8_t kProductServer = 3;

struct OsVersionRecord {
  uint32_t platformId = kPlatformWindowsNt;
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
  std::string servicePackText;
  uint8_t productType = kProductWorkstation;
};

// The record of this machine; nullopt when the machine cannot be read. Versions 4.10 and 4.90
// are the Windows 95 family, every other version the NT family (4.0 is taken as NT 4.0: neither
// question tells it from Windows 95).
std::optional<OsVersionRecord> QueryOsVersion();

// The two questions on a record.
bool IsFirstWindows98(const OsVersionRecord &record);
bool IsNtServer5(const OsVersionRecord &record);
