// Finishing a boot-time copy on a test machine: the source disk's two NTFS volumes carry a BCD
// store and SYSTEM hives naming the source signature; the target is their sector copy with a
// new signature and no boot signature. The copy's store and hives are read back with ntfscat
// and hivexregedit --export; refusals and a hive that cannot be rewritten leave the target's
// sector 0 without its boot signature and answer FALSE; the source never changes.
#include "duplora/copyrun/boot_settings_after_copy.h"

#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "duplora/copyengine/tests/target_fixture.h"
#include "duplora/copyrun/tests/boot_fixture.h"
#include "platform/bytes.h"
#include "platform/letters.h"
#include "testing/gtest_helpers.h"

namespace {

using boottest::Bytes;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint32_t kSource = 0x11223344;
constexpr uint32_t kTarget = 0x55667788;

fixture::PartitionSpec Ntfs(uint64_t mib, bool active = false) {
  fixture::PartitionSpec p;
  p.size_mib = mib;
  p.type = "07";
  p.active = active;
  return p;
}

Bytes MbrRecord(uint32_t signature, uint64_t offset) {
  Bytes b(12, 0);
  plat::put_le32(b.data(), signature);
  plat::put_le64(b.data() + 4, offset);
  return b;
}

class BootSettingsAfterCopy : public ::testing::Test {
protected:
  void TearDown() override { disks_.reset(); }

  // Source disk 0: MBR with kSource, two NTFS volumes; the first holds \Boot\BCD and both hold a
  // SYSTEM hive naming both volumes (a damaged hive on the second when asked). Target disk 1:
  // the source's sector copy with kTarget and, unless `bootSignature`, no 0x55 0xAA.
  bool Build(bool bootSignature = false, bool damagedHive = false, bool withVolumes = true) {
    for (const char *tool : {"sfdisk", "mkntfs", "ntfscat", "hivexregedit"})
      if (!fixture::have_tool(tool)) {
        why_ = std::string(tool) + " is not installed";
        skip_ = true;
        return false;
      }
    disks_.emplace(24 * kMiB, 24 * kMiB);
    fixture::DiskImageSpec spec;
    spec.style = fixture::TableStyle::Mbr;
    spec.mbr_signature = kSource;
    spec.partitions = {Ntfs(8, true), Ntfs(8)};
    if (!disks_->Layout(0, spec))
      return false;
    offC_ = disks_->placed[0][0].offset;
    offD_ = disks_->placed[0][1].offset;
    if (withVolumes && !PlaceSourceVolumes())
      return false;
    if (damagedHive && !DamageHive(1))
      return false;
    // The native program's copy: every sector, then the new signature without the boot one.
    std::vector<char> all = ReadImage(disks_->Image(0));
    plat::put_le32(reinterpret_cast<uint8_t *>(all.data()) + 440, kTarget);
    if (!bootSignature)
      all[510] = all[511] = 0;
    WriteImage(disks_->Image(1), all);
    plat::reset_machine();
    sourceHash_ = boottest::FileHash(disks_->Image(0));
    return true;
  }

  // The source's volumes, made once for the suite and copied into each test's disk 0.
  bool PlaceSourceVolumes() {
    static std::optional<std::vector<char>> made;
    if (!made) {
      std::string reg = "Windows Registry Editor Version 5.00\r\n\r\n"
                        "[HKEY_LOCAL_MACHINE\\SYSTEM\\MountedDevices]\r\n"
                        "\"\\\\DosDevices\\\\C:\"=" +
                        hivetest::reg_hex(MbrRecord(kSource, offC_)) +
                        "\r\n"
                        "\"\\\\DosDevices\\\\D:\"=" +
                        hivetest::reg_hex(MbrRecord(kSource, offD_)) +
                        "\r\n"
                        "\"\\\\DosDevices\\\\Q:\"=" +
                        hivetest::reg_hex(MbrRecord(0x0BADF00D, offC_)) + "\r\n\r\n";
      Bytes system =
          hivetest::make_hive("SYSTEM", "HKEY_LOCAL_MACHINE\\SYSTEM", reg, &why_, &skip_);
      boottest::StoreIds ids;
      ids.mbr = true;
      ids.disk = boottest::SignatureId(kSource);
      ids.boot = ids.windows = boottest::OffsetId(offC_);
      ids.recovery = boottest::OffsetId(offD_);
      Bytes store = hivetest::make_hive("BCD", "HKEY_LOCAL_MACHINE\\BCD00000000",
                                        boottest::StoreReg(ids), &why_, &skip_);
      if (system.empty() || store.empty())
        return false;
      if (!Fill(0, {{"Boot/BCD", store}, {"Windows/System32/config/SYSTEM", system}}) ||
          !Fill(1, {{"Windows/System32/config/SYSTEM", system}}))
        return false;
      made = ReadImage(disks_->Image(0));
      return true;
    }
    WriteImage(disks_->Image(0), *made);
    return true;
  }

