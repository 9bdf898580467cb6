// Mounted-device records on test machines: drive letters found by GPT unique GUID and by MBR
// signature and offset among the registry's records and the machine's letters, the ten-attempt
// wait, the volume labelled "EFI", and the copied Windows' MountedDevices cleared (checked with
// ntfscat and hivexregedit --export), including a copy whose hive cannot be reached.
#include "duplora/copyrun/mounted_devices.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "duplora/copyengine/tests/target_fixture.h"
#include "duplora/copyrun/tests/boot_fixture.h"
#include "duplora/diskmodel/copy_progress.h"
#include "platform/clock.h"
#include "platform/letters.h"
#include "platform/registry.h"
#include "testing/gtest_helpers.h"

namespace {

using boottest::Bytes;

constexpr uint64_t kMiB = 1 << 20;
// Disk signature given to the MBR test disk. A mounted-device record belongs to that disk when it
// holds this value, so the tests set it against a record with another one.
constexpr uint32_t kSignature = 0x5A5A0001;

// The type code has to suit the table style: the MBR layout here passes "07", the GPT layouts pass
// "0700".
fixture::PartitionSpec Part(uint64_t mib, const char *type, bool active = false,
                            uint64_t attributes = 0) {
  fixture::PartitionSpec p;
  p.size_mib = mib;
  p.type = type;
  p.active = active;
  p.gpt_attributes = attributes;
  return p;
}

class MountedDevices : public ::testing::Test {
protected:
  // g_TargetIsGpt is a global that outlives the fixture, so a test that set it to 1 would
  // otherwise change the lookups of the next one.
  void TearDown() override {
    g_TargetIsGpt = 0;
    disks_.reset();
  }
  // Disk 1 laid out with `spec`; NTFS volumes (with the given SYSTEM hive text, or none) on the
  // listed partitions. False with why_ when a tool or FUSE is missing.
  bool Build(fixture::DiskImageSpec spec, const std::vector<std::pair<int, std::string>> &ntfs) {
    // Checked before any disk is made. skip_ marks a missing tool, which tells the caller's NEED
    // that this is not a failure of the code under test.
    for (const char *tool : {"sgdisk", "sfdisk", "mkntfs", "ntfscat", "hivexregedit", "mkfs.fat"})
      if (!fixture::have_tool(tool)) {
        why_ = std::string(tool) + " is not installed";
        skip_ = true;
        return false;
      }
    disks_.emplace(8 * kMiB, 128 * kMiB);
    if (!disks_->Layout(1, spec))
      return false;
    for (const auto &[index, reg] : ntfs) {
      fixture::VolumeContent content;
      // An empty hive text still makes the volume, but without a SYSTEM file; a partition not
      // listed at all stays without a file system.
      if (!reg.empty()) {
        Bytes hive =
            hivetest::make_hive("SYSTEM", "HKEY_LOCAL_MACHINE\\SYSTEM", reg, &why_, &skip_);
        if (hive.empty())
          return false;
        content.entries = {fixture::file_entry("Windows/System32/config/SYSTEM",
                                               std::string(hive.begin(), hive.end()))};
      }
      if (!Make(index, content))
        return false;
    }
    // The order matters: the volumes must be in the image before the machine is read anew, and the
    // partition records are taken from that fresh state.
    plat::reset_machine();
    disks_->Load();
    target_.assign(kMaxLogicDrives, LogicDRIVE{});
    std::memset(target_.data(), 0, target_.size() * sizeof(LogicDRIVE));
    GetDiskPartitions(1, target_.data());
    // Records with DiskByte 0 are unused slots. The others carry the disk's handle as an integer;
    // disks_ owns it, so target_ is of use only while disks_ lives.
    for (auto &r : target_)
      if (r.DiskByte != 0)
        r.DiskHandleRef = reinterpret_cast<uintptr_t>(disks_->targetHandle);
    return true;
  }
  // `index` is the place in spec.partitions, not in target_. An unsupported operation sets skip_;
  // other errors leave it false and count as failures.
  bool Make(int index, const fixture::VolumeContent &content) {
    auto st = fixture::make_volume(disks_->Image(1), 512, disks_->placed[1][index], content);
    if (!st) {
      why_ = st.error().text();
      skip_ = st.error().code == plat::kNotSupported;
    }
    return st.ok();
  }
  // Turns a place in the spec into a place in target_ by comparing starts, so the two orders need
  // not agree. Placed offsets are bytes and records hold 512-byte sectors: an offset of 1,048,576
  // is looked up as 2048. With no match the test is marked failed and goes on with record 0.
  int At(int n) const {
    const uint64_t start = disks_->placed[1][n].offset / 512;
    for (int i = 0; i < kMaxLogicDrives; ++i)
      if (target_[i].StartSector == start)
        return i;
    ADD_FAILURE() << "no record at " << start;
    return 0;
  }
  // Reads the hive straight from the disk image, without a drive letter, so it also works for the
  // partition that has none.
  std::optional<Bytes> System(int n) {
    return boottest::VolumeFile(disks_->Image(1), disks_->placed[1][n],
                                "/Windows/System32/config/SYSTEM", false);
  }
  // Writes to the test machine's own registry, not to the copied hive. A failed ASSERT leaves just
  // this helper; the calling test runs on.
  static void SetRecord(const std::string &name, const Bytes &data) {
    auto key =
        plat::registry::Key::create(plat::registry::Root::LocalMachine, "SYSTEM\\MountedDevices");
    ASSERT_TRUE(key.ok());
    ASSERT_TRUE(key->set_value(name, plat::registry::kRegBinary, data).ok());
  }

