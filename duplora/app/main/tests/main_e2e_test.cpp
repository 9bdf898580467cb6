// End-to-end runs of the main program's two builds as child processes on test machines
// (offscreen, time scale 0): "/COPY" copies with and without "/RESIZE" and "/SHUTDOWN", a
// copy-settings file copy, and the refusals (the Windows PE build's command line, a missing or
// old settings file, another target than the settings recorded, a missing target). Every copy is
// checked with the independent tools of the copy run's end-to-end tests, and the source's
// checksum never changes.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "duplora/app/command_line.h"
#include "duplora/base/log.h"
#include "duplora/base/option_settings.h"
#include "duplora/copyrun/command_line_copy_checks.h"
#include "duplora/copyrun/copy_job.h"
#include "duplora/copyrun/e2e_tests/e2e_rig.h"
#include "duplora/copyrun/reduced_layout.h"
#include "duplora/copyrun/settings_file.h"
#include "duplora/diskmodel/copy_progress.h"
#include "duplora/diskmodel/disk_map.h"
#include "platform/fs.h"
#include "platform/letters.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/storage.h"
#include "testing/disk_image.h"
#include "testing/machine_folder.h"
#include "testing/volumes.h"

namespace {

namespace fs = std::filesystem;

// The running system's disk of every machine: one NTFS volume with a Windows folder and room
// for the protection's temporary file, built once.
const fs::path &SystemDiskImage(std::string *why) {
  static std::mutex mutex;
  static fs::path image;
  static std::string failure;
  std::lock_guard<std::mutex> lock(mutex);
  if (image.empty() && failure.empty()) {
    const fs::path dir = fixture::fresh_dir("main_e2e_system_disk");
    const fs::path path = dir / "system.img";
    fixture::DiskImageSpec spec;
    spec.style = fixture::TableStyle::Gpt;
    spec.size_mib = 1500;
    spec.partitions.resize(1);
    spec.partitions[0].size_mib = 0;
    spec.partitions[0].type = "0700";
    auto placed = fixture::make_disk_image(path, spec);
    if (!placed) {
      failure = placed.error().text();
    } else {
      fixture::VolumeContent content;
      content.kind = fixture::FsKind::Ntfs;
      content.label = "OS";
      content.entries = {fixture::folder_entry("Windows"),
                         fixture::folder_entry("Windows\\System32"),
                         fixture::file_entry("Windows\\System32\\note.txt", "system\r\n")};
      auto made = fixture::make_volume(path, 512, (*placed)[0], content);
      if (!made.ok())
        failure = made.error().text();
      else
        image = path;
    }
  }
  *why = failure;
  return image;
}

// A machine of the Windows build: disk 0 the source (its volumes without drive letters, as the
// source protection a lettered live volume needs is not part of this build), disk 1 a blank
// target, disk 2 the running system as C:.
class CliMachine {
public:
  CliMachine(const std::string &name, const e2e::SourceDisk &source, uint64_t targetMib)
      : source_(source), dir_(fixture::fresh_dir("main_e2e_" + name)) {
    if (!source.why.empty()) {
      why = source.why;
      skip = source.skip;
      return;
    }
    std::string systemWhy;
    const fs::path &system = SystemDiskImage(&systemWhy);
    if (system.empty()) {
      why = systemWhy;
      return;
    }
    for (const auto &[from, to] : {std::pair{source.image, Image(0)}, {system, Image(2)}})
      if (fixture::run_tool({"cp", "--sparse=always", from.string(), to.string()}).status != 0)
        why = "the machine's disks could not be made";
    std::ofstream(Image(1), std::ios::binary).close();
    fs::resize_file(Image(1), targetMib << 20);

    plat::Machine machine;
    machine.time_scale = 0;
    machine.system_disk = 2;
    machine.firmware = plat::Firmware::Uefi;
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
        !key->set_string("Log_Path", (dir_ / "log").string()).ok()) {
      why = "the machine's options could not be written";
      return;
    }
    auto volumes = plat::letters::volumes();
    if (!volumes) {
      why = volumes.error().text();
      return;
    }
    for (const auto &volume : *volumes)
      if (volume.disk == 0 && volume.letter != 0)
        (void)plat::letters::remove_letter(volume.letter);
    sourceSha_ = e2e::Sha256File(Image(0));
  }
  ~CliMachine() {
    plat::fs::unmount_all();
    plat::registry::set_admin_override(std::nullopt);
    on_.reset();
  }

  std::string why;
  bool skip = false;

  fs::path Image(int n) const { return dir_ / ("disk" + std::to_string(n) + ".img"); }
  const fs::path &dir() const { return dir_; }

  // Runs a build of the program with `args`: its exit code; its output in *output.
  uint32_t Run(const char *program, const std::vector<std::string> &args,
               std::string *output = nullptr) {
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
    if (output)
      *output = run->output;
    plat::fs::unmount_all();
    return run->exit_code;
  }

  // Texts asked or shown by the programs (prompts.log).
  std::string Prompts() const { return Slurp(dir_ / "run" / "prompts.log"); }
  // Every log line written by the programs.
  std::string Log() const {
    std::string all;
    std::error_code ec;
    for (const auto &entry : fs::recursive_directory_iterator(dir_, ec))
      if (entry.path().extension() == ".log" &&
          entry.path().string().find("Duplora") != std::string::npos)
        all += Slurp(entry.path());
    return all;
  }
  std::string PowerLog() const { return Slurp(dir_ / "power.log"); }

