// Tests of file-level paths: Windows path rules, case-insensitive lookup, mounts of NTFS, FAT32
// and exFAT volumes checked by independent tools, and how mounts give way to volume locks.
#include "platform/fs.h"

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/letters.h"
#include "platform/machine.h"
#include "platform/volume.h"
#include "testing/disk_image.h"
#include "testing/gtest_helpers.h"
#include "testing/machine_folder.h"
#include "testing/volumes.h"

namespace fs = std::filesystem;
using plat::storage::Volume;

using fixture::OnMachine;

namespace {

#define SKIP_WITHOUT_MOUNTS()                                                                      \
  do {                                                                                             \
    std::string why;                                                                               \
    if (!plat::fs::mounting_available(&why))                                                       \
      GTEST_SKIP() << "volume mounts need FUSE and loop devices: " << why;                         \
  } while (0)

std::string slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A machine whose disk 0 holds one volume of the kind given, lettered C:.
struct OneVolume {
  fs::path dir;
  fixture::PlacedPartition part;
};
plat::Result<OneVolume> one_volume(const std::string &name, fixture::FsKind kind,
                                   std::vector<fixture::TreeEntry> entries, uint64_t mib = 40) {
  OneVolume o;
  o.dir = fixture::fresh_dir(name);
  fixture::DiskImageSpec spec;
  spec.size_mib = mib + 2;
  fixture::PartitionSpec p;
  p.size_mib = mib;
  spec.partitions = {p};
  auto placed = fixture::make_disk_image(o.dir / "d0.img", spec);
  if (!placed)
    return placed.error();
  o.part = placed->front();
  fixture::VolumeContent c;
  c.kind = kind;
  c.label = "VOL";
  c.entries = std::move(entries);
  if (auto st = fixture::make_volume(o.dir / "d0.img", 512, o.part, c); !st)
    return st.error();
  std::ofstream(o.dir / "machine.json") << R"({"system_disk": 0, "disks": [{"image": "d0.img"}],
             "volumes": [{"letter": "C", "disk": 0, "partition": 1}]})";
  return o;
}

} // namespace

// Windows' path rules, on a folder letter (no mount needed).
TEST(FsPaths, WindowsRulesAndCaseInsensitiveLookup) {
  fs::path dir = fixture::fresh_dir("fs_paths");
  fs::create_directories(dir / "root/Program Files/Duplora");
  std::ofstream(dir / "root/Program Files/Duplora/Settings.ini") << "x";
  std::ofstream(dir / "machine.json") << R"({"volumes": [{"letter": "X", "folder": "root"}]})";
  OnMachine on(dir);
  const fs::path root = fs::weakly_canonical(dir / "root");
  struct Case {
    const char *path;
    const char *host; // relative to the root; nullptr: refused with `error`
    uint32_t error;
  } cases[] = {
      {"X:\\PROGRAM FILES\\duplora\\settings.INI", "Program Files/Duplora/Settings.ini", 0},
      {"x:/program files/DUPLORA/new folder/new.txt", "Program Files/Duplora/new folder/new.txt",
       0},
      {"X:", "", 0},
      {"X:\\", "", 0},
      {"\\\\?\\X:\\Program Files", "Program Files", 0},
      {"X:\\..\\..\\Program Files\\.\\Duplora\\..", "Program Files", 0},
      {"X:\\Program Files. . \\Duplora...\\", "Program Files/Duplora", 0},
      {"X:\\a\\b:stream", nullptr, plat::kInvalidName},
      {"X:\\a?b", nullptr, plat::kInvalidName},
      {"X:\\a\x01"
       "b",
       nullptr, plat::kInvalidName},
      {"\\\\server\\share\\x", nullptr, plat::kInvalidName},
      {"relative\\path", nullptr, plat::kInvalidName},
      {"Q:\\x", nullptr, plat::kPathNotFound},
  };
  for (const auto &c : cases) {
    auto p = plat::fs::host_path(c.path);
    if (!c.host) {
      ASSERT_FALSE(p.ok()) << c.path;
      EXPECT_EQ(p.error().code, c.error) << c.path;
      continue;
    }
    ASSERT_TRUE(p.ok()) << c.path << ": " << p.error().text();
    fs::path want = *c.host ? root / c.host : root;
    EXPECT_EQ(fs::path(*p).lexically_normal(), want.lexically_normal()) << c.path;
  }
  EXPECT_TRUE(plat::fs::is_mounted('X'));
  EXPECT_TRUE(plat::fs::unmount('X').ok());
}

