// ShadowBlk's snapshot: copy-on-write before the first write of a used cluster, the
// point-in-time view from saved clusters, pre-data copies and the live disk, writers changing
// the volume while a reader reads the view, and the fault rows (a failed allocation, an
// unreadable cluster, a full temporary file), after which the snapshot stays invalid.
#include <atomic>
#include <random>
#include <thread>

#include <openssl/sha.h>

#include "drivers/shadowblk/tests/shadowblk_rig.h"
#include "platform/kernel_pool.h"

namespace sbtest {
namespace {

std::string Sha256(const std::vector<uint8_t> &bytes) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  return std::string(reinterpret_cast<const char *>(digest), sizeof(digest));
}

TEST(ShadowBlkSnapshot, TheViewKeepsWhatTheVolumesHeldAtTheStart) {
  Rig rig("sb_view");
  ASSERT_EQ(rig.load(), kStatusSuccess);
  ASSERT_TRUE(rig.start().ok());
  const auto [base, total] = Rig::TempUse();
  EXPECT_EQ(base, kDataStart + kDataStartB) << "the pre-data areas of both volumes";
  EXPECT_EQ(total, kExtentALength + kExtentBLength);
  auto disk = Rig::Open(0);

  // A write into free clusters (65, 67) saves nothing.
  ASSERT_TRUE(disk.write(ClusterSector(65) * kSector, Filled(kCluster, 0x41)).ok());
  ASSERT_TRUE(disk.write(ClusterSector(67) * kSector, Filled(kCluster, 0x42)).ok());
  EXPECT_EQ(Rig::TempUse().first, base);
  // A write across used cluster 62 and 63 and into 64: each used one saved once; the free
  // cluster's unit has index memory, so it is saved with them.
  ASSERT_TRUE(disk.write((ClusterSector(62) + 3) * kSector, Filled(2 * kCluster, 0x43)).ok());
  EXPECT_EQ(Rig::TempUse().first, base + 3 * kCluster);
  // A second write of a saved cluster saves nothing more.
  ASSERT_TRUE(disk.write(ClusterSector(62) * kSector, Filled(1, 0x44)).ok());
  EXPECT_EQ(Rig::TempUse().first, base + 3 * kCluster);
  // Writes into both pre-data areas.
  ASSERT_TRUE(disk.write((kStart + 1) * kSector, Filled(2, 0x45)).ok());
  ASSERT_TRUE(disk.write((kStartB + 3) * kSector, Filled(1, 0x46)).ok());

  EXPECT_EQ(rig.image(0, ClusterSector(62), 1), Filled(1, 0x44)) << "the write reached the disk";
  auto view = Rig::View(kStart, uint32_t(kLength + kLengthB));
  ASSERT_TRUE(view.ok()) << view.error().code;
  const auto expected = PatternRun(0, kStart, uint32_t(kLength + kLengthB));
  // Free clusters that were written show the new content: nothing of them was in use.
  auto want = expected;
  for (uint64_t c : {65, 67})
    std::fill_n(want.begin() + (ClusterSector(c) - kStart) * kSector, kCluster * kSector,
                uint8_t(c == 65 ? 0x41 : 0x42));
  EXPECT_TRUE(*view == want) << "the view is the volumes as they were, used clusters saved";
  // A read of clusters never written is the live disk.
  auto untouched = Rig::View(ClusterSector(10), kCluster);
  ASSERT_TRUE(untouched.ok());
  EXPECT_EQ(*untouched, PatternRun(0, ClusterSector(10), kCluster));

  ASSERT_TRUE(rig.stop().ok());
  EXPECT_EQ(pool().usage(kPoolTag).blocks, 1u) << "only the copy buffer stays after the stop";
}

TEST(ShadowBlkSnapshot, AWriteAcrossTheEndOfAVolumeIsCopiedForEachVolume) {
  Rig rig("sb_split");
  ASSERT_EQ(rig.load(), kStatusSuccess);
  ASSERT_TRUE(rig.start().ok());
  auto disk = Rig::Open(0);
  // The last whole cluster of volume A, then volume B's pre-data area and first clusters.
  const uint64_t last = ClusterSector(kClusters - 1);
  const uint32_t count = uint32_t(kStartB + kDataStartB + 2 * kCluster - last);
  ASSERT_TRUE(disk.write(last * kSector, Filled(count, 0x51)).ok());
  auto view = Rig::View(last, count);
  ASSERT_TRUE(view.ok());
  auto want = PatternRun(0, last, count);
  // Cluster kClusters - 1 of A was free: the view shows the write there.
  std::fill_n(want.begin(), (kStart + kLength - last) * kSector, uint8_t(0x51));
  EXPECT_TRUE(*view == want) << "B's pre-data and used clusters keep their old content";
  EXPECT_GE(Rig::TempUse().first, kDataStart + kDataStartB + 2 * kCluster);
}

TEST(ShadowBlkSnapshot, WritersChangingTheVolumeNeverChangeTheView) {
  Rig rig("sb_writers");
  ASSERT_EQ(rig.load(), kStatusSuccess);
  const auto before = Sha256(rig.image(0, kStart, uint32_t(kLength)));
  ASSERT_TRUE(rig.start().ok());
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> writes{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w)
    writers.emplace_back([&, w] {
      auto disk = Rig::Open(0);
      std::mt19937 random(uint32_t(w + 1));
      while (!stop.load()) {
        const uint32_t count = 1 + random() % 24;
        const uint64_t sector = kStart + random() % (kLength - count);
        if (!disk.write(sector * kSector, Filled(count, uint8_t(0x80 + w))).ok())
          ADD_FAILURE() << "a write failed";
        writes.fetch_add(1);
      }
    });
  // The reader goes through the view several times while the writers run.
  for (int pass = 0; pass < 4; ++pass) {
    std::vector<uint8_t> view;
    for (uint64_t at = 0; at < kLength; at += 256) {
      auto piece = Rig::View(kStart + at, 256);
      ASSERT_TRUE(piece.ok()) << piece.error().code;
      view.insert(view.end(), piece->begin(), piece->end());
    }
    // Free clusters are not part of the view's promise: compare the used ones and the pre-data.
    auto masked = [](std::vector<uint8_t> bytes, const std::vector<uint8_t> &ref) {
      const auto bits = Rig::Bitmap();
      for (uint64_t c = 0; c < kClusters; ++c)
        if (!(bits[c / 8] >> (c % 8) & 1))
          std::copy_n(ref.begin() + (kDataStart + c * kCluster) * kSector, kCluster * kSector,
                      bytes.begin() + (kDataStart + c * kCluster) * kSector);
      return bytes;
    };
    const auto original = PatternRun(0, kStart, uint32_t(kLength));
    EXPECT_EQ(Sha256(masked(view, original)), before) << "pass " << pass;
  }
  stop.store(true);
  for (auto &t : writers)
    t.join();
  EXPECT_GT(writes.load(), 0u);
  EXPECT_NE(Sha256(rig.image(0, kStart, uint32_t(kLength))), before) << "the writers changed it";
}

TEST(ShadowBlkSnapshot, AFailedAllocationFailsTheRequestAndKeepsNothing) {
  Rig rig("sb_alloc");
  ASSERT_EQ(rig.load(), kStatusSuccess);
  const auto idle = pool().usage(kPoolTag);
  // Count the allocation sites of a registration and a start, then fail each in turn.
  const uint64_t first = pool().attempts(kPoolTag);
  ASSERT_TRUE(rig.start().ok());
  const uint64_t sites = pool().attempts(kPoolTag) - first;
  ASSERT_TRUE(rig.stop().ok());
  ASSERT_GE(sites, 5u);
  for (uint64_t nth = 1; nth <= sites; ++nth) {
    pool().fail_nth(kPoolTag, nth);
    auto started = rig.start();
    pool().fail_nth(kPoolTag, 0);
    EXPECT_FALSE(started.ok()) << "allocation " << nth;
    uint8_t byte = 0xEE;
    ASSERT_TRUE(Rig::Control(0, IOCTL_GET_VSS_ACTIVE, {}, std::span(&byte, 1)).ok());
    EXPECT_EQ(byte, 0) << "allocation " << nth;
    ASSERT_TRUE(rig.stop().ok());
    EXPECT_EQ(pool().usage(kPoolTag).blocks, idle.blocks) << "allocation " << nth;
  }
  ASSERT_TRUE(rig.start().ok());
}

TEST(ShadowBlkSnapshot, AnUnreadableClusterMakesTheSnapshotInvalidForGood) {
  Rig rig("sb_cow_read_error");
  ASSERT_EQ(rig.load(), kStatusSuccess);
  ASSERT_TRUE(rig.start().ok());
  rig.write_machine(Fault("read", ClusterSector(5) + 1, ClusterSector(5) + 1, 23));
  auto disk = Rig::Open(0);
  ASSERT_TRUE(disk.write(ClusterSector(5) * kSector, Filled(1, 0x61)).ok())
      << "the system's write is not failed";
  EXPECT_EQ(rig.image(0, ClusterSector(5), 1), Filled(1, 0x61));
  rig.write_machine("");
  for (uint64_t sector : {ClusterSector(5), ClusterSector(20)}) {
    auto view = Rig::View(sector, 1);
    ASSERT_FALSE(view.ok()) << "every later read of the view fails";
    EXPECT_EQ(view.error().code, plat::kGenFailure);
  }
  ASSERT_TRUE(rig.stop().ok());
  ASSERT_TRUE(rig.start().ok()) << "a new snapshot is valid again";
  EXPECT_TRUE(Rig::View(ClusterSector(20), 1).ok());
}

TEST(ShadowBlkSnapshot, AFullTemporaryFileMakesTheSnapshotInvalid) {
  Rig rig("sb_full");
  ASSERT_EQ(rig.load(), kStatusSuccess);
  // 48 pre-data sectors of 70: the second saved cluster brings it to 64, past 90 per cent.
  ASSERT_TRUE(rig.start(Rig::Extents(70)).ok());
  auto disk = Rig::Open(0);
  for (uint64_t c = 0; c < 2; ++c)
    ASSERT_TRUE(disk.write(ClusterSector(c) * kSector, Filled(kCluster, 0x70)).ok());
  ASSERT_TRUE(Rig::View(ClusterSector(0), kCluster).ok());
  EXPECT_EQ(*Rig::View(ClusterSector(0), kCluster), PatternRun(0, ClusterSector(0), kCluster));
  ASSERT_TRUE(disk.write(ClusterSector(2) * kSector, Filled(kCluster, 0x71)).ok());
  auto view = Rig::View(ClusterSector(0), kCluster);
  ASSERT_FALSE(view.ok()) << "the view of cluster 2 is gone, so no read of the view is trusted";
}

TEST(ShadowBlkSnapshot, UnloadWhileRunningGivesEverythingBack) {
  Rig rig("sb_unload");
  ASSERT_EQ(rig.load(), kStatusSuccess);
  ASSERT_TRUE(rig.start().ok());
  auto disk = Rig::Open(0);
  ASSERT_TRUE(disk.write(ClusterSector(3) * kSector, Filled(kCluster, 0x33)).ok());
  EXPECT_TRUE(rig.unload());
  EXPECT_EQ(pool().usage(kPoolTag).blocks, 0u);
  EXPECT_EQ(rig.image(0, ClusterSector(3), kCluster), Filled(kCluster, 0x33));
}

// Writers that stamp their sectors in a fixed order, round after round, while the snapshot
// starts: the view must hold one instant of each, the first sectors of some round and the rest
// of the round before, the pre-data sector (copied by the start) included.
TEST(ShadowBlkSnapshot, AStartAmidWritesTakesOneInstant) {
  Rig rig("sb_instant");
  ASSERT_EQ(rig.load(), kStatusSuccess);
  constexpr int kWriters = 2, kPlaces = 9;
  auto place = [](int w, int i) {
    return i == 0 ? kStart + 2 + uint64_t(w) : ClusterSector(uint64_t(w) * 8 + uint64_t(i - 1));
  };
  auto stamp = [](uint32_t round) {
    std::vector<uint8_t> sector(kSector);
    for (size_t i = 0; i < kSector; i += 4)
      std::memcpy(&sector[i], &round, 4);
    return sector;
  };
  auto read_stamp = [](const std::vector<uint8_t> &sector) {
    uint32_t round;
    std::memcpy(&round, sector.data(), 4);
    return round;
  };
  {
    auto disk = Rig::Open(0);
    for (int w = 0; w < kWriters; ++w)
      for (int i = 0; i < kPlaces; ++i)
        ASSERT_TRUE(disk.write(place(w, i) * kSector, stamp(0)).ok());
  }
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> rounds[kWriters] = {};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      auto disk = Rig::Open(0);
      for (uint32_t round = 1; !stop.load(); ++round) {
        for (int i = 0; i < kPlaces; ++i)
          if (!disk.write(place(w, i) * kSector, stamp(round)).ok())
            ADD_FAILURE() << "a write failed";
        rounds[w].store(round);
      }
    });
  while (rounds[0].load() < 3 || rounds[1].load() < 3)
    std::this_thread::yield();
  ASSERT_TRUE(rig.start().ok());
  const uint32_t at_start[kWriters] = {rounds[0].load(), rounds[1].load()};
  while (rounds[0].load() < at_start[0] + 3 || rounds[1].load() < at_start[1] + 3)
    std::this_thread::yield();
  stop.store(true);
  for (auto &t : writers)
    t.join();
  for (int w = 0; w < kWriters; ++w) {
    std::vector<uint32_t> seen;
    for (int i = 0; i < kPlaces; ++i) {
      auto view = Rig::View(place(w, i), 1);
      ASSERT_TRUE(view.ok());
      seen.push_back(read_stamp(*view));
    }
    EXPECT_GE(seen.back(), 2u) << "writer " << w << " had written before the start";
    EXPECT_LE(seen.front(), at_start[w] + 1) << "writer " << w;
    for (int i = 1; i < kPlaces; ++i)
      EXPECT_TRUE(seen[size_t(i)] == seen[0] || seen[size_t(i)] + 1 == seen[0])
          << "writer " << w << ", place " << i << ": " << seen[size_t(i)] << " after " << seen[0];
    for (int i = 1; i < kPlaces; ++i)
      EXPECT_LE(seen[size_t(i)], seen[size_t(i - 1)]) << "writer " << w << ", place " << i;
    EXPECT_GT(read_stamp(rig.image(0, place(w, 0), 1)), seen[0]) << "the writers went on";
  }
}

} // namespace
} // namespace sbtest

