// Tests of version resources and the driver version tag: tag readings, translation order,
// damaged blocks, and a driver image built by the MinGW resource compiler and linker.
#include <fstream>

#include <gtest/gtest.h>

#include "platform/text.h"
#include "setup/kmodplacer/tests/kmod_machine.h"
#include "setup/kmodplacer/version_resource.h"
#include "testing/disk_image.h"

namespace fs = std::filesystem;
using fixture::KmodMachine;

namespace {

struct Tag {
  bool ok = false;
  uint32_t major = 99, minor = 99;
};

Tag ReadTag(const fs::path &file) {
  Tag tag;
  tag.ok = ReadDriverVersionTag(file, tag.major, tag.minor);
  return tag;
}

fs::path WriteTemp(const std::string &name, const std::vector<uint8_t> &bytes) {
  fs::path path = fixture::fresh_dir("kmod_version") / name;
  KmodMachine::write_file(path, bytes, 1'600'000'000);
  return path;
}

TEST(DriverVersionTag, ReadsTheFirstCapitalBAndTheFourCharactersAfterIt) {
  struct Case {
    std::optional<std::string> comments;
    bool ok;
    uint32_t major, minor;
  };
  const Case cases[] = {
      {"B02.0W06.0C01.0U01.0", true, 2, 0},
      {"W06.0B12.3C01.0", true, 12, 3},
      {"bb02.0 W06.0", true, 0, 0}, // no capital B: 0.0
      {std::nullopt, true, 0, 0},   // no Comments: 0.0
      {"", true, 0, 0},
      {"B02.0", true, 2, 0},   // exactly five characters
      {"xxB02.", false, 0, 0}, // B followed by three characters only
      {"B02", false, 0, 0},
      {"B 7.x", true, 7, 0}, // digits read as C reads them: blanks, then digits
      {"B2x.9", true, 2, 9},
      {"Bab.c", true, 0, 0},
  };
  int i = 0;
  for (const Case &c : cases) {
    const Tag tag =
        ReadTag(WriteTemp("tag" + std::to_string(i++), fixture::driver_file(c.comments)));
    EXPECT_EQ(tag.ok, c.ok) << c.comments.value_or("(none)");
    if (c.ok) {
      EXPECT_EQ(tag.major, c.major) << *c.comments;
      EXPECT_EQ(tag.minor, c.minor) << *c.comments;
    }
  }
}

TEST(DriverVersionTag, FilesWithoutAVersionResourceFail) {
  const fs::path dir = fixture::fresh_dir("kmod_noversion");
  EXPECT_FALSE(ReadTag(dir / "missing.sys").ok);
  EXPECT_FALSE(ReadTag(WriteTemp("empty.sys", {})).ok);
  const std::string text = "MZ just some bytes, no resource B02.0";
  EXPECT_FALSE(ReadTag(WriteTemp("plain.sys", {text.begin(), text.end()})).ok);
  EXPECT_EQ(GetVersionResourceSize(dir / "missing.sys"), 0u);
}

TEST(VersionResource, TheLastTranslationWithCommentsDecides) {
  using fixture::VersionTable;
  struct Case {
    std::vector<VersionTable> tables;
    std::vector<uint32_t> translations;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{{"040904b0", "B01.0"}, {"041104b0", "B03.0"}}, {0x04B00411, 0x04B00409}, "B01.0"},
      {{{"040904b0", "B01.0"}, {"041104b0", "B03.0"}}, {0x04B00409, 0x04B00411}, "B03.0"},
      // The later translation names a table without Comments, or none at all.
      {{{"040904b0", "B01.0"}, {"041104b0", std::nullopt}}, {0x04B00409, 0x04B00411}, "B01.0"},
      {{{"040904b0", "B01.0"}}, {0x04B00409, 0x03A40411}, "B01.0"},
      // Table keys are found whatever the case of their hexadecimal digits.
      {{{"041104B0", "B04.0"}}, {0x04B00411}, "B04.0"},
      // No translation table: no Comments is looked up.
      {{{"041104b0", "B05.0"}}, {}, std::nullopt},
  };
  for (const Case &c : cases) {
    const auto block = fixture::version_resource(c.tables, c.translations);
    auto found = FindVersionResource(block);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size(), block.size());
    auto comments = QueryVersionComments(*found);
    EXPECT_EQ(comments.has_value(), c.expected.has_value());
    if (comments && c.expected) {
      EXPECT_EQ(plat::text::utf16_to_utf8(*comments), *c.expected);
    }
  }
}

