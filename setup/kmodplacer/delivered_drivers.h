// The driver files this build delivers beside the driver installer. The filters run inside the
// suite's programs as drivers of the platform's device-stack model, so a delivered file is no
// image that anything loads: it names its driver and carries the version resource that the
// installer (tag B, or the file's time) and the main program (tag C) read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "setup/kmodplacer/driver_setup.h"

// VolGuard's DriverVersionTags as its delivered file carries them: B 2.0, W 6.0, C 1.0, U 1.0.
inline constexpr std::string_view kVolGuardVersionTags = "B02.0W06.0C01.0U01.0";

// The four drivers the installer places, in the order it installs them.
std::vector<const FilterDriver *> DeliveredDrivers();

// The delivered file of a driver: one line naming it, then its version resource (one Japanese
// string table; VolGuard's Comments hold its tags, the others have none).
std::vector<uint8_t> DeliveredDriverFile(const FilterDriver &driver);

// Writes every delivered file into `folder` under its file name, each replaced as a whole.
plat::Status WriteDeliveredDriverFiles(const std::filesystem::path &folder);
