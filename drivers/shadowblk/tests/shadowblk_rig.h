// A test machine for ShadowBlk: disk 0 holds two registered volumes, disk 1 the temporary
// file, disk 2 nothing of the snapshot; every disk filled with a known pattern and the filter
// listed for the disk class.
#pragma once

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drivers/shadowblk/shadowblk.h"
#include "platform/device.h"
#include "platform/kernel_disk.h"
#include "platform/registry.h"
#include "platform/storage.h"
#include "testing/filter_rig.h"

namespace sbtest {

namespace fs = std::filesystem;
using namespace plat::kernel;
using namespace shadowblk;

inline constexpr uint32_t kSector = fixture::kRigSector;
using fixture::PutLe32;
using fixture::PutLe64;
// Volume A on disk 0: first sector, length, pre-data sectors, cluster size.
inline constexpr uint64_t kStart = 2048;
inline constexpr uint64_t kLength = 8192;
inline constexpr uint32_t kDataStart = 32;
inline constexpr uint32_t kCluster = 8;
inline constexpr uint64_t kClusters = (kLength - kDataStart) / kCluster;
// Volume B right after A, with a pre-data area of its own.
inline constexpr uint64_t kStartB = kStart + kLength;
inline constexpr uint64_t kLengthB = 2048;
inline constexpr uint32_t kDataStartB = 16;
// The temporary file on disk 1: two extents, so copies cross from one into the next.
inline constexpr uint64_t kExtentA = 100, kExtentALength = 501;
inline constexpr uint64_t kExtentB = 4000, kExtentBLength = 8000;
inline constexpr uint64_t kDiskSectors = 16384; // 8 MiB each

inline uint8_t Pattern(int disk, uint64_t sector) { return fixture::RigPattern(disk, sector); }
inline uint64_t ClusterSector(uint64_t c) { return kStart + kDataStart + c * kCluster; }

inline std::vector<uint8_t> Filled(uint32_t sectors, uint8_t value) {
  return fixture::RigFilled(sectors, value);
}
inline std::vector<uint8_t> PatternRun(int disk, uint64_t sector, uint32_t count) {
  return fixture::RigPatternRun(disk, sector, count);
}

// The fault list of machine.json for one LBA range.
inline std::string Fault(const char *op, uint64_t first, uint64_t last, uint32_t error) {
  return std::string(R"([{"op": ")") + op + R"(", "first_lba": )" + std::to_string(first) +
         R"(, "last_lba": )" + std::to_string(last) + R"(, "error": )" + std::to_string(error) +
         "}]";
}

class Rig : public fixture::FilterRig {
public:
  explicit Rig(const std::string &name)
      : FilterRig(name, "shadowblk", DriverEntry, 3, kDiskSectors) {
    EXPECT_TRUE(ready());
  }

  static plat::storage::Disk Open(int disk, bool write = true) {
    auto opened = plat::storage::Disk::open(disk, {.write = write});
    EXPECT_TRUE(opened.ok());
    return std::move(opened.value());
  }

  // Clusters 0 to 63 are used, every other one after them up to 511; the rest free.
  static std::vector<uint8_t> Bitmap(uint64_t clusters = kClusters) {
    std::vector<uint8_t> bits((clusters + 7) / 8, 0);
    for (uint64_t c = 0; c < std::min<uint64_t>(512, clusters); ++c)
      if (c < 64 || c % 2 == 0)
        bits[c / 8] |= uint8_t(1 << (c % 8));
    return bits;
  }
  static std::vector<uint8_t> Volume(uint64_t start, uint64_t length, uint32_t data_start,
                                     uint32_t cluster, std::vector<uint8_t> bitmap,
                                     uint8_t kind = 7, uint8_t mode = 1) {
    std::vector<uint8_t> r(26);
    PutLe64(r, 0, start);
    PutLe64(r, 8, length);
    PutLe32(r, 16, data_start);
    PutLe32(r, 20, cluster);
    r[24] = kind;
    r[25] = mode;
    r.insert(r.end(), bitmap.begin(), bitmap.end());
    return r;
  }
  static std::vector<uint8_t> VolumeA() {
    return Volume(kStart, kLength, kDataStart, kCluster, Bitmap());
  }
  static std::vector<uint8_t> VolumeB() {
    const uint64_t clusters = (kLengthB - kDataStartB) / kCluster;
    return Volume(kStartB, kLengthB, kDataStartB, kCluster,
                  std::vector<uint8_t>((clusters + 7) / 8, 0xFF));
  }
  // The start request: the temporary file's capacity and its two extents on disk 1.
  static std::vector<uint8_t> Extents(uint32_t capacity = kExtentALength + kExtentBLength) {
    std::vector<uint8_t> r(10 + 24);
    PutLe32(r, 0, capacity);
    r[4] = 2;
    PutLe32(r, 6, 1);
    PutLe32(r, 10, uint32_t(kExtentALength));
    PutLe64(r, 14, kExtentA);
    PutLe32(r, 22, uint32_t(kExtentBLength));
    PutLe64(r, 26, kExtentB);
    return r;
  }

  static plat::Result<uint32_t> Control(int disk, uint32_t code, std::span<const uint8_t> input,
                                        std::span<uint8_t> output = {}, bool write = true) {
    auto handle = Open(disk, write);
    return handle.control(code, input, output);
  }

  // Registers both volumes of disk 0 and starts the snapshot with the file on disk 1.
  plat::Status start(std::vector<uint8_t> extents = Extents()) {
    for (auto record : {VolumeA(), VolumeB()}) {
      auto set = Control(0, IOCTL_SET_VSS_VOLUME, record);
      if (!set)
        return set.error();
    }
    auto started = Control(1, IOCTL_START_VSS_SRV, extents);
    if (!started)
      return started.error();
    return {};
  }
  plat::Status stop() {
    auto stopped = Control(1, IOCTL_STOP_VSS_SRV, {});
    if (!stopped)
      return stopped.error();
    return {};
  }

  // The point-in-time view of count sectors of disk 0 from first.
  static plat::Result<std::vector<uint8_t>> View(uint64_t first, uint32_t count, int disk = 0) {
    std::vector<uint8_t> request(16);
    PutLe64(request, 0, first);
    PutLe32(request, 8, count);
    std::vector<uint8_t> out(size_t(count) * kSector);
    auto read = Control(disk, IOCTL_READ_VSS_SECTORS, request, out, false);
    if (!read)
      return read.error();
    if (*read != out.size())
      return plat::fail(plat::kGenFailure, "short view");
    return out;
  }

  static std::pair<uint32_t, uint32_t> TempUse() {
    uint8_t out[8] = {};
    auto got = Control(0, IOCTL_GET_VSS_TEMP_USE, {}, out, false);
    EXPECT_TRUE(got.ok());
    uint32_t used, total;
    std::memcpy(&used, out, 4);
    std::memcpy(&total, out + 4, 4);
    return {used, total};
  }
};

} // namespace sbtest
