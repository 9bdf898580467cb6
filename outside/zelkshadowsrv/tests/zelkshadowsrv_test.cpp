// Tests of the snapshot library stand-in over the ShadowBlk filter: an NTFS volume read through
// the library while a writer changes it reads as it stood at the start, the difference area
// lives on the volume and goes at the stop, and an area that runs out ends the view instead of
// serving changed bytes.
#include "outside/zelkshadowsrv/zelkshadowsrv.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "drivers/shadowblk/shadowblk.h"
#include "libs/filekit/filekit.h"
#include "platform/device.h"
#include "platform/fs.h"
#include "platform/kernel_disk.h"
#include "platform/registry.h"
#include "platform/storage.h"
#include "platform/volume.h"
#include "testing/disk_image.h"
#include "testing/gtest_helpers.h"
#include "testing/machine_folder.h"
#include "testing/volumes.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 6;
constexpr uint64_t kFileBytes = 512 * 1024;
constexpr uint32_t kBlock = 4096;
constexpr const char *kService = "SYSTEM\\CurrentControlSet\\Services\\shadowblk";

std::string Sha256(std::span<const uint8_t> bytes) {
  uint8_t digest[32];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  static const char *hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i)
    out += {hex[digest[i] >> 4], hex[digest[i] & 15]};
  return out;
}

std::string DataPath(int i) { return "data\\file" + std::to_string(i) + ".bin"; }

