// Tests of the command-line parsers: settings-file heads, "/COPY" and "SCHEDULE" options,
// case-insensitive whole-argument switches, paths kept as given, the exclusion list option.
#include "duplora/app/command_line.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "duplora/base/log.h"
#include "duplora/copyengine/exclude_config.h"
#include "duplora/diskmodel/system_helpers.h"
#include "duplora/diskmodel/tests/core_test_machine.h"
#include "platform/bytes.h"
#include "platform/prompt.h"

namespace {

namespace fs = std::filesystem;

// Feeds argument lists to the command-line parser and checks the globals it fills, the error boxes
// that plat recorded and the log text. The parser leaves its results in globals that outlive a
// test, so the parsing tests first build a ParseScope, which stands up a sample machine and sets
// those globals to known values. WriteSettingsFile and OwnBitness make the binary heads for the
// settings-file tests. Boxes and the log helpers then read back what a refusal told the person and
// the log.
struct ParseScope {
  explicit ParseScope(const std::string &name) : machine(name) {
    g_CommandLineMode = 0;
    g_SettingsFileMode = 0;
    // The path and the two disk numbers of 7 are markers: a parse has to overwrite them, so a
    // value left from before shows up, as when "/COPY" without "/S:" must turn the source into -1.
    g_SettingsFilePath = "stale";
    g_SourceDiskNumber = 7;
    g_TargetDiskNumber = 7;
    g_SettingsSourceSignature = g_SettingsTargetSignature = 0xFFFFFFFF;
    g_ResizeToTarget = 0;
    g_ShutdownAfterCopy = 0;
    g_IgnoreDiskIds = 0;
    g_MoveRecoveryFirst = g_AlignFirstPartition = g_ForceCopy = g_DeadCopy = 0;
    g_ReplaceTargetLayout = 1;
    CExcludeConfig *config = GetExcludeConfig();
    config->ExclusionEnabled = 0;
    config->ClearExcludePathList();
    // Boxes reads the whole recording, so a question left by an earlier test or loop round would
    // break the exact comparisons.
    plat::clear_recorded();
  }
  // A parsed "/SHUTDOWN" leaves 1 in this global; it is put back so that later code in the same
  // process does not find a shutdown asked for.
  ~ParseScope() { g_ShutdownAfterCopy = 0; }

  // Joins all files of the log folder in directory order, which is unspecified, so callers may
  // search for a text but not rely on the order between files. Binary mode keeps the "\r\n" that
  // Logged looks for.
  std::string LogText() const {
    std::string all;
    for (const auto &e : fs::directory_iterator(machine.dir() / "log")) {
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      all += s.str();
    }
    return all;
  }
  // Whether the log holds the text as an error line (the log writes a text's line breaks
  // out of it).
  bool Logged(std::string text) const {
    std::erase(text, '\n');
    // The tab before and the line end after the text make it match a whole message, not a part of
    // a longer one.
    return LogText().find(" e]\t" + text + "\r\n") != std::string::npos;
  }
  // Keeps error boxes only, in recorded order; an empty result does not mean that nothing was
  // asked.
  std::vector<std::string> Boxes() const {
    std::vector<std::string> texts;
    for (const auto &r : plat::recorded())
      if (r.question.icon == plat::Icon::Error)
        texts.push_back(r.question.text);
    return texts;
  }

