// copype: the stand-in for the deployment kit's copype, run as "copype <arch> <work folder>".
//
// Makes the Windows PE work folder as the kit's script does: <work>\media with the kit's boot
// media files of the architecture and sources\boot.wim (the kit's winpe.wim), an empty
// <work>\mount, and <work>\fwfiles with the El Torito boot images. The kit is found through
// the environment the kit's command prompt sets: WinPERoot (Windows PE) and OSCDImgRoot (the
// ISO tool's folder, which holds etfsboot.com and efisys.bin). Exit codes: 0 done; 1 a bad
// argument, a missing kit part, an existing work folder or a failed copy, each with a line on
// standard error naming the operation. A failed run takes away the work folder it made. An old
// kit (WinPERoot naming its PETools folder, whose <arch> holds ISO and winpe.wim) gets the old
// layout: <work>\ISO, <work>\winpe.wim, <work>\mount and the boot images in <work>.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/main_guard.h"
#include "platform/text.h"
#include "rescueforge/builder/builder_paths.h"
#include "rescueforge/builder/pipeline_utils.h"

namespace {

namespace stdfs = std::filesystem;
using rescueforge::BuilderHostPath;

constexpr int kFailed = 1;

int fail(const std::string &message) {
  std::fprintf(stderr, "ERROR: %s\n", message.c_str());
  return kFailed;
}

std::string environment(const char *name) {
  const char *value = std::getenv(name);
  return value ? value : "";
}

bool copy_one(const stdfs::path &from, const stdfs::path &to) {
  std::error_code ec;
  return stdfs::is_regular_file(from, ec) &&
         stdfs::copy_file(from, to, stdfs::copy_options::overwrite_existing, ec) && !ec;
}

// The old kits' layout (PETools\<arch> with ISO, winpe.wim and boot\ with the El Torito
// images): <work>\ISO with the media files, <work>\winpe.wim, an empty <work>\mount and the
// boot images etfsboot.com and efisys.bin in <work> itself.
int OldKit(const stdfs::path &source, const stdfs::path &work, const std::string &shown) {
  std::error_code ec;
  if (!stdfs::is_regular_file(source / "winpe.wim", ec))
    return fail("copy Windows PE files: the kit has no winpe.wim in " + source.string());
  if (stdfs::exists(stdfs::symlink_status(work, ec)))
    return fail("Destination directory exists: " + shown);
  const bool made = stdfs::create_directories(work / "ISO" / "sources", ec) &&
                    stdfs::create_directory(work / "mount", ec);
  const bool done =
      made &&
      rescueforge::CopyFolderTree((source / "ISO").string(), (work / "ISO").string() + "/") &&
      copy_one(source / "winpe.wim", work / "winpe.wim") &&
      copy_one(source / "boot" / "etfsboot.com", work / "etfsboot.com") &&
      (!stdfs::exists(source / "boot" / "efisys.bin", ec) ||
       copy_one(source / "boot" / "efisys.bin", work / "efisys.bin"));
  if (!done) {
    stdfs::remove_all(work, ec);
    return fail("copy Windows PE files into " + shown + " failed");
  }
  std::printf("Success\n");
  return 0;
}

int Run(int argc, char **argv) {
  if (argc != 3)
    return fail("usage: copype <architecture> <work folder>");
  std::string arch;
  for (const char *name : {"amd64", "x86", "arm", "arm64"}) {
    if (plat::text::iequals_windows(argv[1], name))
      arch = name;
  }
  if (arch.empty())
    return fail("architecture \"" + std::string(argv[1]) +
                "\" is not one of amd64, x86, arm, arm64");
  const std::string pe_root = environment("WinPERoot");
  const std::string oscdimg_root = environment("OSCDImgRoot");
  if (pe_root.empty())
    return fail("copy Windows PE files: WinPERoot and OSCDImgRoot must name the kit's folders");
  auto kit = BuilderHostPath(pe_root, plat::fs::Access::Read);
  auto work = BuilderHostPath(argv[2], plat::fs::Access::Write);
  if (!kit || !work)
    return fail("copy Windows PE files: a kit folder or the work folder cannot be reached");
  const stdfs::path media = *kit / arch / "Media";
  const stdfs::path wim = *kit / arch / "en-us" / "winpe.wim";
  std::error_code ec;
  if (!stdfs::is_directory(media, ec) && stdfs::is_directory(*kit / arch / "ISO", ec))
    return OldKit(*kit / arch, *work, argv[2]);
  if (oscdimg_root.empty())
    return fail("copy Windows PE files: WinPERoot and OSCDImgRoot must name the kit's folders");
  auto oscdimg = BuilderHostPath(oscdimg_root, plat::fs::Access::Read);
  if (!oscdimg)
    return fail("copy Windows PE files: a kit folder or the work folder cannot be reached");
  if (!stdfs::is_directory(media, ec) || !stdfs::is_regular_file(wim, ec))
    return fail("copy Windows PE files: the kit has no " + arch + " media or winpe.wim");
  if (stdfs::exists(stdfs::symlink_status(*work, ec)))
    return fail("Destination directory exists: " + std::string(argv[2]));
  const bool made = stdfs::create_directories(*work / "media" / "sources", ec) &&
                    stdfs::create_directory(*work / "mount", ec) &&
                    stdfs::create_directory(*work / "fwfiles", ec);
  const bool done = made &&
                    rescueforge::CopyFolderTree(media.string(), (*work / "media").string() + "/") &&
                    copy_one(wim, *work / "media" / "sources" / "boot.wim") &&
                    copy_one(*oscdimg / "etfsboot.com", *work / "fwfiles" / "etfsboot.com") &&
                    copy_one(*oscdimg / "efisys.bin", *work / "fwfiles" / "efisys.bin");
  if (!done) {
    stdfs::remove_all(*work, ec);
    return fail("copy Windows PE files into " + std::string(argv[2]) + " failed");
  }
  std::printf("Success\n");
  return 0;
}

} // namespace

int main(int argc, char **argv) { return plat::run_main(argc, argv, Run); }
