// Tests of the volume-wide lists from the master file table and of file sector positions.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "libs/filekit/tests/fk_test_util.h"
#include "platform/fs.h"

using namespace fktest;

namespace {

std::vector<fixture::TreeEntry> sample_tree() {
  return {fixture::folder_entry("Docs"),
          fixture::file_entry("Docs/readme.txt", "read me"),
          fixture::sized_file("Docs/Deep/big.bin", 300000, 5),
          fixture::file_entry("tiny.txt", "t"),
          fixture::folder_entry("Empty"),
          fixture::file_entry("名前.txt", "unicode")};
}

struct Extents {
  std::vector<SectorExtent> items;
  FK_EXTENT_SINK sink{
      this, [](void *u, const SectorExtent *e) { static_cast<Extents *>(u)->items.push_back(*e); }};
};

// The bytes at the given disk sectors of an image (512-byte sectors).
std::string read_sectors(const fs::path &image, const std::vector<SectorExtent> &extents) {
  const int fd = ::open(image.c_str(), O_RDONLY);
  std::string out;
  for (const auto &e : extents) {
    std::string part(e.count * 512, '\0');
    EXPECT_EQ(::pread(fd, part.data(), part.size(), static_cast<off_t>(e.first * 512)),
              static_cast<ssize_t>(part.size()));
    out += part;
  }
  ::close(fd);
  return out;
}

} // namespace

TEST(FileKitMft, ListAndCountMatchFindOnTheMountedVolume) {
  Machine m("mft");
  fixture::VolumeContent c;
  c.kind = fixture::FsKind::Ntfs;
  c.entries = sample_tree();
  DUPLORA_ASSERT_FIXTURE(m.volume('E', c));
  m.activate();
  Strings paths;
  GetFileListFromMFT("E:\\anything", &paths.sink);
  std::vector<std::string> listed = paths.items;
  std::sort(listed.begin(), listed.end());

  auto root = plat::fs::root_of('E');
  if (!root && root.error().code == plat::kNotSupported)
    GTEST_SKIP() << root.error().text();
  ASSERT_TRUE(root.ok()) << root.error().text();
  auto found = fixture::run_tool({"find", root->string(), "-mindepth", "1", "-printf", "%P\\n"});
  ASSERT_EQ(found.status, 0);
  std::vector<std::string> expect;
  for (std::string l : lines(found.output)) {
    std::replace(l.begin(), l.end(), '/', '\\');
    expect.push_back("E:\\" + l);
  }
  std::sort(expect.begin(), expect.end());
  EXPECT_EQ(listed, expect);

  uint64_t files = 0, folders = 0, bytes = 0;
  FILE_LIST_ITEM head{};
  GetFileCountInFolderFromMFT("E:\\Docs", &files, &folders, &bytes, &head, "");
  auto nodes = take_list(head);
  std::sort(nodes.begin(), nodes.end());
  EXPECT_EQ(nodes, expect) << "the whole volume is counted";
  EXPECT_EQ(files, 4u);
  EXPECT_EQ(folders, 3u);
  EXPECT_EQ(bytes, 7u + 300000 + 1 + 7);
}

TEST(FileKitMft, OtherFileSystemsGiveNothing) {
  Machine m("mftfat");
  fixture::VolumeContent c;
  c.kind = fixture::FsKind::Fat32;
  c.entries = {fixture::file_entry("a.txt", "a")};
  DUPLORA_ASSERT_FIXTURE(m.volume('F', c, 40));
  m.folder('G', "g");
  m.activate();
  Strings paths;
  GetFileListFromMFT("F:", &paths.sink);
  GetFileListFromMFT("G:", &paths.sink);
  GetFileListFromMFT("Q:", &paths.sink);
  EXPECT_TRUE(paths.items.empty());
  uint64_t files = 5;
  GetFileCountInFolderFromMFT("F:", &files, nullptr, nullptr, nullptr, "");
  EXPECT_EQ(files, 5u);
}

