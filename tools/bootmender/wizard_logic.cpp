// The repair wizard's non-window logic: automatic mode, disk page, driver page.
#include "tools/bootmender/wizard_logic.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "platform/clock.h"
#include "platform/letters.h"
#include "platform/process.h"
#include "platform/prompt.h"
#include "platform/storage.h"
#include "platform/text.h"
#include "tools/bootmender/driver_addition.h"
#include "tools/bootmender/engine/driver_database.h"
#include "tools/bootmender/engine/hardware_list.h"
#include "tools/bootmender/engine/machine_survey.h"
#include "tools/bootmender/engine/offline_hive.h"
#include "tools/bootmender/engine/repair_run.h"
#include "tools/common/switch_argument.h"

namespace fs = std::filesystem;

namespace {

// Retries come on top of the first survey: GatherMachineFacts makes up to 31 attempts and sleeps
// up to 30 seconds in all, blocking its caller.
constexpr int kSurveyRetries = 30;
constexpr uint32_t kSurveyRetryMs = 1000;
constexpr uint32_t kRemovableMedia = 11;
// RecoveryEnvironmentArguments splits this at blanks, so no parameter may contain one. The missing
// blank after the first brace group is deliberate: both groups belong to one argument.
constexpr const char *kRecoveryParameters =
    "-notshell /uilanguage:ja-JP /targetlanguage:ja-JP "
    "/Targetinputlocale:0411:{03B5835F-F03C-411B-9CE2-AA23E1171E36}"
    "{A76C93D9-5523-4E90-AAFA-4DB112F9AC76} /Targetuserlocale:ja-JP /LayeredDriver:6 "
    "/HideOOBELangPage:TRUE";

// Callers append file names directly, so they rely on the folder text ending in a separator.
std::string ProgramFolder() {
  std::string folder;
  GetProgramFolder(folder);
  return folder;
}

void Box(const std::string &text) { plat::message(text, kWizardCaption, plat::Icon::Warning); }

// The running Windows' drive letter, 'C' when it cannot be found.
char RunningWindowsDrive() {
  // The emptiness test must come before the first character is taken.
  auto windows = plat::letters::windows_folder();
  return windows.ok() && !windows->empty() ? (*windows)[0] : 'C';
}

} // namespace

bool HasAutoModeSwitch(std::string_view commandLine) {
  size_t at = 0;
  while (at < commandLine.size()) {
    const size_t blank = commandLine.find_first_of(" \t", at);
    const size_t end = blank == std::string_view::npos ? commandLine.size() : blank;
    if (IsSwitchArgument(commandLine.substr(at, end - at), "/AUTOMODE"))
      return true;
    // Steps over the blank. In "x /AUTOMODE" the first word ends at 1, so the next starts at 2 and
    // runs to 11, the size; then 12 ends the loop.
    at = end + 1;
  }
  return false;
}

// ---- Disk page ----

bool IsListedVolume(std::string_view fileSystem, uint32_t driveType) {
  using plat::letters::DriveType;
  return (fileSystem == "FAT32" || fileSystem == "NTFS") &&
         (driveType == static_cast<uint32_t>(DriveType::Removable) ||
          driveType == static_cast<uint32_t>(DriveType::Fixed));
}

VolumeScan ScanVolumes() {
  VolumeScan scan;
  const char systemDrive = RunningWindowsDrive();
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    auto info = plat::letters::volume_information(letter);
    // The result is tested first because its file system name may only be used on success.
    if (!info.ok() || !IsListedVolume(info->file_system,
                                      static_cast<uint32_t>(plat::letters::drive_type(letter))))
      continue;
    // Only the first extent counts, so a volume spread over several disks is listed under one of
    // them.
    auto extents = plat::letters::disk_extents(letter);
    int disk = extents.ok() && !extents->empty() ? static_cast<int>((*extents)[0].disk) : 0;
    // A volume that does not answer (a card reader without a card, a volume going away) is
    // left out alone; the letters after it are still listed.
    if (!plat::letters::disk_space(letter).ok())
      continue;
    // Several letters can share a disk: C and D on disk 0 and E on disk 1 give three volumes but
    // the disks 0 and 1.
    bool known = std::find(scan.disks.begin(), scan.disks.end(), disk) != scan.disks.end();
    scan.volumes.push_back({letter, disk});
    if (!known)
      scan.disks.push_back(disk);
    // Reached only by volumes that were kept, so systemDisk stays -1 when the running Windows'
    // volume was filtered out; PreselectDisk allows for that.
    if (letter == systemDrive)
      scan.systemDisk = disk;
  }
  return scan;
}

bool HasWindowsHive(char letter) {
  // Tests only that the file is there; the hive is not opened until InstallationName reads the
  // installation.
  return TargetFileExists(FormatTargetPath("%c:\\windows\\system32\\config\\system", letter));
}

