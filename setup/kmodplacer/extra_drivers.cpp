// Drivers the installer carries routines for that no command invokes: the maker's log filter,
// the differential recorder, the USB start-delay driver and the outside optical filter.
#include <string>

#include "platform/registry.h"
#include "platform/services.h"
#include "setup/kmodplacer/driver_setup.h"
#include "setup/kmodplacer/system_folders.h"

using plat::registry::Access;
using plat::registry::Key;
using plat::registry::Root;

// Describes four filter drivers as constant data and holds the routines that act on three of those
// descriptions. An install routine passes its description to InstallFilter first and only then
// adds the driver's extras, either registry values through SetServiceValues or a companion file
// through PlaceDriverFile. The first stage that fails ends the routine, and nothing here undoes
// the stages before it. SetCdromStartValues stands apart: it installs nothing and only changes the
// start values of services that already exist.
const FilterDriver kZelkLog = {.service = "zelklog",
                               .displayName = "zelklog",
                               .file = "zelklog.sys",
                               .place = FilterPlace::Last};
const FilterDriver kDiffLedger = {.service = "DiffLedger",
                                  .displayName = "ZELK Differential Modified Recorder",
                                  .file = "DiffLedger.sys",
                                  .place = FilterPlace::Behind,
                                  .anchor = "ShadowBlk",
                                  .anchorMissingFirst = true};
const FilterDriver kPlugWait = {.service = "ZelkPlugWait",
                                .displayName = "ZelkPlugWait Module",
                                .file = "ZelkPlugWait.sys",
                                .deviceClass = DeviceClass::None};
// Unlike the other descriptions, this one sets its own list value, start type and group; the
// others leave these members at FilterDriver's defaults.
const FilterDriver kPfc = {.service = "pfc",
                           .displayName = "pfc",
                           .file = "pfc.sys",
                           .deviceClass = DeviceClass::CdRom,
                           .listValue = "LowerFilters",
                           .place = FilterPlace::Last,
                           .startType = plat::services::kDemandStart,
                           .group = "filter",
                           .missingListAllowed = true};

namespace {

constexpr int32_t kValueNotWritten = 11;

} // namespace

// Opens the service's key without creating it, so the service must be registered before the call.
// Values are written in the order given and the first failure stops the loop, so the values before
// it stay written.
bool CDriverSetup::SetServiceValues(
    std::string_view service, std::initializer_list<std::pair<const char *, uint32_t>> values) {
  auto key = Key::open(Root::LocalMachine,
                       std::string(plat::services::kServicesKey) + "\\" + std::string(service),
                       Access::ReadWrite);
  if (!key)
    return Fail(kValueNotWritten);
  for (const auto &[name, value] : values)
    if (!key->set_dword(name, value))
      return Fail(kValueNotWritten);
  return true;
}

bool CDriverSetup::InstallZelkLog(uint32_t logSectors) {
  return InstallFilter(kZelkLog) &&
         SetServiceValues(kZelkLog.service, {{"LogSectors", logSectors}});
}

bool CDriverSetup::InstallPlugWait(uint32_t delay, uint32_t watch) {
  // A failed InstallFilter skips the values, and a failure on "delay" skips "Watch"; the result is
  // true only when the filter and both values are in place.
  return InstallFilter(kPlugWait) &&
         SetServiceValues(kPlugWait.service, {{"delay", delay}, {"Watch", watch}});
}

bool CDriverSetup::InstallPfc() {
  if (!InstallFilter(kPfc))
    return false;
  // The filter's companion control goes beside the system's programs.
  auto windows = WindowsFolder();
  if (!windows)
    return Fail(1);
  // A path of three characters is a drive root that already ends in a backslash: "D:\" gives
  // "D:\system32\DiscMap.ocx", while "C:\WINDOWS" needs the separator added.
  const std::string target = *windows + (windows->size() > 3 ? "\\" : "") + "system32\\DiscMap.ocx";
  return PlaceDriverFile(ProgramFolder() + "/DiscMap.ocx", target) == PlaceResult::Placed ||
         Fail(1);
}

bool CDriverSetup::SetCdromStartValues(uint32_t cdrom, uint32_t redbook, uint32_t pfc) {
  // Cleared up front so that a step left over from an earlier call is not mistaken for a result of
  // this one.
  m_FailedStep = 0;
  bool ok = true;
  for (const auto &[service, start] :
       {std::pair<const char *, uint32_t>{"Cdrom", cdrom}, {"redbook", redbook}, {"pfc", pfc}}) {
    auto key =
        Key::open(Root::LocalMachine, std::string(plat::services::kServicesKey) + "\\" + service,
                  Access::ReadWrite);
    // A service whose key does not open is skipped and does not count as a failure. A failed write
    // makes the result false, but the loop goes on to the remaining services.
    if (key && !key->set_dword("Start", start))
      ok = Fail(kValueNotWritten);
  }
  return ok;
}
