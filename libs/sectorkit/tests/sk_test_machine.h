// A test machine for the SectorKit tests: disk images, volumes, activation, file helpers.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "testing/disk_image.h"
#include "testing/machine_folder.h"

// The library keeps its own copy of the platform layer and so its own loaded machine.
extern "C" void SectorKitForgetMachine(void);

namespace sktest {

namespace fs = std::filesystem;

// A machine folder built up disk by disk, then made the process's machine by activate().
// The destructor forgets it again, so tests in one process do not see each other's disks.
class TestMachine {
public:
  // The folder is named after `name` and the running test, so tests run in parallel never
  // share one.
  explicit TestMachine(const std::string &name) : dir_(fixture::fresh_dir(unique(name))) {
    machine_.time_scale = 0;
  }
  ~TestMachine() {
    unsetenv("DUPLORA_MACHINE");
    plat::reset_machine();
    SectorKitForgetMachine();
  }
  TestMachine(const TestMachine &) = delete;
  TestMachine &operator=(const TestMachine &) = delete;

  // A disk with a partition table made by the fixture tools; its number, or -1 (the test has
  // then failed).
  int add_image(const fixture::DiskImageSpec &spec) {
    const int n = static_cast<int>(machine_.disks.size());
    fs::path image = dir_ / ("disk" + std::to_string(n) + ".img");
    auto placed = fixture::make_disk_image(image, spec);
    if (!placed) {
      ADD_FAILURE() << "disk image: " << placed.error().text();
      return -1;
    }
    placed_.push_back(*placed);
    add_spec(image, spec.sector_size);
    return n;
  }

  // A disk of zeros (sparse) with no table at all.
  int add_blank(uint64_t bytes, uint32_t sector_size = 512) {
    const int n = static_cast<int>(machine_.disks.size());
    fs::path image = dir_ / ("disk" + std::to_string(n) + ".img");
    std::ofstream(image, std::ios::binary | std::ios::trunc).close();
    fs::resize_file(image, bytes);
    placed_.emplace_back();
    add_spec(image, sector_size);
    return n;
  }

  plat::DiskSpec &disk(int n) { return machine_.disks.at(static_cast<size_t>(n)); }
  const fs::path &image(int n) const { return machine_.disks.at(static_cast<size_t>(n)).path; }
  const std::vector<fixture::PlacedPartition> &placed(int n) const {
    return placed_.at(static_cast<size_t>(n));
  }

  void volume(char letter, int disk, int partition) {
    plat::VolumeSpec v;
    v.letter = letter;
    v.disk = disk;
    v.partition = partition;
    machine_.volumes.push_back(v);
  }
  void folder_volume(char letter, const std::string &sub) {
    fs::create_directories(dir_ / sub);
    plat::VolumeSpec v;
    v.letter = letter;
    v.folder = dir_ / sub;
    machine_.volumes.push_back(v);
  }

  plat::Machine &machine() { return machine_; }
  const fs::path &dir() const { return dir_; }

  // Writes machine.json and makes this the process's machine.
  void activate() {
    auto st = fixture::write_machine_folder(dir_, machine_);
    ASSERT_TRUE(st.ok()) << st.error().text();
    setenv("DUPLORA_MACHINE", dir_.c_str(), 1);
    plat::reset_machine();
    SectorKitForgetMachine();
    auto m = plat::current_machine();
    ASSERT_TRUE(m.ok()) << m.error().text();
  }

private:
  static std::string unique(const std::string &name) {
    std::string out = name;
    if (const auto *info = ::testing::UnitTest::GetInstance()->current_test_info()) {
      out += std::string("_") + info->test_suite_name() + "_" + info->name();
    }
    for (char &c : out)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_')
        c = '_';
    return out;
  }

  void add_spec(const fs::path &image, uint32_t sector_size) {
    plat::DiskSpec d =
        fixture::machine_disk(image, "Test Disk", "SN" + std::to_string(machine_.disks.size()),
                              plat::BusType::Sata, sector_size);
    d.physical_sector_size = sector_size;
    machine_.disks.push_back(d);
  }

  fs::path dir_;
  plat::Machine machine_;
  std::vector<std::vector<fixture::PlacedPartition>> placed_;
};

inline std::vector<uint8_t> read_bytes(const fs::path &path, uint64_t offset, size_t length) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::vector<uint8_t> out(length);
  in.read(reinterpret_cast<char *>(out.data()), static_cast<std::streamsize>(length));
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

inline void write_bytes(const fs::path &path, uint64_t offset, const std::vector<uint8_t> &data) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  ASSERT_TRUE(f.good()) << path;
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
  ASSERT_TRUE(f.good()) << path;
}

// sfdisk's JSON view of an image of 512-byte sectors.
inline nlohmann::json sfdisk_json(const fs::path &image) {
  auto run = fixture::run_tool({"sfdisk", "--json", image.string()});
  EXPECT_EQ(run.status, 0) << run.output;
  return nlohmann::json::parse(run.output, nullptr, false);
}

inline fixture::PartitionSpec part(uint64_t size_mib, std::string type, bool logical = false) {
  fixture::PartitionSpec p;
  p.size_mib = size_mib;
  p.type = std::move(type);
  p.logical = logical;
  return p;
}

// An MBR disk with two primaries, an extended partition and three logical drives.
inline fixture::DiskImageSpec mbr_with_logicals(uint32_t sector_size = 512) {
  fixture::DiskImageSpec s;
  s.style = fixture::TableStyle::Mbr;
  s.size_mib = 64;
  s.sector_size = sector_size;
  s.mbr_signature = 0x1234ABCD;
  s.partitions = {part(8, "07"),       part(8, "0c"),       part(0, "0f"),
                  part(8, "07", true), part(8, "83", true), part(8, "0b", true)};
  s.partitions[0].active = true;
  return s;
}

// A GPT disk laid out as Windows lays one out.
inline fixture::DiskImageSpec windows_gpt(uint32_t sector_size = 512) {
  fixture::DiskImageSpec s;
  s.style = fixture::TableStyle::Gpt;
  s.size_mib = 64;
  s.sector_size = sector_size;
  s.disk_guid = "6E1F0C6B-6A0A-4D3A-9E4B-0123456789AB";
  s.partitions = {part(8, "ef00"), part(4, "0c01"), part(16, "0700"), part(0, "2700")};
  s.partitions[0].name = "EFI system partition";
  s.partitions[1].name = "Microsoft reserved partition";
  s.partitions[2].name = "Basic data partition";
  s.partitions[3].name = "Recovery";
  s.partitions[2].unique_guid = "11111111-2222-4333-8444-555555555503";
  return s;
}

} // namespace sktest
