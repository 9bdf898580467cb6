// Fetching and installing the deployment kit.
#include "rescueforge/builder/kit_install.h"

#include <strings.h>

#include <system_error>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/prompt.h"
#include "rescueforge/app/rf_texts.h"
#include "rescueforge/builder/builder_paths.h"
#include "rescueforge/builder/builder_utils.h"
#include "rescueforge/builder/download_engine.h"
#include "rescueforge/builder/kit_discovery.h"
#include "rescueforge/builder/old_kit.h"

namespace rescueforge {
namespace {

// Downloads the deployment kit, its add-on and the update packages, then runs or refuses their
// installation and settles the licence. Everything goes through the callbacks and settings in
// KitInstallContext, and nothing is remembered between calls except the files in the download
// folder. A download passes an address check, a server check, the download callback and a digest
// check, in that order. The add-on step and the newer kits' installation check the digest again
// just before use, so they don't depend on a download made in the same run. Failures mostly end in
// Refuse, which shows the message and gives the result 0.
void Step(const KitInstallContext &context, const std::string &text) {
  if (context.step)
    context.step(text);
}

void Log(const KitInstallContext &context, const std::string &text) {
  if (context.log)
    context.log(text);
}

// Returns 0 so that a caller can show its message and fail in one statement. `why` gets the
// technical detail when there is one, otherwise the text the user saw.
int Refuse(const std::string &message, std::string *why, const std::string &detail = {}) {
  plat::message(message, kAppTitle, plat::Icon::Error);
  if (why)
    *why = detail.empty() ? message : detail;
  return 0;
}

// A folder, a path that cannot be resolved and a failed query all count as absent, so callers
// treat them like a file still to be fetched.
bool Exists(const std::string &path) {
  auto host = BuilderHostPath(path, plat::fs::Access::Read);
  std::error_code ec;
  return host && std::filesystem::is_regular_file(*host, ec);
}

// Deletes as far as possible: a missing file or a failed deletion is passed over, so callers must
// not take the file's absence for granted.
void Remove(const std::string &path) {
  if (auto host = BuilderHostPath(path, plat::fs::Access::Write)) {
    std::error_code ec;
    std::filesystem::remove(*host, ec);
  }
}

// The digest check of a downloaded installer or image. A file with another digest is deleted
// (the next run fetches it again); without a digest in the settings the file is kept and refused.
bool DigestAccepted(const std::string &file, const std::string &sha256, std::string &why) {
  if (CheckDownloadDigest(file, sha256, &why))
    return true;
  if (!sha256.empty())
    Remove(file);
  return false;
}

// Whether the server of a download can be reached now, asked before the download starts so
// that a computer without a connection gets its message at once; logged when it cannot.
bool Reachable(const KitInstallContext &context, const std::string &url, const char *what) {
  if (!context.connected || context.connected(url))
    return true;
  Log(context, std::string(what) + " download not started, its server cannot be reached: " + url);
  return false;
}

} // namespace

// Takes what follows the last slash: "kits/setup.exe" gives "setup.exe", while "kits/" gives an
// empty name. A query after the name remains part of it. Callers build the local path from this,
// so it has to equal the name the download callback saves under.
std::string DownloadFileName(const std::string &url) {
  const auto slash = url.rfind('/');
  if (slash == std::string::npos)
    return {};
  std::string name = url.substr(slash + 1);
  if (name == "." || name == ".." || name.find('\\') != std::string::npos)
    return {};
  return name;
}

int DownloadWin81Updates(const KitInstallContext &context, const std::string &folder,
                         std::string *why) {
  std::vector<std::string> urls;
  if (!GetWin81UpdateUrls(context.generation, context.programFolder, urls))
    GetDefaultWin81UpdateUrls(urls);
  // Digests are matched to addresses by position, also when the default addresses are in use.
  // Reordering one list without the other would make good packages fail their check.
  const std::array<std::string, 3> digests = GetWin81UpdateDigests(context.programFolder);
  const std::string dir = WithTrailingSeparator(folder);
  for (size_t i = 0; i < urls.size(); ++i) {
    const std::string name = DownloadFileName(urls[i]);
    if (name.empty()) {
      Log(context, "update package address without a file name skipped: " + urls[i]);
      continue;
    }
    const std::string target = dir + name;
    const std::string digest = i < digests.size() ? digests[i] : std::string();
    std::string refused;
    if (Exists(target)) {
      // A package that is there is reused; one that is not the settings' file (a download cut
      // off by a crash, an older package) would block the update for good, so it goes.
      if (digest.empty() || CheckDownloadDigest(target, digest, &refused))
        continue;
      Log(context, refused);
      // The rejected package goes before the server is asked, so a run without a connection ends
      // with no package there instead of the wrong one.
      Remove(target);
    }
    if (!Reachable(context, urls[i], "update package"))
      continue;
    DownloadOutcome outcome;
    if (context.download)
      outcome = context.download(urls[i], dir, false);
    else
      outcome.why = "no download is possible";
    // A cancel ends the whole run, unlike a failure, which only skips its package. Packages
    // fetched earlier in the loop stay in the folder.
    if (outcome.cancelled) {
      Remove(target);
      plat::message(kTextWin81Cancelled, kAppTitle, plat::Icon::None);
      if (why)
        *why = kTextWin81Cancelled;
      return 0;
    }
    if (outcome.result != 1) {
      // An incomplete file would be taken for the package by the next run.
      Remove(target);
      Log(context, "update package download failed: " + urls[i] + ": " + outcome.why);
      continue;
    }
    if (Exists(target) && !DigestAccepted(target, digest, refused))
      Log(context, "update package not used: " + refused);
  }
  return 1;
}

int InstallWinPEAddon(const KitInstallContext &context, const std::string &addonInstaller,
                      std::string *why) {
  if (!context.addonNeeded)
    return 0;
  Step(context, kTextAddonExpanding);
  std::string refused;
  // The file may come from an earlier run, so its digest is checked right before it is started.
  if (!CheckDownloadDigest(addonInstaller, context.addonSha256, &refused)) {
    Refuse(DigestRefusedText(refused), why, refused);
    return -1;
  }
  auto host = BuilderHostPath(addonInstaller, plat::fs::Access::Read);
  int exitCode = 0;
  if (!host || !RunProgram(host->string(),
                           {"/quiet", "/features", "OptionId.WindowsPreinstallationEnvironment"}, 1,
                           1, &exitCode)) {
    // The last error is read into the text before Log and Refuse run, since their own calls could
    // replace it.
    const std::string text =
        std::string(kTextAddonExpanding) + "\n(the add-on installer \"" + addonInstaller +
        "\" cannot run on this system: " + plat::error_message(plat::last_error()) + ")";
    Log(context, text);
    // The 0 that Refuse returns is dropped, because 0 from this function means that no add-on is
    // needed.
    Refuse(text, why);
    return -1;
  }
  // The exit code goes to the log only, so the result 1 means the installer ran, not that it
  // succeeded.
  Log(context, "add-on installer ended with " + std::to_string(exitCode));
  return 1;
}

int DownloadKitInstaller(const KitInstallContext &context, std::string &installerPath,
                         const std::string &folder, std::string *why) {
  if (context.kitUrl.empty() || DownloadFileName(context.kitUrl).empty())
    return Refuse(kText154, why);
  if (!Reachable(context, context.kitUrl, "kit"))
    return Refuse(kText18, why, "the server of " + context.kitUrl + " cannot be reached");
  Step(context, "ダウンロードを開始します...");
  const std::string version =
      KitVersionLine(context.generation, context.requestVersionW10, context.requestVersionW11);
  if (!version.empty())
    Step(context, version);
  const std::string dir = WithTrailingSeparator(folder);
  const std::string log = dir + kDownloadLogName;
  DownloadOutcome outcome;
  if (context.download)
    outcome = context.download(context.kitUrl, dir, true);
  else
    outcome.why = "no download is possible";
  // Cancel is tested before the result: a cancelled outcome normally still has result 0 and would
  // otherwise be shown as a download error.
  if (outcome.cancelled) {
    Remove(log);
    return Refuse(kTextDownloadCancelled, why);
  }
  if (outcome.result != 1) {
    Remove(log);
    Log(context, "kit download failed: " + outcome.why);
    return Refuse(kText18, why, outcome.why.empty() ? kText18 : outcome.why);
  }
  // The path is set before the file is checked, so after a result of 0 it may name a file that is
  // absent or deleted; callers must go by the result. The download log stays from here on, even if
  // a check below fails.
  installerPath = dir + DownloadFileName(context.kitUrl);
  if (!Exists(installerPath))
    return Refuse(kText18, why, "the downloaded file " + installerPath + " is missing");
  std::string refused;
  if (!DigestAccepted(installerPath, context.kitSha256, refused))
    return Refuse(DigestRefusedText(refused), why, refused);
  return 1;
}

int DownloadWinPEAddon(const KitInstallContext &context, const std::string &folder,
                       std::string &addonPath, std::string *why) {
  // `addonPath` is left as it was here, so a result of 1 does not by itself mean there is an
  // installer to run.
  if (!context.addonNeeded)
    return 1;
  if (context.addonUrl.empty() || DownloadFileName(context.addonUrl).empty())
    return Refuse(kText154, why);
  const std::string dir = WithTrailingSeparator(folder);
  addonPath = dir + DownloadFileName(context.addonUrl);
  std::string refused;
  // Reuse is tried before the server is asked, so a kept installer that fits works without a
  // connection. DigestAccepted deletes a file whose digest differs, and the code then goes on to
  // the download.
  if (Exists(addonPath) && DigestAccepted(addonPath, context.addonSha256, refused)) {
    std::string version;
    if (context.fileVersion && context.fileVersion(addonPath, version)) {
      // The host decides which requested version counts, not the kit generation. With no requested
      // version any readable one will do, but a file whose version cannot be read is still fetched
      // again.
      const std::string &expected =
          context.windows11Host ? context.requestVersionW11 : context.requestVersionW10;
      if (expected.empty() || strcasecmp(expected.c_str(), version.c_str()) == 0) {
        Step(context,
             "ダウンロード済 Windows PE add-on for the ADK (" + version + ") を使用します。");
        return 1;
      }
      Step(context, "ダウンロード済 Windows PE add-on for the ADK "
                    "が既定と異なるバージョンのため再ダウンロードを行います。");
    }
    Remove(addonPath);
  }
  if (!Reachable(context, context.addonUrl, "add-on"))
    return Refuse(kText18, why, "the server of " + context.addonUrl + " cannot be reached");
  Step(context, "Windows PE add-on for the ADK をダウンロードします。");
  DownloadOutcome outcome;
  if (context.download)
    outcome = context.download(context.addonUrl, dir, false);
  else
    outcome.why = "no download is possible";
  if (outcome.cancelled)
    return Refuse(kTextDownloadCancelled, why);
  // The result alone is not enough, since the file must also lie under the expected name. Whatever
  // a failed download leaves there is not deleted here; the next run's digest check removes it
  // when a digest is set and differs.
  if (outcome.result != 1 || !Exists(addonPath)) {
    Log(context, "add-on download failed: " + outcome.why);
    return Refuse(kText18, why, outcome.why.empty() ? kText18 : outcome.why);
  }
  if (!DigestAccepted(addonPath, context.addonSha256, refused))
    return Refuse(DigestRefusedText(refused), why, refused);
  return 1;
}

int InstallDeploymentKit(const KitInstallContext &context, const std::string &kitFile,
                         std::string &kitRoot, std::string *why) {
  const int generation = context.generation;
  // Generation 10 would end here with 1, while 20 and 30 go on to InstallOldKit and 40 and above
  // to the refusal below. `kitRoot` stays untouched here, so 1 does not promise a kit folder.
  if (generation < 40 && generation != 20 && generation != 30)
    return 1;
  std::string refused;
  if (generation == 20 || generation == 30)
    return InstallOldKit(context, kitFile, kitRoot, why);
  Step(context, kText166);
  // Checked first so that a damaged download is reported as such and not as an installer that
  // cannot run. Both outcomes return 0.
  if (!CheckDownloadDigest(kitFile, context.kitSha256, &refused)) {
    Log(context, kTextAdkFailed);
    return Refuse(DigestRefusedText(refused), why, refused);
  }
  // The vendor's installer is a program of the other platform; running it quietly here would
  // install nothing, so the build stops instead of going on without a kit.
  const std::string text = std::string(kTextAdkFailed) + "\n(the kit installation \"" + kitFile +
                           " /q\" cannot run on this system; install the kit on the build "
                           "machine and choose the installed kit)";
  Log(context, text);
  (void)kitRoot;
  return Refuse(text, why);
}

int FindKitLicenceFile(const KitInstallContext &context, char systemDrive,
                       const std::string &bundleFolder, std::string &licence) {
  // Only generation 50 uses the 8.1 folder; every other value looks under 10.
  const std::string kitVersion = context.generation == 50 ? "8.1" : "10";
  const std::string installed = std::string(1, systemDrive) +
                                ":\\Program Files (x86)\\Windows Kits\\" + kitVersion +
                                "\\Assessment and Deployment Kit\\Docs\\Eula\\ja-jp\\eula.rtf";
  // The pause follows every miss, the last one included. At the default 1000 ms this loop takes
  // about 5 seconds and the bundle search up to 60 more.
  for (int i = 0; i < 5; ++i) {
    if (Exists(installed)) {
      licence = installed;
      return 1;
    }
    plat::sleep_ms(context.licencePauseMs);
  }
  // Needed before the loop below, which reads the last character of the folder name.
  if (bundleFolder.empty())
    return 0;
  const char sep = BuilderSeparator(bundleFolder);
  for (int n = 1; n <= 3; ++n) {
    std::string path = bundleFolder;
    if (path.back() != sep)
      path += sep;
    // With '/' as separator, "/tmp/kit" gives "/tmp/kit/.ba1/ja/eula.rtf" in the first round. The
    // log counts looks from 0, so the last look in the second folder reads "(2-19)".
    path += ".ba" + std::to_string(n) + sep + "ja" + sep + "eula.rtf";
    for (int i = 0; i < 20; ++i) {
      if (Exists(path)) {
        licence = path;
        return 1;
      }
      Log(context, "使用許諾の検出に失敗(2) : Path = " + path + " (" + std::to_string(n) + "-" +
                       std::to_string(i) + ").");
      plat::sleep_ms(context.licencePauseMs);
    }
  }
  return 0;
}

int ConfirmKitLicence(const std::string &licence,
                      const std::function<bool(const std::string &)> &showLicence) {
  // Without a licence window the answer is 238, as if declined; agreement is never assumed for a
  // licence that was found but not shown.
  if (!licence.empty())
    return showLicence && showLicence(licence) ? 1 : 238;
  return plat::ask(kText66, kAppTitle, plat::Buttons::YesNo, plat::Icon::Warning) ==
                 plat::Answer::Yes
             ? 1
             : 0;
}

} // namespace rescueforge
