// The boot-media maker's windows.
#include "rescueforge/app/rescueforge_dlg.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QEventLoop>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>
#include <chrono>
#include <filesystem>
#include <utility>

#include "duplora/app/ui/ui_app.h"
#include "platform/prompt.h"
#include "rescueforge/app/boot_media_settings.h"
#include "rescueforge/app/build_worker.h"
#include "rescueforge/app/iso_reader.h"
#include "rescueforge/app/rf_texts.h"
#include "tools/common/html_help.h"
#include "tools/common/windows_pe.h"

namespace {

// Shows the maker's page, starts a build from it and follows that build in a progress window. The
// page's controls write into the shared model, and Refresh copies the model back into the
// controls. The sheet calls StartBuild on the window thread, then creates the progress window,
// which runs the build on a worker thread. Reports and the end of the build come back as queued
// calls, so widgets are touched on the window thread alone. The sheet may remove the work folders
// and destroy the progress window once the worker has been joined and no stop is still on the call
// stack.
QString Q(const std::string &s) { return QString::fromStdString(s); }

// Sets the object name and hands back the same pointer with its concrete type, so a widget can be
// created, named and stored in one expression. The names are unique within a window but not across
// them: "1013" and "1014" occur on both the page and the progress window, so a lookup must start
// from the right one.
template <typename T> T *Named(T *w, const char *id) {
  w->setObjectName(id);
  return w;
}

} // namespace

