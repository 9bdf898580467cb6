// Tests of the target erase: what the disk holds afterwards (first and last sectors, the new
// empty layout as sgdisk and sfdisk read it, the kept MBR signature), the refusals (the source,
// the running system's disk, a volume that stays mounted, a declined question), the volume
// locks by letter, the product's firmware boot entries and the mounted-device name lookup.
#include "duplora/copyrun/target_erase.h"

#include <algorithm>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "duplora/copyengine/tests/target_fixture.h"
#include "duplora/copyrun/copy_job.h"
#include "duplora/diskmodel/copy_progress.h"
#include "platform/bytes.h"
#include "platform/firmware.h"
#include "platform/fs.h"
#include "platform/letters.h"
#include "platform/prompt.h"
#include "platform/registry.h"
#include "platform/source_guard.h"
#include "platform/volume.h"
#include "testing/gtest_helpers.h"

namespace {

using targettest::TwoDisks;
constexpr uint64_t kMiB = 1 << 20;

fixture::PartitionSpec Part(uint64_t mib, const char *type) {
  fixture::PartitionSpec p;
  p.size_mib = mib;
  p.type = type;
  return p;
}

bool AllZero(const std::vector<uint8_t> &v) {
  return std::all_of(v.begin(), v.end(), [](uint8_t b) { return b == 0; });
}

class EraseTest : public ::testing::Test {
protected:
  void SetUp() override {
    g_SourceDiskNumber = 0;
    g_TargetIsGpt = 0;
    // A wizard's copy unless a test says otherwise: refusals then go to a box.
    g_CommandLineMode = 0;
    g_SettingsFileMode = 0;
  }
  void TearDown() override {
    CloseAllVolumeLocks();
    g_SourceDiskNumber = -1;
    g_TargetIsGpt = 0;
    GetSettings()->SetFirmwareEnv = 0;
  }
  // The target (disk 1) laid out as a GPT disk with a data and a second partition.
  static void GptTarget(TwoDisks &d) {
    fixture::DiskImageSpec spec;
    spec.style = fixture::TableStyle::Gpt;
    spec.partitions = {Part(8, "0700"), Part(8, "0700")};
    ASSERT_TRUE(d.Layout(1, spec));
    d.Load();
  }
  static std::vector<std::vector<uint8_t>> Edges(TwoDisks &d) {
    return {d.Sector(1, 0), d.Sector(1, 1), d.Sector(1, d.Sectors(1) - 1)};
  }
};

class EraseStyles : public EraseTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(EraseStyles, GptToMbrLeavesNoGptCopyBehind) {
  TwoDisks d(8 * kMiB, 64 * kMiB, GetParam());
  GptTarget(d);
  d.scope->PutImageBytes(1, 440, {0x44, 0x33, 0x22, 0x11});
  d.Close();
  g_TargetIsGpt = 0;
  ASSERT_EQ(EraseTargetDisk(1, 1), 1);

