// End-to-end runs of the main program's builds that must write nothing: a copy refused for its
// target (the running system's disk, a disk with a volume the host mounted, a blank source onto
// another disk) leaves every disk image byte for byte as it was, not even a disk signature
// written; the Windows PE build refuses a command-line copy before its countdown.
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "duplora/base/option_settings.h"
#include "duplora/copyrun/e2e_tests/e2e_rig.h"
#include "platform/fs.h"
#include "platform/letters.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "testing/disk_image.h"
#include "testing/host_mount.h"
#include "testing/machine_folder.h"
#include "testing/volumes.h"

namespace {

namespace fs = std::filesystem;

// The running system's disk: one NTFS volume with a Windows folder and room for the protection's
// temporary file, built once.
fs::path SystemImage(std::string *why) {
  static std::mutex mutex;
  static fs::path image;
  static std::string failure;
  std::lock_guard<std::mutex> lock(mutex);
  if (image.empty() && failure.empty()) {
    const fs::path path = fixture::fresh_dir("main_gate_system_disk") / "system.img";
    fixture::DiskImageSpec spec;
    spec.size_mib = 1500;
    spec.partitions = {{.size_mib = 0, .type = "0700"}};
    auto placed = fixture::make_disk_image(path, spec);
    fixture::VolumeContent content;
    content.label = "OS";
    content.entries = {fixture::folder_entry("Windows"),
                       fixture::folder_entry("Windows\\System32")};
    if (!placed)
      failure = placed.error().text();
    else if (auto made = fixture::make_volume(path, 512, (*placed)[0], content); !made.ok())
      failure = made.error().text();
    else
      image = path;
  }
  *why = failure;
  return image;
}

// Disk 0 the source (letterless volumes), disk 1 a target of `targetMib` (blank, or with one
// partition the host can mount), disk 2 the running system as C:.
class GateMachine {
public:
  GateMachine(const std::string &name, uint64_t targetMib, bool targetPartition)
      : dir_(fixture::fresh_dir("main_gate_" + name)) {
    const e2e::SourceDisk &source = e2e::GptSource();
    if (!source.why.empty()) {
      why = source.why;
      skip = source.skip;
      return;
    }
    const fs::path system = SystemImage(&why);
    if (system.empty())
      return;
    for (const auto &[from, to] : {std::pair{source.image, Image(0)}, {system, Image(2)}})
      if (fixture::run_tool({"cp", "--sparse=always", from.string(), to.string()}).status != 0)
        why = "the machine's disks could not be made";
    std::ofstream(Image(1), std::ios::binary).close();
    fs::resize_file(Image(1), targetMib << 20);
    if (targetPartition &&
        fixture::run_tool({"sgdisk", "-n", "1:2048:+16M", "-t", "1:8300", Image(1).string()})
                .status != 0)
      why = "the target's partition could not be made";
    plat::Machine machine;
    machine.time_scale = 0;
    machine.system_disk = 2;
    machine.disks = {
        fixture::machine_disk(Image(0), "Source Disk", "SRC-0001", plat::BusType::Sata),
        fixture::machine_disk(Image(1), "Target Disk", "TGT-0001", plat::BusType::Sata),
        fixture::machine_disk(Image(2), "System Disk", "SYS-0001", plat::BusType::Sata)};
    machine.volumes.push_back({'C', 2, 1, {}});
    if (auto written = fixture::write_machine_folder(dir_, machine); !written.ok()) {
      why = written.error().text();
      return;
    }
    on_ = std::make_unique<fixture::OnMachine>(dir_);
    plat::registry::set_admin_override(true);
    auto key = plat::registry::Key::create(plat::registry::Root::LocalMachine, kDuploraKey);
    if (!key || !key->set_dword("Ewftempsize", 1024).ok() ||
        !key->set_string("Log_Path", (dir_ / "log").string()).ok())
      why = "the machine's options could not be written";
    if (auto volumes = plat::letters::volumes())
      for (const auto &volume : *volumes)
        if (volume.disk != 2 && volume.letter != 0)
          (void)plat::letters::remove_letter(volume.letter);
    plat::fs::unmount_all();
  }
  ~GateMachine() {
    plat::fs::unmount_all();
    plat::registry::set_admin_override(std::nullopt);
    on_.reset();
  }

  std::string why;
  bool skip = false;

