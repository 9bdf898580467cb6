/*
 * Builds disposable test machines out of disk image files in one folder, runs the program on them
 * as a child process, and judges the disks afterwards. Expensive images are made once per process
 * and copied sparsely into each machine, so a test may write to its own copies. Building records
 * the source's digest last, as the baseline for later checks, and reports trouble through why and
 * skip, which a test must look at before running anything. Both this process and the child work
 * from the same folder, so mounts have to be released between looking at the disks and running the
 * program.
 */
#include "duplora/app/main/tests/main_test_machine.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "drivers/shadowblk/shadowblk.h"
#include "duplora/app/command_line.h"
#include "duplora/base/option_settings.h"
#include "duplora/copyrun/command_line_copy_checks.h"
#include "duplora/copyrun/copy_job.h"
#include "duplora/copyrun/reduced_layout.h"
#include "duplora/copyrun/settings_file.h"
#include "duplora/diskmodel/copy_progress.h"
#include "duplora/diskmodel/disk_map.h"
#include "duplora/diskmodel/drive_list.h"
#include "platform/fs.h"
#include "platform/letters.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/storage.h"
#include "testing/disk_image.h"
#include "testing/file_contents.h"
#include "testing/filter_rig.h"
#include "testing/volumes.h"

namespace maintest {

namespace {

// The running system's disk of every Windows-build machine: one NTFS volume with a Windows
// folder and room for the protection's temporary file (1 GiB at least). The copy mounts it (the
// boot status file).
const fs::path &SystemDiskImage(std::string *why) {
  // The static is shared by every machine of the process. The maker returns an empty string for
  // success and the error text otherwise, which is what ImageOnce expects.
  static ImageOnce image("main_e2e_system_disk", "system.img", [](const fs::path &path) {
    fixture::DiskImageSpec spec;
    spec.style = fixture::TableStyle::Gpt;
    spec.size_mib = 1500;
    spec.partitions.resize(1);
    spec.partitions[0].size_mib = 0;
    spec.partitions[0].type = "0700";
    auto placed = fixture::make_disk_image(path, spec);
    if (!placed)
      return placed.error().text();
    fixture::VolumeContent content;
    content.kind = fixture::FsKind::Ntfs;
    content.label = "OS";
    content.entries = {fixture::folder_entry("Windows"), fixture::folder_entry("Windows\\System32"),
                       fixture::file_entry("Windows\\System32\\note.txt", "system\r\n")};
    auto made = fixture::make_volume(path, 512, (*placed)[0], content);
    return made.ok() ? std::string() : made.error().text();
  });
  return image.Get(why);
}

// Holes stay holes, so a mostly empty image such as the 1500 MiB system disk takes little real
// space in each machine's folder.
bool CopySparse(const fs::path &from, const fs::path &to) {
  return fixture::run_tool({"cp", "--sparse=always", from.string(), to.string()}).status == 0;
}

// Every ".log" file under `dir` whose path passes `take`, in one text.
std::string LogFiles(const fs::path &dir, const std::function<bool(const fs::path &)> &take) {
  // The directory iterator promises no order, so the text suits searches for a fragment but not
  // checks of which file came first. A folder that does not exist gives an empty text, because the
  // iterator then starts at its end.
  std::string all;
  std::error_code ec;
  for (const auto &entry : fs::recursive_directory_iterator(dir, ec))
    if (entry.path().extension() == ".log" && take(entry.path()))
      all += fixture::file_contents(entry.path());
  return all;
}

} // namespace

ImageOnce::ImageOnce(std::string folder, std::string file, Make make)
    : folder_(std::move(folder)), file_(std::move(file)), make_(std::move(make)) {}

// Makes the image on the first call and hands out the same path afterwards. The lock is held
// during the making, so a second thread waits for the finished image instead of starting its own.
const fs::path &ImageOnce::Get(std::string *why) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A failure is remembered too: later calls return the empty path and the same reason without
  // trying again.
  if (image_.empty() && failure_.empty()) {
    const fs::path path = fixture::fresh_dir(folder_) / file_;
    failure_ = make_(path);
    if (failure_.empty())
      image_ = path;
  }
  *why = failure_;
  return image_;
}

