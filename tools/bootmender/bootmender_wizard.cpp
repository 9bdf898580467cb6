// The repair wizard's windows.
#include "tools/bootmender/bootmender_wizard.h"

#include <QApplication>
#include <QComboBox>
#include <QEventLoop>
#include <QFileDialog>
#include <QFont>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QShortcut>
#include <QStackedWidget>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "duplora/app/ui/bitmap_static.h"
#include "duplora/app/ui/ui_app.h"
#include "platform/process.h"
#include "platform/prompt.h"
#include "tools/bootmender/bootmender_pictures.h"
#include "tools/common/html_help.h"

namespace {

// Base wait in milliseconds before a page in auto mode presses Next; both pages pass it through
// ScaledTimerInterval first, so the real wait may differ.
constexpr int kAutoNextMs = 500;

QString Q(const std::string &text) { return QString::fromStdString(text); }
QString Q(const char *text) { return QString::fromUtf8(text); }

// Gives a widget its control id as object name and hands it back, so that creating and naming fit
// in one expression.
template <class T> T *Named(T *widget, const char *id) {
  widget->setObjectName(QString::fromLatin1(id));
  return widget;
}

QLineEdit *ReadOnlyField(const char *id) {
  auto *edit = Named(new QLineEdit, id);
  edit->setReadOnly(true);
  return edit;
}

QLabel *Prompt(const char *id, const char *text) {
  auto *label = Named(new QLabel(Q(text)), id);
  label->setWordWrap(true);
  return label;
}

} // namespace

// ---- busy window ----

CDialogMsg::CDialogMsg(const QString &text, QWidget *parent) : QDialog(parent, Qt::Tool) {
  setWindowTitle(Q(kWizardCaption));
  m_Text = Named(new QLabel(text), "1001");
  QFont font = m_Text->font();
  font.setPixelSize(14);
  font.setWeight(QFont::Black);
  m_Text->setFont(font);
  m_Text->setStyleSheet("color: rgb(38, 17, 233);");
  m_Text->setWordWrap(true);
  auto *layout = new QVBoxLayout(this);
  layout->addWidget(m_Text);
  setMinimumSize(DialogUnitsToPixels(this->font(), 172, 33));
}

void CDialogMsg::SetText(const QString &text) { m_Text->setText(text); }

// Work runs on its own thread while a local event loop keeps this thread painting. The call
// returns only after the worker has ended, so `work` may capture the caller's locals by reference,
// as both callers here do.
void RunBehindBusyWindow(const char *text, QWidget *blocked, const std::function<void()> &work) {
  CDialogMsg busy(Q(text));
  busy.show();
  // The local loop still delivers timers and input. Disabling the sheet disables its buttons as
  // well, so PressNext does nothing when it is called during the work.
  if (blocked)
    blocked->setEnabled(false);
  QEventLoop loop;
  QThread *worker = QThread::create(work);
  // finished is emitted on the worker; the connection queues quit onto this thread.
  QObject::connect(worker, &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
  // Work that ends before exec() is entered still wakes the loop, since quit waits in this
  // thread's event queue. A direct call at that moment would be lost, and exec() would never
  // return.
  worker->start();
  loop.exec();
  // finished is emitted shortly before the thread really stops, and deleting a QThread that still
  // runs aborts the program.
  worker->wait();
  delete worker;
  if (blocked)
    blocked->setEnabled(true);
  busy.hide();
}

// ---- page header ----

QWidget *MakePageHeader(QWidget *page) {
  // The banner is the page's picture at its top left corner, behind the page's controls; the
  // page is never smaller than the banner, so the sheet is as wide as it.
  auto *banner = Named(new CBitmapStatic(page), "1025");
  const QPixmap picture = LoadBootMenderBitmap(kBannerBitmap);
  if (!picture.isNull()) {
    banner->setPixmap(picture);
    banner->resize(picture.size());
    banner->ScaleToFactor(1.0); // Qt scales for the screen itself
    banner->m_BitmapInfo = {picture.width(), picture.height(), picture.depth()};
    banner->lower();
    QRect scaled;
    banner->GetScaledRect(&scaled);
    page->setMinimumSize(scaled.size());
  } else {
    banner->hide();
  }
  // Only the title is inside the returned widget, which the caller puts into the page's layout.
  // The banner is a direct child of the page and in no layout, so the controls can lie over it.
  auto *header = new QWidget(page);
  auto *layout = new QVBoxLayout(header);
  layout->setContentsMargins(0, 0, 0, 0);
  auto *title = Named(new QLabel(Q(kPageTitle)), "1029");
  QFont font = title->font();
  font.setPixelSize(22);
  font.setBold(true);
  title->setFont(font);
  layout->addWidget(title);
  return header;
}

// ---- generation choice ----

CSelectOSDlg::CSelectOSDlg(QWidget *parent) : QDialog(parent) {
  setWindowTitle(Q("インストールされているOSの選択"));
  auto *layout = new QVBoxLayout(this);
  layout->addWidget(
      new QLabel(Q("修復を行いたいドライブにインストールされている\nOSが判別できませんでした。")));
  auto *group = new QGroupBox(Q("インストールされているOSを選択してください。"));
  auto *radios = new QVBoxLayout(group);
  for (const OsChoice &choice : kOsChoices) {
    auto *radio = new QRadioButton(Q(choice.text));
    radio->setObjectName(QString::number(choice.radioId));
    // The first choice shown must agree with m_nOSType's initial value, 1. setChecked emits no
    // clicked signal, so the handler below does not run here, and OK without a click answers that
    // initial value.
    radio->setChecked(choice.generation == 1);
    const int generation = choice.generation;
    connect(radio, &QRadioButton::clicked, this, [this, generation] { m_nOSType = generation; });
    radios->addWidget(radio);
  }
  layout->addWidget(group);
  auto *buttons = new QHBoxLayout;
  buttons->addStretch();
  auto *ok = Named(new QPushButton("OK"), "1");
  auto *cancel = Named(new QPushButton(Q("キャンセル")), "2");
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);
}