namespace sbtest {
namespace {

// Writes sectors straight into a disk's image, below every filter and every cache of the
// driver: what a read then answers tells whether it went to the disk.
void Overwrite(const Rig &rig, int disk, uint64_t sector, uint32_t count, uint8_t value) {
  std::fstream image(rig.dir() / ("d" + std::to_string(disk) + ".img"),
                     std::ios::binary | std::ios::in | std::ios::out);
  image.seekp(std::streamoff(sector * kSector));
  const auto bytes = Filled(count, value);
  image.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

// Saved clusters are read through the slot's 256-sector cache of the temporary file: a second
// read of them is served from it, and saving the next cluster into the cached stretch of the
// file empties it.
TEST(ShadowBlkReadCache, SavedClustersAreReadThroughTheCacheUntilTheFileIsWritten) {
  Rig rig("sb_cache_temp");
  ASSERT_EQ(rig.load(), kStatusSuccess);
  ASSERT_TRUE(rig.start().ok());
  auto disk = Rig::Open(0);
  ASSERT_TRUE(disk.write(ClusterSector(0) * kSector, Filled(kCluster, 0x51)).ok());
  const auto original = PatternRun(0, ClusterSector(0), kCluster);
  ASSERT_EQ(*Rig::View(ClusterSector(0), kCluster), original);

  // Cluster 0 was saved right after the pre-data areas, in the file's first extent.
  const uint64_t saved = kExtentA + kDataStart + kDataStartB;
  Overwrite(rig, 1, saved, kCluster, 0x5A);
  EXPECT_EQ(*Rig::View(ClusterSector(0), kCluster), original) << "not served from the cache";

  // Saving cluster 1 writes the next positions of the file, which the cache holds.
  ASSERT_TRUE(disk.write(ClusterSector(1) * kSector, Filled(kCluster, 0x52)).ok());
  EXPECT_EQ(*Rig::View(ClusterSector(0), kCluster), Filled(kCluster, 0x5A))
      << "the cache outlived a write of the file";
  EXPECT_EQ(*Rig::View(ClusterSector(1), kCluster), PatternRun(0, ClusterSector(1), kCluster));
  ASSERT_TRUE(rig.stop().ok());
}

// With the temporary file on the volumes' own disk, live reads of that disk go through the
// cache too, and a write of the disk that reaches a cached sector empties it.
TEST(ShadowBlkReadCache, LiveReadsOfTheFilesDiskAreCachedUntilTheDiskIsWritten) {
  Rig rig("sb_cache_live");
  ASSERT_EQ(rig.load(), kStatusSuccess);
  for (auto record : {Rig::VolumeA(), Rig::VolumeB()})
    ASSERT_TRUE(Rig::Control(0, IOCTL_SET_VSS_VOLUME, record).ok());
  // One extent before volume A.
  std::vector<uint8_t> extents(10 + 12);
  PutLe32(extents, 0, 1900);
  extents[4] = 1;
  PutLe32(extents, 10, 1900);
  PutLe64(extents, 14, 100);
  ASSERT_TRUE(Rig::Control(0, IOCTL_START_VSS_SRV, extents).ok());

  // Used clusters 100 and 102 with free cluster 101 between them, never written: live reads.
  const uint64_t first = ClusterSector(100);
  const auto original = PatternRun(0, first, 3 * kCluster);
  ASSERT_EQ(*Rig::View(first, 3 * kCluster), original);
  Overwrite(rig, 0, first, kCluster, 0x6A);
  EXPECT_EQ(*Rig::View(first, 3 * kCluster), original) << "not served from the cache";

  // A write of free cluster 101 saves nothing but reaches the cached stretch.
  auto disk = Rig::Open(0);
  ASSERT_TRUE(disk.write(ClusterSector(101) * kSector, Filled(kCluster, 0x6B)).ok());
  auto want = Filled(kCluster, 0x6A);
  const auto written = Filled(kCluster, 0x6B);
  want.insert(want.end(), written.begin(), written.end());
  const auto rest = PatternRun(0, ClusterSector(102), kCluster);
  want.insert(want.end(), rest.begin(), rest.end());
  EXPECT_EQ(*Rig::View(first, 3 * kCluster), want) << "the cache outlived a write of the disk";
  ASSERT_TRUE(Rig::Control(0, IOCTL_STOP_VSS_SRV, {}).ok());
}

// While the snapshot runs the temporary file is the filter's own: a write from above that
// reaches it is refused and changes nothing, next to it a write goes on; after the stop the
// file's sectors are the disk's again.
TEST(ShadowBlkSnapshot, WritesFromAboveIntoTheTemporaryFileAreRefused) {
  Rig rig("sb_file_guard");
  ASSERT_EQ(rig.load(), kStatusSuccess);
  ASSERT_TRUE(rig.start().ok());
  auto disk = Rig::Open(0);
  ASSERT_TRUE(disk.write(ClusterSector(0) * kSector, Filled(kCluster, 0x61)).ok());
  const uint64_t saved = kExtentA + kDataStart + kDataStartB;
  const auto before = rig.image(1, kExtentA, uint32_t(kExtentALength));

  auto other = Rig::Open(1);
  // Across the end of the first extent, and wholly inside the second.
  for (uint64_t at : {kExtentA + kExtentALength - 2, kExtentB + 10})
    EXPECT_FALSE(other.write(at * kSector, Filled(4, 0x62)).ok()) << at;
  EXPECT_EQ(rig.image(1, kExtentA, uint32_t(kExtentALength)), before);
  EXPECT_EQ(*Rig::View(ClusterSector(0), kCluster), PatternRun(0, ClusterSector(0), kCluster));
  EXPECT_EQ(rig.image(1, saved, kCluster), PatternRun(0, ClusterSector(0), kCluster));
  ASSERT_TRUE(other.write((kExtentA - 4) * kSector, Filled(4, 0x63)).ok()) << "before the file";
  EXPECT_EQ(rig.image(1, kExtentA - 4, 4), Filled(4, 0x63));

  ASSERT_TRUE(rig.stop().ok());
  ASSERT_TRUE(other.write(kExtentB * kSector, Filled(1, 0x64)).ok());
  EXPECT_EQ(rig.image(1, kExtentB, 1), Filled(1, 0x64));
}

// While the snapshot runs, a write issued through the page file's file object goes down at once
// and saves nothing; other files' writes and raw writes are saved first, as always.
TEST(ShadowBlkSnapshot, PageFileWritesAreNotSaved) {
  struct Case {
    const char *name;
    std::u16string file; // empty: a raw write
    bool saved;
  };
  const Case cases[] = {
      {"page file", u"\\PageFile.sys", false},
      {"another file", u"\\pagefile.sy", true},
      {"raw write", u"", true},
  };
  int n = 0;
  for (const Case &c : cases) {
    Rig rig("sb_page_file_" + std::to_string(n++));
    auto memory = plat::registry::Key::create(
        plat::registry::Root::LocalMachine,
        "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management");
    ASSERT_TRUE(memory &&
                memory->set_multi_string("PagingFiles", {"D:\\pagefile.sys 64 128"}).ok());
    ASSERT_EQ(rig.load(), kStatusSuccess) << c.name;
    ASSERT_TRUE(rig.start().ok()) << c.name;
    const uint64_t base = Rig::TempUse().first;
    const FileObject file{c.file};
    auto stack = disk_stack(0);
    ASSERT_TRUE(stack.ok()) << c.name;
    const std::vector<uint8_t> data = Filled(kCluster, 0x5D);
    const IoStatus written = send_write(stack.value()->top(), ClusterSector(62) * kSector, data,
                                        Mode::Kernel, c.file.empty() ? nullptr : &file);
    ASSERT_EQ(written.status, kStatusSuccess) << c.name;
    EXPECT_EQ(rig.image(0, ClusterSector(62), kCluster), data) << c.name;
    EXPECT_EQ(Rig::TempUse().first, c.saved ? base + kCluster : base) << c.name;
    auto view = Rig::View(ClusterSector(62), kCluster);
    ASSERT_TRUE(view.ok()) << c.name;
    EXPECT_EQ(*view, c.saved ? PatternRun(0, ClusterSector(62), kCluster) : data) << c.name;
    ASSERT_TRUE(rig.stop().ok()) << c.name;
  }
}

} // namespace
} // namespace sbtest
