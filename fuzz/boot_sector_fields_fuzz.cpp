// libFuzzer target for the boot sector field decoder of DiskInspector: the input's first byte
// picks the file-system code (every code the decoder knows, and one it does not), the rest is
// the sector.
#include <cstdint>
#include <span>

#include "tools/diskinspector/boot_sector_fields.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0)
    return 0;
  const int fsCode = data[0] % 8;
  for (const BootField &field : BootSectorFields(fsCode, std::span(data + 1, size - 1)))
    (void)field.value.size();
  return 0;
}
