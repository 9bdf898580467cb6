// Tests of the package extraction from an old kit's disc image.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/prompt.h"
#include "rescueforge/builder/kit_image.h"
#include "testing/disk_image.h"

namespace {

namespace stdfs = std::filesystem;
using namespace rescueforge;

// Cuts byte ranges out of a made-up image and compares them with the same ranges of the string it
// was written from. The successful extractions run first, because the failing one deletes the
// image they share. Recorded messages are cleared in between, so the last one belongs to the
// failure.
std::string read(const stdfs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The i / 509 term shifts the 256-byte cycle of i * 13, which helps a wrong offset show: byte 509
// is 218 instead of 217.
std::string image_bytes(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i)
    s[i] = static_cast<char>((i * 13 + i / 509) & 0xFF);
  return s;
}

TEST(KitImage, ItemsComeOutWholeAndAShortImageIsDeleted) {
  const auto dir = fixture::fresh_dir("kit_image");
  const std::string bytes = image_bytes(5 * 1024 * 1024 + 77);
  std::ofstream(dir / "waik.iso", std::ios::binary) << bytes;
  stdfs::create_directories(dir / "out");
  // Longer than the 4194309 bytes extracted over it, so a leftover tail would break the
  // comparison.
  std::ofstream(dir / "out/WINPE.CAB") << std::string(9 * 1024 * 1024, 'x'); // replaced whole
  ImageItem item{(dir / "out/WINPE.CAB").string(), 1000, 4 * 1024 * 1024 + 5};
  ASSERT_EQ(ExtractImageItem((dir / "waik.iso").string(), item), 1);
  EXPECT_EQ(read(item.target), bytes.substr(1000, item.length));
  // Ends exactly at the image's last byte, in a folder out/sub that the test does not create.
  ImageItem tail{(dir / "out/sub/LP.CAB").string(), bytes.size() - 10, 10};
  ASSERT_EQ(ExtractImageItem((dir / "waik.iso").string(), tail), 1);
  EXPECT_EQ(read(tail.target), bytes.substr(bytes.size() - 10));

  plat::clear_recorded();
  std::string msi, winpe, neutral, why;
  // Same offset as the tail, but 11 bytes are asked for where 10 are left.
  ImageItem past{(dir / "out/past.bin").string(), bytes.size() - 10, 11};
  EXPECT_EQ(ExtractImageItem((dir / "waik.iso").string(), past, &why), 0);
  EXPECT_NE(why.find("shorter"), std::string::npos) << why;
  EXPECT_FALSE(stdfs::exists(dir / "waik.iso")); // fetched again next time
  EXPECT_FALSE(stdfs::exists(dir / "out/past.bin"));
  ASSERT_FALSE(plat::recorded().empty());
  EXPECT_NE(plat::recorded().back().question.text.find("ファイルの抽出に失敗しました。"),
            std::string::npos);
  std::ofstream(dir / "small.iso") << "tiny";
  EXPECT_EQ(ExtractWin7KitPackages((dir / "small.iso").string(), (dir / "w").string() + "/", msi,
                                   winpe, neutral),
            0);
  EXPECT_FALSE(stdfs::exists(dir / "small.iso"));
  EXPECT_EQ(ExtractImageItem("", item), 0);
}

} // namespace