  // Both ends are zero up to 2048 sectors, the last sector (the old backup header) included.
  const uint64_t total = d.Sectors(1);
  const uint32_t ss = d.SectorSize();
  EXPECT_TRUE(AllZero(d.scope->ImageBytes(1, ss, 2047 * ss)));
  EXPECT_TRUE(AllZero(d.scope->ImageBytes(1, (total - 2048) * ss, 2048 * ss)));
  // Sector 0 is an empty MBR that keeps the signature the disk had.
  const auto s0 = d.Sector(1, 0);
  EXPECT_EQ(plat::le32(s0.data() + 440), 0x11223344u);
  EXPECT_TRUE(AllZero(std::vector<uint8_t>(s0.begin() + 446, s0.begin() + 510)));
  auto dump = targettest::RunOnImage({"sfdisk", "--dump"}, d.Image(1), ss);
  ASSERT_TRUE(dump.has_value());
  EXPECT_NE(dump->output.find("label: dos"), std::string::npos) << dump->output;
  EXPECT_EQ(dump->output.find("start="), std::string::npos) << dump->output;
  auto probe = targettest::RunOnImage({"sgdisk", "-v"}, d.Image(1), ss);
  ASSERT_TRUE(probe.has_value());
  // sgdisk finds the MBR alone: no GPT copy, not even the backup at the disk's end.
  EXPECT_NE(probe->output.find("invalid GPT and valid MBR"), std::string::npos) << probe->output;
  EXPECT_EQ(probe->output.find("backup"), std::string::npos) << probe->output;
  EXPECT_NE(probe->output.find("No problems found"), std::string::npos) << probe->output;
}

TEST_P(EraseStyles, GptTargetGetsAnEmptyValidGptWithItsIdentity) {
  TwoDisks d(8 * kMiB, 64 * kMiB, GetParam());
  GptTarget(d);
  d.Close();
  const std::string before =
      targettest::RunOnImage({"sgdisk", "-p"}, d.Image(1), GetParam())->output;
  g_TargetIsGpt = 1;
  ASSERT_EQ(EraseTargetDisk(1, 1), 1);
  targettest::ExpectSgdiskClean(d.Image(1), GetParam());
  const std::string after =
      targettest::RunOnImage({"sgdisk", "-p"}, d.Image(1), GetParam())->output;
  auto guidLine = [](const std::string &t) {
    return t.substr(t.find("Disk identifier")).substr(0, 60);
  };
  EXPECT_EQ(guidLine(after), guidLine(before));
  EXPECT_EQ(after.find("  1  "), std::string::npos) << after;
  // The area after the new primary table and before the backup one is zero.
  const uint32_t ss = d.SectorSize();
  const uint64_t arraySectors = 16384 / ss;
  EXPECT_TRUE(AllZero(d.scope->ImageBytes(1, (2 + arraySectors) * ss, (2046 - arraySectors) * ss)));
}

TEST_P(EraseStyles, MbrDiskBecomingGptGetsAFreshIdentity) {
  TwoDisks d(8 * kMiB, 64 * kMiB, GetParam());
  fixture::DiskImageSpec spec;
  spec.style = fixture::TableStyle::Mbr;
  spec.partitions = {Part(8, "07")};
  ASSERT_TRUE(d.Layout(1, spec));
  d.Load();
  d.Close();
  g_TargetIsGpt = 1;
  ASSERT_EQ(EraseTargetDisk(1, 1), 1);
  targettest::ExpectSgdiskClean(d.Image(1), GetParam());
  auto target = plat::storage::read_layout(1);
  ASSERT_TRUE(target.ok());
  EXPECT_EQ(target->style, plat::storage::PartitionStyle::Gpt);
  EXPECT_FALSE(target->disk_guid.is_null());
  EXPECT_EQ(target->max_partitions, 128u);
  EXPECT_TRUE(target->partitions.empty());
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, EraseStyles, ::testing::Values(512u, 4096u));

TEST_F(EraseTest, NeverTheSourceOrTheRunningSystemsDisk) {
  TwoDisks d(8 * kMiB, 64 * kMiB);
  GptTarget(d);
  d.Close();
  const auto before = Edges(d);
  g_SourceDiskNumber = 1;
  EXPECT_EQ(EraseTargetDisk(1, 1), 0);
  EXPECT_EQ(DeleteTargetHDD(1, 0, nullptr), 0);
  EXPECT_EQ(Edges(d), before);

  g_SourceDiskNumber = 0;
  SetEraseSourceDisk(1);
  EXPECT_EQ(EraseTargetDisk(1, 1), 0);
  EXPECT_EQ(Edges(d), before);
  SetEraseSourceDisk(-1);

  d.EditMachine([](plat::Machine &m) { m.system_disk = 1; });
  EXPECT_EQ(EraseTargetDisk(1, 1), 0);
  EXPECT_EQ(DeleteTargetHDD(1, 0, nullptr), 0);
  EXPECT_EQ(Edges(d), before);
  EXPECT_GE(d.scope->CountLog("実行中のシステムのディスクのため消去できません"), 1);

  // Under Windows PE nothing runs from the disks.
  d.EditMachine([](plat::Machine &m) { m.pe = true; });
  EXPECT_EQ(EraseTargetDisk(1, 1), 1);
}

TEST_F(EraseTest, ADeclinedQuestionChangesNothing) {
  TwoDisks d(8 * kMiB, 64 * kMiB);
  GptTarget(d);
  d.Close();
  const auto before = Edges(d);
  {
    std::ofstream(d.scope->dir() / "answers.json")
        << R"([{"match": "コピー先ディスクの", "answer": "no"}])";
  }
  EXPECT_EQ(EraseTargetDisk(1, 0), 0);
  EXPECT_EQ(Edges(d), before);
  ASSERT_FALSE(plat::recorded().empty());
  EXPECT_NE(plat::recorded().back().question.text.find("パーティションは消去されますが"),
            std::string::npos);
}

TEST_F(EraseTest, AnEmptyDiskIsErasedWithoutAQuestion) {
  TwoDisks d(8 * kMiB, 64 * kMiB);
  d.Load();
  d.Close();
  EXPECT_EQ(EraseTargetDisk(1, 0), 1);
  EXPECT_TRUE(plat::recorded().empty());
}

// A lettered NTFS volume on the target, mounted by the suite.
class MountedTarget : public EraseTest {
protected:
  void Make(TwoDisks &d) {
    if (!plat::fs::mounting_available())
      GTEST_SKIP() << "no mounts on this machine";
    auto v = d.LayoutFat32Volume(1, "held open");
    DUPLORA_ASSERT_FIXTURE(v);
    letter_ = v->letter;
    d.Load();
    d.Close();
    auto root = plat::fs::root_of(letter_);
    DUPLORA_ASSERT_FIXTURE(root);
    root_ = *root;
  }
  char letter_ = 0;
  std::filesystem::path root_;
};

TEST_F(MountedTarget, AVolumeWithOpenFilesStopsTheErase) {
  TwoDisks d(8 * kMiB, 96 * kMiB);
  ASSERT_NO_FATAL_FAILURE(Make(d));
  if (IsSkipped())
    return;
  const auto before = Edges(d);
  {
    std::ifstream held(root_ / "a.txt");
    ASSERT_TRUE(held.is_open());
    g_TargetIsGpt = 1;
    EXPECT_EQ(EraseTargetDisk(1, 1), 0);
  }
  EXPECT_EQ(Edges(d), before);
  EXPECT_GE(d.scope->CountLog("使用中のため、消去を中止しました"), 1);
  // No lock is left behind.
  for (const auto &held : g_VolumeLocks)
    EXPECT_EQ(held, nullptr);
}

TEST_F(MountedTarget, TheSuitesOwnIdleMountIsTakenAway) {
  TwoDisks d(8 * kMiB, 96 * kMiB);
  ASSERT_NO_FATAL_FAILURE(Make(d));
  if (IsSkipped())
    return;
  ASSERT_TRUE(plat::fs::is_mounted(letter_));
  g_TargetIsGpt = 1;
  EXPECT_EQ(EraseTargetDisk(1, 1), 1);
  EXPECT_FALSE(plat::fs::is_mounted(letter_));
  targettest::ExpectSgdiskClean(d.Image(1), 512);
}

// A FAT32 volume on the source (disk 0), lettered or not, that the suite mounted read-write
// before the copy's guard started (a letterless one under its "Volume{GUID}" name): the guard
// takes the writable mount down, or, when files on it are open so that it stays, refuses the copy
// naming the volume. Nothing is written either way.
TEST_F(EraseTest, WritableSourceMountMadeBeforeTheGuard) {
  if (!plat::fs::mounting_available())
    GTEST_SKIP() << "no mounts on this machine";
  struct Case {
    bool lettered;
    bool heldOpen;
    int answer;
  } cases[] = {{true, false, 1}, {true, true, 0}, {false, false, 1}, {false, true, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.lettered ? "lettered, " : "letterless, ") +
                 (c.heldOpen ? "files open" : "idle"));
    TwoDisks d(48 * kMiB, 64 * kMiB);
    auto v = d.LayoutFat32Volume(0, "source file");
    DUPLORA_ASSERT_FIXTURE(v);
    const char letter = v->letter;
    if (!c.lettered) {
      ASSERT_TRUE(plat::letters::remove_letter(letter).ok());
    }
    // The name the volume is mounted under and named by.
    std::string guid = plat::letters::volume_guid_path(*v);
    guid = guid.substr(guid.find("Volume{"), guid.size() - guid.find("Volume{") - 1);
    const std::string name = c.lettered ? std::string(1, letter) + ":" : guid;
    auto root = c.lettered ? plat::fs::root_of(letter, plat::fs::Access::Write)
                           : plat::fs::host_path("\\\\?\\" + guid + "\\", plat::fs::Access::Write);
    DUPLORA_ASSERT_FIXTURE(root);
    const std::filesystem::path point = *root;
    ASSERT_TRUE(plat::fs::is_mount_point(point)) << point;
    const auto target = Edges(d);
    plat::clear_recorded();
    {
      std::ifstream held;
      if (c.heldOpen)
        held.open(point / "a.txt");
      EXPECT_EQ(GuardCopyDisks(0, 1), c.answer);
      EXPECT_EQ(plat::fs::is_mount_point(point), c.heldOpen) << "a writable source mount stayed";
    }
    if (c.heldOpen) {
      EXPECT_GE(d.scope->CountLog(name + " が書き込み可能にマウントされたまま"), 1);
      const auto shown = plat::recorded();
      EXPECT_TRUE(!shown.empty() &&
                  shown.back().question.text.find(name + " が書き込み可能") != std::string::npos)
          << "the refusal was only logged";
    }
    EXPECT_EQ(Edges(d), target);
    plat::fs::unmount_all();
    plat::storage::release_source_guards();
  }
}

