// A test machine for a disk filter of the device-stack model: a few disks in a fresh folder,
// every sector filled with a known pattern, and the filter listed for the disk class. The
// drivers' own rigs add their requests on top.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/kernel_io.h"
#include "testing/machine_folder.h"

namespace fixture {

// Lists `service` on the current machine as Windows lists an installed boot-start filter of the
// disk class: its service key under SYSTEM\CurrentControlSet\Services, and the disk class's
// "UpperFilters" naming it alone. The registry's error when either cannot be written.
plat::Status list_disk_filter(std::string_view service);

inline constexpr uint32_t kRigSector = 512;

// The byte every sector of a fresh rig disk holds: its own number, mixed with the disk.
inline uint8_t RigPattern(int disk, uint64_t sector) {
  return uint8_t(sector * 7 + 3 + disk * 101);
}
// count sectors of a fresh disk from sector, as they read.
std::vector<uint8_t> RigPatternRun(int disk, uint64_t sector, uint32_t count);
// count sectors all holding value.
inline std::vector<uint8_t> RigFilled(uint32_t sectors, uint8_t value) {
  return std::vector<uint8_t>(size_t(sectors) * kRigSector, value);
}
inline void PutLe32(std::vector<uint8_t> &v, size_t at, uint32_t x) { std::memcpy(&v[at], &x, 4); }
inline void PutLe64(std::vector<uint8_t> &v, size_t at, uint64_t x) { std::memcpy(&v[at], &x, 8); }

class FilterRig {
public:
  using Entry = plat::kernel::NtStatus (*)(plat::kernel::DriverObject &, std::string_view);

  // name: the folder's; service: the filter's service name, listed in the disk class's upper
  // filters. disks disks of disk_sectors sectors each.
  FilterRig(const std::string &name, std::string service, Entry entry, int disks,
            uint64_t disk_sectors);
  ~FilterRig();
  FilterRig(const FilterRig &) = delete;
  FilterRig &operator=(const FilterRig &) = delete;

  // Whether the disks were written and the filter listed.
  bool ready() const { return ready_; }
  // machine.json with the given faults texts on disk 0 and disk 1 ("" none). The disks' stacks
  // are built again, as they are when a filter loads, so the faults apply at once.
  void write_machine(const std::string &faults0 = "", const std::string &faults1 = "");
  // Runs the entry routine under the service's registry path and loads the filter.
  plat::kernel::NtStatus load();
  bool unload();
  // What the image of disk holds now, below every filter.
  std::vector<uint8_t> image(int disk, uint64_t sector, uint32_t count) const;
  const std::filesystem::path &dir() const { return dir_; }
  const std::string &service() const { return service_; }

private:
  std::filesystem::path dir_;
  std::string service_;
  Entry entry_;
  int disks_;
  bool ready_ = false;
  std::unique_ptr<OnMachine> on_;
};

} // namespace fixture