CRescueForgeDlg::CRescueForgeDlg(RescueForgeModel &model, QWidget *parent)
    : QWidget(parent), model_(model) {
  setObjectName("102");
  auto *layout = new QVBoxLayout(this);
  productLabel_ = Named(new QLabel(this), "1013");
  layout->addWidget(productLabel_);

  auto *methods = new QGroupBox(QString::fromUtf8("起動用イメージの作成方法"), this);
  auto *m = new QGridLayout(methods);
  recovery_ = Named(
      new QRadioButton(QString::fromUtf8("Windows 回復環境(RE)を使用する(&R)"), methods), "1021");
  kit_ = Named(new QRadioButton(QString::fromUtf8("Windows ADK を使用する(&A)"), methods), "1022");
  iso_ = Named(
      new QRadioButton(QString::fromUtf8("作成済みのISOイメージファイルを使用する(&U)"), methods),
      "1027");
  reStatus_ = Named(new QLabel(methods), "1025");
  kitStatus_ = Named(new QLabel(methods), "1026");
  isoPath_ = Named(new QLineEdit(methods), "1005");
  isoPath_->setReadOnly(true);
  chooseIso_ = Named(new QPushButton(QString::fromUtf8("選択(&C)"), methods), "1028");
  m->addWidget(recovery_, 0, 0, 1, 2);
  m->addWidget(reStatus_, 1, 0, 1, 2);
  m->addWidget(kit_, 2, 0, 1, 2);
  m->addWidget(kitStatus_, 3, 0, 1, 2);
  m->addWidget(iso_, 4, 0, 1, 2);
  m->addWidget(isoPath_, 5, 0);
  m->addWidget(chooseIso_, 5, 1);
  layout->addWidget(methods);

  auto *targetBox = new QGroupBox(QString::fromUtf8("起動用メディアの作成先"), this);
  auto *t = new QVBoxLayout(targetBox);
  targets_ = Named(new QComboBox(targetBox), "1004");
  targets_->setMinimumWidth(420);
  t->addWidget(targets_);
  layout->addWidget(targetBox);

  auto *driverBox = new QGroupBox(QString::fromUtf8("デバイスドライバー"), this);
  auto *d = new QGridLayout(driverBox);
  addDrivers_ =
      Named(new QCheckBox(QString::fromUtf8("デバイスドライバーを追加(&I)"), driverBox), "1029");
  drivers_ = Named(new QListWidget(driverBox), "1000");
  drivers_->setMinimumHeight(60);
  drivers_->setMaximumHeight(80);
  addDriver_ = Named(new QPushButton(QString::fromUtf8("追加"), driverBox), "3");
  removeDriver_ = Named(new QPushButton(QString::fromUtf8("削除"), driverBox), "4");
  d->addWidget(addDrivers_, 0, 0, 1, 2);
  d->addWidget(drivers_, 1, 0, 2, 1);
  d->addWidget(addDriver_, 1, 1);
  d->addWidget(removeDriver_, 2, 1);
  layout->addWidget(driverBox);

  auto *options = new QGroupBox(QString::fromUtf8("オプション"), this);
  auto *o = new QVBoxLayout(options);
  single_ = Named(
      new QCheckBox(QString::fromUtf8("単一パーティションでUSBメモリーを構築する(&O)"), options),
      "1014");
  smb1_ = Named(
      new QCheckBox(QString::fromUtf8("SMBv1(Server Message Block Version 1)を有効化する(&E)"),
                    options),
      "1023");
  keepKit_ =
      Named(new QCheckBox(QString::fromUtf8("作成終了後、Windows ADK をアンインストールしない(&N)"),
                          options),
            "1024");
  o->addWidget(single_);
  o->addWidget(smb1_);
  o->addWidget(keepKit_);
  layout->addWidget(options);

  // The radio buttons and check boxes are connected through clicked, which Qt emits for user
  // actions and not for setChecked. Refresh can therefore set them without calling back into the
  // model.
  connect(recovery_, &QRadioButton::clicked, this, [this] {
    model_.SelectMethod(kMethodRecovery);
    Refresh();
  });
  connect(kit_, &QRadioButton::clicked, this, [this] {
    model_.SelectMethod(kMethodKit);
    Refresh();
  });
  connect(iso_, &QRadioButton::clicked, this, [this] {
    model_.SelectMethod(kMethodExistingIso);
    Refresh();
  });
  // Unlike clicked, currentIndexChanged also fires when code changes the list, so refreshing_
  // separates the user's choice from Refresh rebuilding the box.
  connect(targets_, qOverload<int>(&QComboBox::currentIndexChanged), this, [this](int i) {
    if (!refreshing_) {
      model_.SelectTarget(i);
      Refresh();
    }
  });
  // Refresh follows so that the driver list and its two buttons take the enabled state the model
  // now gives them.
  connect(addDrivers_, &QCheckBox::clicked, this, [this](bool on) {
    model_.SetAddDrivers(on);
    Refresh();
  });
  // These three options go into the model without a Refresh, since the clicked box already shows
  // its new state.
  connect(single_, &QCheckBox::clicked, this, [this](bool on) { model_.SetSinglePartition(on); });
  connect(smb1_, &QCheckBox::clicked, this, [this](bool on) { model_.SetSmb1(on); });
  connect(keepKit_, &QCheckBox::clicked, this, [this](bool on) { model_.SetKeepKit(on); });
  connect(chooseIso_, &QPushButton::clicked, this, [this] {
    const QString path = QFileDialog::getOpenFileName(
        this, QString::fromUtf8("作成済みのイメージファイルを選択してください。"), {},
        QString::fromUtf8("ISOファイル (*.iso)"));
    const std::string p = path.toStdString();
    // A cancelled dialog returns an empty path and is dropped here along with anything up to three
    // characters. The path chosen earlier then stays in the model, as it does when the file is not
    // bootable.
    if (p.size() > 3) {
      if (IsBootableIsoFile(p))
        model_.existingIsoPath = p;
      else
        plat::message("選択したISOイメージファイルは、起動可能な規格になっていません。", kAppTitle,
                      plat::Icon::None);
    }
    // Runs on every outcome of the dialog, so pressing the button selects the ISO method even if
    // no new file was accepted.
    model_.SelectMethod(kMethodExistingIso);
    Refresh();
  });
  connect(addDriver_, &QPushButton::clicked, this, [this] {
    const QString path = QFileDialog::getOpenFileName(
        this, QString::fromUtf8("追加したいデバイスドライバーのINFファイルを選択してください。"),
        {}, QString::fromUtf8("INFファイル (*.inf);;All Files (*.*)"));
    model_.AddDriver(path.toStdString());
    Refresh();
  });
  connect(removeDriver_, &QPushButton::clicked, this, [this] {
    // The row number can serve as the model's index because Refresh fills the list from driverRows
    // in the same order. It is -1 when no row is current.
    model_.RemoveDriver(drivers_->currentRow());
    Refresh();
  });
  recovery_->setToolTip(
      QString::fromUtf8("起動中のシステムディスクのブート設定に登録されている\nWindows "
                        "回復環境(RE)のイメージファイルで起動用メディアを構築します。"));
  kit_->setToolTip(QString::fromUtf8(
      "Windows ADK(Windows アセスメント＆デプロイメントキット)に\n含まれるWindows PE "
      "のイメージファイルで起動用メディアを作成します。\nWindows "
      "ADKをインストールしていない場合、インターネット接続が必要です。"));
  iso_->setToolTip(
      QString::fromUtf8("本ツールで作成したISOファイルを用いて起動用メディアを作成します。"));
  addDrivers_->setToolTip(
      QString::fromUtf8("指定したディスクドライバやネットワークドライバを、起動用イメージの\nカスタ"
                        "マイズ時に組み込みます"
                        "(起動後に組み込むこともできます)"
                        "。\n追加するには、セットアップ情報ファイル(INF)とドライバファイ"
                        "ルが必要です。"));
  smb1_->setToolTip(QString::fromUtf8(
      "Windowsで使用される通信プロトコルの古いバージョンです。\n現行のWindows "
      "ADKでは非推奨のためデフ"
      "ォルトは無効です。\n古いストレージにアクセスする必要があれば有効化してください。"));
  keepKit_->setToolTip(QString::fromUtf8(
      "Windows "
      "ADK/アドオンがインストールされていない環境では\n一時的にインストールを行い、作成完了後"
      "にアンインストールします。\nこのオプションを有効にすると、作成後のアンインストールを省略しま"
      "す。"));
  single_->setToolTip(QString::fromUtf8(
      "USBメモリーを一つのパーティションで構成します。\n32GB以上のUSBメモリーはNTFSでフォーマットさ"
      "れますが、\n一部のコンピューターはNTFSでは起動できない場合があります。"));
  // The widgets were created without any state; this first pass gives them the model's.
  Refresh();
}

