// First installations of the filter drivers and the disk health service, the class list entry
// tests, and the move of an older VolGuard from the volume class to the disk class.
#include <system_error>

#include "platform/device.h"
#include "platform/services.h"
#include "platform/text.h"
#include "setup/kmodplacer/driver_setup.h"
#include "setup/kmodplacer/filter_list.h"
#include "setup/kmodplacer/system_folders.h"

namespace svc = plat::services;
using plat::registry::Access;
using plat::registry::Key;
using plat::registry::Root;

// The class lists are read into a 512-byte buffer when installing and testing entries.
constexpr size_t kInstallListCapacity = 512;
// Read and write access to the service manager (connect, create, enumerate).
constexpr uint32_t kManagerReadWrite =
    svc::kManagerConnect | svc::kManagerCreateService | svc::kManagerEnumerate;

const FilterDriver kVolGuard = {.service = "volguard",
                                .displayName = "ZELK VolGuard",
                                .file = "volguard.sys",
                                .place = FilterPlace::FirstAfterMachDrv,
                                .alwaysPlaceFile = true};
// Where the disk class list has no "PartMgr", RawGate becomes the last entry.
const FilterDriver kRawGate = {.service = "rawgate",
                               .displayName = "ZELK RawGate",
                               .file = "RawGate.sys",
                               .place = FilterPlace::Behind,
                               .anchor = "PartMgr",
                               .controlCharsSplit = true,
                               .changeOtherCode = 0,
                               .classKeyCode = 7,
                               .listWriteCode = 9};
// Removal codes start at 4 because 3 reports a service already marked for deletion; with the
// offsets in UninstallFilter the key, read and write failures become 4, 5 and 6.
const FilterDriver kShadowBlk = {.service = "ShadowBlk",
                                 .displayName = "ShadowBlk",
                                 .file = "ShadowBlk.sys",
                                 .place = FilterPlace::FirstAfterMachDrv,
                                 .controlCharsSplit = true,
                                 .removalOffer = 1006,
                                 .removalKeyCode = 4,
                                 .removalMarkedCode3 = true};
// A removal that empties the volume list deletes the value, and missingListAllowed lets the next
// installation start from that state. Code 9 covers both a failed read (8 + 1) and a failed write.
const FilterDriver kZelkShadowVol = {.service = "ZelkShadowVol",
                                     .displayName = "ZelkShadowVol",
                                     .file = "ZelkShadowVol.sys",
                                     .deviceClass = DeviceClass::Volume,
                                     .controlCharsSplit = true,
                                     .missingListAllowed = true,
                                     .listWriteCode = 9,
                                     .removalOffer = 1006,
                                     .deleteEmptyList = true};

namespace {

std::u16string U16(std::string_view text) { return plat::text::utf8_to_utf16(text); }

// Entry test: the class's list holds the name (a list that cannot be read holds nothing).
bool ClassListHolds(DeviceClass deviceClass, std::string_view name, bool ignoreCase) {
  auto key = OpenClassKey(deviceClass);
  if (!key)
    return false;
  // Over 512 bytes, or 256 UTF-16 units with the NULs, the read fails and the entry counts as
  // absent.
  auto list = ReadUpperFilters(*key, kInstallListCapacity);
  return list && FindFilterEntry(*list, U16(name), ignoreCase).has_value();
}

// Creation and change share this configuration, so installing over an existing registration sets
// its start type, group and path back to the values in its FilterDriver. The image path is
// relative; Windows resolves it against its own folder for kernel drivers.
svc::Config DriverConfig(const FilterDriver &driver) {
  svc::Config config;
  config.type = svc::kKernelDriver;
  config.start_type = driver.startType;
  config.error_control = svc::kErrorNormal;
  config.image_path = DriverImagePath(driver.file);
  config.load_order_group = std::string(driver.group);
  config.display_name = std::string(driver.displayName);
  return config;
}

bool FileExists(const std::string &path) {
  auto host = HostPathOf(path);
  std::error_code ec;
  // The path is empty when the machine has no Windows folder, and that counts as no file.
  return host && !path.empty() && std::filesystem::exists(*host, ec);
}

} // namespace

plat::Result<Key> OpenClassKey(DeviceClass deviceClass) {
  switch (deviceClass) {
  case DeviceClass::Disk:
    return Key::open(Root::LocalMachine, plat::device::kDiskClassKey, Access::ReadWrite);
  case DeviceClass::Volume:
    return Key::open(Root::LocalMachine, kVolumeClassKey, Access::ReadWrite);
  case DeviceClass::CdRom:
    return Key::open(Root::LocalMachine, kCdRomClassKey, Access::ReadWrite);
  case DeviceClass::None:
    break;
  }
  return plat::fail(plat::kInvalidParameter, "no device class");
}

