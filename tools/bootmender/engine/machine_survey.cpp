// The machine survey through the management classes, and the hardware id helpers.
#include "tools/bootmender/engine/machine_survey.h"

#include <sstream>

#include "platform/process.h"
#include "platform/text.h"

// Answers questions about the running machine by matching small WQL queries against an inventory
// taken once when the connection is made, and decides whether two hardware ids name the same
// device. The survey functions fail only on null services or a query that cannot run; a query that
// finds nothing still succeeds and leaves the outputs as they were, so a caller must set them
// beforehand. Association queries return object paths, which are turned into plain device ids
// before they are compared.
int g_nCpuVendor = 0;
std::string g_strBootController;

plat::Result<WmiServices> WmiServices::Connect() {
  auto inventory = plat::hardware::inventory();
  if (!inventory.ok())
    return inventory.error();
  return WmiServices(std::move(inventory).value());
}

std::optional<std::vector<plat::hardware::WmiObject>>
WmiServices::ExecQuery(std::string_view wql) const {
  // Splitting at whitespace lets a fifth word show up in extra, so "SELECT * FROM Win32_DiskDrive
  // WHERE ..." is refused instead of being run with its condition ignored.
  std::istringstream words{std::string(wql)};
  std::string select, star, from, cls, extra;
  words >> select >> star >> from >> cls;
  if (!plat::text::iequals_windows(select, "SELECT") || star != "*" ||
      !plat::text::iequals_windows(from, "FROM") || cls.empty() || (words >> extra))
    return std::nullopt;
  auto objects = plat::hardware::wmi_instances(inventory_, cls);
  if (!objects.ok())
    return std::nullopt;
  return std::move(objects).value();
}

namespace {

bool FindController(const WmiServices *services, const char *query, const std::string &deviceId,
                    std::string &controllerPath) {
  if (!services)
    return false;
  auto objects = services->ExecQuery(query);
  if (!objects)
    return false;
  for (const auto &object : *objects) {
    // A missing property reads as empty text. An empty Dependent holds no "DeviceID=", so it
    // matches nothing, even when deviceId is empty too.
    std::string antecedent = object.get("Antecedent").value_or("");
    std::string dependent = object.get("Dependent").value_or("");
    std::string dependentId;
    if (ExtractDeviceIdFromPath(dependent, dependentId) && dependentId == deviceId)
      controllerPath = antecedent;
  }
  return true;
}

} // namespace

bool FindIdeController(const WmiServices *services, const std::string &deviceId,
                       std::string &controllerPath) {
  return FindController(services, "SELECT * FROM Win32_IDEControllerDevice", deviceId,
                        controllerPath);
}

bool FindScsiController(const WmiServices *services, const std::string &deviceId,
                        std::string &controllerPath) {
  return FindController(services, "SELECT * FROM Win32_SCSIControllerDevice", deviceId,
                        controllerPath);
}

bool FindUsbController(const WmiServices *services, const std::string &deviceId,
                       std::string &controllerPath) {
  return FindController(services, "SELECT * FROM Win32_USBControllerDevice", deviceId,
                        controllerPath);
}

bool QueryDiskPnpId(const WmiServices *services, const std::string &diskDeviceId,
                    std::string &pnpDeviceId, std::string &interfaceType) {
  if (!services)
    return false;
  auto objects = services->ExecQuery("SELECT * FROM Win32_DiskDrive");
  if (!objects)
    return false;
  for (const auto &object : *objects) {
    if (object.get("DeviceID").value_or("") != diskDeviceId)
      continue;
    // A matching drive without one of these properties clears that output; the caller's old value
    // survives only when no drive matches.
    pnpDeviceId = object.get("PNPDeviceID").value_or("");
    interfaceType = object.get("InterfaceType").value_or("");
  }
  return true;
}

bool GetProcessorName(const WmiServices *services, std::string &name) {
  if (!services)
    return false;
  auto objects = services->ExecQuery("SELECT * FROM Win32_Processor");
  if (!objects)
    return false;
  for (const auto &object : *objects)
    name = object.get("Name").value_or("");
  return true;
}

bool ExtractDeviceIdFromPath(const std::string &objectPath, std::string &deviceId) {
  static constexpr std::string_view kMarker = "DeviceID=";
  size_t at = objectPath.find(kMarker);
  if (at == std::string::npos)
    return false;
  // For Win32_PnPEntity.DeviceID="PCI\\VEN_1022" the start lies at the P, the last character
  // dropped is the closing quote, and the loop below leaves PCI\VEN_1022.
  size_t start = at + kMarker.size() + 1; // past the opening quote
  // Without room for a closing quote the id is empty, as the text between ends there.
  std::string quoted = start < objectPath.size()
                           ? objectPath.substr(start, objectPath.size() - 1 - start)
                           : std::string();
  std::string out;
  for (size_t i = 0; i < quoted.size(); ++i) {
    out += quoted[i];
    // Only the second backslash of a pair is skipped: four in a row become two, and a single one
    // stays.
    if (quoted[i] == '\\' && i + 1 < quoted.size() && quoted[i + 1] == '\\')
      ++i;
  }
  deviceId = out;
  return true;
}

bool IsSameHardwareId(std::string_view recordId, std::string_view machineId) {
  std::u16string record = plat::text::utf8_to_utf16(recordId);
  std::u16string machine = plat::text::utf8_to_utf16(machineId);
  if (plat::text::iequals_windows(record, machine))
    return true;
  // Two full ids that differ only in revision match here, such as one ending in "&REV_00" and one
  // in "&REV_10". Unlike the whole comparison above, this one respects case.
  if (record.size() == kFullPciHardwareIdLength && machine.size() == kFullPciHardwareIdLength) {
    size_t r = record.rfind(u'&'), m = machine.rfind(u'&');
    if (record.substr(0, r) == machine.substr(0, m))
      return true;
  }
  // Without a subsystem part there is nothing to leave out: the id would only repeat its tail.
  size_t subsys = machine.find(u"&SUBSYS");
  if (subsys == std::u16string::npos)
    return false;
  // "PCI\VEN_1022&DEV_1102&SUBSYS_00000000&REV_00" becomes "PCI\VEN_1022&DEV_1102&REV_00",
  // compared with case respected. When the subsystem is the last part, the result is the machine
  // id again and nothing new can match.
  std::u16string bare = machine.substr(0, subsys) + machine.substr(machine.rfind(u'&'));
  return bare == record;
}

void bootmender::GetProgramFolder(std::string &folder) {
  folder = plat::bin_dir().string();
  // Callers can append a file name directly; an empty path becomes "/".
  if (folder.empty() || folder.back() != '/')
    folder += '/';
}
