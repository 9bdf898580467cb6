// HealthView's windows on test machines whose drives answer S.M.A.R.T. requests through the
// real broker service: the main window with its drive, values, attribute table and log, the
// detailed view, the text report, the start-up entry, the settings dialogs, the tray icon, the
// temperature graph, the hand-over to a running viewer, and the pictures of each window.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolTip>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "duplora/app/ui/window_shots.h"
#include "health/viewer/health_resources.h"
#include "health/viewer/health_view_dlg.h"
#include "health/viewer/settings_dlgs.h"
#include "health/viewer/temperature_graph.h"
#include "health/viewer/tests/viewer_fixture.h"
#include "health/viewer/tray_icon.h"
#include "platform/prompt.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace fs = std::filesystem;
using plat::registry::Root;

namespace {

// Runs the viewer's main window, its dialogs and the tray icon offscreen against a prepared
// machine with two listed drives and a USB stick. The fixture writes the ini files beside a dummy
// program file, and `Window` builds a main window whose dialogs are handed to the test's
// `onDialog` instead of a user. Messages are looked up among the recorded prompts, widgets by
// their object names, which are mostly control numbers, and stored settings through the window's
// own files object. The hand-over and missing-service tests also start the real program as a
// second process.
std::string Slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Searches everything recorded since the last `plat::clear_recorded`, so a test that must prove a
// new message has to clear the records first.
bool Asked(const std::string &fragment) {
  for (const auto &r : plat::recorded())
    if (r.question.text.find(fragment) != std::string::npos)
      return true;
  return false;
}

// Tries a label first, then a plain text box. A missing widget yields a marker with its id, so a
// failed comparison names the control instead of crashing on a null pointer.
std::string Text(QWidget &w, const char *id) {
  if (auto *label = w.findChild<QLabel *>(id))
    return label->text().toStdString();
  if (auto *edit = w.findChild<QPlainTextEdit *>(id))
    return edit->toPlainText().toStdString();
  return "<no " + std::string(id) + ">";
}

// The attribute fields are id, value, worst, raw value and threshold, as the report line of C2
// shows. The stick sits between the two drives, so the second row of the drive list belongs to
// disk number 2, and a mix-up of row and disk number shows.
std::vector<fixture::HealthDisk> TwoDrives() {
  auto samsung = fixture::health_disk("SAMSUNG SP2504C", plat::BusType::Sata,
                                      {{0x01, 100, 100, 0, 51},
                                       {0x05, 100, 100, 0, 36},
                                       {0x09, 99, 99, 7200, 0},
                                       {0xC2, 45, 60, 45, 0},
                                       {0x0A, 68, 68, 0, 36}});
  // The raw value has five different bytes, so a wrong byte order or a cut would show in the
  // expected text 000102030405. There is no attribute 09 here, which is why the hours of this
  // drive read "--".
  auto seagate = fixture::health_disk("ST3500418AS", plat::BusType::Sata,
                                      {{0x01, 253, 253, 0x0102030405, 0}, {0xE7, 57, 60, 57, 0}});
  seagate.serial = "9VM1ABCD";
  auto usb = fixture::health_disk("Stick", plat::BusType::Usb);
  return {samsung, usb, seagate};
}

// A drive belongs to the maker whose prefix starts its model name: "ST3500418AS" goes to Seagate.
// The Samsung prefix is in small letters while the model is in capitals, so the report's
// "(Samsung)" also shows that case is ignored.
constexpr const char *kParameters = "[Common]\n1=100\n5=100\n"
                                    "[Samsung]\nprefixcount=1\nprefix1=samsung\n"
                                    "[Seagate]\nprefixcount=1\nprefix1=ST\n";
// The keys are hexadecimal without a leading zero: attribute 0A is looked up as "a".
constexpr const char *kNames = "[Common]\n1=Raw Read Error Rate\n5=Reallocated Sector Count\n"
                               "9=Power On Hours\na=Spin Up Retry Count\n";

// Gives each test its own machine, program path and dialog hook, so settings and prompts of one
// test do not reach the next.
class HealthWindowTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { fixture::start_offscreen_ui(); }
  // The machine comes first because the files below go into its folder. The program file may be
  // empty: it only marks the folder in which the viewer looks for the ini files beside its
  // program.
  void SetUp() override {
    machine_ = std::make_unique<fixture::ViewerMachine>(TwoDrives());
    program_ = machine_->Dir() / "HealthView";
    std::ofstream(program_) << "";
    std::ofstream(machine_->Dir() / "DiskParameters.ini") << kParameters;
    std::ofstream(machine_->Dir() / "AttributeID.ini") << kNames;
    // Drops whatever the preparation recorded, so that `Asked` sees only the messages of the test.
    plat::clear_recorded();
  }
  // The windows are locals of the test bodies and are destroyed before this runs, so the machine
  // outlives them.
  void TearDown() override { machine_.reset(); }
  void Answers(const std::string &json) { std::ofstream(machine_->Dir() / "answers.json") << json; }
  // Uses `program_` as it is at the time of the call; a test that needs another program path must
  // set it before. The empty data folder makes the window keep its settings in the default data
  // folder, and the false means no minimised start.
  std::unique_ptr<CHealthViewDlg> Window() {
    auto w = std::make_unique<CHealthViewDlg>(fs::path(), false, program_);
    // Reads `onDialog` when a dialog opens, not when the window is built, so a test can set or
    // change it later. With none set the dialog is passed over and the window's call goes on.
    w->runDialog = [this](QDialog &d) {
      if (onDialog)
        onDialog(d);
    };
    return w;
  }

