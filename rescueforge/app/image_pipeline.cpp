// The program's image pipeline over the boot image builder, and the recovery mode's functions.
#include "rescueforge/app/image_pipeline.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/prompt.h"
#include "rescueforge/app/boot_media_settings.h"
#include "rescueforge/app/build_report.h"
#include "rescueforge/app/kit_queries.h"
#include "rescueforge/app/main_page_model.h"
#include "rescueforge/app/optical_output.h"
#include "rescueforge/app/pe_maker_log.h"
#include "rescueforge/app/rf_texts.h"
#include "rescueforge/app/start_build.h"
#include "rescueforge/builder/builder_paths.h"
#include "rescueforge/builder/builder_utils.h"
#include "rescueforge/builder/kit_discovery.h"
#include "rescueforge/builder/pe_build.h"
#include "rescueforge/builder/pipeline_utils.h"
#include "rescueforge/builder/recovery_boot.h"
#include "rescueforge/builder/recovery_image.h"

namespace {

namespace fs = std::filesystem;

// The add-on installer this run downloaded; the uninstall stage runs it again.
std::mutex g_addonLock;
std::string g_addonInstaller;

void Box(const char *text, plat::Icon icon = plat::Icon::None) {
  plat::message(text, kAppTitle, icon);
}

// True when the path maps to a host path and a regular file is there. The error_code overload
// makes an unreadable or missing path answer false instead of throwing.
bool HostFileExists(const std::string &path) {
  auto host = rescueforge::BuilderHostPath(path, plat::fs::Access::Read);
  std::error_code ec;
  return host && fs::is_regular_file(*host, ec);
}

// The download folder and the ISO path, settled once at the start of a build.
std::string SettleWorkFolders(CMainSheet &job) {
  // `w` ends in a separator, so file names are appended to it directly here and in AcquireKit.
  const std::string w = DownloadFolder(job);
  std::error_code ec;
  // A work folder shorter than four characters counts as none: "C:\" has 3 and falls into this
  // branch, while "C:\W" has 4 and gets its own "ISO" folder below.
  if (job.workFolder.size() < 4) {
    // The program folder itself needs no creating; any other download folder is made here, before
    // something is written into it.
    if (w != job.programFolder + "/")
      fs::create_directories(w, ec);
    job.isoFilePath = w + "RescueForge.iso";
  } else {
    fs::create_directories(w, ec);
    fs::create_directories(job.workFolder + "/ISO", ec);
    job.isoFilePath = job.workFolder + "/ISO/RescueForge.iso";
  }
  return w;
}

// The Windows 8.1 update of a generation-50 kit: its packages fetched into `w` and their
// cabinets taken out. A missing cabinet only makes the image one of Windows 8 level, so the
// build goes on after a warning; a cancelled download ends the build. 1 or 0.
int AcquireWin81Updates(const rescueforge::KitInstallContext &context, const std::string &w) {
  // DownloadWin81Updates returning false ends the build: the download stage is run to 100 and the
  // 0 is passed on through AcquireKit to MakeISOWorking.
  std::string why;
  if (!rescueforge::DownloadWin81Updates(context, w, &why)) {
    PELogText(4, "Windows 8.1 update download: " + why);
    PostStepText("Windows ADK のダウンロードをキャンセルしました。");
    PostStagePosition(WM_STAGE_DOWNLOAD, 100);
    return 0;
  }
  std::vector<std::string> skipped;
  // A failed expansion is only logged. What decides on the warning is AreWin81UpdatesExpanded
  // below, which looks at `w` itself, so cabinets already there still count.
  if (!rescueforge::ExpandWin81Updates(w, rescueforge::GetWin81UpdateDigests(context.programFolder),
                                       &skipped, &why))
    PELogText(4, "Windows 8.1 update expand: " + why);
  for (const auto &line : skipped)
    PELogText(4, "Windows 8.1 update package not used: " + line);
  if (!rescueforge::AreWin81UpdatesExpanded(w))
    Box("Windows 8.1 Update 更新プログラムの取得に失敗しました。\n"
        "Windows 8 に相当するバージョンで起動メディアを作成します。",
        plat::Icon::Warning);
  return 1;
}

// Whether a build without an installed kit can fetch one: the settings hold the kit's download
// address and its server can be reached now. Logged when not.
bool KitServerReachable(const PipelineServices &services) {
  std::string url;
  GetKitDownloadUrl(url);
  // An address without a file name is as useless as an empty one, since AcquireKit names the
  // installer in the download folder after it.
  if (url.empty() || rescueforge::DownloadFileName(url).empty()) {
    PELogText(4, "no download address of the kit in the settings");
    return false;
  }
  // With no `connected` function the server is taken as reachable, and a dead one then shows up as
  // a failed download in AcquireKit.
  if (services.connected && !services.connected(url)) {
    PELogText(4, "the kit's download server cannot be reached: " + url);
    return false;
  }
  return true;
}

// The kit's acquisition: the kit is there afterwards, in `kitRoot`. 1 or 0.
int AcquireKit(CMainSheet &job, const std::string &w, std::string &kitRoot,
               const PipelineServices &services) {
  CBootMediaSettings &s = GetBootMediaSettings();
  PostStagePosition(WM_STAGE_DOWNLOAD, 5);
  // The context is a copy of the settings as they are now; later changes to the settings, such as
  // KitSetupPath below, do not reach it.
  rescueforge::KitInstallContext context = MakeKitContext(services);
  // The update packages come before the choice between an installed and a downloaded kit, so a
  // generation-50 build fetches them on both paths unless g_UseInstalledKit is set.
  if (!g_UseInstalledKit.load() && s.KitGeneration == 50 && !AcquireWin81Updates(context, w))
    return 0;
  if (job.kitInstalled) {
    // The page's finding is looked up afresh, because the kit may have been removed since. The
    // same call fills `kitRoot`, which the builder needs. Generations below 40 are sought as a
    // WAIK, 40 and above as an ADK.
    job.kitInstalled = s.KitGeneration < 40 ? rescueforge::FindInstalledWaik(kitRoot)
                                            : rescueforge::FindInstalledAdk(kitRoot);
    std::string version;
    if (rescueforge::GetInstalledAdkVersion(version, nullptr))
      PostStepText("Windows ADK (" + version + ")がインストールされています。");
    else
      PostStepText("Windows ADK はインストールされています。");
    if (GetInstalledWinPEAddonVersion(version))
      PostStepText("Windows PE add-on for the ADK (" + version + ")がインストールされています。");
    else
      PostStepText("Windows PE add-on for the ADKがインストールされています。");
    // Nothing is downloaded or installed on this path, so both stages are simply run through to
    // 100 to keep the page's progress in step with the other path.
    PostStagePosition(WM_STAGE_DOWNLOAD, 100);
    plat::sleep_ms(1000);
    PostStagePosition(WM_STAGE_INSTALL, 1);
    PostStagePosition(WM_STAGE_INSTALL, 100);
    plat::sleep_ms(1000);
    if (!job.kitInstalled) {
      // The kit the page found is gone: building without it could only fail later.
      PostStepText("Windows ADK/AIKがインストールされていません。");
      return 0;
    }
    return 1;
  }
  std::string installer = w + rescueforge::DownloadFileName(context.kitUrl);
  // State 0 means there is no download to reuse, and 15 that the one at hand has another version
  // than the default. With any other value the file in `w` is used and the download is skipped.
  if (job.kitDownloadState != 0 && job.kitDownloadState != 15) {
    std::string version;
    if (GetFileVersionText(installer, version))
      PostStepText("ダウンロード済 Windows ADK (" + version + ") を使用します。");
    else
      PostStepText("ダウンロード済 Windows ADK を使用します。");
    PostStagePosition(WM_STAGE_DOWNLOAD, 80);
  } else {
    PostStepText("Windows ADK をダウンロードします。");
    PostStagePosition(WM_STAGE_DOWNLOAD, 10);
    if (job.kitDownloadState == 15) {
      // The old installer has the same path as the new one, so it is removed before the download
      // starts.
      rescueforge::ShellFileOperation(rescueforge::kShellDelete, installer, "");
      PostStepText(
          "ダウンロード済 Windows ADK が既定と異なるバージョンのため再ダウンロードを行います。");
    }
    PostStagePosition(WM_STAGE_DOWNLOAD, 50);
    std::string why;
    // Without a download runner the step fails before DownloadKitInstaller is called, and the
    // logged reason is then empty.
    if (!context.download || !rescueforge::DownloadKitInstaller(context, installer, w, &why)) {
      PELogText(4, "kit download: " + why);
      PostStepText("Windows ADK のダウンロードに失敗しました。");
      PostStagePosition(WM_STAGE_DOWNLOAD, 80);
      return 0;
    }
    PostStepText("Windows ADK をダウンロードしました。");
    PostStagePosition(WM_STAGE_DOWNLOAD, 80);
  }
  // Reused and freshly downloaded installers both pass through this comparison, which has to stay
  // ahead of InstallDeploymentKit because that runs the file.
  if (IsDownloadedKitValid(w, installer) == 0) {
    PELogText(4, "FAILED: the downloaded kit installer does not match its download record");
    Box("ダウンロード途中のファイルにエラーがあります。\nもう一度、最初からやり直してください。");
    return 0;
  }
  // Kept in the settings for UninstallAdk, which runs this same setup file again with its
  // uninstall switches.
  s.KitSetupPath = installer;
  PostStagePosition(WM_STAGE_DOWNLOAD, 90);
  if (context.addonNeeded) {
    std::string addon, why;
    if (!rescueforge::DownloadWinPEAddon(context, w, addon, &why)) {
      PELogText(4, "add-on download: " + why);
      PostStepText("Windows PE add-on for the ADK のダウンロードに失敗しました。");
      return 0;
    }
    // The path and the flag are set before the installation runs. A build stopped or failing
    // during the installation therefore still leaves UninstallAdk what it needs to remove the
    // add-on.
    std::lock_guard<std::mutex> guard(g_addonLock);
    g_addonInstaller = addon;
    s.AddonInstalledByBuild = 1;
  }
  PostStepText("Windows ADK のダウンロードが終了しました。");
  PostStagePosition(WM_STAGE_DOWNLOAD, 100);
  plat::sleep_ms(1000);
  PostStepText("Windows ADK のインストールを開始します。");
  PostStagePosition(WM_STAGE_INSTALL, 10);
  std::string why;
  const int installed = rescueforge::InstallDeploymentKit(context, installer, kitRoot, &why);
  PostStagePosition(WM_STAGE_INSTALL, 50);
  // 238 is the result for a refused licence and gets its own message. It must be told apart from
  // 0, the general failure; any other value counts as installed.
  if (installed == 238) {
    Box("起動用メディアの作成には、Windows AIK/ADKの\n使用許諾への同意が必要です。\n"
        "同意しない場合、起動用メディアの作成を続行できません。");
    PostStepText("起動ディスクの作成を中止しました。");
    return 0;
  }
  if (installed == 0) {
    PELogText(4, "kit installation: " + why);
    Box("Windows ADK/AIK の展開に失敗しました。\nアプリケーションを中止します。");
    PostStepText("Windows ADK/AIK の展開に失敗しました。\nアプリケーションを中止します。");
    return 0;
  }
  // Kits of generations below 40 are not marked, so UninstallAdk does not run their setup file
  // with switches meant for the ADK's installer.
  if (s.KitGeneration >= 40)
    s.KitInstalledByBuild = 1;
  PostStepText("Windows ADK のインストールが終了しました。");
  PostStagePosition(WM_STAGE_INSTALL, 100);
  plat::sleep_ms(1000);
  return 1;
}

// Gathers the builder's options from three places: the boot media settings, the main page (SMB1)
// and the installed-kit flag. The numeric settings become booleans by a comparison with 0.
rescueforge::PeBuildSettings BuildSettings() {
  const CBootMediaSettings &s = GetBootMediaSettings();
  rescueforge::PeBuildSettings b;
  // An empty name is not copied, so the default that PeBuildSettings gives the field stays in
  // force; the same goes for the bitmap and the resource folder.
  if (!s.JpegFile.empty())
    b.jpegFile = s.JpegFile;
  if (!s.BitmapFile.empty())
    b.bitmapFile = s.BitmapFile;
  if (!s.ResourceDir.empty())
    b.resourceDir = s.ResourceDir;
  b.useRawGate = s.UseRawGate != 0;
  b.additionalReg = s.AdditionalReg != 0;
  b.preInstallDriver = s.PreInstallDriver != 0;
  b.removeOtherLang = s.RemoveOtherLang != 0;
  b.testSigning = s.TestSigning != 0;
  b.enableSmb1 = GetMainPage().enableSmb1 != 0;
  b.kitGeneration = s.KitGeneration;
  b.buildWithInstalledKit = g_UseInstalledKit.load() != 0;
  b.enableDownload = s.EnableDownload != 0;
  return b;
}

// The channel of the builder's reports: step texts and the customisation and media stages.
rescueforge::BuildChannel Channel() {
  return {[](const std::string &text) { PostStepText(text); },
          [](int stage, int position) { PostStagePosition(stage, position); }};
}

// Sums the regular files below `root` in bytes. A folder that is missing sets `ec` at once and
// yields 0, which EstimateReImageSize takes as "not there".
int64_t TreeSize(const fs::path &root) {
  int64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec) && !it->is_symlink(ec))
      total += static_cast<int64_t>(it->file_size(ec));
  return total;
}

} // namespace

