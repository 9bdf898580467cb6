// Loading the machine: a test folder's machine.json, or the host's block devices.
#include "platform/machine.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <nlohmann/json.hpp>

#include "platform/disk_query.h"
#include "platform/file.h"
#include "platform/host_places.h"
#include "platform/regular_file.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace plat {

namespace {

// The position of a name is the numeric value of its BusType: bus_type_from_name() casts the index
// to the enum and bus_type_name() indexes by the enum, so "usb" at index 7 stands for value 7. A
// name inserted in the middle or moved shifts the meaning of those after it; the order must follow
// the enum.
constexpr std::string_view kBusNames[] = {
    "unknown", "scsi",  "atapi", "ata",  "ieee1394", "ssa", "fibre",   "usb",
    "raid",    "iscsi", "sas",   "sata", "sd",       "mmc", "virtual", "file_backed_virtual",
    "spaces",  "nvme"};

// Reports a problem in machine.json: which file, which key, what is wrong.
struct JsonError {
  // The key and the problem; the file's name is put in front by load_machine(), which catches this
  // type.
  std::string text;
};

// Leaves the parser by exception, so a helper deep in a nested object needs no error return.
// load_machine() turns the throw into kInvalidData; code that calls the parsing helpers from
// elsewhere must catch JsonError itself.
[[noreturn]] void bad(const std::string &key, const std::string &problem) {
  throw JsonError{"key \"" + key + "\": " + problem};
}

// Run on an object before its fields are read: it proves that the value is an object, which the
// later find() and contains() calls rely on, and it turns a misspelt optional key into an error
// instead of a silent default. An empty `where` means the top level, so the reported name gets no
// leading dot.
void check_keys(const json &obj, const std::string &where,
                std::initializer_list<const char *> allowed) {
  if (!obj.is_object())
    bad(where, "must be an object");
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    bool known =
        std::any_of(allowed.begin(), allowed.end(), [&](const char *k) { return it.key() == k; });
    if (!known)
      bad(where.empty() ? it.key() : where + "." + it.key(), "unknown key");
  }
}

// Reads one optional field. An absent key gives the fallback, while a present key of the wrong
// type is an error, null included. The fallback itself is not range-checked, which lets callers
// pass a value such as -1 that their own check then rejects.
template <class T> T get(const json &obj, const std::string &where, const char *key, T fallback) {
  auto it = obj.find(key);
  if (it == obj.end())
    return fallback;
  std::string name = where.empty() ? key : where + "." + key;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean())
      bad(name, "must be true or false");
    return it->get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string())
      bad(name, "must be a string");
    return it->get<std::string>();
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!it->is_number())
      bad(name, "must be a number");
    return it->get<T>();
  } else {
    // True for signed and unsigned integers alike, but not for 512.0, which the JSON library
    // stores as a floating-point number.
    if (!it->is_number_integer())
      bad(name, "must be an integer");
    // The parser stores non-negative integers as unsigned and negative ones as signed, so each is
    // compared in its own type before narrowing. For a uint16_t field, 70000 exceeds 65535 and is
    // refused here, while -1 goes on to the signed check and fails against the minimum 0.
    if (it->is_number_unsigned()) {
      auto v = it->get<uint64_t>();
      if (v > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        bad(name, "is too large");
      return static_cast<T>(v);
    }
    auto v = it->get<int64_t>();
    // The maximum is compared as unsigned, and only for positive values, because a uint64_t
    // maximum does not fit in int64_t.
    if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
      bad(name, "is out of range");
    return static_cast<T>(v);
  }
}

// Decodes hex text into bytes, ignoring white space wherever it stands, so long pages can be split
// into groups. An absent key and an empty text both give an empty vector; callers take that as
// "not given".
std::vector<uint8_t> get_hex(const json &obj, const std::string &where, const char *key) {
  std::string text = get<std::string>(obj, where, key, "");
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c)))
      digits += c;
  // Checked before the loop, which reads digits in pairs and would otherwise index past the end of
  // the text on the last one.
  if (digits.size() % 2 != 0)
    bad(where + "." + key, "hex text has an odd number of digits");
  for (size_t i = 0; i < digits.size(); i += 2) {
    auto nibble = [&](char c) -> int {
      if (c >= '0' && c <= '9')
        return c - '0';
      if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
      if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
      bad(where + "." + key, "is not hex text");
    };
    // The first digit of a pair is the high half: "1A" gives 1 << 4 | 10 = 26.
    out.push_back(static_cast<uint8_t>(nibble(digits[i]) << 4 | nibble(digits[i + 1])));
  }
  return out;
}

