// The USB-boot conversion of a copied Windows (the sibling product's mode, behind a build
// setting that is off in both delivered builds): the page-file list, the boot start of the USB
// storage and hub drivers with the settings of the USB start-delay driver, the wallpaper that
// marks a USB copy, the virtual disk filter, and the drive letter the running system gives a
// copied partition.
//
// The copy's hive files are loaded into the running registry under HKLM "soft", "sys" or "user"
// and unloaded before an operation answers. Paths of the copy are Windows paths on its letter.
// Operations answer TRUE (1) or FALSE (0); a named message is shown in a box before FALSE.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/guid.h"

// Build setting of the sibling product's mode: off in both delivered builds.
inline constexpr int g_IsOstraneMode = 0;
// 1: the copy is made to start from a USB device; 0: it is turned back. Never set in the
// delivered builds.
extern std::atomic<int> g_IsUsbBootTarget;
// The partition-style code of a USB copy; no step of the program sets it.
extern uint8_t g_UsbBootStyleCode;

// The 24 services whose start the conversion changes, with the group each gets for a USB start
// (null: the group stays).
struct UsbBootService {
  const char *Name;
  const char *UsbGroup;
};
inline constexpr int kUsbBootServiceCount = 24;
extern const UsbBootService kUsbBootServices[kUsbBootServiceCount];

// Loads the hive file (a Windows path) as HKLM\name, or unloads HKLM\name (writing it back
// when it changed). TRUE on success.
int LoadOrUnloadHive(const char *name, const char *hiveFile, int load);
// "Default" of HKLM "<hiveKey>\Select"; 1 when it cannot be read or is not 4 bytes.
uint32_t GetDefaultControlSet(const char *hiveKey);

// The running system's "PagingFiles" saved as "PagingFiles.bak" of the product key, read back
// until it equals what was written (up to five times, 2 seconds apart).
int BackupPagingFiles();
// The saved list written as "PagingFiles" of the copy's SYSTEM hive (ControlSet001).
int RestorePagingFiles(char letter);
// The copy's "PagingFiles" emptied (256 zero bytes of REG_MULTI_SZ).
int ClearPagingFiles(char letter);

// The user's wallpaper values saved into the copy's "Pellucor\Ostrane" key (and the picture
// beside the program as "Restore.bmp"); RemoveWallpaperBackup deletes those values again.
int BackupWallpaper(char letter);
int RemoveWallpaperBackup(char letter);
// The copy's wallpaper set for every user profile of the running system: the picture (when it
// exists) converted into the copy's Windows folder, the backup kept or removed by the mode.
int SetCopyWallpaper(const std::string &picture, char letter, int toUsb);
// The profile hive of the copy for a "hivelist" value's data: the part from the first
// backslash at or after position 8, behind the copy's letter (so a volume device path
// "...HarddiskVolume3" followed by "\Users\A\NTUSER.DAT" becomes "E:\Users\A\NTUSER.DAT");
// empty when the data has no such part.
std::string CopyProfileHivePath(const std::string &hiveListData, char letter);

// The 24 services set to boot start with their USB groups (toUsb), or put back from the saved
// lists (or the defaults), and the start-delay driver's values, in HKLM "<hiveKey>\ControlSet%03u".
void SetUsbBootServices(const char *hiveKey, int toUsb);
// Installs or removes the virtual disk filter in the copy (driver file, service key, the USB
// class's lower and the disk class's upper filter lists).
int SetVolSieveFilter(const char *hiveKey, char letter, int install);

// The letter the running system's "SYSTEM\MountedDevices" gives an MBR partition (signature and
// start sector, offset = start x 512) or a GPT partition; 0 when none.
char FindLetterByMbrMountedDevice(uint32_t signature, uint32_t startSector);
char FindLetterByGptMountedDevice(const plat::Guid *partition);