rescueforge::KitInstallContext MakeKitContext(const PipelineServices &services) {
  const CBootMediaSettings &s = GetBootMediaSettings();
  rescueforge::KitInstallContext c;
  c.generation = s.KitGeneration;
  GetKitDownloadUrl(c.kitUrl);
  GetAddonDownloadUrl(c.addonUrl);
  GetKitDownloadDigest(c.kitSha256);
  GetAddonDownloadDigest(c.addonSha256);
  c.addonNeeded = s.GetUseAddon() != 0;
  c.requestVersionW10 = s.RequestVersionW10;
  c.requestVersionW11 = s.RequestVersionW11;
  c.windows11Host = IsWindows11OrGreater() != 0;
  // The three lambdas capture nothing and the members of `services` are copied, so the context
  // stays usable after the caller's `services` is gone.
  c.fileVersion = [](const std::string &file, std::string &version) {
    return GetFileVersionText(file, version);
  };
  c.step = [](const std::string &text) { PostStepText(text); };
  c.log = [](const std::string &text) { PELogText(1, text); };
  c.download = services.download;
  c.connected = services.connected;
  c.programFolder = CBootMediaSettings::ProgramFolder().string();
  c.showPEeula = s.ShowPEeula != 0;
  c.showLicence = services.showLicence;
  return c;
}

