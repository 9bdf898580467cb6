// Tests of the UTF-8/UTF-16/CP932 conversions and the Windows name comparison.
#include "platform/text.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

using namespace plat::text;

std::string hex(std::string_view bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02X ", c);
    out += buf;
  }
  return out;
}

struct RoundTrip {
  const char *utf8;
  std::u16string utf16;
};

TEST(TextUtf, WellFormedTextRoundTrips) {
  const RoundTrip cases[] = {
      {"", u""},
      {"Duplora", u"Duplora"},
      {"\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", u"\u65E5\u672C\u8A9E"},
      {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"}, // U+1F600 as a surrogate pair
      {"\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"}, // U+10FFFF, the last code point
      {"\xEF\xBF\xBF", u"\xFFFF"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(hex(c.utf8));
    EXPECT_EQ(utf8_to_utf16(c.utf8), c.utf16);
    EXPECT_EQ(utf16_to_utf8(c.utf16), c.utf8);
    EXPECT_TRUE(is_valid_utf8(c.utf8));
  }
  // An embedded NUL is an ordinary character.
  EXPECT_EQ(utf8_to_utf16(std::string_view("a\0b", 3)), std::u16string(u"a\0b", 3));
}

TEST(TextUtf, MalformedUtf8BecomesReplacementPerMaximalSubpart) {
  struct Case {
    std::string in;
    std::u16string out;
  } cases[] = {
      {"\x80", u"\xFFFD"},                               // stray continuation
      {"a\xC3", u"a\xFFFD"},                             // cut short at the end
      {"\xE6\x97\x41", u"\xFFFD\x41"},                   // cut short, then ASCII
      {"\xF0\x9F\x98\x41", u"\xFFFD\x41"},               // three of four bytes
      {"\xC0\xAF", u"\xFFFD\xFFFD"},                     // overlong '/'
      {"\xE0\x80\x80", u"\xFFFD\xFFFD\xFFFD"},           // overlong, E0 needs A0..BF
      {"\xED\xA0\x80", u"\xFFFD\xFFFD\xFFFD"},           // encoded surrogate
      {"\xF4\x90\x80\x80", u"\xFFFD\xFFFD\xFFFD\xFFFD"}, // above U+10FFFF
      {"\xF5\x80", u"\xFFFD\xFFFD"},                     // lead byte never valid
      {"\xFF\x62\xFE", u"\xFFFD\x62\xFFFD"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(hex(c.in));
    EXPECT_EQ(utf8_to_utf16(c.in), c.out);
    EXPECT_FALSE(is_valid_utf8(c.in));
  }
}

TEST(TextUtf, UnpairedSurrogatesBecomeReplacement) {
  const struct {
    std::u16string in;
    std::string out;
  } cases[] = {
      {u"\xD800", "\xEF\xBF\xBD"},
      {u"a\xDC00\x62", "a\xEF\xBF\xBD\x62"},
      {u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"}, // pair in the wrong order
      {u"\xD83Dx", "\xEF\xBF\xBDx"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(hex(c.out));
    EXPECT_EQ(utf16_to_utf8(c.in), c.out);
  }
}

TEST(TextUtf, Utf16leBytes) {
  const auto bytes = utf16le_bytes(u"A\u65E5\xD83D\xDE00");
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x41, 0x00, 0xE5, 0x65, 0x3D, 0xD8, 0x00, 0xDE}));
  EXPECT_EQ(from_utf16le_bytes(bytes), u"A\u65E5\xD83D\xDE00");
  // A final odd byte is dropped rather than read past the end.
  const std::vector<uint8_t> odd{0x41, 0x00, 0x42};
  EXPECT_EQ(from_utf16le_bytes(odd), u"A");
  EXPECT_EQ(from_utf16le_bytes(std::span<const uint8_t>(odd.data(), 1)), u"");
  EXPECT_EQ(utf8_to_utf16le("\xC3\xA9"), (std::vector<uint8_t>{0xE9, 0x00}));
  const std::vector<uint8_t> lone{0x00, 0xD8, 0x41, 0x00};
  EXPECT_EQ(utf16le_to_utf8(lone), "\xEF\xBF\xBD\x41");
}

TEST(TextCp932, DecodesMicrosoftShiftJis) {
  const struct {
    std::string cp932;
    std::string utf8;
  } cases[] = {
      {"abc\\", "abc\\"},                               // 0x5C stays a backslash
      {"\x95\x5C", "\xE8\xA1\xA8"},                     // U+8868, trail byte 0x5C
      {"\x93\xFA\x96\x7B", "\xE6\x97\xA5\xE6\x9C\xAC"}, // "日本"
      {"\xB1", "\xEF\xBD\xB1"},                         // half-width katakana U+FF71
      {"\x81\x60", "\xEF\xBD\x9E"},                     // Microsoft's wave dash U+FF5E
      {"\x87\x40", "\xE2\x91\xA0"},                     // NEC special U+2460
      {"\x81\x7C", "\xEF\xBC\x8D"},                     // full-width minus U+FF0D
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(hex(c.cp932));
    auto utf8 = cp932_to_utf8(c.cp932);
    ASSERT_TRUE(utf8.ok()) << utf8.error().text();
    EXPECT_EQ(*utf8, c.utf8);
    bool lossy = true;
    auto back = utf8_to_cp932(c.utf8, &lossy);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.cp932);
    EXPECT_FALSE(lossy);
  }
}

TEST(TextCp932, UndefinedBytesAndUnmappableCharacters) {
  // 0x80 and 0xA0 are undefined single bytes; a lead byte at the very end is cut short.
  auto utf8 = cp932_to_utf8("a\x80\x62\xA0\x63\x95");
  ASSERT_TRUE(utf8.ok());
  EXPECT_EQ(*utf8, "a\xEF\xBF\xBD\x62\xEF\xBF\xBD\x63\xEF\xBF\xBD");

  bool lossy = false;
  auto cp = utf8_to_cp932("x\xE2\x82\xACy\xF0\x9F\x98\x80z", &lossy); // euro, emoji
  ASSERT_TRUE(cp.ok());
  EXPECT_EQ(*cp, "x?y?z");
  EXPECT_TRUE(lossy);
  // Malformed UTF-8 turns into '?' too, without derailing what follows.
  cp = utf8_to_cp932("\xC3\x41\xE6\x97\xA5\xFA", &lossy); // cut short, A, 日, stray byte
  ASSERT_TRUE(cp.ok());
  EXPECT_EQ(hex(*cp), hex("?A\x93\xFA?"));
}

TEST(TextUpper, WindowsSimpleUpperCaseTable) {
  const struct {
    char16_t lower, upper;
  } cases[] = {
      {u'a', u'A'},     {u'z', u'Z'},     {u'A', u'A'},     {u'@', u'@'},     {u'[', u'['},
      {u'{', u'{'},     {0xE0, 0xC0},     {0xFE, 0xDE},     {0xF7, 0xF7},     {0xFF, 0x178},
      {0xDF, 0xDF},     {0xB5, 0xB5},     {0x101, 0x100},   {0x12F, 0x12E},   {0x130, 0x130},
      {0x131, 0x131},   {0x133, 0x132},   {0x138, 0x138},   {0x13A, 0x139},   {0x148, 0x147},
      {0x149, 0x149},   {0x14B, 0x14A},   {0x177, 0x176},   {0x17A, 0x179},   {0x17E, 0x17D},
      {0x17F, 0x17F},   {0x3B1, 0x391},   {0x3C1, 0x3A1},   {0x3C2, 0x3A3},   {0x3C3, 0x3A3},
      {0x3C9, 0x3A9},   {0x3AC, 0x386},   {0x3AD, 0x388},   {0x3AF, 0x38A},   {0x3CC, 0x38C},
      {0x3CD, 0x38E},   {0x3CE, 0x38F},   {0x390, 0x390},   {0x430, 0x410},   {0x44F, 0x42F},
      {0x450, 0x400},   {0x45F, 0x40F},   {0x461, 0x460},   {0x491, 0x490},   {0x4C2, 0x4C1},
      {0x4CF, 0x4C0},   {0x4D1, 0x4D0},   {0x561, 0x531},   {0x1E01, 0x1E00}, {0x1EA1, 0x1EA0},
      {0x1E96, 0x1E96}, {0x2170, 0x2160}, {0x24D0, 0x24B6}, {0xFF41, 0xFF21}, {0xFF5A, 0xFF3A},
      {0xFF5B, 0xFF5B}, {0x3042, 0x3042}, {0xD800, 0xD800}, {0xDC00, 0xDC00},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << "U+" << int(c.lower));
    EXPECT_EQ(int(to_upper_windows(c.lower)), int(c.upper));
    // Upper-case letters are fixed points.
    EXPECT_EQ(int(to_upper_windows(c.upper)), int(c.upper));
  }
}

