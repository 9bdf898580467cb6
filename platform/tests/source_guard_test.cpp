// Tests of the guard over a copy's source and of the one answer to "may this disk be written":
// every layer refuses writes to the guarded disk (also when reached under another number),
// says who asked, and leaves the image unchanged; writers are refused the running system's
// disk, a disk with a volume the host mounted, and the guarded source.
#include "platform/source_guard.h"

#include <fstream>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/storage.h"
#include "platform/system_disks.h"
#include "platform/volume.h"
#include "testing/disk_image.h"
#include "testing/file_digest.h"
#include "testing/host_mount.h"
#include "testing/machine_folder.h"
#include "testing/volumes.h"

namespace fs = std::filesystem;
using plat::storage::Disk;
using plat::system_disks::WriteRefusal;

namespace {

constexpr uint64_t kMiB = 1 << 20;

std::mutex g_linesMutex;
std::vector<std::string> g_lines;
// Receives the guard's log lines through set_guard_log. The lock keeps a line from being added
// while the test goes through g_lines.
void Capture(const std::string &line) {
  std::lock_guard<std::mutex> lock(g_linesMutex);
  g_lines.push_back(line);
}

// Disk 0 the source (GPT, one FAT32 volume S:), disk 1 a target, disk 2 the source's image
// again under a link, disk 3 the running system's.
struct GuardMachine {
  fs::path dir;
  // The placements returned by make_disk_image; the tests open, attach and mount partitions by
  // these offsets and lengths.
  std::vector<fixture::PlacedPartition> source, target;