int MakeISOWorking(CMainSheet &job, MediaSource &media, const PipelineServices &services) {
  const MainPageRecord &record = GetMainPage();
  CBootMediaSettings &s = GetBootMediaSettings();
  // This has to come first: it sets job.isoFilePath, which the check for an earlier image below
  // reads, and creates the folders the downloads go into.
  const std::string w = SettleWorkFolders(job);
  // Without an installed kit nothing can be built unless the kit can be fetched: that is asked
  // before a disc is waited for or anything is downloaded.
  if (record.method == kMethodKit && !job.kitInstalled && !KitServerReachable(services)) {
    Box(rescueforge::kText154);
    return 0;
  }
  // A disc target needs a blank disc before anything is built or written.
  if (job.opticalOutput && !record.isoOutput && !WaitForBlankMedium(job.targetRoot))
    return 0;
  // A disc target with the image of an earlier build at hand: the user may write that one.
  if (job.opticalOutput && !record.isoOutput && HostFileExists(job.isoFilePath) &&
      plat::ask("既にブートイメージが存在します。\nブートイメージを作成し直しますか？", kAppTitle,
                plat::Buttons::YesNo, plat::Icon::Question, plat::Answer::No) == plat::Answer::No) {
    // No image is built on this path, so the customisation stage is run to its end and the media
    // stage to the half, leaving the rest to the writing of the disc.
    PostStagePosition(WM_STAGE_CUSTOMIZE, 1);
    PostStagePosition(WM_STAGE_CUSTOMIZE, 100);
    PostStagePosition(WM_STAGE_MEDIA, 50);
    PostStepText("メディアで起動メディアを構築します。");
    // Only this field is filled. `release` stays unset, as no builder work folder exists that
    // would have to be removed.
    media.existingIso = job.isoFilePath;
    return 1;
  }
  // Stays empty for the recovery method, which takes its image from this computer and not from a
  // kit.
  std::string kitRoot;
  if (record.method == kMethodKit) {
    if (!AcquireKit(job, w, kitRoot, services))
      return 0;
  } else {
    PostStepText("Windows ADKのダウンロード、インストールをスキップします。");
  }
  // The last point at which a stop request is seen here before the long build. What AcquireKit
  // installed is already noted in the settings, so the uninstallation can still find it.
  if (BuildCancelRequested().load())
    return 0;
  rescueforge::PeBuildRequest request;
  // The page and the builder have separate method constants of the same name, hence the mapping.
  // Every page method other than the kit's becomes the recovery method here.
  request.method =
      record.method == kMethodKit ? rescueforge::kMethodKit : rescueforge::kMethodRecovery;
  request.kitRoot = kitRoot;
  request.downloadFolder = w;
  request.programFolder = job.sourceFolder.empty() ? job.programFolder : job.sourceFolder;
  request.drivers = job.driverInfFiles;
  GetKitDownloadUrl(request.kitAddress);
  request.settings = BuildSettings();
  // Worked out once and used twice, so an image made during the build through makeBootImage
  // carries the same volume label as the final one.
  const std::string label =
      rescueforge::GetIsoVolumeLabel(s.VolumeLabel, s.FixVolumeLabel != 0, s.KitGeneration);
  // Lets the builder have an ISO image made of a folder while BuildPeMedia is still running. The
  // label is captured by value, so the function does not depend on this scope's variable.
  if (s.AddBootHbi && record.method == kMethodRecovery)
    request.makeBootImage = [label](const std::string &folder, const std::string &bios,
                                    const std::string &uefi, const std::string &iso) {
      MediaSource copy;
      copy.mediaFolder = folder;
      copy.biosBootFile = bios;
      copy.uefiBootFile = uefi;
      copy.volumeLabel = label;
      return MakeIsoOfMedia(copy, iso);
    };
  // Shared because the result has to outlive this function: `media.release` holds it until the
  // output is written and RemovePeWork needs it then. std::function also demands a copyable
  // capture, which a unique_ptr would not be.
  auto result = std::make_shared<rescueforge::PeBuildResult>();
  if (!rescueforge::BuildPeMedia(request, *result, Channel())) {
    PELogText(4, "build: " + result->failure);
    return 0;
  }
  media.mediaFolder = result->mediaFolder;
  media.biosBootFile = result->biosBootFile;
  media.uefiBootFile = result->uefiBootFile;
  media.volumeLabel = label;
  media.warnings = result->warnings;
  // The media folder and boot files named above must stay until the writing is done, so their
  // removal is handed to the caller instead of being run here.
  media.release = [result] { rescueforge::RemovePeWork(*result); };
  return 1;
}

