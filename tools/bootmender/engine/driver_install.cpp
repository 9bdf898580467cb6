// Driver installation from the database into the copied Windows.
#include "tools/bootmender/engine/driver_install.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "platform/bytes.h"
#include "platform/letters.h"
#include "platform/regular_file.h"
#include "platform/text.h"
#include "tools/bootmender/engine/machine_survey.h"
#include "tools/bootmender/engine/network_adapter.h"
#include "tools/bootmender/engine/offline_hive.h"
#include "tools/bootmender/inf_reader.h"

namespace reg = plat::registry;
using plat::text::iequals_windows;
using reg::Key;
using reg::Root;

namespace {

// Walks the machine's hardware ids, takes a matching driver file from the database and, for a hit,
// registers it in the copied Windows: service key, critical-device entries and, for a network
// driver, the adapter. The mounted SYSTEM hive is shared state: the functions here that load it
// also unload it before they return, so the steps of PlaceAndRegister run one after another and
// must not nest. When no id gives a driver and Windows is newer than XP, the running Windows'
// controller supplies the service instead. InstallDriverService serves both the database drivers
// and one copied from the running Windows.
constexpr const char *kRunningEnum = "SYSTEM\\CurrentControlSet\\Enum\\";
constexpr const char *kInfPathFormat = "%c:\\windows\\inf\\oem%d.inf";
constexpr const char *kCatPathFormat =
    "%c:\\windows\\System32\\catroot\\{F750E6C3-38EE-11D1-85E5-00C04FC295EE}\\oem%d.cat";
constexpr int kMaxOemNumber = 100000;
constexpr size_t kTextCapacity = 2048;
// Start values of a Windows service: 3 starts a driver on demand, 0 has the boot loader load it,
// as a disk controller's driver needs.
constexpr uint32_t kNetworkStart = 3;
constexpr uint32_t kBootStart = 0;

// A backslash would split the name into nested registry keys, so PCI\VEN_8086&DEV_2922 becomes
// PCI#VEN_8086&DEV_2922.
std::string ToCriticalDeviceName(std::string id) {
  std::replace(id.begin(), id.end(), '\\', '#');
  return id;
}

// PCI\VEN_8086&DEV_2922 is exactly 21 characters, so ids that differ only in what follows, such as
// &SUBSYS or &REV parts, fall into one group.
bool SameGroup(std::string_view a, std::string_view b) {
  // As a comparison of at most 21 characters: shorter ids must match whole.
  return iequals_windows(a.substr(0, kBareIdLength), b.substr(0, kBareIdLength));
}

// The first free "oem<n>" path of a folder, numbered from 0.
std::string FreeOemPath(const char *format, char driveLetter) {
  for (int n = 0; n < kMaxOemNumber; ++n) {
    std::string path = FormatTargetPath(format, driveLetter, n);
    auto file = TargetFile(path);
    std::error_code ec;
    // A path that cannot be turned into a target file is returned at once, since further numbers
    // would not help; the error code keeps exists from throwing.
    if (!file || !std::filesystem::exists(*file, ec))
      return path;
  }
  // Numbers 0 to 99999 are probed; after that the last path is answered without a test, so callers
  // have no "none" case.
  return FormatTargetPath(format, driveLetter, kMaxOemNumber);
}

// The control set prefix of the loaded SYSTEM hive; nullopt (nothing loaded) on failure.
std::optional<std::string> LoadSystemHivePrefix(const std::string &systemHivePath) {
  // After a success the caller owes an UnloadTargetHive on each way out. The prefix is joined
  // directly to key names, so it ends with a backslash.
  auto number = LoadSystemHive(systemHivePath);
  if (!number)
    return std::nullopt;
  return ControlSetPrefix(*number);
}

// Installs the driver found for one hardware id; false only when its service could not be
// registered.
bool PlaceAndRegister(const std::string &systemHivePath, const SDB_RECORD &record,
                      const std::string &fileName, const std::string &lookupId,
                      bool foundThroughBareId, const std::vector<std::string> &groupList,
                      int generation, int is64Bit) {
  const char drive = systemHivePath.empty() ? 'C' : systemHivePath[0];
  // INF and catalog are keyed by the record's own model id; lookupId matched the service's id and
  // may be a different text.
  const std::string modelId = FieldText(record.hardwareId);
  const std::string infPath = FreeOemPath(kInfPathFormat, drive);
  // The results of both extractions are ignored: the service values come from the record, so the
  // driver can be registered without these files.
  ExtractInfFile(modelId, generation, is64Bit, infPath);
  ExtractCatFile(modelId, generation, is64Bit, FreeOemPath(kCatPathFormat, drive));
  CInfReader inf;
  auto infFile = TargetFile(infPath, plat::fs::Access::Write); // removed once it has been read
  if (infFile)
    inf.Load(*infFile);

  std::vector<SDB_RECORD> siblings =
      inf.GetSiblingDriverRecords(plat::text::utf8_to_utf16(lookupId));
  bool network = false;
  // The first Class entry of the version section decides. Without one the driver counts as no
  // network driver and gets boot start.
  for (const auto &e : inf.Entries())
    if (iequals_windows(e.section, u"version") && iequals_windows(e.key, u"Class")) {
      network = iequals_windows(e.value, u"Net");
      break;
    }
  // A copy, because InstallDriverService rewrites the hardware id in it, while the adapter
  // registration below is given the unchanged record.
  DRIVER_SERVICE_INFO info = record.service;
  bool ok = InstallDriverService(systemHivePath, info, fileName, infPath, modelId,
                                 network ? kNetworkStart : kBootStart);
  if (ok) {
    if (network) {
      if (generation == kWindowsXp)
        RegisterNetworkAdapterXp(systemHivePath, modelId, infPath, FieldText(record.driverDesc),
                                 record);
      else
        RegisterNetworkAdapter(systemHivePath, modelId, infPath, FieldText(record.driverDesc),
                               record);
    }
    // Runs only once the service exists, since the entries name it. Its result does not change the
    // answer: a failure here leaves the driver registered.
    WriteCriticalDeviceEntries(systemHivePath, siblings, lookupId, foundThroughBareId, groupList,
                               FieldText(record.service.serviceName));
  }
  inf.Release();
  // The INF served only as the reader's source here; the catalog stays.
  std::error_code ec;
  // The INF has to last until here, because InstallDriverService loads it again by its path. After
  // a failed registration it stays.
  if (ok && infFile)
    std::filesystem::remove(*infFile, ec);
  return ok;
}

// "\SystemRoot\x" and "%SystemRoot%\x" as the path below the Windows folder.
std::string BelowWindowsFolder(std::string imagePath) {
  // \SystemRoot\System32\drivers\a.sys becomes System32\drivers\a.sys; a path already relative to
  // the Windows folder passes unchanged, and so does a root with nothing behind it.
  for (std::string_view root : {"\\SystemRoot\\", "%SystemRoot%\\"})
    if (imagePath.size() > root.size() && iequals_windows(imagePath.substr(0, root.size()), root))
      return imagePath.substr(root.size());
  return imagePath;
}

} // namespace

