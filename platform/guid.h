// GUIDs: random generation, "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" text, parsing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plat {

// A GUID in Windows' in-memory and on-disk byte order: Data1 (32-bit), Data2 and Data3
// (16-bit) little-endian, then the 8 bytes of Data4 as they are.
struct Guid {
  std::array<uint8_t, 16> bytes{};

  bool is_null() const;
  friend bool operator==(const Guid &, const Guid &) = default;
};

// A random (version 4) GUID from getrandom(); nullopt only when the kernel gives no
// randomness.
std::optional<Guid> new_guid();

// "{C12A7328-F81F-11D2-BA4B-00A0C93EC93B}"; upper or lower case hex; braces optional.
std::string format_guid(const Guid &guid, bool upper = true, bool braces = true);
// Accepts the text with or without braces, either case; nullopt when malformed.
std::optional<Guid> parse_guid(std::string_view text);

} // namespace plat
