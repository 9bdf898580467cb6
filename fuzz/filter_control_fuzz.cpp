// libFuzzer target for the device-control interfaces of the two disk filters, VolGuard and
// ShadowBlk, both loaded above every disk of a test machine of the device-stack model. The input
// is a list of requests; each names its target (one of three disks' stacks or a filter's control
// device), the sender (kernel or user mode, administrator or not, the handle's access), the code
// (one of the filters' own or any other), the input and output lengths and the input bytes, and
// may put a read or a write of the disk before it, so that a protection or a snapshot the
// requests switch on has traffic to serve. After every input both filters are unloaded: every
// request must have ended, and every pool block the drivers took must be back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "drivers/shadowblk/shadowblk.h"
#include "drivers/volguard/volguard.h"
#include "fuzz/fuzz_machine.h"
#include "platform/device.h"
#include "platform/kernel_disk.h"
#include "platform/registry.h"

namespace {

using namespace plat::kernel;

constexpr uint64_t kDiskBytes = 8ull << 20;
constexpr int kDisks = 3;
constexpr size_t kMaxRequests = 24;
constexpr uint32_t kMaxLength = 8192;

constexpr uint32_t kCodes[] = {
    volguard::IOCTL_MULTDRIVER_ENABLE_EWF_YXEN,
    volguard::IOCTL_MULTDRIVER_ENABLE_EWF_YXEN_NEW,
    volguard::IOCTL_ENABLE_EWF,
    volguard::IOCTL_ENABLE_EWF_OWNED,
    volguard::IOCTL_ENABLE_EWF_NEW,
    volguard::IOCTL_ENABLE_EWF_NEW_OWNED,
    volguard::IOCTL_FLUSH_EWF_OWNED,
    volguard::IOCTL_FLUSH_EWF,
    volguard::IOCTL_MULTDRIVER_FLUSH_EWF_YXEN,
    volguard::IOCTL_GET_EWF_USAGE,
    volguard::IOCTL_EWF_INFO,
    volguard::IOCTL_GET_EWF_STATE,
    volguard::IOCTL_SET_FLUSH_PERCENT_YXEN,
    volguard::IOCTL_FLUSH_DISK_CACHE,
    volguard::IOCTL_CHANGE_CONFIG,
    volguard::IOCTL_CHANGE_LASTUSER_CONFIG,
    volguard::IOCTL_GET_MULTDRIVER_BITMAP,
    volguard::IOCTL_GET_BITMAP,
    volguard::IOCTL_GET_PAGEFILENAME,
    volguard::IOCTL_READ_EWF,
    volguard::IOCTL_PROTECT_MBR,
    volguard::IOCTL_MULTDRIVER_PROTECT_MBR,
    volguard::IOCTL_SET_MULTDRIVER_EWFFILE_DISK,
    volguard::IOCTL_SET_EWFFILE_DISK,
    volguard::IOCTL_GET_EWF_ERROR,
    volguard::IOCTL_GET_UNMANAGED_MEMORY_SIZE,
    volguard::IOCTL_ZELK_RAMDISK_GET_CHIPSET_ID,
    volguard::IOCTL_SET_VOLUME_LENGTH,
    volguard::IOCTL_PROTECT_EXPARTTABLE,
    volguard::IOCTL_MULTDRIVER_PROTECT_EXPARTTABLE,
    volguard::IOCTL_STOP_SHUTDOWN_PROTECT,
    volguard::IOCTL_CLEAR_OVERLAY_RECORD_FLAG,
    volguard::IOCTL_ALLOW_INTERNAL_IO,
    volguard::IOCTL_MULTDRIVER_ALLOW_INTERNAL_IO,
    volguard::IOCTL_ALLOW_INTERNAL_IO_PROTECTED,
    volguard::IOCTL_EWF_NOP,
    volguard::IOCTL_GET_INTERNAL_IO_DONE,
    volguard::IOCTL_GET_UPDATE_HOLD,
    volguard::IOCTL_SET_UPDATE_HOLD,
    volguard::IOCTL_GET_WINUPDATE_STATE,
    volguard::IOCTL_SET_WINUPDATE_STATE,
    volguard::IOCTL_GET_USER_VALUE,
    volguard::IOCTL_SET_USER_VALUE,
    volguard::IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES,
    volguard::IOCTL_DISK_READ,
    volguard::IOCTL_DISK_WRITE,
    shadowblk::IOCTL_START_VSS_SRV,
    shadowblk::IOCTL_STOP_VSS_SRV,
    shadowblk::IOCTL_READ_VSS_SECTORS,
    shadowblk::IOCTL_SET_VSS_VOLUME,
    shadowblk::IOCTL_GET_VSS_ACTIVE,
    shadowblk::IOCTL_GET_VSS_TEMP_USE,
    shadowblk::IOCTL_IS_VSS_PROTECTED,
    shadowblk::IOCTL_SCSI_PASS_THROUGH,
    shadowblk::IOCTL_SCSI_PASS_THROUGH_DIRECT,
    shadowblk::IOCTL_ATA_PASS_THROUGH,
    shadowblk::IOCTL_ATA_PASS_THROUGH_DIRECT,
};
constexpr size_t kCodeCount = sizeof(kCodes) / sizeof(kCodes[0]);

std::filesystem::path g_root;

// The input, read front to back; past its end every byte reads 0.
struct Reader {
  const uint8_t *data;
  size_t size;
  size_t at = 0;
  bool done() const { return at >= size; }
  uint8_t byte() { return at < size ? data[at++] : 0; }
  uint16_t u16() { return uint16_t(byte() | byte() << 8); }
  uint32_t u32() { return uint32_t(u16()) | uint32_t(u16()) << 16; }
  void bytes(uint8_t *to, size_t n) {
    for (size_t i = 0; i < n; ++i)
      to[i] = byte();
  }
};

NtStatus LoadFilters() {
  NtStatus vg = load_filter("volguard", [](DriverObject &driver) {
    return volguard::DriverEntry(
        driver, "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\volguard");
  });
  NtStatus sb = load_filter("shadowblk", [](DriverObject &driver) {
    return shadowblk::DriverEntry(
        driver, "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\shadowblk");
  });
  return succeeded(vg) ? sb : vg;
}

void Check(bool holds) {
  if (!holds)
    __builtin_trap();
}

void OneRequest(Reader &in) {
  const uint8_t target = in.byte();
  const uint8_t sender = in.byte();
  const uint8_t pick = in.byte();
  const uint32_t code = pick < kCodeCount ? kCodes[pick] : in.u32();
  const uint32_t in_length = in.u16() % (kMaxLength + 1);
  const uint32_t out_length = in.u16() % (kMaxLength + 1);
  std::vector<uint8_t> input(in_length), output(out_length);
  in.bytes(input.data(), input.size());

  const bool internal = (sender & 0x01) != 0;
  Mode mode = (sender & 0x02) ? Mode::Kernel : Mode::User;
  const bool administrator = (sender & 0x04) != 0;
  const uint32_t access = sender >> 3 & kAccessAll;
  const int disk = target % 4;

  DeviceObject *device = nullptr;
  std::shared_ptr<DiskStack> stack;
  if (disk < kDisks) {
    auto made = disk_stack(disk);
    if (!made)
      return;
    stack = made.value();
    device = &stack->top();
    // A transfer through the filters first: a write or a read of up to 64 sectors.
    if (target & 0x30) {
      const uint64_t sector = in.u16() % (kDiskBytes / 512);
      const uint32_t count = 1 + in.byte() % 64;
      std::vector<uint8_t> data(size_t(count) * 512, uint8_t(sector));
      if (target & 0x10)
        (void)send_write(*device, sector * 512, data);
      else
        (void)send_read(*device, sector * 512, data);
    }
  } else {
    device =
        find_device((target & 0x40) ? volguard::kControlDeviceName : shadowblk::kControlDeviceName);
    if (!device)
      return;
    // Internal requests of a control device come from drivers, whose buffers they name by
    // address; only user-mode senders, which are refused, may name one at random.
    if (internal)
      mode = Mode::User;
  }
  CallerScope scope(administrator);
  IoStatus status = send_control(*device, code, input, output, mode, internal,
                                 mode == Mode::Kernel ? kAccessAll : access);
  Check(status.information <= output.size());
  Check(succeeded(status.status) || status.information == 0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_root = fuzzmachine::Make("filter_control_fuzz", {kDiskBytes, kDiskBytes, kDiskBytes});
  auto classes =
      plat::registry::Key::create(plat::registry::Root::LocalMachine, plat::device::kDiskClassKey);
  if (!classes || !classes->set_multi_string("UpperFilters", {"volguard", "shadowblk"}).ok())
    std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  for (int disk = 0; disk < kDisks; ++disk)
    fuzzmachine::WriteHead(fuzzmachine::Image(g_root, disk), nullptr, 0, 0);
  if (!succeeded(LoadFilters()))
    std::abort();
  Reader in{data, size};
  for (size_t n = 0; n < kMaxRequests && !in.done(); ++n)
    OneRequest(in);
  // Both unloads end in time, and nothing the drivers took is left behind: no request packet
  // that was never completed, no pool block.
  Check(unload_filter("volguard"));
  Check(unload_filter("shadowblk"));
  Check(pool().usage(volguard::kPoolTag).blocks == 0);
  Check(pool().usage(volguard::kUnitTag).blocks == 0);
  Check(pool().usage(shadowblk::kPoolTag).blocks == 0);
  Check(pool().usage(kIrpTag).blocks == 0);
  Check(Irp::repeated_completions() == 0);
  return 0;
}
