// Test machine folders: machine.json from a plat::Machine, and pointing a test at a folder.
#include "testing/machine_folder.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/fs.h"
#include "platform/source_guard.h"

namespace fixture {
namespace fs = std::filesystem;

namespace {

using json = nlohmann::ordered_json;

// Turns a plat::Machine into the text of machine.json, writes it into a folder and points the
// process at such a folder for one test. write_machine_folder has machine_json build the whole
// text before it opens the file, so a refused machine leaves an older machine.json as it was.
// machine_json passes disk images and volume folders through inside, which makes them relative to
// the folder. OnMachine sets DUPLORA_MACHINE and resets the machine, and its destructor undoes
// mounts, guards and the variable.
std::string hex(const std::vector<uint8_t> &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// `path` relative to `folder`, refusing anything that would leave it.
plat::Result<std::string> inside(const fs::path &folder, const fs::path &path,
                                 const std::string &what) {
  // Refused by itself so the message says what is missing; a volume with neither a disk nor a
  // folder ends here.
  if (path.empty())
    return plat::fail(plat::kInvalidParameter, what + " is empty");
  fs::path base = fs::weakly_canonical(fs::absolute(folder));
  // Links and ".." steps are resolved before the paths are compared, and the target need not exist
  // yet. For folder /t/m, "a/d.img" stays "a/d.img", while "../d.img" becomes /t/d.img, whose
  // relative form starts with ".." and is refused. The folder itself gives "." and is refused too.
  fs::path full = fs::weakly_canonical(path.is_absolute() ? path : base / path);
  fs::path rel = full.lexically_relative(base);
  if (rel.empty() || *rel.begin() == ".." || rel == ".")
    return plat::fail(plat::kInvalidParameter,
                      what + " " + path.string() + " is not inside " + folder.string());
  return rel.generic_string();
}

} // namespace

plat::Result<std::string> machine_json(const fs::path &folder, const plat::Machine &m) {
  json j;
  j["firmware"] = m.firmware == plat::Firmware::Bios ? "bios" : "uefi";
  j["windows_version"] = m.windows_version;
  j["service_pack"] = m.service_pack;
  j["pe"] = m.pe;
  // JSON has no number for infinity or NaN, so these are turned down along with negative values.
  if (!std::isfinite(m.time_scale) || m.time_scale < 0)
    return plat::fail(plat::kInvalidParameter, "time_scale must be 0 or more");
  j["time_scale"] = m.time_scale;
  // The key is left out when the test gives no value, so unset stays distinct from zero.
  if (m.available_memory)
    j["available_memory"] = *m.available_memory;
  if (m.system_disk)
    j["system_disk"] = *m.system_disk;

  json disks = json::array();
  for (size_t i = 0; i < m.disks.size(); ++i) {
    const plat::DiskSpec &d = m.disks[i];
    auto image = inside(folder, d.path, "disk " + std::to_string(i) + " image");
    if (!image)
      return image.error();
    json o;
    o["image"] = *image;
    o["sector_size"] = d.sector_size;
    o["physical_sector_size"] = d.physical_sector_size;
    o["model"] = d.model;
    o["serial"] = d.serial;
    o["firmware_revision"] = d.firmware_revision;
    o["vendor"] = d.vendor;
    o["bus"] = std::string(plat::bus_type_name(d.bus));
    o["removable"] = d.removable;
    o["ssd"] = d.ssd;
    o["read_only"] = d.read_only;
    o["usb_vendor_id"] = d.usb_vendor_id;
    o["usb_product_id"] = d.usb_product_id;
    // Blobs only when the test gives them: absent means "the disk has none".
    if (!d.ata_identify.empty())
      o["ata_identify"] = hex(d.ata_identify);
    if (!d.nvme_identify.empty())
      o["nvme_identify"] = hex(d.nvme_identify);
    if (!d.smart_data.empty())
      o["smart_data"] = hex(d.smart_data);
    if (!d.smart_thresholds.empty())
      o["smart_thresholds"] = hex(d.smart_thresholds);
    o["geometry_fails"] = d.geometry_fails;
    if (d.write_ms_per_mib != 0)
      o["write_ms_per_mib"] = d.write_ms_per_mib;
    if (d.flush_ms != 0)
      o["flush_ms"] = d.flush_ms;
    if (!d.faults.empty()) {
      json faults = json::array();
      for (const plat::Fault &f : d.faults)
        faults.push_back({{"op", f.op == plat::Fault::Op::Write ? "write" : "read"},
                          {"first_lba", f.first_lba},
                          {"last_lba", f.last_lba},
                          {"error", f.error}});
      o["faults"] = faults;
    }
    disks.push_back(o);
  }
  j["disks"] = disks;

  json volumes = json::array();
  for (const plat::VolumeSpec &v : m.volumes) {
    // toupper is undefined for negative char values, hence the cast to unsigned char. A letter 'c'
    // is accepted and written as "C".
    char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(v.letter)));
    if (letter < 'A' || letter > 'Z')
      return plat::fail(plat::kInvalidParameter, "volume letter must be A-Z");
    json o;
    o["letter"] = std::string(1, letter);
    if (v.disk) {
      if (!v.folder.empty())
        return plat::fail(plat::kInvalidParameter,
                          std::string("volume ") + letter + " names a disk and a folder");
      o["disk"] = *v.disk;
      o["partition"] = v.partition;
    } else {
      auto dir = inside(folder, v.folder, std::string("volume ") + letter + " folder");
      if (!dir)
        return dir.error();
      o["folder"] = *dir;
    }
    volumes.push_back(o);
  }
  j["volumes"] = volumes;
  return j.dump(2) + "\n";
}

plat::Status write_machine_folder(const fs::path &folder, const plat::Machine &machine) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  auto text = machine_json(folder, machine);
  if (!text)
    return text.error();
  fs::path file = folder / "machine.json";
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << *text;
  // Closing flushes the buffer, so a write that fails late shows in the stream's state only after
  // this.
  out.close();
  if (!out)
    return plat::fail(plat::kWriteFault, file.string());
  return {};
}

plat::DiskSpec machine_disk(const fs::path &image, const std::string &model,
                            const std::string &serial, plat::BusType bus, uint32_t sector_size) {
  plat::DiskSpec d;
  d.path = image;
  d.model = model;
  d.serial = serial;
  d.bus = bus;
  // Both sector sizes get the same value; a test of a disk with 4096-byte physical and 512-byte
  // logical sectors must change physical_sector_size afterwards.
  d.sector_size = sector_size;
  d.physical_sector_size = sector_size;
  return d;
}

OnMachine::OnMachine(const std::filesystem::path &dir) {
  ::setenv("DUPLORA_MACHINE", dir.c_str(), 1);
  plat::reset_machine();
}

// The variable is removed, not put back to an earlier value, so two of these must not overlap in
// one process: when one ends, the other loses its folder.
OnMachine::~OnMachine() {
  plat::fs::unmount_all();
  // A test that guarded a copy's source leaves no guard to the next one.
  plat::storage::release_source_guards();
  ::unsetenv("DUPLORA_MACHINE");
  plat::reset_machine();
}

} // namespace fixture
