// What the boot-media maker's tests share: a machine folder of their own with instant waits,
// scripted answers and the registry open to writes.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/machine.h"
#include "platform/prompt.h"
#include "platform/registry.h"
#include "testing/disk_image.h"
#include "testing/machine_folder.h"
#include "testing/questions.h"

namespace rftest {

// A partition of a fixture image: its size in MiB and its type code.
inline fixture::PartitionSpec Part(uint64_t mib, const std::string &type = "0700") {
  fixture::PartitionSpec p;
  p.size_mib = mib;
  p.type = type;
  return p;
}

class RfMachineTest : public ::testing::Test {
protected:
  // Writes machine.json (the text given) into a fresh folder and points the process at it.
  void UseMachine(const std::string &json) {
    on_.reset(); // the machine before is let go first: its end forgets the current machine
    dir_ = fixture::fresh_dir(std::string("rf_") +
                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::ofstream(dir_ / "machine.json") << json;
    on_ = std::make_unique<fixture::OnMachine>(dir_);
    plat::registry::set_admin_override(true);
    plat::clear_recorded();
  }
  void TearDown() override {
    plat::registry::set_admin_override(std::nullopt);
    on_.reset();
  }
  void Answers(const std::string &json) const { std::ofstream(dir_ / "answers.json") << json; }
  static bool Asked(const std::string &fragment) { return fixture::asked(fragment); }
  std::filesystem::path dir_;
  std::unique_ptr<fixture::OnMachine> on_;
};

} // namespace rftest
