// oscdimg: the stand-in for the deployment kit's ISO tool, for the forms the boot image
// builder runs:
//   oscdimg [-m] [-n] [-l<label>] -bootdata:2#p0,e,b<bios image>#pEF,e,b<uefi image> <folder> <iso>
//   oscdimg [-m] [-n] [-l<label>] -b<bios image> <folder> <iso>
// Boot image names may stand in double quotes. The image is made with libisofs (ISO 9660 with
// Joliet names, El Torito no-emulation entries for the BIOS image and, platform 0xEF, the UEFI
// image). Other switches (UDF, emulated boot, other platforms) are refused with a line naming
// them. Exit codes: 0 done; 1 a bad or unsupported argument, a missing input or a failed
// write, with a line "ERROR: ..." naming the operation; no ISO file is left by a failed run.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/main_guard.h"
#include "rescueforge/builder/builder_paths.h"
#include "rescueforge/builder/iso_maker.h"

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

std::string host(const std::string &path) {
  auto p = rescueforge::BuilderHostPath(path, plat::fs::Access::Read);
  return p ? p->string() : std::string();
}

int Run(int argc, char **argv) {
  rescueforge::BootIsoSpec spec;
  std::string bios, uefi;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-m" || a == "-n" || a == "-h" || a == "-o")
      continue; // size limit off, long names, hidden files, optimise: the defaults here
    if (lower_prefix(a, "-l")) {
      spec.volumeLabel = unquote(a.substr(2));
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
  spec.mediaFolder = host(positional[0]);
  auto target = rescueforge::BuilderHostPath(positional[1], plat::fs::Access::Write);
  if (spec.mediaFolder.empty() || !target)
    return fail("make the ISO image: the folder " + positional[0] + " or the file " +
                positional[1] + " cannot be reached.");
  spec.isoPath = target->string();
  spec.biosImage = bios.empty() ? "" : host(bios);
  spec.uefiImage = uefi.empty() ? "" : host(uefi);
  if ((!bios.empty() && spec.biosImage.empty()) || (!uefi.empty() && spec.uefiImage.empty()))
    return fail("make the ISO image: a boot image cannot be reached.");
  std::string why;
  if (!rescueforge::MakeBootIso(spec, &why))
    return fail("make the ISO image " + positional[1] + ": " + why + ".");
  std::printf("Done.\n");
  return 0;
}

} // namespace

int main(int argc, char **argv) { return plat::run_main(argc, argv, Run); }