// A file written under X:\Windows\System32\config of an NTFS volume reads back with ntfscat
// once the volume is unmounted; existing names are found whatever their case.
TEST(FsMounts, NtfsWriteReadsBackWithNtfscat) {
  SKIP_WITHOUT_MOUNTS();
  fs::path work = fixture::fresh_dir("fs_ntfs_work");
  auto tree = fixture::windows_like_tree(work);
  DUPLORA_ASSERT_FIXTURE(tree);
  auto m = one_volume("fs_ntfs", fixture::FsKind::Ntfs, *tree);
  DUPLORA_ASSERT_FIXTURE(m);
  OnMachine on(m->dir);

  auto system = plat::fs::host_path("c:\\WINDOWS\\system32\\CONFIG\\system");
  ASSERT_TRUE(system.ok()) << system.error().text();
  EXPECT_EQ(system->filename(), "SYSTEM");
  std::string expected;
  for (const auto &e : *tree)
    if (fixture::slash_path(e.path) == "Windows/System32/config/SYSTEM")
      expected = fixture::entry_bytes(e);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(slurp(*system), expected);
  EXPECT_TRUE(plat::fs::is_mounted('C'));

  const std::string text = "written through the drive letter\r\n";
  auto target = plat::fs::host_path("C:\\windows\\System32\\config\\Duplora.log");
  ASSERT_TRUE(target.ok());
  { std::ofstream(*target, std::ios::binary) << text; }

  // The system drive is found on the mounted volume of the system disk.
  EXPECT_EQ(*plat::letters::system_drive(), 'C');
  EXPECT_EQ(*plat::letters::windows_folder(), "C:\\Windows");
  auto space = plat::letters::disk_space('C');
  ASSERT_TRUE(space.ok()) << space.error().text();
  EXPECT_GT(space->free_bytes, 0u);
  EXPECT_LT(space->free_bytes, space->total_bytes);

  ASSERT_TRUE(plat::fs::unmount('C').ok());
  EXPECT_FALSE(plat::fs::is_mounted('C'));
  fs::path part = m->dir / "c.part";
  ASSERT_TRUE(fixture::extract_partition(m->dir / "d0.img", m->part, part).ok());
  // Windows counts the size in clusters, as ntfsinfo does.
  auto info = fixture::run_tool({"ntfsinfo", "-m", part.string()});
  std::smatch cs, vc;
  ASSERT_TRUE(std::regex_search(info.output, cs, std::regex(R"(Cluster Size:\s+(\d+))")));
  ASSERT_TRUE(
      std::regex_search(info.output, vc, std::regex(R"(Volume Size in Clusters:\s+(\d+))")));
  EXPECT_EQ(space->total_bytes, std::stoull(cs[1]) * std::stoull(vc[1]));
  auto cat = fixture::run_tool({"ntfscat", part.string(), "/Windows/System32/config/Duplora.log"});
  EXPECT_EQ(cat.status, 0);
  EXPECT_EQ(cat.output, text);
}

// FAT32 through fusefat: a new folder and file pass fsck.fat and read back with mtools.
TEST(FsMounts, Fat32WriteReadsBackWithMtools) {
  SKIP_WITHOUT_MOUNTS();
  if (!fixture::have_tool("fusefat") && !fixture::have_tool("mount.vfat"))
    GTEST_SKIP() << "no way to mount FAT here (fusefat is not installed)";
  auto m =
      one_volume("fs_fat32", fixture::FsKind::Fat32, {fixture::file_entry("EFI/Boot/a.txt", "a")});
  DUPLORA_ASSERT_FIXTURE(m);
  OnMachine on(m->dir);
  auto dir = plat::fs::host_path("C:\\efi\\BOOT\\Duplora");
  ASSERT_TRUE(dir.ok()) << dir.error().text();
  ASSERT_TRUE(fs::create_directory(*dir));
  std::ofstream(*dir / "note.txt", std::ios::binary) << "fat note";
  EXPECT_EQ(slurp(*plat::fs::host_path("c:\\EFI\\boot\\A.TXT")), "a");
  ASSERT_TRUE(plat::fs::unmount('C').ok());

  fs::path part = m->dir / "c.part";
  ASSERT_TRUE(fixture::extract_partition(m->dir / "d0.img", m->part, part).ok());
  auto fsck = fixture::run_tool({"fsck.fat", "-n", part.string()});
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  fixture::ToolOptions opts;
  opts.env = {{"MTOOLS_SKIP_CHECK", "1"}};
  auto type =
      fixture::run_tool({"mtype", "-i", part.string(), "::/EFI/Boot/Duplora/note.txt"}, opts);
  EXPECT_EQ(type.output, "fat note");
}

