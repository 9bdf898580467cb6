// Disks laid out as a previous protection session leaves them for the boot-time start: the
// marker in sector 49, the temporary file's extent list in sectors 50 to 59, and the file's
// head (configuration record and volume record) at its first extent.
#pragma once

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drivers/volguard/volguard_driver.h"
#include "platform/kernel_disk.h"
#include "platform/kernel_driver.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "testing/filter_rig.h"

namespace boottest {

using fixture::PutLe32;
using fixture::PutLe64;
inline constexpr uint32_t kSector = fixture::kRigSector;
inline const std::string kParameters = "SYSTEM\\CurrentControlSet\\Services\\volguard\\Parameters";

// Where the protected volume and the temporary file lie on a disk.
struct Layout {
  uint64_t start, length;
  uint32_t data_start;
  uint8_t cluster, fs;
  uint64_t temp_a, temp_a_length, temp_b, temp_b_length;
  uint32_t capacity;
  uint64_t ClusterSector(uint64_t c) const { return start + data_start + c * cluster; }
  // Sectors at the head of the temporary file before its slots: 8 head sectors and the index.
  uint32_t IndexAreaSectors() const {
    const uint64_t bytes = (length - data_start) / cluster * 4 + 4;
    return uint32_t((bytes + kSector - 1) / kSector + 8);
  }
  // The disk sector of slot k's first sector (the store's first extent holds it).
  uint64_t SlotSector(uint32_t k) const {
    return temp_a + data_start + IndexAreaSectors() + uint64_t(k) * cluster;
  }
};

// A FAT32-like volume small enough for disks of 4096 sectors: its boot sector and FAT are
// written by the rig (32 reserved sectors, 2 FATs of 4 sectors).
inline constexpr Layout kSmall{128, 2048, 40, 4, 2, 2200, 900, 3200, 800, 400};
inline constexpr uint64_t kSmallDiskSectors = 4096;
inline constexpr uint32_t kFatReserved = 32, kFatSectors = 4;
// FAT entries of the small volume: clusters 0 to 99 in use, 100 bad, the rest free.
inline constexpr uint64_t kUsedClusters = 100, kBadCluster = 100;

// What the temporary file's head says.
struct Head {
  uint8_t type = 2;
  uint8_t in_use = 1;    // byte 104
  uint8_t boot_used = 0; // byte 106
  uint8_t kind = 0;      // encipherment, byte 212
  uint32_t volumes = 1;
  uint8_t mode = volguard::kModeHardDisk;
  uint8_t boot_area = 0;
  uint8_t all_used = 0;
  uint8_t internal = 0;
  bool bad_text = false, bad_sum = false;
};

inline std::vector<uint8_t> Record(uint8_t type, uint8_t shutdown, uint32_t disk_id) {
  std::vector<uint8_t> r(512);
  r[0] = type;
  PutLe32(r, 4, 0xFFFFFFFF); // no limit of index memory
  std::memcpy(&r[29], volguard::kConfigText.data(), volguard::kConfigText.size());
  r[104] = shutdown;
  PutLe32(r, 196, disk_id);
  volguard::SetConfigChecksum(std::span<uint8_t, 512>(r.data(), 512));
  return r;
}

inline std::vector<uint8_t> HeadSectors(const Layout &l, const Head &h) {
  std::vector<uint8_t> r = Record(h.type, h.in_use, 0);
  r[1] = h.boot_area;
  r[70] = h.all_used;
  PutLe32(r, 72, h.volumes);
  r[105] = h.internal;
  r[106] = h.boot_used;
  r[212] = h.kind;
  if (h.bad_text)
    r[30] ^= 0x20;
  volguard::SetConfigChecksum(std::span<uint8_t, 512>(r.data(), 512));
  if (h.bad_sum)
    r[508] ^= 1;
  r.resize(8 * kSector);
  PutLe64(r, 512, l.start);
  PutLe64(r, 520, l.length);
  PutLe32(r, 528, l.data_start);
  r[532] = l.cluster;
  r[533] = l.fs;
  r[534] = h.mode;
  return r;
}

inline void WriteImage(const fixture::FilterRig &rig, int disk, uint64_t sector,
                       const std::vector<uint8_t> &bytes) {
  std::fstream out(rig.dir() / ("d" + std::to_string(disk) + ".img"),
                   std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(std::streamoff(sector * kSector));
  out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
  ASSERT_TRUE(out.good());
}

inline void Marker(const fixture::FilterRig &rig, int disk, uint32_t id, uint32_t state) {
  std::vector<uint8_t> s(kSector);
  PutLe32(s, 504, id);
  PutLe32(s, 508, state);
  WriteImage(rig, disk, 49, s);
}

// The extent list and the head; for the small layout its boot sector and FAT too.
inline void Session(const fixture::FilterRig &rig, int disk, const Layout &l, const Head &h) {
  std::vector<uint8_t> list(10 * kSector);
  PutLe32(list, 0, l.capacity);
  list[4] = 2;
  PutLe32(list, 6, uint32_t(disk));
  PutLe32(list, 10, uint32_t(l.temp_a_length));
  PutLe64(list, 14, l.temp_a);
  PutLe32(list, 22, uint32_t(l.temp_b_length));
  PutLe64(list, 26, l.temp_b);
  WriteImage(rig, disk, 50, list);
  WriteImage(rig, disk, l.temp_a, HeadSectors(l, h));
  if (l.start != kSmall.start)
    return;
  std::vector<uint8_t> boot(kSector);
  PutLe32(boot, 36, kFatSectors);
  boot[14] = uint8_t(kFatReserved);
  WriteImage(rig, disk, l.start, boot);
  std::vector<uint8_t> fat(kFatSectors * kSector, 0);
  PutLe32(fat, 0, 0x0FFFFFF8);
  PutLe32(fat, 4, 0x0FFFFFFF);
  for (uint64_t c = 0; c < kUsedClusters; ++c)
    PutLe32(fat, (c + 2) * 4, c + 1 == kUsedClusters ? 0x0FFFFFFF : uint32_t(c + 3));
  PutLe32(fat, (kBadCluster + 2) * 4, 0x0FFFFFF7);
  WriteImage(rig, disk, l.start + kFatReserved, fat);
}

// The record's Windows-update bytes: trigger (107), hold code (108), schedule flag (109),
// progress (110), and the window: start hour and minute (129, 130), days (131, 0 every day)
// and length code (132).
struct Update {
  uint8_t trigger = 0, hold = 0, schedule = 0, progress = 0;
  uint8_t hour = 0, minute = 0, days = 0, length = 0;
};

// ProtectorConfig of type 2 (shutdown flag: mode 3) looking for disk_id.
inline void Configure(uint8_t shutdown, uint32_t disk_id, uint8_t type = 2,
                      const Update &update = {}) {
  std::vector<uint8_t> record = Record(type, shutdown, disk_id);
  record[107] = update.trigger;
  record[108] = update.hold;
  record[109] = update.schedule;
  record[110] = update.progress;
  record[129] = update.hour;
  record[130] = update.minute;
  record[131] = update.days;
  record[132] = update.length;
  volguard::SetConfigChecksum(std::span<uint8_t, 512>(record.data(), 512));
  auto params = plat::registry::Key::create(plat::registry::Root::LocalMachine, kParameters);
  ASSERT_TRUE(params.ok());
  ASSERT_TRUE(params->set_value("ProtectorConfig", 3, record).ok());
}

// The driver's log lines on (its service key's DebugPrint) for the next load.
inline void LogOn() {
  auto service = plat::registry::Key::create(plat::registry::Root::LocalMachine,
                                             "SYSTEM\\CurrentControlSet\\Services\\volguard");
  ASSERT_TRUE(service && service->set_dword("DebugPrint", 1).ok());
}

// What the process writes to stderr while it lives: the driver's log lines.
class LogCapture {
public:
  LogCapture() { ::testing::internal::CaptureStderr(); }
  ~LogCapture() {
    if (!taken_)
      (void)::testing::internal::GetCapturedStderr();
  }
  std::string take() {
    taken_ = true;
    return ::testing::internal::GetCapturedStderr();
  }

private:
  bool taken_ = false;
};

// VolGuard loaded as its entry routine loads it (the same routines), its state also kept
// in HeldDriver(), so a test can hold the driver's engine and take the worker's turn itself:
// the order of the worker, the boot-time start and a sender is then the test's own.
inline std::shared_ptr<volguard::Driver> &HeldDriver() {
  static std::shared_ptr<volguard::Driver> held;
  return held;
}

inline plat::kernel::NtStatus HeldEntry(plat::kernel::DriverObject &object,
                                        std::string_view registry_path) {
  auto state = std::make_shared<volguard::Driver>(object);
  const plat::kernel::NtStatus loaded = state->Load(registry_path);
  if (!plat::kernel::succeeded(loaded)) {
    state->Unload();
    return loaded;
  }
  plat::kernel::bind_driver(object, state, volguard::DriverRoutines());
  HeldDriver() = state;
  return plat::kernel::kStatusSuccess;
}

// machine.json naming the rig's disks, those in `removable` removable, those in `large` with
// 4,096-byte sectors, and the faults given for disk 0; the stacks are built again so they
// apply at once.
inline void Machine(const fixture::FilterRig &rig, int disks, const std::set<int> &removable,
                    const std::string &faults0 = "", const std::set<int> &large = {}) {
  std::ofstream json(rig.dir() / "machine.json");
  json << R"({"disks": [)";
  for (int d = 0; d < disks; ++d)
    json << (d ? ", " : "") << R"({"image": "d)" << d << R"(.img")"
         << (removable.count(d) ? R"(, "removable": true)" : "")
         << (large.count(d) ? R"(, "sector_size": 4096)" : "")
         << (d == 0 && !faults0.empty() ? ", \"faults\": " + faults0 : "") << "}";
  json << "]}";
  json.close();
  plat::reset_machine();
  plat::kernel::load_filter(std::make_shared<plat::kernel::DriverObject>("rig-restack"));
  plat::kernel::unload_filter("rig-restack");
}

// A read or write sent to the top of a disk's stack without waiting for its end; null when the
// pool refuses the request. The buffer (bytes, into) must outlive the request.
inline std::unique_ptr<plat::kernel::Irp>
StartTransfer(plat::kernel::DeviceObject &top, plat::kernel::Major major, uint64_t offset,
              size_t length, const std::function<void(plat::kernel::Irp &)> &buffer) {
  using namespace plat::kernel;
  auto irp = Irp::allocate(top.stack_size);
  if (!irp)
    return irp;
  StackLocation &at = irp->next();
  at.major = major;
  at.offset = offset;
  at.length = uint32_t(length);
  buffer(*irp);
  (void)call_driver(top, *irp);
  return irp;
}
inline std::unique_ptr<plat::kernel::Irp>
StartWrite(plat::kernel::DeviceObject &top, uint64_t offset, const std::vector<uint8_t> &bytes) {
  return StartTransfer(top, plat::kernel::Major::Write, offset, bytes.size(),
                       [&](plat::kernel::Irp &irp) { irp.write_data = bytes; });
}
inline std::unique_ptr<plat::kernel::Irp> StartRead(plat::kernel::DeviceObject &top,
                                                    uint64_t offset, std::vector<uint8_t> &into) {
  return StartTransfer(top, plat::kernel::Major::Read, offset, into.size(),
                       [&](plat::kernel::Irp &irp) { irp.read_buffer = into; });
}

// A disk filter of the test's own, listed with VolGuard: on_add is called as it is added above
// a disk (after the filters listed before it), on_write with each write it passes down (disk,
// byte offset) before passing it on. Listed below VolGuard it sees what VolGuard passes down,
// in the thread that passes it.
struct SideHooks {
  std::function<void(int disk)> on_add = nullptr;
  std::function<void(int disk, uint64_t offset)> on_write = nullptr;
};

inline std::shared_ptr<plat::kernel::DriverObject> SideFilter(const std::string &name,
                                                              SideHooks hooks) {
  using namespace plat::kernel;
  auto object = std::make_shared<DriverObject>(name);
  auto shared = std::make_shared<SideHooks>(std::move(hooks));
  DriverObject *self = object.get();
  for (auto &routine : object->dispatch)
    routine = [](DeviceObject &device, Irp &irp) {
      return pass_down(filter_extension<FilterDevice>(device), irp);
    };
  (*object)[Major::Write] = [shared](DeviceObject &device, Irp &irp) {
    FilterDevice *ext = filter_extension<FilterDevice>(device);
    if (ext && shared->on_write)
      shared->on_write(ext->disk, irp.current().offset);
    return pass_down(ext, irp);
  };
  (*object)[Major::Pnp] = [self](DeviceObject &device, Irp &irp) {
    FilterDevice *ext = filter_extension<FilterDevice>(device);
    if (ext && irp.current().minor == kPnpRemoveDevice)
      return remove_filter_device(*self, device, *ext, irp);
    return pass_down(ext, irp);
  };
  object->add_device = [shared](DriverObject &driver, DeviceObject &physical) {
    const NtStatus added = add_filter_device(driver, physical, std::make_shared<FilterDevice>());
    if (succeeded(added) && shared->on_add)
      shared->on_add(disk_number_of(physical));
    return added;
  };
  return object;
}

} // namespace boottest