  std::optional<targettest::TwoDisks> disks_;
  std::vector<LogicDRIVE> target_;
  std::string why_;
  bool skip_ = false;
};

#define NEED(ok) DUPLORA_NEED(ok, why_, skip_)

// Layout of an MBR record: the signature in bytes 0 to 3 and the partition's byte offset in bytes
// 4 to 11, both little-endian. Signature 0x0BADF00D with offset 25 MiB (0x1900000) gives 0D F0 AD
// 0B 00 00 90 01 00 00 00 00.
Bytes MbrRecord(uint32_t signature, uint64_t offset) {
  Bytes b(12, 0);
  plat::put_le32(b.data(), signature);
  plat::put_le64(b.data() + 4, offset);
  return b;
}

TEST_F(MountedDevices, LettersByMbrSignatureAndOffset) {
  fixture::DiskImageSpec spec;
  spec.style = fixture::TableStyle::Mbr;
  spec.mbr_signature = kSignature;
  spec.partitions = {Part(24, "07", true), Part(24, "07")};
  // The second partition gets no volume, so the machine gives it no letter and its lookup depends
  // on the registry records alone.
  NEED(Build(spec, {{0, ""}}));
  const uint64_t first = disks_->placed[1][0].offset, second = disks_->placed[1][1].offset;
  // A record of another disk at the second partition's offset, a GPT record, and values that
  // are no drive-letter record.
  SetRecord("\\DosDevices\\Q:", MbrRecord(0x0BADF00D, second));
  Bytes gpt = {'D', 'M', 'I', 'O', ':', 'I', 'D', ':'};
  const Bytes guid = hivetest::identity(0x31);
  gpt.insert(gpt.end(), guid.begin(), guid.end());
  SetRecord("\\DosDevices\\R:", gpt);
  // Signature and offset both fit the second partition, but the name holds a volume GUID and no
  // letter, so the lookup must pass it over.
  SetRecord("\\??\\Volume{0a0b0c0d-0000-0000-0000-000000000001}", MbrRecord(kSignature, second));
  SetRecord("\\DosDevices\\S:", {1, 2});

  auto volume = plat::letters::volume_at(1, first);
  ASSERT_TRUE(volume.ok());
  const char letter = volume->letter;
  ASSERT_NE(letter, 0) << "the NTFS partition takes a letter";
  // The lookup takes a start in sectors, while the registry records hold bytes.
  EXPECT_EQ(FindLetterByMbrOffset(disks_->targetHandle, first / 512), letter);
  // Only a record of another signature names the second partition.
  EXPECT_EQ(FindLetterByMbrOffset(disks_->targetHandle, second / 512), 0);
  plat::Guid g;
  std::memcpy(g.bytes.data(), guid.data(), 16);
  EXPECT_EQ(FindLetterByPartitionGuid(g), 'R');

  MbrMountedLetter mbr[kMaxMountedLetters];
  const int n = ListMbrMountedLetters(mbr);
  bool sawQ = false;
  // The list may also hold the machine's own letters, so the loop looks for Q and S by name and
  // does not check the count.
  for (int i = 0; i < n; ++i) {
    EXPECT_NE(mbr[i].Letter, 'S');
    if (mbr[i].Letter == 'Q') {
      sawQ = true;
      EXPECT_EQ(mbr[i].Signature, 0x0BADF00Du);
      EXPECT_EQ(mbr[i].Offset, second);
    }
  }
  EXPECT_TRUE(sawQ);

  g_TargetIsGpt = 0;
  EXPECT_EQ(FindTargetBootLetter(target_.data()), letter);
  // The boot partition is told by its BootFlag: once that is cleared, the same volume with the
  // same letter is no longer found.
  target_[At(0)].BootFlag = 0;
  EXPECT_EQ(FindTargetBootLetter(target_.data()), 0);
}

TEST_F(MountedDevices, WaitGivesUpAfterTenAttempts) {
  fixture::DiskImageSpec spec;
  spec.style = fixture::TableStyle::Gpt;
  spec.partitions = {Part(24, "0700")};
  // No volume is made, so the partition never gets a letter and the wait has to run to its end.
  NEED(Build(spec, {}));
  const uint64_t before = plat::tick_count_ms();
  EXPECT_EQ(WaitForPartitionLetter(target_.data(), At(0), 1), 0);
  // Each attempt refreshes twice (2 s each) and waits 1 s.
  EXPECT_GE(plat::tick_count_ms() - before, 10u * 5000u);
}

TEST_F(MountedDevices, TheVolumeLabelledEfi) {
  fixture::DiskImageSpec spec;
  spec.style = fixture::TableStyle::Gpt;
  spec.partitions = {Part(24, "0700"), Part(40, "0700")};
  NEED(Build(spec, {{0, ""}}));
  // The first volume has a letter but not the label. Both partitions have type 0700, so it is the
  // label that decides, not the partition type.
  EXPECT_EQ(FindEfiLabelledDrive(), 0);
  NEED(Make(1, [] {
    fixture::VolumeContent c;
    c.kind = fixture::FsKind::Fat32;
    c.label = "EFI";
    return c;
  }()));
  // The volume was written after Build had read the machine; without this the letters would still
  // be those from before.
  plat::reset_machine();
  auto volume = plat::letters::volume_at(1, disks_->placed[1][1].offset);
  ASSERT_TRUE(volume.ok());
  EXPECT_NE(volume->letter, 0);
  EXPECT_EQ(FindEfiLabelledDrive(), volume->letter);
}

// A hive whose MountedDevices key exists but holds no values.
std::string EmptyMountedDevicesReg() {
  return "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Select]\r\n"
         "\"Current\"=dword:00000001\r\n\r\n[HKEY_LOCAL_MACHINE\\SYSTEM\\MountedDevices]\r\n\r\n";
}

TEST_F(MountedDevices, ClearsTheCopiedWindowsRecords) {
  fixture::DiskImageSpec spec;
  spec.style = fixture::TableStyle::Gpt;
  // A Windows copy, a volume without Windows, a Windows whose records are already gone, and a
  // Windows copy on a partition that takes no letter.
  spec.partitions = {Part(24, "0700"), Part(16, "0700"), Part(16, "0700"),
                     Part(16, "0700", false, 1ull << 63)};
  // Partitions 0 and 3 get the same hive; they differ in GPT attribute bit 63, which keeps a
  // letter from being assigned to partition 3.
  NEED(Build(spec, {{0, hivetest::system_reg()},
                    {1, ""},
                    {2, EmptyMountedDevicesReg()},
                    {3, hivetest::system_reg()}}));
  g_TargetIsGpt = 1;
  const auto before = System(0);
  ASSERT_TRUE(before.has_value());
  std::map<std::string, std::string> old, now;
  ASSERT_TRUE(hivetest::export_hive(*before, &old));
  // The copy must hold records to begin with, or the check for an empty key below would prove
  // nothing.
  ASSERT_NE(old["\\MountedDevices"], "");

  EXPECT_EQ(ClearCopyMountedDevices(target_.data(), At(0)), 1);
  auto after = System(0);
  ASSERT_TRUE(after.has_value());
  std::string out;
  ASSERT_TRUE(hivetest::export_hive(*after, &now, &out)) << out;
  EXPECT_EQ(now["\\MountedDevices"], "");
  // The rest of the hive must come through the edit unchanged.
  EXPECT_EQ(hivetest::changed_keys(old, now), std::vector<std::string>{"\\MountedDevices"});

  // Nothing to clear: answered 1, the volume unchanged.
  const uint64_t plainOffset = disks_->placed[1][1].offset;
  // 16 MiB is the partition's whole size, so a write anywhere in the volume would show.
  const auto plain = disks_->scope->ImageBytes(1, plainOffset, 16 * kMiB);
  EXPECT_EQ(ClearCopyMountedDevices(target_.data(), At(1)), 1);
  EXPECT_EQ(disks_->scope->ImageBytes(1, plainOffset, 16 * kMiB), plain);
  EXPECT_EQ(ClearCopyMountedDevices(target_.data(), At(2)), 1);
  ASSERT_TRUE(hivetest::export_hive(System(2).value_or(Bytes{}), &now));
  EXPECT_EQ(now["\\MountedDevices"], "");
  // Indexes just outside 0 to kMaxLogicDrives - 1 are answered like a volume with nothing to
  // clear.
  EXPECT_EQ(ClearCopyMountedDevices(target_.data(), -1), 1);
  EXPECT_EQ(ClearCopyMountedDevices(target_.data(), kMaxLogicDrives), 1);

  // Fault row: the hive is there but no letter reaches it.
  EXPECT_EQ(ClearCopyMountedDevices(target_.data(), At(3)), 0);
  ASSERT_TRUE(hivetest::export_hive(System(3).value_or(Bytes{}), &now));
  // After the failed call the records are still in the hive, and the log says that no drive letter
  // is assigned.
  EXPECT_NE(now["\\MountedDevices"], "");
  EXPECT_GE(disks_->scope->CountLog("ドライブレターが割り当てられません。"), 1);
}

} // namespace
