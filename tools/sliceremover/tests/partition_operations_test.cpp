// Tests of the partition tool's operations: real DiskPart stand-in runs on test machines, the
// disks checked afterwards with sfdisk and sgdisk, the questions and log lines as asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include "platform/letters.h"
#include "platform/prompt.h"
#include "testing/file_digest.h"
#include "testing/gtest_helpers.h"
#include "testing/host_mount.h"
#include "testing/machine_folder.h"
#include "tools/sliceremover/slice_remover_model.h"
#include "tools/sliceremover/slice_texts.h"
#include "tools/sliceremover/tests/slice_machine.h"

namespace fs = std::filesystem;
using fixture::FsKind;
using plat::Answer;
using slice_test::Part;
using namespace slice_texts;

namespace {

std::string file_bytes(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The image's SHA-256, for "not a byte changed".
std::string checksum(const fs::path &image) {
  auto r = fixture::run_tool({"sha256sum", image.string()});
  return r.status == 0 ? r.output.substr(0, 64) : "unreadable: " + r.output;
}

// Ticks the row with the name, as a click does; false when no row has it.
bool tick(SliceRemoverModel &m, const std::string &name) {
  for (size_t i = 0; i < m.rows.size(); ++i)
    if (m.rows[i].name == name) {
      m.ClickRow(static_cast<int>(i));
      return true;
    }
  return false;
}

bool any_ticked(const SliceRemoverModel &m) {
  return std::any_of(m.rows.begin(), m.rows.end(), [](const auto &r) { return r.checked; });
}

bool has_row(const SliceRemoverModel &m, const std::string &name) {
  return std::any_of(m.rows.begin(), m.rows.end(), [&](const auto &r) { return r.name == name; });
}

// The log's lines without their time stamps.
std::vector<std::string> log_events(const fs::path &dir) {
  std::vector<std::string> out;
  static const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  for (const auto &line : slice_test::ReadLog(slice_test::TodaysLog(dir)))
    out.push_back(std::regex_replace(line, stamp, ""));
  return out;
}

bool logged(const fs::path &dir, const std::string &line) {
  auto lines = log_events(dir);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The model of a machine's window after start-up, showing every disk, with `disk` chosen.
void open_window(SliceRemoverModel &m, int disk, const std::string &programDrive = "") {
  m.programDrive = programDrive;
  m.usbOnly = 0;
  m.SetUp();
  m.SelectDiskItem(disk);
}

slice_test::TestDisk gpt_system_disk() {
  slice_test::TestDisk d;
  d.partitions = {Part("ef00", 8), Part("0c01", 8), Part("0700", 16, FsKind::Ntfs, "Windows"),
                  Part("0700", 16, FsKind::Ntfs, "DATA")};
  d.partitions[0].spec.name = "EFI system partition";
  d.partitions[1].spec.name = "Microsoft reserved partition";
  return d;
}

// Primary 1 (active), extended 2 with logical drives 5 and 6; the later partitions lettered
// or not as asked.
slice_test::TestDisk mbr_disk(bool lettered_logicals, const std::string &attributes = "") {
  slice_test::TestDisk d;
  d.style = fixture::TableStyle::Mbr;
  d.attributes = attributes;
  d.partitions = {Part("07", 8, FsKind::Ntfs), Part("05", 0),
                  lettered_logicals ? Part("07", 8, FsKind::Ntfs) : Part("07", 8),
                  lettered_logicals ? Part("07", 8, FsKind::Ntfs) : Part("07", 8)};
  d.partitions[0].spec.active = true;
  d.partitions[2].spec.logical = d.partitions[3].spec.logical = true;
  return d;
}

slice_test::MachineOptions system_disk_zero() {
  slice_test::MachineOptions o;
  o.system_disk = 0;
  return o;
}

} // namespace

// On the Windows system disk the tool's own drive and the special partitions are refused
// before any question, and the whole disk too; the disk stays as it was.
TEST(SliceOperations, RunningSystemIsRefused) {
  fs::path dir = fixture::fresh_dir("slice_ops_guard");
  DUPLORA_ASSERT_FIXTURE(slice_test::BuildMachine(dir, {gpt_system_disk()}, system_disk_zero()));
  fixture::OnMachine on(dir);
  const auto before = slice_test::SfdiskTable(dir / "d0.img");
  struct Case {
    const char *row;
    void (SliceRemoverModel::*op)();
    const char *warning;
    const char *logLine;
  } cases[] = {
      {"Windows (D:)", &SliceRemoverModel::OnPartitionDelete,
       "起動中のシステムパーティションは削除できません。",
       "起動中のシステムパーティションが選択されました。「パーティションの削除」をキャンセルします"
       "。"},
      {"マイクロソフト予約パーティション", &SliceRemoverModel::OnPartitionDelete,
       "起動中のシステムパーティションは削除できません。", nullptr},
      {"EFIシステムパーティション", &SliceRemoverModel::OnPartitionFormat,
       "起動中のシステムパーティションはフォーマットできません。",
       "起動中のシステムパーティションが選択されました。「フォーマット」をキャンセルします。"},
      {"DATA (E:)", &SliceRemoverModel::OnDiskDelete, "起動中のディスクは削除できません。",
       "起動中のシステムディスクが選択されました。「ディスク全体の削除」をキャンセルします。"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.row);
    SliceRemoverModel m(dir);
    open_window(m, 0, "D:");
    ASSERT_TRUE(tick(m, c.row));
    slice_test::Answers answers({Answer::Ok, Answer::Yes});
    (m.*c.op)();
    EXPECT_EQ(answers.asked(), std::vector<std::string>{c.warning});
    if (c.op != &SliceRemoverModel::OnDiskDelete) {
      EXPECT_FALSE(any_ticked(m));
    }
    if (c.logLine) {
      EXPECT_TRUE(logged(dir, c.logLine));
    }
    EXPECT_EQ(slice_test::SfdiskTable(dir / "d0.img"), before);
  }
}

// A data partition of the system disk is deleted after both confirmations; the list is
// surveyed again and closing the window restarts the machine.
TEST(SliceOperations, DeletePartitionThenRestartOnClose) {
  fs::path dir = fixture::fresh_dir("slice_ops_delete");
  DUPLORA_ASSERT_FIXTURE(slice_test::BuildMachine(dir, {gpt_system_disk()}, system_disk_zero()));
  fixture::OnMachine on(dir);
  SliceRemoverModel m(dir);
  open_window(m, 0, "D:");
  EXPECT_EQ(m.restartNeeded, 0);
  ASSERT_TRUE(tick(m, "DATA (E:)"));
  {
    slice_test::Answers answers({Answer::Ok, Answer::Yes});
    m.OnPartitionDelete();
    ASSERT_EQ(answers.asked().size(), 3u);
    EXPECT_TRUE(answers.asked()[0].starts_with(kChosenPartitionDelete)) << answers.asked()[0];
    EXPECT_EQ(answers.asked()[1], kReallyRun);
    EXPECT_EQ(answers.asked()[2], kOperationDone);
  }
  EXPECT_EQ(file_bytes(dir / "SliceRemover.script"),
            "Select Disk=0\r\nSelect Partition=4\r\nDelete Partition override\r\nexit");
  const auto table = slice_test::SfdiskTable(dir / "d0.img");
  EXPECT_EQ(table.size(), 3u);
  EXPECT_EQ(table.count(4), 0u);
  auto verify = fixture::run_tool({"sgdisk", "-v", (dir / "d0.img").string()});
  EXPECT_NE(verify.output.find("No problems found"), std::string::npos) << verify.output;
  EXPECT_EQ(plat::letters::logical_drive_letters(), "CD");
  EXPECT_FALSE(has_row(m, "DATA (E:)"));
  EXPECT_TRUE(has_row(m, "Windows (D:)"));
  EXPECT_TRUE(m.deleteButtonEnabled && m.comboEnabled && m.listEnabled);
  EXPECT_EQ(m.restartNeeded, 1);
  const auto events = log_events(dir);
  const std::vector<std::string> expected = {"========== パーティションの削除 ==========",
                                             "E:ドライブが選択されました。",
                                             "スクリプトファイルを作成しました。",
                                             "削除を開始します。",
                                             "削除が完了しました。",
                                             "======= ディスク情報の取得(更新後) ======="};
  auto at = events.begin();
  for (const auto &line : expected) {
    at = std::find(at, events.end(), line);
    ASSERT_NE(at, events.end()) << "not logged in order: " << line;
  }
  EXPECT_EQ(events.back(), "処理が完了しました。");

  {
    slice_test::Answers no({}); // the question's default is No: no restart
    m.RestartCheck();
    EXPECT_EQ(no.asked(), std::vector<std::string>{kRestartQuestion});
    EXPECT_EQ(file_bytes(dir / "power.log").find("restart"), std::string::npos);
    EXPECT_TRUE(logged(dir, "再起動は行いませんでした。"));
  }
  slice_test::Answers answers({plat::Answer::Yes});
  m.RestartCheck();
  EXPECT_EQ(answers.asked(), std::vector<std::string>{kRestartQuestion});
  EXPECT_NE(file_bytes(dir / "power.log").find("restart"), std::string::npos);
  EXPECT_TRUE(logged(dir, "再起動を行います。"));
  EXPECT_TRUE(logged(dir, "再起動を行いました。"));
}

// Every refusal of a confirmation, and every operation without a ticked row, leaves the disk
// byte for byte as it was and asks for no restart.
TEST(SliceOperations, RefusalsChangeNothing) {
  fs::path dir = fixture::fresh_dir("slice_ops_cancel");
  DUPLORA_ASSERT_FIXTURE(slice_test::BuildMachine(dir, {mbr_disk(true)}));
  fixture::OnMachine on(dir);
  const std::string before = checksum(dir / "d0.img");
  using Op = void (SliceRemoverModel::*)();
  const Op del = &SliceRemoverModel::OnPartitionDelete, whole = &SliceRemoverModel::OnDiskDelete,
           format = &SliceRemoverModel::OnPartitionFormat, active = &SliceRemoverModel::OnSetActive;
  struct Case {
    Op op;
    bool ticked;
    std::vector<Answer> answers;
    const char *logLine;
  } cases[] = {
      {del,
       true,
       {Answer::Cancel},
       "「パーティションの削除」がユーザーによってキャンセルされました。"},
      {del,
       true,
       {Answer::Ok, Answer::No},
       "パーティションの削除がユーザーによってキャンセルされました。"},
      {del, true, {}, "「パーティションの削除」がユーザーによってキャンセルされました。"},
      {whole,
       false,
       {Answer::Cancel},
       "「ディスク全体の削除」がユーザーによってキャンセルされました。"},
      {whole, false, {Answer::Ok, Answer::No}, "ディスク0を削除します。"},
      {format,
       true,
       {Answer::Ok, Answer::No},
       "「フォーマット」がユーザーによってキャンセルされました。"},
      {active,
       true,
       {Answer::Cancel},
       "「アクティブとしてマーク」がユーザーによってキャンセルされました。"},
      {del, false, {Answer::Ok, Answer::Yes}, "エラー:ドライブが選択されていません。"},
      {format, false, {Answer::Ok, Answer::Yes}, "エラー:ドライブが選択されていません。"},
      {active, false, {Answer::Ok, Answer::Yes}, "エラー:ドライブが選択されていません。"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.logLine);
    SliceRemoverModel m(dir);
    open_window(m, 0);
    if (c.ticked) {
      ASSERT_TRUE(tick(m, " (D:)*"));
    }
    slice_test::Answers answers(c.answers);
    (m.*c.op)();
    EXPECT_TRUE(logged(dir, c.logLine));
    if (!c.ticked && c.op != whole) {
      EXPECT_EQ(answers.asked(), std::vector<std::string>{kNoDriveSelected});
    }
    EXPECT_EQ(m.restartNeeded, 0);
    ASSERT_EQ(checksum(dir / "d0.img"), before);
  }
}

// Deleting a logical drive while another lettered one remains keeps the extended partition;
// deleting the last one takes it along, found through DiskPart's partition list.
TEST(SliceOperations, LastLogicalDriveTakesTheExtendedPartition) {
  fs::path dir = fixture::fresh_dir("slice_ops_logical");
  DUPLORA_ASSERT_FIXTURE(slice_test::BuildMachine(dir, {mbr_disk(true)}));
  fixture::OnMachine on(dir);
  ASSERT_EQ(plat::letters::logical_drive_letters(), "CDEF");
  SliceRemoverModel m(dir);
  open_window(m, 0);
  for (const char *row : {" (F:)", " (E:)"}) {
    SCOPED_TRACE(row);
    ASSERT_TRUE(tick(m, row));
    slice_test::Answers answers({Answer::Ok, Answer::Yes});
    m.OnPartitionDelete();
    EXPECT_EQ(answers.asked().back(), kOperationDone);
  }
  // After the first deletion partitions 1, 2 and 5 were left; now only the primary is.
  const auto table = slice_test::SfdiskTable(dir / "d0.img");
  ASSERT_EQ(table.size(), 1u) << table.size();
  EXPECT_TRUE(table.at(1).ends_with(" 7*"));
  EXPECT_EQ(fixture::run_tool({"sfdisk", "--verify", (dir / "d0.img").string()}).status, 0);
  EXPECT_EQ(file_bytes(dir / "SliceRemover.script.cmd"),
            "DiskPart.exe /s \"" + (dir / "SliceRemover.script").string() + "\" > \"" +
                (dir / "Redirect.txt").string() + "\"\r\nexit");
  EXPECT_NE(file_bytes(dir / "Redirect.txt").find("拡張"), std::string::npos);
  EXPECT_EQ(file_bytes(dir / "SliceRemover.script"),
            "Select Disk=0\r\nSelect Partition=2\r\nDelete Partition override\r\nexit");
}

// The whole-disk deletion: a fixed disk is cleaned by DiskPart; a removable USB stick has its
// tables cleared by the tool itself and needs no restart. A partition of the stick is deleted
// by DiskPart like any other.
TEST(SliceOperations, WholeDiskAndUsbStick) {
  fs::path dir = fixture::fresh_dir("slice_ops_whole");
  const std::string stick = R"("bus": "usb", "removable": true)";
  DUPLORA_ASSERT_FIXTURE(slice_test::BuildMachine(
      dir, {mbr_disk(false), mbr_disk(false, stick), mbr_disk(false, stick)}));
  fixture::OnMachine on(dir);
  for (int disk : {0, 1}) {
    SCOPED_TRACE(disk);
    SliceRemoverModel m(dir);
    open_window(m, disk);
    slice_test::Answers answers({Answer::Ok, Answer::Yes});
    m.OnDiskDelete();
    ASSERT_EQ(answers.asked().size(), 3u);
    EXPECT_TRUE(answers.asked()[0].starts_with(kChosenWholeDisk));
    EXPECT_EQ(answers.asked()[2], kOperationDone);
    const fs::path image = dir / ("d" + std::to_string(disk) + ".img");
    auto dump = fixture::run_tool({"sfdisk", "--dump", image.string()});
    EXPECT_NE(dump.status, 0) << dump.output;
    EXPECT_EQ(m.restartNeeded, disk == 0 ? 1 : 0);
    EXPECT_EQ(logged(dir, "USBメモリが選択されました。"), disk == 1);
    EXPECT_FALSE(m.selectAllTicked);
  }
  SliceRemoverModel m(dir);
  open_window(m, 2);
  ASSERT_TRUE(tick(m, "USB ドライブ (F:)*")); // its letter was given before the other two went
  slice_test::Answers answers({Answer::Ok, Answer::Yes});
  m.OnPartitionDelete();
  const auto table = slice_test::SfdiskTable(dir / "d2.img");
  EXPECT_EQ(table.count(1), 0u);
  EXPECT_EQ(table.size(), 3u);
  EXPECT_EQ(m.restartNeeded, 0);
}

// A quick format gives the unlettered partition NTFS (and its MBR type), after which it can be
// marked active; logical drives, extended partitions and GPT partitions are refused.
TEST(SliceOperations, FormatAndMarkActive) {
  fs::path dir = fixture::fresh_dir("slice_ops_format");
  slice_test::TestDisk mbr = mbr_disk(false);
  mbr.partitions.insert(mbr.partitions.begin() + 1, Part("83", 16));
  mbr.partitions[3].volume = mbr.partitions[0].volume; // logical 5 lettered, 6 not
  slice_test::TestDisk gpt;
  gpt.partitions = {Part("0700", 16, FsKind::Ntfs)};
  auto placed = slice_test::BuildMachine(dir, {mbr, gpt});
  DUPLORA_ASSERT_FIXTURE(placed);
  fixture::OnMachine on(dir);
  ASSERT_EQ(plat::letters::logical_drive_letters(), "CDEF");
  SliceRemoverModel m(dir);
  open_window(m, 0);
  ASSERT_TRUE(tick(m, " ")); // partition 2: no letter, no file system
  {
    slice_test::Answers answers({Answer::Ok, Answer::Yes});
    m.OnPartitionFormat();
    ASSERT_EQ(answers.asked().size(), 3u);
    EXPECT_TRUE(answers.asked()[0].starts_with(kChosenFormat));
    EXPECT_EQ(answers.asked()[2], kFormatDone);
  }
  EXPECT_EQ(m.restartNeeded, 0);
  auto table = slice_test::SfdiskTable(dir / "d0.img");
  EXPECT_TRUE(table.at(2).ends_with(" 7")) << table.at(2);
  const auto part2 = (*placed)[0][1];
  fs::path extracted = dir / "p2.part";
  ASSERT_TRUE(fixture::extract_partition(dir / "d0.img", part2, extracted).ok());
  auto info = fixture::run_tool({"ntfsresize", "-i", "-f", extracted.string()});
  EXPECT_NE(info.output.find("Current volume size"), std::string::npos) << info.output;
  ASSERT_EQ(plat::letters::logical_drive_letters(), "CDEFG");
  ASSERT_TRUE(tick(m, " (G:)")) << "the formatted partition is listed with its new letter";
  {
    slice_test::Answers answers({Answer::Ok, Answer::Yes});
    m.OnSetActive();
    EXPECT_TRUE(answers.asked()[0].starts_with(kChosenSetActive));
  }
  table = slice_test::SfdiskTable(dir / "d0.img");
  EXPECT_TRUE(table.at(1).ends_with(" 7")) << table.at(1);
  EXPECT_TRUE(table.at(2).ends_with(" 7*")) << table.at(2);

  const std::string before = checksum(dir / "d0.img");
  struct Case {
    int disk;
    const char *row;
    const char *refusal;
  } cases[] = {
      {0, "", "拡張領域では「アクティブとしてマーク」の操作はできません。"},
      {0, " (E:)", "論理パーティションでは「アクティブとしてマーク」の操作はできません。"},
      {0, " ", "論理パーティションでは「アクティブとしてマーク」の操作はできません。"},
      {1, " (F:)", "GPTディスクでは「アクティブとしてマーク」の操作はできません。"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.row);
    m.SelectDiskItem(c.disk);
    if (!tick(m, c.row)) {
      for (const auto &r : m.rows)
        ADD_FAILURE() << "[" << r.name << "] " << r.fileSystem;
      continue;
    }
    slice_test::Answers answers({Answer::Ok, Answer::Yes});
    m.OnSetActive();
    EXPECT_EQ(answers.asked(), std::vector<std::string>{c.refusal});
    EXPECT_FALSE(any_ticked(m));
  }
  EXPECT_EQ(checksum(dir / "d0.img"), before);
}

// A script that DiskPart refuses is reported as a failure, not as done.
TEST(SliceOperations, DiskPartFailureIsReported) {
  fs::path dir = fixture::fresh_dir("slice_ops_failure");
  DUPLORA_ASSERT_FIXTURE(slice_test::BuildMachine(dir, {mbr_disk(true)}));
  fixture::OnMachine on(dir);
  const std::string before = checksum(dir / "d0.img");
  SliceRemoverModel m(dir);
  open_window(m, 0);
  // The extended partition's row: the layout gives containers no number, so DiskPart is asked
  // for partition 0 and refuses.
  ASSERT_TRUE(tick(m, ""));
  slice_test::Answers answers({Answer::Ok, Answer::Yes});
  m.OnPartitionDelete();
  EXPECT_EQ(answers.asked().back(), kErrorDiskPart);
  EXPECT_TRUE(logged(dir, "エラー:削除を完了できませんでした。"));
  EXPECT_FALSE(logged(dir, "削除が完了しました。"));
  EXPECT_EQ(m.restartNeeded, 0);
  EXPECT_TRUE(m.deleteButtonEnabled && m.listEnabled);
  EXPECT_EQ(checksum(dir / "d0.img"), before);
}

namespace {

slice_test::TestDisk gpt_data_disk(const std::string &attributes = "") {
  slice_test::TestDisk d;
  d.attributes = attributes;
  d.partitions = {Part("0700", 16, FsKind::Ntfs, "DATA"), Part("0700", 8)};
  return d;
}

const char *const kStick = R"("bus": "usb", "removable": true)";

// A partition's row in sgdisk's listing: number, start and end sector.
const std::regex kPartitionRow(R"((^|\n) +[0-9]+ +[0-9]+ +[0-9]+ )");

// What sgdisk makes of an image: its listing and its check.
struct GptView {
  std::string printed, verified;
};
GptView sgdisk_view(const fs::path &image) {
  return {fixture::run_tool({"sgdisk", "-p", image.string()}).output,
          fixture::run_tool({"sgdisk", "-v", image.string()}).output};
}

} // namespace

// Deleting everything on a GPT disk leaves neither GPT copy nor the protective MBR, on a
// fixed disk (DiskPart's clean) and on a USB stick (the tool's own clearing) alike: sgdisk
// finds no valid GPT and lists no partition.
TEST(SliceOperations, WholeGptDiskLeavesNoGpt) {
  fs::path dir = fixture::fresh_dir("slice_ops_whole_gpt");
  DUPLORA_ASSERT_FIXTURE(slice_test::BuildMachine(dir, {gpt_data_disk(), gpt_data_disk(kStick)}));
  fixture::OnMachine on(dir);
  for (int disk : {0, 1}) {
    SCOPED_TRACE(disk);
    const fs::path image = dir / ("d" + std::to_string(disk) + ".img");
    ASSERT_TRUE(std::regex_search(sgdisk_view(image).printed, kPartitionRow));
    SliceRemoverModel m(dir);
    open_window(m, disk);
    slice_test::Answers answers({Answer::Ok, Answer::Yes});
    m.OnDiskDelete();
    ASSERT_EQ(answers.asked().size(), 3u);
    EXPECT_EQ(answers.asked()[2], kOperationDone);
    const GptView gpt = sgdisk_view(image);
    EXPECT_EQ(gpt.printed.find("Found valid GPT"), std::string::npos) << gpt.printed;
    EXPECT_NE(gpt.printed.find("Creating new GPT entries"), std::string::npos) << gpt.printed;
    EXPECT_FALSE(std::regex_search(gpt.printed, kPartitionRow)) << gpt.printed;
    EXPECT_EQ(gpt.verified.find("Found valid GPT"), std::string::npos) << gpt.verified;
    EXPECT_NE(fixture::run_tool({"sfdisk", "--dump", image.string()}).status, 0);
    EXPECT_TRUE(m.rows.empty()) << "the refreshed list shows no partition";
    EXPECT_EQ(m.restartNeeded, disk == 0 ? 1 : 0);
  }
}

// A stick whose tables cannot all be cleared (its last sector refuses writes) is reported as a
// failure, never as done.
TEST(SliceOperations, WholeDiskFailureIsReported) {
  fs::path dir = fixture::fresh_dir("slice_ops_whole_fault");
  const std::string faulty = std::string(kStick) +
                             R"(, "faults": [{"op": "write", "first_lba": 131071,)"
                             R"( "last_lba": 131071, "error": 21}])";
  DUPLORA_ASSERT_FIXTURE(slice_test::BuildMachine(dir, {gpt_data_disk(faulty)}));
  fixture::OnMachine on(dir);
  SliceRemoverModel m(dir);
  open_window(m, 0);
  slice_test::Answers answers({Answer::Ok, Answer::Yes});
  m.OnDiskDelete();
  EXPECT_EQ(answers.asked().back(), kErrorDiskPart);
  EXPECT_TRUE(logged(dir, "エラー:削除を完了できませんでした。"));
  EXPECT_FALSE(logged(dir, "デバイスのリフレッシュが完了しました（USBメモリ用）。"));
  EXPECT_EQ(m.restartNeeded, 0);
}

// A machine without Windows whose running system lives on a fixed disk or on a USB stick:
// deleting that disk is refused before any question, and not a byte of it changes.
TEST(SliceOperations, RunningSystemDiskWithoutWindowsIsRefused) {
  for (int system : {0, 1}) {
    SCOPED_TRACE(system);
    fs::path dir = fixture::fresh_dir("slice_ops_running_" + std::to_string(system));
    slice_test::MachineOptions options;
    options.system_disk = system;
    // No file systems: nothing mounts them while the window surveys, so every byte must stay.
    slice_test::TestDisk fixed, stick;
    fixed.partitions = stick.partitions = {Part("0700", 16), Part("8300", 8)};
    stick.attributes = kStick;
    DUPLORA_ASSERT_FIXTURE(slice_test::BuildMachine(dir, {fixed, stick}, options));
    // No Windows anywhere: the system drive is a plain folder.
    fs::remove_all(slice_test::SystemRoot(dir) / "Windows");
    fixture::OnMachine on(dir);
    const fs::path image = dir / ("d" + std::to_string(system) + ".img");
    const std::string before = checksum(image);
    SliceRemoverModel m(dir);
    open_window(m, system);
    slice_test::Answers answers({Answer::Ok, Answer::Yes});
    m.OnDiskDelete();
    EXPECT_EQ(answers.asked(), std::vector<std::string>{"起動中のディスクは削除できません。"});
    EXPECT_EQ(
        m.logMessage,
        "起動中のシステムディスクが選択されました。「ディスク全体の削除」をキャンセルします。");
    EXPECT_EQ(checksum(image), before);
    EXPECT_FALSE(fs::exists(dir / "SliceRemover.script")) << "no script for DiskPart either";
  }
}

namespace {

// Ticks the row of the partition with that number; false when no row has it.
bool tick_partition(SliceRemoverModel &m, int number) {
  for (size_t i = 0; i < m.rows.size(); ++i)
    if (m.rows[i].partitionNumber == number) {
      m.ClickRow(static_cast<int>(i));
      return true;
    }
  return false;
}

} // namespace

// A partition operation on a disk one of whose volumes the host has mounted (not the suite)
// is refused before any question, naming the mount, whether the ticked partition is the
// mounted one or another of that disk, and on the running system's disk too; the script is
// not written and not a byte of the disk changes.
TEST(SliceOperations, DiskWithHostMountedVolumeIsRefused) {
  using Op = void (SliceRemoverModel::*)();
  struct Case {
    const char *name;
    fixture::TableStyle style;
    std::optional<int> systemDisk;
    int ticked; // the partition number; partition 2 is the mounted one
    Op op;
  } cases[] = {
      {"delete another partition", fixture::TableStyle::Gpt, std::nullopt, 1,
       &SliceRemoverModel::OnPartitionDelete},
      {"format the mounted partition", fixture::TableStyle::Gpt, std::nullopt, 2,
       &SliceRemoverModel::OnPartitionFormat},
      {"mark another partition active", fixture::TableStyle::Mbr, std::nullopt, 1,
       &SliceRemoverModel::OnSetActive},
      {"delete on the running system's disk", fixture::TableStyle::Gpt, 0, 1,
       &SliceRemoverModel::OnPartitionDelete},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = fixture::fresh_dir("slice_ops_host_mounted");
    slice_test::TestDisk disk;
    disk.style = c.style;
    const bool gpt = c.style == fixture::TableStyle::Gpt;
    // No file system of the suite's own: the survey mounts nothing, so every byte must stay.
    disk.partitions = {Part(gpt ? "0700" : "07", 16), Part(gpt ? "8300" : "83", 16)};
    slice_test::MachineOptions options;
    options.system_disk = c.systemDisk;
    auto placed = slice_test::BuildMachine(dir, {disk}, options);
    DUPLORA_ASSERT_FIXTURE(placed);
    const fs::path image = dir / "d0.img";
    const auto part = (*placed)[0][1];
    auto mount = fixture::HostMount::make(image, part.offset, part.length,
                                          fixture::fresh_dir("slice_ops_media") / "stick");
    if (!mount)
      GTEST_SKIP() << "no host mount here: " << mount.error().text();
    fixture::OnMachine on(dir);
    const std::string before = fixture::sha256_file(image);
    SliceRemoverModel m(dir);
    open_window(m, 0);
    ASSERT_TRUE(tick_partition(m, c.ticked));
    slice_test::Answers answers({Answer::Ok, Answer::Yes});
    (m.*c.op)();
    ASSERT_EQ(answers.asked().size(), 1u) << ::testing::PrintToString(answers.asked());
    const std::string &why = answers.asked()[0];
    EXPECT_NE(why.find((*mount)->point().string()), std::string::npos) << why;
    EXPECT_EQ(m.logMessage, why);
    EXPECT_FALSE(any_ticked(m));
    EXPECT_EQ(m.restartNeeded, 0);
    EXPECT_FALSE(fs::exists(dir / "SliceRemover.script")) << "no script for DiskPart";
    EXPECT_EQ(fixture::sha256_file(image), before);
  }
}
