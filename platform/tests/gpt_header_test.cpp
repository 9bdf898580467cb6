// The seal of a GPT header: signature rules, header-size bounds and the CRC-32.
#include "platform/gpt_header.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "platform/bytes.h"
#include "platform/crc32.h"

namespace {

// A 512-byte header sector with `signature`, header size `size` and, when `seal`, the CRC-32
// that a sound header of that size carries.
std::vector<uint8_t> Header(const char *signature, uint32_t size, bool seal = true) {
  std::vector<uint8_t> s(512, 0);
  std::memcpy(s.data(), signature, 8);
  plat::put_le32(s.data() + 12, size);
  plat::put_le64(s.data() + 24, 1);
  s[56] = 0x5A;
  if (seal && size >= 20 && size <= s.size())
    plat::put_le32(s.data() + 16, plat::crc32({s.data(), size}));
  return s;
}

TEST(GptHeader, SignatureSizeAndCrcDecideTheSeal) {
  using plat::GptSignature;
  struct Case {
    std::vector<uint8_t> sector;
    GptSignature signature;
    bool sealed;
  } cases[] = {
      {Header("EFI PART", 92), GptSignature::kExact, true},
      {Header("efi part", 92), GptSignature::kExact, false},
      {Header("efi part", 92), GptSignature::kAnyCase, true},
      {Header("NOT GPT!", 92), GptSignature::kAnyCase, false},
      {Header("NOT GPT!", 92), GptSignature::kUnchecked, true},
      {Header("EFI PART", 512), GptSignature::kExact, true},
      {Header("EFI PART", 91), GptSignature::kExact, false},
      {Header("EFI PART", 513), GptSignature::kExact, false},
      {Header("EFI PART", 92, false), GptSignature::kExact, false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(plat::gpt_header_sealed(c.sector, c.signature), c.sealed)
        << std::string(c.sector.begin(), c.sector.begin() + 8) << " size "
        << plat::le32(c.sector.data() + 12);
  // Only the bytes the caller holds count: a header size past them fails.
  const auto sector = Header("EFI PART", 100);
  EXPECT_TRUE(plat::gpt_header_sealed({sector.data(), 100}, GptSignature::kExact));
  EXPECT_FALSE(plat::gpt_header_sealed({sector.data(), 96}, GptSignature::kExact));
}

} // namespace
