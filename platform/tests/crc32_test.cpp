// The CRC-32 against the standard check value and known short inputs.
#include "platform/crc32.h"

#include <cstring>

#include <gtest/gtest.h>

namespace {

TEST(Crc32, MatchesTheStandardCheckValue) {
  struct Case {
    const char *text;
    uint32_t crc;
  } cases[] = {{"123456789", 0xCBF43926u}, {"", 0u}, {"a", 0xE8B7BE43u}};
  for (const auto &c : cases) {
    const auto *p = reinterpret_cast<const uint8_t *>(c.text);
    EXPECT_EQ(plat::crc32({p, std::strlen(c.text)}), c.crc) << c.text;
  }
}

} // namespace
