// Tests of the volume probes: kinds, disk numbers and starts on 512- and 4096-byte disks, raw
// reads and their messages, the used-cluster bitmaps against fsck.fat, dump.exfat and ntfscat,
// and file extents against the files' own bytes and mtools.
#include "duplora/diskmodel/volume_probes.h"

#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "duplora/diskmodel/physical_disk_reader.h"
#include "duplora/diskmodel/sector_io.h"
#include "duplora/diskmodel/tests/core_test_machine.h"
#include "platform/bytes.h"
#include "platform/fs.h"
#include "platform/prompt.h"
#include "testing/gtest_helpers.h"
#include "testing/volumes.h"

namespace fs = std::filesystem;

namespace {

enum class Fill { Ntfs, Fat32, Fat16, Exfat, Refs, BitLocker, Raw };

struct PartPlan {
  PartPlan(uint64_t sizeMib, Fill kind, char driveLetter)
      : mib(sizeMib), fill(kind), letter(driveLetter) {}
  uint64_t mib;
  Fill fill;
  char letter; // 0: none
  std::vector<fixture::TreeEntry> entries;
  uint32_t cluster = 0; // bytes; 0 lets the tool choose
};

struct DiskPlan {
  uint32_t sectorSize = 512;
  std::vector<PartPlan> parts;
  std::vector<plat::Fault> faults;
  bool geometryFails = false;
};

std::vector<coretest::TestDisk> PlainDisks(const std::vector<DiskPlan> &plans) {
  std::vector<coretest::TestDisk> disks;
  for (const auto &p : plans) {
    coretest::TestDisk d;
    d.sectorSize = p.sectorSize;
    disks.push_back(d);
  }
  return disks;
}

// A test machine whose GPT disks hold the planned volumes, lettered by machine.json; the
// system folder stays C:.
class ProbeMachine {
public:
  ProbeMachine(const std::string &name, std::vector<DiskPlan> plans)
      : plans_(std::move(plans)), scope_(name, PlainDisks(plans_), 0) {}
  ~ProbeMachine() { plat::fs::unmount_all(); }

  plat::Status Build() {
    plat::Machine machine;
    machine.time_scale = 0;
    for (size_t d = 0; d < plans_.size(); ++d) {
      const DiskPlan &plan = plans_[d];
      fixture::DiskImageSpec spec;
      spec.sector_size = plan.sectorSize;
      spec.size_mib = 2;
      for (const auto &p : plan.parts) {
        fixture::PartitionSpec part;
        part.size_mib = p.mib;
        spec.partitions.push_back(part);
        spec.size_mib += p.mib;
      }
      auto placed = fixture::make_disk_image(scope_.Image(static_cast<int>(d)), spec);
      if (!placed)
        return placed.error();
      placed_.push_back(*placed);
      for (size_t i = 0; i < plan.parts.size(); ++i)
        if (auto st = Fill(static_cast<int>(d), i); !st)
          return st;
      auto disk =
          fixture::machine_disk(scope_.Image(static_cast<int>(d)), "Test Disk",
                                "SN-" + std::to_string(d), plat::BusType::Sata, plan.sectorSize);
      disk.faults = plan.faults;
      disk.geometry_fails = plan.geometryFails;
      machine.disks.push_back(disk);
      for (size_t i = 0; i < plan.parts.size(); ++i) {
        if (!plan.parts[i].letter)
          continue;
        plat::VolumeSpec v;
        v.letter = plan.parts[i].letter;
        v.disk = static_cast<int>(d);
        v.partition = static_cast<int>(i) + 1;
        machine.volumes.push_back(v);
      }
    }
    plat::VolumeSpec c;
    c.letter = 'C';
    c.folder = scope_.dir() / "sysroot";
    machine.volumes.push_back(c);
    if (auto st = fixture::write_machine_folder(scope_.dir(), machine); !st)
      return st;
    plat::reset_machine();
    return {};
  }

  coretest::MachineScope &Scope() { return scope_; }
  const fixture::PlacedPartition &Part(int disk, size_t i) const { return placed_[disk][i]; }
  uint64_t Offset(int disk, size_t i) const { return Part(disk, i).offset; }