TEST(FileKitMft, SectorPositionsHoldTheFileOnNtfs) {
  Machine m("sectors");
  fixture::VolumeContent c;
  c.kind = fixture::FsKind::Ntfs;
  c.cluster_size = 4096;
  c.entries = {fixture::sized_file("data/big.bin", 300001, 11),
               fixture::file_entry("small.txt", "s")};
  DUPLORA_ASSERT_FIXTURE(m.volume('E', c));
  m.activate();
  Extents ex;
  uint64_t first = 0, last_data = 0, last = 0;
  EXPECT_EQ(GetFileSectorPos("E:\\data\\big.bin", &ex.sink, &first, &last_data, &last), 0);
  ASSERT_FALSE(ex.items.empty());
  const std::string expect = fixture::pattern_bytes(300001, 11);
  const std::string got = read_sectors(m.image(0), ex.items);
  ASSERT_GE(got.size(), expect.size());
  EXPECT_TRUE(got.compare(0, expect.size(), expect) == 0) << "the sectors hold the file";
  EXPECT_EQ(first, ex.items.front().first);
  EXPECT_EQ(last, ex.items.back().first + ex.items.back().count - 1);
  // 300001 bytes fill 586 sectors, 2 of them in the last 8-sector cluster.
  EXPECT_EQ(last_data, last - 6);
  EXPECT_GE(first, m.placed(0).offset / 512);

  // Data kept inside its file record has no extent.
  Extents none;
  first = last = 77;
  GetFileSectorPos("E:\\small.txt", &none.sink, &first, nullptr, &last);
  EXPECT_TRUE(none.items.empty());
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(last, 0u);
  first = 77;
  GetFileSectorPos("E:\\missing.txt", &none.sink, &first, nullptr, nullptr);
  EXPECT_EQ(first, 77u);
}

// On FAT32 the sectors come from the volume's own FAT chain read raw (never from the mount):
// the data read back from the disk image at those sectors is the file's, the last data sector
// is the one holding the file's last byte, and a missing file gives nothing.
TEST(FileKitMft, SectorPositionsOnFat32FromTheFatChain) {
  Machine m("fatsectors");
  fixture::VolumeContent c;
  c.kind = fixture::FsKind::Fat32;
  c.entries = {fixture::sized_file("dir/file.bin", 70000, 4),
               fixture::sized_file("small.bin", 100, 5)};
  DUPLORA_ASSERT_FIXTURE(m.volume('F', c, 40));
  m.activate();
  // A small file holds one cluster: its size in sectors.
  Extents small, ex, none;
  uint64_t first = 0, lastData = 0, last = 0;
  GetFileSectorPos("F:\\small.bin", &small.sink, &first, nullptr, &last);
  ASSERT_EQ(small.items.size(), 1u);
  const uint64_t cluster = small.items[0].count * 512;
  ASSERT_GE(cluster, 512u);
  GetFileSectorPos("F:\\dir\\file.bin", &ex.sink, &first, &lastData, &last);
  ASSERT_FALSE(ex.items.empty());
  FileKitForgetMachine(); // let any mount go before the image is read
  EXPECT_EQ(read_sectors(m.image(0), small.items).substr(0, 100), fixture::pattern_bytes(100, 5));
  const std::string expect = fixture::pattern_bytes(70000, 4);
  const std::string got = read_sectors(m.image(0), ex.items);
  ASSERT_EQ(got.size(), (70000 + cluster - 1) / cluster * cluster); // whole clusters
  EXPECT_TRUE(got.compare(0, expect.size(), expect) == 0);
  EXPECT_EQ(first, ex.items.front().first);
  EXPECT_EQ(last, ex.items.back().first + ex.items.back().count - 1);
  EXPECT_EQ(lastData, last - (cluster - 70000 % cluster) / 512); // the sector of byte 69999

  m.activate();
  first = 77;
  GetFileSectorPos("F:\\nothing.bin", &none.sink, &first, nullptr, nullptr);
  EXPECT_TRUE(none.items.empty());
  EXPECT_EQ(first, 77u);
}