// Copies in one direction, from the model to the controls. Anything a control holds that has not
// been written to the model is lost here, so handlers must update the model first.
void CRescueForgeDlg::Refresh() {
  // Covers the rebuilding of the target box below. Clearing a filled box reports index -1 and the
  // first added item reports 0; without the flag both would reach SelectTarget and overwrite the
  // user's choice, and each would start another Refresh.
  refreshing_ = true;
  productLabel_->setText(Q(model_.productLabel));
  productLabel_->setVisible(!model_.productLabel.empty());
  reStatus_->setText(Q(model_.reStatusText));
  QPalette pal = reStatus_->palette();
  pal.setColor(QPalette::WindowText, model_.reAvailable ? Qt::black : QColor(255, 0, 0));
  reStatus_->setPalette(pal);
  kitStatus_->setText(Q(model_.kitStatusText));
  recovery_->setEnabled(model_.recoveryEnabled);
  kit_->setEnabled(model_.kitEnabled);
  // Qt does not let the checked button of an exclusive set be unchecked directly. Going from
  // recovery to kit, the first call has no effect and the second one checks kit, which releases
  // recovery.
  recovery_->setChecked(model_.method == kMethodRecovery);
  kit_->setChecked(model_.method == kMethodKit);
  iso_->setChecked(model_.method == kMethodExistingIso);
  isoPath_->setText(Q(model_.existingIsoPath));
  chooseIso_->setEnabled(model_.chooseIsoEnabled);
  targets_->clear();
  for (const auto &item : model_.targets)
    targets_->addItem(Q(item.text));
  // Must follow the filling loop: the index refers to the items just added, in the order of
  // model_.targets.
  targets_->setCurrentIndex(model_.selected);
  targets_->setEnabled(model_.targetListEnabled && !model_.targets.empty());
  addDrivers_->setEnabled(model_.addDriversEnabled);
  addDrivers_->setChecked(model_.addDrivers);
  drivers_->clear();
  for (const auto &row : model_.driverRows)
    drivers_->addItem(Q(row));
  drivers_->setEnabled(model_.driverListEnabled);
  addDriver_->setEnabled(model_.driverListEnabled);
  removeDriver_->setEnabled(model_.driverListEnabled);
  single_->setEnabled(model_.singlePartitionEnabled);
  single_->setChecked(model_.singlePartition);
  smb1_->setEnabled(model_.smb1Enabled);
  smb1_->setChecked(model_.enableSmb1);
  keepKit_->setEnabled(model_.keepKitEnabled);
  keepKit_->setChecked(model_.keepKit);
  refreshing_ = false;
}

