// The main program and the disk tools in host mode on real block devices: disk images attached
// as loop devices, admitted by the test guard's allow-list and numbered by the programs' own
// lookup, with no machine folder. A copy between two of them is checked with the independent
// tools and started in a PC emulator; a target whose partition the host mounted is refused with
// nothing written; a run that names no disks is refused by the guard; the disk tools read the
// devices, and refuse to start without root.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "duplora/copyrun/e2e_boot_tests/boot_e2e_kit.h"
#include "duplora/copyrun/e2e_tests/e2e_rig.h"
#include "platform/host_places.h"
#include "platform/process.h"
#include "platform/storage.h"
#include "testing/disk_image.h"
#include "testing/loop_disk.h"
#include "testing/on_host.h"

namespace {

namespace fs = std::filesystem;

// Skips, naming what is missing, where this host cannot attach loop devices or mount them;
// fails on anything else.
#define NEED_LOOP(result)                                                                          \
  do {                                                                                             \
    if (!(result).ok()) {                                                                          \
      if ((result).error().code == plat::kNotSupported)                                            \
        GTEST_SKIP() << "host-mode tests need loop devices and mounts: "                           \
                     << (result).error().text();                                                   \
      FAIL() << (result).error().text();                                                           \
    }                                                                                              \
  } while (0)

// Two disks of the host: a copy of a source image and a blank target of `targetMib`, attached
// as loop devices, admitted to host mode, and their numbers as the programs give them.
struct HostPair {
  fs::path dir;
  std::unique_ptr<fixture::LoopDisk> source, target;
  std::unique_ptr<fixture::OnHost> on;
  int sourceNumber = -1, targetNumber = -1;
  std::string why;
  bool skip = false;

  HostPair(const std::string &name, const e2e::SourceDisk &image, uint64_t targetMib) {
    dir = fixture::fresh_dir("host_e2e_" + name);
    if (fixture::run_tool(
            {"cp", "--sparse=always", image.image.string(), (dir / "source.img").string()})
            .status != 0) {
      why = "the source image could not be copied";
      return;
    }
    {
      std::ofstream(dir / "target.img", std::ios::binary).close();
      fs::resize_file(dir / "target.img", targetMib << 20);
    }
    for (auto [disk, image] :
         {std::pair{&source, dir / "source.img"}, {&target, dir / "target.img"}}) {
      auto attached = fixture::LoopDisk::attach(image);
      if (!attached.ok()) {
        why = "host-mode tests need loop devices: " + attached.error().text();
        skip = attached.error().code == plat::kNotSupported;
        return;
      }
      *disk = std::move(*attached);
    }
    const std::string list = fixture::allow_list({source.get(), target.get()});
    std::string shown;
    const auto numbers = fixture::host_disk_numbers(list, &shown);
    if (!numbers.contains(source->device()) || !numbers.contains(target->device())) {
      why = "duplora-fixture show --host did not list the loop devices: " + shown;
      return;
    }
    sourceNumber = numbers.at(source->device());
    targetNumber = numbers.at(target->device());
    on = std::make_unique<fixture::OnHost>(list);
  }

  // Ends host mode before the devices go.
  ~HostPair() { on.reset(); }

