// The drive queries the broker answers for the viewer, served from plat::storage: S.M.A.R.T.
// reads and enable through the ATA requests and through the SCSI miniport, the device
// descriptor, and the drive geometry.
//
// A drive answers S.M.A.R.T. requests when the machine gives it S.M.A.R.T. pages and its bus
// carries ATA commands (not USB, 1394, NVMe, SD, MMC or virtual disks, whose bridges and
// drivers do not pass them); otherwise those requests fail with 1 (kInvalidFunction), as a
// Windows driver refuses them.
#pragma once

#include <cstdint>
#include <span>

#include "platform/error.h"
#include "platform/storage.h"

// Answers one device-control request on an open disk: the number of output bytes written.
// Codes: kInvalidFunction for a code or command the drive does not answer, kInsufficientBuffer
// for an output buffer too small for the answer, kInvalidParameter for an input too short,
// kNotSupported for another storage property than the device descriptor.
plat::Result<uint32_t> DiskDeviceControl(const plat::storage::Disk &disk, uint32_t code,
                                         std::span<const uint8_t> input, std::span<uint8_t> output);
