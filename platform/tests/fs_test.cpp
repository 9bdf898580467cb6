// Tests of file-level paths: Windows path rules, case-insensitive lookup, mounts of NTFS, FAT32,
// FAT16 and exFAT volumes checked by independent tools, read-only mounts for reading, and how
// mounts give way to volume locks.
#include "platform/fs.h"

#include <cstdlib>
#include <fstream>
#include <optional>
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
                                   std::vector<fixture::TreeEntry> entries, uint64_t mib = 40,
                                   const std::string &label = "VOL") {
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
  c.label = label;
  c.entries = std::move(entries);
  if (auto st = fixture::make_volume(o.dir / "d0.img", 512, o.part, c); !st)
    return st.error();
  std::ofstream(o.dir / "machine.json") << R"({"system_disk": 0, "disks": [{"image": "d0.img"}],
             "volumes": [{"letter": "C", "disk": 0, "partition": 1}]})";
  return o;
}

std::string sha256_of(const fs::path &file) {
  auto run = fixture::run_tool({"openssl", "dgst", "-sha256", "-r", file.string()});
  return run.status == 0 ? run.output.substr(0, 64) : "openssl failed: " + run.output;
}

// A FAT16 volume made by mkfs.fat and filled by mtools, in the partition of the image.
plat::Status make_fat16(const fs::path &image, const fixture::PlacedPartition &part,
                        const fixture::TreeEntry &file, const fs::path &work) {
  const fs::path scratch = work / "fat16.img";
  std::ofstream(scratch, std::ios::binary).close();
  fs::resize_file(scratch, part.length);
  auto made = fixture::run_tool({"mkfs.fat", "-F", "16", "-h", std::to_string(part.offset / 512),
                                 "-n", "VOL", scratch.string()});
  if (made.status != 0)
    return plat::fail(plat::kGenFailure, "mkfs.fat: " + made.output);
  fixture::ToolOptions env;
  env.env = {{"MTOOLS_SKIP_CHECK", "1"}};
  const std::string path = fixture::slash_path(file.path);
  const fs::path content = work / "entry.bin";
  std::ofstream(content, std::ios::binary) << fixture::entry_bytes(file);
  fixture::run_tool({"mmd", "-i", scratch.string(), "::/" + path.substr(0, path.find('/'))}, env);
  auto copied =
      fixture::run_tool({"mcopy", "-i", scratch.string(), content.string(), "::/" + path}, env);
  if (copied.status != 0)
    return plat::fail(plat::kGenFailure, "mcopy: " + copied.output);
  return fixture::copy_into(scratch, image, part.offset, part.length);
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

// Links stored on a volume resolve with the volume's root as the root of the file system: a
// path through one never reaches a file outside the volume, whatever the link's target.
TEST(FsPaths, LinksOnAVolumeStayInsideIt) {
  fs::path dir = fixture::fresh_dir("fs_links");
  const fs::path victim = dir / "victim";
  fs::create_directories(victim);
  std::ofstream(victim / "secret.txt") << "keep";
  fs::create_directories(dir / "root/Windows/Temp");
  fs::create_directories(dir / "root/Temp");
  std::ofstream(dir / "root/Windows/win.ini") << "w";
  fs::create_directory_symlink(victim, dir / "root/Evil");                  // absolute, out
  fs::create_directory_symlink("../../victim", dir / "root/Windows/Up");    // relative, out
  fs::create_directory_symlink("../Windows", dir / "root/Temp/Win");        // relative, in
  fs::create_directory_symlink("/Windows", dir / "root/Abs");               // absolute, in
  fs::create_symlink(victim / "secret.txt", dir / "root/Windows/file.lnk"); // a file, out
  fs::create_symlink("Loop2", dir / "root/Loop1");
  fs::create_symlink("Loop1", dir / "root/Loop2");
  std::ofstream(dir / "machine.json") << R"({"volumes": [{"letter": "X", "folder": "root"}]})";
  OnMachine on(dir);
  const fs::path root = fs::weakly_canonical(dir / "root");
  // An absolute target outside names the same path again, under the volume's root.
  const std::string victim_below = (victim.relative_path() / "secret.txt").string();
  struct Case {
    const char *path;
    std::string host; // relative to the root; empty: refused with kBadPathname
  } cases[] = {
      {"X:\\evil\\secret.txt", victim_below},
      {"X:\\Windows\\file.lnk", victim_below},
      {"X:\\Windows\\Up\\secret.txt", "victim/secret.txt"},
      {"X:\\Temp\\Win\\WIN.INI", "Windows/win.ini"},
      {"X:\\abs\\Temp\\new.txt", "Windows/Temp/new.txt"},
      {"X:\\Loop1\\x", ""},
  };
  // Readers resolve as writers do (a link that is the last component included), and reach no
  // byte of the victim; the writers' answers are written to, and stay on the volume.
  for (const auto access : {plat::fs::Access::Read, plat::fs::Access::Write}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(access == plat::fs::Access::Read ? "read" : "write");
      auto p = plat::fs::host_path(c.path, access);
      if (c.host.empty()) {
        ASSERT_FALSE(p.ok()) << c.path;
        EXPECT_EQ(p.error().code, plat::kBadPathname) << c.path;
        continue;
      }
      ASSERT_TRUE(p.ok()) << c.path << ": " << p.error().text();
      const fs::path want = root / c.host;
      EXPECT_EQ(fs::path(*p).lexically_normal(), want.lexically_normal()) << c.path;
      EXPECT_FALSE(fs::is_symlink(fs::symlink_status(*p))) << c.path;
      if (access == plat::fs::Access::Read) {
        EXPECT_NE(slurp(*p), "keep") << c.path;
        continue;
      }
      std::error_code ec;
      fs::create_directories(p->parent_path(), ec);
      std::ofstream(*p, std::ios::trunc) << "planted";
    }
  }
  EXPECT_EQ(slurp(victim / "secret.txt"), "keep");
  EXPECT_EQ(std::distance(fs::directory_iterator(victim), fs::directory_iterator()), 1);
  // A caller that looks at the entry itself gets a link that is the last component as the
  // link, as a listing shows it; a link on the way is still resolved under the volume's root.
  auto link = plat::fs::host_path("X:\\WINDOWS\\file.lnk", plat::fs::Access::Entry);
  ASSERT_TRUE(link.ok()) << link.error().text();
  EXPECT_EQ(link->lexically_normal(), (root / "Windows/file.lnk").lexically_normal());
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(*link)));
  auto through = plat::fs::host_path("X:\\Evil\\secret.txt", plat::fs::Access::Entry);
  ASSERT_TRUE(through.ok()) << through.error().text();
  EXPECT_EQ(through->lexically_normal(), (root / victim_below).lexically_normal());
  EXPECT_TRUE(plat::fs::unmount('X').ok());
}

