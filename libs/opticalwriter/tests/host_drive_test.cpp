// The host's optical drives under the test guard: the files DUPLORA_HOST_RECORDERS lists stand
// in for the drives libburn would find, take letters from D on and answer the path a read-back
// opens; nothing else is ever scanned or admitted.
#include "libs/opticalwriter/opticalwriter.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testing/disk_image.h"
#include "testing/on_host.h"

namespace fs = std::filesystem;

namespace {

std::string ReadFile(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string ErrorMessage() {
  char buf[520];
  int len = 0;
  if (!Imapi_GetErrorMessage(buf, sizeof buf, &len))
    return {};
  return std::string(buf, static_cast<size_t>(len));
}

// The device path of the drive at `letter`; nullopt when the library answers none.
std::optional<std::string> DevicePath(char16_t letter) {
  char buf[4096];
  int len = -1;
  if (!Imapi_GetDevicePath(letter, buf, sizeof buf, &len))
    return std::nullopt;
  EXPECT_EQ(static_cast<size_t>(len), std::strlen(buf));
  return std::string(buf);
}

class HostDriveTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fixture::fresh_dir(std::string("ow_host_") +
                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override { Imapi_unInit(); }
  fs::path dir_;
};

TEST_F(HostDriveTest, AdmittedFilesAreTheDrivesAndNameTheirDevicePaths) {
  const fs::path first = dir_ / "drive-d.bin", second = dir_ / "drive-e.bin";
  std::ofstream(first, std::ios::binary).flush();
  std::ofstream(second, std::ios::binary).flush();
  fixture::OnHost host("none", first.string() + "," + second.string());
  ASSERT_EQ(Imapi_Init(), 1) << ErrorMessage();
  int count = 0;
  ASSERT_EQ(Imapi_GetDeviceCount(&count), 1);
  EXPECT_EQ(count, 2);
  char name[520];
  int len = 0;
  ASSERT_EQ(Imapi_GetDeviceName(1, name, sizeof name, &len), 1);
  EXPECT_NE(std::string(name).find("(E:)"), std::string::npos) << name;

  struct Case {
    char16_t letter;
    std::optional<std::string> path; // libburn's address of the drive without "stdio:"
  };
  const Case cases[] = {
      {u'D', first.string()}, {u'E', second.string()}, {u'F', std::nullopt}, {u'd', std::nullopt}};
  for (const Case &c : cases) {
    SCOPED_TRACE(static_cast<char>(c.letter));
    EXPECT_EQ(DevicePath(c.letter), c.path);
  }

  // The path is the drive's own: what a burn wrote to D is what reading the path gives.
  const fs::path iso = dir_ / "image.iso";
  std::string data(2048 * 24, '\0');
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>(i * 13 + i / 2048);
  std::ofstream(iso, std::ios::binary) << data;
  ASSERT_EQ(Imapi_Burn(u'D', iso.c_str()), 1) << ErrorMessage();
  EXPECT_EQ(ReadFile(*DevicePath(u'D')).substr(0, data.size()), data);
  EXPECT_TRUE(ReadFile(second).empty()) << "the other drive was not written";
}

// Under the guard the host's drives are only the admitted files: without a list there is none
// (the build machine's own drives are never scanned), and a list naming a device node, a
// relative path, a symbolic link or a file in a missing folder admits nothing at all.
TEST_F(HostDriveTest, TheGuardAdmitsOnlyPlainFiles) {
  const fs::path file = dir_ / "drive.bin";
  std::ofstream(file, std::ios::binary).flush();
  fs::create_symlink(file, dir_ / "link.bin");
  struct Case {
    std::optional<std::string> list;
    int32_t code; // of the failed start
  };
  const Case cases[] = {
      {std::nullopt, 0}, // no drive: text 27
      {"", 0},
      {"/dev/null", static_cast<int32_t>(0x80070005u)},
      {"drive.bin", static_cast<int32_t>(0x80070005u)},
      {(dir_ / "link.bin").string(), static_cast<int32_t>(0x80070005u)},
      {(dir_ / "missing" / "drive.bin").string(), static_cast<int32_t>(0x80070005u)},
      {file.string() + ",/dev/null", static_cast<int32_t>(0x80070005u)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.list.value_or("<unset>"));
    fixture::OnHost host("none", c.list);
    EXPECT_EQ(Imapi_Init(), 0);
    EXPECT_EQ(Imapi_GetErrorCode(), c.code) << ErrorMessage();
    if (c.code == 0) {
      EXPECT_EQ(ErrorMessage(), "書き込み可能なドライブが接続されていません(27)");
    }
    Imapi_unInit();
  }
}

} // namespace
