// Packages taken out of an old kit's downloaded disc image at the fixed places the vendor's
// image keeps them.
#pragma once

#include <cstdint>
#include <string>

namespace rescueforge {

// One package: where it goes and where it lies in the image.
struct ImageItem {
  std::string target; // builder path
  uint64_t offset = 0;
  uint64_t length = 0;
};

// Copies the item's bytes out of `image` into its target (created afresh, its folder made), in
// 2 MiB pieces each read from its own offset; a piece that cannot be read or written is tried
// again from that offset twice more, then the item fails, so the target never has a gap. A
// failure (no image, an image too short, a target that cannot be made, a piece that fails)
// shows message 126, deletes the downloaded image (the next run fetches it again) and the
// partial target, and answers 0; `why` says which step failed. 1 done.
int ExtractImageItem(const std::string &image, const ImageItem &item, std::string *why = nullptr);

// The packages of generation 20 ("WAIKX86.MSI", "WINPE.CAB") and 30 ("WAIKAMD64.MSI",
// "WINPE.CAB", "NEUTRAL.CAB", "LP.CAB") into `folder` (ending with a separator), in table order,
// stopping at the first failure. 1 with the paths of the installer database and the cabinets.
int ExtractOldKitPackages(const std::string &image, const std::string &folder, std::string &msi,
                          std::string &winpeCab);
int ExtractWin7KitPackages(const std::string &image, const std::string &folder, std::string &msi,
                           std::string &winpeCab, std::string &neutralCab);

} // namespace rescueforge
