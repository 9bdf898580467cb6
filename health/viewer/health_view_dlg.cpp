// The viewer's main window and about box.
#include "health/viewer/health_view_dlg.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <cstdarg>
#include <cstdio>
#include <fstream>

#include "health/viewer/broker_client.h"
#include "health/viewer/health_resources.h"
#include "health/viewer/settings_dlgs.h"
#include "health/viewer/temperature_graph.h"
#include "health/viewer/tray_icon.h"
#include "platform/prompt.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace {

QString Q(const char *text) { return QString::fromUtf8(text); }
QString Q(const std::string &text) { return QString::fromStdString(text); }

// Formats into a buffer of 1024 bytes, so a result is cut after 1023 bytes. The arguments are
// variadic: a std::string must be passed as c_str(), and each type must match its conversion.
std::string Format(const char *format, ...) {
  va_list args;
  va_start(args, format);
  char buffer[1024];
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

constexpr const char *kReportNotice =
    "このレポートはドライブが報告した値をそのまま記録したものです。";
const std::string kSeparator(44, '-');

QFont PGothic(int pixels, bool bold) {
  QFont font(QString::fromUtf8("ＭＳ Ｐゴシック"));
  // A size in pixels keeps the figures the same height whatever the font resolution of the screen.
  font.setPixelSize(pixels);
  font.setBold(bold);
  return font;
}

void SetTextColour(QLabel *label, std::optional<uint32_t> colour) {
  if (!colour)
    return;
  QPalette p = label->palette();
  // The colour is packed as 0xRRGGBB: 0xFF8000 gives red 255, green 128 and blue 0.
  p.setColor(QPalette::WindowText,
             QColor((*colour >> 16) & 0xFF, (*colour >> 8) & 0xFF, *colour & 0xFF));
  label->setPalette(p);
}

// Puts the value and its unit side by side, centred by a stretch at both ends. The group has no
// parent yet, so the caller must add it to a layout that belongs to a window. unitLabel and unitId
// may be null; the unit label then is not handed back or gets no object name.
QGroupBox *ValueGroup(const char *title, QLabel *value, const char *unit, QLabel **unitLabel,
                      const char *unitId = nullptr) {
  auto *group = new QGroupBox(Q(title));
  auto *row = new QHBoxLayout(group);
  row->addStretch();
  row->addWidget(value);
  auto *u = new QLabel(Q(unit));
  if (unitId)
    u->setObjectName(unitId);
  row->addWidget(u, 0, Qt::AlignBottom);
  row->addStretch();
  if (unitLabel)
    *unitLabel = u;
  return group;
}

// The default for chooseReportFile. An empty result stands for a cancelled dialog, and
// OnSaveReport then writes nothing.
std::string AskReportFileWithQt(QWidget *parent, const std::string &proposed) {
  QFileDialog dialog(parent);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setNameFilter(Q("テキストファイル(*.txt)"));
  dialog.selectFile(Q(proposed));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
    return {};
  return dialog.selectedFiles().front().toStdString();
}

} // namespace

// ---- drive list ----

CDriveComboBoxEx::CDriveComboBoxEx(QWidget *parent) : QComboBox(parent) {}

int CDriveComboBoxEx::AddDriveItem(const std::string &first, const std::string &second) {
  QIcon icon;
  QString text;
  // rfind with position 0 can match only at the start, so this is a prefix test that does not
  // search the rest of the text.
  if (first.rfind("ディスク", 0) == 0) {
    icon = style()->standardIcon(QStyle::SP_DriveHDIcon);
    text = Q(first);
  } else {
    icon = QFileIconProvider().icon(QFileInfo(Q(first)));
    text = Q(second);
  }
  // Nothing is appended without an icon. The window's constructor relies on the 0 to add the entry
  // as plain text instead.
  if (icon.isNull())
    return 0;
  // The icon size belongs to the whole list, not to one item, so the mode at the last append
  // decides for all entries.
  setIconSize(m_IconSizeMode == 1 ? QSize(32, 32) : QSize(16, 16));
  addItem(icon, text);
  return 1;
}

// ---- the report ----

