// The build worker's run.
#include "rescueforge/app/build_worker.h"

#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/prompt.h"
#include "rescueforge/app/boot_media_settings.h"
#include "rescueforge/app/build_report.h"
#include "rescueforge/app/iso_image_maker.h"
#include "rescueforge/app/iso_reader.h"
#include "rescueforge/app/optical_output.h"
#include "rescueforge/app/pe_maker_log.h"
#include "rescueforge/app/rf_texts.h"
#include "rescueforge/app/usb_media_writer.h"
#include "rescueforge/builder/builder_utils.h"
#include "rescueforge/builder/pe_build.h"
#include "rescueforge/builder/pipeline_utils.h"

namespace {

namespace fs = std::filesystem;

// Runs a boot-media build from start to finish. RunBootMediaBuild either uses an existing ISO or
// calls the installed image pipeline to fill a MediaSource, which WriteMediaOutput turns into a
// USB drive, a disc or an ISO file. The pipeline and the kit uninstaller are set beforehand; each
// is copied under g_pipelineLock and called after the lock is released, so long work never holds
// it. Progress goes out through the step texts and stage positions, and the shared cancel flag is
// checked between the main steps.
std::mutex g_pipelineLock;
ImagePipeline g_pipeline;
std::function<void()> g_uninstaller;

int WriteUsb(CMainSheet &job, const std::string &mediaFolder, const std::string &label) {
  const CBootMediaSettings &s = GetBootMediaSettings();
  THREAD_PARAM usb;
  usb.diskNumber = job.usbDiskNumber;
  usb.mediaFolder = mediaFolder;
  usb.bootLetter = job.usbBootLetter;
  usb.identity = {job.usbDiskNumber, job.usbModel, job.usbSerial, job.usbSize};
  // The hard-disk test comes first, so usbLayout plays no part for a hard disk. Only the last
  // branch uses the caller's label, cut to the 11 bytes a FAT label can hold.
  if (job.isUsbHardDisk) {
    usb.volumeLabel = kBootLabel;
    usb.bootPartitionMB = static_cast<uint64_t>(s.UsbDriveSize);
    usb.hidePartitions = s.SetHiddenUsbDrive;
  } else if (job.usbLayout == 2) {
    usb.volumeLabel = kBootLabel;
    usb.bootPartitionMB = static_cast<uint64_t>(s.UsbMemSize);
    usb.hidePartitions = s.SetHiddenUsbMem;
    usb.mbrOnly = usb.removableMedium = 1;
  } else {
    usb.volumeLabel = label.substr(0, 11);
  }
  return WriteUsbMedia(&usb);
}

int WriteDisc(CMainSheet &job, const std::string &isoPath) {
  if (!BurnIsoToDisc(job.targetRoot, isoPath))
    return 0;
  // The disc is compared with the image only when CDRDataChk is set; a mismatch then fails the
  // whole output.
  if (GetBootMediaSettings().CDRDataChk && !VerifyDiscWithIso(job.targetRoot, isoPath))
    return 0;
  return 1;
}

int CopyIsoFile(const std::string &from, const std::string &to) {
  PostStepText("ISOイメージファイルを作成中...");
  return rescueforge::ShellFileOperation(rescueforge::kShellCopy, from, to);
}

int BuildFromExistingIso(CMainSheet &job) {
  const MainPageRecord &record = GetMainPage();
  const std::string &iso = record.existingIsoCopy;
  // With ISO output chosen, kitRoot holds the path of the file to write, as it does in
  // WriteMediaOutput.
  if (record.isoOutput)
    return CopyIsoFile(iso, record.kitRoot);
  if (job.opticalOutput)
    return WriteDisc(job, iso);
  // The files are unpacked into a folder that RemoveWorkFolders deletes later.
  const std::string folder = WorkRoot(job) + "/ISO";
  PostStepText("ISOイメージファイルを展開中...");
  if (!ExtractIsoFiles(iso, folder)) {
    PostStepText("ISOイメージファイルを展開できませんでした。");
    return 0;
  }
  return WriteUsb(job, folder, GetBootMediaSettings().VolumeLabel);
}

} // namespace

std::string WarningSummary(const std::vector<std::string> &warnings) {
  std::string text = std::string(kText190) + "\n\n" + kTextWarningsHead;
  for (const auto &w : warnings)
    text += "\n・" + w;
  return text;
}

void SetImagePipeline(ImagePipeline pipeline) {
  std::lock_guard<std::mutex> guard(g_pipelineLock);
  g_pipeline = std::move(pipeline);
}

void SetKitUninstaller(std::function<void()> uninstaller) {
  std::lock_guard<std::mutex> guard(g_pipelineLock);
  g_uninstaller = std::move(uninstaller);
}

