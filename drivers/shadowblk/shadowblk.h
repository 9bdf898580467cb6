// ShadowBlk, the copy-on-write snapshot filter of the disk class, as a driver of the
// device-stack model (platform/kernel_*.h): its entry routine, its control codes and the records
// its requests carry.
//
// Loaded as a disk-class upper filter, it attaches one filter device above every disk and
// creates the control device "\Device\ShadowBlkDevice" with the link
// "\DosDevices\ShadowBlkDevice". Volumes are registered with their used-cluster bitmaps, then a
// start names a preallocated temporary file by its sectors. While the snapshot runs, every write
// of a registered volume goes through one worker thread that first saves the old content of each
// used cluster it is about to change into the temporary file; IOCTL_READ_VSS_SECTORS reads the
// point-in-time view from the saved clusters and the live disk. Reads of the disk itself are
// never changed.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/kernel_io.h"

namespace shadowblk {

// The service name under which the filter is listed and loaded.
inline constexpr std::string_view kServiceName = "shadowblk";
inline constexpr std::string_view kControlDeviceName = "\\Device\\ShadowBlkDevice";
inline constexpr std::string_view kControlLinkName = "\\DosDevices\\ShadowBlkDevice";
// Every pool block of the driver carries this tag.
inline constexpr uint32_t kPoolTag = plat::kernel::make_tag("SBLK");

// CTL_CODE(FILE_DEVICE_DISK, 0x100 + n, METHOD_BUFFERED, FILE_READ_ACCESS).
inline constexpr uint32_t IOCTL_START_VSS_SRV = 0x74400;
inline constexpr uint32_t IOCTL_STOP_VSS_SRV = 0x74404;
inline constexpr uint32_t IOCTL_READ_VSS_SECTORS = 0x74408;
inline constexpr uint32_t IOCTL_SET_VSS_VOLUME = 0x7440C;
inline constexpr uint32_t IOCTL_GET_VSS_ACTIVE = 0x74410;
inline constexpr uint32_t IOCTL_GET_VSS_TEMP_USE = 0x74414;
inline constexpr uint32_t IOCTL_IS_VSS_PROTECTED = 0x74418;

// Requests of other senders that the filter looks at while the snapshot runs.
inline constexpr uint32_t IOCTL_SCSI_PASS_THROUGH = 0x4D004;
inline constexpr uint32_t IOCTL_SCSI_PASS_THROUGH_DIRECT = 0x4D014;
inline constexpr uint32_t IOCTL_ATA_PASS_THROUGH = 0x4D02C;
inline constexpr uint32_t IOCTL_ATA_PASS_THROUGH_DIRECT = 0x4D030;
inline constexpr uint32_t IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES = 0x2D9404;

inline constexpr uint32_t kSectorBytes = 512;
inline constexpr uint32_t kMaxDisks = 2;
inline constexpr uint32_t kMaxVolumesPerDisk = 26;

#pragma pack(push, 1)
// IOCTL_START_VSS_SRV: this head, then ExtentCount TempExtent entries in file order.
struct TempExtentListHead {
  uint32_t Capacity;    // 0: the temporary file's capacity in sectors
  uint16_t ExtentCount; // 4
  uint32_t DiskNumber;  // 6: not used by the driver (the receiving disk holds the file)
};
static_assert(sizeof(TempExtentListHead) == 10);

struct TempExtent {
  uint32_t Length;      // 0: sectors
  uint64_t StartSector; // 4: first sector on the receiving disk
};
static_assert(sizeof(TempExtent) == 12);

// IOCTL_SET_VSS_VOLUME: this record, then the used-cluster bitmap (one bit per cluster).
struct VssVolumeRecord {
  uint64_t StartSector;       // 0: first sector of the volume on the disk
  uint64_t Length;            // 8: sectors
  uint32_t DataStart;         // 16: cluster-area sector, from the volume start
  uint32_t SectorsPerCluster; // 20
  uint8_t FsKind;             // 24: 2 FAT32 (bitmap counted from FAT cluster 0)
  uint8_t IndexMode;          // 25: 1 or 4
};
static_assert(sizeof(VssVolumeRecord) == 26);

// IOCTL_READ_VSS_SECTORS input.
struct VssReadRequest {
  uint64_t FirstSector; // 0: on the receiving disk
  uint32_t Count;       // 8: sectors
  uint32_t Unused;      // 12
};
static_assert(sizeof(VssReadRequest) == 16);

// The parts of SCSI_PASS_THROUGH(_DIRECT) and ATA_PASS_THROUGH_EX(_DIRECT) of this native build
// that tell whether a request changes data.
inline constexpr size_t kScsiDataInOffset = 7; // 0 out, 1 in, 2 none
inline constexpr size_t kScsiCdbLengthOffset = 5;
inline constexpr size_t kScsiCdbOffset = 28;
inline constexpr size_t kScsiPassThroughBytes = 48;
inline constexpr size_t kAtaFlagsOffset = 2;     // 16-bit: 2 data in, 4 data out
inline constexpr size_t kAtaTaskFileOffset = 40; // current task file: features .. command
inline constexpr size_t kAtaPassThroughBytes = 48;
#pragma pack(pop)

// The driver's entry routine: fills the dispatch table, takes its copy buffer, creates the
// control device and its link and starts the worker. A failure gives back all it took and
// answers its status. registry_path names the service key.
plat::kernel::NtStatus DriverEntry(plat::kernel::DriverObject &driver,
                                   std::string_view registry_path);

} // namespace shadowblk
