// ATA and NVMe queries of disks: what IDENTIFY, S.M.A.R.T. and the NVMe health log say, and how
// the host's own disks are asked.
//
// The parsers read the raw pages, whoever produced them: a test machine's machine.json or a
// real disk. A page of the wrong size is kInvalidData; an ATA page whose checksum byte is
// present and wrong is kCrc.
//   ATA IDENTIFY DEVICE (512 bytes): strings are byte-swapped words (serial words 10-19,
//     firmware 23-26, model 27-46); word 82 bit 0 S.M.A.R.T. supported, word 85 bit 0 enabled;
//     word 255 holds 0xA5 in its low byte and, in its high byte, the value that makes the sum
//     of all 512 bytes 0 (modulo 256).
//   SMART READ DATA / READ THRESHOLDS (512 bytes each): 30 entries of 12 bytes from offset 2
//     (attribute: id, flags u16, current, worst, raw 6 bytes; threshold: id, threshold);
//     byte 511 makes the sum of the page 0. An entry with id 0 is unused.
//   NVMe identify controller (4096 bytes): PCI vendor id at 0, serial 4-23, model 24-63,
//     firmware 64-71 (ASCII, blank-padded).
//   NVMe SMART / health information log, page 0x02 (512 bytes): critical warning at 0,
//     composite temperature (kelvin) 1-2, available spare 3, spare threshold 4, percentage used
//     5, then 16-byte counters: data units read 32, written 48, host reads 64, host writes 80,
//     controller busy time 96, power cycles 112, power-on hours 128, unsafe shutdowns 144,
//     media errors 160, error log entries 176 (held here saturated to 64 bits).
//
// Host queries (a disk of the host machine, opened by plat::storage): ATA commands go through
// SG_IO as SCSI/ATA Translation ATA PASS-THROUGH (16) commands, NVMe commands as admin
// commands of the NVMe driver. A disk that does not take them (a virtual disk, a bridge
// without translation, a driver that refuses SG_IO to an unprivileged user) answers
// kNotSupported: it has no S.M.A.R.T. here, which is no fault.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace plat::disk_query {

inline constexpr size_t kAtaPageSize = 512;
inline constexpr size_t kNvmeIdentifySize = 4096;
inline constexpr size_t kNvmeHealthSize = 512;
inline constexpr int kSmartEntries = 30;

// ATA command and S.M.A.R.T. feature bytes.
inline constexpr uint8_t kAtaIdentifyDevice = 0xEC;
inline constexpr uint8_t kAtaSmart = 0xB0;
inline constexpr uint8_t kSmartReadData = 0xD0;
inline constexpr uint8_t kSmartReadThresholds = 0xD1;
// The LBA mid and high registers every S.M.A.R.T. command carries.
inline constexpr uint8_t kSmartLbaMid = 0x4F;
inline constexpr uint8_t kSmartLbaHigh = 0xC2;

// NVMe admin opcodes and the health log's page id.
inline constexpr uint8_t kNvmeGetLogPage = 0x02;
inline constexpr uint8_t kNvmeIdentify = 0x06;
inline constexpr uint8_t kNvmeHealthLog = 0x02;

enum class Checksum { Absent, Valid, Invalid };

// The IDENTIFY page's checksum state (word 255); Absent when its signature byte is not 0xA5.
Checksum ata_identify_checksum(std::span<const uint8_t> page);
// Whether byte 511 of a S.M.A.R.T. page makes its sum 0.
bool smart_page_checksum_ok(std::span<const uint8_t> page);

// `words` ATA string words from word `first`: each word's two bytes swapped, blanks trimmed.
std::string ata_string(std::span<const uint8_t> page, size_t first, size_t words);

struct AtaIdentity {
  std::string model, serial, firmware;
  bool smart_supported = false;
  bool smart_enabled = false;
};
Result<AtaIdentity> parse_ata_identify(std::span<const uint8_t> page);

struct SmartAttribute {
  uint8_t id = 0;
  uint16_t flags = 0; // bit 0: pre-failure (else advisory)
  uint8_t current = 0, worst = 0;
  uint64_t raw = 0;      // the 48-bit raw value
  uint8_t threshold = 0; // 0 when the thresholds page has none for this id
  // A pre-failure attribute at or below its non-zero threshold: the drive predicts a failure.
  bool failing() const { return (flags & 1) && threshold != 0 && current <= threshold; }
};
// The used entries of the data page in order, each with its threshold from the thresholds
// page (matched by id). kCrc when either page's checksum is wrong.
Result<std::vector<SmartAttribute>> parse_smart_attributes(std::span<const uint8_t> data,
                                                           std::span<const uint8_t> thresholds);

struct NvmeController {
  uint16_t vendor_id = 0;
  std::string serial, model, firmware;
};
Result<NvmeController> parse_nvme_identify(std::span<const uint8_t> page);

struct NvmeHealth {
  uint8_t critical_warning = 0;
  uint16_t temperature_kelvin = 0;
  uint8_t available_spare = 0, spare_threshold = 0, percentage_used = 0;
  uint64_t data_units_read = 0, data_units_written = 0;
  uint64_t host_reads = 0, host_writes = 0, busy_minutes = 0;
  uint64_t power_cycles = 0, power_on_hours = 0, unsafe_shutdowns = 0;
  uint64_t media_errors = 0, error_log_entries = 0;
};
Result<NvmeHealth> parse_nvme_health(std::span<const uint8_t> page);

// The SAT ATA PASS-THROUGH (16) command block of a one-sector PIO data-in ATA command.
std::array<uint8_t, 16> ata_pass_through_16(uint8_t command, uint8_t features, uint8_t lba_mid,
                                            uint8_t lba_high);

// What the SCSI layer answered an ATA PASS-THROUGH command: whether the data may be used.
struct ScsiAnswer {
  uint8_t status = 0; // SCSI status (0 good, 2 check condition)
  uint16_t host_status = 0, driver_status = 0;
  std::vector<uint8_t> sense; // sense data, when any
  int residual = 0;           // bytes of the transfer that did not arrive
};
// kSuccess when the command completed with its data; kNotSupported when the device or its
// translation refused it (illegal request, aborted command, missing data); kIoDevice for
// other failures.
uint32_t judge_pass_through(const ScsiAnswer &answer);

// Host requests on an open block device (plat::storage::Disk::fd()).
Result<std::vector<uint8_t>> host_ata_identify(int fd);
Result<std::vector<uint8_t>> host_smart_page(int fd, uint8_t feature);
Result<std::vector<uint8_t>> host_nvme_identify(int fd);
Result<std::vector<uint8_t>> host_nvme_health(int fd);

// Properties udev keeps for a block device by its kernel name ("sda"): ID_SERIAL_SHORT,
// ID_MODEL_ENC, ID_REVISION, ...; empty when udev does not know the device or the property.
std::string udev_property(const std::string &block_name, const char *property);

// The text of an udev "_ENC" property, whose unsafe bytes (blanks among them) are written
// "\xNN": decoded, blanks trimmed. A malformed escape is kept as it stands.
std::string udev_decode(std::string_view encoded);

} // namespace plat::disk_query
