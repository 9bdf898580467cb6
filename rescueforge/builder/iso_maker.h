// Bootable ISO images of a media folder through libisofs: El Torito entries for BIOS and UEFI
// (no emulation), ISO 9660 with Joliet names.
#pragma once

#include <string>

namespace rescueforge {

// What goes into one ISO image. Paths are host paths. A boot image that is empty names no
// entry; with both set the BIOS entry comes first (platform 0x00), then the UEFI one (0xEF).
struct BootIsoSpec {
  std::string mediaFolder;
  std::string isoPath;
  std::string volumeLabel;
  std::string biosImage; // e.g. etfsboot.com
  std::string uefiImage; // e.g. efisys.bin
};

// Writes the image of `spec.mediaFolder` to `spec.isoPath`. The ISO is written under a
// temporary name beside the target and renamed over it only when complete, so a failed run
// leaves no partial image. The boot images are taken in without a name of their own in the
// tree. 1 done; 0 failed, with the thread's last error set and `why` (when given) saying which
// step failed.
int MakeBootIso(const BootIsoSpec &spec, std::string *why = nullptr);

} // namespace rescueforge
