// Tests of the record of the suite's mounts: the lines it keeps and the ones it drops, and a
// start that reads a record file holding lines the suite never wrote.
#include "platform/mount_records.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/disk_image.h"
#include "testing/gtest_helpers.h"
#include "testing/machine_folder.h"

namespace fs = std::filesystem;
using plat::mount_records::MountRecord;

namespace {

std::string Describe(const std::vector<MountRecord> &records) {
  std::ostringstream out;
  for (const auto &r : records)
    out << r.mount_point.string() << "|" << r.device << "|" << r.attachment << "|" << r.pid << "|"
        << r.started << ";";
  return out.str();
}

} // namespace

TEST(MountRecords, LinesThatAreNoRecordAreLeftOut) {
  struct Case {
    const char *what;
    std::string line;
    std::string kept; // Describe of what is read, "" for nothing
  } cases[] = {
      {"a record",
       R"({"mount_point":"/m/C","device":"/dev/loop3","attachment":"7","pid":42,"started":99})",
       "/m/C|/dev/loop3|7|42|99;"},
      {"no start time", R"({"mount_point":"/m/C","device":"/dev/loop3","pid":42})",
       "/m/C|/dev/loop3||42|0;"},
      {"a number for the mount point", R"({"mount_point":5,"device":"/dev/loop3","pid":42})", ""},
      {"an object for the device", R"({"mount_point":"/m/C","device":{},"pid":42})", ""},
      {"text for the process", R"({"mount_point":"/m/C","device":"/dev/loop3","pid":"42"})", ""},
      {"a fraction for the process", R"({"mount_point":"/m/C","device":"/dev/loop3","pid":4.5})",
       ""},
      {"a process number beyond any", R"({"mount_point":"/m/C","device":"/dev/loop3","pid":1e300})",
       ""},
      {"a process number above 32 bits",
       R"({"mount_point":"/m/C","device":"/dev/loop3","pid":4294967338})", ""},
      {"a negative process number", R"({"mount_point":"/m/C","device":"/dev/loop3","pid":-1})", ""},
      {"text for the start time",
       R"({"mount_point":"/m/C","device":"/dev/loop3","pid":42,"started":"x"})", ""},
      {"a negative start time",
       R"({"mount_point":"/m/C","device":"/dev/loop3","pid":42,"started":-5})", ""},
      {"a list", R"([1,2,3])", ""},
      {"a line cut short", R"({"mount_point":"/m/C","dev)", ""},
  };
  for (const Case &c : cases) {
    std::vector<MountRecord> read;
    ASSERT_NO_THROW(read = plat::mount_records::parse(c.line + "\n")) << c.what;
    EXPECT_EQ(Describe(read), c.kept) << c.what;
    // What is kept is written back as it was read.
    EXPECT_EQ(Describe(plat::mount_records::parse(plat::mount_records::format(read))), c.kept)
        << c.what;
  }
}

// The record file is read at the start of every program: whatever it holds, the start goes on
// and a record among the damaged lines is still found.
TEST(MountRecords, AStartReadsARecordFileWithForeignLines) {
  const fs::path dir = fixture::fresh_dir("mount_records_foreign");
  std::ofstream(dir / "machine.json") << R"({"disks": []})";
  fs::create_directories(dir / "run");
  std::ofstream(dir / "run" / "suite-mounts.jsonl")
      << R"({"mount_point":"/m/C","device":"/dev/loop3","pid":"42"})"
      << "\n"
      << R"({"mount_point":["x"],"device":"/dev/loop3","pid":42})"
      << "\n"
      << R"({"mount_point":"/m/D","device":"/dev/loop4","pid":2147483647,"started":1})"
      << "\n";
  fixture::OnMachine on(dir);
  std::vector<MountRecord> left;
  ASSERT_NO_THROW(left = plat::mount_records::left_behind());
  EXPECT_EQ(Describe(left), "/m/D|/dev/loop4||2147483647|1;");
}
