// Tests of host files: whole transfers, creation rules, status, extended attributes, extents.
#include "platform/file.h"

#include <fstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/disk_image.h"

namespace fs = std::filesystem;

namespace {

// A view of the string's bytes, not a copy. Given a literal, the temporary string lives until the
// end of the full expression, so the result may be passed straight to a call but must not be kept.
std::span<const uint8_t> bytes(const std::string &s) {
  return {reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

TEST(File, WrittenBytesReadBackWholeAndInPieces) {
  const fs::path dir = fixture::fresh_dir("file_roundtrip");
  auto out = plat::File::open(dir / "f", plat::FileAccess::Write, 0600);
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_TRUE(out->write_all(bytes("hello world")));
  // Writes at byte 6 over "world" with a text of the same length, so the size stays 11.
  ASSERT_TRUE(out->write_at(6, bytes("WORLD")));
  ASSERT_TRUE(out->sync());
  ASSERT_TRUE(out->close());
  EXPECT_FALSE(out->is_open());
  EXPECT_TRUE(out->close()) << "closing again does nothing";

  auto in = plat::File::open(dir / "f", plat::FileAccess::Read);
  ASSERT_TRUE(in);
  auto st = in->status();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, 11u);
  EXPECT_TRUE(st->regular);
  EXPECT_EQ(st->mode, 0600u);
  std::vector<uint8_t> piece(4);
  std::string seen;
  // A read may give fewer bytes than asked for, and only the first *n of them are valid; the rest
  // of `piece` is left from the read before. The 11 bytes can come as 4, 4 and 3, after which a
  // count of 0 marks the end.
  for (;;) {
    auto n = in->read_some(piece);
    ASSERT_TRUE(n);
    if (*n == 0)
      break;
    seen.append(piece.begin(), piece.begin() + static_cast<long>(*n));
  }
  EXPECT_EQ(seen, "hello WORLD");
  std::vector<uint8_t> five(5);
  // Bytes 6 to 10 are the last five of the file, so this read just fits.
  ASSERT_TRUE(in->read_at(6, five));
  EXPECT_EQ(std::string(five.begin(), five.end()), "WORLD");
  // A positioned read that meets the end early is a failure, as a short read is on Windows.
  auto past = in->read_at(8, five);
  // Only 3 bytes are left from byte 8, so a read of 5 fails as a whole instead of returning a
  // count.
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().code, plat::kHandleEof);
  EXPECT_FALSE(in->write_all(bytes("x"))) << "opened for reading only";
}

TEST(File, OpenErrorsAreWindowsNumbers) {
  const fs::path dir = fixture::fresh_dir("file_errors");
  std::ofstream(dir / "there") << "x";
  // A missing file in an existing folder and a missing folder give different numbers. Opening for
  // writing creates a file, but never the folders above it. CreateNew refuses a name that is
  // already taken.
  struct Case {
    fs::path path;
    plat::FileAccess access;
    uint32_t code;
  } cases[] = {
      {dir / "missing", plat::FileAccess::Read, plat::kFileNotFound},
      {dir / "no" / "such", plat::FileAccess::Write, plat::kPathNotFound},
      {dir / "there", plat::FileAccess::CreateNew, plat::kFileExists},
  };
  for (const auto &c : cases) {
    auto f = plat::File::open(c.path, c.access);
    ASSERT_FALSE(f) << c.path;
    EXPECT_EQ(f.error().code, c.code) << c.path;
  }
  auto fresh = plat::File::open(dir / "new", plat::FileAccess::CreateNew);
  EXPECT_TRUE(fresh) << "a new name is created";
  // A File that was never opened reports an invalid handle instead of reading from some
  // descriptor.
  plat::File none;
  std::vector<uint8_t> b(1);
  EXPECT_EQ(none.read_some(b).error().code, plat::kInvalidHandle);
}

TEST(File, UniqueFilesNeverShareAName) {
  const fs::path dir = fixture::fresh_dir("file_unique");
  fs::path first, second;
  auto a = plat::File::create_unique(dir, ".report.", &first, 0644);
  auto b = plat::File::create_unique(dir, ".report.", &second, 0644);
  ASSERT_TRUE(a && b);
  EXPECT_NE(first, second);
  EXPECT_EQ(first.parent_path(), dir);
  // rfind with start position 0 can match only at the very beginning, so this tests that the name
  // starts with the prefix.
  EXPECT_EQ(first.filename().string().rfind(".report.", 0), 0u);
  EXPECT_EQ(plat::file_status(first)->mode, 0644u) << "the mode asked for, whatever the umask";
  // Writing through the handle and then asking for the size by path shows that the returned name
  // belongs to the open file.
  ASSERT_TRUE(a->write_all(bytes("x")));
  EXPECT_EQ(plat::file_status(first)->size, 1u);
  // The folder has to exist already; it is not created on the way.
  auto none = plat::File::create_unique(dir / "missing", "x", &first);
  EXPECT_FALSE(none);
}

// A file replaced in a folder others may write to: emptied, cut and grown in place, never
// written through a link standing at its name.
TEST(File, ReplaceEmptiesAFileButNeverFollowsALink) {
  const fs::path dir = fixture::fresh_dir("file_replace");
  std::ofstream(dir / "old") << "previous contents";
  auto f = plat::File::open(dir / "old", plat::FileAccess::Replace);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->status()->size, 0u) << "emptied at the open";
  ASSERT_TRUE(f->write_all(bytes("abcdef")));
  // truncate sets the length in both directions: "abcdef" is cut to "ab" and then grown to four
  // bytes. The two new ones must read as zeros, not as the old 'c' and 'd'.
  ASSERT_TRUE(f->truncate(2));
  ASSERT_TRUE(f->truncate(4));
  std::vector<uint8_t> got(4);
  ASSERT_TRUE(f->read_at(0, got));
  EXPECT_EQ(got, (std::vector<uint8_t>{'a', 'b', 0, 0})) << "cut, then grown with zeros";

