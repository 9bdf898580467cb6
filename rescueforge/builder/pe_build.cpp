// The boot image build: kit and recovery-image methods, customisation, boot files, capture.
#include "rescueforge/builder/pe_build.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/letters.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/prompt.h"
#include "platform/text.h"
#include "rescueforge/builder/builder_paths.h"
#include "rescueforge/builder/kit_command.h"
#include "rescueforge/builder/offline_driver.h"
#include "rescueforge/builder/pipeline_utils.h"
#include "rescueforge/builder/recovery_image.h"
#include "rescueforge/builder/wim_operations.h"

namespace rescueforge {

// Builds a Windows PE medium in a fresh work folder, or turns the system's recovery image into a
// customised boot entry. BuildPeMedia runs one of three methods on a Build, which holds the paths,
// the mounted flag and the result its steps share; WinREMaker runs WinREBuild on the same steps.
// An image is brought into the mount folder, the product copied in, hives edited, drivers added,
// and the image then committed or captured. Tools run through tool or legacy_tool, which answer 1
// done, 0 failed or -1 not possible here. A failed build discards a mounted image and deletes the
// work folder.
const std::vector<std::string> kOtherLanguages = {
    "bg-bg",      "cs-cz",      "da-dk", "de-de", "el-gr", "en-gb", "es-es", "es-mx", "et-ee",
    "fi-fi",      "fr-ca",      "fr-fr", "hr-hr", "hu-hu", "it-it", "ko-kr", "lt-lt", "lv-lv",
    "nb-no",      "nl-nl",      "pl-pl", "pt-br", "pt-pt", "ro-ro", "ru-ru", "sk-sk", "sl-si",
    "sr-latn-cs", "sr-latn-rs", "sv-se", "tr-tr", "uk-ua", "zh-cn", "zh-hk", "zh-tw",
};

namespace {

namespace stdfs = std::filesystem;
using plat::text::iequals_windows;

constexpr int kStageCustomize = 2027;
constexpr int kStageMedia = 2028;
// The exit code of the tool stand-ins for an operation that cannot be done here.
constexpr uint32_t kNotPossibleHere = 50;
// The one key under which every offline hive here is loaded, and AddDriverToImage loads its hive
// there too. So one hive must be unloaded before the next is loaded, and drivers must not be added
// from inside a with_hive change.
constexpr const char *kHiveMount = "HKLM\\WinPE";

stdfs::path image_path(const stdfs::path &base, const std::string &relative) {
  // The image's names come from Windows, where case does not count, while the host's file system
  // may tell case apart. The callers rely on this: create_iso_dir_files asks for both "Boot\DVD"
  // and "boot\DVD" and means the same folder.
  return PathWithoutCase(base, relative);
}

bool is_file(const stdfs::path &p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}

// Replaces `to` by a copy of `from`; false when `from` is missing or the copy fails.
bool copy_over(const stdfs::path &from, const stdfs::path &to) {
  std::error_code ec;
  // The source is checked before the target is touched, so a missing source leaves the existing
  // target as it was. After that the target is removed first, which replaces a link rather than
  // writing through it; if the copy then fails, the old file is gone.
  if (!is_file(from))
    return false;
  stdfs::create_directories(to.parent_path(), ec);
  stdfs::remove(to, ec);
  return CopyFileData(from.string(), to.string(), ec);
}

// The request, result and channel are held by reference and must outlive the object. BuildPeMedia
// and WinREMaker fill it by position, so a member added or moved here has to be matched in both of
// those lists.
struct Build {
  const PeBuildRequest &rq;
  PeBuildResult &rs;
  const BuildChannel &ch;
  stdfs::path wk, mount, media, program;
  // True from a successful mount until a successful commit or discard. The entry functions read it
  // to decide whether a discard is still due. The recovery method unpacks its image instead of
  // mounting it, so there it stays false.
  bool mounted = false;
  // Chooses between the kit's own DISM, run in the kit's environment, and the Dism.exe of the
  // system. It also decides in customize whether the kit's packages are added.
  bool viaKit = false;

  void step(const std::string &text) const {
    if (ch.step)
      ch.step(text);
  }
  void stage(int s, int position) const {
    if (ch.stage)
      ch.stage(s, position);
  }
  bool fail(const std::string &text) {
    // The first failure wins, since it is nearest to the cause. When copype fails inside
    // copy_and_mount, kit_method calls fail again with a general text; that one reaches the step
    // log but does not replace the recorded reason. The false result lets callers fail and return
    // in one statement.
    if (rs.failure.empty())
      rs.failure = text;
    step(text);
    return false;
  }
  void warn(const std::string &text) {
    rs.warnings.push_back(text);
    step("警告: " + text);
  }

  // One tool run; the exit code is checked. `kit`: the kit's own tool with the kit's
  // environment. 1 done; 0 failed (the failure recorded); -1 not possible here (a warning).
  int tool(const std::string &program_name, const std::vector<std::string> &args,
           const std::string &what, bool kit = false) {
    uint32_t code = 0;
    std::string output;
    if (kit) {
      // fail gives a bool, so the comma expression makes the int 0 of this method's three answers
      // explicit.
      if (!RunKitCommand(rq.kitRoot, rq.arch, program_name, args, &code, &output))
        return fail(what + ": the tool could not be started"), 0;
    } else {
      plat::ProcessOptions options;
      options.hidden = true;
      options.capture_output = true;
      // Error output is merged in, so the failure text further down can quote whatever the tool
      // wrote to either stream.
      options.merge_stderr = true;
      auto run = plat::run(program_name, args, options);
      if (!run)
        return fail(what + ": the tool could not be started (" + run.error().text() + ")"), 0;
      code = run->exit_code;
      output = run->output;
    }
    if (code == 0)
      return 1;
    // The caller decides what -1 means. A test for "!= 1" makes the step a must, as for a mount or
    // a hive load; a test for "== 0" lets the build go on with the warning, as for packages and
    // features. Choose the comparison deliberately when adding a tool run.
    if (code == kNotPossibleHere) {
      warn(what + " is not possible here");
      return -1;
    }
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r'))
      output.pop_back();
    fail(what + " failed (exit code " + std::to_string(code) + "): " + output);
    return 0;
  }

  std::string dism() const {
    if (!viaKit)
      return "Dism.exe";
    const std::string sep(1, BuilderSeparator(rq.kitRoot));
    return rq.kitRoot + sep + "Assessment and Deployment Kit" + sep + "Deployment Tools" + sep +
           rq.arch + sep + "DISM" + sep + "Dism.exe";
  }
  int dism_run(const std::vector<std::string> &args, const std::string &what) {
    return tool(dism(), args, what, viaKit);
  }
  std::string image_arg() const { return "/image:" + mount.string(); }

  // The work folder inside a container only root can enter, made afresh.
  bool make_work() {
    // Only the container is created here; wk, mount and media are just names so far. In the kit
    // methods copype lays out the work folder itself, recovery_method creates the mount folder
    // with its parents, and WinREMaker creates wk. The names go into the result at once, so that
    // RemovePeWork can clear up after a failure at any later step.
    const std::string temp = GetWindowsTempFolder();
    if (temp.empty())
      return fail("フォルダーの作成に失敗しました。 (the Windows temporary folder)");
    auto made = plat::make_unique_folder(temp, "RescueForge-");
    if (!made)
      return fail("フォルダーの作成に失敗しました。 (" + temp + "RescueForge-XXXXXX)");
    rs.containerFolder = made->string();
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // The format gives 14 digits, which fit the 32-byte buffer with their terminator.
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
    wk = stdfs::path(rs.containerFolder) / (std::string("WinPETemp") + stamp);
    mount = wk / "mount";
    media = wk / "media";
    rs.workFolder = wk.string();
    rs.mediaFolder = media.string();
    return true;
  }