// An unusable source gives an empty path but keeps its reason and skip flag, which Build then
// passes on as the machine's own.
MachineSpec MachineSpec::Of(std::string name, const e2e::SourceDisk &source) {
  MachineSpec spec;
  spec.name = std::move(name);
  spec.source = source.why.empty() ? source.image : fs::path();
  spec.sourceWhy = source.why;
  spec.sourceSkip = source.skip;
  return spec;
}

// targetMib_ has to be set before Build runs, since BlankTarget sizes the image from it.
TestMachine::TestMachine(const MachineSpec &spec)
    : dir_(fixture::fresh_dir(spec.name)), targetMib_(spec.targetMib) {
  Build(spec);
}

// Each failure sets why and returns early, leaving a partly built object that the destructor can
// still take down.
void TestMachine::Build(const MachineSpec &spec) {
  if (spec.source.empty() || !spec.sourceWhy.empty()) {
    why = spec.sourceWhy.empty() ? "no source image" : spec.sourceWhy;
    skip = spec.sourceSkip;
    return;
  }
  if (!CopySparse(spec.source, Image(0))) {
    why = "the source disk could not be copied";
    return;
  }
  if (!spec.pe) {
    std::string systemWhy;
    const fs::path &system = SystemDiskImage(&systemWhy);
    if (system.empty()) {
      why = systemWhy;
      return;
    }
    if (!CopySparse(system, Image(2))) {
      why = "the system disk could not be copied";
      return;
    }
  }
  BlankTarget();
  if (spec.targetPartition &&
      fixture::run_tool({"sgdisk", "-n", "1:2048:+16M", "-t", "1:8300", Image(1).string()})
              .status != 0) {
    why = "the target's partition could not be made";
    return;
  }

  plat::Machine machine;
  machine.time_scale = 0;
  machine.firmware = plat::Firmware::Uefi;
  machine.pe = spec.pe;
  // The position in this list is the disk number that the rest of the code uses: 0 is the source
  // and 1 the target. The system disk has to be pushed next to become number 2, as system_disk and
  // the C: volume say.
  machine.disks = {fixture::machine_disk(Image(0), "Source Disk", "SRC-0001", plat::BusType::Sata),
                   fixture::machine_disk(Image(1), "Target Disk", "TGT-0001", plat::BusType::Sata)};
  machine.disks[1].write_ms_per_mib = spec.targetWriteMsPerMib;
  machine.disks[1].flush_ms = spec.targetFlushMs;
  machine.disks[1].faults = spec.targetFaults;
  if (!spec.pe) {
    machine.system_disk = 2;
    machine.disks.push_back(
        fixture::machine_disk(Image(2), "System Disk", "SYS-0001", plat::BusType::Sata));
    machine.volumes.push_back({'C', 2, 1, {}});
  }
  if (spec.aliases) {
    // The symbolic link holds just the file name, which resolves because both lie in the same
    // folder. The hard link is a second name for the target's own file.
    fs::create_symlink(Image(0).filename(), Image(3));
    fs::create_hard_link(Image(1), Image(4));
    machine.disks.push_back(
        fixture::machine_disk(Image(3), "Linked Disk", "LNK-0003", plat::BusType::Sata));
    machine.disks.push_back(
        fixture::machine_disk(Image(4), "Named Disk", "NAM-0004", plat::BusType::Sata));
  }
  // Letters are matched by position to partitions counted from 1, and 0 means no letter: {0, 'C'}
  // gives C: to partition 2 of disk 0.
  for (size_t i = 0; i < spec.sourceLetters.size(); ++i)
    if (spec.sourceLetters[i] != 0)
      machine.volumes.push_back({spec.sourceLetters[i], 0, static_cast<int>(i + 1), {}});
  if (auto written = fixture::write_machine_folder(dir_, machine); !written.ok()) {
    why = written.error().text();
    return;
  }
  on_ = std::make_unique<fixture::OnMachine>(dir_);
  if (!spec.pe) {
    // Set before the override is switched on, so the destructor withdraws it even when writing the
    // options fails below.
    options_ = true;
    plat::registry::set_admin_override(true);
    auto key = plat::registry::Key::create(plat::registry::Root::LocalMachine, kDuploraKey);
    if (!key || !key->set_dword("Ewftempsize", 1024).ok() ||
        !key->set_string("Log_Path", (dir_ / "log").string()).ok()) {
      why = "the machine's options could not be written";
      return;
    }
  }
  if (spec.snapshotFilter && !fixture::list_disk_filter(shadowblk::kServiceName)) {
    why = "the snapshot filter could not be listed";
    return;
  }
  // Without requested letters, the source and target must have none, so any found on disks 0 and 1
  // are removed. The system disk's C: is on disk 2 and stays.
  if (spec.sourceLetters.empty()) {
    auto volumes = plat::letters::volumes();
    if (!volumes) {
      why = volumes.error().text();
      return;
    }
    for (const auto &volume : *volumes)
      if ((volume.disk == 0 || volume.disk == 1) && volume.letter != 0)
        (void)plat::letters::remove_letter(volume.letter);
  }
  // The baseline digest is taken last, with nothing mounted, so changes made while the machine was
  // being set up do not count as changes by the program.
  plat::fs::unmount_all();
  sourceSha_ = SourceSha();
}

