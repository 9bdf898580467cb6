// Present devices and processors of the machine, and the management (WMI) classes that
// Windows answers from them.
//
// Windows keeps its present devices in the Plug and Play device tree and lets programs ask
// about them through WMI. Here the tree comes from the machine:
//   - a test machine: machine.json's optional "hardware" key (platform/machine.h); without it
//     the machine has no devices and no processors;
//   - the host: the PCI functions of /sys/bus/pci/devices, one disk device per physical disk
//     (its parent is the PCI function its sysfs path runs through), the processor names of
//     /proc/cpuinfo.
//
// Host devices are named as Windows names them where sysfs has the facts:
//   instance id   "PCI\VEN_8086&DEV_2922&SUBSYS_B0051458&REV_02\3&0000&00&1F&2" (the last
//                 part is the PCI address, as Windows' instance part stands for the slot);
//   hardware ids  VEN&DEV&SUBSYS&REV, VEN&DEV&SUBSYS, VEN&DEV&CC_<class><subclass><prog-if>,
//                 VEN&DEV&CC_<class><subclass>, in this order, hexadecimal upper case;
//   description   "Ethernet Controller" for an Ethernet function without a bound driver, as
//                 Windows names a network adapter whose driver is missing; otherwise empty;
//   controller    "ide" for class 01 subclass 01 (IDE) and 06 (SATA), "scsi" for the other
//                 mass-storage subclasses, "usb" for class 0C subclass 03;
//   disks         "IDE\DISK&PROD_<model>\<n>" for ATA buses, "USBSTOR\..." for USB, else
//                 "SCSI\..." (model letters and digits kept, anything else becomes '_').
//
// WMI: the classes the suite asks for, with the properties it reads:
//   Win32_Processor            Name, DeviceID ("CPU0", ...)
//   Win32_DiskDrive            DeviceID ("\\.\PHYSICALDRIVE0"), Index, PNPDeviceID,
//                              InterfaceType ("IDE" for ATA, SATA and ATAPI buses, "USB",
//                              "1394", else "SCSI"), one per disk of the machine
//   Win32_IDEControllerDevice  Antecedent (the controller), Dependent (the device): one
//   Win32_SCSIControllerDevice association per device whose nearest controller ancestor is
//   Win32_USBControllerDevice  of that kind
// Object paths are written as WMI writes them: \\LOCALHOST\ROOT\CIMV2:<class>.DeviceID="<id>"
// with every backslash of the id doubled.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/machine.h"

namespace plat::hardware {

struct Inventory {
  std::vector<std::string> processors;
  std::vector<PnpDeviceSpec> devices;
  std::vector<BusType> disk_buses; // the machine's physical disks, by number
};

// The current machine's devices (see above). Fails only when the machine cannot be loaded.
Result<Inventory> inventory();

// The host's devices read from a sysfs tree and a cpuinfo file (normally "/sys" and
// "/proc/cpuinfo"); disks are the machine's (block devices under <sys_root>/block).
// Missing files give fewer facts, never an error.
Inventory read_host_inventory(const std::filesystem::path &sys_root,
                              const std::filesystem::path &cpuinfo,
                              const std::vector<DiskSpec> &disks);

// The enumerator, device and instance parts of an instance id ("PCI", "VEN_...", "3&...").
struct InstanceParts {
  std::string_view enumerator, device, instance;
};
std::optional<InstanceParts> split_instance_id(std::string_view instance_id);

// One object of a WMI class: its properties, all as text.
struct WmiObject {
  std::vector<std::pair<std::string, std::string>> properties;
  // The property's text (name compared ignoring case); nullopt when the class has none.
  std::optional<std::string> get(std::string_view name) const;
};

// Every object of the class (name compared ignoring case), as "SELECT * FROM <class>" gives
// them. kInvalidParameter for a class this machine does not serve.
Result<std::vector<WmiObject>> wmi_instances(const Inventory &inventory,
                                             std::string_view class_name);

// \\LOCALHOST\ROOT\CIMV2:<class_name>.DeviceID="<id, backslashes doubled>".
std::string wmi_object_path(std::string_view class_name, std::string_view device_id);

} // namespace plat::hardware
