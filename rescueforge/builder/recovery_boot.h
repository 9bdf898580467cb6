// The recovery-environment mode's boot side: the recovery record ("ZelkRecovery.ini"), the
// mode's settings files, lookups in the system store (HKLM "BCD00000000") and in bcdedit's
// listings, the RAM-disk boot entry's registration and removal, the mode's state, and the WIM
// mount driver's path kept right while an image is mounted.
//
// Changes to the boot configuration go through bcdedit only; reads go through the registry
// view of the system store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rescueforge {

// What the mode registered, as "%c:\ZelkRecovery\ZelkRecovery.ini" [Setting] keeps it.
struct RecoveryRecord {
  std::string products;
  std::string loaderGuid; // "{...}" or empty
  std::string deviceGuid; // "{...}" or empty
  int permanent = 0;      // 1: display order (multi-boot); 0: boot sequence (once only)
};

// The mode's settings from "RescueForgeRE.ini" and "WinREDrivers.ini" beside the program.
struct RecoverySettings {
  int onceOnly = 1;
  int autoStart = 1;
  int enableSmb = 0;
  std::string alternativeShl = "winreshl.ini";
  std::vector<std::string> drivers;
};

// RecoveryState values.
enum RecoveryState {
  NotConfigured = 0,
  OwnCreated = 1,
  OwnMultiBoot = 2,
  OwnNextBoot = 3,
  OtherCreated = 4,
  OtherMultiBoot = 5,
  OtherNextBoot = 6,
};

// "%c:\ZelkRecovery" of the system drive; empty when the machine has none.
std::string RecoveryFolder();

// Reads the record when the file exists (identifiers that are no GUID text are taken as
// empty); a missing file leaves `record` unchanged.
void ReadRecoveryIni(RecoveryRecord &record);
// Writes the record (the file is created when missing). 1 done, 0 failed.
int WriteRecoveryIni(const RecoveryRecord &record);

// Whether `identifier` is the boot manager's element `element` ("24000001" display order,
// "24000002" boot sequence): equal to a REG_SZ or one of a REG_MULTI_SZ, ignoring case.
int IsInBootManagerList(const std::string &identifier, const std::string &element);
// The boot manager's timeout (element 25000004): 8 or more bytes as u64, 4 to 7 as u32, else
// 0; 0 when missing.
uint64_t GetBootMenuTimeout();

// The recovery loader of the running entry from "bcdedit /enum {current} /v" (the line
// holding "recoverysequence"). 1 or 0.
int GetWinREGuidFromBcdEdit(std::string &loader);
// The identifier of the volume that holds the recovery environment, from the recovery
// loader's application device: the partition GUID (GPT), or a GUID made of the disk signature
// and the partition offset (MBR), replaced by the mounted-device record's when
// `useMountedDevices` is set and one matches. 1 or 0.
int GetWinREGuid(int gpt, std::string &identifier, int useMountedDevices);
// The volume of HKLM "SYSTEM\MountedDevices" whose 12-byte record holds the signature and
// offset: "{...}" of its name. 1 or 0 (also for a zero signature or offset).
int GetVolumeGuidByDevices(uint32_t signature, uint64_t offset, std::string &identifier);

// The mode's settings; 0 with a message when "RescueForgeRE.ini" is missing.
int LoadWinRESettings(const std::string &programFolder, RecoverySettings &settings);

// The state of the recovery environment for the product `productName`.
int GetWinREStatus(const RecoveryRecord &record, const std::string &productName);

// Registers the RAM-disk boot entry for "%c:\ZelkRecovery\boot.wim" (`letter` the system
// drive) in the boot sequence (once only) or the display order. New objects are recorded in
// `record` as soon as they exist, so a later failure removes them again; on success the
// record names the product and its permanence. 1 or 0 (with the numbered message for a
// failed setting).
int SetWinREBootOrder(int onceOnly, RecoveryRecord &record, const std::string &productName,
                      char letter);

// Takes out the boot entries that `record` holds and `before` (the record before the
// registration) did not, and gives `record` its earlier contents back. Entries of an earlier
// run are left as they were.
void RemoveNewWinREBootEntries(const RecoveryRecord &before, RecoveryRecord &record);

// Removes the mode's boot entries and its folder; always 0.
int CleanupWinRE(const RecoveryRecord &record);

// The WIM mount driver's "ImagePath" as it was before SetWIMMount changed it, with its type.
struct SavedImagePath {
  uint32_t type = 0;
  std::vector<uint8_t> data;
};
// Points "ImagePath" at the standard driver when it names neither it nor an existing file;
// returns the value that was there (to be restored), nullopt when nothing was changed.
std::optional<SavedImagePath> SetWIMMount();
// Writes the saved value back with its own type. 1 or 0.
int RestoreWIMMount(const SavedImagePath &saved);

} // namespace rescueforge