namespace {
constexpr const char *kText195 =
    "Windows ADK/AIKがインストールされていません。\n\nMicrosoftのWebサイトからWindows "
    "ADK/AIKをダウンロードし、お使いのコンピューターへインストールしてください。";

// No kit is installed and none may be downloaded: the kit method cannot build.
bool KitUnavailable(const RescueForgeModel &model, const CMainSheet &sheet) {
  // Reads the method at the time of the call, so the answer can change whenever the user picks
  // another radio button.
  return !sheet.kitInstalled && !GetBootMediaSettings().EnableDownload &&
         model.method == kMethodKit;
}
} // namespace

CMainSheetDlg::CMainSheetDlg(RescueForgeModel &model, StartBuildHooks hooks, QWidget *parent)
    : QDialog(parent), model_(model), hooks_(std::move(hooks)) {
  setWindowTitle(QString::fromUtf8(kAppTitle));
  auto *layout = new QVBoxLayout(this);
  page_ = new CRescueForgeDlg(model_, this);
  layout->addWidget(page_);
  auto *buttons = new QHBoxLayout;
  buttons->addStretch();
  start_ = Named(new QPushButton(QString::fromUtf8("開始(&S)"), this), "12325");
  cancel_ = Named(new QPushButton(QString::fromUtf8("キャンセル"), this), "2");
  buttons->addWidget(start_);
  buttons->addWidget(cancel_);
  layout->addLayout(buttons);
  start_->setEnabled(model_.startEnabled);
  // The delay lets the constructor return and the event loop run before the message appears.
  // Passing this as the context drops the timer if the sheet is destroyed first.
  if (KitUnavailable(model_, model_.sheet()))
    QTimer::singleShot(ScaledTimerInterval(200), this, [this] {
      start_->setEnabled(false);
      plat::message(kText195, kAppTitle, plat::Icon::Error);
    });
  connect(start_, &QPushButton::clicked, this, &CMainSheetDlg::OnWizardFinish);
  connect(cancel_, &QPushButton::clicked, this, &CMainSheetDlg::reject);
  auto *help = new QShortcut(QKeySequence::HelpContents, this);
  connect(help, &QShortcut::activated, this, [this] { HtmlHelp(); });
}

QTextBrowser *CMainSheetDlg::HtmlHelp() {
  const CBootMediaSettings &settings = GetBootMediaSettings();
  if (settings.HelpFile.empty() || IsRunningOnWindowsPE())
    return nullptr;
  // The file is named in the program's folder: only its name counts.
  const std::filesystem::path name = std::filesystem::path(settings.HelpFile).filename();
  // Joins just the last path component to the program folder: a HelpFile of "sub/guide.chm" opens
  // guide.chm directly in that folder.
  return OpenHtmlHelp(std::filesystem::path(model_.sheet().programFolder) / name, settings.HelpId,
                      this);
}