TEST_F(EraseTest, LocksByLetter) {
  TwoDisks d(8 * kMiB, 64 * kMiB);
  fixture::DiskImageSpec spec;
  spec.style = fixture::TableStyle::Gpt;
  spec.partitions = {Part(16, "0700")};
  ASSERT_TRUE(d.Layout(1, spec));
  d.EditMachine([](plat::Machine &m) {
    plat::VolumeSpec e;
    e.letter = 'E';
    e.disk = 1;
    e.partition = 1;
    m.volumes.push_back(e);
  });
  EXPECT_EQ(LockDrive(0), 1);
  EXPECT_EQ(LockDrive('1'), 0);
  EXPECT_EQ(UnLockDrive('E'), 0);
  EXPECT_EQ(d.scope->CountLog("UnLockDrive: E ドライブはロックしていません。"), 1);

  ASSERT_NE(LockDrive('e'), 0);
  ASSERT_NE(g_VolumeLocks['E' - 'A'], nullptr);
  EXPECT_TRUE(g_VolumeLocks['E' - 'A']->locked());
  // Locking a held letter again replaces its lock.
  EXPECT_NE(LockDrive('E'), 0);
  EXPECT_TRUE(g_VolumeLocks['E' - 'A']->locked());
  EXPECT_NE(UnLockDrive('E'), 0);
  EXPECT_EQ(g_VolumeLocks['E' - 'A'], nullptr);

  ASSERT_NE(LockDrive('E'), 0);
  EXPECT_EQ(UnlockAllDrives(), 1);
  ASSERT_NE(LockDrive('E'), 0);
  CloseAllVolumeLocks();
  EXPECT_EQ(g_VolumeLocks['E' - 'A'], nullptr);
  // Released: the volume opens again.
  EXPECT_TRUE(plat::storage::Volume::open('E').ok());
}

