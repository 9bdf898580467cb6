// ATA IDENTIFY DEVICE and NVMe Identify Controller data built from known values for tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/bytes.h"

namespace sktest {

struct AtaIdentity {
  std::string model = "TESTCORP SSD 512GB";
  std::string serial = "S3Z1NB0K123456";
  std::string firmware = "EXM02B6Q";
  uint16_t word69 = 0x4000;  // additional supported: deterministic read after TRIM
  uint16_t word76 = 0x010E;  // Serial ATA Gen1-3, NCQ
  uint16_t word80 = 0x01F0;  // ATA/ATAPI-4 to ATA8-ACS
  uint16_t word169 = 0x0001; // TRIM supported
  uint16_t word217 = 0x0001; // non-rotating medium
  uint64_t sectors = 1000215216;
};

// The 512 bytes as a drive sends them: little-endian words, text fields with the first
// character of each pair in the high byte, and a valid integrity word.
inline std::vector<uint8_t> ata_identify_blob(const AtaIdentity &id) {
  uint16_t w[256] = {};
  auto text = [&](int first, int words, const std::string &s) {
    std::string padded = s;
    padded.resize(static_cast<size_t>(words) * 2, ' ');
    for (int i = 0; i < words; ++i)
      w[first + i] = static_cast<uint16_t>(static_cast<uint8_t>(padded[2 * i]) << 8 |
                                           static_cast<uint8_t>(padded[2 * i + 1]));
  };
  w[0] = 0x0040;
  text(10, 10, id.serial);
  text(23, 4, id.firmware);
  text(27, 20, id.model);
  w[47] = 0x8010;
  w[49] = 0x2F00; // LBA and DMA
  w[53] = 0x0007;
  w[60] = static_cast<uint16_t>(id.sectors > 0x0FFFFFFF ? 0xFFFF : id.sectors);
  w[61] = static_cast<uint16_t>(id.sectors > 0x0FFFFFFF ? 0x0FFF : id.sectors >> 16);
  w[69] = id.word69;
  w[76] = id.word76;
  w[80] = id.word80;
  w[81] = 0x0110;
  w[82] = 0x746B;
  w[83] = 0x7D01; // 48-bit addressing
  w[84] = 0x4163;
  w[85] = 0x7469;
  w[86] = 0xBC01;
  w[87] = 0x4163;
  w[100] = static_cast<uint16_t>(id.sectors);
  w[101] = static_cast<uint16_t>(id.sectors >> 16);
  w[102] = static_cast<uint16_t>(id.sectors >> 32);
  w[169] = id.word169;
  w[217] = id.word217;
  std::vector<uint8_t> out(512);
  for (int i = 0; i < 256; ++i) {
    out[2 * static_cast<size_t>(i)] = static_cast<uint8_t>(w[i]);
    out[2 * static_cast<size_t>(i) + 1] = static_cast<uint8_t>(w[i] >> 8);
  }
  // Word 255: signature 0xA5 and a checksum byte that makes all 512 bytes sum to 0.
  out[510] = 0xA5;
  uint8_t sum = 0;
  for (size_t i = 0; i < 511; ++i)
    sum = static_cast<uint8_t>(sum + out[i]);
  out[511] = static_cast<uint8_t>(-sum);
  return out;
}

// The blob as the text `hdparm --Istdin` reads: the 256 words in hex.
inline std::string identify_words_text(const std::vector<uint8_t> &blob) {
  std::string text;
  char word[8];
  for (size_t i = 0; i + 1 < blob.size(); i += 2) {
    std::snprintf(word, sizeof word, "%04x", blob[i] | blob[i + 1] << 8);
    text += word;
    text += (i / 2) % 8 == 7 ? '\n' : ' ';
  }
  return text;
}

struct NvmeIdentity {
  uint16_t vendor = 0x144D;
  std::string serial = "S4EWNX0N123456";
  std::string model = "TESTCORP NVMe 1TB";
  std::string firmware = "2B2QEXM7";
  uint16_t oacs = 0x0017;    // security, format NVM, firmware, namespace management
  uint32_t sanicap = 0x0002; // block erase sanitize
  uint32_t nn = 1;
  uint16_t oncs = 0x005F; // ... dataset management (bit 2) ...
  uint8_t fna = 0x00;
};

inline std::vector<uint8_t> nvme_identify_blob(const NvmeIdentity &id) {
  std::vector<uint8_t> out(4096, 0);
  auto put16 = [&](size_t at, uint16_t v) { plat::put_le16(out.data() + at, v); };
  auto put32 = [&](size_t at, uint32_t v) { plat::put_le32(out.data() + at, v); };
  auto text = [&](size_t at, size_t len, const std::string &s) {
    for (size_t i = 0; i < len; ++i)
      out[at + i] = static_cast<uint8_t>(i < s.size() ? s[i] : ' ');
  };
  put16(0, id.vendor);
  put16(2, id.vendor);
  text(4, 20, id.serial);
  text(24, 40, id.model);
  text(64, 8, id.firmware);
  put16(256, id.oacs);
  put32(328, id.sanicap);
  put32(516, id.nn);
  put16(520, id.oncs);
  out[524] = id.fna;
  return out;
}

} // namespace sktest