// Finds the radio through the object name set in the constructor. click() emits clicked, so
// m_nOSType follows as it does for a user's click; a generation that is not in kOsChoices changes
// nothing.
void CSelectOSDlg::Choose(int generation) {
  for (const OsChoice &choice : kOsChoices)
    if (choice.generation == generation)
      if (auto *radio = findChild<QRadioButton *>(QString::number(choice.radioId)))
        radio->click();
}

// ---- disk page ----

CSelectHardDiskPage::CSelectHardDiskPage(CWizardDlg *sheet, bool autoMode)
    : m_Sheet(sheet), m_AutoMode(autoMode) {
  auto *layout = new QVBoxLayout(this);
  layout->addWidget(MakePageHeader(this));
  layout->addWidget(Prompt("1019", "修復を行うOSを選択してください。"));

  auto *diskGroup = Named(new QGroupBox(Q("ハードディスク")), "1023");
  auto *diskGrid = new QGridLayout(diskGroup);
  m_Disk = Named(new QComboBox, "1000");
  m_ModelText = ReadOnlyField("1008");
  m_Size = ReadOnlyField("1010");
  diskGrid->addWidget(m_Disk, 0, 0, 1, 2);
  diskGrid->addWidget(Named(new QLabel(Q("ディスクの型番 :")), "1022"), 1, 0);
  diskGrid->addWidget(m_ModelText, 1, 1);
  diskGrid->addWidget(Named(new QLabel(Q("サイズ :")), "1021"), 2, 0);
  diskGrid->addWidget(m_Size, 2, 1);
  layout->addWidget(diskGroup);

  auto *osGroup = Named(new QGroupBox(Q("オペレーティングシステム")), "1024");
  auto *osGrid = new QGridLayout(osGroup);
  m_Volume = Named(new QComboBox, "1018");
  m_OsName = ReadOnlyField("1009");
  osGrid->addWidget(m_Volume, 0, 0, 1, 2);
  osGrid->addWidget(Named(new QLabel(Q("OS名 :")), "1020"), 1, 0);
  osGrid->addWidget(m_OsName, 1, 1);
  layout->addWidget(osGroup);

  m_Controller = ReadOnlyField("1006");
  layout->addWidget(m_Controller);
  auto *refresh = Named(new QPushButton(Q("最新の情報に更新")), "1011");
  auto *row = new QHBoxLayout;
  row->addStretch();
  row->addWidget(refresh);
  layout->addLayout(row);
  layout->addStretch();

  connect(m_Disk, &QComboBox::currentIndexChanged, this, [this](int index) {
    // ShowState clears and refills this box, which emits index changes of its own. Without the
    // flag each of them would select a disk in the model and call ShowState again.
    if (m_Updating)
      return;
    // The model works on this thread, so the window stands still meanwhile. Override cursors stack
    // in Qt: each set needs its restore.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    m_Model.SelectDisk(index);
    QApplication::restoreOverrideCursor();
    ShowState();
  });
  connect(m_Volume, &QComboBox::currentIndexChanged, this, [this](int index) {
    if (m_Updating)
      return;
    m_Model.SelectVolume(index);
    ShowState();
  });
  connect(refresh, &QPushButton::clicked, this, [this] {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    m_Model.Refresh();
    QApplication::restoreOverrideCursor();
    ShowState();
  });
  // The default way to ask; it can be replaced before Next is pressed. A cancelled dialog may
  // still hold a generation that was clicked earlier, so the dialog's result decides and 0 stands
  // for no choice.
  m_AskGeneration = [this] {
    CSelectOSDlg dialog(this);
    return dialog.exec() == QDialog::Accepted ? dialog.m_nOSType : 0;
  };
}

