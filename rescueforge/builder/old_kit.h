// The old deployment kits (generations 20 and 30): the downloaded disc image, once its digest
// matched, is taken apart into the kit's tools tree in a work folder (never installed), the
// kit's licence is shown when the settings ask for it, and the WIM filter driver the kit's
// tools expect is located.
//
// Installing a filter driver service into Windows cannot be done on this system, so that step
// fails with a message naming the driver and its INF file: an old kit is never reported as
// installed while its filter is missing. Nothing restarts the computer after that failure:
// nothing of the system was changed.
#pragma once

#include <string>
#include <vector>

#include "rescueforge/builder/kit_install.h"

namespace rescueforge {

inline constexpr const char *kText114 =
    "ダウンロード済 Windows AIK for Windows 7を展開しています...";
// The head of message 116 (its last sentence announced a restart, which is not done).
inline constexpr const char *kText116 =
    "Windows AIK for Windows 7 を実行するときにエラーが発生しました。\n"
    "（Windows AIK for Windows 7 のフィルタドライバの設定に失敗。）";
inline constexpr const char *kOldKitLicenceName = "Terms for Microsoft Software.rtf";

// The packages taken out of the image (cabinet paths empty when the generation has none).
struct OldKitPackages {
  std::string msi;
  std::string winpeCab;
  std::string neutralCab;
};

// The filter files of a generation: the INF's and the driver's names, and the files that go
// from the INF's folder into the system folder (in order) when the INF came from `infPath`.
struct WimFilterFiles {
  std::string inf;
  std::string driver;
  std::vector<std::string> systemFiles;
};

// Finds the generation's filter INF in the kit tree below `kitRoot` (names compared without
// regard to case): generation 20 prefers "tools\x86\wimfltr.inf", else both take theirs from
// "Program\Windows Imaging". 1 with `infPath` and `files` set; 0 for another generation.
int FindWimFilterInf(int generation, const std::string &kitRoot, std::string &infPath,
                     WimFilterFiles &files);

// Installs the filter driver named by the generation from the folder of `infPath`. The INF
// and the driver file must be there (else 0, `why` naming the missing file); the service
// installation itself cannot be done here, so the answer is 0 with `why` naming the driver,
// the INF and its section. Never 1 on this system.
int InstallWimFilterDriver(int generation, const std::string &infPath, std::string *why = nullptr);

// Copies `files` from the INF's folder into the machine's system folder without replacing a
// file that is already there (which counts as copied). The kit files come out of an image
// whose digest matched, which stands for their signature check. 1 all there, 0 otherwise with
// `why` naming the file.
int CopyWimLibraryFiles(const std::string &infPath, const std::vector<std::string> &files,
                        std::string *why = nullptr);

// The steps after the packages: the kit tree rebuilt in `workFolder` (ending with a
// separator), the licence when `context.showPEeula`, the filter driver, the system files.
// 1 with `kitRoot` = kit root + "Tools" + separator; 0 failed (its message shown); 238 the
// licence was declined (after the unpack, before anything is installed).
int InstallOldKitPackages(const KitInstallContext &context, const OldKitPackages &packages,
                          const std::string &workFolder, std::string &kitRoot,
                          std::string *why = nullptr);

// The old-kit branch of the kit installation: the image's digest checked against the
// settings' (no digest set or another digest: refused), the packages taken out of it into a
// fresh folder below the Windows temporary folder's "TempMsi" (root-only; an earlier unpack
// there is removed first), then InstallOldKitPackages. Results as there.
int InstallOldKit(const KitInstallContext &context, const std::string &kitFile,
                  std::string &kitRoot, std::string *why = nullptr);

} // namespace rescueforge
