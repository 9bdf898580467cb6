// XOR mask and AES-256-XTS of the overlay store.
#include "drivers/volguard/volguard_cipher.h"

#include <cstring>
#include <memory>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace volguard {

// Wipes the old keys before anything can fail, so whatever was enciphered under them can no longer
// be deciphered, even when this call returns false.
bool Cipher::make_keys(uint8_t kind) {
  clear();
  if (kind == 1) {
    uint8_t random[8];
    if (RAND_bytes(random, sizeof random) != 1)
      return false;
    // One bit set in every byte, so no byte of the data passes unchanged.
    std::memcpy(&mask_, random, 8);
    mask_ |= 0x0101010101010101ull;
    OPENSSL_cleanse(random, sizeof random);
  } else if (kind == 2) {
    // XTS refuses two equal key halves; the chance is nil, but a retry costs nothing.
    do {
      if (RAND_bytes(key_.data(), int(key_.size())) != 1) {
        clear();
        return false;
      }
    } while (std::memcmp(key_.data(), key_.data() + 32, 32) == 0);
  } else {
    kind = 0;
  }
  kind_ = kind;
  return true;
}

void Cipher::clear() {
  // A plain memset just before the object goes could be optimised away; OPENSSL_cleanse is not.
  OPENSSL_cleanse(key_.data(), key_.size());
  OPENSSL_cleanse(&mask_, sizeof mask_);
  kind_ = 0;
}

bool Cipher::xts(std::span<uint8_t> data, uint32_t sector_size, uint64_t first_sector,
                 bool encrypt) const {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  if (!ctx)
    return false;
  // Results gather here and reach data only after the last sector succeeded, so a failure midway
  // leaves data unchanged.
  std::vector<uint8_t> out(data.size());
  for (size_t done = 0; done < data.size(); done += sector_size) {
    uint8_t tweak[16] = {};
    // With 512-byte sectors and first_sector 100, done 1024 gives sector 102, so tweak[0] is 0x66.
    // A sector deciphers alike however the transfers are split.
    const uint64_t sector = first_sector + done / sector_size;
    for (int i = 0; i < 8; ++i)
      tweak[i] = uint8_t(sector >> (8 * i));
    int length = 0;
    // Each sector is one XTS unit: it needs its own tweak and must go through in a single update.
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_xts(), nullptr, key_.data(), tweak,
                          encrypt ? 1 : 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), out.data() + done, &length, data.data() + done,
                         int(sector_size)) != 1 ||
        length != int(sector_size)) {
      OPENSSL_cleanse(out.data(), out.size());
      return false;
    }
  }
  std::memcpy(data.data(), out.data(), data.size());
  OPENSSL_cleanse(out.data(), out.size());
  return true;
}

bool Cipher::encipher(std::span<uint8_t> data, uint32_t sector_size, uint64_t first_sector) const {
  // The size test comes first, which keeps a zero sector_size out of the modulo.
  if (sector_size < 16 || data.size() % sector_size != 0)
    return false;
  switch (kind_) {
  case 1:
    // The mask byte follows the offset within data, not first_sector: byte 10 takes mask bits 16
    // to 23. Split transfers agree only when sector_size is a multiple of 8.
    for (size_t i = 0; i < data.size(); ++i)
      data[i] ^= uint8_t(mask_ >> (8 * (i % 8)));
    return true;
  case 2:
    return xts(data, sector_size, first_sector, true);
  default:
    return true;
  }
}

bool Cipher::decipher(std::span<uint8_t> data, uint32_t sector_size, uint64_t first_sector) const {
  if (kind_ == 2) {
    if (sector_size < 16 || data.size() % sector_size != 0)
      return false;
    return xts(data, sector_size, first_sector, false);
  }
  // XOR undoes itself, so kinds 0 and 1 share the enciphering path and its checks.
  return encipher(data, sector_size, first_sector);
}

} // namespace volguard
