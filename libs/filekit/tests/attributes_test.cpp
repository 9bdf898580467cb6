// Tests of the attribute, compression and security exports on host folders and NTFS volumes.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "libs/filekit/tests/fk_test_util.h"

using namespace fktest;

namespace {

mode_t mode_of(const fs::path &p) {
  // Zeroed so that a failed stat, which does not stop the test, yields mode 0 and not garbage.
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// What `getfattr` (attr package) reports for an extended attribute, or "" when absent.
std::string getfattr_hex(const fs::path &p, const std::string &name) {
  auto run =
      fixture::run_tool({"getfattr", "--absolute-names", "-e", "hex", "-n", name, p.string()});
  return run.status == 0 ? run.output : std::string();
}

} // namespace

TEST(FileKitAttributes, NullFlagPointersAnswerExistence) {
  const fs::path dir = test_dir("attr");
  write_file(dir / "a.txt", "x");
  EXPECT_EQ(GetFileProperty((dir / "a.txt").c_str(), nullptr, nullptr, nullptr, nullptr, nullptr),
            1);
  EXPECT_EQ(GetFileProperty((dir / "missing").c_str(), nullptr, nullptr, nullptr, nullptr, nullptr),
            0);
  // The 7 is a marker: a query that fails must leave the caller's variable as it was.
  int flag = 7;
  EXPECT_EQ(GetReadOnlyFlag((dir / "a.txt").c_str(), nullptr), 0);
  EXPECT_EQ(GetHiddenFlag((dir / "missing").c_str(), &flag), 0);
  EXPECT_EQ(flag, 7);
  EXPECT_EQ(SetHiddenFlag((dir / "missing").c_str(), 1), 0);
}

TEST(FileKitAttributes, FlagsChangeOneBitAndShowInTheFileSystem) {
  const fs::path dir = test_dir("attr");
  const fs::path f = dir / "a.txt";
  write_file(f, "x");
  ::chmod(f.c_str(), 0664);
  // Read-only lives in the mode bits, so this check comes before the skip and also runs where
  // extended attributes are not supported.
  ASSERT_EQ(SetReadOnlyFlag(f.c_str(), 1), 1);
  EXPECT_EQ(mode_of(f) & 0222, 0u) << "read-only clears every write bit";
  if (SetHiddenFlag(f.c_str(), 1) != 1)
    GTEST_SKIP() << "this file system keeps no user extended attributes";
  ASSERT_EQ(SetSystemFlag(f.c_str(), 1), 1);
  // Hidden (0x2) and system (0x4) make 6, stored as four bytes with the lowest first. Read-only
  // (0x1) is set at this point too but stays out of the value. The search is for a substring
  // because getfattr also prints the file's name.
  EXPECT_NE(getfattr_hex(f, "user.duplora.attrib").find("user.duplora.attrib=0x06000000"),
            std::string::npos);
  // The 9s make sure the zeros expected below were really written by the call.
  int ro = 0, hidden = 0, system = 0, compressed = 9, encrypted = 9;
  ASSERT_EQ(GetFileProperty(f.c_str(), &ro, &compressed, &hidden, &system, &encrypted), 1);
  EXPECT_EQ(ro, 1);
  EXPECT_EQ(hidden, 1);
  EXPECT_EQ(system, 1);
  EXPECT_EQ(compressed, 0);
  EXPECT_EQ(encrypted, 0);
  // Clearing hidden keeps read-only and system.
  ASSERT_EQ(SetHiddenFlag(f.c_str(), 0), 1);
  ASSERT_EQ(GetFileProperty(f.c_str(), &ro, nullptr, &hidden, &system, nullptr), 1);
  EXPECT_EQ(ro, 1);
  EXPECT_EQ(hidden, 0);
  EXPECT_EQ(system, 1);
  ASSERT_EQ(SetReadOnlyFlag(f.c_str(), 0), 1);
  // Only the owner's write bit is required back; the test leaves open what happens to those of
  // group and others.
  EXPECT_NE(mode_of(f) & S_IWUSR, 0u);
}

TEST(FileKitAttributes, CompressionKeepsReadOnlyEvenWhenRefused) {
  const fs::path dir = test_dir("attr");
  const fs::path f = dir / "c.bin";
  write_file(f, std::string(4096, 'c'));
  ASSERT_EQ(SetReadOnlyFlag(f.c_str(), 1), 1);
  // The result is kept and not asserted, since it depends on the file system under the test
  // folder. Either answer must agree with the flag read back.
  const int done = SetCompressNtfs(f.c_str(), 1);
  int ro = 0, compressed = 0;
  ASSERT_EQ(GetFileProperty(f.c_str(), &ro, &compressed, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(ro, 1);
  EXPECT_EQ(compressed, done) << "the result says whether the file is now compressed";
  EXPECT_EQ(SetCompressNtfs((dir / "missing").c_str(), 1), 0);
}

TEST(FileKitSecurity, PosixDescriptorRoundTrips) {
  const fs::path dir = test_dir("sec");
  const fs::path a = dir / "a", b = dir / "b";
  write_file(a, "a");
  write_file(b, "b");
  ::chmod(a.c_str(), 0640);
  ::chmod(b.c_str(), 0600);
  void *sd = nullptr;
  uint32_t len = 0;
  // Without a place for the length the call fails and must not hand out a buffer, which the caller
  // would then have to free.
  EXPECT_EQ(GetAccessInfo(a.c_str(), &sd, nullptr), 0);
  EXPECT_EQ(sd, nullptr);
  ASSERT_EQ(GetAccessInfo(a.c_str(), &sd, &len), 1);
  ASSERT_NE(sd, nullptr);
  const auto *bytes = static_cast<const uint8_t *>(sd);
  EXPECT_EQ(bytes[0], 1) << "revision";
  // The self-relative bit is 0x8000 of the little-endian control word at offset 2, so it shows up
  // as 0x80 in byte 3.
  EXPECT_EQ(bytes[3] & 0x80, 0x80) << "self-relative";
  // Twenty bytes is the header alone, so a greater length means at least one part follows.
  EXPECT_GT(len, 20u);
  // The mode of b goes from 0600 to 0640, which shows that the descriptor of a carried the group's
  // read bit across.
  ASSERT_EQ(SetAccessInfo(b.c_str(), sd), 1);
  EXPECT_EQ(mode_of(b), 0640u);
  std::free(sd);
  // A damaged descriptor (its owner points at no SID) is refused and changes nothing.
  uint8_t bad[512] = {1, 0, 0x04, 0x80, 200, 0, 0, 0};
  // The header by itself is well formed: revision 1 and control 0x8004. Offset 200 lies inside the
  // array but on zero bytes, and a SID must begin with revision 1.
  EXPECT_EQ(SetAccessInfo(b.c_str(), bad), 0);
  EXPECT_EQ(mode_of(b), 0640u);
}

TEST(FileKitSecurity, CopySecurityInfoCopiesOnlyWhatIsSelected) {
  // Giving a file to another user needs root, and the checks below also count on b starting out
  // with owner and group 0.
  if (geteuid() != 0)
    GTEST_SKIP() << "needs administrator rights";
  const fs::path dir = test_dir("sec");
  const fs::path a = dir / "a", b = dir / "b";
  write_file(a, "a");
  write_file(b, "b");
  ASSERT_EQ(::chown(a.c_str(), 1234, 5678), 0);
  ::chmod(a.c_str(), 0751);
  ::chmod(b.c_str(), 0600);
  // With nothing selected the call reports failure, and the owner of b stays 0.
  EXPECT_EQ(CopySecurityInfo(a.c_str(), b.c_str(), 0, 0, 0, 0), 0);
  struct stat st {};
  ASSERT_EQ(::stat(b.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // The first switch selects the owner alone, so group and mode must keep the values b had.
  ASSERT_EQ(CopySecurityInfo(a.c_str(), b.c_str(), 1, 0, 0, 0), 1);
  ASSERT_EQ(::stat(b.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The second switch brings the group and the third the permissions; the mode 0751 travels as
  // access entries.
  ASSERT_EQ(CopySecurityInfo(a.c_str(), b.c_str(), 0, 1, 1, 0), 1);
  ASSERT_EQ(::stat(b.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(st.st_mode & 0777, 0751u);
}

TEST(FileKitAttributes, NtfsVolumeKeepsHiddenInItsOwnAttributes) {
  Machine m("attr_ntfs");
  fixture::VolumeContent c;
  c.kind = fixture::FsKind::Ntfs;
  c.entries = {fixture::file_entry("Data/File.txt", "hello")};
  DUPLORA_ASSERT_FIXTURE(m.volume('E', c));
  m.activate();
  // Names inside the volume match without regard to case.
  ASSERT_EQ(SetHiddenFlag("E:\\data\\file.TXT", 1), 1);
  ASSERT_EQ(SetReadOnlyFlag("E:\\Data\\File.txt", 1), 1);
  int hidden = 0, ro = 0;
  ASSERT_EQ(GetFileProperty("E:\\Data\\File.txt", &ro, nullptr, &hidden, nullptr, nullptr), 1);
  EXPECT_EQ(hidden, 1);
  EXPECT_EQ(ro, 1);
  void *sd = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(GetAccessInfo("E:\\Data\\File.txt", &sd, &len), 1);
  std::free(sd);
  // Once the volume is let go, ntfsinfo reads the attributes from the image itself.
  FileKitForgetMachine();
  const fs::path part = m.dir() / "part.img";
  // ntfsinfo works on a bare volume, so the partition is first cut out of the disk image.
  ASSERT_TRUE(fixture::extract_partition(m.image(0), m.placed(0), part).ok());
  auto info = fixture::run_tool({"ntfsinfo", "-F", "/Data/File.txt", part.string()});
  ASSERT_EQ(info.status, 0) << info.output;
  EXPECT_NE(info.output.find("HIDDEN"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("READONLY"), std::string::npos) << info.output;
}