  std::unique_ptr<fixture::ViewerMachine> machine_;
  fs::path program_;
  // Plays the user for dialogs opened through the window: it gets the dialog, sets its controls
  // and presses its buttons.
  std::function<void(QDialog &)> onDialog;
};

TEST_F(HealthWindowTest, ShowsTheSelectedDrivesSmartDataAndTheOtherOnSelection) {
  auto w = Window();
  auto *drives = w->findChild<QComboBox *>("1002");
  ASSERT_EQ(drives->count(), 2) << "the USB stick is not listed";
  EXPECT_EQ(drives->itemText(0).toStdString(), "ディスク 0 SAMSUNG SP2504C");
  // Row 1 carries disk number 2, because the stick holds number 1 and has no row.
  EXPECT_EQ(drives->itemData(1).toInt(), 2);
  EXPECT_EQ(Text(*w, "1003"), "45");
  // 7200 half minutes are 3600 minutes, or 60 hours.
  EXPECT_EQ(Text(*w, "1004"), "60") << "7200 half minutes";
  // The mean is (100 + 100 + 99 + 50) / 4 = 87.25, shown as 87. The 50 fits attribute 0A, whose
  // value 68 lies halfway between its threshold 36 and 100: 32 of 64.
  EXPECT_EQ(Text(*w, "1007"), "良好") << "100, 100, 99 and 50: 87";
  EXPECT_EQ(Text(*w, "1009"), "(  87 % )");
  EXPECT_FALSE(Text(*w, "1006").empty());
  EXPECT_NE(Text(*w, "1010").find("S.M.A.R.T.情報を更新しました。"), std::string::npos);
  auto *list = w->findChild<QTreeWidget *>("1000");
  // The drive has five attributes; C2 holds the temperature and is left out of the table, though
  // not out of the report.
  ASSERT_EQ(list->topLevelItemCount(), 4) << "the temperature attribute has no row";
  EXPECT_EQ(list->topLevelItem(0)->text(1).toStdString(), "01 : Raw Read Error Rate");
  EXPECT_EQ(list->topLevelItem(3)->text(1).toStdString(), "0A : Spin Up Retry Count");
  EXPECT_EQ(list->topLevelItem(3)->text(5).toStdString(), "000000000000");
  EXPECT_FALSE(list->topLevelItem(0)->icon(0).isNull());
  EXPECT_TRUE(w->Action(32784)->isEnabled()) << "a drive with a temperature has a graph";
  EXPECT_TRUE(w->Action(32782)->isChecked());
  EXPECT_EQ(w->RefreshTimer().interval(), 5 * 60000);
  auto shot = fixture::grab_window(*w, "healthview_main", {"1002", "1003", "1004", "1007", "1000"},
                                   {"ハードディスク", "健康状態", "情報の最終更新日時 :"});
  EXPECT_TRUE(shot.ok()) << shot.describe();

  drives->setCurrentIndex(1);
  // `setCurrentIndex` does not emit the `activated` signal of a user's choice, so the handler is
  // called here directly.
  w->OnDriveSelected(1);
  EXPECT_EQ(Text(*w, "1003"), "57");
  EXPECT_EQ(w->findChild<QLabel *>("1003")->palette().color(QPalette::WindowText),
            QColor(255, 0, 0))
      << "57 is 5 above the warning temperature 50";
  EXPECT_EQ(Text(*w, "1004"), "--");
  ASSERT_EQ(list->topLevelItemCount(), 1);
  EXPECT_EQ(list->topLevelItem(0)->text(5).toStdString(), "000102030405");
  shot = fixture::grab_window(*w, "healthview_main_hot_drive", {"1002", "1003", "1000"});
  EXPECT_TRUE(shot.ok()) << shot.describe();

  // The compact view keeps the upper area and writes the flag; the next start shows it.
  w->OnToggleDetail();
  EXPECT_FALSE(w->findChild<QTreeWidget *>("1000")->isVisible());
  EXPECT_FALSE(w->Action(32782)->isChecked());
  // The fallback 9 stands for "nothing stored", so reading 0 proves that the key was written and
  // not just missing. The other setting checks use 9 in the same way.
  EXPECT_EQ(w->Files().ReadAppSettingNumber("ViewHealthView", 9), 0);
  shot = fixture::grab_window(*w, "healthview_compact", {"1002", "1003", "1010"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
  w->hide();
  // A second window built from the same files has to pick up the stored flag.
  auto again = Window();
  EXPECT_FALSE(again->DetailShown());
}

TEST_F(HealthWindowTest, WithoutANotificationAreaTheWindowSaysSoAndMinimisesOnClose) {
  auto w = Window();
  w->show();
  EXPECT_FALSE(w->Tray()->Added()) << "offscreen has no notification area";
  EXPECT_TRUE(w->findChild<QLabel *>("notray")->isVisible());
  auto shot = fixture::grab_window(*w, "healthview_no_tray", {"notray"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
  // With no icon to bring it back, the window must not hide: Escape only minimises it, and only
  // `OnExitApp` takes it off the screen.
  w->reject(); // Escape
  EXPECT_TRUE(w->isVisible());
  EXPECT_TRUE(w->isMinimized());
  w->OnShowWindow();
  EXPECT_FALSE(w->isMinimized());
  w->OnExitApp();
  EXPECT_FALSE(w->isVisible());
}

TEST_F(HealthWindowTest, TheRefreshTimerRaisesTheAlarmOnceAndAMediaStartOpensMinimised) {
  auto w = Window();
  // "0" selects the message box as the alarm instead of starting a program.
  ASSERT_TRUE(w->Files().WriteAppSetting("WarningExe", "0"));
  // The first drive is the selected one at 45 degrees, so the alarm must come from a check that
  // also covers drives not on display.
  w->OnRefreshTimer(); // drive 2 is at 57 degrees
  // The message may arrive after the call has returned, so the loop waits for it up to 200 x 10 ms
  // = 2 s and stops at the first record.
  for (int i = 0; i < 200 && plat::recorded().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(Asked("ハードディスクの温度が警告温度を上回っています。"));
  plat::clear_recorded();
  w->OnRefreshTimer();
  // Gives a late second message time to arrive; without the pause the check could pass too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(plat::recorded().empty()) << "one message per run";

  CHealthViewDlg minimised(fs::path(), true, program_);
  minimised.show();
  // Lets pending window events run before the state is read.
  QApplication::processEvents();
  EXPECT_TRUE(minimised.isMinimized());
  EXPECT_TRUE(minimised.isVisible()) << "without a notification area it stays reachable";
  minimised.hide();
}

TEST_F(HealthWindowTest, TrayIconTipMenuAndDoubleClick) {
  QWidget owner;
  CTrayIcon tray(&owner);
  int shown = 0, ended = 0;
  tray.onShowWindow = [&] { ++shown; };
  tray.onExit = [&] { ++ended; };
  // The first argument tells whether there is a notification area. With false nothing is added,
  // and the tip set next is dropped.
  EXPECT_FALSE(tray.Add(false, QIcon()));
  tray.SetTip("never");
  EXPECT_EQ(tray.Tip(), "") << "no icon, no tip";
  ASSERT_TRUE(tray.Add(true, QIcon()));
  EXPECT_EQ(tray.Tip(), "HealthView");
  tray.SetTip(std::string(200, 'x'));
  // 200 characters are cut to the limit of 127.
  EXPECT_EQ(tray.Tip().size(), 127u);
  // A notification with a foreign id returns 0 and does nothing; the count of exactly 1 after the
  // next call confirms it.
  EXPECT_EQ(tray.OnTrayNotification(7, QSystemTrayIcon::DoubleClick), 0);
  EXPECT_EQ(tray.OnTrayNotification(kTrayIconId, QSystemTrayIcon::DoubleClick), 1);
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(tray.OnTrayNotification(kTrayIconId, QSystemTrayIcon::Context), 1);
  ASSERT_EQ(tray.Menu()->actions().size(), 2);
  EXPECT_TRUE(tray.Menu()->isVisible());
  EXPECT_EQ(tray.Menu()->defaultAction()->objectName().toStdString(), "32780");
  // The second entry ends the viewer; the first is the default one, matching the double click.
  tray.Menu()->actions()[1]->trigger();
  EXPECT_EQ(ended, 1);
  tray.Menu()->hide();
  tray.Remove();
  EXPECT_FALSE(tray.Added());
}

// The notification area has no window of its own (and offscreen Qt has none at all): the
// icon is pictured as the image it hands the area, the tip as the tool tip a pointer over it
// shows, the menu as it pops up, and the alarm of a drive over its warning temperature as its
// box.
TEST_F(HealthWindowTest, TrayIconTipMenuAndAlarmArePictured) {
  auto w = Window();
  ASSERT_TRUE(w->Files().WriteAppSetting("WarningExe", "0"));
  w->show();
  ASSERT_FALSE(w->Tray()->Added()) << "offscreen has no notification area";
  // The icon is added by hand, as the offscreen platform offers no area, and before the refresh
  // below, so that the alarm is raised with an icon in place.
  ASSERT_TRUE(w->Tray()->Add(true, LoadHealthIcon(128))) << "as where the desktop has one";
  int hot = -1;
  auto *drives = w->findChild<QComboBox *>();
  ASSERT_NE(drives, nullptr);
  // The hot drive is found by its model name, so this test does not depend on the order of the
  // rows.
  for (int i = 0; i < drives->count(); ++i)
    if (drives->itemText(i).contains(QStringLiteral("ST3500418AS")))
      hot = i;
  ASSERT_GE(hot, 0);
  drives->setCurrentIndex(hot);
  w->OnDriveSelected(hot);
  // Cleared right before the refresh, so the wait ends on the alarm and the boxes pictured at the
  // end are those recorded from here on.
  plat::clear_recorded();
  w->OnRefreshTimer();
  for (int i = 0; i < 200 && plat::recorded().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  // The icon at the sizes a notification area draws it.
  const QIcon icon = w->Tray()->Icon();
  ASSERT_FALSE(icon.isNull());
  for (int size : {16, 24, 32}) {
    const QPixmap pixmap = icon.pixmap(size, size);
    ASSERT_FALSE(pixmap.isNull()) << size;
    EXPECT_TRUE(pixmap.save(QString::fromStdString(
        (fixture::screenshot_dir() / ("healthview_tray_icon_" + std::to_string(size) + ".png"))
            .string())));
  }

  // The tip of the hot drive, as the tool tip over the icon shows it.
  const std::string tip = w->Tray()->Tip();
  EXPECT_NE(tip.find("ST3500418AS"), std::string::npos) << tip;
  EXPECT_NE(tip.find("温度 57 ℃"), std::string::npos) << tip;
  // Qt shows no tool tip for an inactive window offscreen: the tip is drawn as its label
  // would draw it, with the tool tips' own font, colours and frame.
  QFrame tipWindow(nullptr, Qt::ToolTip);
  tipWindow.setPalette(QToolTip::palette());
  tipWindow.setAutoFillBackground(true);
  tipWindow.setFrameStyle(QFrame::Box | QFrame::Plain);
  auto *tipText = new QLabel(QString::fromStdString(tip), &tipWindow);
  tipText->setObjectName("tip");
  tipText->setFont(QToolTip::font());
  tipText->setMargin(3);
  auto *tipLayout = new QVBoxLayout(&tipWindow);
  tipLayout->setContentsMargins(1, 1, 1, 1);
  tipLayout->addWidget(tipText);
  tipWindow.adjustSize();
  // The tip is also given as expected text, so the picture is checked for the words and not only
  // for the label.
  auto shot = fixture::grab_window(tipWindow, "healthview_tray_tip", {"tip"}, {tip});
  EXPECT_TRUE(shot.ok()) << shot.describe();
  tipWindow.hide();

  // The menu of a right click on the icon.
  EXPECT_EQ(w->Tray()->OnTrayNotification(kTrayIconId, QSystemTrayIcon::Context), 1);
  QMenu *menu = w->Tray()->Menu();
  ASSERT_TRUE(menu->isVisible());
  shot = fixture::grab_window(*menu, "healthview_tray_menu", {});
  EXPECT_TRUE(shot.ok()) << shot.describe();
  const QFontMetrics metrics(menu->font());
  for (QAction *action : menu->actions())
    EXPECT_GE(menu->actionGeometry(action).width(),
              metrics.horizontalAdvance(action->text().remove(QLatin1Char('&'))))
        << action->text().toStdString();
  menu->hide();

  // The alarm raised with the icon in the notification area.
  EXPECT_TRUE(Asked("ハードディスクの温度が警告温度を上回っています。"));
  for (const auto &box : fixture::grab_asked_boxes("healthview_tray_alarm"))
    EXPECT_TRUE(box.ok()) << box.describe();
  w->Tray()->Remove();
}

TEST_F(HealthWindowTest, ReportIsWrittenForATxtNameOnly) {
  auto w = Window();
  // The colon and the slash, which could not stand in a file name everywhere, become blanks.
  // Without a maker the name falls back to plain "HealthView".
  EXPECT_EQ(ProposedReportName("Maker:Co", "Model/X1"), "HealthView_Maker Co-Model X1");
  EXPECT_EQ(ProposedReportName("", "Model"), "HealthView");
  std::string proposed;
  // The capital extension shows that ".txt" is recognised in any case.
  fs::path chosen = machine_->Dir() / "report.TXT";
  // Replaces the file dialog. `chosen` is captured by reference, so assigning it later changes the
  // answer of the next call.
  w->chooseReportFile = [&](QWidget *, const std::string &p) {
    proposed = p;
    return chosen.string();
  };
  w->OnSaveReport();
  EXPECT_EQ(proposed, "HealthView") << "a test machine has no firmware tables";
  // The report is written in CP932, while the texts in this source are UTF-8; it must be converted
  // before any comparison.
  auto text = plat::text::cp932_to_utf8(Slurp(chosen));
  ASSERT_TRUE(text.ok());
  // `rfind` with position 0 can match only at the start, so this asks whether the report begins
  // with the heading.
  EXPECT_EQ(text->rfind("SMART情報の取得ツール Ver.1.0.2\r\n", 0), 0u);
  const std::string disk0 = "■ディスク 0 SAMSUNG SP2504C (Samsung)\r\n" + std::string(44, '-') +
                            "\r\n・温度 : 45\r\n・稼働時間 : 60 時間\r\n・健康状態 : 87 %\r\n";
  EXPECT_NE(text->find(disk0), std::string::npos) << *text;
  EXPECT_NE(text->find("■ディスク 2 ST3500418AS (Seagate)"), std::string::npos);
  EXPECT_EQ(text->find("ディスク 1"), std::string::npos) << "the stick is not listed";
  // The columns are value 45, threshold 0, worst 60 and the raw value, where hexadecimal 2D is 45
  // again.
  EXPECT_NE(text->find("C2 :  45 ,   0 ,  60 , 00000000002D ,  -1\r\n"), std::string::npos)
      << "the temperature attribute is in the report";
  EXPECT_NE(text->find("・温度 : 57\r\n・稼働時間 : -- 時間"), std::string::npos);

  chosen = machine_->Dir() / "report.log";
  w->OnSaveReport();
  // Another extension is refused: no file appears under the chosen name.
  EXPECT_FALSE(fs::exists(chosen));
}

TEST_F(HealthWindowTest, StartUpEntryGoesThroughTheBrokerAndABusyBrokerSaysSo) {
  // The broker stores the entry only for the viewer installed beside it.
  program_ = DUPLORA_HEALTHVIEW_PATH;
  auto w = Window();
  // Opens the key anew at each call, so every check reads the present state of the registry.
  auto run = [] {
    return plat::registry::Key::open(Root::LocalMachine,
                                     "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run");
  };
  w->OnStartupEntry();
  // The path is stored in quotes, so a blank in it does not split the command.
  EXPECT_EQ(*run()->get_string("HealthView"), "\"" + program_.string() + "\" /MEDIASTART");
  EXPECT_TRUE(w->Action(32793)->isChecked());
  EXPECT_EQ(w->Files().ReadAppSettingNumber("StartUpEntry", 9), 1);
  // The same command toggles: the second call removes the value and stores 0.
  w->OnStartupEntry();
  EXPECT_FALSE(run()->query_value("HealthView").ok());
  EXPECT_EQ(w->Files().ReadAppSettingNumber("StartUpEntry", 9), 0);

  // A broker that does not answer: the bounded wait ends and the refusal is shown.
  machine_->Stop();
  // Shortened to 200 ms so that the test does not sit through the normal wait.
  SetBrokerReplyTimeout(200);
  w->OnStartupEntry();
  EXPECT_TRUE(Asked("レジストリのオープンに失敗しました。"));
  // The refused request leaves the setting at 0, in step with the missing registry entry.
  EXPECT_EQ(w->Files().ReadAppSettingNumber("StartUpEntry", 9), 0);
}

TEST_F(HealthWindowTest, RefreshIntervalDialog) {
  auto w = Window();
  ASSERT_TRUE(w->Files().WriteAppSetting("UpdateTime", "75"));
  CUpdateSetDlg odd(75);
  EXPECT_EQ(odd.findChild<QComboBox *>("1002")->currentIndex(), 5);
  auto shot = fixture::grab_window(odd, "healthview_interval", {"1002", "1004", "1", "2"},
                                   {"S.M.A.R.T. の情報を取得する間隔", "更新間隔 :"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
  // With no row selected, OK must show the message and leave the dialog unaccepted.
  odd.findChild<QComboBox *>("1002")->setCurrentIndex(-1);
  odd.OnOK();
  EXPECT_TRUE(Asked("更新間隔の設定に失敗しました。"));
  EXPECT_NE(odd.result(), QDialog::Accepted);

  onDialog = [](QDialog &d) {
    // A cast to a reference throws when the window opens another kind of dialog, so a wrong one
    // fails the test.
    auto &dialog = dynamic_cast<CUpdateSetDlg &>(d);
    dialog.findChild<QComboBox *>("1002")->setCurrentIndex(0);
    dialog.OnOK();
  };
  w->OnUpdateSettings();
  EXPECT_EQ(w->Files().ReadAppSettingNumber("UpdateTime", 9), 0);
  EXPECT_FALSE(w->RefreshTimer().isActive()) << "自動更新なし: no timer";
  onDialog = [](QDialog &d) {
    auto &dialog = dynamic_cast<CUpdateSetDlg &>(d);
    dialog.OnDefault();
    dialog.OnOK();
  };
  // The default brings back 5 minutes and must start the timer that the choice before had stopped.
  w->OnUpdateSettings();
  EXPECT_EQ(w->RefreshInterval(), 5);
  EXPECT_EQ(w->RefreshTimer().interval(), 5 * 60000);
}

TEST_F(HealthWindowTest, EvaluationSettingsDialog) {
  auto w = Window();
  EvaluateValues odd;
  odd.warning_temperature = 70;
  odd.warning_exe = 0;
  CEvaluateSet keep(odd);
  // 70 is not among the offered temperatures, so no row is selected. OK must then keep the 70
  // instead of storing an empty choice.
  EXPECT_EQ(keep.findChild<QComboBox *>("1002")->currentIndex(), -1);
  EXPECT_FALSE(keep.findChild<QLineEdit *>("1015")->isEnabled());
  auto shot = fixture::grab_window(keep, "healthview_evaluation", {"1011", "1002", "1012", "1013"},
                                   {"評価オプション", "℃ 以上なら警告する。", "警告時の動作"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
  keep.OnOK();
  EXPECT_EQ(keep.Values().warning_temperature, 70);
  EXPECT_EQ(keep.result(), QDialog::Accepted);

  CEvaluateSet none(odd);
  // Ticking the box asks for a program while no path is set, so OK has to refuse.
  none.findChild<QCheckBox *>("1013")->click();
  EXPECT_TRUE(none.findChild<QLineEdit *>("1015")->isEnabled());
  none.OnOK();
  EXPECT_TRUE(Asked("実行するアプリケーションが選択されていません。"));
  EXPECT_NE(none.result(), QDialog::Accepted);

  // Through the window: the vendor box and a lower warning temperature rate again.
  onDialog = [](QDialog &d) {
    auto &dialog = dynamic_cast<CEvaluateSet &>(d);
    // Must be in place before `OnBrowse`, which takes the path from it instead of opening a file
    // dialog.
    dialog.chooseProgram = [](QWidget *) { return std::string("/usr/bin/logger"); };
    dialog.findChild<QCheckBox *>("1011")->click();
    auto *t = dialog.findChild<QComboBox *>("1002");
    t->setCurrentIndex(t->findData(40));
    // The row was set by code, so the change handler is called by hand.
    dialog.OnTemperatureChanged(t->currentIndex());
    dialog.OnBrowse();
    dialog.findChild<QLineEdit *>("1015")->setText("-t health");
    dialog.OnOK();
  };
  w->OnEvaluateSettings();
  const ViewerFiles &f = w->Files();
  EXPECT_EQ(f.ReadAppSettingNumber("EvaluateVendor", 9), 1);
  EXPECT_EQ(f.ReadAppSettingNumber("WarningTemperature", 9), 40);
  std::string path, options;
  f.ReadAppSetting("WarningExePath", path);
  f.ReadAppSetting("WarningExeOption", options);
  EXPECT_EQ(path, "/usr/bin/logger");
  EXPECT_EQ(options, "-t health");
  // This is the edge of the red range: 45 is exactly 40 + 5. The colour changes without a refresh,
  // so accepting the dialog has to rate the drive again.
  EXPECT_EQ(w->findChild<QLabel *>("1003")->palette().color(QPalette::WindowText),
            QColor(255, 0, 0))
      << "45 is 5 above the new warning temperature";
}

// The history file of the first drive, with the readings given.
fs::path WriteHistory(CHealthViewDlg &w, const std::vector<int> &temperatures) {
  const fs::path folder = w.Model().GetDriveFolder(0);
  fs::create_directories(folder);
  // Truncates, so the readings of an earlier case do not stay in front of the new ones.
  std::ofstream out(folder / "TemperatureLog.dat", std::ios::binary | std::ios::trunc);
  for (size_t i = 0; i < temperatures.size(); ++i) {
    char line[64];
    // One reading per hour, with the minute counting along: number 2 is stamped 05 01 02 02,
    // number 25 is 05 02 01 25.
    std::snprintf(line, sizeof line, "2024 05 %02d %02d %02d 00,%d\r\n", 1 + int(i / 24),
                  int(i % 24), int(i % 60), temperatures[i]);
    out << line;
  }
  return folder / "TemperatureLog.dat";
}

TEST_F(HealthWindowTest, TemperatureGraphReadsTheLastReadingsAndDraws) {
  auto w = Window();
  std::vector<int> many;
  for (int i = 0; i < 100; ++i)
    many.push_back(30 + i % 10);
  // Both limits go to the next multiple of 5 beyond the readings, though not below 0: 38 to 45
  // gives 35 and 50, a lone 100 gives 95 and 105, and 0 stays 0. Of 100 readings only the last 8
  // are kept; they start at index 92, so the first is 30 + 2 = 32.
  struct Case {
    std::vector<int> readings;
    size_t points;
    const char *low, *high;
    double first;
  } cases[] = {{{38, 41, 45}, 3, "35", "50", 38},
               {many, 8, "30", "40", 32},
               {{100}, 1, "95", "105", 100},
               {{0, 20}, 2, "0", "25", 0}};
  for (const Case &c : cases) {
    const fs::path file = WriteHistory(*w, c.readings);
    CGraphPlotSet set;
    CGraphSetting setting;
    ASSERT_TRUE(LoadTemperatureLog(file, set, setting));
    ASSERT_EQ(set.m_Series.size(), 1u);
    EXPECT_EQ(set.m_Series[0].m_Y.size(), c.points) << c.readings.size();
    EXPECT_EQ(set.m_Series[0].m_Y[0], c.first) << c.readings.size();
    EXPECT_EQ(setting.m_YMin, c.low) << c.readings.size();
    EXPECT_EQ(setting.m_YMax, c.high) << c.readings.size();
  }
  CGraphPlotSet set;
  CGraphSetting setting;
  EXPECT_FALSE(LoadTemperatureLog(machine_->Dir() / "none.dat", set, setting));
  EXPECT_TRUE(set.m_Series.empty());

  // A step of 1 over a range of 10 puts the marks 400 / 10 = 40 apart on the first axis. On the
  // axis of 100 they would be only 10 apart for a label of 20, so the step grows to 5 and the
  // distance to 50.
  struct Step {
    int label, axis;
    double range, step;
  } steps[] = {{20, 400, 10, 1}, {20, 100, 10, 5}, {13, 336, 15, 2}, {30, 500, 0.01, 0.001}};
  for (const Step &s : steps)
    EXPECT_DOUBLE_EQ(ChooseTickStep(s.label, s.axis, s.range), s.step) << s.axis;
  // The format has as many decimals as the step needs: two for 0.25, none for 5.
  EXPECT_EQ(TickFormatOfStep(0.25), "%.2f");
  EXPECT_EQ(TickFormatOfStep(5), "%.0f");

  // The dialog of the first drive: 3 readings, drawn in the series colour.
  WriteHistory(*w, {38, 41, 45});
  // Proves that the dialog was opened; otherwise the checks inside the callback would be skipped
  // unnoticed.
  bool drawn = false;
  onDialog = [&](QDialog &d) {
    auto &graph = dynamic_cast<CGraphDlg &>(d);
    auto shot = fixture::grab_window(graph, "healthview_graph", {"1004", "1", "59648"},
                                     {"最新情報に更新", "閉じる"});
    EXPECT_TRUE(shot.ok()) << shot.describe();
    EXPECT_EQ(graph.View()->PlotSet().m_Series[0].m_XLabels[2], "05/01\n02:02");
    EXPECT_EQ(graph.View()->PlotSet().m_Title, "ディスク 0 SAMSUNG SP2504C");
    const QImage picture = graph.View()->grab().toImage();
    int purple = 0;
    // Counts only pixels of exactly the series colour; blended edge pixels do not add to it.
    for (int y = 0; y < picture.height(); ++y)
      for (int x = 0; x < picture.width(); ++x)
        purple += picture.pixelColor(x, y) == QColor(148, 0, 211);
    EXPECT_GT(purple, 50) << "the line and its points";
    drawn = true;
  };
  w->OnTemperatureGraph();
  EXPECT_TRUE(drawn);

  // No readable history: the empty frame.
  fs::remove(WriteHistory(*w, {}));
  onDialog = [&](QDialog &d) {
    auto shot = fixture::grab_window(d, "healthview_graph_empty", {"1004", "1"});
    EXPECT_TRUE(shot.ok()) << shot.describe();
  };
  w->OnTemperatureGraph();
  CAboutDlg about;
  auto shot =
      fixture::grab_window(about, "healthview_about", {"1"}, {"HealthView Version 1.0.2.4"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
}

TEST_F(HealthWindowTest, ASecondStartRestoresTheWindowAndDisableEndsIt) {
  auto w = Window();
  // The test holds the viewer's mutex itself, so the programs started below find a viewer already
  // running.
  auto held = plat::NamedMutex::try_lock(kViewerMutexName);
  ASSERT_TRUE(held.ok());
  w->show();
  // Hidden again, so that a visible window later can only come from the hand-over.
  w->hide();
  auto second =
      fixture::run_tool({DUPLORA_HEALTHVIEW_PATH, "-platform", "offscreen", "/MEDIASTART"});
  EXPECT_EQ(second.status, 0) << second.output;
  // The second process has ended by now; its request takes effect only when the running window
  // polls for it.
  w->PollHandOver();
  EXPECT_TRUE(w->isVisible()) << "the running viewer shows itself";

  // Small letters and the trailing X still count, because the word is searched for anywhere in the
  // command line without regard to case.
  auto end = fixture::run_tool({DUPLORA_HEALTHVIEW_PATH, "-platform", "offscreen", "/disableX"});
  EXPECT_EQ(end.status, 0) << end.output;
  w->PollHandOver();
  EXPECT_FALSE(w->isVisible());
  EXPECT_EQ(w->result(), QDialog::Accepted);
}

TEST_F(HealthWindowTest, WithoutTheServiceTheProgramSaysSoAndEnds) {
  machine_->Stop();
  // The service is removed, not just stopped; a stopped one would be started again by the start-up
  // check.
  auto removed = plat::run("ZelkDiskMonitor", {"-u"}, {}, 30'000);
  ASSERT_TRUE(removed.ok() && removed->exit_code == 0);
  auto run = fixture::run_tool({DUPLORA_HEALTHVIEW_PATH, "-platform", "offscreen"});
  EXPECT_EQ(run.status, 0) << run.output;
  // The box was shown by another process, so it is read from the prompt log in the machine's
  // folder and not from this process's records.
  const std::string shown = Slurp(machine_->Dir() / "run" / "prompts.log");
  EXPECT_NE(shown.find("「HealthView」のサービスが実行されていません。"), std::string::npos);
  EXPECT_NE(shown.find("「ZelkDiskMonitor -i」を実行してから"), std::string::npos)
      << "the box says how to get the service";
}

} // namespace
