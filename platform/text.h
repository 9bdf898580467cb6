// Text conversions (UTF-8, UTF-16LE, CP932) and the Windows rule for comparing names.
//
// Inside the suite text is UTF-8 in std::string. UTF-16 exists only where a format stores it
// (std::u16string, or raw little-endian bytes); CP932 only where a file must be Shift-JIS.
//
// Damaged input never fails and never crashes: every malformed UTF-8 sequence (stray
// continuation byte, truncated sequence, overlong form, encoded surrogate, value above
// U+10FFFF) becomes U+FFFD, one per maximal ill-formed subpart as Unicode recommends, and so
// does every unpaired UTF-16 surrogate and every byte sequence that is not CP932.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace plat::text {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// UTF-8 to UTF-16 (surrogate pairs above U+FFFF); malformed input becomes U+FFFD.
std::u16string utf8_to_utf16(std::string_view utf8);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::u16string_view utf16);
// True when the text is well-formed UTF-8 (conversion would replace nothing).
bool is_valid_utf8(std::string_view utf8);

// The units as the little-endian bytes that files, hives and records store (2 per unit).
std::vector<uint8_t> utf16le_bytes(std::u16string_view utf16);
// Little-endian bytes back to units. A final odd byte cannot form a unit and is ignored.
std::u16string from_utf16le_bytes(std::span<const uint8_t> bytes);
// Shortcuts: UTF-8 straight to and from UTF-16LE bytes.
std::vector<uint8_t> utf8_to_utf16le(std::string_view utf8);
std::string utf16le_to_utf8(std::span<const uint8_t> bytes);

// CP932 (Windows' Japanese ANSI code page, Shift-JIS with the Microsoft extensions) to UTF-8.
// A byte or byte pair that CP932 does not define becomes U+FFFD. Fails with kNotSupported
// only when the system's iconv lacks CP932.
Result<std::string> cp932_to_utf8(std::string_view cp932);
// UTF-8 to CP932. A character CP932 cannot hold becomes '?', as Windows writes its default
// character; *used_default (when given) tells whether that happened.
Result<std::string> utf8_to_cp932(std::string_view utf8, bool *used_default = nullptr);

// Windows compares names in volumes, registries and ini files by upper-casing each UTF-16
// unit on its own (a simple one-to-one mapping, no case folding, no locale). Mapped here:
// ASCII; Latin-1 (U+00E0..U+00FE without U+00F7, and U+00FF to U+0178); Latin Extended-A
// and Latin Extended Additional letter pairs; Greek (with final sigma to U+03A3 and the
// accented vowels); Cyrillic (U+0430..U+045F and the letter pairs from U+0460 to U+052F);
// Armenian; Roman numerals; circled letters; full-width Latin (U+FF41..U+FF5A).
// Left as they are, as Windows leaves them: letters without a one-unit upper case
// (U+00DF sharp s, U+0149, U+0390, U+03B0), and the lower-case letters whose upper case
// would be plain ASCII (U+0131 dotless i, U+017F long s), so no non-ASCII name ever equals
// an ASCII one. U+00B5 micro sign stays too. Surrogates are never changed.
char16_t to_upper_windows(char16_t unit);
std::u16string to_upper_windows(std::u16string_view name);
// The UTF-8 name upper-cased by the same rule (malformed input replaced as above).
std::string to_upper_windows(std::string_view utf8_name);

// Equal under the Windows rule above. The UTF-8 form has a fast path for pure ASCII.
bool iequals_windows(std::u16string_view a, std::u16string_view b);
bool iequals_windows(std::string_view a, std::string_view b);

} // namespace plat::text
