// File hashing and folder comparison exports.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>

#include "libs/filekit/fk_paths.h"

using namespace filekit;

namespace {

constexpr size_t kReadBlock = 65536;

bool hash_file(const std::string &path, uint8_t digest[16], uint32_t algorithm) {
  if (algorithm != FK_CALG_MD5)
    return false; // no other algorithm has a 16-byte digest
  auto host = resolve(path);
  if (!host)
    return false;
  const int fd = ::open(host->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  struct stat st {};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = ::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode) && ctx &&
            EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) == 1;
  if (ok) {
    // Read up to the size the file had when opened; a file that shrinks meanwhile ends at
    // its first empty read.
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kReadBlock]);
    uint64_t total = 0;
    while (total < size) {
      const ssize_t n = ::read(fd, buffer.get(),
                               static_cast<size_t>(std::min<uint64_t>(kReadBlock, size - total)));
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0)
        break;
      if (EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<size_t>(n)) != 1) {
        ok = false;
        break;
      }
      total += static_cast<uint64_t>(n);
    }
  }
  unsigned int length = 0;
  uint8_t out[EVP_MAX_MD_SIZE];
  ok = ok && EVP_DigestFinal_ex(ctx.get(), out, &length) == 1 && length == 16;
  ::close(fd);
  if (ok)
    std::memcpy(digest, out, 16);
  return ok;
}

void free_list(FILE_LIST_ITEM *first) {
  while (first) {
    FILE_LIST_ITEM *next = first->next;
    std::free(first);
    first = next;
  }
}

} // namespace

extern "C" {

FK_BOOL GetFileHash(const char *path, uint8_t digest[16], uint32_t algorithm) {
  if (!digest)
    return 0;
  return guarded<FK_BOOL>(0, [&] {
    std::memset(digest, 0, 16);
    return hash_file(str(path), digest, algorithm) ? 1 : 0;
  });
}

int CompareFileHash(const char *first, const char *second, uint32_t algorithm) {
  uint8_t a[16] = {}, b[16] = {};
  if (GetFileHash(first, a, algorithm) != 1 || GetFileHash(second, b, algorithm) != 1)
    return -1;
  return std::memcmp(a, b, 16) == 0 ? 0 : 1;
}

void CompareFolder(const char *first, const char *second, FILE_LIST_ITEM *tail, int bothWays,
                   int digests) {
  if (!tail)
    return;
  guarded_void([&] {
    const std::string one = str(first), two = str(second);
    for (const auto &p : {one, two}) {
      auto attr = attributes_of(p);
      if (attr && !(*attr & kAttrDirectory))
        return;
    }
    FILE_LIST_ITEM head1{}, head2{};
    struct Release {
      FILE_LIST_ITEM &a, &b;
      ~Release() {
        free_list(a.next);
        free_list(b.next);
      }
    } release{head1, head2};
    GetFileCountInFolder(one.c_str(), nullptr, nullptr, nullptr, &head1, "", nullptr);
    GetFileCountInFolder(two.c_str(), nullptr, nullptr, nullptr, &head2, "", nullptr);
    FILE_LIST_ITEM *out = tail;
    for (FILE_LIST_ITEM *n = head1.next; n; n = n->next) {
      const std::string path = node_path(*n);
      if (path.size() <= one.size() || path.compare(0, one.size(), one) != 0)
        continue;
      const std::string relative = path.substr(one.size());
      const std::string other = two + relative;
      uint32_t bits = 0;
      auto attr = attributes_of(other);
      if (!attr) {
        bits = FK_DIFF_ONLY_FIRST;
      } else {
        const int64_t t1 = last_write_of(path).value_or(0), t2 = last_write_of(other).value_or(0);
        if (t1 > t2)
          bits |= FK_DIFF_FIRST_NEWER;
        else if (t1 < t2)
          bits |= FK_DIFF_FIRST_OLDER;
        if (!(*attr & kAttrDirectory)) {
          if (length_of(path).value_or(0) != length_of(other).value_or(0))
            bits |= FK_DIFF_LENGTH;
          if (digests == 1 && CompareFileHash(path.c_str(), other.c_str(), FK_CALG_MD5) == 1)
            bits |= FK_DIFF_DIGEST;
        }
      }
      if (bits)
        append_node(&out, relative, bits);
    }
    if (bothWays == 1) {
      for (FILE_LIST_ITEM *n = head2.next; n; n = n->next) {
        const std::string path = node_path(*n);
        if (path.size() <= two.size() || path.compare(0, two.size(), two) != 0)
          continue;
        const std::string relative = path.substr(two.size());
        if (!attributes_of(one + relative))
          append_node(&out, relative, FK_DIFF_ONLY_SECOND);
      }
    }
  });
}

} // extern "C"
