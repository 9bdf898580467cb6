// End-to-end partition-style conversions through the copy run: an MBR Windows disk (System
// Reserved + Windows, BIOS machine) onto an empty GPT disk, and a GPT Windows disk (ESP, MSR,
// Windows, recovery, UEFI machine) onto an MBR disk; each copy checked by independent tools
// (sgdisk, sfdisk, fsck.fat, ntfsresize, mtools, ntfscat, hivexregedit), its boot files compared
// with the source's by hash, and the source's checksum compared before and after. Fault rows: a
// failed format, a full ESP, and a copy past 2 TiB that MBR cannot describe. The copies and
// their sources are then started in a PC emulator (qemu, SeaBIOS or OVMF), headless and within
// seconds: a BIOS start must reach the active partition's boot record through our boot program
// (its text read from video memory), a UEFI start the ESP's loader (a GRUB program that writes a
// marker on the serial console).
#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "duplora/base/log.h"
#include "duplora/copyrun/copy_job.h"
#include "duplora/copyrun/copy_partition.h"
#include "duplora/copyrun/e2e_tests/e2e_rig.h"
#include "duplora/copyrun/mbr_boot_code.h"
#include "duplora/copyrun/reduced_layout.h"
#include "duplora/copyrun/style_conversion.h"
#include "duplora/copyrun/target_erase.h"
#include "duplora/diskmodel/copy_progress.h"
#include "duplora/diskmodel/disk_map.h"
#include "duplora/diskmodel/drive_list.h"
#include "duplora/diskmodel/gpt_helpers.h"
#include "duplora/diskmodel/system_helpers.h"
#include "duplora/diskmodel/tests/partition_fixture.h"
#include "duplora/volumelib/tests/fat_test_util.h"
#include "duplora/volumelib/tests/hive_test_util.h"
#include "platform/bytes.h"
#include "testing/hive_writer.h"

