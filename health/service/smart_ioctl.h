// Device-control codes and record layouts of the S.M.A.R.T. and drive queries that the viewer
// sends through the broker, as the Windows disk drivers define them.
#pragma once

#include <cstdint>

inline constexpr uint32_t kSmartSendDriveCommand = 0x7C084;
inline constexpr uint32_t kSmartRcvDriveData = 0x7C088;
inline constexpr uint32_t kIoctlScsiMiniport = 0x4D008;
inline constexpr uint32_t kIoctlStorageQueryProperty = 0x2D1400;
inline constexpr uint32_t kIoctlDiskGetDriveGeometry = 0x70000;
inline constexpr uint32_t kIoctlDiskGetDriveGeometryEx = 0x700A0;

// SRB_IO_CONTROL control codes of the SCSI miniport's S.M.A.R.T. requests.
inline constexpr uint32_t kMiniportIdentify = 0x1B0501;
inline constexpr uint32_t kMiniportReadSmartAttribs = 0x1B0502;
inline constexpr uint32_t kMiniportReadSmartThresholds = 0x1B0503;
inline constexpr uint32_t kMiniportEnableSmart = 0x1B0504;

// ATA command bytes.
inline constexpr uint8_t kAtaSmart = 0xB0;
inline constexpr uint8_t kAtaIdentify = 0xEC;
inline constexpr uint8_t kSmartReadData = 0xD0;
inline constexpr uint8_t kSmartReadThresholds = 0xD1;
inline constexpr uint8_t kSmartEnable = 0xD8;
inline constexpr uint8_t kSmartCylinderLow = 0x4F;
inline constexpr uint8_t kSmartCylinderHigh = 0xC2;

inline constexpr uint32_t kSmartPageSize = 512;

// SENDCMDINPARAMS: u32 buffer size, then the eight IDE registers, drive number, reserved bytes
// and a one-byte buffer (33 bytes; requests send 32 of them when the buffer is empty).
namespace sendcmd_in {
inline constexpr uint32_t kBufferSize = 0;
inline constexpr uint32_t kFeatures = 4;
inline constexpr uint32_t kSectorCount = 5;
inline constexpr uint32_t kSectorNumber = 6;
inline constexpr uint32_t kCylinderLow = 7;
inline constexpr uint32_t kCylinderHigh = 8;
inline constexpr uint32_t kDriveHead = 9;
inline constexpr uint32_t kCommand = 10;
inline constexpr uint32_t kDriveNumber = 12;
inline constexpr uint32_t kSize = 33;
inline constexpr uint32_t kRegistersSize = 32; // without the buffer byte
} // namespace sendcmd_in

// SENDCMDOUTPARAMS: u32 buffer size, 12 bytes of driver status, then the data.
namespace sendcmd_out {
inline constexpr uint32_t kBufferSize = 0;
inline constexpr uint32_t kDriverError = 4;
inline constexpr uint32_t kIdeError = 5;
inline constexpr uint32_t kData = 16;
inline constexpr uint32_t kReadSize = kData + kSmartPageSize; // 528
} // namespace sendcmd_out

// SRB_IO_CONTROL, the 28-byte head of a miniport request and answer.
namespace srb_io {
inline constexpr uint32_t kHeaderLength = 0;
inline constexpr uint32_t kSignature = 4; // 8 bytes "SCSIDISK"
inline constexpr uint32_t kTimeout = 12;
inline constexpr uint32_t kControlCode = 16;
inline constexpr uint32_t kReturnCode = 20;
inline constexpr uint32_t kLength = 24;
inline constexpr uint32_t kSize = 28;
inline constexpr const char kSignatureText[] = "SCSIDISK";
// The data of a miniport read: after the head and the head of SENDCMDOUTPARAMS.
inline constexpr uint32_t kReadData = kSize + sendcmd_out::kData; // 44
} // namespace srb_io

// STORAGE_PROPERTY_QUERY and STORAGE_DEVICE_DESCRIPTOR.
namespace storage_query {
inline constexpr uint32_t kPropertyId = 0;
inline constexpr uint32_t kQueryType = 4;
inline constexpr uint32_t kQuerySize = 12;
inline constexpr uint32_t kStorageDeviceProperty = 0;
inline constexpr uint32_t kPropertyStandardQuery = 0;
inline constexpr uint32_t kPropertyExistsQuery = 1;
// Descriptor fields.
inline constexpr uint32_t kVersion = 0;
inline constexpr uint32_t kSize = 4;
inline constexpr uint32_t kDeviceType = 8;
inline constexpr uint32_t kRemovableMedia = 10;
inline constexpr uint32_t kVendorIdOffset = 12;
inline constexpr uint32_t kProductIdOffset = 16;
inline constexpr uint32_t kProductRevisionOffset = 20;
inline constexpr uint32_t kSerialNumberOffset = 24;
inline constexpr uint32_t kBusType = 28;
inline constexpr uint32_t kRawPropertiesLength = 32;
inline constexpr uint32_t kDescriptorSize = 40; // up to the first raw property byte, padded
} // namespace storage_query

// DISK_GEOMETRY (24 bytes) and DISK_GEOMETRY_EX (the geometry, then the disk size).
namespace disk_geometry {
inline constexpr uint32_t kCylinders = 0; // i64
inline constexpr uint32_t kMediaType = 8;
inline constexpr uint32_t kTracksPerCylinder = 12;
inline constexpr uint32_t kSectorsPerTrack = 16;
inline constexpr uint32_t kBytesPerSector = 20;
inline constexpr uint32_t kSize = 24;
inline constexpr uint32_t kDiskSize = 24; // i64, in the EX form
inline constexpr uint32_t kExSize = 32;
inline constexpr uint32_t kRemovableMedia = 11;
} // namespace disk_geometry
