// End-to-end runs of the Windows PE build on a machine without a system drive whose source
// disk's volumes carry drive letters (C: is the source's Windows): the program's log, written
// from its start to its refusal, lies in the program's own folder, and neither the source nor
// the target is written.
#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "duplora/copyrun/e2e_tests/e2e_rig.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/letters.h"
#include "platform/process.h"
#include "testing/disk_image.h"
#include "testing/machine_folder.h"

namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// A Windows PE machine that shows no RAM drive: disk 0 a copy of the GPT source with its
// letters (C: its Windows volume), disk 1 a blank target.
class NoSystemDriveMachine {
public:
  explicit NoSystemDriveMachine(const e2e::SourceDisk &source)
      : dir_(fixture::fresh_dir("main_log_e2e")) {
    if (!source.why.empty()) {
      why = source.why;
      skip = source.skip;
      return;
    }
    if (fixture::run_tool({"cp", "--sparse=always", source.image.string(), Image(0).string()})
            .status != 0) {
      why = "the source disk could not be copied";
      return;
    }
    std::ofstream(Image(1), std::ios::binary).close();
    fs::resize_file(Image(1), 256ull << 20);
    plat::Machine machine;
    machine.time_scale = 0;
    machine.pe = true;
    machine.firmware = plat::Firmware::Uefi;
    machine.disks = {
        fixture::machine_disk(Image(0), "Source Disk", "SRC-0001", plat::BusType::Sata),
        fixture::machine_disk(Image(1), "Target Disk", "TGT-0001", plat::BusType::Sata)};
    for (size_t i = 0; i < source.parts.size(); ++i)
      if (source.parts[i].letter != 0)
        machine.volumes.push_back({source.parts[i].letter, 0, static_cast<int>(i + 1), {}});
    if (auto written = fixture::write_machine_folder(dir_, machine); !written.ok()) {
      why = written.error().text();
      return;
    }
    on_ = std::make_unique<fixture::OnMachine>(dir_);
    auto c = plat::letters::volume_of_letter('C');
    if (!c || c->disk != 0) {
      why = "C: is not the source's volume";
      return;
    }
    if (plat::letters::system_drive().ok()) {
      why = "the machine has a system drive";
      return;
    }
    sourceSha_ = e2e::Sha256File(Image(0));
  }
  ~NoSystemDriveMachine() {
    plat::fs::unmount_all();
    on_.reset();
  }

  std::string why;
  bool skip = false;

  fs::path Image(int n) const { return dir_ / ("disk" + std::to_string(n) + ".img"); }

  uint32_t Run(const char *program, const std::vector<std::string> &args, std::string *output) {
    plat::fs::unmount_all();
    plat::ProcessOptions options;
    options.capture_output = true;
    options.merge_stderr = true;
    options.env = {{"DUPLORA_MACHINE", dir_.string()}, {"QT_QPA_PLATFORM", "offscreen"}};
    auto run = plat::run(program, args, options, 600000);
    plat::fs::unmount_all();
    if (!run.ok()) {
      ADD_FAILURE() << program << ": " << run.error().text();
      return 0xFFFFFFFF;
    }
    *output = run->output;
    return run->exit_code;
  }

  std::string Prompts() const { return Slurp(dir_ / "run" / "prompts.log"); }
  bool SourceUnchanged() const { return e2e::Sha256File(Image(0)) == sourceSha_; }
  bool TargetBlank() const {
    const auto head = e2e::ReadBytes(Image(1), 0, 1 << 20);
    return std::all_of(head.begin(), head.end(), [](uint8_t b) { return b == 0; });
  }

private:
  fs::path dir_;
  std::unique_ptr<fixture::OnMachine> on_;
  std::string sourceSha_;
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
  const std::string text = Slurp(log);
  EXPECT_NE(text.find("ログの保存先：" + plat::bin_dir().string() + ")"), std::string::npos)
      << text;
  EXPECT_NE(text.find("Windows PE ではコマンドラインを使用できません。"), std::string::npos)
      << text;
  EXPECT_TRUE(m.SourceUnchanged()) << "the source changed";
  EXPECT_TRUE(m.TargetBlank());
  fs::remove(log, ec);
}

} // namespace