// exFAT through exfat-fuse: the driver marks the volume dirty while mounted, which the
// volume query sees; sizes agree with dump.exfat.
TEST(FsMounts, ExfatDirtyWhileMountedAndItsSizes) {
  SKIP_WITHOUT_MOUNTS();
  auto m =
      one_volume("fs_exfat", fixture::FsKind::Exfat, {fixture::sized_file("x.bin", 100000, 7)});
  DUPLORA_ASSERT_FIXTURE(m);
  OnMachine on(m->dir);
  fs::path part = m->dir / "c.part";
  ASSERT_TRUE(fixture::extract_partition(m->dir / "d0.img", m->part, part).ok());
  auto dump = fixture::run_tool({"dump.exfat", part.string()});
  std::smatch cs, fc, tc;
  ASSERT_TRUE(std::regex_search(dump.output, cs, std::regex(R"(Cluster size:\s+(\d+))")));
  ASSERT_TRUE(std::regex_search(dump.output, fc, std::regex(R"(Free Clusters:\s+(\d+))")));
  ASSERT_TRUE(std::regex_search(dump.output, tc, std::regex(R"(Total Clusters:\s+(\d+))")));

  EXPECT_FALSE(*plat::letters::is_dirty('C'));
  auto space = plat::letters::disk_space('C'); // mounts it
  ASSERT_TRUE(space.ok()) << space.error().text();
  EXPECT_EQ(space->free_bytes, std::stoull(fc[1]) * std::stoull(cs[1]));
  EXPECT_EQ(space->total_bytes, std::stoull(tc[1]) * std::stoull(cs[1]));
  EXPECT_TRUE(plat::fs::is_mounted('C'));
  EXPECT_TRUE(*plat::letters::is_dirty('C'));
  ASSERT_TRUE(plat::fs::unmount('C').ok());
  EXPECT_FALSE(*plat::letters::is_dirty('C'));
}

// A lock takes the mount away, but not while a file on it is open; a locked volume is not
// mounted again until it is unlocked; a raw write takes the mount away first.
TEST(FsMounts, LocksAndRawWritesTakeTheMountAway) {
  SKIP_WITHOUT_MOUNTS();
  auto m = one_volume("fs_lock", fixture::FsKind::Ntfs, {fixture::file_entry("a.txt", "a")}, 16);
  DUPLORA_ASSERT_FIXTURE(m);
  OnMachine on(m->dir);
  auto file = plat::fs::host_path("C:\\A.TXT");
  ASSERT_TRUE(file.ok()) << file.error().text();
  auto vol = Volume::open('C', plat::storage::OpenOptions{.write = true});
  ASSERT_TRUE(vol.ok()) << vol.error().text();
  {
    std::ifstream open_file(*file);
    ASSERT_TRUE(open_file.is_open());
    auto st = vol->lock();
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().code == plat::kAccessDenied ||
                st.error().code == plat::kSharingViolation);
    EXPECT_EQ(vol->dismount().error().code, plat::kAccessDenied);
    EXPECT_TRUE(plat::fs::is_mounted('C'));
  }
  ASSERT_TRUE(vol->lock().ok());
  EXPECT_FALSE(plat::fs::is_mounted('C'));
  auto refused = plat::fs::host_path("C:\\a.txt");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, plat::kAccessDenied);
  ASSERT_TRUE(vol->unlock().ok());
  ASSERT_TRUE(plat::fs::host_path("C:\\a.txt").ok());
  EXPECT_TRUE(plat::fs::is_mounted('C'));

  // A raw write: the mount goes first, and what the write put there is what a new mount sees.
  std::vector<uint8_t> boot(512);
  ASSERT_TRUE(vol->read(0, boot).ok());
  ASSERT_TRUE(vol->write(0, boot).ok());
  EXPECT_FALSE(plat::fs::is_mounted('C'));
  EXPECT_EQ(slurp(*plat::fs::host_path("C:\\a.txt")), "a");
}

// A process that mounted a volume takes the mount away when it exits.
TEST(FsMounts, ExitingProcessUnmounts) {
  SKIP_WITHOUT_MOUNTS();
  auto m = one_volume("fs_exit", fixture::FsKind::Ntfs, {}, 16);
  DUPLORA_ASSERT_FIXTURE(m);
  OnMachine on(m->dir);
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c = plat::fs::host_path("C:\\").ok() ? 'M' : 'F';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(go[0], &c, 1);
    std::exit(0); // runs the exit handlers, as a normal end of a program does
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'M');
  EXPECT_TRUE(plat::fs::is_mounted('C'));
  (void)!::write(go[1], &c, 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_FALSE(plat::fs::is_mounted('C'));
  for (int fd : {ready[0], ready[1], go[0], go[1]})
    ::close(fd);
}
