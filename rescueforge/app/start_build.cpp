// The start command of the main page.
#include "rescueforge/app/start_build.h"

#include <filesystem>

#include "libs/opticalwriter/opticalwriter.h"
#include "platform/prompt.h"
#include "platform/storage.h"
#include "rescueforge/app/boot_media_settings.h"
#include "rescueforge/app/kit_queries.h"
#include "rescueforge/app/optical_output.h"
#include "rescueforge/app/pe_maker_log.h"
#include "rescueforge/app/rf_texts.h"
#include "rescueforge/app/usb_disk.h"
#include "rescueforge/app/usb_target.h"
#include "rescueforge/builder/builder_paths.h"
#include "rescueforge/builder/kit_discovery.h"

namespace {

namespace fs = std::filesystem;

// Turns the main page's choices into a job, or refuses with a message. StartBuild works in a fixed
// order: the method gives the needed size, the target is tested against that size and the user is
// asked where a USB memory would be erased, and last the options are copied and logged. The
// results go into shared state: the page's sheet, the main page record, the settings and an atomic
// flag. A refusal can come after some of these were written, so the job counts as valid on a true
// result alone.
constexpr const char *kText70 =
    "書き込み先のドライブが選択されていません。\nドライブを選択してください。";
constexpr const char *kText129 =
    "インストールされている「Windows ADK for Windows 10 」と\n「Windows PE add-on for the "
    "ADK」のバージョンが異なります。\n異なるバージョンでは起動用メディアを作成できません。";
constexpr const char *kText64 =
    "アドオンが必要なバージョンのWindows ADK が\nインストールされています。Windows PE "
    "起動用メディアを作成するには\n同バージョンの「Windows PE add-on for the "
    "ADK」が必要です。\nマイクロソフトのサイトからダウンロードとインストールを行ってください。";
constexpr const char *kText128 =
    "Windows PE 起動用メディアを作成するには、インストールされている\n「Windows PE add-on for the "
    "ADK」と同バージョンの\n「Windows "
    "ADK」が必要です。\nマイクロソフトのサイトからダウンロードとインストールを行ってください。";
constexpr const char *kText38 = "不明なバージョンのWindows AIK/ADK "
                                "がインストールされています。\nインストールされているバージョンで\n"
                                "「Windows PE 起動用メディア」を作成しますか？";
constexpr const char *kText39 = "Windows ADK for Windows 10 "
                                "がインストールされています。\nインストールされているバージョンで\n"
                                "「Windows PE 起動用メディア」を作成しますか？";
constexpr const char *kText40 = "Windows ADK for Windows 8.1 "
                                "がインストールされています。\nインストールされているバージョンで\n"
                                "「Windows PE 起動用メディア」を作成しますか？";
constexpr const char *kText41 = "Windows AIK for Windows 7 "
                                "がインストールされています。\nインストールされているバージョンで\n"
                                "「Windows PE 起動用メディア」を作成しますか？";
constexpr const char *kText178 = "Windows ADK for Windows 11 "
                                 "がインストールされています。\nインストールされているバージョンで"
                                 "\n「Windows PE 起動用メディア」を作成しますか？";
constexpr const char *kText154 = "Windows AIK のダウンロードアドレスが取得できません。";
constexpr const char *kText270 = "作成済みイメージファイルが選択されていません。";
constexpr const char *kText348 = "選択したISOイメージファイルにアクセスできません。\n「選択」でISO"
                                 "イメージファイルを再指定してください。";
constexpr const char *kText273 = "ISOイメージファイルが選択されませんでした。";
constexpr const char *kText345 = "保存先ドライブの空き容量が不足しています。\n以下を超える空き容量"
                                 "のドライブを選択してください。\n\n必要サイズ: %llu MB";
// Shown for an optical target when the recovery image does not fit; text 349 serves the existing
// ISO in the same check.
constexpr const char *kText339 = "Windows "
                                 "回復環境のサイズが大きいため、\nCD-"
                                 "Rはご利用になれません。\n以下のサイズを超えるメディアを挿入してく"
                                 "ださい。\n\n必要サイズ: %llu MB";
constexpr const char *kText349 = "メディアが挿入されていないか、容量が不足しています。\n以下のサイ"
                                 "ズを超えるメディアを挿入してください。\n\n必要サイズ: %llu MB";
// Takes the needed size first and the available size second. The second value is the configured
// boot drive size, or the whole capacity of a USB memory built as a single partition.
constexpr const char *kText321 =
    "Windows "
    "回復環境のイメージサイズが大きく、起動用ドライブの\n現在の設定サイズを超過しているため作成を開"
    "始できません。\n\n必要サイズ：%llu MB\n設定サイズ：%llu MB";
constexpr const char *kText325 =
    "選択したUSBメモリーは本ツールで作成した起動用メディアです。\n起動用ドライブのみを現在の製品で"
    "上書きします。\n(「ZELKPEDATA」ドライブの消去は行われません)"
    "\n\n起動用メディアの作成を開始しますか？";
constexpr const char *kText274 =
    "対象のUSBメモリーのデータは全て消去されます。\r\n起動用メディアの作成を開始しますか？\r\n";
constexpr const char *kText347 = "USBメモリーの容量が起動用ドライブの既定サイズより小さいため\n単一"
                                 "パーティションで起動用メディアを作成します。";
// Takes an unsigned long in GB, unlike the MB texts, which take unsigned long long; the caller
// casts to match.
constexpr const char *kText199 = "USBハードディスクで起動用メディアを作成するには\nUSBハードディス"
                                 "クに %lu GB以上の容量が必要です。";

void Error(const std::string &text) { plat::message(text, kAppTitle, plat::Icon::Error); }
// Anything but an explicit Yes counts as a refusal.
bool Yes(const std::string &text, plat::Icon icon) {
  return plat::ask(text, kAppTitle, plat::Buttons::YesNo, icon) == plat::Answer::Yes;
}

// Records the chosen USB disk's identity, checked again before the disk is changed.
void RememberUsbDisk(CMainSheet &sheet, int disk) {
  if (auto id = ReadUsbDiskIdentity(disk)) {
    sheet.usbModel = id->model;
    sheet.usbSerial = id->serial;
    sheet.usbSize = id->size;
  }
}

// Whether the user builds with an installed kit of another generation than the chosen one: a
// kit of the chosen generation is taken without a question.
bool InstalledKitAccepted(const std::string &kitVersion) {
  // A null question means the kit is taken silently. With 50 installed and 50 wanted nothing is
  // asked; with 50 installed and 110 wanted text 40 is. From 100 upwards an empty version text
  // also leads to the question, and from 110 the version must match the requested one as well. An
  // installed value outside these branches, such as 0, gets text 38 whatever was wanted.
  const CBootMediaSettings &s = GetBootMediaSettings();
  const int installed = rescueforge::g_FoundKitGeneration.load();
  const int wanted = s.KitGeneration;
  const char *question = nullptr;
  if (installed == 30)
    question = wanted == 30 ? nullptr : kText41;
  else if (installed == 50)
    question = wanted == 50 ? nullptr : kText40;
  else if (installed == 100)
    question = wanted == 100 && !kitVersion.empty() ? nullptr : kText39;
  else if (installed >= 110)
    question = wanted >= 110 && !kitVersion.empty() && s.IsRequestedKitVersion(kitVersion)
                   ? nullptr
                   : kText178;
  else
    question = kText38;
  return !question || plat::ask(question, kAppTitle, plat::Buttons::YesNo, plat::Icon::Warning) ==
                          plat::Answer::Yes;
}

} // namespace