// The file systems links are planted on: NTFS holds symbolic links, FAT32 and exFAT cannot.
struct LinkVolume {
  const char *name;
  fixture::FsKind kind;
  bool holds_links;
};
constexpr LinkVolume kLinkVolumes[] = {
    {"ntfs", fixture::FsKind::Ntfs, true},
    {"fat32", fixture::FsKind::Fat32, false},
    {"exfat", fixture::FsKind::Exfat, false},
};
// FAT needs fusefat or the kernel's driver; the other kinds are always tried.
bool fat_mountable(fixture::FsKind kind) {
  return kind != fixture::FsKind::Fat32 || fixture::have_tool("fusefat") ||
         fixture::have_tool("mount.vfat");
}

// A link planted on a real volume: NTFS holds symbolic links (ntfs-3g or the kernel's ntfs3
// store them as reparse points); FAT32 and exFAT cannot hold one, and their mounts refuse to
// make it. Either way a path through the volume never lands outside it.
TEST(FsMounts, LinksPlantedOnVolumesStayInside) {
  SKIP_WITHOUT_MOUNTS();
  for (const auto &c : kLinkVolumes) {
    SCOPED_TRACE(c.name);
    if (!fat_mountable(c.kind))
      continue;
    auto m = one_volume(std::string("fs_link_") + c.name, c.kind,
                        {fixture::file_entry("Docs/a.txt", "a")});
    DUPLORA_ASSERT_FIXTURE(m);
    const fs::path victim = m->dir / "victim";
    fs::create_directories(victim);
    OnMachine on(m->dir);
    auto root = plat::fs::root_of('C', plat::fs::Access::Write);
    ASSERT_TRUE(root.ok()) << root.error().text();
    std::error_code made;
    fs::create_directory_symlink(victim, *root / "Evil", made);
    EXPECT_EQ(!made, c.holds_links) << made.message();
    if (!made) {
      // The link survives a fresh mount: it is stored on the volume.
      ASSERT_TRUE(plat::fs::unmount('C').ok());
      root = plat::fs::root_of('C', plat::fs::Access::Write);
      ASSERT_TRUE(root.ok()) << root.error().text();
      ASSERT_TRUE(fs::is_symlink(*root / "Evil"));
    }
    auto p = plat::fs::host_path("C:\\Evil\\planted.txt", plat::fs::Access::Write);
    ASSERT_TRUE(p.ok()) << p.error().text();
    const std::string inside = fs::path(*p).lexically_normal().string();
    EXPECT_EQ(inside.rfind(root->lexically_normal().string(), 0), 0u) << inside;
    std::error_code ec;
    fs::create_directories(p->parent_path(), ec);
    std::ofstream(*p) << "planted";
    EXPECT_FALSE(fs::exists(victim / "planted.txt"));
    EXPECT_TRUE(fs::is_empty(victim));
    ASSERT_TRUE(plat::fs::unmount('C').ok());
  }
}

