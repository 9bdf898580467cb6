// Tagged pool: accounting, failure injection and frees that are not the pool's.
#include "platform/kernel_pool.h"

#include <gtest/gtest.h>

namespace {

using plat::kernel::make_tag;
using plat::kernel::Pool;

constexpr uint32_t kTag = make_tag("TstA");
constexpr uint32_t kOther = make_tag("TstB");

// V is 0x56 and lands in the lowest byte, D is 0x44 and lands in the highest, so the tag reads in
// order in little-endian memory.
TEST(KernelPool, TagsAreStoredFirstCharacterLow) { EXPECT_EQ(make_tag("VGRD"), 0x44524756u); }

TEST(KernelPool, CountsLiveBlocksAndBytesPerTag) {
  Pool pool;
  void *a = pool.allocate(100, kTag);
  void *b = pool.allocate(28, kTag);
  void *c = pool.allocate(7, kOther);
  ASSERT_TRUE(a && b && c);
  // Index 99 is the last of the 100 bytes asked for, so the zero fill has to reach the end of the
  // block.
  EXPECT_EQ(static_cast<unsigned char *>(a)[99], 0) << "blocks come zero-filled";
  EXPECT_EQ(pool.usage(kTag).blocks, 2u);
  // 100 + 28 bytes as requested, with no bookkeeping added; freeing the first block leaves 28.
  EXPECT_EQ(pool.usage(kTag).bytes, 128u);
  EXPECT_EQ(pool.usage(kOther).bytes, 7u);
  pool.free(a, kTag);
  pool.free(c, kOther);
  EXPECT_EQ(pool.usage(kTag).blocks, 1u);
  EXPECT_EQ(pool.usage(kTag).bytes, 28u);
  EXPECT_EQ(pool.usage(kOther).blocks, 0u);
  pool.free(b, kTag);
  EXPECT_EQ(pool.usage(kTag).bytes, 0u);
  EXPECT_EQ(pool.mismatched_frees(), 0u);
}

TEST(KernelPool, WrongTagAndDoubleFreeAreCountedNotCorrupting) {
  Pool pool;
  void *a = pool.allocate(16, kTag);
  pool.free(a, kOther); // freed, under its own tag's account
  EXPECT_EQ(pool.usage(kTag).blocks, 0u);
  EXPECT_EQ(pool.mismatched_frees(), 1u);
  pool.free(a, kTag); // no longer live
  EXPECT_EQ(pool.mismatched_frees(), 2u);
  // Freeing null is ignored and not counted as a mismatch.
  pool.free(nullptr, kTag);
  EXPECT_EQ(pool.mismatched_frees(), 2u);
}

TEST(KernelPool, InjectedFailuresHitTheChosenAllocationOnce) {
  Pool pool;
  pool.fail_nth(kTag, 2);
  void *first = pool.allocate(8, kTag);
  void *other = pool.allocate(8, kOther); // another tag does not count
  void *second = pool.allocate(8, kTag);
  void *third = pool.allocate(8, kTag);
  EXPECT_NE(first, nullptr);
  EXPECT_NE(other, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(third, nullptr);
  // The refused attempt counts too: three tries under this tag, of which two hold blocks.
  EXPECT_EQ(pool.attempts(kTag), 3u);
  EXPECT_EQ(pool.usage(kTag).blocks, 2u) << "a failed allocation holds nothing";

  // Unlike fail_nth, this stays in force until it is switched off.
  pool.fail_all(kTag, true);
  EXPECT_EQ(pool.allocate(1, kTag), nullptr);
  EXPECT_EQ(pool.allocate(1, kTag), nullptr);
  pool.fail_all(kTag, false);
  void *after = pool.allocate(1, kTag);
  EXPECT_NE(after, nullptr);
  // Adding even one byte of overhead to SIZE_MAX would wrap to 0 and ask for a tiny block.
  EXPECT_EQ(pool.allocate(SIZE_MAX, kTag), nullptr) << "an impossible size fails, never wraps";
  // The refused second allocation is null and left out; each other block goes back under its own
  // tag.
  for (void *block : {first, other, third, after})
    pool.free(block, block == other ? kOther : kTag);
  EXPECT_EQ(pool.usage(kTag).blocks, 0u);
}

} // namespace