  // --- image steps ---------------------------------------------------------------------------

  bool copy_and_mount() {
    step("ISOファイルの作成を開始します。");
    step("Windows PEの基本的なファイルをコピーしています...");
    step("CPUアーキテクチャ: " + rq.arch);
    const std::string sep(1, BuilderSeparator(rq.kitRoot));
    const std::string copype = rq.kitRoot + sep + "Assessment and Deployment Kit" + sep +
                               "Windows Preinstallation Environment" + sep + "copype.cmd";
    // The container exists by now but wk does not: copype makes it and fills it with the mount
    // folder and the media tree. The file check that follows does not rely on the exit code alone.
    if (tool(copype, {rq.arch, wk.string()}, "copype", true) != 1)
      return false;
    if (!is_file(media / "sources" / "boot.wim"))
      return fail("copype made no media\\sources\\boot.wim");
    step("winpe.wim を展開しています...");
    if (dism_run({"/Mount-Wim", "/WimFile:" + (media / "sources" / "boot.wim").string(), "/index:1",
                  "/MountDir:" + mount.string()},
                 "Dism /Mount-Wim") != 1)
      return fail("Winpe.wim ファイルのマウントに失敗しました。");
    // Set before the content check below, so that an image which mounts but has no Program Files
    // is still discarded by BuildPeMedia.
    mounted = true;
    if (!stdfs::is_directory(image_path(mount, "Program Files")))
      return fail("Winpe.wim ファイルのマウントに失敗しました。 (no Program Files)");
    return true;
  }

  // The kit method asks for the kit's download address always; the old kits' build only
  // when downloads are allowed.
  bool add_launcher_and_product(bool needs_kit_address = true) {
    const stdfs::path startnet = image_path(mount, "Windows\\System32\\startnet.cmd");
    if (!is_file(startnet))
      return fail("必要なファイル(Startnet.cmd)が見つかりませんでした。\n処理を中断します。");
    // The first copy turns ToolDeckForPE into the image's Pellucor folder, and the second puts the
    // resource folder inside it, so their order matters. The || stops at the first copy that
    // fails, and the message carries the last error of that one.
    const stdfs::path p = image_path(mount, "Program Files") / "Pellucor";
    if (!ShellFileOperation(kShellCopy, (program / "ToolDeckForPE").string(), p.string()) ||
        !ShellFileOperation(kShellCopy, (program / rq.settings.resourceDir).string(),
                            (p / rq.settings.resourceDir).string()))
      return fail("WAIKを実行するときにエラーが発生しました。 (ToolDeckForPE or " +
                  rq.settings.resourceDir + " could not be copied into the image: error " +
                  std::to_string(plat::last_error()) + ")");
    // The address is only tested for presence here, not used. The kit and recovery methods take
    // the default and need it; legacy_method passes the enableDownload setting.
    if (needs_kit_address && rq.kitAddress.empty())
      return fail("Windows AIK のダウンロードアドレスが取得できません。");
    return true;
  }

  bool copy_shell_files() {
    for (const char *name : {"startnet.cmd", "winpe.bmp", "winpeshl.ini"}) {
      const stdfs::path target = image_path(mount, std::string("Windows\\System32\\") + name);
      if (!is_file(program / name))
        return fail(std::string("ファイルパスの取得に失敗しました。 (") + name + ")");
      std::error_code ec;
      // The three files end up read-only. The owner's write bit is added before the replacement,
      // and afterwards all three write bits are taken away, so the order of these calls counts.
      // Errors of the permission calls are not looked at; only a missing source or a failed copy
      // ends the step.
      stdfs::permissions(target, stdfs::perms::owner_write, stdfs::perm_options::add, ec);
      if (!copy_over(program / name, target))
        return fail(std::string("exeディレクトリをWim適用ファイルにコピーします。 (") + name + ")");
      stdfs::permissions(target,
                         stdfs::perms::owner_write | stdfs::perms::group_write |
                             stdfs::perms::others_write,
                         stdfs::perm_options::remove, ec);
    }
    return true;
  }

  // One offline hive of the image loaded at HKLM\WinPE for `change`, unloaded whatever it
  // gave.
  bool with_hive(const std::string &hive, const std::function<bool()> &change) {
    const stdfs::path file = image_path(mount, "Windows\\System32\\config\\" + hive);
    if (tool("reg.exe", {"load", kHiveMount, file.string()}, "reg load " + hive) != 1)
      return false;
    // Both results are stored before they are combined, so the unload runs even when the change
    // failed. A hive left loaded would hold the shared key and block the next load, and its file
    // would still be in use when the image is unmounted. A failed unload makes the step fail even
    // when the change held.
    const bool changed = change();
    const bool unloaded = tool("reg.exe", {"unload", kHiveMount}, "reg unload " + hive) == 1;
    return changed && unloaded;
  }

  // The chosen drivers (INF paths), each added to the image as its files and the service keys
  // of the image's SYSTEM hive. An INF that cannot be added ends the step, named in the log as
  // a failed driver addition; the image then holds nothing of it. `tell`: each added driver is
  // named in the step text.
  bool add_drivers(const std::vector<std::string> &infs, bool tell) {
    for (const auto &inf : infs) {
      // This text serves when the path cannot be mapped to the host, as AddDriverToImage is then
      // not called; otherwise that method puts its own reason here. Drivers added before the
      // failing one are still in the image, but the build ends and the image is dropped with them.
      std::string why = "the INF cannot be found";
      auto host = BuilderHostPath(inf, plat::fs::Access::Read);
      if (!host || !AddDriverToImage(mount, *host, rq.arch, &why))
        return fail("Dism /Add-Driver " + inf + " failed: " + why);
      if (tell) {
        const auto slash = inf.find_last_of("\\/");
        step("デバイスドライバーを追加: " + inf.substr(slash == std::string::npos ? 0 : slash + 1));
      }
    }
    return true;
  }

