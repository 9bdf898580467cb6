/*
 * Builds pattern-filled disk images and a machine.json naming them, lists a filter in the
 * registry, and loads or unloads it through the kernel model. Construction reports failure only
 * through ready(), so check that before load(). Requests can then be compared with RigPatternRun
 * for untouched sectors and with image() for what reached the file.
 */
#include "testing/filter_rig.h"

#include <algorithm>
#include <fstream>

#include "platform/device.h"
#include "platform/kernel_disk.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "testing/disk_image.h"

namespace fixture {

namespace fs = std::filesystem;
using namespace plat::kernel;

plat::Status list_disk_filter(std::string_view service) {
  using plat::registry::Key;
  using plat::registry::Root;
  // Created first, so a failure here leaves the class's filter list unchanged.
  auto key = Key::create(Root::LocalMachine,
                         "SYSTEM\\CurrentControlSet\\Services\\" + std::string(service));
  if (!key)
    return key.error();
  auto classes = Key::create(Root::LocalMachine, plat::device::kDiskClassKey);
  if (!classes)
    return classes.error();
  return classes->set_multi_string("UpperFilters", {std::string(service)});
}

// Disk 1, sector 2 gives 2 * 7 + 3 + 101 = 118. The byte wraps at 256, so sectors 256 apart on one
// disk look the same.
std::vector<uint8_t> RigPatternRun(int disk, uint64_t sector, uint32_t count) {
  std::vector<uint8_t> bytes(size_t(count) * kRigSector);
  for (uint32_t i = 0; i < count; ++i)
    std::fill_n(bytes.begin() + i * kRigSector, kRigSector, RigPattern(disk, sector + i));
  return bytes;
}

FilterRig::FilterRig(const std::string &name, std::string service, Entry entry, int disks,
                     uint64_t disk_sectors)
    : service_(std::move(service)), entry_(entry), disks_(disks) {
  dir_ = fresh_dir(name);
  bool written = true;
  for (int disk = 0; disk < disks; ++disk) {
    std::ofstream out(dir_ / ("d" + std::to_string(disk) + ".img"), std::ios::binary);
    std::vector<uint8_t> sector(kRigSector);
    for (uint64_t s = 0; s < disk_sectors; ++s) {
      std::fill(sector.begin(), sector.end(), RigPattern(disk, s));
      out.write(reinterpret_cast<const char *>(sector.data()), kRigSector);
    }
    written = written && out.good();
  }
  // The images are complete by now, before the machine that names them is put to use.
  write_machine();
  on_ = std::make_unique<OnMachine>(dir_);
  auto classes =
      plat::registry::Key::create(plat::registry::Root::LocalMachine, plat::device::kDiskClassKey);
  ready_ = written && classes && classes->set_multi_string("UpperFilters", {service_}).ok();
}

// Unloads the filter while on_ still exists.
FilterRig::~FilterRig() {
  unload();
  on_.reset();
}

// A faults text goes in unquoted, so it must itself be valid JSON; disks from number 2 on get
// none.
void FilterRig::write_machine(const std::string &faults0, const std::string &faults1) {
  std::ofstream json(dir_ / "machine.json");
  json << R"({"disks": [)";
  for (int disk = 0; disk < disks_; ++disk) {
    const std::string &faults = disk == 0 ? faults0 : disk == 1 ? faults1 : std::string();
    json << (disk ? ", " : "") << R"({"image": "d)" << disk << R"(.img")"
         << (faults.empty() ? "" : ", \"faults\": " + faults) << "}";
  }
  json << "]}";
  // Closed before the reset, so that the next reader finds the whole text.
  json.close();
  plat::reset_machine();
  // An empty driver is loaded and dropped only to have the stacks rebuilt.
  load_filter(std::make_shared<DriverObject>("rig-restack"));
  unload_filter("rig-restack");
}

NtStatus FilterRig::load() {
  const std::string path = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\" + service_;
  // The lambda refers to the local path, so it must run before load() returns.
  return load_filter(service_,
                     [entry = entry_, &path](DriverObject &driver) { return entry(driver, path); });
}

bool FilterRig::unload() { return unload_filter(service_); }

// Reads the file directly, bypassing the device stack. Sectors past its end stay zero.
std::vector<uint8_t> FilterRig::image(int disk, uint64_t sector, uint32_t count) const {
  std::ifstream in(dir_ / ("d" + std::to_string(disk) + ".img"), std::ios::binary);
  std::vector<uint8_t> bytes(size_t(count) * kRigSector);
  in.seekg(std::streamoff(sector * kRigSector));
  in.read(reinterpret_cast<char *>(bytes.data()), std::streamsize(bytes.size()));
  return bytes;
}

} // namespace fixture
