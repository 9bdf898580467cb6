// End-to-end test of the identity rewrite on a GPT image holding a SYSTEM hive and BCD stores.
// The NTFS volumes are rewritten for a layout's new unique GUIDs and read back with ntfscat
// and hivexregedit --export.
#include "duplora/diskmodel/identity_rewrite.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "duplora/diskmodel/disk_map.h"
#include "duplora/diskmodel/gpt_helpers.h"
#include "duplora/diskmodel/physical_disk_reader.h"
#include "duplora/diskmodel/tests/partition_fixture.h"
#include "testing/gtest_helpers.h"
#include "testing/volumes.h"

// The hive fixture builders and the hivex read-backs the volume library's tests use.
#include "libs/volumelib/tests/hive_test_util.h"

namespace {

namespace fs = std::filesystem;
using hivetest::Bytes;

constexpr const char *kSystemPath = "Windows/System32/config/SYSTEM";
constexpr const char *kMsStore = "EFI/Microsoft/Boot/BCD";
constexpr const char *kNecStore = "EFI/NEC/Boot/BCD";

// The source disk's GUID and its partitions' unique GUIDs, and the layout's new ones.
const Bytes kSourceDiskGuid = hivetest::identity(0x50);
const Bytes kSourceEsp = hivetest::identity(0x10);
const Bytes kSourceWindows(hivetest::kGptOld, hivetest::kGptOld + 16);
// The data partition is the one MountedDevices names as H: (last byte flipped).
Bytes SourceData() {
  Bytes b = kSourceWindows;
  b[15] ^= 0x01;
  return b;
}
const Bytes kNewEsp = hivetest::identity(0x90);
const Bytes kNewWindows = hivetest::identity(0xA0);
const Bytes kNewData = hivetest::identity(0xB0);

std::string Text(const Bytes &b) { return std::string(b.begin(), b.end()); }

// "aa,bb,..." as hivexregedit --export writes the bytes inside a hex value.
std::string HexList(const Bytes &b) { return hivetest::reg_hex(b).substr(4); }

// Every occurrence of `from` in `text` replaced by `to`; how many through `count`.
std::string ReplaceAll(std::string text, const std::string &from, const std::string &to,
                       int *count) {
  *count = 0;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
    ++*count;
  }
  return text;
}

// A file of an NTFS partition of the image, read by ntfscat; false when the tool fails.
bool NtfsCat(const fs::path &image, const fixture::PlacedPartition &part, const std::string &path,
             Bytes *out) {
  const fs::path dir = fixture::fresh_dir("identity_e2e_cat_" + std::to_string(::getpid()));
  const fs::path volume = dir / "volume.img", file = dir / "file";
  if (!fixture::extract_partition(image, part, volume).ok())
    return false;
  auto run = fixture::run_tool({"sh", "-c", "exec ntfscat \"$1\" \"$2\" > \"$3\"", "ntfscat",
                                volume.string(), path, file.string()});
  if (run.status != 0)
    return false;
  *out = hivetest::read_bytes(file);
  return true;
}

// The whole export of a hive as one text, keys in order.
std::string ExportText(const Bytes &hive) {
  std::map<std::string, std::string> keys;
  std::string output;
  EXPECT_TRUE(hivetest::export_hive(hive, &keys, &output)) << output;
  std::string all;
  for (const auto &[key, values] : keys)
    all += "[" + key + "]\n" + values;
  return all;
}

struct Image {
  std::vector<fixture::PlacedPartition> parts; // ESP, Windows, data
  Bytes system, bcd, necBcd;
  std::string why;
  bool skip = false;
};

