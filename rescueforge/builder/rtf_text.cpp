// Rich Text Format to plain text, for the licence window.
#include "rescueforge/builder/rtf_text.h"

#include <iconv.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

namespace rescueforge {
namespace {

// A code point that UTF-8 cannot carry (a surrogate, or beyond U+10FFFF) becomes U+FFFD.
void AppendUtf8(std::string &out, uint32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
    cp = 0xFFFD;
  // The number of bytes depends on the size of the code point: U+0041 stays one byte, U+00A0
  // becomes C2 A0, U+3042 becomes E3 81 82 and U+1F600 becomes F0 9F 98 80.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Bytes of the code page to UTF-8; a byte that does not decode becomes U+FFFD.
std::string DecodeCodePage(const std::string &bytes, int codePage) {
  std::string out;
  bool ascii = true;
  for (unsigned char c : bytes)
    ascii = ascii && c < 0x80;
  // Plain ASCII is returned unchanged, without opening a converter.
  if (ascii)
    return bytes;
  const std::string name = "CP" + std::to_string(codePage);
  iconv_t cd = iconv_open("UTF-8", name.c_str());
  // When iconv does not know the code page, ASCII is kept and every other byte becomes one U+FFFD,
  // so the readable part of the text survives.
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    for (unsigned char c : bytes)
      AppendUtf8(out, c < 0x80 ? c : 0xFFFD);
    return out;
  }
  std::vector<char> in(bytes.begin(), bytes.end());
  char *src = in.data();
  size_t left = in.size();
  // Four output bytes for each input byte, plus slack. The error branch below relies on this room,
  // because it takes any failure to be about the input byte and skips that byte.
  std::vector<char> buffer(in.size() * 4 + 16);
  while (left > 0) {
    char *dst = buffer.data();
    size_t room = buffer.size();
    if (iconv(cd, &src, &left, &dst, &room) == static_cast<size_t>(-1)) {
      // Whatever was converted before the failing byte is already in the buffer and must be kept.
      out.append(buffer.data(), static_cast<size_t>(dst - buffer.data()));
      // An undecodable or cut byte: one replacement character, then go on after it.
      AppendUtf8(out, 0xFFFD);
      ++src;
      --left;
      // Puts the converter back in its initial state, so the failed sequence does not affect the
      // bytes after it.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      continue;
    }
    out.append(buffer.data(), static_cast<size_t>(dst - buffer.data()));
  }
  iconv_close(cd);
  return out;
}

// Whether a control word opens a group whose content is not document text. The match is exact,
// including case.
bool IsHiddenDestination(std::string_view word) {
  static constexpr std::string_view kHidden[] = {
      "fonttbl",      "colortbl",  "stylesheet", "info",      "pict",
      "header",       "footer",    "headerl",    "headerr",   "headerf",
      "footerl",      "footerr",   "footerf",    "listtable", "listoverridetable",
      "rsidtbl",      "generator", "xmlnstbl",   "themedata", "colorschememapping",
      "latentstyles", "datastore", "mmathPr",    "pgdsctbl",  "revtbl",
      "filetbl",      "object",    "fldinst",    "objdata",   "nonshppict"};
  for (auto hidden : kHidden)
    if (word == hidden)
      return true;
  return false;
}

struct GroupState {
  bool hidden = false;
  int ucSkip = 1;
};

} // namespace

std::string RtfToText(std::string_view rtf) {
  std::string out;
  std::string bytes; // code-page bytes not decoded yet
  int codePage = 1252;
  std::vector<GroupState> stack{GroupState{}};
  int skipChars = 0; // replacement characters still to drop after \uN
  // A \uN high surrogate waiting for its low half (characters beyond the first plane are
  // written as two \uN words).
  uint32_t highSurrogate = 0;
  // Code-page bytes are collected and decoded together because one character may take several, as
  // \'82\'a0 does in code page 932. Decoding each byte alone would break such pairs.
  auto flush = [&] {
    if (!bytes.empty()) {
      out += DecodeCodePage(bytes, codePage);
      bytes.clear();
    }
  };
  auto emitCode = [&](uint32_t cp) {
    if (stack.back().hidden)
      return;
    // Pending bytes come earlier in the document, so they have to reach the output before this
    // character.
    flush();
    AppendUtf8(out, cp);
  };
  // A high surrogate not followed by its low half stands alone: U+FFFD.
  auto dropHigh = [&] {
    if (highSurrogate) {
      highSurrogate = 0;
      emitCode(0xFFFD);
    }
  };
  auto emitByte = [&](char c) {
    if (skipChars > 0) {
      --skipChars;
      return;
    }
    dropHigh();
    if (!stack.back().hidden)
      bytes += c;
  };
  size_t i = 0;
  const size_t n = rtf.size();
  while (i < n) {
    const char c = rtf[i];
    if (c == '{') {
      // The new group starts as a copy of its parent, so everything nested in a hidden group is
      // hidden too.
      stack.push_back(stack.back());
      skipChars = 0;
      ++i;
      continue;
    }
    if (c == '}') {
      // The bottom entry is never popped, so a surplus closing brace is ignored and stack.back()
      // stays valid.
      if (stack.size() > 1)
        stack.pop_back();
      skipChars = 0;
      ++i;
      continue;
    }
    // Raw line breaks only wrap the source. They give no text and do not count as replacement
    // characters.
    if (c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    if (c != '\\') {
      emitByte(c);
      ++i;
      continue;
    }
    // A control symbol or word.
    ++i;
    if (i >= n)
      break;
    const char s = rtf[i];
    if (s == '\\' || s == '{' || s == '}') {
      emitByte(s);
      ++i;
      continue;
    }
    if (s == '\'') {
      int value = -1;
      // i stands on the quote, and two hex digits must follow. With them, i moves past all three
      // characters; without them only the quote is passed, and what follows is read as ordinary
      // text.
      if (i + 2 < n + 0 && std::isxdigit(static_cast<unsigned char>(rtf[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(rtf[i + 2])))
        value = std::stoi(std::string(rtf.substr(i + 1, 2)), nullptr, 16);
      i += value >= 0 ? 3 : 1;
      if (value >= 0)
        emitByte(static_cast<char>(value));
      continue;
    }
    if (s == '*') {
      // Hides the rest of the group that holds the \* mark, whichever word follows it.
      stack.back().hidden = true;
      ++i;
      continue;
    }
    if (!std::isalpha(static_cast<unsigned char>(s))) {
      // \~ no-break space, \- optional hyphen, \_ no-break hyphen; others carry no text.
      if (skipChars > 0)
        --skipChars;
      else if (s == '~')
        emitCode(0xA0);
      else if (s == '_')
        emitCode('-');
      else if (s == '\r' || s == '\n')
        emitCode('\n');
      ++i;
      continue;
    }
    size_t start = i;
    while (i < n && std::isalpha(static_cast<unsigned char>(rtf[i])))
      ++i;
    const std::string_view word = rtf.substr(start, i - start);
    bool hasNumber = false;
    long number = 0;
    bool negative = false;
    // The minus belongs to the word only when a digit follows; in "\par-x" it stays text.
    if (i < n && rtf[i] == '-' && i + 1 < n &&
        std::isdigit(static_cast<unsigned char>(rtf[i + 1]))) {
      negative = true;
      ++i;
    }
    while (i < n && std::isdigit(static_cast<unsigned char>(rtf[i]))) {
      hasNumber = true;
      // Further digits are consumed but no longer added, so the value stays at or below 999999999
      // and fits a 32-bit long.
      if (number < 100000000)
        number = number * 10 + (rtf[i] - '0');
      ++i;
    }
    if (negative)
      number = -number;
    // One space after a control word is its delimiter, not text; a second space would be text.
    if (i < n && rtf[i] == ' ')
      ++i;
    // Handled before the replacement count and the other words, because the raw data may contain
    // braces and backslashes that must not be parsed. The length is cut to what is left of the
    // input.
    if (word == "bin" && hasNumber && number > 0) {
      // Binary data: skipped whole.
      i += std::min(static_cast<size_t>(number), n - i);
      continue;
    }
    // A whole control word counts as one replacement character and has no other effect here.
    if (skipChars > 0) {
      --skipChars;
      continue;
    }
    if (IsHiddenDestination(word)) {
      stack.back().hidden = true;
    } else if (word == "ansicpg" && hasNumber && number > 0) {
      // Bytes collected so far belong to the earlier code page and are decoded before it changes.
      flush();
      codePage = static_cast<int>(number);
    } else if (word == "uc" && hasNumber && number >= 0) {
      stack.back().ucSkip = static_cast<int>(number);
    } else if (word == "u" && hasNumber) {
      // A signed 16-bit value; anything outside that range is no character.
      const long value = number < 0 ? number + 65536 : number;
      const uint32_t unit = value >= 0 && value <= 0xFFFF ? static_cast<uint32_t>(value) : 0xFFFD;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        dropHigh();
        highSurrogate = unit;
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        const uint32_t high = highSurrogate;
        highSurrogate = 0;
        // Joins the halves: -10179 is D83D and -8704 is DE00, giving 0x10000 + (0x3D << 10) +
        // 0x200 = U+1F600. A low half with no high half waiting becomes U+FFFD.
        emitCode(high ? 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00) : 0xFFFD);
      } else {
        dropHigh();
        emitCode(unit);
      }
      skipChars = stack.back().ucSkip;
    } else if (word == "par" || word == "line" || word == "sect" || word == "row") {
      emitCode('\n');
    } else if (word == "tab" || word == "cell") {
      emitCode('\t');
    } else if (word == "lquote") {
      emitCode(0x2018);
    } else if (word == "rquote") {
      emitCode(0x2019);
    } else if (word == "ldblquote") {
      emitCode(0x201C);
    } else if (word == "rdblquote") {
      emitCode(0x201D);
    } else if (word == "bullet") {
      emitCode(0x2022);
    } else if (word == "endash") {
      emitCode(0x2013);
    } else if (word == "emdash") {
      emitCode(0x2014);
    }
  }
  // A high half still waiting at the end becomes U+FFFD, placed after any bytes collected before
  // it; flush then writes bytes that no later character pushed out.
  dropHigh();
  flush();
  return out;
}

} // namespace rescueforge