bool InstallDriversFromDatabase(const std::string &systemHivePath,
                                std::span<const std::string> hardwareIds,
                                const std::string &driversFolder, int generation, int is64Bit) {
  // previousId shows where a group ends. lookupId is what the database is asked for; it differs
  // from the current entry only when the bare id of the group before is tried.
  std::string previousId, lookupId;
  std::vector<std::string> groupList;
  bool installedInGroup = false, anyInstalled = false, bareIdAttempt = false;

  for (size_t i = 0; i < hardwareIds.size(); ++i) {
    const std::string &entry = hardwareIds[i];
    bool foundThroughBareId = false;
    if (i == 0) {
      previousId = lookupId = entry;
    } else {
      // Example: two ids beginning PCI\VEN_8086&DEV_2922 find nothing, then one of another device
      // follows. That pass asks for the bare PCI\VEN_8086&DEV_2922 first, and for its own id only
      // if this fails.
      if (SameGroup(entry, previousId)) {
        lookupId = entry;
        // Ids beyond the limit are still looked up; they are only left out of the list.
        if (groupList.size() < kMaxGroupIds)
          groupList.push_back(entry);
      } else if (installedInGroup) {
        // The group that ended already has its driver, so no bare id is tried and the new group
        // starts with this entry.
        groupList = {entry};
        lookupId = entry;
        installedInGroup = false;
      } else {
        // Nothing was found for the group that just ended: try its bare id once.
        lookupId = previousId.substr(0, kBareIdLength);
        bareIdAttempt = true;
      }
      previousId = entry;
    }

    SDB_RECORD record{};
    std::string fileName;
    if (!ExtractDriverFile(record, generation, fileName, driversFolder, lookupId, is64Bit)) {
      // The failed bare attempt closes the old group; the list starts again with the entry of the
      // new one.
      if (bareIdAttempt) {
        groupList = {entry};
        bareIdAttempt = false;
      }
      if (!iequals_windows(lookupId, entry)) {
        // A hit here only leaves the driver file in the drivers folder.
        SDB_RECORD unused{};
        std::string unusedName;
        ExtractDriverFile(unused, generation, unusedName, driversFolder, entry, is64Bit);
      }
      continue;
    }
    // A hit under an id other than the entry can only come from the bare id;
    // WriteCriticalDeviceEntries then also updates the entries of groupList.
    if (!iequals_windows(lookupId, entry)) {
      groupList = {entry};
      bareIdAttempt = false;
      foundThroughBareId = true;
    }
    installedInGroup = anyInstalled = true;
    // A failed registration ends the whole run; what earlier ids installed stays in place.
    if (!PlaceAndRegister(systemHivePath, record, fileName, lookupId, foundThroughBareId, groupList,
                          generation, is64Bit))
      return false;
  }

  // The running controller's driver is copied only when enabling its service answers false, and
  // the run fails only when both do.
  if (!anyInstalled && generation > kWindowsXp &&
      !EnableRunningControllerService(systemHivePath, g_strBootController) &&
      !CopyRunningControllerDriver(systemHivePath, g_strBootController, driversFolder))
    return false;
  return true;
}