  // Damages the bins of the SYSTEM hive on source volume `index` (the file's first "regf" in
  // the partition), so the hive exists but cannot be rewritten.
  bool DamageHive(int index) {
    std::vector<char> image = ReadImage(disks_->Image(0));
    const auto &part = disks_->placed[0][index];
    const std::string_view area(image.data() + part.offset, part.length);
    for (size_t at = 0; at + 8192 <= area.size(); at += 512)
      if (area.compare(at, 4, "regf") == 0) {
        std::memset(image.data() + part.offset + at + 4096, 0x5A, 512);
        WriteImage(disks_->Image(0), image);
        return true;
      }
    why_ = "no hive on the volume";
    return false;
  }

  static std::vector<char> ReadImage(const std::filesystem::path &path) {
    std::vector<char> bytes(std::filesystem::file_size(path));
    std::ifstream in(path, std::ios::binary);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
  }
  static void WriteImage(const std::filesystem::path &path, const std::vector<char> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  bool Fill(int index, const std::vector<std::pair<std::string, Bytes>> &files) {
    fixture::VolumeContent content;
    for (const auto &[path, bytes] : files)
      content.entries.push_back(fixture::file_entry(path, std::string(bytes.begin(), bytes.end())));
    auto st = fixture::make_volume(disks_->Image(0), 512, disks_->placed[0][index], content);
    if (!st) {
      why_ = st.error().text();
      skip_ = st.error().code == plat::kNotSupported;
    }
    return st.ok();
  }

  int Fix() {
    uint32_t source = kSource;
    uint8_t target[4];
    plat::put_le32(target, kTarget);
    return FixBootSettingsAfterBootCopy(&source, target, 0, 1);
  }

  Bytes TargetFile(int index, const std::string &path) {
    auto bytes = boottest::VolumeFile(disks_->Image(1), disks_->placed[0][index], path, false);
    EXPECT_TRUE(bytes.has_value()) << path;
    return bytes.value_or(Bytes{});
  }

  std::map<std::string, std::string> MountedDevices(int index) {
    std::map<std::string, std::string> keys;
    std::string output;
    EXPECT_TRUE(
        hivetest::export_hive(TargetFile(index, "/Windows/System32/config/SYSTEM"), &keys, &output))
        << output;
    return keys;
  }

  // Fix() finishes the target: sector 0, the store and both hives checked.
  void ExpectFinished();

  std::optional<targettest::TwoDisks> disks_;
  uint64_t offC_ = 0, offD_ = 0, sourceHash_ = 0;
  std::string why_;
  bool skip_ = false;
};

#define NEED(ok) DUPLORA_NEED(ok, why_, skip_)

// The volumes are found on the source's table by what they hold: with the letters automount
// gives them, with none, and with the Windows volume's alone (the boot volume letterless, as
// Windows leaves its System Reserved partition).
TEST_F(BootSettingsAfterCopy, StoreAndHivesOfEveryVolumeNameTheTargetThenTheBootSignatureReturns) {
  struct Case {
    const char *what;
    bool removeLetters;
    int keep; // table entry whose letter stays
  };
  for (const Case &c : {Case{"lettered", false, 0}, Case{"letterless", true, 0},
                        Case{"boot volume letterless", true, 2}}) {
    SCOPED_TRACE(c.what);
    NEED(Build());
    if (c.removeLetters) {
      ASSERT_TRUE(boottest::RemoveDiskLetters(0, c.keep));
    }
    ExpectFinished();
    disks_.reset();
  }
}

void BootSettingsAfterCopy::ExpectFinished() {
  ASSERT_EQ(Fix(), 1);

  const Bytes sector = disks_->Sector(1, 0);
  EXPECT_EQ(plat::le32(sector.data() + 440), kTarget);
  EXPECT_EQ(sector[510], 0x55);
  EXPECT_EQ(sector[511], 0xAA);

  // The store: every device names the target's signature at its own partition's offset.
  boottest::ExpectDevices(TargetFile(0, "/Boot/BCD"), boottest::SignatureId(kTarget),
                          {boottest::OffsetId(offC_), boottest::OffsetId(offD_)},
                          {boottest::SignatureId(kSource)});
  // Both hives: C: and D: name the target at their offsets (a source volume at sector 2,048 is
  // byte offset 1,048,576); another disk's record is left alone.
  ASSERT_EQ(offC_, 1048576u);
  for (int volume : {0, 1}) {
    auto keys = MountedDevices(volume);
    const std::string &lines = keys["\\MountedDevices"];
    EXPECT_NE(lines.find(hivetest::export_line("\\DosDevices\\C:", 3, MbrRecord(kTarget, offC_))),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find(hivetest::export_line("\\DosDevices\\D:", 3, MbrRecord(kTarget, offD_))),
              std::string::npos)
        << lines;
    EXPECT_NE(
        lines.find(hivetest::export_line("\\DosDevices\\Q:", 3, MbrRecord(0x0BADF00D, offC_))),
        std::string::npos)
        << lines;
  }
  EXPECT_EQ(boottest::FileHash(disks_->Image(0)), sourceHash_);
}

TEST_F(BootSettingsAfterCopy, RefusalsLeaveTheTargetUntouched) {
  struct Case {
    const char *what;
    bool bootSignature;
    uint32_t expected;
    bool damagedHive;
  };
  for (const Case &c : {Case{"boot signature already there", true, kTarget, false},
                        Case{"another signature than expected", false, 0x01020304, false},
                        Case{"a hive that cannot be rewritten", false, kTarget, true}}) {
    SCOPED_TRACE(c.what);
    NEED(Build(c.bootSignature, c.damagedHive));
    const uint64_t before = boottest::FileHash(disks_->Image(1));
    uint32_t source = kSource;
    uint8_t target[4];
    plat::put_le32(target, c.expected);
    EXPECT_EQ(FixBootSettingsAfterBootCopy(&source, target, 0, 1), 0);
    const Bytes sector = disks_->Sector(1, 0);
    EXPECT_EQ(sector[510] == 0x55 && sector[511] == 0xAA, c.bootSignature);
    if (!c.damagedHive) {
      EXPECT_EQ(boottest::FileHash(disks_->Image(1)), before);
    }
    EXPECT_EQ(boottest::FileHash(disks_->Image(0)), sourceHash_);
    disks_.reset();
  }
}

TEST_F(BootSettingsAfterCopy, NoVolumeOnTheSourceOnlyTheBootSignatureIsWritten) {
  NEED(Build(false, false, /*withVolumes=*/false));
  const Bytes before = disks_->Sector(1, 0);
  EXPECT_EQ(Fix(), 1);
  Bytes after = disks_->Sector(1, 0);
  EXPECT_EQ(after[510], 0x55);
  EXPECT_EQ(after[511], 0xAA);
  after[510] = before[510];
  after[511] = before[511];
  EXPECT_EQ(after, before);
}

TEST_F(BootSettingsAfterCopy, DisksThatDoNotOpenAnswerFalse) {
  NEED(Build());
  uint32_t source = kSource;
  uint8_t target[4];
  plat::put_le32(target, kTarget);
  EXPECT_EQ(FixBootSettingsAfterBootCopy(&source, target, 0, 7), 0);
  EXPECT_EQ(FixBootSettingsAfterBootCopy(&source, target, 9, 1), 0);
  const Bytes sector = disks_->Sector(1, 0);
  EXPECT_EQ(sector[510], 0);
}

} // namespace
