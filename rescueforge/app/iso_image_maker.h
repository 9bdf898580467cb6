// Bootable ISO 9660 images of a media folder, over libisofs: a BIOS no-emulation El Torito
// entry, a UEFI entry (platform 0xEF) or both, each written as such into the boot catalog.
#pragma once

#include <string>

struct Iso_Image;

class CIsoImageMaker {
public:
  CIsoImageMaker();
  ~CIsoImageMaker();
  CIsoImageMaker(const CIsoImageMaker &) = delete;
  CIsoImageMaker &operator=(const CIsoImageMaker &) = delete;

  // Boot entries for the image to come (paths are builder paths: host or lettered Windows
  // paths). Each reads its boot file at once: FALSE when one cannot be read, and the image is
  // then not to be made. The volume name is the image's volume label.
  int SetBiosAndUefiBootImages(const std::string &biosBootFile, const std::string &uefiBootFile,
                               const std::string &volumeName);
  int SetBiosBootImage(const std::string &bootFile, const std::string &volumeName);
  int SetUefiBootImage(const std::string &bootFile, const std::string &volumeName);

  // Writes the image of everything in `sourceFolder` (not the folder itself) with the boot
  // entries set before to `isoPath`, through a temporary file renamed over it when complete.
  // TRUE when the image was written; a failure leaves no partial image behind.
  int MakeIso(const std::string &sourceFolder, const std::string &isoPath);

  // Why the last call failed, in English, for the log.
  const std::string &error() const { return error_; }

private:
  int LoadBootFile(const std::string &path, std::string &data);
  std::string volumeName_;
  std::string biosImage_, uefiImage_;
  bool bios_ = false, uefi_ = false;
  std::string error_;
};