// A path named in machine.json must stay inside the machine folder.
fs::path inside(const fs::path &root, const std::string &rel, const std::string &key) {
  if (rel.empty())
    bad(key, "must not be empty");
  fs::path p(rel);
  // Tested before the join, because joining an absolute path to the root would discard the root.
  if (p.is_absolute())
    bad(key, "must be a path inside the machine folder, not \"" + rel + "\"");
  // Symbolic links and ".." are resolved as far as the path exists, so a link that points out of
  // the folder is judged by its target. The file need not exist, so a missing image is not
  // reported here.
  fs::path full = fs::weakly_canonical(root / p);
  fs::path base = fs::weakly_canonical(root);
  auto rel_to = full.lexically_relative(base);
  // With root /m, "a/../../x" resolves to /x, whose path relative to /m is "../x"; the leading
  // ".." gives it away. The comparison is by path component, so a sibling folder such as /m2 is
  // not mistaken for a part of /m.
  if (rel_to.empty() || *rel_to.begin() == "..")
    bad(key, "leaves the machine folder: \"" + rel + "\"");
  return full;
}

// Turns one element of "disks" into a DiskSpec. `where` is the element's name, such as "disks[0]",
// and prefixes the key in each error.
DiskSpec parse_disk(const json &d, const std::string &where, const fs::path &root) {
  check_keys(d, where,
             {"image",
              "sector_size",
              "physical_sector_size",
              "model",
              "serial",
              "firmware_revision",
              "vendor",
              "bus",
              "removable",
              "ssd",
              "read_only",
              "usb_vendor_id",
              "usb_product_id",
              "ata_identify",
              "nvme_identify",
              "smart_data",
              "smart_thresholds",
              "nvme_health",
              "geometry_fails",
              "faults",
              "write_ms_per_mib",
              "flush_ms"});
  DiskSpec s;
  if (!d.contains("image"))
    bad(where + ".image", "is required");
  s.path = inside(root, get<std::string>(d, where, "image", ""), where + ".image");
  // Read before physical_sector_size, which takes it as its default and is checked against it.
  s.sector_size = get<uint32_t>(d, where, "sector_size", 512);
  if (s.sector_size != 512 && s.sector_size != 1024 && s.sector_size != 2048 &&
      s.sector_size != 4096)
    bad(where + ".sector_size", "must be 512, 1024, 2048 or 4096");
  s.physical_sector_size = get<uint32_t>(d, where, "physical_sector_size", s.sector_size);
  // With 512-byte sectors 4096 passes (8 sectors) and 768 fails. sector_size is known to be
  // nonzero by now, so the remainder is well defined.
  if (s.physical_sector_size < s.sector_size || s.physical_sector_size % s.sector_size != 0)
    bad(where + ".physical_sector_size", "must be a multiple of sector_size");
  s.model = get<std::string>(d, where, "model", "");
  s.serial = get<std::string>(d, where, "serial", "");
  s.firmware_revision = get<std::string>(d, where, "firmware_revision", "");
  s.vendor = get<std::string>(d, where, "vendor", "");
  std::string bus = get<std::string>(d, where, "bus", "unknown");
  auto b = bus_type_from_name(bus);
  if (!b)
    bad(where + ".bus", "unknown bus \"" + bus + "\"");
  s.bus = *b;
  s.removable = get<bool>(d, where, "removable", false);
  s.ssd = get<bool>(d, where, "ssd", false);
  s.read_only = get<bool>(d, where, "read_only", false);
  s.usb_vendor_id = get<uint16_t>(d, where, "usb_vendor_id", 0);
  s.usb_product_id = get<uint16_t>(d, where, "usb_product_id", 0);
  // The hex pages are either absent, which leaves the vector empty, or exactly one full page long,
  // so later code that finds one non-empty can rely on its length. For this one that is 1024 hex
  // digits.
  s.ata_identify = get_hex(d, where, "ata_identify");
  if (!s.ata_identify.empty() && s.ata_identify.size() != 512)
    bad(where + ".ata_identify", "must be 512 bytes");
  s.nvme_identify = get_hex(d, where, "nvme_identify");
  if (!s.nvme_identify.empty() && s.nvme_identify.size() != 4096)
    bad(where + ".nvme_identify", "must be 4096 bytes");
  s.smart_data = get_hex(d, where, "smart_data");
  if (!s.smart_data.empty() && s.smart_data.size() != 512)
    bad(where + ".smart_data", "must be 512 bytes");
  s.smart_thresholds = get_hex(d, where, "smart_thresholds");
  if (!s.smart_thresholds.empty() && s.smart_thresholds.size() != 512)
    bad(where + ".smart_thresholds", "must be 512 bytes");
  s.nvme_health = get_hex(d, where, "nvme_health");
  if (!s.nvme_health.empty() && s.nvme_health.size() != 512)
    bad(where + ".nvme_health", "must be 512 bytes");
  s.geometry_fails = get<bool>(d, where, "geometry_fails", false);
  s.write_ms_per_mib = get<uint32_t>(d, where, "write_ms_per_mib", 0);
  s.flush_ms = get<uint32_t>(d, where, "flush_ms", 0);
  // Faults keep the order in which the file lists them; overlapping ranges are accepted.
  if (auto it = d.find("faults"); it != d.end()) {
    if (!it->is_array())
      bad(where + ".faults", "must be an array");
    for (size_t i = 0; i < it->size(); ++i) {
      std::string fw = where + ".faults[" + std::to_string(i) + "]";
      const json &f = (*it)[i];
      check_keys(f, fw, {"op", "first_lba", "last_lba", "error"});
      Fault fault;
      std::string op = get<std::string>(f, fw, "op", "read");
      if (op == "read")
        fault.op = Fault::Op::Read;
      else if (op == "write")
        fault.op = Fault::Op::Write;
      else
        bad(fw + ".op", "must be \"read\" or \"write\"");
      fault.first_lba = get<uint64_t>(f, fw, "first_lba", 0);
      // The range includes both ends, and last_lba defaults to first_lba: {"first_lba": 100}
      // covers sector 100 alone.
      fault.last_lba = get<uint64_t>(f, fw, "last_lba", fault.first_lba);
      if (fault.last_lba < fault.first_lba)
        bad(fw + ".last_lba", "is below first_lba");
      fault.error = get<uint32_t>(f, fw, "error", kCrc);
      // Zero is the Windows number for success, so a fault carrying it would not be a failure.
      if (fault.error == 0)
        bad(fw + ".error", "must be a nonzero Windows error number");
      s.faults.push_back(fault);
    }
  }
  return s;
}

