// File hashing and folder comparison exports.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "libs/filekit/fk_paths.h"
#include "platform/file.h"

using namespace filekit;

namespace {

constexpr size_t kReadBlock = 65536;

bool hash_file(const std::string &path, uint8_t digest[16], uint32_t algorithm) {
  if (algorithm != FK_CALG_MD5)
    return false; // no other algorithm has a 16-byte digest
  auto host = resolve(path);
  if (!host)
    return false;
  auto file = plat::File::open(*host, plat::FileAccess::Read);
  if (!file)
    return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  auto st = file->status();
  // Each test guards the next: the status must exist before its directory field is read, and the
  // context before it is initialised.
  bool ok = st && !st->directory && ctx && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) == 1;
  if (ok) {
    // Read up to the size the file had when opened; a file that shrinks meanwhile ends at
    // its first empty read.
    const uint64_t size = st->size;
    std::vector<uint8_t> buffer(kReadBlock);
    uint64_t total = 0;
    while (total < size) {
      // A file of 150000 bytes is asked for in pieces of 65536, 65536 and 18928 when each read
      // comes back full. Bytes appended after the status was taken are not hashed.
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kReadBlock, size - total));
      auto n = file->read_some(std::span(buffer).first(want));
      if (!n) {
        ok = false;
        break;
      }
      if (*n == 0)
        break;
      if (EVP_DigestUpdate(ctx.get(), buffer.data(), *n) != 1) {
        ok = false;
        break;
      }
      total += *n;
    }
  }
  unsigned int length = 0;
  uint8_t out[EVP_MAX_MD_SIZE];
  // `ok` comes first so that a failed read never yields the digest of a partial file; `digest` is
  // written only on full success.
  ok = ok && EVP_DigestFinal_ex(ctx.get(), out, &length) == 1 && length == 16;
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
    // Clearing first means a failed hash leaves zeros in the caller's buffer, not the digest of an
    // earlier call.
    std::memset(digest, 0, 16);
    return hash_file(str(path), digest, algorithm) ? 1 : 0;
  });
}

// Answers 0 for equal digests, 1 for different ones and -1 when either file can't be hashed, which
// includes an algorithm other than MD5.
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
      // A path that exists but is no folder ends the comparison; a missing one passes, so its
      // counterpart's entries can still be listed.
      auto attr = attributes_of(p);
      if (attr && !(*attr & kAttrDirectory))
        return;
    }
    // The heads live on the stack and only the nodes behind them are freed. The destructor does
    // it, so the lists go on every way out of the block.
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
      // With `first` as /a and `second` as /b, the path /a/sub/f gives /sub/f and is compared with
      // /b/sub/f. If `first` ends in a separator, `second` must too, since nothing is put between
      // them.
      const std::string relative = path.substr(one.size());
      const std::string other = two + relative;
      uint32_t bits = 0;
      auto attr = attributes_of(other);
      if (!attr) {
        bits = FK_DIFF_ONLY_FIRST;
      } else {
        // Times are whole seconds, so a smaller difference sets no bit. An unreadable time counts
        // as 0.
        const int64_t t1 = last_write_of(path).value_or(0), t2 = last_write_of(other).value_or(0);
        if (t1 > t2)
          bits |= FK_DIFF_FIRST_NEWER;
        else if (t1 < t2)
          bits |= FK_DIFF_FIRST_OLDER;
        if (!(*attr & kAttrDirectory)) {
          if (length_of(path).value_or(0) != length_of(other).value_or(0))
            bits |= FK_DIFF_LENGTH;
          // Only a proven difference (1) sets the bit; a file that can't be hashed (-1) is not
          // reported here.
          if (digests == 1 && CompareFileHash(path.c_str(), other.c_str(), FK_CALG_MD5) == 1)
            bits |= FK_DIFF_DIGEST;
        }
      }
      if (bits)
        append_node(&out, relative, bits);
    }
    // Entries present on both sides were compared above, so this pass adds only those missing from
    // the first folder.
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
