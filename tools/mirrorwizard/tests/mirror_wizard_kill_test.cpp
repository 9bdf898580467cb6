// MirrorWizard stopped (SIGTERM) and killed (SIGKILL) in the middle of a clone: onto a slow
// target disk to disk and image file to disk, and disk to image file at one of its writes. The
// source stays as it was, the run never tells of a finished clone, no image that looks whole is
// left, and the next start clones the same source to the end.
#include <QRadioButton>
#include <QTimer>
#include <csignal>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "duplora/app/ui/ui_app.h"
#include "libs/sectorkit/tests/sk_test_machine.h"
#include "platform/sync.h"
#include "testing/file_digest.h"
#include "testing/stopped_run.h"
#include "tools/mirrorwizard/mirror_wizard_dlg.h"

namespace {

namespace fs = std::filesystem;
constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kDiskMiB = 16;
constexpr const char *kModeEnv = "MIRRORWIZARD_KILL_MODE";
constexpr const char *kFinished = "クローンを完了しました。";

// The program as a person runs it: one instance, the dialog, the mode and disk 1 chosen, Start
// answered Yes (answers.json); the window closes once the clone has ended. Mode 0 clones disk 0,
// mode 2 the image file E:\disk0.dsk; mode 1 clones disk 0 into the image file E:\new.dsk.
// 3 when another instance holds the program's lock.
int PlayMirrorWizard(int argc, char **argv) {
  InitUserInterface(argc, argv);
  auto instance = plat::NamedMutex::try_lock("Global\\MirrorWizard");
  if (!instance)
    return 3;
  const char *mode = std::getenv(kModeEnv);
  CMirrorWizardDlg dialog;
  dialog.show();
  if (mode != nullptr && std::string(mode) == "1") {
    dialog.SetImageToWrite("E:\\new.dsk");
  } else if (mode != nullptr && std::string(mode) == "2") {
    dialog.SetCloneMode(2);
    dialog.SetImageToRead("E:\\disk0.dsk");
    dialog.OnTargetRowClick(1);
  } else {
    dialog.findChild<QRadioButton *>("1017")->click();
    dialog.OnTargetRowClick(1);
  }
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (!dialog.Running())
      dialog.done(0);
  });
  QTimer::singleShot(0, [&] {
    dialog.OnStartClone();
    watch.start(20);
  });
  dialog.exec();
  return 0;
}

TEST(MirrorWizardChild, DISABLED_Clone) {
  if (!fixture::in_test_child())
    GTEST_SKIP() << "played by MirrorWizardStopped in a child process";
  fixture::play_program("MirrorWizard", PlayMirrorWizard);
}

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<uint8_t>(1 + i * 7 + (i >> 11));
  return v;
}

// Disk 0: a 16 MiB MBR source of known bytes; disk 1: the target, as large; disk 2: a disk no
// run touches; E: a folder holding the source's image file. Yes to the start question of the
// stopped run and of the next one.
void BuildMachine(sktest::TestMachine &m) {
  fixture::DiskImageSpec layout;
  layout.style = fixture::TableStyle::Mbr;
  layout.size_mib = kDiskMiB;
  layout.partitions = {sktest::part(8, "07")};
  ASSERT_EQ(m.add_image(layout), 0);
  sktest::write_bytes(m.image(0), 512, Pattern(kDiskMiB * kMiB - 4 * 512));
  ASSERT_EQ(m.add_blank(kDiskMiB * kMiB), 1);
  ASSERT_EQ(m.add_blank(2 * kMiB), 2);
  sktest::write_bytes(m.image(2), 0, Pattern(2 * kMiB));
  m.folder_volume('E', "images");
  fs::copy_file(m.image(0), m.dir() / "images" / "disk0.dsk");
  std::ofstream(m.dir() / "answers.json")
      << R"([{"match": "クローンを開始しますか", "answer": "yes"},)"
      << R"({"match": "クローンを開始しますか", "answer": "yes"}])";
}

struct Case {
  const char *name;
  const char *mode;
  int signal;
};

class MirrorWizardStopped : public ::testing::TestWithParam<Case> {};

