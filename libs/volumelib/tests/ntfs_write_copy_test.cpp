// Whole-file rewrites checked by ntfscat and ntfsresize, refused rewrites, and a
// used-cluster copy onto an empty image that the NTFS tools accept.
#include <fstream>

#include "libs/volumelib/volume_entries.h"
#include "testing/disk_image.h"
#include "vol_test_util.h"

namespace voltest {
namespace {

// md5sum prints 32 hex digits and then the file name, so keeping the first 32 characters leaves
// only the digest.
std::string checksum(const std::filesystem::path &image) {
  auto run = fixture::run_tool({"md5sum", image.string()});
  return run.output.substr(0, 32);
}

// The parameter is the volume's cluster size in bytes.
class NtfsWrite : public ::testing::TestWithParam<uint32_t> {};

TEST_P(NtfsWrite, RewritesReadBackThroughNtfscat) {
  NEED_NTFS(GetParam(), vol);
  auto image = copy_image(*vol, "write_" + std::to_string(GetParam()));
  HostScope host;
  ImageDisk disk(image);
  host.use(disk);
  // Non-resident, fragmented and resident data (the resident bytes live in the record).
  for (const char *rel : {"data/large.bin", "data/frag_a.bin", "small.txt", "data/config"}) {
    SCOPED_TRACE(rel);
    std::string path = win_path(rel);
    // Mode 'T' takes no buffer and returns the file's size. The 'R' and 'W' calls are given no
    // length, so the buffer has to be sized from this answer first.
    uint64_t size = volume_file_io(path.c_str(), nullptr, 'T');
    ASSERT_EQ(size, vol->files.at(rel).size());
    std::string bytes(size, '\0');
    ASSERT_EQ(volume_file_io(path.c_str(), bytes.data(), 'R'), size);
    // XOR with a non-zero value changes each byte it touches and keeps the length. As 512 is not a
    // multiple of 7, the offsets shift from sector to sector (0 to 511 in the first, then 518,
    // which is offset 6 of the second), so every full sector gets changed bytes.
    for (size_t i = 0; i < bytes.size(); i += 7)
      bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
    ASSERT_EQ(volume_file_io(path.c_str(), bytes.data(), 'W'), size);
    std::string cat;
    // Reading through ntfscat shows that the bytes reached the image, independently of the
    // library's own 'R' path.
    ASSERT_TRUE(ntfscat(image, {"/" + std::string(rel)}, &cat));
    EXPECT_TRUE(cat == bytes);
  }
  // The hard link names the same record: it shows the new bytes.
  std::string link, small;
  ASSERT_TRUE(ntfscat(image, {"/data/link_to_small.txt"}, &link));
  ASSERT_TRUE(ntfscat(image, {"/small.txt"}, &small));
  EXPECT_EQ(link, small);
  std::string out;
  EXPECT_TRUE(ntfsresize_accepts(image, &out)) << out;
  EXPECT_EQ(HostScope::live_blocks, 0);
}

TEST_P(NtfsWrite, RefusedAndFailedRewritesReportZero) {
  NEED_NTFS(GetParam(), vol);
  auto image = copy_image(*vol, "refuse_" + std::to_string(GetParam()));
  std::string before = checksum(image);
  HostScope host;
  ImageDisk disk(image);
  host.use(disk);
  std::vector<std::string> refused = {"sparse.bin"};
  if (vol->compressed)
    refused.push_back("comp/c.txt");
  for (const auto &rel : refused) {
    std::string path = win_path(rel);
    // The size query still works on these files, so the 0 from 'W' below means a refused rewrite
    // and not a path that was not found.
    uint64_t size = volume_file_io(path.c_str(), nullptr, 'T');
    ASSERT_EQ(size, vol->files.at(rel).size());
    std::string bytes(size, 'x');
    EXPECT_EQ(volume_file_io(path.c_str(), bytes.data(), 'W'), 0u) << rel;
  }
  // Checked before any failure is injected: a refusal has to come before the first write, not
  // after part of the file has been replaced.
  EXPECT_EQ(disk.writes, 0u);
  EXPECT_EQ(checksum(image), before);
  // A failing disk: the rewrite reports failure.
  disk.fail_writes.push_back({0, vol->size / 512});
  std::string bytes = vol->files.at("data/large.bin");
  EXPECT_EQ(volume_file_io("C:\\data\\large.bin", bytes.data(), 'W'), 0u);
  // Read failures are added only after the write attempt, so that attempt had just the write
  // failures to contend with.
  disk.fail_reads.push_back({0, vol->size / 512});
  EXPECT_EQ(volume_file_io("C:\\data\\large.bin", bytes.data(), 'R'), 0u);
  EXPECT_EQ(HostScope::live_blocks, 0);
}

TEST_P(NtfsWrite, UsedClusterCopyGivesAnAcceptedVolume) {
  NEED_NTFS(GetParam(), vol);
  auto dir = fixture::fresh_dir("volumelib_copy_" + std::to_string(GetParam()));
  auto target = dir / "target.img";
  std::ofstream(target).close();
  // The extended file reads as zeros, so whatever the tools find on the target later was put there
  // by the copy.
  std::filesystem::resize_file(target, vol->size);
  HostScope host;
  ImageDisk src(vol->image, false), dst(target);
  const uint64_t sectors = vol->size / 512;
  uint64_t length, spc, used;
  // The bitmap has one bit per cluster, lowest bit first: cluster 10 is bit 2 of byte 1. Here
  // length is in bytes, spc is sectors per cluster and used is in sectors. The caller frees the
  // bitmap.
  uint8_t *bits = ntfs_get_volume_bitmap(src.handle(), 0, sectors, &length, &spc, &used);
  ASSERT_NE(bits, nullptr);
  uint64_t copied = 0;
  for (uint64_t c = 0; c < length * 8;) {
    if (!(bits[c / 8] >> (c % 8) & 1)) {
      ++c;
      continue;
    }
    uint64_t end = c;
    // Extends the run of used clusters up to 8192 sectors: 1024 clusters at 8 sectors each, 64 at
    // 128. Even the largest cluster fits the limit, so the run holds at least one cluster and the
    // outer loop moves on.
    while (end < length * 8 && (bits[end / 8] >> (end % 8) & 1) && (end - c + 1) * spc <= 8192)
      ++end;
    uint64_t first = c * spc, count = (end - c) * spc;
    // The last cluster may reach past the partition's end. With 1000 sectors and 128 per cluster,
    // cluster 7 starts at sector 896 and is cut to 104 sectors.
    if (first + count > sectors)
      count = sectors - first;
    // Clusters keep their position, so the run lists and boot sector values copied with them still
    // point to the right places.
    ASSERT_EQ(copy_sectors(src.handle(), first, dst.handle(), first, count), 1);
    copied += count;
    c = end;
  }
  ntfs_free(bits);
  EXPECT_EQ(copied, used);
  std::string out;
  EXPECT_TRUE(ntfsresize_accepts(target, &out)) << out;
  for (const auto &[rel, expect] : vol->files) {
    std::string cat;
    ASSERT_TRUE(ntfscat(target, {"/" + rel}, &cat)) << rel;
    EXPECT_TRUE(cat == expect) << rel;
  }
  // The backup boot sector (the partition's last sector) came along.
  std::string a(512, '\0'), b(512, '\0');
  ASSERT_EQ(pread(src.fd, a.data(), 512, static_cast<off_t>(vol->size - 512)), 512);
  ASSERT_EQ(pread(dst.fd, b.data(), 512, static_cast<off_t>(vol->size - 512)), 512);
  // Two sectors of zeros would also compare equal, so the signature is checked first.
  EXPECT_EQ(a.substr(3, 4), "NTFS");
  EXPECT_EQ(a, b);
  EXPECT_EQ(HostScope::live_blocks, 0);
}

INSTANTIATE_TEST_SUITE_P(ClusterSizes, NtfsWrite,
                         ::testing::Values(512u, 1024u, 2048u, 4096u, 65536u),
                         [](const auto &info) { return "c" + std::to_string(info.param); });

// copy_sectors over small scratch images with injected failures.
class CopySectors : public ::testing::Test {
protected:
  // 9000 sectors make one full chunk of 8192 and a short one of 808, so the tests cover both a
  // chunk boundary and a partial chunk. The target starts as zeros.
  void SetUp() override {
    dir_ = fixture::fresh_dir("volumelib_copy_sectors");
    src_path_ = dir_ / "src.img";
    dst_path_ = dir_ / "dst.img";
    std::string bytes = pattern(9000 * 512, 9);
    std::ofstream(src_path_, std::ios::binary).write(bytes.data(), bytes.size());
    std::ofstream(dst_path_).close();
    std::filesystem::resize_file(dst_path_, bytes.size());
    src_bytes_ = bytes;
  }
  std::filesystem::path dir_, src_path_, dst_path_;
  std::string src_bytes_;
};

TEST_F(CopySectors, ChunksReportProgressAndCopyEverything) {
  HostScope host;
  ImageDisk src(src_path_, false), dst(dst_path_);
  ASSERT_EQ(copy_sectors(src.handle(), 0, dst.handle(), 0, 8193), 1);
  // Each report pairs the chunk's starting sector with the total, so the one-sector second chunk
  // gives 8192 and no report reaches 8193.
  std::vector<std::pair<uint64_t, uint64_t>> want = {{0, 8193}, {8192, 8193}};
  EXPECT_EQ(HostScope::progress, want);
  EXPECT_EQ(read_file(dst_path_).substr(0, 8193 * 512), src_bytes_.substr(0, 8193 * 512));
  EXPECT_EQ(host.context().g_CopySectorsBuffer, nullptr);
  EXPECT_EQ(HostScope::live_blocks, 0);
  EXPECT_EQ(copy_sectors(src.handle(), 0, dst.handle(), 0, 0), 1);
}

TEST_F(CopySectors, DifferentSectorSizesCopyNothing) {
  HostScope host;
  ImageDisk src(src_path_, false), dst(dst_path_);
  dst.sector_size = 4096;
  EXPECT_EQ(copy_sectors(src.handle(), 0, dst.handle(), 0, 16), 0);
  // The sizes are compared before any data is read.
  EXPECT_EQ(src.reads, 0u);
  EXPECT_EQ(HostScope::live_blocks, 0);
}

TEST_F(CopySectors, FailuresStopUnlessIgnoredAndThenWriteZeros) {
  HostScope host;
  ImageDisk src(src_path_, false), dst(dst_path_);
  // The second chunk (sectors 8192-8999) cannot be read.
  src.fail_reads.push_back({8500, 8501});
  // One unreadable sector inside the second chunk fails the whole copy.
  EXPECT_EQ(copy_sectors(src.handle(), 0, dst.handle(), 0, 9000), 0);
  EXPECT_EQ(HostScope::live_blocks, 0);
  host.context().g_IgnoreIoErrors = 1;
  // Prime the target with non-zero bytes so a stale write would show.
  std::string junk(9000 * 512, '\x77');
  ASSERT_EQ(pwrite(dst.fd, junk.data(), junk.size(), 0), static_cast<ssize_t>(junk.size()));
  EXPECT_EQ(copy_sectors(src.handle(), 0, dst.handle(), 0, 9000), 1);
  std::string got = read_file(dst_path_);
  EXPECT_EQ(got.substr(0, 8192 * 512), src_bytes_.substr(0, 8192 * 512));
  // The whole failed chunk becomes zeros, 9000 - 8192 = 808 sectors, including sectors 8192 to
  // 8499, which lie before the bad one.
  EXPECT_EQ(got.substr(8192 * 512), std::string(808 * 512, '\0'));
  EXPECT_EQ(HostScope::live_blocks, 0);
}

TEST_F(CopySectors, UserStopAfterTheFirstChunk) {
  HostScope host;
  ImageDisk src(src_path_, false), dst(dst_path_);
  HostScope::stop_at = 1;
  // A user stop returns -1, distinct from 0 for a failure. The chunk in hand is still written in
  // full, and the transfer buffer is released on this path too.
  EXPECT_EQ(copy_sectors(src.handle(), 0, dst.handle(), 0, 9000), -1);
  EXPECT_EQ(dst.writes, 1u);
  EXPECT_EQ(read_file(dst_path_).substr(0, 8192 * 512), src_bytes_.substr(0, 8192 * 512));
  EXPECT_EQ(host.context().g_CopySectorsBuffer, nullptr);
  EXPECT_EQ(HostScope::live_blocks, 0);
}

} // namespace
} // namespace voltest