// Rebuilds the controls from the model's state and is called after every change of the model made
// by this page. m_Updating must stay set from the first clear() to the last setCurrentIndex().
void CSelectHardDiskPage::ShowState() {
  const DiskPageState &s = m_Model.State();
  m_Updating = true;
  m_Disk->clear();
  for (int disk : s.disks)
    m_Disk->addItem(QString("DISK%1").arg(disk), disk);
  // Adding to an empty box selects its first item, so the model's index has to be set after
  // filling: with three disks and diskIndex 2, the box stands at 0 until this line moves it to 2.
  m_Disk->setCurrentIndex(s.diskIndex);
  m_ModelText->setText(Q(s.model));
  m_Size->setText(Q(s.size));
  m_Volume->clear();
  // volumeText runs parallel to volumes and needs an entry for each of them.
  for (size_t i = 0; i < s.volumes.size(); ++i)
    m_Volume->addItem(Q(s.volumeText[i]), QChar(s.volumes[i]));
  m_Volume->setCurrentIndex(s.volumeIndex);
  m_Volume->setEnabled(s.volumesEnabled);
  m_OsName->setText(Q(s.osName));
  m_Controller->setText(Q(s.controller));
  m_Updating = false;
  // Next belongs to whichever page is active, so this page touches it only while it is page 0
  // itself. SetActivePage sets the index before it calls OnSetActive, so the test already holds
  // during activation.
  if (m_Sheet->GetActiveIndex() == 0)
    m_Sheet->SetNextEnabled(s.volumesEnabled);
}

void CSelectHardDiskPage::OpenOnce() {
  if (m_Opened)
    return;
  // Set before the work starts, because the busy window's event loop could lead back here. It also
  // means that coming back to the page does not survey again; the refresh button does that.
  m_Opened = true;
  if (m_AutoMode) {
    plat::ProcessOptions hidden;
    hidden.hidden = true;
    (void)plat::Process::start("wpeinit", {}, hidden); // the boot media's set-up; not awaited
  }
  bool surveyed = true;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  // The model is used on the worker here. The disabled sheet keeps the page's own handlers from
  // reaching it until the call returns.
  RunBehindBusyWindow(kTextPreparing, m_Sheet, [this, &surveyed] { surveyed = m_Model.Open(); });
  QApplication::restoreOverrideCursor();
  if (!surveyed) {
    CDialogMsg failed(Q(kTextPreparationFailed));
    failed.show();
    failed.hide();
  }
}

int CSelectHardDiskPage::OnSetActive() {
  // 2 | 8 enables Next and hides Back. This must come before ShowState, which then disables Next
  // if the state has no volumes enabled; the other way round Next would be enabled regardless.
  m_Sheet->ApplyButtonState(2 | 8);
  OpenOnce();
  ShowState();
  if (m_AutoMode && !m_TimerArmed) {
    // Armed once per page object, so a user who comes back with Back is not pushed on again. The
    // timer starts after the survey, and PressNext still checks the button, so a disabled Next
    // leaves the wizard on this page.
    m_TimerArmed = true;
    QTimer::singleShot(ScaledTimerInterval(kAutoNextMs), m_Sheet, [this] { m_Sheet->PressNext(); });
  }
  return 1;
}

