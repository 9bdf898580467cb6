// Facts about the running system, the disks and the screen: Windows generation, bitness and
// rights, a disk's bus and ATA identity, Windows installations among partition records, MBR
// disk signatures, screen scaling, and texts for byte counts and GUIDs.
//
// None of these functions shows a message or logs; they answer 0 (FALSE), -1, null or an
// empty text. Windows paths ("C:\dir\file") go through the machine's drive letters; host
// paths ("/dir/file") are used as they are.
#pragma once

#include <cstdint>
#include <string>

#include "duplora/base/option_settings.h"
#include "duplora/diskmodel/sector_io.h"
#include "platform/guid.h"

struct LogicDRIVE;

// ---- Windows and process ------------------------------------------------------------------

// Whether the running Windows is at least major.minor with at least that service pack: the
// three numbers are compared in that order, greater-or-equal. FALSE when the machine cannot
// be loaded.
int IsWindowsVersionOrLater(uint16_t major, uint16_t minor, uint16_t servicePack);

// Windows generation code: 1 older than XP (5.1), 2 XP and Server 2003, 3 Vista (6.0),
// 4 Windows 7 (6.1), 5 Windows 8 (6.2), 6 Windows 8.1 (6.3) and later. Worked out once and
// kept for the process.
int GetWindowsVersionClass();
// The code stored in the boot-time copy file: generation 1 -> 1, 2 -> 2, 5 -> 4, others -> 3.
uint8_t GetJobWindowsCode();

// Whether the processor is 64-bit as Windows counts it (x64 or Itanium).
int Is64BitSystem();
// Whether the process has administrator rights (its effective user is root).
int IsRunAsAdministrator();
// The backup and restore rights that loading a hive file needs. Here they come with
// administrator rights and need no enabling: TRUE when the process has them.
int EnableBackupPrivileges();

// The drive letter of the running Windows folder, upper case; 0 when none is found.
char GetSystemDriveLetter();

// ---- Disks --------------------------------------------------------------------------------

// Disk `disk` opened for reading and writing, without write-through; null when it does not
// open (also for numbers outside 0-255). Closed with ClosePhysicalDrive.
DiskHandle OpenDiskDevice(int disk);

// The disk's storage descriptor: productText := its product identification, *removable
// (when given) := 1 for removable media, else 0. TRUE when the bus is USB. FALSE, outputs
// untouched, when the disk does not open.
int IsUsbDisk(int disk, std::string &productText, int *removable);

// ATA IDENTIFY DEVICE through the ATA pass-through: the 512 data bytes with the two bytes of
// every 16-bit word exchanged, so the identity strings read in order. FALSE (out untouched)
// for a null handle or a disk that does not answer, such as a USB or NVMe disk.
int IdentifyAtaDevice(DiskHandle disk, uint8_t out[512]);

// Whether disk (disk & 0xFF) is a Serial ATA device: its IDENTIFY word 76 (Serial ATA
// capabilities) is neither 0 nor 0xFFFF. FALSE when the disk does not open or answer.
int IsSerialAtaDisk(int disk);

// Gives disk 0-63 an MBR disk signature when sector 0 has none (bytes 440-443 zero): the
// first 32 bits of a new GUID, written back to sector 0 and copied into the disk's LogicDISK
// record. TRUE when the disk has a signature afterwards; FALSE for a disk number outside
// 0-63 or when sector 0 cannot be read or written (a sector 0 that was not read is never
// written).
int EnsureDiskSignature(int disk);

// ---- Windows installations among partition records -----------------------------------------
// Each takes an array of 50 LogicDRIVE records; a record whose start sector is 0 ends it.

// Program-wide switch of the Windows search (1 at start; the option page and the settings
// files set it). 0 makes FindWindowsPartition find nothing.
extern int g_SearchWindows64;

// TRUE when more than one lettered record is the running Windows' drive or holds
// "%c:\windows\system32\config\system".
int HasMultipleWindowsInstalls(const LogicDRIVE *records);

// Index of the first record with a type byte and a letter that is the running Windows' drive
// or holds the SYSTEM hive file (with also64, also one holding "%c:\Windows\SysWOW64"), or
// with a type byte and no letter whose volume holds Windows\System32\config\SYSTEM, read from
// the disk through the volume library (a planned target's record is read at the disk model's
// record of the same id, where its data comes from); -1 when none, for a null array, or when
// g_SearchWindows64 is 0.
int FindWindowsPartition(const LogicDRIVE *records, int also64);

// Clears both outputs, then for every record with a type byte, a letter and the SYSTEM hive
// file reads the generation of the Windows there (GetWindowsVersionOfDrive on its SOFTWARE
// hive): below 4 sets *olderWindows := 1, 4 or more sets *win7OrLater := 1, an unreadable
// installation sets nothing. FALSE only for a null output or array.
int ClassifyWindowsInstalls(const LogicDRIVE *records, int *win7OrLater, int *olderWindows);

// Generation code (as GetWindowsVersionClass) of the Windows whose SOFTWARE hive file is
// given: the running one's when the path is on the running Windows' drive; otherwise the
// hive is loaded as HKLM\1111, its "CurrentVersion" read ("6.0" 3, "6.1" 4, "6.2" 5, "5.x"
// 2 or 1 by the same rule as GetWindowsVersionClass, any other 6) and the hive unloaded.
// -1 when the hive cannot be loaded, either value ("CurrentVersion", "ProductName") is
// missing, or the unload fails.
int GetWindowsVersionOfDrive(const std::string &softwareHivePath);

// ---- Screen -------------------------------------------------------------------------------

// The screen's vertical dots per inch come from the query the user interface installs with
// SetScreenDpiQuery (option_settings.h); without one the screen counts as 96.
// pixels x (vertical dots per inch / 96), truncated; the scale is measured on the first call
// and kept for the process.
int ScaleByDpi(int pixels);
// Vertical dots per inch / 96, measured at every call.
double GetDpiScale();

// ---- Texts and files ----------------------------------------------------------------------

// Below 1001 MiB: "%llu MB" of whole MiB. From there: whole GiB, ".", the thousandths of the
// remaining MiB (mod 1024) x 125 / 128 as three digits, " GB" ("0.977 GB" for 1001 MiB).
void FormatByteSize(std::string &out, uint64_t bytes);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case.
void GuidToString(std::string &out, const plat::Guid &guid);

// Whether the path names an existing entry that is not a folder. The last component may hold
// wildcards ('*' any run of characters, '?' one character, case ignored); then the first
// match in name order decides.
int FileExists(const std::string &path);
// Whether the path (one trailing backslash or slash ignored) names a file or a folder.
int PathExists(const std::string &path);

// What the format routine hands its progress callback, by command.
inline constexpr int kFormatProgress = 0; // argument: const uint32_t * percentage
inline constexpr int kFormatDone = 11;    // argument: const uint8_t * result, nonzero success
inline constexpr int kFormatOutput = 14;  // argument: const FormatTextOutput *
struct FormatTextOutput {
  uint32_t Lines;
  const char *Output; // zero-terminated
};
// Progress callback of the format routine, writing to standard output: the progress command
// "%d percent completed.\r", a failed result "FormatEx was unable to complete
// successfully.\n\n", the output command its text; other commands and a null argument
// nothing. Always TRUE (go on).
int FormatProgressCallback(int command, uint32_t subAction, const void *argument);

// For tests: forget the kept Windows generation and screen scale.
void ForgetSystemHelperCache();
