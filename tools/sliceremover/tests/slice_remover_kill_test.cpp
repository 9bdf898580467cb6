// SliceRemover stopped in the middle of a format, while DiskPart works on the disk: by SIGTERM
// to the program (its window ends once DiskPart, which cannot be stopped half way, is done), by
// SIGKILL to the program alone (DiskPart goes on by itself) and by SIGKILL to every process of
// the run at once (a power loss). The other disk stays as it was, only a format that was done
// is told as done, nothing stays mounted or attached, and the next start formats the partition.
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "duplora/app/ui/ui_app.h"
#include "testing/disk_image.h"
#include "testing/file_digest.h"
#include "testing/gtest_helpers.h"
#include "testing/stopped_run.h"
#include "testing/volumes.h"
#include "tools/sliceremover/slice_remover_app.h"
#include "tools/sliceremover/slice_remover_dlg.h"
#include "tools/sliceremover/slice_remover_model.h"
#include "tools/sliceremover/slice_texts.h"
#include "tools/sliceremover/tests/slice_machine.h"

namespace {

namespace fs = std::filesystem;
using slice_test::Part;

// The program as a person runs it: every disk shown, disk 1 chosen, its partition ticked and the
// format button pressed (the questions are answered by answers.json); the window closes once
// the format has ended.
int PlaySliceRemover(int argc, char **argv) {
  CSliceRemoverApp app({}, std::getenv("DUPLORA_MACHINE"));
  app.runWindow = [argc, argv](SliceRemoverModel &model) {
    InitUserInterface(argc, argv);
    InstallCheckDialog();
    if (model.usbOnly != 0)
      model.ToggleUsbOnly(); // every disk, not only USB disks
    model.SelectDiskItem(1);
    for (size_t i = 0; i < model.rows.size(); ++i)
      if (model.rows[i].partitionNumber == 1)
        model.ClickRow(static_cast<int>(i));
    CSliceRemoverDlg dialog(model);
    dialog.show();
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
      if (!dialog.Busy())
        dialog.done(0);
    });
    QTimer::singleShot(0, [&] {
      dialog.findChild<QPushButton *>("1015")->click();
      watch.start(20);
    });
    dialog.exec();
  };
  return app.InitInstance();
}

TEST(SliceRemoverChild, DISABLED_Format) {
  if (!fixture::in_test_child())
    GTEST_SKIP() << "played by SliceRemoverStopped in a child process";
  fixture::play_program("SliceRemover", PlaySliceRemover);
}

// Whether the image's first MBR partition holds a clean NTFS volume.
bool HoldsNtfs(const fs::path &dir, const fs::path &image, const fixture::PlacedPartition &p) {
  const fs::path extracted = dir / "p1.part";
  if (!fixture::extract_partition(image, p, extracted).ok())
    return false;
  const auto check = fixture::run_tool({"ntfsfix", "-n", extracted.string()});
  fs::remove(extracted);
  return check.status == 0;
}