namespace {

using namespace e2e;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kSectorsPerMiB = kMiB / 512;
constexpr uint32_t kMbrSignature = 0x1234ABCD; // the fixture images' MBR signature

// The fixture images' disk GUID (their default).
constexpr char kGptDiskGuid[] = "0D15C0DE-D15C-4000-8000-000000000000";
constexpr char kGptEspGuid[] = "5A1E0001-0000-4000-8000-00000000D15C";
constexpr char kGptWindowsGuid[] = "5A1E0003-0000-4000-8000-00000000D15C";

// The Windows boot files a source Windows keeps below Windows\Boot, as (path, size, seed).
struct BootFile {
  const char *path;
  uint64_t size;
  uint32_t seed;
};
const BootFile kBootFiles[] = {
    {"Windows\\Boot\\EFI\\bootmgfw.efi", 1200 * 1024 + 3, 71},
    {"Windows\\Boot\\EFI\\en-US\\bootmgfw.efi.mui", 30 * 1024, 72},
    {"Windows\\Boot\\PCAT\\bootmgr", 400 * 1024 + 9, 73},
    {"Windows\\Boot\\PCAT\\en-US\\bootmgr.exe.mui", 20 * 1024, 74},
    {"Windows\\Boot\\Fonts\\wgl4_boot.ttf", 40 * 1024 + 1, 75},
};

std::string Bytes(const hivetest::Bytes &b) { return std::string(b.begin(), b.end()); }

// A BCD store whose loaders boot from `part` on `disk` (16-byte identities).
std::string Store(const char *name, const hivetest::Bytes &part, bool mbr,
                  const hivetest::Bytes &disk, std::string *why, bool *skip) {
  return Bytes(hivetest::make_hive(name, "HKEY_LOCAL_MACHINE\\BCD00000000",
                                   hivetest::bcd_reg(2, part, mbr, disk, mbr ? ".exe" : ".efi"),
                                   why, skip));
}

hivetest::Bytes MbrIdentity(uint64_t value) {
  hivetest::Bytes b(16, 0);
  for (int i = 0; i < 8; ++i)
    b[i] = static_cast<uint8_t>(value >> (8 * i));
  return b;
}

hivetest::Bytes GuidIdentity(const GuidBytes &g) { return hivetest::Bytes(g.begin(), g.end()); }

// The Windows volume: the fixture's Windows tree with the boot files (and `extra` more bytes in
// the EFI boot folder, to overfill a small ESP).
std::vector<fixture::TreeEntry> WindowsTree(uint64_t extra, std::string *why,
                                            const std::string &bootManager = {}) {
  auto tree = fixture::windows_like_tree(fixture::fresh_dir("boot_e2e_tree"));
  if (!tree) {
    *why = tree.error().text();
    return {};
  }
  std::vector<fixture::TreeEntry> entries = tree.value();
  for (const BootFile &f : kBootFiles)
    entries.push_back(!bootManager.empty() && std::string(f.path).ends_with("bootmgfw.efi")
                          ? fixture::file_entry(f.path, bootManager)
                          : fixture::sized_file(f.path, f.size, f.seed));
  if (extra != 0)
    entries.push_back(fixture::sized_file("Windows\\Boot\\EFI\\extra\\big.bin", extra, 76));
  return entries;
}

PartPlan Part(uint64_t startMib, uint64_t mib, const char *type, Content content, char letter,
              const char *label, std::vector<fixture::TreeEntry> entries = {}) {
  PartPlan p;
  p.spec.start_mib = startMib;
  p.spec.size_mib = mib;
  p.spec.type = type;
  p.content = content;
  p.letter = letter;
  p.label = label;
  p.entries = std::move(entries);
  return p;
}

// An EFI program built by GRUB that writes "<marker> <its path>" on the serial console and
// halts the machine; empty (with `why`) when GRUB's image maker is missing or fails.
std::string GrubMarkerProgram(const std::string &marker, std::string *why) {
  if (!fixture::have_tool("grub-mkstandalone") ||
      !fs::exists("/usr/lib/grub/x86_64-efi/modinfo.sh")) {
    *why = "grub-mkstandalone with the x86_64-efi modules is not installed";
    return {};
  }
  const fs::path dir = fixture::fresh_dir("grub_" + marker);
  std::ofstream(dir / "grub.cfg") << "serial --unit=0 --speed=115200\nterminal_output serial "
                                     "console\necho \""
                                  << marker << " $cmdpath\"\nsleep 1\nhalt\n";
  const fs::path out = dir / "marker.efi";
  auto made = fixture::run_tool(
      {"grub-mkstandalone", "-O", "x86_64-efi", "-o", out.string(),
       "--locales=", "--fonts=", "--themes=", "boot/grub/grub.cfg=" + (dir / "grub.cfg").string()});
  if (made.status != 0) {
    *why = "grub-mkstandalone: " + made.output;
    return {};
  }
  std::ifstream in(out, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// MBR: System Reserved (active, letterless NTFS, bootmgr and Boot\BCD naming C:) and Windows C:.
// A bootable one has our boot program in sector 0 and a Windows boot manager that is a GRUB
// marker program.
SourceDisk MakeMbrWindows(const std::string &name, uint64_t windowsMib, uint64_t extra,
                          bool bootable = false) {
  SourceDisk s;
  s.name = name;
  s.style = fixture::TableStyle::Mbr;
  s.sizeMib = 26 + windowsMib + 2;
  bool skip = false;
  const std::string bcd = Store(("bcd_" + name).c_str(), MbrIdentity(25 * kMiB), true,
                                MbrIdentity(kMbrSignature), &s.why, &skip);
  const std::string bootManager = bootable ? GrubMarkerProgram("DUPLORA-BOOTMGR", &s.why) : "";
  if (!s.why.empty()) {
    s.skip = true;
    return s;
  }
  const auto windows = WindowsTree(extra, &s.why, bootManager);
  if (!s.why.empty()) {
    s.skip = skip;
    return s;
  }
  PartPlan reserved = Part(
      1, 24, "07", Content::Ntfs, 0, "SYSRES",
      {fixture::file_entry("Boot\\BCD", bcd), fixture::sized_file("bootmgr", 400 * 1024 + 5, 31)});
  reserved.spec.active = true;
  s.parts = {reserved, Part(25, windowsMib, "07", Content::Ntfs, 'C', "WINDOWS", windows)};
  BuildSourceDisk(s);
  if (bootable && s.why.empty()) {
    std::fstream image(s.image, std::ios::binary | std::ios::in | std::ios::out);
    image.write(reinterpret_cast<const char *>(kMbrBootCode), kMbrBootCodeBytes);
    image.close();
    s.sha = Sha256File(s.image);
  }
  return s;
}

// GPT: ESP (FAT32, BCD naming C: by GUIDs), MSR, Windows C:, letterless recovery.
// A bootable one has GRUB marker programs as the ESP's fallback loader and as the Windows boot
// manager.
SourceDisk MakeGptWindows(const std::string &name, bool bootable = false) {
  SourceDisk s;
  s.name = name;
  s.style = fixture::TableStyle::Gpt;
  s.sizeMib = 160;
  bool skip = false;
  const std::string bcd =
      Store(("bcd_" + name).c_str(), GuidIdentity(GuidFromText(kGptWindowsGuid)), false,
            GuidIdentity(GuidFromText(kGptDiskGuid)), &s.why, &skip);
  const std::string fallback = bootable ? GrubMarkerProgram("DUPLORA-SOURCE-ESP", &s.why) : "";
  if (!s.why.empty()) {
    s.skip = true;
    return s;
  }
  const auto windows =
      WindowsTree(0, &s.why, bootable ? GrubMarkerProgram("DUPLORA-BOOTMGR", &s.why) : "");
  if (!s.why.empty()) {
    s.skip = skip;
    return s;
  }
  PartPlan esp = Part(1, 40, "ef00", Content::Fat32, 0, "SYSTEM",
                      {fixture::file_entry("EFI\\Microsoft\\Boot\\BCD", bcd),
                       fixture::sized_file("EFI\\Microsoft\\Boot\\bootmgfw.efi", 1500 * 1024, 11),
                       bootable ? fixture::file_entry("EFI\\Boot\\bootx64.efi", fallback)
                                : fixture::sized_file("EFI\\Boot\\bootx64.efi", 1500 * 1024, 11)});
  esp.spec.unique_guid = kGptEspGuid;
  PartPlan windowsPart = Part(57, 64, "0700", Content::Ntfs, 'C', "WINDOWS", windows);
  windowsPart.spec.unique_guid = kGptWindowsGuid;
  s.parts = {esp, Part(41, 16, "0c01", Content::Pattern, 0, "MSR"), windowsPart,
             Part(121, 24, "2700", Content::Ntfs, 0, "RECOVERY",
                  {fixture::sized_file("Recovery\\WindowsRE\\Winre.wim", 2 << 20, 21)})};
  BuildSourceDisk(s);
  return s;
}

const SourceDisk &MbrWindows() {
  static SourceDisk s = MakeMbrWindows("mbr_windows", 64, 0);
  return s;
}
const SourceDisk &MbrWindowsBigBoot() {
  static SourceDisk s = MakeMbrWindows("mbr_bigboot", 100, 40 * kMiB);
  return s;
}
const SourceDisk &GptWindows() {
  static SourceDisk s = MakeGptWindows("gpt_windows");
  return s;
}
const SourceDisk &BootableMbrWindows() {
  static SourceDisk s = MakeMbrWindows("mbr_bootable", 64, 0, true);
  return s;
}
const SourceDisk &BootableGptWindows() {
  static SourceDisk s = MakeGptWindows("gpt_bootable", true);
  return s;
}

// ---- Plans ------------------------------------------------------------------------------------

LogicDRIVE NewGptRecord(const GuidBytes &type, uint64_t start, uint64_t count, int32_t kind) {
  LogicDRIVE r{};
  r.Kind = kind;
  r.DiskByte = 0x81;
  r.StartSector = start;
  r.SectorCount = count;
  r.NewSectorCount = count;
  r.SourceStartSector = UINT64_MAX; // made by the program, not copied
  r.SourceSectorCount = UINT64_MAX;
  std::copy(type.begin(), type.end(), r.TypeGuid);
  plat::Guid g;
  GenerateGuid(&g);
  std::memcpy(r.UniqueGuid, g.bytes.data(), 16);
  return r;
}

// The plan as the wizard makes it for a conversion: the target layout, the plan's flags, the
// target erased in its new style (with an MBR signature for MBR).
struct ConversionPlan {
  std::vector<LogicDRIVE> layout;
  int windowsIndex = -1;
};

bool PlanConversion(CopyMachine &m, bool toGpt,
                    const std::function<ConversionPlan(const std::vector<LogicDRIVE> &)> &make) {
  if (!EnumerateDisks() || !RebuildDriveTables()) {
    m.why = "the disk model could not be read";
    return false;
  }
  std::vector<LogicDRIVE> source(kMaxLogicDrives);
  const int count = GetDiskPartitions(0, source.data());
  if (count <= 0) {
    m.why = "the disk model lists no partition of the source";
    return false;
  }
  source.resize(count);
  ConversionPlan plan = make(source);
  g_SourceIsGpt = toGpt ? 0 : 1;
  g_TargetIsGpt = toGpt ? 1 : 0;
  g_KeepPartitionStyle = 0;
  g_ResizeToTarget = 0;
  g_DeadCopy = 0;
  g_CommandLineMode = 0;
  g_SettingsFileMode = 0;
  g_SourceDiskNumber = 0;
  g_TargetDiskNumber = 1;
  g_IgnoreIoErrors = 0;
  g_DroppedPartitionCount = 0;
  g_SearchWindows64 = 1;
  g_WindowsFound = plan.windowsIndex >= 0 ? 1 : 0;
  g_WindowsPartitionIndex = plan.windowsIndex;
  std::memset(g_SourceWorkList, 0, sizeof g_SourceWorkList);
  std::copy(source.begin(), source.end(), g_SourceWorkList);
  g_SourceWorkCount = count;
  std::memset(g_TargetLayout, 0, sizeof g_TargetLayout);
  std::copy(plan.layout.begin(), plan.layout.end(), g_TargetLayout);
  g_TargetLayoutCount = static_cast<int32_t>(plan.layout.size());
  CompareDiskGeometry(0, 1);
  SetEraseSourceDisk(0);
  EraseTargetDisk(1, 0);
  if (!toGpt)
    EnsureDiskSignature(1);
  return true;
}

int IndexOfLetter(const std::vector<LogicDRIVE> &list, char letter) {
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].DriveLetter == static_cast<uint8_t>(letter))
      return static_cast<int>(i);
  return -1;
}

// MBR -> GPT: a new ESP (espMib) and MSR, then the System Reserved and Windows partitions.
ConversionPlan ToGptPlan(const std::vector<LogicDRIVE> &source, uint64_t espMib) {
  ConversionPlan plan;
  uint64_t at = kSectorsPerMiB;
  plan.layout.push_back(NewGptRecord(kGuidEfiSystem, at, espMib * kSectorsPerMiB, kDriveEfi));
  plan.layout.back().PartitionType = 0x0B;
  at += espMib * kSectorsPerMiB;
  plan.layout.push_back(NewGptRecord(kGuidMsReserved, at, 16 * kSectorsPerMiB, kDriveMsr));
  at += 16 * kSectorsPerMiB;
  for (const LogicDRIVE &s : source) {
    if (!IsPartitionDrive(s))
      continue;
    LogicDRIVE r = s;
    r.DiskByte = 0x81;
    r.Kind = kDriveGptOther;
    r.StartSector = at;
    r.NewSectorCount = r.SectorCount;
    r.SourceStartSector = s.StartSector;
    r.SourceSectorCount = s.SectorCount;
    r.EbrSector = 0;
    std::copy(kGuidBasicData.begin(), kGuidBasicData.end(), r.TypeGuid);
    plat::Guid g;
    GenerateGuid(&g);
    std::memcpy(r.UniqueGuid, g.bytes.data(), 16);
    plan.layout.push_back(r);
    at += r.SectorCount;
  }
  plan.windowsIndex = IndexOfLetter(source, 'C');
  return plan;
}

// GPT -> MBR: the ESP's copy first (it becomes the active boot partition), the MSR left out,
// Windows and the recovery partition (type 0x27) behind it, from `firstMib` on.
ConversionPlan ToMbrPlan(const std::vector<LogicDRIVE> &source, uint64_t recoveryAt = 0) {
  ConversionPlan plan;
  uint64_t at = kSectorsPerMiB;
  for (const LogicDRIVE &s : source) {
    if (!IsPartitionDrive(s) || IsMsrDrive(s))
      continue;
    LogicDRIVE r = s;
    r.DiskByte = 0x81;
    r.StartSector = IsRecoveryDrive(s) && recoveryAt != 0 ? recoveryAt : at;
    r.NewSectorCount = r.SectorCount;
    r.SourceStartSector = s.StartSector;
    r.SourceSectorCount = s.SectorCount;
    if (IsRecoveryDrive(s))
      r.PartitionType = 0x27;
    if (!IsEfiSystemDrive(s)) {
      std::memset(r.UniqueGuid, 0, 16);
      std::memset(r.TypeGuid, 0, 16);
    }
    plan.layout.push_back(r);
    at += r.SectorCount;
  }
  plan.windowsIndex = IndexOfLetter(source, 'C');
  return plan;
}

// ---- Checks -----------------------------------------------------------------------------------

std::string Hash(const std::string &bytes) { return Sha256(bytes); }

// A file of an NTFS volume of the image, through ntfscat of the extracted volume.
std::optional<std::string> NtfsFile(const fs::path &image, uint64_t offset, uint64_t length,
                                    const std::string &path) {
  const fs::path volume = image.string() + ".vol";
  if (!fixture::extract_partition(image, {0, offset, length}, volume).ok())
    return std::nullopt;
  const fs::path out = volume.string() + ".file";
  auto cat = fixture::run_tool({"sh", "-c", "exec ntfscat \"$1\" \"$2\" > \"$3\"", "ntfscat",
                                volume.string(), path, out.string()});
  fs::remove(volume);
  if (cat.status != 0)
    return std::nullopt;
  std::ifstream in(out, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove(out);
  return bytes;
}

std::string SourceBootFile(const SourceDisk &source, const std::string &path) {
  for (size_t i = 0; i < source.parts.size(); ++i)
    if (source.parts[i].letter == 'C') {
      auto bytes = NtfsFile(source.image, source.placed[i].offset, source.placed[i].length, path);
      return bytes ? *bytes : std::string();
    }
  return {};
}

void ExpectHive(const fs::path &dir, const std::string &bytes, const std::string &what) {
  ASSERT_FALSE(bytes.empty()) << what << " is missing";
  const fs::path file = dir / "store.check";
  std::ofstream(file, std::ios::binary) << bytes;
  auto run = fixture::run_tool({"hivexregedit", "--export", file.string(), "\\"});
  EXPECT_EQ(run.status, 0) << what << ": " << run.output.substr(0, 400);
}

// The first, last sector and type GUID text of GPT partition n as sgdisk -i gives them.
std::string SgdiskInfo(const fs::path &image, int n) {
  return fixture::run_tool({"sgdisk", "-i", std::to_string(n), image.string()}).output;
}

void ExpectSourceUntouched(const CopyMachine &m) {
  EXPECT_EQ(Sha256File(m.SourceImage()), m.source().sha) << "the source disk was written";
}

MachinePlan Plan(uint64_t targetMib, std::vector<plat::Fault> targetFaults = {}) {
  MachinePlan plan;
  plan.targetMib = targetMib;
  plan.targetFaults = std::move(targetFaults);
  return plan;
}

// The FAT stand-in of this platform (fusefat; no kernel vfat here) shows a volume label as a
// file of the root folder, so a volume labelled "EFI" could not take the \EFI folder. The ESP's
// label is string 261 of the program's table: these runs give it another text. (The label the
// program uses without a table, "EFI", is checked by the conversion's unit tests.)
std::string TestStrings(unsigned id) { return id == kEspLabelStringId ? "ESPCOPY" : ""; }

class BootConversion : public ::testing::Test {
protected:
  void SetUp() override { SetStringTableLoader(&TestStrings); }
  void TearDown() override {
    SetStringTableLoader(nullptr);
    g_KeepPartitionStyle = 1;
    g_WindowsFound = 0;
    g_WindowsPartitionIndex = -1;
  }
};

// ---- MBR to GPT -------------------------------------------------------------------------------

TEST_F(BootConversion, MbrWindowsToAnEmptyGptDisk) {
  const SourceDisk &source = MbrWindows();
  E2E_NEED(source);
  CopyMachine m("boot_mbr_to_gpt", source, Plan(256));
  E2E_NEED(m);
  ASSERT_TRUE(PlanConversion(m, true, [](const auto &s) { return ToGptPlan(s, 100); })) << m.why;
  const std::vector<LogicDRIVE> layout(g_TargetLayout, g_TargetLayout + g_TargetLayoutCount);
  const CopyRunResult result = m.Run();
  EXPECT_EQ(result.outcome, CopyOutcome::Completed) << m.LogText();
  ExpectSourceUntouched(m);

  const fs::path target = m.TargetImage();
  parttest::ExpectSgdiskClean(target);
  // The ESP is an EFI system partition again, with the planned place.
  const std::string esp = SgdiskInfo(target, 1);
  EXPECT_NE(esp.find("C12A7328-F81F-11D2-BA4B-00A0C93EC93B"), std::string::npos) << esp;
  EXPECT_NE(esp.find("First sector: 2048 "), std::string::npos) << esp;
  EXPECT_NE(SgdiskInfo(target, 2).find("E3C9E316-0B5C-4DB8-817D-F92DF00215AE"), std::string::npos);
  const std::string windows = SgdiskInfo(target, 4);
  EXPECT_NE(windows.find("First sector: " + std::to_string(uint64_t{layout[3].StartSector}) + " "),
            std::string::npos)
      << windows;

  // The new ESP: a clean FAT32 volume holding the source Windows' boot files and a BCD store.
  const uint64_t espOffset = layout[0].StartSector * 512, espLength = layout[0].SectorCount * 512;
  const fs::path espVolume = m.dir() / "esp.vol";
  ASSERT_TRUE(fixture::extract_partition(target, {1, espOffset, espLength}, espVolume).ok());
  std::string output;
  EXPECT_TRUE(fattest::fsck_fat(espVolume, &output)) << output;
  auto files = fattest::fat_files(target, espOffset);
  const std::string bootmgfw = SourceBootFile(source, "Windows/Boot/EFI/bootmgfw.efi");
  ASSERT_FALSE(bootmgfw.empty());
  EXPECT_EQ(Hash(files["EFI/Boot/bootx64.efi"]), Hash(bootmgfw));
  EXPECT_EQ(files.count("EFI/Boot/bootmgfw.efi"), 0u); // moved to the fallback name
  EXPECT_EQ(Hash(files["EFI/Microsoft/Boot/bootmgfw.efi"]), Hash(bootmgfw));
  EXPECT_EQ(Hash(files["EFI/Microsoft/Boot/en-US/bootmgfw.efi.mui"]),
            Hash(SourceBootFile(source, "Windows/Boot/EFI/en-US/bootmgfw.efi.mui")));
  EXPECT_EQ(Hash(files["EFI/Microsoft/Boot/Fonts/wgl4_boot.ttf"]),
            Hash(SourceBootFile(source, "Windows/Boot/Fonts/wgl4_boot.ttf")));
  ExpectHive(m.dir(), files["EFI/Microsoft/Boot/BCD"], "EFI/Microsoft/Boot/BCD");

  // The copied partitions are whole.
  for (int i : {2, 3})
    EXPECT_EQ(CheckVolume(target, layout[i].StartSector * 512, layout[i].SectorCount * 512,
                          Content::Ntfs),
              "");
}

// ---- GPT to MBR -------------------------------------------------------------------------------

TEST_F(BootConversion, GptWindowsToAnMbrDisk) {
  const SourceDisk &source = GptWindows();
  E2E_NEED(source);
  CopyMachine m("boot_gpt_to_mbr", source, Plan(256));
  E2E_NEED(m);
  ASSERT_TRUE(PlanConversion(m, false, [](const auto &s) { return ToMbrPlan(s); })) << m.why;
  const std::vector<LogicDRIVE> layout(g_TargetLayout, g_TargetLayout + g_TargetLayoutCount);
  ASSERT_EQ(layout.size(), 3u);
  const CopyRunResult result = m.Run();
  EXPECT_EQ(result.outcome, CopyOutcome::Completed) << m.LogText();
  ExpectSourceUntouched(m);

  const fs::path target = m.TargetImage();
  parttest::ExpectSfdiskClean(target);
  const auto s0 = ReadBytes(target, 0, 512);
  ASSERT_EQ(s0.size(), 512u);
  // Our boot program, one active entry (the former ESP, typed NTFS), the planned places.
  EXPECT_TRUE(std::equal(kMbrBootCode, kMbrBootCode + kMbrBootCodeBytes, s0.begin()));
  const uint8_t expectedTypes[4] = {0x07, 0x07, 0x27, 0x00};
  for (int k = 0; k < 4; ++k) {
    const uint8_t *e = s0.data() + 446 + 16 * k;
    SCOPED_TRACE(k);
    EXPECT_EQ(e[0], k == 0 ? 0x80 : 0x00);
    EXPECT_EQ(e[4], expectedTypes[k]);
    if (k < 3) {
      EXPECT_EQ(plat::le32(e + 8), uint64_t{layout[k].StartSector});
      EXPECT_EQ(plat::le32(e + 12), uint64_t{layout[k].SectorCount});
    }
  }
  EXPECT_NE(plat::le32(s0.data() + 440), 0u);

  // The boot partition: NTFS "システムで予約済み" with the boot manager, its folder and a store.
  const uint64_t bootOffset = layout[0].StartSector * 512, bootLength = layout[0].SectorCount * 512;
  EXPECT_EQ(CheckVolume(target, bootOffset, bootLength, Content::Ntfs), "");
  const fs::path bootVolume = m.dir() / "boot.vol";
  ASSERT_TRUE(fixture::extract_partition(target, {1, bootOffset, bootLength}, bootVolume).ok());
  auto label = fixture::run_tool({"ntfslabel", "-f", bootVolume.string()});
  EXPECT_NE(label.output.find(kSystemReservedLabel), std::string::npos) << label.output;
  for (const char *path : {"Windows/Boot/PCAT/bootmgr", "Windows/Boot/PCAT/en-US/bootmgr.exe.mui",
                           "Windows/Boot/Fonts/wgl4_boot.ttf"}) {
    SCOPED_TRACE(path);
    std::string on = path;
    on = on == "Windows/Boot/PCAT/bootmgr"          ? "bootmgr"
         : on == "Windows/Boot/Fonts/wgl4_boot.ttf" ? "Boot/Fonts/wgl4_boot.ttf"
                                                    : "Boot/en-US/bootmgr.exe.mui";
    auto copied = NtfsFile(target, bootOffset, bootLength, on);
    ASSERT_TRUE(copied.has_value());
    EXPECT_EQ(Hash(*copied), Hash(SourceBootFile(source, path)));
  }
  auto store = NtfsFile(target, bootOffset, bootLength, "Boot/BCD");
  ASSERT_TRUE(store.has_value());
  ExpectHive(m.dir(), *store, "Boot/BCD");
  EXPECT_EQ(
      CheckVolume(target, layout[1].StartSector * 512, layout[1].SectorCount * 512, Content::Ntfs),
      "");
}

// ---- Faults -----------------------------------------------------------------------------------

// The ESP cannot be formatted (its sectors refuse writes): the run fails and says why, the
// copied Windows stays.
TEST_F(BootConversion, AFailedEspFormatFailsTheRunAndKeepsTheData) {
  const SourceDisk &source = MbrWindows();
  E2E_NEED(source);
  const uint64_t espSector = kSectorsPerMiB + 64;
  CopyMachine m("boot_format_fails", source,
                Plan(256, {{plat::Fault::Op::Write, espSector, espSector + 7, 31}}));
  E2E_NEED(m);
  ASSERT_TRUE(PlanConversion(m, true, [](const auto &s) { return ToGptPlan(s, 100); })) << m.why;
  const std::vector<LogicDRIVE> layout(g_TargetLayout, g_TargetLayout + g_TargetLayoutCount);
  const CopyRunResult result = m.Run();
  EXPECT_EQ(result.outcome, CopyOutcome::BootSetupFailed) << m.LogText();
  EXPECT_EQ(result.result, 0);
  EXPECT_GE(m.CountLog("EFIシステムパーティションのフォーマットに失敗しました"), 1) << m.LogText();
  EXPECT_EQ(m.CountLog("コピーに成功しました。"), 0);
  ExpectSourceUntouched(m);
  EXPECT_EQ(CheckVolume(m.TargetImage(), layout[3].StartSector * 512, layout[3].SectorCount * 512,
                        Content::Ntfs),
            "");
}

// The boot files do not fit the planned ESP: the run fails and says why.
TEST_F(BootConversion, AFullEspFailsTheRun) {
  const SourceDisk &source = MbrWindowsBigBoot();
  E2E_NEED(source);
  CopyMachine m("boot_full_esp", source, Plan(256));
  E2E_NEED(m);
  ASSERT_TRUE(PlanConversion(m, true, [](const auto &s) { return ToGptPlan(s, 36); })) << m.why;
  const CopyRunResult result = m.Run();
  EXPECT_EQ(result.outcome, CopyOutcome::BootSetupFailed) << m.LogText();
  EXPECT_GE(m.CountLog("ブートに必要なファイルのコピーに失敗しました"), 1) << m.LogText();
  EXPECT_GE(m.CountLog("CopyDirFiles: failed copy from"), 1);
  ExpectSourceUntouched(m);
  parttest::ExpectSgdiskClean(m.TargetImage());
}

// Past 2 TiB (a sparse 3 TiB target): the conversion to GPT describes the whole disk; a
// conversion to MBR whose plan puts a partition past 2^32 sectors is refused, sector 0 keeps no
// entry that would cut it, and the run fails and says why.
TEST_F(BootConversion, PastTwoTiBGptIsTakenAndMbrRefused) {
  const uint64_t targetMib = 3ull << 20; // 3 TiB
  {
    const SourceDisk &source = MbrWindows();
    E2E_NEED(source);
    CopyMachine m("boot_3tib_gpt", source, Plan(targetMib));
    E2E_NEED(m);
    ASSERT_TRUE(PlanConversion(m, true, [](const auto &s) { return ToGptPlan(s, 100); })) << m.why;
    const CopyRunResult result = m.Run();
    EXPECT_EQ(result.outcome, CopyOutcome::Completed) << m.LogText();
    parttest::ExpectSgdiskClean(m.TargetImage());
    const uint64_t last = (targetMib * kMiB) / 512 - 1;
    const auto backup = ReadBytes(m.TargetImage(), last * 512, 512);
    ASSERT_EQ(backup.size(), 512u);
    EXPECT_EQ(std::string(backup.begin(), backup.begin() + 8), "EFI PART");
    const auto s0 = ReadBytes(m.TargetImage(), 0, 512);
    EXPECT_EQ(s0[446 + 4], 0xEE);
    EXPECT_EQ(plat::le32(s0.data() + 446 + 12), 0xFFFFFFFFu);
    ExpectSourceUntouched(m);
  }
  {
    const SourceDisk &source = GptWindows();
    E2E_NEED(source);
    CopyMachine m("boot_3tib_mbr", source, Plan(targetMib));
    E2E_NEED(m);
    const uint64_t past = (uint64_t{1} << 32) + kSectorsPerMiB;
    ASSERT_TRUE(PlanConversion(m, false, [&](const auto &s) { return ToMbrPlan(s, past); }))
        << m.why;
    const CopyRunResult result = m.Run();
    EXPECT_EQ(result.outcome, CopyOutcome::BootSetupFailed) << m.LogText();
    EXPECT_GE(m.CountLog("MBR の範囲"), 1) << m.LogText();
    const auto s0 = ReadBytes(m.TargetImage(), 0, 512);
    for (int k = 0; k < 4; ++k)
      EXPECT_EQ(s0[446 + 16 * k + 4], 0) << k;
    ExpectSourceUntouched(m);
  }
}

// ---- Starting the copies in a PC emulator ------------------------------------------------------

constexpr const char *kOvmfCode = "/usr/share/OVMF/OVMF_CODE.fd";
constexpr const char *kOvmfVars = "/usr/share/OVMF/OVMF_VARS.fd";
// The emulator runs headless within a limit of seconds: a BIOS start is looked at until its
// final text shows, a UEFI start ends by itself (the marker program halts).
constexpr int kBiosLimitSeconds = 30;
constexpr int kUefiLimitSeconds = 90;

bool HaveEmulator(bool uefi, std::string *why) {
  if (!fixture::have_tool("qemu-system-x86_64")) {
    *why = "qemu-system-x86_64 is not installed";
    return false;
  }
  if (uefi && (!fs::exists(kOvmfCode) || !fs::exists(kOvmfVars))) {
    *why = "OVMF is not installed";
    return false;
  }
  return true;
}

// The text screen (80 x 25) of a BIOS machine started from the disk image, read from video
// memory through the emulator's monitor a few seconds after the start.
std::string BiosScreen(const fs::path &image, const fs::path &work) {
  const fs::path dump = work / "vga.bin";
  fs::remove(dump);
  // Once a second the screen is saved through the monitor; the machine is stopped as soon as a
  // text that ends a start shows (the boot record's or one of our boot program's), or at the
  // limit. Characters sit at even offsets of video memory, attribute 7 between them.
  const std::string script =
      "(i=0; while [ $i -lt " + std::to_string(kBiosLimitSeconds) +
      " ]; do sleep 1; echo 'pmemsave 0xb8000 4000 \"'\"$2\"'\"'; sleep 1; "
      "if [ -f \"$2\" ] && tr -d '\\007' < \"$2\" | grep -qa -e \"$3\"; then break; fi; "
      "i=$((i+1)); done; echo quit) | "
      "timeout " +
      std::to_string(kBiosLimitSeconds * 2 + 10) +
      " qemu-system-x86_64 -m 64 -display none -monitor stdio -snapshot -no-reboot "
      "-drive file=\"$1\",format=raw";
  fixture::run_tool({"sh", "-c", script, "bios", image.string(), dump.string(),
                     "not a bootable disk\\|partition table\\|operating system"});
  std::ifstream in(dump, std::ios::binary);
  const std::string cells((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string text;
  for (size_t i = 0; i < cells.size(); i += 2)
    text += cells[i] >= 0x20 && cells[i] < 0x7F ? cells[i] : ' ';
  return text;
}

// What a UEFI machine started from the disk image wrote on its serial console.
std::string UefiSerial(const fs::path &image, const fs::path &work) {
  const fs::path vars = work / "OVMF_VARS.fd", serial = work / "serial.log";
  fs::copy_file(kOvmfVars, vars, fs::copy_options::overwrite_existing);
  fs::remove(serial);
  const std::vector<std::string> machine = {
      "-machine", "q35",  "-m",         "256",       "-display", "none",
      "-monitor", "none", "-no-reboot", "-snapshot", "-serial",  "file:" + serial.string()};
  std::vector<std::string> argv = {"timeout", std::to_string(kUefiLimitSeconds),
                                   "qemu-system-x86_64"};
  argv.insert(argv.end(), machine.begin(), machine.end());
  for (const std::string &drive :
       {std::string("if=pflash,format=raw,readonly=on,file=") + kOvmfCode,
        "if=pflash,format=raw,file=" + vars.string(),
        "file=" + image.string() + ",format=raw,if=virtio"}) {
    argv.push_back("-drive");
    argv.push_back(drive);
  }
  fixture::run_tool(argv);
  std::ifstream in(serial, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

constexpr const char *kNtfsBootRecordText = "This is not a bootable disk";

// Our boot program in a small disk: it starts the active partition's boot record (mkntfs's,
// whose text then shows), and says why it cannot for a damaged table, an unreadable or an empty
// boot record.
TEST(BootEmulator, OurMbrProgramStartsTheActiveBootRecordOrSaysWhy) {
  std::string why;
  if (!HaveEmulator(false, &why))
    GTEST_SKIP() << why;
  const fs::path work = fixture::fresh_dir("boot_emulator_mbr");
  const fs::path volume = work / "ntfs.img";
  std::ofstream(volume, std::ios::binary).close();
  fs::resize_file(volume, 4 * kMiB);
  ASSERT_EQ(fixture::run_tool({"mkntfs", "-Q", "-F", "-q", "-s", "512", "-p", "2048", "-H", "255",
                               "-S", "63", volume.string()})
                .status,
            0);
  struct Case {
    const char *name;
    uint32_t secondStart; // a second entry, or 0
    bool secondActive;
    uint32_t firstStart;
    bool emptyBootRecord;
    const char *expected;
  };
  const Case cases[] = {
      {"starts", 0, false, 2048, false, kNtfsBootRecordText},
      {"two active", 12288, true, 2048, false, "Invalid partition table"},
      {"unreadable", 0, false, 3000000, false, "Error loading operating system"},
      {"empty boot record", 0, false, 2048, true, "Missing operating system"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path image = work / "disk.img";
    std::ofstream(image, std::ios::binary).close();
    fs::resize_file(image, 16 * kMiB);
    if (!c.emptyBootRecord)
      ASSERT_TRUE(fixture::copy_into(volume, image, 2048 * 512, 4 * kMiB).ok());
    std::vector<uint8_t> sector(512, 0);
    std::copy(kMbrBootCode, kMbrBootCode + kMbrBootCodeBytes, sector.begin());
    auto entry = [&](int slot, bool active, uint32_t start) {
      uint8_t *e = sector.data() + 446 + 16 * slot;
      e[0] = active ? 0x80 : 0;
      e[4] = 0x07;
      plat::put_le32(e + 8, start);
      plat::put_le32(e + 12, 8192);
    };
    entry(0, true, c.firstStart);
    if (c.secondStart != 0)
      entry(1, c.secondActive, c.secondStart);
    sector[510] = 0x55;
    sector[511] = 0xAA;
    std::fstream out(image, std::ios::binary | std::ios::in | std::ios::out);
    out.write(reinterpret_cast<const char *>(sector.data()), 512);
    out.close();
    const std::string screen = BiosScreen(image, work);
    EXPECT_NE(screen.find(c.expected), std::string::npos) << screen;
  }
}

// A BIOS source (our boot program, System Reserved, Windows) starts its boot record; its copy
// converted to GPT starts the copied Windows boot manager from the new ESP under UEFI.
TEST_F(BootConversion, TheMbrSourceAndItsGptCopyStart) {
  std::string why;
  if (!HaveEmulator(true, &why))
    GTEST_SKIP() << why;
  const SourceDisk &source = BootableMbrWindows();
  E2E_NEED(source);
  EXPECT_NE(
      BiosScreen(source.image, fixture::fresh_dir("boot_source_bios")).find(kNtfsBootRecordText),
      std::string::npos);
  CopyMachine m("boot_start_mbr_to_gpt", source, Plan(256));
  E2E_NEED(m);
  ASSERT_TRUE(PlanConversion(m, true, [](const auto &s) { return ToGptPlan(s, 100); })) << m.why;
  ASSERT_EQ(m.Run().outcome, CopyOutcome::Completed) << m.LogText();
  const std::string serial = UefiSerial(m.TargetImage(), m.dir());
  EXPECT_NE(serial.find("DUPLORA-BOOTMGR (hd0"), std::string::npos) << serial;
  ExpectSourceUntouched(m);
}

// A UEFI source starts its ESP's loader; its copy converted to MBR starts, through our boot
// program, the boot record of its new NTFS boot partition under BIOS.
TEST_F(BootConversion, TheGptSourceAndItsMbrCopyStart) {
  std::string why;
  if (!HaveEmulator(true, &why))
    GTEST_SKIP() << why;
  const SourceDisk &source = BootableGptWindows();
  E2E_NEED(source);
  const std::string sourceSerial = UefiSerial(source.image, fixture::fresh_dir("boot_source_uefi"));
  EXPECT_NE(sourceSerial.find("DUPLORA-SOURCE-ESP (hd0"), std::string::npos) << sourceSerial;
  CopyMachine m("boot_start_gpt_to_mbr", source, Plan(256));
  E2E_NEED(m);
  ASSERT_TRUE(PlanConversion(m, false, [](const auto &s) { return ToMbrPlan(s); })) << m.why;
  ASSERT_EQ(m.Run().outcome, CopyOutcome::Completed) << m.LogText();
  const std::string screen = BiosScreen(m.TargetImage(), m.dir());
  EXPECT_NE(screen.find(kNtfsBootRecordText), std::string::npos) << screen;
  EXPECT_EQ(screen.find("operating system"), std::string::npos) << screen;
  ExpectSourceUntouched(m);
}

} // namespace