// A link to a file planted on a real volume, as the last component of the path: a reader
// (the volume mounted read-only) opens the volume's own file the target names there, never the
// host's; a link whose target lies on the volume reads as that file; a caller that looks at
// the entry still sees the link. FAT32 and exFAT refuse to hold the links: their files read
// as they are.
TEST(FsMounts, ReadsThroughALastLinkStayOnTheVolume) {
  SKIP_WITHOUT_MOUNTS();
  for (const auto &c : kLinkVolumes) {
    SCOPED_TRACE(c.name);
    if (!fat_mountable(c.kind))
      continue;
    auto m = one_volume(std::string("fs_lastlink_") + c.name, c.kind,
                        {fixture::file_entry("Docs/a.txt", "inside"),
                         fixture::file_entry("etc/shadow", "the volume's own")});
    DUPLORA_ASSERT_FIXTURE(m);
    const fs::path victim = fs::absolute(m->dir / "victim");
    fs::create_directories(victim / "etc");
    std::ofstream(victim / "etc/shadow") << "host secret";
    OnMachine on(m->dir);
    {
      auto root = plat::fs::root_of('C', plat::fs::Access::Write);
      ASSERT_TRUE(root.ok()) << root.error().text();
      std::error_code out, in, abs;
      fs::create_symlink(victim / "etc/shadow", *root / "Docs/out.lnk", out);
      fs::create_symlink("a.txt", *root / "Docs/in.lnk", in);
      fs::create_symlink("/etc/shadow", *root / "Docs/abs.lnk", abs);
      EXPECT_EQ(!out && !in && !abs, c.holds_links) << out.message();
      // Readers mount the volume afresh, read-only: the links are read from the volume.
      ASSERT_TRUE(plat::fs::unmount('C').ok());
    }
    const std::string victim_below = (victim.relative_path() / "etc/shadow").string();
    struct Read {
      const char *path;
      std::string content; // what a reader of the answer gets; empty: nothing there
    } reads[] = {
        {"C:\\Docs\\out.lnk", ""},
        {"C:\\Docs\\in.lnk", "inside"},
        {"C:\\Docs\\abs.lnk", "the volume's own"},
        {"C:\\docs\\A.TXT", "inside"},
    };
    for (const auto &r : reads) {
      auto p = plat::fs::host_path(r.path, plat::fs::Access::Read);
      ASSERT_TRUE(p.ok()) << r.path << ": " << p.error().text();
      EXPECT_FALSE(fs::is_symlink(fs::symlink_status(*p))) << r.path;
      const auto root = plat::fs::root_of('C');
      ASSERT_TRUE(root.ok());
      const std::string inside = p->lexically_normal().string();
      EXPECT_EQ(inside.rfind(root->lexically_normal().string(), 0), 0u) << inside;
      if (!c.holds_links && std::string_view(r.path).ends_with(".lnk")) {
        EXPECT_FALSE(fs::exists(*p)) << r.path;
        continue;
      }
      // Compared without printing: what a reader got may be a file of this host.
      const std::string got = slurp(*p);
      EXPECT_TRUE(got == r.content) << r.path << " read " << got.size() << " other bytes";
    }
    // The entry itself, as a listing shows it.
    auto entry = plat::fs::host_path("C:\\Docs\\out.lnk", plat::fs::Access::Entry);
    ASSERT_TRUE(entry.ok()) << entry.error().text();
    EXPECT_EQ(fs::is_symlink(fs::symlink_status(*entry)), c.holds_links);
    if (c.holds_links) {
      auto out = plat::fs::host_path("C:\\Docs\\out.lnk", plat::fs::Access::Read);
      ASSERT_TRUE(out.ok());
      EXPECT_EQ(out->lexically_normal(),
                (*plat::fs::root_of('C') / victim_below).lexically_normal());
    }
    EXPECT_EQ(slurp(victim / "etc/shadow"), "host secret");
    ASSERT_TRUE(plat::fs::unmount('C').ok());
  }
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
  auto target =
      plat::fs::host_path("C:\\windows\\System32\\config\\Duplora.log", plat::fs::Access::Write);
  ASSERT_TRUE(target.ok());
  { std::ofstream(*target, std::ios::binary) << text; }

  // The system drive is found on the mounted volume of the system disk.
  EXPECT_EQ(*plat::letters::system_drive(), 'C');
  EXPECT_EQ(*plat::letters::windows_folder(), "C:\\Windows");
  auto space = plat::letters::disk_space('C');
  ASSERT_TRUE(space.ok()) << space.error().text();
  EXPECT_GT(space->free_bytes, 0u);
  EXPECT_LT(space->free_bytes, space->total_bytes);
  // Windows PE runs from its RAM drive: with no system disk named, the Windows on a disk of the
  // machine is one to copy, not the running one.
  std::ofstream(m->dir / "machine.json") << R"({"pe": true, "disks": [{"image": "d0.img"}],
             "volumes": [{"letter": "C", "disk": 0, "partition": 1}]})";
  plat::reset_machine();
  EXPECT_EQ(plat::letters::system_drive().error().code, plat::kFileNotFound);
  std::ofstream(m->dir / "machine.json") << R"({"pe": false, "disks": [{"image": "d0.img"}],
             "volumes": [{"letter": "C", "disk": 0, "partition": 1}]})";
  plat::reset_machine();
  EXPECT_EQ(plat::letters::system_drive().value_or(0), 'C');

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
  auto dir = plat::fs::host_path("C:\\efi\\BOOT\\Duplora", plat::fs::Access::Write);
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