// Waits until every process in `pids` has ended.
void WaitForEnd(const std::vector<int> &pids) {
  for (int pid : pids)
    for (int i = 0; i < 3000 && ::kill(pid, 0) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

enum class Stop { ProgramTerm, ProgramKill, PowerLoss };

struct Case {
  const char *name;
  Stop stop;
};

class SliceRemoverStopped : public ::testing::TestWithParam<Case> {};

TEST_P(SliceRemoverStopped, MidFormatKeepsTheOtherDiskTellsOnlyWhatWasDoneAndStartsAgain) {
  const Case c = GetParam();
  const fs::path dir = fixture::fresh_dir(std::string("slice_kill_") + c.name);
  // Disk 0: an NTFS data disk no run touches; disk 1: an MBR disk with one unformatted
  // partition.
  slice_test::TestDisk data;
  data.partitions = {Part("0700", 16, fixture::FsKind::Ntfs, "DATA")};
  slice_test::TestDisk blank;
  blank.style = fixture::TableStyle::Mbr;
  blank.partitions = {Part("07", 48)};
  auto placed = slice_test::BuildMachine(dir, {data, blank});
  DUPLORA_ASSERT_FIXTURE(placed);
  // The format's questions of the stopped run and of the next one: the choice, then Yes.
  std::ofstream(dir / "answers.json") << R"([{"match": "", "answer": "ok"},)"
                                      << R"({"match": "", "answer": "yes"},)"
                                      << R"({"match": "", "answer": "ok"},)"
                                      << R"({"match": "", "answer": "yes"}])";
  const std::string other = fixture::sha256_file(dir / "d0.img");
  const std::vector<fs::path> images = {dir / "d0.img", dir / "d1.img"};

  auto run = fixture::start_test_child("SliceRemoverChild.DISABLED_Format", dir);
  ASSERT_TRUE(run.ok()) << run.error().text();
  ASSERT_TRUE(fixture::wait_for_point(
      *run, [&] { return !fixture::descendants(run->pid(), "diskpart").empty(); }))
      << "DiskPart was not started: " << run->output();
  const std::vector<int> helpers = fixture::descendants(run->pid());
  if (c.stop == Stop::PowerLoss)
    for (int pid : helpers)
      ::kill(pid, SIGKILL);
  auto code = fixture::stop_child(*run, c.stop == Stop::ProgramTerm ? SIGTERM : SIGKILL);
  ASSERT_TRUE(code.ok()) << code.error().text() << "\n" << run->output();
  EXPECT_EQ(*code, 128u + (c.stop == Stop::ProgramTerm ? SIGTERM : SIGKILL)) << run->output();
  // What the run started ends by itself (DiskPart, the format program) or with it.
  WaitForEnd(helpers);

  EXPECT_EQ(fixture::sha256_file(dir / "d0.img"), other) << "the other disk changed";
  const std::string prompts = fixture::prompts_log(dir);
  const int told = fixture::count_of(prompts, slice_texts::kFormatDone);
  if (c.stop == Stop::ProgramTerm) {
    // The window waited for DiskPart: a format told as done is one.
    if (told != 0) {
      EXPECT_TRUE(HoldsNtfs(dir, dir / "d1.img", (*placed)[1][0])) << prompts;
    }
  } else {
    EXPECT_EQ(told, 0) << "a killed run told of a finished format: " << prompts;
  }
  // A program that can answer the signal takes its mounts away itself; one killed outright
  // leaves them to the next start.
  if (c.stop == Stop::ProgramTerm) {
    EXPECT_EQ(fixture::left_behind(dir, images), "");
  }

  // The next start formats the partition to the end.
  auto again = fixture::start_test_child("SliceRemoverChild.DISABLED_Format", dir);
  ASSERT_TRUE(again.ok()) << again.error().text();
  auto second = again->wait(180000);
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(*second, 0u) << again->output();
  EXPECT_EQ(fixture::count_of(fixture::prompts_log(dir), slice_texts::kFormatDone), told + 1)
      << fixture::prompts_log(dir);
  EXPECT_TRUE(HoldsNtfs(dir, dir / "d1.img", (*placed)[1][0]));
  const auto table = slice_test::SfdiskTable(dir / "d1.img");
  ASSERT_EQ(table.count(1), 1u);
  EXPECT_TRUE(table.at(1).ends_with(" 7")) << table.at(1);
  EXPECT_EQ(fixture::sha256_file(dir / "d0.img"), other);
  EXPECT_EQ(fixture::left_behind(dir, images), "");
}

INSTANTIATE_TEST_SUITE_P(Runs, SliceRemoverStopped,
                         ::testing::Values(Case{"program_sigterm", Stop::ProgramTerm},
                                           Case{"program_sigkill", Stop::ProgramKill},
                                           Case{"power_loss", Stop::PowerLoss}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