void CleanUpBuild(CMainSheet &job) {
  RemoveWorkFolders(job);
  PostStagePosition(WM_STAGE_UNINSTALL, 60);
  std::function<void()> uninstaller;
  {
    std::lock_guard<std::mutex> guard(g_pipelineLock);
    uninstaller = g_uninstaller;
  }
  // The uninstaller runs from a copy outside the lock, so it may take long or call
  // SetKitUninstaller without deadlocking.
  if (uninstaller && GetMainPage().method == kMethodKit)
    uninstaller();
  PostStagePosition(WM_STAGE_UNINSTALL, 100);
}

// A work folder of three characters or fewer, such as empty or the drive root "D:\", is not used;
// the program's own Work folder takes its place. RemoveWorkFolders deletes below this path, so
// both must keep using the same rule.
std::string WorkRoot(const CMainSheet &job) {
  return job.workFolder.size() > 3 ? job.workFolder : job.programFolder + "/Work";
}

std::string TempDownloadFolder() {
  const std::string temp = rescueforge::GetWindowsTempFolder();
  // No separator is added, so the temporary folder's path has to end with one. Empty means there
  // is no such folder, which both callers check.
  return temp.empty() ? std::string() : temp + "ZelkPETemp/";
}

// An explicit work folder wins over UseTempFolder. RemoveWorkFolders clears the first two places
// but not the program folder, so a download that falls back to the last return stays on disk.
std::string DownloadFolder(const CMainSheet &job) {
  if (job.workFolder.size() > 3)
    return job.workFolder + "/WAIK/";
  if (GetBootMediaSettings().UseTempFolder) {
    const std::string temp = TempDownloadFolder();
    if (!temp.empty())
      return temp;
  }
  return job.programFolder + "/";
}

void RemoveWorkFolders(const CMainSheet &job) {
  std::vector<std::string> folders = {WorkRoot(job) + "/ISO", WorkRoot(job) + "/WAIK"};
  if (GetBootMediaSettings().UseTempFolder) {
    // Only ever the build's own folder inside the temporary folder, never the folder itself.
    const std::string temp = TempDownloadFolder();
    // The last character is the "/" that TempDownloadFolder added; it is removed so that the path
    // names the folder itself.
    if (!temp.empty())
      folders.push_back(temp.substr(0, temp.size() - 1));
  }
  for (const std::string &folder : folders)
    if (rescueforge::IsPathPresent(folder))
      rescueforge::ShellFileOperation(rescueforge::kShellDelete, folder, "");
}

bool MakeIsoOfMedia(const MediaSource &media, const std::string &iso) {
  CIsoImageMaker maker;
  int set = 0;
  // Both boot files give an image for both firmware types, otherwise the one present decides. With
  // neither, the BIOS call gets an empty path and its result decides.
  if (!media.biosBootFile.empty() && !media.uefiBootFile.empty())
    set = maker.SetBiosAndUefiBootImages(media.biosBootFile, media.uefiBootFile, media.volumeLabel);
  else if (!media.uefiBootFile.empty())
    set = maker.SetUefiBootImage(media.uefiBootFile, media.volumeLabel);
  else
    set = maker.SetBiosBootImage(media.biosBootFile, media.volumeLabel);
  if (!set || !maker.MakeIso(media.mediaFolder, iso)) {
    PELogText(4, "ISO: " + maker.error());
    return false;
  }
  return true;
}

namespace {

// The product option AddBootHbi for the kit's image: the media carry a boot image of
// themselves, made once before the hand-over and kept as "BootImage/boot.hbi" in the media
// folder. (The recovery method's build makes its copy itself, before its media are complete.)
bool AddBootImageCopy(const MediaSource &media, const std::string &iso) {
  PostStepText("起動用イメージ(boot.hbi)を追加します。");
  if (!MakeIsoOfMedia(media, iso)) {
    PostStepText("ISOファイルの出力に失敗しました。");
    return false;
  }
  const std::string folder = media.mediaFolder + "/BootImage/";
  const bool copied =
      rescueforge::CreateFolderPath(folder) &&
      rescueforge::ShellFileOperation(rescueforge::kShellCopy, iso, folder + "boot.hbi") != 0;
  // The working image is deleted whether or not the copy succeeded, since WriteMediaOutput may
  // write the final image to the same path.
  rescueforge::ShellFileOperation(rescueforge::kShellDelete, iso, "");
  if (!copied) {
    PostStepText("ISOファイルの出力に失敗しました。");
    return false;
  }
  return true;
}

} // namespace

