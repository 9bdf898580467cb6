// Checks of a GPT header sector.
#include "libs/sectorkit/gpt_header.h"

#include <cstring>

#include "platform/gpt_header.h"

namespace sectorkit {

// Copies the 16 GUID bytes at offset 56 out of a header sector, but only once the platform's seal
// check accepts it.
std::optional<std::array<uint8_t, 16>> gpt_header_disk_guid(std::span<const uint8_t> sector) {
  if (!plat::gpt_header_sealed(sector, plat::GptSignature::kAnyCase))
    return std::nullopt;
  std::array<uint8_t, 16> guid{};
  std::memcpy(guid.data(), sector.data() + 56, 16);
  return guid;
}

} // namespace sectorkit
