// Tests of the guard around programs' main: an escaping exception becomes one line on stderr
// and a failure code instead of an abort.
#include "platform/main_guard.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "testing/disk_image.h"
#include "testing/machine_folder.h"

namespace {

// Writable arrays, since argv holds char * and string literals do not convert to that. The
// messages expected below start with "SomeTool", the last part of this path.
char g_program[] = "/opt/duplora/bin/SomeTool";
char g_arg[] = "/x";
char *g_argv[] = {g_program, g_arg, nullptr};

struct Outcome {
  int code;
  std::string err;
};

// Runs body under run_main and returns its code with what it wrote to stderr. The capture starts
// before the call and is read after it. body is a plain function pointer, so only lambdas without
// captures can be passed.
Outcome guarded(int (*body)(int, char **), int failure_code = plat::kMainFailed) {
  ::testing::internal::CaptureStderr();
  int code = plat::run_main(2, g_argv, body, failure_code);
  return {code, ::testing::internal::GetCapturedStderr()};
}

} // namespace

TEST(MainGuard, ExceptionsBecomeOneLineAndAFailureCode) {
  struct Case {
    int (*body)(int, char **);
    int failure_code;
    int code;
    // Compared in full. Each line break inside what() becomes a space: "disk 3:\nunreadable\r\n"
    // ends in two spaces before the single closing newline.
    std::string err;
  } cases[] = {
      {[](int argc, char **argv) { return argc == 2 && std::string(argv[1]) == "/x" ? 7 : 0; },
       plat::kMainFailed, 7, ""},
      {[](int, char **) -> int { throw std::runtime_error("disk 3:\nunreadable\r\n"); },
       plat::kMainFailed, 1, "SomeTool: unexpected error: disk 3: unreadable  \n"},
      {[](int, char **) -> int { throw 42; }, 4, 4,
       "SomeTool: unexpected error: an exception of unknown type\n"},
      {[](int, char **) -> int { throw std::bad_alloc(); }, plat::kMainFailed, 1,
       "SomeTool: unexpected error: std::bad_alloc\n"},
  };
  for (const auto &c : cases) {
    Outcome o = guarded(c.body, c.failure_code);
    EXPECT_EQ(o.code, c.code) << c.err;
    EXPECT_EQ(o.err, c.err);
  }
}

// A machine folder that cannot be loaded ends the program before its main, with the reason.
TEST(MainGuard, AMachineThatCannotBeLoadedIsReportedWithItsReason) {
  const std::filesystem::path dir = fixture::fresh_dir("main_guard_machine");
  struct Case {
    const char *json; // nullptr: no machine.json at all
    const char *reason;
  } cases[] = {
      {"{\"disks\": [", "not valid JSON"},
      {"{\"disks\": [{\"image\": \"../outside.img\"}]}", "leaves the machine folder"},
      {nullptr, "cannot open"},
  };
  // Static because the lambda must convert to a function pointer and so cannot capture a local.
  static bool ran;
  for (const auto &c : cases) {
    // The folder is shared by the rows; without this the nullptr row would find the file of the
    // row before.
    std::filesystem::remove(dir / "machine.json");
    if (c.json)
      std::ofstream(dir / "machine.json") << c.json;
    fixture::OnMachine on(dir);
    ran = false;
    Outcome o = guarded(
        [](int, char **) {
          ran = true;
          return 0;
        },
        3);
    EXPECT_EQ(o.code, 3) << o.err;
    EXPECT_FALSE(ran);
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(o.err.rfind("SomeTool: the machine cannot be loaded: ", 0), 0u) << o.err;
    EXPECT_NE(o.err.find(c.reason), std::string::npos) << o.err;
    // The first newline must be the last character. Empty output would pass too, as npos equals 0
    // - 1, but the prefix test rules it out.
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << "one line";
  }
}
