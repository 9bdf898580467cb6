// Tests of the builder's WIM apply and capture over wimlib and of its message callback.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/error.h"
#include "rescueforge/builder/wim_operations.h"
#include "testing/disk_image.h"
#include "testing/file_digest.h"
#include "testing/gtest_helpers.h"
#include "testing/pe_image.h"

namespace {

namespace stdfs = std::filesystem;
using namespace rescueforge;

// Runs the message callback and the WIM apply and capture on real files, and checks the results
// with digests and the wimlib command-line tools. Every fixture test starts from its own small
// Windows tree and a boot.wim captured from it, so a test may damage either. Failures show as a
// return of 0, with the reason in plat::last_error, and messages are caught in a temporary stream.
std::string read_all(const stdfs::path &file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The text the callback writes for one message.
std::string callback_text(const WimMessage &message) {
  std::FILE *out = std::tmpfile();
  EXPECT_EQ(WimMessageCallback(message, out), kWimMsgSuccess);
  // A stream that was just written must be repositioned before it is read; this also goes back to
  // the first byte.
  std::rewind(out);
  std::string text;
  // The int keeps EOF apart from a byte of value 0xFF.
  for (int c; (c = std::fgetc(out)) != EOF;)
    text += static_cast<char>(c);
  std::fclose(out);
  return text;
}

TEST(WimMessageCallback, WritesOneLinePerHandledMessageAndIgnoresOthers) {
  struct Row {
    WimMessage message;
    const char *line;
  };
  // A progress message ends in a carriage return, so on a console the next percentage overwrites
  // it; the others end their line. The unhandled number 38009 writes nothing, yet callback_text
  // still expects success for it.
  const Row rows[] = {
      {{kWimMsgProgress, 42, {}, 0}, "42 %\r"},
      {{kWimMsgError, 0, "Windows\\a.dll", 5}, "ERROR: Windows\\a.dll [err = 5]\n"},
      {{kWimMsgRetry, 0, "b", 32}, "RETRY: b [err = 32]\n"},
      {{kWimMsgInfo, 0, "c", 0}, "INFO: c [err = 0]\n"},
      {{kWimMsgWarning, 0, "d", 2}, "WARNING: d [err = 2]\n"},
      {{38009, 0, "ignored", 1}, ""},
  };
  for (const auto &row : rows)
    EXPECT_EQ(callback_text(row.message), row.line) << row.message.number;
}

class WimOperations : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fixture::fresh_dir("wim_operations");
    // The tree comes first because the WIM is captured from it.
    DUPLORA_ASSERT_FIXTURE(fixture::make_pe_tree(dir_ / "tree"));
    DUPLORA_ASSERT_FIXTURE(fixture::capture_pe_wim(dir_ / "tree", dir_ / "boot.wim"));
  }
  stdfs::path dir_;
};

TEST_F(WimOperations, ApplyGivesTheCapturedTree) {
  ASSERT_EQ(ApplyWimImage((dir_ / "boot.wim").string(), (dir_ / "out").string(),
                          (dir_ / "temp").string()),
            1);
  // The digests compare the applied files with the source tree, the two registry hives included,
  // so a changed byte in one of them fails the test.
  for (const char *file : {"Windows/System32/startnet.cmd", "Windows/System32/config/SYSTEM",
                           "Windows/System32/config/SOFTWARE", "Windows/Boot/PXE/bootmgr.exe"})
    EXPECT_EQ(fixture::sha256_file(dir_ / "out" / file), fixture::sha256_file(dir_ / "tree" / file))
        << file;
  EXPECT_EQ(read_all(dir_ / "out/Windows/System32/startnet.cmd"), fixture::kPeStartnet);
}