std::string ProposedReportName(const std::string &maker, const std::string &model) {
  // Both parts must be known; if either is empty, the plain name is used.
  std::string name = !maker.empty() && !model.empty() ? "HealthView_" + maker + "-" + model
                                                      : std::string("HealthView");
  // Replacing byte by byte cannot split a Japanese character, because every byte of a multi-byte
  // UTF-8 character is 0x80 or above and the listed characters are ASCII. Maker "A/B" with model
  // "X:1" gives "HealthView_A B-X 1".
  for (char &c : name)
    if (std::string_view("\\/:,;*?\"<>|").find(c) != std::string_view::npos)
      c = ' ';
  return name;
}

std::string HealthReportText(const HealthViewModel &model, const std::string &maker,
                             const std::string &computer_model, const plat::SystemTime &now) {
  std::string out;
  // The line ends are written out here because WriteHealthReport opens its file in binary mode,
  // which leaves them as they are.
  auto line = [&out](const std::string &text) { out += text + "\r\n"; };
  line("SMART情報の取得ツール Ver.1.0.2");
  line(kReportNotice);
  line("");
  line(Format("Date : %04d/%02d/%02d %02d:%02d:%02d", now.year, now.month, now.day, now.hour,
              now.minute, now.second));
  line("");
  line(Format("■コンピュータ : %s %s", maker.c_str(), computer_model.c_str()));
  line("");
  for (const DriveListItem &item : model.DriveList()) {
    // The list decides the order; its disk number is the index into the drive table, so the
    // position in the list must not be used for that.
    const DriveRecord &d = model.Drives()[item.disk];
    line(Format("■ディスク %d %s (%s)", item.disk, d.model.c_str(), d.maker_name.c_str()));
    line(kSeparator);
    // A temperature or an hour count of 0 stands for no reading and is printed as dashes, as in
    // the window.
    line(d.temperature == 0 ? std::string("・温度 : --") : Format("・温度 : %d", d.temperature));
    line(d.operating_hours == 0 ? std::string("・稼働時間 : -- 時間")
                                : Format("・稼働時間 : %d 時間", d.operating_hours));
    line(Format("・健康状態 : %d %%", d.health));
    line(kSeparator);
    line("");
    line("■S.M.A.R.T.情報");
    line(kSeparator);
    line("ID   Now  Thrs  Worst  Raw Data      Health");
    line(kSeparator);
    for (int s = 0; s < kAttributeSlots; ++s) {
      // Id 0 marks an empty slot. It is skipped rather than taken as the end, since used slots may
      // follow.
      if (d.ids[s] == 0)
        continue;
      const auto &r = d.raw[s];
      // The raw value is kept with its lowest byte first and printed with the highest first: bytes
      // 1A 02 00 00 00 00 come out as 00000000021A.
      line(Format("%02X : %3d , %3d , %3d , %02X%02X%02X%02X%02X%02X , %3d", d.ids[s], d.current[s],
                  d.thresholds[s], d.worst[s], r[5], r[4], r[3], r[2], r[1], r[0], d.values[s]));
    }
    line(kSeparator);
    line("");
    line("");
  }
  return out;
}

bool WriteHealthReport(const fs::path &file, const std::string &text) {
  std::string extension = file.extension().string();
  // The cast to unsigned char is needed because tolower is undefined for the negative values a
  // plain char can have.
  for (char &c : extension)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // This test comes before the file is opened, so a file with another extension is neither created
  // nor emptied.
  if (extension != ".txt")
    return false;
  auto ansi = plat::text::utf8_to_cp932(text);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out || !ansi)
    return false;
  out << *ansi;
  // Flushing before the state is read lets a write error that shows up only when the buffer is
  // emptied count as a failure.
  return static_cast<bool>(out.flush());
}

// ---- the window ----