  bool customize() {
    const auto &s = rq.settings;
    // A product file that cannot be copied gives a warning and the build goes on without it. Steps
    // the image cannot do without return false instead.
    auto product_file = [&](const std::string &name, const std::string &to) {
      if (!copy_over(image_path(program, name), image_path(mount, to)))
        warn(name + " could not be copied into the image");
    };
    product_file("msxmlreg.cmd", "Windows\\System32\\msxmlreg.cmd");
    product_file("winpeshl_Win8_PE40.ini", "Windows\\System32\\winpeshl.ini");
    product_file("startnet.cmd", "Windows\\System32\\startnet.cmd");
    product_file(s.jpegFile, "Windows\\System32\\" + s.jpegFile);
    // The driver file and its service entry are separate steps. Here the file is copied and the
    // hive is loaded and unloaded, while the batch file that belongs to the entry is only reported
    // in a warning.
    if (s.useRawGate) {
      product_file(s.resourceDir + "/RawGate.sys", "Windows\\System32\\drivers\\RawGate.sys");
      if (!with_hive("SYSTEM", [&] {
            warn("EntryRawGate.bat: the product's batch files cannot run here");
            return true;
          }))
        return false;
    }
    if (s.additionalReg) {
      step("製品レジストリを設定しています。");
      if (!with_hive("SOFTWARE", [&] {
            warn("AdditionalReg.bat: the product's batch files cannot run here");
            return true;
          }))
        return false;
    }
    auto windows = plat::letters::windows_folder();
    std::optional<stdfs::path> host_windows;
    if (windows)
      if (auto h = BuilderHostPath(*windows, plat::fs::Access::Read))
        host_windows = *h;
    if (!host_windows ||
        !copy_over(image_path(*host_windows, "system32\\EN-US\\manage-bde.exe.mul"),
                   image_path(mount, "Windows\\System32\\EN-US\\manage-bde.exe.mul")))
      warn("manage-bde.exe.mul of this system could not be copied into the image");
    // The wallpaper: the stored value is %systemroot%\system32\<picture>, plain REG_SZ.
    if (!with_hive("default", [&] {
          // The value names the picture copied to System32 further up, so both must keep using
          // jpegFile. The "default" hive is loaded, as its Desktop key holds the wallpaper used
          // before a user signs in.
          return tool("reg.exe",
                      {"add", std::string(kHiveMount) + "\\Control Panel\\Desktop", "/v",
                       "Wallpaper", "/d", "%systemroot%\\system32\\" + s.jpegFile, "/t", "REG_SZ",
                       "/f"},
                      "reg add Wallpaper") == 1;
        }))
      return false;
    step("オプションコンポーネントをインストールしています。");
    // Kept as a lambda because its place differs: the kit path adds drivers first, before the
    // packages, and the recovery path only after the language is set. A failed driver ends the
    // build, whereas a failed copy of the Drivers folder is just a warning.
    auto drivers = [&]() -> bool {
      if (!add_drivers(rq.drivers, true))
        return false;
      if (s.preInstallDriver) {
        step("デバイスドライバーのリストを追加します。");
        product_file("DriverList.ini", "DriverList.ini");
        if (!ShellFileOperation(kShellCopy, (program / "Drivers").string(),
                                (mount / "Drivers").string()))
          warn("Driversフォルダーのコピーエラー");
      }
      return true;
    };
    // Japanese as the image's language, input locale, keyboard and time zone: what Dism's
    // /Set-allintl:ja-jp, /Set-InputLocale:0411:00000411, /Set-LayeredDriver:6 and
    // /Set-TimeZone:"Tokyo Standard Time" write, written straight into the image's SYSTEM and
    // default user hives.
    auto set_language = [&]() -> bool {
      step("起動用イメージの言語を日本語に設定します。");
      // An empty name writes the key's default value through /ve, as for Nls\Locale below. The
      // test for 1 means that a reg.exe run reported as not possible stops the chain as well.
      auto add = [&](const std::string &key, const char *name, const char *type,
                     const std::string &data) {
        std::vector<std::string> args{"add", std::string(kHiveMount) + "\\" + key};
        if (*name)
          args.insert(args.end(), {"/v", name});
        else
          args.push_back("/ve");
        args.insert(args.end(), {"/t", type, "/d", data, "/f"});
        return tool("reg.exe", args, "reg add " + key + "\\" + name) == 1;
      };
      // An offline hive has no CurrentControlSet, as Windows makes that link only at boot, so the
      // control set is named outright.
      const std::string control = "ControlSet001\\Control\\";
      const std::string zone = control + "TimeZoneInformation";
      const std::string keyboard = "ControlSet001\\Services\\i8042prt\\Parameters";
      const bool system = with_hive("SYSTEM", [&] {
        // The values are joined with &&, so the first one that cannot be written stops the rest
        // and the message names its key and value. Those already written stay in the hive, but the
        // step then fails and the image is not used.
        return add(control + "Nls\\Language", "Default", "REG_SZ", "0411") &&
               add(control + "Nls\\Language", "InstallLanguage", "REG_SZ", "0411") &&
               add(control + "Nls\\Locale", "", "REG_SZ", "00000411") &&
               add(control + "Nls\\CodePage", "ACP", "REG_SZ", "932") &&
               add(control + "Nls\\CodePage", "OEMCP", "REG_SZ", "932") &&
               add(control + "Nls\\CodePage", "MACCP", "REG_SZ", "10001") &&
               add(control + "MUI\\Settings", "PreferredUILanguages", "REG_MULTI_SZ", "ja-JP") &&
               add(keyboard, "LayerDriver JPN", "REG_SZ", "kbd106.dll") &&
               add(keyboard, "OverrideKeyboardIdentifier", "REG_SZ", "PCAT_106KEY") &&
               add(keyboard, "OverrideKeyboardType", "REG_DWORD", "7") &&
               add(keyboard, "OverrideKeyboardSubtype", "REG_DWORD", "2") &&
               add(zone, "Bias", "REG_DWORD", "0xFFFFFDE4") && // -540 minutes: UTC+9
               add(zone, "StandardBias", "REG_DWORD", "0") &&
               add(zone, "DaylightBias", "REG_DWORD", "0xFFFFFFC4") &&
               add(zone, "StandardName", "REG_SZ", "@tzres.dll,-632") &&
               add(zone, "DaylightName", "REG_SZ", "@tzres.dll,-631") &&
               add(zone, "StandardStart", "REG_BINARY", std::string(32, '0')) &&
               add(zone, "DaylightStart", "REG_BINARY", std::string(32, '0')) &&
               add(zone, "TimeZoneKeyName", "REG_SZ", "Tokyo Standard Time") &&
               add(zone, "DynamicDaylightTimeDisabled", "REG_DWORD", "0");
      });
      // The second hive is loaded only after the first is unloaded, as both use the same key. It
      // is tried even when the SYSTEM part failed, so the log can show both problems; the step
      // holds only when both did.
      const bool user = with_hive("default", [&] {
        const std::string intl = "Control Panel\\International";
        return add(intl, "LocaleName", "REG_SZ", "ja-JP") &&
               add(intl, "Locale", "REG_SZ", "00000411") &&
               add(intl, "sLanguage", "REG_SZ", "JPN") && add(intl, "iCountry", "REG_SZ", "81") &&
               add(intl, "sCountry", "REG_SZ", "Japan") &&
               add("Keyboard Layout\\Preload", "1", "REG_SZ", "00000411") &&
               add("Control Panel\\Desktop", "PreferredUILanguages", "REG_MULTI_SZ", "ja-JP");
      });
      return system && user;
    };
    auto packages = [&](const std::vector<std::string> &names) -> bool {
      for (const auto &n : names) {
        const std::string sep(1, BuilderSeparator(rq.kitRoot));
        const std::string path = rq.kitRoot + sep + "Assessment and Deployment Kit" + sep +
                                 "Windows Preinstallation Environment" + sep + rq.arch + sep +
                                 "WinPE_OCs" + sep + n;
        // Names in a list are installed in order, which lets a package come before its Japanese
        // companion. Only 0 ends the build: a package the tool reports as not possible here leaves
        // a warning and the next one is tried.
        if (dism_run({image_arg(), "/Add-Package", "/PackagePath:" + path},
                     "Dism /Add-Package " + n) == 0)
          return false;
      }
      return true;
    };
    auto smb = [&]() -> bool {
      if (!s.enableSmb1)
        return true;
      step("SMBv1(Server Message Block Version 1) を有効化します...");
      // "!= 0" counts both done and not possible as good, so a missing SMBv1 client does not stop
      // a build.
      return dism_run({image_arg(), "/enable-feature", "/ALL", "/featurename=SMB1Protocol-client"},
                      "Dism /enable-feature SMB1Protocol-client") != 0;
    };
    if (viaKit) {
      // The Japanese language pack and fonts go in before set_language makes Japanese the image's
      // language, and the feature packages come after it, each with its Japanese part behind it.
      // The || chain ends at the first step that fails.
      if (!drivers() || !packages({"ja-jp\\lp.cab", "winpe-fontsupport-ja-jp.cab"}) ||
          !set_language() ||
          !packages({"winpe-wmi.cab", "ja-jp\\winpe-wmi_ja-jp.cab", "WinPE-Scripting.cab",
                     "ja-jp\\WinPE-Scripting_ja-jp.cab"}))
        return false;
      remove_other_languages();
      if (!packages({"WinPE-SecureStartup.cab", "ja-jp\\WinPE-SecureStartup_ja-jp.cab",
                     "WinPE-EnhancedStorage.cab"}))
        return false;
      if (s.kitGeneration == 50 && !s.buildWithInstalledKit) {
        // The order of the list is the order of installation: KB2919442 is a prerequisite of
        // KB2919355, and KB2932046 builds on that one. Keep the order when changing the list.
        const char *const cabs[] = {"Windows8.1-KB2919442-x64.cab", "Windows8.1-KB2919355-x64.cab",
                                    "Windows8.1-KB2932046-x64.cab"};
        // The product may carry the cabinets beside the program; the build's own download takes
        // them out into the download folder, which is another folder when the build works in a
        // work folder or the temporary folder. The first of the two holding all three serves.
        std::vector<stdfs::path> folders = {program};
        if (!rq.downloadFolder.empty())
          if (auto host = BuilderHostPath(rq.downloadFolder, plat::fs::Access::Read))
            folders.push_back(*host);
        // One folder must hold all three. With two cabinets beside the program and the third in
        // the download folder, neither folder qualifies, and the image is built without the
        // updates and without a failure. The program folder is looked at first.
        const auto updates =
            std::find_if(folders.begin(), folders.end(), [&cabs](const stdfs::path &folder) {
              return std::all_of(std::begin(cabs), std::end(cabs),
                                 [&folder](const char *cab) { return is_file(folder / cab); });
            });
        if (updates != folders.end()) {
          step("Windows 8.1 Update を適用しています...");
          for (const char *cab : cabs)
            if (dism_run({"/Add-Package", "/PackagePath:" + (*updates / cab).string(), image_arg()},
                         std::string("Dism /Add-Package ") + cab) == 0)
              return false;
          // Run after the last cabinet, since it drops the component versions the updates
          // replaced. With /ResetBase the installed updates can no longer be removed from the
          // image.
          if (dism_run({image_arg(), "/Cleanup-Image", "/StartComponentCleanup", "/ResetBase"},
                       "Dism /Cleanup-Image") == 0)
            return false;
        }
      }
      return smb();
    }
    // Without a kit there are no package cabinets to add, so this path only sets the language,
    // adds the drivers and enables SMBv1. The unused language folders are removed later, in
    // create_iso_dir_files, once the media tree has been filled.
    return set_language() && drivers() && smb();
  }

