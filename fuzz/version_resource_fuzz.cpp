// libFuzzer target for the version-resource reader of driver files (KmodPlacer's check of the
// files it installs, from a kit or a user's folder): the input is the file. The block found in
// it is queried for its translations, comments and a few values.
#include <cstdint>
#include <span>

#include "setup/kmodplacer/version_resource.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const auto block = FindVersionResource(std::span<const uint8_t>(data, size));
  if (!block)
    return 0;
  const std::span<const uint8_t> resource(*block);
  (void)QueryVersionTranslations(resource);
  (void)QueryVersionComments(resource);
  (void)QueryVersionValue(resource, "\\");
  (void)QueryVersionValue(resource, "\\VarFileInfo\\Translation");
  (void)QueryVersionString(resource, "\\StringFileInfo\\041104b0\\Comments");
  (void)QueryVersionString(resource, "\\StringFileInfo\\040904b0\\FileVersion");
  return 0;
}