// Waits in the body, while the sheet's members still exist: the worker's end callback refers to
// this sheet, and the build works on the job owned by the sheet's model.
CMainSheetDlg::~CMainSheetDlg() {
  if (progress_)
    progress_->WaitForWorker();
}

void CMainSheetDlg::OnWizardFinish() {
  // Asked again here because the method may have changed since the sheet was opened.
  if (KitUnavailable(model_, model_.sheet())) {
    plat::message(kText195, kAppTitle, plat::Icon::Error);
    return;
  }
  // Disabled before the delay starts, so a second click within it cannot schedule a second
  // StartNow.
  start_->setEnabled(false);
  QTimer::singleShot(ScaledTimerInterval(500), this, &CMainSheetDlg::StartNow);
}

// StartBuild runs on the window thread, so the page does not respond until it returns. The wait
// cursor is restored before the result is examined because override cursors form a stack: each one
// set needs exactly one restore on every path.
void CMainSheetDlg::StartNow() {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  const bool started = StartBuild(model_, hooks_);
  QApplication::restoreOverrideCursor();
  if (!started) {
    // Takes the model's value instead of plain true, since the failed start may have left the
    // model in a state where starting is not allowed.
    start_->setEnabled(model_.startEnabled);
    cancel_->setEnabled(true);
    return;
  }
  start_->setEnabled(false);
  // The disabled cancel button also serves as the mark that a build runs: reject tests it and
  // refuses to close the sheet.
  cancel_->setEnabled(false);
  BuildCancelRequested() = false;
  // The callback is called on the worker thread and must return without waiting. The queued call
  // runs OnWorkEnd later on the sheet's thread; called directly, OnWorkEnd would have the worker
  // join itself.
  progress_ = std::make_unique<CProgressScrean>(model_.sheet(), [this] {
    QMetaObject::invokeMethod(this, &CMainSheetDlg::OnWorkEnd, Qt::QueuedConnection);
  });
  // Shown before the sheet is hidden, so one window of the program stays visible throughout.
  progress_->show();
  hide();
  progress_->StartWorker();
}

void CMainSheetDlg::OnWorkEnd() {
  // The end can arrive while the progress window waits inside its own stop: the window is ended
  // once that stop has returned, never under it.
  if (progress_ && progress_->stopping()) {
    progress_->EndAfterStop();
    return;
  }
  if (progress_)
    progress_->WaitForWorker();
  // Comes after the wait, so no folder is removed while the worker may still have files open in
  // it.
  RemoveWorkFolders(model_.sheet());
  progress_.reset();
  // The result -1 differs from QDialog's Accepted (1) and Rejected (0), so a caller can tell a
  // finished build from a cancelled sheet.
  done(-1);
}

// Reached from the cancel button, and through QDialog also from Escape and the window's close box,
// so the test for a running build has to be here as well as on the button.
void CMainSheetDlg::reject() {
  if (!cancel_->isEnabled())
    return; // a build runs
  // Before the job has finished, anything but Yes keeps the sheet open, and No is the default
  // answer. A finished job closes without a question.
  if (!model_.sheet().finished.load() &&
      plat::ask(kText24, kAppTitle, plat::Buttons::YesNo, plat::Icon::Question, plat::Answer::No) !=
          plat::Answer::Yes)
    return;
  RemoveWorkFolders(model_.sheet());
  QDialog::reject();
}

