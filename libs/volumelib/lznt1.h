// LZNT1 decompression of NTFS compression units.
#pragma once

#include <cstddef>
#include <cstdint>

// Decompresses LZNT1 data of `input_size` bytes into `output` (of `output_size` bytes,
// zero-filled by the caller) chunk by chunk until a zero chunk header, the end of the input
// or `output_size` bytes. Every chunk describes 4096 bytes of output; a compressed chunk
// that yields fewer leaves the rest zero. Returns the bytes produced, or -1 for damaged
// data (a back reference before the chunk's start, a chunk or item running past the input,
// a chunk producing more than 4096 bytes).
long lznt1_decompress(uint8_t *output, size_t output_size, const uint8_t *input, size_t input_size);
