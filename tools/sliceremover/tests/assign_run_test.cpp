// Tests of the SliceRemover program itself: the unattended "/ASSIGN" run on test machines,
// checked with sgdisk and the machine's letters; the windowless interactive start; a second
// instance.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/clock.h"
#include "platform/letters.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "testing/gtest_helpers.h"
#include "testing/machine_folder.h"
#include "tools/sliceremover/tests/slice_machine.h"

namespace fs = std::filesystem;
using fixture::FsKind;
using slice_test::Part;

namespace {

constexpr uint64_t kNoDriveLetter = 1ull << 63;

// Disk 0 (SATA): a lettered volume, a hidden basic data volume and a hidden reserved
// partition; disk 1 (USB): a hidden basic data volume; disk 2: an MBR disk.
plat::Status build(const fs::path &dir) {
  slice_test::TestDisk fixed, usb, mbr;
  fixed.attributes = R"("bus": "sata")";
  fixed.partitions = {Part("0700", 16, FsKind::Ntfs), Part("0700", 16, FsKind::Ntfs),
                      Part("0c01", 8)};
  fixed.partitions[1].spec.gpt_attributes = kNoDriveLetter | 1;
  fixed.partitions[2].spec.gpt_attributes = kNoDriveLetter;
  usb.attributes = R"("bus": "usb")";
  usb.partitions = {Part("0700", 16, FsKind::Ntfs)};
  usb.partitions[0].spec.gpt_attributes = kNoDriveLetter;
  mbr.style = fixture::TableStyle::Mbr;
  mbr.partitions = {Part("07", 16)};
  auto placed = slice_test::BuildMachine(dir, {fixed, usb, mbr});
  if (!placed)
    return placed.error();
  // The program writes its scripts beside itself: each machine gets its own copy.
  const fs::path bin = std::getenv("DUPLORA_BIN_DIR");
  fs::copy_file(bin / "SliceRemover", dir / "SliceRemover", fs::copy_options::overwrite_existing);
  return {};
}

uint32_t run_tool(const fs::path &dir, const std::vector<std::string> &args) {
  plat::ProcessOptions options;
  options.hidden = true;
  options.capture_output = true;
  options.merge_stderr = true;
  options.env = {{"DUPLORA_MACHINE", dir.string()}};
  auto r = plat::run((dir / "SliceRemover").string(), args, options);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
  plat::reset_machine();
  return r.ok() ? r->exit_code : ~0u;
}

std::string attributes_of(const fs::path &image, int partition) {
  auto info = fixture::run_tool({"sgdisk", "-i", std::to_string(partition), image.string()});
  const std::string key = "Attribute flags: ";
  auto at = info.output.find(key);
  return at == std::string::npos ? "" : info.output.substr(at + key.size(), 16);
}

} // namespace

// Which disks the run covers: non-USB disks by default, all with "/ALL", one with "/DISK=".
// Each hidden basic data volume gets the next letter and keeps its attributes; other
// partition types and MBR disks are left alone.
TEST(SliceRemoverProgram, AssignGivesLettersToHiddenDataVolumes) {
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::vector<int> lettered_disks; // disks whose hidden volume gets a letter, in order
  } cases[] = {
      {"default", {"/ASSIGN"}, {0}},           {"all", {"/assign", "/all"}, {0, 1}},
      {"disk1", {"/Assign", "/Disk=1"}, {1}},  {"disk2_mbr", {"/ASSIGN", "/DISK=2"}, {}},
      {"no_disk", {"/ASSIGN", "/DISK=7"}, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = fixture::fresh_dir(std::string("slice_assign_") + c.name);
    DUPLORA_ASSERT_FIXTURE(build(dir));
    {
      fixture::OnMachine on(dir);
      ASSERT_EQ(plat::letters::logical_drive_letters(), "CD");
    }
    EXPECT_EQ(run_tool(dir, c.args), 0u);
    fixture::OnMachine on(dir);
    std::string expected = "CD";
    for (size_t i = 0; i < c.lettered_disks.size(); ++i) {
      const char letter = static_cast<char>('E' + i);
      expected += letter;
      auto v = plat::letters::volume_of_letter(letter);
      ASSERT_TRUE(v.ok());
      EXPECT_EQ(v->disk, c.lettered_disks[i]);
      EXPECT_EQ(v->partition.number, c.lettered_disks[i] == 0 ? 2 : 1);
    }
    EXPECT_EQ(plat::letters::logical_drive_letters(), expected);
    EXPECT_EQ(attributes_of(dir / "d0.img", 2), "8000000000000001");
    EXPECT_EQ(attributes_of(dir / "d0.img", 3), "8000000000000000");
    EXPECT_EQ(attributes_of(dir / "d1.img", 1), "8000000000000000");
    auto verify = fixture::run_tool({"sgdisk", "-v", (dir / "d0.img").string()});
    EXPECT_NE(verify.output.find("No problems found"), std::string::npos) << verify.output;
    const auto log = slice_test::ReadLog(slice_test::TodaysLog(dir));
    ASSERT_GE(log.size(), 2u);
    EXPECT_TRUE(log[0].ends_with(" プログラムを起動しました。")) << log[0];
    EXPECT_EQ(log[1], "=========== ディスク情報の取得 ===========");
  }
}

// Without "/ASSIGN" the program logs its start and survey and shows its window, touching no
// disk ("/DISK=" alone changes nothing); a second instance ends at once without a log line.
TEST(SliceRemoverProgram, WindowStartAndSecondInstance) {
  fs::path dir = fixture::fresh_dir("slice_program_start");
  DUPLORA_ASSERT_FIXTURE(build(dir));
  {
    plat::ProcessOptions options;
    options.hidden = true;
    options.env = {{"DUPLORA_MACHINE", dir.string()}, {"QT_QPA_PLATFORM", "offscreen"}};
    auto window = plat::Process::start((dir / "SliceRemover").string(), {"/DISK=0"}, options);
    ASSERT_TRUE(window.ok()) << window.error().text();
    // The window stays until closed: wait for the survey in the log, then end the program.
    for (int i = 0; i < 300 && window->is_running(); ++i) {
      std::error_code ec;
      if (fs::exists(slice_test::TodaysLog(dir), ec) &&
          slice_test::ReadLog(slice_test::TodaysLog(dir)).size() > 10)
        break;
      plat::sleep_ms(50);
    }
    EXPECT_TRUE(window->is_running()) << "the window stays open";
    ASSERT_TRUE(window->kill().ok());
    (void)window->wait();
    plat::reset_machine();
  }
  fixture::OnMachine on(dir);
  EXPECT_EQ(plat::letters::logical_drive_letters(), "CD");
  const size_t lines = slice_test::ReadLog(slice_test::TodaysLog(dir)).size();
  EXPECT_GT(lines, 10u);

  auto held = plat::NamedMutex::try_lock("SliceRemover");
  ASSERT_TRUE(held.ok()) << held.error().text();
  EXPECT_EQ(run_tool(dir, {"/ASSIGN", "/ALL"}), 0u);
  EXPECT_EQ(plat::letters::logical_drive_letters(), "CD");
  EXPECT_EQ(slice_test::ReadLog(slice_test::TodaysLog(dir)).size(), lines);
}
