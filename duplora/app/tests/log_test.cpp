// Tests of the main program's log: file name, encoding, line format, threshold, set-up, boxes.
#include "duplora/base/log.h"

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "duplora/base/log_place.h"
#include "duplora/base/option_settings.h"
#include "duplora/diskmodel/copy_job_record.h"
#include "duplora/diskmodel/tests/core_test_machine.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/host_places.h"
#include "platform/letters.h"
#include "platform/process.h"
#include "platform/prompt.h"
#include "testing/file_contents.h"
#include "testing/file_digest.h"
#include "testing/on_host.h"
#include "testing/volumes.h"

namespace {

// Drives the logging functions against a coretest::MachineScope and checks what lands on disk,
// through LogLines and CountLog or by reading the day's file raw. The log's folder, level and
// switch are globals (g_LogFolder, g_LogLevel, g_LogEnabled) that tests set directly or through
// InitLog, so each test builds its machine before it touches them. Later tests move the machine's
// clock, assign disks to the copy or write from several threads. This helper rebuilds the expected
// daily name from a local time, such as 2031-02-03.log.
std::string TodayName(const plat::SystemTime &t) {
  char name[32];
  std::snprintf(name, sizeof name, "%04d-%02d-%02d.log", t.year, t.month, t.day);
  return name;
}

TEST(LogTest, FileIsDailyUtf8WithBomAndCrLfLines) {
  coretest::MachineScope machine("log_file_format");
  plat::SystemTime before = plat::now_local();
  WriteLog(1, "first %d", 1);
  WriteLog(4, "FAILED: %s %d", "CopyPartition", 120);
  plat::SystemTime after = plat::now_local();
  // The file name is built from the first clock reading. If midnight fell between the two readings
  // the lines may be split over two files, so the test gives up instead of failing.
  if (before.day != after.day)
    GTEST_SKIP() << "the day changed while writing";
  auto file = machine.dir() / "log" / TodayName(before);
  ASSERT_TRUE(std::filesystem::exists(file));
  std::string text = fixture::file_contents(file);
  ASSERT_EQ(text.substr(0, 3), "\xEF\xBB\xBF");
  // The two raw strings join into one pattern, and regex_match must consume all text after the
  // three BOM bytes. An additional line, a bare LF or a second BOM would therefore fail.
  std::regex line(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} i\]\tfirst 1\r\n)"
                  R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} e\]\tFAILED: CopyPartition 120\r\n)");
  EXPECT_TRUE(std::regex_match(text.substr(3), line)) << text;
  EXPECT_EQ(CurrentLogFilePath(), file.string());
}

TEST(LogTest, LevelTags) {
  struct Case {
    int level;
    std::string tag;
  } cases[] = {{0, " d]\t"},
               {1, " i]\t"},
               {2, " c]\t"},
               {3, " w]\t"},
               {4, " e]\t"},
               {7, " u]\t(ErrorLevel = 7):\t"},
               {5, " u]\t(ErrorLevel = 5):\t"}};
  coretest::MachineScope machine("log_level_tags");
  // Lies below the lowest level written here, -1, so that the threshold drops none of the lines.
  g_LogLevel = -5;
  for (const Case &c : cases)
    WriteLog(c.level, "level %d", c.level);
  WriteLog(-1, "minus");
  auto lines = machine.LogLines();
  ASSERT_EQ(lines.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string expected = cases[i].tag + "level " + std::to_string(cases[i].level);
    // The stamp "[YYYY-MM-DD hh:mm:ss" takes 1 + 19 = 20 characters, so the text from index 20
    // starts at the space before the level tag.
    EXPECT_EQ(lines[i].substr(20), expected) << lines[i];
    EXPECT_EQ(lines[i][0], '[');
  }
  // A level without a tag of its own is printed as unsigned 32 bits, so -1 appears as 4294967295.
  EXPECT_EQ(lines.back().substr(20), " u]\t(ErrorLevel = 4294967295):\tminus");
}

