// The main program's option values as the options tool reads and writes them: HKLM
// "Software\Pellucor\Duplora" for all of them but the introduction switch, which lives under the
// same path in HKCU.
//
// Readers take a missing key like a missing value and answer the value's default. Strings are
// read as the tool's 260-character buffers hold them: a string that is missing, empty or longer
// than 260 characters counts as missing. Numbers are REG_DWORD; a value of another type counts
// as missing. Writers open the key with full access and create it when it is missing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/registry.h"

inline constexpr const char *kOptionsKey = "Software\\Pellucor\\Duplora";

// `OptionSet` bits the tool owns; every other bit is written back as it was read.
inline constexpr uint32_t kOptionSetEwfProtection = 0x1;     // protect the source with VolGuard
inline constexpr uint32_t kOptionSetWriteSettingsFile = 0x4; // write `OutputPath` at a copy's start
inline constexpr uint32_t kOptionSetDefault = 0x10;          // when the value is missing

// `Ewftempsize` is stored in MiB and chosen in whole GiB from 1 to 100.
inline constexpr int kEwfTempSizeMinGiB = 1;
inline constexpr int kEwfTempSizeMaxGiB = 100;
inline constexpr int kEwfTempSizeDefaultGiB = 4;

// `NotifyInformation` after an OK that changed values, and the event its listeners wait on.
inline constexpr uint32_t kNotifyOptionsChanged = 14;
inline constexpr const char *kOptionsRefreshEvent = "Global\\ZelkUIRefresh";

// Writes a REG_DWORD under the options key of HKLM or HKCU. 1 when stored, 0 when the key could
// be neither opened nor created or the write failed.
int WriteOptionDword(plat::registry::Root root, std::string_view name, uint32_t value);
// Writes a REG_SZ, with its terminating zero, under the options key of HKLM. 1 or 0 as above.
int WriteOptionString(std::string_view name, std::string_view text);

// A REG_DWORD of the options key; nullopt when missing or of another type.
std::optional<uint32_t> ReadOptionDword(plat::registry::Root root, std::string_view name);
// A REG_SZ (or unexpanded REG_EXPAND_SZ) of the HKLM options key; nullopt when missing, empty or
// longer than 260 characters.
std::optional<std::string> ReadOptionString(std::string_view name);

// `OptionSet`, kOptionSetDefault when missing.
uint32_t ReadOptionSet();
// `set` with `bit` set or cleared.
uint32_t WithOptionBit(uint32_t set, uint32_t bit, bool on);
// Reads `OptionSet` afresh (kOptionSetDefault when missing) and stores it with `bit` set or
// cleared, so two pages that own different bits never undo each other's change. 1 or 0 as
// WriteOptionDword.
int StoreOptionSetBit(uint32_t bit, bool on);

// `CustomSet`, 0 when missing.
uint32_t ReadCustomSet();

// The whole GiB the tool shows for a stored `Ewftempsize`: MiB / 1024 rounded up, then kept
// within 1..100; 4 when missing.
int EwfTempSizeToGiB(std::optional<uint32_t> mib);
// The MiB stored for a chosen size (kept within 1..100 GiB first).
uint32_t EwfTempSizeFromGiB(int gib);
int ReadEwfTempSizeGiB();

// Defaults of the two folders, from the tool's own path as the caller gives it (a drive-letter
// path on an installed system): the tool's folder + "DuploraCfg.qvf", and
// "%c:\ProgramData\Pellucor\Duplora\Log" with the path's first character as %c.
std::string DefaultOutputPath(std::string_view toolPath);
std::string DefaultLogFolder(std::string_view toolPath);
// `OutputPath` and `Log_Path`, or their defaults.
std::string ReadOutputPath(std::string_view toolPath);
std::string ReadLogPath(std::string_view toolPath);

// Whether the HKCU `WelcomeReel` asks for the slide show at logon: only a REG_DWORD 1 does.
bool ReadWelcomeReelShown();
// Stores 1 (show) or 0 (do not show) in HKCU.
int WriteWelcomeReel(bool show);

// `Install_Path`; nullopt when missing (the tool then refuses to run outside Windows PE).
std::optional<std::string> ReadInstallPath();

// Tells running programs that the options changed: `NotifyInformation` = 14, then one second
// later a pulse of the manual-reset event "Global\ZelkUIRefresh" (created when missing).
void NotifyOptionsChanged();
