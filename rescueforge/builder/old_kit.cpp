// The old deployment kits: the disc image taken apart into the kit's tools tree, the licence,
// and the WIM filter driver the kit's tools expect.
#include "rescueforge/builder/old_kit.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "platform/letters.h"
#include "platform/prompt.h"
#include "rescueforge/app/rf_texts.h"
#include "rescueforge/builder/builder_paths.h"
#include "rescueforge/builder/download_engine.h"
#include "rescueforge/builder/kit_image.h"
#include "rescueforge/builder/msi_unpack.h"
#include "rescueforge/builder/pe_build.h"
#include "rescueforge/builder/pipeline_utils.h"

namespace rescueforge {
namespace {

namespace stdfs = std::filesystem;

// Takes a kit's disc image apart into a tools tree in a work folder and reports how far it got as
// a number: 1 done, 0 failed, 238 licence declined. InstallOldKit is the way in: it checks the
// digest before anything is created, makes a fresh folder, takes the packages out and hands them
// to InstallOldKitPackages. That method unpacks them, asks for the licence, finds the filter INF,
// runs the driver step and then the library copy. The driver step answers 0 on every path, so a
// run ends there at the latest, and InstallOldKit deletes its folder.
constexpr const char *kInfSection = "DefaultInstall.Services";

void Log(const KitInstallContext &context, const std::string &text) {
  if (context.log)
    context.log(text);
}

// Returns 0 so that a caller can show, log and leave in one return statement. The user and the
// caller can get different texts: the box shows the whole message, while `why` takes the bare
// detail, or the message when the detail is empty.
int Refuse(const KitInstallContext &context, const std::string &message, std::string *why,
           const std::string &detail) {
  plat::message(message, kAppTitle, plat::Icon::Error);
  Log(context, message);
  if (why)
    *why = detail.empty() ? message : detail;
  return 0;
}

// A regular file that is no link.
bool IsPlainFile(const stdfs::path &p) {
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link to a regular file gives false, and so does
  // a missing path. The error code overload keeps a failed lookup from throwing.
  return stdfs::is_regular_file(stdfs::symlink_status(p, ec));
}

// The folder part of a builder path, with its separator.
std::string FolderOf(const std::string &path) {
  // Both separators count, since builder paths come in Windows and host form: "C:\kit\a.inf" gives
  // "C:\kit\", and a bare "a.inf" gives an empty string.
  const auto cut = path.find_last_of("\\/");
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

// The root-only "TempMsi" folder below the Windows temporary folder, with earlier unpacks
// removed; empty (with `why`) when it cannot be had or is not a plain folder of its own.
std::string UnpackContainer(std::string &why) {
  const std::string temp = GetWindowsTempFolder();
  if (temp.empty()) {
    why = "the Windows temporary folder cannot be made";
    return {};
  }
  // Plain joining works because GetWindowsTempFolder ends its answer with a separator.
  const std::string container = temp + "TempMsi";
  std::error_code ec;
  // The status is taken without following links, so a link named TempMsi, even a dangling one,
  // counts as existing but not as a folder, and is refused below.
  const auto status = stdfs::symlink_status(container, ec);
  if (!stdfs::exists(status)) {
    // The mode is given at creation, so the folder is at no moment open to other users. The chmod
    // further down is for a folder that was already there with a wider mode.
    if (::mkdir(container.c_str(), 0700) != 0) {
      why = "the folder " + container + " cannot be made";
      return {};
    }
  } else if (!stdfs::is_directory(status)) {
    why = container + " is not a folder";
    return {};
  }
  ::chmod(container.c_str(), 0700);
  // Only names starting with "kit-" are deleted, the prefix InstallOldKit gives its folders; the
  // two must change together. A finished kit of an earlier run goes as well, so its path does not
  // outlast the next call.
  for (const auto &entry : stdfs::directory_iterator(container, ec))
    if (entry.path().filename().string().rfind("kit-", 0) == 0)
      ShellFileOperation(kShellDelete, entry.path().string(), "");
  return container;
}

} // namespace

int FindWimFilterInf(int generation, const std::string &kitRoot, std::string &infPath,
                     WimFilterFiles &files) {
  auto root = BuilderHostPath(kitRoot, plat::fs::Access::Read);
  if (!root || (generation != 20 && generation != 30))
    return 0;
  const stdfs::path imaging = PathWithoutCase(*root, "Program\\Windows Imaging");
  if (generation == 20) {
    files = {"wimfltr.inf", "wimfltr.sys", {}};
    const stdfs::path tools = PathWithoutCase(*root, "tools\\x86\\wimfltr.inf");
    // This early return leaves systemFiles empty: with the INF under tools\x86,
    // CopyWimLibraryFiles later has nothing to copy. The fallback folder below adds wimgapi.dll to
    // the list.
    if (IsPlainFile(tools)) {
      infPath = tools.string();
      return 1;
    }
    files.systemFiles = {"wimgapi.dll"};
  } else {
    files = {"wimmount.inf", "wimmount.sys", {"wimgapi.dll", "wimserv.exe"}};
  }
  // The path is set without a look at whether the file exists; InstallWimFilterDriver makes that
  // check.
  infPath = PathWithoutCase(imaging, files.inf).string();
  return 1;
}

int InstallWimFilterDriver(int generation, const std::string &infPath, std::string *why) {
  auto say = [&](const std::string &text) {
    if (why)
      *why = text;
    return 0;
  };
  if (generation != 20 && generation != 30)
    return say("generation " + std::to_string(generation) + " has no WIM filter driver");
  const std::string inf = generation == 20 ? "wimfltr.inf" : "wimmount.inf";
  const std::string driver = generation == 20 ? "wimfltr.sys" : "wimmount.sys";
  // Only the folder of infPath is used. The file names come from the generation, so 20 looks for
  // wimfltr.inf and wimfltr.sys there, and 30 for wimmount.inf and wimmount.sys.
  auto folder = BuilderHostPath(FolderOf(infPath), plat::fs::Access::Read);
  if (!folder)
    return say("the folder of " + infPath + " cannot be reached");
  const stdfs::path infFile = PathWithoutCase(*folder, inf);
  const stdfs::path driverFile = PathWithoutCase(*folder, driver);
  if (!IsPlainFile(infFile))
    return say("the kit has no " + inf + " in " + folder->string());
  if (!IsPlainFile(driverFile))
    return say("the kit has no " + driver + " in " + folder->string());
  // The kit's own mount tools need the vendor's filter driver loaded in Windows; this system
  // cannot load it, so the installation is reported as not done rather than pretended.
  return say("the WIM filter driver " + driver + " cannot be installed from " + infFile.string() +
             " (section " + kInfSection +
             "): installing a filter driver service into Windows is not possible on this system");
}

int CopyWimLibraryFiles(const std::string &infPath, const std::vector<std::string> &files,
                        std::string *why) {
  auto say = [&](const std::string &text) {
    if (why)
      *why = text;
    return 0;
  };
  auto folder = BuilderHostPath(FolderOf(infPath), plat::fs::Access::Read);
  auto windows = plat::letters::windows_folder();
  if (!folder || !windows)
    return say("the kit folder or the system folder cannot be reached");
  auto system = BuilderHostPath(*windows + "\\System32", plat::fs::Access::Write);
  if (!system)
    return say("the system folder cannot be reached");
  for (const auto &name : files) {
    const stdfs::path target = PathWithoutCase(*system, name);
    std::error_code ec;
    // Link status again, so a dangling link under the file's name also counts as present and is
    // not written through.
    if (stdfs::exists(stdfs::symlink_status(target, ec)))
      continue; // already there: kept as it is
    const stdfs::path source = PathWithoutCase(*folder, name);
    // A failure in the middle of the list leaves the earlier copies in the system folder. For
    // {wimgapi.dll, wimserv.exe} with the second one missing, wimgapi.dll has already been copied,
    // and a repeated call skips it.
    if (!IsPlainFile(source))
      return say("the kit has no " + name + " in " + folder->string());
    if (!CopyFileData(source.string(), target.string(), ec))
      return say(name + " cannot be copied into " + system->string() + ": " + ec.message());
  }
  return 1;
}

int InstallOldKitPackages(const KitInstallContext &context, const OldKitPackages &packages,
                          const std::string &workFolder, std::string &kitRoot, std::string *why) {
  const int generation = context.generation;
  std::string root = workFolder, detail;
  // A failed unpack ends here (its message is shown): no licence is shown for a kit that is
  // not there and no driver installed from it.
  const int unpacked =
      generation == 20 ? UnpackKitMsiX86(packages.msi, packages.winpeCab, root, &detail)
      : generation == 30
          ? UnpackKitMsiAmd64(packages.msi, packages.winpeCab, packages.neutralCab, root, &detail)
          : 0;
  if (unpacked != 1) {
    Log(context, "the old kit could not be unpacked: " + detail);
    if (why)
      *why =
          detail.empty() ? "generation " + std::to_string(generation) + " is no old kit" : detail;
    return 0;
  }
  const char sep = BuilderSeparator(root);
  if (context.showPEeula) {
    std::string licence = root + sep + kOldKitLicenceName;
    // The host form of the folder allows a lookup without regard to case. When the folder cannot
    // be mapped, the callback gets the plainly joined path instead.
    if (auto host = BuilderHostPath(root, plat::fs::Access::Read))
      licence = PathWithoutCase(*host, kOldKitLicenceName).string();
    // A context that asks for the licence but has no callback to show it counts as declined.
    if (!context.showLicence || !context.showLicence(licence)) {
      Log(context, "the licence of the old kit was declined");
      if (why)
        *why = "the licence was declined";
      return 238;
    }
  }
  std::string inf;
  WimFilterFiles files;
  // The order matters: FindWimFilterInf fills `inf` and `files`, which the driver step and the
  // library copy then read. The copy into the system folder waits until the driver step has held.
  if (!FindWimFilterInf(generation, root, inf, files) ||
      !InstallWimFilterDriver(generation, inf, &detail))
    return Refuse(context, std::string(kText116) + "\n\n" + detail, why, detail);
  if (!CopyWimLibraryFiles(inf, files.systemFiles, &detail))
    return Refuse(context, std::string(kText116) + "\n\n" + detail, why, detail);
  // The caller's kitRoot is written only here, so on 0 or 238 it keeps its old value.
  kitRoot = root + sep + "Tools" + sep;
  return 1;
}

int InstallOldKit(const KitInstallContext &context, const std::string &kitFile,
                  std::string &kitRoot, std::string *why) {
  if (context.step)
    context.step(kText114);
  std::string refused;
  if (!CheckDownloadDigest(kitFile, context.kitSha256, &refused))
    return Refuse(context, DigestRefusedText(refused), why, refused);
  const std::string container = UnpackContainer(refused);
  if (container.empty())
    return Refuse(context, "フォルダーの作成に失敗しました。\n" + refused, why, refused);
  auto made = plat::make_unique_folder(container, "kit-");
  if (!made) {
    const std::string pattern = container + "/kit-XXXXXX";
    return Refuse(context, "フォルダーの作成に失敗しました。\n" + pattern, why, pattern);
  }
  const std::string work = made->string() + "/";
  OldKitPackages packages;
  const int extracted = context.generation == 20
                            ? ExtractOldKitPackages(kitFile, work, packages.msi, packages.winpeCab)
                            : ExtractWin7KitPackages(kitFile, work, packages.msi, packages.winpeCab,
                                                     packages.neutralCab);
  // Stays 0 when the extraction fails. Both 0 and 238 lead to the deletion of the work folder
  // below, so a declined licence leaves no unpacked kit behind.
  int result = 0;
  if (!extracted) {
    if (why)
      *why = "the packages could not be taken out of " + kitFile;
  } else {
    result = InstallOldKitPackages(context, packages, work, kitRoot, why);
  }
  // Nothing half-unpacked is kept; a finished kit stays for the legacy build.
  if (result != 1)
    ShellFileOperation(kShellDelete, made->string(), "");
  return result;
}

} // namespace rescueforge
