// The main page's logic.
#include "rescueforge/app/main_page_model.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "libs/opticalwriter/opticalwriter.h"
#include "platform/letters.h"
#include "platform/storage.h"
#include "platform/system_disks.h"
#include "platform/text.h"
#include "rescueforge/app/boot_media_settings.h"
#include "rescueforge/app/build_worker.h"
#include "rescueforge/app/kit_queries.h"
#include "rescueforge/app/optical_output.h"
#include "rescueforge/app/pe_maker_log.h"
#include "rescueforge/app/rf_texts.h"
#include "rescueforge/app/usb_disk.h"
#include "rescueforge/builder/builder_paths.h"
#include "rescueforge/builder/kit_discovery.h"

namespace {

namespace fs = std::filesystem;

// Holds the logic and state behind the main page: what kit and recovery image are present, which
// method and options can be used, and which targets are offered. SetUp comes first; it detects the
// kit and add-on, judges the downloaded installer, fills the target list and then selects a
// method, which switches the options on or off. After that the Select and Set methods change the
// state as choices are made. The saved copies of the options bring a box back to its earlier
// choice after it was disabled. The ISO entry goes at the end of the target list, and its removal
// depends on that.
constexpr const char *kText261 = "システムディスクにWindows 回復環境(RE)が含まれています。";
constexpr const char *kText263 = "Windows 回復環境(RE)が見つからないため使用できません。";

// The error code overload makes a path that cannot be examined count as absent instead of
// throwing. A folder is not accepted either.
bool FileExists(const fs::path &p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::string TrimRight(std::string s) {
  while (!s.empty() && s.back() == ' ')
    s.pop_back();
  return s;
}

} // namespace

// Rounds up to a power of two, so a stick shows a round size: 16,000,000,000 bytes lie between
// 2^33 and 2^34 and give "16 GB". Anything up to 524288 bytes, zero included, gives "512 KB", and
// just above that the result is "1 MB".
std::string SizeText(uint64_t bytes) {
  char text[64];
  if (bytes <= 524288) {
    std::snprintf(text, sizeof text, "%llu KB", 512ull);
    return text;
  }
  uint64_t p = uint64_t{1} << 20;
  // The upper limit stops the doubling before p could overflow to zero, which would never end the
  // loop.
  while (p < bytes && p < (uint64_t{1} << 62))
    p <<= 1;
  if (p >= (uint64_t{1} << 40))
    std::snprintf(text, sizeof text, "%llu TB", static_cast<unsigned long long>(p >> 40));
  else if (p >= (uint64_t{1} << 30))
    std::snprintf(text, sizeof text, "%llu GB", static_cast<unsigned long long>(p >> 30));
  else
    std::snprintf(text, sizeof text, "%llu MB", static_cast<unsigned long long>(p >> 20));
  return text;
}

// Compares the installer with the record left in download.log. Answers 0 when either is missing or
// does not fit, 15 when the installer is intact but has another version than the settings request,
// and 1 when it can be used.
int IsDownloadedKitValid(const std::string &downloadFolder, const std::string &installerPath) {
  std::string folder = downloadFolder;
  while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\'))
    folder.pop_back();
  const char sep = rescueforge::BuilderSeparator(folder);
  auto record = rescueforge::BuilderHostPath(folder + sep + "download.log", plat::fs::Access::Read);
  auto installer = rescueforge::BuilderHostPath(installerPath, plat::fs::Access::Read);
  if (!record || !installer)
    return 0;
  std::ifstream in(*record, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.eof() && !in.good())
    return 0;
  // Only a record of exactly this length is accepted, which also guarantees the eight bytes read
  // next.
  if (bytes.size() != 1212)
    return 0;
  uint64_t size = 0;
  // The first eight bytes are the expected file size, little-endian, so they are taken from the
  // last to the first: 00 10 followed by six zeros gives 4096.
  for (int i = 7; i >= 0; --i)
    size = (size << 8) | static_cast<uint8_t>(bytes[static_cast<size_t>(i)]);
  std::error_code ec;
  if (!FileExists(*installer) || fs::file_size(*installer, ec) != size)
    return 0;
  const CBootMediaSettings &s = GetBootMediaSettings();
  // Up to generation 30 the size alone decides. Above that the version must also be readable, and
  // from 100 on it must equal the requested one, unless none is requested.
  if (s.KitGeneration <= 30)
    return 1;
  std::string version;
  if (!GetFileVersionText(installer->string(), version))
    return 0;
  if (s.KitGeneration >= 100) {
    const std::string &wanted = IsWindows11OrGreater() ? s.RequestVersionW11 : s.RequestVersionW10;
    if (!wanted.empty() && !plat::text::iequals_windows(wanted, version))
      return 15;
  }
  return 1;
}

// Later findings override earlier ones: a setup program beside this one gives state 2, and an
// installed kit or add-on gives 3. For the add-on, 0 means nothing was found and 1 a setup program
// whose version has to be downloaded again.
void RescueForgeModel::DetectKitAndRecovery() {
  const fs::path folder = sheet_.programFolder;
  if (FileExists(folder / "adksetup.exe")) {
    kitSetupState = 2;
    GetFileVersionText((folder / "adksetup.exe").string(), kitVersion);
  }
  std::string root;
  if (rescueforge::FindInstalledAdk(root)) {
    kitSetupState = 3;
    // The installed kit's version replaces the setup program's only when it can be read.
    std::string v;
    if (rescueforge::GetInstalledAdkVersion(v, nullptr))
      kitVersion = v;
  }
  addonState = 0;
  if (FileExists(folder / "adkwinpesetup.exe")) {
    addonState = 2;
    GetFileVersionText((folder / "adkwinpesetup.exe").string(), addonVersion);
    // The zeros matter when the version is unreadable: the test below then fails and the state
    // stays 2. An unrequested 10.1.19041.1 becomes state 1, while 10.1.17134.1 stays 2 because its
    // build is not above 17762.
    int major = 0, minor = 0, build = 0;
    ParseVersionText(addonVersion, &major, &minor, &build, nullptr);
    if (!addonVersion.empty() && !GetBootMediaSettings().IsRequestedKitVersion(addonVersion) &&
        major > 9 && build > 17762)
      addonState = 1;
  }
  std::string v;
  if (GetInstalledWinPEAddonVersion(v)) {
    addonVersion = v;
    addonState = 3;
  }
  // With no search function set, the recovery image counts as missing.
  reAvailable = findRecoveryImage && findRecoveryImage() ? 1 : 0;
  reStatusText = reAvailable ? "" : kText263;
  PELogText(1, reAvailable ? kText261 : kText263);
}

// The order matters: detection supplies the states and versions that the messages, the status text
// and the choice of method read further down.
void RescueForgeModel::SetUp() {
  CBootMediaSettings &settings = GetBootMediaSettings();
  DetectKitAndRecovery();
  downloadFolder = DownloadFolder(sheet_);
  reStatusText =
      reAvailable ? "システムディスクにWindows 回復環境(RE)が含まれています。" : kText263;
  std::string url;
  if (!GetKitDownloadUrl(url))
    PELog(1, "%s", "設定ファイルが読み込めません。再インストールを行ってください。");
  const size_t slash = url.rfind('/');
  // The part of the URL after its last slash is the file name. It is joined without a separator,
  // so downloadFolder must already end in one.
  expectedInstaller = downloadFolder + (slash == std::string::npos ? "" : url.substr(slash + 1));
  std::string root;
  int installed = 0;
  if (settings.KitGeneration < 40) {
    installed = rescueforge::FindInstalledWaik(root);
    // With only an ADK installed, an older generation is raised to 40 in the shared settings. The
    // check of the downloaded kit below then goes by the new value and also requires a readable
    // version.
    if (!installed && rescueforge::FindInstalledAdk(root)) {
      installed = 1;
      settings.KitGeneration = 40;
    }
  } else {
    installed = rescueforge::FindInstalledAdk(root) || rescueforge::FindInstalledWaik(root);
  }
  if (installed)
    kitRoot = root;
  sheet_.kitInstalled = installed;
  sheet_.kitDownloadState = IsDownloadedKitValid(downloadFolder, expectedInstaller);
  if (!installed) {
    if (!settings.EnableDownload)
      PELogText(1, "Windows ADK/AIKがインストールされていません。\n\n"
                   "MicrosoftのWebサイトからWindows ADK/AIKをダウンロードし、"
                   "お使いのコンピューターへインストールしてください。");
    else if (sheet_.kitDownloadState == 0)
      PELogText(1, "Windows AIK/ADK がダウンロードされていません。");
    else if (sheet_.kitDownloadState == 15)
      PELogText(
          1, "ダウンロード済 Windows ADK が既定と異なるバージョンのため再ダウンロードを行います。");
    else if (settings.KitGeneration == 30)
      PELogText(1, "Windows 7 用 Windows 自動インストール キット (WAIK) "
                   "がダウンロードされています。");
    else if (settings.KitGeneration == 50)
      PELogText(1, "Windows ADK for Windows 8.1 がダウンロードされています。");
    else if (!kitVersion.empty())
      PELog(1, "Windows ADK (%s)がダウンロードされています。", kitVersion.c_str());
    else
      PELogText(1, "Windows AIK/ADK がダウンロードされています。");
  }
  // Must come before the target list is filled, which leaves out the optical drives unless this
  // succeeded.
  g_bImapiReady = Imapi_Init();
  FillTargetList();
  productLabel = settings.Products.empty() ? "" : "製品名: " + settings.Products;
  GetMainPage().productLabel = productLabel;
  if (addonState == 3)
    PELog(1, "Windows PE add-on for the ADK (%s)がインストールされています。",
          addonVersion.c_str());
  else if (addonState == 1)
    PELogText(1, "ダウンロード済 Windows PE add-on for the ADK "
                 "が既定と異なるバージョンのため再ダウンロードを行います。");
  else if (sheet_.kitDownloadState == 1 && !installed)
    PELogText(1, "Windows ADK はインストールされていません。（ダウンロード済）");
  else
    PELogText(1, "Windows ADK はインストールされていません。");
  singlePartition = enableSmb1 = keepKit = 0;
  kitStatusText = installed && addonState == 3 ? "ADKがインストールされています。"
                                               : "ADKがインストールされていません。";
  driverListEnabled = false;
  settingsFilePresent = FileExists(fs::path(sheet_.programFolder) / "RescueForge.ini");
  if (settingsFilePresent) {
    recoveryEnabled = reAvailable != 0;
    SelectMethod(reAvailable ? kMethodRecovery : kMethodKit);
  } else {
    // Without the settings file only an existing ISO file can be used.
    SelectMethod(kMethodExistingIso);
    recoveryEnabled = kitEnabled = addDriversEnabled = smb1Enabled = keepKitEnabled = false;
    driverListEnabled = false;
  }
  if (!reAvailable)
    recoveryEnabled = false;
  // SelectMethod refreshes this box only when adding or removing the ISO entry moves the
  // selection, so it is brought in line here with the target chosen by FillTargetList.
  UpdateSinglePartitionBox();
}

void RescueForgeModel::FillTargetList() {
  targets.clear();
  targetListEnabled = true;
  const CBootMediaSettings &settings = GetBootMediaSettings();
  // Disk numbers may have gaps, so one that cannot be opened or has no geometry is skipped and the
  // search goes on.
  for (int n = 0; n <= 15; ++n) {
    auto disk = plat::storage::Disk::open(n);
    if (!disk || !disk->geometry())
      continue;
    const plat::storage::Identity id = disk->identity();
    if (id.bus != plat::BusType::Usb || !(id.removable || settings.EnableUsbHdd))
      continue;
    // The stick the running system starts from is never offered: choosing it would erase the
    // system that runs. Other refusals (a mounted volume) are told when the build starts.
    const auto check = plat::system_disks::may_write_disk(n);
    // When it cannot be determined whether the system runs from the disk, the disk is left out as
    // well. The reason goes to the log.
    if (check.refusal == plat::system_disks::WriteRefusal::RunningSystem ||
        check.refusal == plat::system_disks::WriteRefusal::Unknown) {
      GetPEMakerLog().WriteLog(1, "%s", check.why.c_str());
      continue;
    }
    TargetItem item;
    item.kind = TargetItem::Kind::Usb;
    item.value = n;
    item.removable = id.removable;
    item.bytes = disk->size();
    const std::string model = TrimRight(id.model);
    std::string letters;
    if (auto volumes = plat::letters::volumes())
      for (const auto &v : *volumes)
        if (v.kind == plat::letters::VolumeEntry::Kind::Partition && v.disk == n) {
          // Volumes without a letter are left out; two lettered ones end up as "(E:, F:)" in the
          // entry.
          if (v.letter)
            letters += std::string(letters.empty() ? "" : ", ") + v.letter + ":";
          if (v.letter)
            if (auto info = plat::letters::volume_information(v.letter);
                info && plat::text::iequals_windows(info->label, "ZELKPEDATA"))
              item.hasDataVolume = true;
        }
    if (!letters.empty())
      letters = "(" + letters + ")";
    const std::string size = SizeText(item.bytes);
    if (id.removable) {
      if (!model.empty() && !letters.empty())
        item.text = FormatText("ディスク %d : %s %s [%s] (USBメモリー)", n, model.c_str(),
                               letters.c_str(), size.c_str());
      else if (!model.empty() || !letters.empty())
        item.text = FormatText("ディスク %d : %s [%s] (USBメモリー)", n,
                               (model.empty() ? letters : model).c_str(), size.c_str());
      else
        item.text = FormatText("ディスク %d : [%s] (USBメモリー)", n, size.c_str());
    } else if (!model.empty()) {
      item.text = FormatText("ディスク %d : %s (USB-HDD)", n, model.c_str());
    } else {
      item.text = FormatText("ディスク %d : (USB-HDD)", n);
    }
    targets.push_back(item);
  }
  int count = 0;
  if (g_bImapiReady.load() && Imapi_GetDeviceCount(&count))
    for (int i = 0; i < count; ++i) {
      char name[512] = {};
      int len = 0;
      if (!Imapi_GetDeviceName(i, name, sizeof name, &len) || len == 0)
        continue;
      const std::string s(name, static_cast<size_t>(len));
      // The drive is taken from the last pair of parentheses. "DVD Writer (d:\)" gives "d:", which
      // becomes "D:\"; the value is then the code of 'D' and the text "DVD Writer (D:\)". Names
      // without such a part are skipped.
      const size_t open = s.rfind('('), close = s.find(')', open == std::string::npos ? 0 : open);
      if (open == std::string::npos || close == std::string::npos)
        continue;
      std::string drive = s.substr(open + 1, close - open - 1);
      while (!drive.empty() && drive.back() == '\\')
        drive.pop_back();
      if (drive.empty())
        continue;
      drive = plat::text::to_upper_windows(drive) + "\\";
      TargetItem item;
      item.kind = TargetItem::Kind::Optical;
      item.value = static_cast<unsigned char>(drive[0]);
      item.text = s.substr(0, open) + "(" + drive + ")";
      targets.push_back(item);
    }
  // Three rules, each overriding the one before: the first entry, then the first removable USB
  // stick, then the first such stick that already holds a ZELKPEDATA volume. An empty list gives
  // -1.
  selected = targets.empty() ? -1 : 0;
  for (size_t i = 0; i < targets.size(); ++i)
    if (targets[i].kind == TargetItem::Kind::Usb && targets[i].removable) {
      selected = static_cast<int>(i);
      break;
    }
  for (size_t i = 0; i < targets.size(); ++i)
    if (targets[i].kind == TargetItem::Kind::Usb && targets[i].removable &&
        targets[i].hasDataVolume) {
      selected = static_cast<int>(i);
      break;
    }
  // Clearing the list also removed the ISO entry. Without this reset ShowIsoEntry would take it as
  // still present and not add it again.
  isoEntryShown = false;
  if (method != kMethodExistingIso)
    ShowIsoEntry(true);
  startEnabled = !targets.empty();
}

// Calling this twice with the same value changes nothing in the list, since isoEntryShown tells
// whether the entry is there.
void RescueForgeModel::ShowIsoEntry(bool show) {
  if (show && !isoEntryShown) {
    TargetItem iso;
    iso.kind = TargetItem::Kind::Iso;
    iso.text = "ISOイメージファイル";
    const bool wasEmpty = targets.empty();
    targets.push_back(iso);
    isoEntryShown = true;
    if (wasEmpty) {
      targetListEnabled = true;
      selected = 0;
      UpdateSinglePartitionBox();
    }
  } else if (!show && isoEntryShown) {
    // Has to be worked out before the entry is removed, as the last index changes with it.
    const bool wasSelected = selected == static_cast<int>(targets.size()) - 1;
    targets.pop_back();
    isoEntryShown = false;
    if (targets.empty()) {
      targetListEnabled = false;
      selected = -1;
    } else if (wasSelected) {
      // The removed entry was the selected one, so the selection falls back to the first target
      // instead of pointing past the end.
      selected = 0;
      UpdateSinglePartitionBox();
    }
  }
  startEnabled = !targets.empty();
}

// Changes the options and the ISO entry together: an existing ISO file turns the options off and
// cannot be written to another ISO file, while the other methods bring back the saved choices.
void RescueForgeModel::SelectMethod(int m) {
  method = m;
  chooseIsoEnabled = m == kMethodExistingIso;
  if (m == kMethodExistingIso) {
    // Saved only while the box is enabled. Choosing this method a second time would otherwise
    // store the zero forced below and lose the choice.
    if (addDriversEnabled)
      savedAddDrivers = addDrivers;
    addDrivers = 0;
    addDriversEnabled = driverListEnabled = false;
    enableSmb1 = 0;
    smb1Enabled = false;
    keepKit = 0;
    keepKitEnabled = false;
    ShowIsoEntry(false);
    return;
  }
  addDriversEnabled = true;
  addDrivers = savedAddDrivers;
  driverListEnabled = addDrivers != 0;
  smb1Enabled = true;
  enableSmb1 = savedSmb1;
  // Keeping the kit is offered only for the kit method, and not when the add-on is installed with
  // a known version.
  if (m == kMethodKit && !(addonState == 3 && !addonVersion.empty())) {
    keepKitEnabled = true;
    keepKit = savedKeepKit;
  } else {
    keepKitEnabled = false;
    keepKit = 0;
  }
  ShowIsoEntry(true);
}

// The driver list follows the box directly, and the choice is saved even when the box is disabled,
// unlike in the other setters.
void RescueForgeModel::SetAddDrivers(bool on) {
  addDrivers = on;
  savedAddDrivers = on;
  driverListEnabled = on;
}
void RescueForgeModel::SetSinglePartition(bool on) {
  singlePartition = on;
  // A value set while the box is disabled is not a choice to bring back, so the saved one stays.
  if (singlePartitionEnabled)
    savedSinglePartition = on;
}
void RescueForgeModel::SetSmb1(bool on) {
  enableSmb1 = on;
  if (smb1Enabled)
    savedSmb1 = on;
}
void RescueForgeModel::SetKeepKit(bool on) {
  keepKit = on;
  if (keepKitEnabled)
    savedKeepKit = on;
}

// An index outside the list leaves the selection as it was, but the partition box is still
// refreshed.
void RescueForgeModel::SelectTarget(int index) {
  if (index >= 0 && index < static_cast<int>(targets.size()))
    selected = index;
  UpdateSinglePartitionBox();
}

// The pointer leads into the targets vector, so it must not be kept across a refill or a change of
// the ISO entry. With nothing selected it is null.
const TargetItem *RescueForgeModel::SelectedTarget() const {
  if (selected < 0 || selected >= static_cast<int>(targets.size()))
    return nullptr;
  return &targets[static_cast<size_t>(selected)];
}

// The option applies only to removable USB sticks. For other targets it shows as off, while the
// saved choice waits for the next stick.
void RescueForgeModel::UpdateSinglePartitionBox() {
  const TargetItem *t = SelectedTarget();
  if (t && t->kind == TargetItem::Kind::Usb && t->removable) {
    singlePartitionEnabled = true;
    singlePartition = savedSinglePartition;
  } else {
    singlePartitionEnabled = false;
    singlePartition = 0;
  }
}

// Paths of three characters or fewer, such as "C:\", are ignored. Duplicates are kept as separate
// rows.
void RescueForgeModel::AddDriver(const std::string &infPath) {
  if (infPath.size() > 3)
    driverRows.push_back(infPath);
}

// The rows behind the removed one move up by one, so row numbers held by a caller are out of date
// afterwards.
void RescueForgeModel::RemoveDriver(int row) {
  if (row >= 0 && row < static_cast<int>(driverRows.size()))
    driverRows.erase(driverRows.begin() + row);
}