// Answers 0 to move on and -1 to stay. The sheet's record is complete only after 0, since a
// cancelled generation choice returns before m_bGptDisk is written.
long CSelectHardDiskPage::OnWizardNext() {
  RepairSelection selection;
  int disk = -1;
  DiskPageModel::NextStep step = m_Model.Next(selection, disk);
  if (step == DiskPageModel::NextStep::Stay)
    return -1;
  m_Sheet->m_nDiskNumber = disk;
  m_Sheet->m_chDrive = selection.drive;
  m_Sheet->m_nOSType = selection.osType;
  if (step == DiskPageModel::NextStep::AskGeneration) {
    int chosen = m_AskGeneration();
    if (chosen == 0)
      return -1;
    m_Sheet->m_nOSType = chosen;
  }
  m_Sheet->m_bGptDisk = selection.gptDisk;
  return 0;
}

// ---- driver page ----

CSelectQMXFile::CSelectQMXFile(CWizardDlg *sheet, bool autoMode)
    : m_Sheet(sheet), m_AutoMode(autoMode) {
  auto *layout = new QVBoxLayout(this);
  layout->addWidget(MakePageHeader(this));
  layout->addWidget(
      Prompt("1023", "修復を行うOSにデバイスドライバを追加する場合は「追加」を押してください。"));
  auto *group = new QGroupBox;
  auto *inner = new QVBoxLayout(group);
  m_List = Named(new QTreeWidget, "1016");
  m_List->setColumnCount(1);
  m_List->setHeaderLabels({Q("追加されたデバイスドライバ")});
  m_List->setRootIsDecorated(false);
  // Long paths keep their file names in sight; the full path is the item's tip.
  m_List->setTextElideMode(Qt::ElideMiddle);
  m_List->header()->setStretchLastSection(true);
  inner->addWidget(m_List);
  auto *add = Named(new QPushButton(Q("追加(&I)")), "1015");
  auto *row = new QHBoxLayout;
  row->addStretch();
  row->addWidget(add);
  inner->addLayout(row);
  layout->addWidget(group);
  connect(add, &QPushButton::clicked, this, &CSelectQMXFile::OnAdd);
  m_PickInf = [this] {
    return QFileDialog::getOpenFileName(
               this, Q("追加したいデバイスドライバの.infファイルを選択してください。"), QString(),
               Q("INFファイル(*.inf)"))
        .toStdString();
  };
}

// An empty path is a cancelled dialog and adds nothing.
void CSelectQMXFile::OnAdd() {
  std::string path = m_PickInf();
  if (!path.empty())
    AddInf(path);
}

// The repair run takes its paths from the model, not from the list, so both have to change
// together. The tree widget takes ownership of the item.
void CSelectQMXFile::AddInf(const std::string &path) {
  m_Model.Add(path);
  auto *item = new QTreeWidgetItem(QStringList{Q(path)});
  item->setToolTip(0, Q(path));
  m_List->addTopLevelItem(item);
}

int CSelectQMXFile::OnSetActive() {
  // 1 | 2 enables Back and Next; with bit 8 absent, Back is shown again after the disk page hid
  // it.
  m_Sheet->ApplyButtonState(1 | 2);
  if (!m_Opened) {
    m_Opened = true;
    RemoveWorkingDatabase(); // a working copy left by an earlier run
  }
  if (m_AutoMode && !m_TimerArmed) {
    m_TimerArmed = true;
    QTimer::singleShot(ScaledTimerInterval(kAutoNextMs), m_Sheet, [this] { m_Sheet->PressNext(); });
  }
  return 1;
}