// Writes the critical-device entry and the service key within one load of the hive. serviceInfo is
// also an output: its hardware id comes back with # in place of each backslash.
bool InstallDriverService(const std::string &systemHivePath, DRIVER_SERVICE_INFO &serviceInfo,
                          const std::string &driverFileName, const std::string &infPath,
                          const std::string &modelHardwareId, uint32_t startType) {
  // A backslash in the name would create nested keys below Services, so such a name is refused
  // before the hive is loaded.
  const std::string service = FieldText(serviceInfo.serviceName);
  // An empty name would write the service's values onto the Services key itself.
  if (service.empty() || service.find('\\') != std::string::npos)
    return false;
  auto prefix = LoadSystemHivePrefix(systemHivePath);
  if (!prefix)
    return false;
  // Every failure after the load goes through here, so that the hive does not stay mounted and
  // block the next load.
  auto fail = [] {
    UnloadTargetHive();
    return false;
  };
  const std::string hardwareId = ToCriticalDeviceName(FieldText(serviceInfo.hardwareId));
  SetFieldText(serviceInfo.hardwareId, hardwareId);
  // With an empty id the values would land on the CriticalDeviceDatabase key itself. The entry
  // lets Windows bind the device to its service early in startup, before a normal device
  // installation.
  if (!hardwareId.empty()) {
    auto cdd =
        Key::create(Root::LocalMachine, *prefix + "Control\\CriticalDeviceDatabase\\" + hardwareId);
    if (!cdd.ok() || !SetText(*cdd, "ClassGUID", FieldText(serviceInfo.classGuid)).ok() ||
        !SetText(*cdd, "Service", service).ok())
      return fail();
  }
  // ImagePath is relative to the Windows folder, so it does not depend on the drive letter that
  // the copied Windows has now.
  auto key = Key::create(Root::LocalMachine, *prefix + "Services\\" + service);
  if (!key.ok() || !key->set_dword("ErrorControl", serviceInfo.errorControl).ok() ||
      !key->set_dword("Start", startType).ok() || !key->set_dword("Type", serviceInfo.type).ok() ||
      !SetText(*key, "DisplayName", FieldText(serviceInfo.displayName)).ok() ||
      !SetText(*key, "Group", kInstalledServiceGroup).ok() ||
      !SetText(*key, "ImagePath", "system32\\DRIVERS\\" + driverFileName, reg::kRegExpandSz).ok())
    return fail();
  // Needs the hive still mounted, as the path lies inside it. Coming last, the INF's values
  // replace those set above where the names are equal.
  if (!infPath.empty())
    ApplyInfServiceAddReg(infPath, *prefix + "Services\\" + service + "\\", modelHardwareId);
  return UnloadTargetHive();
}

