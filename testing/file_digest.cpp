// SHA-256 of a file through OpenSSL, walking its data and holes (SEEK_DATA / SEEK_HOLE).
#include "testing/file_digest.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <memory>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fixture {

namespace {

// Closes the descriptor on whichever return sha256_file takes; a negative value marks a failed
// open and is left alone.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0)
      ::close(fd);
  }
};

// Fills exactly n bytes or fails. pread takes its own offset, so the seeks in sha256_file don't
// affect it. Short reads continue where they stopped, and an early end of file counts as failure,
// so a file that shrinks meanwhile gives no digest.
bool read_all(int fd, char *p, size_t n, uint64_t at) {
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, static_cast<off_t>(at));
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      return false;
    p += r;
    n -= static_cast<size_t>(r);
    at += static_cast<uint64_t>(r);
  }
  return true;
}

} // namespace

std::string sha256_file(const std::filesystem::path &file) {
  const Fd fd{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  const int raw = fd.fd;
  if (raw < 0)
    return {};
  struct stat st {};
  if (::fstat(raw, &st) != 0)
    return {};
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return {};
  constexpr size_t kChunk = 1 << 20;
  std::vector<char> data(kChunk);
  static const std::vector<char> zeros(kChunk, 0);
  uint64_t pos = 0;
  while (pos < size) {
    // The next data extent; a file system without hole support answers with `pos` itself.
    off_t found = ::lseek(raw, static_cast<off_t>(pos), SEEK_DATA);
    // ENXIO means no data follows pos, so the rest is hashed as zeros; any other error treats pos
    // as data. With 3 MiB whose first MiB alone is data, the second turn gets ENXIO at 1 MiB and
    // hashes two chunks of zeros.
    uint64_t data_at = found < 0 ? (errno == ENXIO ? size : pos) : static_cast<uint64_t>(found);
    data_at = std::min(data_at, size);
    for (; pos < data_at;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, data_at - pos));
      EVP_DigestUpdate(ctx.get(), zeros.data(), n);
      pos += n;
    }
    if (pos >= size)
      break;
    off_t hole = ::lseek(raw, static_cast<off_t>(pos), SEEK_HOLE);
    // Without a hole answer the rest is read as data. The cap keeps to the size taken at the
    // start, even if the file grows.
    const uint64_t data_end = hole < 0 ? size : std::min<uint64_t>(size, hole);
    for (; pos < data_end;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, data_end - pos));
      if (!read_all(raw, data.data(), n, pos))
        return {};
      EVP_DigestUpdate(ctx.get(), data.data(), n);
      pos += n;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1)
    return {};
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    // High half first: byte 0xAF becomes "af".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

} // namespace fixture