plat::Result<std::u16string> ReadFilterList(const Key &key, std::string_view value,
                                            size_t capacity) {
  auto data = key.query_value(value, capacity);
  if (!data)
    return data.error();
  return FilterListFromBytes(data->data);
}

plat::Status WriteFilterList(Key &key, std::string_view value, std::u16string_view list) {
  return key.set_value(value, plat::registry::kRegMultiSz, FilterListBytes(list));
}

bool CDriverSetup::IsVolGuardInVolumeClass() {
  return ClassListHolds(DeviceClass::Volume, kVolGuard.service, true);
}
// Case counts here but not in the volume class test, so an entry spelled "VolGuard" is found only
// there.
bool CDriverSetup::IsVolGuardInDiskClass() {
  return ClassListHolds(DeviceClass::Disk, kVolGuard.service, false);
}
bool CDriverSetup::IsRawGateInDiskClass() {
  return ClassListHolds(DeviceClass::Disk, kRawGate.service, false);
}
bool CDriverSetup::IsShadowBlkInDiskClass() {
  return ClassListHolds(DeviceClass::Disk, kShadowBlk.service, false);
}
bool CDriverSetup::IsZelkShadowVolInVolumeClass() {
  return ClassListHolds(DeviceClass::Volume, kZelkShadowVol.service, false);
}
bool CDriverSetup::IsZelkLogInDiskClass() {
  return ClassListHolds(DeviceClass::Disk, kZelkLog.service, false);
}
bool CDriverSetup::IsDiffLedgerInDiskClass() {
  return ClassListHolds(DeviceClass::Disk, kDiffLedger.service, false);
}

size_t CDriverSetup::FindPartMgrEntry() {
  auto key = OpenClassKey(DeviceClass::Disk);
  if (!key)
    return 0;
  auto list = ReadUpperFilters(*key, kInstallListCapacity);
  if (!list)
    return 0;
  // The position counts units, NULs included: behind a first entry "MachDrv", "PartMgr" stands at
  // 8. A list that begins with "PartMgr" also gives 0, so 0 alone does not tell present from
  // absent.
  return FindFilterEntry(*list, u"PartMgr", true).value_or(0);
}

// Goes from file to service to class list, and the order matters: Windows builds the class's
// device stacks from the list, and a listed filter without a registered service and its file can
// keep the disks from starting. A failing step returns at once and leaves the earlier ones done.
bool CDriverSetup::InstallFilter(const FilterDriver &driver) {
  m_FailedStep = 0;
  const std::string source = DriverSourcePath(driver.file);
  const std::string installed = InstalledDriverPath(driver.file);
  // With alwaysPlaceFile even an older source is copied; otherwise an installed file at least as
  // new stays and only the registration goes on.
  if (driver.alwaysPlaceFile || IsNewerFile(source, installed))
    if (!Place(driver, 1, 2))
      return false;
  // Nothing delivered and nothing installed before: there is no driver to register.
  if (!FileExists(installed))
    return Fail(1);

  auto manager = svc::Manager::open(kManagerReadWrite);
  if (!manager)
    return Fail(3);
  // The service declared in this condition stays in scope in the else branches, which read its
  // error: only a service that does not exist is created, and another failure to open it ends with
  // code 4.
  if (auto service = manager->open_service(driver.service, svc::kServiceAllAccess)) {
    if (auto changed = service->change_config(DriverConfig(driver)); !changed) {
      if (changed.error().code == svc::kErrorServiceMarkedForDelete)
        return Fail(6);
      // RawGate passes 0 here, so this failure leaves the same code as a success; the returned
      // false is what tells them apart.
      return Fail(driver.changeOtherCode);
    }
  } else if (service.error().code == svc::kErrorServiceDoesNotExist) {
    if (!manager->create_service(driver.service, DriverConfig(driver)))
      return Fail(5);
  } else {
    return Fail(4);
  }

  if (driver.deviceClass == DeviceClass::None)
    return true;
  auto key = OpenClassKey(driver.deviceClass);
  if (!key)
    return Fail(driver.classKeyCode);
  std::u16string list;
  if (auto read = ReadFilterList(*key, driver.listValue, kInstallListCapacity)) {
    list = std::move(*read);
  } else if (!(driver.missingListAllowed && read.error().code == plat::kFileNotFound)) {
    // Only a missing value may stand for an empty list. A list that exists but is too long or
    // unreadable must stop the installation, since writing one built from nothing would drop the
    // other filters.
    return Fail(driver.classKeyCode + 1);
  }
  // Done before the place is chosen, so that "MachDrv" or "PartMgr" next to a control character is
  // found as an entry of its own.
  if (driver.controlCharsSplit)
    ReplaceControlCharacters(list);

  // The list is not searched for the driver again: the entry tests decided on installing.
  const std::u16string entry = U16(driver.service);
  std::u16string updated;
  // With the list MachDrv, PartMgr, Disk, volguard goes second and rawgate third; without MachDrv
  // volguard goes first, and without PartMgr rawgate goes last.
  switch (driver.place) {
  case FilterPlace::FirstAfterMachDrv:
    updated = InsertFilterFirst(list, entry, true);
    break;
  case FilterPlace::First:
    updated = InsertFilterFirst(list, entry, false);
    break;
  case FilterPlace::Last:
    updated = InsertFilterBehind(list, entry, {}, false);
    break;
  case FilterPlace::Behind:
    updated = InsertFilterBehind(list, entry, U16(driver.anchor), driver.anchorMissingFirst);
    break;
  }
  if (!WriteFilterList(*key, driver.listValue, updated))
    return Fail(driver.listWriteCode);
  return true;
}

