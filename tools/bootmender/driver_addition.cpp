// Offline driver addition from a user-picked INF file.
#include "tools/bootmender/driver_addition.h"

#include <cstdio>
#include <filesystem>

#include "platform/regular_file.h"
#include "platform/text.h"
#include "tools/bootmender/engine/driver_database.h"
#include "tools/bootmender/engine/driver_install.h"
#include "tools/bootmender/engine/offline_hive.h"
#include "tools/bootmender/inf_reader.h"
#include "tools/bootmender/wizard_logic.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kBootStart = 0;
constexpr uint32_t kDemandStart = 3;
// Bounds the search for a free name: oem0.inf to oem99999.inf.
constexpr int kMaxOemNumber = 100000;

// The file's name alone keeps a result line readable; the full path stays in infPath.
std::string FileName(const std::string &path) { return fs::path(path).filename().string(); }

// `why` names the step that failed or the missing file. It is appended after the formatted text,
// so a long file name that fills the buffer cannot cut it off.
DriverAddition Failed(const std::string &infPath, const char *why) {
  char text[1200];
  std::snprintf(text, sizeof text, kTextDriverAddFailed, FileName(infPath).c_str());
  return {infPath, false, std::string(text) + " (" + why + ")"};
}

// The first "oem<n>.inf" of the copy's INF folder that does not exist yet.
std::string FreeOemInfPath(char drive) {
  for (int n = 0; n < kMaxOemNumber; ++n) {
    std::string path = FormatTargetPath("%c:\\windows\\inf\\oem%d.inf", drive, n);
    auto file = TargetFile(path);
    std::error_code ec;
    // A path that TargetFile does not resolve ends the search too, instead of running through all
    // numbers; CopyInto resolves it again and reports the failure.
    if (!file || !fs::exists(*file, ec))
      return path;
  }
  return {};
}

bool CopyInto(const fs::path &from, const std::string &windowsPath) {
  // A driver file cut short by a stop would leave the copy unable to start: the file is
  // replaced whole or not at all.
  auto to = TargetFile(windowsPath, plat::fs::Access::Write);
  return to && plat::copy_regular_file_replacing(from, *to).ok();
}

} // namespace

// Picks a service from the INF, copies its binary and the INF into the offline installation, and
// registers the service last, so the registry never names files that were not copied. The first
// step that fails ends the addition.
DriverAddition AddDriverOffline(char driveLetter, const std::string &infPath) {
  CInfReader inf;
  inf.Load(infPath);
  if (inf.Entries().empty())
    return Failed(infPath, "INF");

  // The first model line (install section, hardware id, ...) whose section has a service.
  std::u16string hardwareId;
  InfServiceRecord service;
  for (const InfEntry *model : inf.ModelList()) {
    auto fields = CInfReader::SplitFieldsKeepEmpty(model->value);
    // A fresh record for each model line, so a lookup that fills only part of it leaves nothing
    // behind for the next line.
    InfServiceRecord found;
    if (fields.size() >= 2 && fields[1] && inf.FindServiceByHardwareId(*fields[1], found) &&
        !found.serviceName.empty() && !found.serviceBinary.empty()) {
      hardwareId = *fields[1];
      service = found;
      break;
    }
  }
  // An empty id means that no model line led to a service with both a name and a binary.
  if (hardwareId.empty())
    return Failed(infPath, "AddService");

  const std::string binary = plat::text::utf16_to_utf8(service.serviceBinary);
  // The binary is looked for right beside the INF, under the name the service record gives.
  const fs::path binarySource = fs::path(infPath).parent_path() / binary;
  std::error_code ec;
  if (!fs::is_regular_file(binarySource, ec))
    return Failed(infPath, binary.c_str());

  const std::string infTarget = FreeOemInfPath(driveLetter);
  const std::string driversFolder =
      FormatTargetPath("%c:\\windows\\system32\\drivers\\", driveLetter);
  // Evaluated left to right: without a free INF name nothing is copied, and the INF follows only
  // once the binary is in place.
  if (infTarget.empty() || !CopyInto(binarySource, driversFolder + binary) ||
      !CopyInto(infPath, infTarget))
    return Failed(infPath, "copy");

  // Zeroed first, so classGuid stays empty when the INF has no ClassGUID.
  DRIVER_SERVICE_INFO info{};
  info.errorControl = static_cast<uint32_t>(service.ErrorControl);
  info.type = static_cast<uint32_t>(service.ServiceType);
  const std::string id = plat::text::utf16_to_utf8(hardwareId);
  SetFieldText(info.hardwareId, id);
  SetFieldText(info.serviceName, plat::text::utf16_to_utf8(service.serviceName));
  SetFieldText(info.displayName, plat::text::utf16_to_utf8(service.displayName));
  SetFieldText(info.loadOrderGroup, plat::text::utf16_to_utf8(service.loadOrderGroup));
  auto classGuid = inf.FirstValue(u"Version", u"ClassGUID");
  if (classGuid)
    SetFieldText(info.classGuid, plat::text::utf16_to_utf8(*classGuid));
  auto className = inf.FirstValue(u"Version", u"Class");
  // Compared in upper case, so "Net" and "net" both count. An INF without a Class is treated as
  // not a network driver and gets boot start.
  const bool network =
      className && plat::text::to_upper_windows(plat::text::utf16_to_utf8(*className)) == "NET";

  if (!InstallDriverService(FormatTargetPath("%c:\\windows\\system32\\config\\system", driveLetter),
                            info, binary, infTarget, id, network ? kDemandStart : kBootStart))
    return Failed(infPath, "SYSTEM");
  return {infPath, true,
          FileName(infPath) + " : " + plat::text::utf16_to_utf8(service.serviceName) + " (" + id +
              ")"};
}
