// Tests of the repair wizard's windows on repair machines: the three pages driven through
// their object names, the repair of a copied Windows checked in its hive, and the pictures.
#include "tools/bootmender/bootmender_wizard.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextBrowser>
#include <QTreeWidget>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "duplora/app/ui/ui_app.h"
#include "duplora/app/ui/window_shots.h"
#include "platform/machine.h"
#include "platform/prompt.h"
#include "testing/gtest_helpers.h"
#include "tools/bootmender/engine/driver_database.h"
#include "tools/bootmender/tests/bootmender_fixture.h"

namespace fs = std::filesystem;

namespace {

// The INF that WriteInf puts on disk. The tests expect its values back: service mystor and the PCI
// id in the results line, ServiceType 1 and StartType 0 in the repaired hive, and the binary under
// system32\drivers, which %12% stands for. Changing one here means changing the expectation too.
const char *kStorInf = R"([Version]
Signature="$Windows NT$"
Class=SCSIAdapter
ClassGuid={4d36e97b-e325-11ce-bfc1-08002be10318}

[Manufacturer]
%Maker%=Maker,NTamd64

[Maker.NTamd64]
%Dev% = mystor_inst, PCI\VEN_1234&DEV_5678

[mystor_inst.NTamd64.Services]
AddService = mystor, 0x00000002, mystor_service

[mystor_service]
DisplayName = %Dev%
ServiceType = 1
StartType = 0
ErrorControl = 1
ServiceBinary = %12%\mystor.sys

[Strings]
Maker = "Test Maker"
Dev = "Test Storage Controller"
)";

// Constructing the fixture builds nothing, so a test has to call Build before it makes a
// CWizardDlg, and damages the machine's files after Build. The fixture's machine is named after
// the running test, which keeps the folders of different tests apart.
class BootMenderWizardTest : public ::testing::Test {
protected:
  // Qt widgets need an application object first, so it is started once, before the first test of
  // the suite.
  static void SetUpTestSuite() { fixture::start_offscreen_ui(); }

  // A repair machine whose folder volumes lie on disk 0, a sparse 64 GiB image whose sector 0
  // holds a partition table of type `firstType` (0xEE: a GPT disk).
  void Build(uint8_t firstType = 0x07, bool readFault = false) {
    // The order matters: SetUp makes the machine folder, so the disk image and the change to
    // machine.json can come after it, and the machine is reset last, when the description is
    // complete.
    bmtest::MachineOptions options;
    // Start 3 means started on demand. The automatic run must turn it into 0, so the hive check
    // there cannot pass on an untouched copy.
    options.systemReg =
        bmtest::SystemReg("[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\storahci]\r\n"
                          "\"Start\"=dword:00000003\r\n\r\n");
    DUPLORA_ASSERT_FIXTURE(machine_.SetUp(options));
    const fs::path image = machine_.dir() / "disk0.img";
    {
      std::ofstream out(image, std::ios::binary);
      std::string sector(512, '\0');
      // The first partition entry begins at byte 446 and its type is the fifth byte, 446 + 4 =
      // 450. With the 55 AA signature this is enough to tell a GPT disk from an MBR one; the rest
      // of the entry stays zero.
      sector[450] = static_cast<char>(firstType);
      sector[510] = '\x55';
      sector[511] = '\xAA';
      out << sector;
    }
    // Growing the file adds a hole instead of data, so 64 GiB costs almost no space. The ull
    // suffix is needed because 64 << 30 = 68,719,476,736 does not fit a 32-bit int. The size box
    // shows this number as "64 GB".
    fs::resize_file(image, 64ull << 30);
    nlohmann::json j;
    // The stream is a temporary that closes at the end of the statement, so the same file can be
    // written again below. Reading it first keeps the settings SetUp wrote there.
    std::ifstream(machine_.dir() / "machine.json") >> j;
    nlohmann::json disk = {
        {"image", "disk0.img"}, {"model", "Test SSD"}, {"firmware_revision", "1.0"}};
    // The fault covers sector 0 alone: the disk still exists in the description, but reading its
    // partition table fails.
    if (readFault)
      disk["faults"] = {{{"op", "read"}, {"first_lba", 0}, {"last_lba", 0}, {"error", 23}}};
    j["disks"] = {disk};
    std::ofstream(machine_.dir() / "machine.json") << j.dump(2);
    plat::reset_machine();
    // Questions noted so far are dropped, so Asked() reports what the test itself caused.
    plat::clear_recorded();
  }

