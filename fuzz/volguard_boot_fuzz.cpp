// libFuzzer target for VolGuard's start at boot, which reads what an earlier session left on the
// disk: the marker at the end of sector 49, the temporary file's extent list in sector 50, the
// file's head (configuration record and volume record) at its first extent, the partition
// chain (MBR and two EBRs at sectors the input names), the volume's boot sector and first FAT
// sector, and the file index of an overlay to take over. The input is cut into those regions
// and written onto the one disk of a test machine; the registry asks for the boot start. Then
// VolGuard loads, a read and a write of the volume go through it, and it unloads: every
// request must have ended and every pool block it took must be back.
//
// Input: flags (1 byte), marker tail (8), extent list (40), head (535), MBR table (64), two
// EBRs (2-byte sector and 64-byte table each), volume boot sector head (64), first FAT sector
// (512), the transfer's sector (2), then up to 1024 bytes of the file index.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <span>
#include <unistd.h>
#include <vector>

#include "drivers/volguard/volguard.h"
#include "drivers/volguard/volguard_driver.h"
#include "fuzz/fuzz_machine.h"
#include "platform/bytes.h"
#include "platform/device.h"
#include "platform/kernel_disk.h"
#include "platform/registry.h"

namespace {

using namespace plat::kernel;

constexpr uint32_t kSector = 512;
constexpr uint64_t kDiskSectors = 4096;
constexpr size_t kRecordBytes = volguard::kConfigRecordBytes;
constexpr size_t kHeadBytes = kRecordBytes + 23;
constexpr size_t kIndexBytes = 1024;

// Flags of the input's first byte.
constexpr uint8_t kFixHeadRecord = 0x01; // the head's text and checksum made valid
constexpr uint8_t kShutdownMode = 0x02;  // the registry's record asks for mode 3
constexpr uint8_t kNamedDisk = 0x04;     // the registry's record names the marker's disk id
constexpr uint8_t kWriteFirst = 0x08;    // the write goes before the read

std::filesystem::path g_root;

// The input, read front to back; past its end every byte reads 0.
struct Reader {
  const uint8_t *data;
  size_t size;
  size_t at = 0;
  uint8_t byte() { return at < size ? data[at++] : 0; }
  uint16_t u16() { return uint16_t(byte() | byte() << 8); }
  std::vector<uint8_t> bytes(size_t n) {
    std::vector<uint8_t> out(n);
    for (auto &b : out)
      b = byte();
    return out;
  }
};

void Put(int fd, uint64_t offset, const std::vector<uint8_t> &bytes) {
  if (offset >= kDiskSectors * kSector)
    return;
  const size_t n = std::min<uint64_t>(bytes.size(), kDiskSectors * kSector - offset);
  if (::pwrite(fd, bytes.data(), n, off_t(offset)) != ssize_t(n))
    std::abort();
}

void Check(bool holds) {
  if (!holds)
    __builtin_trap();
}

// ProtectorConfig of type 2, its text and checksum valid, naming disk_id (0: any marked disk).
void Configure(bool shutdown, uint32_t disk_id) {
  std::vector<uint8_t> record(kRecordBytes);
  record[0] = 2;
  record[4] = record[5] = record[6] = record[7] = 0xFF; // no limit of index memory
  std::memcpy(&record[29], volguard::kConfigText.data(), volguard::kConfigText.size());
  record[104] = shutdown ? 1 : 0;
  plat::put_le32(&record[196], disk_id);
  volguard::SetConfigChecksum(std::span<uint8_t, kRecordBytes>(record.data(), kRecordBytes));
  auto params =
      plat::registry::Key::create(plat::registry::Root::LocalMachine,
                                  "SYSTEM\\CurrentControlSet\\Services\\volguard\\Parameters");
  if (!params || !params->set_value("ProtectorConfig", 3, record).ok())
    std::abort();
}

// Writes the input's regions onto the disk; answers the volume's first sector.
uint64_t Lay(Reader &in, uint8_t flags) {
  fuzzmachine::WriteHead(fuzzmachine::Image(g_root, 0), nullptr, 0, 0);
  const int fd = ::open(fuzzmachine::Image(g_root, 0).c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    std::abort();
  const std::vector<uint8_t> marker = in.bytes(8);
  Put(fd, 49 * kSector + 504, marker);
  Configure(flags & kShutdownMode, (flags & kNamedDisk) ? plat::le32(marker.data()) : 0);

  const std::vector<uint8_t> list = in.bytes(40);
  Put(fd, 50 * kSector, list);
  // The head lies at the first extent's start.
  const uint64_t head_at = plat::le64(list.data() + 14) % kDiskSectors;
  std::vector<uint8_t> head = in.bytes(kHeadBytes);
  if (flags & kFixHeadRecord) {
    std::memcpy(&head[29], volguard::kConfigText.data(), volguard::kConfigText.size());
    head[29 + volguard::kConfigText.size()] = 0;
    volguard::SetConfigChecksum(std::span<uint8_t, kRecordBytes>(head.data(), kRecordBytes));
  }
  Put(fd, head_at * kSector, head);

  std::vector<uint8_t> mbr = in.bytes(64);
  mbr.push_back(0x55);
  mbr.push_back(0xAA);
  Put(fd, 446, mbr);
  for (int i = 0; i < 2; ++i) {
    const uint64_t at = in.u16() % kDiskSectors;
    std::vector<uint8_t> table = in.bytes(64);
    table.push_back(0x55);
    table.push_back(0xAA);
    Put(fd, at * kSector + 446, table);
  }

  const uint64_t volume = plat::le64(head.data() + kRecordBytes) % kDiskSectors;
  const std::vector<uint8_t> boot = in.bytes(64);
  const uint64_t reserved = uint16_t(boot[14] | boot[15] << 8);
  const std::vector<uint8_t> fat = in.bytes(kSector);
  Put(fd, volume * kSector, boot);
  Put(fd, (volume + reserved) * kSector, fat);
  const uint64_t transfer = volume + in.u16() % 256;
  // The file index follows the head's 8 sectors and the pre-data copy (the volume's sectors
  // before its first cluster).
  const uint64_t index_at =
      head_at + 8 + plat::le32(head.data() + kRecordBytes + 16) % kDiskSectors;
  const size_t index = std::min(kIndexBytes, in.size - std::min(in.at, in.size));
  Put(fd, index_at * kSector, in.bytes(index));
  ::close(fd);
  return transfer;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_root = fuzzmachine::Make("volguard_boot_fuzz", {kDiskSectors * kSector});
  auto classes =
      plat::registry::Key::create(plat::registry::Root::LocalMachine, plat::device::kDiskClassKey);
  if (!classes || !classes->set_multi_string("UpperFilters", {"volguard"}).ok())
    std::abort();
  // VOLGUARD_BOOT_FUZZ_LOG=1: the driver's log lines on stderr, to see how far an input goes.
  if (const char *log = std::getenv("VOLGUARD_BOOT_FUZZ_LOG"); log && *log == '1') {
    auto service = plat::registry::Key::create(plat::registry::Root::LocalMachine,
                                               "SYSTEM\\CurrentControlSet\\Services\\volguard");
    if (!service || !service->set_dword("DebugPrint", 1).ok())
      std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Reader in{data, size};
  const uint8_t flags = in.byte();
  const uint64_t sector = Lay(in, flags) % kDiskSectors;
  const NtStatus loaded = load_filter("volguard", [](DriverObject &driver) {
    return volguard::DriverEntry(
        driver, "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\volguard");
  });
  if (!succeeded(loaded))
    std::abort();
  // The first request builds the disk's stack: the disk arrives, the start may find it, and
  // the request waits for the start.
  if (auto stack = disk_stack(0)) {
    DeviceObject &top = stack.value()->top();
    std::vector<uint8_t> bytes(4 * kSector, 0xA5), back(4 * kSector);
    const uint64_t offset = std::min(sector, kDiskSectors - 4) * kSector;
    if (flags & kWriteFirst)
      (void)send_write(top, offset, bytes);
    (void)send_read(top, offset, back);
    if (!(flags & kWriteFirst))
      (void)send_write(top, offset, bytes);
  }
  Check(unload_filter("volguard"));
  Check(pool().usage(volguard::kPoolTag).blocks == 0);
  Check(pool().usage(volguard::kUnitTag).blocks == 0);
  Check(pool().usage(kIrpTag).blocks == 0);
  Check(Irp::repeated_completions() == 0);
  return 0;
}
