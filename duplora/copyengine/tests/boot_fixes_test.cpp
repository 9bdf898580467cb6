// Boot fixes of a copied partition: hidden sectors in the boot sector and its backup, the source
// disk's geometry, and the boot references of a copied Windows (BCD store, MountedDevices of the
// SYSTEM hive, boot.ini), checked with ntfscat on the target's NTFS volume.
#include "duplora/copyengine/boot_fixes.h"

#include <algorithm>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "duplora/copyengine/tests/copy_partition_fixture.h"
#include "duplora/diskmodel/copy_job_record.h"
#include "duplora/diskmodel/copy_progress.h"
#include "duplora/diskmodel/tests/core_test_machine.h"
#include "libs/volumelib/fat_common.h"
#include "libs/volumelib/tests/hive_test_util.h"
#include "platform/bytes.h"
#include "testing/disk_image.h"
#include "testing/gtest_helpers.h"
#include "testing/volumes.h"

namespace {

using coretest::MachineScope;
using coretest::TestDisk;
using hivetest::Bytes;

std::vector<uint8_t> BootSector(const char *kind, uint32_t size) {
  std::vector<uint8_t> s(size, 0);
  s[0] = 0xEB;
  s[1] = 0x52;
  s[2] = 0x90;
  if (std::strcmp(kind, "FAT32") == 0) {
    std::memcpy(&s[3], "MSDOS5.0", 8);
    plat::put_le16(&s[11], static_cast<uint16_t>(size));
    s[13] = 8;
    plat::put_le16(&s[50], 6); // backup boot sector
    std::memcpy(&s[82], "FAT32   ", 8);
  } else if (std::strcmp(kind, "NTFS") == 0) {
    std::memcpy(&s[3], "NTFS    ", 8);
    plat::put_le16(&s[11], static_cast<uint16_t>(size));
  } else if (std::strcmp(kind, "EXFAT") == 0) {
    std::memcpy(&s[3], "EXFAT   ", 8);
    s[108] = size == 4096 ? 12 : 9;
    std::fill(s.begin() + 11, s.begin() + 63, 0x11); // must become zero
  } else if (std::strcmp(kind, "ReFS") == 0) {
    std::memcpy(&s[3], "ReFS", 4);
  }
  plat::put_le32(&s[28], 63); // the source's hidden sectors
  plat::put_le16(&s[24], 1);
  plat::put_le16(&s[26], 1);
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

class BootFixes : public ::testing::TestWithParam<uint32_t> {
protected:
  void SetUp() override {
    TestDisk disk;
    disk.bytes = 32 << 20;
    disk.sectorSize = GetParam();
    machine_.emplace("boot_fixes_" + std::to_string(GetParam()) + "_" +
                         ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                     std::vector<TestDisk>{disk, disk}, 0);
    source_ = OpenPhysicalDrive(0);
    target_ = OpenPhysicalDrive(1);
    ASSERT_NE(target_, nullptr);
    std::memset(&g_RunningJob, 0, sizeof g_RunningJob);
    g_RunningJob.SourceDisk = 0;
    g_RunningJob.TargetDisk = 1;
    g_RunningJob.DiskTable[0].SectorsPerTrack = 63;
    g_RunningJob.DiskTable[0].TracksPerCylinder = 240;
    g_RunningJob.DiskTable[0].BytesPerSector = GetParam();
    g_RunningJob.DiskTable[1].BytesPerSector = GetParam();
  }
  void TearDown() override {
    ClosePhysicalDrive(source_);
    ClosePhysicalDrive(target_);
    std::memset(&g_RunningJob, 0, sizeof g_RunningJob);
    machine_.reset();
  }
  LogicDRIVE Record(uint8_t disk, uint64_t start, uint64_t length) {
    LogicDRIVE d{};
    d.DiskByte = static_cast<uint8_t>(0x80 + disk);
    d.DiskHandleRef = reinterpret_cast<uintptr_t>(disk == 0 ? source_ : target_);
    d.StartSector = start;
    d.SectorCount = length;
    d.PartitionType = 7;
    return d;
  }
  std::vector<uint8_t> Sector(uint64_t n) {
    return machine_->ImageBytes(1, n * GetParam(), GetParam());
  }

  std::optional<MachineScope> machine_;
  DiskHandle source_ = nullptr, target_ = nullptr;
};

TEST_P(BootFixes, HiddenSectorsReachTheBootSectorAndItsBackup) {
  const uint32_t size = GetParam();
  const uint64_t start = 2048, length = 4096;
  struct Case {
    const char *kind;
    std::vector<uint64_t> changed; // sectors of the partition that carry the new start
  } cases[] = {{"FAT32", {0, 6}}, {"NTFS", {0, length - 1}}};
  for (const Case &c : cases) {
    auto boot = BootSector(c.kind, size);
    machine_->PutImageBytes(1, start * size, boot);
    machine_->PutImageBytes(1, (start + c.changed[1]) * size, boot);
    LogicDRIVE t = Record(1, start, length);
    ASSERT_EQ(ChangeBPB(&t), 1) << c.kind;
    for (uint64_t s : c.changed)
      EXPECT_EQ(plat::le32(Sector(start + s).data() + 28), start) << c.kind << " sector " << s;
  }
  // exFAT: bytes 11..63 cleared and the partition offset set in the main and backup regions,
  // each region's checksum sector matching its sectors 0-10.
  machine_->PutImageBytes(1, start * size, BootSector("EXFAT", size));
  LogicDRIVE t = Record(1, start, length);
  ASSERT_EQ(ChangeBPB(&t), 1);
  for (uint64_t first : {0, 12}) {
    std::vector<uint8_t> region;
    for (uint64_t s = 0; s < 12; ++s) {
      auto bytes = Sector(start + first + s);
      region.insert(region.end(), bytes.begin(), bytes.end());
    }
    EXPECT_TRUE(std::all_of(region.begin() + 11, region.begin() + 64, [](uint8_t b) { return !b; }))
        << first;
    EXPECT_EQ(std::memcmp(region.data() + 3, "EXFAT", 5), 0) << first;
    EXPECT_EQ(plat::le64(region.data() + 64), start) << first;
    const uint32_t sum = fatvol::exfat_boot_checksum_of(region.data(), size);
    EXPECT_EQ(plat::le32(region.data() + 11 * size), sum) << first;
    EXPECT_EQ(plat::le32(region.data() + 12 * size - 4), sum) << first;
  }
  // ReFS: never changed, the skip logged.
  const auto refs = BootSector("ReFS", size);
  machine_->PutImageBytes(1, start * size, refs);
  ASSERT_EQ(ChangeBPB(&t), 1);
  ASSERT_EQ(ChangeHead(&t), 1);
  EXPECT_EQ(Sector(start), refs);
  EXPECT_EQ(machine_->CountLog("ChangeBPB: ReFSファイルシステムのためBPBの修正をスキップします。"),
            1);
  EXPECT_EQ(machine_->CountLog("ChangeHead: ReFSファイルシステムのためBPBの修正をスキップします。"),
            1);
}

TEST_P(BootFixes, HeadFixTakesTheSourceDisksGeometry) {
  const uint64_t start = 4096;
  machine_->PutImageBytes(1, start * GetParam(), BootSector("NTFS", GetParam()));
  LogicDRIVE t = Record(1, start, 2048);
  ASSERT_EQ(ChangeHead(&t), 1);
  auto s = Sector(start);
  EXPECT_EQ(plat::le16(&s[24]), 63);
  EXPECT_EQ(plat::le16(&s[26]), 240);
  // An unreadable boot sector: 0 with the log line.
  LogicDRIVE beyond = Record(1, (64ull << 20) / GetParam(), 1);
  g_IgnoreIoErrors = 1;
  EXPECT_EQ(ChangeHead(&beyond), 0);
  EXPECT_EQ(machine_->CountLog("Error at ChangeHead: read failed."), 1);
  EXPECT_EQ(ChangeBPB(&beyond), 0);
  EXPECT_EQ(machine_->CountLog("Error at ChangeBPB: read failed."), 1);
}

// The backup boot sector takes the same geometry as the primary: FAT32's at the sector the
// primary names, NTFS's at the partition's end; FAT16 keeps no backup, so its sector 6 stays.
TEST_P(BootFixes, HeadFixReachesTheBackupBootSector) {
  const uint32_t size = GetParam();
  const uint64_t start = 2048, length = 4096;
  struct Case {
    const char *kind;
    uint64_t backup; // partition sector of the backup, or of a sector that must stay
    bool changed;
  } cases[] = {{"FAT32", 6, true}, {"NTFS", length - 1, true}, {"FAT16", 6, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.kind);
    auto boot = BootSector(c.kind, size);
    if (std::strcmp(c.kind, "FAT16") == 0)
      std::memcpy(&boot[54], "FAT16   ", 8);
    machine_->PutImageBytes(1, start * size, boot);
    machine_->PutImageBytes(1, (start + c.backup) * size, boot);
    LogicDRIVE t = Record(1, start, length);
    ASSERT_EQ(ChangeHead(&t), 1);
    const auto primary = Sector(start), backup = Sector(start + c.backup);
    EXPECT_EQ(plat::le16(&primary[24]), 63);
    EXPECT_EQ(plat::le16(&primary[26]), 240);
    if (c.changed)
      EXPECT_EQ(backup, primary);
    else
      EXPECT_EQ(backup, boot);
  }
  // A backup place that holds no boot sector of the same file system is never written.
  auto boot = BootSector("FAT32", size);
  const std::vector<uint8_t> data(size, 0x5A);
  machine_->PutImageBytes(1, start * size, boot);
  machine_->PutImageBytes(1, (start + 6) * size, data);
  LogicDRIVE t = Record(1, start, length);
  ASSERT_EQ(ChangeHead(&t), 1);
  EXPECT_EQ(Sector(start + 6), data);
}

// A FAT32 volume made by mkfs.fat stays clean for fsck.fat -n after the geometry change.
TEST(HeadFix, LeavesAFat32VolumeClean) {
  for (const char *tool : {"mkfs.fat", "fsck.fat"})
    if (!fixture::have_tool(tool))
      GTEST_SKIP() << tool << " is not installed";
  TestDisk disk;
  disk.bytes = 64 << 20;
  MachineScope machine("boot_fixes_fat32_clean", {disk, disk}, 0);
  DiskHandle target = OpenPhysicalDrive(1);
  ASSERT_NE(target, nullptr);
  std::memset(&g_RunningJob, 0, sizeof g_RunningJob);
  g_RunningJob.SourceDisk = 0;
  g_RunningJob.TargetDisk = 1;
  g_RunningJob.DiskTable[0].SectorsPerTrack = 63;
  g_RunningJob.DiskTable[0].TracksPerCylinder = 240;
  const uint64_t start = 2048, bytes = 40ull << 20;
  const auto volume = machine.dir() / "fat32.vol";
  fixture::VolumeContent content;
  content.kind = fixture::FsKind::Fat32;
  content.label = "GEOMETRY";
  auto made = fixture::make_volume_file(volume, bytes, 512, start, content);
  ASSERT_TRUE(made.ok()) << made.error().text();
  ASSERT_TRUE(fixture::copy_into(volume, machine.Image(1), start * 512, bytes).ok());
  LogicDRIVE t{};
  t.DiskByte = 0x81;
  t.DiskHandleRef = reinterpret_cast<uintptr_t>(target);
  t.StartSector = start;
  t.SectorCount = bytes / 512;
  t.PartitionType = 0x0C;
  EXPECT_EQ(ChangeHead(&t), 1);
  ClosePhysicalDrive(target);
  std::memset(&g_RunningJob, 0, sizeof g_RunningJob);
  EXPECT_EQ(plat::le16(machine.ImageBytes(1, start * 512, 512).data() + 26), 240);
  const auto after = machine.dir() / "fat32.after";
  ASSERT_TRUE(fixture::extract_partition(machine.Image(1), {1, start * 512, bytes}, after).ok());
  auto check = fixture::run_tool({"fsck.fat", "-n", after.string()});
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_EQ(check.output.find("differences between boot sector and its backup"), std::string::npos)
      << check.output;
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, BootFixes, ::testing::Values(512u, 4096u));

// ---- Boot references of a copied Windows -------------------------------------------------

Bytes Le(uint64_t v, int n) {
  Bytes b(n);
  for (int i = 0; i < n; ++i)
    b[i] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}

bool Contains(const std::string &hay, const Bytes &needle) {
  return hay.find(std::string(needle.begin(), needle.end())) != std::string::npos;
}

int Count(const std::string &hay, const Bytes &needle) {
  const std::string n(needle.begin(), needle.end());
  int count = 0;
  for (size_t at = hay.find(n); at != std::string::npos; at = hay.find(n, at + 1))
    ++count;
  return count;
}

// The device element's bytes 32..71: partition identity, style, disk identity.
Bytes DeviceSlice(uint64_t offset, uint32_t signature) {
  Bytes part = Le(offset, 8), disk = Le(signature, 4);
  part.resize(16, 0);
  disk.resize(16, 0);
  Bytes e = hivetest::device_element(part, true, disk);
  return Bytes(e.begin() + 32, e.begin() + 72);
}

class BootReferences : public ::testing::Test {
protected:
  static constexpr uint32_t kTargetSig = 0x12345678;
  static constexpr uint64_t kSourceStart = hivetest::kMbrOffset / 512; // 2048
  static constexpr uint64_t kTargetStart = 8192;

  void Build(const std::string &bootIni, bool failWrites = false) {
    TestDisk disk;
    disk.bytes = 48 << 20;
    TestDisk target = disk;
    if (failWrites) // every write to the copied volume fails
      target.faults = {{plat::Fault::Op::Write, kTargetStart, kTargetStart + (24 << 11), 1117}};
    machine_.emplace(std::string("boot_refs_") +
                         ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                     std::vector<TestDisk>{disk, target}, 0);
    for (const char *tool : {"mkntfs", "ntfscat", "hivexregedit"})
      if (!fixture::have_tool(tool)) {
        why_ = std::string(tool) + " is not installed";
        skip_ = true;
        return;
      }
    Bytes part = Le(hivetest::kMbrOffset, 8), sig = Le(hivetest::kMbrSig, 4);
    part.resize(16, 0);
    sig.resize(16, 0);
    system_ = hivetest::make_hive("SYSTEM", "HKEY_LOCAL_MACHINE\\SYSTEM", hivetest::system_reg(),
                                  &why_, &skip_);
    bcd_ = hivetest::make_hive("BCD", "HKEY_LOCAL_MACHINE\\BCD00000000",
                               hivetest::bcd_reg(2, part, true, sig, ".exe"), &why_, &skip_);
    if (system_.empty() || bcd_.empty())
      return;
    // Source disk: only its signature matters. Target: the copied volume at 8192.
    machine_->PutImageBytes(0, 440, Le(hivetest::kMbrSig, 4));
    machine_->PutImageBytes(1, 440, Le(kTargetSig, 4));
    fixture::VolumeContent content;
    content.kind = fixture::FsKind::Ntfs;
    content.entries = {fixture::file_entry("Windows/System32/config/SYSTEM",
                                           std::string(system_.begin(), system_.end())),
                       fixture::file_entry("Boot/BCD", std::string(bcd_.begin(), bcd_.end()))};
    if (!bootIni.empty())
      content.entries.push_back(fixture::file_entry("boot.ini", bootIni));
    part_ = {1, kTargetStart * 512, 24ull << 20};
    // The image file is written directly; the machine's faults apply to the suite's own I/O.
    auto st = fixture::make_volume(machine_->Image(1), 512, part_, content);
    if (!st) {
      why_ = st.error().text();
      skip_ = st.error().code == plat::kNotSupported;
      return;
    }
    plat::reset_machine();
    source_ = OpenPhysicalDrive(0);
    target_ = OpenPhysicalDrive(1);
    std::memset(&g_RunningJob, 0, sizeof g_RunningJob);
    g_RunningJob.SourceDisk = 0;
    g_RunningJob.TargetDisk = 1;
    g_RunningJob.SourceCount = 1;
    g_RunningJob.TargetCount = 1;
    LogicDRIVE &s = g_RunningJob.Source[0];
    s.DiskByte = 0x80;
    s.DiskHandleRef = reinterpret_cast<uintptr_t>(source_);
    s.StartSector = kSourceStart;
    s.SectorCount = part_.length / 512;
    s.PartitionType = 7;
    s.DriveLetter = 'D';
    s.Id = 1;
    LogicDRIVE &t = g_RunningJob.Target[0];
    t = s;
    t.DiskByte = 0x81;
    t.DiskHandleRef = reinterpret_cast<uintptr_t>(target_);
    t.StartSector = kTargetStart;
    t.DriveLetter = 0;
  }
  void TearDown() override {
    ClosePhysicalDrive(source_);
    ClosePhysicalDrive(target_);
    std::memset(&g_RunningJob, 0, sizeof g_RunningJob);
    g_TargetIsGpt = 0;
    machine_.reset();
  }
  std::optional<std::string> Cat(const std::string &path) {
    const auto volume = machine_->dir() / "copied.vol";
    EXPECT_TRUE(fixture::extract_partition(machine_->Image(1), part_, volume).ok());
    return copytest::NtfsCat(volume, path);
  }

  std::optional<MachineScope> machine_;
  std::string why_;
  bool skip_ = false;
  Bytes system_, bcd_;
  fixture::PlacedPartition part_{};
  DiskHandle source_ = nullptr, target_ = nullptr;
};

#define NEED_BUILT() DUPLORA_NEED(why_.empty(), why_, skip_)

TEST_F(BootReferences, MbrTargetGetsTheTargetSignatureAndOffsets) {
  Build("");
  NEED_BUILT();
  ASSERT_EQ(FixCopiedBootReferences(g_RunningJob.Source, g_RunningJob.Target, 0, 0), 1);
  const uint64_t oldOffset = hivetest::kMbrOffset, newOffset = kTargetStart * 512;
  auto system = Cat("/Windows/System32/config/SYSTEM");
  ASSERT_TRUE(system.has_value());
  Bytes oldRecord = Le(hivetest::kMbrSig, 4), newRecord = Le(kTargetSig, 4);
  for (uint8_t b : Le(oldOffset, 8))
    oldRecord.push_back(b);
  for (uint8_t b : Le(newOffset, 8))
    newRecord.push_back(b);
  EXPECT_TRUE(Contains(*system, newRecord));
  EXPECT_FALSE(Contains(*system, oldRecord));
  auto bcd = Cat("/Boot/BCD");
  ASSERT_TRUE(bcd.has_value());
  EXPECT_TRUE(Contains(*bcd, DeviceSlice(newOffset, kTargetSig)));
  EXPECT_FALSE(Contains(*bcd, DeviceSlice(oldOffset, hivetest::kMbrSig)));
  std::map<std::string, std::string> keys;
  std::string out;
  EXPECT_TRUE(hivetest::export_hive(Bytes(system->begin(), system->end()), &keys, &out)) << out;
  EXPECT_TRUE(hivetest::export_hive(Bytes(bcd->begin(), bcd->end()), &keys, &out)) << out;
}

TEST_F(BootReferences, GptTargetGetsTheTargetPartitionGuid) {
  Build("");
  NEED_BUILT();
  g_TargetIsGpt = 1;
  std::memcpy(g_RunningJob.Source[0].UniqueGuid, hivetest::kGptOld, 16);
  const Bytes fresh = hivetest::identity(0x61);
  std::memcpy(g_RunningJob.Target[0].UniqueGuid, fresh.data(), 16);
  ASSERT_EQ(FixCopiedBootReferences(g_RunningJob.Source, g_RunningJob.Target, 0, 0), 1);
  auto system = Cat("/Windows/System32/config/SYSTEM");
  ASSERT_TRUE(system.has_value());
  Bytes oldRecord = {'D', 'M', 'I', 'O', ':', 'I', 'D', ':'}, newRecord = oldRecord;
  oldRecord.insert(oldRecord.end(), hivetest::kGptOld, hivetest::kGptOld + 16);
  newRecord.insert(newRecord.end(), fresh.begin(), fresh.end());
  // C: and E: move to the new GUID; the volume-name record keeps its old one.
  EXPECT_EQ(Count(*system, newRecord), 2);
  EXPECT_EQ(Count(*system, oldRecord), 1);
}

TEST_F(BootReferences, AStoreThatCannotBeRewrittenIsReported) {
  Build("", true);
  NEED_BUILT();
  g_IgnoreIoErrors = 1;
  EXPECT_EQ(FixCopiedBootReferences(g_RunningJob.Source, g_RunningJob.Target, 0, 0), -1);
  EXPECT_GE(machine_->CountLog("を書き換えられませんでした。"), 1);
}

// A partition the source showed without a letter is examined by its content: a copied Windows
// there is moved to the target's identities as a lettered one is; a letterless inactive
// partition without a store or hive is left alone.
TEST_F(BootReferences, LetterlessInactivePartitionIsReadByItsContent) {
  Build("");
  NEED_BUILT();
  g_RunningJob.Source[0].DriveLetter = 0;
  ASSERT_EQ(FixCopiedBootReferences(g_RunningJob.Source, g_RunningJob.Target, 0, 0), 1);
  auto system = Cat("/Windows/System32/config/SYSTEM");
  ASSERT_TRUE(system.has_value());
  Bytes oldRecord = Le(hivetest::kMbrSig, 4), newRecord = Le(kTargetSig, 4);
  for (uint8_t b : Le(hivetest::kMbrOffset, 8))
    oldRecord.push_back(b);
  for (uint8_t b : Le(kTargetStart * 512, 8))
    newRecord.push_back(b);
  EXPECT_TRUE(Contains(*system, newRecord));
  EXPECT_FALSE(Contains(*system, oldRecord));

  // The same records over an empty place of both disks: nothing to rewrite, nothing written.
  const uint64_t empty = 65536;
  g_RunningJob.Source[0].StartSector = empty;
  g_RunningJob.Target[0].StartSector = empty;
  g_RunningJob.Target[0].SectorCount = g_RunningJob.Source[0].SectorCount = 8 << 11;
  const auto before = machine_->ImageBytes(1, empty * 512, 8 << 20);
  EXPECT_EQ(FixCopiedBootReferences(g_RunningJob.Source, g_RunningJob.Target, 0, 0), 0);
  EXPECT_EQ(machine_->ImageBytes(1, empty * 512, 8 << 20), before);
}

// boot.ini of an active copy names the partition by its place among the partitions: primaries
// first, gaps and the extended container not counted.
TEST_F(BootReferences, BootIniCountsPartitionsOnly) {
  const std::string ini = "[boot loader]\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS"
                          "\r\n[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(1)\\WINDOWS="
                          "\"Windows XP\"\r\n";
  Build(ini);
  NEED_BUILT();
  // Target list: gap, primary, extended container, logical, the active copy (a primary).
  LogicDRIVE copy = g_RunningJob.Target[0];
  copy.BootFlag = 0x80;
  LogicDRIVE *t = g_RunningJob.Target;
  std::memset(t, 0, sizeof(LogicDRIVE) * 5);
  t[0].StartSector = 63;
  t[0].SectorCount = 100; // a gap
  t[1].StartSector = 2048;
  t[1].SectorCount = 100;
  t[1].PartitionType = 7;
  t[2].StartSector = 4096;
  t[2].SectorCount = 4000;
  t[2].PartitionType = 5;
  t[3].StartSector = 4097;
  t[3].SectorCount = 100;
  t[3].PartitionType = 7;
  t[3].IsLogical = 1;
  t[4] = copy;
  g_RunningJob.Source[0].BootFlag = 0x80;
  ASSERT_EQ(FixCopiedBootReferences(g_RunningJob.Source, t, 0, 4), 1);
  auto text = Cat("/boot.ini");
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS=\"Windows XP\""),
            std::string::npos)
      << *text;
  EXPECT_EQ(text->find("partition(1)"), std::string::npos) << *text;
  // The copy's boot.ini is 1,024 bytes long: its text, then zeros.
  EXPECT_EQ(text->size(), 1024u);
  EXPECT_EQ(text->find_first_not_of('\0', ini.size()), std::string::npos);
}

