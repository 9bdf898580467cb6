// Tests of GUIDs: byte order against a published GUID, text forms, parsing, random version 4.
#include "platform/guid.h"

#include <set>

#include <gtest/gtest.h>

namespace {

// The EFI system partition type as UEFI publishes it, and the 16 bytes a GPT entry stores.
constexpr const char *kEspText = "{C12A7328-F81F-11D2-BA4B-00A0C93EC93B}";
// GPT stores the first three groups of the text as little-endian numbers and the last two in text
// order: C12A7328 becomes 28 73 2A C1 and F81F becomes 1F F8, while BA4B stays BA 4B.
constexpr std::array<uint8_t, 16> kEspBytes = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                                               0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};

} // namespace

TEST(GuidTest, PublishedGuidByteOrder) {
  auto g = plat::parse_guid(kEspText);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->bytes, kEspBytes);
  // Formatting starts from the raw bytes, not from the parsed value, so the same byte-order
  // mistake in parser and formatter can't cancel out.
  plat::Guid esp{kEspBytes};
  EXPECT_EQ(plat::format_guid(esp), kEspText);
  EXPECT_EQ(plat::format_guid(esp, false), "{c12a7328-f81f-11d2-ba4b-00a0c93ec93b}");
  EXPECT_EQ(plat::format_guid(esp, true, false), "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
  EXPECT_EQ(plat::format_guid(esp, false, false), "c12a7328-f81f-11d2-ba4b-00a0c93ec93b");
  EXPECT_FALSE(esp.is_null());
  EXPECT_TRUE(plat::Guid{}.is_null());
  EXPECT_EQ(plat::format_guid(plat::Guid{}), "{00000000-0000-0000-0000-000000000000}");
}

TEST(GuidTest, Parse) {
  struct Case {
    const char *text;
    bool good;
  } cases[] = {
      {"{C12A7328-F81F-11D2-BA4B-00A0C93EC93B}", true},
      {"{c12a7328-f81f-11d2-ba4b-00a0c93ec93b}", true},
      {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", true},
      {"c12A7328-F81f-11D2-bA4B-00a0C93EC93B", true},
      {"", false},
      {"{}", false},
      {"{C12A7328-F81F-11D2-BA4B-00A0C93EC93B", false}, // one brace
      {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B}", false},
      {"(C12A7328-F81F-11D2-BA4B-00A0C93EC93B)", false},
      {"{C12A7328-F81F-11D2-BA4B-00A0C93EC93}", false},   // a digit short
      {"{C12A7328-F81F-11D2-BA4B-00A0C93EC93BB}", false}, // a digit over
      {"C12A7328F81F11D2BA4B00A0C93EC93B", false},        // no hyphens
      {"C12A7328-F81F-11D2-BA4B00A0-C93EC93B", false},    // hyphen misplaced
      {"C12A732-8F81F-11D2-BA4B-00A0C93EC93B", false},
      {"G12A7328-F81F-11D2-BA4B-00A0C93EC93B", false}, // not hex
      {"C12A7328-F81F-11D2-BA4B-00A0C93EC93 ", false},
      {" C12A7328-F81F-11D2-BA4B-00A0C93EC93B", false},
      {"C12A7328-F81F-11D2-BA4B-00A0C93EC9-B", false},
      {"+12A7328-F81F-11D2-BA4B-00A0C93EC93B", false},
  };
  // All the good rows spell one GUID, so braces and letter case must not change the bytes.
  for (const auto &c : cases) {
    auto g = plat::parse_guid(c.text);
    EXPECT_EQ(g.has_value(), c.good) << '"' << c.text << '"';
    // EXPECT_EQ lets the loop go on after a mismatch, so `g` is tested before it is dereferenced.
    if (g && c.good) {
      EXPECT_EQ(g->bytes, kEspBytes) << c.text;
    }
  }
}

TEST(GuidTest, RandomGuidsAreVersion4AndDistinct) {
  std::set<std::array<uint8_t, 16>> seen;
  for (int i = 0; i < 2000; ++i) {
    auto g = plat::new_guid();
    ASSERT_TRUE(g.has_value());
    // The default form has its opening brace at index 0, which puts the first digit of the third
    // group at index 15 and that of the fourth at index 20.
    std::string text = plat::format_guid(*g);
    // Version digit and variant digit in the text form.
    EXPECT_EQ(text[15], '4') << text;
    // The variant's top two bits are binary 10, which leaves 8, 9, A or B as the digit; the search
    // relies on upper-case output.
    EXPECT_NE(std::string("89AB").find(text[20]), std::string::npos) << text;
    EXPECT_EQ(plat::parse_guid(text), g);
    EXPECT_EQ(plat::parse_guid(plat::format_guid(*g, false, false)), g);
    seen.insert(g->bytes);
  }
  // The set drops duplicates, so one repeated GUID would leave fewer than 2000 entries.
  EXPECT_EQ(seen.size(), 2000u);
}