// Disk 0 of the machine: a GPT disk with an NTFS volume holding the boot stores, an NTFS
// volume holding the Windows tree with the SYSTEM hive, and a raw data partition.
Image MakeTarget(const coretest::MachineScope &m) {
  Image r;
  for (const char *tool : {"mkntfs", "ntfscat", "hivexregedit", "sgdisk"})
    if (!fixture::have_tool(tool)) {
      r.why = std::string(tool) + " is not installed";
      r.skip = true;
      return r;
    }
  r.system = hivetest::make_hive("SYSTEM", "HKEY_LOCAL_MACHINE\\SYSTEM", hivetest::system_reg(),
                                 &r.why, &r.skip);
  // Loaders whose application and OS devices name (source disk, source ESP).
  r.bcd = hivetest::make_hive("BCD", "HKEY_LOCAL_MACHINE\\BCD00000000",
                              hivetest::bcd_reg(3, kSourceEsp, false, kSourceDiskGuid, ".efi"),
                              &r.why, &r.skip);
  r.necBcd = hivetest::make_hive("BCDNEC", "HKEY_LOCAL_MACHINE\\BCD00000000",
                                 hivetest::bcd_reg(2, kSourceEsp, false, kSourceDiskGuid, ".efi"),
                                 &r.why, &r.skip);
  if (r.system.empty() || r.bcd.empty() || r.necBcd.empty())
    return r;

  fixture::DiskImageSpec spec;
  spec.style = fixture::TableStyle::Gpt;
  spec.size_mib = 96;
  spec.partitions.resize(3);
  spec.partitions[0].size_mib = 16;
  spec.partitions[0].type = "ef00";
  spec.partitions[1].size_mib = 48;
  spec.partitions[2].size_mib = 8;
  r.parts = parttest::MakeImage(m, 0, spec);
  if (r.parts.size() != 3) {
    r.why = "the GPT image could not be made";
    return r;
  }

  auto volume = [&](const fixture::PlacedPartition &part, const std::string &label,
                    std::vector<fixture::TreeEntry> entries) {
    fixture::VolumeContent content;
    content.kind = fixture::FsKind::Ntfs;
    content.label = label;
    content.entries = std::move(entries);
    auto st = fixture::make_volume(m.Image(0), 512, part, content);
    if (!st.ok()) {
      r.why = st.error().text();
      r.skip = st.error().code == plat::kNotSupported;
      return false;
    }
    return true;
  };
  if (!volume(r.parts[0], "ESP",
              {fixture::file_entry(kMsStore, Text(r.bcd)),
               fixture::file_entry(kNecStore, Text(r.necBcd))}) ||
      !volume(r.parts[1], "WINDOWS",
              {fixture::file_entry(kSystemPath, Text(r.system)),
               fixture::file_entry("Windows/notepad.exe", "MZ")})) {
    r.parts.clear();
    return r;
  }
  // The data partition holds no file system at all: a recognisable pattern.
  m.PutImageBytes(0, r.parts[2].offset, Bytes(1 << 20, 0xA5));
  plat::reset_machine();
  return r;
}

// The disk map's objects: disk 0 the target (its own image), disk 1 the source the layout was
// copied from (never read).
struct Disks {
  CLogicDiskInfo *target = nullptr;
  CLogicDiskInfo *source = nullptr;
};

Disks MapDisks(const Image &img) {
  Disks d;
  auto target = std::make_unique<CLogicDiskInfo>();
  target->m_DiskNumber = 0;
  target->m_BytesPerSector = 512;
  target->m_DiskSize = 96ull << 20;
  target->m_PartitionStyle = kStyleGpt;
  d.target = target.get();
  GetLogicDiskMap().m_Disks[0] = std::move(target);

  auto source = std::make_unique<CLogicDiskInfo>();
  source->m_DiskNumber = 1;
  source->m_BytesPerSector = 512;
  source->m_DiskSize = 96ull << 20;
  source->m_PartitionStyle = kStyleGpt;
  std::memcpy(source->m_DiskGuid, kSourceDiskGuid.data(), 16);
  d.source = source.get();
  GetLogicDiskMap().m_Disks[1] = std::move(source);

  // The source partitions at the same places as on the target.
  struct Src {
    const Bytes unique;
    const GuidBytes &type;
    char16_t letter;
    uint8_t windows;
  };
  const Src sources[] = {{kSourceEsp, kGuidEfiSystem, u'S', 0},
                         {kSourceWindows, kGuidBasicData, u'C', 2},
                         {SourceData(), kGuidBasicData, u'D', 0}};
  for (size_t i = 0; i < 3; ++i) {
    auto p = std::make_unique<CLogicPartitionInfo>();
    p->InitializeFreeSpace(d.source, img.parts[i].offset / 512, img.parts[i].length / 512, false);
    p->m_Style = kStyleGpt;
    p->m_Content = kContentNtfs;
    p->m_DriveLetter = sources[i].letter;
    p->m_WindowsState = sources[i].windows;
    std::memcpy(p->m_UniqueGuid, sources[i].unique.data(), 16);
    std::memcpy(p->m_TypeGuid, sources[i].type.data(), 16);
    d.source->m_Partitions.push_back(std::move(p));
  }
  return d;
}

