// Present devices and processors: machine.json's "hardware" key or the host's sysfs, and the
// WMI classes built from them.
#include "platform/hardware.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>

#include "platform/text.h"

namespace fs = std::filesystem;

namespace plat::hardware {

namespace {

// Builds an Inventory of devices, processors and disk buses, and answers WMI class queries from
// it. inventory() takes the facts from the loaded machine or, for the host, from
// read_host_inventory, which reads the PCI functions first so that disks can then be tied to them
// by parent id. wmi_instances works on a finished Inventory and follows those parent ids through
// controller_ancestor to pair devices with controllers. A missing sysfs file comes back from
// read_line as an empty string, which read_hex turns into nullopt.
std::string read_line(const fs::path &p) {
  std::ifstream in(p);
  std::string s;
  std::getline(in, s);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
    s.pop_back();
  return s;
}

// "0x8086" as sysfs writes PCI ids; nullopt when the file is missing or malformed.
std::optional<unsigned long> read_hex(const fs::path &p) {
  std::string s = read_line(p);
  if (s.empty())
    return std::nullopt;
  char *end = nullptr;
  unsigned long v = std::strtoul(s.c_str(), &end, 16);
  // Text left over after the digits rejects the whole value; base 16 lets strtoul accept the 0x
  // prefix.
  if (end == s.c_str() || *end != '\0')
    return std::nullopt;
  return v;
}

// Pads with zeros to at least the given digits and never cuts: hex(0x2, 2) gives "02", while a
// larger value comes out longer. The buffer has room for the 16 digits of a 64-bit value.
std::string hex(unsigned long value, int digits) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%0*lX", digits, value);
  return buf;
}

// "0000:00:1f.2"
bool is_pci_address(const std::string &name) {
  if (name.size() != 12 || name[4] != ':' || name[7] != ':' || name[10] != '.')
    return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11})
    if (!std::isxdigit(static_cast<unsigned char>(name[i])))
      return false;
  return true;
}

// The class holds base class, subclass and programming interface, one byte each. For 0x010601 the
// shifts give base 01 and subclass 06, so "ide"; 0x0C0330 gives "usb". An empty result marks a
// function that is no controller.
std::string controller_of_class(unsigned long cls) {
  unsigned long base = cls >> 16 & 0xFF, sub = cls >> 8 & 0xFF;
  if (base == 0x01)
    return sub == 0x01 || sub == 0x06 ? "ide" : "scsi";
  if (base == 0x0C && sub == 0x03)
    return "usb";
  return "";
}

std::optional<PnpDeviceSpec> read_pci_function(const fs::path &dir, const std::string &address) {
  auto ven = read_hex(dir / "vendor"), dev = read_hex(dir / "device");
  if (!ven || !dev)
    return std::nullopt;
  unsigned long sub_ven = read_hex(dir / "subsystem_vendor").value_or(0);
  unsigned long sub_dev = read_hex(dir / "subsystem_device").value_or(0);
  unsigned long rev = read_hex(dir / "revision").value_or(0);
  unsigned long cls = read_hex(dir / "class").value_or(0);
  std::string base = "PCI\\VEN_" + hex(*ven, 4) + "&DEV_" + hex(*dev, 4);
  // The subsystem device goes before its vendor: device 0xB005 and vendor 0x1458 give
  // SUBSYS_B0051458.
  std::string subsys = base + "&SUBSYS_" + hex(sub_dev, 4) + hex(sub_ven, 4);
  PnpDeviceSpec d;
  std::string slot = address;
  std::replace(slot.begin(), slot.end(), ':', '&');
  std::replace(slot.begin(), slot.end(), '.', '&');
  d.instance_id = subsys + "&REV_" + hex(rev, 2) + "\\3&" + text::to_upper_windows(slot);
  // Ordered from most to least specific. Shifting the class by 8 drops the programming interface,
  // so 0x010601 yields CC_010601 and then CC_0106.
  d.hardware_ids = {subsys + "&REV_" + hex(rev, 2), subsys, base + "&CC_" + hex(cls, 6),
                    base + "&CC_" + hex(cls >> 8, 4)};
  std::error_code ec;
  if ((cls >> 8) == 0x0200 && !fs::exists(dir / "driver", ec))
    d.description = "Ethernet Controller";
  d.controller = controller_of_class(cls);
  return d;
}

