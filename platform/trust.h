// Trust verification of downloaded program files: a detached signature checked against the
// publisher's public key.
//
// Windows verifies the signature embedded in a program file and the certificate chain of its
// signer. Here a program file carries no signature of its own: its publisher signs the file's
// SHA-256 digest with a private key and ships the signature as a separate file; the verifier
// holds the publisher's public key (PEM, "BEGIN PUBLIC KEY") from its settings. This is the
// form `openssl dgst -sha256 -sign key.pem -out file.sig file` produces: RSA (PKCS #1 v1.5,
// 2048 bits or more) or ECDSA (DER-encoded signature) over SHA-256.
//
// A file is trusted only when every step succeeds; there is no "unknown" answer. The answers
// keep WinVerifyTrust's numbers, so a log line reads as it would on Windows:
//   kTrustNoSignature       no signature file, or one that is empty or larger than any
//                           signature can be;
//   kTrustBadDigest         the signature does not match the file (the file or the signature
//                           was changed, or another key signed it);
//   kTrustSubjectNotTrusted no usable public key: none configured, not PEM, not a public key,
//                           a key type other than RSA or EC, or an RSA key below 2048 bits;
//   kFileNotFound and the other file errors when the file itself cannot be read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/error.h"

namespace plat::trust {

inline constexpr uint32_t kTrustNoSignature = 0x800B0100u;       // TRUST_E_NOSIGNATURE
inline constexpr uint32_t kTrustBadDigest = 0x80096010u;         // TRUST_E_BAD_DIGEST
inline constexpr uint32_t kTrustSubjectNotTrusted = 0x800B0004u; // TRUST_E_SUBJECT_NOT_TRUSTED

// The largest signature file accepted (an RSA-16384 signature takes 2048 bytes).
inline constexpr uintmax_t kMaxSignatureBytes = 16 * 1024;

// Verifies `signature_file` as the detached signature of `file` by the holder of
// `public_key_pem`. The file is read in pieces, so a large file is never held in memory.
Status verify_detached_signature(const std::filesystem::path &file,
                                 const std::filesystem::path &signature_file,
                                 std::string_view public_key_pem);

} // namespace plat::trust