  // Built before the constructor's body and destroyed after the destructor's, so both run while
  // the sample machine stands.
  coretest::MachineScope machine;
};

// A settings file head of 26 bytes (and a little more, as a real file has).
fs::path WriteSettingsFile(const fs::path &path, uint32_t version, int32_t source, int32_t target,
                           uint8_t bitness, uint8_t resize = 1, uint8_t shutdown = 1) {
  // Numbers are little-endian: version at 0, source at 4, target at 8, signatures at 12 and 16, so
  // 0x11223344 is stored as 44 33 22 11. Resize, shutdown and bitness are single bytes at 21, 22
  // and 24; the rest stays zero.
  std::vector<uint8_t> bytes(64, 0);
  plat::put_le32(bytes.data(), version);
  plat::put_le32(bytes.data() + 4, static_cast<uint32_t>(source));
  plat::put_le32(bytes.data() + 8, static_cast<uint32_t>(target));
  plat::put_le32(bytes.data() + 12, 0x11223344);
  plat::put_le32(bytes.data() + 16, 0x55667788);
  bytes[21] = resize;
  bytes[22] = shutdown;
  bytes[24] = bitness;
  fs::create_directories(path.parent_path());
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // a test parses it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char *>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return path;
}

// The head's bitness byte is 2 for 64-bit and 1 for 32-bit; a 0 is refused as unparsable.
uint8_t OwnBitness() { return Is64BitSystem() ? 2 : 1; }

TEST(CommandLineTest, SettingsFileWithBlanksAndLowerCaseIsTakenWholeAndKeepsItsCase) {
  ParseScope s("cmdline_settings_file");
  const fs::path file = WriteSettingsFile(s.machine.dir() / "My Copies" / "Weekly Job.Qvf",
                                          0x08000000, 0, 1, OwnBitness());
  // Starts at 9 so that the 0 expected below must come from the parser.
  int32_t sourceNotGiven = 9;
  ASSERT_EQ(ParseCommandLine({file.string()}, sourceNotGiven), 1);
  EXPECT_EQ(sourceNotGiven, 0);
  EXPECT_EQ(g_SettingsFilePath, file.string());
  EXPECT_EQ(g_SettingsFileMode, 1);
  EXPECT_EQ(g_CommandLineMode, 1);
  EXPECT_EQ(g_SourceDiskNumber, 0);
  EXPECT_EQ(g_TargetDiskNumber, 1);
  EXPECT_EQ(g_SettingsSourceSignature, 0x11223344u);
  EXPECT_EQ(g_SettingsTargetSignature, 0x55667788u);
  EXPECT_EQ(g_ResizeToTarget.load(), 1);
  EXPECT_EQ(g_ShutdownAfterCopy, 1);
  EXPECT_TRUE(s.Boxes().empty());
}

TEST(CommandLineTest, RelativeSettingsFileIsJoinedToTheCurrentFolder) {
  ParseScope s("cmdline_settings_relative");
  WriteSettingsFile(s.machine.dir() / "job.qvf", 0x08000001, 2, 3, OwnBitness(), 0, 0);
  const fs::path old = fs::current_path();
  fs::current_path(s.machine.dir());
  int32_t sourceNotGiven = 0;
  // The result is kept and the folder restored before the ASSERT, which leaves the test on failure
  // and would strand later tests in this machine's folder.
  const int ok = ParseCommandLine({"job.qvf"}, sourceNotGiven);
  fs::current_path(old);
  ASSERT_EQ(ok, 1);
  EXPECT_EQ(fs::path(g_SettingsFilePath), s.machine.dir() / "job.qvf");
  EXPECT_EQ(g_SourceDiskNumber, 2);
  EXPECT_EQ(g_ResizeToTarget.load(), 0);
}

TEST(CommandLineTest, SettingsFileRefusals) {
  struct Case {
    const char *name;
    uint32_t version;
    int bitness; // -1: the running system's other bitness
    const char *box;
    const char *log;
  } cases[] = {
      {"old", 0x07FFFFFF, 0, kSettingsFileOldText, kSettingsFileOldLogText},
      {"other_bitness", 0x08000000, -1, kSettingsFileBitnessText, kSettingsFileBitnessText},
      {"no_bitness", 0x08000000, 0, kSettingsFileUnparsableText, kSettingsFileUnparsableText},
  };
  // The "old" case also carries bitness 0, yet expects the old-version text, so the version has to
  // be judged before the bitness.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ParseScope s(std::string("cmdline_refuse_") + c.name);
    // Picks the value the running system does not have, 1 where OwnBitness gives 2 and the
    // reverse, so the case works on either kind of system.
    const uint8_t bitness = c.bitness < 0 ? (OwnBitness() == 2 ? 1 : 2) : uint8_t(c.bitness);
    const fs::path file = WriteSettingsFile(s.machine.dir() / "a.qvf", c.version, 0, 1, bitness);
    int32_t sourceNotGiven = 0;
    EXPECT_EQ(ParseCommandLine({file.string()}, sourceNotGiven), 0);
    EXPECT_EQ(s.Boxes(), std::vector<std::string>{c.box});
    EXPECT_TRUE(s.Logged(c.log)) << s.LogText();
  }
}