  void remove_other_languages() {
    if (!rq.settings.removeOtherLang)
      return;
    step("使用しない言語のファイルを除外します。");
    for (const auto &tag : kOtherLanguages) {
      // The folders are looked for in the media tree, not in the mounted image. The list leaves
      // out ja-jp and en-us, so their folders stay. A tag without a folder is skipped, and the
      // outcome of a deletion is not looked at.
      const stdfs::path folder = image_path(media, tag);
      std::error_code ec;
      if (stdfs::exists(stdfs::symlink_status(folder, ec)))
        ShellFileOperation(kShellDelete, folder.string(), "");
    }
  }

  bool enable_test_signing() {
    if (!rq.settings.testSigning)
      return true;
    // The BIOS and the UEFI start each read a store of their own, so both must carry the setting.
    // The stores have to be in the media tree by now: copype puts them there for the kit method,
    // and create_iso_dir_files copies them before it calls this.
    for (const char *store : {"Boot\\BCD", "EFI\\Microsoft\\Boot\\BCD"})
      if (tool("bcdedit.exe",
               {"/store", image_path(media, store).string(), "/set", "{default}", "testsigning",
                "Yes"},
               std::string("bcdedit testsigning on ") + store) != 1)
        return false;
    return true;
  }

  bool unmount(bool commit) {
    if (!mounted)
      return true;
    // The flag is cleared only on 1. After a failed commit it stays set, so the entry function
    // goes on to try a discard before it deletes the work folder. With nothing mounted the call
    // succeeds without running a tool.
    const int r =
        dism_run({"/Unmount-Wim", "/MountDir:" + mount.string(), commit ? "/Commit" : "/Discard"},
                 commit ? "Dism /Unmount-Wim /Commit" : "Dism /Unmount-Wim /Discard");
    if (r == 1)
      mounted = false;
    return r == 1;
  }

  // The media tree of the recovery method from the applied image's boot files (amd64: BIOS
  // and UEFI), then the capture of the image into media\sources\boot.wim.
  bool create_iso_dir_files() {
    const stdfs::path src = image_path(mount, "Windows");
    const stdfs::path fw = wk / "fwfiles";
    std::error_code ec;
    stdfs::create_directories(fw, ec);
    stdfs::create_directories(media / "EFI" / "Microsoft" / "Boot" / "Fonts", ec);
    stdfs::create_directories(media / "Boot" / "Fonts", ec);
    // A boot file that cannot be copied is a warning and not the end of the step, since recovery
    // images differ in what they carry.
    auto need = [&](const stdfs::path &from, const stdfs::path &to) {
      if (!copy_over(from, to))
        warn("the boot file " + from.string() + " could not be copied");
    };
    const stdfs::path fonts = image_path(src, "Boot\\Fonts");
    if (stdfs::is_directory(fonts, ec)) {
      CopyFolderTree(fonts.string(),
                     (media / "EFI" / "Microsoft" / "Boot" / "Fonts").string() + "/");
      CopyFolderTree(fonts.string(), (media / "Boot" / "Fonts").string() + "/");
    }
    // These are copies of the stores in the image, so the bcdedit calls below change the media and
    // leave the image's own files as they are.
    need(image_path(src, "Boot\\DVD\\EFI\\BCD"), media / "EFI" / "Microsoft" / "Boot" / "BCD");
    need(image_path(src, "boot\\DVD\\PCAT\\BCD"), media / "Boot" / "BCD");
    need(image_path(src, "boot\\DVD\\PCAT\\etfsboot.com"), fw / "etfsboot.com");
    // Optional: without a bootfix.bin the step goes on and not even a warning is given. On BIOS
    // media this file brings up the prompt to press a key.
    const std::string bootfix =
        FindFileByName(image_path(src, "boot\\DVD\\PCAT").string(), "bootfix.bin");
    if (!bootfix.empty())
      need(bootfix, media / "Boot" / "bootfix.bin");
    need(image_path(src, "boot\\DVD\\PCAT\\boot.sdi"), media / "Boot" / "boot.sdi");
    need(image_path(src, "boot\\PCAT\\bootmgr"), media / "bootmgr");
    const std::string efisys =
        FindFileByName(image_path(src, "Boot\\DVD\\EFI").string(), "efisys.bin");
    if (efisys.empty())
      warn("efisys.bin was not found in the recovery image");
    else {
      // One copy goes to the top of the work folder and one to fwfiles, the folder recovery_method
      // names in the result. That matches the place where kit_method expects the kit's boot files,
      // so a caller finds them at the same paths for both.
      need(efisys, wk / "efisys.bin");
      need(efisys, fw / "efisys.bin");
    }
    const std::string noprompt =
        FindFileByName(image_path(src, "Boot\\DVD\\EFI").string(), "efisys_noprompt.bin");
    if (!noprompt.empty())
      need(noprompt, wk / "efisys_noprompt.bin");
    // EFI\boot\bootx64.efi is the path at which x64 UEFI firmware looks on removable media that
    // have no boot entry, hence the new name for bootmgfw.efi.
    need(image_path(src, "boot\\EFI\\bootmgfw.efi"), media / "EFI" / "boot" / "bootx64.efi");
    need(image_path(src, "boot\\EFI\\bootmgr.efi"), media / "bootmgr.efi");
    // Each firmware needs its own loader: winload.exe for a BIOS start, winload.efi for a UEFI
    // start. The two paths must not be swapped, and both stores have to be changed for the step to
    // hold.
    if (tool("bcdedit.exe",
             {"/store", (media / "Boot" / "BCD").string(), "/set", "{default}", "path",
              "\\Windows\\System32\\winload.exe"},
             "bcdedit path of the BIOS store") != 1 ||
        tool("bcdedit.exe",
             {"/store", (media / "EFI" / "Microsoft" / "Boot" / "BCD").string(), "/set",
              "{default}", "path", "\\Windows\\System32\\winload.efi"},
             "bcdedit path of the UEFI store") != 1)
      return false;
    remove_other_languages();
    if (!enable_test_signing())
      return false;
    stdfs::create_directories(media / "sources", ec);
    step("boot.wimを作成しています...");
    // The capture comes last, because it freezes the folder as it is now. A change made to the
    // mount folder after this line would not reach boot.wim.
    if (!CaptureBootWim(mount.string(), (media / "sources" / "boot.wim").string(), wk.string()))
      return fail("boot.wimの作成に失敗しました。");
    step("boot.wimの作成に成功しました。");
    return true;
  }