std::string interface_type(BusType bus) {
  switch (bus) {
  case BusType::Ata:
  case BusType::Sata:
  case BusType::Atapi:
    return "IDE";
  case BusType::Usb:
    return "USB";
  case BusType::Ieee1394:
    return "1394";
  default:
    return "SCSI";
  }
}

// The enumerator Windows names a disk of that interface with.
std::string disk_enumerator(BusType bus) {
  std::string type = interface_type(bus);
  // An IEEE 1394 disk has its own interface type but falls to "SCSI" here.
  return type == "USB" ? "USBSTOR" : type == "IDE" ? "IDE" : "SCSI";
}

// A backslash becomes '_' like other punctuation, so a model cannot add a separator to the
// instance id: "WD 10-X" gives "WD_10_X".
std::string model_token(const std::string &model) {
  std::string out;
  for (char c : model)
    out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out.empty() ? "DISK" : out;
}

std::string double_backslashes(std::string_view s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '\\')
      out += '\\';
  }
  return out;
}

// The pointer refers into inv.devices, so it holds only until that vector changes.
const PnpDeviceSpec *find_device(const Inventory &inv, std::string_view id) {
  for (const auto &d : inv.devices)
    if (text::iequals_windows(d.instance_id, id))
      return &d;
  return nullptr;
}

// The nearest ancestor that is a controller; the walk is bounded, so a parent loop in a
// hand-written machine.json ends.
const PnpDeviceSpec *controller_ancestor(const Inventory &inv, const PnpDeviceSpec &dev) {
  const PnpDeviceSpec *at = &dev;
  // The step limit is the number of devices: when two non-controllers name each other as parent
  // and nothing else is listed, the walk ends after two steps with nullptr. It looks at the parent
  // first, not at the device itself.
  for (size_t steps = 0; steps < inv.devices.size() && !at->parent.empty(); ++steps) {
    at = find_device(inv, at->parent);
    if (!at)
      return nullptr;
    if (!at->controller.empty())
      return at;
  }
  return nullptr;
}

} // namespace

Inventory read_host_inventory(const fs::path &sys_root, const fs::path &cpuinfo,
                              const std::vector<DiskSpec> &disks) {
  Inventory inv;
  std::ifstream cpu(cpuinfo);
  for (std::string line; std::getline(cpu, line);) {
    if (line.rfind("model name", 0) != 0)
      continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos)
      continue;
    size_t start = line.find_first_not_of(" \t", colon + 1);
    // A name of blanks still adds an empty entry, so the numbering of later processors does not
    // shift.
    inv.processors.push_back(start == std::string::npos ? "" : line.substr(start));
  }

  std::error_code ec;
  std::vector<std::string> addresses;
  for (const auto &e : fs::directory_iterator(sys_root / "bus/pci/devices", ec))
    if (is_pci_address(e.path().filename().string()))
      addresses.push_back(e.path().filename().string());
  // Directory order is unspecified; sorting gives the devices a stable order.
  std::sort(addresses.begin(), addresses.end());
  std::map<std::string, std::string> id_of_address;
  for (const auto &a : addresses)
    if (auto d = read_pci_function(sys_root / "bus/pci/devices" / a, a)) {
      id_of_address[a] = d->instance_id;
      inv.devices.push_back(std::move(*d));
    }

  for (size_t n = 0; n < disks.size(); ++n) {
    const DiskSpec &disk = disks[n];
    // Recorded before the block-device test, so position n in disk_buses stays disk number n even
    // for a disk that gets no device entry.
    inv.disk_buses.push_back(disk.bus);
    if (!disk.is_block_device)
      continue;
    PnpDeviceSpec d;
    std::string prefix = disk_enumerator(disk.bus) + "\\DISK&PROD_" + model_token(disk.model);
    d.instance_id = prefix + "\\" + std::to_string(n);
    d.hardware_ids = {prefix, "GenDisk"};
    d.description = "Disk drive";
    d.disk = static_cast<int>(n);
    // Resolving the sysfs link gives a path whose components include the PCI addresses passed on
    // the way. With 0000:00:1c.0/0000:02:00.0 in it, the second address sets the parent; if
    // resolving fails, the disk is still listed, with no parent assigned.
    fs::path real = fs::canonical(sys_root / "block" / disk.path.filename(), ec);
    if (!ec)
      for (const auto &part : real)
        if (auto it = id_of_address.find(part.string()); it != id_of_address.end())
          d.parent = it->second; // the last PCI function on the path is the nearest
    inv.devices.push_back(std::move(d));
  }
  return inv;
}

