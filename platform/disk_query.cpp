// ATA and NVMe pages of disks: parsers, SAT pass-through and NVMe admin requests, udev look-ups.
#include "platform/disk_query.h"

#include <algorithm>
#include <cerrno>
#include <linux/nvme_ioctl.h>
#include <memory>
#include <scsi/sg.h>
#include <sys/ioctl.h>

#include <libudev.h>

#include "platform/bytes.h"

namespace plat::disk_query {

namespace {

// Adds in uint8_t, so the sum wraps modulo 256, which is what both ATA checksum rules need. If the
// other 511 bytes add up to 507, the running sum is 251, and a checksum byte of 5 brings it to
// 512, which wraps to 0.
uint8_t byte_sum(std::span<const uint8_t> page) {
  uint8_t sum = 0;
  for (uint8_t b : page)
    sum = static_cast<uint8_t>(sum + b);
  return sum;
}

// Shared last step of the string parsers. Trailing spaces, tabs and NULs go first, then leading
// spaces only; a string of nothing but padding becomes empty.
std::string trimmed(std::string s) {
  // The explicit count of 3 keeps the NUL in the set; without it the literal would end at that NUL
  // and NUL padding would stay in the result.
  const size_t end = s.find_last_not_of(" \t\0", std::string::npos, 3);
  s.resize(end == std::string::npos ? 0 : end + 1);
  const size_t begin = s.find_first_not_of(' ');
  return begin == std::string::npos ? std::string() : s.substr(begin);
}

// Does no bounds check: offset + length must lie inside the page, which parse_nvme_identify makes
// sure of by testing the page size first.
std::string ascii_field(std::span<const uint8_t> page, size_t offset, size_t length) {
  return trimmed(std::string(reinterpret_cast<const char *>(page.data() + offset), length));
}

// A 128-bit little-endian counter, saturated to 64 bits.
uint64_t counter128(std::span<const uint8_t> page, size_t offset) {
  // The upper eight bytes count units of 2^64, so any non-zero value there means the counter
  // cannot fit, and the largest uint64_t stands in for it.
  if (le64(page.data() + offset + 8) != 0)
    return UINT64_MAX;
  return le64(page.data() + offset);
}

Error wrong_size(const char *what, size_t size) {
  return fail(kInvalidData, std::string(what) + ": " + std::to_string(size) + " bytes");
}

// The sense key of fixed (0x70/0x71) or descriptor (0x72/0x73) sense data; -1 without one.
int sense_key(const std::vector<uint8_t> &sense) {
  // Three bytes are enough for both layouts: the key is in byte 2 of fixed data and in byte 1 of
  // descriptor data.
  if (sense.size() < 3)
    return -1;
  // Bit 7 is not part of the response code: 0xF0 is fixed format 0x70 with that bit set.
  const uint8_t code = sense[0] & 0x7F;
  if (code == 0x70 || code == 0x71)
    return sense[2] & 0x0F;
  if (code == 0x72 || code == 0x73)
    return sense[1] & 0x0F;
  return -1;
}

// An ioctl the device or its driver does not take, or refuses to this user.
Error refused(const char *what) {
  // Must run directly after the failed ioctl. The value is kept and put back before fail_errno,
  // which reads errno again; EIO, for one, takes that way and becomes kIoDevice.
  const int err = errno;
  switch (err) {
  case EINVAL:
  case ENOTTY:
  case EOPNOTSUPP:
  case ENOSYS:
  case EACCES:
  case EPERM:
  case ENXIO:
  case ENODEV:
    return fail(kNotSupported, std::string(what) + ": not taken by this disk");
  default:
    errno = err;
    return fail_errno(what);
  }
}

// Sends one data-in ATA command and returns its 512-byte page. Failure is looked for in three
// stages: the ioctl itself, the SCSI answer through judge_pass_through, and a page that is still
// all zeros. Page checksums are left to the parsers.
Result<std::vector<uint8_t>> ata_command(int fd, uint8_t command, uint8_t features, uint8_t lba_mid,
                                         uint8_t lba_high, const char *what) {
  std::array<uint8_t, 16> cdb = ata_pass_through_16(command, features, lba_mid, lba_high);
  std::vector<uint8_t> data(kAtaPageSize, 0);
  std::array<uint8_t, 64> sense{};
  // The header only points at cdb, data and sense, so all three have to live until the ioctl
  // returns.
  sg_io_hdr_t io{};
  io.interface_id = 'S';
  io.dxfer_direction = SG_DXFER_FROM_DEV;
  io.cmd_len = static_cast<unsigned char>(cdb.size());
  io.cmdp = cdb.data();
  io.mx_sb_len = static_cast<unsigned char>(sense.size());
  io.sbp = sense.data();
  io.dxfer_len = static_cast<unsigned int>(data.size());
  io.dxferp = data.data();
  io.timeout = 10000; // milliseconds
  // A zero return means only that the request was carried through; a command the disk rejected
  // also returns zero and shows in the status fields read below.
  if (::ioctl(fd, SG_IO, &io) != 0)
    return refused(what);
  ScsiAnswer answer;
  answer.status = io.status;
  answer.host_status = io.host_status;
  answer.driver_status = io.driver_status;
  // Only the bytes the driver reports as written are copied, capped at the 64-byte buffer, so
  // sense_key does not take zero filling for sense data.
  answer.sense.assign(sense.begin(), sense.begin() + std::min<size_t>(io.sb_len_wr, sense.size()));
  answer.residual = io.resid;
  const uint32_t code = judge_pass_through(answer);
  if (code == kNotSupported)
    return fail(kNotSupported, std::string(what) + ": refused by the disk");
  if (code != kSuccess)
    return fail(code, what);
  // A translation that completes without moving data leaves the buffer untouched.
  if (std::all_of(data.begin(), data.end(), [](uint8_t b) { return b == 0; }))
    return fail(kNotSupported, std::string(what) + ": the disk gave no data");
  return data;
}

// Runs one admin command that reads `length` bytes from the controller. The ioctl has three
// outcomes: negative is an errno failure, positive a status from the controller, zero success with
// the buffer filled.
Result<std::vector<uint8_t>> nvme_admin(int fd, uint8_t opcode, uint32_t nsid, uint32_t cdw10,
                                        size_t length, const char *what) {
  std::vector<uint8_t> data(length, 0);
  nvme_admin_cmd cmd{};
  cmd.opcode = opcode;
  cmd.nsid = nsid;
  cmd.addr = reinterpret_cast<uintptr_t>(data.data());
  cmd.data_len = static_cast<uint32_t>(data.size());
  cmd.cdw10 = cdw10;
  cmd.timeout_ms = 10000;
  const int rc = ::ioctl(fd, NVME_IOCTL_ADMIN_CMD, &cmd);
  if (rc < 0)
    return refused(what);
  if (rc > 0) // an NVMe status: the controller refused the command
    return fail(kNotSupported, std::string(what) + ": refused by the controller");
  return data;
}

} // namespace

// Byte 510 is the low byte of word 255 and byte 511 the high one. A page of another size also
// counts as Absent, so callers that care about the size test it themselves, as parse_ata_identify
// does.
Checksum ata_identify_checksum(std::span<const uint8_t> page) {
  if (page.size() != kAtaPageSize || page[510] != 0xA5)
    return Checksum::Absent;
  return byte_sum(page) == 0 ? Checksum::Valid : Checksum::Invalid;
}

bool smart_page_checksum_ok(std::span<const uint8_t> page) {
  return page.size() == kAtaPageSize && byte_sum(page) == 0;
}

// Each word holds its second character first: the bytes 'T','S' give "ST". Trimming waits until
// all words are swapped, since dropping a byte earlier would shift the pairs.
std::string ata_string(std::span<const uint8_t> page, size_t first, size_t words) {
  std::string s;
  // The second condition ends the loop at the last whole word of the page, so a range running past
  // the end gives a shorter string instead of an outside read.
  for (size_t w = first; w < first + words && 2 * w + 1 < page.size(); ++w) {
    s += static_cast<char>(page[2 * w + 1]);
    s += static_cast<char>(page[2 * w]);
  }
  return trimmed(std::move(s));
}

// Only a checksum that is present and wrong rejects the page; Absent is accepted, because the
// signature byte is what says that a checksum exists.
Result<AtaIdentity> parse_ata_identify(std::span<const uint8_t> page) {
  if (page.size() != kAtaPageSize)
    return wrong_size("ATA IDENTIFY", page.size());
  if (ata_identify_checksum(page) == Checksum::Invalid)
    return fail(kCrc, "ATA IDENTIFY: checksum");
  AtaIdentity id;
  id.serial = ata_string(page, 10, 10);
  id.firmware = ata_string(page, 23, 4);
  id.model = ata_string(page, 27, 20);
  const uint16_t w82 = le16(page.data() + 2 * 82), w85 = le16(page.data() + 2 * 85);
  // 0x0000 and 0xFFFF mean the word is not implemented.
  id.smart_supported = w82 != 0xFFFF && (w82 & 1);
  id.smart_enabled = id.smart_supported && w85 != 0xFFFF && (w85 & 1);
  return id;
}

// Both pages are fully checked before any entry is read, so the result is either complete or an
// error. Unused slots are skipped, and the output can be shorter than kSmartEntries.
Result<std::vector<SmartAttribute>> parse_smart_attributes(std::span<const uint8_t> data,
                                                           std::span<const uint8_t> thresholds) {
  if (data.size() != kAtaPageSize)
    return wrong_size("SMART data", data.size());
  if (thresholds.size() != kAtaPageSize)
    return wrong_size("SMART thresholds", thresholds.size());
  if (!smart_page_checksum_ok(data))
    return fail(kCrc, "SMART data: checksum");
  if (!smart_page_checksum_ok(thresholds))
    return fail(kCrc, "SMART thresholds: checksum");
  std::vector<SmartAttribute> out;
  for (int i = 0; i < kSmartEntries; ++i) {
    // Entry 0 starts at byte 2 and entry 29 at 2 + 12 * 29 = 350, ending at 361, well inside the
    // page.
    const uint8_t *e = data.data() + 2 + 12 * i;
    if (e[0] == 0)
      continue;
    SmartAttribute a;
    a.id = e[0];
    a.flags = le16(e + 1);
    a.current = e[3];
    a.worst = e[4];
    a.raw = le_n(e + 5, 6);
    // The tables are matched by id because nothing here relies on them sharing an order. The first
    // match wins; without one the threshold stays 0, and failing() is then false.
    for (int t = 0; t < kSmartEntries; ++t) {
      const uint8_t *th = thresholds.data() + 2 + 12 * t;
      if (th[0] == a.id) {
        a.threshold = th[1];
        break;
      }
    }
    out.push_back(a);
  }
  return out;
}

// The size test is the only validation, and it is what keeps the fixed offsets below inside the
// page.
Result<NvmeController> parse_nvme_identify(std::span<const uint8_t> page) {
  if (page.size() != kNvmeIdentifySize)
    return wrong_size("NVMe identify", page.size());
  NvmeController c;
  c.vendor_id = le16(page.data());
  c.serial = ascii_field(page, 4, 20);
  c.model = ascii_field(page, 24, 40);
  c.firmware = ascii_field(page, 64, 8);
  return c;
}

Result<NvmeHealth> parse_nvme_health(std::span<const uint8_t> page) {
  if (page.size() != kNvmeHealthSize)
    return wrong_size("NVMe health log", page.size());
  NvmeHealth h;
  h.critical_warning = page[0];
  // Stays in kelvin: bytes 0x37 0x01 read as 0x0137, which is 311 K or about 38 degrees Celsius.
  h.temperature_kelvin = le16(page.data() + 1);
  h.available_spare = page[3];
  h.spare_threshold = page[4];
  h.percentage_used = page[5];
  h.data_units_read = counter128(page, 32);
  h.data_units_written = counter128(page, 48);
  h.host_reads = counter128(page, 64);
  h.host_writes = counter128(page, 80);
  h.busy_minutes = counter128(page, 96);
  h.power_cycles = counter128(page, 112);
  h.power_on_hours = counter128(page, 128);
  h.unsafe_shutdowns = counter128(page, 144);
  h.media_errors = counter128(page, 160);
  h.error_log_entries = counter128(page, 176);
  return h;
}

std::array<uint8_t, 16> ata_pass_through_16(uint8_t command, uint8_t features, uint8_t lba_mid,
                                            uint8_t lba_high) {
  // Bytes not set below stay zero, among them the upper halves of the registers, which only 48-bit
  // commands use.
  std::array<uint8_t, 16> cdb{};
  cdb[0] = 0x85;      // ATA PASS-THROUGH (16)
  cdb[1] = 4 << 1;    // protocol 4: PIO data-in; no 48-bit extension
  cdb[2] = 0x0E;      // T_DIR from the device, BYT_BLOK, T_LENGTH in the sector count
  cdb[4] = features;  // features 7:0
  cdb[6] = 1;         // sector count: one 512-byte page
  cdb[10] = lba_mid;  // LBA 15:8
  cdb[12] = lba_high; // LBA 23:16
  cdb[13] = 0xA0;     // device: the obsolete bits the older translations expect
  cdb[14] = command;
  return cdb;
}

// The tests run from the outside in: transport, driver, missing data, then SCSI status. A command
// that moved nothing therefore ends at the residual test, before its sense data is looked at.
uint32_t judge_pass_through(const ScsiAnswer &answer) {
  constexpr uint16_t kDriverSense = 0x08; // sense data is present
  if (answer.host_status != 0)
    return kNotSupported; // the command never reached a device that answers
  // The sense flag is masked out because it goes with an ordinary CHECK CONDITION, which the
  // switch below judges by its key.
  if ((answer.driver_status & ~kDriverSense) != 0)
    return kIoDevice;
  if (answer.residual != 0)
    return kNotSupported;
  if (answer.status == 0)
    return kSuccess;
  if (answer.status != 2) // anything but CHECK CONDITION: busy, reservation conflict, ...
    return kIoDevice;
  // CHECK CONDITION is not always a failure: sense bytes 0x72 0x01 give key 1, and the data is
  // used. Missing or unknown sense data gives -1 and lands in the default.
  switch (sense_key(answer.sense)) {
  case 0x0: // no sense
  case 0x1: // recovered error: "ATA pass-through information available"
    return kSuccess;
  case 0x5: // illegal request: no such translation
  case 0xB: // aborted command: the drive refused the ATA command
    return kNotSupported;
  default:
    return kIoDevice;
  }
}

Result<std::vector<uint8_t>> host_ata_identify(int fd) {
  return ata_command(fd, kAtaIdentifyDevice, 0, 0, 0, "ATA IDENTIFY");
}

// The label is chosen only for error texts; a feature other than kSmartReadThresholds is named as
// READ DATA there.
Result<std::vector<uint8_t>> host_smart_page(int fd, uint8_t feature) {
  return ata_command(fd, kAtaSmart, feature, kSmartLbaMid, kSmartLbaHigh,
                     feature == kSmartReadThresholds ? "SMART READ THRESHOLDS" : "SMART READ DATA");
}

Result<std::vector<uint8_t>> host_nvme_identify(int fd) {
  // CNS 1: the controller's data structure.
  return nvme_admin(fd, kNvmeIdentify, 0, 1, kNvmeIdentifySize, "NVMe identify");
}

Result<std::vector<uint8_t>> host_nvme_health(int fd) {
  // The controller-wide log (all namespaces); NUMDL is the number of dwords less one.
  constexpr uint32_t kDwords = kNvmeHealthSize / 4;
  // With 512 bytes kDwords is 128, so cdw10 is (127 << 16) | 2 = 0x007F0002: length in the upper
  // half, page id in the low byte.
  return nvme_admin(fd, kNvmeGetLogPage, 0xFFFFFFFFu, ((kDwords - 1) << 16) | kNvmeHealthLog,
                    kNvmeHealthSize, "NVMe health log");
}

std::string udev_decode(std::string_view encoded) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9')
      return c - '0';
    if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
      return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < encoded.size(); ++i) {
    // An escape needs three more characters after the backslash, a lower-case x and two hex
    // digits. Otherwise the backslash is copied alone and the scan goes on with the next
    // character.
    if (encoded[i] == '\\' && i + 3 < encoded.size() && encoded[i + 1] == 'x' &&
        hex(encoded[i + 2]) >= 0 && hex(encoded[i + 3]) >= 0) {
      out += static_cast<char>(hex(encoded[i + 2]) * 16 + hex(encoded[i + 3]));
      // Together with the loop's own step this passes all four characters of the escape, so
      // "a\x20b" becomes "a b".
      i += 3;
    } else {
      out += encoded[i];
    }
  }
  return trimmed(std::move(out));
}

std::string udev_property(const std::string &block_name, const char *property) {
  std::unique_ptr<udev, decltype(&udev_unref)> ctx(udev_new(), udev_unref);
  if (!ctx)
    return {};
  // Declared after ctx and so released before it.
  std::unique_ptr<udev_device, decltype(&udev_device_unref)> dev(
      udev_device_new_from_subsystem_sysname(ctx.get(), "block", block_name.c_str()),
      udev_device_unref);
  if (!dev)
    return {};
  // The text belongs to the device object, so it is copied into a string before dev is released on
  // return.
  const char *value = udev_device_get_property_value(dev.get(), property);
  return value ? std::string(value) : std::string();
}

} // namespace plat::disk_query