  // The partition as a file of its own, for the tools that read a volume from its start.
  fs::path Extract(int disk, size_t i) {
    fs::path out = scope_.dir() / ("part" + std::to_string(disk) + "_" + std::to_string(i));
    EXPECT_TRUE(fixture::extract_partition(scope_.Image(disk), Part(disk, i), out).ok());
    return out;
  }
  std::vector<uint8_t> Bytes(int disk, size_t i, uint64_t at, size_t n) const {
    return scope_.ImageBytes(disk, Offset(disk, i) + at, n);
  }
  void Put(int disk, size_t i, uint64_t at, const std::vector<uint8_t> &bytes) const {
    scope_.PutImageBytes(disk, Offset(disk, i) + at, bytes);
  }

private:
  plat::Status Fill(int d, size_t i) {
    const PartPlan &p = plans_[d].parts[i];
    const uint32_t ss = plans_[d].sectorSize;
    const auto &part = placed_[d][i];
    fixture::VolumeContent content;
    content.entries = p.entries;
    content.cluster_size = p.cluster;
    std::vector<uint8_t> stamp(ss, 0);
    stamp[510] = 0x55;
    stamp[511] = 0xAA;
    switch (p.fill) {
    case Fill::Ntfs:
    case Fill::Fat32:
    case Fill::Exfat:
      content.kind = p.fill == Fill::Ntfs    ? fixture::FsKind::Ntfs
                     : p.fill == Fill::Fat32 ? fixture::FsKind::Fat32
                                             : fixture::FsKind::Exfat;
      return fixture::make_volume(scope_.Image(d), ss, part, content);
    case Fill::Fat16: {
      fs::path scratch = scope_.dir() / ("fat16_" + std::to_string(d) + "_" + std::to_string(i));
      std::ofstream(scratch).close();
      fs::resize_file(scratch, part.length);
      auto run =
          fixture::run_tool({"mkfs.fat", "-F", "16", "-S", std::to_string(ss), scratch.string()});
      if (run.status != 0)
        return plat::fail(plat::kGenFailure, "mkfs.fat -F 16: " + run.output);
      return fixture::copy_into(scratch, scope_.Image(d), part.offset, part.length);
    }
    case Fill::Refs:
      std::memcpy(&stamp[3], "ReFS", 4);
      scope_.PutImageBytes(d, part.offset, stamp);
      return {};
    case Fill::BitLocker:
      std::memcpy(&stamp[3], "-FVE-FS-", 8);
      scope_.PutImageBytes(d, part.offset, stamp);
      return {};
    case Fill::Raw:
      return {};
    }
    return {};
  }