  // Returns the texts in the order they were shown. Plain error messages such as
  // kTextDiskReadFailed arrive here as well as yes/no questions.
  std::vector<std::string> Asked() const {
    std::vector<std::string> out;
    for (const auto &r : plat::recorded())
      out.push_back(r.question.text);
    return out;
  }
  // Looks the widget up by object name at any depth below w, so controls on a page are found
  // through the wizard. A missing one is recorded as a failure and comes back as null, which
  // callers use directly, so the windows must keep these names.
  template <class T> T *Find(QWidget &w, const char *id) {
    auto *found = w.findChild<T *>(QString::fromLatin1(id));
    EXPECT_NE(found, nullptr) << id;
    return found;
  }
  void Shot(QWidget &w, const std::string &name, const std::vector<std::string> &controls,
            const std::vector<std::string> &texts = {}) {
    // A bad picture fails the test without ending it, so the steps after it still run.
    auto shot = fixture::grab_window(w, name, controls, texts);
    EXPECT_TRUE(shot.ok()) << shot.describe();
  }
  // An INF with its service binary in a folder of its own.
  std::string WriteInf(const std::string &folder, bool withBinary = true) {
    // The file name is the same for each folder, so two calls give two INF files that differ in
    // their path alone. Without the binary the INF can be read but its driver cannot be installed.
    const fs::path dir = machine_.dir() / folder;
    fs::create_directories(dir);
    std::ofstream(dir / "mystor.inf") << kStorInf;
    if (withBinary)
      std::ofstream(dir / "mystor.sys") << "MZ my storage driver";
    return (dir / "mystor.inf").string();
  }

  // The test's name is already known here, because GoogleTest sets the current test before it
  // constructs the fixture.
  bmtest::RepairMachine machine_{::testing::UnitTest::GetInstance()->current_test_info()->name()};
};