CHealthViewDlg::CHealthViewDlg(fs::path data_folder, bool start_minimised, fs::path program_path,
                               QWidget *parent)
    : QDialog(parent), chooseReportFile(AskReportFileWithQt),
      runDialog([](QDialog &d) { d.exec(); }), m_ProgramPath(std::move(program_path)),
      m_StartMinimised(start_minimised) {
  // m_ProgramPath is used here because the parameter program_path has already been moved from. The
  // files come first, as the model and its settings are built from them.
  m_Files = std::make_unique<ViewerFiles>(std::move(data_folder), m_ProgramPath);
  m_Model = std::make_unique<HealthViewModel>(*m_Files, LoadHealthSettings(*m_Files));
  m_Model->ReadAllPages();
  // The icon must be loaded before BuildWindow, which sets it on the window. BuildWindow in turn
  // must run before OnToggleDetail below, which uses the list area and the menu actions.
  m_MainIcon = LoadHealthIcon(128);
  BuildWindow();

  // The objects a second start of the program signals.
  if (auto e = plat::NamedEvent::create(kViewerRestoreEvent, false, false); e.ok())
    m_RestoreEvent = std::move(*e);
  // If an event cannot be created, its member stays as it was constructed; PollHandOver tests
  // valid() before it waits on either one.
  if (auto e = plat::NamedEvent::create(kViewerEndEvent, false, false); e.ok())
    m_EndEvent = std::move(*e);
  connect(&m_HandOverTimer, &QTimer::timeout, this, &CHealthViewDlg::PollHandOver);
  // The events are polled on the window's own thread, so the handlers may touch widgets directly.
  // A signal is noticed after about a quarter of a second at most while the event loop is running
  // freely.
  m_HandOverTimer.start(250);

  // Opening: the detailed view as last left, the settings, the computer, the drives.
  HealthSettings &s = m_Model->Settings();
  // The state is set to the opposite of the stored one, because the toggle that follows turns it
  // round: a stored 1 gives false here, and OnToggleDetail then shows the list.
  m_Detail = s.view_health_view != 1;
  OnToggleDetail();
  GetComputerMakerModel(m_Maker, m_ComputerModel);
  // The refresh timer and the tray icon are set up only when there is at least one drive to watch.
  if (m_Model->EnumerateDrives() > 0) {
    for (const DriveListItem &item : m_Model->DriveList()) {
      if (m_Drives->AddDriveItem(item.text, item.text) == 0)
        m_Drives->addItem(Q(item.text));
      // The disk number travels with the item, whichever of the two calls appended it.
      // UpdateTrayTip reads it back to tell drive entries from others.
      m_Drives->setItemData(m_Drives->count() - 1, item.disk);
    }
    m_Drives->setCurrentIndex(0);
    // The first reading is taken before ShowSelectedDrive, so the window opens with current values
    // instead of waiting for the first timer tick.
    m_Model->RefreshHealthData(1);
    m_Interval = s.update_time;
    StartRefreshTimer();
    m_Tray->Add(QSystemTrayIcon::isSystemTrayAvailable(), m_MainIcon);
    if (!m_Tray->Added()) {
      // Without a notification area a hidden window could not be reached again.
      m_NoTray->show();
    }
    ShowSelectedDrive();
  }
  // activated is sent only for a choice by the user, so setting the index from code does not run
  // OnDriveSelected.
  connect(m_Drives, &QComboBox::activated, this, &CHealthViewDlg::OnDriveSelected);
  if (m_StartMinimised) {
    setWindowState(Qt::WindowMinimized);
    // Hiding is put off until the event loop runs, since a show() after this constructor would
    // undo a hide() done here. Without a tray icon the window stays minimised and can still be
    // reached.
    QTimer::singleShot(0, this, [this] {
      if (m_Tray->Added())
        hide();
    });
  }
}

CHealthViewDlg::~CHealthViewDlg() {
  m_HandOverTimer.stop();
  m_RefreshTimer.stop();
}

// Finds a menu action by the number BuildWindow gave it as object name. The result is null for an
// unknown number, and UpdateMenuStates uses it without a test, so the ids there and in BuildWindow
// must agree.
QAction *CHealthViewDlg::Action(int id) const { return findChild<QAction *>(QString::number(id)); }

