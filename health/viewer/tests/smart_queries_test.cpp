// Tests of the S.M.A.R.T. and drive queries through the real broker: the query kind of each bus,
// the pages on the ATA and miniport paths, the geometry, and the computer's maker and model.
#include "health/viewer/smart_queries.h"

#include <fstream>

#include <gtest/gtest.h>

#include "health/viewer/tests/viewer_fixture.h"

namespace fs = std::filesystem;

namespace {

const std::vector<fixture::SmartAttr> kAttrs = {{0x01, 100, 100, 0, 16}, {0xC2, 35, 45, 35, 0}};

std::vector<fixture::HealthDisk> Disks() {
  fixture::HealthDisk usb = fixture::health_disk("Stick", plat::BusType::Usb, kAttrs);
  usb.removable = true;
  fixture::HealthDisk big = fixture::health_disk("Big", plat::BusType::Ata, kAttrs);
  big.size_bytes = (uint64_t{1} << 32) * 512 + (uint64_t{5} << 20); // past 2 TiB, sparse
  return {fixture::health_disk("SATA", plat::BusType::Sata, kAttrs),
          usb,
          fixture::health_disk("SCSI", plat::BusType::Scsi, kAttrs),
          fixture::health_disk("RAID", plat::BusType::Raid),
          fixture::health_disk("NVMe", plat::BusType::Nvme, kAttrs),
          big};
}

} // namespace

TEST(SmartQueriesTest, KindsAndPagesByBus) {
  fixture::ViewerMachine machine(Disks());
  SmartPageSet pages;
  struct Expect {
    int32_t kind;
    bool pages; // whether the drive answers its S.M.A.R.T. reads
  } expect[] = {{kQueryAta, true},           {kQueryMiniport, false}, {kQueryScsiMiniport, true},
                {kQueryRaidMiniport, false}, {kQueryMiniport, false}, {kQueryAta, true}};
  const auto attrs = fixture::smart_attribute_page(kAttrs);
  const auto limits = fixture::smart_threshold_page(kAttrs);
  for (uint8_t disk = 0; disk < 6; ++disk) {
    ASSERT_EQ(ProbeDiskBus(pages, disk), 1) << int(disk);
    EXPECT_EQ(pages.records[disk].present, 1);
    EXPECT_EQ(pages.records[disk].disk_number, disk);
    EXPECT_EQ(pages.records[disk].kind, expect[disk].kind) << int(disk);
    EXPECT_EQ(EnableSmart(pages, disk) != 0, expect[disk].pages) << int(disk);
    EXPECT_EQ(ReadSmartData(pages, disk, pages.attributes[disk], 0), expect[disk].pages ? 1 : 0);
    EXPECT_EQ(ReadSmartData(pages, disk, pages.thresholds[disk], 1), expect[disk].pages ? 1 : 0);
    EXPECT_EQ(ReadIdentify(pages, disk, pages.identify[disk]), expect[disk].pages ? 1 : 0);
    if (expect[disk].pages) {
      EXPECT_TRUE(std::equal(attrs.begin(), attrs.end(), pages.attributes[disk].begin()));
      EXPECT_TRUE(std::equal(limits.begin(), limits.end(), pages.thresholds[disk].begin()));
      EXPECT_EQ(pages.identify[disk][2 * 23 + 1], 'F') << "firmware text, swapped";
    } else {
      EXPECT_EQ(pages.attributes[disk], SmartPage{}) << "a failed read leaves the page";
    }
  }
  // A drive that does not exist: 0, its record untouched.
  EXPECT_EQ(ProbeDiskBus(pages, 6), 0);
  EXPECT_EQ(pages.records[6].present, 0);
  EXPECT_EQ(ProbeDiskBus(pages, 10), 0) << "only disk numbers 0 to 9";
  SmartPage page{};
  EXPECT_EQ(ReadSmartData(pages, 200, page, 0), 0);
}

TEST(SmartQueriesTest, GeometryOfFixedDrives) {
  fixture::ViewerMachine machine(Disks());
  DriveGeometry g;
  ASSERT_EQ(QueryDiskGeometryEx(0, g), 1);
  EXPECT_EQ(g.tracks_per_cylinder, 255u);
  EXPECT_EQ(g.sectors_per_track, 63u);
  EXPECT_EQ(g.bytes_per_sector, 512u);
  EXPECT_EQ(g.total_sectors, 2048u) << "1 MiB of 512-byte sectors";
  // A disk past 2 TiB keeps the low 32 bits of its sector count; the plain query counts whole
  // cylinders of 255 x 63 sectors.
  ASSERT_EQ(QueryDiskGeometryEx(5, g), 1);
  EXPECT_EQ(g.total_sectors, (5u << 20) / 512);
  DriveGeometry plain;
  ASSERT_EQ(QueryDiskGeometry(5, plain), 1);
  EXPECT_EQ(plain.cylinders, 267349u);
  EXPECT_EQ(plain.total_sectors, 267349u * 255u * 63u);
  // USB (removable and on the USB bus) and missing drives are not listed.
  EXPECT_EQ(QueryDiskGeometryEx(1, g), 0);
  EXPECT_EQ(QueryDiskGeometry(1, g), 0);
  EXPECT_EQ(QueryDiskGeometryEx(6, g), 0);
}

TEST(SmartQueriesTest, ComputerMakerAndModel) {
  fs::path dmi = fixture::fresh_dir("health_dmi");
  std::ofstream(dmi / "sys_vendor") << "Pellucor Computers\n";
  std::ofstream(dmi / "product_name") << std::string(300, 'M') << "\n";
  std::string maker, model;
  ASSERT_EQ(GetComputerMakerModel(maker, model, dmi), 1);
  EXPECT_EQ(maker, "Pellucor Computers");
  EXPECT_EQ(model, std::string(259, 'M'));
  // A name cut at 259 bytes never ends inside a character.
  std::ofstream(dmi / "product_name") << std::string(258, 'M') << "日本\n";
  ASSERT_EQ(GetComputerMakerModel(maker, model, dmi), 1);
  EXPECT_EQ(model, std::string(258, 'M'));
  std::string kept = "kept";
  EXPECT_EQ(GetComputerMakerModel(kept, kept, dmi / "missing"), 0);
  EXPECT_EQ(kept, "kept");
  // A test machine has no firmware tables.
  fixture::ViewerMachine machine({}, false);
  EXPECT_EQ(GetComputerMakerModel(kept, kept), 0);
}