  std::vector<DiskPlan> plans_;
  coretest::MachineScope scope_;
  std::vector<std::vector<fixture::PlacedPartition>> placed_;
};

uint64_t PopCount(const uint8_t *bytes, uint64_t n) {
  uint64_t used = 0;
  for (uint64_t i = 0; i < n; ++i)
    used += static_cast<uint64_t>(__builtin_popcount(bytes[i]));
  return used;
}

bool Bit(const uint8_t *bytes, uint64_t n) { return (bytes[n / 8] >> (n % 8)) & 1; }

// The number after `label` in a tool's text.
uint64_t NumberAfter(const std::string &text, const std::string &label) {
  auto at = text.find(label);
  EXPECT_NE(at, std::string::npos) << label << " in\n" << text;
  if (at == std::string::npos)
    return 0;
  return std::stoull(text.substr(at + label.size()));
}

// The bitmap BuildProtectBitmap leaves, as a vector (empty when none).
std::vector<uint8_t> ProtectBitmap() {
  if (!g_ProtectBitmap)
    return {};
  return std::vector<uint8_t>(g_ProtectBitmap.get(), g_ProtectBitmap.get() + g_ProtectBitmapLength);
}

// FAT32 numbers of a boot sector, read here for patching the FAT.
struct FatNumbers {
  uint32_t bps, spc, reserved, fats, fatSectors;
  uint64_t dataStart;
};
FatNumbers FatOf(const std::vector<uint8_t> &boot) {
  FatNumbers f{plat::le16(&boot[11]), boot[13], plat::le16(&boot[14]), boot[16],
               plat::le32(&boot[36]), 0};
  f.dataStart = f.reserved + uint64_t{f.fats} * f.fatSectors;
  return f;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Kinds, disk numbers, starts and layouts

class VolumeProbeKinds : public ::testing::Test {
protected:
  static std::vector<DiskPlan> Plans() {
    DiskPlan d0;
    d0.parts = {{8, Fill::Ntfs, 'E'},  {36, Fill::Fat32, 'F'}, {16, Fill::Fat16, 'H'},
                {8, Fill::Exfat, 'G'}, {2, Fill::Refs, 'I'},   {2, Fill::BitLocker, 'J'},
                {2, Fill::Raw, 'K'}};
    DiskPlan d1;
    d1.sectorSize = 4096;
    d1.parts = {{8, Fill::Ntfs, 'N'}, {272, Fill::Fat32, 'P'}};
    DiskPlan d2;
    d2.geometryFails = true;
    return {d0, d1, d2};
  }
  ProbeMachine m_{"probe_kinds", Plans()};
};

TEST_F(VolumeProbeKinds, KindsFollowTheFileSystemNames) {
  DUPLORA_ASSERT_FIXTURE(m_.Build());
  struct Case {
    char letter;
    int kind;
  } cases[] = {
      {'E', kFsKindNtfs}, {'F', kFsKindFat32},           {'H', kFsKindFat}, {'G', kFsKindExfat},
      {'I', 0},           {'J', kFsKindBitLockerLocked}, {'K', 0},          {'Q', 0},
      {'C', kFsKindNtfs}, {'P', kFsKindFat32},           {'n', kFsKindNtfs}};
  for (const auto &c : cases)
    EXPECT_EQ(GetFileSystemKind(c.letter), c.kind) << c.letter;
  // While another handle holds the volume locked its information is refused.
  VolumeHandle locker = OpenVolumeHandle('E');
  ASSERT_NE(locker, nullptr);
  EXPECT_EQ(locker->letter(), 'E');
  ASSERT_TRUE(locker->lock().ok());
  EXPECT_EQ(GetFileSystemKind('E'), kFsKindAccessDenied);
  locker.reset();
  EXPECT_EQ(GetFileSystemKind('E'), kFsKindNtfs);
  EXPECT_EQ(OpenVolumeHandle('Q'), nullptr);
}

TEST_F(VolumeProbeKinds, DiskNumbersStartsAndSectorSizes) {
  DUPLORA_ASSERT_FIXTURE(m_.Build());
  uint32_t disk = 99;
  EXPECT_EQ(GetVolumeDiskNumber('E', &disk), 1);
  EXPECT_EQ(disk, 0u);
  EXPECT_EQ(GetVolumeDiskNumber('P', &disk), 1);
  EXPECT_EQ(disk, 1u);
  EXPECT_EQ(GetVolumeDiskNumber('N', nullptr), 1);
  disk = 99;
  EXPECT_EQ(GetVolumeDiskNumber('C', &disk), 0); // a folder lies on no disk
  EXPECT_EQ(GetVolumeDiskNumber('Q', &disk), 0);
  EXPECT_EQ(disk, 99u);

  // 512-byte units on both disks, also where a sector holds 4096 bytes.
  uint64_t start = 7;
  EXPECT_EQ(GetVolumeStartSector('F', &start), 1);
  EXPECT_EQ(start, m_.Offset(0, 1) / 512);
  EXPECT_EQ(GetVolumeStartSector('N', &start), 1);
  EXPECT_EQ(start, m_.Offset(1, 0) / 512);
  EXPECT_EQ(start % 8, 0u);
  EXPECT_EQ(GetVolumeStartSector('Q', &start), 0);
  EXPECT_EQ(start, 0u);
  EXPECT_EQ(GetVolumeStartSector('E', nullptr), 0);

  uint32_t bytes = 0;
  EXPECT_EQ(GetDiskBytesPerSector(0, &bytes), 1);
  EXPECT_EQ(bytes, 512u);
  EXPECT_EQ(GetDiskBytesPerSector(1, &bytes), 1);
  EXPECT_EQ(bytes, 4096u);
  EXPECT_EQ(GetDiskBytesPerSector(2, &bytes), 0); // its geometry request fails
  EXPECT_EQ(GetDiskBytesPerSector(9, &bytes), 0);
  EXPECT_EQ(GetDiskBytesPerSector(0, nullptr), 0);
}

// The temporary volume's start counts the disk's own sectors (plus the FAT32 data area, which
// fsck.fat reports on its own), unlike GetVolumeStartSector.
TEST_F(VolumeProbeKinds, TempVolumeLayoutCountsTheDisksOwnSectors) {
  DUPLORA_ASSERT_FIXTURE(m_.Build());
  auto dataSector = [&](int disk, size_t part) {
    auto run = fixture::run_tool({"fsck.fat", "-n", "-v", m_.Extract(disk, part).string()});
    auto at = run.output.find("Data area starts");
    return at == std::string::npos ? 0 : NumberAfter(run.output.substr(at), "(sector ");
  };
  struct Case {
    const char *path;
    uint64_t start;
    uint8_t spc;
  } cases[] = {
      {"E:\\zelkshadow.bak", m_.Offset(0, 0) / 512, 8},
      {"N:\\zelkshadow.bak", m_.Offset(1, 0) / 4096, 1},
      {"F:\\zelkshadow.bak", m_.Offset(0, 1) / 512 + dataSector(0, 1), m_.Bytes(0, 1, 0, 512)[13]},
      {"P:\\zelkshadow.bak", m_.Offset(1, 1) / 4096 + dataSector(1, 1), 1},
  };
  for (const auto &c : cases) {
    uint64_t start = 0;
    uint8_t spc = 0;
    ASSERT_EQ(GetTempVolumeLayout(c.path, &start, &spc), 1) << c.path;
    EXPECT_EQ(start, c.start) << c.path;
    EXPECT_EQ(spc, c.spc) << c.path;
  }
  uint64_t start = 0;
  uint8_t spc = 0;
  for (const char *refused : {"G:\\x", "H:\\x", "J:\\x", "Q:\\x", ""})
    EXPECT_EQ(GetTempVolumeLayout(refused, &start, &spc), 0) << refused;
  EXPECT_EQ(GetTempVolumeLayout("E:\\x", nullptr, &spc), 0);
}

TEST(VolumeProbeUnits, Fat32DataStartAndLastPartitionEnd) {
  std::vector<uint8_t> boot(512, 0);
  plat::put_le16(&boot[14], 32);
  boot[16] = 2;
  plat::put_le32(&boot[36], 1000);
  EXPECT_EQ(GetFat32DataStart(boot.data()), 2032u);
  boot[16] = 255;
  plat::put_le32(&boot[36], 0xFFFFFFFF);
  EXPECT_EQ(GetFat32DataStart(boot.data()), 0u); // does not fit 32 bits
  EXPECT_EQ(GetFat32DataStart(nullptr), 0u);

  CLogicDiskInfo disk;
  EXPECT_EQ(GetLastPartitionEndSector(&disk), 0u);
  EXPECT_EQ(GetLastPartitionEndSector(nullptr), 0u);
  for (auto [start, length] : {std::pair<uint64_t, uint64_t>{2048, 4096}, {8192, 1000}}) {
    auto p = std::make_unique<CLogicPartitionInfo>();
    p->m_Start = start;
    p->m_Length = length;
    disk.m_Partitions.push_back(std::move(p));
  }
  EXPECT_EQ(GetLastPartitionEndSector(&disk), 9191u);
}

// ---------------------------------------------------------------------------------------
// Raw reads and flushes

TEST(VolumeProbeReads, ReadsAtUnitOffsetsAndShowsItsMessages) {
  // The volume starts at 1 MiB; the sector of its 512-byte unit 100 cannot be read.
  constexpr uint64_t kBad = 2048 + 100;
  DiskPlan d0;
  d0.parts = {{4, Fill::Raw, 'E'}};
  d0.faults = {{plat::Fault::Op::Read, kBad, kBad, plat::kCrc}};
  ProbeMachine m("probe_reads", {d0});
  DUPLORA_ASSERT_FIXTURE(m.Build());
  ASSERT_EQ(m.Offset(0, 0), 1u << 20);
  std::vector<uint8_t> pattern(64 * 512);
  for (size_t i = 0; i < pattern.size(); ++i)
    pattern[i] = static_cast<uint8_t>(i * 13 + i / 512);
  m.Put(0, 0, 4096, pattern);

  std::vector<uint8_t> got(4096);
  ASSERT_EQ(ReadVolumeSectors('E', 2, 2, 2048, got.data()), 1);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), pattern.begin()));
  ASSERT_EQ(ReadVolumeSectors('e', 9, 8, 512, got.data()), 1);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), pattern.begin() + 512));
  EXPECT_TRUE(plat::recorded().empty());

  EXPECT_EQ(ReadVolumeSectors('E', 100, 1, 512, got.data()), 0);
  EXPECT_EQ(ReadVolumeSectors('Q', 0, 1, 512, got.data()), 0);
  auto asked = plat::recorded();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].question.text, kProbeReadErrorText);
  EXPECT_EQ(asked[1].question.text, kProbeOpenFailedText);
  EXPECT_EQ(asked[0].question.buttons, plat::Buttons::Ok);

  // Flushes of a volume and its disk leave the bytes in place; a missing letter is ignored.
  FlushVolume('E');
  FlushVolumeDisk('E');
  FlushVolume('Q');
  FlushVolumeDisk('Q');
  ASSERT_EQ(ReadVolumeSectors('E', 8, 1, 512, got.data()), 1);
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 512, pattern.begin()));
}