std::atomic<int> g_UseInstalledKit{0};

bool StartBuild(RescueForgeModel &page, const StartBuildHooks &hooks) {
  CMainSheet &sheet = page.sheet();
  CBootMediaSettings &settings = GetBootMediaSettings();
  MainPageRecord &record = GetMainPage();
  // The sheet and the record outlive a single call, so a refused or finished attempt may have left
  // values here. They are cleared before the first check that can return.
  sheet.targetRoot.clear();
  sheet.opticalOutput = sheet.isUsbHardDisk = 0; // a new choice: nothing of an earlier target
  sheet.usbLayout = 0;
  sheet.finished = 0;
  record.isoOutput = 0;
  record.useExistingIso = 0;
  // Needed size in bytes. Each method branch sets it or returns, and the target checks below rely
  // on it.
  int64_t required = 0;
  switch (page.method) {
  case kMethodRecovery:
    // A missing hook is reported here, while a hook that returns -1 has already shown its own
    // reason. Both end at the negative test, before the value is cast to unsigned below.
    required = hooks.estimateReImageSize ? hooks.estimateReImageSize() : -1;
    if (!hooks.estimateReImageSize)
      Error("REから取得したWimファイルのサイズが取得できませんでした。");
    if (required < 0)
      return false;
    // With this setting on, twice the estimate is demanded: 600 MB becomes 1200 MB in the checks
    // and in the messages.
    if (settings.AddBootHbi)
      required *= 2;
    break;
  case kMethodKit: {
    std::string kitVersion, addonVersion;
    const bool haveAddon = GetInstalledWinPEAddonVersion(addonVersion);
    // From build 17763 on, Windows PE comes as a separate add-on, so kit and add-on are judged as
    // a pair. Kit 10.1.19041.1 without an add-on gives text 64, and with an add-on of another
    // version text 129. Kit 10.1.16299.0 passes without an add-on, but is refused with text 129 if
    // one is present. An add-on without a kit gives text 128. With neither installed the checks
    // pass and the download branch below decides.
    if (rescueforge::GetInstalledAdkVersion(kitVersion, nullptr)) {
      int major = 0, minor = 0, build = 0;
      ParseVersionText(kitVersion, &major, &minor, &build, nullptr);
      // An empty version text is handled like a kit older than 17763.
      if (kitVersion.empty() || major < 10 || build < 17763) {
        if (haveAddon) {
          Error(kText129);
          return false;
        }
      } else if (!haveAddon) {
        Error(kText64);
        return false;
      } else if (addonVersion != kitVersion) {
        Error(kText129);
        return false;
      }
    } else if (haveAddon) {
      Error(kText128);
      return false;
    }
    if (sheet.kitInstalled) {
      // The question is skipped when downloading is switched off; the installed kit is then used
      // whatever its generation.
      if (settings.EnableDownload && !InstalledKitAccepted(page.kitVersion))
        return false;
      g_UseInstalledKit = 1;
      // The settings follow the kit that will really be used: if 110 was wanted and the user
      // accepted an installed 100, KitGeneration becomes 100. A found value of 0 leaves the
      // setting alone.
      if (const int found = rescueforge::g_FoundKitGeneration.load(); found != 0)
        settings.KitGeneration = found;
    } else {
      std::string url;
      // Nothing is fetched at this point. The address is looked up just to refuse early when there
      // is none, and the text itself is dropped.
      if (!GetKitDownloadUrl(url)) {
        plat::message(kText154, kAppTitle, plat::Icon::None);
        return false;
      }
    }
    // The kit method has no estimate to go by, so a flat 1 GiB is assumed; the messages show it as
    // 1024 MB.
    required = int64_t{1} << 30;
    break;
  }
  // Every method value other than recovery and kit is treated as an existing ISO image.
  default:
    if (page.existingIsoPath.empty()) {
      plat::message(kText270, kAppTitle, plat::Icon::None);
      return false;
    }
    record.useExistingIso = 1;
    record.existingIsoCopy = page.existingIsoPath;
    {
      // The chosen path is translated to a host path before it is tested. A path that cannot be
      // translated and one that is not a regular file get the same message.
      auto host = rescueforge::BuilderHostPath(page.existingIsoPath, plat::fs::Access::Read);
      std::error_code ec;
      if (!host || !fs::is_regular_file(*host, ec)) {
        Error(kText348);
        return false;
      }
      required = static_cast<int64_t>(fs::file_size(*host, ec));
    }
  }
  // Bytes become whole MB by dropping the remainder, so 1 GiB gives 1024. The USB checks compare
  // in this unit, while the ISO and optical checks compare bytes.
  const unsigned long long requiredMiB = static_cast<unsigned long long>(required) >> 20;
  // The pointer is used until the log lines at the end, so the page's target list must not be
  // rebuilt while the dialogs below are open.
  const TargetItem *target = page.SelectedTarget();
  if (!target) {
    plat::message(kText70, kAppTitle, plat::Icon::None);
    return false;
  }
  if (target->kind == TargetItem::Kind::Iso) {
    std::string path = hooks.chooseSaveIsoPath ? hooks.chooseSaveIsoPath() : "";
    if (path.empty()) {
      plat::message(kText273, kAppTitle, plat::Icon::None);
      return false;
    }
    if (path.find('.') == std::string::npos)
      path += ".iso";
    // The space check refuses only on a definite answer. If the path cannot be translated, the
    // query fails or the free space is reported as 0, the build goes on.
    if (auto host = rescueforge::BuilderHostPath(path, plat::fs::Access::Read)) {
      std::error_code ec;
      const auto space = fs::space(host->parent_path(), ec);
      if (!ec && space.available != 0 && space.available < static_cast<uint64_t>(required)) {
        Error(FormatText(kText345, requiredMiB));
        return false;
      }
    }
    // For an ISO output kitRoot carries the path of the image file. The copy of the page's kitRoot
    // further down is skipped in that case, or it would overwrite this path.
    record.kitRoot = path;
    record.isoOutput = 1;
    PELogText(1, "ISOイメージファイルを作成します。");
    sheet.usbDiskNumber = -1;
  } else if (target->kind == TargetItem::Kind::Optical) {
    // The 1 GiB of the kit method is an assumption and not a measured size, so the medium is not
    // queried for it.
    if (page.method == kMethodKit) {
      PELogText(0, "Windows ADK: メディアサイズの検証をスキップ");
    } else {
      // freeBytes starts at 0, so a query that leaves it untouched leads to the refusal for any
      // needed size above zero.
      uint64_t freeBytes = 0, totalBytes = 0;
      int blank = 0;
      Imapi_GetDiskInfo(static_cast<char16_t>(target->value), &freeBytes, &totalBytes, &blank);
      if (freeBytes < static_cast<uint64_t>(required)) {
        Error(FormatText(page.method == kMethodRecovery ? kText339 : kText349, requiredMiB));
        return false;
      }
    }
    sheet.usbDiskNumber = -1;
    // The target's value is a drive letter here: 'D' gives the root "D:\". For the USB kinds the
    // same field holds the disk number.
    sheet.targetRoot = std::string(1, static_cast<char>(target->value)) + ":\\";
    sheet.usbLayout = sheet.isUsbHardDisk = 0;
    sheet.opticalOutput = 1;
  } else if (target->removable) {
    sheet.usbDiskNumber = target->value;
    sheet.usbLayout = 1;
    sheet.isUsbHardDisk = 0;
    sheet.opticalOutput = 0;
    // The identity is stored before any question is shown.
    RememberUsbDisk(sheet, target->value);
    const unsigned long long capacity = target->bytes >> 20;
    // Two partitions need Windows 10 as well as the user's consent; otherwise the single layout is
    // used.
    bool single = !IsWindows10() || page.singlePartition;
    if (!single) {
      const auto memSize = static_cast<unsigned long long>(settings.UsbMemSize);
      // A memory of exactly the configured size still gets two partitions. With UsbMemSize 8192, a
      // capacity of 8192 MB gives layout 2, while 7600 MB shows text 347 and falls through to the
      // single layout.
      if (capacity >= memSize) {
        sheet.usbLayout = 2;
        // With two partitions the image must fit the boot partition's configured size; free room
        // elsewhere on the memory does not help.
        if (memSize < requiredMiB) {
          Error(FormatText(kText321, requiredMiB, memSize));
          return false;
        }
        // A memory already made by this tool gets text 325, which promises that the data drive is
        // kept; any other gets the warning that everything is erased.
        const bool earlier = HasZelkPEToolBootWim(target->value) != 0;
        if (!Yes(earlier ? kText325 : kText274, plat::Icon::Info))
          return false;
        char letter = 0;
        CheckUsbMemory(target->value, &letter);
        sheet.usbBootLetter = letter;
      } else {
        plat::message(kText347, kAppTitle, plat::Icon::Warning);
        single = true;
      }
    }
    if (single) {
      // A single partition may use the whole memory, so the capacity takes the place of the
      // configured size. This block also serves the fallback from the two-partition test above.
      if (capacity < requiredMiB) {
        Error(FormatText(kText321, requiredMiB, capacity));
        return false;
      }
      sheet.usbLayout = 1;
      if (!Yes(kText274, plat::Icon::Info))
        return false;
      sheet.usbBootLetter = 0;
    }
  } else {
    sheet.usbDiskNumber = target->value;
    sheet.usbLayout = 0;
    sheet.isUsbHardDisk = 1;
    sheet.opticalOutput = 0;
    RememberUsbDisk(sheet, target->value);
    const unsigned long long capacity = target->bytes >> 20;
    const auto driveSize = static_cast<unsigned long long>(settings.UsbDriveSize);
    // The disk must hold the boot drive plus 1024 MB. With UsbDriveSize 32768 the limit is 33792
    // MB, and the message names 33 GB.
    if (capacity < driveSize + 1024) {
      Error(FormatText(kText199, static_cast<unsigned long>((driveSize + 1024) / 1024)));
      return false;
    }
    if (driveSize < requiredMiB) {
      Error(FormatText(kText321, requiredMiB, driveSize));
      return false;
    }
    char letter = 0;
    // No message is added here when the disk check says no.
    if (!CheckUsbHardDisk(target->value, &letter))
      return false;
    sheet.usbBootLetter = letter;
  }

  // The page's options are copied once all checks and questions are passed, so a refusal leaves
  // these fields as they were.
  record.method = page.method;
  record.enableSmb1 = page.enableSmb1;
  record.keepKit = page.keepKit;
  if (!record.isoOutput)
    record.kitRoot = page.kitRoot;
  // Cleared first, so that drivers from an earlier job do not stay when the option is off now.
  sheet.driverInfFiles.clear();
  if (page.addDrivers)
    sheet.driverInfFiles = page.driverRows;
  switch (page.method) {
  case kMethodRecovery:
    PELogText(1, "使用する起動用イメージ: Windows 回復環境 (Windows RE)");
    break;
  case kMethodKit:
    PELogText(1,
              "使用する起動用イメージ: Windows アセスメント & デプロイメント キット (Windows ADK)");
    break;
  default:
    PELogText(1, "使用する起動用イメージ: ISOイメージファイル(" + page.existingIsoPath + ")");
  }
  if (page.addDrivers)
    PELog(1, "デバイスドライバーの追加: あり(%d)", static_cast<int>(page.driverRows.size()));
  else
    PELogText(1, "デバイスドライバーの追加: なし");
  PELogText(1, "起動用メディアの作成先ドライブ: " + target->text);
  PELogText(1, std::string("<オプション> 単一パーティションでUSBメモリーを構築する: ") +
                   (page.singlePartition ? "あり" : "なし"));
  PELogText(1, std::string("<オプション> SMBv1(Server Message Block Version 1)を有効化する: ") +
                   (page.enableSmb1 ? "あり" : "なし"));
  PELogText(1, std::string("<オプション> 作成終了後、Windows ADK をアンインストールしない: ") +
                   (page.keepKit ? "あり" : "なし"));
  if (settings.FixVolumeLabel)
    PELogText(1, "<オプション> 固定のボリュームラベルを使用(" + settings.VolumeLabel + ")");
  if (settings.UseTempFolder)
    PELogText(1, "<オプション> 全てのファイルをシステムドライブの一時フォルダーに展開");
  return true;
}