// Line breaks are removed without a space in their place, and a percent sign is a format only in
// the format argument, not in inserted or plain text. Offset 24 below is the 20-character stamp
// plus a four-character tag such as " i]" and a tab.
TEST(LogTest, PercentSignsAndLineBreaks) {
  coretest::MachineScope machine("log_percent");
  WriteLog(1, "a %s b", "100% sure\r\nsecond\nthird");
  WriteLogString("50% done\r\nnext", 1);
  // This function takes no arguments, so its %d must reach the file unchanged.
  WriteLogText("%d literal", 1);
  WriteErrorLog("err %d%%\n", 3);
  auto lines = machine.LogLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].substr(24), "a 100% suresecondthird b");
  EXPECT_EQ(lines[1].substr(24), "50% donenext");
  EXPECT_EQ(lines[2].substr(24), "%d literal");
  EXPECT_EQ(lines[3].substr(20), " e]\terr 3%");
}

TEST(LogTest, ThresholdAndOffSwitch) {
  coretest::MachineScope machine("log_threshold");
  g_LogLevel = 1;
  // A line below the threshold still returns 1; 0 is kept for a line lost because the log is off
  // or its file can't be written.
  EXPECT_EQ(WriteLogString("dropped", 0), 1);
  WriteLog(0, "dropped too");
  EXPECT_EQ(machine.LogLines().size(), 0u);
  g_LogLevel = 0;
  EXPECT_EQ(WriteLogString("kept", 0), 1);
  EXPECT_EQ(machine.CountLog(" d]\tkept"), 1);

  // With the switch off even level 4 returns 0, although the threshold of 0 would let it pass. The
  // count below stays at the one line kept before.
  g_LogEnabled = 0;
  EXPECT_EQ(WriteLogString("off", 4), 0);
  WriteLog(4, "off too");
  EXPECT_EQ(machine.LogLines().size(), 1u);
}

TEST(LogTest, UnwritableFolderLosesTheLineOnly) {
  coretest::MachineScope machine("log_unwritable");
  // Neither of the two folders exists, and a write is expected to report 0 rather than create
  // them.
  g_LogFolder = (machine.dir() / "missing" / "deeper").string();
  EXPECT_EQ(WriteLogString("lost", 1), 0);
  g_LogFolder = (machine.dir() / "log").string();
  // The earlier failure must leave nothing behind that blocks later writes: once the folder is
  // valid again the next line is written, and the lost one does not reappear.
  EXPECT_EQ(WriteLogString("kept", 1), 1);
  EXPECT_EQ(machine.LogLines().size(), 1u);
}

TEST(LogTest, LongMessageIsCut) {
  coretest::MachineScope machine("log_long");
  std::string big(6000, 'x');
  WriteLog(1, "%s", big.c_str());
  auto lines = machine.LogLines();
  ASSERT_EQ(lines.size(), 1u);
  // The prefix of 24 characters is kept whole and only the message is cut: of 6000 characters 4095
  // remain.
  EXPECT_EQ(lines[0].size(), 24u + 4095u);
}