void CHealthViewDlg::BuildWindow() {
  setWindowTitle(QStringLiteral("HealthView"));
  setWindowIcon(m_MainIcon);
  auto *layout = new QVBoxLayout(this);

  auto *bar = new QMenuBar(this);
  layout->setMenuBar(bar);
  // Adds one command and names its action after the id, which is what Action() searches for. The
  // action is returned so that the caller can make it checkable.
  auto add = [this](QMenu *menu, const char *text, int id, void (CHealthViewDlg::*slot)()) {
    QAction *a = menu->addAction(Q(text));
    a->setObjectName(QString::number(id));
    connect(a, &QAction::triggered, this, slot);
    return a;
  };
  QMenu *file = bar->addMenu(Q("ファイル(&F)"));
  add(file, "ファイルに出力(&S)", 32788, &CHealthViewDlg::OnSaveReport);
  file->addSeparator();
  add(file, "閉じる(&C)", 32772, &CHealthViewDlg::OnHide);
  m_ViewMenu = bar->addMenu(Q("表示(&V)"));
  add(m_ViewMenu, "最新情報を取得する(&U)", 32773, &CHealthViewDlg::OnRefresh);
  add(m_ViewMenu, "温度グラフ(&G)", 32784, &CHealthViewDlg::OnTemperatureGraph);
  m_ViewMenu->addSeparator();
  add(m_ViewMenu, "詳細情報を表示する(&D)", 32782, &CHealthViewDlg::OnToggleDetail)
      ->setCheckable(true);
  m_SettingsMenu = bar->addMenu(Q("設定(&S)"));
  add(m_SettingsMenu, "評価の設定(&E)", 32791, &CHealthViewDlg::OnEvaluateSettings);
  add(m_SettingsMenu, "自動更新の設定(&A)", 32776, &CHealthViewDlg::OnUpdateSettings);
  m_SettingsMenu->addSeparator();
  add(m_SettingsMenu, "スタートアップに登録する(&S)", 32793, &CHealthViewDlg::OnStartupEntry)
      ->setCheckable(true);
  QMenu *help = bar->addMenu(Q("ヘルプ(&H)"));
  add(help, "バージョン情報(&A)", 32786, &CHealthViewDlg::OnAbout);
  // Qt flips the mark of a checkable action on each click, even when its command then fails.
  // Setting the states again as a menu opens makes the marks follow the real settings.
  for (QMenu *menu : {file, m_ViewMenu, m_SettingsMenu, help})
    connect(menu, &QMenu::aboutToShow, this, &CHealthViewDlg::UpdateMenuStates);

  // Widgets created without a parent here get one when they are added to the layouts, and the
  // window then deletes them; the raw pointers in the class do not own them.
  m_Drives = new CDriveComboBoxEx;
  m_Drives->setObjectName("1002");
  m_Drives->setMinimumWidth(420);
  layout->addWidget(m_Drives);

  auto *disk = new QGroupBox(Q("ハードディスク"));
  auto *grid = new QGridLayout(disk);
  m_Temperature = new QLabel(Q("--"));
  m_Temperature->setObjectName("1003");
  m_Temperature->setFont(PGothic(32, true));
  m_Temperature->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  m_Hours = new QLabel(Q("--"));
  m_Hours->setObjectName("1004");
  m_Hours->setFont(PGothic(32, false));
  m_Hours->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  m_Health = new QLabel(Q("不明"));
  m_Health->setObjectName("1007");
  m_Health->setFont(PGothic(30, false));
  m_Percent = new QLabel;
  m_Percent->setObjectName("1009");
  // Room for the widest value each shows.
  m_Temperature->setMinimumWidth(QFontMetrics(m_Temperature->font()).horizontalAdvance("100") + 8);
  m_Hours->setMinimumWidth(QFontMetrics(m_Hours->font()).horizontalAdvance("999999") + 8);
  m_Health->setMinimumWidth(QFontMetrics(m_Health->font()).horizontalAdvance(Q("良好")) + 12);
  m_Percent->setMinimumWidth(m_Percent->fontMetrics().horizontalAdvance("( 100 % )") + 8);
  grid->addWidget(ValueGroup("温度", m_Temperature, "℃", nullptr), 0, 0);
  grid->addWidget(ValueGroup("稼働時間", m_Hours, "時間", nullptr, "1005"), 0, 1);
  auto *health = new QGroupBox(Q("健康状態"));
  auto *healthRow = new QHBoxLayout(health);
  healthRow->addStretch();
  healthRow->addWidget(m_Health);
  healthRow->addWidget(new QLabel(Q("です。")), 0, Qt::AlignBottom);
  healthRow->addWidget(m_Percent, 0, Qt::AlignBottom);
  healthRow->addStretch();
  grid->addWidget(health, 0, 2);
  auto *updatedRow = new QHBoxLayout;
  updatedRow->addStretch();
  updatedRow->addWidget(new QLabel(Q("情報の最終更新日時 :")));
  m_Updated = new QLabel;
  m_Updated->setObjectName("1006");
  m_Updated->setMinimumWidth(150);
  updatedRow->addWidget(m_Updated);
  grid->addLayout(updatedRow, 1, 0, 1, 3);
  m_Log = new QPlainTextEdit;
  m_Log->setObjectName("1010");
  m_Log->setReadOnly(true);
  m_Log->setFixedHeight(110);
  m_Log->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  grid->addWidget(m_Log, 2, 0, 1, 3);
  layout->addWidget(disk);

  m_NoTray = new QLabel(Q("通知領域が使用できないため、閉じると最小化して動作を続けます。"));
  m_NoTray->setObjectName("notray");
  // Stays hidden until the constructor finds that the tray icon could not be added.
  m_NoTray->hide();
  layout->addWidget(m_NoTray);

  // The heading and the table share one widget, so ApplyDetail can show or hide both with a single
  // call.
  m_ListArea = new QWidget;
  auto *listLayout = new QVBoxLayout(m_ListArea);
  listLayout->setContentsMargins(0, 0, 0, 0);
  listLayout->addWidget(new QLabel(Q("S.M.A.R.T. の情報")));
  m_List = new QTreeWidget;
  m_List->setObjectName("1000");
  m_List->setRootIsDecorated(false);
  m_List->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_List->setHeaderLabels(
      {"", Q("属性ID"), Q("現在の値"), Q("しきい値"), Q("ワースト値"), Q("RAWデータ")});
  const int widths[] = {24, 206, 63, 63, 63, 98};
  for (int c = 0; c < 6; ++c)
    m_List->setColumnWidth(c, widths[c]);
  m_List->setMinimumSize(540, 260);
  listLayout->addWidget(m_List);
  layout->addWidget(m_ListArea);

  // The hidden OK and cancel buttons of the dialog resource.
  auto *ok = new QPushButton("OK", this);
  ok->setObjectName("1");
  ok->hide();
  auto *cancel = new QPushButton(Q("キャンセル"), this);
  cancel->setObjectName("2");
  cancel->hide();

  m_Tray = new CTrayIcon(this);
  // The callbacks are set here, before the constructor adds the icon, so they are in place by the
  // time the user can click it.
  m_Tray->onShowWindow = [this] { OnShowWindow(); };
  m_Tray->onExit = [this] { OnExitApp(); };
  connect(&m_RefreshTimer, &QTimer::timeout, this, &CHealthViewDlg::OnRefreshTimer);
}