  // Builds the images first, then the volume in partition 1 of d0.img, then the link, and last the
  // machine description that refers to them all.
  explicit GuardMachine(const std::string &name) : dir(fixture::fresh_dir(name)) {
    fixture::DiskImageSpec spec;
    spec.size_mib = 64;
    spec.partitions.resize(1);
    spec.partitions[0].size_mib = 40;
    spec.partitions[0].type = "0700";
    source = fixture::make_disk_image(dir / "d0.img", spec).value();
    target = fixture::make_disk_image(dir / "d1.img", spec).value();
    (void)fixture::make_disk_image(dir / "d3.img", spec).value();
    fixture::VolumeContent content;
    content.kind = fixture::FsKind::Fat32;
    content.label = "SRC";
    content.entries = {fixture::file_entry("a.txt", "source data")};
    EXPECT_TRUE(fixture::make_volume(dir / "d0.img", 512, source[0], content).ok());
    // A link and not a copy, so disks 0 and 2 are the same bytes under two numbers. The relative
    // target resolves inside the machine folder.
    fs::create_symlink("d0.img", dir / "alias.img");
    plat::Machine m;
    m.system_disk = 3;
    // The position in this list is the disk number: d0.img is 0, d1.img 1, alias.img 2 and d3.img
    // 3, which system_disk above refers to.
    for (const char *image : {"d0.img", "d1.img", "alias.img", "d3.img"})
      m.disks.push_back(fixture::machine_disk(dir / image, "Disk", image, plat::BusType::Sata));
    m.volumes.push_back(plat::VolumeSpec{'S', 0, 1, {}});
    EXPECT_TRUE(fixture::write_machine_folder(dir, m).ok());
  }
  // Hashes the whole image file, so one changed byte anywhere on the disk shows.
  std::string sha(const char *image) const { return fixture::sha256_file(dir / image); }
};

TEST(SourceGuard, EveryLayerRefusesWritesToTheGuardedSource) {
  GuardMachine m("source_guard_layers");
  fixture::OnMachine on(m.dir);
  const std::string before = m.sha("d0.img");
  // The counter belongs to the process and may already hold refusals, so the test compares the
  // difference at the end.
  const uint64_t refusedBefore = plat::storage::refused_guarded_writes();
  {
    auto disk = Disk::open(0, {.write = true});
    ASSERT_TRUE(disk.ok());
    EXPECT_FALSE(disk->guarded()) << "no guard before the copy's disks are chosen";
  }
  ASSERT_TRUE(plat::storage::guard_source(0).ok());
  EXPECT_EQ(plat::storage::guarded_sources(), (std::vector<int>{0, 2}))
      << "the same image under another number is the same disk";
  plat::storage::set_guard_log(&Capture);
  g_lines.clear();

  // A non-zero pattern, so that a write that slipped through to sector 0 would change the image
  // hash.
  std::vector<uint8_t> sector(512, 0xA5);
  for (int number : {0, 2}) {
    SCOPED_TRACE(number);
    auto disk = Disk::open(number, {.write = true, .write_through = true});
    // Opening the guarded disk for writing succeeds; the refusal comes with each write, and reads
    // through the same handle go on working.
    ASSERT_TRUE(disk.ok()) << disk.error().text();
    EXPECT_TRUE(disk->guarded());
    std::vector<uint8_t> read(512);
    EXPECT_TRUE(disk->read(0, read).ok()) << "the source still reads";
    auto st = disk->write(0, sector);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code, plat::kWriteProtect);
    EXPECT_FALSE(disk->write_direct(512, sector).ok());
    EXPECT_TRUE(disk->flush().ok()) << "nothing was written, so nothing to flush";
  }
  {
    // The same sectors reached through the volume layer, by partition offset, must be refused as
    // well.
    auto volume = plat::storage::Volume::open_partition(0, m.source[0].offset, {.write = true});
    ASSERT_TRUE(volume.ok()) << volume.error().text();
    auto st = volume->write(0, sector);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code, plat::kWriteProtect);
  }
  // Two disk numbers with write and write_direct each make 4, and the volume write makes 5. The
  // flushes do not count, and the log holds one line per refusal.
  EXPECT_EQ(plat::storage::refused_guarded_writes() - refusedBefore, 5u);
  {
    std::lock_guard<std::mutex> lock(g_linesMutex);
    ASSERT_EQ(g_lines.size(), 5u);
    for (const std::string &line : g_lines)
      EXPECT_NE(line.find("source_guard_test.cpp"), std::string::npos)
          << "the log names the caller: " << line;
  }

  // The target is no source: it is written as before.
  {
    auto target = Disk::open(1, {.write = true});
    ASSERT_TRUE(target.ok());
    EXPECT_FALSE(target->guarded());
    EXPECT_TRUE(target->write(0, sector).ok());
  }
  // The running system below the suite is no program of the suite.
  {
    // Two ways past the guard: the system_device option for one handle, and a RunningSystemWrites
    // object for the disks opened while it lives. Nothing is written through these handles, so the
    // hash check below still holds.
    auto below = Disk::open(0, {.write = true, .system_device = true});
    ASSERT_TRUE(below.ok());
    EXPECT_FALSE(below->guarded());
    plat::storage::RunningSystemWrites system;
    auto writer = Disk::open(0, {.write = true});
    ASSERT_TRUE(writer.ok());
    EXPECT_FALSE(writer->guarded());
  }
  // Programs the process starts keep the guard.
  const char *inherited = std::getenv("DUPLORA_GUARDED_DISKS");
  ASSERT_NE(inherited, nullptr);
  EXPECT_FALSE(std::string(inherited).empty());

  std::string why;
  // Mounting depends on what the host allows; where it is not available these checks are left out
  // with a message and the rest of the test still counts.
  if (plat::fs::mounting_available(&why)) {
    auto written = plat::fs::host_path("S:\\new.txt", plat::fs::Access::Write);
    ASSERT_FALSE(written.ok()) << "a write through a path on the source's volume";
    EXPECT_EQ(written.error().code, plat::kWriteProtect);
    auto read = plat::fs::host_path("S:\\a.txt");
    ASSERT_TRUE(read.ok()) << read.error().text();
    std::ifstream in(*read);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "source data");
    // Goes round host_path and creates a file right beside a.txt, which shows that the mount
    // itself is read-only and not just the path lookup.
    EXPECT_FALSE(std::ofstream(read->parent_path() / "new.txt").good())
        << "the source's volume is mounted read-only";
    plat::fs::unmount_all();
    auto range = plat::fs::RangeDevice::attach(0, m.source[0].offset, m.source[0].length);
    ASSERT_TRUE(range.ok()) << range.error().text();
    // The kernel shows 1 in this file for a read-only block device. The flag starts at 0, so a
    // file that cannot be read fails the check.
    std::ifstream ro("/sys/block/" + fs::path(range->path()).filename().string() + "/ro");
    int flag = 0;
    ro >> flag;
    EXPECT_EQ(flag, 1) << "a range device over the source is read-only";
  } else {
    std::cerr << "mount checks left out: " << why << "\n";
  }
  plat::storage::set_guard_log(nullptr);
  EXPECT_EQ(m.sha("d0.img"), before) << "the guarded source changed";

  // Guards last for the process, so they are released explicitly; a disk opened afterwards is
  // writable again.
  plat::storage::release_source_guards();
  auto after = Disk::open(0, {.write = true});
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(after->guarded());
}

