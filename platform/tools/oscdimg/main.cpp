// oscdimg: the stand-in for the deployment kit's ISO tool, for the forms the boot image
// builder runs:
//   oscdimg [-m] [-n] [-l<label>] -bootdata:2#p0,e,b<bios image>#pEF,e,b<uefi image> <folder> <iso>
//   oscdimg [-m] [-n] [-l<label>] -b<bios image> <folder> <iso>
// Boot image names may stand in double quotes. The image is made by the boot-media maker's own
// ISO maker (CIsoImageMaker over libisofs: El Torito no-emulation entries for the BIOS image
// and, platform 0xEF, the UEFI image). Other switches (UDF, emulated boot, other platforms) are
// refused with a line naming them. Exit codes: 0 done; 1 a bad or unsupported argument, a missing
// input or a failed write, with a line "ERROR: ..." naming the operation; no ISO file is left by a
// failed run.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/main_guard.h"
#include "rescueforge/app/iso_image_maker.h"
#include "rescueforge/builder/builder_paths.h"

namespace {

int fail(const std::string &message) {
  std::fprintf(stderr, "ERROR: %s\n", message.c_str());
  return 1;
}

std::string unquote(std::string s) {
  std::string out;
  for (char c : s)
    if (c != '"')
      out += c;
  return out;
}

bool lower_prefix(const std::string &a, const char *prefix) {
  const std::string p(prefix);
  if (a.size() < p.size())
    return false;
  for (size_t i = 0; i < p.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != p[i])
      return false;
  return true;
}

int Run(int argc, char **argv) {
  std::string label, bios, uefi;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-m" || a == "-n" || a == "-h" || a == "-o")
      continue; // size limit off, long names, hidden files, optimise: the defaults here
    if (lower_prefix(a, "-l")) {
      label = unquote(a.substr(2));
    } else if (lower_prefix(a, "-bootdata:")) {
      // N#entry#entry..., each entry "p<platform>,e,b<file>"
      std::vector<std::string> parts;
      std::string rest = a.substr(10);
      size_t at = 0;
      while (at <= rest.size()) {
        const auto hash = rest.find('#', at);
        parts.push_back(rest.substr(at, hash == std::string::npos ? std::string::npos : hash - at));
        if (hash == std::string::npos)
          break;
        at = hash + 1;
      }
      if (parts.size() < 2 || parts[0] != std::to_string(parts.size() - 1))
        return fail("-bootdata: the entry count does not match: " + a);
      for (size_t k = 1; k < parts.size(); ++k) {
        const std::string &e = parts[k];
        const auto b = e.find(",b");
        const std::string head = e.substr(0, b);
        if (b == std::string::npos || (head != "p0,e" && head != "pEF,e" && head != "pef,e"))
          return fail("-bootdata: only no-emulation entries for p0 and pEF are made here: " + e);
        (head == "p0,e" ? bios : uefi) = unquote(e.substr(b + 2));
      }
    } else if (lower_prefix(a, "-b")) {
      bios = unquote(a.substr(2));
    } else if (!a.empty() && a[0] == '-') {
      return fail("the switch " + a + " is not available here; no image was made.");
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 2)
    return fail("a source folder and an ISO file are needed.");
  if (bios.empty() && uefi.empty())
    return fail("making a non-bootable image is not done here; give -b or -bootdata.");
  auto media = rescueforge::BuilderHostPath(positional[0], plat::fs::Access::Read);
  auto target = rescueforge::BuilderHostPath(positional[1], plat::fs::Access::Write);
  std::error_code ec;
  if (!media || !std::filesystem::is_directory(*media, ec))
    return fail("make the ISO image: the media folder " + positional[0] + " was not found.");
  if (!target)
    return fail("make the ISO image: the file " + positional[1] + " cannot be reached.");
  CIsoImageMaker maker;
  const int set = !bios.empty() && !uefi.empty() ? maker.SetBiosAndUefiBootImages(bios, uefi, label)
                  : !bios.empty()                ? maker.SetBiosBootImage(bios, label)
                                                 : maker.SetUefiBootImage(uefi, label);
  if (!set)
    return fail("make the ISO image: a boot image cannot be read (" + maker.error() + ").");
  if (!maker.MakeIso(media->string(), target->string()))
    return fail("make the ISO image " + positional[1] + ": " + maker.error() + ".");
  std::printf("Done.\n");
  return 0;
}

} // namespace

int main(int argc, char **argv) { return plat::run_main(argc, argv, Run); }