  std::ofstream(dir / "victim") << "keep";
  fs::create_symlink(dir / "victim", dir / "link");
  // The open itself has to fail. An open that followed the link would already have emptied the
  // target, before any write.
  EXPECT_FALSE(plat::File::open(dir / "link", plat::FileAccess::Replace));
  EXPECT_EQ(fs::file_size(dir / "victim"), 4u) << "the link's target is untouched";
}

// Space taken ahead is the file's own (blocks counted) and reads as zeros; a smaller request
// keeps what the file holds.
TEST(File, AllocatedSpaceIsTheFilesOwnAndReadsAsZeros) {
  const fs::path dir = fixture::fresh_dir("file_allocate");
  auto f = plat::File::open(dir / "area", plat::FileAccess::Write);
  ASSERT_TRUE(f) << f.error().text();
  ASSERT_TRUE(f->write_all(bytes("head")));
  // Asks for 1 MiB in all, counted from the start of the file, so the 4 bytes already written are
  // part of it.
  auto taken = f->allocate(1 << 20);
  if (!taken && taken.error().code == plat::kNotSupported)
    GTEST_SKIP() << "the build folder's file system allocates no space ahead";
  ASSERT_TRUE(taken) << taken.error().text();
  EXPECT_EQ(f->status()->size, uint64_t(1) << 20);
  // The size alone proves nothing, since a sparse file can be 1 MiB long and own almost no space.
  // st_blocks counts units of 512 bytes, so 1 MiB needs at least 2048 of them.
  struct stat st {};
  ASSERT_EQ(::stat((dir / "area").c_str(), &st), 0);
  EXPECT_GE(uint64_t(st.st_blocks) * 512, uint64_t(1) << 20) << "no space of its own";
  // Asking for less than the file has must not shorten it; cutting is truncate's job.
  ASSERT_TRUE(f->allocate(2));
  EXPECT_EQ(f->status()->size, uint64_t(1) << 20);
  ASSERT_TRUE(f->close());
  auto r = plat::File::open(dir / "area", plat::FileAccess::Read);
  ASSERT_TRUE(r);
  std::vector<uint8_t> got(8);
  // The last 8 bytes were never written, so they show what allocated space reads as. The read at 0
  // below shows that allocating left "head" alone.
  ASSERT_TRUE(r->read_at((1 << 20) - 8, got));
  EXPECT_EQ(got, std::vector<uint8_t>(8, 0));
  ASSERT_TRUE(r->read_at(0, got));
  EXPECT_EQ(std::string(got.begin(), got.begin() + 4), "head");
}

TEST(File, UniqueFoldersAreNewAndOnlyTheirOwnersEnter) {
  const fs::path dir = fixture::fresh_dir("folder_unique");
  auto a = plat::make_unique_folder(dir, "work-");
  auto b = plat::make_unique_folder(dir, "work-");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->parent_path(), dir);
  EXPECT_EQ(a->filename().string().rfind("work-", 0), 0u);
  EXPECT_TRUE(fs::is_directory(*a));
  // Mode 0700 lets only the owner list, enter or change the folder.
  EXPECT_EQ(plat::file_status(*a)->mode, 0700u);
  EXPECT_FALSE(plat::make_unique_folder(dir / "missing", "x"));
}