// Reads an optional array of strings. An absent key gives an empty list; a single element of
// another type rejects the whole array rather than being skipped.
std::vector<std::string> get_strings(const json &obj, const std::string &where, const char *key) {
  std::vector<std::string> out;
  auto it = obj.find(key);
  if (it == obj.end())
    return out;
  std::string name = where + "." + key;
  if (!it->is_array())
    bad(name, "must be an array of strings");
  for (const json &e : *it) {
    if (!e.is_string())
      bad(name, "must be an array of strings");
    out.push_back(e.get<std::string>());
  }
  return out;
}

// An instance id has three non-empty parts, as the device tree keys it.
bool is_instance_id(const std::string &id) {
  // For "USB\ROOT\1" the separators are at a = 3 and b = 8, and the text has 10 characters: a > 0,
  // b > a + 1 and b + 1 < 10 show that no part is empty, and no third backslash follows. "USB\\1"
  // has a = 3 and b = 4, so its middle part is empty and it fails.
  size_t a = id.find('\\');
  // A missing first separator is passed on as npos; npos + 1 would wrap to 0 and search from the
  // start again.
  size_t b = a == std::string::npos ? a : id.find('\\', a + 1);
  return a != std::string::npos && b != std::string::npos && a > 0 && b > a + 1 &&
         b + 1 < id.size() && id.find('\\', b + 1) == std::string::npos;
}