// ---------------------------------------------------------------------------------------
// Bitmaps

class Fat32Bitmap : public ::testing::TestWithParam<uint32_t> {};

// The FAT32 bitmap counts what fsck.fat counts as used; a bad cluster (0x0FFFFFF7) stays clear,
// an end-of-chain entry is set, and the reserved top bits of an entry are no use.
TEST_P(Fat32Bitmap, MatchesFsckAndTreatsBadClustersAsFree) {
  const uint32_t ss = GetParam();
  DiskPlan d0;
  d0.sectorSize = ss;
  PartPlan f{ss == 512 ? 36u : 272u, Fill::Fat32, 'F'};
  for (int i = 0; i < 6; ++i)
    f.entries.push_back(fixture::sized_file(
        "d" + std::to_string(i % 2) + "/f" + std::to_string(i) + ".bin", (i + 1) * 3000, i + 1));
  d0.parts = {f};
  ProbeMachine m("probe_fat32_" + std::to_string(ss), {d0});
  DUPLORA_ASSERT_FIXTURE(m.Build());
  auto fsck = fixture::run_tool({"fsck.fat", "-n", "-v", m.Extract(0, 0).string()});
  ASSERT_EQ(fsck.status, 0) << fsck.output;
  std::smatch used;
  ASSERT_TRUE(std::regex_search(fsck.output, used, std::regex(R"((\d+)/(\d+) clusters)")));
  const FatNumbers fat = FatOf(m.Bytes(0, 0, 0, ss));

  const uint64_t size = GetFat32BitmapSize('F');
  EXPECT_EQ(size, uint64_t{fat.fatSectors} * fat.bps / 32 + 100);
  ASSERT_EQ(BuildProtectBitmap('F'), 1);
  std::vector<uint8_t> bits = ProtectBitmap();
  ASSERT_EQ(bits.size(), size);
  EXPECT_EQ(PopCount(bits.data(), bits.size()), std::stoull(used[1]));
  EXPECT_FALSE(Bit(bits.data(), 0));
  EXPECT_FALSE(Bit(bits.data(), 1));
  EXPECT_TRUE(Bit(bits.data(), 2)); // the root folder
  for (uint64_t i = size - 100; i < size; ++i)
    ASSERT_EQ(bits[i], 0) << i;
  std::vector<uint8_t> again(size, 0xEE);
  EXPECT_EQ(GetFat32VolumeBitmap('F', again.data(), again.size()), size);
  EXPECT_EQ(again, bits);
  EXPECT_EQ(GetFat32VolumeBitmap('F', again.data(), size - 1), 0u); // too small a buffer

  // Three free clusters near the end take a bad mark, an end mark, and a free entry with the
  // reserved top bits set.
  const uint64_t total = std::stoull(used[2]);
  const uint64_t bad = total - 10, end = total - 9, reserved = total - 8;
  ASSERT_FALSE(Bit(bits.data(), bad) || Bit(bits.data(), end) || Bit(bits.data(), reserved));
  auto putEntry = [&](uint64_t cluster, uint32_t value) {
    std::vector<uint8_t> v(4);
    plat::put_le32(v.data(), value);
    m.Put(0, 0, uint64_t{fat.reserved} * fat.bps + cluster * 4, v);
  };
  putEntry(bad, 0x0FFFFFF7);
  putEntry(end, 0x0FFFFFFF);
  putEntry(reserved, 0xF0000000);
  ASSERT_EQ(GetFat32VolumeBitmap('F', again.data(), again.size()), size);
  EXPECT_FALSE(Bit(again.data(), bad));
  EXPECT_TRUE(Bit(again.data(), end));
  EXPECT_FALSE(Bit(again.data(), reserved));
  EXPECT_EQ(PopCount(again.data(), again.size()), PopCount(bits.data(), bits.size()) + 1);

  // A FAT of no sectors is a damaged volume, never an empty bitmap.
  std::vector<uint8_t> zero(4, 0);
  m.Put(0, 0, 36, zero);
  EXPECT_EQ(GetFat32BitmapSize('F'), 0u);
  EXPECT_EQ(GetFat32VolumeBitmap('F', again.data(), again.size()), 0u);
  g_ProtectBitmap.reset();
  g_ProtectBitmapLength = 0;
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, Fat32Bitmap, ::testing::Values(512u, 4096u));