int WriteMediaOutput(CMainSheet &job, const MediaSource &media) {
  const MainPageRecord &record = GetMainPage();
  // A ready ISO goes straight to the disc; no USB drive or ISO file is written on this path.
  if (!media.existingIso.empty()) {
    const int ok = WriteDisc(job, media.existingIso);
    PostStepText(ok ? kText190 : "Windows PE 起動用メディアが作成できませんでした。");
    PostStepText("メディアで起動メディアを構築しました。");
    return ok;
  }
  const std::string iso = record.isoOutput ? record.kitRoot : job.isoFilePath;
  // The copy is built at job.isoFilePath even when the final ISO goes to the user's path. It must
  // be in the media folder before any output below, or the media would lack it.
  if (GetBootMediaSettings().AddBootHbi && record.method == kMethodKit &&
      !AddBootImageCopy(media, job.isoFilePath))
    return 0;
  PostStagePosition(WM_STAGE_MEDIA, 5);
  // USB output needs a disk number of 0 or more; with a negative one the build goes on to make an
  // ISO file.
  if (!job.opticalOutput && !record.isoOutput && job.usbDiskNumber >= 0) {
    const bool hardDisk = job.isUsbHardDisk != 0;
    PostStepText(hardDisk ? "USBハードディスクで起動用メディアを構築します。"
                 : job.usbLayout == 2
                     ? "USBメモリーで起動用メディアを構築します 。(複数パーティション)"
                     : "USBメモリーで起動用メディアを構築します 。(単一パーティション)");
    if (!WriteUsb(job, media.mediaFolder, media.volumeLabel)) {
      PostStepText(hardDisk ? "USBHDDのコピーに失敗しました。"
                            : "USBメモリーのコピーに失敗しました。");
      return 0;
    }
    PostStepText("起動用メディアの作成を終了しました。");
    return 1;
  }
  PostStepText("ISOイメージファイルを作成中...");
  // A disc target needs this file too, as the disc is burned from it.
  if (!MakeIsoOfMedia(media, iso)) {
    PostStepText("ISOイメージファイルを作成できませんでした。");
    return 0;
  }
  PostStepText("ISOファイルの作成が完了しました。");
  PostStagePosition(WM_STAGE_MEDIA, 50);
  if (job.opticalOutput) {
    PostStepText("メディアで起動メディアを構築します。");
    const int ok = WriteDisc(job, iso);
    PostStepText(ok ? kText190 : "Windows PE 起動用メディアが作成できませんでした。");
    PostStepText("メディアで起動メディアを構築しました。");
    return ok;
  }
  PostStepText("ISOイメージファイルを作成しました。");
  PostStepText("起動用メディアの作成を終了しました。");
  return 1;
}

int RunBootMediaBuild(CMainSheet &job, const std::function<void()> &workEnd) {
  const MainPageRecord &record = GetMainPage();
  // Without this, a first position equal to the last one of the previous build would be dropped.
  ResetStagePosition();
  if (record.method != kMethodKit) {
    for (int stage : {WM_STAGE_DOWNLOAD, WM_STAGE_INSTALL, WM_STAGE_UNINSTALL}) {
      // PostStagePosition drops a value equal to the last one, whatever the stage. Posting 0 in
      // between makes the sequence 0, -1, 0, -1, 0, -1, so each of the three stages receives its
      // -1; posting -1 alone would reach only the first.
      PostStagePosition(stage, 0);
      PostStagePosition(stage, -1);
    }
  } else if (record.keepKit) {
    PostStagePosition(WM_STAGE_UNINSTALL, -1);
  }
  int ok = 0;
  MediaSource media;
  if (record.useExistingIso) {
    ok = BuildFromExistingIso(job);
  } else {
    ImagePipeline pipeline;
    {
      std::lock_guard<std::mutex> guard(g_pipelineLock);
      pipeline = g_pipeline;
    }
    if (!pipeline) {
      PostStepText("この構成では起動用イメージのカスタマイズを行うことができません。");
    } else if (pipeline(job, media) && !BuildCancelRequested().load()) {
      ok = WriteMediaOutput(job, media);
    }
    // Runs after the output, which still needs the media, and also after a failed or cancelled
    // pipeline, so whatever the pipeline had set up by then is released.
    if (media.release)
      media.release();
  }
  // A cancel that arrives during the output turns even a finished result into a failure.
  if (BuildCancelRequested().load())
    ok = 0;
  // The kit's last stage. A stopped build leaves it to the clean-up, which runs once this
  // worker has ended.
  if (record.method == kMethodKit && !BuildCancelRequested().load()) {
    std::function<void()> uninstaller;
    {
      std::lock_guard<std::mutex> guard(g_pipelineLock);
      uninstaller = g_uninstaller;
    }
    // This does not depend on `ok`, so a build that failed without being cancelled still runs the
    // uninstaller.
    if (uninstaller)
      uninstaller();
  }
  PostStagePosition(WM_STAGE_MEDIA, ok ? 100 : 0);
  PostStepText("処理が終了しました。");
  job.finished = 1;
  // A cancelled build shows no message box. Otherwise warnings are shown only with a success; a
  // failure has its own text.
  if (!BuildCancelRequested().load()) {
    if (ok && !media.warnings.empty())
      plat::message(WarningSummary(media.warnings), kAppTitle, plat::Icon::Warning);
    else if (ok)
      plat::message(kText190, kAppTitle, plat::Icon::Info);
    else
      plat::message(kText160, kAppTitle, plat::Icon::Error);
  }
  if (workEnd)
    workEnd();
  // A disc target comes out of its drive at the end, as the user takes it away.
  if (job.opticalOutput && !job.targetRoot.empty())
    (void)EjectDrive(job.targetRoot[0]);
  return ok;
}