int PreselectDisk(const VolumeScan &scan) {
  // Volumes are in letter order, so with hives on D (disk 2) and E (disk 1) the answer is 2,
  // whatever the system disk is.
  for (const auto &v : scan.volumes)
    if (HasWindowsHive(v.letter))
      return v.diskNumber;
  if (scan.systemDisk != -1)
    return scan.systemDisk;
  return scan.disks.empty() ? -1 : scan.disks.front();
}

std::vector<char> WindowsVolumesOnDisk(const VolumeScan &scan, int disk) {
  std::vector<char> out;
  for (const auto &v : scan.volumes)
    if (v.diskNumber == disk && HasWindowsHive(v.letter))
      out.push_back(v.letter);
  return out;
}

bool IsGptProtectiveMbr(std::span<const uint8_t> sector0) {
  // At least 451 bytes are needed before byte 450 may be read; a shorter or empty buffer counts as
  // not GPT.
  return sector0.size() > 450 && sector0[450] == 0xEE;
}

std::optional<std::vector<uint8_t>> ReadSectorZero(int disk) {
  auto opened = plat::storage::Disk::open(disk);
  if (!opened.ok())
    return std::nullopt;
  std::vector<uint8_t> sector(512);
  if (!opened->read(0, sector).ok())
    return std::nullopt;
  return sector;
}

std::string DiskSizeText(uint64_t bytes) {
  // The shift rounds down: 500107862016 bytes give "465 GB", and anything below 1073741824 bytes
  // gives "0 GB".
  unsigned long long gb = bytes >> 30;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llu GB", gb);
  return buf;
}

std::optional<std::string> DiskSize(int disk) {
  auto opened = plat::storage::Disk::open(disk);
  if (!opened.ok())
    return std::nullopt;
  auto geometry = opened->geometry();
  // A missing size is not an error for the disk page, which then leaves its size field empty.
  if (!geometry.ok() || geometry->media_type == kRemovableMedia)
    return std::nullopt;
  return DiskSizeText(opened->size());
}

std::string InstallationName(char letter, int &generation) {
  std::string name;
  int is64Bit = 0;
  generation = GetTargetWindowsGeneration(
      FormatTargetPath("%c:\\windows\\system32\\config\\SOFTWARE", letter), name, is64Bit);
  // Without a known generation the bitness means nothing, so the name goes back without a suffix.
  if (generation != kWindowsUnknown)
    name += is64Bit ? kText64Bit : kText32Bit;
  return name;
}

int CpuVendorFromProcessorName(std::string_view name) {
  // The search is case-sensitive, so "Intel(R) Core(TM)" matches only after upper-casing. INTEL is
  // tested first and wins if both words occur.
  std::string upper = plat::text::to_upper_windows(name);
  if (upper.find("INTEL") != std::string::npos)
    return 2;
  return upper.find("AMD") != std::string::npos ? 1 : -1;
}

bool RunHardwareSurvey(const std::string &diskPath, std::string &processorName,
                       std::string &controllerPath) {
  auto wmi = WmiServices::Connect();
  if (!wmi.ok())
    return false;
  // Points into wmi, which must therefore outlive every query below.
  const WmiServices *services = &wmi.value();
  std::string pnpId, interfaceType;
  if (!GetProcessorName(services, processorName) ||
      !QueryDiskPnpId(services, diskPath, pnpId, interfaceType))
    return false;
  using Finder = bool (*)(const WmiServices *, const std::string &, std::string &);
  // The interface type must match exactly. Any other value leaves the pointer null, which counts
  // as a successful survey with no controller, so GatherMachineFacts does not retry it.
  Finder find = interfaceType == "IDE"    ? FindIdeController
                : interfaceType == "SCSI" ? FindScsiController
                : interfaceType == "USB"  ? FindUsbController
                                          : nullptr;
  // Cleared before the early return, so a path left by an earlier attempt cannot pass for this
  // disk's controller.
  controllerPath.clear();
  if (!find)
    return true;
  if (!find(services, pnpId, controllerPath))
    return false;
  // One level up: an IDE channel hangs on its PCI controller. A device without a
  // controller association keeps the (empty) first answer.
  std::string firstId;
  if (!ExtractDeviceIdFromPath(controllerPath, firstId))
    return true;
  // The same finder runs again, now starting from the controller just found, and its answer
  // replaces the first path.
  return find(services, firstId, controllerPath);
}

