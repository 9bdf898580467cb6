// The main program, MirrorWizard and the health broker in host mode on real block devices:
// disk images attached as loop devices, admitted by the test guard's allow-list and numbered
// by the programs' own lookup, with no machine folder. A copy between two of them, and a sector
// clone by MirrorWizard's engine, are checked with the independent tools (the copy also started
// in a PC emulator); a target whose partition the host mounted is refused by both with nothing
// written; a run that names no disks is refused by the guard; the disk tools read the devices,
// and refuse to start without root; the health broker answers a disk without S.M.A.R.T.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "duplora/app/main/host_tests/host_rig.h"
#include "duplora/copyrun/e2e_boot_tests/boot_e2e_kit.h"
#include "duplora/copyrun/e2e_tests/e2e_rig.h"
#include "health/service/disk_control.h"
#include "health/service/smart_ioctl.h"
#include "platform/bytes.h"
#include "platform/host_places.h"
#include "platform/process.h"
#include "testing/disk_image.h"
#include "testing/file_contents.h"
#include "testing/on_host.h"
#include "tools/mirrorwizard/clone_engine.h"
#include "tools/mirrorwizard/mirror_wizard_model.h"

namespace {

namespace fs = std::filesystem;
using namespace hostrig;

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
    auto mounted = MountedTarget::make(p, readOnly);
    NEED_LOOP(mounted);
    const MountedTarget &target = **mounted;
    const std::string before = target.Sha256();
    const size_t logBefore = HostLog().size();
    std::string output;
    EXPECT_EQ(RunOnHost("DuploraWin",
                        {"/COPY", "/S:" + std::to_string(p.sourceNumber),
                         "/D:" + std::to_string(p.targetNumber)},
                        &output),
              1u)
        << output;
    const std::string said = output + HostLog().substr(logBefore);
    EXPECT_NE(said.find(target.point().string()), std::string::npos)
        << "the refusal names the mount: " << said;
    EXPECT_NE(output.find(target.point().string()), std::string::npos)
        << "the refusal is said on the program's output, not only in its log: " << output;
    EXPECT_EQ(said.find("コピーに成功しました。"), std::string::npos) << said;
    EXPECT_EQ(target.Sha256(), before) << "a refused copy wrote its target";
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
    EXPECT_EQ(run.status, 2) << run.output << fixture::file_contents(err);
    const std::string said = fixture::file_contents(err);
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
  const std::string text = fixture::file_contents(report);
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

// The row of a disk in MirrorWizard's survey; -1 when it is not there.
int CloneRow(const CloneSurvey &survey, int disk) {
  for (size_t row = 0; row < survey.disks.size(); ++row)
    if (survey.disks[row].diskNumber == disk)
      return static_cast<int>(row);
  return -1;
}

// MirrorWizard's disk-to-disk clone, as its window starts it, run by its engine in this process
// on the host: the clone is checked with the independent tools and sector by sector, and the
// source stays as it was.
TEST(HostMode, MirrorWizardClonesALoopDiskToAnother) {
  struct Row {
    const char *name;
    bool gpt;
  };
  for (const Row &row : {Row{"gpt", true}, Row{"mbr", false}}) {
    SCOPED_TRACE(row.name);
    static const e2e::SourceDisk gpt = boote2e::MakeGptWindows("host_mirror_gpt");
    static const e2e::SourceDisk mbr = boote2e::MakeMbrWindows("host_mirror_mbr", 64, 0);
    const e2e::SourceDisk &source = row.gpt ? gpt : mbr;
    E2E_NEED(source);
    // A target of the source's own size: a sector clone is whole only there (a GPT's backup
    // header lies at the disk's end).
    HostPair p(std::string("mirror_") + row.name, source, 0);
    E2E_NEED(p);
    const std::string sourceSha = e2e::Sha256File(p.SourceImage());
    GoAhead answers;
    MirrorWizardModel model;
    model.SetSurvey(SurveyCloneDisks());
    model.SetCloneMode(0);
    const int sourceRow = CloneRow(model.Survey(), p.sourceNumber);
    const int targetRow = CloneRow(model.Survey(), p.targetNumber);
    ASSERT_GE(sourceRow, 0);
    ASSERT_GE(targetRow, 0);
    model.SourceRowClick(sourceRow);
    const auto notice = model.TargetRowClick(targetRow);
    EXPECT_FALSE(notice) << notice->text;
    const auto check = model.CheckStart();
    ASSERT_FALSE(check.refusal) << check.refusal->text;
    EXPECT_EQ(check.question, "クローンを開始しますか？");
    CloneJob job;
    CloneLog log;
    std::atomic<int32_t> errorOption{1};
    model.FillJob(job, &log, &errorOption);
    EXPECT_EQ(CloneDiskToDisk(&job), 1);
    EXPECT_EQ(job.result.load(), kCloneFinished) << log.Text() << answers.Take();
    EXPECT_EQ(answers.Take(), "") << "a clean clone asks nothing";
    ExpectSoundCopy(p, source);
    p.source->flush();
    EXPECT_EQ(e2e::Sha256File(p.SourceImage()), sourceSha) << "the clone wrote its source";
    EXPECT_EQ(e2e::Sha256File(p.TargetImage()), sourceSha) << "the clone is not sector-exact";
  }
}

// MirrorWizard's clone onto a disk whose partition the host mounted (read-only or read-write)
// is refused at its start, naming the mount, and nothing reaches the disk even when every
// question is answered "go on".
TEST(HostMode, MirrorWizardRefusesATargetWithAMountedPartition) {
  static const e2e::SourceDisk &source = e2e::SmallSource();
  E2E_NEED(source);
  for (const bool readOnly : {true, false}) {
    SCOPED_TRACE(readOnly ? "ro" : "rw");
    HostPair p(readOnly ? "mirror_mounted_ro" : "mirror_mounted_rw", source, 128);
    E2E_NEED(p);
    auto mounted = MountedTarget::make(p, readOnly);
    NEED_LOOP(mounted);
    const MountedTarget &target = **mounted;
    const std::string before = target.Sha256();
    GoAhead answers;
    MirrorWizardModel model;
    model.SetSurvey(SurveyCloneDisks());
    model.SetCloneMode(0);
    model.SourceRowClick(CloneRow(model.Survey(), p.sourceNumber));
    (void)model.TargetRowClick(CloneRow(model.Survey(), p.targetNumber));
    ASSERT_EQ(model.CheckedTargets(), std::vector<int>{p.targetNumber});
    const auto check = model.CheckStart();
    ASSERT_TRUE(check.refusal) << "the clone would start";
    EXPECT_NE(check.refusal->text.find(target.point().string()), std::string::npos)
        << check.refusal->text;
    EXPECT_EQ(answers.Take(), "");
    EXPECT_EQ(target.Sha256(), before);
  }
}

// The health broker's drive queries on an admitted loop disk of the host, a disk with neither
// ATA S.M.A.R.T. nor an NVMe health log: every S.M.A.R.T. request on both paths is refused as a
// drive without S.M.A.R.T. refuses it (the viewer then shows the drive as unknown, with no
// attributes), while its descriptor and geometry answer, so the viewer lists it; nothing is
// written.
TEST(HostMode, HealthBrokerAnswersALoopDiskWithoutSmart) {
  static const e2e::SourceDisk &source = e2e::SmallSource();
  E2E_NEED(source);
  HostPair p("health", source, 64);
  E2E_NEED(p);
  const std::string sourceSha = e2e::Sha256File(p.SourceImage());
  auto disk = plat::storage::Disk::open(p.sourceNumber);
  ASSERT_TRUE(disk.ok()) << disk.error().text();
  auto smartIn = [](uint8_t features, uint8_t command) {
    std::vector<uint8_t> in(sendcmd_in::kSize, 0);
    plat::put_le32(in.data(), 512);
    in[sendcmd_in::kFeatures] = features;
    in[sendcmd_in::kCylinderLow] = kSmartCylinderLow;
    in[sendcmd_in::kCylinderHigh] = kSmartCylinderHigh;
    in[sendcmd_in::kCommand] = command;
    return in;
  };
  auto miniportIn = [](uint32_t control) {
    std::vector<uint8_t> in(60, 0);
    plat::put_le32(in.data() + srb_io::kHeaderLength, srb_io::kSize);
    std::memcpy(in.data() + srb_io::kSignature, srb_io::kSignatureText, 8);
    plat::put_le32(in.data() + srb_io::kControlCode, control);
    return in;
  };
  struct Request {
    const char *what;
    uint32_t code;
    std::vector<uint8_t> in;
  };
  const Request refused[] = {
      {"enable", kSmartSendDriveCommand, smartIn(kSmartEnable, kAtaSmart)},
      {"attributes", kSmartRcvDriveData, smartIn(kSmartReadData, kAtaSmart)},
      {"thresholds", kSmartRcvDriveData, smartIn(kSmartReadThresholds, kAtaSmart)},
      {"identify", kSmartRcvDriveData, smartIn(0, kAtaIdentify)},
      {"miniport enable", kIoctlScsiMiniport, miniportIn(kMiniportEnableSmart)},
      {"miniport attributes", kIoctlScsiMiniport, miniportIn(kMiniportReadSmartAttribs)},
      {"miniport thresholds", kIoctlScsiMiniport, miniportIn(kMiniportReadSmartThresholds)},
      {"miniport identify", kIoctlScsiMiniport, miniportIn(kMiniportIdentify)},
  };
  for (const Request &r : refused) {
    std::vector<uint8_t> out(600, 0);
    auto answer = DiskDeviceControl(*disk, r.code, r.in, out);
    ASSERT_FALSE(answer.ok()) << r.what;
    EXPECT_EQ(answer.error().code, plat::kInvalidFunction) << r.what;
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; })) << r.what;
  }
  std::vector<uint8_t> query(storage_query::kQuerySize, 0);
  std::vector<uint8_t> descriptor(2048, 0);
  auto described = DiskDeviceControl(*disk, kIoctlStorageQueryProperty, query, descriptor);
  ASSERT_TRUE(described.ok()) << described.error().text();
  EXPECT_GE(*described, storage_query::kDescriptorSize);
  std::vector<uint8_t> geometry(disk_geometry::kExSize, 0);
  auto measured = DiskDeviceControl(*disk, kIoctlDiskGetDriveGeometryEx, {}, geometry);
  ASSERT_TRUE(measured.ok()) << measured.error().text();
  EXPECT_EQ(plat::le64(geometry.data() + disk_geometry::kDiskSize), fs::file_size(p.SourceImage()));
  EXPECT_EQ(plat::le32(geometry.data() + disk_geometry::kBytesPerSector), 512u);
  p.source->flush();
  EXPECT_EQ(e2e::Sha256File(p.SourceImage()), sourceSha);
}

} // namespace
