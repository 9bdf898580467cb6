// The support collector's work without windows: its command line, the rows of its information
// pages (computer, installed applications, services and drivers, products of the family,
// start-menu shortcuts), the text report, registry key saving, program starts, and the log
// collection packed into one ZIP file through FileKit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/registry.h"

inline constexpr const char *kSysProfilerCaption = "SysProfiler";
// The value under the product's key where the options tool keeps its password's hash; saved
// keys never carry it.
inline constexpr const char *kOptionPasswordValueName = "MirrorOptionBackup";

// The output path of an unattended run ("/SAVE=\"...\"" or "/LOG=\"...\"", matched without
// regard to case, the path as given); empty for an interactive run.
std::string ParseSysProfilerCommandLine(std::string_view line);
// Whether the path's last four characters are ".zip" in any case.
bool EndsWithZip(std::string_view path);

// Rows of a two-column list, in display order.
struct InfoRow {
  std::string first;
  std::string second;
};

// Rows sorted by their first text without regard to case; of equal names the first added
// stays.
class SortedNames {
public:
  void Insert(std::string name, std::string second);
  std::vector<InfoRow> Rows() const { return rows_; }

private:
  std::vector<InfoRow> rows_;
};

// Facts of the computer the collector runs on. The registry ones come from the machine's
// registry; the others from the host (name, user, memory, network).
std::vector<InfoRow> ComputerInfoRows();
std::vector<InfoRow> InstalledApplicationRows();
std::vector<InfoRow> ServiceRows();

struct SorvaneProductRecord {
  std::string name;
  std::string folder;  // installation folder
  std::string regpath; // key under HKEY_LOCAL_MACHINE
  std::string version;
};
// The products of "SysProfiler.ini" (sections Application1 to Application64) whose key and
// installation-folder value can be read, in section order.
std::vector<SorvaneProductRecord> SorvaneProducts(const std::filesystem::path &ini);

struct ShortcutItem {
  std::string text; // the shortcut's name without ".lnk"
  std::string path;
};
// The start-menu shortcuts of the all-users and the user's Programs folders: those lying
// directly in a Programs folder first (in reverse order of discovery), then the others.
std::vector<ShortcutItem> StartMenuShortcuts(const std::vector<std::string> &programs_folders);

// The shortcuts of the machine's all-users Programs folder and, when APPDATA names one, the
// user's.
std::vector<ShortcutItem> MachineStartMenuShortcuts();

// What the report and the collection read from the pages.
struct SysProfilerPages {
  std::vector<InfoRow> computer;
  std::vector<InfoRow> applications;
  std::vector<InfoRow> services;
  std::vector<SorvaneProductRecord> products;
  std::vector<ShortcutItem> shortcuts;
};
// Every page's content, filled as the sheet fills its pages.
SysProfilerPages CollectPages(const std::filesystem::path &program_folder);

// The report text (UTF-8, "\n" line ends).
std::string InfoReportText(const SysProfilerPages &pages);
// Writes the report as UTF-16LE with a byte-order mark and CR LF line ends, replacing the file.
bool WriteInfoReportFile(const std::filesystem::path &file, const SysProfilerPages &pages);

// The root named by the path's prefix ("HKEY_LOCAL_MACHINE\" ...) and the rest; a path with
// no prefix lies under HKEY_LOCAL_MACHINE. nullopt for a root this system has no store for
// (HKEY_USERS, HKEY_CLASSES_ROOT, HKEY_CURRENT_CONFIG).
std::optional<plat::registry::Root> SplitRegistryRoot(std::string_view path, std::string &rest);
// The name a saved key's file takes: the part behind the last backslash, '/' made '-'.
std::string SavedKeyName(std::string_view key_path);
// The key and its subkeys as registry-editor text ("Windows Registry Editor Version 5.00", LF
// line ends), the options tool's password value left out; nullopt when the key cannot be opened.
std::optional<std::string> RegistryKeyText(std::string_view key_path);
// Saves the key and its subkeys as registry-editor text (UTF-16LE, "Windows Registry Editor
// Version 5.00") to the file, replacing it. The options tool's password value is never
// written. False when the key cannot be opened or the file written.
bool SaveRegistryKeyToFile(std::string_view key_path, const std::filesystem::path &file);

// Starts the program with the arguments as separate words (no shell) and, with `wait`, waits
// at most limit_seconds (0 or -1: without limit); stdout goes to `output_file` when given.
// True when the program was started.
bool RunProgramAndWait(const std::string &program, const std::vector<std::string> &args, bool wait,
                       int limit_seconds, const std::filesystem::path &output_file = {});

// The collection folder "<temp>/Log%04d%02d%02d%02d%02d%02d".
std::filesystem::path CollectionFolder(const std::filesystem::path &temp,
                                       const plat::SystemTime &now);
// Runs the whole collection into a fresh collection folder and packs it into the ZIP file:
// the packing's result code (0 done) and whether it succeeded.
struct CollectResult {
  bool packed = false;
  int code = 0;
  std::filesystem::path folder;
  std::string zip_path;
};
CollectResult CollectSupportLogs(const std::string &zip_path, int unattended,
                                 const SysProfilerPages &pages,
                                 const std::filesystem::path &program_folder);
