// Offline hives of the copied Windows: loading one under HKLM\1111, the control set inside
// a loaded SYSTEM hive, the Windows generation read from SOFTWARE, and the copy of a key tree
// of the running registry into the loaded hive. Also the text and path helpers that every
// engine step writing into the copy uses.
//
// At most one hive is loaded at a time; every operation that loads one unloads it before it
// returns, on success and on failure, so nothing stays between operations.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"
#include "platform/registry.h"

// The key under HKEY_LOCAL_MACHINE that holds the loaded hive.
inline constexpr const char *kMountKey = "1111";

// `WindowsGeneration` codes of the copied Windows.
inline constexpr int kWindowsXp = 1;     // major version below 6
inline constexpr int kWindowsVista = 5;  // 6.0
inline constexpr int kWindows7 = 6;      // 6.1
inline constexpr int kWindows8Later = 7; // 6.2 and above, and 10
inline constexpr int kWindowsUnknown = -1;

// Loads the hive file (a path on a lettered volume, "X:\windows\system32\config\system")
// under HKLM\1111. FALSE when the file is missing, no hive, or the rights are missing.
bool LoadTargetHive(const std::string &path);
// Unloads HKLM\1111, writing the hive file back when it was changed.
bool UnloadTargetHive();
// The REG_DWORD "Default" of 1111\Select in the loaded SYSTEM hive.
bool GetCurrentControlSet(uint32_t &number);
// "1111\ControlSet%03d\" for the number.
std::string ControlSetPrefix(uint32_t number);
// Loads the SYSTEM hive and finds its control set number; nullopt, with the hive unloaded
// again, when either fails.
std::optional<uint32_t> LoadSystemHive(const std::string &systemHivePath);

// Loads the SOFTWARE hive, reads the generation code, the product name and the bitness, and
// unloads it. -1 (nothing changed) when the hive cannot be loaded or read; is64Bit is set
// only when the "CurrentVersion" key of Windows opens.
int GetTargetWindowsGeneration(const std::string &softwareHivePath, std::string &productName,
                               int &is64Bit);

// Copies a key of the running registry and its subtree (subkeys named "Properties" left
// out) to a key path under HKLM; both paths end with "\". Values with more than 1024 bytes
// of data, or names of 260 characters or more, are skipped; a key is made only for values,
// so a subtree without values leaves nothing. FALSE when the source does not open or a copy
// fails.
bool CopyRegistryTree(const std::string &sourcePath, const std::string &destinationPath);

// The host file of a path on a lettered volume; nullopt when no volume has the letter. A caller
// that changes the file asks for Access::Write; the volume is otherwise mounted read-only.
std::optional<std::filesystem::path> TargetFile(const std::string &windowsPath,
                                                plat::fs::Access access = plat::fs::Access::Read);
bool TargetFileExists(const std::string &windowsPath);
// A path of the copied Windows: the format with the drive letter (and a number) in it.
std::string FormatTargetPath(const char *format, char driveLetter);
std::string FormatTargetPath(const char *format, char driveLetter, int number);

// UTF-16 text, two bytes per character and no terminating NUL, as the engine writes its
// REG_SZ and REG_EXPAND_SZ values.
std::vector<uint8_t> TextBytes(std::string_view utf8);
plat::Status SetText(plat::registry::Key &key, std::string_view name, std::string_view utf8,
                     uint32_t type = plat::registry::kRegSz);
// REG_MULTI_SZ bytes: each string and its NUL, then one more NUL.
std::vector<uint8_t> MultiTextBytes(const std::vector<std::string> &strings);
// A REG_SZ or REG_EXPAND_SZ value as text (up to the first NUL) when it reads within the
// capacity in bytes, as a fixed buffer reads it; nullopt when missing or larger.
std::optional<std::string> QueryText(const plat::registry::Key &key, std::string_view name,
                                     size_t capacity);