// The exFAT bitmap is the stored allocation bitmap, found by its entry in the root folder; bits
// past the last whole cluster are cleared even where the stored bytes have them set.
TEST(ExfatBitmap, MatchesDumpExfatAndClearsBitsPastTheVolume) {
  if (!fixture::have_tool("dump.exfat"))
    GTEST_SKIP() << "dump.exfat missing";
  DiskPlan d0;
  PartPlan g{8, Fill::Exfat, 'G'};
  g.cluster = 4096;
  for (int i = 0; i < 5; ++i)
    g.entries.push_back(fixture::sized_file("f" + std::to_string(i) + ".bin", (i + 1) * 7000, i));
  d0.parts = {g};
  ProbeMachine m("probe_exfat", {d0});
  DUPLORA_ASSERT_FIXTURE(m.Build());
  auto dump = fixture::run_tool({"dump.exfat", m.Extract(0, 0).string()});
  ASSERT_EQ(dump.status, 0) << dump.output;
  const uint64_t clusters = NumberAfter(dump.output, "Total Clusters:");
  const uint64_t free = NumberAfter(dump.output, "Free Clusters:");
  const uint64_t stored = NumberAfter(dump.output, "Bitmap size:");

  const uint64_t size = GetExfatBitmapSize('G');
  EXPECT_EQ(size, (stored + 511) / 512 * 512);
  ASSERT_EQ(BuildProtectBitmap('G'), 1);
  std::vector<uint8_t> bits = ProtectBitmap();
  ASSERT_EQ(bits.size(), size);
  EXPECT_EQ(PopCount(bits.data(), bits.size()), clusters - free);

  // Where the stored bitmap lies: the boot sector and the bitmap entry, read here.
  const auto boot = m.Bytes(0, 0, 0, 512);
  const uint64_t spc = uint64_t{1} << boot[109];
  const uint64_t heap = plat::le32(&boot[88]);
  const uint64_t root = plat::le32(&boot[96]);
  const uint64_t rootAt = (heap + (root - 2) * spc) * 512;
  auto entries = m.Bytes(0, 0, rootAt, 512);
  ASSERT_EQ(entries[32], 0x81) << "mkfs.exfat puts the bitmap second";
  const uint64_t bitmapAt = (heap + (plat::le32(&entries[32 + 20]) - 2) * spc) * 512;
  // Set every stored bit from the last cluster's on, up to the end of the 512-byte rounding.
  std::vector<uint8_t> ones(size - stored, 0xFF);
  m.Put(0, 0, bitmapAt + stored, ones);
  // The bitmap entry need not be the second one: move the label entry behind it.
  std::vector<uint8_t> swapped(entries);
  std::memcpy(&swapped[0], &entries[32], 32);
  std::memcpy(&swapped[32], &entries[0], 32);
  m.Put(0, 0, rootAt, swapped);

  std::vector<uint8_t> again(size, 0xEE);
  ASSERT_EQ(GetExfatVolumeBitmap('G', again.data(), again.size()), size);
  const uint64_t fit = (plat::le64(&boot[72]) - heap) / spc; // whole clusters in the volume
  ASSERT_EQ(fit, clusters);
  for (uint64_t i = clusters; i < size * 8; ++i)
    ASSERT_FALSE(Bit(again.data(), i)) << i;
  EXPECT_EQ(std::vector<uint8_t>(again.begin(), again.begin() + clusters / 8),
            std::vector<uint8_t>(bits.begin(), bits.begin() + clusters / 8));

  // A root folder without a bitmap entry gives no bitmap.
  std::vector<uint8_t> none(64, 0);
  none[0] = 0x83;
  m.Put(0, 0, rootAt, none);
  EXPECT_EQ(GetExfatBitmapSize('G'), 0u);
  EXPECT_EQ(BuildProtectBitmap('G'), 0);
  EXPECT_EQ(g_ProtectBitmap, nullptr);
  EXPECT_EQ(g_ProtectBitmapLength, 0u);
}