// The one answer every writer asks, with the reasons as they stand; asking writes nothing.
TEST(SourceGuard, MayWriteDiskRefusesSourceSystemAndMountedDisks) {
  GuardMachine m("source_guard_may_write");
  fixture::OnMachine on(m.dir);
  // Held by pointer so that the test can end the mount halfway and ask again. It stays null where
  // the host cannot mount, and the expected answer for disk 1 then becomes None.
  std::unique_ptr<fixture::HostMount> mount;
  auto made = fixture::HostMount::make(m.dir / "d1.img", m.target[0].offset, m.target[0].length,
                                       fixture::fresh_dir("source_guard_host_mount") / "media");
  if (made.ok())
    mount = std::move(*made);
  else
    std::cerr << "host mount left out: " << made.error().text() << "\n";
  // Taken after the mount, so whatever mounting did to d1.img is already part of the hash.
  const std::string shas[] = {m.sha("d0.img"), m.sha("d1.img"), m.sha("d3.img")};

  EXPECT_TRUE(plat::system_disks::may_write_disk(0).allowed()) << "no copy has started";
  ASSERT_TRUE(plat::storage::guard_source(0).ok());
  // Disk 2 is the link to the guarded image, 4 is one past the last disk and -1 is no disk number;
  // a number without a disk is refused, not allowed.
  struct Case {
    int disk;
    WriteRefusal refusal;
  } cases[] = {
      {0, WriteRefusal::GuardedSource},
      {2, WriteRefusal::GuardedSource},
      {3, WriteRefusal::RunningSystem},
      {1, mount ? WriteRefusal::MountedVolume : WriteRefusal::None},
      {4, WriteRefusal::Unknown},
      {-1, WriteRefusal::Unknown},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.disk);
    const auto check = plat::system_disks::may_write_disk(c.disk);
    EXPECT_EQ(check.refusal, c.refusal) << check.why;
    EXPECT_EQ(check.allowed(), c.refusal == WriteRefusal::None);
    // A reason is given exactly when the answer is a refusal.
    EXPECT_EQ(check.why.empty(), check.allowed());
  }
  if (mount) {
    const auto check = plat::system_disks::may_write_disk(1);
    EXPECT_EQ(check.mount_point, mount->point().string());
    EXPECT_NE(check.why.find(mount->point().string()), std::string::npos) << check.why;
    auto mounted = plat::system_disks::mounted_volumes();
    ASSERT_TRUE(mounted.ok());
    ASSERT_EQ(mounted->size(), 1u);
    // The extent is expressed in the machine's terms, disk 1 with the partition's offset and
    // length, not as a device of the host.
    EXPECT_EQ(mounted->front().extent,
              (plat::system_disks::Extent{1, m.target[0].offset, m.target[0].length}));
    // Ends the mount; the next answer must reflect the mounts as they are now, not as they were at
    // the earlier question.
    mount.reset();
    EXPECT_TRUE(plat::system_disks::may_write_disk(1).allowed()) << "once the mount is gone";
  }
  EXPECT_EQ(m.sha("d0.img"), shas[0]);
  EXPECT_EQ(m.sha("d1.img"), shas[1]);
  EXPECT_EQ(m.sha("d3.img"), shas[2]);
}

} // namespace
