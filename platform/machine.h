// The machine the suite runs on: a test folder described by machine.json, or this host.
//
// With DUPLORA_MACHINE naming a folder, everything Windows would hold (disks, registry,
// UEFI variables, named objects, mount points, power actions, scripted answers) lives in
// that folder. Without it, the machine is the host: the whole-disk block devices of
// /sys/block in name order, state under /var/lib/duplora.
//
// machine.json (every key optional unless marked):
//   {
//     "firmware": "uefi" | "bios",            default "uefi"
//     "windows_version": "10.0.19045",         major.minor[.build]
//     "service_pack": 0,
//     "pe": true,                              a Windows PE environment
//     "time_scale": 1.0,                       0 makes every wait instant
//     "system_disk": 0,                        disk that holds the running system
//     "available_memory": 8589934592,          physical memory free for use, in bytes
//                                              (default: what this host has free)
//     "disks": [ {                             physical disks, in number order
//        "image": "disk0.img",                  (required; a file inside the folder)
//        "sector_size": 512, "physical_sector_size": 4096,
//        "model": "...", "serial": "...", "firmware_revision": "...", "vendor": "...",
//        "bus": "sata" | "ata" | "atapi" | "scsi" | "sas" | "usb" | "nvme" | "sd" | "mmc"
//               | "raid" | "virtual" | "file_backed_virtual" | "ieee1394" | "fibre"
//               | "iscsi" | "spaces" | "unknown",
//        "removable": false, "ssd": false, "read_only": false,
//        "usb_vendor_id": 0, "usb_product_id": 0,
//        "ata_identify": "<hex>", "nvme_identify": "<hex>",
//        "smart_data": "<hex>", "smart_thresholds": "<hex>", "nvme_health": "<hex>",
//        "geometry_fails": false,
//        "write_ms_per_mib": 0, "flush_ms": 0,   a slow medium: each write takes that many ms
//                                              of machine time per MiB (at least 1 ms), each
//                                              flush that many ms
//        "faults": [ { "op": "read" | "write", "first_lba": 0, "last_lba": 0, "error": 23 } ]
//     } ],
//     "recorders": [ {                         optical recorders backed by files
//        "image": "disc0.iso",                  (required; the "disc", inside the folder)
//        "letter": "E", "vendor": "...", "product": "...", "revision": "...",
//        "medium": true,                        false: the tray is empty
//        "read_only": false                     true: the medium cannot be written
//     } ],
//     "volumes": [ { "letter": "C", "disk": 0, "partition": 3 }     (partition: 1-based)
//                | { "letter": "X", "folder": "sysroot" } ],
//     "hardware": {                            present devices and processors (plat::hardware)
//        "processors": ["Intel(R) Core(TM) i5-8250U CPU @ 1.60GHz"],
//        "devices": [ {
//           "id": "PCI\\VEN_8086&DEV_2922\\3&21436425&0&FA",     (required)
//                                                enumerator\device\instance, unique
//           "hardware_ids": ["PCI\\VEN_8086&DEV_2922"], "description": "...",
//           "parent": "<id of another device>",
//           "controller": "ide" | "scsi" | "usb",    the device is such a controller
//           "disk": 0                                the device is that physical disk
//        } ]
//     }
//   }
// Paths are relative to the machine folder and may not leave it: a test machine never
// touches a device outside its folder. Unknown keys are errors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace plat {

// STORAGE_BUS_TYPE numbers as Windows reports them.
enum class BusType : uint32_t {
  Unknown = 0,
  Scsi = 1,
  Atapi = 2,
  Ata = 3,
  Ieee1394 = 4,
  Ssa = 5,
  Fibre = 6,
  Usb = 7,
  Raid = 8,
  IScsi = 9,
  Sas = 10,
  Sata = 11,
  Sd = 12,
  Mmc = 13,
  Virtual = 14,
  FileBackedVirtual = 15,
  Spaces = 16,
  Nvme = 17,
};

enum class Firmware { Uefi, Bios };

// An injected transfer failure: any read (or write) touching [first_lba, last_lba] fails
// with the given Windows error.
struct Fault {
  enum class Op { Read, Write } op = Op::Read;
  uint64_t first_lba = 0;
  uint64_t last_lba = 0;
  uint32_t error = kCrc;
};