// Used to compare instance ids without regard to ASCII case. The cast to unsigned char is needed
// because toupper() is undefined for negative char values, which bytes above 127 can be.
std::string upper_ascii(std::string s) {
  for (char &c : s)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Reads the optional "hardware" object. disk_count is the number of disks already parsed, against
// which each device's "disk" is checked.
HardwareSpec parse_hardware(const json &h, size_t disk_count) {
  check_keys(h, "hardware", {"processors", "devices"});
  HardwareSpec spec;
  spec.processors = get_strings(h, "hardware", "processors");
  auto it = h.find("devices");
  if (it == h.end())
    return spec;
  if (!it->is_array())
    bad("hardware.devices", "must be an array");
  std::set<std::string> ids;
  for (size_t i = 0; i < it->size(); ++i) {
    std::string dw = "hardware.devices[" + std::to_string(i) + "]";
    const json &d = (*it)[i];
    check_keys(d, dw, {"id", "hardware_ids", "description", "parent", "controller", "disk"});
    PnpDeviceSpec dev;
    dev.instance_id = get<std::string>(d, dw, "id", "");
    if (!is_instance_id(dev.instance_id))
      bad(dw + ".id", "must be enumerator\\device\\instance");
    // The set holds upper-cased ids, so two ids that differ in case alone count as duplicates. The
    // device keeps its own spelling.
    if (!ids.insert(upper_ascii(dev.instance_id)).second)
      bad(dw + ".id", "is given twice");
    dev.hardware_ids = get_strings(d, dw, "hardware_ids");
    dev.description = get<std::string>(d, dw, "description", "");
    dev.parent = get<std::string>(d, dw, "parent", "");
    dev.controller = get<std::string>(d, dw, "controller", "");
    if (!dev.controller.empty() && dev.controller != "ide" && dev.controller != "scsi" &&
        dev.controller != "usb")
      bad(dw + ".controller", "must be \"ide\", \"scsi\" or \"usb\"");
    // Without the key dev.disk is left as it was constructed, so a device with no disk differs
    // from one that names disk 0.
    if (d.contains("disk")) {
      int disk = get<int>(d, dw, "disk", -1);
      if (disk < 0 || static_cast<size_t>(disk) >= disk_count)
        bad(dw + ".disk", "names no disk of the machine");
      dev.disk = disk;
    }
    spec.devices.push_back(std::move(dev));
  }
  // Parents are checked in a second pass, once all ids are in the set, so a device may be listed
  // before its parent. An empty parent is accepted.
  for (size_t i = 0; i < spec.devices.size(); ++i) {
    const std::string &parent = spec.devices[i].parent;
    if (!parent.empty() && !ids.count(upper_ascii(parent)))
      bad("hardware.devices[" + std::to_string(i) + "].parent", "names no listed device");
  }
  return spec;
}

// Builds the Machine from the parsed file, throwing at the first problem found. Disks must be
// parsed before system_disk, volumes and hardware, since those name disks by index and are checked
// against m.disks.size().
Machine parse_machine(const json &j, const fs::path &root) {
  check_keys(j, "",
             {"firmware", "windows_version", "service_pack", "pe", "time_scale", "system_disk",
              "available_memory", "disks", "volumes", "recorders", "hardware"});
  Machine m;
  m.root = root;
  std::string fw = get<std::string>(j, "", "firmware", "uefi");
  if (fw == "uefi")
    m.firmware = Firmware::Uefi;
  else if (fw == "bios")
    m.firmware = Firmware::Bios;
  else
    bad("firmware", "must be \"uefi\" or \"bios\"");
  m.windows_version = get<std::string>(j, "", "windows_version", m.windows_version);
  // Digits and dots alone are let through, which is what version_part() later splits and converts.
  for (char c : m.windows_version)
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.')
      bad("windows_version", "must look like 10.0.19045");
  m.service_pack = get<int>(j, "", "service_pack", 0);
  m.pe = get<bool>(j, "", "pe", false);
  m.time_scale = get<double>(j, "", "time_scale", 1.0);
  // Written as a negated comparison so that a NaN, for which each comparison is false, would be
  // refused as well. Zero is allowed.
  if (!(m.time_scale >= 0.0))
    bad("time_scale", "must be 0 or more");
  // Assigned only when the key is there, so a machine that does not state its memory differs from
  // one that states 0.
  if (j.contains("available_memory"))
    m.available_memory = get<uint64_t>(j, "", "available_memory", 0);
  if (auto it = j.find("disks"); it != j.end()) {
    if (!it->is_array())
      bad("disks", "must be an array");
    // The same limit to which load_host_machine() cuts the host's list; here going over it is an
    // error rather than a cut.
    if (it->size() > 256)
      bad("disks", "holds more than 256 disks");
    for (size_t i = 0; i < it->size(); ++i)
      m.disks.push_back(parse_disk((*it)[i], "disks[" + std::to_string(i) + "]", root));
  }
  // Left unset when the key is absent, so "no system disk named" is distinct from disk 0.
  if (j.contains("system_disk")) {
    int sd = get<int>(j, "", "system_disk", 0);
    if (sd < 0 || sd >= static_cast<int>(m.disks.size()))
      bad("system_disk", "names no disk of the machine");
    m.system_disk = sd;
  }
  if (auto it = j.find("recorders"); it != j.end()) {
    if (!it->is_array())
      bad("recorders", "must be an array");
    for (size_t i = 0; i < it->size(); ++i) {
      std::string rw = "recorders[" + std::to_string(i) + "]";
      const json &r = (*it)[i];
      check_keys(r, rw,
                 {"image", "letter", "vendor", "product", "revision", "medium", "read_only"});
      RecorderSpec rs;
      if (!r.contains("image"))
        bad(rw + ".image", "is required");
      rs.image = inside(root, get<std::string>(r, rw, "image", ""), rw + ".image");
      // Optional for a recorder, unlike a volume's letter: an empty text leaves rs.letter at its
      // default. Lower case is accepted and stored as upper case.
      std::string letter = get<std::string>(r, rw, "letter", "");
      if (!letter.empty()) {
        if (letter.size() != 1 || !std::isalpha(static_cast<unsigned char>(letter[0])))
          bad(rw + ".letter", "must be one letter A-Z");
        rs.letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter[0])));
      }
      rs.vendor = get<std::string>(r, rw, "vendor", "");
      rs.product = get<std::string>(r, rw, "product", "");
      rs.revision = get<std::string>(r, rw, "revision", "");
      rs.medium = get<bool>(r, rw, "medium", true);
      rs.read_only = get<bool>(r, rw, "read_only", false);
      m.recorders.push_back(rs);
    }
  }
  if (auto it = j.find("volumes"); it != j.end()) {
    if (!it->is_array())
      bad("volumes", "must be an array");
    std::set<char> seen;
    for (size_t i = 0; i < it->size(); ++i) {
      std::string vw = "volumes[" + std::to_string(i) + "]";
      const json &v = (*it)[i];
      check_keys(v, vw, {"letter", "disk", "partition", "folder"});
      VolumeSpec vs;
      std::string letter = get<std::string>(v, vw, "letter", "");
      if (letter.size() != 1 || !std::isalpha(static_cast<unsigned char>(letter[0])))
        bad(vw + ".letter", "must be one letter A-Z");
      vs.letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter[0])));
      // The letter is upper-cased before this, so "c" and "C" collide.
      if (!seen.insert(vs.letter).second)
        bad(vw + ".letter", std::string("letter ") + vs.letter + " is given twice");
      bool has_folder = v.contains("folder");
      bool has_disk = v.contains("disk") || v.contains("partition");
      // Refuses both an entry with neither form and one that mixes them. Either of "disk" and
      // "partition" counts as the disk form; if the other is missing, its default (-1 or 0) fails
      // the range check below.
      if (has_folder == has_disk)
        bad(vw, "needs either \"folder\" or \"disk\" with \"partition\"");
      if (has_folder) {
        vs.folder = inside(root, get<std::string>(v, vw, "folder", ""), vw + ".folder");
      } else {
        int disk = get<int>(v, vw, "disk", -1);
        if (disk < 0 || disk >= static_cast<int>(m.disks.size()))
          bad(vw + ".disk", "names no disk of the machine");
        vs.disk = disk;
        vs.partition = get<int>(v, vw, "partition", 0);
        // Partition numbers count from 1. Whether the disk has such a partition is not checked
        // here, as its table is not read while parsing.
        if (vs.partition < 1)
          bad(vw + ".partition", "must be 1 or more");
      }
      m.volumes.push_back(vs);
    }
  }
  if (auto it = j.find("hardware"); it != j.end())
    m.hardware = parse_hardware(*it, m.disks.size());
  return m;
}

