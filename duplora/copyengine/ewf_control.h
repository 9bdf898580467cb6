// Control codes of the write filter's device-control requests, as the program and the driver
// both speak them.
#pragma once

#include <cstdint>

inline constexpr uint32_t IOCTL_READ_EWF = 0x72204;      // physical disk: frozen sectors
inline constexpr uint32_t IOCTL_GET_EWF_USAGE = 0x72208; // u32 used, u32 capacity (clusters)
inline constexpr uint32_t IOCTL_GET_BITMAP = 0x7220C;    // the volume's used-cluster bitmap
inline constexpr uint32_t IOCTL_GET_EWF_STATE = 0x72210; // one byte: nonzero while protected
inline constexpr uint32_t IOCTL_PROTECT_MBR = 0x72214;
inline constexpr uint32_t IOCTL_SET_EWFFILE_DISK = 0x72220;  // sent to the temporary file's volume
inline constexpr uint32_t IOCTL_GET_EWF_ERROR = 0x72224;     // one byte: why the last enable failed
inline constexpr uint32_t IOCTL_SET_VOLUME_LENGTH = 0x72400; // u64 sectors (exFAT)
inline constexpr uint32_t IOCTL_ENABLE_EWF_NEW = 0x724D4;
inline constexpr uint32_t IOCTL_FLUSH_EWF = 0x721E0;