// One good and one broken INF go through the same run: the broken one must be reported in the list
// without stopping the good one or the step to the last page.
TEST_F(BootMenderWizardTest, RepairOfACopiedWindowsThroughThePages) {
  Build();
  const fs::path delivered = machine_.Program() / kDeliveredDatabaseName;
  // The content is deliberately no database. The drivers of this run come from INF files, so the
  // repair must finish all the same, and the delivered file must survive it.
  std::ofstream(delivered, std::ios::binary) << "not a database";
  const std::string good = WriteInf("drivers");
  const std::string broken = WriteInf("nobinary", false);

  CWizardDlg wizard(false);
  wizard.show();
  ASSERT_TRUE(wizard.SetActivePage(0));
  auto *disk = Find<QComboBox>(wizard, "1000");
  auto *volume = Find<QComboBox>(wizard, "1018");
  ASSERT_EQ(disk->count(), 1);
  EXPECT_EQ(disk->currentText(), "DISK0");
  ASSERT_EQ(volume->count(), 1);
  EXPECT_EQ(volume->currentText(), "(X:)");
  EXPECT_EQ(Find<QLineEdit>(wizard, "1009")->text().toStdString(), "Windows 10 Pro(64ビット)");
  EXPECT_EQ(Find<QLineEdit>(wizard, "1008")->text(), "Test SSD 1.0");
  EXPECT_EQ(Find<QLineEdit>(wizard, "1010")->text(), "64 GB"); // from the size in bytes
  // 12324 is Next, 12323 Back and 12325 Finish, the usual Windows wizard button ids. The first
  // page has nothing to go back to.
  EXPECT_TRUE(Find<QPushButton>(wizard, "12324")->isEnabled());
  EXPECT_FALSE(Find<QPushButton>(wizard, "12323")->isVisible());
  Shot(wizard, "CSelectHardDiskPage_filled", {"1000", "1018", "1008", "1010", "1009", "1011"},
       {"●環境修復ツール"});

  // Leaving the first page hands the selection to the wizard's members, which the checks below
  // read: drive, Windows generation, disk number and partition style.
  Find<QPushButton>(wizard, "12324")->click();
  ASSERT_EQ(wizard.GetActiveIndex(), 1);
  EXPECT_EQ(wizard.m_chDrive, 'X');
  // The generation is worked out from the copy's SOFTWARE hive; UnknownGenerationIsAsked removes
  // that hive and gets -1 here.
  EXPECT_EQ(wizard.m_nOSType, 7);
  EXPECT_EQ(wizard.m_nDiskNumber, 0);
  EXPECT_FALSE(wizard.m_bGptDisk);
  Shot(wizard, "CSelectQMXFile_empty", {"1016", "1015", "12323", "12324"});

  // The add button's file choice: the same file may come twice.
  std::vector<std::string> picks = {good, broken, ""};
  // Stands in for the file dialog. It takes the front of picks on each call, so it may run three
  // times at most. The last pick is empty, like a cancelled dialog, and adds no row: three clicks
  // give two rows.
  wizard.m_DriverPage->m_PickInf = [&picks] {
    std::string next = picks.front();
    picks.erase(picks.begin());
    return next;
  };
  for (int i = 0; i < 3; ++i)
    Find<QPushButton>(wizard, "1015")->click();
  EXPECT_EQ(Find<QTreeWidget>(wizard, "1016")->topLevelItemCount(), 2);
  Shot(wizard, "CSelectQMXFile_filled", {"1016", "1015"});

  // The repair runs inside this click, so the results can be checked right after it without
  // waiting.
  Find<QPushButton>(wizard, "12324")->click();
  ASSERT_EQ(wizard.GetActiveIndex(), 2);
  EXPECT_TRUE(Asked().empty()); // INF files were given: no question
  // The delivered database is never consumed; the run worked on a copy.
  EXPECT_TRUE(fs::exists(delivered));
  EXPECT_TRUE(fs::exists(machine_.Program() / kWorkingDatabaseName));
  auto *results = Find<QListWidget>(wizard, "results");
  ASSERT_EQ(results->count(), 2);
  EXPECT_EQ(results->item(0)->text().toStdString(), "mystor.inf : mystor (PCI\\VEN_1234&DEV_5678)");
  // Both rows begin with mystor.inf; the full path in the tooltip tells which file is meant.
  EXPECT_EQ(results->item(0)->toolTip().toStdString(), good);
  EXPECT_TRUE(results->item(1)->text().startsWith(
      QString::fromUtf8("mystor.inf のインストールでエラーが発生しました。")));
  EXPECT_FALSE(Find<QPushButton>(wizard, "12323")->isVisible());
  EXPECT_FALSE(Find<QPushButton>(wizard, "2")->isVisible());
  EXPECT_TRUE(Find<QPushButton>(wizard, "12325")->isVisible());
  Shot(wizard, "CFinish_filled", {"1019", "results", "12325"},
       {"デバイスドライバのインストールが完了しました。"});

  // The hive as an independent reader sees it: the service at boot start, with the driver.
  auto hive = bmtest::ExportHive(machine_.SystemHive());
  // The export holds names in upper case, so lookups must use it too. A missing key or value is
  // created empty by operator[] and then fails the comparison instead of crashing.
  auto &service = hive["CONTROLSET001\\SERVICES\\MYSTOR"];
  EXPECT_EQ(service["START"], bmtest::Dword(0));
  EXPECT_EQ(service["TYPE"], bmtest::Dword(1));
  EXPECT_TRUE(fs::exists(machine_.Target("windows/system32/drivers/mystor.sys")));
  EXPECT_TRUE(fs::exists(machine_.Target("windows/inf/oem0.inf")));
  EXPECT_FALSE(fs::exists(machine_.Target("windows/system32/drivers/mystor.sys.x")));

  Find<QPushButton>(wizard, "12325")->click();
  EXPECT_EQ(wizard.result(), QDialog::Accepted);
}

TEST_F(BootMenderWizardTest, NoInstallationLeavesNextDisabled) {
  Build();
  // This takes away both hives, so X: no longer counts as a Windows installation, while the disk
  // itself is still listed.
  fs::remove_all(machine_.dir() / "target/windows/system32/config");
  CWizardDlg wizard(false);
  wizard.show();
  ASSERT_TRUE(wizard.SetActivePage(0));
  EXPECT_EQ(Find<QComboBox>(wizard, "1000")->currentText(), "DISK0");
  EXPECT_EQ(Find<QComboBox>(wizard, "1018")->count(), 0);
  EXPECT_FALSE(Find<QComboBox>(wizard, "1018")->isEnabled());
  EXPECT_FALSE(Find<QPushButton>(wizard, "12324")->isEnabled());
  Shot(wizard, "CSelectHardDiskPage_empty", {"1000", "1018", "1011"});
  // Refresh finds the same; Next stays where it is.
  Find<QPushButton>(wizard, "1011")->click();
  EXPECT_EQ(Find<QComboBox>(wizard, "1018")->count(), 0);
  // Called directly because a click on a disabled button does nothing; the page's own check has to
  // hold it back.
  wizard.PressNext();
  EXPECT_EQ(wizard.GetActiveIndex(), 0);
}

