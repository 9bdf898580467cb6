// Checks of a GPT header sector.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace sectorkit {

// The disk GUID (16 bytes at byte 56) of a GPT header sector that says "EFI PART" (any case),
// gives a header size from 92 bytes up to the sector's size, and whose CRC-32 over that many
// bytes (CRC field taken as zero) matches; nullopt otherwise.
std::optional<std::array<uint8_t, 16>> gpt_header_disk_guid(std::span<const uint8_t> sector);

} // namespace sectorkit