  // --- methods --------------------------------------------------------------------------------

  bool kit_method() {
    // Set before the first tool call, as dism() and customize() read it.
    viaKit = true;
    if (rq.kitRoot.empty())
      return fail("no deployment kit is installed");
    step("Windows ADKを使用して Windows PE 起動用メディアを作成します。");
    stage(kStageCustomize, 10);
    {
      // The kit's x86 tools get the amd64 boot manager when they have none; the build does not
      // depend on it, so the copy's result does not count.
      const std::string sep(1, BuilderSeparator(rq.kitRoot));
      const std::string tools = rq.kitRoot + sep + "PETools" + sep;
      const std::string from = tools + "amd64" + sep + "bootmgr";
      // The checks run from left to right: an existing x86 boot manager is kept, a missing amd64
      // one ends the attempt, and the folder is made only when there is something to copy into it.
      if (!IsPathPresent(tools + "x86" + sep + "bootmgr") && IsPathPresent(from) &&
          CreateFolderPath(tools + "x86"))
        (void)ShellFileOperation(kShellCopy, from, tools + "x86" + sep + "bootmgr");
    }
    stage(kStageCustomize, 30);
    step("ADKからPEファイルを収集します。");
    // copy_and_mount has recorded its own reason by now, and fail keeps the first one, so this
    // text only closes the step in the log.
    if (!copy_and_mount())
      return fail("ADKからPEファイルの収集するのに失敗しました。");
    step("ADKからPEファイルの収集を行いました。");
    stage(kStageCustomize, 40);
    step("起動用イメージにプログラムを追加しています...");
    if (!add_launcher_and_product())
      return fail("製品ファイルのコピーに失敗しました。");
    step("起動用イメージにプログラムを追加しました。");
    stage(kStageCustomize, 60);
    step("起動用イメージにファイルを追加、設定しています...");
    if (!customize())
      return false;
    step("起動用イメージにファイルを追加、設定しました。");
    stage(kStageCustomize, 70);
    // This changes the stores of the media tree and not the mounted image, so it could stand on
    // either side of the unmount. It comes first so that a failure still discards the image
    // instead of committing it.
    if (!enable_test_signing())
      return false;
    stage(kStageCustomize, 80);
    step("Wimファイルをアンマウントします。");
    step("Winpe.wim を生成しています...");
    // Committing writes the changes back into media\sources\boot.wim, the file that was mounted,
    // so nothing has to be copied afterwards as in legacy_method.
    if (!unmount(true))
      return false;
    step("Wimファイルをアンマウントしました。");
    stage(kStageCustomize, 100);
    step("起動用イメージのカスタマイズが終了しました。");
    rs.biosBootFile = (wk / "fwfiles" / "etfsboot.com").string();
    rs.uefiBootFile = (wk / "fwfiles" / "efisys.bin").string();
    return true;
  }

  // The old kits (generations 20 and 30): the kit's tools folder holds PETools and one folder
  // per architecture; the tools run directly.
  bool legacy_method() {
    if (rq.kitRoot.empty())
      return fail("no deployment kit is installed");
    const int generation = rq.settings.kitGeneration;
    const std::string sep(1, BuilderSeparator(rq.kitRoot));
    step("ISOファイルの作成を開始します。");
    step("Windows PEの基本的なファイルをコピーしています...");
    plat::ProcessOptions env;
    // copype finds its files through this variable. It is passed to that one run; the later tools
    // are started without it.
    env.env = {{"WinPERoot", rq.kitRoot + sep + "PETools"}};
    if (legacy_tool(rq.kitRoot + sep + "PETools" + sep + "copype.cmd", {rq.arch, wk.string()},
                    "copype", env) != 1)
      return false;
    mount = wk / "mount";
    // The old copype names its media folder ISO, so the path set by make_work is replaced, in the
    // result as well. A caller that read mediaFolder earlier would hold the wrong folder.
    media = wk / "ISO";
    rs.mediaFolder = media.string();
    step("winpe.wim を展開しています...");
    const std::string wim = (wk / "winpe.wim").string();
    // Generation 20 mounts with imagex and the others with the DISM in the kit's servicing folder.
    // Both mount image 1 of winpe.wim for writing, in the work folder and not yet in the media
    // tree.
    const int mounted_ok =
        generation == 20
            ? legacy_tool(rq.kitRoot + sep + rq.arch + sep + "imagex.exe",
                          {"/mountrw", wim, "1", mount.string()}, "imagex /mountrw")
            : legacy_tool(
                  rq.kitRoot + sep + rq.arch + sep + "servicing" + sep + "dism.exe",
                  {"/Mount-Wim", "/WimFile:" + wim, "/index:1", "/MountDir:" + mount.string()},
                  "Dism /Mount-Wim");
    if (mounted_ok != 1)
      return fail("Winpe.wim ファイルのマウントに失敗しました。");
    mounted = true;
    if (!stdfs::is_directory(image_path(mount, "Program Files")))
      return fail("Winpe.wim ファイルのマウントに失敗しました。 (no Program Files)");
    if (!add_launcher_and_product(rq.settings.enableDownload))
      return false;
    const auto &s = rq.settings;
    auto product_file = [&](const std::string &name, const std::string &to) {
      if (!copy_over(image_path(program, name), image_path(mount, to)))
        warn(name + " could not be copied into the image");
    };
    copy_ime_files();
    product_file("msxmlreg.cmd", "Windows\\System32\\msxmlreg.cmd");
    product_file("winpeshl.ini", "Windows\\System32\\winpeshl.ini");
    product_file("startnet.cmd", "Windows\\System32\\startnet.cmd");
    product_file(s.bitmapFile, "Windows\\System32\\" + s.bitmapFile);
    if (s.useRawGate) {
      product_file("Brevane/RawGate.sys", "Windows\\System32\\drivers\\RawGate.sys");
      if (!with_hive("SYSTEM", [&] {
            warn("EntryRawGate.bat: the product's batch files cannot run here");
            return true;
          }))
        return false;
    }
    step("オプションコンポーネントをインストールしています。");
    const std::string dism_exe = rq.kitRoot + sep + rq.arch + sep + "servicing" + sep + "dism.exe";
    // Not dism_run: that would start the system's Dism.exe or the newer kit's tool, and neither
    // lies in this kit's servicing folder.
    auto dism_old = [&](const std::vector<std::string> &args, const std::string &what) {
      return legacy_tool(dism_exe, args, what);
    };
    const std::string image = "/image:" + mount.string();
    // For generation 20 the packages, the language and the chosen drivers are all left out with
    // one warning, and the build goes on. The image still gets the product files copied above.
    if (generation == 20) {
      warn("peimg: installing packages, the language and drivers is not possible here");
    } else {
      // The language pack is optional: when the kit root has no lp.cab, the && ends there and no
      // failure is raised. It goes in before the UI language is switched to Japanese.
      if (IsPathPresent(rq.kitRoot + sep + "lp.cab") &&
          dism_old({image, "/Add-Package", "/PackagePath:" + rq.kitRoot + sep + "lp.cab"},
                   "Dism /Add-Package lp.cab") == 0)
        return false;
      if (dism_old({image, "/Set-UILang:ja-jp"}, "Dism /Set-UILang:ja-jp") == 0)
        return false;
      if (!add_drivers(rq.drivers, false))
        return false;
      for (const char *cab : {"winpe-wmi.cab", "winpe-fontsupport-ja-jp.cab"}) {
        // A cabinet at the kit root wins over the one in the kit's own package folder.
        const std::string own = rq.kitRoot + sep + cab;
        const std::string path = IsPathPresent(own) ? own
                                                    : rq.kitRoot + sep + "PETools" + sep + rq.arch +
                                                          sep + "WinPE_FPs" + sep + cab;
        if (dism_old({image, "/Add-Package", "/PackagePath:" + path},
                     std::string("Dism /Add-Package ") + cab) == 0)
          return false;
      }
    }
    step("Winpe.wim を生成しています...");
    // The commit uses the tool that mounted the image instead of unmount(), which would run the
    // one dism() names. The flag is cleared only after success, so a failed commit leaves the
    // discard to BuildPeMedia.
    const int committed =
        generation == 20 ? legacy_tool(rq.kitRoot + sep + rq.arch + sep + "imagex.exe",
                                       {"/unmount", mount.string(), "/commit"}, "imagex /unmount")
                         : dism_old({"/unmount-wim", "/MountDir:" + mount.string(), "/commit"},
                                    "Dism /Unmount-Wim /Commit");
    if (committed != 1)
      return false;
    mounted = false;
    step("Winpe.wim をISOファイルへ追加しています...");
    std::error_code ec;
    stdfs::create_directories(media / "sources", ec);
    // Must follow the commit: until then winpe.wim lacks the changes made in the mount folder.
    if (!copy_over(wk / "winpe.wim", media / "sources" / "boot.wim"))
      return fail("winpe.wim could not be copied to ISO\\sources\\boot.wim");
    rs.biosBootFile = (wk / "etfsboot.com").string();
    // copype of these kits puts the boot files at the top of the work folder and not in fwfiles.
    // An empty UEFI path means that there is no efisys.bin, so the caller has to cope with media
    // for BIOS only.
    rs.uefiBootFile = is_file(wk / "efisys.bin") ? (wk / "efisys.bin").string() : std::string();
    return true;
  }

