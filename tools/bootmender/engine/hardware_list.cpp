// The present-hardware list, collected from the machine's device tree.
#include "tools/bootmender/engine/hardware_list.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "platform/hardware.h"
#include "platform/text.h"

std::array<std::string, kMaxHardwareIds> g_HardwareIds;
int g_nHardwareIdCount = 0;

namespace {

constexpr std::string_view kRunningEnum = "SYSTEM\\CurrentControlSet\\Enum\\";
// A HardwareID value is read into a buffer of this many bytes; a longer value does not read.
constexpr size_t kHardwareIdValueBytes = 2048;

// The instances of one enumerator in the order a walk of its registry key meets them.
std::vector<const plat::PnpDeviceSpec *> InstancesOf(const plat::hardware::Inventory &inv,
                                                     std::string_view enumerator) {
  struct Keyed {
    std::string device, instance;
    const plat::PnpDeviceSpec *spec;
  };
  std::vector<Keyed> found;
  for (const auto &d : inv.devices) {
    auto parts = plat::hardware::split_instance_id(d.instance_id);
    if (parts && plat::text::iequals_windows(parts->enumerator, enumerator))
      found.push_back({plat::text::to_upper_windows(parts->device),
                       plat::text::to_upper_windows(parts->instance), &d});
  }
  std::stable_sort(found.begin(), found.end(), [](const Keyed &a, const Keyed &b) {
    return a.device != b.device ? a.device < b.device : a.instance < b.instance;
  });
  std::vector<const plat::PnpDeviceSpec *> out;
  for (const auto &k : found)
    out.push_back(k.spec);
  return out;
}

// Appends an instance's ids; false when the list is full.
bool AppendIds(const plat::PnpDeviceSpec &device) {
  size_t valueBytes = 2;
  for (const auto &id : device.hardware_ids)
    valueBytes += (plat::text::utf8_to_utf16(id).size() + 1) * 2;
  if (valueBytes > kHardwareIdValueBytes)
    return true;
  for (const auto &id : device.hardware_ids) {
    if (id.empty())
      break; // the empty string closes a multi-string value
    if (plat::text::utf8_to_utf16(id).size() > kMaxHardwareIdChars)
      continue;
    if (g_nHardwareIdCount >= kMaxHardwareIds)
      return false;
    g_HardwareIds[static_cast<size_t>(g_nHardwareIdCount++)] = id;
  }
  return true;
}

bool Collect(const std::string &rootKeyPath, bool ethernetOnly) {
  std::string_view root = rootKeyPath;
  if (!root.empty() && root.back() == '\\')
    root.remove_suffix(1);
  if (root.size() <= kRunningEnum.size() ||
      !plat::text::iequals_windows(root.substr(0, kRunningEnum.size()), kRunningEnum))
    return false;
  std::string_view enumerator = root.substr(kRunningEnum.size());
  if (enumerator.find('\\') != std::string_view::npos)
    return false;
  auto inv = plat::hardware::inventory();
  if (!inv.ok())
    return false;
  auto instances = InstancesOf(*inv, enumerator);
  if (instances.empty())
    return false;
  for (const auto *device : instances) {
    if (ethernetOnly && device->description.find("Ethernet Controller") == std::string::npos)
      continue;
    if (!AppendIds(*device))
      return false;
  }
  return true;
}

} // namespace

bool CollectHardwareIds(const std::string &rootKeyPath) { return Collect(rootKeyPath, false); }

bool CollectEthernetHardwareIds() { return Collect(std::string(kRunningEnum) + "PCI", true); }