// fusefat shows a FAT volume's label as an empty file of the root folder. On an ESP labelled
// "EFI" that file stood where the boot files' \EFI folder goes. The folder can be made, and the
// volume keeps its label once unmounted, in the root folder and the boot sector alike.
TEST(FsMounts, AFatVolumeTakesAFolderNamedLikeItsLabel) {
  SKIP_WITHOUT_MOUNTS();
  if (!fixture::have_tool("fusefat") && !fixture::have_tool("mount.vfat"))
    GTEST_SKIP() << "no way to mount FAT here (fusefat is not installed)";
  auto m = one_volume("fs_fat_label", fixture::FsKind::Fat32, {}, 40, "EFI");
  DUPLORA_ASSERT_FIXTURE(m);
  OnMachine on(m->dir);
  auto dir = plat::fs::host_path("C:\\EFI\\Boot", plat::fs::Access::Write);
  ASSERT_TRUE(dir.ok()) << dir.error().text();
  std::error_code ec;
  ASSERT_TRUE(fs::create_directories(*dir, ec)) << ec.message();
  std::ofstream(*dir / "bootx64.efi", std::ios::binary) << "loader";
  ASSERT_TRUE(plat::fs::unmount('C').ok());

  fs::path part = m->dir / "c.part";
  ASSERT_TRUE(fixture::extract_partition(m->dir / "d0.img", m->part, part).ok());
  auto fsck = fixture::run_tool({"fsck.fat", "-n", part.string()});
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  EXPECT_EQ(fsck.output.find("no volume label"), std::string::npos) << fsck.output;
  fixture::ToolOptions opts;
  opts.env = {{"MTOOLS_SKIP_CHECK", "1"}};
  auto label = fixture::run_tool({"mlabel", "-s", "-i", part.string(), "::"}, opts);
  EXPECT_NE(label.output.find("Volume label is EFI"), std::string::npos) << label.output;
  auto type = fixture::run_tool({"mtype", "-i", part.string(), "::/EFI/Boot/bootx64.efi"}, opts);
  EXPECT_EQ(type.output, "loader");
}

