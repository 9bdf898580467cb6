// A test machine for the snapshot path: one GPT disk whose NTFS volume K: holds a few data
// files, ShadowBlk listed as the disk class's upper filter, and a writer that keeps changing the
// files through the device stack.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "drivers/shadowblk/shadowblk.h"
#include "libs/filekit/filekit.h"
#include "outside/zelkshadowsrv/zelkshadowsrv.h"
#include "platform/fs.h"
#include "platform/kernel_disk.h"
#include "platform/registry.h"
#include "platform/storage.h"
#include "platform/volume.h"
#include "testing/disk_image.h"
#include "testing/filter_rig.h"
#include "testing/machine_folder.h"
#include "testing/volumes.h"

namespace zsstest {

namespace fs = std::filesystem;

inline constexpr int kFiles = 6;
inline constexpr uint64_t kFileBytes = 512 * 1024;
inline constexpr uint32_t kBlock = 4096;
inline constexpr const char *kService = "SYSTEM\\CurrentControlSet\\Services\\shadowblk";

inline std::string Sha256(std::span<const uint8_t> bytes) {
  uint8_t digest[32];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  static const char *hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i)
    out += {hex[digest[i] >> 4], hex[digest[i] & 15]};
  return out;
}

inline std::string DataPath(int i) { return "data\\file" + std::to_string(i) + ".bin"; }

// A machine with one GPT disk whose NTFS volume K: holds a few data files, and ShadowBlk
// listed as the disk class's upper filter.
class SnapshotMachine {
public:
  // `areaDisk`: a second fixed disk with an empty NTFS volume L:, where the area goes.
  explicit SnapshotMachine(const std::string &name, bool areaDisk = false) {
    dir_ = fixture::fresh_dir(name);
    fixture::DiskImageSpec spec;
    spec.size_mib = 48;
    fixture::PartitionSpec part;
    part.size_mib = 0;
    spec.partitions = {part};
    auto placed = fixture::make_disk_image(dir_ / "d0.img", spec);
    if (!placed) {
      why_ = placed.error().what;
      return;
    }
    part_ = (*placed)[0];
    fixture::VolumeContent content;
    content.cluster_size = kBlock;
    content.entries = {fixture::folder_entry("data")};
    for (int i = 0; i < kFiles; ++i)
      content.entries.push_back(fixture::sized_file(DataPath(i), kFileBytes, 40 + i));
    if (auto made = fixture::make_volume(dir_ / "d0.img", 512, part_, content); !made) {
      why_ = made.error().what;
      return;
    }
    if (areaDisk) {
      spec.size_mib = 40;
      auto other = fixture::make_disk_image(dir_ / "d1.img", spec);
      if (!other) {
        why_ = other.error().what;
        return;
      }
      area_part_ = (*other)[0];
      if (auto made = fixture::make_volume(dir_ / "d1.img", 512, area_part_, {}); !made) {
        why_ = made.error().what;
        return;
      }
    }
    std::ofstream(dir_ / "machine.json")
        << R"({"disks": [{"image": "d0.img"})" << (areaDisk ? R"(, {"image": "d1.img"})" : "")
        << R"(], "volumes": [{"letter": "K", "disk": 0, "partition": 1})"
        << (areaDisk ? R"(, {"letter": "L", "disk": 1, "partition": 1})" : "") << "]}";
    on_ = std::make_unique<fixture::OnMachine>(dir_);
    plat::registry::set_admin_override(true);
    if (!fixture::list_disk_filter(shadowblk::kServiceName))
      why_ = "the machine could not be set up";
  }
  ~SnapshotMachine() {
    StopVSSService();
    plat::kernel::unload_filter(shadowblk::kServiceName);
    on_.reset();
    plat::registry::set_admin_override(std::nullopt);
  }

  bool Load() {
    const std::string path = std::string("\\Registry\\Machine\\") + kService;
    return plat::kernel::load_filter(shadowblk::kServiceName, [&](plat::kernel::DriverObject &d) {
             return shadowblk::DriverEntry(d, path);
           }) == plat::kernel::kStatusSuccess;
  }

  // Where a file of K: lies, in 512-byte sectors of the disk.
  static std::vector<SectorExtent> Runs(const std::string &path) {
    std::vector<SectorExtent> runs;
    FK_EXTENT_SINK sink{&runs, [](void *user, const SectorExtent *e) {
                          static_cast<std::vector<SectorExtent> *>(user)->push_back(*e);
                        }};
    uint64_t first = 0;
    GetFileSectorPos(("K:\\" + path).c_str(), &sink, &first, nullptr, nullptr);
    return runs;
  }

  // Byte offsets inside the volume of every cluster of the data files.
  std::vector<uint64_t> DataBlocks() const {
    std::vector<uint64_t> out;
    for (int i = 0; i < kFiles; ++i)
      for (const auto &r : Runs(DataPath(i)))
        for (uint64_t s = 0; s < r.count; s += kBlock / 512)
          out.push_back((r.first + s) * 512 - part_.offset);
    return out;
  }

  // The volume's bytes with the difference area's cleared: the filter keeps the old content of
  // every other part, but the area itself takes that content as it is written.
  std::string Digest(std::vector<uint8_t> bytes) const {
    for (const auto &r : area_)
      std::fill_n(bytes.begin() + int64_t(r.first * 512 - part_.offset), r.count * 512, 0);
    return Sha256(bytes);
  }
  std::vector<SectorExtent> area_;

  std::vector<uint8_t> Live() const {
    std::vector<uint8_t> bytes(part_.length);
    auto volume = plat::storage::Volume::open('K');
    EXPECT_TRUE(volume && volume->read(0, bytes));
    return bytes;
  }

  std::string why_;
  fs::path dir_;
  fixture::PlacedPartition part_;
  fixture::PlacedPartition area_part_; // L: on the second disk, when there is one
  std::unique_ptr<fixture::OnMachine> on_;
};

// Rewrites the given blocks of the volume through its device stack until stopped.
class Writer {
public:
  explicit Writer(std::vector<uint64_t> blocks) : blocks_(std::move(blocks)) {
    thread_ = std::thread([this] {
      auto volume = plat::storage::Volume::open('K', {.write = true});
      if (!volume) {
        failed_.fetch_add(1);
        return;
      }
      for (uint32_t round = 0; !stop_.load(); ++round)
        for (size_t i = 0; i < blocks_.size() && !stop_.load(); ++i) {
          std::vector<uint8_t> bytes(kBlock, uint8_t(round * 31 + i));
          if (!volume->write(blocks_[i], bytes))
            failed_.fetch_add(1);
          else
            written_.fetch_add(1);
        }
    });
  }
  ~Writer() { Stop(); }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable())
      thread_.join();
  }
  int written() const { return written_.load(); }
  int failed() const { return failed_.load(); }

private:
  std::vector<uint64_t> blocks_;
  std::atomic<bool> stop_{false};
  std::atomic<int> written_{0}, failed_{0};
  std::thread thread_;
};

#define SKIP_WITHOUT_MOUNTS()                                                                      \
  do {                                                                                             \
    std::string why;                                                                               \
    if (!plat::fs::mounting_available(&why))                                                       \
      GTEST_SKIP() << "the difference area needs a file-level mount: " << why;                     \
  } while (0)

} // namespace zsstest