void UninstallAdk() {
  // The recovery method installs no kit, so it leaves without touching the uninstall stage.
  if (GetMainPage().method != kMethodKit)
    return;
  if (GetMainPage().keepKit) {
    PostStepText("Windows ADK のアンインストールを省略します。(オプション)");
    return;
  }
  CBootMediaSettings &s = GetBootMediaSettings();
  PostStagePosition(WM_STAGE_UNINSTALL, 5);
  // The uninstallers' exit codes are not used: the build's result is already decided.
  if (s.KitInstalledByBuild && HostFileExists(s.KitSetupPath)) {
    PostStepText("Windows ADK をアンインストール中...");
    rescueforge::RunProgram(s.KitSetupPath, {"/uninstall", "/q"}, 0, 1, nullptr);
  }
  PostStagePosition(WM_STAGE_UNINSTALL, 50);
  std::string addon;
  {
    // The path is copied out under the lock and the lock dropped at once, so it is not held while
    // the uninstaller runs.
    std::lock_guard<std::mutex> guard(g_addonLock);
    addon = g_addonInstaller;
  }
  if (s.AddonInstalledByBuild && !addon.empty() && HostFileExists(addon)) {
    PostStepText("Windows PE add-on for the ADK をアンインストール中…");
    rescueforge::RunProgram(addon, {"/uninstall", "/quiet"}, 0, 1, nullptr);
  }
  PostStagePosition(WM_STAGE_UNINSTALL, 100);
}

