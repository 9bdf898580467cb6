// SysProfiler on a test machine whose registry holds the system's facts, installed programs,
// services and two products of the family: the pages, the text report (UTF-16LE), the log
// collection packed into a ZIP whose members unzip lists (the options tool's password is in
// none of them), the command line, the unattended program runs, the tools page, and pictures.
#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QTreeWidget>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "duplora/app/ui/window_shots.h"
#include "libs/filekit/filekit.h"
#include "platform/clock.h"
#include "platform/machine.h"
#include "platform/prompt.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "testing/disk_image.h"
#include "testing/file_contents.h"
#include "testing/machine_folder.h"
#include "testing/questions.h"
#include "tools/sysprofiler/sysprofiler_info.h"
#include "tools/sysprofiler/sysprofiler_sheet.h"

namespace fs = std::filesystem;
namespace reg = plat::registry;

namespace {

// A UTF-16LE file with its byte-order mark as UTF-8.
std::string Utf16File(const fs::path &p) {
  // Returns a marker text instead of failing by itself, so a caller's search for an expected part
  // fails and prints the reason. A file shorter than two bytes or without the leading FF FE ends
  // up here.
  const std::string bytes = fixture::file_contents(p);
  if (bytes.size() < 2 || bytes.substr(0, 2) != "\xFF\xFE")
    return "<no byte-order mark>";
  // The mark is cut off before decoding: a 10-byte file passes 8 bytes, four UTF-16 units, to the
  // converter. Callers rely on this when they expect a text at position 0, as the saved-key test
  // does with the registry editor header.
  return plat::text::utf16le_to_utf8(
      std::span(reinterpret_cast<const uint8_t *>(bytes.data()) + 2, bytes.size() - 2));
}

// ASSERT_TRUE leaves only this helper, not the caller: a key that cannot be created is reported
// with its path and is not dereferenced, while SetUp goes on to its next line. The helper must
// stay void for these macros to compile.
void SetString(reg::Root root, const std::string &path, const std::string &name,
               const std::string &value) {
  auto key = reg::Key::create(root, path);
  ASSERT_TRUE(key.ok()) << path;
  ASSERT_TRUE(key->set_string(name, value).ok());
}
// Unlike SetString this takes no root and writes under LocalMachine only.
void SetDword(const std::string &path, const std::string &name, uint32_t value) {
  auto key = reg::Key::create(reg::Root::LocalMachine, path);
  ASSERT_TRUE(key.ok()) << path;
  ASSERT_TRUE(key->set_dword(name, value).ok());
}

constexpr const char *kNt = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
// These paths carry no root name. This one is used under both LocalMachine and CurrentUser, so
// that the list of programs has to merge two places.
constexpr const char *kUninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr const char *kServices = "SYSTEM\\CurrentControlSet\\Services";

// Gives each test its own machine: a folder holding volume C, a temporary folder, the program
// folder with SysProfiler.ini, and a registry filled with known facts. The expected values in the
// tests come from what SetUp writes, so a change there usually means changing expectations in
// several tests.
class SysProfilerTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { fixture::start_offscreen_ui(); }
  void SetUp() override {
    // The folder carries the running test's name, so no two tests of this fixture share files,
    // registry contents or archives.
    dir_ = fixture::fresh_dir(std::string("sp_") +
                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "c" / "Windows" / "System32" / "winevt" / "Logs");
    fs::create_directories(dir_ / "c" / "Program Files" / "Pellucor" / "Duplora" / "Log");
    fs::create_directories(dir_ / "tmp");
    fs::create_directories(dir_ / "prog");
    // Maps drive C to the subfolder "c". A file the tests create as dir_/c/Boot.ini is therefore
    // the one the program knows as C:\Boot.ini, and "C:\Program Files\Pellucor\Duplora" is the
    // folder created above.
    std::ofstream(dir_ / "machine.json") << R"({"time_scale": 0, "windows_version": "10.0.19045",
              "volumes": [{"letter": "C", "folder": "c"}]})";
    std::ofstream(dir_ / "c" / "Windows" / "System32" / "winevt" / "Logs" / "System.evtx")
        << "system events";
    std::ofstream(dir_ / "c" / "Program Files" / "Pellucor" / "Duplora" / "Log" / "Copy.log")
        << "copy log";
    std::ofstream(dir_ / "extra.log") << "extra";
    std::ofstream(dir_ / "c" / "Windows" / "WindowsUpdate.log") << "updates";
    ::setenv("DUPLORA_MACHINE", dir_.c_str(), 1);
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    // The order matters: the environment variables name this test's folder before the reset, and
    // the registry writes come after it, so that they belong to the new machine and not to that of
    // an earlier test. TearDown keeps the same order, unsetting first and resetting last.
    plat::reset_machine();
    plat::clear_recorded();

    SetString(reg::Root::LocalMachine, kNt, "ProductName", "Windows 10 Pro");
    // Deliberately unlike the 19045 in machine.json and the 19041 in BuildLab. The page and the
    // report are both expected to show 9600, which proves that the build number comes from this
    // value.
    SetString(reg::Root::LocalMachine, kNt, "CurrentBuildNumber", "9600");
    SetString(reg::Root::LocalMachine, kNt, "BuildLab", "19041.vb_release.191206-1406");
    SetDword(kNt, "CurrentMajorVersionNumber", 10);
    SetString(reg::Root::LocalMachine, "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0",
              "ProcessorNameString", "Test CPU @ 3.00GHz");
    SetDword("HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", "~MHz", 2995);
    // Zed is written first but expected in the second row, so the list does not simply follow the
    // order of writing. It gets no DisplayVersion, which is why the report test expects the line
    // "Zed Tool : " with nothing after the colon.
    SetString(reg::Root::LocalMachine, std::string(kUninstall) + "\\Zed", "DisplayName",
              "Zed Tool");
    SetString(reg::Root::LocalMachine, std::string(kUninstall) + "\\Alpha", "DisplayName",
              "Alpha Suite");
    SetString(reg::Root::LocalMachine, std::string(kUninstall) + "\\Alpha", "DisplayVersion",
              "1.2");
    // The same program name in capitals, under the other root and with another version. The page
    // test expects one row with "Alpha Suite" and 1.2, so the LocalMachine entry wins and 9.9 must
    // not appear.
    SetString(reg::Root::CurrentUser, std::string(kUninstall) + "\\alpha2", "DisplayName",
              "ALPHA SUITE");
    SetString(reg::Root::CurrentUser, std::string(kUninstall) + "\\alpha2", "DisplayVersion",
              "9.9");
    SetString(reg::Root::LocalMachine, std::string(kServices) + "\\VolGuard", "ImagePath",
              "system32\\drivers\\VolGuard.sys");
    SetString(reg::Root::LocalMachine, std::string(kServices) + "\\VolGuard", "DisplayName",
              "Volume Guard");
    SetString(reg::Root::LocalMachine, std::string(kServices) + "\\NoImage", "DisplayName",
              "Nothing");
    SetString(reg::Root::LocalMachine, "SOFTWARE\\Pellucor\\Duplora", "Install_Path",
              "C:\\Program Files\\Pellucor\\Duplora");
    SetString(reg::Root::LocalMachine, "SOFTWARE\\Pellucor\\Duplora", "VerInfo", "3.0.1");
    // Lies in the same key as VerInfo and Install_Path, which are exported, so the tests can check
    // that an export leaves out this one value and keeps its neighbours. They search for the
    // value's name and for the start of its data.
    SetString(reg::Root::LocalMachine, "SOFTWARE\\Pellucor\\Duplora", kOptionPasswordValueName,
              "pbkdf2-sha256$200000$c2FsdA$aGFzaA");
    // Has a version but no Install_Path. The second application of the settings file points here
    // and must therefore give no row on the products page.
    SetString(reg::Root::LocalMachine, "SOFTWARE\\Pellucor\\Missing", "VerInfo", "1");
    // The settings drive both the products page and the log collection. %SP_EXTRA% must be
    // expanded from the environment before extra.log can be found, and the [Reg] entry adds a key
    // beyond those of the products; the collection test expects both in the archive.
    std::ofstream(dir_ / "prog" / "SysProfiler.ini")
        << "[Application1]\nname=Sorvane/Duplora\nregpath=SOFTWARE\\Pellucor\\Duplora\n"
           "regname=Install_Path\nregVerInfo=VerInfo\n"
           "[Application2]\nname=Missing One\nregpath=SOFTWARE\\Pellucor\\Missing\n"
           "regname=Install_Path\nregVerInfo=VerInfo\n"
           "[Log]\nLogNum=2\nPath0=\nPath1=%SP_EXTRA%\n"
           "[Reg]\nRegNum=1\nPath0=HKEY_CURRENT_USER\\Software\\A/B\n";
    ::setenv("SP_EXTRA", (dir_ / "extra.log").c_str(), 1);
    // Registry paths are divided by backslashes, so "A/B" is a single key name. A slash cannot
    // stand in a file name, hence the expected export name A-B.reg.
    SetString(reg::Root::CurrentUser, "Software\\A/B", "Setting", "on");
  }
  void TearDown() override {
    ::unsetenv("DUPLORA_MACHINE");
    ::unsetenv("TMPDIR");
    plat::reset_machine();
  }
  // Writes the replies that the machine gives to questions, as a JSON list of match and answer
  // pairs. Call it before the action that asks; a second call replaces the earlier list.
  void Answers(const std::string &json) { std::ofstream(dir_ / "answers.json") << json; }
  // The members unzip lists, one per line.
  std::string ZipMembers(const fs::path &zip) {
    // An outside program reads the archive, so the check does not depend on the packing code
    // agreeing with itself. The output also holds a heading, sizes, dates and a total, so callers
    // search in it rather than compare it whole.
    auto run = fixture::run_tool({"unzip", "-l", zip.string()});
    EXPECT_EQ(run.status, 0) << run.output;
    return run.output;
  }
  std::string ZipMember(const fs::path &zip, const std::string &member) {
    // With -p unzip writes just the member's bytes, without names or headings, so the result can
    // be decoded like a file read from disk.
    return fixture::run_tool({"unzip", "-p", zip.string(), member}).output;
  }

  fs::path dir_;
};