// A recovery partition has no letter; its files are reached by its volume GUID path, which
// mounts it read-only under its GUID name without giving it a letter. A lettered volume's GUID
// path leads to its letter's root; an unknown GUID is no path.
TEST(FsMounts, VolumeGuidPathReachesAVolumeWithoutALetter) {
  SKIP_WITHOUT_MOUNTS();
  if (!fixture::have_tool("fusefat") && !fixture::have_tool("mount.vfat"))
    GTEST_SKIP() << "no way to mount FAT here (fusefat is not installed)";
  const fs::path dir = fixture::fresh_dir("fs_guid_path");
  fixture::DiskImageSpec spec;
  spec.size_mib = 84;
  fixture::PartitionSpec data, recovery;
  data.size_mib = 40;
  recovery.size_mib = 40;
  recovery.type = "2700";
  recovery.unique_guid = "6a3b8f2e-1c4d-4e5f-8a9b-0c1d2e3f4a5b";
  recovery.gpt_attributes = 0x8000000000000001ull;
  spec.partitions = {data, recovery};
  auto placed = fixture::make_disk_image(dir / "d0.img", spec);
  DUPLORA_ASSERT_FIXTURE(placed);
  fixture::VolumeContent c;
  c.kind = fixture::FsKind::Fat32;
  c.entries = {fixture::file_entry("a.txt", "data")};
  DUPLORA_ASSERT_FIXTURE(fixture::make_volume(dir / "d0.img", 512, (*placed)[0], c));
  c.entries = {fixture::file_entry("Recovery/WindowsRE/Winre.wim", "recovery image")};
  DUPLORA_ASSERT_FIXTURE(fixture::make_volume(dir / "d0.img", 512, (*placed)[1], c));
  std::ofstream(dir / "machine.json") << R"({"system_disk": 0, "disks": [{"image": "d0.img"}],
             "volumes": [{"letter": "C", "disk": 0, "partition": 1}]})";
  OnMachine on(dir);
  const std::string guid = "\\\\?\\Volume{6a3b8f2e-1c4d-4e5f-8a9b-0c1d2e3f4a5b}\\";
  auto image = plat::fs::host_path(guid + "recovery\\WINDOWSRE\\winre.wim");
  ASSERT_TRUE(image.ok()) << image.error().text();
  EXPECT_EQ(slurp(*image), "recovery image");
  EXPECT_NE(image->string().find("Volume{6a3b8f2e-1c4d-4e5f-8a9b-0c1d2e3f4a5b}"),
            std::string::npos);
  // Read-only: nothing can be written there through this mount, and no letter was given.
  EXPECT_FALSE(std::ofstream(image->parent_path() / "new.txt").good());
  auto volumes = plat::letters::volumes();
  ASSERT_TRUE(volumes.ok());
  int lettered = 0;
  for (const auto &v : *volumes)
    lettered += v.letter ? 1 : 0;
  EXPECT_EQ(lettered, 1);
  // The lettered volume by its GUID path; an unknown one.
  auto c_guid = plat::letters::volume_guid_path('C');
  ASSERT_TRUE(c_guid.ok());
  auto a = plat::fs::host_path(*c_guid + "A.TXT");
  ASSERT_TRUE(a.ok()) << a.error().text();
  EXPECT_EQ(slurp(*a), "data");
  auto none = plat::fs::host_path("\\\\?\\Volume{00000000-0000-0000-0000-000000000001}\\x");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().code, plat::kPathNotFound);
}

// exFAT through exfat-fuse: the driver marks the volume dirty while mounted for writing, which
// the volume query sees; a mount for the free space leaves it clean; sizes agree with dump.exfat.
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
  EXPECT_FALSE(*plat::letters::is_dirty('C'));
  ASSERT_TRUE(plat::fs::root_of('C', plat::fs::Access::Write).ok());
  EXPECT_TRUE(*plat::letters::is_dirty('C'));
  ASSERT_TRUE(plat::fs::unmount('C').ok());
  EXPECT_FALSE(*plat::letters::is_dirty('C'));
}