TEST_F(WimOperations, CaptureWritesABootableXpressImageThatWiminfoReads) {
  const stdfs::path wim = dir_ / "captured.wim";
  ASSERT_EQ(CaptureBootWim((dir_ / "tree").string(), wim.string(), (dir_ / "temp").string()), 1);
  auto info = fixture::run_tool({"wiminfo", wim.string()});
  ASSERT_EQ(info.status, 0) << info.output;
  // The spaces belong to the column layout that wiminfo prints, so the search text must keep them
  // exactly.
  EXPECT_NE(info.output.find("Image Count:    1"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("Boot Index:     1"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("XPRESS"), std::string::npos) << info.output;
  auto dir = fixture::run_tool({"wimdir", wim.string(), "1"});
  EXPECT_NE(dir.output.find("/Windows/System32/startnet.cmd"), std::string::npos) << dir.output;
  // wimverify reads the stored data back against its hashes, which the listings above do not do.
  auto verify = fixture::run_tool({"wimverify", wim.string()});
  EXPECT_EQ(verify.status, 0) << verify.output;
}

TEST_F(WimOperations, FailedCaptureLeavesTheOldWimAndNoPartialFile) {
  const stdfs::path wim = dir_ / "boot.wim";
  // Taken before the capture, since the failed call is given this same file as its destination.
  const std::string before = fixture::sha256_file(wim);
  std::FILE *out = std::tmpfile();
  EXPECT_EQ(CaptureBootWim((dir_ / "missing").string(), wim.string(), "", out), 0);
  std::rewind(out);
  std::string text;
  for (int c; (c = std::fgetc(out)) != EOF;)
    text += static_cast<char>(c);
  std::fclose(out);
  // The library's error about the missing folder, then the capture's own line.
  EXPECT_EQ(text.rfind("ERROR: " + (dir_ / "missing").string(), 0), 0u) << text;
  EXPECT_TRUE(text.ends_with("Applying image failed\n")) << text;
  EXPECT_EQ(plat::last_error(), plat::kFileNotFound);
  EXPECT_EQ(fixture::sha256_file(wim), before);
  for (const auto &entry : stdfs::directory_iterator(dir_))
    EXPECT_EQ(entry.path().filename().string().find(".part"), std::string::npos);
}

TEST_F(WimOperations, ApplyRefusesAWimWithoutImagesWithInvalidParameter) {
  // Deleting image 1 leaves a readable WIM that holds no image, so the expected error is an
  // invalid parameter and not corruption.
  auto del = fixture::run_tool({"wimdelete", (dir_ / "boot.wim").string(), "1"});
  ASSERT_EQ(del.status, 0) << del.output;
  EXPECT_EQ(ApplyWimImage((dir_ / "boot.wim").string(), (dir_ / "out").string(), ""), 0);
  EXPECT_EQ(plat::last_error(), plat::kInvalidParameter);
}

TEST_F(WimOperations, ApplyOfACorruptedWimFails) {
  const stdfs::path wim = dir_ / "boot.wim";
  // Damage the compressed data after the 208-byte header: a resource or its hash breaks.
  {
    // Opening for both reading and writing keeps the existing content. The junk replaces bytes 300
    // to 499, and the end of the block closes the file, so the data is written out before the
    // apply reads it.
    std::fstream f(wim, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(300);
    const std::string junk(200, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  EXPECT_EQ(ApplyWimImage(wim.string(), (dir_ / "out").string(), ""), 0);
  EXPECT_EQ(plat::last_error(), plat::kFileCorrupt);
  // Not a WIM at all.
  std::ofstream(dir_ / "plain.wim") << "not an image";
  EXPECT_EQ(ApplyWimImage((dir_ / "plain.wim").string(), (dir_ / "out2").string(), ""), 0);
  EXPECT_EQ(plat::last_error(), plat::kFileCorrupt);
  // A missing file must be told apart from a damaged one by its error code, as both return 0.
  EXPECT_EQ(ApplyWimImage((dir_ / "none.wim").string(), (dir_ / "out3").string(), ""), 0);
  EXPECT_EQ(plat::last_error(), plat::kFileNotFound);
}

} // namespace
