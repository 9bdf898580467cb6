// Hives from the writer, read back by hivexsh and hivexregedit.
#include "testing/hive_writer.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/bytes.h"
#include "testing/disk_image.h"

namespace {
namespace fs = std::filesystem;

// Builds registry hives with the fixture writer and checks them from two sides: the raw bytes of
// an empty hive, and what the hivex tools say after opening, changing or exporting a hive on disk.
// The raw checks read little-endian fields through get32, which does no bounds check, so the size
// of the hive has to be asserted before any offset is used. The merge test makes a round trip,
// from registry text into a hive and back to exported text under the same prefix.
uint32_t get32(const std::vector<uint8_t> &b, size_t at) { return plat::le32(b.data() + at); }

// A failed export is recorded with EXPECT because ASSERT cannot be used in a function that returns
// a value; the caller still gets the output to search.
std::string export_key(const fs::path &hive, const std::string &prefix, const std::string &key) {
  auto run =
      fixture::run_tool({"hivexregedit", "--export", "--prefix", prefix, hive.string(), key});
  EXPECT_EQ(run.status, 0) << run.output;
  return run.output;
}

TEST(HiveWriter, EmptyHiveHasAValidBaseBlock) {
  auto hive = fixture::empty_hive_bytes("ROOT", "\\SystemRoot\\System32\\Config\\SYSTEM");
  ASSERT_EQ(hive.size(), 8192u);
  EXPECT_EQ(std::string(hive.begin(), hive.begin() + 4), "regf");
  EXPECT_EQ(get32(hive, 4), get32(hive, 8));
  // The checksum is the XOR of the first 127 words (bytes 0 to 507) and is stored in the next
  // word, so the loop must stop before 508.
  uint32_t sum = 0;
  for (size_t at = 0; at < 508; at += 4)
    sum ^= get32(hive, at);
  EXPECT_EQ(get32(hive, 508), sum);
  EXPECT_EQ(std::string(hive.begin() + 4096, hive.begin() + 4100), "hbin");
  // The name field keeps the last 31 characters, UTF-16LE, zero-terminated.
  EXPECT_EQ(hive[0x30], 's'); // "stemRoot\System32\Config\SYSTEM"
  // The path has 34 characters, so the first three are dropped; the 31 kept fill units 0 to 30,
  // and unit 31 is the terminator.
  EXPECT_EQ(hive[0x30 + 2 * 30], 'M');
  EXPECT_EQ(hive[0x30 + 2 * 31], 0);
  // Every cell of the bin is accounted for: the sizes add up to the bin.
  size_t at = 0x20;
  int cells = 0;
  while (at < 4096) {
    // A cell's size is signed, negative when the cell is in use, so its absolute value is the step
    // to the next cell. A zero size would keep the loop in place forever, hence the ASSERT.
    int32_t size = static_cast<int32_t>(get32(hive, 4096 + at));
    ASSERT_NE(size, 0);
    at += static_cast<size_t>(size < 0 ? -size : size);
    ++cells;
  }
  EXPECT_EQ(at, 4096u);
  EXPECT_EQ(cells, 3);
  EXPECT_EQ(hive, fixture::empty_hive_bytes("ROOT", "\\SystemRoot\\System32\\Config\\SYSTEM"));
}

TEST(HiveWriter, HivexOpensTheEmptyHiveAndAddsKeys) {
  fs::path hive = fixture::fresh_dir("hive_empty") / "EMPTY";
  ASSERT_TRUE(fixture::write_empty_hive(hive).ok());
  // hivexsh in write mode: add a key, commit, list it back.
  fixture::ToolOptions opt;
  opt.input = "add Fresh\ncommit\n";
  auto add = fixture::run_tool({"hivexsh", "-w", hive.string()}, opt);
  ASSERT_EQ(add.status, 0) << add.output;
  // The second run opens the hive without -w, so the key can only be listed if the commit reached
  // the file.
  opt.input = "ls\n";
  auto ls = fixture::run_tool({"hivexsh", hive.string()}, opt);
  ASSERT_EQ(ls.status, 0) << ls.output;
  EXPECT_EQ(ls.output, "Fresh\n");
}

TEST(HiveWriter, MergedValuesExportAgain) {
  struct Case {
    const char *file;
    const char *prefix;
    std::string reg;
    const char *key;
    std::vector<std::string> expected;
  };
  std::vector<Case> cases = {
      {"SYSTEM",
       "HKEY_LOCAL_MACHINE\\SYSTEM",
       fixture::sample_system_reg("FIXTURE-PC"),
       "\\",
       {"[HKEY_LOCAL_MACHINE\\SYSTEM\\Select]", "\"Current\"=dword:00000001",
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Control\\ComputerName\\ComputerName]",
        // "FIXTURE-PC" in UTF-16LE.
        "\"ComputerName\"=hex(1):46,00,49,00,58,00,54,00,55,00,52,00,45,00,2d,00,50,00,43,00",
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\MountedDevices]",
        "\"\\\\DosDevices\\\\C:\"=hex(3):44,4d,49,4f,3a,49,44,3a"}},
      {"BCD",
       "HKEY_LOCAL_MACHINE\\BCD00000000",
       fixture::sample_bcd_reg(),
       "\\Objects",
       {"[HKEY_LOCAL_MACHINE\\BCD00000000\\Objects\\{9dea862c-5cdd-4e70-acc1-f32b344d4795}"
        "\\Description]",
        "\"Type\"=dword:10100002"}},
  };
  fs::path dir = fixture::fresh_dir("hive_merge");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    fs::path hive = dir / c.file;
    auto made = fixture::make_hive(hive, c.prefix, c.reg);
    ASSERT_TRUE(made.ok()) << made.error().text();
    std::string text = export_key(hive, c.prefix, c.key);
    // Lines are searched as substrings, so their order is not checked and a value may go on past
    // the part listed.
    for (const auto &line : c.expected)
      EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

TEST(HiveWriter, MergeRefusesMalformedText) {
  fs::path hive = fixture::fresh_dir("hive_bad") / "BAD";
  // The header and key line are well formed; only the value's type word is wrong, so that is what
  // the merge has to refuse.
  auto made = fixture::make_hive(hive, "HKEY_LOCAL_MACHINE\\SYSTEM",
                                 "Windows Registry Editor Version 5.00\n\n"
                                 "[HKEY_LOCAL_MACHINE\\SYSTEM\\X]\n\"v\"=nonsense:12\n");
  EXPECT_FALSE(made.ok());
}

} // namespace
