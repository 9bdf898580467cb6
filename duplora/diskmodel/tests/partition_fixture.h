// Disk images with partition tables for the partition-table and disk-reader tests: images
// made by sgdisk/sfdisk on a test machine, boot sectors stamped in, and the tools' verdicts.
#pragma once

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "duplora/diskmodel/tests/core_test_machine.h"
#include "testing/disk_image.h"

namespace parttest {

enum class Boot { None, Ntfs, Fat32, Exfat };

// Writes a minimal boot sector of the kind (its name field and 0x55AA) at a byte offset.
inline void StampBoot(const coretest::MachineScope &m, int disk, uint64_t offset, Boot kind,
                      uint32_t sectorSize = 512) {
  std::vector<uint8_t> s(sectorSize, 0);
  s[0] = 0xEB;
  s[1] = 0x52;
  s[2] = 0x90;
  auto put = [&](size_t at, const char *text) {
    for (size_t i = 0; text[i]; ++i)
      s[at + i] = static_cast<uint8_t>(text[i]);
  };
  if (kind == Boot::Ntfs)
    put(3, "NTFS    ");
  if (kind == Boot::Exfat)
    put(3, "EXFAT   ");
  if (kind == Boot::Fat32) {
    put(3, "MSDOS5.0");
    s[11] = 0x00; // 512 bytes per sector
    s[12] = 0x02;
    s[13] = 8;
    put(82, "FAT32   ");
  }
  s[510] = 0x55;
  s[511] = 0xAA;
  m.PutImageBytes(disk, offset, s);
}

// Makes disk `disk` of the machine an image with the layout.
inline std::vector<fixture::PlacedPartition> MakeImage(const coretest::MachineScope &m, int disk,
                                                       const fixture::DiskImageSpec &spec) {
  auto placed = fixture::make_disk_image(m.Image(disk), spec);
  EXPECT_TRUE(placed.ok()) << (placed.ok() ? "" : placed.error().text());
  plat::reset_machine();
  return placed.ok() ? placed.value() : std::vector<fixture::PlacedPartition>{};
}

// sgdisk -v finds no problem (its text is read: it can exit 0 on errors).
inline void ExpectSgdiskClean(const std::filesystem::path &image) {
  auto run = fixture::run_tool({"sgdisk", "-v", image.string()});
  EXPECT_NE(run.output.find("No problems found"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("Problem:"), std::string::npos) << run.output;
}

// sfdisk --verify finds no problem.
inline void ExpectSfdiskClean(const std::filesystem::path &image) {
  auto run = fixture::run_tool({"sfdisk", "--verify", image.string()});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("No errors detected"), std::string::npos) << run.output;
  for (const char *bad : {"overlap", "Overlap", "exceeds", "out of", "crosses"})
    EXPECT_EQ(run.output.find(bad), std::string::npos) << bad << "\n" << run.output;
}

// sfdisk --dump lines "start=..., size=..." as (start, size) pairs, in table order.
inline std::vector<std::pair<uint64_t, uint64_t>> SfdiskRanges(const std::filesystem::path &image,
                                                               uint32_t sectorSize = 512) {
  // sfdisk takes an image's sectors as 512 bytes; fdisk is told the size.
  auto run = sectorSize == 512 ? fixture::run_tool({"sfdisk", "--dump", image.string()})
                               : fixture::run_tool({"fdisk", "-b", std::to_string(sectorSize), "-l",
                                                    "-o", "Start,Sectors", image.string()});
  if (sectorSize != 512) {
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    std::istringstream in(run.output);
    std::string line;
    bool table = false;
    while (std::getline(in, line)) {
      if (line.find("Start") != std::string::npos && line.find("Sectors") != std::string::npos) {
        table = true;
        continue;
      }
      uint64_t start = 0, sectors = 0;
      if (table && std::sscanf(line.c_str(), "%lu %lu", &start, &sectors) == 2)
        ranges.emplace_back(start, sectors);
    }
    return ranges;
  }
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  std::istringstream in(run.output);
  std::string line;
  while (std::getline(in, line)) {
    auto s = line.find("start=");
    auto z = line.find("size=");
    if (s == std::string::npos || z == std::string::npos)
      continue;
    ranges.emplace_back(std::stoull(line.substr(s + 6)), std::stoull(line.substr(z + 5)));
  }
  return ranges;
}

// One partition of an `sgdisk -p` listing: its number and first and last sectors.
struct SgdiskEntry {
  unsigned number = 0;
  uint64_t first = 0, last = 0;
};

// The partitions of an `sgdisk -p` listing, in listed order.
inline std::vector<SgdiskEntry> SgdiskEntries(const std::string &listing) {
  std::vector<SgdiskEntry> entries;
  std::istringstream in(listing);
  std::string line;
  bool table = false;
  while (std::getline(in, line)) {
    if (line.find("Number") != std::string::npos && line.find("Start") != std::string::npos) {
      table = true;
      continue;
    }
    unsigned number = 0;
    unsigned long long first = 0, last = 0;
    if (table && std::sscanf(line.c_str(), "%u %llu %llu", &number, &first, &last) == 3)
      entries.push_back({number, first, last});
  }
  return entries;
}

} // namespace parttest