TEST(IdentityRewriteEndToEnd, NewGuidsReachMountedDevicesAndBothBootStores) {
  coretest::TestDisk disk;
  disk.bytes = 96ull << 20;
  coretest::MachineScope machine("identity_e2e", {disk}, 0);
  const Image img = MakeTarget(machine);
  DUPLORA_NEED(!img.parts.empty(), img.why, img.skip);
  const fs::path image = machine.Image(0);
  const Bytes dataBefore = machine.ImageBytes(0, img.parts[2].offset, 1 << 20);
  const Bytes tableBefore = machine.ImageBytes(0, 0, 34 * 512);

  Disks disks = MapDisks(img);
  // The target layout: copies of the source's partitions with new unique GUIDs.
  CProcessDiskInfo layout;
  layout.m_DiskNumber = 0;
  layout.m_IsGpt = 1;
  const Bytes *fresh[] = {&kNewEsp, &kNewWindows, &kNewData};
  for (size_t i = 0; i < 3; ++i) {
    auto p = std::make_unique<CProcessPartitionInfo>();
    ASSERT_EQ(p->CopyFromLogical(disks.source->m_Partitions[i].get()), 1);
    std::memcpy(p->m_UniqueGuid, fresh[i]->data(), 16);
    layout.m_Partitions.push_back(std::move(p));
  }
  DiskHandle handle = OpenPhysicalDrive(0);
  ASSERT_NE(handle, nullptr);
  layout.m_LibDiskHandle = reinterpret_cast<uintptr_t>(handle);
  EXPECT_EQ(layout.UpdateIdentityReferences(), 1);
  ClosePhysicalDrive(handle);

  // SYSTEM: the two MountedDevices letters that named the Windows partition (C:, E:) now name
  // its new GUID; the data partition's H:, the volume-name record and the MBR records stay.
  Bytes system;
  ASSERT_TRUE(NtfsCat(image, img.parts[1], kSystemPath, &system));
  EXPECT_TRUE(hivetest::hivexsh_clean(system));
  const std::string systemBefore = ExportText(img.system);
  const std::string systemAfter = ExportText(system);
  const Bytes prefix = {'D', 'M', 'I', 'O', ':', 'I', 'D', ':'};
  auto gptRecord = [&](const Bytes &guid) {
    Bytes b = prefix;
    b.insert(b.end(), guid.begin(), guid.end());
    return b;
  };
  for (const char *letter : {"\\DosDevices\\C:", "\\DosDevices\\E:"}) {
    EXPECT_NE(systemAfter.find(hivetest::export_line(letter, 3, gptRecord(kNewWindows))),
              std::string::npos)
        << letter;
  }
  EXPECT_NE(systemAfter.find(hivetest::export_line("\\DosDevices\\H:", 3, gptRecord(SourceData()))),
            std::string::npos);
  EXPECT_NE(
      systemAfter.find(hivetest::export_line("\\??\\Volume{0a0b0c0d-0000-0000-0000-000000000001}",
                                             3, gptRecord(kSourceWindows))),
      std::string::npos);
  // Nothing else moved: putting the old GUID back into the two records gives the old export.
  int moved = 0;
  const std::string c = hivetest::export_line("\\DosDevices\\C:", 3, gptRecord(kNewWindows));
  const std::string e = hivetest::export_line("\\DosDevices\\E:", 3, gptRecord(kNewWindows));
  std::string restored =
      ReplaceAll(systemAfter, c,
                 hivetest::export_line("\\DosDevices\\C:", 3, gptRecord(kSourceWindows)), &moved);
  EXPECT_EQ(moved, 1);
  restored = ReplaceAll(
      restored, e, hivetest::export_line("\\DosDevices\\E:", 3, gptRecord(kSourceWindows)), &moved);
  EXPECT_EQ(moved, 1);
  EXPECT_EQ(restored, systemBefore);

  // Both BCD stores: every (disk, ESP) identity now names the ESP's new GUID, and nothing
  // else changed; the disk GUID is kept.
  const std::pair<const char *, const Bytes *> stores[] = {{kMsStore, &img.bcd},
                                                           {kNecStore, &img.necBcd}};
  for (const auto &[path, original] : stores) {
    Bytes bcd;
    ASSERT_TRUE(NtfsCat(image, img.parts[0], path, &bcd)) << path;
    EXPECT_TRUE(hivetest::hivexsh_clean(bcd)) << path;
    const std::string before = ExportText(*original);
    const std::string after = ExportText(bcd);
    EXPECT_EQ(after.find(HexList(kSourceEsp)), std::string::npos) << path;
    EXPECT_NE(after.find(HexList(kSourceDiskGuid)), std::string::npos) << path;
    int oldCount = 0, newCount = 0;
    ReplaceAll(before, HexList(kSourceEsp), "", &oldCount);
    const std::string back = ReplaceAll(after, HexList(kNewEsp), HexList(kSourceEsp), &newCount);
    EXPECT_GT(oldCount, 0) << path;
    EXPECT_EQ(newCount, oldCount) << path;
    EXPECT_EQ(back, before) << path;
  }

  // The raw data partition and the partition table are untouched.
  EXPECT_EQ(machine.ImageBytes(0, img.parts[2].offset, 1 << 20), dataBefore);
  EXPECT_EQ(machine.ImageBytes(0, 0, 34 * 512), tableBefore);
  parttest::ExpectSgdiskClean(image);
  GetLogicDiskMap().Clear();
}

