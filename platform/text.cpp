// UTF-8, UTF-16LE and CP932 conversions and Windows name upper-casing.
#include "platform/text.h"

#include <cerrno>
#include <iconv.h>

namespace plat::text {

namespace {

// Expects a scalar value: nothing here tests for surrogates, so utf16_to_utf8 replaces unpaired
// ones before calling. The lead byte marks the length and each later byte carries six bits, so
// U+20AC becomes E2 82 AC.
void append_utf8(std::string &out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void append_utf16(std::u16string &out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    // The 20 bits left after the subtraction are split ten and ten. U+1F600 leaves 0xF600, which
    // gives 0xD800 + 0x3D and 0xDC00 + 0x200, the pair D83D DE00.
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

// Decodes one code point at pos and advances pos. A malformed sequence yields U+FFFD and
// advances past its maximal ill-formed subpart: the lead byte plus the continuation bytes
// that could still have begun a valid sequence.
char32_t decode_utf8(std::string_view s, size_t &pos, bool &bad) {
  // The caller must make sure that pos is inside s. bad is set on damage but never cleared, so one
  // flag can gather the result of many calls.
  const auto b0 = static_cast<uint8_t>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int extra;
  char32_t cp;
  uint8_t lo = 0x80, hi = 0xBF; // allowed range of the second byte
  // C0 and C1 are left out because they could only begin overlong forms. Together with stray
  // continuation bytes and F5 to FF they reach the last branch, which consumes a single byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    extra = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    extra = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0)
      lo = 0xA0; // overlong
    if (b0 == 0xED)
      hi = 0x9F; // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    extra = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0)
      lo = 0x90; // overlong
    if (b0 == 0xF4)
      hi = 0x8F; // above U+10FFFF
  } else {
    ++pos;
    bad = true;
    return kReplacementChar;
  }
  size_t p = pos + 1;
  for (int i = 0; i < extra; ++i, ++p) {
    if (p >= s.size()) {
      pos = p;
      bad = true;
      return kReplacementChar;
    }
    const auto b = static_cast<uint8_t>(s[p]);
    const uint8_t min = i == 0 ? lo : 0x80;
    const uint8_t max = i == 0 ? hi : 0xBF;
    if (b < min || b > max) {
      // The offending byte is not consumed, since it may begin a valid character. E2 82 41 gives
      // one U+FFFD for the first two bytes, and the next call returns 'A'.
      pos = p;
      bad = true;
      return kReplacementChar;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  pos = p;
  return cp;
}

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<uint8_t>(c) >= 0x80)
      return false;
  return true;
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// A run of letter pairs laid out upper, lower, upper, lower... from first: true for the
// lower-case letters of the run (odd offsets).
bool is_pair_lower(char16_t u, char16_t first, char16_t last) {
  // Oddness is counted from first, not from zero, so runs whose capitals have odd values work too:
  // 0x13A in the run from 0x139 is at offset 1 and counts as lower-case.
  return u >= first && u <= last && ((u - first) & 1) != 0;
}

// Closes an iconv descriptor when the conversion ends.
class Iconv {
public:
  Iconv(const char *to, const char *from) : cd_(iconv_open(to, from)) {}
  ~Iconv() {
    if (ok())
      iconv_close(cd_);
  }
  // A copy would close the same descriptor twice.
  Iconv(const Iconv &) = delete;
  Iconv &operator=(const Iconv &) = delete;
  // iconv_open reports failure as (iconv_t)-1, not null, so callers check this before using get().
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

private:
  iconv_t cd_;
};

// Runs iconv over in. On a sequence it cannot convert it appends `replacement`, skips
// `skip(in, pos)` input bytes and goes on; returns whether a replacement happened.
template <class Skip>
bool convert(iconv_t cd, std::string_view in, std::string &out, std::string_view replacement,
             Skip skip) {
  bool replaced = false;
  size_t pos = 0;
  char buf[1024];
  while (pos < in.size()) {
    char *src = const_cast<char *>(in.data() + pos);
    size_t src_left = in.size() - pos;
    char *dst = buf;
    size_t dst_left = sizeof buf;
    const size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
    // errno is saved at once because the append below may allocate and change it.
    const int err = errno;
    out.append(buf, static_cast<size_t>(dst - buf));
    // Whatever iconv consumed before stopping counts as done, and its output has already been
    // appended, so an error affects only the sequence at pos.
    pos = in.size() - src_left;
    if (rc != static_cast<size_t>(-1))
      continue;
    // Only the 1024-byte buffer was full; the next round goes on from pos with an empty one.
    if (err == E2BIG)
      continue;
    // EILSEQ (not convertible) or EINVAL (cut short at the end): replace and go on.
    out.append(replacement);
    replaced = true;
    // After EINVAL the whole unfinished tail is dropped under one replacement, which ends the
    // loop. Otherwise skip must return at least 1, or the loop would not advance.
    pos += err == EINVAL ? src_left : skip(in, pos);
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  // Flush any shift state (none for these encodings, but the call is cheap and correct).
  char *dst = buf;
  size_t dst_left = sizeof buf;
  iconv(cd, nullptr, nullptr, &dst, &dst_left);
  out.append(buf, static_cast<size_t>(dst - buf));
  return replaced;
}

} // namespace

std::u16string utf8_to_utf16(std::string_view utf8) {
  std::u16string out;
  // Enough for any input: no sequence yields more units than it has bytes, four bytes giving two
  // units at most.
  out.reserve(utf8.size());
  size_t pos = 0;
  bool bad = false;
  while (pos < utf8.size())
    append_utf16(out, decode_utf8(utf8, pos, bad));
  return out;
}

std::string utf16_to_utf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size() * 3 / 2);
  for (size_t i = 0; i < utf16.size(); ++i) {
    const char16_t u = utf16[i];
    // The bounds test comes before the look at the next unit, so a high surrogate at the very end
    // falls to the replacement branch.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (utf16[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, kReplacementChar);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view utf8) {
  // The flag decides, not the decoded value, because a correctly encoded U+FFFD in the text is
  // valid.
  size_t pos = 0;
  bool bad = false;
  while (pos < utf8.size() && !bad)
    decode_utf8(utf8, pos, bad);
  return !bad;
}

std::vector<uint8_t> utf16le_bytes(std::u16string_view utf16) {
  std::vector<uint8_t> out;
  out.reserve(utf16.size() * 2);
  for (char16_t u : utf16) {
    out.push_back(static_cast<uint8_t>(u & 0xFF));
    out.push_back(static_cast<uint8_t>(u >> 8));
  }
  return out;
}

std::u16string from_utf16le_bytes(std::span<const uint8_t> bytes) {
  std::u16string out;
  out.reserve(bytes.size() / 2);
  // Testing i + 1 drops a final odd byte and also avoids the unsigned wrap that size() - 1 would
  // have on empty input.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    out.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
  return out;
}

std::vector<uint8_t> utf8_to_utf16le(std::string_view utf8) {
  return utf16le_bytes(utf8_to_utf16(utf8));
}

std::string utf16le_to_utf8(std::span<const uint8_t> bytes) {
  return utf16_to_utf8(from_utf16le_bytes(bytes));
}

Result<std::string> cp932_to_utf8(std::string_view cp932) {
  Iconv cd("UTF-8", "CP932");
  if (!cd.ok())
    return fail(kNotSupported, "iconv CP932");
  std::string out;
  out.reserve(cp932.size() * 3 / 2);
  // The replacement is U+FFFD in UTF-8. Only one byte is skipped, so the byte after a refused lead
  // byte is tried again on its own.
  convert(cd.get(), cp932, out, "\xEF\xBF\xBD", [](std::string_view, size_t) { return 1; });
  return out;
}

Result<std::string> utf8_to_cp932(std::string_view utf8, bool *used_default) {
  Iconv cd("CP932", "UTF-8");
  if (!cd.ok())
    return fail(kNotSupported, "iconv CP932");
  // Malformed UTF-8 is first made well-formed so that each refusal by iconv is one whole
  // character that CP932 lacks, and skipping it keeps the rest aligned.
  std::string clean;
  // May come to view clean, which therefore has to live until the conversion is over.
  std::string_view in = utf8;
  if (!is_valid_utf8(utf8)) {
    clean = utf16_to_utf8(utf8_to_utf16(utf8));
    in = clean;
  }
  std::string out;
  out.reserve(in.size());
  // Skips the whole refused character, so a four-byte one gives a single '?' rather than four.
  const bool replaced = convert(cd.get(), in, out, "?", [](std::string_view s, size_t pos) {
    size_t p = pos;
    bool bad = false;
    decode_utf8(s, p, bad);
    return p - pos;
  });
  // Written on success in both cases, true or false; left untouched when iconv has no CP932.
  if (used_default)
    *used_default = replaced;
  return out;
}

char16_t to_upper_windows(char16_t u) {
  if (u < 0x80)
    return u >= u'a' && u <= u'z' ? static_cast<char16_t>(u - 32) : u;
  if (u < 0x100) {
    // U+00F7 is the division sign, not a letter; subtracting 32 would turn it into the
    // multiplication sign U+00D7.
    if (u >= 0xE0 && u <= 0xFE && u != 0xF7)
      return static_cast<char16_t>(u - 32);
    return u == 0xFF ? char16_t(0x178) : u;
  }
  if (u < 0x180) { // Latin Extended-A
    // The runs break where the upper, lower alternation does: at U+0130 and U+0131, U+0138, U+0149
    // and U+0178. Merging them would map wrong letters.
    if (is_pair_lower(u, 0x100, 0x12F) || is_pair_lower(u, 0x132, 0x137) ||
        is_pair_lower(u, 0x139, 0x148) || is_pair_lower(u, 0x14A, 0x177) ||
        is_pair_lower(u, 0x179, 0x17E))
      return static_cast<char16_t>(u - 1);
    return u;
  }
  if (u >= 0x370 && u < 0x400) { // Greek
    if (u == 0x3AC)
      return 0x386;
    if (u >= 0x3AD && u <= 0x3AF)
      return static_cast<char16_t>(u - 37);
    // Final sigma needs its own case, as subtracting 32 would give U+03A2, which is no letter.
    // Both small sigmas thus share U+03A3.
    if (u == 0x3C2)
      return 0x3A3;
    if ((u >= 0x3B1 && u <= 0x3C1) || (u >= 0x3C3 && u <= 0x3CB))
      return static_cast<char16_t>(u - 32);
    if (u == 0x3CC)
      return 0x38C;
    if (u == 0x3CD || u == 0x3CE)
      return static_cast<char16_t>(u - 63);
    if (is_pair_lower(u, 0x3D8, 0x3EF))
      return static_cast<char16_t>(u - 1);
    return u;
  }
  if (u >= 0x400 && u < 0x530) { // Cyrillic and its supplement
    if (u >= 0x430 && u <= 0x44F)
      return static_cast<char16_t>(u - 32);
    if (u >= 0x450 && u <= 0x45F)
      return static_cast<char16_t>(u - 80);
    // U+04C0 is a capital whose small form is U+04CF, at the far end of the block, so the pairs
    // between them start at the odd 0x4C1 and U+04CF is handled below.
    if (is_pair_lower(u, 0x460, 0x481) || is_pair_lower(u, 0x48A, 0x4BF) ||
        is_pair_lower(u, 0x4C1, 0x4CE) || is_pair_lower(u, 0x4D0, 0x52F))
      return static_cast<char16_t>(u - 1);
    if (u == 0x4CF)
      return 0x4C0;
    return u;
  }
  if (u >= 0x561 && u <= 0x586) // Armenian
    return static_cast<char16_t>(u - 48);
  if (u >= 0x1E00 && u <= 0x1EFF) { // Latin Extended Additional
    // U+1E96 to U+1E9F lie between the runs and stay unchanged.
    if (is_pair_lower(u, 0x1E00, 0x1E95) || is_pair_lower(u, 0x1EA0, 0x1EFF))
      return static_cast<char16_t>(u - 1);
    return u;
  }
  if (u >= 0x2170 && u <= 0x217F) // small Roman numerals
    return static_cast<char16_t>(u - 16);
  if (u >= 0x24D0 && u <= 0x24E9) // circled small letters
    return static_cast<char16_t>(u - 26);
  if (u >= 0xFF41 && u <= 0xFF5A) // full-width Latin
    return static_cast<char16_t>(u - 32);
  return u;
}

std::u16string to_upper_windows(std::u16string_view name) {
  std::u16string out(name);
  for (char16_t &u : out)
    u = to_upper_windows(u);
  return out;
}

std::string to_upper_windows(std::string_view utf8_name) {
  // ASCII names give the same result as the UTF-16 route below, without the two conversions.
  if (is_ascii(utf8_name)) {
    std::string out(utf8_name);
    for (char &c : out)
      c = ascii_upper(c);
    return out;
  }
  return utf16_to_utf8(to_upper_windows(utf8_to_utf16(utf8_name)));
}

bool iequals_windows(std::u16string_view a, std::u16string_view b) {
  // Each unit maps to exactly one unit, so names of different length can never be equal.
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && to_upper_windows(a[i]) != to_upper_windows(b[i]))
      return false;
  return true;
}

bool iequals_windows(std::string_view a, std::string_view b) {
  // Both names must be ASCII for the byte comparison; a mixed pair takes the UTF-16 route.
  if (is_ascii(a) && is_ascii(b)) {
    if (a.size() != b.size())
      return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (ascii_upper(a[i]) != ascii_upper(b[i]))
        return false;
    return true;
  }
  return iequals_windows(utf8_to_utf16(a), utf8_to_utf16(b));
}

} // namespace plat::text
