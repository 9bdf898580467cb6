// What the boot set-up's end-to-end tests share: bootable Windows source disks (MBR and GPT),
// conversion plans as the wizard makes them, the independent checks of a copy and the start of
// a disk image in a PC emulator (qemu with SeaBIOS or OVMF).
#include "duplora/copyrun/e2e_boot_tests/boot_e2e_kit.h"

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
#include "libs/volumelib/tests/fat_test_util.h"
#include "libs/volumelib/tests/hive_test_util.h"
#include "platform/bytes.h"
#include "testing/hive_writer.h"
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>

namespace boote2e {

using namespace e2e;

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
std::string RegHex(const hivetest::Bytes &bytes) {
  std::string text;
  char byte[4];
  for (uint8_t b : bytes) {
    std::snprintf(byte, sizeof byte, "%02x", b);
    text += (text.empty() ? "" : ",") + std::string(byte);
  }
  return text;
}

std::vector<fixture::TreeEntry> WindowsTree(uint64_t extra, std::string *why,
                                            const std::string &bootManager,
                                            const hivetest::Bytes &mountedC) {
  auto tree = fixture::windows_like_tree(fixture::fresh_dir("boot_e2e_tree"));
  if (!tree) {
    *why = tree.error().text();
    return {};
  }
  std::vector<fixture::TreeEntry> entries = tree.value();
  if (!mountedC.empty()) {
    // The SYSTEM hive records C: as the Windows partition of this disk, as Windows does.
    std::string reg = fixture::sample_system_reg();
    const std::string key = "\\MountedDevices]\r\n";
    const size_t at = reg.find(key);
    const size_t end = at == std::string::npos ? at : reg.find("\r\n\r\n", at);
    if (end == std::string::npos) {
      *why = "the sample SYSTEM hive has no MountedDevices key";
      return {};
    }
    reg.replace(at + key.size(), end - at - key.size(),
                "\"\\\\DosDevices\\\\C:\"=hex:" + RegHex(mountedC));
    bool skip = false;
    const hivetest::Bytes hive =
        hivetest::make_hive("system_mounted", "HKEY_LOCAL_MACHINE\\SYSTEM", reg, why, &skip);
    if (!why->empty())
      return {};
    for (fixture::TreeEntry &e : entries)
      if (e.path == "Windows\\System32\\config\\SYSTEM")
        e.content = Bytes(hive);
  }
  for (const BootFile &f : kBootFiles)
    entries.push_back(!bootManager.empty() && std::string(f.path).ends_with("bootmgfw.efi")
                          ? fixture::file_entry(f.path, bootManager)
                          : fixture::sized_file(f.path, f.size, f.seed));
  if (extra != 0)
    entries.push_back(fixture::sized_file("Windows\\Boot\\EFI\\extra\\big.bin", extra, 76));
  return entries;
}

PartPlan Part(uint64_t startMib, uint64_t mib, const char *type, Content content, char letter,
              const char *label, std::vector<fixture::TreeEntry> entries) {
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

hivetest::Bytes MbrValue(uint32_t signature, uint64_t offset) {
  hivetest::Bytes value = MbrIdentity(signature);
  value.resize(4);
  const hivetest::Bytes at = MbrIdentity(offset);
  value.insert(value.end(), at.begin(), at.begin() + 8);
  return value;
}

hivetest::Bytes GptMountedValue(const GuidBytes &partition) {
  const std::string prefix = "DMIO:ID:";
  hivetest::Bytes value(prefix.begin(), prefix.end());
  value.insert(value.end(), partition.begin(), partition.end());
  return value;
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
                          bool bootable) {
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
  const auto windows = WindowsTree(extra, &s.why, bootManager, MbrValue(kMbrSignature, 25 * kMiB));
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
SourceDisk MakeGptWindows(const std::string &name, bool bootable) {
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
      WindowsTree(0, &s.why, bootable ? GrubMarkerProgram("DUPLORA-BOOTMGR", &s.why) : "",
                  GptMountedValue(GuidFromText(kGptWindowsGuid)));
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

bool PlanConversion(CopyMachine &m, bool toGpt,
                    const std::function<ConversionPlan(const std::vector<LogicDRIVE> &)> &make) {
  std::vector<LogicDRIVE> source(kMaxLogicDrives);
  const int count = e2e::ReadSourcePartitions(source.data(), &m.why);
  if (count <= 0)
    return false;
  e2e::SetRunGlobals({!toGpt, toGpt, false, false}, source.data(), count);
  source.resize(count);
  ConversionPlan plan = make(source);
  g_SearchWindows64 = 1;
  g_WindowsFound = plan.windowsIndex >= 0 ? 1 : 0;
  g_WindowsPartitionIndex = plan.windowsIndex;
  std::memset(g_TargetLayout, 0, sizeof g_TargetLayout);
  std::copy(plan.layout.begin(), plan.layout.end(), g_TargetLayout);
  g_TargetLayoutCount = static_cast<int32_t>(plan.layout.size());
  e2e::FinishPlan(toGpt);
  return true;
}

int IndexOfLetter(const std::vector<LogicDRIVE> &list, char letter) {
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].DriveLetter == static_cast<uint8_t>(letter))
      return static_cast<int>(i);
  return -1;
}

// The Windows partition as the wizard's plan finds it (by its content when it has no letter).
int WindowsIndexOf(const std::vector<LogicDRIVE> &source) {
  LogicDRIVE records[kMaxLogicDrives] = {};
  std::copy_n(source.begin(), std::min<size_t>(source.size(), kMaxLogicDrives), records);
  return FindWindowsPartition(records, 0);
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
  plan.windowsIndex = WindowsIndexOf(source);
  return plan;
}

// GPT -> MBR: the ESP's copy first (it becomes the active boot partition), the MSR left out,
// Windows and the recovery partition (type 0x27) behind it, from `firstMib` on.
ConversionPlan ToMbrPlan(const std::vector<LogicDRIVE> &source, uint64_t recoveryAt) {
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
  plan.windowsIndex = WindowsIndexOf(source);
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
    if (source.parts[i].label == "WINDOWS") {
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

MachinePlan Plan(uint64_t targetMib, std::vector<plat::Fault> targetFaults) {
  MachinePlan plan;
  plan.targetMib = targetMib;
  plan.targetFaults = std::move(targetFaults);
  return plan;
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

} // namespace boote2e
