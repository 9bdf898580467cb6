// Test machines for the disk health monitor.
#include "health/service/tests/health_machine.h"

#include <fstream>

#include <gtest/gtest.h>

#include "platform/bytes.h"
#include "testing/disk_image.h"
#include "testing/machine_folder.h"

namespace fs = std::filesystem;

namespace fixture {

// Builds the drives that the health tests run on: attribute lists and identity texts become
// 512-byte pages, and make_health_machine stores these with one image file per disk in a fresh
// folder. Attribute and threshold pages share one layout, 12-byte slots from byte 2, and the same
// order, so slot i describes the same attribute in both. Entries past the thirtieth are dropped.
std::vector<uint8_t> smart_attribute_page(const std::vector<SmartAttr> &attrs) {
  std::vector<uint8_t> page(512, 0);
  page[0] = 0x10;
  for (size_t i = 0; i < attrs.size() && i < 30; ++i) {
    uint8_t *e = page.data() + 2 + 12 * i;
    e[0] = attrs[i].id;
    e[1] = 0x0F;
    e[3] = attrs[i].current;
    e[4] = attrs[i].worst;
    // Raw values are stored low byte first: 1234 (0x04D2) becomes D2 04 00 00 00 00. Bits above
    // the 48th are lost.
    for (int b = 0; b < 6; ++b)
      e[5 + b] = static_cast<uint8_t>(attrs[i].raw >> (8 * b));
  }
  return page;
}

std::vector<uint8_t> smart_threshold_page(const std::vector<SmartAttr> &attrs) {
  std::vector<uint8_t> page(512, 0);
  page[0] = 0x10;
  for (size_t i = 0; i < attrs.size() && i < 30; ++i) {
    page[2 + 12 * i] = attrs[i].id;
    page[3 + 12 * i] = attrs[i].threshold;
  }
  return page;
}

std::vector<uint8_t> ata_identify_page(const std::string &serial, const std::string &firmware,
                                       const std::string &model, uint16_t major_version) {
  std::vector<uint8_t> page(512, 0);
  // ATA strings: blank-padded, two characters per word, the first in the high byte.
  auto put = [&page](int word, int words, const std::string &text) {
    std::string padded = text;
    // Resizing also cuts a text that is longer than its field.
    padded.resize(2 * words, ' ');
    for (int i = 0; i < words; ++i) {
      // "SN0001" is stored as the bytes "NS0010".
      page[2 * (word + i)] = static_cast<uint8_t>(padded[2 * i + 1]);
      page[2 * (word + i) + 1] = static_cast<uint8_t>(padded[2 * i]);
    }
  };
  put(10, 10, serial);
  put(23, 4, firmware);
  put(27, 20, model);
  plat::put_le16(page.data() + 2 * 80, major_version);
  return page;
}

HealthDisk health_disk(const std::string &model, plat::BusType bus,
                       const std::vector<SmartAttr> &attrs) {
  HealthDisk d;
  d.model = model;
  d.bus = bus;
  d.attrs = attrs;
  return d;
}

// Must be called from a running test, since current_test_info() is null elsewhere. The position in
// `disks` becomes the number in the image name.
fs::path make_health_machine(const std::vector<HealthDisk> &disks) {
  const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
  fs::path dir = fresh_dir(std::string("health_") + info->test_suite_name() + "_" + info->name());
  plat::Machine m;
  m.time_scale = 0;
  for (size_t i = 0; i < disks.size(); ++i) {
    const HealthDisk &h = disks[i];
    fs::path image = dir / ("disk" + std::to_string(i) + ".img");
    { std::ofstream(image, std::ios::binary | std::ios::trunc); }
    // resize_file needs an existing file, so the block above creates an empty one and closes it
    // first.
    fs::resize_file(image, h.size_bytes);
    if (h.mbr_signature != 0) {
      // Opening for both reading and writing keeps the image's size; output alone would truncate
      // it.
      std::fstream f(image, std::ios::binary | std::ios::in | std::ios::out);
      uint8_t sig[4];
      plat::put_le32(sig, h.mbr_signature);
      f.seekp(440);
      f.write(reinterpret_cast<const char *>(sig), 4);
    }
    plat::DiskSpec d = machine_disk(image, h.model, h.serial, h.bus);
    d.vendor = h.vendor;
    d.firmware_revision = h.firmware;
    d.removable = h.removable;
    // Without attributes the drive gets no IDENTIFY page either.
    if (!h.attrs.empty()) {
      d.smart_data = smart_attribute_page(h.attrs);
      d.smart_thresholds = smart_threshold_page(h.attrs);
      d.ata_identify = ata_identify_page(h.serial, h.firmware, h.model);
    }
    m.disks.push_back(std::move(d));
  }
  auto st = write_machine_folder(dir, m);
  // A failed write marks the test as failed but does not stop it; the folder is still returned.
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().text());
  return dir;
}

} // namespace fixture
