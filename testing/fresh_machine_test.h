// A GoogleTest fixture whose every test runs on an empty test machine of its own.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "platform/machine.h"
#include "testing/disk_image.h"

namespace fixture {

// Each test gets the fresh folder "<prefix><test name>" whose machine.json sets time scale 0
// and nothing else, and DUPLORA_MACHINE names it until the test ends. A derived fixture that
// adds to SetUp or TearDown calls this one's first, or last.
class FreshMachineTest : public ::testing::Test {
protected:
  explicit FreshMachineTest(std::string prefix) : prefix_(std::move(prefix)) {}

  void SetUp() override {
    dir_ = fresh_dir(prefix_ + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::ofstream(dir_ / "machine.json") << R"({"time_scale": 0})";
    ::setenv("DUPLORA_MACHINE", dir_.c_str(), 1);
    plat::reset_machine();
  }
  void TearDown() override {
    ::unsetenv("DUPLORA_MACHINE");
    plat::reset_machine();
  }

  std::filesystem::path dir_; // the machine's folder

private:
  std::string prefix_;
};

} // namespace fixture