// A load option: attributes, device-path length, description, then a hard-drive node naming
// the partition GUID and the end node.
std::vector<uint8_t> LoadOption(const std::string &description, const uint8_t *partitionGuid) {
  std::vector<uint8_t> o(6, 0);
  plat::put_le32(o.data(), 1);
  for (char c : description) {
    o.push_back(static_cast<uint8_t>(c));
    o.push_back(0);
  }
  o.push_back(0);
  o.push_back(0);
  std::vector<uint8_t> node(42, 0);
  node[0] = 4;
  node[1] = 1;
  node[2] = 42;
  std::memcpy(node.data() + 24, partitionGuid, 16);
  const uint8_t end[4] = {0x7F, 0xFF, 4, 0};
  o.insert(o.end(), node.begin(), node.end());
  o.insert(o.end(), end, end + 4);
  plat::put_le16(o.data() + 4, 46);
  return o;
}

TEST_F(EraseTest, RemovesOnlyTheProductsBootEntriesForTheTargetEsp) {
  TwoDisks d(8 * kMiB, 64 * kMiB);
  fixture::DiskImageSpec spec;
  spec.style = fixture::TableStyle::Gpt;
  spec.partitions = {Part(8, "ef00"), Part(8, "0700")};
  ASSERT_TRUE(d.Layout(1, spec));
  d.Load();
  std::vector<LogicDRIVE> list(kMaxLogicDrives);
  const int count = GetDiskPartitions(1, list.data());
  const LogicDRIVE *esp = nullptr;
  for (int i = 0; i < count; ++i)
    if (list[i].TypeGuid[0] == 0x28)
      esp = &list[i];
  ASSERT_NE(esp, nullptr);
  uint8_t other[16] = {1, 2, 3};

  const plat::Guid global = *plat::parse_guid("8BE4DF61-93CA-11d2-AA0D-00E098032B8C");
  auto set = [&](const char *name, const std::vector<uint8_t> &data) {
    ASSERT_TRUE(plat::firmware::set_variable(name, global, data).ok());
  };
  set("Boot0001", LoadOption("Duplora Boot", esp->UniqueGuid));
  set("Boot0002", LoadOption("Windows Boot Manager", esp->UniqueGuid));
  set("Boot0003", LoadOption("Duplora (2)", esp->UniqueGuid));
  set("Boot0004", LoadOption("Duplora elsewhere", other));
  // Options under upper-case hex digits, and one an earlier version wrote under lower-case
  // digits, which the firmware never lists.
  set("Boot000B", LoadOption("Duplora Boot", esp->UniqueGuid));
  set("Boot000a", LoadOption("Duplora Boot", esp->UniqueGuid));
  set("BootOrder", {1, 0, 2, 0, 3, 0, 4, 0, 0x0B, 0});

  EXPECT_EQ(RemoveTargetUefiBootEntries(1, count, list.data()), 1) << "the option is off";
  GetSettings()->SetFirmwareEnv = 1;
  EXPECT_EQ(RemoveTargetUefiBootEntries(1, count, list.data()), 1);
  EXPECT_FALSE(plat::firmware::get_variable("Boot0001", global).ok());
  EXPECT_FALSE(plat::firmware::get_variable("Boot0003", global).ok());
  EXPECT_TRUE(plat::firmware::get_variable("Boot0002", global).ok());
  EXPECT_TRUE(plat::firmware::get_variable("Boot0004", global).ok());
  EXPECT_FALSE(plat::firmware::get_variable("Boot000B", global).ok());
  EXPECT_FALSE(plat::firmware::get_variable("Boot000a", global).ok());
  EXPECT_EQ(*plat::firmware::get_variable("BootOrder", global), (std::vector<uint8_t>{2, 0, 4, 0}));
  // Nothing left to remove.
  EXPECT_EQ(RemoveTargetUefiBootEntries(1, count, list.data()), 0);

  d.EditMachine([](plat::Machine &m) { m.firmware = plat::Firmware::Bios; });
  EXPECT_EQ(RemoveTargetUefiBootEntries(1, count, list.data()), 0);
}

