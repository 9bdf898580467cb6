// DiscBlanker stopped (SIGTERM) and killed (SIGKILL) in the middle of a full erase, at the same
// write to the disc every time: the other discs and files stay as they were, a killed run asks
// nothing after the erase, the disc is not taken for blank, and the next start erases it fully.
#include <QRadioButton>
#include <QTimer>
#include <csignal>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "duplora/app/ui/ui_app.h"
#include "libs/opticalwriter/opticalwriter.h"
#include "platform/sync.h"
#include "testing/disk_image.h"
#include "testing/file_digest.h"
#include "testing/stopped_run.h"
#include "tools/discblanker/discblanker_dlg.h"

namespace {

namespace fs = std::filesystem;
constexpr uint64_t kMiB = 1 << 20;
constexpr const char *kAnother = "続けて別のメディアを消去しますか？";

// The program as a person runs it: drive E: chosen, the full erase started and answered Yes,
// No to another disc (answers.json).
int PlayDiscBlanker(int argc, char **argv) {
  InitUserInterface(argc, argv);
  auto instance = plat::NamedMutex::try_lock("DiscBlanker");
  if (!instance)
    return 3;
  CDeviceInfo drives;
  drives.OnSelectDrive();
  if (drives.DriveLetter() != u'E')
    return 2;
  CDiscBlankerDlg method(drives.DriveLetter());
  method.findChild<QRadioButton *>("1001")->setChecked(true);
  QTimer::singleShot(0, [&] { method.OnStartErase(); });
  method.exec();
  Imapi_unInit();
  return 0;
}

TEST(DiscBlankerChild, DISABLED_FullErase) {
  if (!fixture::in_test_child())
    GTEST_SKIP() << "played by DiscBlankerStopped in a child process";
  fixture::play_program("DiscBlanker", PlayDiscBlanker);
}

class DiscBlankerStopped : public ::testing::TestWithParam<int> {};

TEST_P(DiscBlankerStopped, MidFullEraseKeepsTheRestAndTheNextStartErases) {
  const int signal = GetParam();
  std::string why;
  if (!fixture::can_stop_at_call(&why))
    GTEST_SKIP() << why;
  const fs::path dir =
      fixture::fresh_dir(std::string("db_kill_") + (signal == SIGKILL ? "kill" : "term"));
  // Recorder E holds a written 8 MiB rewritable disc, F a pressed one.
  std::ofstream(dir / "machine.json") << R"({"time_scale": 0, "recorders": [
      {"image": "disc-e.iso", "letter": "E", "vendor": "DUPLORA", "product": "DVDRW X1"},
      {"image": "pressed.iso", "letter": "F", "product": "ROM DRIVE", "read_only": true}]})";
  std::ofstream(dir / "disc-e.iso", std::ios::binary) << std::string(8 * kMiB, 'd');
  std::ofstream(dir / "pressed.iso", std::ios::binary) << std::string(2048 * 20, 'p');
  std::ofstream(dir / "answers.json")
      << R"([{"match": "消去を開始してよろしいですか", "answer": "yes"},)"
      << R"({"match": "続けて別のメディア", "answer": "no"},)"
      << R"({"match": "消去を開始してよろしいですか", "answer": "yes"},)"
      << R"({"match": "続けて別のメディア", "answer": "no"}])";
  const std::string pressed = fixture::sha256_file(dir / "pressed.iso");

  // Stopped at the fourth of the eight writes of zeros.
  const fixture::StopAtCall stop{dir / "disc-e.iso", "pwrite64",
                                 signal == SIGKILL ? "SIGKILL" : "SIGTERM", 4};
  auto run = fixture::start_test_child("DiscBlankerChild.DISABLED_FullErase", dir, {}, &stop);
  ASSERT_TRUE(run.ok()) << run.error().text();
  auto code = run->wait(120000);
  ASSERT_TRUE(code.ok()) << code.error().text();
  EXPECT_EQ(*code, 128u + static_cast<uint32_t>(signal)) << run->output();
  EXPECT_EQ(fixture::sha256_file(dir / "pressed.iso"), pressed) << "another disc changed";
  if (signal == SIGKILL) {
    EXPECT_EQ(fixture::count_of(fixture::prompts_log(dir), kAnother), 0)
        << fixture::prompts_log(dir);
    EXPECT_EQ(fs::file_size(dir / "disc-e.iso"), 8 * kMiB) << "a half-erased disc looks blank";
  }

  auto again = fixture::start_test_child("DiscBlankerChild.DISABLED_FullErase", dir);
  ASSERT_TRUE(again.ok()) << again.error().text();
  auto second = again->wait(120000);
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(*second, 0u) << again->output();
  EXPECT_EQ(fs::file_size(dir / "disc-e.iso"), 0u) << fixture::prompts_log(dir);
  EXPECT_EQ(fixture::sha256_file(dir / "pressed.iso"), pressed);
  EXPECT_FALSE(fixture::prompts_log(dir).find("エラーが発生したため") != std::string::npos)
      << fixture::prompts_log(dir);
}

INSTANTIATE_TEST_SUITE_P(Signals, DiscBlankerStopped, ::testing::Values(SIGTERM, SIGKILL),
                         [](const auto &info) {
                           return std::string(info.param == SIGKILL ? "sigkill" : "sigterm");
                         });

} // namespace
