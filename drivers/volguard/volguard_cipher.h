// Encipherment of the overlay data that VolGuard writes to its temporary file.
//
// Kind 0 stores the data as it is. Kind 1 XORs it with an 8-byte mask made at each enable: it
// only keeps the data from reading as plain text and protects nothing against anyone who looks
// at it. Kind 2 enciphers it with AES-256 in XTS mode, each sector on its own with its store
// sector number as the tweak, under a key taken from the system's random source at each enable;
// the key lives only in this object and is wiped when it is replaced or the object goes.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace volguard {

class Cipher {
public:
  Cipher() = default;
  ~Cipher() { clear(); }
  Cipher(const Cipher &) = delete;
  Cipher &operator=(const Cipher &) = delete;

  // Makes new keys of kind (0, 1 or 2; any other kind is 0). False when the random source
  // fails, which leaves no keys and kind 0 in place.
  bool make_keys(uint8_t kind);
  // Wipes the keys; the kind becomes 0.
  void clear();
  uint8_t kind() const { return kind_; }

  // Enciphers (or deciphers) data in place: whole sectors of sector_size bytes, the first
  // carrying the store sector first_sector. False when data is not a whole number of sectors,
  // a sector is shorter than 16 bytes, or the cipher fails; data is then left unchanged.
  bool encipher(std::span<uint8_t> data, uint32_t sector_size, uint64_t first_sector) const;
  bool decipher(std::span<uint8_t> data, uint32_t sector_size, uint64_t first_sector) const;

  // The mask of kind 1 (tests).
  uint64_t xor_mask() const { return mask_; }

private:
  bool xts(std::span<uint8_t> data, uint32_t sector_size, uint64_t first_sector,
           bool encrypt) const;
  uint8_t kind_ = 0;
  uint64_t mask_ = 0;
  std::array<uint8_t, 64> key_{}; // the two 256-bit halves of the XTS key
};

} // namespace volguard
