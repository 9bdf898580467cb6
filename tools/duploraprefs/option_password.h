// The options tool's password (`MirrorOptionBackup`, HKLM): kept only as a salted, slow hash
// (PBKDF2 with HMAC-SHA-256 through OpenSSL) and checked by hashing the entry the same way, so
// the password itself is neither stored nor compared in clear.
//
// Stored form, a REG_SZ: "pbkdf2-sha256$<iterations>$<salt, hex>$<derived key, hex>".
#pragma once

#include <optional>
#include <string>
#include <string_view>

inline constexpr const char *kOptionPasswordValue = "MirrorOptionBackup";
// Iterations of a new hash; stored hashes carry their own count.
inline constexpr unsigned kOptionPasswordIterations = 200000;

// A new stored form for `password` with a fresh random salt; nullopt when no random salt could
// be drawn.
std::optional<std::string> HashOptionPassword(std::string_view password);

// Whether `entry` matches the stored form (compared in constant time). A stored text that is
// no hash of this form never matches.
bool VerifyOptionPassword(std::string_view entry, std::string_view stored);

// Whether a stored text is a hash of the form above.
bool IsOptionPasswordHash(std::string_view stored);

// The stored form under HKLM "Software\Pellucor\Duplora"; nullopt when there is no password
// (value missing or empty).
std::optional<std::string> ReadOptionPassword();
// Stores the hash of `password` (for the product's installer and tests; the tool itself offers
// no way to set it). 1 when stored.
int WriteOptionPassword(std::string_view password);

// The entry as the password box keeps it: its leading run of ASCII letters and digits, at most
// 8 characters.
std::string CleanPasswordEntry(std::string_view text);