// Reads a small sysfs attribute and drops the line break and padding blanks at its end. A file
// that is missing or cannot be opened gives an empty text, which callers treat as "not known".
std::string read_text(const fs::path &p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
    s.pop_back();
  return s;
}

// The host disk's own IDENTIFY page, kept in its description, and the identity words it
// holds in place of what sysfs said. A disk that does not answer (or may not be asked by this
// user) keeps the sysfs and udev identity.
void identify_host_disk(DiskSpec &s) {
  // Opened for queries only. Failure is not an error of the load: the DiskSpec simply keeps what
  // it has.
  auto device = File::open(s.path, FileAccess::Query);
  if (!device)
    return;
  const int fd = device->descriptor();
  // Replaces a field only where the page has a value, so a blank word in the page does not wipe
  // out what sysfs or udev supplied.
  auto take = [&](const std::string &model, const std::string &serial,
                  const std::string &firmware) {
    if (!model.empty())
      s.model = model;
    if (!serial.empty())
      s.serial = serial;
    if (!firmware.empty())
      s.firmware_revision = firmware;
  };
  // The bus decides which query is sent, so s.bus must be set before this function is called.
  // Disks on any other bus are asked for the ATA page.
  if (s.bus == BusType::Nvme) {
    auto page = disk_query::host_nvme_identify(fd);
    if (!page)
      return;
    // The raw page is stored only if it parses, so a reply that makes no sense leaves both the
    // page and the identity untouched.
    if (auto c = disk_query::parse_nvme_identify(*page)) {
      s.nvme_identify = std::move(*page);
      take(c->model, c->serial, c->firmware);
    }
    return;
  }
  auto page = disk_query::host_ata_identify(fd);
  if (!page)
    return;
  if (auto id = disk_query::parse_ata_identify(*page)) {
    s.ata_identify = std::move(*page);
    take(id->model, id->serial, id->firmware);
  }
}

