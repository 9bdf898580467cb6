// The seal of a GPT header (signature rules, header-size bounds, the CRC-32) and the checks of
// its fields, each refusal naming the check it failed.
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

// A sound header of a 1000-sector disk read from LBA 1, changed by `change` and sealed again.
template <class Change> std::vector<uint8_t> Fields(Change change) {
  auto s = Header("EFI PART", 92, false);
  plat::put_le64(s.data() + 40, 34);  // first usable LBA
  plat::put_le64(s.data() + 48, 966); // last usable LBA
  plat::put_le64(s.data() + 72, 2);   // entries LBA
  plat::put_le32(s.data() + 80, 128); // entry count
  plat::put_le32(s.data() + 84, 128); // entry size
  change(s.data());
  plat::put_le32(s.data() + 16, plat::crc32({s.data(), 92}));
  return s;
}

TEST(GptHeader, FieldChecksNameTheCheckThatFailed) {
  const plat::GptHeaderRules rules{plat::GptSignature::kExact, 1, 1000};
  auto sound = plat::parse_gpt_header(Fields([](uint8_t *) {}), rules);
  ASSERT_TRUE(sound) << sound.error().text();
  EXPECT_EQ(sound->first_usable_lba, 34u);
  EXPECT_EQ(sound->last_usable_lba, 966u);
  EXPECT_EQ(sound->entries_lba, 2u);
  EXPECT_EQ(sound->entry_count, 128u);
  EXPECT_EQ(sound->entry_size, 128u);
  EXPECT_EQ(sound->disk_guid.bytes[0], 0x5A);

  using plat::put_le32;
  using plat::put_le64;
  struct Case {
    const char *check;
    std::vector<uint8_t> header;
  } cases[] = {
      {"length", std::vector<uint8_t>(91, 0)},
      {"signature", Fields([](uint8_t *h) { h[0] = 'e'; })},
      {"size field", Fields([](uint8_t *h) { put_le32(h + 12, 600); })},
      {"CRC",
       [] {
         auto h = Fields([](uint8_t *) {});
         h[40] ^= 1;
         return h;
       }()},
      {"own LBA", Fields([](uint8_t *h) { put_le64(h + 24, 999); })},
      {"usable range", Fields([](uint8_t *h) { put_le64(h + 40, 967); })},
      {"usable range", Fields([](uint8_t *h) { put_le64(h + 48, 1000); })},
      {"entry size", Fields([](uint8_t *h) { put_le32(h + 84, 64); })},
      {"entry size", Fields([](uint8_t *h) { put_le32(h + 84, 132); })},
      {"entry count", Fields([](uint8_t *h) { put_le32(h + 80, 0); })},
      {"entry count", Fields([](uint8_t *h) { put_le32(h + 80, 8193); })},
      {"entries LBA", Fields([](uint8_t *h) { put_le64(h + 72, 1000); })},
  };
  for (const Case &c : cases) {
    auto h = plat::parse_gpt_header(c.header, rules);
    ASSERT_FALSE(h) << c.check;
    EXPECT_EQ(h.error().code, plat::kDiskCorrupt);
    EXPECT_EQ(h.error().what, std::string("GPT header: ") + c.check + " check failed");
  }
  // Without a header LBA to match, the own-LBA field is not checked.
  EXPECT_TRUE(plat::parse_gpt_header(Fields([](uint8_t *h) { put_le64(h + 24, 999); }),
                                     {plat::GptSignature::kExact, std::nullopt, 1000}));
}

} // namespace