Result<Inventory> inventory() {
  auto machine = current_machine();
  if (!machine.ok())
    return machine.error();
  const Machine &m = **machine;
  if (m.is_host)
    return read_host_inventory("/sys", "/proc/cpuinfo", m.disks);
  Inventory inv;
  if (m.hardware) {
    inv.processors = m.hardware->processors;
    inv.devices = m.hardware->devices;
  }
  // Filled even when the machine has no hardware description, so Win32_DiskDrive still lists its
  // disks.
  for (const auto &d : m.disks)
    inv.disk_buses.push_back(d.bus);
  return inv;
}

std::optional<InstanceParts> split_instance_id(std::string_view id) {
  size_t a = id.find('\\');
  if (a == std::string_view::npos)
    return std::nullopt;
  size_t b = id.find('\\', a + 1);
  // Requires exactly two backslashes with text on all sides: "PCI\VEN_1\3" splits, while "PCI\\3"
  // and "PCI\VEN_1\" do not.
  if (b == std::string_view::npos || a == 0 || b == a + 1 || b + 1 >= id.size() ||
      id.find('\\', b + 1) != std::string_view::npos)
    return std::nullopt;
  // The parts are views into id, so the caller's string must outlive them.
  return InstanceParts{id.substr(0, a), id.substr(a + 1, b - a - 1), id.substr(b + 1)};
}

std::optional<std::string> WmiObject::get(std::string_view name) const {
  for (const auto &[key, value] : properties)
    if (text::iequals_windows(key, name))
      return value;
  return std::nullopt;
}

std::string wmi_object_path(std::string_view class_name, std::string_view device_id) {
  return "\\\\LOCALHOST\\ROOT\\CIMV2:" + std::string(class_name) + ".DeviceID=\"" +
         double_backslashes(device_id) + "\"";
}

Result<std::vector<WmiObject>> wmi_instances(const Inventory &inv, std::string_view class_name) {
  std::vector<WmiObject> out;
  if (text::iequals_windows(class_name, "Win32_Processor")) {
    for (size_t i = 0; i < inv.processors.size(); ++i)
      out.push_back({{{"DeviceID", "CPU" + std::to_string(i)}, {"Name", inv.processors[i]}}});
    return out;
  }
  if (text::iequals_windows(class_name, "Win32_DiskDrive")) {
    for (size_t n = 0; n < inv.disk_buses.size(); ++n) {
      std::string pnp;
      // The loop runs to the end, so the last device carrying this disk number wins; with none the
      // id stays empty.
      for (const auto &d : inv.devices)
        if (d.disk && static_cast<size_t>(*d.disk) == n)
          pnp = d.instance_id;
      out.push_back({{{"DeviceID", "\\\\.\\PHYSICALDRIVE" + std::to_string(n)},
                      {"Index", std::to_string(n)},
                      {"InterfaceType", interface_type(inv.disk_buses[n])},
                      {"PNPDeviceID", pnp}}});
    }
    return out;
  }
  struct Association {
    const char *name, *kind, *controller_class;
  };
  static const Association kAssociations[] = {
      {"Win32_IDEControllerDevice", "ide", "Win32_IDEController"},
      {"Win32_SCSIControllerDevice", "scsi", "Win32_SCSIController"},
      {"Win32_USBControllerDevice", "usb", "Win32_USBController"},
  };
  for (const auto &assoc : kAssociations) {
    if (!text::iequals_windows(class_name, assoc.name))
      continue;
    for (const auto &d : inv.devices) {
      const PnpDeviceSpec *ctl = controller_ancestor(inv, d);
      if (!ctl || ctl->controller != assoc.kind)
        continue;
      out.push_back({{{"Antecedent", wmi_object_path(assoc.controller_class, ctl->instance_id)},
                      {"Dependent", wmi_object_path("Win32_PnPEntity", d.instance_id)}}});
    }
    // A served class without matching devices gives an empty list; the error below is for unknown
    // names.
    return out;
  }
  return fail(kInvalidParameter, "WMI class " + std::string(class_name) + " is not served");
}

} // namespace plat::hardware
