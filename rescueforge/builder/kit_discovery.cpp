// Finding an installed deployment kit and the kit tables of the download and installation.
#include "rescueforge/builder/kit_discovery.h"

#include <optional>

#include "platform/ini.h"
#include "platform/letters.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "rescueforge/builder/builder_paths.h"
#include "rescueforge/builder/download_engine.h"
#include "rescueforge/builder/pipeline_utils.h"
#include "rescueforge/builder/shell_link.h"

namespace rescueforge {

// Looks for an installed kit in the registry and Start menu, and serves the tables that depend on
// its generation. The finders record their result in this shared number, which is atomic and
// written only when a search succeeds; the table functions take the generation as a parameter
// instead. For Windows 8.1 updates, addresses and digests come from one settings file, packages
// are expanded only after their digest matches, and a last test looks for the cabinets. Addresses,
// digests and packages are matched purely by their position in the update table.
std::atomic<int> g_FoundKitGeneration{0};

// The order is part of the contract, since digests are passed by index. The last part of each
// default address equals `packageFile`, the name DownloadJob saves under and ExpandWin81Updates
// looks for. `cabinetFile` has to match the name inside the package, because expand selects by it.
const std::array<Win81Update, 3> kWin81Updates = {{
    {"KB2919442_X64", "Windows8.1-KB2919442-x64.msu", "Windows8.1-KB2919442-x64.cab",
     "https://download.microsoft.com/download/win81update/Windows8.1-KB2919442-x64.msu"},
    {"KB2919355_X64", "Windows8.1-KB2919355-x64.msu", "Windows8.1-KB2919355-x64.cab",
     "https://download.microsoft.com/download/win81update/Windows8.1-KB2919355-x64.msu"},
    {"KB2932046_X64", "Windows8.1-KB2932046-x64.msu", "Windows8.1-KB2932046-x64.cab",
     "https://download.microsoft.com/download/win81update/Windows8.1-KB2932046-x64.msu"},
}};

namespace {

using plat::registry::Key;
using plat::registry::Root;

// This name begins with the plain one below. The plain name is therefore compared for equality; a
// substring test would take every Windows 10 entry for it as well.
constexpr const char *kAdkNameWindows10 =
    "Windows アセスメント & デプロイメント キット - Windows 10";
constexpr const char *kAdkNamePlain = "Windows アセスメント & デプロイメント キット";

// A string value read as the kit finders read it: at most `limit` bytes, else a failed read.
bool read_text(const Key &key, const char *name, size_t limit, std::string &text) {
  // The raw query enforces the size limit and the string type; get_string then delivers the text.
  auto raw = key.query_value(name, limit);
  if (!raw || (raw->type != plat::registry::kRegSz && raw->type != plat::registry::kRegExpandSz))
    return false;
  auto value = key.get_string(name);
  if (!value)
    return false;
  text = *value;
  return true;
}

// Returns the first of the two keys that opens. The second path is tried only when the first
// cannot be opened, not when values are missing in it.
std::optional<Key> open_first(const char *wow_path, const char *native_path) {
  for (const char *path : {wow_path, native_path}) {
    auto key = Key::open(Root::LocalMachine, path);
    if (key)
      return *key;
  }
  return std::nullopt;
}

} // namespace

int GetInstalledAdkVersion(std::string &version, int *plainName) {
  // The first matching entry ends the search, with the WOW6432Node list read before the native
  // one. Keys that cannot be opened or have no DisplayName are passed over.
  for (const char *path : {"SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
                           "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"}) {
    auto uninstall = Key::open(Root::LocalMachine, path);
    if (!uninstall)
      continue;
    auto names = uninstall->subkeys();
    if (!names)
      continue;
    for (const auto &name : *names) {
      auto entry = uninstall->open_subkey(name);
      if (!entry)
        continue;
      auto display = entry->get_string("DisplayName");
      if (!display)
        continue;
      const bool windows10 = display->find(kAdkNameWindows10) != std::string::npos;
      const bool plain = plat::text::iequals_windows(*display, kAdkNamePlain);
      if (!windows10 && !plain)
        continue;
      auto shown = entry->get_string("DisplayVersion");
      // A missing DisplayVersion still counts as found and gives an empty version.
      version = shown ? *shown : std::string();
      if (plainName)
        *plainName = plain ? 1 : 0;
      return 1;
    }
  }
  return 0;
}

int FindInstalledAdk(std::string &kitsRoot) {
  auto key = open_first("SOFTWARE\\Wow6432Node\\Microsoft\\Windows Kits\\Installed Roots",
                        "SOFTWARE\\Microsoft\\Windows Kits\\Installed Roots");
  if (!key)
    return 0;
  struct Candidate {
    const char *value;
    int generation;
  };
  // The newest kit root comes first, so with KitsRoot10 and KitsRoot81 both usable the result is
  // 100 or 110, never 50.
  for (const Candidate c :
       {Candidate{"KitsRoot10", 100}, Candidate{"KitsRoot81", 50}, Candidate{"KitsRoot", 30}}) {
    std::string root;
    if (!read_text(*key, c.value, 520, root) || root.empty())
      continue;
    // Trailing backslashes go so that the paths built below, and the root handed back, have none.
    while (!root.empty() && root.back() == '\\')
      root.pop_back();
    if (!IsPathPresent(root + "\\Assessment and Deployment Kit\\Deployment Tools\\DandISetEnv.bat"))
      continue;
    std::string version;
    int plain = 0;
    // Asked even when copype.cmd exists, because the plain name also decides between generations
    // 100 and 110 below.
    const bool registered = GetInstalledAdkVersion(version, &plain) == 1;
    if (!IsPathPresent(root + "\\Assessment and Deployment Kit\\Windows Preinstallation "
                              "Environment\\copype.cmd") &&
        !registered)
      continue;
    kitsRoot = root;
    // KitsRoot10 alone does not tell the Windows 10 kits from later ones. A registered entry with
    // the plain name raises 100 to 110; an unregistered kit stays 100, and the other roots keep
    // their number.
    g_FoundKitGeneration = c.generation == 100 && registered && plain ? 110 : c.generation;
    return 1;
  }
  return 0;
}

int FindWaikToolsFolder(std::string &toolsFolder) {
  auto drive = plat::letters::system_drive();
  if (!drive)
    return 0;
  const std::string programs =
      std::string(1, *drive) + ":\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\";
  const char *shortcuts[] = {
      "Microsoft Windows AIK\\Windows システム イメージ マネージャ.lnk",
      "Microsoft Windows AIK\\Windows システム イメージ マネージャー.lnk",
      "Microsoft Windows OPK\\Windows システム イメージ マネージャー.lnk",
      "Microsoft Windows OPK\\Windows システム イメージ マネージャ.lnk",
      "Microsoft Windows OPK\\Windows System Image Manager.lnk",
  };
  // Only the first shortcut that exists is used: if it cannot be read the search ends with 0 and
  // the later names are not tried.
  for (const char *name : shortcuts) {
    if (!IsPathPresent(programs + name))
      continue;
    auto host = BuilderHostPath(programs + name, plat::fs::Access::Read);
    if (!host)
      return 0;
    auto target = ShellLinkFileTarget(host->string());
    if (!target)
      return 0;
    const auto tools = target->find("Tools");
    // The 5 is the length of "Tools". For a target C:\Kit\Tools\x.exe the match is at 7, and the
    // first 12 characters give C:\Kit\Tools.
    if (tools != std::string::npos)
      toolsFolder = target->substr(0, tools + 5);
    return 1;
  }
  return 0;
}

int FindInstalledWaik(std::string &toolsFolder) {
  // Either service key is enough. Without one the Start menu is not searched, and the generation
  // is set only after the folder search has succeeded.
  if (!Key::open(Root::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\WimFltr") &&
      !Key::open(Root::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\WimMount"))
    return 0;
  if (!FindWaikToolsFolder(toolsFolder))
    return 0;
  g_FoundKitGeneration = 30;
  return 1;
}

std::string KitVersionLine(int generation, const std::string &requestVersionW10,
                           const std::string &requestVersionW11) {
  const std::string prefix = "バージョン: ";
  switch (generation) {
  case 30:
    return prefix + "Windows AIK for Windows 7";
  case 40:
    return prefix + "Windows ADK for Windows 8";
  case 50:
    return prefix + "Windows ADK for Windows 8 (Windows 8.1 Update)";
  case 100:
    // An empty request or 10.1.19041.1 gives the line of generation 109, while 10.1.22000.1 would
    // be shown in brackets as it stands. The recursion is one step deep, as case 109 returns
    // directly.
    if (!requestVersionW10.empty() && requestVersionW10 != "10.1.19041.1")
      return prefix + "Windows ADK for Windows 10 (" + requestVersionW10 + ")";
    return KitVersionLine(109, requestVersionW10, requestVersionW11);
  case 101:
    return prefix + "Windows ADK for Windows 10 November Update";
  case 102:
    return prefix + "Windows ADK for Windows 10 Anniversary Update";
  case 103:
    return prefix + "Windows ADK for Windows 10 Creators Update";
  case 105:
    return prefix + "Windows ADK for Windows 10 Fall Creators Update";
  case 106:
    return prefix + "Windows ADK for Windows 10 April 2018 Update";
  case 107:
    return prefix + "Windows ADK for Windows 10 October 2018 Update";
  case 108:
    return prefix + "Windows ADK for Windows 10 May 2019 Update";
  case 109:
    return prefix + "Windows ADK for Windows 10 version 2004";
  case 110:
    // The same pattern as case 100: an empty request or 10.1.26100.2454 gives the line of
    // generation 115, any other version is appended to the name.
    if (!requestVersionW11.empty() && requestVersionW11 != "10.1.26100.2454")
      return prefix + "Windows ADK " + requestVersionW11;
    return KitVersionLine(115, requestVersionW10, requestVersionW11);
  case 111:
    return prefix + "Windows ADK for Windows 11";
  case 112:
    return prefix + "Windows ADK for Windows 11 version 22H2";
  case 113:
    return prefix + "Windows ADK 10.1.25398.1 (2023年9月)";
  case 114:
    return prefix + "Windows ADK 10.1.26100.1 (2024年5月)";
  case 115:
    return prefix + "Windows ADK 10.1.26100.2454 (2024年12月)";
  default:
    return {};
  }
}

std::string InstallerBundleFolderName(int generation) {
  switch (generation) {
  case 40:
    return "{fc46d1b2-9557-4c1f-baac-04af4d2db7e4}";
  case 50:
    return "{e9e06304-a604-434b-b35f-d9beb94dc06d}";
  case 100:
  case 102:
  case 105:
    return "{39ebb79f-797c-418f-b329-97cfdf92b7ab}";
  case 101:
    return "{82daddb6-d4e0-42cb-988d-1e7f5739e155}";
  // Any generation not listed above lands here, unknown ones included, so the name is never empty.
  default:
    return "{75ed7648-6cdf-4e09-b2fe-41e985652c96}";
  }
}

std::filesystem::path Win81UpdateIniPath(const std::filesystem::path &programFolder) {
  const std::filesystem::path own = programFolder / "RescueForgeCD_WinPE50.ini";
  std::error_code ec;
  // A lookup error counts as a missing file. The choice is for the whole file: keys absent from
  // the special file are not looked up in RescueForge.ini.
  if (std::filesystem::is_regular_file(own, ec))
    return own;
  return programFolder / "RescueForge.ini";
}

int GetWin81UpdateUrls(int generation, const std::filesystem::path &programFolder,
                       std::vector<std::string> &urls) {
  if (generation != 50)
    return 0;
  const std::filesystem::path ini = Win81UpdateIniPath(programFolder);
  urls.clear();
  for (const auto &update : kWin81Updates) {
    std::string url;
    // The limit of 260 includes the terminating zero. One address is pushed per table row, which
    // keeps `urls` aligned with the table.
    plat::ini::get_string(ini, "WAIK", update.iniKey, update.defaultUrl, url, 260);
    urls.push_back(url);
  }
  return 1;
}

void GetDefaultWin81UpdateUrls(std::vector<std::string> &urls) {
  urls.clear();
  for (const auto &update : kWin81Updates)
    urls.emplace_back(update.defaultUrl);
}

std::array<std::string, 3> GetWin81UpdateDigests(const std::filesystem::path &programFolder) {
  const std::filesystem::path ini = Win81UpdateIniPath(programFolder);
  std::array<std::string, 3> digests;
  // The key is the address key with a suffix, for example KB2919442_X64_SHA256. The slots follow
  // the table, as ExpandWin81Updates expects.
  for (size_t i = 0; i < kWin81Updates.size(); ++i)
    digests[i] =
        plat::ini::get_string(ini, "WAIK", std::string(kWin81Updates[i].iniKey) + "_SHA256");
  return digests;
}

int ExpandWin81Updates(const std::string &folder, const std::array<std::string, 3> &digests,
                       std::vector<std::string> *skipped, std::string *why) {
  // expand gets the destination without its trailing separator; a lone "/" is kept. The package
  // paths below still use `folder` as given, so that one must end with a separator.
  std::string target = folder;
  while (target.size() > 1 && (target.back() == '\\' || target.back() == '/'))
    target.pop_back();
  for (size_t i = 0; i < kWin81Updates.size(); ++i) {
    const std::string package = folder + kWin81Updates[i].packageFile;
    // An absent package is neither a failure nor listed in `skipped`, so a return of 1 does not
    // prove that the cabinets are there; AreWin81UpdatesExpanded tests that.
    if (!IsPathPresent(package))
      continue;
    std::string refused;
    // The digest is checked before expand touches the package. A refusal passes its reason to the
    // caller and the loop goes on to the next package.
    if (!CheckDownloadDigest(package, digests[i], &refused)) {
      if (skipped)
        skipped->push_back(refused);
      continue;
    }
    plat::ProcessOptions options;
    options.hidden = true;
    options.capture_output = true;
    options.merge_stderr = true;
    auto run =
        plat::run("expand.exe",
                  {package, std::string("-f:") + kWin81Updates[i].cabinetFile, target}, options);
    // A tool that did not start and one that ended with a nonzero code both stop the loop. Later
    // packages are not tried, and cabinets already taken out stay in the folder.
    if (!run || run->exit_code != 0) {
      if (why)
        *why = std::string("expand of ") + kWin81Updates[i].packageFile + " failed" +
               (run ? ": " + run->output : std::string());
      return 0;
    }
  }
  return 1;
}

int AreWin81UpdatesExpanded(const std::string &folder) {
  // Only presence is tested, by the cabinet names expand was asked for; the contents are not
  // examined.
  for (const auto &update : kWin81Updates) {
    if (!IsPathPresent(folder + update.cabinetFile))
      return 0;
  }
  return 1;
}

} // namespace rescueforge
