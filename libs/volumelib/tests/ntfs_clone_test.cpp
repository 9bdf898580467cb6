// The NTFS packing clone: packed clones into smaller and larger targets checked by ntfsfix,
// ntfsresize and ntfscat, the target layout, a source whose $MFT lives in extension records,
// refusals that write nothing, the clone's run encoding and run-list growth, and the bit search.
#include <fstream>

#include "core_a_test_util.h"
#include "libs/volumelib/ntfs_clone.h"
#include "libs/volumelib/ntfs_layout.h"
#include "mft_attrlist_fixture.h"
#include "testing/disk_image.h"
#include "testing/file_digest.h"
#include "vol_test_util.h"

namespace voltest {
namespace {

namespace fs = std::filesystem;

fs::path blank_image(const std::string &name, uint64_t bytes) {
  const fs::path image = fixture::fresh_dir("volumelib_clone_" + name) / "target.img";
  std::ofstream(image).close();
  fs::resize_file(image, bytes);
  return image;
}

bool traced(const std::string &text) {
  for (const auto &t : HostScope::traces)
    if (t == text)
      return true;
  return false;
}

bool traced_part(const std::string &part) {
  for (const auto &t : HostScope::traces)
    if (t.find(part) != std::string::npos)
      return true;
  return false;
}

// Clones `source` into a blank image of `sectors` host sectors; the clone's answer. The source
// is opened read-only and must see no write.
int clone(const fs::path &source, const fs::path &target, uint64_t sectors) {
  HostScope host;
  ImageDisk src(source, false), dst(target);
  const int result = ntfs_clone_packed(src.handle(), dst.handle(), 0, 0, sectors);
  EXPECT_EQ(src.writes, 0u);
  EXPECT_EQ(host.context().g_NtfsRawMode, 0u);
  EXPECT_EQ(HostScope::live_blocks, 0);
  if (result != 1)
    ADD_FAILURE() << ::testing::PrintToString(HostScope::traces);
  return result;
}

::testing::AssertionResult ntfsfix_accepts(const fs::path &image) {
  auto run = fixture::run_tool({"ntfsfix", "-n", image.string()});
  if (run.status == 0)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "ntfsfix -n refuses " << image << ":\n" << run.output;
}

uint64_t le(const std::string &bytes, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t k = 0; k < width; ++k)
    v |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[at + k])) << (8 * k);
  return v;
}

// The used clusters of a volume by its $Bitmap (as ntfscat gives it): how many lie below the
// cluster count, and whether they are the first ones with no gap.
struct Usage {
  uint64_t used = 0;
  bool packed = true;
};
Usage usage(const fs::path &image) {
  Usage u;
  const std::string boot = file_bytes(image, 0, 512);
  const uint64_t clusters = le(boot, 0x28, 8) / static_cast<uint8_t>(boot[13]);
  std::string bits;
  EXPECT_TRUE(ntfscat(image, {"-i", "6"}, &bits));
  bool gap = false;
  for (uint64_t i = 0; i < clusters && i / 8 < bits.size(); ++i) {
    const bool set = (static_cast<uint8_t>(bits[i / 8]) >> (i % 8)) & 1;
    if (set) {
      ++u.used;
      if (gap)
        u.packed = false;
    } else {
      gap = true;
    }
  }
  return u;
}

// First cluster and cluster count of an attribute's runs, read with the engine.
struct Extent {
  int64_t first = -2;
  int64_t clusters = 0;
  int64_t size = 0;
};
Extent extent_of(const fs::path &image, uint32_t record, uint32_t type, const char *name) {
  Extent e;
  HostScope host;
  ImageDisk disk(image, false);
  ntfs_vol *vol = ntfs_mount_handle(disk.handle(), 0, NTFS_MOUNT_SYSTEM, 3);
  if (!vol)
    return e;
  ntfs_ino ino{};
  if (ntfs_open_inode(&ino, vol, record) == 0) {
    if (ntfs_attr_desc *a = ntfs_find_attr(&ino, type, name); a && !a->resident) {
      e.first = a->run_count ? a->runs[0].cluster : -2;
      for (uint32_t i = 0; i < a->run_count; ++i)
        e.clusters += a->runs[i].length;
      e.size = a->size;
    }
    ntfs_clear_inode(&ino);
  }
  ntfs_unmount(vol);
  ntfs_free(vol);
  return e;
}

