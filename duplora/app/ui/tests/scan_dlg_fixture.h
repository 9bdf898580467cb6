// What the disk check dialog's tests of both builds share: a machine whose program folder runs
// the DiskPart stand-in, one temporary drive letter the program gave, and the machine's
// BootExecute list and power requests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "duplora/app/app_startup.h"
#include "duplora/app/ui/tests/ui_test_env.h"
#include "duplora/copyrun/boot_time_copy.h"
#include "platform/process.h"
#include "platform/registry.h"

namespace uitest {

class ScanDlgTest : public UiMachineTest {
protected:
  void SetUp() override {
    UiMachineTest::SetUp();
    realBin_ = plat::bin_dir();
    const std::filesystem::path program = machine_->dir() / "program";
    std::filesystem::create_directories(program);
    std::filesystem::create_symlink(realBin_ / "diskpart", program / "diskpart");
    setenv("DUPLORA_BIN_DIR", program.c_str(), 1);
    theApp.TempLetterMask = 1u << ('T' - 'A');
  }
  void TearDown() override {
    setenv("DUPLORA_BIN_DIR", realBin_.c_str(), 1);
    theApp.TempLetterMask = 0;
    UiMachineTest::TearDown();
  }
  // The BootExecute entries, in order; empty when there is no list.
  static std::vector<std::string> BootExecute() {
    auto key = plat::registry::Key::open(plat::registry::Root::LocalMachine, kSessionManagerKey);
    if (!key)
      return {};
    return key->get_multi_string("BootExecute").value_or(std::vector<std::string>{});
  }
  // The temporary letter T: went, through its DiskPart script.
  bool LetterRemoved() const {
    return theApp.TempLetterMask == 0 &&
           machine_->CountLog("一時的に割り当てた T: ドライブのレターを削除します。") == 1;
  }

  std::filesystem::path realBin_;
};

} // namespace uitest