TEST_F(BootMenderWizardTest, UnreadableDiskIsReported) {
  Build(0x07, true);
  CWizardDlg wizard(false);
  wizard.show();
  ASSERT_TRUE(wizard.SetActivePage(0));
  // Comparing the whole list also proves that the message came exactly once. X: still holds a
  // Windows, yet no volume is offered when the partition table cannot be read.
  EXPECT_EQ(Asked(), std::vector<std::string>{kTextDiskReadFailed});
  EXPECT_EQ(Find<QComboBox>(wizard, "1018")->count(), 0);
  EXPECT_FALSE(Find<QPushButton>(wizard, "12324")->isEnabled());
  Shot(wizard, "CSelectHardDiskPage_error", {"1000", "1018"});
}

TEST_F(BootMenderWizardTest, UnknownGenerationIsAsked) {
  Build(0xEE);
  // The SYSTEM hive stays, so the volume is still offered, but its Windows version is unknown and
  // the version box is empty.
  fs::remove(machine_.SoftwareHive());
  CWizardDlg wizard(false);
  wizard.show();
  ASSERT_TRUE(wizard.SetActivePage(0));
  EXPECT_EQ(Find<QLineEdit>(wizard, "1009")->text(), "");
  int answer = 0; // Cancel keeps the page
  // Captured by reference, so changing answer later changes the next reply: 0 keeps the page and
  // leaves -1, 6 moves on.
  wizard.m_DiskPage->m_AskGeneration = [&answer] { return answer; };
  wizard.PressNext();
  EXPECT_EQ(wizard.GetActiveIndex(), 0);
  EXPECT_EQ(wizard.m_nOSType, -1);
  answer = 6;
  wizard.PressNext();
  EXPECT_EQ(wizard.GetActiveIndex(), 1);
  EXPECT_EQ(wizard.m_nOSType, 6);
  EXPECT_TRUE(wizard.m_bGptDisk);

  // A GPT disk with Windows 7 and no recovery environment: box 122, then the last page.
  plat::clear_recorded();
  // Yes to both questions lets the run go on without INF files and without a recovery environment.
  // The handler is taken away again straight after the step.
  plat::set_handler([](const plat::Question &) { return plat::Answer::Yes; });
  wizard.PressNext();
  plat::set_handler({});
  EXPECT_EQ(Asked(), (std::vector<std::string>{kTextNoInfGiven, kTextNoRecoveryEnvironment}));
  EXPECT_EQ(wizard.GetActiveIndex(), 2);
  Shot(wizard, "CFinish_empty", {"1019", "12325"});

  CSelectOSDlg dialog;
  EXPECT_EQ(dialog.m_nOSType, 1);
  dialog.Choose(5);
  EXPECT_EQ(dialog.m_nOSType, 5);
  Shot(dialog, "CSelectOSDlg", {"1026", "1027", "1028", "1029", "1", "2"},
       {"Windows 8 / 8.1 / 10 / 11 (E)"});
}

TEST_F(BootMenderWizardTest, FailedRepairKeepsTheDriverPage) {
  Build();
  CWizardDlg wizard(false);
  wizard.show();
  ASSERT_TRUE(wizard.SetActivePage(0));
  wizard.PressNext();
  ASSERT_EQ(wizard.GetActiveIndex(), 1);
  // The hive is broken after the first page has accepted the installation, so the failure arises
  // in the repair and not in the search for Windows.
  std::ofstream(machine_.SystemHive(), std::ios::trunc) << "not a hive";
  plat::clear_recorded();
  wizard.m_DriverPage->AddInf(WriteInf("drivers"));
  wizard.PressNext();
  EXPECT_EQ(wizard.GetActiveIndex(), 1);
  ASSERT_FALSE(Asked().empty());
  // Other messages may come first; the failure text must be the last.
  EXPECT_EQ(Asked().back(), kTextRepairFailed);
  Shot(wizard, "CSelectQMXFile_error", {"1016", "12324"});
}