TEST_F(EraseTest, MountedVolumeNameByMbrIdentity) {
  TwoDisks d(8 * kMiB, 64 * kMiB);
  fixture::DiskImageSpec spec;
  spec.style = fixture::TableStyle::Mbr;
  spec.mbr_signature = 0x01020304;
  spec.partitions = {Part(8, "07")};
  ASSERT_TRUE(d.Layout(1, spec));
  auto key =
      plat::registry::Key::create(plat::registry::Root::LocalMachine, "SYSTEM\\MountedDevices");
  ASSERT_TRUE(key.ok());
  std::vector<uint8_t> data(12, 0);
  plat::put_le32(data.data(), 0x01020304);
  plat::put_le64(data.data() + 4, 2048ull * 512);
  ASSERT_TRUE(key->set_value("\\DosDevices\\E:", plat::registry::kRegBinary, data).ok());
  ASSERT_TRUE(key->set_value("\\??\\Volume{0a0b0c0d-0000-0000-0000-000000000001}",
                             plat::registry::kRegBinary, data)
                  .ok());
  std::string name;
  EXPECT_EQ(GetMountedVolumeName(1, 2048, name), 1);
  EXPECT_EQ(name, "\\??\\Volume{0a0b0c0d-0000-0000-0000-000000000001}");
  EXPECT_EQ(GetMountedVolumeName(1, 4096, name), 0);

  // The Windows PE erase leaves the running registry's records alone; the clean-up itself
  // removes the disk's values and its letters.
  d.Load();
  d.Close();
  ASSERT_EQ(EraseTargetDisk(1, 1), 1);
  EXPECT_TRUE(key->query_value("\\DosDevices\\E:").ok());
  plat::storage::Layout old;
  old.style = plat::storage::PartitionStyle::Mbr;
  old.mbr_signature = 0x01020304;
  EXPECT_EQ(ForgetMountedDevicesOfDisk(old, "E"), 2);
  EXPECT_TRUE(key->values()->empty());
}

} // namespace