TEST(CommandLineTest, MissingOrShortSettingsFileIsRefusedWithItsOwnBoxAndLogLine) {
  ParseScope s("cmdline_settings_missing");
  // Four bytes, too few for the 26-byte head, must be refused just like a file that does not
  // exist.
  std::ofstream(s.machine.dir() / "short.qvf") << "tiny";
  for (const fs::path &file : {s.machine.dir() / "none.qvf", s.machine.dir() / "short.qvf"}) {
    // Both files share one ParseScope, so the recording is emptied by hand to leave one box per
    // round.
    plat::clear_recorded();
    int32_t sourceNotGiven = 0;
    EXPECT_EQ(ParseCommandLine({file.string()}, sourceNotGiven), 0);
    EXPECT_EQ(s.Boxes(), std::vector<std::string>{kSettingsFileUnreadableText});
    EXPECT_EQ(g_SettingsFileMode, 0);
  }
  // The box and the log carry different texts here: the log has the general invalid-options line
  // and must not hold the box's text.
  EXPECT_TRUE(s.Logged(kCommandOptionsInvalidText));
  EXPECT_FALSE(s.Logged(kSettingsFileUnreadableText));
}

TEST(CommandLineTest, CopyOptionsAreWholeCaseInsensitiveArguments) {
  ParseScope s("cmdline_copy_options");
  int32_t sourceNotGiven = 0;
  ASSERT_EQ(ParseCommandLine(
                {"/copy", "/s:0", "/D:12", "/Resize", "/SHUTDOWN", "/mvrec", "/ALIGN", "/force"},
                sourceNotGiven),
            1);
  EXPECT_EQ(g_CommandLineMode, 1);
  EXPECT_EQ(g_SourceDiskNumber, 0);
  EXPECT_EQ(g_TargetDiskNumber, 12);
  EXPECT_EQ(sourceNotGiven, 0);
  // No switch in the line asks for this; "/COPY" alone sets it, while "SCHEDULE" needs "/f".
  EXPECT_EQ(g_IgnoreDiskIds, 1);
  EXPECT_EQ(g_ResizeToTarget.load(), 1);
  EXPECT_EQ(g_ShutdownAfterCopy, 1);
  EXPECT_EQ(g_MoveRecoveryFirst, 1);
  EXPECT_EQ(g_AlignFirstPartition, 1);
  EXPECT_EQ(g_ForceCopy, 1);
  EXPECT_EQ(g_DeadCopy, 0);
  EXPECT_EQ(g_SettingsFileMode, 0);
  EXPECT_EQ(g_SettingsFilePath, "");

  // Parses again without a reset: the source 0 taken above must give way to -1, with
  // sourceNotGiven now 1. "/deadcopy" counts only as the first argument.
  ASSERT_EQ(ParseCommandLine({"/deadcopy", "/COPY", "/D:1"}, sourceNotGiven), 1);
  EXPECT_EQ(g_DeadCopy, 1);
  EXPECT_EQ(sourceNotGiven, 1);
  EXPECT_EQ(g_SourceDiskNumber, -1);
}

TEST(CommandLineTest, WordsInsidePathsOrLongerArgumentsDoNotMatch) {
  ParseScope s("cmdline_words_in_paths");
  int32_t sourceNotGiven = 0;
  // "/mnt/copy/x" holds "/COPY" only as a substring; "/RESIZER" is not "/RESIZE": no copy is
  // taken from them, and the words nobody knows refuse the line.
  EXPECT_EQ(ParseCommandLine({"/mnt/copy/x", "/RESIZER", "SCHEDULED", "/ADDCOPYX"}, sourceNotGiven),
            0);
  EXPECT_EQ(g_CommandLineMode, 0);
  EXPECT_EQ(g_ReplaceTargetLayout, 1);
  // The same global that the refused line left at 1 drops to 0 once the switch stands as a whole
  // argument, in any case.
  ASSERT_EQ(ParseCommandLine({"/addcopy"}, sourceNotGiven), 1);
  EXPECT_EQ(g_ReplaceTargetLayout, 0);
  // The word is found at any position, but "NODISABLE" only ends in it and does not match.
  EXPECT_TRUE(HasCommandWord({"x", "disable"}, "DISABLE"));
  EXPECT_FALSE(HasCommandWord({"NODISABLE"}, "DISABLE"));
}