// A FUSE program returns once its mount is in place; the process it leaves behind starts the
// file system afterwards, and exfat-fuse marks the volume in use while it does. A mount is
// complete only when that start-up is: here the program runs under strace, which holds each of
// its processes back for a second at its first read, so the background process takes the
// start-up request late. The volume must be marked in use as soon as root_of returns, and clean
// again once unmount returns, however late the program is.
TEST(FsMounts, ExfatWriteMountWaitsForItsProgramToStartTheVolume) {
  SKIP_WITHOUT_MOUNTS();
  const fs::path program = fixture::find_tool("mount.exfat-fuse");
  const fs::path tracer = fixture::find_tool("strace");
  if (program.empty() || tracer.empty())
    GTEST_SKIP() << "needs mount.exfat-fuse and strace";
  if (fixture::run_tool({tracer.string(), "-qq", "-o", "/dev/null", "true"}).status != 0)
    GTEST_SKIP() << "strace cannot trace programs here";
  auto m = one_volume("fs_exfat_late", fixture::FsKind::Exfat, {});
  DUPLORA_ASSERT_FIXTURE(m);
  OnMachine on(m->dir);

  // A program of the same name found first on PATH: it notes that it ran and starts the real one
  // under strace, detached so that only the program itself is waited for.
  const fs::path bin = m->dir / "late_bin";
  const fs::path ran = m->dir / "late_program_ran";
  fs::create_directories(bin);
  std::ofstream(bin / "mount.exfat-fuse")
      << "#!/bin/sh\n: > '" << ran.string() << "'\nexec '" << tracer.string()
      << "' -D -f -qq -o /dev/null -e trace=read -e inject=read:delay_enter=1000000:when=1 '"
      << program.string() << "' \"$@\"\n";
  fs::permissions(bin / "mount.exfat-fuse", fs::perms::owner_all);
  struct PathFirst {
    std::string saved;
    explicit PathFirst(const fs::path &dir) {
      const char *p = std::getenv("PATH");
      saved = p ? p : "";
      ::setenv("PATH", (dir.string() + ":" + saved).c_str(), 1);
    }
    ~PathFirst() { ::setenv("PATH", saved.c_str(), 1); }
  } path_first(bin);

  EXPECT_FALSE(*plat::letters::is_dirty('C'));
  auto root = plat::fs::root_of('C', plat::fs::Access::Write);
  ASSERT_TRUE(root.ok()) << root.error().text();
  if (!fs::exists(ran))
    GTEST_SKIP() << "the kernel mounted the volume itself; no FUSE program to wait for";
  EXPECT_TRUE(*plat::letters::is_dirty('C'));
  ASSERT_TRUE(plat::fs::unmount('C').ok());
  EXPECT_FALSE(*plat::letters::is_dirty('C'));
}