TEST(LogTest, InitLogUsesSystemDriveOrLogPath) {
  coretest::MachineScope machine("log_init");
  InitLog(1);
  // The global keeps the Windows form of the path, while the folder itself appears under the
  // machine's sysroot, which stands for drive C.
  EXPECT_EQ(g_LogFolder, "C:\\ProgramData\\Pellucor\\Duplora\\Log\\Duplora");
  EXPECT_EQ(g_LogLevel, 1);
  auto folder =
      machine.dir() / "sysroot" / "ProgramData" / "Pellucor" / "Duplora" / "Log" / "Duplora";
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  WriteLog(1, "on the system drive");
  plat::SystemTime today = plat::now_local();
  EXPECT_NE(fixture::file_contents(folder / TodayName(today)).find("on the system drive"),
            std::string::npos);

  auto key = plat::registry::Key::create(plat::registry::Root::LocalMachine, kDuploraKey);
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(key->set_string("Log_Path", "C:\\Logs").ok());
  // InitLog reads the registry on each enabled call, so the new value takes effect without a
  // restart, and the Duplora subfolder is appended to it.
  InitLog(1);
  EXPECT_EQ(g_LogFolder, "C:\\Logs\\Duplora");
  EXPECT_TRUE(std::filesystem::is_directory(machine.dir() / "sysroot" / "Logs" / "Duplora"));

  // Off: the value is not read, the default folder is still made, nothing is written.
  std::filesystem::remove_all(folder);
  // The default folder was just deleted together with its earlier line, so finding it present and
  // empty afterwards shows that this call made it and that the level 4 write added nothing.
  // Log_Path still holds C:\Logs, which is why the default path shows that the value was not read.
  InitLog(0);
  EXPECT_EQ(g_LogFolder, "C:\\ProgramData\\Pellucor\\Duplora\\Log\\Duplora");
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(WriteLogString("nothing", 4), 0);
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

// Without a system drive (Windows PE whose RAM drive the machine does not show, a live
// system) no volume of a disk holds the log: the program's own folder does, never 'C'.
TEST(LogTest, InitLogWithoutASystemDriveUsesTheProgramsFolder) {
  coretest::MachineScope machine("log_no_system_drive");
  // Without its Windows folder the sysroot no longer counts as a system drive.
  std::filesystem::remove_all(machine.dir() / "sysroot" / "Windows");
  InitLog(1);
  EXPECT_EQ(g_LogFolder, plat::bin_dir().string());
  EXPECT_FALSE(std::filesystem::exists(machine.dir() / "sysroot" / "ProgramData"));
}

// Log_Path is joined by the rules of its own form: a host folder gets "/Duplora", never a
// folder literally named "log\Duplora" beside "log".
TEST(LogTest, InitLogJoinsLogPathByItsForm) {
  coretest::MachineScope machine("log_join");
  auto key = plat::registry::Key::create(plat::registry::Root::LocalMachine, kDuploraKey);
  ASSERT_TRUE(key.ok());
  const std::filesystem::path logs = machine.dir() / "logs";
  struct Case {
    std::string value, folder;
  };
  // Both forms are tried with and without a trailing separator, which must not be doubled in the
  // result.
  const Case cases[] = {{logs.string(), (logs / "Duplora").string()},
                        {logs.string() + "/", (logs / "Duplora").string()},
                        {"C:\\Logs", "C:\\Logs\\Duplora"},
                        {"C:\\Logs\\", "C:\\Logs\\Duplora"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    ASSERT_TRUE(key->set_string("Log_Path", c.value).ok());
    InitLog(1);
    EXPECT_EQ(g_LogFolder, c.folder);
  }
  EXPECT_TRUE(std::filesystem::is_directory(logs / "Duplora"));
  std::error_code ec;
  // On a host where a backslash is an ordinary file name character, a join by the wrong rule would
  // leave an entry with a backslash in its name here.
  for (const auto &entry : std::filesystem::directory_iterator(machine.dir(), ec))
    EXPECT_EQ(entry.path().filename().string().find('\\'), std::string::npos) << entry.path();
}

// On the host the log lies in the host's log folder; a Windows found on its disks is no system
// drive (under the test guard the host's places are the guard's folder).
TEST(LogTest, InitLogOnTheHostUsesTheHostsLogFolder) {
  coretest::MachineScope machine("log_host");
  fixture::OnHost host;
  plat::registry::set_admin_override(true);
  EXPECT_FALSE(plat::letters::system_drive().ok());
  InitLog(1);
  EXPECT_EQ(g_LogFolder, (plat::host::log_dir() / "Duplora").string());
  // rfind with start position 0 can match only at the beginning, so a result of 0 means that the
  // log folder starts with the guard's folder.
  EXPECT_EQ(g_LogFolder.rfind(std::getenv(plat::host::kGuardEnv), 0), 0u) << g_LogFolder;
  EXPECT_TRUE(std::filesystem::is_directory(g_LogFolder));
  WriteLog(1, "on the host");
  EXPECT_NE(fixture::file_contents(CurrentLogFilePath()).find("on the host"), std::string::npos);
  g_LogFolder.clear();
}

// Log_Path on a volume of a disk the copy uses is passed over while that disk is the copy's:
// the lines go to the program's folder and the disk is not written.
TEST(LogTest, LogPathOnACopyDiskIsPassedOver) {
  coretest::MachineScope machine("log_copy_disk", {coretest::TestDisk{}});
  const std::filesystem::path image = machine.dir() / "disk0.img";
  fixture::DiskImageSpec spec;
  spec.size_mib = 64;
  spec.partitions.resize(1);
  spec.partitions[0].size_mib = 0;
  auto placed = fixture::make_disk_image(image, spec);
  ASSERT_TRUE(placed.ok()) << placed.error().text();
  fixture::VolumeContent content;
  content.kind = fixture::FsKind::Fat32;
  content.label = "DATA";
  ASSERT_TRUE(fixture::make_volume(image, 512, (*placed)[0], content).ok());
  // The volume was made directly in the image file, so the machine is reset before its volumes are
  // listed.
  plat::reset_machine();
  char letter = 0;
  auto volumes = plat::letters::volumes();
  ASSERT_TRUE(volumes.ok());
  for (const auto &v : *volumes)
    if (v.disk == 0 && v.letter != 0)
      letter = v.letter;
  ASSERT_NE(letter, 0) << "the data volume has a letter";
  auto key = plat::registry::Key::create(plat::registry::Root::LocalMachine, kDuploraKey);
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(key->set_string("Log_Path", std::string(1, letter) + ":\\Logs").ok());
  // With neither role assigned, InitLog may use the folder on disk 0, which gives the loop below a
  // chosen folder to be turned away from.
  g_SourceDiskNumber = -1;
  g_TargetDiskNumber = -1;
  InitLog(1);
  EXPECT_EQ(EffectiveLogFolder(), g_LogFolder);
  // Unmounting comes before the hash, so that what InitLog did on the volume is already in the
  // image and can't pass for a later write.
  plat::fs::unmount_all();

  const std::string before = fixture::sha256_file(image);
  const plat::SystemTime today = plat::now_local();
  const std::filesystem::path aside = plat::bin_dir() / TodayName(today);
  // Each pass gives disk 0 one role only, because either role alone must keep the log off the
  // disk.
  for (int role = 0; role < 2; ++role) {
    SCOPED_TRACE(role == 0 ? "source" : "target");
    (role == 0 ? g_SourceDiskNumber : g_TargetDiskNumber) = 0;
    // g_LogFolder keeps the chosen path; the detour is worked out from the current disk numbers
    // when the folder is asked for.
    EXPECT_EQ(EffectiveLogFolder(), plat::bin_dir().string());
    WriteLog(1, "while disk 0 is the copy's %d", role);
    plat::fs::unmount_all();
    EXPECT_EQ(fixture::sha256_file(image), before);
    // The role number ends the message, so the line left by the source pass can't satisfy the
    // check of the target pass.
    EXPECT_NE(
        fixture::file_contents(aside).find("while disk 0 is the copy's " + std::to_string(role)),
        std::string::npos);
    // Clears both numbers, otherwise disk 0 would still be the source while the target role is
    // tested.
    g_SourceDiskNumber = g_TargetDiskNumber = -1;
  }
  // Once the disk is no copy's the chosen folder serves again.
  g_TargetDiskNumber = 1;
  // The target is now disk 1 while Log_Path lies on disk 0, so a copy in progress alone does not
  // cause the detour.
  EXPECT_EQ(EffectiveLogFolder(), g_LogFolder);
  g_TargetDiskNumber = -1;
  std::error_code ec;
  std::filesystem::remove(aside, ec);
}

TEST(LogTest, LinesAfterMidnightGoToTheNextDaysFile) {
  coretest::MachineScope machine("log_midnight", {}, 0.0);
  WriteLog(1, "before");
  plat::SystemTime t = plat::now_local();
  // With time_scale 0 a sleep moves the machine's clock without waiting.
  uint32_t msToMidnight =
      ((23 - t.hour) * 3600 + (59 - t.minute) * 60 + (60 - t.second)) * 1000 + 500;
  // At 22:15:10 the sum is 3600 + 44 * 60 + 50 = 6290 seconds, exactly midnight, and the added 500
  // ms carry the clock safely into the new day. The largest value, 86400500 from 00:00:00, fits 32
  // bits.
  plat::sleep_ms(msToMidnight);
  plat::SystemTime next = plat::now_local();
  ASSERT_NE(next.day, t.day);
  WriteLog(1, "after");
  auto first = fixture::file_contents(machine.dir() / "log" / TodayName(t));
  auto second = fixture::file_contents(machine.dir() / "log" / TodayName(next));
  EXPECT_NE(first.find("before"), std::string::npos);
  EXPECT_EQ(first.find("after"), std::string::npos);
  EXPECT_NE(second.find("after"), std::string::npos);
  // The byte order mark belongs to each new file, not just to the first one the program opens.
  EXPECT_EQ(second.substr(0, 3), "\xEF\xBB\xBF");
}

// Two hours skipped by the machine's clock do not move a line's stamp: it is the real time.
TEST(LogTest, StampsAreTheRealTime) {
  coretest::MachineScope machine("log_real_stamps", {}, 0.0);
  plat::sleep_ms(2 * 3600 * 1000);
  // All fields are zero-padded to fixed width, from year down to second, so comparing two stamps
  // as strings compares them in time.
  auto stamp = [](const plat::SystemTime &t) {
    char text[64];
    std::snprintf(text, sizeof text, "[%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
    return std::string(text);
  };
  const std::string before = stamp(plat::real_now_local());
  WriteLog(1, "stamped");
  const std::string after = stamp(plat::real_now_local());
  const std::string text = fixture::file_contents(CurrentLogFilePath());
  const size_t at = text.find(" i]\tstamped");
  ASSERT_NE(at, std::string::npos) << text;
  // Guards the subtraction below, which would wrap around if the tag stood closer to the start
  // than one stamp's length.
  ASSERT_GE(at, before.size());
  const std::string written = text.substr(at - before.size(), before.size());
  // The line must lie between two real readings taken around it; a stamp from the machine's clock
  // would be two hours past the upper one.
  EXPECT_GE(written, before);
  EXPECT_LE(written, after) << "the line carries the machine's skipped-ahead time";
}

// The icon bits of the style choose both the level and the icon shown, and the button bits 0x4 and
// 0x1 must not change the single OK button or the return value 1. The Warning icon logs as " c]",
// the tag of level 2, not as " w]".
TEST(LogTest, MessageBoxesLogAtTheirIconsLevelAndShowOkOnly) {
  coretest::MachineScope machine("log_boxes");
  struct Case {
    unsigned style;
    std::string tag;
    plat::Icon icon;
  } cases[] = {{0x40, " i]", plat::Icon::Info},
               {0x30 | 0x4 /* Yes/No asked, OK shown */, " c]", plat::Icon::Warning},
               {0x10, " e]", plat::Icon::Error},
               {0x20 | 0x1, " d]", plat::Icon::Question},
               {0x00, " d]", plat::Icon::None}};
  for (const Case &c : cases)
    EXPECT_EQ(LogMessageBox("box " + c.tag, c.style), 1);
  ErrorMessageBox("error box %d", 9);
  auto lines = machine.LogLines();
  auto asked = plat::recorded();
  ASSERT_EQ(lines.size(), std::size(cases) + 1);
  ASSERT_EQ(asked.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(lines[i].substr(20), cases[i].tag + "\tbox " + cases[i].tag);
    EXPECT_EQ(asked[i].question.buttons, plat::Buttons::Ok);
    EXPECT_EQ(asked[i].question.icon, cases[i].icon);
    EXPECT_EQ(asked[i].question.caption, kAppTitle);
  }
  EXPECT_EQ(lines.back().substr(20), " e]\terror box 9");
  EXPECT_EQ(asked.back().question.text, "error box 9");
  // ErrorMessageBox logs at the error level, yet its box carries no icon, unlike the box of style
  // 0x10.
  EXPECT_EQ(asked.back().question.icon, plat::Icon::None);
}

TEST(LogTest, StringTableTexts) {
  coretest::MachineScope machine("log_resources");
  SetStringTableLoader(
      [](unsigned id) { return id == 42 ? std::string("text 42") : std::string(); });
  WriteLogResource(42, 1);
  LogMessageBoxResource(42, 0x40);
  // The loader is program-wide, so it is taken out again before the test ends. The checks below
  // need only what was already logged and recorded.
  SetStringTableLoader(nullptr);
  // One line comes from WriteLogResource at level 1, the other from the box, whose style 0x40 logs
  // at the same level.
  EXPECT_EQ(machine.CountLog(" i]\ttext 42"), 2);
  EXPECT_EQ(plat::recorded().at(0).question.text, "text 42");
}

TEST(LogTest, ThreadsWriteWholeLinesAndOneBom) {
  coretest::MachineScope machine("log_threads");
  constexpr int kThreads = 4, kLines = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        WriteLog(1, "thread %d line %d %s", t, i, std::string(100, 'a' + t).c_str());
    });
  for (auto &thread : threads)
    thread.join();
  auto lines = machine.LogLines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  // The back-reference demands the same letter 1 + 99 = 100 times, so a line mixed with another
  // thread's text can't match. Together with the count of 4 * 150 = 600 lines this shows that none
  // was lost, split or merged.
  std::regex whole(R"(\[[^\]]+ i\]\tthread (\d) line \d+ ([a-d])\2{99})");
  for (const auto &line : lines)
    ASSERT_TRUE(std::regex_match(line, whole)) << line;
}

} // namespace