void InstallImagePipeline(PipelineServices services) {
  // `services` is captured by value, because the pipeline is called long after this function has
  // returned.
  SetImagePipeline([services](CMainSheet &job, MediaSource &media) {
    return MakeISOWorking(job, media, services);
  });
  SetKitUninstaller(UninstallAdk);
}

bool IsExistWinRE() {
  std::string why;
  const std::string image = rescueforge::GetCurrentOSWimFilePath(&why);
  if (image.empty()) {
    PELogText(4, "FAILED: IsExistWinRE (" + why + ")");
    return false;
  }
  // Both separators are accepted. "C:\Recovery\winre.wim" gives the folder "C:\Recovery"; a name
  // without a separator gives an empty folder.
  const size_t slash = image.find_last_of("\\/");
  auto folder = rescueforge::BuilderHostPath(
      image.substr(0, slash == std::string::npos ? 0 : slash), plat::fs::Access::Read);
  // The recovery image alone is not enough: without boot.sdi in the same folder the environment
  // counts as absent.
  if (!folder || rescueforge::FindFileByUpperName(folder->string(), "BOOT.SDI").empty()) {
    PELogText(4, "FAILED: IsExistWinRE (boot.sdi not found beside " + image + ")");
    return false;
  }
  return true;
}

int64_t EstimateReImageSize(const std::string &sourceFolder) {
  const std::string image = rescueforge::GetCurrentOSWimFilePath();
  auto host =
      image.empty() ? std::nullopt : rescueforge::BuilderHostPath(image, plat::fs::Access::Read);
  std::error_code ec;
  // On failure file_size returns the largest unsigned value, not 0, so `ec` has to be tested as
  // well as the size. A path that could not be found or mapped leaves 0 and ends in the same
  // message.
  const int64_t wim = host ? static_cast<int64_t>(fs::file_size(*host, ec)) : 0;
  if (ec || wim == 0) {
    Box("REから取得したWimファイルのサイズが取得できませんでした。", plat::Icon::Error);
    return -1;
  }
  auto folder = rescueforge::BuilderHostPath(sourceFolder, plat::fs::Access::Read);
  // When the folder cannot be mapped to a host path, the given text is used as it is; if nothing
  // is there either, TreeSize returns 0 and the messages below follow.
  const fs::path root = folder ? *folder : fs::path(sourceFolder);
  const int64_t launcher = TreeSize(root / "ToolDeckForPE");
  if (launcher == 0) {
    Box("ToolDeckForPEフォルダーのサイズが取得できませんでした。", plat::Icon::Error);
    return -1;
  }
  // The fallback name applies when the settings name no resource folder.
  const std::string resourceDir = GetBootMediaSettings().ResourceDir.empty()
                                      ? std::string("Vellusk")
                                      : GetBootMediaSettings().ResourceDir;
  const int64_t product = TreeSize(root / resourceDir);
  if (product == 0) {
    Box("各製品のPE用モジュールのフォルダーのサイズが取得できませんでした。", plat::Icon::Error);
    return -1;
  }
  // The last term is 150 * 1024 * 1024. An image of 400 MiB with folders of 20 and 30 MiB gives
  // 600 MiB, or 629145600 bytes.
  return wim + launcher + product + 157286400;
}

