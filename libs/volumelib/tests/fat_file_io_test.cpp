// Whole-file reads and rewrites by path on FAT32 volumes made by mkfs.fat and mtools,
// checked with mtype and fsck.fat -n.
#include <gtest/gtest.h>

#include "image_host.h"
#include "libs/volumelib/volume_entries.h"
#include "ntfs_fixture.h"
#include "testing/disk_image.h"
#include "testing/gtest_helpers.h"
#include "testing/volumes.h"

namespace voltest {
namespace {

namespace fs = std::filesystem;

// Builds a FAT32 image with known files, then reads, rewrites and lengthens them by Windows-style
// path through the engine. mtype gives an independent view of the same files, and fsck.fat checks
// the volume after changes. Sizes are asked for with 'T' first, since the engine works in whole
// clusters and the caller's buffer must hold them all. Each test builds its own image through
// make() and must check afterwards whether that skipped or failed.
constexpr uint32_t kCluster = 4096;

// The entries cover different lookups and chains: 5,000 bytes need two clusters and 70,000 need
// 18, one name needs long-name entries, one fills all 8+3 characters and one is padded with
// blanks. The empty file has no cluster at all.
std::vector<fixture::TreeEntry> fat_tree() {
  return {
      fixture::file_entry("hello.txt", "hello from FAT32\n"),
      fixture::sized_file("five.bin", 5000, 1),
      fixture::sized_file("Data/A long file name.bin", 9000, 2),
      fixture::file_entry("Data/ABCDEFGH.TXT", "eight and three\n"),
      fixture::file_entry("Data/AB.TXT", "two and three\n"),
      fixture::file_entry("Data/gone.txt", "deleted below\n"),
      fixture::file_entry("Data/after.txt", "found past a deleted entry\n"),
      fixture::file_entry("empty.txt", ""),
      fixture::sized_file("Deep/Er/Still/deeper.bin", 70000, 3),
  };
}

// `mtype` of a file of the image, raw bytes.
bool mtype(const fs::path &image, const std::string &path, std::string *out) {
  fixture::ToolOptions opt;
  opt.env = {{"MTOOLS_SKIP_CHECK", "1"}};
  fs::path tmp = image.string() + ".mtype";
  // The paths travel as positional parameters, so the shell does not interpret characters in them;
  // the redirection keeps the bytes out of the captured tool output.
  auto run = fixture::run_tool(
      {"sh", "-c", "mtype -i \"$0\" \"$1\" > \"$2\"", image.string(), "::" + path, tmp.string()},
      opt);
  if (run.status != 0)
    return false;
  *out = read_file(tmp);
  fs::remove(tmp);
  return true;
}

// Rounds up to whole clusters: 17 gives 4,096, 5,000 gives 8,192, and 0 stays 0.
uint64_t rounded(uint64_t size) { return (size + kCluster - 1) / kCluster * kCluster; }

class FatFileIo : public ::testing::TestWithParam<uint32_t> {
protected:
  fs::path image_;
  // A skip or fatal assertion in here returns only from make(), which is why every test looks at
  // IsSkipped() and HasFatalFailure() right after the call.
  void make() {
    for (const char *tool : {"mkfs.fat", "mcopy", "mtype", "mdel", "fsck.fat"})
      if (!fixture::have_tool(tool))
        GTEST_SKIP() << tool << " is not installed";
    fs::path dir = fixture::fresh_dir("volumelib_fat32_" + std::to_string(GetParam()));
    image_ = dir / "fat32.img";
    fixture::VolumeContent content;
    content.kind = fixture::FsKind::Fat32;
    content.cluster_size = kCluster;
    content.entries = fat_tree();
    // 300 MiB in 4,096-byte clusters is just under 76,800 clusters, above the 65,525 that FAT32
    // needs at least. The test parameter is the sector size.
    DUPLORA_ASSERT_FIXTURE(fixture::make_volume_file(image_, 300ull << 20, GetParam(), 0, content));
    fixture::ToolOptions opt;
    opt.env = {{"MTOOLS_SKIP_CHECK", "1"}};
    // Deleting marks the directory entry and leaves its slot in place, so later lookups in Data
    // have to step over it.
    auto del = fixture::run_tool({"mdel", "-i", image_.string(), "::/Data/gone.txt"}, opt);
    ASSERT_EQ(del.status, 0) << del.output;
  }
};

TEST_P(FatFileIo, ReadsWholeClustersByPath) {
  make();
  if (IsSkipped() || HasFatalFailure())
    return;
  HostScope host;
  ImageDisk disk(image_, false);
  host.use(disk);
  struct Case {
    const char *path;
    const char *entry;
  } cases[] = {
      {"C:\\hello.txt", "hello.txt"},
      {"C:\\FIVE.BIN", "five.bin"},
      {"C:\\data\\a long FILE name.bin", "Data/A long file name.bin"},
      {"C:\\Data\\ABCDEFGH.TXT", "Data/ABCDEFGH.TXT"},
      {"C:\\Data\\ab.txt", "Data/AB.TXT"},
      {"C:\\Data\\after.txt", "Data/after.txt"},
      {"C:\\Deep\\Er\\Still\\deeper.bin", "Deep/Er/Still/deeper.bin"},
      {"1:\\hello.txt", "hello.txt"}, // the letter is not used on FAT32
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    std::string expect;
    ASSERT_TRUE(mtype(image_, std::string("/") + c.entry, &expect));
    // 'T' takes no buffer and answers the size rounded up to clusters, which is the room the 'R'
    // call needs.
    uint64_t size = volume_file_io(c.path, nullptr, 'T');
    ASSERT_EQ(size, rounded(expect.size()));
    // The filler differs from a zeroed buffer, so bytes the read leaves out do not pass for zeros
    // of the file.
    std::string got(size, '\xAA');
    ASSERT_EQ(volume_file_io(c.path, got.data(), 'R'), size);
    // Only the file's real length is compared; what follows it in the last cluster is slack with
    // no promised content.
    EXPECT_TRUE(got.compare(0, expect.size(), expect) == 0);
  }
  // An empty file answers 0 just like a missing one, so callers cannot tell the two apart by this
  // result.
  for (const char *missing : {"C:\\empty.txt", "C:\\Data\\gone.txt", "C:\\nothing.txt",
                              "C:\\Nodir\\hello.txt", "\\C:\\hello.txt"})
    EXPECT_EQ(volume_file_io(missing, nullptr, 'R'), 0u) << missing;
  EXPECT_EQ(disk.writes, 0u);
  // A failed sector read fails the whole call.
  ImageDisk failing(image_, false);
  // Makes the read of the volume's first sector fail, before any path can be looked up.
  failing.fail_reads.push_back({0, 1});
  host.use(failing);
  EXPECT_EQ(volume_file_io("C:\\hello.txt", nullptr, 'T'), 0u);
  EXPECT_EQ(HostScope::live_blocks, 0);
}

TEST_P(FatFileIo, RewritesReadBackThroughMtype) {
  make();
  if (IsSkipped() || HasFatalFailure())
    return;
  std::string before;
  ASSERT_TRUE(mtype(image_, "/Deep/Er/Still/deeper.bin", &before));
  {
    HostScope host;
    ImageDisk disk(image_);
    host.use(disk);
    const char *path = "C:\\Deep\\Er\\Still\\deeper.bin";
    uint64_t size = volume_file_io(path, nullptr, 'T');
    ASSERT_EQ(size, rounded(before.size()));
    std::string buf(size, '\0');
    ASSERT_EQ(volume_file_io(path, buf.data(), 'R'), size);
    // 997 does not divide the cluster size, so the 71 flipped bytes fall at varying offsets and
    // reach every one of the 18 clusters.
    for (uint64_t i = 0; i < before.size(); i += 997)
      buf[i] = static_cast<char>(~buf[i]);
    ASSERT_EQ(volume_file_io(path, buf.data(), 'W'), size);
    std::string after;
    ASSERT_TRUE(mtype(image_, "/Deep/Er/Still/deeper.bin", &after));
    EXPECT_TRUE(after == buf.substr(0, before.size()));
    EXPECT_FALSE(after == before);
    // A write that fails reports 0.
    disk.fail_writes.push_back({0, ~0ull});
    EXPECT_EQ(volume_file_io(path, buf.data(), 'W'), 0u);
  }
  // Runs after the failed write as well, so the volume has to be consistent despite it.
  auto fsck = fixture::run_tool({"fsck.fat", "-n", image_.string()});
  EXPECT_EQ(fsck.status, 0) << fsck.output;
}

// A file lengthened within the clusters it holds: zeros after its old end, the entry's size
// raised, nothing else changed; a length past its clusters is refused without a write.
TEST_P(FatFileIo, ExtendsWithinItsClusters) {
  make();
  if (IsSkipped() || HasFatalFailure())
    return;
  {
    HostScope host;
    ImageDisk disk(image_);
    host.use(disk);
    // Garbage in the slack of hello.txt's cluster must not become part of the file.
    const uint64_t size = volume_file_io("C:\\hello.txt", nullptr, 'T');
    std::string cluster(size, '\0');
    ASSERT_EQ(volume_file_io("C:\\hello.txt", cluster.data(), 'R'), size);
    // The text is 17 bytes long. 'W' stores the whole cluster but leaves the file's size alone, so
    // the garbage lands behind the file's end.
    std::fill(cluster.begin() + 17, cluster.end(), 'G');
    ASSERT_EQ(volume_file_io("C:\\hello.txt", cluster.data(), 'W'), size);
    EXPECT_EQ(volume_file_extend("C:\\hello.txt", 1024), 1);
    EXPECT_EQ(volume_file_extend("C:\\hello.txt", 100), 1); // shorter: left as it is
    // Taken after the permitted calls, so the comparison below covers the two refused ones only.
    const uint64_t writes = disk.writes;
    // Asks for 12,288 bytes where the file's 5,000 bytes hold 8,192.
    EXPECT_EQ(volume_file_extend("C:\\five.bin", 3 * kCluster), 0); // holds two clusters
    EXPECT_EQ(volume_file_extend("C:\\nothing.txt", 10), 0);
    EXPECT_EQ(disk.writes, writes);
  }
  std::string hello, five;
  ASSERT_TRUE(mtype(image_, "/hello.txt", &hello));
  // 17 bytes of text and 1,007 zeros: the garbage has been cleared up to the new size.
  EXPECT_EQ(hello, std::string("hello from FAT32\n") + std::string(1024 - 17, '\0'));
  ASSERT_TRUE(mtype(image_, "/five.bin", &five));
  EXPECT_EQ(five.size(), 5000u);
  auto fsck = fixture::run_tool({"fsck.fat", "-n", image_.string()});
  EXPECT_EQ(fsck.status, 0) << fsck.output;
}

// With 512-byte sectors a cluster is eight sectors, with 4,096-byte sectors just one.
INSTANTIATE_TEST_SUITE_P(SectorSizes, FatFileIo, ::testing::Values(512u, 4096u),
                         [](const auto &info) { return "s" + std::to_string(info.param); });

} // namespace
} // namespace voltest