struct DiskSpec {
  std::filesystem::path path; // image file or block device
  bool is_block_device = false;
  uint32_t sector_size = 512;
  uint32_t physical_sector_size = 512;
  std::string model, serial, firmware_revision, vendor;
  BusType bus = BusType::Unknown;
  bool removable = false;
  bool ssd = false;
  bool read_only = false;
  uint16_t usb_vendor_id = 0, usb_product_id = 0;
  std::vector<uint8_t> ata_identify;  // 512 bytes when present
  std::vector<uint8_t> nvme_identify; // 4096 bytes when present
  std::vector<uint8_t> smart_data;    // 512 bytes when present
  std::vector<uint8_t> smart_thresholds;
  std::vector<uint8_t> nvme_health; // the NVMe SMART / health log page, 512 bytes when present
  bool geometry_fails = false;
  std::vector<Fault> faults;
  // A slow medium: machine time a write takes per MiB, and a flush.
  uint32_t write_ms_per_mib = 0;
  uint32_t flush_ms = 0;
};

struct VolumeSpec {
  char letter = 0;              // 'A'..'Z'
  std::optional<int> disk;      // with partition: a partition of a disk
  int partition = 0;            // 1-based partition number on that disk
  std::filesystem::path folder; // or: a plain folder serving this letter
};

// An optical recorder of a test machine; libburn reaches it as a "stdio:" pseudo-drive.
struct RecorderSpec {
  std::filesystem::path image;
  char letter = 0;
  std::string vendor, product, revision;
  bool medium = true;
  bool read_only = false;
};

// A present device of a test machine, as the Plug and Play manager lists it.
struct PnpDeviceSpec {
  std::string instance_id; // enumerator\device\instance, unique ignoring case
  std::vector<std::string> hardware_ids;
  std::string description; // DeviceDesc
  std::string parent;      // instance id of the parent device; "" at the top
  std::string controller;  // "ide", "scsi", "usb" or ""
  std::optional<int> disk; // the physical disk this device is
};

// The optional "hardware" key: without it a test machine has no devices and no processors.
struct HardwareSpec {
  std::vector<std::string> processors;
  std::vector<PnpDeviceSpec> devices;
};

struct Machine {
  bool is_host = false;
  std::filesystem::path root; // the machine folder (host: the state folder)
  Firmware firmware = Firmware::Uefi;
  std::string windows_version = "10.0.19045";
  int service_pack = 0;
  bool pe = false;
  double time_scale = 1.0;
  std::optional<int> system_disk;
  std::optional<uint64_t> available_memory; // bytes; unset: the host's own
  std::vector<DiskSpec> disks;
  std::vector<VolumeSpec> volumes;
  std::vector<RecorderSpec> recorders;
  std::optional<HardwareSpec> hardware; // test machines only; the host reads sysfs

  // Where the machine keeps its state; every path exists or is created on first use.
  std::filesystem::path registry_db() const;  // registry.sqlite
  std::filesystem::path efivars_dir() const;  // efivars/
  std::filesystem::path run_dir() const;      // run/ (host: /run/duplora)
  std::filesystem::path mnt_dir() const;      // mnt/
  std::filesystem::path power_log() const;    // power.log
  std::filesystem::path answers_file() const; // answers.json
  // major, minor and build of windows_version (missing parts 0).
  int windows_major() const;
  int windows_minor() const;
  int windows_build() const;
};

// Reads a machine folder. Errors name the file and the offending key.
Result<Machine> load_machine(const std::filesystem::path &folder);
// Describes this host.
Result<Machine> load_host_machine();

// The process's machine, loaded on first use from DUPLORA_MACHINE (or the host), and again
// whenever DUPLORA_MACHINE names another folder. A malformed machine is reported here every
// time it is asked for, never by a crash. Pointers handed out stay valid for the process.
Result<const Machine *> current_machine();
// Makes the next current_machine() read the machine folder again (its machine.json may have
// changed). For tests.
void reset_machine();

// Parses "sata", "usb", ...; nullopt for an unknown word.
std::optional<BusType> bus_type_from_name(std::string_view name);
std::string_view bus_type_name(BusType bus);

} // namespace plat
