// Tests of cabinet extraction: members placed by their names, and a cabinet whose member name
// would leave the destination ("..\", an absolute path, a drive letter) refused whole before
// anything is written.
#include "rescueforge/builder/cabinet.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/disk_image.h"

namespace {

namespace stdfs = std::filesystem;
using namespace rescueforge;

std::string Read(const stdfs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Cabinet : public ::testing::Test {
protected:
  void SetUp() override {
    if (!fixture::have_tool("gcab"))
      GTEST_SKIP() << "gcab missing";
    dir_ = fixture::fresh_dir(std::string("cabinet_") +
                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  // A cabinet made by gcab of one member "XXXXXevil.txt" and "good.txt", the first member's
  // name then rewritten in place to `name` (of the same length): cabinet names carry no
  // checksum, so the cabinet stays readable.
  stdfs::path Made(const std::string &name) {
    const stdfs::path src = dir_ / "src";
    stdfs::create_directories(src);
    std::ofstream(src / "XXXXXevil.txt") << "evil";
    std::ofstream(src / "good.txt") << "good";
    const stdfs::path cab = dir_ / "kit.cab";
    fixture::ToolOptions options;
    options.cwd = src;
    auto made =
        fixture::run_tool({"gcab", "-c", cab.string(), "good.txt", "XXXXXevil.txt"}, options);
    EXPECT_EQ(made.status, 0) << made.output;
    std::string bytes = Read(cab);
    const auto at = bytes.find("XXXXXevil.txt");
    EXPECT_NE(at, std::string::npos);
    EXPECT_EQ(name.size(), 13u);
    bytes.replace(at, name.size(), name);
    std::ofstream(cab, std::ios::binary | std::ios::trunc) << bytes;
    return cab;
  }
  stdfs::path dir_;
};

TEST_F(Cabinet, MembersThatWouldLeaveTheFolderRefuseTheCabinetWhole) {
  const stdfs::path dest = dir_ / "out" / "inner";
  const auto ok = Made("sub\\evil.txtx");
  std::string why;
  EXPECT_EQ(ExtractCabinetMembers(ok.string(), dest.string() + "/", "*", &why), 2) << why;
  EXPECT_EQ(Read(dest / "good.txt"), "good");
  EXPECT_EQ(Read(dest / "sub" / "evil.txtx"), "evil");
  for (const std::string name : {"..\\evil.txtxx", "\\tmp\\evil.txt", "C:\\evil.txtxx",
                                 "C:evil.txtxxx", "a\\..\\..\\evil1", "/tmp/evil.txt"}) {
    stdfs::remove_all(dir_ / "out");
    const auto cab = Made(name);
    why.clear();
    EXPECT_EQ(ExtractCabinetMembers(cab.string(), dest.string() + "/", "*", &why), -1) << name;
    EXPECT_NE(why.find("kit.cab"), std::string::npos) << name << ": " << why;
    EXPECT_FALSE(IsSafeMemberName(name)) << name;
    // Nothing was written, neither the good member nor anything beside the folder.
    EXPECT_FALSE(stdfs::exists(dest / "good.txt")) << name;
    EXPECT_FALSE(stdfs::exists(dir_ / "out" / "evil.txtxx")) << name;
    EXPECT_FALSE(stdfs::exists(dir_ / "out" / "evil1")) << name;
    EXPECT_EQ(ExtractCabinet(cab.string(), dest.string() + "/"), 0) << name;
  }
  EXPECT_FALSE(stdfs::exists("/tmp/evil.txt"));
}

} // namespace
