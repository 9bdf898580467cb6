// End-to-end runs of the main program's two builds as child processes on test machines
// (offscreen, time scale 0): "/COPY" copies with and without "/RESIZE" and "/SHUTDOWN", a
// copy-settings file copy, and the refusals (the Windows PE build's command line, a missing or
// old settings file, another target than the settings recorded, a missing target). Every copy is
// checked with the independent tools of the copy run's end-to-end tests, and the source's
// checksum never changes.
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "duplora/app/command_line.h"
#include "duplora/app/main/tests/main_test_machine.h"
#include "duplora/copyrun/e2e_tests/e2e_rig.h"
#include "duplora/copyrun/settings_file.h"
#include "testing/disk_image.h"

namespace {

namespace fs = std::filesystem;

using maintest::TestMachine;
using maintest::WriteSettingsFile;

// A machine of the Windows build: disk 0 the source (its volumes without drive letters, as the
// source protection a lettered live volume needs is not part of this build), disk 1 a blank
// target of `targetMib`, disk 2 the running system as C:.
maintest::MachineSpec CliSpec(const std::string &name, const e2e::SourceDisk &source,
                              uint64_t targetMib) {
  maintest::MachineSpec spec = maintest::MachineSpec::Of("main_e2e_" + name, source);
  spec.targetMib = targetMib;
  return spec;
}

TEST(MainProgram, CommandLineCopyWithResize) {
  TestMachine m(CliSpec("resize", e2e::GptSource(), 256));
  E2E_NEED(m);
  std::string output;
  EXPECT_EQ(m.Run("DuploraWin", {"/COPY", "/S:0", "/D:1", "/RESIZE"}, &output), 0u)
      << output << m.Log();
  maintest::ExpectCopied(m, e2e::GptSource(), false);
  m.ExpectSourceUnchanged();
  const std::string log = m.Log();
  EXPECT_NE(log.find("コマンドラインによるコピーを開始します..."), std::string::npos) << log;
  EXPECT_NE(log.find("Sorvane/Duplora は正常に終了しました。"), std::string::npos);
  // The source's volumes have no letters here, so none has a known used size to plan by: every
  // partition keeps its size and the rest of the target stays free.
  EXPECT_NE(log.find("コピーに成功しました。"), std::string::npos);
  EXPECT_EQ(m.PowerLog(), "");
}

TEST(MainProgram, CommandLineCopyThenShutdown) {
  TestMachine m(CliSpec("shutdown", e2e::GptSource(), 160));
  E2E_NEED(m);
  std::string output;
  EXPECT_EQ(m.Run("DuploraWin", {"/copy", "/s:0", "/d:1", "/shutdown"}, &output), 0u)
      << output << m.Log();
  maintest::ExpectCopied(m, e2e::GptSource(), false);
  m.ExpectSourceUnchanged();
  EXPECT_NE(m.PowerLog().find("shutdown"), std::string::npos) << m.PowerLog();
}

TEST(MainProgram, SettingsFileCopy) {
  TestMachine m(CliSpec("settings", e2e::GptSource(), 160));
  E2E_NEED(m);
  const fs::path plan = m.dir() / "plans with blanks" / "copy plan.QVF";
  fs::create_directories(plan.parent_path());
  ASSERT_TRUE(WriteSettingsFile(plan));
  std::string output;
  EXPECT_EQ(m.Run("DuploraWin", {plan.string()}, &output), 0u) << output << m.Log();
  maintest::ExpectCopied(m, e2e::GptSource(), false);
  m.ExpectSourceUnchanged();
}

// A settings file run against another target than it was made for: the question, answered No
// when nobody is there; the foreign disk is not erased.
TEST(MainProgram, SettingsFileRefusesAnotherTarget) {
  TestMachine m(CliSpec("identity", e2e::GptSource(), 160));
  E2E_NEED(m);
  const fs::path plan = m.dir() / "plan.qvf";
  ASSERT_TRUE(WriteSettingsFile(plan));
  ASSERT_EQ(
      fixture::run_tool({"sgdisk", "-n", "1:2048:+8M", "-t", "1:0700", m.Image(1).string()}).status,
      0);
  // The whole disk stays as it was, its sector 0 too: nothing, not even a disk signature, is
  // written to a disk that failed the identity check.
  const auto whole = [&m] {
    const auto bytes = e2e::ReadBytes(m.Image(1), 0, 160 << 20);
    return e2e::Sha256(std::string(bytes.begin(), bytes.end()));
  };
  const std::string before = whole();
  EXPECT_EQ(m.Run("DuploraWin", {plan.string()}), 1u);
  EXPECT_NE(m.Prompts().find("コピー先ディスクのIDがコピー設定時と異なります。"), std::string::npos)
      << m.Prompts();
  EXPECT_EQ(whole(), before);
  m.ExpectSourceUnchanged();
}

// Refusals: each shows its text and ends with a failure code; nothing is written.
TEST(MainProgram, Refusals) {
  TestMachine m(CliSpec("refusals", e2e::GptSource(), 160));
  E2E_NEED(m);
  const fs::path old = m.dir() / "old.qvf";
  {
    std::string head(26, '\0');
    const uint32_t version = 0x07FFFFFF;
    std::memcpy(head.data(), &version, 4);
    std::ofstream(old, std::ios::binary) << head;
  }
  struct Case {
    const char *program;
    std::vector<std::string> args;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"Duplora", {"/COPY", "/S:0", "/D:1"}, "Windows PE ではコマンドラインを使用できません。"},
      {"DuploraWin", {(m.dir() / "missing.qvf").string()}, kSettingsFileUnreadableText},
      {"DuploraWin", {old.string()}, kSettingsFileOldText},
      {"DuploraWin", {"/COPY", "/S:0"}, kTargetNotGivenText},
      {"DuploraWin", {"/COPY", "/S:0", "/D:7"}, "ディスク 7 がオープンできないため"},
      {"DuploraWin", {"/COPY", "/S:1", "/D:1"}, "同じディスク番号"},
      {"DuploraWin", {"/COPY", "/S:0", "/D:2"}, "起動中の Windows を含んでいる"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.program + (" " + c.args.back()));
    std::string output;
    EXPECT_EQ(m.Run(c.program, c.args, &output), 1u) << output;
    // prompts.log keeps line breaks escaped and the log drops them: the first line is looked
    // for.
    const std::string first = c.text.substr(0, c.text.find('\n'));
    EXPECT_NE((m.Prompts() + m.Log()).find(first), std::string::npos) << c.text;
    EXPECT_TRUE(m.TargetBlank());
  }
  m.ExpectSourceUnchanged();
}

} // namespace
