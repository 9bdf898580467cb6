// The CRC-32 of GPT headers and entry arrays (IEEE 802.3: reflected, initial and final inversion).
#pragma once

#include <cstdint>
#include <span>

namespace plat {

uint32_t crc32(std::span<const uint8_t> data);

} // namespace plat