TEST_F(SysProfilerTest, PagesShowTheMachinesFacts) {
  SysProfilerWizard sheet("", dir_ / "prog");
  auto *computer = sheet.findChild<QTreeWidget *>("1005");
  ASSERT_NE(computer, nullptr);
  std::string all;
  // Joins the rows to "name=value" lines so that one search can pin a whole value: "=9600\n"
  // matches a value of exactly 9600 but not 19600 or 96001. The memory row is checked by its name
  // alone, because its value depends on the computer that runs the test.
  for (int i = 0; i < computer->topLevelItemCount(); ++i)
    all += computer->topLevelItem(i)->text(0).toStdString() + "=" +
           computer->topLevelItem(i)->text(1).toStdString() + "\n";
  for (const char *fact : {"OS=Windows 10 Pro\n", "=9600\n", "=10.0\n", "CPU=Test CPU @ 3.00GHz\n",
                           "=2995 MHz\n", "メモリ="})
    EXPECT_NE(all.find(fact), std::string::npos) << fact << "\n" << all;
  auto *apps = sheet.findChild<QTreeWidget *>("1000");
  ASSERT_EQ(apps->topLevelItemCount(), 2) << "equal names differing in case are listed once";
  EXPECT_EQ(apps->topLevelItem(0)->text(0).toStdString(), "Alpha Suite");
  EXPECT_EQ(apps->topLevelItem(0)->text(1).toStdString(), "1.2");
  auto *services = sheet.findChild<QTreeWidget *>("1001");
  ASSERT_EQ(services->topLevelItemCount(), 1) << "a service without ImagePath is left out";
  EXPECT_EQ(services->topLevelItem(0)->text(0).toStdString(), "VolGuard [Volume Guard]");
  auto *products = sheet.findChild<QTreeWidget *>("1011");
  ASSERT_EQ(products->topLevelItemCount(), 1) << "no installation folder, not listed";
  EXPECT_EQ(products->topLevelItem(0)->text(1).toStdString(), "3.0.1");
  // Clicking a row is what puts the product's installation folder into field 1013. The row number
  // is an index into the products given to Fill, here the only one.
  sheet.ProductsPage()->OnRowClicked(0);
  EXPECT_EQ(sheet.findChild<QLineEdit *>("1013")->text().toStdString(),
            "C:\\Program Files\\Pellucor\\Duplora");
  EXPECT_EQ(sheet.ToolsPage(), nullptr) << "the tools page waits for its tab";
  EXPECT_EQ(sheet.Tabs()->currentIndex(), 0);
  const char *captions[] = {"コンピューターの情報", "アプリケーション", "サービス／ドライバ",
                            "Sorvaneシリーズ",      "スタートメニュー", "ツール"};
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(sheet.Tabs()->tabText(i).toStdString(), captions[i]);
  auto shot = fixture::grab_window(sheet, "sysprofiler_computer", {"1005"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
  // The file numbers count from 1, so tab index 1 gives "sysprofiler_tab2". Index 5 is left out
  // because choosing it creates the tools page, which is checked separately below.
  for (int tab : {1, 2, 3, 4}) {
    sheet.Tabs()->setCurrentIndex(tab);
    shot = fixture::grab_window(sheet, "sysprofiler_tab" + std::to_string(tab + 1), {});
    EXPECT_TRUE(shot.ok()) << shot.describe();
  }
  // Choosing the tab creates the page. Before this line ToolsPage() is null and a search for its
  // buttons, 1002 and the others, would find nothing.
  sheet.Tabs()->setCurrentIndex(5);
  ASSERT_NE(sheet.ToolsPage(), nullptr);
  shot = fixture::grab_window(sheet, "sysprofiler_tools", {"1002", "1003", "1007", "1009", "1017"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
  sheet.hide();
}

TEST_F(SysProfilerTest, ReportHoldsEveryPageAsUtf16) {
  SysProfilerWizard sheet("", dir_ / "prog");
  const fs::path report = dir_ / "info.txt";
  // Takes the place of the modal file chooser, which would otherwise wait for a user. It also
  // checks the filter text that the sheet hands over.
  sheet.chooseFile = [&](QWidget *, const std::string &filter) {
    EXPECT_EQ(filter, "テキストファイル(*.txt)");
    return report.string();
  };
  sheet.OnSaveReport();
  const std::string text = Utf16File(report);
  for (const char *part :
       {"-------------------- コンピュータの情報 --------------------\r\n\r\nコンピュータ名\r\n",
        "\r\nOS\r\n\t : Windows 10 Pro\r\n\t : 9600\r\n", "Alpha Suite : 1.2\r\nZed Tool : \r\n",
        "VolGuard [Volume Guard] : system32\\drivers\\VolGuard.sys\r\n",
        "Sorvane/Duplora : C:\\Program Files\\Pellucor\\Duplora\r\nバージョン情報 : 3.0.1\r\n\r\n",
        "-------------------- スタートメニュー一覧 ------------------\r\n"})
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  EXPECT_TRUE(fixture::asked(report.string() + " に出力しました。"));
  // The folder "no" does not exist, so the file cannot be opened for writing. The sheet must
  // report that to the user instead of claiming success.
  sheet.chooseFile = [&](QWidget *, const std::string &) {
    return (dir_ / "no" / "x.txt").string();
  };
  sheet.OnSaveReport();
  EXPECT_TRUE(fixture::asked("のオープンに失敗しました。"));
}

TEST_F(SysProfilerTest, LogCollectionPacksLogsKeysAndTheSecondInstancesReport) {
  // The collector's own program beside its settings, so the second instance writes its report.
  fs::create_symlink(DUPLORA_SYSPROFILER_PATH, dir_ / "prog" / "SysProfiler");
  SysProfilerWizard sheet("", dir_ / "prog");
  const fs::path zip = dir_ / "out" / "support";
  fs::create_directories(zip.parent_path());
  sheet.chooseFile = [&](QWidget *, const std::string &filter) {
    EXPECT_EQ(filter, "ZIPファイル(*.zip)");
    return zip.string();
  };
  sheet.OnCollectLogs();
  ASSERT_TRUE(fs::exists(zip.string() + ".zip")) << "packing appends .zip";
  EXPECT_TRUE(fixture::asked(zip.string() + ".zip にログを出力しました。"));
  const std::string members = ZipMembers(zip.string() + ".zip");
  // The members come from different sources: Duplora.reg from the product's key, A-B.reg from the
  // [Reg] setting, Copy.log from the product's folder, System.evtx from the Windows folder and
  // extra.log from the [Log] setting.
  for (const char *member : {"Registry/Duplora.reg", "Registry/A-B.reg", "SysProfiler.txt",
                             "bcdinfo.txt", "Program Files/Pellucor/Duplora/Log/Copy.log",
                             "Windows/System32/winevt/Logs/System.evtx", "extra.log"})
    EXPECT_NE(members.find(member), std::string::npos) << member << "\n" << members;

  // The report of the second instance holds the machine's facts.
  std::string second;
  std::istringstream lines(members);
  // A listing line starts with size, date and time. Cutting it at "Log2", where the collection
  // folder's name begins, leaves the full member name that unzip -p needs.
  for (std::string line; std::getline(lines, line);)
    if (auto at = line.find("Log2");
        at != std::string::npos && line.find("SysProfiler.txt") != std::string::npos)
      second = line.substr(at);
  ASSERT_FALSE(second.empty()) << members;
  const std::string report = ZipMember(zip.string() + ".zip", second);
  // Must stop the test here: the next statement skips two bytes, and with a shorter report the
  // unsigned size minus 2 would wrap to a huge length.
  ASSERT_GT(report.size(), 2u);
  const std::string reportText = plat::text::utf16le_to_utf8(
      std::span(reinterpret_cast<const uint8_t *>(report.data()) + 2, report.size() - 2));
  EXPECT_NE(reportText.find("Test CPU @ 3.00GHz"), std::string::npos) << reportText;

  // Nothing in the archive carries the options tool's password.
  for (std::istringstream all(members); std::getline(all, second);) {
    // Passes over the heading and total lines, which hold no member name, and over folders, whose
    // names end in a slash. The order of the two conditions matters, because back() must not be
    // called on an empty line; an empty line has no "Log2" and is skipped first.
    const size_t at = second.find("Log2");
    if (at == std::string::npos || second.back() == '/')
      continue;
    const std::string content = ZipMember(zip.string() + ".zip", second.substr(at));
    std::string utf8 = content;
    // In UTF-16 a zero byte follows each ASCII letter, so a plain search would miss the password's
    // name in the raw bytes and the check would pass wrongly. Members without the byte-order mark
    // are searched as they are.
    if (content.size() >= 2 && content.substr(0, 2) == "\xFF\xFE")
      utf8 = plat::text::utf16le_to_utf8(
          std::span(reinterpret_cast<const uint8_t *>(content.data()) + 2, content.size() - 2));
    EXPECT_EQ(utf8.find(kOptionPasswordValueName), std::string::npos) << second;
    EXPECT_EQ(utf8.find("pbkdf2"), std::string::npos) << second;
  }
  // Collects a second time and reads the exported key from the returned folder, which still exists
  // after packing. Finding VerInfo shows that the password is missing because it was left out, not
  // because the export was empty.
  const std::string key =
      Utf16File(fs::path(sheet.CollectLogs((dir_ / "again.zip").string(), 1).folder) / "Registry" /
                "Duplora.reg");
  EXPECT_NE(key.find("\"VerInfo\"=\"3.0.1\""), std::string::npos) << key;
}

// The collection runs as root under the shared temporary folder: folders another user made
// there beforehand under the names it would once have chosen, holding links to files and
// folders of the victim's, are neither used nor followed. The collection's own folder is for its
// owner alone, and an archive left under the name it packs to is replaced, not added to.
TEST_F(SysProfilerTest, LogCollectionWorksInAPrivateFolderAndReplacesTheArchive) {
  const fs::path victim = dir_ / "victim";
  fs::create_directories(victim / "folder");
  std::ofstream(victim / "file") << "precious";
  const fs::path temp = dir_ / "tmp";
  const plat::SystemTime now = plat::now_local();
  const uint64_t base = plat::filetime_now();
  std::set<fs::path> planted;
  // Plants a folder for 122 seconds in a row, from 2 seconds ago to 119 ahead, so that a
  // collection started in that time meets one. FILETIME counts 100 ns steps, 10,000,000 a second;
  // for s = -2 the cast wraps and the unsigned sum comes out as base minus 20,000,000.
  for (int64_t s = -2; s < 120; ++s) {
    auto t = plat::system_time_from_filetime(base + static_cast<uint64_t>(s * 10'000'000), true);
    ASSERT_TRUE(t.has_value());
    const fs::path folder = CollectionFolder(temp, *t);
    fs::create_directories(folder);
    // Throws if the link already exists, so the loop also depends on CollectionFolder giving a
    // different name for each second.
    fs::create_symlink(victim / "file", folder / "bcdinfo.txt");
    fs::create_symlink(victim / "file", folder / "SysProfiler.txt");
    fs::create_directory_symlink(victim / "folder", folder / "Registry");
    planted.insert(folder);
  }
  // Guards the test itself: if the names computed from the file time did not match the one for the
  // local time, nothing would be planted in the way and the later checks would prove nothing.
  ASSERT_TRUE(planted.count(CollectionFolder(temp, now)));
  const fs::path zip = dir_ / "out" / "support";
  fs::create_directories(zip.parent_path());
  std::ofstream(dir_ / "stale.txt") << "from an earlier run";
  int code = 0;
  // Makes a real archive at the target name with one member, stale.txt. Like the collection, this
  // call appends .zip to "support". If the collection added to the existing archive, stale.txt
  // would still be listed at the end.
  ASSERT_TRUE(CompressToZipT((dir_ / "stale.txt").c_str(), zip.c_str(), 1, &code));
  ASSERT_TRUE(fs::exists(zip.string() + ".zip"));

  SysProfilerWizard sheet("", dir_ / "prog");
  const CollectResult r = sheet.CollectLogs(zip.string(), 1);
  ASSERT_TRUE(r.packed) << r.code;
  EXPECT_EQ(r.zip_path, zip.string() + ".zip");
  // Both links named "bcdinfo.txt" and "SysProfiler.txt" lead to this file and "Registry" leads to
  // the folder checked next, so a write through any of them would show here or there.
  EXPECT_EQ(fixture::file_contents(victim / "file"), "precious");
  EXPECT_TRUE(fs::is_empty(victim / "folder"));
  EXPECT_FALSE(planted.count(r.folder)) << r.folder;
  EXPECT_EQ(r.folder.parent_path(), temp);
  EXPECT_FALSE(fs::is_symlink(r.folder));
  // The mask drops the set-id and sticky bits and leaves the nine access bits, which must be
  // exactly 0700.
  EXPECT_EQ(fs::status(r.folder).permissions() & fs::perms::all, fs::perms::owner_all);
  // symlink_status describes the entry itself. With plain status a link to a regular file would
  // pass as one.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(r.folder / "bcdinfo.txt")));
  const std::string members = ZipMembers(r.zip_path);
  EXPECT_NE(members.find("bcdinfo.txt"), std::string::npos) << members;
  EXPECT_NE(members.find("Registry/Duplora.reg"), std::string::npos) << members;
  EXPECT_EQ(members.find("stale.txt"), std::string::npos) << members;
}

TEST_F(SysProfilerTest, CommandLinesAndUnattendedRuns) {
  // The cases fix these rules: a log name gets ".zip" unless it already ends so in either case,
  // /SAVE names stay unchanged, switches ignore case, and a missing closing quote takes the rest
  // of the line. With both switches the log's name is the result: "a.txt" and "b" give "b.zip".
  struct Case {
    const char *line, *output;
  } cases[] = {{"/LOG=\"C:\\x\\logs\"", "C:\\x\\logs.zip"},
               {"/LOG=\"C:\\x\\logs.ZIP\"", "C:\\x\\logs.ZIP"},
               {"/SAVE=\"C:\\x\\info.txt\"", "C:\\x\\info.txt"},
               {"/save=\"a.txt\" /log=\"b\"", "b.zip"},
               {"/SAVE=\"C:\\no end", "C:\\no end"},
               {"", ""}};
  for (const Case &c : cases)
    EXPECT_EQ(ParseSysProfilerCommandLine(c.line), c.output) << c.line;
  EXPECT_TRUE(EndsWithZip("C:\\x\\info.zip"));

  const std::string program = DUPLORA_SYSPROFILER_PATH;
  const fs::path text = dir_ / "unattended info.txt";
  // The file name contains a space, so the quotes are part of the argument and the program's own
  // command-line parsing has to remove them.
  auto run =
      fixture::run_tool({program, "-platform", "offscreen", "/SAVE=\"" + text.string() + "\""});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(Utf16File(text).find("Windows 10 Pro"), std::string::npos);
  const fs::path zip = dir_ / "unattended";
  run = fixture::run_tool({program, "-platform", "offscreen", "/log=\"" + zip.string() + "\""});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(ZipMembers(zip.string() + ".zip").find("Registry/"), std::string::npos);
  // A missing prompts.log means nothing was shown, which is fine too; the file is read only when
  // it exists.
  EXPECT_FALSE(fs::exists(dir_ / "run" / "prompts.log") &&
               fixture::file_contents(dir_ / "run" / "prompts.log").find("出力しました") !=
                   std::string::npos)
      << "unattended runs show no message";

  // Without a display, and with no platform asked for, the unattended runs still write.
  const fs::path headless = dir_ / "headless info.txt";
  // env removes the variables by which Qt would find a display or be told a platform, so the
  // program has to cope without either. The earlier runs name the offscreen platform themselves
  // and do not cover this.
  run = fixture::run_tool({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM",
                           program, "/SAVE=\"" + headless.string() + "\""});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(Utf16File(headless).find("Windows 10 Pro"), std::string::npos);
  const fs::path headless_zip = dir_ / "headless";
  run = fixture::run_tool({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM",
                           program, "/LOG=\"" + headless_zip.string() + "\""});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(ZipMembers(headless_zip.string() + ".zip").find("SysProfiler.txt"), std::string::npos);
}

TEST_F(SysProfilerTest, KeyNamesRootsAndSavedKeys) {
  std::string rest;
  EXPECT_EQ(SplitRegistryRoot("HKEY_CURRENT_USER\\Software\\A/B", rest), reg::Root::CurrentUser);
  EXPECT_EQ(rest, "Software\\A/B");
  EXPECT_EQ(SplitRegistryRoot("hkey_local_machine\\SOFTWARE\\X", rest), reg::Root::LocalMachine);
  EXPECT_EQ(rest, "SOFTWARE\\X");
  // A path without a root name counts as LocalMachine, and that is how the settings file writes
  // the products' keys. A root that is named but not handled, such as HKEY_USERS below, gives no
  // value instead of falling back to LocalMachine.
  EXPECT_EQ(SplitRegistryRoot("SOFTWARE\\X", rest), reg::Root::LocalMachine);
  EXPECT_EQ(SplitRegistryRoot("HKEY_USERS\\S-1", rest), std::nullopt);
  // The name is what follows the last backslash, with the slash turned into a dash. A backslash in
  // the very first position does not divide, so "\Top" stays whole, and a name without one is
  // returned as it is.
  EXPECT_EQ(SavedKeyName("HKEY_CURRENT_USER\\Software\\A/B"), "A-B");
  EXPECT_EQ(SavedKeyName("\\Top"), "\\Top");
  EXPECT_EQ(SavedKeyName("Plain"), "Plain");
  const fs::path file = dir_ / "k.reg";
  // Saves the parent key, so the checks below also show that subkeys are included: the Duplora key
  // appears under its full name. The registry text format doubles backslashes inside quoted
  // values, hence the four in the expected path.
  ASSERT_TRUE(SaveRegistryKeyToFile("SOFTWARE\\Pellucor", file));
  const std::string text = Utf16File(file);
  EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\r\n", 0), 0u);
  EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Pellucor\\Duplora]\r\n"), std::string::npos);
  EXPECT_NE(text.find("\"Install_Path\"=\"C:\\\\Program Files\\\\Pellucor\\\\Duplora\""),
            std::string::npos);
  EXPECT_EQ(text.find(kOptionPasswordValueName), std::string::npos);
  // A key that does not exist is reported by the return value, even though the target file can be
  // written.
  EXPECT_FALSE(SaveRegistryKeyToFile("SOFTWARE\\Nothing", file));
}

// Stand-in programs in a folder of their own that is the whole PATH while the object lives: each
// writes its arguments, one a line, and then its working folder to "<name>.ran" beside it.
class PathStandIns {
public:
  // Replaces PATH for the whole process, so programs really installed on the computer cannot
  // influence which candidate is found. Two objects may be alive only if the later one is
  // destroyed first, or the wrong PATH is restored.
  PathStandIns(const fs::path &folder, const std::vector<std::string> &names) : folder_(folder) {
    fs::create_directories(folder);
    for (const std::string &name : names) {
      const fs::path ran = folder / (name + ".ran");
      // The script writes to a .tmp file and then renames it, so Ran, which waits for the final
      // name to appear, cannot read a half-written file. mv needs its full path because PATH holds
      // nothing but this folder; the other commands are built into the shell.
      std::ofstream(folder / name)
          << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done"
          << " > '" << ran.string() << ".tmp'\npwd >> '" << ran.string() << ".tmp'\n/bin/mv '"
          << ran.string() << ".tmp' '" << ran.string() << "'\n";
      fs::permissions(folder / name, fs::perms::owner_all);
    }
    const char *path = std::getenv("PATH");
    saved_ = path ? path : "";
    ::setenv("PATH", folder.c_str(), 1);
  }
  ~PathStandIns() { ::setenv("PATH", saved_.c_str(), 1); }
  // What the stand-in `name` wrote (waits up to 5 s for it); empty when it did not run.
  std::string Ran(const std::string &name) const {
    const fs::path ran = folder_ / (name + ".ran");
    for (int i = 0; i < 200 && !fs::exists(ran); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return fixture::file_contents(ran);
  }

private:
  fs::path folder_;
  std::string saved_;
};

// Each system tool button opens the Linux program of its job found on PATH (the first of its
// candidates), with its fixed arguments; a job without a program here, or one whose candidates
// are all missing, is said so and nothing starts.
TEST_F(SysProfilerTest, ToolsPageOpensTheLinuxProgramsOfEachJob) {
  const char *const kNoProgram = "Linux にはこの機能に相当するプログラムがありません。";
  CToolsDlg tools;
  std::vector<std::string> started;
  // Records the command line and reports success without starting anything. The working folder is
  // ignored here and is checked further down with a real start.
  tools.startProgram = [&](const std::string &p, const std::vector<std::string> &args,
                           const fs::path &) {
    std::string line = p;
    for (const std::string &a : args)
      line += " " + a;
    started.push_back(line);
    return true;
  };
  // In each row the programs in on_path are the only ones to be found. With gnome-disks and
  // gparted both present the first wins; with gparted alone the search moves on to it. The
  // "gnome-disks" in the last column of a 1003 row is not a message: the check below turns it into
  // the device manager's text.
  struct Row {
    int button;
    std::vector<std::string> on_path;
    const char *started; // nullptr: nothing starts and the page says so
    const char *said;
  } rows[] = {
      {1002, {"gnome-disks", "gparted"}, "gnome-disks", nullptr},
      {1002, {"gparted"}, "gparted", nullptr},
      {1002, {}, nullptr, "ディスクの管理 は、このコンピューターでは開けません。"},
      {1003, {"kinfocenter", "lshw-gtk"}, "lshw-gtk", nullptr},
      {1003, {}, nullptr, "gnome-disks"},
      {1004, {"xterm"}, "xterm", nullptr},
      {1004, {"konsole", "x-terminal-emulator"}, "x-terminal-emulator", nullptr},
      {1016, {"kcmshell6"}, "kcmshell6 kcm_users", nullptr},
      {1015, {"gparted", "xterm"}, nullptr, kNoProgram},
      {1017, {"gparted", "xterm"}, nullptr, kNoProgram},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row &row = rows[i];
    SCOPED_TRACE(std::to_string(row.button) + " row " + std::to_string(i));
    // Lives for one pass of the loop, so PATH is restored before the next row sets its own. The
    // row number in the folder name keeps the programs of one row away from the next.
    const PathStandIns stand_ins(dir_ / ("paths" + std::to_string(i)), row.on_path);
    started.clear();
    plat::clear_recorded();
    tools.findChild<QPushButton *>(QString::number(row.button))->click();
    EXPECT_EQ(started,
              row.started ? std::vector<std::string>{row.started} : std::vector<std::string>{});
    if (row.said && std::string(row.said) == "gnome-disks")
      EXPECT_TRUE(fixture::asked("デバイスマネージャ は、このコンピューターでは開けません。"));
    else if (row.said)
      EXPECT_TRUE(fixture::asked(row.said));
    else
      EXPECT_TRUE(plat::recorded().empty());
  }

  // Started for real: the terminal runs in the system drive's folder.
  CToolsDlg real;
  // The page "real" keeps its own startProgram, so the click runs the script and the working
  // folder can be observed.
  const PathStandIns stand_ins(dir_ / "paths-real", {"xterm"});
  real.findChild<QPushButton *>("1004")->click();
  // The terminal gets no arguments, so the script's output is the folder line alone. canonical
  // resolves links in the expected path, in case the test folder is reached through one.
  EXPECT_EQ(stand_ins.Ran("xterm"), fs::canonical(dir_ / "c").string() + "\n");

  // The registry view shows the options key, without the options tool's password.
  std::string shown;
  // Called in place of the modal run, so the view can be read without waiting for a user to close
  // it. The ASSERT leaves only this lambda; "shown" then stays empty and the search after the
  // click fails as well.
  tools.runDialog = [&](QDialog &view) {
    auto *text = view.findChild<QPlainTextEdit *>("registry_text");
    ASSERT_NE(text, nullptr);
    shown = text->toPlainText().toStdString();
    auto shot = fixture::grab_window(view, "sysprofiler_registry_view", {"registry_text", "2"});
    EXPECT_TRUE(shot.ok()) << shot.describe();
  };
  tools.findChild<QPushButton *>("1006")->click();
  EXPECT_NE(shown.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Pellucor\\Duplora]"), std::string::npos)
      << shown;
  EXPECT_EQ(shown.find(kOptionPasswordValueName), std::string::npos);
}

TEST_F(SysProfilerTest, ToolsPageSwitchesUacStartsToolsAndLooksForBootIni) {
  // Must be set before the page is built, because the page is expected to know the state, and to
  // show the matching caption, as soon as it exists.
  SetDword("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System", "EnableLUA", 1);
  CToolsDlg tools;
  EXPECT_EQ(tools.UacState(), 1);
  auto *uac = tools.findChild<QPushButton *>("1007");
  EXPECT_TRUE(uac->isEnabled());
  EXPECT_EQ(uac->text().toStdString(), "UACを無効にする(&U)");
  std::vector<std::string> started;
  tools.startProgram = [&](const std::string &p, const std::vector<std::string> &args,
                           const fs::path &) {
    std::string line = p;
    for (const std::string &a : args)
      line += " " + a;
    started.push_back(line);
    return true;
  };
  const PathStandIns stand_ins(dir_ / "paths", {"gparted", "gnome-control-center", "gedit"});
  tools.findChild<QPushButton *>("1016")->click();
  tools.findChild<QPushButton *>("1002")->click();
  EXPECT_EQ(started, (std::vector<std::string>{"gnome-control-center users", "gparted"}));

  // Both entries match the same question and are used in order: the first switch is answered with
  // no, the second with yes. Only the second may therefore leave a restart in power.log.
  Answers(R"([{"match": "今すぐ、コンピュータを再移動しますか", "answer": "no"},
              {"match": "今すぐ、コンピュータを再移動しますか", "answer": "yes"}])");
  tools.OnSwitchUac();
  auto key = reg::Key::open(reg::Root::LocalMachine,
                            "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System");
  // The fallback 9 keeps a missing value apart from a stored 0. The setting must already be
  // written although the restart was refused.
  EXPECT_EQ(key->get_dword("EnableLUA").value_or(9), 0u);
  EXPECT_FALSE(fs::exists(dir_ / "power.log"));
  tools.OnSwitchUac(); // the same value again, and the restart
  EXPECT_EQ(key->get_dword("EnableLUA").value_or(9), 0u);
  EXPECT_NE(fixture::file_contents(dir_ / "power.log").find("restart"), std::string::npos)
      << fixture::file_contents(dir_ / "power.log");

  tools.OnBootIni();
  EXPECT_TRUE(fixture::asked("Boot.ini ファイルは見つかりませんでした。"));
  std::ofstream(dir_ / "c" / "Boot.ini") << "[boot loader]\n";
  started.clear();
  tools.OnBootIni();
  EXPECT_EQ(started, std::vector<std::string>{"gedit " + (dir_ / "c" / "Boot.ini").string()})
      << "the editor gets the file where this computer keeps it";
  // Starts at 0 so that a 1 can only come from the call. The file is looked up here by its Windows
  // path, while the editor above was given its real path.
  int readOnly = 0;
  EXPECT_TRUE(GetReadOnlyFlag("C:\\Boot.ini", &readOnly));
  EXPECT_EQ(readOnly, 1);
}

TEST_F(SysProfilerTest, StartMenuShortcutsComeDirectOnesFirstAndCopyWhenChecked) {
  const fs::path programs =
      dir_ / "c" / "ProgramData" / "Microsoft" / "Windows" / "Start Menu" / "Programs";
  fs::create_directories(programs / "Tools");
  // Created first but expected last, so the order of creation cannot explain the result. First and
  // Second may come in either order, which is why the checks only ask that Deep is not in row 0.
  std::ofstream(programs / "Tools" / "Deep.lnk") << "deep";
  std::ofstream(programs / "First.lnk") << "first";
  std::ofstream(programs / "Second.lnk") << "second";
  std::ofstream(programs / "notes.txt") << "not a shortcut";
  // The shortcuts have to exist before this line, since the sheet gathers its pages while it is
  // built.
  SysProfilerWizard sheet("", dir_ / "prog");
  const auto &items = sheet.Pages().shortcuts;
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[2].text, "Deep") << "a shortcut in a subfolder follows the direct ones";
  EXPECT_NE(items[0].text, "Deep");
  auto *tree = sheet.findChild<QTreeWidget *>("1018");
  ASSERT_EQ(tree->topLevelItemCount(), 3);
  sheet.Tabs()->setCurrentIndex(4);
  auto shot = fixture::grab_window(sheet, "sysprofiler_shortcuts", {"1018"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
  // Row 2 of the tree is items[2], the one in the subfolder. Its copy is expected directly in the
  // desktop folder, without the "Tools" level.
  tree->topLevelItem(2)->setCheckState(0, Qt::Checked);
  const fs::path desktop = dir_ / "desktop";
  fs::create_directories(desktop);
  auto *page = dynamic_cast<CShortCutPage *>(sheet.Tabs()->widget(4));
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->CopyCheckedShortcutsToDesktop(desktop), 1);
  EXPECT_EQ(fixture::file_contents(desktop / "Deep.lnk"), "deep");
  EXPECT_FALSE(fs::exists(desktop / "First.lnk"));
  // InfoReportText gives plain "\n" line ends, unlike the saved report file, where the tests
  // expect "\r\n".
  EXPECT_NE(InfoReportText(sheet.Pages()).find("[Deep] : \n"), std::string::npos)
      << "a shortcut whose target cannot be read is listed without one";
  // No paint program on this machine: the screenshot says so and the sheet comes back.
  sheet.paintPrograms = {"duplora-no-such-paint"};
  sheet.show();
  sheet.OnScreenshot();
  EXPECT_TRUE(fixture::asked(
      "ペイントアプリを起動できなかったため、スクリーンショットが取れませんでした。"));
  EXPECT_FALSE(sheet.isMinimized());
  sheet.hide();
}

// The screenshot puts the screen's picture in the clipboard and opens it, as a picture file, in
// the first paint program found (a stand-in on PATH here); a screen that cannot be read, no paint
// program, or paint that does not start, is said so, and the sheet always comes back.
TEST_F(SysProfilerTest, ScreenshotReportsWhatHappened) {
  const char *const kGrabFailed =
      "画面を読み取れなかったため、スクリーンショットが取れませんでした。";
  const char *const kPaintFailed =
      "ペイントアプリを起動できなかったため、スクリーンショットが取れませんでした。";
  // The stand-in paint program writes the file it was given where the test reads it.
  const fs::path stand_ins = dir_ / "paths";
  fs::create_directories(stand_ins);
  const fs::path opened = dir_ / "paint-opened.txt";
  // Renames the finished file into place, so the waiting loop below sees either nothing or the
  // whole path. This script calls mv by name, so its folder is put in front of the old PATH
  // instead of replacing it.
  std::ofstream(stand_ins / "pinta")
      << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened.string() << ".tmp' && mv '"
      << opened.string() << ".tmp' '" << opened.string() << "'\n";
  fs::permissions(stand_ins / "pinta", fs::perms::owner_all);
  const char *old_path = std::getenv("PATH");
  const std::string saved_path = old_path ? old_path : "";
  ::setenv("PATH", (stand_ins.string() + ":" + saved_path).c_str(), 1);
  struct Case {
    const char *name;
    bool screenReadable;
    bool paintFound;
    bool paintStarts;
    const char *message; // nullptr: nothing said
  } cases[] = {
      {"taken", true, true, true, nullptr},
      {"screen unreadable", false, true, true, kGrabFailed},
      {"no paint program", true, false, true, kPaintFailed},
      {"paint does not start", true, true, false, kPaintFailed},
  };
  SysProfilerWizard sheet("", dir_ / "prog");
  // Keeps the sheet's own hooks, because the loop overwrites them; readable cases use the real
  // grab and successful cases the real start.
  const auto screen = sheet.grabScreen; // the real screen of the offscreen platform
  const auto start = sheet.startProgram;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(opened);
    sheet.grabScreen = screen;
    if (!c.screenReadable)
      sheet.grabScreen = [] { return QPixmap(); };
    // The first name is never found, so even the good cases show that the search goes on to the
    // next candidate.
    sheet.paintPrograms = {"duplora-no-such-paint", c.paintFound ? "pinta" : "no-paint-either"};
    std::vector<std::string> started;
    // Records the program before deciding, so a failed start still appears in "started". When
    // paintStarts is false the real start is not called and no script runs.
    sheet.startProgram = [&](const std::string &program, const std::vector<std::string> &args) {
      started.push_back(program);
      return c.paintStarts && start(program, args);
    };
    // A known text to recognise afterwards: an unreadable screen must leave it, while a readable
    // one replaces it with the picture even if paint then fails.
    QGuiApplication::clipboard()->setText("before");
    plat::clear_recorded();
    sheet.show();
    sheet.OnScreenshot();
    std::vector<std::string> said;
    for (const auto &r : plat::recorded())
      said.push_back(r.question.text);
    EXPECT_EQ(said, c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{});
    const QPixmap clip = QGuiApplication::clipboard()->pixmap();
    // Qt gives the screen size in logical units, while the picture counts real pixels: 800 x 600
    // at a ratio of 2 would be 1600 x 1200.
    const QSize screen_size = QGuiApplication::primaryScreen()->size() *
                              QGuiApplication::primaryScreen()->devicePixelRatio();
    if (c.screenReadable) {
      EXPECT_EQ(clip.size(), screen_size);
      EXPECT_EQ(started,
                c.paintFound ? std::vector<std::string>{"pinta"} : std::vector<std::string>{});
    } else {
      EXPECT_TRUE(clip.isNull()) << "the clipboard keeps what it had";
      EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");
      EXPECT_TRUE(started.empty()) << "paint is not started without a picture";
    }
    if (c.message == nullptr) {
      // The stand-in runs on its own: wait (bounded) for what it was given.
      for (int i = 0; i < 200 && !fs::exists(opened); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      const std::string file = fixture::file_contents(opened);
      ASSERT_FALSE(file.empty()) << "paint was started with the picture file";
      // Loading the file proves that the path handed to paint still leads to a complete picture
      // after OnScreenshot has returned, which matters because paint opens it in its own time. The
      // test then removes the picture together with its folder.
      const QImage picture(QString::fromStdString(file));
      EXPECT_EQ(picture.size(), screen_size) << file;
      fs::remove_all(fs::path(file).parent_path());
    } else {
      EXPECT_FALSE(fs::exists(opened));
    }
    EXPECT_FALSE(sheet.isMinimized());
    sheet.hide();
  }
  ::setenv("PATH", saved_path.c_str(), 1);
}

TEST_F(SysProfilerTest, WaitWindowAndAboutBox) {
  CMessageDlg wait;
  wait.SetMessageText("情報を取得中です。しばらくお待ちください...");
  // The second list holds text that must be visible, so the message has to be set before the
  // window is drawn.
  auto shot = fixture::grab_window(wait, "sysprofiler_wait", {"1019"}, {"情報を取得中です。"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
  wait.hide();
  CAboutDlg about;
  shot = fixture::grab_window(about, "sysprofiler_about", {"1"}, {"SysProfiler Version 2.0.12"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
}

} // namespace
