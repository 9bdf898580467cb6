// The options tool's password as a salted PBKDF2 hash.
#include "tools/duploraprefs/option_password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <vector>

#include "platform/registry.h"
#include "tools/duploraprefs/option_values.h"

namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";
constexpr size_t kSaltBytes = 16;
// Parse accepts only keys of exactly this length, so changing it makes every hash already stored
// unreadable.
constexpr size_t kKeyBytes = 32;
// Bounds of a stored count: a stored text cannot make the check run for minutes.
constexpr unsigned long kMinIterations = 1000;
// This also keeps the count within the int that Derive casts it to.
constexpr unsigned long kMaxIterations = 10000000;

std::string Hex(const std::vector<unsigned char> &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// All or nothing: empty text, an odd length or one bad digit rejects the whole text. Only
// lower-case digits pass, which is what Hex writes, so "0a" gives the byte 10 and "0A" is refused.
std::optional<std::vector<unsigned char>> FromHex(std::string_view text) {
  if (text.empty() || text.size() % 2 != 0)
    return std::nullopt;
  std::vector<unsigned char> out;
  for (size_t i = 0; i < text.size(); i += 2) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9')
        return c - '0';
      if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
      return -1;
    };
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0)
      return std::nullopt;
    out.push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  return out;
}

struct ParsedHash {
  unsigned long iterations = 0;
  std::vector<unsigned char> salt, key;
};

// Splits at every '$' and keeps empty parts, so a missing field or a trailing '$' changes the
// parts and the text is rejected rather than read partially.
std::optional<ParsedHash> Parse(std::string_view stored) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t end = stored.find('$', start);
    parts.push_back(stored.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos)
      break;
    start = end + 1;
  }
  // At most nine digits keeps the sum below from overflowing even a 32-bit unsigned long:
  // 999999999 is under 4294967295.
  if (parts.size() != 4 || parts[0] != kScheme || parts[1].empty() || parts[1].size() > 9)
    return std::nullopt;
  ParsedHash out;
  for (char c : parts[1]) {
    if (c < '0' || c > '9')
      return std::nullopt;
    out.iterations = out.iterations * 10 + static_cast<unsigned long>(c - '0');
  }
  if (out.iterations < kMinIterations || out.iterations > kMaxIterations)
    return std::nullopt;
  auto salt = FromHex(parts[2]);
  auto key = FromHex(parts[3]);
  // Salts from 8 bytes up are accepted although new hashes use kSaltBytes, while the key must have
  // the exact length that Derive produces.
  if (!salt || !key || salt->size() < 8 || key->size() != kKeyBytes)
    return std::nullopt;
  out.salt = std::move(*salt);
  out.key = std::move(*key);
  return out;
}

// Returns an empty vector when OpenSSL reports failure; both callers rely on that to tell failure
// from a key.
std::vector<unsigned char> Derive(std::string_view password, const std::vector<unsigned char> &salt,
                                  unsigned long iterations) {
  std::vector<unsigned char> key(kKeyBytes);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(key.size()), key.data()) != 1)
    return {};
  return key;
}

} // namespace

std::optional<std::string> HashOptionPassword(std::string_view password) {
  std::vector<unsigned char> salt(kSaltBytes);
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1)
    return std::nullopt;
  const auto key = Derive(password, salt, kOptionPasswordIterations);
  if (key.empty())
    return std::nullopt;
  return std::string(kScheme) + "$" + std::to_string(kOptionPasswordIterations) + "$" + Hex(salt) +
         "$" + Hex(key);
}

bool IsOptionPasswordHash(std::string_view stored) { return Parse(stored).has_value(); }

bool VerifyOptionPassword(std::string_view entry, std::string_view stored) {
  const auto parsed = Parse(stored);
  if (!parsed)
    return false;
  // The salt and count come from the stored text, not from the constants, so raising
  // kOptionPasswordIterations leaves existing passwords usable.
  const auto key = Derive(entry, parsed->salt, parsed->iterations);
  // The size test must come first: a failed derivation yields an empty key, and comparing zero
  // bytes would count as a match.
  return key.size() == parsed->key.size() &&
         CRYPTO_memcmp(key.data(), parsed->key.data(), key.size()) == 0;
}

std::optional<std::string> ReadOptionPassword() {
  auto key = plat::registry::Key::open(plat::registry::Root::LocalMachine, kOptionsKey);
  if (!key)
    return std::nullopt;
  // The text is returned without checking its form. A malformed one therefore still counts as a
  // password being set, and VerifyOptionPassword then refuses every entry.
  auto value = key->get_string(kOptionPasswordValue);
  if (!value || value->empty())
    return std::nullopt;
  return *value;
}

int WriteOptionPassword(std::string_view password) {
  const auto hash = HashOptionPassword(password);
  // When hashing fails nothing is written, so the previous value stays in place.
  return hash ? WriteOptionString(kOptionPasswordValue, *hash) : 0;
}

std::string CleanPasswordEntry(std::string_view text) {
  std::string out;
  for (char c : text) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // Stops at the first other character instead of skipping it: "ab-12" becomes "ab", not "ab12".
    if (!alnum || out.size() == 8)
      break;
    out.push_back(c);
  }
  return out;
}