namespace {

// Registers a service program (own process, interactive, automatic start, the local system
// account), not starting it; an existing registration counts as success and stays unchanged.
bool CreateProcessService(std::string_view name, const std::string &quotedPath) {
  auto manager = svc::Manager::open(svc::kManagerAllAccess);
  if (!manager)
    return false;
  svc::Config config;
  config.type = svc::kWin32OwnProcess | svc::kInteractiveProcess;
  config.start_type = svc::kAutoStart;
  config.error_control = svc::kErrorNormal;
  config.image_path = quotedPath;
  config.display_name = std::string(name);
  config.account = "LocalSystem";
  auto created = manager->create_service(name, config);
  return created.ok() || created.error().code == svc::kErrorServiceExists;
}

} // namespace

bool CDriverSetup::InstallHealthViewService() {
  auto common = CommonProgramFilesFolder();
  if (!common)
    return false;
  // The quotes belong to the stored path: the common files folder usually has a space in its path,
  // and Windows would otherwise try the part before the space as the program.
  return CreateProcessService(kHealthViewServiceName, "\"" + *common +
                                                          "\\Pellucor Share\\HealthView\\" +
                                                          std::string(kHealthViewProgram) + "\"");
}

bool CDriverSetup::InstallBootRecoveryService(std::string_view program) {
  return CreateProcessService(kBootRecoveryServiceName,
                              "\"" + ProgramFolder() + "/" + std::string(program) + "\"");
}

// The list is written before the file goes, so the volume class does not name a driver whose file
// was just deleted. The service registration stays, and MoveVolGuardToDiskClass relies on it, as
// it creates none.
bool CDriverSetup::RemoveVolGuardFromVolumeClass() {
  auto key = OpenClassKey(DeviceClass::Volume);
  if (!key)
    return false;
  // Offers 1008 bytes where installing offers 512, so a list too long for an installation can
  // still lose the entry.
  auto list = ReadUpperFilters(*key, kVolGuard.removalOffer);
  if (!list)
    return false;
  std::u16string updated = RemoveFilterEntries(*list, U16(kVolGuard.service));
  TerminateFilterList(updated);
  if (!WriteUpperFilters(*key, updated))
    return false;
  // A loaded driver's file may stay; the move places it again.
  if (auto host = HostPathOf(InstalledDriverPath(kVolGuard.file), plat::fs::Access::Write);
      host && !host->empty()) {
    std::error_code ec;
    std::filesystem::remove(*host, ec);
  }
  return true;
}

// Works the other way round from the removal above: first the file, then the list entry. It calls
// PlaceDriverFile itself and not Place, so the failed-step code keeps its value.
bool CDriverSetup::MoveVolGuardToDiskClass() {
  if (PlaceDriverFile(DriverSourcePath(kVolGuard.file), InstalledDriverPath(kVolGuard.file)) !=
      PlaceResult::Placed)
    return false;
  auto key = OpenClassKey(DeviceClass::Disk);
  if (!key)
    return false;
  auto list = ReadUpperFilters(*key, kInstallListCapacity);
  if (!list)
    return false;
  // The false puts volguard ahead of a leading "MachDrv" too, where InstallFilter would put it
  // second.
  return WriteUpperFilters(*key, InsertFilterFirst(*list, U16(kVolGuard.service), false)).ok();
}