  // One old-kit tool, started directly: the program's own name reaches its stand-in.
  int legacy_tool(const std::string &program_path, const std::vector<std::string> &args,
                  const std::string &what, plat::ProcessOptions options = {}) {
    // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, so the whole text is
    // kept. "D:\kit\PETools\copype.cmd" becomes "copype.cmd" and then "copype", while "imagex.exe"
    // keeps its ending. The size test keeps a name that is just ".cmd" from becoming empty.
    std::string name = program_path.substr(program_path.find_last_of("\\/") + 1);
    if (name.size() > 4 && iequals_windows(name.substr(name.size() - 4), ".cmd"))
      name.resize(name.size() - 4);
    options.hidden = true;
    options.capture_output = true;
    options.merge_stderr = true;
    auto run = plat::run(name, args, options);
    if (!run)
      return fail(what + ": the tool could not be started (" + run.error().text() + ")"), 0;
    if (run->exit_code == 0)
      return 1;
    // The same three answers as in tool(), so callers can compare the result in the same way.
    if (run->exit_code == kNotPossibleHere) {
      warn(what + " is not possible here");
      return -1;
    }
    fail(what + " failed (exit code " + std::to_string(run->exit_code) + "): " + run->output);
    return 0;
  }

  // The Japanese input method of the running system, which the old Windows PE lacks.
  void copy_ime_files() {
    auto machine = plat::current_machine();
    if (!machine)
      return;
    const int major = (*machine)->windows_major(), minor = (*machine)->windows_minor();
    // On Windows versions 6.2, 5.1 and 5.2 nothing is copied, and the early return also skips
    // IMERegistry.cmd at the end of this method.
    if ((major == 6 && minor == 2) || (major == 5 && (minor == 1 || minor == 2)))
      return;
    step("IMEのファイルをコピーしています。");
    auto windows = plat::letters::windows_folder();
    auto host_windows = windows ? BuilderHostPath(*windows, plat::fs::Access::Read) : std::nullopt;
    std::vector<std::string> files = {
        "IME\\IMEJP10\\DICTS\\IMJPST.DIC",
        "IME\\IMEJP10\\DICTS\\IMJPGN.GRM",
        "system32\\CTFMON.EXE",
        "system32\\MSUTB.DLL",
        "system32\\MsCtfMonitor.DLL",
        "system32\\IMJP10.IME",
        "system32\\IMJP10K.DLL",
        "system32\\IME\\IMEJP10\\IMJPAPI.DLL",
        "system32\\IME\\IMEJP10\\IMJPTIP.DLL",
        "system32\\IME\\IMEJP10\\IMJPMGR.EXE",
        "system32\\IME\\shared\\IMEAPIS.DLL",
        "system32\\IME\\shared\\IMETIP.DLL",
        "system32\\IME\\shared\\IMJKAPI.DLL",
        "system32\\IME\\shared\\MSCAND20.DLL",
    };
    // The text services libraries are added only on Windows 6.0 and for kits other than generation
    // 20, which brings the list from 14 files to 17.
    if (rq.settings.kitGeneration != 20 && major == 6 && minor == 0)
      for (const char *f : {"system32\\MSCTF.DLL", "system32\\MSCTFP.DLL", "system32\\MSCTFUI.DLL"})
        files.push_back(f);
    int missing = 0;
    // A missing file is counted, and the rest are still tried. When the Windows folder cannot be
    // reached every file counts as missing, so the single warning says 14, or 17 with the extra
    // libraries.
    for (const auto &f : files)
      if (!host_windows ||
          !copy_over(image_path(*host_windows, f), image_path(mount, "Windows\\" + f)))
        ++missing;
    if (missing)
      warn(std::to_string(missing) + " IME files of this system could not be copied");
    if (!copy_over(image_path(program, "IMERegistry.cmd"),
                   image_path(mount, "Windows\\system32\\IMERegistry.cmd")))
      warn("IMERegistry.cmd could not be copied into the image");
  }

