// The repair run and the boot service repair of the copied Windows.
#include "tools/bootmender/engine/repair_run.h"

#include <cstdio>
#include <filesystem>

#include "platform/registry.h"
#include "platform/text.h"
#include "tools/bootmender/engine/driver_database.h"
#include "tools/bootmender/engine/driver_install.h"
#include "tools/bootmender/engine/hardware_list.h"
#include "tools/bootmender/engine/machine_survey.h"
#include "tools/bootmender/engine/offline_hive.h"

namespace reg = plat::registry;
using plat::text::iequals_windows;
using reg::Key;
using reg::Root;

namespace {

constexpr const char *kSystemHive = "%c:\\windows\\system32\\config\\system";
constexpr const char *kSoftwareHive = "%c:\\windows\\system32\\config\\SOFTWARE";
constexpr const char *kDriversFolder = "%c:\\windows\\system32\\drivers";
constexpr const char *kRunningCdd = "SYSTEM\\CurrentControlSet\\Control\\CriticalDeviceDatabase\\";
constexpr const char *kStorageClassGuid = "{4d36e96a-e325-11ce-bfc1-08002be10318}";
constexpr int kAmd = 1;

// Builds the same prefix as ControlSetPrefix, with a key path appended: 1 and "Enum\PCI\" give
// "1111\ControlSet001\Enum\PCI\". A closing backslash in the argument is kept, which
// CopyRegistryTree relies on.
std::string InControlSet(uint32_t number, const char *below) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%s\\ControlSet%03u\\%s", kMountKey, number, below);
  return buf;
}

} // namespace

// Runs the steps in order, each loading and unloading the hive by itself, since all share the one
// mount key. A volume without a SYSTEM hive counts as success: there is nothing to repair.
bool RepairTargetSystem(char driveLetter, int generation) {
  const std::string systemHive = FormatTargetPath(kSystemHive, driveLetter);
  if (!TargetFileExists(systemHive))
    return true;
  const std::string softwareHive = FormatTargetPath(kSoftwareHive, driveLetter);
  const std::string driversFolder = FormatTargetPath(kDriversFolder, driveLetter);
  int is64Bit = 0;
  std::string productName;
  // Read even when the caller passes a generation, because the driver step also needs is64Bit. The
  // value read replaces the generation only if that was unknown.
  int read = GetTargetWindowsGeneration(softwareHive, productName, is64Bit);
  if (generation == kWindowsUnknown)
    generation = read;
  // Short-circuits: if the first step fails, the storage services are not touched and no drivers
  // are installed.
  if (!DisableIntelppmOnAmd(systemHive) || !SetStorageServicesBootStart(systemHive))
    return false;
  std::error_code ec;
  // Without a working database the run ends successfully after the service changes.
  if (std::filesystem::is_regular_file(WorkingDatabasePath(), ec))
    return InstallDriversFromDatabase(
        systemHive,
        std::span<const std::string>(g_HardwareIds.data(), static_cast<size_t>(g_nHardwareIdCount)),
        driversFolder, generation, is64Bit);
  return true;
}

// The hive is loaded before the processor is looked at, so an unreadable hive gives FALSE on any
// machine.
bool DisableIntelppmOnAmd(const std::string &systemHivePath) {
  auto number = LoadSystemHive(systemHivePath);
  if (!number)
    return false;
  if (g_nCpuVendor == kAmd) {
    auto key = Key::open(Root::LocalMachine, ControlSetPrefix(*number) + "Services\\intelppm",
                         reg::Access::ReadWrite);
    // Start 4 means disabled. intelppm is the Intel processor driver, which can stop Windows at
    // startup on an AMD machine. A copy without the service key passes as success.
    if (key.ok() && !key->set_dword("Start", 4).ok()) {
      UnloadTargetHive();
      return false;
    }
  }
  return UnloadTargetHive();
}