// Fills the whole window from the model without reading the drives again. Whoever refreshes the
// data or changes the selection must call this afterwards, or the window, the tray tip and the
// menu states stay behind.
void CHealthViewDlg::ShowSelectedDrive() {
  HealthViewModel &m = *m_Model;
  const HealthSettings &s = m.Settings();
  const int32_t t = m.Temperature();
  m_Temperature->setText(t == 0 ? Q("--") : QString::number(t));
  SetTextColour(m_Temperature, TemperatureColour(static_cast<uint32_t>(t),
                                                 static_cast<uint32_t>(s.warning_temperature)));
  m_Hours->setText(m.OperatingHours() == 0 ? Q("--") : QString::number(m.OperatingHours()));
  m_Updated->setText(Q(m.LastRefreshText()));
  const HealthLabel label = DriveHealthLabel(m.Health(), s);
  m_Health->setText(Q(label.label));
  SetTextColour(m_Health, label.colour);
  m_Percent->setText(Q(label.percent));
  m_Log->setPlainText(Q(m_Files->LogBoxText()).replace("\r\n", "\n"));

  m_List->clear();
  // A negative selection means no drive; the table then stays empty after the clear above.
  if (m.Selected() >= 0) {
    // Two steps are needed: the selection is a position in the drive list, and the entry there
    // names the index in the drive table.
    const DriveRecord &d = m.Drives()[m.DriveList()[m.Selected()].disk];
    for (int slot = 0; slot < kAttributeSlots; ++slot) {
      const uint8_t id = d.ids[slot];
      // Besides empty slots, ids C2 and E7 are left out of this table; the text report does list
      // them.
      if (id == 0 || id == 0xC2 || id == 0xE7)
        continue;
      const auto &r = d.raw[slot];
      // Creating the row with the list as its parent appends it and makes the list its owner, so
      // clear() deletes it on the next call.
      auto *row = new QTreeWidgetItem(
          m_List, {QString(),
                   Q(Format("%02X : %s", id, m_Files->GetAttributeName(d.maker_name, id).c_str())),
                   QString::number(d.current[slot]), QString::number(d.thresholds[slot]),
                   QString::number(d.worst[slot]),
                   Q(Format("%02X%02X%02X%02X%02X%02X", r[5], r[4], r[3], r[2], r[1], r[0]))});
      // The state is an offset from the first state icon: 0 gives icon 134, and 3 gives 137, the
      // orange light.
      row->setIcon(0, LoadHealthIcon(134 + AttributeStateOf(d.values[slot], s)));
    }
  }
  UpdateTrayTip();
  UpdateMenuStates();
}