// NTFS: the stored $Bitmap as ntfscat reads it, in a buffer of clusters / 8 + 20 bytes.
TEST(NtfsBitmap, IsTheStoredBitmapWithItsSlack) {
  if (!fixture::have_tool("ntfscat"))
    GTEST_SKIP() << "ntfscat missing";
  DiskPlan d0;
  d0.parts = {{8, Fill::Ntfs, 'E'}, {16, Fill::Fat16, 'H'}};
  ProbeMachine m("probe_ntfs_bitmap", {d0});
  DUPLORA_ASSERT_FIXTURE(m.Build());
  auto cat = fixture::run_tool({"ntfscat", "-f", "-i", "6", m.Extract(0, 0).string()});
  ASSERT_EQ(cat.status, 0) << cat.output;
  const auto boot = m.Bytes(0, 0, 0, 512);
  const uint64_t clusters = plat::le64(&boot[0x28]) / boot[0x0D];

  const uint64_t size = GetNtfsBitmapSize('E');
  EXPECT_EQ(size, clusters / 8 + 20);
  ASSERT_EQ(BuildProtectBitmap('E'), 1);
  const std::vector<uint8_t> bits = ProtectBitmap();
  ASSERT_EQ(bits.size(), size);
  const uint64_t stored = (clusters + 7) / 8;
  EXPECT_EQ(
      std::vector<uint8_t>(bits.begin(), bits.begin() + static_cast<long>(stored)),
      std::vector<uint8_t>(cat.output.begin(), cat.output.begin() + static_cast<long>(stored)));
  for (uint64_t i = stored; i < size; ++i)
    ASSERT_EQ(bits[i], 0) << i;
  std::vector<uint8_t> small(size - 1);
  EXPECT_EQ(GetNtfsVolumeBitmap('E', small.data(), small.size()), 0u);
  // Other kinds have no protection bitmap.
  EXPECT_EQ(BuildProtectBitmap('H'), 0);
  EXPECT_EQ(BuildProtectBitmap('Q'), 0);
  EXPECT_EQ(g_ProtectBitmap, nullptr);
}

// ---------------------------------------------------------------------------------------
// File extents

// Clusters 10, 11, 12 and 20 of "longname9\data.bin" on a FAT32 volume of 512-byte clusters.
class Fat32Extents : public ::testing::Test {
protected:
  static std::vector<DiskPlan> Plans() {
    DiskPlan d0;
    PartPlan chain{36, Fill::Fat32, 'F'};
    chain.cluster = 512;
    chain.entries = {fixture::file_entry("longname9/data.bin", "x")};
    PartPlan paths{36, Fill::Fat32, 'P'};
    paths.entries = {fixture::sized_file("root.bin", 5000, 1), fixture::file_entry("empty.txt", ""),
                     fixture::sized_file("a/b/c/d/e/f/deep.txt", 1500, 2),
                     fixture::sized_file("Windows/notes.text", 700, 3),
                     fixture::sized_file("Windows/System32/kernel.dll", 9000, 4)};
    d0.parts = {chain, paths, {8, Fill::Exfat, 'G'}};
    return {d0};
  }

  void SetUp() override {
    auto built = m_.Build();
    if (!built.ok() && built.error().code == plat::kNotSupported)
      GTEST_SKIP() << built.error().text();
    ASSERT_TRUE(built.ok()) << built.error().text();
    boot_ = m_.Bytes(0, 0, 0, 512);
    fat_ = FatOf(boot_);
    ASSERT_EQ(fat_.spc, 1u);
    // The folder and the file as mcopy made them: the folder's entries in its first cluster.
    const uint32_t root = plat::le32(&boot_[44]);
    auto rootDir = m_.Bytes(0, 0, ClusterAt(root), 512);
    for (size_t at = 0; at < 512; at += 32)
      if (std::memcmp(&rootDir[at], "LONGNA~1", 8) == 0)
        folder_ = plat::le16(&rootDir[at + 26]);
    ASSERT_NE(folder_, 0u) << "mcopy named the folder otherwise";
    auto dir = m_.Bytes(0, 0, ClusterAt(folder_), 512);
    for (size_t at = 0; at < 512; at += 32)
      if (std::memcmp(&dir[at], "DATA    BIN", 11) == 0)
        entryAt_ = ClusterAt(folder_) + at;
    ASSERT_NE(entryAt_, 0u);
    ASSERT_LT(folder_, 10u);
    const uint32_t old = plat::le16(&m_.Bytes(0, 0, entryAt_ + 26, 2)[0]);
    // Free the old cluster, chain 10 -> 11 -> 12 -> 20, in both FATs; size four clusters.
    for (uint32_t copy = 0; copy < fat_.fats; ++copy) {
      PutEntry(old, 0, copy);
      PutEntry(10, 11, copy);
      PutEntry(11, 12, copy);
      PutEntry(12, 20, copy);
      PutEntry(20, 0x0FFFFFFF, copy);
    }
    std::vector<uint8_t> first(2), size(4);
    plat::put_le16(first.data(), 10);
    plat::put_le32(size.data(), 4 * 512);
    m_.Put(0, 0, entryAt_ + 26, first);
    m_.Put(0, 0, entryAt_ + 28, size);
    // The free-cluster hint of the FS information sector becomes "unknown".
    m_.Put(0, 0, plat::le16(&boot_[48]) * 512 + 488, {0xFF, 0xFF, 0xFF, 0xFF});
    for (uint32_t c : {10u, 11u, 12u, 20u})
      m_.Put(0, 0, ClusterAt(c), std::vector<uint8_t>(512, static_cast<uint8_t>('a' + c)));
  }

