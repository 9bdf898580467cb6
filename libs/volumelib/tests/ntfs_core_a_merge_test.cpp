// Merging a following NTFS volume into a preceding one: the first volume is grown over the
// second with ntfsresize, the merge steps run in their order, and ntfsresize, ntfsls and
// ntfscat must then see one consistent volume with the second's files under the folder.
// Also the steps that refuse, the log file, the mirror, tree removal and the index moves.
#include <sys/xattr.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <vector>

#include "core_a_test_util.h"
#include "libs/volumelib/ntfs_core_a_index.h"
#include "libs/volumelib/ntfs_core_a_merge.h"
#include "libs/volumelib/ntfs_core_a_ops.h"
#include "libs/volumelib/ntfs_core_a_write.h"
#include "libs/volumelib/ntfs_layout.h"
#include "libs/volumelib/volume_utils.h"
#include "testing/disk_image.h"
#include "testing/gtest_helpers.h"
#include "testing/volumes.h"

namespace voltest {
namespace {

namespace fs = std::filesystem;

// Tests the steps that fold one NTFS volume into a folder of the volume before it. Two volumes are
// made separately and laid side by side in one image, so that both can be opened on the same disk,
// one at sector 0 and one at kSecondStart. The $MFT step yields the record shift that the records
// step needs, and a single copy of the second volume's cluster bitmap feeds both the records and
// the bitmap step. The remaining tests run single steps on small images and check them through the
// tools or by reading the structures back.
constexpr uint64_t kFirstBytes = 24ull << 20;  // the first volume
constexpr uint64_t kSecondBytes = 16ull << 20; // the following one
constexpr uint64_t kSecondStart = kFirstBytes / 512;
// 24 MiB is 49152 sectors or 6144 clusters. This is added to a cluster number of the second volume
// to get its place in the grown one, for example 100 becomes 6244. It holds only while both
// volumes use 4 KiB clusters.
constexpr int64_t kClusterShift = kSecondStart / 8; // 4 KiB clusters

// "merged" is the empty folder that receives the second volume. "keep" holds a file, so it also
// serves as the folder that must be refused.
fixture::VolumeContent first_content() {
  fixture::VolumeContent c;
  c.label = "FIRST";
  c.cluster_size = 4096;
  c.entries = {fixture::folder_entry("merged"), fixture::file_entry("a.txt", "first volume\n"),
               fixture::sized_file("keep/x.bin", 70000, 1)};
  return c;
}

// The sizes reach the different ways to store data: the sixty small files run from 0 to 2183 bytes
// (59 * 37), and the larger ones need clusters of their own. Seeds differ, so a file that ends up
// with another's data is noticed.
fixture::VolumeContent second_content() {
  fixture::VolumeContent c;
  c.label = "SECOND";
  c.serial = 0x1122334455667788ull;
  c.cluster_size = 4096;
  c.entries = {fixture::file_entry("one.txt", "the second volume\n"),
               fixture::sized_file("docs/two.bin", 100000, 2),
               fixture::sized_file("docs/deep/three.bin", 300000, 3),
               fixture::sized_file("big.bin", 2 << 20, 4), fixture::folder_entry("empty")};
  // A folder with index blocks of its own.
  for (int i = 0; i < 60; ++i)
    c.entries.push_back(fixture::sized_file(
        "many/a_file_with_a_long_name_to_need_index_blocks_" + std::to_string(i) + ".dat",
        static_cast<uint64_t>(i) * 37, 100 + static_cast<uint32_t>(i)));
  return c;
}

struct Pair {
  fs::path image;  // the first volume grown over the second
  fs::path second; // the second alone, as it was
};

// Builds the two volumes next to each other and grows the first over the second.
void build_pair(const std::string &name, Pair *out) {
  // A skip or failed assertion returns from this helper only, so each caller has to test
  // HasFatalFailure() and IsSkipped() before it uses the pair.
  for (const char *tool : {"ntfsresize", "ntfsls", "ntfscat"})
    if (!fixture::have_tool(tool))
      GTEST_SKIP() << tool << " is not installed";
  fs::path dir = fixture::fresh_dir("volumelib_corea_" + name);
  fs::path first = dir / "first.img";
  out->second = dir / "second.img";
  out->image = dir / "pair.img";
  DUPLORA_ASSERT_FIXTURE(fixture::make_volume_file(first, kFirstBytes, 512, 0, first_content()));
  DUPLORA_ASSERT_FIXTURE(
      fixture::make_volume_file(out->second, kSecondBytes, 512, kSecondStart, second_content()));
  // resize_file needs an existing file, so an empty one is created first. Both volumes are copied
  // in before the growth, since ntfsresize must find the full 40 MiB.
  std::ofstream(out->image).close();
  fs::resize_file(out->image, kFirstBytes + kSecondBytes);
  ASSERT_TRUE(fixture::copy_into(first, out->image, 0, kFirstBytes).ok());
  ASSERT_TRUE(fixture::copy_into(out->second, out->image, kFirstBytes, kSecondBytes).ok());
  auto grow = fixture::run_tool({"ntfsresize", "-f", "-f", "-s",
                                 std::to_string(kFirstBytes + kSecondBytes), out->image.string()});
  ASSERT_EQ(grow.status, 0) << grow.output;
  // ntfsresize leaves the grown volume marked for a check; the merge wants it clean.
  {
    HostScope host;
    ImageDisk disk(out->image);
    ASSERT_EQ(ntfs_clear_dirty_flag(disk.handle(), 0), 1);
  }
  // ntfsresize writes nothing into the second volume but its last sector.
  EXPECT_TRUE(file_bytes(out->image, kFirstBytes, kSecondBytes - 512) ==
              file_bytes(out->second, 0, kSecondBytes - 512));
}

// Runs the whole sequence and compares file trees taken before and after it. The second volume's
// tree is read from its separate image, which the merge never touches.
TEST(NtfsCoreAMerge, TheFollowingVolumeAppearsUnderTheFolder) {
  Pair pair;
  build_pair("merge", &pair);
  if (HasFatalFailure() || IsSkipped())
    return;
  auto before = ntfs_tree(pair.second, "");
  // Guards the loop below: a tree that came back empty would make the comparison pass without
  // checking anything.
  ASSERT_GT(before.size(), 60u);
  auto first_before = ntfs_tree(pair.image, "");
  {
    HostScope host;
    ImageDisk disk(pair.image);
    // Both volumes share one disk object and differ in the start sector, so writes through either
    // go to the same image.
    FaceVolume target(disk, 0), source(disk, kSecondStart);
    ASSERT_NE(target.vol, nullptr);
    ASSERT_NE(source.vol, nullptr);
    EXPECT_EQ(ntfs_root_is_empty(source.vol), 0);
    uint64_t source_clusters;
    ASSERT_EQ(ntfs_volume_clusters(source.vol, &source_clusters), 0);
    // The journals describe the volumes as they were before the merge. They are emptied first so
    // that no old log record can be replayed over the new layout.
    ASSERT_EQ(ntfs_clear_logfile(source.vol), 1);
    ASSERT_EQ(ntfs_clear_logfile(target.vol), 1);
    uint64_t bitmap_size;
    uint8_t *bits = ntfs_load_volume_bitmap(disk.handle(), kSecondStart, &bitmap_size);
    ASSERT_NE(bits, nullptr);
    // Filled in by the $MFT step: the number added to a record number of the second volume to get
    // its number in the joined $MFT. The target's own records come first, so it cannot be zero.
    int64_t record_shift = 0;
    ASSERT_EQ(ntfs_merge_mft_runs(target.vol, source.vol, kClusterShift, &record_shift), 1);
    EXPECT_GE(record_shift, 27);
    EXPECT_EQ(ntfs_merge_volume_records(target.vol, source.vol, kClusterShift, record_shift, bits,
                                        bitmap_size, u"merged", 6),
              1);
    // Enters the second volume's used clusters into the target's bitmap, 6144 further on. The
    // cluster count goes along with the byte size because the last bytes of a bitmap can hold bits
    // that stand for no cluster.
    EXPECT_EQ(
        ntfs_merge_cluster_bitmap(target.vol, kClusterShift, bits, source_clusters, bitmap_size),
        1);
    // The mirror repeats the first $MFT records, and record 0 has changed with the $MFT's new
    // runs. Copying it before the other steps would leave it out of date.
    EXPECT_EQ(ntfs_update_mftmirr(target.vol), 1);
    ntfs_free(bits);
  }
  EXPECT_TRUE(volume_consistent(pair.image));
  auto after = ntfs_tree(pair.image, "/merged");
  // Equal sizes together with a match for each old path mean that nothing is missing and nothing
  // was added.
  EXPECT_EQ(after.size(), before.size());
  for (const auto &[path, bytes] : before) {
    auto it = after.find(path);
    ASSERT_NE(it, after.end()) << path;
    EXPECT_TRUE(it->second == bytes) << path;
  }
  // The first volume's own files are as they were.
  for (const auto &[path, bytes] : first_before)
    if (path.rfind("merged", 0) != 0) {
      // The test above takes paths that do not start with "merged". Folders have the text "<dir>"
      // in place of contents, so they are not read.
      std::string got;
      if (bytes != "<dir>") {
        ASSERT_TRUE(ntfscat(pair.image, {"/" + path}, &got)) << path;
        EXPECT_TRUE(got == bytes) << path;
      }
    }
  // The second volume's boot sector is gone.
  EXPECT_NE(file_bytes(pair.image, kFirstBytes + 3, 4), "NTFS");
}

// A refusal has to come before the first write, because a half-done records step would leave both
// volumes damaged.
TEST(NtfsCoreAMerge, RecordsStepRefusesAMissingOrNonEmptyFolderBeforeWriting) {
  Pair pair;
  build_pair("merge_refused", &pair);
  if (HasFatalFailure() || IsSkipped())
    return;
  HostScope host;
  ImageDisk disk(pair.image);
  FaceVolume target(disk, 0), source(disk, kSecondStart);
  ASSERT_NE(source.vol, nullptr);
  uint64_t bitmap_size;
  uint8_t *bits = ntfs_load_volume_bitmap(disk.handle(), kSecondStart, &bitmap_size);
  ASSERT_NE(bits, nullptr);
  int64_t record_shift = 0;
  ASSERT_EQ(ntfs_merge_mft_runs(target.vol, source.vol, kClusterShift, &record_shift), 1);
  // Counted after the $MFT step, so the comparison at the end covers the records step alone.
  uint64_t writes = disk.writes;
  EXPECT_EQ(ntfs_merge_volume_records(target.vol, source.vol, kClusterShift, record_shift, bits,
                                      bitmap_size, u"absent", 6),
            0);
  EXPECT_EQ(ntfs_merge_volume_records(target.vol, source.vol, kClusterShift, record_shift, bits,
                                      bitmap_size, u"keep", 4),
            0);
  // The wrong record shift: the target's $MFT does not reach the source's records there.
  EXPECT_EQ(ntfs_merge_volume_records(target.vol, source.vol, kClusterShift, record_shift + 4096,
                                      bits, bitmap_size, u"merged", 6),
            0);
  // One count covers the three refusals: a folder that does not exist, one that holds x.bin, and a
  // wrong shift.
  EXPECT_EQ(disk.writes, writes);
  ntfs_free(bits);
}

TEST(NtfsCoreAMerge, EmptyRootsLogFilesAndTheMirror) {
  NEED_FRESH_NTFS(4096, 16, "merge_small", image);
  {
    OpenRoot v(image);
    ASSERT_TRUE(v.ok());
    // NTFS lists its own metadata files in the root too, so "empty" here means that there are no
    // others. The single file "f" is enough to change the answer.
    EXPECT_EQ(ntfs_root_is_empty(v.face.vol), 1);
    FaceInode file;
    ASSERT_EQ(ntfs_make_file(&v.root.ino, &file.ino, "f", 1), 0);
    EXPECT_EQ(ntfs_root_is_empty(v.face.vol), 0);
    ASSERT_EQ(ntfs_clear_logfile(v.face.vol), 1);
  }
  std::string log;
  ASSERT_TRUE(ntfscat(image, {"-i", "2"}, &log));
  // The emptied log is 0xFF over its full length.
  EXPECT_TRUE(log == std::string(log.size(), '\xFF'));
  // A damaged mirror makes the volume unusable until it is copied again from $MFT.
  uint64_t mirror_lcn = 0;
  {
    OpenRoot v(image);
    FaceInode mirror;
    ASSERT_EQ(ntfs_read_inode(&mirror.ino, v.face.vol, 1), 0);
    // The cluster is kept in a variable outside the block because the damage is done after this
    // volume has been closed.
    mirror_lcn =
        static_cast<uint64_t>(ntfs_lookup_attr(&mirror.ino, 0x80, nullptr)->runs[0].cluster);
  }
  // Byte 100 of the mirror's first cluster lies inside the copy of record 0, so the copy no longer
  // matches the original in $MFT.
  put_bytes(image, mirror_lcn * 4096 + 100, "garbage in the mirror");
  EXPECT_FALSE(volume_consistent(image));
  {
    OpenRoot v(image);
    EXPECT_EQ(ntfs_update_mftmirr(v.face.vol), 1);
  }
  EXPECT_TRUE(volume_consistent(image));
}

// Short standard information has 48 bytes and no room for a security id; the long form has 72,
// with the id at 52 and the update sequence number of the change journal at 64. The test goes
// through growth first and then a second call on the long form.
TEST(NtfsCoreAMerge, StandardInformationTakesTheSecurityIdOfTheTarget) {
  NEED_FRESH_NTFS(4096, 16, "merge_si", image);
  HostScope host;
  ImageDisk disk(image, false);
  FaceVolume face(disk);
  ASSERT_NE(face.vol, nullptr);
  uint32_t id = ntfs_sdh_first_security_id(face.vol);
  EXPECT_GE(id, 0x100u); // mkntfs numbers its descriptors from 256
  FaceInode root;
  ASSERT_EQ(ntfs_read_inode(&root.ino, face.vol, 5), 0);
  ntfs_attr_desc_a *si = ntfs_lookup_attr(&root.ino, 0x10, nullptr);
  ASSERT_EQ(si->size, 48);
  // 0x406 is hidden, system and the reparse bit 0x400. The call must drop just the last one,
  // leaving 0x006.
  ntfs_put32(si->value, 32, 0x406);
  ASSERT_EQ(ntfs_fix_std_info(&root.ino, id), 1);
  // Fetched again after the call, because the value has grown and may have been moved.
  si = ntfs_lookup_attr(&root.ino, 0x10, nullptr);
  EXPECT_EQ(si->size, 72);
  EXPECT_EQ(ntfs_get32(si->value, 32), 0x006u);
  EXPECT_EQ(ntfs_security_id(&root.ino), id);
  // A journal position from another volume means nothing in this one, so the second call must set
  // it back to zero. It must also replace an id that is already there.
  ntfs_put64(si->value, 64, 1234);
  ASSERT_EQ(ntfs_fix_std_info(&root.ino, 7), 1);
  EXPECT_EQ(ntfs_get64(si->value, 64), 0u);
  EXPECT_EQ(ntfs_security_id(&root.ino), 7u);
}

// The two bitmaps are copies in memory that the drop changes in place, while the file records are
// made unusable on the disk. The test checks both sides.
TEST(NtfsCoreAMerge, DroppingATreeClearsItsClustersAndRecords) {
  NEED_NTFS(4096, vol);
  auto image = copy_image(*vol, "corea_drop");
  HostScope host;
  ImageDisk disk(image);
  int64_t data_dir;
  std::vector<int64_t> inside;
  {
    // Record numbers are looked up through a separate mount, which is closed at the end of this
    // block, before anything is dropped.
    host.use(disk);
    Mounted m;
    data_dir = record_of(m.vol, "data");
    for (const char *p : {"data/large.bin", "data/frag_a.bin", "data/frag_b.bin", "data/config"})
      inside.push_back(record_of(m.vol, p));
  }
  uint64_t cluster_bytes, mft_bytes, mft_size;
  uint32_t spc;
  uint8_t *clusters = ntfs_load_volume_bitmap(disk.handle(), 0, &cluster_bytes);
  uint8_t *records = ntfs_load_mft_bitmap(disk.handle(), 0, &mft_bytes, &spc, &mft_size);
  ASSERT_NE(clusters, nullptr);
  ASSERT_NE(records, nullptr);
  EXPECT_EQ(spc, 8u);
  std::vector<ntfs_run_entry> runs;
  {
    FaceVolume face(disk);
    // The runs have to be collected now, since the records that list them can no longer be read
    // after the drop.
    for (int64_t r : inside) {
      FaceInode f;
      ASSERT_EQ(ntfs_read_inode(&f.ino, face.vol, static_cast<int32_t>(r)), 0);
      ntfs_attr_desc_a *d = ntfs_lookup_attr(&f.ino, 0x80, nullptr);
      // Only non-resident data has runs; a path without unnamed data gives a null descriptor and
      // adds nothing.
      for (uint32_t k = 0; d && !d->resident && k < d->run_count; ++k)
        runs.push_back(d->runs[k]);
    }
    // Without any run the cluster check at the end would pass without testing a thing.
    ASSERT_FALSE(runs.empty());
    FaceInode dir;
    ASSERT_EQ(ntfs_read_inode(&dir.ino, face.vol, static_cast<int32_t>(data_dir)), 0);
    ASSERT_EQ(ntfs_drop_subtree(&dir.ino, records, mft_bytes, clusters, cluster_bytes), 1);
    for (int64_t r : inside) {
      // Bit r % 8 of byte r / 8 stands for record r: record 70 is bit 6 of byte 8. Clusters are
      // looked up the same way below.
      EXPECT_FALSE(records[r / 8] & (1 << (r % 8))) << r;
      FaceInode gone;
      EXPECT_NE(ntfs_read_inode(&gone.ino, face.vol, static_cast<int32_t>(r)), 0) << r;
    }
    // The drop includes the folder it was given, not just what is inside it.
    EXPECT_FALSE(records[data_dir / 8] & (1 << (data_dir % 8)));
  }
  for (const ntfs_run_entry &r : runs)
    for (int64_t c = r.cluster; c < r.cluster + r.length; ++c)
      EXPECT_FALSE(clusters[c / 8] & (1 << (c % 8))) << c;
  // Records past the ones in use of a fresh volume's $MFT are wiped when their bit is clear.
  {
    FaceVolume face(disk);
    EXPECT_EQ(ntfs_wipe_free_records(face.vol, 16, 8), 1);
  }
  ntfs_free(clusters);
  ntfs_free(records);
}

// The order keeps the index reachable: reserve the new cluster, copy the block, point the runs at
// it, and only then give the old cluster back.
TEST(NtfsCoreAMerge, TheRootIndexMovesToAnotherCluster) {
  NEED_FRESH_NTFS(4096, 16, "alloc_lcn", image);
  int64_t moved_to = -1;
  {
    OpenRoot v(image);
    ASSERT_TRUE(v.ok());
    FaceInode kept;
    ASSERT_EQ(ntfs_make_file(&v.root.ino, &kept.ino, "kept", 4), 0);
    ntfs_attr_desc_a *alloc = ntfs_lookup_attr(&v.root.ino, 0xA0, "$I30");
    ASSERT_NE(alloc, nullptr);
    int64_t old_lcn = alloc->runs[0].cluster;
    ASSERT_EQ(alloc->runs[0].length, 1);
    int64_t count = 1;
    // Passed by address, so the code below uses the number that the call leaves here and not the
    // literal 3000.
    moved_to = 3000;
    ASSERT_EQ(ntfs_allocate_clusters(v.face.vol, &moved_to, &count, 2), 0);
    // The block can be copied as it is, because its header carries its VCN within the index, which
    // a move does not change.
    std::string block = file_bytes(image, static_cast<uint64_t>(old_lcn) * 4096, 4096);
    put_bytes(image, static_cast<uint64_t>(moved_to) * 4096, block);
    ASSERT_EQ(ntfs_set_dir_alloc_lcn(&v.root.ino, moved_to), 1);
    ASSERT_EQ(ntfs_deallocate_clusters(v.face.vol, old_lcn, 1), 0);
    // With the old cluster zeroed, a reader that still followed the old run would find no index
    // block there, and the checks below would fail.
    put_bytes(image, static_cast<uint64_t>(old_lcn) * 4096, std::string(4096, '\0'));
  }
  EXPECT_TRUE(volume_consistent(image));
  EXPECT_EQ(ntfs_names(image, "/"), std::set<std::string>{"kept"});
  std::string info = ntfs_info(image, 5);
  EXPECT_NE(info.find(std::to_string(moved_to)), std::string::npos) << info;
}

// A fresh volume with one file that carries a reparse point, made through ntfs-3g, which
// enters it into $Reparse's "$R" index. The file's record number goes to *record.
void reparse_volume(fs::path *image, uint64_t *record) {
  std::string why = fresh_ntfs(4096, 16, "reparse_source", image);
  if (!why.empty())
    GTEST_SKIP() << why;
  if (!fixture::have_tool("ntfs-3g") || !fixture::fuse_available())
    GTEST_SKIP() << "ntfs-3g cannot mount here";
  fs::path mnt = image->parent_path() / "mnt";
  fs::create_directories(mnt);
  auto mount = fixture::run_tool({"ntfs-3g", image->string(), mnt.string()});
  if (mount.status != 0)
    GTEST_SKIP() << "ntfs-3g cannot mount: " << mount.output;
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // attribute is set on it.
  std::ofstream(mnt / "point").put('x');
  // A reparse buffer: tag, data length, reserved, data.
  const uint8_t buffer[] = {0x09, 0x00, 0x00, 0x80, 4, 0, 0, 0, 'a', 'b', 'c', 'd'};
  // The result is kept and asserted only after the unmount. A failed assertion here would return
  // with the volume still mounted.
  int set =
      ::setxattr((mnt / "point").c_str(), "system.ntfs_reparse_data", buffer, sizeof buffer, 0);
  fixture::run_tool(
      {fixture::have_tool("fusermount3") ? "fusermount3" : "fusermount", "-u", mnt.string()});
  // The unmount command can return while ntfs-3g still has the image open, so its last writes are
  // waited for.
  wait_closed(*image);
  ASSERT_EQ(set, 0);
  auto run = fixture::run_tool({"ntfsls", "-i", "-p", "/", image->string()});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(run.output, m, std::regex("(\\d+)\\s+point"))) << run.output;
  *record = std::stoull(m[1]);
}

// Stores the record number from the first key it meets and returns -1 to stop the walk; a node
// without a key gives 0 and the walk goes on. An entry has a 16-byte header and a 12-byte key: a
// 4-byte tag, then the file reference, whose low 48 bits are the record. The size test comes
// first, so that the flags at 12 are inside the node; flag 2 marks the end entry, which has no
// key.
int first_reparse_key(uint8_t *node, uint32_t first, uint32_t end, int64_t, void *user) {
  if (first + 28 <= end && !(node[first + 12] & 2)) {
    *static_cast<uint64_t *>(user) = ntfs_get64(node, first + 16 + 4) & 0xFFFFFFFFFFFFull;
    return -1;
  }
  return 0;
}

TEST(NtfsCoreAMerge, TheReparseIndexMovesIntoAnEmptyOne) {
  fs::path source_image;
  uint64_t record = 0;
  reparse_volume(&source_image, &record);
  if (HasFatalFailure() || IsSkipped())
    return;
  NEED_FRESH_NTFS(4096, 16, "reparse_target", target_image);
  HostScope host;
  ImageDisk source_disk(source_image), target_disk(target_image);
  {
    FaceVolume source(source_disk), target(target_disk);
    ASSERT_NE(source.vol, nullptr);
    ASSERT_NE(target.vol, nullptr);
    // A volume whose index holds nothing has nothing to give.
    uint64_t writes = source_disk.writes + target_disk.writes;
    // The first argument is the volume that receives and the second the one that gives. An empty
    // giving index counts as success and writes nothing.
    EXPECT_EQ(ntfs_move_reparse_index(source.vol, target.vol, 1000, 0), 1);
    EXPECT_EQ(source_disk.writes + target_disk.writes, writes);
    EXPECT_EQ(ntfs_move_reparse_index(target.vol, source.vol, 1000, 0), 1);
  }
  {
    // The volume is opened anew, so the index is read back from the disk and not from what the
    // move left in memory.
    FaceVolume target(target_disk);
    FaceInode extend;
    ASSERT_EQ(ntfs_read_inode(&extend.ino, target.vol, 11), 0);
    ntfs_ino_a *reparse = ntfs_find_child(&extend.ino, u"$Reparse", 8, 0);
    ASSERT_NE(reparse, nullptr);
    EXPECT_EQ(ntfs_reparse_has_entries(reparse), 1);
    uint64_t key = 0;
    ntfs_a_index_nodes(reparse, "$R", first_reparse_key, &key, 0);
    // The move adds the record shift to the reference inside each key: record 64 would be entered
    // as 1064.
    EXPECT_EQ(key, record + 1000);
    ntfs_release_inode(reparse);
    ntfs_free(reparse);
  }
  {
    // The source's $Reparse record is gone; a second move finds nothing to move from.
    FaceVolume source(source_disk), target(target_disk);
    FaceInode extend;
    ASSERT_EQ(ntfs_read_inode(&extend.ino, source.vol, 11), 0);
    EXPECT_EQ(ntfs_find_child(&extend.ino, u"$Reparse", 8, 0), nullptr);
    // Compare with the first call of this test: an empty index returns 1, but a volume with no
    // $Reparse record at all returns 0.
    EXPECT_EQ(ntfs_move_reparse_index(target.vol, source.vol, 1000, 0), 0);
  }
  EXPECT_TRUE(volume_consistent(target_image));
}

} // namespace
} // namespace voltest
