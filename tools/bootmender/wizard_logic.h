// What the repair wizard's pages do, apart from their windows: the automatic-mode switch, the
// disk page's volume scan, machine survey and disk facts, and the driver page's repair run.
//
// Messages go through plat::prompt with the caption "BootMender"; the busy window, the
// banner and the recovery environment's repair button belong to the windows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char *kWizardCaption = "BootMender";

// The string table texts the logic shows, by their numbers.
// 106, 107: the busy window while the disk page prepares, and when the survey failed.
inline constexpr const char *kTextPreparing = "準備中です。しばらくお待ちください...";
inline constexpr const char *kTextPreparationFailed = "アプリケーションの準備に失敗しました。";
// 105: a repair step failed.
inline constexpr const char *kTextRepairFailed = "エラーが発生したため、修復ができませんでした。";
// 121: sector 0 of the chosen disk could not be read.
inline constexpr const char *kTextDiskReadFailed = "ディスクの読み取りに失敗しました。";
// 120: the question before a repair without INF files.
inline constexpr const char *kTextNoInfGiven =
    "デバイスドライバのinfファイルが指定されていません。\nレジストリの調整のみ行いますか？";
// 122: no recovery environment program for a GPT disk.
inline constexpr const char *kTextNoRecoveryEnvironment =
    "「Windows 回復環境」ツールが起動できませんでした。\n"
    "修復処理が完全ではないため、復元したGPTシステムドライブから起動できない可能性があります。";
// 123: the driver addition command could not be started for the INF file ("%s").
inline constexpr const char *kTextDriverAddFailed = "%s のインストールでエラーが発生しました。";
// 115, 116: the bitness after the product name.
inline constexpr const char *kText32Bit = "(32ビット)";
inline constexpr const char *kText64Bit = "(64ビット)";

// Whether one of the command line's blank-separated words is the switch "/AUTOMODE" (any case,
// with "/", "-" or no prefix); a longer word that contains it does not count.
bool HasAutoModeSwitch(std::string_view commandLine);

// ---- Disk and Windows installation page ----

// A volume the scan keeps: its letter and the disk of its first extent (0 when unknown).
struct VolumeTableEntry {
  char letter = 0;
  int diskNumber = 0;
};
struct VolumeScan {
  std::vector<VolumeTableEntry> volumes; // letter order
  std::vector<int> disks;                // distinct disk numbers in the order found
  int systemDisk = -1;                   // the disk of the running Windows folder's volume
};
// Whether a volume takes part: FAT32 or NTFS, on a removable or fixed drive.
bool IsListedVolume(std::string_view fileSystem, uint32_t driveType);
// Letters A to Z; a letter whose volume information, drive type or free space cannot be read
// is skipped and the scan goes on with the next one. Every disk found is listed.
VolumeScan ScanVolumes();
// Whether the volume holds "\windows\system32\config\system".
bool HasWindowsHive(char letter);
// The disk to preselect: the disk of the first volume with a Windows hive; else the system
// disk; else the first disk listed; -1 with no disks.
int PreselectDisk(const VolumeScan &scan);
// The volumes of a disk that hold a Windows hive, in table order.
std::vector<char> WindowsVolumesOnDisk(const VolumeScan &scan, int disk);
// Whether sector 0 marks a GPT disk: the first partition entry's type (byte 450) is 0xEE.
bool IsGptProtectiveMbr(std::span<const uint8_t> sector0);
// Sector 0 of the disk, opened for reading only; nullopt when it does not open or the read
// fails.
std::optional<std::vector<uint8_t>> ReadSectorZero(int disk);
// "%llu GB": the device size in bytes in whole binary gigabytes (shifted by 30 bits), so disks
// with 4096-byte sectors are not shown eight times too small.
std::string DiskSizeText(uint64_t bytes);
// The size text of a disk (opened for reading only); nullopt when it does not open, its
// geometry fails or it is removable media.
std::optional<std::string> DiskSize(int disk);
// The product name of the Windows on the volume with its bitness ("(64ビット)"); the
// generation code through `generation` (-1 when the hive cannot be read).
std::string InstallationName(char letter, int &generation);

// g_nCpuVendor from a processor name: 2 "INTEL", else 1 "AMD", else -1 (upper-cased).
int CpuVendorFromProcessorName(std::string_view name);
// One survey of the machine for the disk path ("\\.\PHYSICALDRIVE0"): the processor name
// and the object path of the disk's controller (empty for interfaces other than IDE, SCSI
// and USB). FALSE when a query fails.
bool RunHardwareSurvey(const std::string &diskPath, std::string &processorName,
                       std::string &controllerPath);
// What the disk page gathers when it opens: the survey (retried up to 30 more times a second
// apart) setting g_nCpuVendor and g_strBootController, then the present-hardware list filled
// afresh. FALSE when every survey failed (the list is filled all the same).
bool GatherMachineFacts(int diskNumber);

// ---- Driver page and repair run ----

// The driver page's first opening: the working database of an earlier run is removed.
void RemoveWorkingDatabase();
// The delivered database, when present, is copied over the working one. The delivered file
// itself is never renamed or deleted, so every run and every start finds it again.
void PromoteDeliveredDatabase();

struct RepairSelection {
  char drive = 0;
  int osType = -1; // WindowsGeneration
  bool gptDisk = false;
  bool autoMode = false;
};
enum class RepairOutcome { StayOnPage, NextPage };

// What one driver addition did, for the last page.
struct DriverAddition {
  std::string infPath;
  bool added = false;
  std::string text; // one line naming the INF file (its name) and its result
};

// The repair run's steps without any window or question: the database copy, the INF files
// added offline (each with its own result), the repair, then the recovery environment for a
// GPT disk (not for generation 7) or the USB and input device entries for another disk.
// `message` is the box to show afterwards (105 or 122), empty for none. Safe off the
// user-interface thread: it asks nothing.
struct RepairRunReport {
  RepairOutcome outcome = RepairOutcome::StayOnPage;
  std::string message;
  std::vector<DriverAddition> drivers;
};
RepairRunReport RunRepairSteps(const RepairSelection &selection,
                               const std::vector<std::string> &infPaths);

// The driver page's Next in one call: box 120 outside automatic mode with no INF files (No
// keeps the page), RunRepairSteps, then its box.
RepairOutcome RunRepairFromDriverPage(const RepairSelection &selection,
                                      const std::vector<std::string> &infPaths);
// The recovery environment program: "recovery/RecEnv.exe" in the program folder, else
// "%c:\sources\recovery\RecEnv.exe" on the running Windows' drive; nullopt when neither is.
std::optional<std::string> FindRecoveryEnvironment();
// Its parameters, one word per argument.
std::vector<std::string> RecoveryEnvironmentArguments();