// Start 0 makes the boot loader load a driver, which a disk driver needs before Windows can reach
// its own volume. Services the copy lacks are skipped, not created, and failed writes are ignored,
// so the result tells only whether the hive loaded and unloaded.
bool SetStorageServicesBootStart(const std::string &systemHivePath) {
  auto loaded = LoadSystemHive(systemHivePath);
  if (!loaded)
    return false;
  const uint32_t number = *loaded;
  static const struct {
    const char *service, *image;
    uint32_t type;
  } kIdeServices[] = {
      {"services\\pciide", "system32\\DRIVERS\\pciide.sys", reg::kRegSz},
      {"services\\intelide", "system32\\DRIVERS\\intelide.sys", reg::kRegSz},
      {"services\\atapi", "system32\\DRIVERS\\atapi.sys", reg::kRegSz},
      {"services\\viaide", "system32\\DRIVERS\\viaide.sys", reg::kRegExpandSz},
  };
  for (const auto &s : kIdeServices) {
    auto key =
        Key::open(Root::LocalMachine, InControlSet(number, s.service), reg::Access::ReadWrite);
    if (!key.ok())
      continue;
    (void)key->set_dword("Start", 0);
    (void)SetText(*key, "ImagePath", s.image, s.type);
    // Compares pointers, not text: s refers to the table's own rows, so this holds for the first
    // row only. pciide must therefore stay first. The device entries are copied only if the copy
    // has that service.
    if (s.service == kIdeServices[0].service)
      CopyPciideCriticalDevices(number);
  }
  // On Windows 8 and later a StartOverride subkey can overrule Start, so it has to go for the 0 to
  // take effect.
  for (const char *service : {"Services\\iaStorAV", "Services\\storahci"}) {
    auto key = Key::open(Root::LocalMachine, InControlSet(number, service), reg::Access::ReadWrite);
    if (!key.ok())
      continue;
    (void)key->set_dword("Start", 0);
    (void)key->delete_subtree("StartOverride");
  }
  return UnloadTargetHive();
}

// Needs the SYSTEM hive already loaded. The source is the running Windows' own registry, the
// target the loaded copy; entries there tie a device ID to its service before Plug and Play has
// installed it.
void CopyPciideCriticalDevices(uint32_t controlSetNumber) {
  auto cdd = Key::open(Root::LocalMachine, kRunningCdd);
  if (!cdd.ok())
    return;
  const std::string target = InControlSet(controlSetNumber, "Control\\CriticalDeviceDatabase\\");
  auto names = cdd->subkeys();
  if (!names.ok())
    return;
  for (const auto &name : *names) {
    auto device = cdd->open_subkey(name);
    if (!device.ok())
      return; // the walk stops here, and pci#cc_0101 is not made either
    auto service = QueryText(*device, "Service", 2048);
    // Only entries served by pciide are taken; the result of a single copy is not looked at, so
    // one failure does not stop the others.
    if (service && iequals_windows(*service, "pciide"))
      CopyRegistryTree(kRunningCdd + name + "\\", target + name + "\\");
  }
  // Names the PCI class of IDE controllers instead of one vendor's device, so it also covers
  // controllers without an entry of their own. An existing key keeps its values, because created()
  // is true only for a new one.
  auto ide = Key::create(Root::LocalMachine, target + "pci#cc_0101");
  if (ide.ok() && ide->created()) {
    (void)SetText(*ide, "ClassGUID", kStorageClassGuid);
    (void)SetText(*ide, "Service", "pciide");
  }
}

// The class is stored one level down, on the instances of a device, so one matching instance is
// enough. Instances that do not open are passed over.
bool HasUsbOrHidInstance(const std::string &deviceKeyPath) {
  auto device = Key::open(Root::LocalMachine, deviceKeyPath);
  if (!device.ok())
    return false;
  auto instances = device->subkeys();
  if (!instances.ok())
    return false;
  for (const auto &name : *instances) {
    auto instance = device->open_subkey(name);
    if (!instance.ok())
      continue;
    // 100 bytes are enough: a GUID in braces is 38 characters, 78 bytes with its NUL.
    auto guid = QueryText(*instance, "ClassGUID", 100);
    if (guid && (iequals_windows(*guid, kUsbClassGuid) || iequals_windows(*guid, kHidClassGuid)))
      return true;
  }
  return false;
}

// Both parents must end with a backslash. A matching device is copied whole, with all its
// instances, and the first failed copy ends the loop.
bool CopyUsbInputDevices(const std::string &sourceParent, const std::string &destinationParent) {
  auto parent = Key::open(Root::LocalMachine, sourceParent);
  if (!parent.ok())
    return false;
  auto names = parent->subkeys();
  if (!names.ok())
    return false;
  for (const auto &name : *names) {
    if (!HasUsbOrHidInstance(sourceParent + name))
      continue;
    if (!CopyRegistryTree(sourceParent + name + "\\", destinationParent + name + "\\"))
      return false;
  }
  return true;
}

// Copies the controllers under PCI first and goes on to the devices under USB only if that
// succeeded. TRUE means that there was no hive or that it loaded; the copy results do not enter
// into it.
bool CopyUsbInputDeviceEntries(char driveLetter) {
  const std::string systemHive = FormatTargetPath(kSystemHive, driveLetter);
  if (!TargetFileExists(systemHive))
    return true;
  if (!LoadTargetHive(systemHive))
    return false;
  // Always control set 001 of the copy.
  if (CopyUsbInputDevices("SYSTEM\\CurrentControlSet\\Enum\\PCI\\", InControlSet(1, "Enum\\PCI\\")))
    CopyUsbInputDevices("SYSTEM\\CurrentControlSet\\Enum\\USB\\", InControlSet(1, "Enum\\USB\\"));
  UnloadTargetHive();
  return true;
}