void CHealthViewDlg::UpdateTrayTip() {
  const int index = m_Drives->currentIndex();
  if (index < 0 || m_Drives->itemData(index).toInt() < 0)
    return;
  // The casts make the arguments match %ld, which a variadic call does not do by itself. A missing
  // reading appears here as 0, not as dashes.
  m_Tray->SetTip(Format(
      "%s : 温度 %ld ℃, 稼働時間 %ld", m_Drives->itemText(index).toStdString().c_str(),
      static_cast<long>(m_Model->Temperature()), static_cast<long>(m_Model->OperatingHours())));
}

void CHealthViewDlg::UpdateMenuStates() {
  // The graph needs a selected drive that reports a temperature; 0 counts as no reading.
  Action(32784)->setEnabled(m_Model->Selected() >= 0 && m_Model->Temperature() != 0);
  Action(32782)->setChecked(m_Detail);
  Action(32793)->setChecked(m_Model->Settings().startup_entry == 1);
}

// Starts the period afresh from now. The interval is in minutes, so 5 becomes 300000 milliseconds;
// 0 or less leaves the automatic refresh off.
void CHealthViewDlg::StartRefreshTimer() {
  m_RefreshTimer.stop();
  if (m_Interval > 0)
    m_RefreshTimer.start(m_Interval * 60000);
}

void CHealthViewDlg::OnDriveSelected(int index) {
  // The combo box is filled in the order of the drive list, so its index can serve as the position
  // in that list.
  m_Model->SelectDrive(index);
  ShowSelectedDrive();
}

// A refresh by hand updates the window but does not check the alarms; only the timer does that.
void CHealthViewDlg::OnRefresh() {
  m_Model->RefreshHealthData(1);
  ShowSelectedDrive();
}

void CHealthViewDlg::OnRefreshTimer() {
  m_Model->RefreshHealthData(1);
  ShowSelectedDrive();
  // The alarms are judged after the refresh, so they see the values just read.
  const AlarmDecision alarm = m_Model->CheckAlarms();
  if (alarm.kind != AlarmKind::None) {
    std::thread box = RaiseAlarm(alarm);
    // A std::thread that is still joinable when destroyed ends the whole program, so it must be
    // detached before box goes out of scope. A thread object that is not joinable must not be
    // detached.
    if (box.joinable())
      box.detach(); // the box answers on its own; the window goes on refreshing
  }
}

// Shows or hides the attribute table and records the choice in three places: the member, the
// stored setting and the settings in memory. They must change together, since the next start reads
// the stored one.
void CHealthViewDlg::ApplyDetail(bool show) {
  m_ListArea->setVisible(show);
  m_Detail = show;
  m_Files->WriteAppSetting("ViewHealthView", show ? "1" : "0");
  m_Model->Settings().view_health_view = show ? 1 : 0;
  UpdateMenuStates();
  // The layout must take in the changed visibility first; otherwise adjustSize could work from the
  // old size.
  layout()->activate();
  adjustSize();
}

