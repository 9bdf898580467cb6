// LZNT1 decompression: 4096-byte chunks of literals and back references.
#include "libs/volumelib/lznt1.h"

#include <cstring>

#include "libs/volumelib/volume_host.h"

namespace {
constexpr size_t kChunk = 4096;

// Decompresses one compressed chunk body into out (room `room` <= 4096). -1 when damaged.
long decompress_chunk(uint8_t *out, size_t room, const uint8_t *in, size_t in_size) {
  size_t ip = 0, op = 0;
  while (ip < in_size && op < room) {
    uint8_t flags = in[ip++];
    // The flag byte is used from its lowest bit up: a clear bit means one literal byte, a set bit
    // a two-byte back reference. The last group may be short, so both sizes are tested before each
    // item.
    for (int bit = 0; bit < 8 && ip < in_size && op < room; ++bit, flags >>= 1) {
      if (!(flags & 1)) {
        out[op++] = in[ip++];
        continue;
      }
      if (ip + 2 > in_size)
        return -1;
      uint16_t item = static_cast<uint16_t>(in[ip] | (in[ip + 1] << 8));
      ip += 2;
      if (op == 0) {
        ntfs_error("Error 2 in decompress\n");
        return -1;
      }
      // The displacement takes as many bits as the position needs, at least 4.
      unsigned disp_bits = 4;
      // With op at 16 or below an item has 4 displacement and 12 length bits; at op 17 it has 5
      // and 11, so the longest copy drops from 4098 to 2050 bytes.
      while ((size_t{1} << disp_bits) < op)
        ++disp_bits;
      unsigned len_bits = 16 - disp_bits;
      size_t length = (item & ((1u << len_bits) - 1)) + 3;
      size_t distance = (item >> len_bits) + 1;
      if (distance > op) {
        ntfs_error("Error 2 in decompress\n");
        return -1;
      }
      if (op + length > kChunk) {
        ntfs_error("Error 1 in decompress\n");
        return -1;
      }
      if (op + length > room)
        length = room - op;
      // Copies byte by byte because source and target may overlap: a distance of 1 repeats the
      // last byte, which memcpy could not do.
      for (size_t i = 0; i < length; ++i, ++op)
        out[op] = out[op - distance];
    }
  }
  return static_cast<long>(op);
}
} // namespace

long lznt1_decompress(uint8_t *output, size_t output_size, const uint8_t *input,
                      size_t input_size) {
  size_t ip = 0, produced = 0, chunk_start = 0;
  while (chunk_start < output_size && ip + 2 <= input_size) {
    uint16_t header = static_cast<uint16_t>(input[ip] | (input[ip + 1] << 8));
    if (header == 0)
      break;
    ip += 2;
    // The low 12 bits hold the stored size less one, so a header of 0xB003 is followed by 4 bytes.
    size_t stored = (header & 0x0FFF) + 1;
    if (ip + stored > input_size)
      return -1;
    size_t room = output_size - chunk_start < kChunk ? output_size - chunk_start : kChunk;
    if (header & 0x8000) {
      long n = decompress_chunk(output + chunk_start, room, input + ip, stored);
      if (n < 0)
        return -1;
      produced = chunk_start + static_cast<size_t>(n);
    } else {
      size_t n = stored < room ? stored : room;
      memcpy(output + chunk_start, input + ip, n);
      produced = chunk_start + n;
    }
    ip += stored;
    chunk_start += kChunk;
  }
  return static_cast<long>(produced);
}
