// Test machines for the disk health monitor: disks with S.M.A.R.T. pages and IDENTIFY data.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/machine.h"

namespace fixture {

// One attribute entry of a S.M.A.R.T. page.
struct SmartAttr {
  uint8_t id = 0;
  uint8_t current = 0;
  uint8_t worst = 0;
  uint64_t raw = 0; // low 6 bytes used
  uint8_t threshold = 0;
};

// The 512-byte attribute page and threshold page of the entries, in slot order.
std::vector<uint8_t> smart_attribute_page(const std::vector<SmartAttr> &attrs);
std::vector<uint8_t> smart_threshold_page(const std::vector<SmartAttr> &attrs);
// An ATA IDENTIFY page with the texts in its byte-swapped words and word 80 set.
std::vector<uint8_t> ata_identify_page(const std::string &serial, const std::string &firmware,
                                       const std::string &model, uint16_t major_version = 0x01F0);

struct HealthDisk {
  std::string model;
  std::string vendor;
  std::string serial = "SN0001";
  std::string firmware = "FW01";
  plat::BusType bus = plat::BusType::Sata;
  bool removable = false;
  std::vector<SmartAttr> attrs; // empty: the drive has no S.M.A.R.T. pages
  uint64_t size_bytes = 1 << 20;
  uint32_t mbr_signature = 0; // written at byte 440 of the image when not 0
};

// A drive of the given model and bus, with S.M.A.R.T. pages of `attrs` (none when empty).
HealthDisk health_disk(const std::string &model, plat::BusType bus,
                       const std::vector<SmartAttr> &attrs = {});

// A fresh machine folder (time_scale 0) named after the running test, with the disks as
// sparse images. Answers the folder.
std::filesystem::path make_health_machine(const std::vector<HealthDisk> &disks);

} // namespace fixture
