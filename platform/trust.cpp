// Trust verification of downloaded program files through OpenSSL's libcrypto.
#include "platform/trust.h"

#include <array>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace plat::trust {

namespace stdfs = std::filesystem;

namespace {

// These deleters let unique_ptr free the OpenSSL objects on every early return below.
struct PkeyFree {
  void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};
struct BioFree {
  void operator()(BIO *bio) const { BIO_free(bio); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

constexpr int kMinRsaBits = 2048;

// The publisher's key, when it is one this check accepts.
Result<Pkey> load_public_key(std::string_view pem) {
  if (pem.empty())
    return fail(kTrustSubjectNotTrusted, "no public key is configured");
  // BIO_new_mem_buf takes its length as an int and treats a negative one as a request to measure a
  // C string, so the size must fit before the cast.
  if (pem.size() > static_cast<size_t>(INT32_MAX))
    return fail(kTrustSubjectNotTrusted, "the public key is not PEM");
  // The BIO reads the caller's bytes in place without copying them, so pem must stay valid until
  // parsing ends.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio)
    return fail(kNotEnoughMemory, "public key");
  Pkey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key)
    return fail(kTrustSubjectNotTrusted, "the public key is not a PEM public key");
  // RSA-PSS keys have an id of their own, so they are refused below together with Ed25519 and
  // other types.
  const int id = EVP_PKEY_get_base_id(key.get());
  if (id == EVP_PKEY_RSA) {
    if (EVP_PKEY_get_bits(key.get()) < kMinRsaBits)
      return fail(kTrustSubjectNotTrusted, "the RSA public key is shorter than 2048 bits");
  } else if (id != EVP_PKEY_EC) {
    return fail(kTrustSubjectNotTrusted, "the public key is neither RSA nor EC");
  }
  return key;
}

Result<std::vector<unsigned char>> read_signature(const stdfs::path &path) {
  std::error_code ec;
  const auto size = stdfs::file_size(path, ec);
  // The error of file_size is tested first, because is_regular_file overwrites ec.
  if (ec || !stdfs::is_regular_file(path, ec))
    return fail(kTrustNoSignature, path.string() + ": no signature file");
  // The limit is applied before the buffer is allocated, so an oversized file costs no memory.
  if (size == 0 || size > kMaxSignatureBytes)
    return fail(kTrustNoSignature, path.string() + ": no usable signature");
  std::vector<unsigned char> sig(static_cast<size_t>(size));
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char *>(sig.data()), static_cast<std::streamsize>(sig.size()));
  // A file that shrank after its size was taken gives a short count and is refused.
  if (!in || in.gcount() != static_cast<std::streamsize>(sig.size()))
    return fail(kTrustNoSignature, path.string() + ": the signature cannot be read");
  return sig;
}

} // namespace

// The key is checked first, then the file, then the signature, so with several faults at once the
// caller sees the error of the earliest step.
Status verify_detached_signature(const stdfs::path &file, const stdfs::path &signature_file,
                                 std::string_view public_key_pem) {
  auto key = load_public_key(public_key_pem);
  if (!key)
    return key.error();
  std::error_code ec;
  if (!stdfs::is_regular_file(file, ec))
    return fail(ec ? error_from_errno(ec.value()) : kFileNotFound, file.string());
  auto sig = read_signature(signature_file);
  if (!sig)
    return sig.error();

  std::ifstream in(file, std::ios::binary);
  if (!in)
    return fail_errno(file.string());
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key->get()) != 1)
    return fail(kNotEnoughMemory, "signature check");
  std::array<char, 64 * 1024> buffer{};
  // The last read usually falls short and sets the stream's fail state, yet its bytes still count.
  // A file of 70000 bytes is hashed as 65536 and then 4464 bytes.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = in.gcount();
    if (got > 0 && EVP_DigestVerifyUpdate(ctx.get(), buffer.data(), static_cast<size_t>(got)) != 1)
      return fail(kGenFailure, "signature check");
  }
  // Reaching the end sets only the eof and fail bits; the bad bit means a real read error, which
  // must not be reported as a wrong signature.
  if (in.bad())
    return fail(kReadFault, file.string());
  // OpenSSL returns 0 for a mismatch and may return a negative value for a malformed signature, so
  // anything but 1 is a refusal.
  if (EVP_DigestVerifyFinal(ctx.get(), sig->data(), sig->size()) != 1)
    return fail(kTrustBadDigest, file.string() + ": the signature does not match the file");
  return {};
}

} // namespace plat::trust
