// What the boot set-up's end-to-end tests share: bootable Windows source disks (MBR and GPT),
// conversion plans as the wizard makes them, the independent checks of a copy and the start of
// a disk image in a PC emulator (qemu with SeaBIOS or OVMF).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "duplora/copyrun/e2e_tests/e2e_rig.h"
#include "duplora/diskmodel/gpt_helpers.h"
#include "duplora/diskmodel/logic_records.h"
#include "libs/volumelib/tests/hive_test_util.h"

namespace boote2e {

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kSectorsPerMiB = kMiB / 512;
constexpr uint32_t kMbrSignature = 0x1234ABCD; // the fixture images' MBR signature

// The fixture images' disk GUID (their default).
constexpr char kGptDiskGuid[] = "0D15C0DE-D15C-4000-8000-000000000000";
constexpr char kGptEspGuid[] = "5A1E0001-0000-4000-8000-00000000D15C";
constexpr char kGptWindowsGuid[] = "5A1E0003-0000-4000-8000-00000000D15C";

// What a BIOS start shows once the active partition's boot record (mkntfs's) runs.
constexpr const char *kNtfsBootRecordText = "This is not a bootable disk";

std::string Bytes(const hivetest::Bytes &b);
// A BCD store whose loaders boot from `part` on `disk` (16-byte identities).
std::string Store(const char *name, const hivetest::Bytes &part, bool mbr,
                  const hivetest::Bytes &disk, std::string *why, bool *skip);
hivetest::Bytes MbrIdentity(uint64_t value);
hivetest::Bytes GuidIdentity(const GuidBytes &g);

// The Windows volume: the fixture's Windows tree with the boot files (and `extra` more bytes in
// the EFI boot folder, to overfill a small ESP).
// With `mountedC`, the SYSTEM hive's MountedDevices names that identity as C:.
std::vector<fixture::TreeEntry> WindowsTree(uint64_t extra, std::string *why,
                                            const std::string &bootManager = {},
                                            const hivetest::Bytes &mountedC = {});
// The text hivexregedit --export gives a binary value's bytes ("aa,bb,...").
std::string RegHex(const hivetest::Bytes &bytes);
// A MountedDevices value of an MBR partition: the disk signature and the byte offset.
hivetest::Bytes MbrValue(uint32_t signature, uint64_t offset);
// A MountedDevices value of a GPT partition: "DMIO:ID:" and its unique GUID.
hivetest::Bytes GptMountedValue(const GuidBytes &partition);
e2e::PartPlan Part(uint64_t startMib, uint64_t mib, const char *type, e2e::Content content,
                   char letter, const char *label, std::vector<fixture::TreeEntry> entries = {});
// An EFI program built by GRUB that writes "<marker> <its path>" on the serial console and
// halts the machine; empty (with `why`) when GRUB's image maker is missing or fails.
std::string GrubMarkerProgram(const std::string &marker, std::string *why);
// MBR: System Reserved (active, letterless NTFS, bootmgr and Boot\BCD naming Windows) and
// Windows as C: (label "WINDOWS"). A bootable one has our boot program in sector 0 and a
// Windows boot manager that is a GRUB marker program.
e2e::SourceDisk MakeMbrWindows(const std::string &name, uint64_t windowsMib, uint64_t extra,
                               bool bootable = false);
// GPT: ESP (FAT32, BCD naming Windows by GUIDs), MSR, Windows as C: (label "WINDOWS"),
// letterless recovery. A bootable one has GRUB marker programs as the ESP's fallback loader and
// as the Windows boot manager.
e2e::SourceDisk MakeGptWindows(const std::string &name, bool bootable = false);

// ---- Plans ----------------------------------------------------------------------------------

LogicDRIVE NewGptRecord(const GuidBytes &type, uint64_t start, uint64_t count, int32_t kind);
// The plan as the wizard makes it for a conversion: the target layout, the plan's flags, the
// target erased in its new style (with an MBR signature for MBR).
struct ConversionPlan {
  std::vector<LogicDRIVE> layout;
  int windowsIndex = -1;
};
bool PlanConversion(e2e::CopyMachine &m, bool toGpt,
                    const std::function<ConversionPlan(const std::vector<LogicDRIVE> &)> &make);
int IndexOfLetter(const std::vector<LogicDRIVE> &list, char letter);
// MBR -> GPT: a new ESP (espMib) and MSR, then the System Reserved and Windows partitions.
ConversionPlan ToGptPlan(const std::vector<LogicDRIVE> &source, uint64_t espMib);
// GPT -> MBR: the ESP's copy first (it becomes the active boot partition), the MSR left out,
// Windows and the recovery partition (type 0x27) behind it.
ConversionPlan ToMbrPlan(const std::vector<LogicDRIVE> &source, uint64_t recoveryAt = 0);

// ---- Checks ---------------------------------------------------------------------------------

std::string Hash(const std::string &bytes);
// A file of an NTFS volume of the image, through ntfscat of the extracted volume.
std::optional<std::string> NtfsFile(const std::filesystem::path &image, uint64_t offset,
                                    uint64_t length, const std::string &file);
// A file of the source's Windows volume.
std::string SourceBootFile(const e2e::SourceDisk &source, const std::string &file);
void ExpectHive(const std::filesystem::path &dir, const std::string &bytes,
                const std::string &what);
// The first, last sector and type GUID text of GPT partition n as sgdisk -i gives them.
std::string SgdiskInfo(const std::filesystem::path &image, int n);
void ExpectSourceUntouched(const e2e::CopyMachine &m);
e2e::MachinePlan Plan(uint64_t targetMib, std::vector<plat::Fault> targetFaults = {});

// ---- Starting a disk in a PC emulator -------------------------------------------------------

bool HaveEmulator(bool uefi, std::string *why);
// The text screen (80 x 25) of a BIOS machine started from the disk image.
std::string BiosScreen(const std::filesystem::path &image, const std::filesystem::path &work);
// What a UEFI machine started from the disk image wrote on its serial console.
std::string UefiSerial(const std::filesystem::path &image, const std::filesystem::path &work);

} // namespace boote2e