// Guards the three variables below. current_machine() holds it during the load as well, so threads
// that ask at the same time wait for one load instead of each starting their own.
std::mutex g_mutex;
// Every machine loaded by this process stays alive: callers may keep the pointer they got
// while a test switches machines. The last one is current.
std::vector<std::unique_ptr<Result<Machine>>> g_machines;
// The key of the last load as current_machine() builds it. Empty is also the key of the host
// without a disk list, so it cannot show that nothing has been loaded yet; g_stale starts true for
// that.
std::string g_loaded_from;
bool g_stale = true;

// Creates the folder with its parents and returns the path even if that failed: the error is
// dropped here and shows up when the caller opens something in it.
fs::path ensure_dir(const fs::path &p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  return p;
}

} // namespace

// Matches without regard to case and gives nullopt for a name not in the table, which parse_disk()
// reports as an error.
std::optional<BusType> bus_type_from_name(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (size_t i = 0; i < std::size(kBusNames); ++i)
    if (kBusNames[i] == lower)
      return static_cast<BusType>(i);
  return std::nullopt;
}

// A value beyond the table gives "unknown" instead of reading past its end.
std::string_view bus_type_name(BusType bus) {
  auto i = static_cast<size_t>(bus);
  return i < std::size(kBusNames) ? kBusNames[i] : "unknown";
}

// Asking for one of these paths creates the folder it lies in, so callers can open the file at
// once. answers_file() is the exception and creates nothing.
fs::path Machine::registry_db() const { return ensure_dir(root) / "registry.sqlite"; }
fs::path Machine::efivars_dir() const { return ensure_dir(root / "efivars"); }
fs::path Machine::run_dir() const { return is_host ? host::run_dir() : ensure_dir(root / "run"); }
fs::path Machine::mnt_dir() const { return ensure_dir(root / "mnt"); }
fs::path Machine::power_log() const { return ensure_dir(root) / "power.log"; }
fs::path Machine::answers_file() const { return root / "answers.json"; }

namespace {
// Returns the dot-separated part at `index`, counted from 0: for "10.0.19045" index 2 gives 19045.
// A part that is empty or not there counts as 0, so "10.0" has build 0.
int version_part(const std::string &v, int index) {
  std::stringstream ss(v);
  std::string part;
  for (int i = 0; std::getline(ss, part, '.'); ++i)
    if (i == index)
      return part.empty() ? 0 : std::atoi(part.c_str());
  return 0;
}
} // namespace