  bool recovery_method() {
    step("Windows 回復環境(RE)を使用して Windows PE 起動用メディアを作成します。");
    stage(kStageCustomize, 20);
    step("Windows 回復環境(RE)のイメージを展開しています...");
    step("Windows 回復環境(RE)のイメージファイルを取得中...");
    std::string why;
    // An image named in the request is taken as it is; the system is searched only when none is
    // given. The path is recorded in the result before it is tested, so it is empty there after a
    // failed search.
    rs.recoveryImage = rq.recoveryImage.empty() ? GetCurrentOSWimFilePath(&why) : rq.recoveryImage;
    if (rs.recoveryImage.empty())
      return fail(why.empty() ? "Windows 回復環境(RE)のイメージファイルが見つかりません。" : why);
    std::error_code ec;
    stdfs::create_directories(mount, ec);
    if (ec)
      return fail("フォルダーの作成に失敗しました。");
    step("Windows 回復環境(RE)のイメージファイルを展開中...");
    // The image is unpacked into the folder named mount, not mounted, so `mounted` stays false and
    // the source image is not changed. All later edits are made to plain files, and
    // create_iso_dir_files captures them into a new boot.wim.
    if (!ApplyWimImage(rs.recoveryImage, mount.string(), wk.string()))
      return fail("Wimファイルの展開に失敗しました。");
    step("イメージファイルの初期化処理をカスタマイズしています...");
    // Runs before add_launcher_and_product, which insists on a startnet.cmd in the image.
    // customize later replaces startnet.cmd and winpeshl.ini once more, the latter from
    // winpeshl_Win8_PE40.ini.
    if (!copy_shell_files())
      return fail("Windows 回復環境(RE)のイメージの展開に失敗しました。");
    step("Windows 回復環境(RE)のイメージを展開しました。");
    stage(kStageCustomize, 40);
    step("起動用イメージにプログラムを追加しています...");
    if (!add_launcher_and_product())
      return fail("製品ファイルのコピーに失敗しました。");
    step("起動用イメージにプログラムを追加しました。");
    stage(kStageCustomize, 60);
    step("起動用イメージにファイルを追加、設定しています...");
    if (!customize())
      return false;
    step("起動用イメージにファイルを追加、設定しました。");
    stage(kStageCustomize, 80);
    step("REイメージを含むブータブルISOを出力します。");
    if (!create_iso_dir_files())
      return fail("ISOファイルの作成に失敗しました。");
    rs.biosBootFile = (wk / "fwfiles" / "etfsboot.com").string();
    rs.uefiBootFile = (wk / "fwfiles" / "efisys.bin").string();
    // Optional, and last: the nested image needs the finished media tree and the two boot file
    // paths set just above. Without a callback the step is left out.
    if (rq.makeBootImage && !add_boot_image())
      return false;
    step("REイメージを含むブータブルISOを出力しました。");
    stage(kStageCustomize, 100);
    step("起動用メディアの作成を開始します。");
    return true;
  }

  // The media carry a boot image of themselves: an ISO image of the media folder as it is
  // before the output, made beside it and moved in as BootImage/boot.hbi.
  bool add_boot_image() {
    // The product's text names the file "boot.hdi".
    step("起動用イメージ(boot.hdi)を追加します。");
    stage(kStageCustomize, 90);
    // The image is written beside the media folder, as inside it the file would become part of its
    // own contents. BootImage is created only after the image is made, so the nested copy does not
    // hold such a folder, and a rename within the work folder is enough to move it in.
    const stdfs::path iso = wk / "boot.hbi.iso";
    const stdfs::path folder = media / "BootImage";
    std::error_code ec;
    bool ok = rq.makeBootImage(media.string(), rs.biosBootFile, rs.uefiBootFile, iso.string());
    if (ok)
      ok = CreateFolderPath(folder.string()) != 0;
    if (ok) {
      stdfs::rename(iso, folder / "boot.hbi", ec);
      ok = !ec;
    }
    if (ok)
      return true;
    // Clears away a partly written image. After a failure in the callback there may be no file at
    // all, which the error code overload tolerates.
    stdfs::remove(iso, ec);
    return fail("ISOファイルの出力に失敗しました。");
  }
};

// The recovery-environment mode's build, on the build steps above.
struct WinREBuild {
  const WinREBuildRequest &rq;
  Build &b;

  // This mode reports under stage 0, so a channel can tell it from the stage number the media
  // build uses.
  void progress(int pct) { b.stage(0, pct); }

  // The recovery image as the builder finds it (the boot configuration's entry or the volumes
  // by their GUID paths), so a recovery partition without a letter is read where it is.
  bool copy_winre(const std::string &folder) {
    std::string why;
    const std::string image = GetCurrentOSWimFilePath(&why);
    if (image.empty()) {
      b.warn(why);
      return false;
    }
    auto found = BuilderHostPath(image, plat::fs::Access::Read);
    if (!found)
      return false;
    const std::string wim = found->string();
    // boot.sdi is taken from the folder the recovery image lies in, so both must be there. Working
    // on copies leaves the system's own recovery image as it is; from here on only the copy in the
    // recovery folder is mounted and changed.
    const stdfs::path source = found->parent_path();
    auto target = BuilderHostPath(folder, plat::fs::Access::Write);
    if (!target)
      return false;
    std::error_code ec;
    stdfs::create_directories(*target, ec);
    (void)plat::set_permissions(*target, 0700);
    return copy_over(wim, *target / "boot.wim") &&
           copy_over(image_path(source, "boot.sdi"), *target / "boot.sdi");
  }

  bool run(RecoveryRecord &record) {
    const std::string folder = RecoveryFolder();
    progress(0);
    b.step("Windows 回復環境イメージをシステムドライブにコピーしています...");
    if (folder.empty() || !copy_winre(folder)) {
      plat::message("Windows 回復環境の展開時にエラーが発生しました。",
                    "Sorvane/Brevane - 回復環境の作成", plat::Icon::None);
      return b.fail("Windows 回復環境の展開時にエラーが発生しました。");
    }
    progress(5);
    b.step("Windows 回復環境イメージを展開しています...");
    std::error_code ec;
    stdfs::create_directories(b.mount, ec);
    // Write access is asked for because the mounted copy is later committed in place: this same
    // boot.wim is what the boot entry starts.
    auto wim = BuilderHostPath(folder + "\\boot.wim", plat::fs::Access::Write);
    if (!wim ||
        b.tool("Dism.exe",
               {"/Mount-Wim", "/WimFile:" + wim->string(), "/index:1",
                "/MountDir:" + b.mount.string()},
               "Dism /Mount-Wim") != 1 ||
        !stdfs::is_directory(image_path(b.mount, "Program Files"))) {
      plat::message("Windows 回復環境のマウント時にエラーが発生しました。\n\n展開先フォルダー: " +
                        b.mount.string(),
                    "Sorvane/Brevane - 回復環境の作成", plat::Icon::Error);
      return b.fail("Windows 回復環境のマウント時にエラーが発生しました。");
    }
    b.mounted = true;
    progress(10);
    b.step("Windows 回復環境イメージをカスタマイズしています。");
    const bool ok = customise();
    // Finishing: committed only when every step held, else discarded.
    progress(80);
    b.step("Windows 回復環境イメージに変更を反映しています。");
    // Called with false when customise failed, so its partial changes are thrown away. If the
    // commit itself fails, the image still counts as mounted and WinREMaker tries a discard.
    if (!b.unmount(ok))
      return false;
    if (!ok)
      return false;
    // The boot entry points at the image, so it is registered only once the image is
    // committed; a failure after it takes the entries this run made out again, so the boot
    // menu never offers an image that was not finished.
    const RecoveryRecord before = record;
    if (!register_boot_entry(record))
      return false;
    progress(85);
    b.step("設定を保存しています...");
    if (!WriteRecoveryIni(record)) {
      RemoveNewWinREBootEntries(before, record);
      return b.fail("the recovery record could not be written");
    }
    return true;
  }

  bool register_boot_entry(RecoveryRecord &record) {
    b.step("次回の起動を回復環境に設定しています。");
    if (!SetWinREBootOrder(rq.onceOnly, record, rq.productName, rq.letter))
      return b.fail("the recovery boot entry could not be registered");
    // The timeout is a lasting setting of the boot menu, so a start that is meant to happen once
    // leaves it alone, and so does a timeout of 0. Only a failed tool run adds the warning, and
    // the registration still counts as done.
    if (!rq.onceOnly && rq.timeout > 0 &&
        b.tool("bcdedit.exe", {"/timeout", std::to_string(rq.timeout)}, "bcdedit /timeout") == 0)
      b.warn("the boot menu's timeout could not be set");
    return true;
  }