bool ApplyInfServiceAddReg(const std::string &infPath, const std::string &serviceKeyPath,
                           const std::string &modelHardwareId) {
  CInfReader inf;
  if (auto file = TargetFile(infPath))
    inf.Load(*file);
  std::u16string model = plat::text::utf8_to_utf16(modelHardwareId);
  // The pointers refer to records held by inf, so they must be used before its Release.
  std::vector<const InfAddRegRecord *> collected;
  for (const InfEntry *line : inf.ModelList()) {
    // A model line's value lists the install section first and the hardware id second: "Inst,
    // PCI\VEN_8086&DEV_100E" gives fields[0] and fields[1]. A line without an id cannot match.
    auto fields = CInfReader::SplitFields(line->value, CInfReader::kQueryFields);
    if (fields.size() < 2 || !iequals_windows(fields[1], model))
      continue;
    // Only the first 49 characters of the section name take part, so a longer name matches the
    // record that holds just those.
    for (const auto &r : inf.AddRegRecords())
      if (iequals_windows(r.installSection, fields[0].substr(0, 49)))
        collected.push_back(&r);
  }
  // Two matching lines can collect the same record twice; the second write stores the same value
  // again. A key that cannot be created is skipped and the others are still written.
  for (const InfAddRegRecord *r : collected) {
    std::string path = serviceKeyPath;
    if (!r->subkey.empty())
      path += plat::text::utf16_to_utf8(r->subkey) + "\\";
    auto key = Key::create(Root::LocalMachine, path);
    if (!key.ok())
      continue;
    std::vector<uint8_t> data;
    // A number is stored as four little-endian bytes, 0x102 as 02 01 00 00; other types are stored
    // as UTF-16 text.
    if (r->valueType == reg::kRegDword) {
      data.resize(4);
      plat::put_le32(data.data(), r->dwordData);
    } else
      data = plat::text::utf16le_bytes(r->textData);
    (void)key->set_value(plat::text::utf16_to_utf8(r->valueName), r->valueType, data);
  }
  inf.Release();
  return true;
}

bool WriteCriticalDeviceEntries(const std::string &systemHivePath,
                                const std::vector<SDB_RECORD> &siblingRecords,
                                const std::string &lookupId, bool foundThroughBareId,
                                const std::vector<std::string> &groupList,
                                const std::string &serviceName) {
  auto prefix = LoadSystemHivePrefix(systemHivePath);
  if (!prefix)
    return false;
  const std::string cddRoot = *prefix + "Control\\CriticalDeviceDatabase\\";
  for (const auto &sibling : siblingRecords) {
    std::string id = FieldText(sibling.service.hardwareId);
    // A model line without a hardware id has no key of its own.
    if (id.empty())
      continue;
    auto key = Key::create(Root::LocalMachine, cddRoot + ToCriticalDeviceName(id));
    if (!key.ok() || !SetText(*key, "ClassGUID", FieldText(sibling.service.classGuid)).ok() ||
        !SetText(*key, "Service", FieldText(sibling.service.serviceName)).ok()) {
      // Entries written for earlier siblings remain; only the mount is undone.
      UnloadTargetHive();
      return false;
    }
  }
  // Has to run while the hive is mounted, because it reaches the keys through the mount key and
  // does not load anything itself.
  DeleteStaleDeviceKey(lookupId);
  if (foundThroughBareId) {
    for (const auto &id : groupList) {
      // Opened, not created: only ids that already have an entry are pointed at the new service,
      // and the others are skipped.
      auto key =
          Key::open(Root::LocalMachine, cddRoot + ToCriticalDeviceName(id), reg::Access::ReadWrite);
      if (!key.ok())
        continue;
      if (!SetText(*key, "Service", serviceName).ok()) {
        UnloadTargetHive();
        return false;
      }
    }
  }
  return UnloadTargetHive();
}