// Every file of the fixture (resident, fragmented, sparse with an attribute list, compressed,
// hard-linked, Unicode-named) reads back the same from the clone.
void expect_files(const fs::path &target, const std::map<std::string, std::string> &files) {
  for (const auto &[rel, bytes] : files) {
    std::string cat;
    ASSERT_TRUE(ntfscat(target, {"/" + rel}, &cat)) << rel;
    EXPECT_TRUE(cat == bytes) << rel;
  }
}

TEST(NtfsClone, PackedCloneIsConsistentAtAnotherSize) {
  for (uint32_t cluster : {4096u, 512u, 65536u}) {
    NEED_NTFS(cluster, vol);
    const auto source = copy_image(*vol, "clone_src" + std::to_string(cluster));
    const std::string source_sum = fixture::sha256_file(source);
    const Usage before = usage(source);
    for (uint64_t quarters : {3u, 5u}) {
      SCOPED_TRACE(::testing::Message() << cluster << " " << quarters);
      const uint64_t sectors = vol->size / 512 * quarters / 4;
      const auto target = blank_image(
          "dst" + std::to_string(cluster) + "_" + std::to_string(quarters), sectors * 512);
      ASSERT_EQ(clone(source, target, sectors), 1);
      EXPECT_TRUE(volume_consistent(target));
      EXPECT_TRUE(ntfsfix_accepts(target));
      expect_files(target, vol->files);
      // Packed from cluster 0 without a gap, and besides $Bitmap no cluster more than the
      // source uses (sparse and compressed files keep their holes).
      const Usage after = usage(target);
      EXPECT_TRUE(after.packed);
      EXPECT_LE(after.used - extent_of(target, 6, 0x80, nullptr).clusters,
                before.used - extent_of(source, 6, 0x80, nullptr).clusters);
      // The volume ends one sector short of the target: the backup boot sector is there.
      EXPECT_EQ(le(file_bytes(target, 0, 512), 0x28, 8), sectors - 1);
      EXPECT_EQ(file_bytes(target, (sectors - 1) * 512, 512), file_bytes(target, 0, 512));
    }
    EXPECT_EQ(fixture::sha256_file(source), source_sum);
  }
}

TEST(NtfsClone, TargetLayoutIsBootMirrorBitmapMftBitmapThenMft) {
  NEED_NTFS(4096, vol);
  const auto source = copy_image(*vol, "clone_layout_src");
  const uint64_t sectors = vol->size / 512 * 3 / 2;
  const auto target = blank_image("layout", sectors * 512);
  ASSERT_EQ(clone(source, target, sectors), 1);
  const std::string boot = file_bytes(target, 0, 512);
  const uint64_t cluster = 4096, clusters = (sectors - 1) / 8;
  const uint64_t u = 8192 / cluster;                     // $Boot
  const uint64_t t = (4 * 1024 + cluster - 1) / cluster; // room for four records
  const uint64_t v = (((clusters + 7) / 8 + 7) / 8 * 8 + cluster - 1) / cluster;
  const Extent mft_bitmap = extent_of(source, 0, 0xB0, nullptr);
  ASSERT_GT(mft_bitmap.clusters, 0);
  EXPECT_EQ(le(boot, 0x38, 8), u);
  EXPECT_EQ(extent_of(target, 1, 0x80, nullptr).first, static_cast<int64_t>(u));
  EXPECT_EQ(extent_of(target, 6, 0x80, nullptr).first, static_cast<int64_t>(u + t));
  EXPECT_EQ(extent_of(target, 6, 0x80, nullptr).clusters, static_cast<int64_t>(v));
  EXPECT_EQ(extent_of(target, 0, 0xB0, nullptr).first, static_cast<int64_t>(u + t + v));
  const uint64_t mft = u + t + v + static_cast<uint64_t>(mft_bitmap.clusters);
  EXPECT_EQ(le(boot, 0x30, 8), mft);
  EXPECT_EQ(extent_of(target, 0, 0x80, nullptr).first, static_cast<int64_t>(mft));
  // The first file data lies right behind the MFT.
  const Extent mft_data = extent_of(target, 0, 0x80, nullptr);
  EXPECT_EQ(extent_of(target, 2, 0x80, nullptr).first,
            static_cast<int64_t>(mft) + mft_data.clusters);
  // $BadClus covers the target's clusters with one hole.
  const Extent bad = extent_of(target, 8, 0x80, "$Bad");
  EXPECT_EQ(bad.first, -1);
  EXPECT_EQ(bad.clusters, static_cast<int64_t>(clusters));
  EXPECT_EQ(bad.size, static_cast<int64_t>(clusters * cluster));
}