// The job is kept by reference and must outlive the window. workEnd may be empty, and each call to
// it is guarded for that.
CProgressScrean::CProgressScrean(CMainSheet &job, std::function<void()> workEnd, QWidget *parent)
    : QDialog(parent), job_(job), workEnd_(std::move(workEnd)) {
  setObjectName("246");
  setWindowTitle(QString::fromUtf8(kAppTitle));
  auto *layout = new QVBoxLayout(this);
  auto *label = Named(new QLabel(Q(GetMainPage().productLabel), this), "1013");
  layout->addWidget(label);
  // Adds a caption and its bar to the layout, so the order of the calls below is the order on the
  // screen.
  auto bar = [&](const char *text, const char *id) {
    layout->addWidget(new QLabel(QString::fromUtf8(text), this));
    auto *b = Named(new QProgressBar(this), id);
    b->setRange(0, 100);
    b->setValue(0);
    layout->addWidget(b);
    return b;
  };
  download_ = bar("Windows ADKのダウンロード", "1007");
  install_ = bar("Windows ADKのインストール", "1008");
  customize_ = bar("起動用イメージのカスタマイズ", "1012");
  media_ = bar("起動用メディアの作成", "1014");
  uninstall_ = bar("Windows ADKのアンインストール", "1015");
  auto *group = new QGroupBox(QString::fromUtf8("進行状況"), this);
  auto *g = new QVBoxLayout(group);
  log_ = Named(new QPlainTextEdit(group), "1017");
  log_->setReadOnly(true);
  // Wide enough for the builder's longer step lines (tool command lines) to fit on one line.
  log_->setMinimumSize(620, 180);
  g->addWidget(log_);
  layout->addWidget(group);
  auto *buttons = new QHBoxLayout;
  buttons->addStretch();
  auto *start = Named(new QPushButton(QString::fromUtf8("開始"), this), "1009");
  auto *cancel = Named(new QPushButton(QString::fromUtf8("キャンセル"), this), "1010");
  start->setEnabled(false);
  cancel->setEnabled(false);
  buttons->addWidget(start);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);
  // The signals are emitted on the worker thread while the slots change widgets, so both
  // connections are queued explicitly. The reports are delivered whenever this thread handles
  // events, including inside WaitForWorker.
  connect(this, &CProgressScrean::stepPosted, this, &CProgressScrean::AppendStep,
          Qt::QueuedConnection);
  connect(this, &CProgressScrean::stagePosted, this, &CProgressScrean::SetStage,
          Qt::QueuedConnection);
  // Registered last, when the bars, the log and the connections exist, so the first report finds a
  // complete window.
  SetBuildReportSink(this);
}

// The sink goes first, so that new reports no longer look for a window on its way out. The cancel
// flag then shortens the wait, and the wait must happen because destroying a std::thread that is
// still joinable terminates the program.
CProgressScrean::~CProgressScrean() {
  SetBuildReportSink(nullptr);
  BuildCancelRequested() = true;
  WaitForWorker();
}

void CProgressScrean::StartWorker() {
  BuildCancelRequested() = false; // a new build: a stop of an earlier one does not carry over
  // Set before the thread exists. If the worker set it itself, a WaitForWorker called right after
  // the start could read false and go straight to join, blocking this thread's events for the
  // whole build.
  running_ = true;
  worker_ = std::thread([this] {
    RunBootMediaBuild(job_, [this] {
      // Cleared before the end is announced, so the wait in OnWorkEnd does not loop for a build
      // that is already over.
      running_ = false;
      if (workEnd_)
        workEnd_();
    });
    // Covers a build that returns without having called its end callback; otherwise WaitForWorker
    // would never leave its loop.
    running_ = false;
  });
}

// Must be called on the window thread. Since it handles events, other handlers can run inside it,
// among them OnWorkEnd and another close request; stopping_ exists for that case.
void CProgressScrean::WaitForWorker() {
  // The worker may be asking a question through this thread: events keep going meanwhile.
  while (running_.load())
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  // The test allows repeated calls: OnWorkEnd joins the worker, and the window's destructor then
  // passes here again with nothing left to join.
  if (worker_.joinable())
    worker_.join();
}

// Converts the text to a QString that the queued signal copies, so the caller's string need not
// outlive this call.
void CProgressScrean::StepText(const std::string &text, bool lineBreak) {
  emit stepPosted(Q(text), lineBreak);
}

