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
#include "platform/text.h"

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
    std::vector<std::string> entries;
    auto key = plat::registry::Key::open(plat::registry::Root::LocalMachine, kSessionManagerKey);
    if (!key)
      return entries;
    auto value = key->query_value("BootExecute");
    if (!value)
      return entries;
    std::u16string entry;
    for (size_t i = 0; i + 1 < value->data.size(); i += 2) {
      const auto unit = static_cast<char16_t>(value->data[i] | value->data[i + 1] << 8);
      if (unit != 0) {
        entry.push_back(unit);
        continue;
      }
      if (entry.empty())
        break;
      entries.push_back(plat::text::utf16_to_utf8(entry));
      entry.clear();
    }
    return entries;
  }
  // The temporary letter T: went, through its DiskPart script.
  bool LetterRemoved() const {
    return theApp.TempLetterMask == 0 &&
           machine_->CountLog("一時的に割り当てた T: ドライブのレターを削除します。") == 1;
  }

  std::filesystem::path realBin_;
};

} // namespace uitest
