// Tests of volumes: transfers bounded by the partition, Windows' lock rules across handles
// and processes, and boot-sector judgements against independent formatters.
#include "platform/volume.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/letters.h"
#include "platform/machine.h"
#include "testing/disk_image.h"
#include "testing/gtest_helpers.h"
#include "testing/machine_folder.h"
#include "testing/volumes.h"

namespace fs = std::filesystem;
using plat::storage::FileSystem;
using plat::storage::OpenOptions;
using plat::storage::Volume;

using fixture::OnMachine;

namespace {

std::vector<uint8_t> file_bytes(const fs::path &p, uint64_t at, size_t n) {
  std::ifstream in(p, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(at));
  std::vector<uint8_t> out(n);
  in.read(reinterpret_cast<char *>(out.data()), static_cast<std::streamsize>(n));
  return out;
}

// A machine with one GPT disk of two empty 4 MiB partitions.
struct TwoPartitions {
  fs::path dir;
  std::vector<fixture::PlacedPartition> placed;
};
plat::Result<TwoPartitions> two_partitions(const std::string &name, uint32_t sector_size) {
  TwoPartitions t;
  t.dir = fixture::fresh_dir(name);
  fixture::DiskImageSpec spec;
  spec.size_mib = 12;
  spec.sector_size = sector_size;
  fixture::PartitionSpec part;
  part.size_mib = 4;
  spec.partitions = {part, part};
  auto placed = fixture::make_disk_image(t.dir / "d0.img", spec);
  if (!placed)
    return placed.error();
  t.placed = *placed;
  std::ofstream(t.dir / "machine.json")
      << R"({"disks": [{"image": "d0.img", "sector_size": )" << sector_size << "}]}";
  return t;
}

} // namespace

class VolumeTransfers : public ::testing::TestWithParam<uint32_t> {};

// Transfers land inside the partition, whole sectors only, never past its end.
TEST_P(VolumeTransfers, StayInsideThePartition) {
  const uint32_t ss = GetParam();
  auto m = two_partitions("volume_transfers_" + std::to_string(ss), ss);
  DUPLORA_ASSERT_FIXTURE(m);
  OnMachine on(m->dir);
  const auto &p0 = m->placed[0];
  const auto &p1 = m->placed[1];
  // Lettered by hand (no file system, so no automount) and opened by its device path.
  ASSERT_EQ(*plat::letters::assign_letter(0, p0.offset, 'K'), 'K');
  auto v = Volume::open_path("\\\\.\\k:", OpenOptions{.write = true});
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ(v->letter(), 'K');
  EXPECT_EQ(v->size(), p0.length);
  EXPECT_EQ(v->sector_size(), ss);
  EXPECT_EQ(v->extents(), (std::vector<plat::storage::Extent>{{0, p0.offset, p0.length}}));

  std::vector<uint8_t> first(ss, 0xA1), last(ss, 0xB2);
  ASSERT_TRUE(v->write(0, first).ok());
  ASSERT_TRUE(v->write(p0.length - ss, last).ok());
  ASSERT_TRUE(v->flush().ok());
  EXPECT_EQ(file_bytes(m->dir / "d0.img", p0.offset, ss), first);
  EXPECT_EQ(file_bytes(m->dir / "d0.img", p0.offset + p0.length - ss, ss), last);
  std::vector<uint8_t> back(ss);
  ASSERT_TRUE(v->read(p0.length - ss, back).ok());
  EXPECT_EQ(back, last);

  struct Case {
    const char *what;
    uint64_t offset;
    size_t length;
    uint32_t error;
  } refused[] = {
      {"past the end", p0.length, ss, plat::kSectorNotFound},
      {"across the end", p0.length - ss, 2u * ss, plat::kSectorNotFound},
      {"offset beyond a 64-bit wrap", UINT64_MAX - 1, ss, plat::kSectorNotFound},
      {"not sector-aligned", 1, ss, plat::kInvalidParameter},
      {"part of a sector", 0, ss / 2, plat::kInvalidParameter},
  };
  for (const auto &c : refused) {
    std::vector<uint8_t> buf(c.length, 0xEE);
    auto st = v->write(c.offset, buf);
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_EQ(st.error().code, c.error) << c.what;
    EXPECT_EQ(v->read(c.offset, buf).error().code, c.error) << c.what;
  }
  // The neighbouring partition kept its zeros.
  EXPECT_EQ(file_bytes(m->dir / "d0.img", p1.offset, ss), std::vector<uint8_t>(ss, 0));

  auto ro = Volume::open_partition(0, p1.offset);
  ASSERT_TRUE(ro.ok());
  EXPECT_EQ(ro->letter(), 0);
  EXPECT_EQ(ro->write(0, first).error().code, plat::kAccessDenied);
  EXPECT_EQ(Volume::open_partition(0, p1.offset + ss).error().code, plat::kFileNotFound);
  EXPECT_EQ(Volume::open('Z').error().code, plat::kFileNotFound);
  EXPECT_EQ(Volume::open_path("C:").error().code, plat::kFileNotFound);
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, VolumeTransfers, ::testing::Values(512u, 4096u));

