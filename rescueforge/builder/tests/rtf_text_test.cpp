// Tests of the licence text taken out of Rich Text Format.
#include "rescueforge/builder/rtf_text.h"

#include <gtest/gtest.h>

namespace {

using rescueforge::RtfToText;

TEST(RtfText, ReadableTextOfTheDocument) {
  struct Case {
    const char *rtf;
    const char *text;
  } cases[] = {
      // Paragraphs, tabs, escaped braces and backslashes; formatting words vanish.
      {R"({\rtf1\ansi\b Bold\b0  plain\par next\tab col \{x\} \\ end})",
       "Bold plain\nnext\tcol {x} \\ end"},
      // Font, colour and hidden groups are left out.
      {R"({\rtf1{\fonttbl{\f0 Arial;}}{\colortbl;\red1\green2\blue3;}{\*\generator W;}A})", "A"},
      // Code page 932 bytes and 1252 bytes.
      {R"({\rtf1\ansi\ansicpg932 \'8e\'67\'97\'70})", "使用"},
      {R"({\rtf1\ansi \'e9t\'e9})", "été"},
      // \u with its replacement characters skipped (one by default, \uc2 two), negative values.
      {R"({\rtf1 \u35377?\uc2\u35582\'81\'40 x\u-4064?})", "許諾 x\xEF\x80\xA0"},
      // Quotes and dashes.
      {R"({\rtf1 \ldblquote a\rdblquote \emdash b})", "\xE2\x80\x9C"
                                                      "a\xE2\x80\x9D\xE2\x80\x94"
                                                      "b"},
      // Binary data is skipped by its length; an unterminated document ends quietly.
      {R"({\rtf1 a\bin3 {}\c)", "ac"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(RtfToText(c.rtf), c.text) << c.rtf;
}

// A byte that does not decode becomes one replacement character; text around it stays.
TEST(RtfText, UndecodableBytesAreReplaced) {
  EXPECT_EQ(RtfToText(R"({\rtf1\ansicpg932 a\'81\par b})"), "a\xEF\xBF\xBD\nb");
}

// \uN is a signed 16-bit unit: a pair of surrogates makes one character beyond the first plane,
// while a lone half or a number out of range becomes U+FFFD, so the text stays valid UTF-8.
TEST(RtfText, UnicodeEscapesOutsideTheFirstPlaneAndOutOfRange) {
  struct Case {
    const char *rtf, *text;
  };
  const Case cases[] = {
      {R"({\rtf1 \u-10179?\u-8704?!})", "\xF0\x9F\x98\x80!"}, // U+1F600
      {R"({\rtf1 \u55357?x})", "\xEF\xBF\xBDx"},              // a high half alone
      {R"({\rtf1 \u56832?})", "\xEF\xBF\xBD"},                // a low half alone
      {R"({\rtf1 \u1247712501?a})", "\xEF\xBF\xBD"
                                    "a"}, // out of range
      {R"({\rtf1 \u55357?\u55357?\u56832?})", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(RtfToText(c.rtf), c.text) << c.rtf;
}

} // namespace
