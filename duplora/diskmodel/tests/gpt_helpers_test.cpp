// Tests of the GPT helpers that need no disk: GUIDs, identity of no disk, privileges.
#include "duplora/diskmodel/gpt_helpers.h"

#include <gtest/gtest.h>

#include "platform/process.h"

TEST(GptHelpers, TypeGuidsAreInOnDiskOrder) {
  // The first three GUID fields are stored little-endian: C12A7328 becomes 28 73 2A C1 and F81F
  // becomes 1F F8. The last eight bytes keep their printed order.
  const GuidBytes efi = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                         0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
  EXPECT_EQ(kGuidEfiSystem, efi);
  EXPECT_EQ(plat::format_guid(
                [] {
                  plat::Guid g;
                  std::copy(kGuidBasicData.begin(), kGuidBasicData.end(), g.bytes.begin());
                  return g;
                }(),
                true, false),
            "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
}

TEST(GptHelpers, FreshGuidsDiffer) {
  plat::Guid a, b;
  EXPECT_EQ(GenerateGuid(&a), &a);
  GenerateGuid(&b);
  EXPECT_FALSE(a == b);
  // Two GUIDs that differ could still include a null one, so this is checked separately.
  EXPECT_FALSE(a.is_null());
}

TEST(GptHelpers, NoDiskGivesZeroIdentity) {
  EXPECT_EQ(GetDiskIdentity(nullptr), (std::array<uint8_t, 16>{}));
}

TEST(GptHelpers, UnknownPrivilegeIsRefused) {
  EXPECT_EQ(SetPrivilege("SeNoSuchPrivilege", 1), 0);
  EXPECT_EQ(SetPrivilege(nullptr, 1), 0);
  // The expected result depends on the account running the test: 1 for an administrator, otherwise
  // 0.
  EXPECT_EQ(SetPrivilege("SeSystemEnvironmentPrivilege", 1), plat::is_administrator() ? 1 : 0);
}