TEST(VersionResource, DamagedBlocksReadAsNoneOrAsLessWithoutOverrunning) {
  const auto file = fixture::driver_file("B02.0W06.0C01.0U01.0");
  // Every truncation: the block is gone once its end is cut.
  const size_t blockEnd = file.size() - 3;
  for (size_t size = 0; size <= file.size(); ++size) {
    auto found = FindVersionResource(std::span(file).first(size));
    EXPECT_EQ(found.has_value(), size >= blockEnd) << size;
  }
  // Every byte of the block changed: nothing reads outside the block (the sanitizers watch)
  // and whatever Comments remain are a part of the block's text.
  for (size_t at = 13; at < blockEnd; ++at) {
    for (uint8_t value : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0x03}}) {
      auto damaged = file;
      damaged[at] = value;
      if (auto found = FindVersionResource(damaged)) {
        EXPECT_LE(found->size(), damaged.size() - 13);
        (void)QueryVersionComments(*found);
      }
    }
  }
}

TEST(VersionResource, ReadsTheResourceOfADriverImageBuiltByTheMinGWTools) {
  const fs::path windres = fixture::find_tool("x86_64-w64-mingw32-windres");
  const fs::path ld = fixture::find_tool("x86_64-w64-mingw32-ld");
  if (windres.empty() || ld.empty())
    GTEST_SKIP() << "binutils-mingw-w64-x86-64 is not installed";
  const fs::path dir = fixture::fresh_dir("kmod_pe_image");
  std::ofstream(dir / "volguard.rc") << R"(1 VERSIONINFO
FILEVERSION 2,0,0,1
PRODUCTVERSION 2,0,0,1
FILEOS 0x40004
FILETYPE 3
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904b0"
    BEGIN
      VALUE "Comments", "B01.0"
    END
    BLOCK "041104b0"
    BEGIN
      VALUE "CompanyName", "Pellucor"
      VALUE "Comments", "B02.0W06.0C01.0U01.0"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x409, 1200, 0x411, 1200
  END
END
)";
  auto compiled =
      fixture::run_tool({windres.string(), "--preprocessor=cat", (dir / "volguard.rc").string(),
                         "-O", "coff", "-o", (dir / "volguard.o").string()});
  ASSERT_EQ(compiled.status, 0) << compiled.output;
  auto linked = fixture::run_tool({ld.string(), "--subsystem", "native", "-shared", "-e", "0", "-o",
                                   (dir / "volguard.sys").string(), (dir / "volguard.o").string()});
  ASSERT_EQ(linked.status, 0) << linked.output;

  const Tag tag = ReadTag(dir / "volguard.sys");
  EXPECT_TRUE(tag.ok);
  EXPECT_EQ(tag.major, 2u);
  EXPECT_EQ(tag.minor, 0u);
  auto resource = ReadVersionResource(dir / "volguard.sys");
  ASSERT_TRUE(resource);
  EXPECT_EQ(QueryVersionTranslations(*resource), (std::vector<uint32_t>{0x04B00409, 0x04B00411}));
  auto company = QueryVersionString(*resource, "\\StringFileInfo\\041104b0\\CompanyName");
  ASSERT_TRUE(company);
  EXPECT_EQ(plat::text::utf16_to_utf8(*company), "Pellucor");
}

} // namespace
