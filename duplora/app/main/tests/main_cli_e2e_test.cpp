// End-to-end runs of the Windows build's command line on test machines: the lines it refuses
// (unknown switches, malformed disk numbers, one device under two disk numbers, settings files
// whose layout cannot be written, a source whose table names a partition past its end) end with
// the failure code and leave every disk image as it was, byte for byte; "/DEADCOPY" copies, and
// the copy is checked with independent tools.
#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "duplora/app/command_line.h"
#include "duplora/base/option_settings.h"
#include "duplora/copyrun/command_line_copy_checks.h"
#include "duplora/copyrun/copy_job.h"
#include "duplora/copyrun/e2e_tests/e2e_rig.h"
#include "duplora/copyrun/reduced_layout.h"
#include "duplora/copyrun/settings_file.h"
#include "duplora/diskmodel/copy_progress.h"
#include "duplora/diskmodel/disk_map.h"
#include "duplora/diskmodel/drive_list.h"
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

// The running system's disk: one NTFS volume with a Windows folder, built once.
const fs::path &SystemImage(std::string *why) {
  static std::mutex mutex;
  static fs::path image;
  static std::string failure;
  std::lock_guard<std::mutex> lock(mutex);
  if (image.empty() && failure.empty()) {
    const fs::path path = fixture::fresh_dir("main_cli_system_disk") / "system.img";
    fixture::DiskImageSpec spec;
    spec.size_mib = 1500;
    spec.partitions.resize(1);
    spec.partitions[0].size_mib = 0;
    auto placed = fixture::make_disk_image(path, spec);
    if (!placed) {
      failure = placed.error().text();
    } else {
      fixture::VolumeContent content;
      content.kind = fixture::FsKind::Ntfs;
      content.label = "OS";
      content.entries = {fixture::folder_entry("Windows"),
                         fixture::folder_entry("Windows\\System32")};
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

// A source whose GPT names a second partition lying wholly past the disk's end: the table was
// made for 64 MiB and the disk holds 32 MiB. Its first partition holds an NTFS volume.
const fs::path &TruncatedGptImage(std::string *why) {
  static std::mutex mutex;
  static fs::path image;
  static std::string failure;
  std::lock_guard<std::mutex> lock(mutex);
  if (image.empty() && failure.empty()) {
    const fs::path path = fixture::fresh_dir("main_cli_truncated_gpt") / "cut.img";
    fixture::DiskImageSpec spec;
    spec.partitions.resize(2);
    spec.partitions[0].size_mib = 16;
    spec.partitions[1].size_mib = 8;
    spec.partitions[1].start_mib = 40;
    auto placed = fixture::make_disk_image(path, spec);
    if (!placed) {
      failure = placed.error().text();
    } else {
      fixture::VolumeContent content;
      content.kind = fixture::FsKind::Ntfs;
      content.entries = {fixture::file_entry("kept.txt", "kept\r\n")};
      auto made = fixture::make_volume(path, 512, (*placed)[0], content);
      if (!made.ok()) {
        failure = made.error().text();
      } else {
        fs::resize_file(path, 32 << 20);
        image = path;
      }
    }
  }
  *why = failure;
  return image;
}

// A machine of the Windows build: disk 0 the source (its volumes without letters), disk 1 a
// blank target, disk 2 the running system as C:. With `aliases`, disk 3 is a link to disk 0's
// image and disk 4 a second name (hard link) of disk 1's.
class CliRig {
public:
  CliRig(const std::string &name, const fs::path &source, std::string sourceWhy, uint64_t targetMib,
         bool aliases = false)
      : dir_(fixture::fresh_dir("main_cli_" + name)) {
    if (source.empty()) {
      why = sourceWhy.empty() ? "no source image" : sourceWhy;
      return;
    }
    std::string systemWhy;
    const fs::path &system = SystemImage(&systemWhy);
    if (system.empty()) {
      why = systemWhy;
      return;
    }
    for (const auto &[from, to] : {std::pair{source, Image(0)}, {system, Image(2)}})
      if (fixture::run_tool({"cp", "--sparse=always", from.string(), to.string()}).status != 0)
        why = "the machine's disks could not be made";
    std::ofstream(Image(1), std::ios::binary).close();
    fs::resize_file(Image(1), targetMib << 20);

    plat::Machine machine;
    machine.time_scale = 0;
    machine.system_disk = 2;
    machine.disks = {
        fixture::machine_disk(Image(0), "Source Disk", "SRC-0001", plat::BusType::Sata),
        fixture::machine_disk(Image(1), "Target Disk", "TGT-0001", plat::BusType::Sata),
        fixture::machine_disk(Image(2), "System Disk", "SYS-0001", plat::BusType::Sata)};
    if (aliases) {
      fs::create_symlink(Image(0).filename(), Image(3));
      fs::create_hard_link(Image(1), Image(4));
      machine.disks.push_back(
          fixture::machine_disk(Image(3), "Linked Disk", "LNK-0003", plat::BusType::Sata));
      machine.disks.push_back(
          fixture::machine_disk(Image(4), "Named Disk", "NAM-0004", plat::BusType::Sata));
    }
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
    if (auto volumes = plat::letters::volumes(); volumes) {
      for (const auto &volume : *volumes)
        if (volume.disk == 0 && volume.letter != 0)
          (void)plat::letters::remove_letter(volume.letter);
    }
  }
  ~CliRig() {
    plat::fs::unmount_all();
    plat::registry::set_admin_override(std::nullopt);
    on_.reset();
  }

  std::string why;

  fs::path Image(int n) const { return dir_ / ("disk" + std::to_string(n) + ".img"); }
  const fs::path &dir() const { return dir_; }

  // The SHA-256 of every disk image of the machine, by file name; the running system's large
  // disk only `withSystem`.
  std::map<std::string, std::string> Digests(bool withSystem = true) const {
    std::map<std::string, std::string> out;
    for (const auto &entry : fs::directory_iterator(dir_))
      if (entry.path().extension() == ".img" && (withSystem || entry.path() != Image(2)))
        out[entry.path().filename().string()] = e2e::Sha256File(entry.path());
    return out;
  }

  // Runs DuploraWin with `args`: its exit code.
  uint32_t Run(const std::vector<std::string> &args, std::string *output = nullptr) {
    plat::fs::unmount_all();
    plat::ProcessOptions options;
    options.capture_output = true;
    options.merge_stderr = true;
    options.env = {{"DUPLORA_MACHINE", dir_.string()}, {"QT_QPA_PLATFORM", "offscreen"}};
    auto run = plat::run("DuploraWin", args, options, 600000);
    if (!run.ok()) {
      ADD_FAILURE() << run.error().text();
      return 0xFFFFFFFF;
    }
    if (output)
      *output = run->output;
    plat::fs::unmount_all();
    return run->exit_code;
  }

  // What the program showed or logged: prompts.log and the day's logs.
  std::string Said() const {
    std::string all = Slurp(dir_ / "run" / "prompts.log");
    std::error_code ec;
    for (const auto &entry : fs::recursive_directory_iterator(dir_, ec))
      if (entry.path().extension() == ".log" &&
          entry.path().string().find("Duplora") != std::string::npos)
        all += Slurp(entry.path());
    return all;
  }

  static std::string Slurp(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

private:
  fs::path dir_;
  std::unique_ptr<fixture::OnMachine> on_;
};

#define RIG_OR_FAIL(rig)                                                                           \
  if (!(rig).why.empty())                                                                          \
  FAIL() << (rig).why

// Writes the settings file of a same-style copy of disk 0 to disk 1 as the program's own layout
// builder plans it, after `edit` changed the planned layout's partitions (the records that are
// no gaps, in order).
bool WriteSettingsFile(const fs::path &path,
                       const std::function<void(std::vector<LogicDRIVE *> &)> &edit) {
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
  std::vector<LogicDRIVE *> partitions;
  for (int i = 0; i < g_TargetLayoutCount; ++i)
    if (!IsFreeSpaceDrive(g_TargetLayout[i]) && g_TargetLayout[i].SectorCount != 0)
      partitions.push_back(&g_TargetLayout[i]);
  if (partitions.size() < 2)
    return false;
  edit(partitions);
  const int ok = OutputConfigFileVer8(path.string());
  plat::fs::unmount_all();
  return ok == 1;
}

// Lines that name a copy other than the one they can run, or the same device twice, are refused:
// failure code, the refusal named, and not one byte of any disk image changed (disk 3 is disk 0
// reached through a link, disk 4 disk 1 under a second name).
TEST(MainProgramCommandLine, RefusedLinesWriteNothing) {
  const e2e::SourceDisk &source = e2e::GptSource();
  E2E_NEED(source);
  CliRig rig("refused", source.image, source.why, 160, true);
  RIG_OR_FAIL(rig);
  const std::map<std::string, std::string> all = rig.Digests();
  ASSERT_EQ(all.size(), 5u);
  const std::map<std::string, std::string> before = rig.Digests(false);
  struct Case {
    std::vector<std::string> args;
    std::string said;
  } cases[] = {
      {{"/COPY", "/S:0", "/D:1", "/BOGUS"}, "(/BOGUS)"},
      {{"/COPY", "/S:0", "/D:1", "/RESIZ"}, "(/RESIZ)"},
      {{"/COPY", "/S:abc", "/D:1"}, "(/S:abc)"},
      {{"/COPY", "/S:-1", "/D:1"}, "(/S:-1)"},
      {{"/COPY", "/S:0", "/D:99999999999"}, "(/D:99999999999)"},
      {{"/COPY", "/S:0", "/D:1", "/DEADCOPY"}, "(/DEADCOPY)"},
      {{"SCHEDULE", "/S:0", "/D:1", "/R:2"}, "(/R:2)"},
      {{"/COPY", "/S:0", "/D:3"}, "同じディスク番号"},
      {{"/COPY", "/S:3", "/D:0"}, "同じディスク番号"},
      {{"/COPY", "/S:4", "/D:1"}, "同じディスク番号"},
  };
  for (const Case &c : cases) {
    std::string line;
    for (const std::string &a : c.args)
      line += a + " ";
    SCOPED_TRACE(line);
    std::string output;
    EXPECT_EQ(rig.Run(c.args, &output), 1u) << output;
    EXPECT_NE(rig.Said().find(c.said), std::string::npos) << rig.Said();
    EXPECT_EQ(rig.Digests(false), before);
  }
  EXPECT_EQ(rig.Digests(), all);
}

// "/DEADCOPY" first on the line copies the whole disk: every partition where it lies on the
// source, at its size, clean by its own file system's check and with the source's files.
TEST(MainProgramCommandLine, DeadCopyCopiesTheWholeDisk) {
  const e2e::SourceDisk &source = e2e::GptSource();
  E2E_NEED(source);
  CliRig rig("deadcopy", source.image, source.why, source.sizeMib + 64);
  RIG_OR_FAIL(rig);
  const std::string sourceSha = e2e::Sha256File(rig.Image(0));
  std::string output;
  ASSERT_EQ(rig.Run({"/DEADCOPY", "/COPY", "/S:0", "/D:1"}, &output), 0u) << output << rig.Said();
  EXPECT_EQ(e2e::Sha256File(rig.Image(0)), sourceSha) << "the source changed";

  auto verify = fixture::run_tool({"sgdisk", "-v", rig.Image(1).string()});
  EXPECT_NE(verify.output.find("No problems found"), std::string::npos) << verify.output;
  auto layout = plat::storage::read_layout(1);
  ASSERT_TRUE(layout.ok());
  ASSERT_EQ(layout->partitions.size(), source.parts.size());
  for (size_t i = 0; i < source.parts.size(); ++i) {
    const e2e::PartPlan &part = source.parts[i];
    const auto &copy = layout->partitions[i];
    SCOPED_TRACE(part.label);
    EXPECT_EQ(copy.offset, source.placed[i].offset);
    EXPECT_EQ(copy.length, source.placed[i].length);
    if (part.content == e2e::Content::Raw || part.content == e2e::Content::Pattern) {
      EXPECT_EQ(e2e::ReadBytes(rig.Image(1), copy.offset, copy.length),
                e2e::ReadBytes(rig.Image(0), copy.offset, copy.length));
      continue;
    }
    EXPECT_EQ(e2e::CheckVolume(rig.Image(1), copy.offset, copy.length, part.content), "");
    std::string why;
    const auto copied = e2e::VolumeFiles(rig.Image(1), copy.offset, copy.length, part, &why);
    const auto original = e2e::VolumeFiles(rig.Image(0), copy.offset, copy.length, part, &why);
    ASSERT_TRUE(copied && original) << why;
    EXPECT_EQ(*copied, *original);
  }
}

// A settings file whose planned partitions overlap, lie past the target's end or wrap past 64
// bits is refused before anything is written to any disk.
TEST(MainProgramCommandLine, SettingsFilesWithFaultyLayoutsWriteNothing) {
  const e2e::SourceDisk &source = e2e::GptSource();
  E2E_NEED(source);
  CliRig rig("settings_faults", source.image, source.why, 160);
  RIG_OR_FAIL(rig);
  const uint64_t targetSectors = uint64_t{160} << 11;
  const std::map<std::string, std::string> all = rig.Digests();
  struct Case {
    const char *name;
    std::function<void(std::vector<LogicDRIVE *> &)> edit;
    std::string said;
  } cases[] = {
      {"overlap", [](auto &p) { p[1]->StartSector = p[0]->StartSector + 8; },
       "設定ファイルを解析できませんでした。"},
      {"past_the_end", [&](auto &p) { p[1]->StartSector = targetSectors - 16; },
       "コピー先ディスク(ディスク 1)の容量がコピー設定時と異なるため"},
      {"wraps",
       [](auto &p) {
         p[1]->StartSector = UINT64_MAX - 4;
         p[1]->SectorCount = 2048;
       },
       "設定ファイルを解析できませんでした。"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path plan = rig.dir() / (std::string(c.name) + ".qvf");
    ASSERT_TRUE(WriteSettingsFile(plan, c.edit));
    const std::map<std::string, std::string> before = rig.Digests(false);
    std::string output;
    EXPECT_EQ(rig.Run({plan.string()}, &output), 1u) << output;
    EXPECT_NE(rig.Said().find(c.said), std::string::npos) << rig.Said();
    EXPECT_NE(rig.Said().find("設定ファイルのパーティション構成が不正です。"), std::string::npos);
    EXPECT_EQ(rig.Digests(false), before);
  }
  EXPECT_EQ(rig.Digests(), all);
}

// A source whose GPT names a partition past the disk's end is refused, on the command line as in
// the wizard: copying the rest without it would report a copy that lacks a partition as done.
TEST(MainProgramCommandLine, SourceWithAPartitionPastItsEndIsRefused) {
  std::string why;
  const fs::path &image = TruncatedGptImage(&why);
  CliRig rig("past_end", image, why, 64);
  RIG_OR_FAIL(rig);
  const std::map<std::string, std::string> before = rig.Digests();
  std::string output;
  EXPECT_EQ(rig.Run({"/COPY", "/S:0", "/D:1"}, &output), 1u) << output;
  EXPECT_NE(rig.Said().find("エラー：パーティションがディスク範囲外に出ています。"),
            std::string::npos)
      << rig.Said();
  EXPECT_NE(rig.Said().find("コピー元ディスクのパーティションにエラーが存在するため"),
            std::string::npos)
      << rig.Said();
  EXPECT_EQ(rig.Digests(), before);
}

} // namespace
