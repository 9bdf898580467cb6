// The system's version record from the machine and its registry.
#include "setup/installaid/os_version.h"

#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace {

using plat::registry::Key;
using plat::registry::Root;

// Fills a version record from the machine description and the registry, and answers two yes-or-no
// questions on such a record. The version number decides the platform family first, and the family
// decides which registry value is read. A registry key or value that cannot be read counts as
// empty text, so it leads to a default and not to a failure.
std::string RegistryText(const char *path, const char *name) {
  auto key = Key::open(Root::LocalMachine, path);
  if (!key)
    return {};
  return key->get_string(name).value_or(std::string());
}

// Letter case is ignored, and any other text, including the empty text of a missing value, means a
// workstation.
uint8_t ProductTypeOf(const std::string &text) {
  if (plat::text::iequals_windows(text, "ServerNT"))
    return kProductServer;
  if (plat::text::iequals_windows(text, "LanmanNT"))
    return kProductDomainController;
  return kProductWorkstation;
}

} // namespace

std::optional<OsVersionRecord> QueryOsVersion() {
  auto machine = plat::current_machine();
  if (!machine)
    return std::nullopt;
  const plat::Machine &m = **machine;
  OsVersionRecord record;
  record.major = static_cast<uint32_t>(m.windows_major());
  record.minor = static_cast<uint32_t>(m.windows_minor());
  record.build = static_cast<uint32_t>(m.windows_build());
  // Minor 10 and 90 under major 4 are the Windows 95 family; 4.0 falls to the NT side.
  record.platformId = record.major == 4 && (record.minor == 10 || record.minor == 90)
                          ? kPlatformWindows95
                          : kPlatformWindowsNt;
  // This branch leaves the product type at its workstation default; the other leaves the
  // service-pack text empty when the pack number is 0.
  if (record.platformId == kPlatformWindows95) {
    record.servicePackText =
        RegistryText("SOFTWARE\\Microsoft\\Windows\\CurrentVersion", "SubVersionNumber");
  } else {
    if (m.service_pack > 0)
      record.servicePackText = "Service Pack " + std::to_string(m.service_pack);
    record.productType = ProductTypeOf(
        RegistryText("SYSTEM\\CurrentControlSet\\Control\\ProductOptions", "ProductType"));
  }
  return record;
}

bool IsFirstWindows98(const OsVersionRecord &record) {
  // The marker is the second character: " A " has 'A' at index 1. A text shorter than two
  // characters yields a null character, which counts as no marker.
  const char second = record.servicePackText.size() > 1 ? record.servicePackText[1] : '\0';
  return record.platformId == kPlatformWindows95 && record.major == 4 && record.minor == 10 &&
         second != 'A';
}

// All three conditions must hold: a 5.2 server passes, while a 6.1 server and a 5.0 domain
// controller do not.
bool IsNtServer5(const OsVersionRecord &record) {
  return record.platformId == kPlatformWindowsNt && record.major == 5 &&
         record.productType == kProductServer;
}