  uint64_t ClusterAt(uint64_t cluster) const { return (fat_.dataStart + cluster - 2) * 512; }
  void PutEntry(uint64_t cluster, uint32_t value, uint32_t copy = 0) {
    std::vector<uint8_t> v(4);
    plat::put_le32(v.data(), value);
    m_.Put(0, 0, (fat_.reserved + uint64_t{copy} * fat_.fatSectors) * 512 + cluster * 4, v);
  }

  ProbeMachine m_{"probe_fat_extents", Plans()};
  std::vector<uint8_t> boot_;
  FatNumbers fat_{};
  uint32_t folder_ = 0;
  uint64_t entryAt_ = 0;
};

// The chain gives two extents, three clusters and then one; fsck.fat finds the patched volume
// sound and mtools reads the file through the same chain.
TEST_F(Fat32Extents, AChainWithAGapGivesTwoExtents) {
  auto fsck = fixture::run_tool({"fsck.fat", "-n", m_.Extract(0, 0).string()});
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  fixture::ToolOptions mt;
  mt.env = {{"MTOOLS_SKIP_CHECK", "1"}};
  auto type = fixture::run_tool(
      {"mtype", "-i", m_.Scope().Image(0).string() + "@@" + std::to_string(m_.Offset(0, 0)),
       "::/longname9/data.bin"},
      mt);
  EXPECT_EQ(type.output, std::string(512, 'k') + std::string(512, 'l') + std::string(512, 'm') +
                             std::string(512, 'u'));

  auto list = std::make_unique<FileExtentList>();
  list->Count = 0;
  ASSERT_EQ(GetFileExtents(nullptr, kFsKindFat32, "F:\\longname9\\data.bin", list.get()), 1);
  ASSERT_EQ(list->Count, 2u);
  EXPECT_EQ(list->Entries[0].Length, 3u);
  EXPECT_EQ(list->Entries[0].Start, fat_.dataStart + 8);
  EXPECT_EQ(list->Entries[1].Length, 1u);
  EXPECT_EQ(list->Entries[1].Start, fat_.dataStart + 18);
  // A second file is appended behind the first, never merged into its last extent.
  ASSERT_EQ(GetFileExtents(nullptr, kFsKindFat32, "f:\\LongName9\\Data.Bin", list.get()), 1);
  ASSERT_EQ(list->Count, 4u);
  EXPECT_EQ(list->Entries[2].Start, list->Entries[0].Start);
}

// Chains and folders that are damaged end the walk with FALSE, never a hang or a read past the
// FAT.
TEST_F(Fat32Extents, DamagedChainsFail) {
  const auto pristine = m_.Bytes(0, 0, 0, (fat_.reserved + fat_.fatSectors) * 512);
  const uint32_t root = plat::le32(&boot_[44]);
  struct Case {
    const char *what;
    std::function<void()> patch;
    const char *path;
  } cases[] = {
      {"a loop back to the start", [&] { PutEntry(20, 10); }, "F:\\longname9\\data.bin"},
      {"a bad cluster inside", [&] { PutEntry(12, 0x0FFFFFF7); }, "F:\\longname9\\data.bin"},
      {"a free entry inside", [&] { PutEntry(12, 0); }, "F:\\longname9\\data.bin"},
      {"a cluster past the volume", [&] { PutEntry(12, 0x0FFFFF00); }, "F:\\longname9\\data.bin"},
      {"a folder chain that loops", [&] { PutEntry(root, root); }, "F:\\missing.bin"},
      {"bytes per sector other than the disk's",
       [&] {
         m_.Put(0, 0, 11, {0x00, 0x04});
       },
       "F:\\longname9\\data.bin"},
  };
  for (const auto &c : cases) {
    m_.Put(0, 0, 0, pristine);
    c.patch();
    auto list = std::make_unique<FileExtentList>();
    list->Count = 0;
    EXPECT_EQ(GetFileExtents(nullptr, kFsKindFat32, c.path, list.get()), 0) << c.what;
  }
}

