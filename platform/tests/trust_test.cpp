// Tests of the trust check: signatures made by the openssl tool verify, and every way a file,
// a signature or a key can be wrong is refused with its own answer.
#include "platform/trust.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/disk_image.h"

namespace fs = std::filesystem;
using namespace plat::trust;

namespace {

// A file that can't be opened gives an empty string, not an error.
std::string read_all(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_all(const fs::path &p, const std::string &data) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

// Key pairs and signatures made with the openssl tool, an implementation independent of ours.
class TrustTest : public ::testing::Test {
protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, and gtest then doesn't run the test body, so the tests can
    // rely on openssl being there.
    if (!fixture::have_tool("openssl"))
      GTEST_SKIP() << "openssl tool missing";
    // The folder is named after the running test, so keys and signatures of one test never meet
    // those of another.
    dir_ = fixture::fresh_dir(std::string("trust_") +
                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    file_ = dir_ / "Update.exe";
    std::string content(300 * 1024, '\0');
    // The first term repeats every 256 bytes; the second changes every 512, so neighbouring blocks
    // differ. Byte 0 is 0, for example, while byte 512 is 1.
    for (size_t i = 0; i < content.size(); ++i)
      content[i] = static_cast<char>((i * 131) ^ (i >> 9));
    write_all(file_, content);
  }

  // Makes a key with `genpkey` options; answers its public PEM and leaves the private key at
  // <dir>/<name>.pem.
  std::string make_key(const std::string &name, const std::vector<std::string> &options) {
    std::vector<std::string> argv = {"openssl", "genpkey"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-out", (dir_ / (name + ".pem")).string()});
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so can't be
    // used in a function that returns a string.
    EXPECT_EQ(fixture::run_tool(argv).status, 0);
    auto pub = dir_ / (name + ".pub");
    EXPECT_EQ(fixture::run_tool({"openssl", "pkey", "-in", (dir_ / (name + ".pem")).string(),
                                 "-pubout", "-out", pub.string()})
                  .status,
              0);
    return read_all(pub);
  }

  // Signs with the private key that make_key left under the same name, so that call must come
  // first. The signature is the raw output of openssl, with no text encoding around it.
  void sign(const std::string &name, const fs::path &file, const fs::path &sig) {
    ASSERT_EQ(
        fixture::run_tool({"openssl", "dgst", "-sha256", "-sign", (dir_ / (name + ".pem")).string(),
                           "-out", sig.string(), file.string()})
            .status,
        0);
  }

  // The default of 2048 bits is the smallest RSA size that the check accepts; the 1024-bit key
  // below is refused.
  std::string rsa_key(const std::string &name, int bits = 2048) {
    return make_key(name,
                    {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:" + std::to_string(bits)});
  }

  fs::path dir_;
  fs::path file_;
};

TEST_F(TrustTest, SignatureOfTheKeyHolderVerifies) {
  struct Case {
    std::string name;
    std::vector<std::string> options;
  } cases[] = {
      {"rsa", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"}},
      {"ec", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}},
  };
  for (const auto &c : cases) {
    std::string pub = make_key(c.name, c.options);
    fs::path sig = dir_ / (c.name + ".sig");
    sign(c.name, file_, sig);
    auto r = verify_detached_signature(file_, sig, pub);
    EXPECT_TRUE(r.ok()) << c.name << ": " << (r.ok() ? "" : r.error().text());
  }
}

TEST_F(TrustTest, EveryFlawIsRefusedWithItsAnswer) {
  const std::string pub = rsa_key("good");
  const std::string other = rsa_key("other");
  const fs::path sig = dir_ / "Update.exe.sig";
  sign("good", file_, sig);
  const std::string good_sig = read_all(sig);

  // A changed copy of the file, a signature by another key, a cut signature.
  const fs::path changed = dir_ / "changed.exe";
  std::string bytes = read_all(file_);
  // Flips one bit in the middle and leaves the length as it was, so only the digest can tell the
  // copy from the file.
  bytes[bytes.size() / 2] ^= 0x01;
  write_all(changed, bytes);
  const fs::path other_sig = dir_ / "other.sig";
  sign("other", file_, other_sig);
  const fs::path cut_sig = dir_ / "cut.sig";
  // A 2048-bit RSA signature has 256 bytes, so 255 are left. That counts as a signature that
  // doesn't match, not as a missing one.
  write_all(cut_sig, good_sig.substr(0, good_sig.size() - 1));
  const fs::path empty_sig = dir_ / "empty.sig";
  write_all(empty_sig, "");
  const fs::path huge_sig = dir_ / "huge.sig";
  // One byte over the limit, the smallest size that must be turned away.
  write_all(huge_sig, std::string(kMaxSignatureBytes + 1, 'x'));
  const std::string short_rsa = rsa_key("short", 1024);
  const fs::path short_sig = dir_ / "short.sig";
  // This signature is correct for its key, so the refusal below can only come from the key's
  // length.
  sign("short", file_, short_sig);

  // The expected codes form a scheme. A signature that is there but doesn't match gives
  // kTrustBadDigest; one that is absent, empty, too large or a folder gives kTrustNoSignature; a
  // key that can't be used gives kTrustSubjectNotTrusted. A missing file to check keeps the plain
  // kFileNotFound.
  struct Case {
    const char *what;
    fs::path file;
    fs::path sig;
    std::string key;
    uint32_t code;
  } cases[] = {
      {"changed file", changed, sig, pub, kTrustBadDigest},
      {"other signer", file_, other_sig, pub, kTrustBadDigest},
      {"signature cut", file_, cut_sig, pub, kTrustBadDigest},
      {"no signature file", file_, dir_ / "missing.sig", pub, kTrustNoSignature},
      {"empty signature", file_, empty_sig, pub, kTrustNoSignature},
      {"oversized signature", file_, huge_sig, pub, kTrustNoSignature},
      {"signature is a folder", file_, dir_, pub, kTrustNoSignature},
      {"no key", file_, sig, "", kTrustSubjectNotTrusted},
      {"not PEM", file_, sig, "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
       kTrustSubjectNotTrusted},
      {"private key given", file_, sig, read_all(dir_ / "good.pem"), kTrustSubjectNotTrusted},
      {"RSA below 2048 bits", file_, short_sig, short_rsa, kTrustSubjectNotTrusted},
      {"file missing", dir_ / "gone.exe", sig, pub, plat::kFileNotFound},
  };
  for (const auto &c : cases) {
    auto r = verify_detached_signature(c.file, c.sig, c.key);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().code, c.code) << c.what << ": " << r.error().text();
  }
  // The good pair still verifies after all that.
  EXPECT_TRUE(verify_detached_signature(file_, sig, pub).ok());
  // The reverse of the "other signer" row: here the signature is the good one and a well-formed
  // key belongs to someone else.
  EXPECT_FALSE(verify_detached_signature(file_, sig, other).ok());
}

} // namespace
