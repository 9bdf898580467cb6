// DiskInspector's partition table write stopped (SIGTERM) and killed (SIGKILL) on a slow disk,
// once the table sector has been written and before the write is told: the other disk stays as
// it was, the write is never told as done by the stopped run, and the next start reads the
// table as the disk holds it and writes it again.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "libs/sectorkit/tests/sk_test_machine.h"
#include "testing/file_digest.h"
#include "testing/stopped_run.h"
#include "tools/diskinspector/part_table_edit.h"

namespace {

namespace fs = std::filesystem;
constexpr uint64_t kMiB = 1 << 20;
constexpr const char *kTypeEnv = "DISKINSPECTOR_KILL_TYPE";
constexpr const char *kWritten = "パーティションテーブルを書き換えました。";

// The table editor on disk 1 as a person uses it: the first entry's type set to the one
// DISKINSPECTOR_KILL_TYPE names, the write asked for and answered Yes (answers.json). 0 when
// the table was written, 1 when not.
int PlayTableWrite(int, char **) {
  PartTableEditModel model(1);
  if (!model.loaded())
    return 2;
  PartTableFields fields = model.Fields();
  fields[0][kFieldType] = std::getenv(kTypeEnv);
  return model.Write(fields) == PartTableEditModel::WriteResult::Written ? 0 : 1;
}

TEST(TableWriteChild, DISABLED_Write) {
  if (!fixture::in_test_child())
    GTEST_SKIP() << "played by TableWriteStopped in a child process";
  fixture::play_program("DiskInspector", PlayTableWrite);
}

uint8_t FirstType(const fs::path &image) { return sktest::read_bytes(image, 446 + 4, 1)[0]; }

class TableWriteStopped : public ::testing::TestWithParam<int> {};

TEST_P(TableWriteStopped, AfterTheSectorKeepsTheOtherDiskAndTellsNothingAndTheNextStartWrites) {
  const int signal = GetParam();
  sktest::TestMachine m(std::string("di_table_kill_") + (signal == SIGKILL ? "kill" : "term"));
  fixture::DiskImageSpec layout;
  layout.style = fixture::TableStyle::Mbr;
  layout.size_mib = 8;
  layout.partitions = {sktest::part(4, "07")};
  ASSERT_EQ(m.add_image(layout), 0);
  ASSERT_EQ(m.add_image(layout), 1);
  std::ofstream(m.dir() / "answers.json") << R"([{"match": "上書きしますか", "answer": "yes"},)"
                                          << R"({"match": "上書きしますか", "answer": "yes"}])";
  // Real time, and a disk on which the write of one sector takes about two seconds.
  m.machine().time_scale = 1;
  m.disk(1).write_ms_per_mib = 4000000;
  m.activate();
  const std::string other = fixture::sha256_file(m.image(0));

  auto run =
      fixture::start_test_child("TableWriteChild.DISABLED_Write", m.dir(), {{kTypeEnv, "0C"}});
  ASSERT_TRUE(run.ok()) << run.error().text();
  ASSERT_TRUE(fixture::wait_for_point(*run, [&] { return FirstType(m.image(1)) == 0x0C; }))
      << run->output();
  auto code = fixture::stop_child(*run, signal);
  ASSERT_TRUE(code.ok()) << code.error().text();
  EXPECT_EQ(*code, 128u + static_cast<uint32_t>(signal)) << run->output();
  EXPECT_EQ(fixture::sha256_file(m.image(0)), other) << "the other disk changed";
  EXPECT_EQ(fixture::count_of(fixture::prompts_log(m.dir()), kWritten), 0)
      << fixture::prompts_log(m.dir());

  // The next start on a quick disk: the table as written, and a new write told once.
  m.disk(1).write_ms_per_mib = 0;
  m.activate();
  auto again =
      fixture::start_test_child("TableWriteChild.DISABLED_Write", m.dir(), {{kTypeEnv, "0B"}});
  ASSERT_TRUE(again.ok()) << again.error().text();
  auto second = again->wait(120000);
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(*second, 0u) << again->output();
  EXPECT_EQ(FirstType(m.image(1)), 0x0B);
  EXPECT_EQ(fixture::count_of(fixture::prompts_log(m.dir()), kWritten), 1)
      << fixture::prompts_log(m.dir());
  EXPECT_EQ(fixture::sha256_file(m.image(0)), other);
  const auto verify = fixture::run_tool({"sfdisk", "--verify", m.image(1).string()});
  EXPECT_EQ(verify.status, 0) << verify.output;
}

INSTANTIATE_TEST_SUITE_P(Signals, TableWriteStopped, ::testing::Values(SIGTERM, SIGKILL),
                         [](const auto &info) {
                           return std::string(info.param == SIGKILL ? "sigkill" : "sigterm");
                         });

} // namespace