// $MFT's data spread over extension records moves as one block; the records its later extents
// describe are read and relocated too.
TEST(NtfsClone, MftWithExtensionRecordsIsClonedWhole) {
  NEED_MFT_ATTRLIST(vol);
  ASSERT_GT(vol->extents.size(), 1u);
  const std::string source_sum = fixture::sha256_file(vol->image);
  const uint64_t sectors = vol->size / 512 * 5 / 4;
  const auto target = blank_image("mft_attrlist", sectors * 512);
  ASSERT_EQ(clone(vol->image, target, sectors), 1);
  EXPECT_TRUE(volume_consistent(target));
  EXPECT_TRUE(ntfsfix_accepts(target));
  expect_files(target, vol->files);
  EXPECT_EQ(ntfsls_records(target, "/fill"), ntfsls_records(vol->image, "/fill"));
  EXPECT_TRUE(usage(target).packed);
  // One block of clusters from the boot sector's MFT cluster.
  std::string mft;
  ASSERT_TRUE(ntfscat(target, {"-i", "0"}, &mft));
  const std::string boot = file_bytes(target, 0, 512);
  const uint64_t at = le(boot, 0x30, 8) * vol->cluster_size;
  EXPECT_EQ(file_bytes(target, at, mft.size()).substr(0, 4), "FILE");
  EXPECT_EQ(fixture::sha256_file(vol->image), source_sum);
}

TEST(NtfsClone, RefusesWhatIsNoNtfsVolumeAndATargetTooSmall) {
  NEED_NTFS(4096, vol);
  const auto source = copy_image(*vol, "clone_refuse_src");
  const auto blank = blank_image("refuse_blank", 8 << 20);
  {
    HostScope host;
    ImageDisk src(blank, false), dst(blank_image("refuse_dst", 8 << 20));
    EXPECT_EQ(ntfs_clone_packed(src.handle(), dst.handle(), 0, 0, 16384), 0);
    EXPECT_TRUE(traced("open s_volume error!\n")) << ::testing::PrintToString(HostScope::traces);
  }
  {
    HostScope host;
    ImageDisk src(source, false), dst(blank_image("refuse_small", 1 << 20));
    EXPECT_EQ(ntfs_clone_packed(src.handle(), dst.handle(), 0, 0, 2048), 0);
    EXPECT_EQ(src.writes, 0u);
    EXPECT_EQ(dst.writes, 0u);
  }
  // The used clusters of a packed clone are exactly what a target needs: one cluster less is
  // refused before anything is written, that many is enough.
  const uint64_t big = vol->size / 512;
  const auto probe = blank_image("refuse_probe", big * 512);
  ASSERT_EQ(clone(source, probe, big), 1);
  const uint64_t need = usage(probe).used;
  ASSERT_GT(need, 0u);
  const uint64_t spc = vol->cluster_size / 512;
  {
    const uint64_t sectors = (need - 1) * spc + 1;
    const auto target = blank_image("refuse_edge", sectors * 512);
    const std::string sum = fixture::sha256_file(target);
    HostScope host;
    ImageDisk src(source, false), dst(target);
    EXPECT_EQ(ntfs_clone_packed(src.handle(), dst.handle(), 0, 0, sectors), 0);
    EXPECT_TRUE(traced_part("target too small")) << ::testing::PrintToString(HostScope::traces);
    EXPECT_EQ(src.writes, 0u);
    EXPECT_EQ(dst.writes, 0u);
    EXPECT_EQ(fixture::sha256_file(target), sum);
  }
  {
    const uint64_t sectors = need * spc + 1;
    const auto target = blank_image("refuse_fit", sectors * 512);
    ASSERT_EQ(clone(source, target, sectors), 1);
    EXPECT_TRUE(ntfsfix_accepts(target));
    EXPECT_EQ(usage(target).used, need);
    expect_files(target, vol->files);
  }
  // A target on the source's own disk that overlaps it.
  {
    HostScope host;
    ImageDisk disk(source);
    const std::string sum = fixture::sha256_file(source);
    EXPECT_EQ(ntfs_clone_packed(disk.handle(), disk.handle(), 0, 8, big), 0);
    EXPECT_EQ(disk.writes, 0u);
    EXPECT_EQ(fixture::sha256_file(source), sum);
  }
}

