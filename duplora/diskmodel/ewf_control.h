// Control codes of the write filter's device-control requests: the driver's own, as the
// program sends them.
#pragma once

#include "drivers/volguard/volguard.h"

using volguard::IOCTL_ENABLE_EWF_NEW;
using volguard::IOCTL_FLUSH_EWF;
using volguard::IOCTL_GET_BITMAP;    // the volume's used-cluster bitmap
using volguard::IOCTL_GET_EWF_ERROR; // one byte: why the last enable failed
using volguard::IOCTL_GET_EWF_STATE; // one byte: nonzero while protected
using volguard::IOCTL_GET_EWF_USAGE; // u32 used, u32 capacity (clusters)
using volguard::IOCTL_PROTECT_MBR;
using volguard::IOCTL_READ_EWF;          // physical disk: frozen sectors
using volguard::IOCTL_SET_EWFFILE_DISK;  // sent to the temporary file's volume
using volguard::IOCTL_SET_VOLUME_LENGTH; // u64 sectors (exFAT)
