// The seal of a GPT header: its signature, its header-size field and the CRC-32 over that many
// bytes with the CRC field (bytes 16-19) taken as zero.
#pragma once

#include <cstdint>
#include <span>

namespace plat {

inline constexpr uint32_t kGptMinHeaderSize = 92;

// How the "EFI PART" signature at byte 0 is checked: to the letter, in any letter case, or not
// at all (a caller that checked it earlier or never asks).
enum class GptSignature { kExact, kAnyCase, kUnchecked };

// True when the signature passes, the header size at byte 12 lies from 92 bytes up to the size
// of `header` (the bytes the caller holds of the header sector) and the CRC-32 matches.
bool gpt_header_sealed(std::span<const uint8_t> header, GptSignature signature);

} // namespace plat