void CHealthViewDlg::OnToggleDetail() { ApplyDetail(!m_Detail); }

void CHealthViewDlg::OnHide() {
  if (m_Tray->Added())
    hide();
  else
    showMinimized(); // no notification area to come back from
}

// QDialog calls this for Escape. The base version is not called, because it would finish the
// dialog and not just hide it.
void CHealthViewDlg::reject() {
  if (!m_Ending)
    OnHide();
}

// Until OnExitApp has set m_Ending, closing the window only hides or minimises it, and the refresh
// timer goes on running.
void CHealthViewDlg::closeEvent(QCloseEvent *event) {
  if (m_Ending) {
    event->accept();
    return;
  }
  event->ignore();
  OnHide();
}

void CHealthViewDlg::OnShowWindow() {
  // Only the minimised bit is cleared, so a maximised window comes back maximised.
  setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  show();
  raise();
  activateWindow();
}

void CHealthViewDlg::OnExitApp() {
  // This is set first so that a close event or reject() arriving from here on is no longer turned
  // into hiding.
  m_Ending = true;
  m_Tray->Remove();
  m_RefreshTimer.stop();
  // Both timers are stopped before the channel is given up, so no refresh or poll starts
  // afterwards. done() comes last and ends a running exec().
  m_HandOverTimer.stop();
  DestroyServiceChannel();
  done(QDialog::Accepted);
}

void CHealthViewDlg::PollHandOver() {
  // The end request is looked at first and returns, so a restore request pending at the same time
  // cannot show a window that is closing. A wait of 0 returns at once and does not hold up the
  // window.
  if (m_EndEvent.valid() && m_EndEvent.wait(0) == plat::kWaitObject0) {
    OnExitApp();
    return;
  }
  if (m_RestoreEvent.valid() && m_RestoreEvent.wait(0) == plat::kWaitObject0)
    OnShowWindow();
}

void CHealthViewDlg::OnSaveReport() {
  // An unset hook has the same effect as a cancelled dialog.
  const std::string file =
      chooseReportFile ? chooseReportFile(this, ProposedReportName(m_Maker, m_ComputerModel))
                       : std::string();
  if (file.empty())
    return;
  // The text is built only after the file is chosen, so it carries the time and values of that
  // moment; the refresh timer can fire while the dialog is open.
  WriteHealthReport(file, HealthReportText(*m_Model, m_Maker, m_ComputerModel, plat::now_local()));
}

void CHealthViewDlg::OnTemperatureGraph() {
  if (m_Model->Selected() < 0)
    return;
  const int disk = m_Model->DriveList()[m_Model->Selected()].disk;
  const fs::path folder = m_Model->GetDriveFolder(disk);
  if (folder.empty()) {
    plat::message("ログファイルのパスが取得できません。", kViewerCaption, plat::Icon::Warning);
    return;
  }
  // The dialog lives on the stack, so a replacement for runDialog must be finished with it before
  // returning. The same holds for the other commands that open one.
  CGraphDlg graph(folder / "TemperatureLog.dat", m_Drives->currentText().toStdString(), this);
  runDialog(graph);
}

void CHealthViewDlg::OnUpdateSettings() {
  CUpdateSetDlg dialog(m_Interval, this);
  runDialog(dialog);
  if (dialog.result() != QDialog::Accepted)
    return;
  // The drives are read now, so the new period starts with fresh data.
  m_Model->RefreshHealthData(1);
  m_Interval = dialog.Interval();
  m_Model->Settings().update_time = m_Interval;
  m_Files->WriteAppSetting("UpdateTime", std::to_string(m_Interval));
  // The running timer still has the old period and must be restarted to take up the new one.
  StartRefreshTimer();
  ShowSelectedDrive();
}

