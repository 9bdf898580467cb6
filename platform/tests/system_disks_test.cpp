// Tests of the running-system lookup: mountinfo parsing, the host's mounts followed through a
// sysfs tree built in a folder, and the test machine's own word.
#include "platform/system_disks.h"

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/disk_image.h"
#include "testing/machine_folder.h"

namespace fs = std::filesystem;
using plat::system_disks::Extent;
using plat::system_disks::HostView;
using plat::system_disks::MountInfo;
using plat::system_disks::parse_mountinfo;

namespace {

// The products below, up to 1024 * kMiB, are computed in 64 bits because this constant is
// uint64_t.
constexpr uint64_t kMiB = 1 << 20;

TEST(SystemDisks, ParsesMountinfo) {
  // Two of the six lines must be dropped without ending the parse: the one with too few fields and
  // the one whose device number is "x:1". The last line has no newline and still counts.
  const std::string text =
      "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw,errors=remount-ro\n"
      "bad line\n"
      "30 22 8:1 / /boot/efi rw - vfat /dev/sda1 rw,fmask=0077\n"
      "31 22 0:40 / /media/my\\040stick rw,nosuid master:3 shared:9 - exfat /dev/sdb1 rw\n"
      "32 22 x:1 / /bad rw - ext4 /dev/sdc1 rw\n"
      "33 22 0:41 / / rw - overlay overlay rw,lowerdir=/run/a,upperdir=/run/b,workdir=/run/c";
  const std::vector<MountInfo> m = parse_mountinfo(text);
  // An assertion that stops the test, since the indexes below need four entries. They count
  // accepted lines, so m[2] is the fifth line of the text.
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].mount_point, "/");
  EXPECT_EQ(m[0].major, 8u);
  EXPECT_EQ(m[0].minor, 2u);
  EXPECT_EQ(m[0].fs_type, "ext4");
  EXPECT_EQ(m[0].source, "/dev/sda2");
  EXPECT_EQ(m[1].mount_point, "/boot/efi");
  // Two optional fields stand before the "-" here, against one or none in the other lines, so the
  // type and source have to be located from the dash and not by a fixed column. The octal escape
  // \040 becomes a blank.
  EXPECT_EQ(m[2].mount_point, "/media/my stick") << "optional fields and an escaped blank";
  EXPECT_EQ(m[2].source, "/dev/sdb1");
  EXPECT_EQ(m[3].fs_type, "overlay");
  EXPECT_EQ(m[3].super_options, "rw,lowerdir=/run/a,upperdir=/run/b,workdir=/run/c");
}

// A sysfs tree in a folder: disks with partitions, device-mapper devices over slaves and loop
// devices over backing files, reachable by name and by device number as the kernel shows them.
class Sysfs {
public:
  // Both link folders have to exist before device() runs, as creating a symlink does not create
  // its parent folders.
  explicit Sysfs(const fs::path &root) : root_(root) {
    fs::create_directories(root_ / "class" / "block");
    fs::create_directories(root_ / "dev" / "block");
  }
  const fs::path &root() const { return root_; }

  // Sizes are written in 512-byte sectors, as sysfs gives them: 512 MiB becomes 1048576.
  void disk(const std::string &name, const std::string &number, uint64_t bytes) {
    const fs::path dir = device(name, root_ / "devices" / "pci0000:00" / "block" / name, number);
    write(dir / "size", bytes / 512);
  }
  // The partition's folder is made inside the real folder of its disk, so resolving its link and
  // going one level up gives the disk. Add the disk first: for loop1 the canonical path lies under
  // devices/virtual, while the fallback assumes a pci device. Start and size are in sectors, so an
  // offset of 1 MiB is written as 2048.
  void partition(const std::string &disk, const std::string &name, const std::string &number,
                 uint64_t offset, uint64_t bytes) {
    const fs::path parent = fs::exists(root_ / "class" / "block" / disk)
                                ? fs::canonical(root_ / "class" / "block" / disk)
                                : root_ / "devices" / "pci0000:00" / "block" / disk;
    const fs::path dir = device(name, parent / name, number);
    write(dir / "partition", 1);
    write(dir / "start", offset / 512);
    write(dir / "size", bytes / 512);
  }
  // Slaves must have been added before the mapper, because fs::canonical throws on a path that
  // does not exist. Each link points at the slave's real folder, not at its class/block link.
  void mapper(const std::string &name, const std::string &number,
              const std::vector<std::string> &slaves) {
    const fs::path dir = device(name, root_ / "devices" / "virtual" / "block" / name, number);
    fs::create_directories(dir / "slaves");
    for (const auto &s : slaves)
      fs::create_directory_symlink(fs::canonical(root_ / "class" / "block" / s),
                                   dir / "slaves" / s);
  }
  // Writes the backing path as plain text; the file need not exist. Neither offset nor size is
  // written here, which loop_at() adds.
  void loop(const std::string &name, const std::string &number, const std::string &backing) {
    const fs::path dir = device(name, root_ / "devices" / "virtual" / "block" / name, number);
    fs::create_directories(dir / "loop");
    std::ofstream(dir / "loop" / "backing_file") << backing << "\n";
  }
  // A loop device over bytes [offset, offset + bytes) of its backing file.
  void loop_at(const std::string &name, const std::string &number, const std::string &backing,
               uint64_t offset, uint64_t bytes) {
    // loop() goes first: it makes the class/block link that the next lines write through.
    loop(name, number, backing);
    const fs::path dir = root_ / "class" / "block" / name;
    // The units differ: the offset is in bytes, the size in 512-byte sectors. For 30 MiB at 2 MiB
    // the files hold 2097152 and 61440.
    write(dir / "loop" / "offset", offset);
    write(dir / "size", bytes / 512);
  }

private:
  // Gives one folder two links, by name and by "major:minor", so a lookup may start from either. A
  // name or number used twice in one tree throws, as the link is already there.
  fs::path device(const std::string &name, const fs::path &dir, const std::string &number) {
    fs::create_directories(dir);
    fs::create_directory_symlink(dir, root_ / "class" / "block" / name);
    fs::create_directory_symlink(dir, root_ / "dev" / "block" / number);
    return dir;
  }
  // The temporary stream closes at the end of the statement, so the value is on file before a
  // lookup reads it.
  static void write(const fs::path &file, uint64_t value) { std::ofstream(file) << value << "\n"; }

