// Checks of a GPT header sector.
#include "libs/sectorkit/gpt_header.h"

#include <cctype>
#include <cstring>
#include <vector>

#include "libs/sectorkit/disk_access.h"
#include "platform/crc32.h"

namespace sectorkit {

std::optional<std::array<uint8_t, 16>> gpt_header_disk_guid(std::span<const uint8_t> sector) {
  constexpr size_t kMinHeaderSize = 92;
  constexpr char kSignature[] = "EFI PART";
  if (sector.size() < kMinHeaderSize)
    return std::nullopt;
  for (size_t i = 0; i < 8; ++i) {
    if (std::toupper(sector[i]) != kSignature[i])
      return std::nullopt;
  }
  const uint32_t header_size = le32(sector.data() + 12);
  if (header_size < kMinHeaderSize || header_size > sector.size())
    return std::nullopt;
  std::vector<uint8_t> copy(sector.begin(), sector.begin() + header_size);
  std::memset(copy.data() + 16, 0, 4);
  if (plat::crc32(copy) != le32(sector.data() + 16))
    return std::nullopt;
  std::array<uint8_t, 16> guid{};
  std::memcpy(guid.data(), sector.data() + 56, 16);
  return guid;
}

} // namespace sectorkit
