// Our MBR boot program: its bytes are the assembly of its source (nasm), and its message table
// names its three texts.
#include "duplora/copyrun/mbr_boot_code.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/disk_image.h"

namespace {

// Assembles the source to a flat binary and compares it with the array byte for byte, so a change
// to either one alone fails here.
TEST(MbrBootProgram, IsTheAssemblyOfItsSource) {
  if (!fixture::have_tool("nasm"))
    GTEST_SKIP() << "nasm is not installed";
  const std::filesystem::path out = fixture::fresh_dir("mbr_boot_code") / "mbr.bin";
  auto run = fixture::run_tool({"nasm", "-f", "bin", "-o", out.string(), DUPLORA_MBR_BOOT_SOURCE});
  ASSERT_EQ(run.status, 0) << run.output;
  std::ifstream in(out, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), kMbrBootCodeBytes);
  // The explicit length keeps zero bytes in the comparison.
  EXPECT_EQ(bytes, std::string(reinterpret_cast<const char *>(kMbrBootCode), kMbrBootCodeBytes));
}

TEST(MbrBootProgram, ItsMessageTableNamesItsThreeTexts) {
  const char *texts[] = {"Invalid partition table", "Error loading operating system",
                         "Missing operating system"};
  for (int i = 0; i < 3; ++i) {
    // An entry holds only the low byte of a text's offset, so texts must start within 0x100 to
    // 0x1FF: entry 0x63 means offset 0x163.
    const uint32_t at = 0x100u + kMbrBootCode[kMbrMessageOffsetsAt + i];
    // Texts start before the table; a fatal check, since the next line reads from this offset up
    // to a terminating zero.
    ASSERT_LT(at, kMbrMessageOffsetsAt);
    EXPECT_STREQ(reinterpret_cast<const char *>(kMbrBootCode + at), texts[i]);
  }
}

} // namespace