// A machine with one GPT disk whose NTFS volume K: holds a few data files, and ShadowBlk
// listed as the disk class's upper filter.
class SnapshotMachine {
public:
  explicit SnapshotMachine(const std::string &name) {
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
    std::ofstream(dir_ / "machine.json")
        << R"({"disks": [{"image": "d0.img"}], "volumes": [{"letter": "K", "disk": 0, )"
        << R"("partition": 1}]})";
    on_ = std::make_unique<fixture::OnMachine>(dir_);
    plat::registry::set_admin_override(true);
    auto classes = plat::registry::Key::create(plat::registry::Root::LocalMachine,
                                               plat::device::kDiskClassKey);
    if (!classes || !classes->set_multi_string("UpperFilters", {"shadowblk"}).ok() ||
        !plat::registry::Key::create(plat::registry::Root::LocalMachine, kService))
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

  // The volume through the library, read in pieces that do not fall on sector bounds.
  bool View(std::vector<uint8_t> &bytes) const {
    auto disk = plat::storage::Disk::open(0);
    if (!disk)
      return false;
    bytes.assign(part_.length, 0);
    constexpr uint64_t kPiece = 3 * 65536 + 100;
    for (uint64_t at = 0; at < bytes.size(); at += kPiece) {
      const uint64_t n = std::min<uint64_t>(kPiece, bytes.size() - at);
      uint32_t read = 0;
      if (!ReadVSSDiskSector(&*disk, part_.offset + at, n, bytes.data() + at, uint32_t(n), &read) ||
          read != n)
        return false;
    }
    return true;
  }

  std::string why_;
  fs::path dir_;
  fixture::PlacedPartition part_;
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

} // namespace

TEST(ZelkShadowSrv, ViewStaysAtTheStartWhileTheVolumeChanges) {
  SKIP_WITHOUT_MOUNTS();
  SnapshotMachine m("zss_view");
  ASSERT_EQ(m.why_, "");

  EXPECT_EQ(StartVSSService(16), 0);
  EXPECT_EQ(GetVSSErrorCode(), 1u) << "no volume prepared";
  EXPECT_EQ(CreateVSSVolume(nullptr), 0);
  EXPECT_EQ(GetVSSErrorCode(), 87u);
  EXPECT_EQ(CreateVSSVolume("\\\\.\\Z:"), 0);
  EXPECT_EQ(GetVSSErrorCode(), 2u);
  ASSERT_EQ(CreateVSSVolume("\\\\.\\k:"), 1);
  EXPECT_EQ(StartVSSService(16), 0);
  EXPECT_EQ(GetVSSErrorCode(), 1062u) << "the filter is not loaded";
  EXPECT_EQ(CheckVSSIsRunning('K'), 0);

  ASSERT_TRUE(m.Load());
  const auto blocks = m.DataBlocks();
  ASSERT_EQ(blocks.size(), size_t(kFiles * kFileBytes / kBlock));
  ASSERT_EQ(StartVSSService(16), 1) << GetVSSErrorCode();
  EXPECT_EQ(CheckVSSIsRunning('k'), 1);
  EXPECT_EQ(StartVSSService(16), 0);
  EXPECT_EQ(GetVSSErrorCode(), 170u);
  EXPECT_EQ(CreateVSSVolume("\\\\.\\K:"), 0) << "one snapshot at a time";
  m.area_ = m.Runs("zelkshadowsrv.tmp");
  uint64_t areaSectors = 0;
  for (const auto &r : m.area_) {
    EXPECT_GE(r.first * 512, m.part_.offset) << "the area lies inside the volume";
    EXPECT_LE((r.first + r.count) * 512, m.part_.offset + m.part_.length);
    areaSectors += r.count;
  }
  EXPECT_EQ(areaSectors, 16u * 2048);
  const std::string atStart = m.Digest(m.Live());

  uint32_t used = 9, total = 0;
  ASSERT_EQ(GetVSSTempUse(&used, &total), 1);
  EXPECT_EQ(total, 16u);
  EXPECT_LE(used, 1u);

  std::vector<uint8_t> view;
  {
    Writer writer(blocks);
    // The view is read while the writer changes the files, and once more after it.
    ASSERT_TRUE(m.View(view)) << GetVSSErrorCode();
    EXPECT_EQ(m.Digest(view), atStart);
    while (writer.written() < int(blocks.size()) && writer.failed() == 0)
      std::this_thread::yield();
    writer.Stop();
    EXPECT_EQ(writer.failed(), 0);
  }
  ASSERT_TRUE(m.View(view)) << GetVSSErrorCode();
  EXPECT_EQ(m.Digest(view), atStart);
  EXPECT_NE(m.Digest(m.Live()), atStart) << "the writes reached the volume";
  ASSERT_EQ(GetVSSTempUse(&used, &total), 1);
  EXPECT_GE(used, uint32_t(kFiles * kFileBytes >> 20)) << "the old content was saved";

  // Outside the volume the disk reads as it is; a bad handle or buffer is refused.
  auto disk = plat::storage::Disk::open(0);
  ASSERT_TRUE(disk.ok());
  EXPECT_EQ(CheckDiskVSSEnable(&*disk), 1);
  std::vector<uint8_t> head(1024), direct(1024);
  uint32_t read = 0;
  ASSERT_EQ(ReadVSSDiskSector(&*disk, m.part_.offset - 512, 1024, head.data(), 1024, &read), 1);
  ASSERT_TRUE(disk->read(m.part_.offset - 512, direct).ok());
  EXPECT_EQ(head, direct);
  EXPECT_EQ(ReadVSSDiskSector(&*disk, 0, 1024, head.data(), 512, &read), 0);
  EXPECT_EQ(GetVSSErrorCode(), 87u);
  EXPECT_EQ(read, 0u);

  // The area is a file of the volume while the snapshot runs, and goes at the stop.
  ASSERT_EQ(StopVSSService(), 1);
  EXPECT_EQ(CheckVSSIsRunning('K'), 0);
  EXPECT_EQ(CheckDiskVSSEnable(&*disk), 0);
  EXPECT_EQ(GetVSSTempUse(&used, &total), 0);
  EXPECT_EQ(StartVSSService(16), 0) << "a stop forgets the prepared volume";
  auto area = plat::fs::host_path("K:\\zelkshadowsrv.tmp");
  ASSERT_TRUE(area.ok());
  EXPECT_FALSE(fs::exists(*area));
  ASSERT_TRUE(plat::fs::unmount('K').ok());
  // The volume stays sound for the file system's own checker.
  const fs::path alone = m.dir_ / "k.img";
  ASSERT_TRUE(fixture::extract_partition(m.dir_ / "d0.img", m.part_, alone).ok());
  auto check = fixture::run_tool({"ntfsfix", "-n", alone.string()});
  EXPECT_EQ(check.status, 0) << check.output;
}

TEST(ZelkShadowSrv, AnAreaThatRunsOutEndsTheView) {
  SKIP_WITHOUT_MOUNTS();
  SnapshotMachine m("zss_full");
  ASSERT_EQ(m.why_, "");
  ASSERT_TRUE(m.Load());
  const auto blocks = m.DataBlocks();
  ASSERT_FALSE(blocks.empty());
  ASSERT_EQ(CreateVSSVolume("\\\\.\\K:"), 1);
  ASSERT_EQ(StartVSSService(1), 1) << GetVSSErrorCode();
  {
    Writer writer(blocks); // 3 MiB of old content for a 1 MiB area
    while (writer.written() + writer.failed() < int(blocks.size()))
      std::this_thread::yield();
  }
  std::vector<uint8_t> view;
  EXPECT_FALSE(m.View(view)) << "changed bytes served as the old ones";
  EXPECT_NE(GetVSSErrorCode(), 0u);
  ASSERT_EQ(StopVSSService(), 1);
}