// A lock needs every other handle closed, keeps new handles out while held, and is given up
// by unlock or by closing the handle.
TEST(VolumeLock, FollowsWindowsHandleRules) {
  auto m = two_partitions("volume_lock", 512);
  DUPLORA_ASSERT_FIXTURE(m);
  OnMachine on(m->dir);
  const uint64_t at = m->placed[0].offset;
  auto open = [&](uint64_t offset) {
    auto r = Volume::open_partition(0, offset, OpenOptions{.write = true});
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? std::optional<Volume>(std::move(*r)) : std::nullopt;
  };
  std::optional<Volume> a = open(at), b = open(at), other = open(m->placed[1].offset);
  ASSERT_TRUE(a && b && other);
  EXPECT_EQ(a->lock().error().code, plat::kAccessDenied);
  EXPECT_FALSE(a->locked());
  // Another volume is not affected by the handles on this one.
  ASSERT_TRUE(other->lock().ok());
  b.reset(); // closing a handle ends its hold
  ASSERT_TRUE(a->lock().ok());
  EXPECT_TRUE(a->locked());
  EXPECT_EQ(Volume::open_partition(0, at).error().code, plat::kAccessDenied);
  EXPECT_TRUE(other->unlock().ok());
  EXPECT_EQ(other->unlock().error().code, plat::storage::kNotLocked);
  ASSERT_TRUE(a->unlock().ok());
  std::optional<Volume> c = open(at);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->lock().error().code, plat::kAccessDenied); // a is still open
  a.reset();
  EXPECT_TRUE(c->lock().ok());
}