  void ExpectSourceUnchanged() const {
    EXPECT_EQ(e2e::Sha256File(Image(0)), sourceSha_) << "the source changed";
  }
  bool TargetBlank() const {
    const auto head = e2e::ReadBytes(Image(1), 0, 1 << 20);
    return std::all_of(head.begin(), head.end(), [](uint8_t b) { return b == 0; });
  }

  // The copy on the target: a clean GPT (sgdisk -v), and each of the source's partitions in
  // order, clean by its file system's own check and with the source's files.
  void ExpectCopied() {
    auto verify = fixture::run_tool({"sgdisk", "-v", Image(1).string()});
    EXPECT_NE(verify.output.find("No problems found"), std::string::npos) << verify.output;
    auto layout = plat::storage::read_layout(1);
    ASSERT_TRUE(layout.ok());
    ASSERT_EQ(layout->partitions.size(), source_.parts.size());
    for (size_t i = 0; i < source_.parts.size(); ++i) {
      const e2e::PartPlan &part = source_.parts[i];
      const auto &copy = layout->partitions[i];
      SCOPED_TRACE(part.label);
      const uint64_t offset = copy.offset, length = copy.length;
      EXPECT_GE(length, source_.placed[i].length);
      if (part.content == e2e::Content::Raw || part.content == e2e::Content::Pattern) {
        EXPECT_EQ(e2e::ReadBytes(Image(1), offset, source_.placed[i].length),
                  e2e::ReadBytes(Image(0), source_.placed[i].offset, source_.placed[i].length));
        continue;
      }
      EXPECT_EQ(e2e::CheckVolume(Image(1), offset, length, part.content), "");
      std::string why;
      const auto copied = e2e::VolumeFiles(Image(1), offset, length, part, &why);
      const auto original = e2e::VolumeFiles(Image(0), source_.placed[i].offset,
                                             source_.placed[i].length, part, &why);
      ASSERT_TRUE(copied && original) << why;
      EXPECT_EQ(*copied, *original);
    }
  }

  static std::string Slurp(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

private:
  const e2e::SourceDisk &source_;
  fs::path dir_;
  std::unique_ptr<fixture::OnMachine> on_;
  std::string sourceSha_;
};

#define MACHINE_OR_SKIP(m)                                                                         \
  if (!(m).why.empty()) {                                                                          \
    if ((m).skip)                                                                                  \
      GTEST_SKIP() << (m).why;                                                                     \
    FAIL() << (m).why;                                                                             \
  }

// Writes the copy-settings file of a same-style copy of disk 0 to disk 1, planned by the
// program's own command-line layout builder, as the wizard would save it.
bool WriteSettingsFile(const fs::path &path) {
  GetLogicDiskMap().Clear();
  if (!EnumerateDisks() || !RebuildDriveTables())
    return false;
  g_SourceDiskNumber = 0;
  g_TargetDiskNumber = 1;
  g_DeadCopy = 0;
  g_ResizeToTarget = 0;
  g_ShrinkNeeded = 0;
  g_ShutdownAfterCopy = 0;
  g_IgnoreDiskIds = 0;
  g_MoveRecoveryFirst = 0;
  g_AlignFirstPartition = 0;
  g_SourceIsGpt = 1;
  g_TargetIsGpt = 1;
  if (!CheckDiskSizeCommandLine(0, 1) || !BuildCommandLineLayout())
    return false;
  const int ok = OutputConfigFileVer8(path.string());
  plat::fs::unmount_all();
  return ok == 1;
}

TEST(MainProgram, CommandLineCopyWithResize) {
  CliMachine m("resize", e2e::GptSource(), 256);
  MACHINE_OR_SKIP(m);
  std::string output;
  EXPECT_EQ(m.Run("DuploraWin", {"/COPY", "/S:0", "/D:1", "/RESIZE"}, &output), 0u)
      << output << m.Log();
  m.ExpectCopied();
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
  CliMachine m("shutdown", e2e::GptSource(), 160);
  MACHINE_OR_SKIP(m);
  std::string output;
  EXPECT_EQ(m.Run("DuploraWin", {"/copy", "/s:0", "/d:1", "/shutdown"}, &output), 0u)
      << output << m.Log();
  m.ExpectCopied();
  m.ExpectSourceUnchanged();
  EXPECT_NE(m.PowerLog().find("shutdown"), std::string::npos) << m.PowerLog();
}

TEST(MainProgram, SettingsFileCopy) {
  CliMachine m("settings", e2e::GptSource(), 160);
  MACHINE_OR_SKIP(m);
  const fs::path plan = m.dir() / "plans with blanks" / "copy plan.QVF";
  fs::create_directories(plan.parent_path());
  ASSERT_TRUE(WriteSettingsFile(plan));
  std::string output;
  EXPECT_EQ(m.Run("DuploraWin", {plan.string()}, &output), 0u) << output << m.Log();
  m.ExpectCopied();
  m.ExpectSourceUnchanged();
}

// A settings file run against another target than it was made for: the question, answered No
// when nobody is there; the foreign disk is not erased.
TEST(MainProgram, SettingsFileRefusesAnotherTarget) {
  CliMachine m("identity", e2e::GptSource(), 160);
  MACHINE_OR_SKIP(m);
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
  CliMachine m("refusals", e2e::GptSource(), 160);
  MACHINE_OR_SKIP(m);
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