// A source whose $Boot record or $MFT bitmap cannot be had, or with an in-use file record the
// walk cannot read (its run list could not be moved), is refused with its trace text before the
// target is touched. A record marked in use that holds no file record is passed over.
TEST(NtfsClone, DamagedSourceIsRefusedBeforeAnyWrite) {
  NEED_NTFS(4096, vol);
  enum Damage { kMagic, kRetype, kTear };
  struct Case {
    const char *name;
    const char *path; // the record patched: a file's, or (null) `record`
    uint32_t record;
    Damage damage;
    uint32_t type;     // kRetype: the attribute retyped
    const char *trace; // part of the clone's trace
  };
  const Case cases[] = {
      {"boot", nullptr, 7, kMagic, 0, "load bootmft error!\n"},
      {"mftbitmap", nullptr, 0, kRetype, 0xB0, "error to load mft_bitmap attribure!\n"},
      {"file", "data/large.bin", 0, kTear, 0, "cannot be read"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto source = copy_image(*vol, std::string("clone_damaged_") + c.name);
    uint32_t record = c.record;
    if (c.path) {
      HostScope host;
      ImageDisk disk(source, false);
      host.use(disk);
      Mounted m;
      ASSERT_NE(m.vol, nullptr);
      const int64_t n = record_of(m.vol, c.path);
      ASSERT_GT(n, 0);
      record = static_cast<uint32_t>(n);
    }
    const uint64_t mft = le(file_bytes(source, 0, 512), 0x30, 8) * vol->cluster_size;
    const uint64_t at = mft + record * 1024ull;
    const std::string rec = file_bytes(source, at, 1024);
    if (c.damage == kMagic) {
      put_bytes(source, at, "BAAD");
    } else if (c.damage == kTear) {
      // A sector of the record that does not end in its update sequence number.
      put_bytes(source, at + 510, std::string(1, static_cast<char>(rec[510] ^ 0x55)));
    } else {
      // The update sequence covers only the sectors' last words: retyping needs no more.
      size_t off = le(rec, 20, 2);
      while (off + 8 < rec.size() && le(rec, off, 4) != c.type && le(rec, off, 4) != 0xFFFFFFFF)
        off += le(rec, off + 4, 4);
      ASSERT_EQ(le(rec, off, 4), c.type);
      put_bytes(source, at + off, std::string("\xF0\x00\x00\x00", 4));
    }
    const uint64_t sectors = vol->size / 512;
    const auto target = blank_image(std::string("damaged_dst_") + c.name, sectors * 512);
    const std::string sum = fixture::sha256_file(target);
    HostScope host;
    ImageDisk src(source, false), dst(target);
    EXPECT_EQ(ntfs_clone_packed(src.handle(), dst.handle(), 0, 0, sectors), 0);
    EXPECT_TRUE(traced_part(c.trace)) << ::testing::PrintToString(HostScope::traces);
    EXPECT_EQ(dst.writes, 0u);
    EXPECT_EQ(fixture::sha256_file(target), sum);
  }
  // A free record of the MFT is marked in use without being written: nothing to move there.
  const auto source = copy_image(*vol, "clone_zeroed_record");
  std::string mft_data, mft_bits;
  ASSERT_TRUE(ntfscat(source, {"-i", "0"}, &mft_data));
  ASSERT_TRUE(ntfscat(source, {"-i", "0", "-a", "0xB0"}, &mft_bits));
  uint64_t free = 24;
  while (free < mft_data.size() / 1024 &&
         (static_cast<uint8_t>(mft_bits[free / 8]) >> (free % 8)) & 1)
    ++free;
  ASSERT_LT(free, mft_data.size() / 1024);
  const uint64_t sectors = vol->size / 512;
  {
    HostScope host;
    ImageDisk disk(source, false);
    host.use(disk);
    Mounted m;
    ASSERT_NE(m.vol, nullptr);
    ntfs_attr_desc *bits = ntfs_find_attr(m.vol->mft_ino, 0xB0, nullptr);
    ntfs_attr_desc *data = ntfs_find_attr(m.vol->mft_ino, 0x80, nullptr);
    ASSERT_TRUE(bits && !bits->resident && bits->run_count == 1 && data && data->run_count == 1);
    const uint64_t cs = vol->cluster_size;
    put_bytes(source, static_cast<uint64_t>(bits->runs[0].cluster) * cs + free / 8,
              std::string(1, static_cast<char>(mft_bits[free / 8] | (1 << (free % 8)))));
    put_bytes(source, static_cast<uint64_t>(data->runs[0].cluster) * cs + free * 1024,
              std::string(1024, '\0'));
  }
  const auto target = blank_image("zeroed_record_dst", sectors * 512);
  ASSERT_EQ(clone(source, target, sectors), 1);
  EXPECT_TRUE(ntfsfix_accepts(target));
  expect_files(target, vol->files);
}

TEST(NtfsClone, StopAnswerOfTheHostFailsTheClone) {
  NEED_NTFS(4096, vol);
  const auto source = copy_image(*vol, "clone_stop_src");
  const uint64_t sectors = vol->size / 512;
  HostScope host;
  HostScope::stop_at = 3;
  ImageDisk src(source, false), dst(blank_image("stop", sectors * 512));
  EXPECT_EQ(ntfs_clone_packed(src.handle(), dst.handle(), 0, 0, sectors), 0);
  EXPECT_EQ(HostScope::progress.size(), 3u);
  EXPECT_EQ(src.writes, 0u);
  EXPECT_EQ(HostScope::live_blocks, 0);
}

TEST(NtfsClone, RunsAreEncodedByTheClonesFieldWidths) {
  struct Case {
    std::vector<ntfs_run_entry> runs;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {{{126, 0x7F}}, {0x11, 0x7F, 0x7E, 0x00}},
      {{{127, 0x80}}, {0x22, 0x80, 0x00, 0x7F, 0x00, 0x00}},
      {{{0x7FFF, 0x7FFF}}, {0x32, 0xFF, 0x7F, 0xFF, 0x7F, 0x00, 0x00}},
      {{{0x7FFFFF, 0x8000}}, {0x43, 0x00, 0x80, 0x00, 0xFF, 0xFF, 0x7F, 0x00, 0x00}},
      // A delta of -3 takes four bytes; a hole has no delta and does not move the base.
      {{{100, 1}, {-1, 16}, {97, 2}},
       {0x11, 0x01, 0x64, 0x01, 0x10, 0x41, 0x02, 0xFD, 0xFF, 0xFF, 0xFF, 0x00}},
      // Past 32 bits a value takes the bytes it needs.
      {{{0x123456789LL, 0x80000000LL}},
       {0x55, 0x00, 0x00, 0x00, 0x80, 0x00, 0x89, 0x67, 0x45, 0x23, 0x01, 0x00}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    uint8_t out[32] = {};
    uint32_t extra = 99;
    const auto count = static_cast<uint32_t>(c.runs.size());
    EXPECT_EQ(ntfs_clone_encode_runs(c.runs.data(), count, out, sizeof out, &extra),
              c.bytes.size());
    EXPECT_EQ(extra, 0u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + c.bytes.size()), c.bytes);
    // Too little room: nothing written, the shortfall in 8-byte units.
    uint8_t none[32] = {};
    EXPECT_EQ(ntfs_clone_encode_runs(c.runs.data(), count, none, 2, &extra), c.bytes.size());
    EXPECT_EQ(extra, (c.bytes.size() - 2 + 7) / 8);
    EXPECT_EQ(none[0], 0);
  }
}

// A 1024-byte record with a non-resident attribute (run list room of 8 bytes) followed by a
// resident one, `used` bytes in use.
std::vector<uint8_t> record_with_runs(uint32_t allocated) {
  std::vector<uint8_t> rec(1024, 0);
  auto put = [&](size_t at, uint64_t v, size_t width) {
    for (size_t k = 0; k < width; ++k)
      rec[at + k] = static_cast<uint8_t>(v >> (8 * k));
  };
  put(0, 0x454C4946, 4);
  put(20, 56, 2);        // first attribute
  put(28, allocated, 4); // bytes allocated
  put(56, 0x80, 4);      // $DATA, non-resident, 72 bytes, runs at 64
  put(60, 72, 4);
  rec[56 + 8] = 1;
  put(56 + 32, 64, 2);
  rec[56 + 64] = 0x11;
  rec[56 + 65] = 4;
  rec[56 + 66] = 10;
  put(128, 0xB0, 4); // a resident attribute behind it, 32 bytes
  put(132, 32, 4);
  put(128 + 16, 8, 4);
  put(128 + 20, 24, 2);
  put(128 + 24, 0x1122334455667788ULL, 8);
  put(160, 0xFFFFFFFF, 4);
  put(24, 168, 4); // bytes in use
  return rec;
}

TEST(NtfsClone, RunListGrowsIntoTheRecordsFreeSpaceOrIsRefused) {
  // Three runs need 16 bytes: the attribute grows by 8 and the resident one moves up whole.
  const ntfs_run_entry runs[] = {{0x1000, 0x100}, {0x3000, 0x100}, {0x5000, 0x100}};
  auto rec = record_with_runs(1024);
  ASSERT_EQ(ntfs_clone_update_runlist(rec.data(), 1024, 56, runs, 3), 0);
  EXPECT_EQ(le(std::string(rec.begin(), rec.end()), 60, 4), 80u);
  EXPECT_EQ(le(std::string(rec.begin(), rec.end()), 24, 4), 176u);
  EXPECT_EQ(le(std::string(rec.begin(), rec.end()), 136, 4), 0xB0u);
  EXPECT_EQ(le(std::string(rec.begin(), rec.end()), 136 + 24, 8), 0x1122334455667788ULL);
  EXPECT_EQ(le(std::string(rec.begin(), rec.end()), 168, 4), 0xFFFFFFFFu);
  EXPECT_EQ(rec[56 + 64], 0x22);
  // A record with no free bytes left keeps its run list and says so.
  auto full = record_with_runs(168);
  const auto before = full;
  EXPECT_EQ(ntfs_clone_update_runlist(full.data(), 1024, 56, runs, 3), NTFS_E2BIG);
  EXPECT_EQ(full, before);
  // A list that fits its room changes only the room.
  const ntfs_run_entry one[] = {{5, 3}};
  auto fits = record_with_runs(1024);
  ASSERT_EQ(ntfs_clone_update_runlist(fits.data(), 1024, 56, one, 1), 0);
  EXPECT_EQ(le(std::string(fits.begin(), fits.end()), 60, 4), 72u);
  EXPECT_EQ(std::vector<uint8_t>(fits.begin() + 120, fits.begin() + 128),
            (std::vector<uint8_t>{0x11, 3, 5, 0, 0, 0, 0, 0}));
}

TEST(NtfsClone, NonResidentHeaderIsLaidOutWithinItsOldLength) {
  ntfs_run_entry run{3, 2};
  ntfs_attr_desc a{};
  a.type = 0x80;
  a.instance = 5;
  a.runs = &run;
  a.run_count = 1;
  a.allocated = 8192;
  a.size = a.initialized = 1536;
  std::vector<uint8_t> h(72, 0xEE);
  ASSERT_EQ(ntfs_clone_layout_nonresident(&a, h.data(), 72), 0);
  const std::string s(h.begin(), h.end());
  EXPECT_EQ(le(s, 0, 4), 0x80u);
  EXPECT_EQ(le(s, 4, 4), 72u); // the old length stays
  EXPECT_EQ(h[8], 1);
  EXPECT_EQ(le(s, 14, 2), 5u);
  EXPECT_EQ(le(s, 16, 8), 0u);
  EXPECT_EQ(le(s, 24, 8), 1u); // highest VCN
  EXPECT_EQ(le(s, 32, 2), 64u);
  EXPECT_EQ(le(s, 40, 8), 8192u);
  EXPECT_EQ(le(s, 48, 8), 1536u);
  EXPECT_EQ(le(s, 56, 8), 1536u);
  EXPECT_EQ(std::vector<uint8_t>(h.begin() + 64, h.end()),
            (std::vector<uint8_t>{0x11, 2, 3, 0, 0, 0, 0, 0}));
  // A run list past the old length, a resident attribute and a room below 10 bytes are refused.
  ntfs_run_entry far{0x123456789LL, 0x80000000LL};
  a.runs = &far;
  EXPECT_EQ(ntfs_clone_layout_nonresident(&a, h.data(), 72), NTFS_E2BIG);
  a.runs = &run;
  a.resident = 1;
  EXPECT_EQ(ntfs_clone_layout_nonresident(&a, h.data(), 72), NTFS_E2BIG);
  a.resident = 0;
  EXPECT_EQ(ntfs_clone_layout_nonresident(&a, h.data(), 8), NTFS_E2BIG);
}

TEST(NtfsClone, NextSetBitLooksAboveTheGivenBit) {
  const uint8_t bits[] = {0x81, 0x00, 0x10, 0x00};
  EXPECT_EQ(ntfs_next_set_bit(bits, 0, 32), 7u);
  EXPECT_EQ(ntfs_next_set_bit(bits, 7, 32), 20u);
  EXPECT_EQ(ntfs_next_set_bit(bits, 20, 32), 0u);
  EXPECT_EQ(ntfs_next_set_bit(bits, 7, 20), 0u);
  EXPECT_EQ(ntfs_next_set_bit(nullptr, 0, 32), 0u);
}

} // namespace
} // namespace voltest
