// dism: the stand-in for Windows' image servicing tool, for the image operations the boot
// image builder runs: "dism /Mount-Wim /WimFile:<wim> /index:<n> /MountDir:<folder>" and
// "dism /Unmount-Wim /MountDir:<folder> /Commit|/Discard" (also spelt /Mount-Image with
// /ImageFile: and /Unmount-Image). Switches are matched without regard to case; a value may
// be given in double quotes. Images are mounted read-write through FileKit (wimlib's FUSE
// mount), so a commit writes the changed tree back into the WIM as its image.
//
// Operations that service an image (packages, drivers, features, settings) cannot be done
// here: each is refused with a line naming it and exit code 50, never reported as done.
// Exit codes: 0 done; 87 a bad or missing argument; 2 the WIM or the folder is missing; 145
// the mount folder is not empty; 31 the mount or unmount failed; 50 an operation not
// available here.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "libs/filekit/filekit.h"
#include "platform/error.h"
#include "platform/main_guard.h"
#include "platform/text.h"
#include "rescueforge/builder/builder_paths.h"

namespace {

namespace stdfs = std::filesystem;
using plat::text::iequals_windows;

int refuse(uint32_t code, const std::string &message) {
  std::fprintf(stderr, "Error: %u\n\n%s\n", code, message.c_str());
  return static_cast<int>(code);
}

// The value of "/Name:value" (quotes taken off) when `arg` is that switch.
std::optional<std::string> switch_value(const std::string &arg, const char *name) {
  const std::string prefix = std::string("/") + name + ":";
  if (arg.size() < prefix.size() || !iequals_windows(arg.substr(0, prefix.size()), prefix))
    return std::nullopt;
  std::string value = arg.substr(prefix.size());
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  return value;
}

struct Options {
  std::string operation;
  std::string wim, mount_dir, index;
  bool commit = false, discard = false;
};

int Mount(const Options &o) {
  if (o.wim.empty() || o.mount_dir.empty() || o.index.empty())
    return refuse(plat::kInvalidParameter, "Mount-Wim needs /WimFile, /index and /MountDir.");
  int index = 0;
  try {
    size_t used = 0;
    index = std::stoi(o.index, &used);
    if (used != o.index.size() || index < 1)
      index = 0;
  } catch (...) {
    index = 0;
  }
  if (index == 0)
    return refuse(plat::kInvalidParameter, "Mount-Wim: the image index is not a number from 1.");
  auto wim = rescueforge::BuilderHostPath(o.wim, plat::fs::Access::Write);
  auto dir = rescueforge::BuilderHostPath(o.mount_dir, plat::fs::Access::Write);
  std::error_code ec;
  if (!wim || !stdfs::is_regular_file(*wim, ec))
    return refuse(plat::kFileNotFound, "Mount-Wim: the image file " + o.wim + " was not found.");
  if (!dir || !stdfs::is_directory(*dir, ec))
    return refuse(plat::kFileNotFound, "Mount-Wim: the folder " + o.mount_dir + " was not found.");
  if (!stdfs::is_empty(*dir, ec))
    return refuse(plat::kDirNotEmpty, "Mount-Wim: the folder " + o.mount_dir + " is not empty.");
  std::printf("Mounting image\n");
  if (!MountWim(wim->c_str(), dir->c_str(), nullptr, index))
    return refuse(plat::kGenFailure, "Mount-Wim: mounting image " + o.index + " of " + o.wim +
                                         " at " + o.mount_dir + " failed.");
  std::printf("The operation completed successfully.\n");
  return 0;
}

int Unmount(const Options &o) {
  if (o.mount_dir.empty() || o.commit == o.discard)
    return refuse(plat::kInvalidParameter,
                  "Unmount-Wim needs /MountDir and one of /Commit, /Discard.");
  auto dir = rescueforge::BuilderHostPath(o.mount_dir, plat::fs::Access::Write);
  if (!dir)
    return refuse(plat::kFileNotFound,
                  "Unmount-Wim: the folder " + o.mount_dir + " was not found.");
  std::printf(o.commit ? "Saving image\nUnmounting image\n" : "Unmounting image\n");
  // FileKit's unmount finds the image by its mount folder; the file name is only checked for
  // being given, so the folder stands in for it.
  if (!UnMountWim(dir->c_str(), dir->c_str(), 1, o.commit ? 1 : 0))
    return refuse(plat::kGenFailure, std::string("Unmount-Wim: ") +
                                         (o.commit ? "committing and unmounting" : "unmounting") +
                                         " the image at " + o.mount_dir + " failed.");
  std::printf("The operation completed successfully.\n");
  return 0;
}

int Run(int argc, char **argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (auto v = switch_value(arg, "WimFile"); v)
      o.wim = *v;
    else if (auto v2 = switch_value(arg, "ImageFile"); v2)
      o.wim = *v2;
    else if (auto v3 = switch_value(arg, "MountDir"); v3)
      o.mount_dir = *v3;
    else if (auto v4 = switch_value(arg, "Index"); v4)
      o.index = *v4;
    else if (iequals_windows(arg, "/Commit"))
      o.commit = true;
    else if (iequals_windows(arg, "/Discard"))
      o.discard = true;
    else if (o.operation.empty() && arg.size() > 1 && arg[0] == '/' &&
             !switch_value(arg, "Image") && !switch_value(arg, "Driver") &&
             !switch_value(arg, "PackagePath") && !switch_value(arg, "FeatureName"))
      // A servicing operation may carry its value: /Set-TimeZone:"Tokyo Standard Time".
      o.operation =
          arg.substr(1, arg.find(':') == std::string::npos ? std::string::npos : arg.find(':') - 1);
  }
  if (o.operation.empty())
    return refuse(plat::kInvalidParameter, "No operation was given.");
  if (iequals_windows(o.operation, "Mount-Wim") || iequals_windows(o.operation, "Mount-Image"))
    return Mount(o);
  if (iequals_windows(o.operation, "Unmount-Wim") || iequals_windows(o.operation, "Unmount-Image"))
    return Unmount(o);
  return refuse(plat::kNotSupported, "/" + o.operation +
                                         ": servicing an image this way is not possible here; "
                                         "nothing was changed.");
}

} // namespace

int main(int argc, char **argv) { return plat::run_main(argc, argv, Run); }
