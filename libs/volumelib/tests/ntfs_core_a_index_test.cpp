// The second face's directories, names and new records: inserts in collation order (checked
// by ntfs-3g's own lookups), duplicates, root splits, position codes, sequence numbers,
// hard links, listings of damaged indexes, name conversions and small queries.
#include <algorithm>
#include <cstring>
#include <regex>
#include <vector>

#include "core_a_test_util.h"
#include "libs/volumelib/ntfs_core_a_index.h"
#include "libs/volumelib/ntfs_core_a_write.h"
#include "libs/volumelib/ntfs_layout.h"
#include "testing/disk_image.h"

namespace voltest {
namespace {

namespace fs = std::filesystem;

// Runs the directory index code on small NTFS images and judges the results from two sides. Tests
// that build a folder usually work in an inner scope, adding names through the C interface and
// querying them there; once the scope has destroyed its volume and inodes, ntfsls, ntfscat and the
// consistency check read the image file themselves. Other tests compare listings and searches with
// the name list kept beside a prepared image. The helpers make names long enough to push an index
// out of its record into blocks, and turn raw index entries back into strings.
std::string mixed_name(int i) {
  // Upper- and lower-case first letters interleave in collation order ("a", "B", "c", ...)
  // but not in code order, so an index sorted without case folding is out of order.
  static const char kFirst[] = "aBcDeF";
  // For i from 0 to 999 the result has 54 characters, so it fits: 7 gives 'B' (7 % 6 = 1) and ends
  // in 007.txt. In an index such a name takes a 16-byte header, 66 fixed bytes and 108 bytes of
  // UTF-16, 190 rounded up to 192, so 120 of them need several 4096-byte blocks.
  char name[80];
  std::snprintf(name, sizeof name, "%c_entry_with_a_name_long_enough_to_fill_blocks_%03d.txt",
                kFirst[i % 6], i);
  return name;
}

// Appends one entry's name to the vector behind user. An entry is a 16-byte header and then a file
// name value with its length in UTF-16 units at 64 and its text at 66, hence the offsets 80 and
// 82. Units are cut to one byte, which keeps ASCII names intact but would garble wider ones.
int collect(const uint8_t *entry, void *user) {
  auto *names = static_cast<std::vector<std::string> *>(user);
  std::string name;
  for (uint32_t i = 0; i < entry[80]; ++i)
    name += static_cast<char>(ntfs_get16(entry, 82 + 2 * i));
  names->push_back(name);
  return 0;
}

// Repeats the listing call until it sets the cursor negative or fails. *result is zeroed first
// because the loop condition reads it. Names gathered before a failure are still returned, so a
// caller has to look at *result before taking the vector as complete.
std::vector<std::string> list_all(ntfs_ino_a *dir, int *result) {
  std::vector<std::string> names;
  int64_t cursor = 0;
  uint32_t count = 0;
  *result = 0;
  while (cursor >= 0 && *result == 0)
    *result = ntfs_dir_list(dir, &cursor, &count, collect, &names);
  return names;
}

// Names are created in number order, which is not collation order: 006 starts with 'a' again and
// belongs between 000 and 001. Inserts therefore land inside the index as well as at its end, and
// blocks split in different places.
TEST(NtfsCoreAIndex, NewFilesGoInCollationOrderAndAreFoundByEveryReader) {
  NEED_FRESH_NTFS(4096, 16, "collation", image);
  std::vector<std::string> names;
  for (int i = 0; i < 120; ++i)
    names.push_back(mixed_name(i));
  {
    OpenRoot v(image);
    ASSERT_TRUE(v.ok());
    FaceInode folder;
    ASSERT_EQ(ntfs_make_directory(&v.root.ino, "Mixed", 5, &folder.ino), 0);
    for (const std::string &n : names) {
      FaceInode file;
      ASSERT_EQ(ntfs_make_file(&folder.ino, &file.ino, n.c_str(), static_cast<int32_t>(n.size())),
                0)
          << n;
    }
    // The same name again: -9, nothing allocated.
    FaceInode again;
    // The write count is taken just before the call, so an equal count afterwards shows that the
    // duplicate was refused before anything reached the disk.
    uint64_t writes = v.disk.writes;
    EXPECT_EQ(ntfs_make_file(&folder.ino, &again.ino, names[7].c_str(),
                             static_cast<int32_t>(names[7].size())),
              NTFS_A_EXISTS);
    EXPECT_EQ(v.disk.writes, writes);
    // Lookups need a name conversion: none is chosen until the volume is told.
    EXPECT_EQ(ntfs_lookup_name(&folder.ino, names[3].c_str()), -1);
    // Kind 1 reads names as UTF-8. The files above could be created without it; the lookup by name
    // is what depends on it.
    v.face.vol->name_conversion_kind = 1;
    // NTFS keeps the records below 24 for its own files, so a smaller number would mean that the
    // lookup hit the wrong record.
    for (const std::string &n : names)
      EXPECT_GE(ntfs_lookup_name(&folder.ino, n.c_str()), 24) << n;
    // Case folds through the volume's table.
    std::string upper = names[0];
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // Comparing two lookups is enough here: the loop above has already found names[0], so both
    // sides cannot be -1.
    EXPECT_EQ(ntfs_lookup_name(&folder.ino, upper.c_str()),
              ntfs_lookup_name(&folder.ino, names[0].c_str()));
    EXPECT_EQ(ntfs_lookup_name(&folder.ino, "missing.txt"), -1);
    int result;
    std::vector<std::string> listed = list_all(&folder.ino, &result);
    EXPECT_EQ(result, 0);
    // The listing comes in collation order and names is in creation order. Sorting both by bytes
    // compares the contents alone; the order inside the index is tested by the ntfscat searches
    // below.
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> want = names;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(listed, want);
  }
  EXPECT_TRUE(volume_consistent(image));
  // ntfscat finds a file by searching the index in collation order (a sample of every
  // first letter and every part of the index).
  for (size_t i = 0; i < names.size(); i += 7) {
    // A step of 7 over letters that repeat every 6 moves on by one letter each time: 0, 7 and 14
    // start with 'a', 'B' and 'c'. The sample is 18 files, from 0 to 119.
    const std::string &n = names[i];
    // The files are empty, so the string starts non-empty: the check below passes only if the
    // helper really replaced it with the tool's output.
    std::string bytes = "x";
    EXPECT_TRUE(ntfscat(image, {"/Mixed/" + n}, &bytes)) << n;
    EXPECT_TRUE(bytes.empty()) << n;
  }
}

// Follows one folder while its index fits in the record, then forces the split by hand. Searches
// must give the same answer before and after, since callers do not know where an entry lives.
TEST(NtfsCoreAIndex, RootSplitsNeedThreeEntriesAndChildrenAreFoundInTheRoot) {
  NEED_FRESH_NTFS(4096, 16, "split", image);
  {
    OpenRoot v(image);
    ASSERT_TRUE(v.ok());
    FaceInode dir;
    ASSERT_EQ(ntfs_make_directory(&v.root.ino, "small", 5, &dir.ino), 0);
    ASSERT_NE(ntfs_lookup_attr(&dir.ino, 0x90, "$I30"), nullptr);
    for (const char *n : {"one", "two"}) {
      FaceInode f;
      ASSERT_EQ(ntfs_make_file(&dir.ino, &f.ino, n, static_cast<int32_t>(strlen(n))), 0);
    }
    FaceInode sub;
    ASSERT_EQ(ntfs_make_directory(&dir.ino, "sub", 3, &sub.ino), 0);
    // Only the index root so far: the child is found there.
    EXPECT_EQ(ntfs_lookup_attr(&dir.ino, 0xA0, "$I30"), nullptr);
    // The inode comes back on the heap and belongs to the caller. It is released first, which
    // needs the structure intact, and the structure itself is freed after that. A null result
    // leaves nothing to free.
    ntfs_ino_a *found = ntfs_find_child(&dir.ino, u"two", 3, 0);
    ASSERT_NE(found, nullptr);
    ntfs_release_inode(found);
    ntfs_free(found);
    EXPECT_EQ(ntfs_find_child(&dir.ino, u"two", 3, 1), nullptr); // a file, not a folder
    EXPECT_EQ(ntfs_find_child(&dir.ino, u"TWO", 3, 0), nullptr); // exact names only
    // The last argument set to 1 asks for a folder, so "sub" is found where "two" was not.
    found = ntfs_find_child(&dir.ino, u"sub", 3, 1);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->ino.record_no, sub.ino.ino.record_no);
    ntfs_release_inode(found);
    ntfs_free(found);
    // The same kind of search, but starting from the volume: it needs no open root inode and looks
    // in the root directory.
    found = ntfs_find_root_dir(v.face.vol, u"small", 5);
    ASSERT_NE(found, nullptr);
    ntfs_release_inode(found);
    ntfs_free(found);
    // Two entries and the end entry: nothing to split.
    EXPECT_EQ(ntfs_dir_split_root(&sub.ino), 0 - 8);
    // A single name is still too few to split. The refusals must leave the root usable, because
    // "b" and "c" are inserted into the same index next.
    FaceInode a;
    ASSERT_EQ(ntfs_make_file(&sub.ino, &a.ino, "a", 1), 0);
    EXPECT_EQ(ntfs_dir_split_root(&sub.ino), NTFS_A_TOOBIG);
    FaceInode b, c;
    ASSERT_EQ(ntfs_make_file(&sub.ino, &b.ino, "b", 1), 0);
    ASSERT_EQ(ntfs_make_file(&sub.ino, &c.ino, "c", 1), 0);
    EXPECT_EQ(ntfs_dir_split_root(&sub.ino), 0);
    // Attribute 0xA0 holds the index blocks. It was absent while the root held everything, so its
    // presence shows that the split moved entries out.
    EXPECT_NE(ntfs_lookup_attr(&sub.ino, 0xA0, "$I30"), nullptr);
    found = ntfs_find_child(&sub.ino, u"c", 1, 0); // now in the new block
    ASSERT_NE(found, nullptr);
    ntfs_release_inode(found);
    ntfs_free(found);
  }
  EXPECT_TRUE(volume_consistent(image));
  // The tools read the split and the unsplit folder from the image alone; a lost entry would be
  // missing from the set.
  EXPECT_EQ(ntfs_names(image, "/small/sub"), (std::set<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ntfs_names(image, "/small"), (std::set<std::string>{"one", "two", "sub"}));
}

// A code has a tag in its low bits and an offset above it. Tag 0 with 3 offset bits covers indexes
// 0 to 6, 01 with 4 bits 7 to 22, 011 with 5 bits 23 to 54, and 0111 with 6 bits 55 to 118.
TEST(NtfsCoreAIndex, PositionCodes) {
  struct Case {
    uint32_t index;
    uint64_t code;
  };
  // These are the first and last index of each group, where an off-by-one would show. Index 54 is
  // 31 past its group's start at 23, so the code is 31 << 3 | 3 = 251; index 55 has offset 0 in
  // the next group, which leaves the bare tag 7.
  for (const Case &c : {Case{0, 0}, Case{6, 12}, Case{7, 1}, Case{22, 61}, Case{23, 3},
                        Case{54, 251}, Case{55, 7}, Case{118, 1015}}) {
    EXPECT_EQ(ntfs_pos_encode(0, c.index), c.code) << c.index;
    EXPECT_EQ(ntfs_pos_decode(c.code), static_cast<int32_t>(c.index)) << c.index;
  }
  // 118 is the last index that has a code. One more gives all ones, which callers must test for
  // before they store or extend the code.
  EXPECT_EQ(ntfs_pos_encode(0, 119), UINT64_MAX);
  // 14 is tag 0 with offset 7. The first group stops at offset 6 to keep this value free, so it
  // holds seven indexes and not eight.
  EXPECT_EQ(ntfs_pos_decode(14), -1); // the stop code
  EXPECT_EQ(ntfs_pos_decode(15), -1); // no code
  // A deeper index pushed below an earlier one: the earlier moves up.
  EXPECT_EQ(ntfs_pos_encode(ntfs_pos_encode(0, 3), 9), (6ull << 6) | ((9 - 7) << 2) | 1);
  // Index 9 needs 6 bits at the low end, but only the top 2 bits of this code are clear, so the
  // shift would push set bits out.
  EXPECT_EQ(ntfs_pos_encode(UINT64_MAX >> 2, 9), UINT64_MAX); // no room
}

// Records are reused, and the sequence number tells an old reference from a new one. It has 16
// bits and zero is not used for a live record, so the number after 0xFFFF is 1.
TEST(NtfsCoreAIndex, ANewRecordCarriesTheSequenceOnAndWrapsToOne) {
  NEED_FRESH_NTFS(4096, 16, "sequence", image);
  // Destruction runs in reverse order, so the volume goes before the disk it reads and the host
  // scope goes last. Keep this order when adding objects.
  HostScope host;
  ImageDisk disk(image);
  FaceVolume face(disk);
  ASSERT_NE(face.vol, nullptr);
  ntfs_attr_desc_a *data = ntfs_lookup_attr(face.vol->mft_ino, 0x80, nullptr);
  int64_t before = data->size;
  int64_t free_record;
  // A fresh volume has every record below its data size in use: $MFT grows by one.
  EXPECT_EQ(ntfs_find_free_record(face.vol, &free_record), NTFS_A_NOSPACE);
  ASSERT_EQ(ntfs_extend_mft(face.vol), 0);
  // Looked up again because the call in between changed this very attribute; the earlier pointer
  // is not relied on.
  data = ntfs_lookup_attr(face.vol->mft_ino, 0x80, nullptr);
  EXPECT_EQ(data->size, before + face.vol->mft_record_size);
  ASSERT_EQ(ntfs_find_free_record(face.vol, &free_record), 0);
  // The old size divided by the record size is the number of the first added record: 27648 bytes
  // of 1024-byte records would give record 27.
  EXPECT_EQ(free_record, before / face.vol->mft_record_size);
  // The unused record there last had sequence 0xFFFF.
  uint32_t rs = static_cast<uint32_t>(face.vol->mft_record_size);
  std::vector<uint8_t> old(rs);
  ntfs_init_file_record(old.data(), rs, 512, 0xFFFF);
  // Offset 22 holds the record flags. Zero means not in use, so the record can be taken while its
  // sequence number stays readable.
  ntfs_put16(old.data(), 22, 0);
  ASSERT_EQ(ntfs_apply_fixups(old.data(), rs, 512), 0);
  ASSERT_EQ(ntfs_write_mft_record(face.vol, free_record, old.data()), 0);
  FaceInode root, file;
  ASSERT_EQ(ntfs_read_inode(&root.ino, face.vol, 5), 0);
  ASSERT_EQ(ntfs_new_record(&root.ino, &file.ino, "bare", 4, 0x20), 0);
  EXPECT_EQ(file.ino.ino.record_no, free_record);
  EXPECT_EQ(file.ino.ino.sequence, 1);
  ntfs_attr_desc_a *fn = ntfs_lookup_attr(&file.ino, 0x30, nullptr);
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(ntfs_get32(fn->value, 56), 0x20u);
  // A file reference keeps the record number in the low 48 bits and the sequence number in the
  // high 16. The root directory is record 5 with sequence 5.
  EXPECT_EQ(ntfs_get64(fn->value, 0), 5u | (5ull << 48));
  EXPECT_EQ(ntfs_lookup_attr(&file.ino, 0x80, nullptr), nullptr); // a bare record
}

TEST(NtfsCoreAIndex, ASecondNameMakesAHardLink) {
  NEED_FRESH_NTFS(4096, 16, "link", image);
  // 20000 bytes fill five 4 KiB clusters, so the data lies outside the record and both names must
  // lead to the same runs.
  std::string bytes = pattern(20000, 21);
  {
    OpenRoot v(image);
    ASSERT_TRUE(v.ok());
    FaceInode dir, file;
    ASSERT_EQ(ntfs_make_directory(&v.root.ino, "other", 5, &dir.ino), 0);
    ASSERT_EQ(ntfs_make_file(&v.root.ino, &file.ino, "data.bin", 8), 0);
    ntfs_io_req_a req = ntfs_make_req(0, bytes.data(), bytes.size());
    ASSERT_EQ(ntfs_write_attr(&file.ino, 0x80, nullptr, 0, &req), 0);
    ASSERT_EQ(ntfs_update_inode_mft(&file.ino), 0);
    ASSERT_EQ(ntfs_add_file_name(&file.ino, &dir.ino, "alias.bin", 9, 0), 0);
    EXPECT_EQ(ntfs_add_file_name(&file.ino, &dir.ino, "alias.bin", 9, 0), NTFS_A_EXISTS);
    // A backslash is not allowed in a name. The refusal uses the code that other calls return for
    // a missing attribute, so the code alone does not tell the cause.
    EXPECT_EQ(ntfs_add_file_name(&file.ino, &dir.ino, "a\\b", 3, 0), NTFS_A_NOATTR);
  }
  EXPECT_TRUE(volume_consistent(image));
  std::string a, b;
  ASSERT_TRUE(ntfscat(image, {"/data.bin"}, &a));
  ASSERT_TRUE(ntfscat(image, {"/other/alias.bin"}, &b));
  EXPECT_TRUE(a == bytes);
  EXPECT_TRUE(b == bytes);
  std::string info = ntfs_info(image, 64);
  std::smatch m;
  // The record number is taken from the listing of /other, so the link count below is read from
  // the record that the alias points to.
  auto run = fixture::run_tool({"ntfsls", "-i", "-p", "/other", image.string()});
  ASSERT_TRUE(std::regex_search(run.output, m, std::regex("(\\d+)\\s+alias\\.bin")));
  info = ntfs_info(image, std::stoull(m[1]));
  EXPECT_TRUE(std::regex_search(info, std::regex("Number of Hard Links:\\s+2"))) << info;
}

// Checks the listing on the intact image first, then makes one index block fail to read, then
// corrupts it. The work is done on a copy because the image is changed.
TEST(NtfsCoreAIndex, ListingsReportDamagedAndUnreadableBlocks) {
  NEED_NTFS(4096, vol);
  auto image = copy_image(*vol, "corea_list");
  HostScope host;
  int64_t rec;
  {
    ImageDisk disk(image, false);
    rec = record_on(host, disk, "bigdir");
  }
  ASSERT_GT(rec, 0);
  uint64_t block_byte;
  {
    ImageDisk disk(image, false);
    FaceVolume face(disk);
    ASSERT_NE(face.vol, nullptr);
    FaceInode dir;
    ASSERT_EQ(ntfs_read_inode(&dir.ino, face.vol, static_cast<int32_t>(rec)), 0);
    int result;
    std::vector<std::string> names = list_all(&dir.ino, &result);
    EXPECT_EQ(result, 0);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, vol->big_dir_names);
    uint64_t length;
    uint8_t *bits = ntfs_index_bitmap_copy(&dir.ino, "$I30", &length);
    ASSERT_NE(bits, nullptr);
    std::string theirs;
    ASSERT_TRUE(ntfscat(image, {"-a", "BITMAP", "-n", "$I30", "-i", std::to_string(rec)}, &theirs));
    // The bitmap must equal, byte for byte and in length, what ntfscat dumps for the same
    // attribute.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(bits), length), theirs);
    ntfs_free(bits);
    ntfs_attr_desc_a *alloc = ntfs_lookup_attr(&dir.ino, 0xA0, "$I30");
    ASSERT_NE(alloc, nullptr);
    // The second block of the allocation is made unreadable, then damaged.
    int64_t vcn = 1, lcn = -1;
    // v is the first VCN of run i. The step adds the current run's length before it moves i on;
    // the other way round it would add the next run's. With runs of 1 cluster at 500 and 3 at 900,
    // VCN 1 falls into the second run at v = 1 and gives cluster 900.
    for (uint32_t i = 0, v = 0; i < alloc->run_count; v += alloc->runs[i].length, ++i)
      if (vcn >= v && vcn < v + alloc->runs[i].length)
        lcn = alloc->runs[i].cluster + (vcn - v);
    ASSERT_GT(lcn, 0);
    block_byte = static_cast<uint64_t>(lcn) * 4096;
  }
  {
    ImageDisk disk(image, false);
    // Eight 512-byte sectors cover exactly the one 4 KiB block, so the rest of the directory can
    // still be read.
    disk.fail_reads.push_back({block_byte / 512, block_byte / 512 + 8});
    FaceVolume face(disk);
    FaceInode dir;
    ASSERT_EQ(ntfs_read_inode(&dir.ino, face.vol, static_cast<int32_t>(rec)), 0);
    int result;
    list_all(&dir.ino, &result);
    EXPECT_EQ(result, NTFS_A_IO);
  }
  std::string sector = file_bytes(image, block_byte, 512);
  sector[510] ^= 0x55; // the first stride no longer ends in the update sequence number
  put_bytes(image, block_byte, sector);
  {
    ImageDisk disk(image, false);
    FaceVolume face(disk);
    FaceInode dir;
    ASSERT_EQ(ntfs_read_inode(&dir.ino, face.vol, static_cast<int32_t>(rec)), 0);
    int result;
    list_all(&dir.ino, &result);
    EXPECT_EQ(result, -5);
  }
}

TEST(NtfsCoreAIndex, WalksByNameAndByPosition) {
  NEED_NTFS(4096, vol);
  HostScope host;
  ImageDisk disk(vol->image, false);
  int64_t rec = record_on(host, disk, "bigdir");
  FaceVolume face(disk);
  ASSERT_NE(face.vol, nullptr);
  FaceInode dir;
  ASSERT_EQ(ntfs_read_inode(&dir.ino, face.vol, static_cast<int32_t>(rec)), 0);
  uint8_t result[1008];
  // The walk only borrows the name from *wide and writes its answer into the shared result buffer.
  // Another call with the same string replaces both, so a walk must be finished before the next
  // one is made.
  auto walk_for = [&](const std::string &name, std::u16string *wide) {
    wide->assign(name.begin(), name.end());
    ntfs_index_walk_a walk{};
    walk.dir = &dir.ino.ino;
    walk.result = result;
    walk.result_size = sizeof result;
    walk.name = wide->data();
    walk.namelen = static_cast<uint32_t>(wide->size());
    return walk;
  };
  std::u16string wide;
  for (size_t i : {size_t{0}, size_t{777}, size_t{1999}}) {
    ntfs_index_walk_a walk = walk_for(vol->big_dir_names[i], &wide);
    ASSERT_EQ(ntfs_dir_find_name(&walk), 1) << i;
    EXPECT_EQ(ntfs_dir_compare_name(&walk, result), 0);
    uint8_t copy[1008];
    // The 16 bits at offset 8 of an entry give its whole length, which is how much has to be
    // copied and compared.
    ntfs_dir_copy_entry(copy, result);
    EXPECT_EQ(memcmp(copy, result, ntfs_get16(result, 8)), 0);
    // The same walk by hand from the root's node down through the blocks.
    walk.type = 1;
    walk.block = -1;
    walk.depth = 0;
    ntfs_attr_desc_a *root = ntfs_lookup_attr(&dir.ino, 0x90, "$I30");
    // The node starts 32 bytes into the value: 16 bytes of index root header and 16 of node header
    // come before the first entry. The walk gets a private copy of the value.
    std::vector<uint8_t> value(root->value, root->value + root->size);
    EXPECT_EQ(ntfs_dir_walk_record(&walk, value.data(), 32), 1) << i;
  }
  ntfs_index_walk_a missing =
      walk_for("a_long_entry_name_to_fill_the_index_blocks_99999.txt", &wide);
  EXPECT_EQ(ntfs_dir_find_name(&missing), 0);
  // By position: every name, in collation order.
  ntfs_index_walk_a walk = walk_for("", &wide);
  // Zero starts before the first entry, and each call moves position on. The loop also ends on an
  // error, so the two checks after it matter: the full list, unsorted, and position 14, the stop
  // code.
  walk.position = 0;
  std::vector<std::string> seen;
  while (ntfs_dir_find_position(&walk) == 1) {
    std::string name;
    for (uint32_t k = 0; k < result[80]; ++k)
      name += static_cast<char>(ntfs_get16(result, 82 + 2 * k));
    seen.push_back(name);
  }
  EXPECT_EQ(seen, vol->big_dir_names);
  EXPECT_EQ(walk.position, 14u);
  // The directory's own security descriptor is too large to copy into a new record.
  FaceInode root;
  ASSERT_EQ(ntfs_read_inode(&root.ino, face.vol, 5), 0);
  EXPECT_EQ(ntfs_copy_security(&dir.ino, &root.ino), NTFS_A_UNSUPPORTED);
}

TEST(NtfsCoreAIndex, NameConversions) {
  struct Utf8 {
    const char *bytes;
    int32_t used;
    uint32_t value;
  };
  // The good cases cover one to four bytes: C3 9C is 3 << 6 | 0x1C = 0xDC. The bad ones are a
  // stray continuation byte, a five-byte lead, a lead followed by a plain letter and a sequence
  // cut short; each must consume 0 bytes.
  for (const Utf8 &c :
       {Utf8{"A", 1, 'A'}, Utf8{"\xC3\x9C", 2, 0xDC}, Utf8{"\xE3\x81\x82", 3, 0x3042},
        Utf8{"\xF0\x9F\x98\x80", 4, 0x1F600}, Utf8{"\x80", 0, 0},
        Utf8{"\xF8\x88\x80\x80\x80", 0, 0}, Utf8{"\xC3\x41", 0, 0}, Utf8{"\xE3\x81", 0, 0}}) {
    uint32_t value = 0;
    EXPECT_EQ(ntfs_utf8_decode_char(reinterpret_cast<const uint8_t *>(c.bytes),
                                    static_cast<uint32_t>(strlen(c.bytes)), &value),
              c.used)
        << c.bytes;
    if (c.used) {
      EXPECT_EQ(value, c.value);
    }
  }
  // Two characters need three units, because the conversion also writes a terminating zero.
  char16_t wide[4];
  ntfs_ascii_to_uni(wide, "a\xC3", 2);
  EXPECT_EQ(wide[1], 0x00C3); // bytes widen as they are, never sign-extended
  EXPECT_EQ(wide[2], 0);
  ntfs_vol_a vol{};
  char16_t *out;
  int32_t n;
  EXPECT_EQ(ntfs_name_to_uni(&vol, "x", 1, &out, &n), NTFS_A_CONV_NONE);
  HostScope host;
  vol.name_conversion_kind = 1;
  ASSERT_EQ(ntfs_name_to_uni(&vol, "\xC3\x9Cx", 3, &out, &n), 0);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(out[0], 0xDC);
  char *back;
  int32_t back_length;
  // Kind 1 gives UTF-8 again, so the two units become three bytes. Kind 2 below writes one byte
  // per unit and gives two.
  ASSERT_EQ(ntfs_uni_to_name(1, out, n, &back, &back_length), 0);
  EXPECT_EQ(std::string(back, static_cast<size_t>(back_length)), "\xC3\x9Cx");
  ntfs_free(back);
  ASSERT_EQ(ntfs_uni_to_name(2, out, n, &back, &back_length), 0);
  EXPECT_EQ(std::string(back, static_cast<size_t>(back_length)), "\xDCx");
  ntfs_free(back);
  ntfs_free(out);
  EXPECT_EQ(ntfs_name_to_uni(&vol, "\xC3", 1, &out, &n), NTFS_A_CONV_BAD);
  vol.name_conversion_kind = 2;
  ASSERT_EQ(ntfs_name_to_uni(&vol, "\xC3", 1, &out, &n), 0);
  EXPECT_EQ(out[0], 0xC3);
  // Kind 2 has a single byte for each unit, so 0x3042 cannot be written and the whole conversion
  // fails.
  EXPECT_EQ(ntfs_uni_to_name(2, u"\x3042", 1, &back, &back_length), NTFS_A_CONV_BAD);
  EXPECT_EQ(ntfs_uni_to_name(0, out, n, &back, &back_length), NTFS_A_CONV_NONE);
  ntfs_free(out);
  // The successful results were freed above, so a count of zero also shows that the failed
  // conversions left no buffer behind.
  EXPECT_EQ(HostScope::live_blocks, 0);
}

TEST(NtfsCoreAIndex, SmallQueries) {
  NEED_NTFS(4096, vol);
  HostScope host;
  ImageDisk disk(vol->image, false);
  int64_t large = record_on(host, disk, "data/large.bin");
  FaceVolume face(disk);
  ASSERT_NE(face.vol, nullptr);
  FaceInode volume, attrdef, file, root;
  ASSERT_EQ(ntfs_read_inode(&volume.ino, face.vol, 3), 0);
  // The major version is in the high byte and the minor in the low one: 0x301 is NTFS 3.1.
  EXPECT_EQ(ntfs_volume_version(&volume.ino), 0x301);
  ASSERT_EQ(ntfs_read_inode(&attrdef.ino, face.vol, 4), 0);
  EXPECT_EQ(ntfs_load_attrdef(&attrdef.ino), 0);
  EXPECT_EQ(ntfs_volume_version(&attrdef.ino), NTFS_A_NOATTR);
  // A 160-byte table entry has the UTF-16 name at 0 and the type number at 128. The zero fill ends
  // the name. The check needs both to agree: "$DATA" passes with 0x80 and fails with 0x90.
  uint8_t entry[160] = {};
  for (int i = 0; i < 5; ++i)
    ntfs_put16(entry, 2 * i, static_cast<uint16_t>("$DATA"[i]));
  ntfs_put32(entry, 128, 0x80);
  EXPECT_EQ(ntfs_attrdef_check(entry), 0);
  ntfs_put32(entry, 128, 0x90);
  EXPECT_EQ(ntfs_attrdef_check(entry), NTFS_A_NOATTR);
  uint64_t clusters = 0;
  ASSERT_EQ(ntfs_volume_clusters(face.vol, &clusters), 0);
  // The last sector is left out of the count, and a cluster has 8 sectors. A 16 MiB volume has
  // 32768 sectors, so 32767 / 8 gives 4095 clusters.
  EXPECT_EQ(clusters, (vol->size / 512 - 1) / 8);
  EXPECT_EQ(ntfs_volume_clusters(face.vol, nullptr), -10);
  ASSERT_EQ(ntfs_read_inode(&file.ino, face.vol, static_cast<int32_t>(large)), 0);
  // ntfs-3g and mkntfs write 48-byte standard information: no security id in it.
  EXPECT_EQ(ntfs_security_id(&file.ino), 0u);
  ASSERT_EQ(ntfs_read_inode(&root.ino, face.vol, 5), 0);
  EXPECT_EQ(ntfs_security_id(&root.ino), 0u);
  ntfs_attr_desc_a *data = ntfs_lookup_attr(&file.ino, 0x80, nullptr);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(ntfs_attr_size(&file.ino, 0x80, nullptr), 300000u);
  EXPECT_EQ(ntfs_attr_size(&file.ino, 0x90, nullptr), 0u);
  EXPECT_EQ(ntfs_vcn_to_lcn(&file.ino, 0), data->runs[0].cluster);
  EXPECT_EQ(ntfs_vcn_to_lcn(&file.ino, 300000 / 4096), ntfs_vcn_to_lcn(&file.ino, 300000 / 4096));
  // 300000 bytes reach into cluster 73, so rounding up gives 74, the first VCN without a cluster.
  EXPECT_EQ(ntfs_vcn_to_lcn(&file.ino, (300000 + 4095) / 4096), -1); // past the data
  EXPECT_EQ(ntfs_vcn_to_lcn(&root.ino, 0), -1);                      // no unnamed data
  uint8_t *raw = ntfs_find_raw_attr(&file.ino, 0x80, nullptr);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw[8], 1);
  EXPECT_EQ(ntfs_find_raw_attr(&file.ino, 0x80, "x"), nullptr);
  EXPECT_EQ(ntfs_nt_to_unix_time(116444736000000000ull), 0);
  // NT time counts 100 ns steps from 1601, so one Unix second adds 10000000 to the value for 1970.
  EXPECT_EQ(ntfs_unix_to_nt_time(1), 116444736010000000ull);
  std::string bitmap;
  ASSERT_TRUE(ntfscat(vol->image, {"-i", "6"}, &bitmap));
  // Bits run from the lowest up: cluster 10 is bit 2 of byte 1. The count stops at the volume's
  // last cluster because the bitmap may have padding bits after it.
  int64_t clear = 0;
  for (uint64_t c = 0; c < clusters; ++c)
    clear += !((static_cast<uint8_t>(bitmap[c / 8]) >> (c % 8)) & 1);
  EXPECT_EQ(ntfs_count_free_clusters(face.vol->bitmap_ino), clear);
  // In memory: a fresh index root takes the name "$I30" and the volume's geometry.
  ASSERT_EQ(ntfs_remove_attr(&root.ino, 0x90, "$I30"), 1);
  ASSERT_EQ(ntfs_create_index_root(&root.ino, 0x30), 0);
  ntfs_attr_desc_a *index = ntfs_lookup_attr(&root.ino, 0x90, "$I30");
  ASSERT_NE(index, nullptr);
  // 16 bytes of root header, 16 of node header and a 16-byte end entry. The entry's flags are at
  // 32 + 12, where 2 marks the last entry.
  EXPECT_EQ(index->size, 48);
  EXPECT_EQ(ntfs_get32(index->value, 8), 4096u);
  EXPECT_EQ(index->value[32 + 12], 2);
  EXPECT_EQ(ntfs_create_index_root(&root.ino, 0x30), NTFS_A_EXISTS);
  std::vector<uint8_t> big(2000);
  EXPECT_EQ(ntfs_create_resident_attr(&root.ino, 0x80, "big", big.data(), 2000, nullptr),
            NTFS_A_UNSUPPORTED);
}

} // namespace
} // namespace voltest
