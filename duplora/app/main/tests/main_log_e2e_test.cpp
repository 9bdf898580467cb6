// End-to-end runs of the Windows PE build on a machine without a system drive whose source
// disk's volumes carry drive letters (C: is the source's Windows): the program's log, written
// from its start to its refusal, lies in the program's own folder, and neither the source nor
// the target is written.
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "duplora/app/main/tests/main_test_machine.h"
#include "duplora/copyrun/e2e_tests/e2e_rig.h"
#include "platform/clock.h"
#include "platform/letters.h"
#include "platform/process.h"
#include "testing/file_contents.h"

namespace {

namespace fs = std::filesystem;

using maintest::TestMachine;

// A Windows PE machine that shows no RAM drive: disk 0 a copy of the GPT source with its
// letters (C: its Windows volume), disk 1 a blank target.
class NoSystemDriveMachine : public TestMachine {
public:
  explicit NoSystemDriveMachine(const e2e::SourceDisk &source) : TestMachine(Spec(source)) {
    if (!why.empty())
      return;
    auto c = plat::letters::volume_of_letter('C');
    if (!c || c->disk != 0) {
      why = "C: is not the source's volume";
      return;
    }
    if (plat::letters::system_drive().ok())
      why = "the machine has a system drive";
  }

private:
  static maintest::MachineSpec Spec(const e2e::SourceDisk &source) {
    maintest::MachineSpec spec = maintest::MachineSpec::Of("main_log_e2e", source);
    spec.targetMib = 256;
    spec.pe = true;
    for (const e2e::PartPlan &part : source.parts)
      spec.sourceLetters.push_back(part.letter);
    return spec;
  }
};

// The program's folder of the programs this test starts (they inherit DUPLORA_BIN_DIR) and
// today's log file in it.
fs::path TodaysLogInProgramFolder() {
  const plat::SystemTime now = plat::now_local();
  char name[32];
  std::snprintf(name, sizeof name, "%04d-%02d-%02d.log", now.year, now.month, now.day);
  return plat::bin_dir() / name;
}

TEST(MainProgramLog, NoSystemDriveKeepsTheLogOffTheCopysDisks) {
  NoSystemDriveMachine m(e2e::GptSource());
  E2E_NEED(m);
  const fs::path log = TodaysLogInProgramFolder();
  std::error_code ec;
  fs::remove(log, ec);
  std::string output;
  // The Windows PE build refuses a command-line copy after its start-up lines are logged.
  EXPECT_EQ(m.Run("Duplora", {"/COPY", "/S:0", "/D:1"}, &output), 1u) << output;
  EXPECT_NE(m.Prompts().find("Windows PE ではコマンドラインを使用できません。"), std::string::npos)
      << m.Prompts();
  const std::string text = fixture::file_contents(log);
  const std::string logPlace = "ログの保存先：" + plat::bin_dir().string();
  const size_t at = text.find(logPlace);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_NE(text.compare(at + logPlace.size(), 1, ")"), 0) << "a stray bracket after the folder";
  EXPECT_NE(text.find("Windows PE ではコマンドラインを使用できません。"), std::string::npos)
      << text;
  EXPECT_TRUE(m.SourceUnchanged()) << "the source changed";
  EXPECT_TRUE(m.TargetBlank());
  fs::remove(log, ec);
}

} // namespace