// Walks Enum by enumerator, device and instance, and deletes the first device key with an instance
// whose HardwareID list names the id. No match also answers true; false means that a key could not
// be opened or listed.
bool DeleteStaleDeviceKey(const std::string &hardwareId) {
  const std::string root = std::string(kMountKey) + "\\ControlSet001\\Enum";
  auto enumKey = Key::open(Root::LocalMachine, root);
  if (!enumKey.ok())
    return false;
  auto enumerators = enumKey->subkeys();
  if (!enumerators.ok())
    return false;
  for (const auto &enumerator : *enumerators) {
    // Opened for writing because the device key is deleted through this handle.
    auto enumeratorKey = enumKey->open_subkey(enumerator, reg::Access::ReadWrite);
    if (!enumeratorKey.ok())
      return false;
    auto devices = enumeratorKey->subkeys();
    if (!devices.ok())
      return false;
    for (const auto &device : *devices) {
      auto deviceKey = enumeratorKey->open_subkey(device);
      if (!deviceKey.ok())
        return false;
      auto instances = deviceKey->subkeys();
      if (!instances.ok())
        return false;
      for (const auto &instance : *instances) {
        auto instanceKey = deviceKey->open_subkey(instance);
        if (!instanceKey.ok())
          return false;
        auto value = instanceKey->query_value("HardwareID", 2048);
        // An instance without a readable HardwareID is passed over, unlike a key that fails to
        // open, which ends the walk.
        if (!value.ok())
          continue;
        std::u16string units = plat::text::from_utf16le_bytes(value->data);
        // The value is a list of NUL-ended texts closed by an empty one: "A\0B\0\0" gives A at 0,
        // B at 2 and stops at the empty text at 4. A missing last NUL ends the text at the end of
        // the data.
        for (size_t start = 0; start < units.size();) {
          size_t end = std::min(units.find(u'\0', start), units.size());
          std::string id = plat::text::utf16_to_utf8(units.substr(start, end - start));
          if (id.empty())
            break;
          // Either the whole ids are equal ignoring case, or both have at least 21 characters and
          // the first 21 are identical; the length tests keep a shorter id from matching by its
          // start.
          bool same = iequals_windows(id, hardwareId) ||
                      (id.size() > 20 && hardwareId.size() > 20 &&
                       id.compare(0, kBareIdLength, hardwareId, 0, kBareIdLength) == 0);
          if (same) {
            DeleteKeyTree(*enumeratorKey, device);
            return true;
          }
          start = end + 1;
        }
      }
    }
  }
  return true;
}

uint32_t DeleteKeyTree(Key &parentKey, const std::string &subkeyName) {
  auto deleted = parentKey.delete_subtree(subkeyName);
  return deleted.ok() ? 0 : deleted.error().code;
}