  fs::path SourceImage() const { return dir / "source.img"; }
  fs::path TargetImage() const { return dir / "target.img"; }
};

// Runs a program of this build on the host (offscreen): its exit code and its output.
uint32_t RunOnHost(const std::string &program, const std::vector<std::string> &args,
                   std::string *output,
                   const std::vector<std::pair<std::string, std::string>> &env = {}) {
  plat::ProcessOptions options;
  options.capture_output = true;
  options.merge_stderr = true;
  options.env = {{"QT_QPA_PLATFORM", "offscreen"}};
  options.env.insert(options.env.end(), env.begin(), env.end());
  auto run = plat::run(program, args, options, 600000);
  if (!run.ok()) {
    ADD_FAILURE() << program << ": " << run.error().text();
    return 0xFFFFFFFF;
  }
  *output = run->output;
  return run->exit_code;
}

std::string Slurp(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every log line the programs wrote in the host's log folder.
std::string HostLog() {
  std::string text;
  std::error_code ec;
  for (const auto &entry : fs::recursive_directory_iterator(plat::host::log_dir(), ec))
    if (entry.is_regular_file())
      text += Slurp(entry.path());
  return text;
}

// The names in a volume, every folder down, as the file system's own tools list them: ntfsls
// for NTFS, mdir for FAT. What the program left on a volume shows here.
std::set<std::string> VolumeNames(const std::string &device, e2e::Content kind) {
  fixture::ToolRun run;
  if (kind == e2e::Content::Ntfs)
    run = fixture::run_tool({"ntfsls", "-R", "-a", "-f", device});
  else
    run = fixture::run_tool({"mdir", "-/", "-b", "-i", device, "::"});
  std::set<std::string> names;
  std::istringstream lines(run.output);
  std::string line;
  // mdir's own notes (a device without a geometry) are no names.
  while (std::getline(lines, line))
    if (!line.empty() && (kind == e2e::Content::Ntfs || line.starts_with("::/")))
      names.insert(line);
  if (run.status != 0)
    names.insert("<unreadable: " + run.output + ">");
  return names;
}

// The partitions of a disk of the host, in table order.
std::vector<plat::storage::PartitionEntry> Partitions(int number) {
  auto layout = plat::storage::read_layout(number);
  if (!layout.ok()) {
    ADD_FAILURE() << "disk " << number << ": " << layout.error().text();
    return {};
  }
  std::vector<plat::storage::PartitionEntry> parts;
  for (const auto &p : layout->partitions)
    if (!p.extended)
      parts.push_back(p);
  return parts;
}

// The copy on the target is sound by the independent tools: its table (sgdisk -v or
// sfdisk --verify), each file system (fsck.fat -n, ntfsresize -i and ntfsfix -n), and each
// volume holds exactly the names the source's does: nothing the program left behind.
void ExpectSoundCopy(HostPair &p, const e2e::SourceDisk &source) {
  p.target->flush();
  if (source.style == fixture::TableStyle::Gpt) {
    const auto verify = fixture::run_tool({"sgdisk", "-v", p.TargetImage().string()});
    EXPECT_NE(verify.output.find("No problems found"), std::string::npos) << verify.output;
  } else {
    const auto verify = fixture::run_tool({"sfdisk", "--verify", p.TargetImage().string()});
    EXPECT_EQ(verify.status, 0) << verify.output;
  }
  // The kernel's partition devices of both tables, for the tools that read volumes (a
  // re-read of a table by the program drops those a kernel without the table's parser has).
  for (const fixture::LoopDisk *disk : {p.source.get(), p.target.get()})
    (void)fixture::run_tool({"partx", "-u", disk->device()});
  const auto copied = Partitions(p.targetNumber);
  const auto original = Partitions(p.sourceNumber);
  ASSERT_EQ(copied.size(), source.parts.size());
  ASSERT_EQ(original.size(), source.parts.size());
  for (size_t i = 0; i < source.parts.size(); ++i) {
    const e2e::PartPlan &part = source.parts[i];
    SCOPED_TRACE("partition " + std::to_string(i + 1));
    EXPECT_GE(copied[i].length, original[i].length);
    if (part.content == e2e::Content::Raw || part.content == e2e::Content::Pattern) {
      EXPECT_EQ(e2e::ReadBytes(p.TargetImage(), copied[i].offset, original[i].length),
                e2e::ReadBytes(p.SourceImage(), original[i].offset, original[i].length));
      continue;
    }
    EXPECT_EQ(e2e::CheckVolume(p.TargetImage(), copied[i].offset, copied[i].length, part.content),
              "");
    EXPECT_EQ(VolumeNames(p.target->partition(copied[i].number), part.content),
              VolumeNames(p.source->partition(original[i].number), part.content));
  }
}

// A copy of each table style between two loop devices in host mode: the checks of a sound copy,
// the source unchanged, the log in the host's log folder, and the copy starts in the emulator.
TEST(HostMode, CommandLineCopyBetweenLoopDevices) {
  struct Row {
    const char *name;
    bool gpt;
    uint64_t targetMib;
    bool resize;
  };
  const Row rows[] = {{"gpt_resize", true, 320, true}, {"mbr", false, 128, false}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    static const e2e::SourceDisk gpt = boote2e::MakeGptWindows("host_gpt", true);
    static const e2e::SourceDisk mbr = boote2e::MakeMbrWindows("host_mbr", 64, 0, true);
    const e2e::SourceDisk &source = row.gpt ? gpt : mbr;
    E2E_NEED(source);
    HostPair p(row.name, source, row.targetMib);
    E2E_NEED(p);
    const std::string sourceSha = e2e::Sha256File(p.SourceImage());
    std::vector<std::string> args = {"/COPY", "/S:" + std::to_string(p.sourceNumber),
                                     "/D:" + std::to_string(p.targetNumber)};
    if (row.resize)
      args.push_back("/RESIZE");
    const size_t logBefore = HostLog().size();
    std::string output;
    EXPECT_EQ(RunOnHost("DuploraWin", args, &output), 0u) << output << HostLog();
    const std::string log = HostLog().substr(logBefore);
    EXPECT_NE(log.find("コピーに成功しました。"), std::string::npos) << log;
    ExpectSoundCopy(p, source);
    p.source->flush();
    EXPECT_EQ(e2e::Sha256File(p.SourceImage()), sourceSha) << "the copy wrote its source";
    if (row.resize) {
      const auto copied = Partitions(p.targetNumber);
      ASSERT_GE(copied.size(), 3u);
      EXPECT_GT(copied[2].length, source.placed[2].length) << "the Windows volume did not grow";
    }
    std::string why;
    if (!boote2e::HaveEmulator(row.gpt, &why)) {
      ADD_FAILURE() << "the copy cannot be started: " << why;
      continue;
    }
    if (row.gpt) {
      const std::string serial = boote2e::UefiSerial(p.TargetImage(), p.dir);
      EXPECT_NE(serial.find("DUPLORA-SOURCE-ESP (hd0"), std::string::npos) << serial;
    } else {
      const std::string screen = boote2e::BiosScreen(p.TargetImage(), p.dir);
      EXPECT_NE(screen.find(boote2e::kNtfsBootRecordText), std::string::npos) << screen;
    }
  }
}

// A target with a partition the host mounted (read-only or read-write) is refused before
// anything is written, and the refusal names the mount.
TEST(HostMode, MountedLoopPartitionIsRefusedAsTarget) {
  static const e2e::SourceDisk &source = e2e::SmallSource();
  E2E_NEED(source);
  for (const bool readOnly : {true, false}) {
    SCOPED_TRACE(readOnly ? "ro" : "rw");
    HostPair p(readOnly ? "mounted_ro" : "mounted_rw", source, 128);
    E2E_NEED(p);
    auto made =
        fixture::run_tool({"sgdisk", "-n", "1:2048:+32M", "-t", "1:8300", p.target->device()});
    ASSERT_EQ(made.status, 0) << made.output;
    (void)fixture::run_tool({"partx", "-u", p.target->device()});
    // Made in full now, so the mounted volume has nothing left to write by itself.
    made = fixture::run_tool({"mkfs.ext4", "-q", "-F", "-E",
                              "lazy_itable_init=0,lazy_journal_init=0", p.target->partition(1)});
    ASSERT_EQ(made.status, 0) << made.output;
    auto mount =
        fixture::KernelMount::make(p.target->partition(1), p.dir / "media stick", readOnly);
    NEED_LOOP(mount);
    (void)fixture::run_tool({"sync", "-f", (p.dir / "media stick").string()});
    p.target->flush();
    const std::string before = e2e::Sha256File(p.TargetImage());
    const size_t logBefore = HostLog().size();
    std::string output;
    EXPECT_EQ(RunOnHost("DuploraWin",
                        {"/COPY", "/S:" + std::to_string(p.sourceNumber),
                         "/D:" + std::to_string(p.targetNumber)},
                        &output),
              1u)
        << output;
    const std::string said = output + HostLog().substr(logBefore);
    EXPECT_NE(said.find((p.dir / "media stick").string()), std::string::npos)
        << "the refusal names the mount: " << said;
    EXPECT_EQ(said.find("コピーに成功しました。"), std::string::npos) << said;
    // Read while still mounted: the kernel's own unmount of a read-write volume writes it.
    (void)fixture::run_tool({"sync", "-f", (p.dir / "media stick").string()});
    p.target->flush();
    EXPECT_EQ(e2e::Sha256File(p.TargetImage()), before) << "a refused copy wrote its target";
  }
}

// A program started under the test guard with neither a machine folder nor an allow-list is
// refused the host: it finds no disk, fails, and writes none of the loop devices.
TEST(HostMode, RunWithoutMachineOrAllowListIsRefused) {
  static const e2e::SourceDisk &source = e2e::SmallSource();
  E2E_NEED(source);
  HostPair p("unlisted", source, 128);
  E2E_NEED(p);
  const std::string sourceSha = e2e::Sha256File(p.SourceImage());
  const std::string targetSha = e2e::Sha256File(p.TargetImage());
  std::string output;
  const uint32_t code = RunOnHost(
      "DuploraWin",
      {"/COPY", "/S:" + std::to_string(p.sourceNumber), "/D:" + std::to_string(p.targetNumber)},
      &output, {{"DUPLORA_MACHINE", ""}, {plat::host::kDisksEnv, ""}});
  EXPECT_NE(code, 0u) << output;
  // No disk is there for it: the disk it was given cannot be opened.
  EXPECT_NE(output.find("ディスク " + std::to_string(p.sourceNumber) + " がオープンできない"),
            std::string::npos)
      << output;
  p.source->flush();
  p.target->flush();
  EXPECT_EQ(e2e::Sha256File(p.SourceImage()), sourceSha);
  EXPECT_EQ(e2e::Sha256File(p.TargetImage()), targetSha);
}

// The programs that need raw disk access, started on the host by a user other than root:
// each ends with exit code 2 and one line on stderr saying root is needed, and writes nothing
// (DiskInspector's report is not made).
TEST(HostMode, ProgramsRefuseToStartWithoutRoot) {
  if (!fixture::have_tool("setpriv"))
    GTEST_SKIP() << "setpriv is missing: no way to start a program as another user";
  if (::geteuid() != 0)
    GTEST_SKIP() << "only root can start a program as another user here";
  const fs::path dir = fixture::fresh_dir("host_e2e_no_root");
  fs::permissions(dir, fs::perms::all);
  const fs::path report = dir / "report.txt";
  struct Row {
    const char *program;
    std::vector<std::string> args;
  };
  const Row rows[] = {
      {"DiskInspector", {"/SAVE=" + report.string()}},
      {"SliceRemover", {"/ASSIGN"}},
      {"HealthView", {}},
  };
  fixture::OnHost on(plat::host::kNoDisks);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.program);
    auto program = plat::resolve_program(row.program);
    ASSERT_TRUE(program.ok()) << program.error().text();
    const fs::path err = dir / (std::string(row.program) + ".err");
    // stderr into a file of its own; the build's program file itself, as the test run's
    // private program folder is root's alone.
    std::vector<std::string> argv = {"sh", "-c", "\"$@\" 2>\"$0\"", err.string()};
    argv.insert(argv.end(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env",
                             "QT_QPA_PLATFORM=offscreen", fs::canonical(*program).string()});
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    const fixture::ToolRun run = fixture::run_tool(argv);
    EXPECT_EQ(run.status, 2) << run.output << Slurp(err);
    const std::string said = Slurp(err);
    EXPECT_NE(said.find("管理者権限が必要です。"), std::string::npos) << said;
    EXPECT_NE(said.find("(root)"), std::string::npos) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_FALSE(fs::exists(report));
  }
}