// Reading never changes a volume: reading a file, an existence check, listing the root and the
// free-space query mount it read-only, and the image keeps its SHA-256 once it is unmounted.
// A write then takes the read-only mount down and mounts the volume read-write (refused while a
// file of the read-only mount is open); what it wrote reads back through the letter and the
// volume passes its checker; reading it again mounts it read-only and changes nothing.
TEST(FsMounts, ReadsMountReadOnlyAndWritesRemountReadWrite) {
  SKIP_WITHOUT_MOUNTS();
  if (!fixture::have_tool("fusefat"))
    GTEST_SKIP() << "no way to mount FAT here (fusefat is not installed)";
  struct Case {
    char letter;
    const char *name;
    std::optional<fixture::FsKind> kind; // none: FAT16, made here
    uint64_t mib;
    std::vector<std::string> check; // the volume's checker, run on its partition file
  } cases[] = {
      {'C', "NTFS", fixture::FsKind::Ntfs, 16, {"ntfsfix", "-n"}},
      {'D', "FAT32", fixture::FsKind::Fat32, 40, {"fsck.fat", "-n"}},
      {'E', "FAT16", std::nullopt, 16, {"fsck.fat", "-n"}},
      {'F', "exFAT", fixture::FsKind::Exfat, 16, {"fsck.exfat", "-n"}},
  };
  const fs::path dir = fixture::fresh_dir("fs_read_only");
  fixture::DiskImageSpec spec;
  spec.size_mib = 96;
  for (const Case &c : cases) {
    fixture::PartitionSpec p;
    p.size_mib = c.mib;
    spec.partitions.push_back(p);
  }
  auto placed = fixture::make_disk_image(dir / "d0.img", spec);
  DUPLORA_ASSERT_FIXTURE(placed);
  const auto note = [](const Case &c) { return std::string("note of ") + c.name; };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const fixture::TreeEntry file = fixture::file_entry("Docs/Note.txt", note(cases[i]));
    if (!cases[i].kind) {
      DUPLORA_ASSERT_FIXTURE(make_fat16(dir / "d0.img", (*placed)[i], file, dir));
      continue;
    }
    fixture::VolumeContent content;
    content.kind = *cases[i].kind;
    content.entries = {file};
    if (i == 0) // only the first holds what the disk model looks for on every volume
      content.entries.push_back(fixture::file_entry("Windows/System32/config/SYSTEM", "regf"));
    DUPLORA_ASSERT_FIXTURE(fixture::make_volume(dir / "d0.img", 512, (*placed)[i], content));
  }
  std::ofstream(dir / "machine.json") << R"({"disks": [{"image": "d0.img"}], "volumes": [
      {"letter": "C", "disk": 0, "partition": 1}, {"letter": "D", "disk": 0, "partition": 2},
      {"letter": "E", "disk": 0, "partition": 3}, {"letter": "F", "disk": 0, "partition": 4}]})";
  OnMachine on(dir);
  const fs::path image = dir / "d0.img";
  using plat::fs::Access;

  std::string untouched = sha256_of(image);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string at(1, c.letter);

    auto read = plat::fs::host_path(at + ":\\DOCS\\note.TXT");
    ASSERT_TRUE(read.ok()) << read.error().text();
    EXPECT_EQ(slurp(*read), note(c));
    auto system = plat::fs::host_path(at + ":\\Windows\\System32\\Config\\System");
    ASSERT_TRUE(system.ok()) << system.error().text();
    EXPECT_EQ(fs::exists(*system), i == 0);
    auto root = plat::fs::root_of(c.letter);
    ASSERT_TRUE(root.ok()) << root.error().text();
    EXPECT_TRUE(fs::is_directory(*root / "Docs"));
    auto space = plat::letters::disk_space(c.letter);
    ASSERT_TRUE(space.ok()) << space.error().text();
    EXPECT_GT(space->free_bytes, 0u);
    EXPECT_TRUE(plat::fs::is_mounted(c.letter));
    // The read-only mount refuses writes by itself.
    EXPECT_FALSE(std::ofstream(*root / "refused.txt").is_open());
    ASSERT_TRUE(plat::fs::unmount(c.letter).ok());
    EXPECT_EQ(sha256_of(image), untouched) << "reading wrote the volume";

    // Writing: refused while a file of the read-only mount is open, then mounted read-write.
    ASSERT_TRUE(plat::fs::host_path(at + ":\\Docs\\Note.txt").ok());
    const std::string text = std::string("written to ") + c.name;
    {
      std::ifstream held(*read);
      ASSERT_TRUE(held.is_open());
      auto refused = plat::fs::host_path(at + ":\\Docs\\New\\Written.txt", Access::Write);
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error().code, plat::kSharingViolation);
    }
    auto target = plat::fs::host_path(at + ":\\Docs\\New\\Written.txt", Access::Write);
    ASSERT_TRUE(target.ok()) << target.error().text();
    ASSERT_TRUE(fs::create_directory(target->parent_path()));
    { ASSERT_TRUE((std::ofstream(*target, std::ios::binary) << text).good()); }
    // A read is served by the read-write mount as it stands.
    EXPECT_EQ(slurp(*plat::fs::host_path(at + ":\\docs\\new\\written.TXT")), text);
    EXPECT_EQ(slurp(*plat::fs::host_path(at + ":\\docs\\note.txt")), note(c));
    ASSERT_TRUE(plat::fs::unmount(c.letter).ok());
    const std::string written = sha256_of(image);
    EXPECT_NE(written, untouched);
    const fs::path part = dir / (at + ".part");
    ASSERT_TRUE(fixture::extract_partition(image, (*placed)[i], part).ok());
    auto argv = c.check;
    argv.push_back(part.string());
    auto check = fixture::run_tool(argv);
    EXPECT_EQ(check.status, 0) << check.output;
    fs::remove(part);

    // Reading after the write: a read-only mount again, and the image stays as written.
    EXPECT_EQ(slurp(*plat::fs::host_path(at + ":\\Docs\\New\\Written.txt")), text);
    ASSERT_TRUE(plat::fs::unmount(c.letter).ok());
    untouched = sha256_of(image);
    EXPECT_EQ(untouched, written) << "reading after the write wrote the volume";
  }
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
