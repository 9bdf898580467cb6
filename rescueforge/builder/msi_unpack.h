// The old kits' tools tree rebuilt from their installer database (an MSI read with libmsi,
// never installed): the database's cabinets are taken out of its streams and extracted, and
// each member is moved to the folder its File, Component and Directory rows name. Every
// folder and file name is checked first: no "..", no absolute path, no drive letter and no
// separator inside a name can lead out of the work folder, and a directory chain that loops
// is refused.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace rescueforge {

// Message 105 with its step's suffix ("(1)" ... "(22)") on failure.
inline constexpr const char *kText105 = "ダウンロードしたファイルの展開に失敗しました。";

// The long and short name of a DefaultDir or FileName value, split at its last '|' (short
// before, long after; no '|': the whole as the long name).
void SplitMsiName(const std::string &value, std::string &longName, std::string &shortName);

// Whether a folder or file name of the database may be used as one path component: not
// empty, not "..", no '/', '\\' or ':' and no control character. "." is a separate case (the
// parent's own folder) handled by the caller.
bool IsSafeMsiName(const std::string &name);

// One row of the database's Directory table, by its key.
struct MsiDirectory {
  std::string longName, shortName; // of DefaultDir
  std::string parent;              // Directory_Parent; empty or the row's own key: a root
};
using MsiDirectories = std::map<std::string, MsiDirectory>;

// The folder of the Directory row `key`, walking its parents: the long names from the root
// down in `parts` ("." adds none). The walk ends at a root row (its long name in `rootName`,
// empty for ".") or at a key the table lacks (`rootName` unset). 1 done; 0 with `why` for a
// chain that loops or a name that would leave the work folder (IsSafeMsiName).
int MsiDirectoryPath(const MsiDirectories &dirs, const std::string &key,
                     std::vector<std::string> &parts, std::optional<std::string> &rootName,
                     std::string &why);

// Rebuilds the tree of `msi` under `workFolder` (ending with a separator). `generation` is 30
// (the amd64 kit) or 20 (the x86 kit) and chooses the message suffixes. 1 with `kitRoot` =
// work folder + the root directory's long name (empty when no file was placed); 0 with message
// 105 and its suffix shown, or with `why` saying which name or step was refused.
int UnpackKitMsiTree(const std::string &msi, int generation, const std::string &workFolder,
                     std::string &kitRoot, std::string *why = nullptr);

// The amd64 kit (30): the tree, then Windows PE and the tools taken out of "WINPE.CAB" and
// "NEUTRAL.CAB" into the kit's "Tools" folder. `folder` is the work folder on entry and the
// kit root on return. 1 done, 0 failed (message shown).
int UnpackKitMsiAmd64(const std::string &msi, const std::string &winpeCab,
                      const std::string &neutralCab, std::string &folder,
                      std::string *why = nullptr);

// The x86 kit (20): the tree, then Windows PE out of "WINPE.CAB".
int UnpackKitMsiX86(const std::string &msi, const std::string &winpeCab, std::string &folder,
                    std::string *why = nullptr);

} // namespace rescueforge
