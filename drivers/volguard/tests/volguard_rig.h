// A test machine for VolGuard: disk 0 holds the protected volume, disk 1 the temporary file,
// both filled with a known pattern; the filter listed for the disk class and loaded.
#pragma once

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drivers/volguard/volguard.h"
#include "platform/device.h"
#include "platform/kernel_disk.h"
#include "platform/registry.h"
#include "platform/storage.h"
#include "testing/filter_rig.h"

namespace vgtest {

namespace fs = std::filesystem;
using namespace plat::kernel;

inline constexpr uint32_t kSector = fixture::kRigSector;
using fixture::PutLe32;
using fixture::PutLe64;
// The protected volume on disk 0: its first sector, length, pre-data sectors and cluster size.
inline constexpr uint64_t kStart = 2048;
inline constexpr uint64_t kLength = 16384;
inline constexpr uint32_t kDataStart = 32;
inline constexpr uint32_t kCluster = 8;
inline constexpr uint64_t kClusters = (kLength - kDataStart) / kCluster;
// The temporary file on disk 1: two extents, so runs cross from one into the next.
inline constexpr uint64_t kExtentA = 100, kExtentALength = 4001;
inline constexpr uint64_t kExtentB = 10000, kExtentBLength = 16000;
inline const std::string kParameters = "SYSTEM\\CurrentControlSet\\Services\\volguard\\Parameters";

inline uint8_t Pattern(int disk, uint64_t sector) { return fixture::RigPattern(disk, sector); }

// Sector of cluster c of the volume.
inline uint64_t ClusterSector(uint64_t c) { return kStart + kDataStart + c * kCluster; }

class Rig : public fixture::FilterRig {
public:
  explicit Rig(const std::string &name, uint8_t cipher_kind = 0)
      : FilterRig(name, "volguard", volguard::DriverEntry, 2, kDiskSectors) {
    EXPECT_TRUE(ready());
    auto params = plat::registry::Key::create(plat::registry::Root::LocalMachine, kParameters);
    std::vector<uint8_t> config(512);
    config[212] = cipher_kind;
    PutLe32(config, 4, 0xFFFFFFFF); // no limit of index memory
    EXPECT_TRUE(params && params->set_value("ProtectorConfig", 3, config).ok());
  }

  // The enable request for the volume: the head, then the two extents.
  static std::vector<uint8_t> Request(uint8_t mode, uint32_t capacity = 1000) {
    std::vector<uint8_t> r(23 + 10 + 24);
    PutLe64(r, 0, kStart);
    PutLe64(r, 8, kLength);
    PutLe32(r, 16, kDataStart);
    r[20] = kCluster;
    r[21] = 5;
    r[22] = mode;
    PutLe32(r, 23, capacity);
    r[27] = 2;
    PutLe32(r, 29, 1); // disk 1
    PutLe32(r, 33, uint32_t(kExtentALength));
    PutLe64(r, 37, kExtentA);
    PutLe32(r, 45, uint32_t(kExtentBLength));
    PutLe64(r, 49, kExtentB);
    return r;
  }
  // The all-memory mode's request: the head, the memory head with mib MiB and, with_list, the
  // two extents after it.
  static std::vector<uint8_t> AllMemoryRequest(uint32_t mib, bool with_list,
                                               uint32_t capacity = 1000) {
    std::vector<uint8_t> r = Request(volguard::kModeAllMemory, capacity);
    std::vector<uint8_t> memory(5);
    PutLe32(memory, 0, mib);
    memory[4] = with_list ? 1 : 0;
    if (!with_list)
      r.resize(23);
    r.insert(r.begin() + 23, memory.begin(), memory.end());
    return r;
  }
  // Clusters 0 to 63 are used, every other cluster after them too up to 511; the rest free.
  static std::vector<uint8_t> Bitmap() {
    std::vector<uint8_t> bits((kClusters + 7) / 8, 0);
    for (uint64_t c = 0; c < 512; ++c)
      if (c < 64 || c % 2 == 0)
        bits[c / 8] |= uint8_t(1 << (c % 8));
    return bits;
  }

  static plat::storage::Disk Open(int disk, bool write = true) {
    auto opened = plat::storage::Disk::open(disk, {.write = write});
    EXPECT_TRUE(opened.ok());
    return std::move(opened.value());
  }

  // The sender's sequence: temporary-file disk, bitmap, enable. The enable's answer.
  plat::Result<uint32_t> enable(uint8_t mode, std::vector<uint8_t> request = {},
                                uint32_t code = volguard::IOCTL_ENABLE_EWF_NEW) {
    auto temp = Open(1);
    uint8_t none[1];
    auto named = temp.control(volguard::IOCTL_SET_EWFFILE_DISK, {}, std::span(none, 0));
    if (!named)
      return named;
    auto disk = Open(0);
    std::vector<uint8_t> page(256);
    auto bitmap = disk.control(volguard::IOCTL_GET_BITMAP, Bitmap(), page);
    if (!bitmap)
      return bitmap;
    if (request.empty())
      request = Request(mode);
    answer.assign(28, 0);
    return disk.control(code, request, answer);
  }

  plat::Result<uint32_t> flush() {
    auto disk = Open(0);
    return disk.control(volguard::IOCTL_FLUSH_EWF, {}, std::span<uint8_t>());
  }

  uint8_t query(uint32_t code) {
    auto disk = Open(0, false);
    uint8_t byte = 0xEE;
    auto got = disk.control(code, {}, std::span(&byte, 1));
    return got ? byte : 0xFF;
  }

  std::pair<uint32_t, uint32_t> usage() {
    auto disk = Open(0, false);
    uint8_t out[8] = {};
    auto got = disk.control(volguard::IOCTL_GET_EWF_USAGE, {}, out);
    EXPECT_TRUE(got.ok());
    uint32_t used, total;
    std::memcpy(&used, out, 4);
    std::memcpy(&total, out + 4, 4);
    return {used, total};
  }

  std::vector<uint8_t> answer;
  static constexpr uint64_t kDiskSectors = 32768; // 16 MiB each
};

using fixture::RigFilled;
inline std::vector<uint8_t> Filled(uint32_t sectors, uint8_t value) {
  return RigFilled(sectors, value);
}
inline std::vector<uint8_t> PatternRun(int disk, uint64_t sector, uint32_t count) {
  return fixture::RigPatternRun(disk, sector, count);
}

} // namespace vgtest