  // Needs to be an absolute path: link targets are built from it, and a relative target would be
  // resolved from the link's own folder.
  fs::path root_;
};

// Builds one mountinfo line without optional fields: mount(2, "8:1", "/boot/efi", "vfat",
// "/dev/sda1") gives "2 1 8:1 / /boot/efi rw - vfat /dev/sda1 rw". The text is not escaped here,
// so a caller writes a blank in a mount point as \040.
std::string mount(int id, const std::string &number, const std::string &point,
                  const std::string &type, const std::string &source,
                  const std::string &super = "rw") {
  return std::to_string(id) + " 1 " + number + " / " + point + " rw - " + type + " " + source +
         " " + super + "\n";
}

// The host's mounts followed down to disks: plain partitions, LVM, a live system's overlay over
// a loop device over a file on a stick, btrfs's anonymous device numbers, the program's own
// volume, and mounts with no disk under them.
TEST(SystemDisks, FollowsMountsDownToDisks) {
  const fs::path dir = fixture::fresh_dir("system_disks_host");
  Sysfs sys(dir / "sys");
  sys.disk("sda", "8:0", 512 * kMiB);
  sys.partition("sda", "sda1", "8:1", 1 * kMiB, 100 * kMiB);
  sys.partition("sda", "sda2", "8:2", 101 * kMiB, 400 * kMiB);
  sys.disk("sdb", "8:16", 256 * kMiB);
  sys.partition("sdb", "sdb1", "8:17", 1 * kMiB, 255 * kMiB);
  sys.disk("nvme0n1", "259:0", 1024 * kMiB);
  sys.partition("nvme0n1", "nvme0n1p3", "259:3", 600 * kMiB, 424 * kMiB);
  // The mount below calls its source /dev/mapper/vg-root, a name absent from this tree, so the
  // number 254:0 has to lead to dm-0 and through its slave to the partition.
  sys.mapper("dm-0", "254:0", {"nvme0n1p3"});
  // This path is looked up among the mounts of the case, not on the real disk: it lies under
  // /run/live/medium, where the later vfat mount of sdb1 covers the tmpfs.
  sys.loop("loop0", "7:0", "/run/live/medium/live/filesystem.squashfs");
  // Present in sysfs but left out of the names below, so a mount on it yields no extent.
  sys.disk("zram0", "252:0", 64 * kMiB);

  // A disk's number is its position in this list, not the order of creation above: nvme0n1 is 0,
  // sda 1 and sdb 2.
  const std::vector<std::string> names = {"nvme0n1", "sda", "sdb"};
  // An extent is disk, byte offset from the start of that disk, and length in bytes.
  const Extent sda1{1, 1 * kMiB, 100 * kMiB}, sda2{1, 101 * kMiB, 400 * kMiB},
      sdb1{2, 1 * kMiB, 255 * kMiB}, nvme3{0, 600 * kMiB, 424 * kMiB};
  // The order of the extents counts: sda2 of the root comes before sda1 of the ESP. In the btrfs
  // case 0:33 has no entry in the tree, so the source /dev/sda2 must serve, and the program's path
  // has to match its mount despite the escaped blank there and the " (deleted)" ending.
  struct Case {
    const char *what;
    std::string mountinfo;
    std::string program;
    std::vector<Extent> extents;
  } cases[] = {
      {"root and ESP on partitions, the stick unused",
       mount(1, "8:2", "/", "ext4", "/dev/sda2") +
           mount(2, "8:1", "/boot/efi", "vfat", "/dev/sda1") +
           mount(3, "8:17", "/media/stick", "vfat", "/dev/sdb1"),
       "/usr/lib/duplora/SliceRemover",
       {sda2, sda1}},
      {"LVM root over an NVMe partition; /efi mounted there too",
       mount(1, "254:0", "/", "ext4", "/dev/mapper/vg-root") +
           mount(2, "8:1", "/efi", "vfat", "/dev/sda1"),
       "/usr/bin/SliceRemover",
       {nvme3, sda1}},
      {"live system: overlay over a squashfs loop over the stick",
       mount(1, "0:30", "/run/live/medium", "tmpfs", "tmpfs") +
           mount(2, "8:17", "/run/live/medium", "vfat", "/dev/sdb1") +
           mount(3, "7:0", "/run/live/rootfs/filesystem.squashfs", "squashfs", "/dev/loop0") +
           mount(4, "0:31", "/run/live/overlay", "tmpfs", "tmpfs") +
           mount(5, "0:32", "/", "overlay", "overlay",
                 "rw,lowerdir=/run/live/rootfs/filesystem.squashfs/,upperdir=/run/live/overlay/"
                 "rw,workdir=/run/live/overlay/work"),
       "/usr/bin/SliceRemover",
       {sdb1}},
      {"btrfs root named by its source; the program on the stick",
       mount(1, "0:33", "/", "btrfs", "/dev/sda2") +
           mount(2, "8:17", "/media/my\\040tools", "exfat", "/dev/sdb1"),
       "/media/my tools/bin/SliceRemover (deleted)",
       {sda2, sdb1}},
      {"nothing but memory",
       mount(1, "0:20", "/", "tmpfs", "tmpfs") + mount(2, "252:0", "/boot", "ext2", "/dev/zram0"),
       "/SliceRemover",
       {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    HostView view;
    view.mountinfo = c.mountinfo;
    view.sysfs = sys.root();
    view.program = c.program;
    view.disk_names = names;
    const auto rs = plat::system_disks::find_running_system(view);
    EXPECT_EQ(rs.extents, c.extents);
    // The expected disks are derived from the extents, sorted and without repeats: {sda2, sda1}
    // gives 1, 1 and so {1}; the LVM case gives {0, 1}.
    std::vector<int> disks;
    for (const Extent &e : c.extents)
      disks.push_back(e.disk);
    std::sort(disks.begin(), disks.end());
    disks.erase(std::unique(disks.begin(), disks.end()), disks.end());
    EXPECT_EQ(rs.disks, disks);
    for (const Extent &e : c.extents) {
      EXPECT_TRUE(rs.holds_disk(e.disk));
      // The range starts in the extent's last sector and runs past its end, so one shared sector
      // must be enough for an overlap.
      EXPECT_TRUE(rs.overlaps(e.disk, e.offset + e.length - 512, 4096));
      // For sda1 and sdb1 this range ends at 1 MiB, exactly where the partition starts: touching
      // is not overlapping.
      EXPECT_FALSE(rs.overlaps(e.disk, 0, kMiB)) << "the space before the first partition";
    }
  }
}

// Every mount followed down to the disks it stands on, a test machine's images included: a
// loop device at an offset of an image, a partition of a partition-scanned loop device, a loop
// device over the disk's own device file, a disk's partition; mounts on nothing of the machine
// and a loop over a deleted image are none.
TEST(SystemDisks, FindsTheMountsOnTheMachinesDisks) {
  const fs::path dir = fixture::fresh_dir("system_disks_mounted");
  // One byte per image will do, as the expected lengths come from the sysfs tree and not from the
  // file sizes.
  for (const char *image : {"d0.img", "d1.img", "other.img"})
    std::ofstream(dir / image).put('\0');
  // loop1 is backed by this link while the machine lists d1.img itself, so the two paths match
  // once the link is resolved.
  fs::create_symlink("d1.img", dir / "d1-link.img");
  Sysfs sys(dir / "sys");
  sys.disk("sda", "8:0", 512 * kMiB);
  sys.partition("sda", "sda1", "8:1", 1 * kMiB, 100 * kMiB);
  sys.loop_at("loop0", "7:0", (dir / "d0.img").string(), 2 * kMiB, 30 * kMiB);
  sys.loop_at("loop1", "7:1", (dir / "d1-link.img").string(), 0, 64 * kMiB);
  sys.partition("loop1", "loop1p2", "259:7", 8 * kMiB, 16 * kMiB);
  // No disk of the machine has this image as its file, so the mount on loop2 is left out.
  sys.loop_at("loop2", "7:2", (dir / "other.img").string(), 0, 64 * kMiB);
  // d0.img still exists and is disk 0, so cutting off the " (deleted)" ending and matching the
  // rest would report a mount that does not belong to it.
  sys.loop_at("loop3", "7:3", (dir / "d0.img").string() + " (deleted)", 0, 64 * kMiB);
  // A loop device that is itself a disk of the machine (a host that admits it): its partition
  // stands on it, not on the file system that holds its image.
  sys.loop_at("loop4", "7:4", (dir / "other.img").string(), 0, 64 * kMiB);
  sys.partition("loop4", "loop4p1", "259:8", 1 * kMiB, 32 * kMiB);

  HostView view;
  view.sysfs = sys.root();
  // This list and the next run in parallel, indexed by disk number: 0 is d0.img, 1 is d1.img, 2 is
  // sda and 3 is loop4. The last two are found by name, as their paths lead to no file.
  view.disk_names = {"", "", "sda", "loop4"};
  view.disk_files = {dir / "d0.img", dir / "d1.img", "/nonexistent/sda", "/nonexistent/loop4"};
  // 254:9 is not in the tree, so the root mount drops out. 0:45 is not there either, but its
  // source /dev/loop0 is, which gives /media/fuse the same extent as /media/a.
  view.mountinfo = mount(1, "254:9", "/", "ext4", "/dev/vda") +
                   mount(2, "7:0", "/media/a", "ext4", "/dev/loop0") +
                   mount(3, "259:7", "/media/b\\040c", "fuseblk", "/dev/loop1p2") +
                   mount(4, "7:2", "/media/other", "ext4", "/dev/loop2") +
                   mount(5, "7:3", "/media/gone", "ext4", "/dev/loop3") +
                   mount(6, "8:1", "/boot/efi", "vfat", "/dev/sda1") +
                   mount(7, "0:45", "/media/fuse", "fuse.exfat", "/dev/loop0") +
                   mount(8, "259:8", "/media/listed", "ext4", "/dev/loop4p1");
  const auto found = plat::system_disks::find_mounted_volumes(view);
  struct Want {
    std::string point;
    Extent extent;
  };
  // The results keep the order of the mountinfo lines, less the root, /media/other and
  // /media/gone. The second one adds the partition's start to its loop device's offset: 0 + 8 MiB
  // on disk 1.
  const std::vector<Want> want = {
      {"/media/a", {0, 2 * kMiB, 30 * kMiB}},      {"/media/b c", {1, 8 * kMiB, 16 * kMiB}},
      {"/boot/efi", {2, 1 * kMiB, 100 * kMiB}},    {"/media/fuse", {0, 2 * kMiB, 30 * kMiB}},
      {"/media/listed", {3, 1 * kMiB, 32 * kMiB}},
  };
  ASSERT_EQ(found.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(found[i].mount_point, want[i].point);
    EXPECT_EQ(found[i].extent, want[i].extent) << want[i].point;
  }
}

// A test machine says it itself: its system disk, none under Windows PE, none when unnamed.
TEST(SystemDisks, TestMachineNamesTheSystemDisk) {
  const fs::path dir = fixture::fresh_dir("system_disks_machine");
  for (const char *image : {"d0.img", "d1.img"})
    std::ofstream(dir / image).put('\0');
  fs::resize_file(dir / "d0.img", kMiB);
  fs::resize_file(dir / "d1.img", kMiB);
  // The second case still names disk 1, yet expects none: "pe" outweighs "system_disk".
  struct Case {
    const char *json;
    std::vector<int> disks;
  } cases[] = {
      {R"({"system_disk": 1, "disks": [{"image": "d0.img"}, {"image": "d1.img"}]})", {1}},
      {R"({"system_disk": 1, "pe": true, "disks": [{"image": "d0.img"}, {"image": "d1.img"}]})",
       {}},
      {R"({"disks": [{"image": "d0.img"}, {"image": "d1.img"}]})", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.json);
    // Each case overwrites the same file, and does so before the OnMachine object for it is built.
    std::ofstream(dir / "machine.json") << c.json;
    fixture::OnMachine on(dir);
    auto rs = plat::system_disks::running_system();
    ASSERT_TRUE(rs.ok()) << rs.error().text();
    EXPECT_EQ(rs->disks, c.disks);
    // The machine's description names a whole disk, so no extents come with it, even where a
    // system disk is given.
    EXPECT_TRUE(rs->extents.empty());
  }
  // Number 7 points past an empty disk list. This has to be an error, since an empty answer would
  // look the same as a machine that names no system disk.
  std::ofstream(dir / "machine.json") << R"({"system_disk": 7, "disks": []})";
  fixture::OnMachine on(dir);
  EXPECT_FALSE(plat::system_disks::running_system().ok()) << "a broken machine answers no disks";
}

} // namespace