bool EnableRunningControllerService(const std::string &systemHivePath,
                                    const std::string &controllerInstanceId) {
  auto prefix = LoadSystemHivePrefix(systemHivePath);
  if (!prefix)
    return false;
  // Read from the running Windows, while the Start values below are written to the mounted hive of
  // the copied one.
  auto controller = Key::open(Root::LocalMachine, kRunningEnum + controllerInstanceId);
  std::optional<std::string> service =
      controller.ok() ? QueryText(*controller, "Service", kTextCapacity) : std::nullopt;
  // The service keys are opened, not created, so a service that the copied Windows lacks is not
  // added as a key with nothing but a Start value.
  auto services = Key::open(Root::LocalMachine, *prefix + "services", reg::Access::ReadWrite);
  if (service && !service->empty() && services.ok()) {
    if (auto key = services->open_subkey(*service, reg::Access::ReadWrite); key.ok())
      (void)key->set_dword("Start", 0);
    if (iequals_windows(*service, "nvraid"))
      if (auto key = services->open_subkey("nvstor", reg::Access::ReadWrite); key.ok())
        (void)key->set_dword("Start", 0);
  }
  return UnloadTargetHive();
}

bool CopyRunningControllerDriver(const std::string &systemHivePath,
                                 const std::string &controllerInstanceId,
                                 const std::string &driversFolder) {
  // Starts zeroed, so what the registry lacks stays empty: InstallDriverService refuses an empty
  // service name and writes no critical-device entry for an empty hardware id.
  DRIVER_SERVICE_INFO info{};
  auto controller = Key::open(Root::LocalMachine, kRunningEnum + controllerInstanceId);
  if (!controller.ok())
    return true;
  std::string fileName;
  if (auto service = QueryText(*controller, "Service", kTextCapacity)) {
    SetFieldText(info.serviceName, *service);
    auto key = Key::open(Root::LocalMachine, "SYSTEM\\CurrentControlSet\\services\\" + *service);
    if (key.ok()) {
      if (auto image = QueryText(*key, "ImagePath", kTextCapacity)) {
        std::string below = BelowWindowsFolder(*image);
        // Without a backslash find_last_of gives npos, and adding 1 wraps to 0, so the whole text
        // is the file name.
        fileName = below.substr(below.find_last_of('\\') + 1);
        auto windows = plat::letters::windows_folder();
        auto from = windows.ok() ? TargetFile(*windows + "\\" + below) : std::nullopt;
        // The first 10 characters are the Windows folder, as in D:\windows; with
        // System32\drivers\a.sys below it, the target is D:\windows\System32\drivers\a.sys.
        auto to = TargetFile(driversFolder.substr(0, 10) + "\\" + below, plat::fs::Access::Write);
        // A boot driver cut short by a stop would leave the copy unable to start: the file is
        // replaced whole or not at all.
        if (from && to)
          (void)plat::copy_regular_file_replacing(*from, *to);
      }
      SetFieldText(info.loadOrderGroup, QueryText(*key, "Group", kTextCapacity).value_or(""));
      SetFieldText(info.displayName, QueryText(*key, "DisplayName", kTextCapacity).value_or(""));
      info.errorControl = key->get_dword("ErrorControl").value_or(0);
      info.type = key->get_dword("Type").value_or(0);
    }
  }
  // The Driver value is a path below the Class key; the key there records in MatchingDeviceId the
  // id under which the running Windows matched the driver.
  if (auto driver = QueryText(*controller, "Driver", kTextCapacity)) {
    auto cls =
        Key::open(Root::LocalMachine, "SYSTEM\\CurrentControlSet\\Control\\Class\\" + *driver);
    if (auto matching =
            cls.ok() ? QueryText(*cls, "MatchingDeviceId", kTextCapacity) : std::nullopt) {
      SetFieldText(info.hardwareId, *matching);
      auto cdd =
          Key::open(Root::LocalMachine,
                    "SYSTEM\\CurrentControlSet\\Control\\CriticalDeviceDatabase\\" + *matching);
      if (cdd.ok())
        SetFieldText(info.classGuid, QueryText(*cdd, "ClassGUID", kTextCapacity).value_or(""));
    }
  }
  // No INF is given, so no AddReg values are applied; boot start makes the controller's driver
  // load before the system volume is needed.
  return InstallDriverService(systemHivePath, info, fileName, "", "", kBootStart);
}
