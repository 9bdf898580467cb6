// The survey of the machine the wizard runs on (controllers, disks, processor) through the
// management classes, and the hardware id helpers the repair engine shares.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/hardware.h"

// An open connection to the management namespace "ROOT\CIMV2" of this machine.
class WmiServices {
public:
  // Connects to the machine's namespace; fails only when the machine cannot be loaded.
  static plat::Result<WmiServices> Connect();
  explicit WmiServices(plat::hardware::Inventory inventory) : inventory_(std::move(inventory)) {}

  // Runs a WQL query of the one form the survey asks, "SELECT * FROM <class>" (words in any
  // case); nullopt when the query cannot be run (another form, or a class not served).
  std::optional<std::vector<plat::hardware::WmiObject>> ExecQuery(std::string_view wql) const;

private:
  plat::hardware::Inventory inventory_;
};

// Machine facts the disk page gathers and the repair run reads: the processor's maker
// (2 Intel, 1 AMD, -1 other, 0 until a survey succeeded) and the device instance path of the
// chosen disk's controller in the running system.
extern int g_nCpuVendor;
extern std::string g_strBootController;

// The length of a full PCI hardware id, "PCI\VEN_1022&DEV_1102&SUBSYS_00000000&REV_00".
inline constexpr size_t kFullPciHardwareIdLength = 44;

// Controller of a device on the IDE, SCSI or USB side: controllerPath becomes the antecedent
// object path of the last association whose dependent is deviceId (case-sensitive); it is
// left as it was when none is. FALSE only when the query cannot be run (also with no
// services).
bool FindIdeController(const WmiServices *services, const std::string &deviceId,
                       std::string &controllerPath);
bool FindScsiController(const WmiServices *services, const std::string &deviceId,
                        std::string &controllerPath);
bool FindUsbController(const WmiServices *services, const std::string &deviceId,
                       std::string &controllerPath);
// The Plug and Play id and interface type ("IDE", "SCSI", "USB", ...) of the disk drive whose
// DeviceID equals diskDeviceId ("\\.\PHYSICALDRIVE0", case-sensitive); the last match wins.
bool QueryDiskPnpId(const WmiServices *services, const std::string &diskDeviceId,
                    std::string &pnpDeviceId, std::string &interfaceType);
// The name of the last processor listed.
bool GetProcessorName(const WmiServices *services, std::string &name);

// The device instance path of a WMI object path: the text after "DeviceID=" and its opening
// quote, without the final character, every "\\" turned into "\". FALSE (deviceId unchanged)
// when the path holds no "DeviceID=".
bool ExtractDeviceIdFromPath(const std::string &objectPath, std::string &deviceId);

// Whether a driver database hardware id stands for a machine hardware id: equal ignoring
// case; or, for two full PCI ids, equal up to their last "&" part; or equal to the machine id
// without its subsystem part (text before "&SUBSYS" plus its last "&" part).
bool IsSameHardwareId(std::string_view recordId, std::string_view machineId);

// The program's folder with a trailing separator. In a namespace of its own: the wizard's
// windows link the main program's user-interface library, which has a function of this name.
namespace bootmender {
void GetProgramFolder(std::string &folder);
}
using bootmender::GetProgramFolder;