// F1 opens the help document delivered beside the program at the active page's topic; a program
// folder without it shows nothing. Every page stands on the banner picture.
TEST_F(BootMenderWizardTest, HelpOpensThePageTopicAndPagesShowTheBanner) {
  Build();
  const fs::path programFolder = fs::path(DUPLORA_BOOTMENDER_PATH).parent_path();
  ASSERT_TRUE(fs::exists(programFolder / "環境修復ツールのヘルプ.html"));
  CWizardDlg wizard(false);
  wizard.m_ProgramFolder = programFolder;
  wizard.show();
  ASSERT_TRUE(wizard.SetActivePage(0));

  // Searched below the disk page because the other pages have a banner under the same name.
  auto *banner = Find<QLabel>(*wizard.m_DiskPage, "1025");
  ASSERT_TRUE(banner->isVisible());
  EXPECT_EQ(banner->pixmap().size(), QSize(610, 420));
  EXPECT_EQ(banner->pixmap().depth(), 32) << "drawn as 24-bit colour, shown without alpha";
  EXPECT_EQ(banner->pos(), QPoint(0, 0));
  EXPECT_GE(wizard.m_DiskPage->width(), 610) << "the page is as wide as its banner";

  struct Row {
    int page;
    const char *topic;
  } rows[] = {{0, "20000"}, {1, "20001"}, {2, "20002"}};
  for (const Row &row : rows) {
    // Jumps straight to the page, so no repair runs here.
    wizard.SetActivePage(row.page);
    QApplication::setActiveWindow(&wizard);
    QTest::keyClick(&wizard, Qt::Key_F1);
    QWidget *help = nullptr;
    for (QWidget *w : QApplication::topLevelWidgets())
      if (w->objectName() == "html_help" && w->isVisible())
        help = w;
    ASSERT_NE(help, nullptr) << "page " << row.page;
    auto *text = help->findChild<QTextBrowser *>("html_help_text");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->source().fragment(), QString::fromLatin1(row.topic));
    EXPECT_EQ(help->windowTitle(), QString::fromUtf8("環境修復ツールのヘルプ"));
    if (row.page == 0)
      Shot(*help, "BootMender_help", {"html_help_text"}, {"環境修復ツールのヘルプ"});
    // Removed before the next round, so the search above cannot pick up the previous page's help
    // window.
    delete help;
  }
  Shot(wizard, "CFinish_banner", {"1025", "1029", "12325"});

  wizard.m_ProgramFolder = machine_.dir(); // no help document there
  EXPECT_EQ(wizard.OnHelp(), nullptr);
}

TEST_F(BootMenderWizardTest, BusyWindowPicture) {
  CDialogMsg busy(QString::fromUtf8(kTextPreparing));
  Shot(busy, "CDialogMsg", {"1001"}, {kTextPreparing});
  // The same window changes its text in place, as it would between two stages of the work.
  busy.SetText(QString::fromUtf8(kTextApplyingDrivers));
  Shot(busy, "CDialogMsg_repair", {"1001"}, {kTextApplyingDrivers});
}

// The program on a machine in automatic mode: both pages move on by themselves and the repair
// reaches the copy's hive; the last page waits for Finish, so the run is ended from outside.
TEST_F(BootMenderWizardTest, ProgramRepairsInAutomaticMode) {
  Build();
  const std::string program = std::string(DUPLORA_BOOTMENDER_PATH);
  const std::string command = "QT_QPA_PLATFORM=offscreen timeout 10 '" + program +
                              "' /automode > '" + (machine_.dir() / "out.txt").string() + "' 2>&1";
  // timeout ends the program after 10 seconds and then returns 124. A program that crashed or
  // closed by itself would give another code.
  int rc = std::system(command.c_str());
  EXPECT_EQ(WEXITSTATUS(rc), 124); // still on the last page when stopped
  auto hive = bmtest::ExportHive(machine_.SystemHive());
  // The repair run of generation 7 made the standard AHCI driver start at boot.
  EXPECT_EQ(hive["CONTROLSET001\\SERVICES\\STORAHCI"]["START"], bmtest::Dword(0));
}

} // namespace