TEST(TextUpper, NamesCompareAsWindowsDoes) {
  const struct {
    const char *a, *b;
    bool equal;
  } cases[] = {
      {"Software", "SOFTWARE", true},
      {"Software", "SOFTWAR", false},
      {"Software", "Softwarf", false},
      {"", "", true},
      {"stra\xC3\x9F\x65", "STRASSE", false}, // ß has no one-unit upper case
      {"stra\xC3\x9F\x65", "STRA\xC3\x9F\x45", true},
      {"\xC4\xB1", "I", false},               // dotless i never equals ASCII I
      {"\xC3\xA4rger", "\xC3\x84RGER", true}, // äRGER / ÄRGER
      {"\xEF\xBD\x86\xEF\xBD\x8F", "\xEF\xBC\xA6\xEF\xBC\xAF", true}, // full-width fo / FO
      {"\xEF\xBD\x86", "F", false},                                   // full-width f is not ASCII F
      {"\xD0\xB4\xD0\xB8\xD1\x81\xD0\xBA", "\xD0\x94\xD0\x98\xD0\xA1\xD0\x9A", true}, // диск
      {"\xCE\xBF\xCF\x82", "\xCE\x9F\xCE\xA3", true},                                 // ος / ΟΣ
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x81", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(iequals_windows(c.a, c.b), c.equal);
    EXPECT_EQ(iequals_windows(c.b, c.a), c.equal);
    EXPECT_EQ(iequals_windows(utf8_to_utf16(c.a), utf8_to_utf16(c.b)), c.equal);
    EXPECT_EQ(to_upper_windows(std::string_view(c.a)) == to_upper_windows(std::string_view(c.b)),
              c.equal);
  }
  EXPECT_EQ(to_upper_windows(std::string_view("Pellucor\\Duplora")), "PELLUCOR\\DUPLORA");
  EXPECT_EQ(to_upper_windows(std::string_view("\xC3\xA9t\xC3\xA9")), "\xC3\x89T\xC3\x89");
}

} // namespace