// Mounts are released and the override withdrawn while the machine is still in place; on_ goes
// last. It may be null if Build stopped early, which reset() accepts.
TestMachine::~TestMachine() {
  plat::fs::unmount_all();
  if (options_)
    plat::registry::set_admin_override(std::nullopt);
  on_.reset();
}

// Edits a copy of the current machine and writes it to the folder before the reset, so this
// process and programs started later can both find the new value there.
bool TestMachine::SetAvailableMemory(uint64_t bytes) const {
  auto machine = plat::current_machine();
  if (!machine)
    return false;
  plat::Machine edited = **machine;
  edited.available_memory = bytes;
  if (!fixture::write_machine_folder(dir_, edited).ok())
    return false;
  plat::reset_machine();
  return true;
}

void TestMachine::BlankTarget() const {
  // Truncating in place keeps the same file, so a hard link made for the aliases still names the
  // target. Growing it again yields zeros without writing them: 160 MiB becomes 167772160 bytes.
  std::ofstream(Image(1), std::ios::binary | std::ios::trunc).close();
  fs::resize_file(Image(1), targetMib_ << 20);
}

uint32_t TestMachine::Run(const std::string &program, const std::vector<std::string> &args,
                          std::string *output, const Env &env, bool leaveMounts) {
  // With leaveMounts the mounts are kept on both sides of the run, so a caller can see what a
  // killed program left and what the next start does with it.
  if (!leaveMounts)
    plat::fs::unmount_all();
  plat::ProcessOptions options;
  options.capture_output = true;
  options.merge_stderr = true;
  options.env = {{"DUPLORA_MACHINE", dir_.string()}, {"QT_QPA_PLATFORM", "offscreen"}};
  // The caller's entries follow the defaults, so one name can occur twice, as when a test passes
  // its own QT_QPA_PLATFORM.
  options.env.insert(options.env.end(), env.begin(), env.end());
  auto run = plat::run(program, args, options, 600000);
  if (!leaveMounts)
    plat::fs::unmount_all();
  if (!run.ok()) {
    // A program that could not be run fails the test here and returns a value apart from the 0 and
    // 1 that tests expect; *output is left untouched.
    ADD_FAILURE() << program << ": " << run.error().text();
    return 0xFFFFFFFF;
  }
  if (output)
    *output = run->output;
  return run->exit_code;
}

std::string TestMachine::Prompts() const {
  return fixture::file_contents(dir_ / "run" / "prompts.log");
}

std::string TestMachine::Log() const {
  return LogFiles(dir_, [](const fs::path &path) {
    return path.string().find("Duplora") != std::string::npos;
  });
}

std::string TestMachine::Texts() const {
  return LogFiles(dir_, [](const fs::path &) { return true; });
}