long CSelectQMXFile::OnWizardNext() {
  if (!m_Model.ConfirmStart(m_AutoMode))
    return -1;
  // The worker gets copies of the sheet's record and of the INF list, so it reads neither the
  // sheet nor the page's model while it runs.
  const RepairSelection selection{m_Sheet->m_chDrive, m_Sheet->m_nOSType, m_Sheet->m_bGptDisk,
                                  m_AutoMode};
  const std::vector<std::string> infs = m_Model.Infs();
  RepairRunReport report;
  RunBehindBusyWindow(kTextApplyingDrivers, m_Sheet,
                      [&report, &selection, &infs] { report = RunRepairSteps(selection, infs); });
  // Message and outcome are judged apart: a run may warn and still go on to the last page, or stay
  // here without a message. The box is opened on this thread because the worker must not touch
  // widgets.
  if (!report.message.empty())
    plat::message(report.message, kWizardCaption, plat::Icon::Warning);
  if (report.outcome != RepairOutcome::NextPage)
    return -1;
  // Handed over before 0 is returned, because PressNext then activates the last page, which does
  // not fetch the results itself.
  m_Sheet->m_FinishPage->SetDriverResults(report.drivers);
  return 0;
}

// ---- last page ----

CFinish::CFinish(CWizardDlg *sheet) : m_Sheet(sheet) {
  auto *layout = new QVBoxLayout(this);
  layout->addWidget(MakePageHeader(this));
  auto *message =
      Prompt("1019", "デバイスドライバのインストールが完了しました。\n"
                     "コンピューターを再起動して、OSが起動するかどうか確認してください。");
  QFont font = message->font();
  font.setPixelSize(14);
  font.setBold(true);
  message->setFont(font);
  message->setStyleSheet("color: rgb(38, 17, 233);");
  layout->addWidget(message);
  m_ResultsTitle = Named(new QLabel(Q("追加されたデバイスドライバ")), "results_title");
  m_Results = Named(new QListWidget, "results");
  layout->addWidget(m_ResultsTitle);
  layout->addWidget(m_Results);
  layout->addStretch();
  // Starts with no results, which hides the list and its title until a run reports drivers.
  SetDriverResults({});
}

// Replaces the results of an earlier run. Drivers that could not be added stay in the list, in
// red, with the full INF path as tip.
void CFinish::SetDriverResults(const std::vector<DriverAddition> &drivers) {
  m_Results->clear();
  for (const auto &driver : drivers) {
    auto *item = new QListWidgetItem(Q(driver.text));
    item->setToolTip(Q(driver.infPath));
    if (!driver.added)
      item->setForeground(Qt::red);
    m_Results->addItem(item);
  }
  m_Results->setVisible(!drivers.empty());
  m_ResultsTitle->setVisible(!drivers.empty());
}

int CFinish::OnSetActive() {
  m_Sheet->ApplyButtonState(4);
  return 1;
}

// ---- sheet ----

CWizardDlg::CWizardDlg(bool autoMode, QWidget *parent) : CWizardSheet(parent) {
  m_bAutoMode = autoMode;
  setWindowTitle(Q(kWizardCaption));
  auto *layout = new QVBoxLayout(this);
  m_Stack = new QStackedWidget;
  layout->addWidget(m_Stack);
  // The pages are built before the buttons exist, so their constructors may keep the sheet's
  // pointer but must not call ApplyButtonState or SetNextEnabled.
  m_DiskPage = new CSelectHardDiskPage(this, autoMode);
  m_DriverPage = new CSelectQMXFile(this, autoMode);
  m_FinishPage = new CFinish(this);
  // The order fixes the page indices: 0 disk, 1 driver, 2 last. ShowState's test for page 0 and
  // HelpContextOfPage rely on it.
  m_Pages = {m_DiskPage, m_DriverPage, m_FinishPage};
  for (CWizardPage *page : m_Pages) {
    page->setWindowTitle(Q(kPageCaption));
    m_Stack->addWidget(page);
  }
  auto *buttons = new QHBoxLayout;
  buttons->addStretch();
  m_Back = Named(new QPushButton(Q("< 戻る(&B)")), "12323");
  m_Next = Named(new QPushButton(Q("次へ(&N) >")), "12324");
  m_Finish = Named(new QPushButton(Q("完了")), "12325");
  m_Cancel = Named(new QPushButton(Q("キャンセル")), "2");
  for (QPushButton *button : {m_Back, m_Next, m_Finish, m_Cancel})
    buttons->addWidget(button);
  layout->addLayout(buttons);
  connect(m_Back, &QPushButton::clicked, this, &CWizardDlg::PressBack);
  connect(m_Next, &QPushButton::clicked, this, &CWizardDlg::PressNext);
  connect(m_Finish, &QPushButton::clicked, this, &CWizardDlg::PressFinish);
  connect(m_Cancel, &QPushButton::clicked, this, &CWizardDlg::PressCancel);
  resize(DialogUnitsToPixels(font(), 330, 255 + 30));
  auto *help = new QShortcut(QKeySequence::HelpContents, this);
  connect(help, &QShortcut::activated, this, [this] { OnHelp(); });
}

