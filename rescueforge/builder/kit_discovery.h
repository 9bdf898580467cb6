// Finding an installed deployment kit and its generation, and the kit tables the download and
// installation steps share: version lines, installer bundle folders, Windows 8.1 updates.
#pragma once

#include <array>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

namespace rescueforge {

// The generation the last successful finder found (100, 110, 50 or 30); a failed search
// leaves it as it was. The main page copies it into the settings' chosen generation.
extern std::atomic<int> g_FoundKitGeneration;

// Searches the installed programs' Uninstall keys (the WOW6432Node form first) for the
// assessment and deployment kit: an entry whose DisplayName contains "Windows アセスメント &
// デプロイメント キット - Windows 10", or equals "Windows アセスメント & デプロイメント キット"
// ignoring case. TRUE with its DisplayVersion in `version`, and *plainName (when given) 1 for
// the second form, 0 for the first; FALSE when none.
int GetInstalledAdkVersion(std::string &version, int *plainName);

// Finds an installed kit through HKLM "...\Windows Kits\Installed Roots" (the Wow6432Node key
// first), trying KitsRoot10, KitsRoot81 and KitsRoot in that order. A root counts when its
// deployment tools' "DandISetEnv.bat" exists and either Windows PE's "copype.cmd" exists or
// an installed kit is registered. 1 with `kitsRoot` (no trailing backslash) and the found
// generation set; 0 otherwise, both left unchanged.
int FindInstalledAdk(std::string &kitsRoot);

// The old kit's tools folder from its Start-menu shortcut: the first of the five known
// shortcuts (Windows AIK and OPK, Japanese and English names) on the system drive that exists
// is read (ShellLinkTarget). 1 when one was read; `toolsFolder` then becomes its target up to
// and including the first "Tools" (compared with case), or stays as it was when the target has
// none. 0 when no shortcut exists or it cannot be read.
int FindWaikToolsFolder(std::string &toolsFolder);

// An installed old kit: one of the service keys WimFltr and WimMount exists and its tools
// folder is found (FindWaikToolsFolder). 1 with the found generation 30; 0 otherwise.
int FindInstalledWaik(std::string &toolsFolder);

// The "バージョン: ..." line posted before the kit download of `generation`; empty for a
// generation without one (20, 104, 0, unknown). `requestVersionW10` and `requestVersionW11`
// are the settings' requested kit versions.
std::string KitVersionLine(int generation, const std::string &requestVersionW10,
                           const std::string &requestVersionW11);

// The folder name, a GUID in braces, that the kit installer of `generation` unpacks its
// user-interface files into inside the temporary folder.
std::string InstallerBundleFolderName(int generation);

// The Windows 8.1 update packages, always handled in this order. `iniKey` in section [WAIK]
// holds the package's download address (`defaultUrl` when it is missing) and `iniKey` +
// "_SHA256" the digest the downloaded package must have.
struct Win81Update {
  const char *iniKey;
  const char *packageFile;
  const char *cabinetFile;
  const char *defaultUrl;
};
extern const std::array<Win81Update, 3> kWin81Updates;

// The settings file the update addresses and digests are read from: "RescueForgeCD_WinPE50.ini"
// in `programFolder` when it exists, else "RescueForge.ini" there.
std::filesystem::path Win81UpdateIniPath(const std::filesystem::path &programFolder);

// The update packages' download addresses, in table order, from section [WAIK] of the settings
// file (each at most 259 characters; a missing key gives its default). Only for `generation`
// 50: 1 with `urls` replaced; 0 with `urls` untouched for any other generation.
int GetWin81UpdateUrls(int generation, const std::filesystem::path &programFolder,
                       std::vector<std::string> &urls);

// The update packages' default download addresses, in table order, replacing `urls`.
void GetDefaultWin81UpdateUrls(std::vector<std::string> &urls);

// The SHA-256 digests the settings file holds for the update packages, in table order; a
// missing key gives an empty digest (that package is then never used).
std::array<std::string, 3> GetWin81UpdateDigests(const std::filesystem::path &programFolder);

// Takes each update's cabinet out of its package in `folder` (ending with a separator) with the
// system's expand, for every package that is there and whose SHA-256 equals the digest the
// settings hold for it (`digests`, in table order; a package without a digest, or with another
// one, is not used and is named in `skipped`). 1 when every expand that ran ended well; 0 when
// one failed (its message in `why`).
int ExpandWin81Updates(const std::string &folder, const std::array<std::string, 3> &digests,
                       std::vector<std::string> *skipped = nullptr, std::string *why = nullptr);

// 1 when `folder` (ending with a separator) holds each update's cabinet, tested in order and
// stopping at the first missing one.
int AreWin81UpdatesExpanded(const std::string &folder);

} // namespace rescueforge
