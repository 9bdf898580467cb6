// Stand-in of the outside virtual disk driver ZelkDiskW, loaded into the platform's device
// stack under its service name.
//
// The suite relies on three things of it: the device "\\?\ZelkDiskW" opens while the driver
// is installed, a request with 0xEA602800 and one input byte selects a physical disk by number,
// and a request with 0xEA602804 switches the computer off. The stand-in answers exactly those:
// the disk must exist on the machine (kInvalidParameter otherwise, and for any input that is
// not one byte); the power-off goes through plat::power, so a test machine only records it.
// Other codes are refused (kInvalidFunction).
#pragma once

#include <cstdint>
#include <optional>

namespace outside::zelkdiskw {

inline constexpr const char *kServiceName = "ZelkDiskW";
inline constexpr uint32_t kSelectDisk = 0xEA602800;
inline constexpr uint32_t kPowerOff = 0xEA602804; // IOCTL_ZELKDISKW_POWER_OFF

// Loads the driver when the machine has its service installed (the key
// HKLM "SYSTEM\CurrentControlSet\Services\ZelkDiskW" exists), as Windows starts an installed
// driver. True when it is loaded afterwards.
bool load_if_installed();
void unload();

// The disk the last accepted select request named, while the driver is loaded.
std::optional<int> selected_disk();

} // namespace outside::zelkdiskw