TEST(File, StatusPermissionsAndTimesOfPaths) {
  const fs::path dir = fixture::fresh_dir("file_status");
  std::ofstream(dir / "f") << "abc";
  ASSERT_TRUE(plat::set_permissions(dir / "f", 0640));
  auto f = plat::File::open(dir / "f", plat::FileAccess::ReadWrite);
  ASSERT_TRUE(f);
  // Only the seconds are compared below, because a file system may store the fraction more
  // coarsely than in nanoseconds.
  const timespec when{1'600'000'000, 5};
  ASSERT_TRUE(f->set_times(when, when));
  auto st = plat::file_status(dir / "f");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->mode, 0640u);
  EXPECT_EQ(st->write_time.tv_sec, when.tv_sec);
  // Setting the times changed the inode; the creation time, where kept, came before.
  EXPECT_GT(st->change_time.tv_sec, when.tv_sec);
  if (st->creation_time) {
    EXPECT_LE(st->creation_time->tv_sec, st->change_time.tv_sec);
  }
  auto folder = plat::file_status(dir);
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->directory);
  // The device number tells whether two paths lie on the same volume.
  EXPECT_EQ(folder->device, st->device) << "one volume";
  fs::create_symlink(dir / "f", dir / "link");
  // With false as the second argument the link is examined itself; without it the status is that
  // of the file it leads to.
  auto link = plat::file_status(dir / "link", false);
  ASSERT_TRUE(link);
  EXPECT_FALSE(link->regular) << "the link itself";
  EXPECT_TRUE(plat::file_status(dir / "link")->regular);
  EXPECT_EQ(plat::file_status(dir / "gone").error().code, plat::kFileNotFound);
  // A folder opens for queries.
  EXPECT_TRUE(plat::File::open(dir, plat::FileAccess::Query));
}

TEST(File, ExtendedAttributesRoundTrip) {
  const fs::path dir = fixture::fresh_dir("file_xattr");
  std::ofstream(dir / "f") << "abc";
  auto none = plat::get_xattr(dir / "f", "user.duplora.test");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, plat::kNotFound);
  const std::vector<uint8_t> value = {1, 2, 3, 4};
  // User attributes depend on the file system, so a refusal to store one skips the rest of the
  // test.
  auto set = plat::set_xattr(dir / "f", "user.duplora.test", value);
  if (!set)
    GTEST_SKIP() << "no user attributes here: " << set.error().text();
  auto got = plat::get_xattr(dir / "f", "user.duplora.test");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, value);
}

TEST(File, ExtentsCoverTheWrittenFileAndFlagsAnswerOrAreUnsupported) {
  const fs::path dir = fixture::fresh_dir("file_extents");
  {
    // The inner block closes the writing handle before the file is opened again for queries.
    auto f = plat::File::open(dir / "f", plat::FileAccess::Write);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write_all(std::vector<uint8_t>(3 * 65536, 0x5A)));
  }
  auto f = plat::File::open(dir / "f", plat::FileAccess::Query);
  ASSERT_TRUE(f);
  // Not every file system can list a file's extents; kNotSupported is the one error accepted in
  // place of a list.
  auto runs = f->extents();
  if (!runs) {
    EXPECT_EQ(runs.error().code, plat::kNotSupported);
  } else {
    uint64_t covered = 0;
    // Each run has to start where the one before it ended. Runs consist of whole blocks and may
    // reach past the end of the file, so the total is compared as at least 3 * 65536, or 196608
    // bytes.
    for (const auto &r : *runs) {
      EXPECT_EQ(r.logical, covered) << "in file order, without holes";
      covered += r.length;
    }
    EXPECT_GE(covered, 3u * 65536);
    ASSERT_FALSE(runs->empty());
    // The final run carries a mark of its own, which tells a caller that the list is complete.
    EXPECT_TRUE(runs->back().last);
  }
  // Not a FAT volume: the FAT request is refused as unsupported, never as a file fault.
  auto fat = f->fat_attributes();
  ASSERT_FALSE(fat);
  EXPECT_EQ(fat.error().code, plat::kNotSupported);
  auto flags = f->inode_flags();
  if (flags) {
    // The flags just read are written back unchanged, so setting them is tried without altering
    // the file.
    EXPECT_TRUE(f->set_inode_flags(*flags));
  } else {
    EXPECT_EQ(flags.error().code, plat::kNotSupported);
  }
}

} // namespace