void CHealthViewDlg::OnEvaluateSettings() {
  HealthSettings &s = m_Model->Settings();
  // The warning program's settings are loaded before the values are copied, so that the dialog
  // opens with them.
  LoadWarningProgram(*m_Files, s);
  // The values are matched by position, so their order must follow the members of EvaluateValues.
  EvaluateValues before{s.evaluate_vendor,     s.warning_msg,      s.warning_exe,
                        s.warning_temperature, s.warning_exe_path, s.warning_exe_option};
  CEvaluateSet dialog(before, this);
  runDialog(dialog);
  if (dialog.result() != QDialog::Accepted)
    return;
  const EvaluateValues &v = dialog.Values();
  s.evaluate_vendor = v.evaluate_vendor;
  s.warning_msg = v.warning_msg;
  s.warning_exe = v.warning_exe;
  s.warning_temperature = v.warning_temperature;
  s.warning_exe_path = v.path;
  s.warning_exe_option = v.options;
  // Only 1 is stored as on; any other value becomes "0".
  auto flag = [](int value) { return value == 1 ? "1" : "0"; };
  m_Files->WriteAppSetting("EvaluateVendor", flag(v.evaluate_vendor));
  m_Files->WriteAppSetting("WarningMsg", flag(v.warning_msg));
  m_Files->WriteAppSetting("WarningExe", flag(v.warning_exe));
  m_Files->WriteAppSetting("WarningExePath", v.path);
  m_Files->WriteAppSetting("WarningExeOption", v.options);
  m_Files->WriteAppSetting("WarningTemperature", std::to_string(v.warning_temperature));
  // The comparison uses the copy in before, because s already holds the new values. The drives are
  // read again only when the vendor rule or the temperature limit has changed; the warning options
  // alone do not need it.
  if (v.evaluate_vendor != before.evaluate_vendor ||
      v.warning_temperature != before.warning_temperature) {
    m_Model->RefreshHealthData(1);
    ShowSelectedDrive();
  }
}

void CHealthViewDlg::OnStartupEntry() {
  uint64_t key = 0;
  // A broker that does not answer in time gives the busy status, shown like any refusal.
  if (RemoteOpenRunKey(&key) != 0) {
    plat::message("レジストリのオープンに失敗しました。", kViewerCaption, plat::Icon::Warning);
    return;
  }
  HealthSettings &s = m_Model->Settings();
  if (s.startup_entry != 0) {
    RemoteDeleteRunValue(key);
    m_Files->WriteAppSetting("StartUpEntry", "0");
    s.startup_entry = 0;
  } else {
    // The path is quoted so that blanks in it do not split it from the /MEDIASTART argument when
    // the entry is run.
    const std::string entry = "\"" + m_ProgramPath.string() + "\" /MEDIASTART";
    const auto data = plat::text::utf8_to_utf16le(entry);
    if (RemoteSetRunValue(key, data.data(), static_cast<uint32_t>(data.size())) != 0) {
      plat::message("スタートアップへの登録ができませんでした。", kViewerCaption,
                    plat::Icon::Warning);
    } else {
      // The setting is stored only once the entry has been written, so after a refusal the menu
      // shows no check mark.
      m_Files->WriteAppSetting("StartUpEntry", "1");
      s.startup_entry = 1;
    }
  }
  // Both branches come through here, so the key opened above is closed whether the entry was
  // added, removed or refused.
  RemoteCloseRunKey(key);
  UpdateMenuStates();
}

void CHealthViewDlg::OnAbout() {
  CAboutDlg about(this);
  runDialog(about);
}

// ---- about box ----

CAboutDlg::CAboutDlg(QWidget *parent) : QDialog(parent) {
  setWindowTitle(Q("HealthView のバージョン情報"));
  auto *layout = new QHBoxLayout(this);
  auto *icon = new QLabel;
  // 32 is one of the sizes painted for icon 128, so the picture is shown without scaling on an
  // ordinary screen.
  icon->setPixmap(LoadHealthIcon(128).pixmap(32, 32));
  layout->addWidget(icon, 0, Qt::AlignTop);
  auto *texts = new QVBoxLayout;
  texts->addWidget(new QLabel(Q("HealthView Version 1.0.2.4")));
  texts->addWidget(new QLabel(Q("Copyright (C) Pellucor. All rights reserved.")));
  layout->addLayout(texts);
  auto *ok = new QPushButton("OK");
  ok->setObjectName("1");
  // As the default button, OK also answers the Enter key.
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  layout->addWidget(ok, 0, Qt::AlignTop);
}