TEST(CommandLineTest, CopyWithoutTargetIsRefused) {
  ParseScope s("cmdline_copy_no_target");
  int32_t sourceNotGiven = 0;
  // A missing source is allowed and reported through sourceNotGiven; a missing target has no such
  // fallback and ends the parse.
  EXPECT_EQ(ParseCommandLine({"/COPY", "/S:0", "/RESIZE"}, sourceNotGiven), 0);
  EXPECT_EQ(s.Boxes(), std::vector<std::string>{kTargetNotGivenText});
  EXPECT_TRUE(s.Logged(kTargetNotGivenText));
}

TEST(CommandLineTest, DiskNumbersOfCopyAndSchedule) {
  struct Case {
    std::vector<std::string> args;
    int ok;
    int32_t source, target, resize, shutdown, ignoreIds;
  } cases[] = {
      {{"/COPY", "/S:0", "/D:2"}, 1, 0, 2, 0, 0, 1},
      {{"/COPY", "/S:007", "/D:255"}, 1, 7, 255, 0, 0, 1},
      {{"SCHEDULE", "/S:3", "/D:4", "/R:1", "/U:1", "/f"}, 1, 3, 4, 1, 1, 1},
      {{"schedule", "/S:3", "/D:4", "/R:0", "/U:0"}, 1, 3, 4, 0, 0, 0},
  };
  // The rows pin the number rules: leading zeros are decimal, so "/S:007" is disk 7, and 255 is
  // the highest disk number taken, as 256 is refused in the next test. For "SCHEDULE", "/R:" and
  // "/U:" carry 0 or 1 for resize and shutdown.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
    // Built anew in each round, so one row's resize or shutdown cannot pass for the next row's
    // result.
    ParseScope s("cmdline_numbers");
    int32_t sourceNotGiven = 0;
    EXPECT_EQ(ParseCommandLine(c.args, sourceNotGiven), c.ok);
    EXPECT_EQ(g_SourceDiskNumber, c.source);
    EXPECT_EQ(g_TargetDiskNumber, c.target);
    EXPECT_EQ(g_ResizeToTarget.load(), c.resize);
    EXPECT_EQ(g_ShutdownAfterCopy, c.shutdown);
    EXPECT_EQ(g_IgnoreDiskIds, c.ignoreIds);
    EXPECT_TRUE(s.Boxes().empty());
  }
}

// A line with a word its kind does not know, or a number that is not a disk number, is refused
// as a whole, naming the argument, before any of it is taken: it would otherwise run a copy other
// than the one asked for (disk 0 for "/S:abc", the system disk for "/S:-1").
TEST(CommandLineTest, UnknownOrMalformedArgumentsRefuseTheLine) {
  struct Case {
    std::vector<std::string> args;
    const char *named;
  } cases[] = {
      {{"/COPY", "/S:0", "/D:1", "/BOGUS"}, "/BOGUS"},
      {{"/COPY", "/S:0", "/D:1", "/RESIZ"}, "/RESIZ"},
      {{"/COPY", "/S:abc", "/D:1"}, "/S:abc"},
      {{"/COPY", "/S:-1", "/D:1"}, "/S:-1"},
      {{"/COPY", "/S:", "/D:1"}, "/S:"},
      {{"/COPY", "/S:1x", "/D:2"}, "/S:1x"},
      {{"/COPY", "/S: 1", "/D:2"}, "/S: 1"},
      {{"/COPY", "/S:0", "/D:99999999999"}, "/D:99999999999"},
      {{"/COPY", "/S:0", "/D:256"}, "/D:256"},
      {{"/COPY", "/S:0", "/D:1", "/DEADCOPY"}, "/DEADCOPY"}, // only the first argument
      {{"/COPY", "/S:0", "/D:1", "/EXCLUDE:"}, "/EXCLUDE:"},
      {{"/COPY", "/S:0", "/D:1", "/R:1"}, "/R:1"},
      {{"/COPY", "/S:0", "/D:1", "/ADDCOPY"}, "/ADDCOPY"},
      {{"/COPY", "/S:0", "/D:1", "extra words"}, "extra words"},
      {{"SCHEDULE", "/S:3", "/D:4", "/R:2"}, "/R:2"},
      {{"SCHEDULE", "/S:-2", "/D:4"}, "/S:-2"},
      {{"SCHEDULE", "/S:3", "/D:4", "/RESIZE"}, "/RESIZE"},
      {{"/ADDCOPY", "/COPYY"}, "/COPYY"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.named);
    ParseScope s("cmdline_invalid");
    int32_t sourceNotGiven = 0;
    EXPECT_EQ(FindInvalidArgument(c.args), c.named);
    EXPECT_EQ(ParseCommandLine(c.args, sourceNotGiven), 0);
    // These three still hold ParseScope's values, so nothing was taken before the refusal. The
    // last row shows it best: "/ADDCOPY" is valid by itself, yet g_ReplaceTargetLayout stays 1
    // because "/COPYY" spoils the line.
    EXPECT_EQ(g_CommandLineMode, 0);
    EXPECT_EQ(g_ReplaceTargetLayout, 1);
    EXPECT_EQ(g_DeadCopy, 0);
    const std::vector<std::string> boxes = s.Boxes();
    // Must stop the test on a mismatch, since boxes[0] is read next.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].find(std::string("(") + c.named + ")"), std::string::npos) << boxes[0];
    EXPECT_NE(s.LogText().find(c.named), std::string::npos);
  }
  // Words that every line may carry, and the settings file, are known anywhere.
  EXPECT_EQ(FindInvalidArgument({"/COPY", "/D:1", "operation", "DISABLE", "DELTASK"}), "");
  // Accepted because "/deadcopy" leads the line; the table above refuses it in fourth place. The
  // list path may hold a blank.
  EXPECT_EQ(FindInvalidArgument({"/deadcopy", "/copy", "/d:1", "/Exclude:/x y/list.txt"}), "");
  EXPECT_EQ(FindInvalidArgument({"/home/a/plan.QVF"}), "");
  EXPECT_EQ(FindInvalidArgument({}), "");
}