std::filesystem::path BootMenderHelpFile(const std::filesystem::path &programFolder) {
  return programFolder / kHelpFileName;
}

// The 3 has to match the number of pages in m_Pages: index 1 gives 20001, while -1 and 3 give 0.
int CWizardDlg::HelpContextOfPage(int index) {
  return index >= 0 && index < 3 ? kFirstHelpContext + index : 0;
}

QTextBrowser *CWizardDlg::OnHelp() {
  if (m_Active < 0)
    return nullptr;
  return OpenHtmlHelp(BootMenderHelpFile(m_ProgramFolder),
                      static_cast<unsigned>(HelpContextOfPage(m_Active)), this);
}

CWizardDlg::~CWizardDlg() = default;

// State 10 (2 | 8) shows Next enabled and Cancel, without Back; state 3 shows Back and Next
// enabled, and Cancel; state 4 shows Finish alone. The default button follows, so Enter presses
// Next or Finish, whichever is shown.
void CWizardDlg::ApplyButtonState(unsigned state) {
  const bool finish = (state & 4) != 0;
  m_Back->setVisible(!finish && (state & 8) == 0);
  m_Back->setEnabled((state & 1) != 0);
  m_Next->setVisible(!finish);
  m_Next->setEnabled((state & 2) != 0);
  m_Finish->setVisible(finish);
  m_Cancel->setVisible(!finish);
  m_Next->setDefault(!finish);
  m_Finish->setDefault(finish);
}

void CWizardDlg::SetNextEnabled(bool enabled) { m_Next->setEnabled(enabled); }

// Answers false and keeps the current page when the index is out of range or the page declines
// with 0. The stack is switched only after OnSetActive, so the former page stays in sight while
// the disk page surveys.
bool CWizardDlg::SetActivePage(int index) {
  if (index < 0 || index >= static_cast<int>(m_Pages.size()))
    return false;
  const int previous = m_Active;
  m_Active = index; // the page sees itself active while it prepares
  if (!m_Pages[static_cast<size_t>(index)]->OnSetActive()) {
    m_Active = previous;
    return false;
  }
  m_Stack->setCurrentIndex(index);
  return true;
}

// Neither checks the ends: from page 0 the index becomes -1, from page 2 it becomes 3, and
// SetActivePage turns both down.
void CWizardDlg::GoBack() { SetActivePage(m_Active - 1); }
void CWizardDlg::GoNext() { SetActivePage(m_Active + 1); }

void CWizardDlg::PressBack() {
  if (m_Active > 0 && m_Back->isVisible() && m_Back->isEnabled() &&
      m_Pages[static_cast<size_t>(m_Active)]->OnWizardBack() == 0)
    GoBack();
}

// Timers call this as well as the button, so it repeats the checks a real click would pass.
// isVisible() is false while the sheet itself is not shown, and the press is then dropped.
void CWizardDlg::PressNext() {
  if (m_Active < 0 || !m_Next->isVisible() || !m_Next->isEnabled())
    return;
  if (m_Pages[static_cast<size_t>(m_Active)]->OnWizardNext() == 0)
    GoNext();
}

void CWizardDlg::PressFinish() {
  if (m_Finish->isVisible() && m_Pages[static_cast<size_t>(m_Active)]->OnWizardFinish())
    accept();
}

// The sheet's reject() override comes here too. On the last page, where Cancel is hidden, it
// therefore leaves the sheet open.
void CWizardDlg::PressCancel() {
  // The base class is named on purpose: a plain reject() would call PressCancel again without end.
  if (m_Cancel->isVisible() && m_Pages[static_cast<size_t>(m_Active)]->OnQueryCancel())
    QDialog::reject();
}