  bool customise() {
    const auto &s = rq.settings;
    const stdfs::path startnet = image_path(b.mount, "Windows\\System32\\startnet.cmd");
    if (!is_file(startnet))
      return b.fail("必要なファイル(Startnet.cmd)が見つかりませんでした。\n処理を中断します。");
    const stdfs::path t = image_path(b.mount, "Program Files") / "Pellucor";
    progress(15);
    // The same two copies as in add_launcher_and_product, kept apart here so that progress can be
    // reported between them and so that no kit address is asked for.
    if (!ShellFileOperation(kShellCopy, (b.program / "ToolDeckForPE").string(), t.string()))
      return b.fail("WAIKを実行するときにエラーが発生しました。 (ToolDeckForPE)");
    progress(20);
    if (!ShellFileOperation(kShellCopy, (b.program / s.resourceDir).string(),
                            (t / s.resourceDir).string()))
      return b.fail("WAIKを実行するときにエラーが発生しました。 (" + s.resourceDir + ")");
    progress(25);
    auto product_file = [&](const std::string &name, const std::string &to) {
      if (!copy_over(image_path(b.program, name), image_path(b.mount, to)))
        b.warn(name + " could not be copied into the image");
    };
    product_file("msxmlreg.cmd", "Windows\\System32\\msxmlreg.cmd");
    // Unlike the other product files this one must arrive, so a failed copy ends the run:
    // winpeshl.ini decides which program Windows PE starts. A request may name another file of the
    // program folder in its place.
    const std::string shell =
        rq.alternativeShl.empty() ? "winpeshl_Win8_PE40.ini" : rq.alternativeShl;
    if (!copy_over(image_path(b.program, shell),
                   image_path(b.mount, "Windows\\System32\\winpeshl.ini")))
      return b.fail("設定ファイルのコピーエラー\n回復環境の作成を中止します。 (" + shell + ")");
    product_file("startnet.cmd", "Windows\\System32\\startnet.cmd");
    product_file(s.jpegFile, "Windows\\System32\\" + s.jpegFile);
    if (s.useRawGate)
      product_file(s.resourceDir + "/RawGate.sys", "Windows\\System32\\drivers\\RawGate.sys");
    progress(30);
    // The wallpaper as an expandable string here.
    if (!b.with_hive("default", [&] {
          return b.tool("reg.exe",
                        {"add", std::string(kHiveMount) + "\\Control Panel\\Desktop", "/v",
                         "Wallpaper", "/d", "%systemroot%\\system32\\" + s.jpegFile, "/t",
                         "REG_EXPAND_SZ", "/f"},
                        "reg add Wallpaper") == 1;
        }))
      return false;
    progress(35);
    if (s.useRawGate && !b.with_hive("SYSTEM", [&] {
          b.warn("EntryRawGate.bat: the product's batch files cannot run here");
          return true;
        }))
      return false;
    progress(40);
    // Stands between the hive changes and not inside one, because adding a driver loads the SYSTEM
    // hive under the same key.
    if (!b.add_drivers(rq.drivers, false))
      return false;
    progress(45);
    progress(50);
    if (s.enableSmb1) {
      b.step("SMBv1(Server Message Block Version 1) を有効化します...");
      if (b.tool("Dism.exe",
                 {b.image_arg(), "/enable-feature", "/ALL", "/featurename=SMB1Protocol-client"},
                 "Dism /enable-feature SMB1Protocol-client") == 0)
        return false;
    }
    progress(55);
    return true;
  }
};

} // namespace

int WinREMaker(const WinREBuildRequest &request, RecoveryRecord &record, PeBuildResult &result,
               const BuildChannel &channel) {
  result = PeBuildResult{};
  // Build needs a PeBuildRequest, so one is made here with just the program folder set. Steps that
  // read its other fields, such as the architecture in add_drivers, get the defaults. It is
  // declared before the Build that refers to it and so outlives it.
  PeBuildRequest pe;
  pe.programFolder = request.programFolder;
  Build b{pe, result, channel, {}, {}, {}, {}, false, false};
  b.program = request.programFolder;
  // The mapped host path is preferred; when the folder cannot be mapped, the path from the request
  // is used unchanged.
  if (auto host = BuilderHostPath(request.programFolder, plat::fs::Access::Read))
    b.program = *host;
  if (!b.make_work())
    return 0;
  std::error_code ec;
  stdfs::create_directories(b.wk, ec);
  WinREBuild w{request, b};
  const bool ok = w.run(record);
  // The discard comes before the deletion, because the mount folder lies inside the work folder
  // that is about to go.
  if (b.mounted)
    b.unmount(false);
  w.progress(90);
  b.step("一時ファイルを削除しています...");
  // Removed after success too, unlike in BuildPeMedia: the finished image lies in the recovery
  // folder, and nothing in the work folder is needed any more.
  RemovePeWork(result);
  w.progress(95);
  b.step(ok ? "回復環境の設定が完了しました。" : "回復環境の設定中にエラーが発生しました。");
  return ok ? 1 : 0;
}

std::string GetWindowsTempFolder() {
  auto windows = plat::letters::windows_folder();
  if (!windows)
    return {};
  auto host = BuilderHostPath(*windows + "\\Temp", plat::fs::Access::Write);
  if (!host)
    return {};
  std::error_code ec;
  stdfs::create_directories(*host, ec);
  // The folder's presence decides, not the error code of the creation. Every failure gives an
  // empty string, which callers must test before they join a name to it.
  if (!stdfs::is_directory(*host, ec))
    return {};
  // The closing slash is part of the contract: make_work and the old kit's unpacking append names
  // directly.
  return host->string() + "/";
}

int BuildPeMedia(const PeBuildRequest &request, PeBuildResult &result,
                 const BuildChannel &channel) {
  result = PeBuildResult{};
  Build b{request, result, channel, {}, {}, {}, {}, false, false};
  b.program = request.programFolder;
  // Trailing slashes are cut so that the last part of the path is the folder's name: "/opt/rf/"
  // becomes "/opt/rf". The size test keeps "/" itself whole. The mapped path, when there is one,
  // replaces this value.
  while (b.program.string().size() > 1 && b.program.string().back() == '/')
    b.program = b.program.parent_path();
  if (auto host = BuilderHostPath(request.programFolder, plat::fs::Access::Read))
    b.program = *host;
  b.step("起動用イメージのカスタマイズを開始します。");
  b.stage(kStageCustomize, 5);
  if (!b.make_work())
    return 0;
  // Any method other than kMethodKit means the recovery image. For the kit method the generation
  // decides: 20 and 30 take the old tools, 40 and above the newer kit.
  const bool ok = request.method != kMethodKit          ? b.recovery_method()
                  : request.settings.kitGeneration < 40 ? b.legacy_method()
                                                        : b.kit_method();
  // On success the work folder stays, as the result's media folder and boot file paths point into
  // it. The caller removes it with RemovePeWork after using them.
  if (ok)
    return 1;
  // Nothing half-customised is kept: the image's changes are discarded with the work folder.
  if (b.mounted)
    b.unmount(false);
  RemovePeWork(result);
  return 0;
}

void RemovePeWork(PeBuildResult &result) {
  // An empty container means there is nothing to remove. Together with the clear() at the end this
  // makes a second call harmless, and it keeps an empty path from reaching the delete operation.
  if (result.containerFolder.empty())
    return;
  const std::string mount = result.workFolder + "/mount";
  std::error_code ec;
  // Files of a Windows image can belong to other accounts and refuse deletion even to an
  // administrator. So ownership is taken and full access granted first, in that order, as the
  // grant needs the ownership. The results are ignored, and the deletion is tried in any case.
  if (stdfs::exists(mount, ec)) {
    plat::ProcessOptions options;
    options.hidden = true;
    options.capture_output = true;
    (void)plat::run("takeown.exe", {"/F", mount, "/R", "/A", "/D", "Y"}, options);
    (void)plat::run("icacls.exe", {mount, "/T", "/grant", "Administrators:F"}, options);
  }
  ShellFileOperation(kShellDelete, result.containerFolder, "");
  result.containerFolder.clear();
}

} // namespace rescueforge
