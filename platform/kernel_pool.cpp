// Tagged pool blocks: a header before each block keeps its size and tag for the accounting.
#include "platform/kernel_pool.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/process_wide.h"

namespace plat::kernel {
namespace {

struct alignas(16) Header {
  uint64_t size;
  uint32_t tag;
};

} // namespace

void *Pool::allocate(size_t size, uint32_t tag) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    TagState &state = tags_[tag];
    ++state.attempts;
    if (state.fail_all)
      return nullptr;
    if (state.fail_at != 0 && state.attempts == state.fail_at) {
      state.fail_at = 0;
      return nullptr;
    }
  }
  if (size > SIZE_MAX - sizeof(Header))
    return nullptr;
  void *raw = std::calloc(1, sizeof(Header) + (size == 0 ? 1 : size));
  if (!raw)
    return nullptr;
  auto *header = static_cast<Header *>(raw);
  header->size = size;
  header->tag = tag;
  std::lock_guard<std::mutex> lock(mutex_);
  live_.insert(header + 1);
  Usage &usage = tags_[tag].usage;
  ++usage.blocks;
  usage.bytes += size;
  return header + 1;
}

void Pool::free(void *block, uint32_t tag) {
  if (!block)
    return;
  auto *header = static_cast<Header *>(block) - 1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Not a live block of this pool (freed twice, or never ours): counted, never touched.
    if (live_.erase(block) == 0) {
      ++mismatched_frees_;
      return;
    }
    if (header->tag != tag)
      ++mismatched_frees_;
    Usage &usage = tags_[header->tag].usage;
    --usage.blocks;
    usage.bytes -= header->size;
  }
  std::free(header);
}

Pool::Usage Pool::usage(uint32_t tag) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = tags_.find(tag);
  return found == tags_.end() ? Usage{} : found->second.usage;
}

uint64_t Pool::mismatched_frees() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mismatched_frees_;
}

void Pool::fail_nth(uint32_t tag, uint64_t nth) {
  std::lock_guard<std::mutex> lock(mutex_);
  TagState &state = tags_[tag];
  state.fail_at = nth == 0 ? 0 : state.attempts + nth;
}

void Pool::fail_all(uint32_t tag, bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  tags_[tag].fail_all = on;
}

uint64_t Pool::attempts(uint32_t tag) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = tags_.find(tag);
  return found == tags_.end() ? 0 : found->second.attempts;
}

Pool &pool() {
  // One for the process, never destroyed, so teardown that runs while static objects are
  // destroyed can still free.
  static Pool &instance = process_wide<Pool>("plat.kernel.pool");
  return instance;
}

} // namespace plat::kernel