int Machine::windows_major() const { return version_part(windows_version, 0); }
int Machine::windows_minor() const { return version_part(windows_version, 1); }
int Machine::windows_build() const { return version_part(windows_version, 2); }

Result<Machine> load_machine(const fs::path &folder) {
  fs::path file = folder / "machine.json";
  std::error_code ec;
  if (!fs::is_directory(folder, ec))
    return fail(kPathNotFound, "machine folder " + folder.string() + " does not exist");
  // A folder or a FIFO in place of machine.json is refused here, before any read: reading a
  // FIFO would wait for a writer that never comes.
  auto text = read_regular_file(file);
  if (!text) {
    if (text.error().code == kFileNotFound)
      return fail(kFileNotFound, "cannot open " + file.string());
    return text.error();
  }
  json j;
  try {
    j = json::parse(*text);
  } catch (const json::exception &e) {
    return fail(kInvalidData, file.string() + ": not valid JSON: " + e.what());
  }
  try {
    // The root is made absolute so that the machine's paths stay valid if the process later
    // changes its working directory.
    Machine m = parse_machine(j, fs::absolute(folder));
    return m;
  } catch (const JsonError &e) {
    return fail(kInvalidData, file.string() + ": " + e.text);
  } catch (const json::exception &e) {
    // Resolving paths in inside() can throw filesystem_error; together with the JSON library's own
    // errors it is turned into a Result here, so that callers need to handle no exception from
    // parsing.
    return fail(kInvalidData, file.string() + ": " + e.what());
  } catch (const fs::filesystem_error &e) {
    return fail(kInvalidData, file.string() + ": " + e.what());
  }
}

Result<Machine> load_host_machine() {
  // Under the test guard only the allow-listed loop devices are disks, and nothing at all
  // without a list: the host's own disks are never a test's.
  auto admitted = host::admitted_disks();
  if (!admitted)
    return admitted.error();
  Machine m;
  // Set for the run folder: run_dir() then answers the host's own place instead of one under the
  // root.
  m.is_host = true;
  m.root = host::state_dir();
  // The kernel provides this folder only when it was booted through UEFI.
  m.firmware = fs::exists("/sys/firmware/efi") ? Firmware::Uefi : Firmware::Bios;
  std::error_code ec;
  std::vector<std::string> names;
  // With a list, the names are taken in the list's order and the filter below does not apply,
  // which is how loop devices can be disks. A listed name that is not attached fails the whole
  // load rather than being left out, since that would shift the index of the disks after it.
  if (admitted->has_value()) {
    names = **admitted;
    for (const auto &name : names)
      if (!fs::exists(fs::path("/sys/block") / name, ec))
        return fail(kFileNotFound, std::string(host::kDisksEnv) + " names /dev/" + name +
                                       ", which is no attached disk");
  } else {
    for (const auto &entry : fs::directory_iterator("/sys/block", ec)) {
      std::string name = entry.path().filename().string();
      // Only whole physical disks: no loop, RAM, compressed-RAM, optical, floppy, mapper or md.
      static const char *skip[] = {"loop", "ram", "zram", "sr", "fd", "dm-", "md", "nbd"};
      // rfind(p, 0) == 0 tests whether the name starts with p: "loop0" is skipped, "sda" is not.
      bool skipped = std::any_of(std::begin(skip), std::end(skip),
                                 [&](const char *p) { return name.rfind(p, 0) == 0; });
      if (!skipped)
        names.push_back(name);
    }
    // Directory order is unspecified, and the position in m.disks is the disk's number, so sorting
    // gives the same numbers for the same set of disks. The order is by text: sdaa comes between
    // sda and sdb.
    std::sort(names.begin(), names.end());
  }
  if (names.size() > 256)
    names.resize(256);
  for (const auto &name : names) {
    fs::path sys = fs::path("/sys/block") / name;
    DiskSpec s;
    s.path = fs::path("/dev") / name;
    s.is_block_device = true;
    // Reads a decimal attribute below the disk's sysfs folder. The fallback covers a missing or
    // empty file.
    auto num = [&](const char *rel, uint32_t fallback) {
      std::string t = read_text(sys / rel);
      return t.empty() ? fallback : static_cast<uint32_t>(std::strtoul(t.c_str(), nullptr, 10));
    };
    s.sector_size = num("queue/logical_block_size", 512);
    s.physical_sector_size = num("queue/physical_block_size", s.sector_size);
    s.removable = num("removable", 0) != 0;
    // A disk that does not say whether it rotates is taken as rotating, so not as an SSD.
    s.ssd = num("queue/rotational", 1) == 0;
    s.read_only = num("ro", 0) != 0;
    s.model = read_text(sys / "device/model");
    s.vendor = read_text(sys / "device/vendor");
    s.firmware_revision = read_text(sys / "device/rev");
    if (s.firmware_revision.empty())
      s.firmware_revision = read_text(sys / "device/firmware_rev");
    s.serial = read_text(sys / "device/serial");
    // What sysfs leaves out, udev may know from its own probes of the disk.
    if (s.serial.empty())
      s.serial = disk_query::udev_property(name, "ID_SERIAL_SHORT");
    if (s.model.empty()) // ID_MODEL has its blanks turned into '_'; the encoded form keeps them
      s.model = disk_query::udev_decode(disk_query::udev_property(name, "ID_MODEL_ENC"));
    if (s.firmware_revision.empty())
      s.firmware_revision = disk_query::udev_property(name, "ID_REVISION");
    // The resolved path runs through the controllers the disk hangs on, which is what the "/usb"
    // and "/ata" tests look for. If it cannot be resolved it is empty, and the name alone decides.
    std::string link = fs::canonical(sys, ec).string();
    // The order matters: USB and SATA disks are named sd* too, so the path tests must come before
    // the plain "sd" case, which takes what is left as SCSI. A name that matches nothing, such as
    // a loop device, keeps the default bus.
    if (name.rfind("nvme", 0) == 0)
      s.bus = BusType::Nvme;
    else if (link.find("/usb") != std::string::npos)
      s.bus = BusType::Usb;
    else if (name.rfind("mmcblk", 0) == 0)
      s.bus = BusType::Sd;
    else if (link.find("/ata") != std::string::npos)
      s.bus = BusType::Sata;
    else if (name.rfind("vd", 0) == 0 || link.find("virtio") != std::string::npos)
      s.bus = BusType::Virtual;
    else if (name.rfind("sd", 0) == 0)
      s.bus = BusType::Scsi;
    // Last, because it chooses its query by s.bus and its answers replace the sysfs and udev
    // values gathered above.
    identify_host_disk(s);
    m.disks.push_back(std::move(s));
  }
  return m;
}