// Paths: short names of long folders, any depth, exact names (a prefix is no match), extensions
// of three characters, empty files, a full list, and volumes that are no FAT32.
TEST_F(Fat32Extents, PathsAreLookedUpByTheirShortNames) {
  const auto bootP = m_.Bytes(0, 1, 0, 512);
  const FatNumbers fatP = FatOf(bootP);
  // Each found file's extents hold its bytes.
  struct Found {
    const char *path;
    fixture::TreeEntry entry;
  } found[] = {
      {"P:\\root.bin", fixture::sized_file("root.bin", 5000, 1)},
      {"P:\\a\\b\\c\\d\\e\\f\\deep.txt", fixture::sized_file("deep.txt", 1500, 2)},
      {"P:\\Windows\\notes.text", fixture::sized_file("notes.text", 700, 3)},
      {"p:\\windows\\system32\\KERNEL.DLL", fixture::sized_file("kernel.dll", 9000, 4)},
  };
  for (const auto &f : found) {
    auto list = std::make_unique<FileExtentList>();
    list->Count = 0;
    ASSERT_EQ(GetFileExtents(nullptr, 0, f.path, list.get()), 1) << f.path;
    std::string bytes;
    for (uint32_t i = 0; i < list->Count; ++i) {
      auto chunk = m_.Bytes(0, 1, uint64_t{list->Entries[i].Start} * fatP.bps,
                            list->Entries[i].Length * fatP.bps);
      bytes.append(chunk.begin(), chunk.end());
    }
    const std::string expect = fixture::entry_bytes(f.entry);
    ASSERT_GE(bytes.size(), expect.size()) << f.path;
    EXPECT_EQ(bytes.substr(0, expect.size()), expect) << f.path;
    EXPECT_LT(bytes.size() - expect.size(), uint64_t{fatP.spc} * fatP.bps) << f.path;
  }
  auto list = std::make_unique<FileExtentList>();
  list->Count = 0;
  EXPECT_EQ(GetFileExtents(nullptr, 0, "P:\\empty.txt", list.get()), 1);
  EXPECT_EQ(list->Count, 0u);
  for (const char *missing : {"P:\\Windowz\\notes.text", "P:\\Windows\\notes.txt", "P:\\root",
                              "P:\\nothing.bin", "P:\\a\\\\b\\c\\d\\e\\f\\deep.txt", "P:\\", "P:",
                              "P:root.bin", "", "F:\\longname\\data.bin", "G:\\f0.bin", "Q:\\x"})
    EXPECT_EQ(GetFileExtents(nullptr, 0, missing, list.get()), 0) << missing;
  EXPECT_EQ(list->Count, 0u);
  list->Count = kFileExtentCapacity;
  EXPECT_EQ(GetFileExtents(nullptr, 0, "P:\\root.bin", list.get()), 0);
  list->Count = kFileExtentCapacity + 1;
  EXPECT_EQ(GetFileExtents(nullptr, 0, "P:\\root.bin", list.get()), 0);
  EXPECT_EQ(GetFileExtents(nullptr, 0, nullptr, list.get()), 0);
  EXPECT_EQ(GetFileExtents(nullptr, 0, "P:\\root.bin", nullptr), 0);
}

// NTFS files are read by the volume library through the disk of the path's volume; their
// extents are 512-byte units from the volume's start.
TEST(NtfsExtents, ComeFromTheVolumeLibrary) {
  DiskPlan d0;
  PartPlan e{16, Fill::Ntfs, 'E'};
  e.entries = {fixture::sized_file("dir/big.bin", 300 * 1024 + 5, 7)};
  DiskPlan d1;
  d1.parts = {{4, Fill::Raw, 0}};
  d0.parts = {{4, Fill::Raw, 0}, e};
  ProbeMachine m("probe_ntfs_extents", {d0, d1});
  DUPLORA_ASSERT_FIXTURE(m.Build());
  const std::string expect = fixture::entry_bytes(e.entries[0]);

  auto list = std::make_unique<FileExtentList>();
  list->Count = 0;
  ASSERT_EQ(GetFileExtents(nullptr, kFsKindNtfs, "E:\\dir\\big.bin", list.get()), 1);
  ASSERT_GE(list->Count, 1u);
  std::string bytes;
  for (uint32_t i = 0; i < list->Count; ++i) {
    ASSERT_NE(list->Entries[i].Start, 0xFFFFFFFFu);
    auto chunk = m.Bytes(0, 1, uint64_t{list->Entries[i].Start} * 512,
                         uint64_t{list->Entries[i].Length} * 512);
    bytes.append(chunk.begin(), chunk.end());
  }
  ASSERT_GE(bytes.size(), expect.size());
  EXPECT_EQ(bytes.substr(0, expect.size()), expect);

  // The caller's open disk is used when it is the volume's; another disk is refused.
  DiskHandle own = OpenPhysicalDrive(0);
  DiskHandle other = OpenPhysicalDrive(1);
  ASSERT_NE(own, nullptr);
  ASSERT_NE(other, nullptr);
  const uint32_t before = list->Count;
  EXPECT_EQ(GetFileExtents(own, kFsKindNtfs, "E:\\dir\\big.bin", list.get()), 1);
  EXPECT_EQ(list->Count, 2 * before);
  EXPECT_EQ(GetFileExtents(other, kFsKindNtfs, "E:\\dir\\big.bin", list.get()), 0);
  EXPECT_EQ(GetFileExtents(own, kFsKindNtfs, "E:\\dir\\none.bin", list.get()), 0);
  EXPECT_EQ(GetFileExtents(own, kFsKindNtfs, "E:", list.get()), 0);
  ClosePhysicalDrive(own);
  ClosePhysicalDrive(other);
}