TEST(IdentityRewriteEndToEnd, RecordsWithoutLetterOrWindowsLeaveTheStoresAlone) {
  coretest::TestDisk disk;
  disk.bytes = 96ull << 20;
  coretest::MachineScope machine("identity_e2e_none", {disk}, 0);
  const Image img = MakeTarget(machine);
  DUPLORA_NEED(!img.parts.empty(), img.why, img.skip);
  Disks disks = MapDisks(img);
  // Neither the ESP nor the Windows partition has a letter or a Windows state here.
  for (auto &p : disks.source->m_Partitions) {
    p->m_DriveLetter = 0;
    p->m_WindowsState = 0;
  }
  const Bytes before = machine.ImageBytes(0, 0, 72ull << 20);
  CProcessDiskInfo layout;
  layout.m_DiskNumber = 0;
  layout.m_IsGpt = 1;
  for (size_t i = 0; i < 3; ++i) {
    auto p = std::make_unique<CProcessPartitionInfo>();
    ASSERT_EQ(p->CopyFromLogical(disks.source->m_Partitions[i].get()), 1);
    p->m_UniqueGuid[0] ^= 0xFF;
    layout.m_Partitions.push_back(std::move(p));
  }
  DiskHandle handle = OpenPhysicalDrive(0);
  ASSERT_NE(handle, nullptr);
  layout.m_LibDiskHandle = reinterpret_cast<uintptr_t>(handle);
  EXPECT_EQ(layout.UpdateIdentityReferences(), 1);
  ClosePhysicalDrive(handle);
  EXPECT_TRUE(machine.ImageBytes(0, 0, 72ull << 20) == before);
  GetLogicDiskMap().Clear();
}

} // namespace