TEST(CommandLineTest, ExcludeOptionLoadsTheNamedFileKeepingItsCase) {
  ParseScope s("cmdline_exclude");
  const fs::path list = s.machine.dir() / "My Lists" / "Skip This.txt";
  fs::create_directories(list.parent_path());
  // The byte-order mark and the "\r\n" line ends are there to be stripped: the paths expected
  // below contain neither.
  std::ofstream(list, std::ios::binary) << "\xEF\xBB\xBF"
                                        << "C:\\Users\\Ann\\Videos\r\nD:\\Temp\\Big\r\n";
  int32_t sourceNotGiven = 0;
  ASSERT_EQ(
      ParseCommandLine({"/COPY", "/D:1", "/EXCLUDE:" + list.string(), "/RESIZE"}, sourceNotGiven),
      1);
  CExcludeConfig *config = GetExcludeConfig();
  EXPECT_EQ(config->ExclusionEnabled, 1);
  std::vector<std::string> paths;
  config->GetExcludePathList(paths);
  EXPECT_EQ(paths, (std::vector<std::string>{"C:\\Users\\Ann\\Videos", "D:\\Temp\\Big"}));
  EXPECT_EQ(g_ResizeToTarget.load(), 1);

  // A missing file or an empty list leaves the exclusion off.
  ParseScope again("cmdline_exclude_missing");
  // The second ParseScope has just switched the exclusion off and cleared the list filled above,
  // so the checks below start clean. Neither bad list refuses the line; the copy is still
  // accepted.
  std::ofstream(again.machine.dir() / "empty.txt") << "";
  ASSERT_EQ(
      ParseCommandLine({"/COPY", "/D:1", "/EXCLUDE:" + (again.machine.dir() / "no.txt").string(),
                        "/EXCLUDE:" + (again.machine.dir() / "empty.txt").string()},
                       sourceNotGiven),
      1);
  EXPECT_EQ(config->ExclusionEnabled, 0);
  // The vector still holds the two paths from the first half, so this also needs
  // GetExcludePathList to replace its contents and not append.
  config->GetExcludePathList(paths);
  EXPECT_TRUE(paths.empty());
}

TEST(CommandLineTest, DisableWithoutAnotherInstanceEndsAtOnce) {
  // A steady clock cannot be set back or forward, so the two-second bound measures only how long
  // EndOtherInstance took with nobody to wait for.
  const auto start = std::chrono::steady_clock::now();
  EndOtherInstance();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

} // namespace
