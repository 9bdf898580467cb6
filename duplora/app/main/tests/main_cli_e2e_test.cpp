// End-to-end runs of the Windows build's command line on test machines: the lines it refuses
// (unknown switches, malformed disk numbers, one device under two disk numbers, settings files
// whose layout cannot be written, a source whose table names a partition past its end) end with
// the failure code and leave every disk image as it was, byte for byte; "/DEADCOPY" copies, and
// the copy is checked with independent tools.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "duplora/app/main/tests/main_test_machine.h"
#include "duplora/copyrun/e2e_tests/e2e_rig.h"
#include "duplora/diskmodel/logic_records.h"
#include "testing/disk_image.h"
#include "testing/volumes.h"

namespace {

namespace fs = std::filesystem;

// A source whose GPT names a second partition lying wholly past the disk's end: the table was
// made for 64 MiB and the disk holds 32 MiB. Its first partition holds an NTFS volume.
const fs::path &TruncatedGptImage(std::string *why) {
  static maintest::ImageOnce image("main_cli_truncated_gpt", "cut.img", [](const fs::path &path) {
    fixture::DiskImageSpec spec;
    spec.partitions.resize(2);
    spec.partitions[0].size_mib = 16;
    spec.partitions[1].size_mib = 8;
    spec.partitions[1].start_mib = 40;
    auto placed = fixture::make_disk_image(path, spec);
    if (!placed)
      return placed.error().text();
    fixture::VolumeContent content;
    content.kind = fixture::FsKind::Ntfs;
    content.entries = {fixture::file_entry("kept.txt", "kept\r\n")};
    auto made = fixture::make_volume(path, 512, (*placed)[0], content);
    if (!made.ok())
      return made.error().text();
    fs::resize_file(path, 32 << 20);
    return std::string();
  });
  return image.Get(why);
}

using maintest::TestMachine;
using maintest::WriteSettingsFile;

// A machine of the Windows build: disk 0 the source (its volumes without letters), disk 1 a
// blank target, disk 2 the running system as C:. With `aliases`, disk 3 is a link to disk 0's
// image and disk 4 a second name (hard link) of disk 1's.
maintest::MachineSpec CliSpec(const std::string &name, const fs::path &source,
                              std::string sourceWhy, uint64_t targetMib, bool aliases = false) {
  maintest::MachineSpec spec;
  spec.name = "main_cli_" + name;
  spec.source = source;
  spec.sourceWhy = std::move(sourceWhy);
  spec.targetMib = targetMib;
  spec.aliases = aliases;
  return spec;
}

// What the program showed or logged: prompts.log and the day's logs.
std::string Said(const TestMachine &rig) { return rig.Prompts() + rig.Log(); }

// Lines that name a copy other than the one they can run, or the same device twice, are refused:
// failure code, the refusal named, and not one byte of any disk image changed (disk 3 is disk 0
// reached through a link, disk 4 disk 1 under a second name).
TEST(MainProgramCommandLine, RefusedLinesWriteNothing) {
  const e2e::SourceDisk &source = e2e::GptSource();
  E2E_NEED(source);
  TestMachine rig(CliSpec("refused", source.image, source.why, 160, true));
  E2E_NEED(rig);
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
    EXPECT_EQ(rig.Run("DuploraWin", c.args, &output), 1u) << output;
    EXPECT_NE(Said(rig).find(c.said), std::string::npos) << Said(rig);
    EXPECT_EQ(rig.Digests(false), before);
  }
  EXPECT_EQ(rig.Digests(), all);
}

// "/DEADCOPY" first on the line copies the whole disk: every partition where it lies on the
// source, at its size, clean by its own file system's check and with the source's files.
TEST(MainProgramCommandLine, DeadCopyCopiesTheWholeDisk) {
  const e2e::SourceDisk &source = e2e::GptSource();
  E2E_NEED(source);
  TestMachine rig(CliSpec("deadcopy", source.image, source.why, source.sizeMib + 64));
  E2E_NEED(rig);
  const std::string sourceSha = e2e::Sha256File(rig.Image(0));
  std::string output;
  ASSERT_EQ(rig.Run("DuploraWin", {"/DEADCOPY", "/COPY", "/S:0", "/D:1"}, &output), 0u)
      << output << Said(rig);
  EXPECT_EQ(e2e::Sha256File(rig.Image(0)), sourceSha) << "the source changed";

  maintest::ExpectCopied(rig, source, true);
}

// A settings file whose planned partitions overlap, lie past the target's end or wrap past 64
// bits is refused before anything is written to any disk.
TEST(MainProgramCommandLine, SettingsFilesWithFaultyLayoutsWriteNothing) {
  const e2e::SourceDisk &source = e2e::GptSource();
  E2E_NEED(source);
  TestMachine rig(CliSpec("settings_faults", source.image, source.why, 160));
  E2E_NEED(rig);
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
    EXPECT_EQ(rig.Run("DuploraWin", {plan.string()}, &output), 1u) << output;
    EXPECT_NE(Said(rig).find(c.said), std::string::npos) << Said(rig);
    EXPECT_NE(Said(rig).find("設定ファイルのパーティション構成が不正です。"), std::string::npos);
    EXPECT_EQ(rig.Digests(false), before);
  }
  EXPECT_EQ(rig.Digests(), all);
}

// A source whose GPT names a partition past the disk's end is refused, on the command line as in
// the wizard: copying the rest without it would report a copy that lacks a partition as done.
TEST(MainProgramCommandLine, SourceWithAPartitionPastItsEndIsRefused) {
  std::string why;
  const fs::path &image = TruncatedGptImage(&why);
  TestMachine rig(CliSpec("past_end", image, why, 64));
  E2E_NEED(rig);
  const std::map<std::string, std::string> before = rig.Digests();
  std::string output;
  EXPECT_EQ(rig.Run("DuploraWin", {"/COPY", "/S:0", "/D:1"}, &output), 1u) << output;
  EXPECT_NE(Said(rig).find("エラー：パーティションがディスク範囲外に出ています。"),
            std::string::npos)
      << Said(rig);
  EXPECT_NE(Said(rig).find("コピー元ディスクのパーティションにエラーが存在するため"),
            std::string::npos)
      << Said(rig);
  EXPECT_EQ(rig.Digests(), before);
}

} // namespace
