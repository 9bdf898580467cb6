// Physical media type names and the MMC profile mapping.
#include "libs/opticalwriter/media_types.h"

#include <array>

namespace opticalwriter {

namespace {
constexpr std::array<std::string_view, 20> kNames = {
    "Unknown Media Type",
    "CD-ROM or CD-R/RW",
    "CD-R",
    "CD-RW",
    "DVD ROM",
    "DVD-RAM",
    "DVD+R",
    "DVD+RW",
    "DVD+R DL",
    "DVD-R",
    "DVD-RW",
    "DVD-R DL",
    "random-access writes",
    "DVD+RW DL",
    "HD DVD-ROM",
    "HD DVD-R",
    "HD DVD-RAM",
    "BD-ROM",
    "BD-R",
    "BD-RE",
};
} // namespace

std::string_view MediaTypeName(int32_t code) {
  if (code < 1 || code >= static_cast<int32_t>(kNames.size()))
    return kNames[0];
  return kNames[static_cast<size_t>(code)];
}

bool IsRewritableMediaType(int32_t code) {
  return code == 3 || code == 7 || code == 10 || code == 13 || code == 19;
}

bool IsReadOnlyMediaType(int32_t code) {
  return code == 1 || code == 4 || code == 14 || code == 17;
}

int32_t MediaTypeFromProfile(int profile) {
  switch (profile) {
  case 0x08:
    return 1; // CD-ROM
  case 0x09:
    return 2; // CD-R
  case 0x0A:
    return 3; // CD-RW
  case 0x10:
    return 4; // DVD-ROM
  case 0x11:
    return 9; // DVD-R sequential
  case 0x12:
    return 5; // DVD-RAM
  case 0x13:  // DVD-RW restricted overwrite
  case 0x14:
    return 10; // DVD-RW sequential
  case 0x15:   // DVD-R DL sequential
  case 0x16:
    return 11; // DVD-R DL jump
  case 0x1A:
    return 7; // DVD+RW
  case 0x1B:
    return 6; // DVD+R
  case 0x2A:
    return 13; // DVD+RW DL
  case 0x2B:
    return 8; // DVD+R DL
  case 0x40:
    return 17; // BD-ROM
  case 0x41:   // BD-R sequential
  case 0x42:
    return 18; // BD-R random
  case 0x43:
    return 19; // BD-RE
  case 0x50:
    return 14; // HD DVD-ROM
  case 0x51:
    return 15; // HD DVD-R
  case 0x52:
    return 16; // HD DVD-RAM
  default:
    return 0;
  }
}

} // namespace opticalwriter