std::string TestMachine::PowerLog() const { return fixture::file_contents(dir_ / "power.log"); }

std::map<std::string, std::string> TestMachine::Digests(bool withSystem) const {
  std::map<std::string, std::string> out;
  // Keyed by file name, so comparing two results also shows an image that appeared or vanished.
  // The system disk can be left out because a copy mounts it and may change it.
  for (const auto &entry : fs::directory_iterator(dir_))
    if (entry.path().extension() == ".img" && (withSystem || entry.path() != Image(2)))
      out[entry.path().filename().string()] = e2e::Sha256File(entry.path());
  return out;
}

void TestMachine::ExpectSourceUnchanged() const {
  EXPECT_EQ(SourceSha(), sourceSha_) << "the source changed";
}

bool TestMachine::TargetBlank() const {
  // Looks at the first MiB, where the partition table and its entries would be written; data
  // further on is not examined.
  const auto head = e2e::ReadBytes(Image(1), 0, 1 << 20);
  return std::all_of(head.begin(), head.end(), [](uint8_t b) { return b == 0; });
}

void ExpectCopied(const TestMachine &m, const e2e::SourceDisk &source, bool samePlaces) {
  auto verify = fixture::run_tool({"sgdisk", "-v", m.Image(1).string()});
  EXPECT_NE(verify.output.find("No problems found"), std::string::npos) << verify.output;
  // Reads disk 1 of the machine this process is on, so m must still be alive and be the current
  // one.
  auto layout = plat::storage::read_layout(1);
  ASSERT_TRUE(layout.ok());
  ASSERT_EQ(layout->partitions.size(), source.parts.size());
  for (size_t i = 0; i < source.parts.size(); ++i) {
    const e2e::PartPlan &part = source.parts[i];
    const auto &copy = layout->partitions[i];
    const auto &placed = source.placed[i];
    SCOPED_TRACE(part.label);
    if (samePlaces) {
      EXPECT_EQ(copy.offset, placed.offset);
      EXPECT_EQ(copy.length, placed.length);
    } else {
      EXPECT_GE(copy.length, placed.length);
    }
    // These contents are compared byte for byte over the original length; if the copy's partition
    // is larger, the extra space is not compared.
    if (part.content == e2e::Content::Raw || part.content == e2e::Content::Pattern) {
      EXPECT_EQ(e2e::ReadBytes(m.Image(1), copy.offset, placed.length),
                e2e::ReadBytes(m.Image(0), placed.offset, placed.length));
      continue;
    }
    // A volume that was moved or enlarged may differ in its own structures, so it is checked for
    // consistency and then compared by its files.
    EXPECT_EQ(e2e::CheckVolume(m.Image(1), copy.offset, copy.length, part.content), "");
    std::string why;
    const auto copied = e2e::VolumeFiles(m.Image(1), copy.offset, copy.length, part, &why);
    const auto original = e2e::VolumeFiles(m.Image(0), placed.offset, placed.length, part, &why);
    ASSERT_TRUE(copied && original) << why;
    EXPECT_EQ(*copied, *original);
  }
}

bool WriteSettingsFile(const fs::path &path,
                       const std::function<void(std::vector<LogicDRIVE *> &)> &edit) {
  // Works in this process on the program's global state: old tables are cleared, the disks listed
  // again and every option set explicitly, so an earlier call's choices do not carry over into the
  // layout.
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
  if (edit) {
    // The pointers lead into g_TargetLayout itself, so edits change the layout that is written
    // out. Free space and empty entries are left out, and edit can rely on at least two
    // partitions.
    std::vector<LogicDRIVE *> partitions;
    for (int i = 0; i < g_TargetLayoutCount; ++i)
      if (!IsFreeSpaceDrive(g_TargetLayout[i]) && g_TargetLayout[i].SectorCount != 0)
        partitions.push_back(&g_TargetLayout[i]);
    if (partitions.size() < 2)
      return false;
    edit(partitions);
  }
  const int ok = OutputConfigFileVer8(path.string());
  plat::fs::unmount_all();
  return ok == 1;
}

} // namespace maintest