void CProgressScrean::StagePosition(int stage, int position) { emit stagePosted(stage, position); }

// A text without a line break is continued by the next one: "Copy" without and " done" with a
// break give the line "Copy done". The log is replaced as a whole each time, so the view has to be
// scrolled back to its end.
void CProgressScrean::AppendStep(const QString &text, bool lineBreak) {
  stepText_ += text;
  if (lineBreak)
    stepText_ += "\r\n";
  log_->setPlainText(stepText_);
  log_->verticalScrollBar()->setValue(log_->verticalScrollBar()->maximum());
}

// Returns null for a stage without a bar, which SetStage takes as nothing to do.
QProgressBar *CProgressScrean::Bar(int stage) const {
  switch (stage) {
  case WM_STAGE_DOWNLOAD:
    return download_;
  case WM_STAGE_INSTALL:
    return install_;
  case WM_STAGE_CUSTOMIZE:
    return customize_;
  case WM_STAGE_MEDIA:
    return media_;
  case WM_STAGE_UNINSTALL:
    return uninstall_;
  default:
    return nullptr;
  }
}

void CProgressScrean::SetStage(int stage, int position) {
  QProgressBar *bar = Bar(stage);
  if (!bar)
    return;
  // Position -1 means "does not apply" for these three stages alone. For the customize and media
  // stages it is clamped like any other number and shows 0, just as 120 shows 100.
  const bool hideable =
      stage == WM_STAGE_DOWNLOAD || stage == WM_STAGE_INSTALL || stage == WM_STAGE_UNINSTALL;
  if (position == -1 && hideable) {
    // A stage that does not apply leaves a grey box in its place.
    bar->setProperty("notApplicable", true);
    bar->setTextVisible(false);
    bar->setStyleSheet("QProgressBar { background: rgb(200, 200, 200); border: none; }"
                       "QProgressBar::chunk { background: rgb(200, 200, 200); }");
    return;
  }
  bar->setValue(std::clamp(position, 0, 100));
}

void CProgressScrean::StopBuild() {
  // The end handler may have been put off while this stop ran: it is called again once the
  // stop is over (it only posts the end, so the window is not ended under this call).
  struct Scope {
    // Counts because stops can nest: the question and the wait may let another close request in,
    // which raises the count to 2. The end is passed on when the outermost call brings it back to
    // 0, and exchange clears the request so that it is passed on once. As a destructor it covers
    // every return below.
    CProgressScrean &window;
    explicit Scope(CProgressScrean &w) : window(w) { ++window.stopping_; }
    ~Scope() {
      if (--window.stopping_ == 0 && std::exchange(window.endAfterStop_, false) && window.workEnd_)
        window.workEnd_();
    }
  } scope(*this);
  // The worker keeps running while the question is open, so the job can finish before the user
  // answers; the flag is therefore read again after a Yes.
  if (!job_.finished.load() &&
      plat::ask(kText24, kAppTitle, plat::Buttons::YesNo, plat::Icon::Question, plat::Answer::No) !=
          plat::Answer::Yes)
    return;
  if (job_.finished.load())
    return; // the build has ended by itself: its end handles everything
  // The worker stops at its next safe point; nothing is cleaned up under it.
  BuildCancelRequested() = true;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  WaitForWorker();
  CleanUpBuild(job_);
  QApplication::restoreOverrideCursor();
  // Marks the job as ended, so a further close request asks nothing and returns at the check above
  // without cleaning up twice. The message below still runs within the scope, so an end arriving
  // while it is open is put off too.
  job_.finished = 1;
  plat::message(kText160, kAppTitle, plat::Icon::Error);
}

// The event is ignored in every case, so the close box never closes the window itself. It is a
// request to stop, and the window goes away when the sheet's OnWorkEnd destroys it.
void CProgressScrean::closeEvent(QCloseEvent *event) {
  event->ignore();
  StopBuild();
}

void CProgressScrean::reject() {} // Escape does not end a build