// Another process's handle keeps a lock away; when that process dies, so does its hold.
TEST(VolumeLock, OtherProcessesHandlesCountAndDieWithThem) {
  auto m = two_partitions("volume_lock_process", 512);
  DUPLORA_ASSERT_FIXTURE(m);
  OnMachine on(m->dir);
  const uint64_t at = m->placed[0].offset;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto v = Volume::open_partition(0, at);
    char ok = v.ok() && v->lock().ok() ? 'L' : 'F';
    (void)!::write(ready[1], &ok, 1);
    ::pause(); // holds the lock until killed
    ::_exit(0);
  }
  ::close(ready[1]);
  char state = 0;
  ASSERT_EQ(::read(ready[0], &state, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(state, 'L');
  EXPECT_EQ(Volume::open_partition(0, at).error().code, plat::kAccessDenied);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  auto v = Volume::open_partition(0, at);
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_TRUE(v->lock().ok());
}

// Boot sectors made by the real formatters are judged as Windows judges them, with the serial
// each tool reports.
TEST(VolumeProbe, RealFormattersAndTheDecisionOrder) {
  fs::path dir = fixture::fresh_dir("volume_probe");
  struct Made {
    std::vector<std::string> argv;
    FileSystem fs;
    const char *name;
  } made[] = {
      {{"mkfs.fat", "-F", "12", "-i", "0A0B0C0D"}, FileSystem::Fat12, "FAT"},
      {{"mkfs.fat", "-F", "16", "-i", "0A0B0C0D"}, FileSystem::Fat16, "FAT"},
      {{"mkfs.fat", "-F", "32", "-i", "0A0B0C0D"}, FileSystem::Fat32, "FAT32"},
      {{"mkntfs", "-F", "-f", "-q"}, FileSystem::Ntfs, "NTFS"},
      {{"mkfs.exfat"}, FileSystem::ExFat, "exFAT"},
  };
  for (const auto &m : made) {
    SCOPED_TRACE(m.argv[0] + " " + m.name);
    if (!fixture::have_tool(m.argv[0]))
      GTEST_SKIP() << m.argv[0] << " is not installed";
    fs::path file = dir / "vol.img";
    fs::remove(file);
    std::ofstream(file).close();
    fs::resize_file(file, (m.fs == FileSystem::Fat32 ? 40 : 16) << 20);
    auto argv = m.argv;
    argv.push_back(file.string());
    auto made_run = fixture::run_tool(argv);
    ASSERT_EQ(made_run.status, 0) << made_run.output;
    auto sector = file_bytes(file, 0, 512);
    FileSystem got = plat::storage::boot_sector_file_system(sector);
    EXPECT_EQ(got, m.fs);
    EXPECT_EQ(plat::storage::file_system_name(got), m.name);
    uint32_t serial = plat::storage::boot_sector_serial(sector, got);
    if (m.argv[0] == "mkfs.fat") {
      EXPECT_EQ(serial, 0x0A0B0C0Du);
    } else if (m.fs == FileSystem::ExFat) {
      auto dump = fixture::run_tool({"dump.exfat", file.string()});
      std::smatch sm;
      ASSERT_TRUE(
          std::regex_search(dump.output, sm, std::regex(R"(Volume Serial:\s+0x([0-9a-fA-F]+))")))
          << dump.output;
      EXPECT_EQ(serial, std::stoul(sm[1].str(), nullptr, 16));
    } else {
      auto info = fixture::run_tool({"ntfsinfo", "-m", file.string()});
      EXPECT_EQ(info.status, 0) << info.output;
      EXPECT_NE(serial, 0u);
    }
  }
  // FAT's text fields are looked at before the OEM name, in Windows' order.
  std::vector<uint8_t> s(512, 0);
  std::memcpy(s.data() + 3, "NTFS    ", 8);
  EXPECT_EQ(plat::storage::boot_sector_file_system(s), FileSystem::Ntfs);
  std::memcpy(s.data() + 82, "FAT32   ", 8);
  EXPECT_EQ(plat::storage::boot_sector_file_system(s), FileSystem::Fat32);
  std::memcpy(s.data() + 3, "-FVE-FS-", 8);
  std::memset(s.data() + 82, 0, 8);
  EXPECT_EQ(plat::storage::boot_sector_file_system(s), FileSystem::BitLocker);
  EXPECT_EQ(plat::storage::file_system_name(FileSystem::BitLocker), "");
  EXPECT_EQ(plat::storage::boot_sector_file_system(std::span(s).first(100)), FileSystem::None);
}

// A damaged NTFS $Volume record is reported, never read past its bounds.
TEST(VolumeProbe, DamagedNtfsRecordIsAnError) {
  fs::path dir = fixture::fresh_dir("volume_damaged");
  fixture::DiskImageSpec spec;
  spec.size_mib = 20;
  fixture::PartitionSpec part;
  part.size_mib = 16;
  spec.partitions = {part};
  auto placed = fixture::make_disk_image(dir / "d0.img", spec);
  DUPLORA_ASSERT_FIXTURE(placed);
  fixture::VolumeContent c;
  c.kind = fixture::FsKind::Ntfs;
  DUPLORA_ASSERT_FIXTURE(fixture::make_volume(dir / "d0.img", 512, placed->front(), c));
  std::ofstream(dir / "machine.json") << R"({"disks": [{"image": "d0.img"}]})";
  OnMachine on(dir);
  auto v = Volume::open_partition(0, placed->front().offset);
  ASSERT_TRUE(v.ok());
  ASSERT_EQ(*v->is_dirty(), false);
  // Record 3 lies at $MFT's cluster (boot byte 0x30) plus three records (1024 bytes each
  // on mkntfs' default layout); give its first attribute an impossible length.
  auto boot = file_bytes(dir / "d0.img", placed->front().offset, 512);
  uint64_t mft_lcn = 0;
  for (int i = 7; i >= 0; --i)
    mft_lcn = mft_lcn << 8 | boot[0x30 + i];
  uint64_t cluster = (boot[0x0B] | boot[0x0C] << 8) * uint64_t{boot[0x0D]};
  uint64_t record = placed->front().offset + mft_lcn * cluster + 3 * 1024;
  auto rec = file_bytes(dir / "d0.img", record, 1024);
  uint16_t first_attr = static_cast<uint16_t>(rec[0x14] | rec[0x15] << 8);
  {
    std::fstream f(dir / "d0.img", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(record + first_attr + 4));
    const char huge[4] = {0, 0, 0, 0x7F};
    f.write(huge, 4);
  }
  auto dirty = v->is_dirty();
  ASSERT_FALSE(dirty.ok());
  EXPECT_EQ(dirty.error().code, plat::kDiskCorrupt);

  // A sectors-per-cluster byte naming a power of two past any cluster (2^127) is refused.
  {
    std::fstream f(dir / "d0.img", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(placed->front().offset + 0x0D));
    f.put(static_cast<char>(0x81));
  }
  auto geometry = v->is_dirty();
  ASSERT_FALSE(geometry.ok());
  EXPECT_EQ(geometry.error().code, plat::kDiskCorrupt);
  EXPECT_NE(geometry.error().text().find("cluster geometry"), std::string::npos)
      << geometry.error().text();
}
