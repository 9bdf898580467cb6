// Fetching and installing the deployment kit: the kit installer and the Windows PE add-on
// through the download window, each used only when its SHA-256 equals the digest the settings
// hold for it; the installation (the vendor's installers cannot run on this system, so an
// installer kit fails with a message that says so, never a silent success); and the search for
// the kit's licence text.
#pragma once

#include <functional>
#include <string>

namespace rescueforge {

// How one download ended: cancelled by the user, or its result (1 finished, 0 failed).
struct DownloadOutcome {
  bool cancelled = false;
  int result = 0;
  std::string why; // why it failed, for the log
};

// Runs one download of `url` into `folder` (ending with a separator), with "download.log" kept
// beside the file when `keepLog`. The program passes the download window.
using DownloadRunner =
    std::function<DownloadOutcome(const std::string &url, const std::string &folder, bool keepLog)>;

// What the kit steps read of the settings and the program.
struct KitInstallContext {
  int generation = 0;   // the chosen KitGeneration
  std::string kitUrl;   // the kit's download address; empty: none in the settings
  std::string addonUrl; // the add-on's download address; empty: none in the settings
  bool addonNeeded = false;
  // The SHA-256 digests (hexadecimal) the settings hold for the kit installer or old kit image
  // and for the add-on installer; empty: none set, and the download is not used.
  std::string kitSha256;
  std::string addonSha256;
  std::string requestVersionW10, requestVersionW11;
  bool windows11Host = false;
  // The file version of an installer; 0 when it cannot be read. Empty: never readable.
  std::function<int(const std::string &file, std::string &version)> fileVersion;
  // Step texts for the progress window; log lines. Either may be empty.
  std::function<void(const std::string &)> step;
  std::function<void(const std::string &)> log;
  DownloadRunner download;
  // Whether the server of an address can be reached now (the check made before the kit, the
  // add-on or an update package is fetched). Empty: no check is made, the download itself
  // finds out.
  std::function<bool(const std::string &url)> connected;
  // The folder of the program's settings files (the update packages' addresses and digests).
  std::string programFolder;
  // The old kits' licence: shown when `showPEeula` is set, through `showLicence` (the licence
  // window on the file; true when agreed). Without a window the licence counts as declined.
  bool showPEeula = false;
  std::function<bool(const std::string &licence)> showLicence;
  // Milliseconds between two looks for the licence file (machine time).
  unsigned licencePauseMs = 1000;
};

// The texts these steps show.
inline constexpr const char *kText18 = "エラーのためダウンロードができませんでした。";
inline constexpr const char *kText154 = "Windows AIK のダウンロードアドレスが取得できません。";
inline constexpr const char *kTextDownloadCancelled = "ダウンロードをキャンセルしました。";
inline constexpr const char *kText166 =
    "Windows ADK を展開しています。処理に長時間かかる場合があります。";
inline constexpr const char *kTextAdkFailed = "Windows ADK の展開に失敗しました。";
inline constexpr const char *kText66 =
    "Windows アセスメント＆デプロイメントキットの使用許諾の\n取得に失敗しました。"
    "使用許諾への同意をスキップして\nWindows PE 起動用ディスクの作成を続行しますか？\n\n"
    "※続行する場合、Windows ADK の使用許諾に同意したと見なされます。\n"
    "　使用許諾を確認するには、Windows ADK を手動でインストールしてください。";

inline constexpr const char *kTextWin81Cancelled =
    "ダウンロードをキャンセルしました。\nWindows PE の作成を中止します。";
inline constexpr const char *kTextAddonExpanding =
    "Windows PE add-on for the ADK を展開しています...";

// The message for a downloaded file that is not used, with the digest check's reason.
inline std::string DigestRefusedText(const std::string &why) {
  return "ダウンロードしたファイルは使用できません。\n" + why;
}

// The file name a download address gives (the text after its last '/'). Empty when there is
// none or it is not a plain name inside the download folder ("." or "..", or with a '\\'), so a
// download never lands outside its folder.
std::string DownloadFileName(const std::string &url);

// Downloads the chosen kit's installer into `folder` with its download log. 1 with
// `installerPath` = folder + file name when the download finished and the file's SHA-256 equals
// the settings' digest. 0 otherwise, with its message shown (no address: 154; the server cannot
// be reached: 18, nothing fetched; cancelled: the cancel note; failed: 18; digest not set or
// different: a message that says which; a file with a different digest is deleted) and the
// download log deleted after a cancel or failure.
int DownloadKitInstaller(const KitInstallContext &context, std::string &installerPath,
                         const std::string &folder, std::string *why = nullptr);

// When the add-on is needed, reuses the add-on installer in `folder` (its digest matches and
// its version is the requested one, or none is requested) or downloads it (no log) once its
// server can be reached. 1 with `addonPath` set, also when no add-on is needed; 0 with its
// message shown (no server reached: 18, nothing fetched).
int DownloadWinPEAddon(const KitInstallContext &context, const std::string &folder,
                       std::string &addonPath, std::string *why = nullptr);

// Fetches the Windows 8.1 update packages into `folder` (ending with a separator), in table
// order, from the addresses of GetWin81UpdateUrls (the defaults when the generation has none),
// without download logs. A package already in the folder is kept, unless the settings hold a
// digest for it that it does not have: then it is deleted and fetched again. A package whose
// server cannot be reached, whose download fails, or whose address names no plain file is
// skipped without a message (a failed download's partial file is deleted); a fetched package
// with another digest than the settings' is deleted. 1 after the last package; 0 when the
// user cancelled a download, after the cancel message (the partial file deleted).
int DownloadWin81Updates(const KitInstallContext &context, const std::string &folder,
                         std::string *why = nullptr);

// Runs the add-on installer `addonInstaller` to add Windows PE to the kit ("/quiet /features
// OptionId.WindowsPreinstallationEnvironment", shown, waited for; its exit code is not used).
// 0 when the add-on is not needed (nothing done); 1 when the installer ran; -1 when it was not
// run, after its message: its SHA-256 is not the settings' digest, or it cannot be started on
// this system.
int InstallWinPEAddon(const KitInstallContext &context, const std::string &addonInstaller,
                      std::string *why = nullptr);

// Installs the downloaded kit. Generations below 40 other than 20 and 30: 1 with nothing done.
// The old kits (20, 30) are unpacked, never installed, when the image's digest matches
// (InstallOldKit, old_kit.h). From 40 on the vendor's installer would have to run, which this
// system cannot do: after the digest check the step fails with a message naming the installation
// (nothing is marked installed). Results: 1 done, 0 failed, 238 the licence was declined.
int InstallDeploymentKit(const KitInstallContext &context, const std::string &kitFile,
                         std::string &kitRoot, std::string *why = nullptr);

// Looks for the kit's licence text: first in the installed kit's documents on the system drive
// (`systemDrive`:, 5 looks), then in the installer's bundle folder under ".ba1" to ".ba3"
// (20 looks each), pausing between looks; every miss in the bundle folder is logged. 1 with
// `licence` set when found; 0 after all 65 looks.
int FindKitLicenceFile(const KitInstallContext &context, char systemDrive,
                       const std::string &bundleFolder, std::string &licence);

// The licence step: with a licence file, `showLicence` decides (true: agreed); without one,
// question 66 (Yes goes on as agreed). 1 go on, 238 declined, 0 the question was answered No.
int ConfirmKitLicence(const std::string &licence,
                      const std::function<bool(const std::string &)> &showLicence);

} // namespace rescueforge