// The disk tools on the admitted loop devices: DiskInspector's report lists both disks by
// their sector counts, SliceRemover's unattended letter assignment ends; neither writes a disk.
TEST(HostMode, DiskToolsReadTheLoopDevices) {
  static const e2e::SourceDisk &source = e2e::SmallSource();
  E2E_NEED(source);
  HostPair p("tools", source, 96);
  E2E_NEED(p);
  const std::string sourceSha = e2e::Sha256File(p.SourceImage());
  const std::string targetSha = e2e::Sha256File(p.TargetImage());
  const fs::path report = p.dir / "report.html";
  std::string output;
  EXPECT_EQ(RunOnHost("DiskInspector", {"/SAVE=" + report.string()}, &output), 0u) << output;
  const std::string text = Slurp(report);
  for (const fs::path &image : {p.SourceImage(), p.TargetImage()})
    EXPECT_NE(text.find("\t" + std::to_string(fs::file_size(image) / 512) + "</B>"),
              std::string::npos)
        << image << ": " << text;
  EXPECT_EQ(RunOnHost("SliceRemover", {"/ASSIGN"}, &output), 0u) << output;
  p.source->flush();
  p.target->flush();
  EXPECT_EQ(e2e::Sha256File(p.SourceImage()), sourceSha);
  EXPECT_EQ(e2e::Sha256File(p.TargetImage()), targetSha);
}

} // namespace