RecoveryHooks MakeRecoveryHooks(const std::string &programFolder,
                                std::shared_ptr<RecoveryModeState> state) {
  // The hooks share one state through the pointer each of them holds, so it lives as long as the
  // last hook. GetWinREStatus and CleanupWinRE work on the record that ReadRecoveryIni fills.
  RecoveryHooks hooks;
  hooks.IsExistWinRE = [] { return IsExistWinRE(); };
  hooks.ReadRecoveryIni = [state] {
    rescueforge::ReadRecoveryIni(state->record);
    // The record is also copied into the global settings, so the two agree only until one of them
    // is changed by itself.
    CBootMediaSettings &s = GetBootMediaSettings();
    s.RecoveryProducts = state->record.products;
    s.LoaderGuid = state->record.loaderGuid;
    s.DeviceGuid = state->record.deviceGuid;
    s.RecoveryPermanent = state->record.permanent;
  };
  hooks.GetWinREStatus = [state] {
    return rescueforge::GetWinREStatus(state->record, GetBootMediaSettings().Products);
  };
  hooks.CleanupWinRE = [state] { return rescueforge::CleanupWinRE(state->record); };
  hooks.LoadWinRESettings = [state, programFolder] {
    // When loading fails the global settings keep their earlier values; they are overwritten only
    // after a complete load.
    if (!rescueforge::LoadWinRESettings(programFolder, state->settings))
      return false;
    CBootMediaSettings &s = GetBootMediaSettings();
    // The meaning is reversed between the two: `onceOnly` set gives Permanent 0, and not set gives
    // 1.
    s.Permanent = state->settings.onceOnly ? 0 : 1;
    s.AutoStart = state->settings.autoStart;
    s.EnableSMB = state->settings.enableSmb;
    s.AlternativeShl = state->settings.alternativeShl;
    s.DriverList = state->settings.drivers;
    return true;
  };
  return hooks;
}