TEST_P(MirrorWizardStopped, MidCloneLeavesTheSourceAndNoSuccessAndTheNextStartClones) {
  const Case c = GetParam();
  sktest::TestMachine m(std::string("mw_kill_") + c.name);
  BuildMachine(m);
  // Real time, and a target slow enough (about 3 s) to be stopped in its middle.
  m.machine().time_scale = 1;
  m.disk(1).write_ms_per_mib = 200;
  m.activate();
  const std::string source = fixture::sha256_file(m.image(0));
  const std::string image = fixture::sha256_file(m.dir() / "images" / "disk0.dsk");
  const std::string bystander = fixture::sha256_file(m.image(2));
  const std::vector<std::pair<std::string, std::string>> env = {{kModeEnv, c.mode}};

  auto run = fixture::start_test_child("MirrorWizardChild.DISABLED_Clone", m.dir(), env);
  ASSERT_TRUE(run.ok()) << run.error().text();
  ASSERT_TRUE(fixture::wait_for_point(*run, [&] {
    return fixture::written_at(m.image(1), 4 * kMiB, 64 * 1024);
  })) << run->output();
  auto code = fixture::stop_child(*run, c.signal);
  ASSERT_TRUE(code.ok()) << code.error().text();
  EXPECT_FALSE(fixture::written_at(m.image(1), (kDiskMiB - 1) * kMiB, kMiB))
      << "the clone ran to its end before the signal";
  EXPECT_NE(*code, 0u) << run->output();
  if (c.signal == SIGKILL) {
    EXPECT_EQ(*code, 128u + SIGKILL) << run->output();
  } else {
    EXPECT_EQ(*code, 128u + static_cast<uint32_t>(c.signal)) << run->output();
  }
  EXPECT_EQ(fixture::sha256_file(m.image(0)), source) << "the source disk changed";
  EXPECT_EQ(fixture::sha256_file(m.dir() / "images" / "disk0.dsk"), image)
      << "the source image changed";
  EXPECT_EQ(fixture::sha256_file(m.image(2)), bystander) << "a disk of no run changed";
  EXPECT_EQ(fixture::count_of(fixture::prompts_log(m.dir()), kFinished), 0)
      << fixture::prompts_log(m.dir());

  // The next start on a fast target: the lock is free and the clone reaches its end.
  m.disk(1).write_ms_per_mib = 0;
  m.activate();
  auto again = fixture::start_test_child("MirrorWizardChild.DISABLED_Clone", m.dir(), env);
  ASSERT_TRUE(again.ok()) << again.error().text();
  auto second = again->wait(120000);
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(*second, 0u) << again->output();
  EXPECT_EQ(fixture::sha256_file(m.image(1)), source) << again->output();
  EXPECT_EQ(fixture::sha256_file(m.image(0)), source);
  EXPECT_EQ(fixture::sha256_file(m.image(2)), bystander);
  EXPECT_EQ(fixture::count_of(fixture::prompts_log(m.dir()), kFinished), 1)
      << fixture::prompts_log(m.dir());
}

INSTANTIATE_TEST_SUITE_P(Runs, MirrorWizardStopped,
                         ::testing::Values(Case{"disk_sigterm", "0", SIGTERM},
                                           Case{"disk_sigkill", "0", SIGKILL},
                                           Case{"image_sigterm", "2", SIGTERM},
                                           Case{"image_sigkill", "2", SIGKILL}),
                         [](const auto &info) { return std::string(info.param.name); });

// A disk-to-image clone stopped and killed at the same write of its image file every time: an
// image already under the file's name stays as it was, no image that looks whole appears, and
// the next start writes the image whole.
class MirrorWizardImageStopped : public ::testing::TestWithParam<int> {};

TEST_P(MirrorWizardImageStopped, MidImageLeavesTheOldImageAndTheNextStartWritesIt) {
  const int signal = GetParam();
  std::string why;
  if (!fixture::can_stop_at_call(&why))
    GTEST_SKIP() << why;
  sktest::TestMachine m(std::string("mw_kill_to_image_") + (signal == SIGKILL ? "kill" : "term"));
  BuildMachine(m);
  const fs::path image = m.dir() / "images" / "new.dsk";
  std::ofstream(image, std::ios::binary) << "an image of an earlier run";
  m.activate();
  const std::string source = fixture::sha256_file(m.image(0));
  const std::string earlier = fixture::sha256_file(image);
  const std::string bystander = fixture::sha256_file(m.image(2));
  const std::vector<std::pair<std::string, std::string>> env = {{kModeEnv, "1"}};

  // Stopped at the 100th of its 256 writes (the file stream writes a block with its buffer).
  const fs::path part = fs::weakly_canonical(image).string() + ".part";
  const fixture::StopAtCall stop{part, "writev", signal == SIGKILL ? "SIGKILL" : "SIGTERM", 100};
  auto run = fixture::start_test_child("MirrorWizardChild.DISABLED_Clone", m.dir(), env, &stop);
  ASSERT_TRUE(run.ok()) << run.error().text();
  auto code = run->wait(120000);
  ASSERT_TRUE(code.ok()) << code.error().text();
  EXPECT_EQ(*code, 128u + static_cast<uint32_t>(signal)) << run->output();
  EXPECT_EQ(fixture::sha256_file(image), earlier) << "the earlier image changed";
  EXPECT_EQ(fixture::sha256_file(m.image(0)), source) << "the source disk changed";
  EXPECT_EQ(fixture::sha256_file(m.image(2)), bystander) << "a disk of no run changed";
  EXPECT_EQ(fixture::count_of(fixture::prompts_log(m.dir()), kFinished), 0)
      << fixture::prompts_log(m.dir());
  if (signal == SIGTERM) {
    EXPECT_FALSE(fs::exists(part)) << "the stopped run left its unfinished image";
  }

  auto again = fixture::start_test_child("MirrorWizardChild.DISABLED_Clone", m.dir(), env);
  ASSERT_TRUE(again.ok()) << again.error().text();
  auto second = again->wait(120000);
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(*second, 0u) << again->output();
  EXPECT_EQ(fixture::sha256_file(image), source) << again->output();
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(fixture::count_of(fixture::prompts_log(m.dir()), kFinished), 1)
      << fixture::prompts_log(m.dir());
}

INSTANTIATE_TEST_SUITE_P(Signals, MirrorWizardImageStopped, ::testing::Values(SIGTERM, SIGKILL),
                         [](const auto &info) {
                           return std::string(info.param == SIGKILL ? "sigkill" : "sigterm");
                         });

} // namespace