// Returns the machine the environment selects, loading it on first use, after reset_machine() or
// when the selection has changed. An empty DUPLORA_MACHINE counts as unset and means the host.
Result<const Machine *> current_machine() {
  std::lock_guard lock(g_mutex);
  const char *env = std::getenv("DUPLORA_MACHINE");
  std::string from = env ? env : "";
  // A change of DUPLORA_MACHINE is noticed without a reset, so a shared library that carries
  // its own copy of this layer follows the machine its caller switched to. The host's disks
  // follow the test guard's allow-list, so a change of that list is a change of machine too.
  std::string key = from;
  // The disk list enters the key only for the host; a machine folder does not depend on it, so
  // changing the list then causes no reload.
  if (const char *disks = std::getenv(host::kDisksEnv); from.empty() && disks)
    key = std::string("\n") + disks; // no machine folder path starts with a line break
  if (g_stale || key != g_loaded_from) {
    // The new entry is added behind the old ones. Each lives in its own allocation, so growth of
    // the vector does not move machines that callers point to. A failed load is kept too: later
    // calls repeat its error without trying again until the key changes or reset_machine() is
    // called.
    g_machines.push_back(
        std::make_unique<Result<Machine>>(from.empty() ? load_host_machine() : load_machine(from)));
    g_loaded_from = key;
    g_stale = false;
  }
  const Result<Machine> &current = *g_machines.back();
  if (!current.ok()) {
    set_last_error(current.error().code);
    return current.error();
  }
  return &current.value();
}

// Marks the machine for reloading and frees nothing. The next current_machine() reads it afresh,
// while pointers handed out earlier still show the old state.
void reset_machine() {
  std::lock_guard lock(g_mutex);
  g_stale = true;
}

} // namespace plat