// A number that gains a digit needs one byte more than a boot.ini without trailing blanks has:
// the copy's file is lengthened first, so the renumbering succeeds and the volume stays clean.
TEST_F(BootReferences, BootIniNumberGainingADigitFits) {
  const std::string ini = "[boot loader]\r\ndefault=multi(0)disk(0)rdisk(0)partition(9)\\WINDOWS"
                          "\r\n[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(9)\\WINDOWS="
                          "\"Windows XP\" /fastdetect";
  Build(ini);
  NEED_BUILT();
  // Three primaries, the extended container, six logicals, then the copy: a logical with the
  // boot flag, tenth of the ARC numbering.
  LogicDRIVE copy = g_RunningJob.Target[0];
  copy.BootFlag = 0x80;
  copy.IsLogical = 1;
  LogicDRIVE *t = g_RunningJob.Target;
  std::memset(t, 0, sizeof(LogicDRIVE) * 11);
  for (int i = 0; i < 10; ++i) {
    t[i].StartSector = 2048 + 4096ull * i;
    t[i].SectorCount = 100;
    t[i].PartitionType = i == 3 ? 5 : 7;
    t[i].IsLogical = i > 3;
  }
  t[10] = copy;
  g_RunningJob.Source[0].BootFlag = 0x80;
  ASSERT_EQ(FixCopiedBootReferences(g_RunningJob.Source, t, 0, 10), 1);
  auto text = Cat("/boot.ini");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->size(), 1024u);
  EXPECT_NE(text->find("default=multi(0)disk(0)rdisk(0)partition(10)\\WINDOWS\r\n"),
            std::string::npos)
      << *text;
  EXPECT_NE(text->find("rdisk(0)partition(10)\\WINDOWS=\"Windows XP\" /fastdetect"),
            std::string::npos)
      << *text;
  EXPECT_EQ(text->find("partition(9)"), std::string::npos) << *text;
  // ntfsresize checks the cluster accounting of the lengthened file, ntfsfix the volume.
  std::string out;
  EXPECT_TRUE(copytest::NtfsCheck(machine_->dir() / "copied.vol", &out)) << out;
}

TEST(SetBootIniSize, GrowsAShortFileAndNeverCutsOne) {
  MachineScope machine("bootini_size");
  const auto root = machine.dir() / "sysroot";
  for (uint64_t size : {300u, 2000u}) {
    {
      std::ofstream out(root / "boot.ini", std::ios::binary | std::ios::trunc);
      out << std::string(size, 'x');
    }
    std::filesystem::permissions(root / "boot.ini", std::filesystem::perms::owner_read);
    SetBootIniSize('C');
    EXPECT_EQ(std::filesystem::file_size(root / "boot.ini"), size < 1024 ? 1024u : size);
    std::ifstream in(root / "boot.ini", std::ios::binary);
    std::string head(size < 1024 ? size : 10, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    EXPECT_EQ(head, std::string(head.size(), 'x'));
    std::filesystem::permissions(root / "boot.ini", std::filesystem::perms::owner_all);
  }
}

} // namespace