  fs::path Image(int n) const { return dir_ / ("disk" + std::to_string(n) + ".img"); }
  std::vector<std::string> Shas() const {
    return {e2e::Sha256File(Image(0)), e2e::Sha256File(Image(1)), e2e::Sha256File(Image(2))};
  }

  uint32_t Run(const char *program, const std::vector<std::string> &args, std::string *output) {
    plat::fs::unmount_all();
    plat::ProcessOptions options;
    options.capture_output = true;
    options.merge_stderr = true;
    options.env = {{"DUPLORA_MACHINE", dir_.string()}, {"QT_QPA_PLATFORM", "offscreen"}};
    auto run = plat::run(program, args, options, 600000);
    if (!run.ok()) {
      ADD_FAILURE() << program << ": " << run.error().text();
      return 0xFFFFFFFF;
    }
    *output = run->output;
    plat::fs::unmount_all();
    return run->exit_code;
  }

  // Every log line and every prompt of the programs.
  std::string Texts() const {
    std::string all;
    std::error_code ec;
    for (const auto &entry : fs::recursive_directory_iterator(dir_, ec))
      if (entry.path().extension() == ".log") {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        all += text.str();
      }
    return all;
  }

private:
  fs::path dir_;
  std::unique_ptr<fixture::OnMachine> on_;
};

#define MACHINE_OR_SKIP(m)                                                                         \
  if (!(m).why.empty()) {                                                                          \
    if ((m).skip)                                                                                  \
      GTEST_SKIP() << (m).why;                                                                     \
    FAIL() << (m).why;                                                                             \
  }

// Copies refused for their disks: a failure code, the reason in the log, and no disk changed.
TEST(MainGate, RefusedCopiesWriteNoDisk) {
  GateMachine m("refused", 160, false);
  MACHINE_OR_SKIP(m);
  struct Case {
    std::vector<std::string> args;
    const char *text;
  } cases[] = {
      // A blank source refused as too small for nothing, while the target is the source's disk.
      {{"/COPY", "/S:1", "/D:0"}, nullptr},
      {{"/COPY", "/S:0", "/D:2"}, "起動中の Windows を含んでいる"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    const auto before = m.Shas();
    std::string output;
    EXPECT_EQ(m.Run("DuploraWin", c.args, &output), 1u) << output << m.Texts();
    if (c.text)
      EXPECT_NE(m.Texts().find(c.text), std::string::npos) << m.Texts();
    EXPECT_EQ(m.Shas(), before) << "a refused copy wrote a disk";
  }
}

// A target whose volume the host mounted (not the suite) is refused before its erase, with the
// mount named; neither disk changes.
TEST(MainGate, HostMountedTargetIsRefused) {
  GateMachine m("host_mounted", 160, true);
  MACHINE_OR_SKIP(m);
  auto mount = fixture::HostMount::make(m.Image(1), 1 << 20, 16 << 20,
                                        fixture::fresh_dir("main_gate_media") / "usb stick");
  if (!mount)
    GTEST_SKIP() << "no host mount here: " << mount.error().text();
  const auto before = m.Shas();
  std::string output;
  EXPECT_EQ(m.Run("DuploraWin", {"/COPY", "/S:0", "/D:1"}, &output), 1u) << output << m.Texts();
  EXPECT_NE(m.Texts().find((*mount)->point().string()), std::string::npos)
      << "the refusal names the mount: " << m.Texts();
  EXPECT_EQ(m.Texts().find("コピーに成功しました。"), std::string::npos);
  EXPECT_EQ(m.Shas(), before) << "a refused copy wrote a disk";
}

// The Windows PE build's refusal of a command line is known at once: it comes before the
// countdown, whose end would start the copy.
TEST(MainGate, PeBuildRefusesBeforeTheCountdown) {
  GateMachine m("pe_refusal", 160, false);
  MACHINE_OR_SKIP(m);
  const auto before = m.Shas();
  std::string output;
  EXPECT_EQ(m.Run("Duplora", {"/COPY", "/S:0", "/D:1"}, &output), 1u) << output;
  const std::string texts = m.Texts();
  EXPECT_NE(texts.find("Windows PE ではコマンドラインを使用できません。"), std::string::npos)
      << texts;
  EXPECT_EQ(texts.find("コマンドラインによるコピーを開始します..."), std::string::npos)
      << "the countdown ran to its end first: " << texts;
  EXPECT_EQ(m.Shas(), before);
}

} // namespace
