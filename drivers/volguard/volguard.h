// VolGuard, the write filter of the disk class, as a driver of the device-stack model
// (platform/kernel_*.h): its entry routine, its control codes and the records its enable
// request carries.
//
// Loaded as a disk-class upper filter, it attaches one filter device above every disk and
// creates the control device "\Device\VolGuardDevice" with the link
// "\DosDevices\VolGuardService". While a protection runs, every read and write of the filter
// devices goes through one worker thread that redirects writes of the protected volume's used
// clusters into an overlay (the cluster index in memory or in the temporary file, the data in
// the temporary file) and serves reads of redirected clusters from it; the disk itself keeps the
// volume as it was when protection began until a flush writes the overlay back.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/kernel_io.h"

namespace volguard {

// The service name under which the filter is listed and loaded.
inline constexpr std::string_view kServiceName = "volguard";
inline constexpr std::string_view kControlDeviceName = "\\Device\\VolGuardDevice";
inline constexpr std::string_view kControlLinkName = "\\DosDevices\\VolGuardService";
// Every pool block of the driver carries this tag; the overlay's memory units their own.
inline constexpr uint32_t kPoolTag = plat::kernel::make_tag("VGRD");
inline constexpr uint32_t kUnitTag = plat::kernel::make_tag("VGmu");

// Private control codes: CTL_CODE(FILE_DEVICE_DISK, function, METHOD_BUFFERED, FILE_ANY_ACCESS).
inline constexpr uint32_t IOCTL_MULTDRIVER_ENABLE_EWF_YXEN = 0x72258;
inline constexpr uint32_t IOCTL_MULTDRIVER_ENABLE_EWF_YXEN_NEW = 0x724D8;
inline constexpr uint32_t IOCTL_ENABLE_EWF = 0x72200;
inline constexpr uint32_t IOCTL_ENABLE_EWF_OWNED = 0x721D4;
inline constexpr uint32_t IOCTL_ENABLE_EWF_NEW = 0x724D4;
inline constexpr uint32_t IOCTL_ENABLE_EWF_NEW_OWNED = 0x724D0;
inline constexpr uint32_t IOCTL_FLUSH_EWF_OWNED = 0x721D8;
inline constexpr uint32_t IOCTL_FLUSH_EWF = 0x721E0;
inline constexpr uint32_t IOCTL_MULTDRIVER_FLUSH_EWF_YXEN = 0x7225C;
inline constexpr uint32_t IOCTL_GET_EWF_USAGE = 0x72208;
inline constexpr uint32_t IOCTL_EWF_INFO = 0x7226C;
inline constexpr uint32_t IOCTL_GET_EWF_STATE = 0x72210;
inline constexpr uint32_t IOCTL_SET_FLUSH_PERCENT_YXEN = 0x721D0;
inline constexpr uint32_t IOCTL_FLUSH_DISK_CACHE = 0x724DC;
inline constexpr uint32_t IOCTL_CHANGE_CONFIG = 0x7221C;
inline constexpr uint32_t IOCTL_CHANGE_LASTUSER_CONFIG = 0x724E0;
inline constexpr uint32_t IOCTL_GET_MULTDRIVER_BITMAP = 0x72254;
inline constexpr uint32_t IOCTL_GET_BITMAP = 0x7220C;
inline constexpr uint32_t IOCTL_GET_PAGEFILENAME = 0x72240;
inline constexpr uint32_t IOCTL_READ_EWF = 0x72204;
inline constexpr uint32_t IOCTL_PROTECT_MBR = 0x72214;
inline constexpr uint32_t IOCTL_MULTDRIVER_PROTECT_MBR = 0x72264;
inline constexpr uint32_t IOCTL_SET_MULTDRIVER_EWFFILE_DISK = 0x72260;
inline constexpr uint32_t IOCTL_SET_EWFFILE_DISK = 0x72220;
inline constexpr uint32_t IOCTL_GET_EWF_ERROR = 0x72224;
inline constexpr uint32_t IOCTL_GET_UNMANAGED_MEMORY_SIZE = 0x721CC;
inline constexpr uint32_t IOCTL_ZELK_RAMDISK_GET_CHIPSET_ID = 0x72250;
inline constexpr uint32_t IOCTL_SET_VOLUME_LENGTH = 0x72400;
inline constexpr uint32_t IOCTL_PROTECT_EXPARTTABLE = 0x72480;
inline constexpr uint32_t IOCTL_MULTDRIVER_PROTECT_EXPARTTABLE = 0x72484;
inline constexpr uint32_t IOCTL_STOP_SHUTDOWN_PROTECT = 0x72270;
inline constexpr uint32_t IOCTL_CLEAR_OVERLAY_RECORD_FLAG = 0x72494;
inline constexpr uint32_t IOCTL_ALLOW_INTERNAL_IO = 0x72488;
inline constexpr uint32_t IOCTL_MULTDRIVER_ALLOW_INTERNAL_IO = 0x7248C;
inline constexpr uint32_t IOCTL_ALLOW_INTERNAL_IO_PROTECTED = 0x724E4;
inline constexpr uint32_t IOCTL_EWF_NOP = 0x72490;
inline constexpr uint32_t IOCTL_GET_INTERNAL_IO_DONE = 0x72498;
inline constexpr uint32_t IOCTL_GET_UPDATE_HOLD = 0x7249C;
inline constexpr uint32_t IOCTL_SET_UPDATE_HOLD = 0x724A0;
inline constexpr uint32_t IOCTL_GET_WINUPDATE_STATE = 0x724C0;
inline constexpr uint32_t IOCTL_SET_WINUPDATE_STATE = 0x724C4;
inline constexpr uint32_t IOCTL_GET_USER_VALUE = 0x724C8;
inline constexpr uint32_t IOCTL_SET_USER_VALUE = 0x724CC;
inline constexpr uint32_t IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES = 0x2D9404;
// Internal requests of the control device, for other drivers.
inline constexpr uint32_t IOCTL_DISK_READ = 0x222540;
inline constexpr uint32_t IOCTL_DISK_WRITE = 0x222544;

// Why the last enable failed (IOCTL_GET_EWF_ERROR). kEwfErrorOverlayFull is sticky while a
// protection whose overlay ran full goes on: its writes that need a new slot fail.
inline constexpr uint8_t kEwfErrorNone = 0;
inline constexpr uint8_t kEwfErrorResources = 1;
inline constexpr uint8_t kEwfErrorAlreadyProtected = 2;
inline constexpr uint8_t kEwfErrorIndexLimit = 4;
inline constexpr uint8_t kEwfErrorSectorSize = 5;
inline constexpr uint8_t kEwfErrorOverlayFull = 6;
inline constexpr uint8_t kEwfErrorFlush = 7; // a flush's write-back failed; retry the flush

// Overlay modes of the enable request.
inline constexpr uint8_t kModeMemory = 1;   // index in memory, data in the temporary file
inline constexpr uint8_t kModeHardDisk = 3; // index and data in the temporary file
inline constexpr uint8_t kModeAllMemory = 4;

// The fixed answer of every enable request, compared byte for byte by its sender.
inline constexpr std::array<uint8_t, 28> kEwfEnableAnswer = {
    'V', 'o', 'l', 'G', 'u', 'a', 'r', 'd', ' ', 'e', 'n', 'a', 'b', 'l',
    'e', ' ', 'a', 'n', 's', 'w', 'e', 'r', ' ', 'v', '1', '.', '0', 0};

#pragma pack(push, 1)
// The head of IOCTL_ENABLE_EWF_NEW; an EwfExtentList follows it (modes 1 and 3).
struct EwfEnableRequest {
  uint64_t PartitionStart;  // 0: first sector of the partition on its disk
  uint64_t VolumeLength;    // 8: file-system length in sectors (exFAT 0)
  uint32_t DataStart;       // 16: cluster-area sector, from the partition start
  uint8_t SectorPerCluster; // 20: exFAT: the cluster-size shift
  uint8_t FsKind;           // 21: 2 FAT32, 5 NTFS, 7 exFAT
  uint8_t EwfMode;          // 22: 1, 3 or 4
};
static_assert(sizeof(EwfEnableRequest) == 23);

// The temporary file's sectors: a head, then ExtentCount EwfExtent entries.
struct EwfExtentListHead {
  uint32_t Capacity;    // 0: overlay capacity in clusters of the protected volume
  uint16_t ExtentCount; // 4
  uint32_t DiskNumber;  // 6: disk of the temporary file
};
static_assert(sizeof(EwfExtentListHead) == 10);

struct EwfExtent {
  uint32_t Length;      // 0: sectors
  uint64_t StartSector; // 4: first sector on the temporary file's disk
};
static_assert(sizeof(EwfExtent) == 12);
#pragma pack(pop)

// The driver's entry routine: fills driver's dispatch table, creates the control device and
// its link and starts the worker thread. kStatusInsufficientResources when a table, a buffer
// or the worker cannot be had; everything taken is given back then. registry_path names the
// service key ("\Registry\Machine\System\CurrentControlSet\Services\volguard").
plat::kernel::NtStatus DriverEntry(plat::kernel::DriverObject &driver,
                                   std::string_view registry_path);

} // namespace volguard