bool GatherMachineFacts(int diskNumber) {
  const std::string diskPath =
      plat::text::to_upper_windows("\\\\.\\PhysicalDrive" + std::to_string(diskNumber));
  std::string processor, controller;
  bool surveyed = RunHardwareSurvey(diskPath, processor, controller);
  // The loop ends at the first success; each retry connects and queries from the start.
  for (int retry = 0; !surveyed && retry < kSurveyRetries; ++retry) {
    plat::sleep_ms(kSurveyRetryMs);
    surveyed = RunHardwareSurvey(diskPath, processor, controller);
  }
  // When every attempt failed, both globals keep the values they had before the call.
  if (surveyed) {
    g_nCpuVendor = CpuVendorFromProcessorName(processor);
    std::string id;
    g_strBootController = ExtractDeviceIdFromPath(controller, id) ? id : "";
  }
  // The count goes back to zero before collecting so that the list starts afresh. This part does
  // not depend on the survey's result.
  g_nHardwareIdCount = 0;
  for (const char *root : {"PCI", "IDE", "SCSI", "USB"})
    CollectHardwareIds(std::string("SYSTEM\\CurrentControlSet\\Enum\\") + root);
  CollectEthernetHardwareIds();
  return surveyed;
}

// ---- Driver page ----

void RemoveWorkingDatabase() {
  // With an error code nothing is thrown for a failed removal, and a file that is already absent
  // is no error.
  std::error_code ec;
  fs::remove(ProgramFolder() + kWorkingDatabaseName, ec);
}

void PromoteDeliveredDatabase() {
  const std::string folder = ProgramFolder();
  std::error_code ec;
  // Without a delivered database, an existing working one stays as it is.
  if (!fs::exists(folder + kDeliveredDatabaseName, ec))
    return;
  // Overwriting must be asked for, since copy_file otherwise fails when the working database
  // already exists.
  fs::copy_file(folder + kDeliveredDatabaseName, folder + kWorkingDatabaseName,
                fs::copy_options::overwrite_existing, ec);
}

std::optional<std::string> FindRecoveryEnvironment() {
  std::error_code ec;
  const std::string beside = ProgramFolder() + "recovery/RecEnv.exe";
  // A missing path simply yields false here, and the search goes on to the system drive.
  if (fs::is_regular_file(beside, ec))
    return beside;
  auto onSystem =
      TargetFile(FormatTargetPath("%c:\\sources\\recovery\\RecEnv.exe", RunningWindowsDrive()));
  if (onSystem && fs::is_regular_file(*onSystem, ec))
    return onSystem->string();
  return std::nullopt;
}

std::vector<std::string> RecoveryEnvironmentArguments() {
  std::vector<std::string> args;
  std::istringstream words(kRecoveryParameters);
  for (std::string w; words >> w;)
    args.push_back(w);
  return args;
}

RepairRunReport RunRepairSteps(const RepairSelection &selection,
                               const std::vector<std::string> &infPaths) {
  RepairRunReport report;
  PromoteDeliveredDatabase();
  // A failed addition does not stop the run. Each INF file gets one entry, in the given order, and
  // the entries are kept even when the repair below fails.
  for (const auto &inf : infPaths)
    report.drivers.push_back(AddDriverOffline(selection.drive, inf));

  // The report starts as StayOnPage, so this failure only needs its message.
  if (!RepairTargetSystem(selection.drive, selection.osType)) {
    report.message = kTextRepairFailed;
    return report;
  }
  // The repair itself is done, so moving on is now the default; later failures must set StayOnPage
  // again.
  report.outcome = RepairOutcome::NextPage;
  if (selection.osType == kWindows8Later)
    return report;
  if (selection.gptDisk) {
    auto recovery = FindRecoveryEnvironment();
    // A missing program still lets the wizard move on, with a message, whereas one that is found
    // but does not start keeps the page.
    if (!recovery) {
      report.message = kTextNoRecoveryEnvironment;
      return report;
    }
    auto started = plat::Process::start(*recovery, RecoveryEnvironmentArguments());
    if (!started.ok()) {
      report.outcome = RepairOutcome::StayOnPage;
      report.message = kTextRepairFailed;
      return report;
    }
    // In automatic mode the wizard presses the recovery environment's repair button
    // instead of waiting; that is done by the window layer.
    if (!selection.autoMode)
      (void)started->wait();
    return report;
  }
  // Reached only for disks not marked GPT and generations before kWindows8Later.
  if (!CopyUsbInputDeviceEntries(selection.drive)) {
    report.outcome = RepairOutcome::StayOnPage;
    report.message = kTextRepairFailed;
  }
  return report;
}

RepairOutcome RunRepairFromDriverPage(const RepairSelection &selection,
                                      const std::vector<std::string> &infPaths) {
  // The order of the tests matters: the question appears only outside automatic mode with an empty
  // list. Any answer but No starts the run.
  if (!selection.autoMode && infPaths.empty() &&
      plat::ask(kTextNoInfGiven, kWizardCaption, plat::Buttons::YesNo, plat::Icon::Question) ==
          plat::Answer::No)
    return RepairOutcome::StayOnPage;
  RepairRunReport report = RunRepairSteps(selection, infPaths);
  // The message does not decide the outcome: a run that moves on can still show a box first.
  if (!report.message.empty())
    Box(report.message);
  return report.outcome;
}
