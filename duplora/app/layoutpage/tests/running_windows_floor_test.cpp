// The size floor of the running Windows drive in the position and size editors, in the build
// this program is linked as: also compiled into a test program of the Windows build.
#include <gtest/gtest.h>

#include "duplora/app/layoutpage/tests/layout_fixture.h"
#include "duplora/base/option_settings.h"

namespace {

using namespace layouttest;

// The running Windows drive (C: of the test machine) keeps the write filter's temporary room
// beyond its data in the Windows build; other drives, and every drive of the boot-media
// build, keep 200 MiB.
TEST_F(LayoutTest, TheRunningWindowsDriveKeepsTheTemporaryRoom) {
  const bool windowsBuild = g_IsWindowsPE == 0;
  struct Case {
    char letter;
    uint32_t ewfMib;
    uint64_t minimumMib; // in the Windows build; 0: the length less one sector
  };
  const Case cases[] = {
      {'C', 1024, 300 + 1224}, {'C', 0, 300 + 200}, {'D', 1024, 300 + 200}, {'C', 4096, 0}};
  COptionSettings *options = GetSettings();
  const uint32_t savedEwf = options->Ewftempsize;
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.letter << " " << c.ewfMib);
    std::memset(g_LogicDriveTable, 0, sizeof g_LogicDriveTable);
    Disk(0, 4096 * kMiB, 512, false);
    Disk(1, 4096 * kMiB, 512, false);
    Parts(0, {Ntfs(1, 2000, c.letter, 300)});
    options->Ewftempsize = c.ewfMib;
    Plan(kModeCustom, false, false);
    model_.customSet = 3;
    ASSERT_EQ(model_.Rebuild(false), LayoutMsg::None);
    const SizeLimits L = model_.ComputeSizeLimits(IndexOfLetter(c.letter));
    const uint64_t expected = !windowsBuild  ? 500 * 2048
                              : c.minimumMib ? c.minimumMib * 2048
                                             : 2000 * 2048 - 1;
    EXPECT_EQ(L.minimumSize, expected);
  }
  options->Ewftempsize = savedEwf;
}

} // namespace
