// Kernel pool of the device-stack model: tagged allocations with accounting and failure
// injection.
//
// Drivers take their blocks with a four-character tag, as the Windows pool asks. The pool counts
// the live blocks and bytes of every tag, so a test can prove that a driver gives back all it
// took (after an unload, after a failed enable), and a test can make the n-th allocation of a
// tag fail, so every allocation site's failure path can be driven. A failed allocation answers
// null, never throws. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace plat::kernel {

// 'V','G','R','D' -> the tag as the pool stores it (first character in the low byte).
constexpr uint32_t make_tag(const char (&text)[5]) {
  return uint32_t(uint8_t(text[0])) | uint32_t(uint8_t(text[1])) << 8 |
         uint32_t(uint8_t(text[2])) << 16 | uint32_t(uint8_t(text[3])) << 24;
}

class Pool {
public:
  struct Usage {
    uint64_t blocks = 0;
    uint64_t bytes = 0;
  };

  // A zero-filled block of size bytes (at least one byte is taken for size 0), 16-byte
  // aligned; null when the allocation fails (an injected failure, or the memory is not there).
  void *allocate(size_t size, uint32_t tag);
  // Gives a block back; null is ignored. The tag must be the block's own, as Windows demands:
  // a mismatch is counted in mismatched_frees() and the block is still freed. A block that is
  // not live (freed twice, or never the pool's) is counted there too and left alone.
  void free(void *block, uint32_t tag);

  Usage usage(uint32_t tag) const;
  uint64_t mismatched_frees() const;

  // The nth allocation of tag from now on (1 = the next one) fails; 0 clears it. Once it has
  // fired it is cleared, so one injection fails one allocation.
  void fail_nth(uint32_t tag, uint64_t nth);
  // Every allocation of tag fails while on.
  void fail_all(uint32_t tag, bool on);
  // The number of allocations of tag made since the pool was created, failed ones included, so
  // a test can count a code path's allocation sites and then fail each in turn.
  uint64_t attempts(uint32_t tag) const;

private:
  struct TagState {
    Usage usage;
    uint64_t attempts = 0;
    uint64_t fail_at = 0; // the attempt number that fails, 0 none
    bool fail_all = false;
  };
  mutable std::mutex mutex_;
  std::unordered_map<uint32_t, TagState> tags_;
  std::unordered_set<const void *> live_;
  uint64_t mismatched_frees_ = 0;
};

// The process's pool, which drivers use.
Pool &pool();

} // namespace plat::kernel
