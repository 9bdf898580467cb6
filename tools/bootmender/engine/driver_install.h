// Driver installation from the driver database: for each device of the machine the database
// knows, its driver, INF and catalog files go into the copied Windows and its service and
// critical-device entries into the copy's offline SYSTEM hive; network adapters are also
// registered with the network stack. When the database knows no device, the copy is made to
// start the controller driver the repair environment itself runs with.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"
#include "tools/bootmender/engine/driver_database.h"

// Consecutive hardware ids whose first 21 characters are equal ignoring case belong to one
// device ("PCI\VEN_1022&DEV_1102"); those characters are the group's bare id.
inline constexpr size_t kBareIdLength = 21;
// Ids of one device group kept for its critical-device entries.
inline constexpr size_t kMaxGroupIds = 100;
// The group every installed service is put in.
inline constexpr const char *kInstalledServiceGroup = "System Bus Extender";

// The run over the machine's hardware ids (systemHivePath "X:\windows\system32\config\system",
// driversFolder "X:\windows\system32\drivers"). FALSE only when the service of a found driver
// cannot be registered, or when nothing was installed and the fallback to the running
// controller's driver failed too. Devices the database does not know are skipped.
bool InstallDriversFromDatabase(const std::string &systemHivePath,
                                std::span<const std::string> hardwareIds,
                                const std::string &driversFolder, int generation, int is64Bit);

// Registers one driver: its critical-device entry (the service info's hardware id with "\"
// made "#", written back into serviceInfo) and its service key, then the INF's AddReg lines
// of the model when infPath is given. An empty hardware id makes no critical-device entry;
// an empty service name, or one holding "\", registers nothing (FALSE). TRUE only when the
// hive unloads.
bool InstallDriverService(const std::string &systemHivePath, DRIVER_SERVICE_INFO &serviceInfo,
                          const std::string &driverFileName, const std::string &infPath,
                          const std::string &modelHardwareId, uint32_t startType);

// Writes the AddReg values of the model's install section under the service key (a path
// under HKLM ending with "\"), HKR lines relative to it. Always TRUE.
bool ApplyInfServiceAddReg(const std::string &infPath, const std::string &serviceKeyPath,
                           const std::string &modelHardwareId);

// Critical-device entries for the sibling records, the stale device-tree entry of the device
// removed, and, when the driver was found through the bare id, the group's existing entries
// pointed at the service. Records without a hardware id are skipped.
bool WriteCriticalDeviceEntries(const std::string &systemHivePath,
                                const std::vector<SDB_RECORD> &siblingRecords,
                                const std::string &lookupId, bool foundThroughBareId,
                                const std::vector<std::string> &groupList,
                                const std::string &serviceName);

// With the SYSTEM hive loaded: deletes the copy's device key (in control set 001) of the
// first instance whose hardware ids hold the id, ignoring case, or share its first 21
// characters. FALSE when a key of the walk cannot be opened.
bool DeleteStaleDeviceKey(const std::string &hardwareId);

// Deletes the subkey with its subtree: 0 or the Windows error of the deletion.
uint32_t DeleteKeyTree(plat::registry::Key &parentKey, const std::string &subkeyName);

// The fallback: the running controller's service set to boot start in the copy (also
// "nvstor" for "nvraid"), respectively its driver copied into the copy and registered.
bool EnableRunningControllerService(const std::string &systemHivePath,
                                    const std::string &controllerInstanceId);
bool CopyRunningControllerDriver(const std::string &systemHivePath,
                                 const std::string &controllerInstanceId,
                                 const std::string &driversFolder);
