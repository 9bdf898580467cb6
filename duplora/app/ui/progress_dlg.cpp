// The copy progress window: the run's lines and bars, the cancel question and the run's end.
#include "duplora/app/ui/progress_dlg.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "duplora/app/ui/bitmap_static.h"
#include "duplora/app/ui/message_dlg.h"
#include "duplora/app/ui/my_edit.h"
#include "duplora/app/ui/prompt_bridge.h"
#include "duplora/app/ui/text_progress_ctrl.h"
#include "duplora/app/ui/ui_app.h"
#include "duplora/app/ui/ui_constants.h"
#include "duplora/app/ui/ui_font.h"
#include "duplora/app/ui/ui_resources.h"
#include "duplora/base/log.h"
#include "duplora/base/option_settings.h"
#include "duplora/diskmodel/protect_queries.h"
#include "duplora/diskmodel/system_helpers.h"
#include "platform/clock.h"
#include "platform/power.h"
#include "platform/stop_signals.h"

namespace {

// The background picture: 298, or the double-size 299 drawn at half its pixels on screens
// that the options count as double density.
constexpr unsigned kBackground = 298;
constexpr unsigned kBackgroundLarge = 299;
constexpr int kPictureWidth = 800;
constexpr int kPictureHeight = 560;
// A repeating timer never spins faster than this on a machine whose waits are instant.
constexpr int kShortestRepeat = 20;

int Repeat(int ms) { return std::max(ScaledTimerInterval(ms), kShortestRepeat); }

// Control rectangles at 96 dots per inch, scaled when placed.
struct Place {
  int x, y, width, height;
};
// Units are pixels of the 800 x 560 picture. The message box and both bars share their right edge
// at 770 (120 + 650 and 280 + 490), so a change to one x or width has to be matched in the others.
constexpr Place kProgressLabel{120, 125, 200, 18};
constexpr Place kMessageBox{120, 145, 650, 250};
constexpr Place kCopyLabel{140, 415, 136, 20};
constexpr Place kCopyBar{280, 415, 490, 20};
constexpr Place kTempLabel{140, 450, 136, 20};
constexpr Place kTempBar{280, 450, 490, 20};
constexpr Place kShutdownCheck{140, 485, 330, 22};
constexpr Place kCancelButton{400, 515, 120, 28};

QRect Scaled(const Place &p) {
  return {ScaleByDpi(p.x), ScaleByDpi(p.y), ScaleByDpi(p.width), ScaleByDpi(p.height)};
}

} // namespace

// Creates the controls and connections once. Whatever belongs to a single run is set in
// OnInitDialog, which RunModal calls each time before the window opens.
CCProgressDlg::CCProgressDlg(QWidget *parent) : QDialog(parent) {
  setObjectName(QStringLiteral("1000"));
  setWindowTitle(QStringLiteral("Sorvane/Duplora - コピー実行中..."));

  m_Picture = new CBitmapStatic(this);
  m_Picture->setObjectName(QStringLiteral("1019"));
  m_Picture->hide();
  auto label = [this](const char *id, const char *text) {
    auto *l = new QLabel(QString::fromUtf8(text), this);
    l->setObjectName(QString::fromLatin1(id));
    l->setAttribute(Qt::WA_TranslucentBackground);
    return l;
  };
  m_ProgressLabel = label("1040", "コピーの進行状況");
  m_CopyLabel = label("1015", "ドライブのコピー");
  m_TempLabel = label("1016", "一時ファイル");
  m_MessageBox = new CMyEdit(this);
  m_MessageBox->setObjectName(QStringLiteral("1001"));
  m_CopyBar = new CTextProgressCtrl(this);
  m_CopyBar->setObjectName(QStringLiteral("1004"));
  m_TempBar = new CTextProgressCtrl(this);
  m_TempBar->setObjectName(QStringLiteral("1003"));
  m_ShutdownCheck = new QCheckBox(QStringLiteral("コピー終了後にシャットダウンする(&S)"), this);
  m_ShutdownCheck->setObjectName(QStringLiteral("1054"));
  // The check box sits on a solid light-blue patch of its own.
  m_ShutdownCheck->setStyleSheet(
      QStringLiteral("QCheckBox { background-color: rgb(39, 189, 243); padding: 0 6px; }"));
  m_CancelButton = new QPushButton(QStringLiteral("キャンセル(&C)"), this);
  m_CancelButton->setObjectName(QStringLiteral("1021"));
  // Keeps an Enter pressed elsewhere in the dialog from counting as a click on Cancel.
  m_CancelButton->setAutoDefault(false);

  connect(m_CancelButton, &QPushButton::clicked, this, [this] { OnCancel(); });
  connect(m_ShutdownCheck, &QCheckBox::toggled, this, &CCProgressDlg::OnShutdownCheckClicked);
  // The connection is queued even for an emit from the window's own thread, so the slot runs later
  // from the event loop. Events posted by one thread keep their order: lines the worker posted
  // before its close signal are shown before that signal's OnClose runs.
  connect(
      this, &CCProgressDlg::linePosted, this,
      [this](const QString &line) {
        m_MessageText += line;
        m_MessageBox->SetTextAndScrollToEnd(m_MessageText);
        if (m_Echo)
          m_Echo->Line(line.toStdString());
      },
      Qt::QueuedConnection);
  connect(
      this, &CCProgressDlg::percentPosted, this, [this](int percent) { showCopyPercent(percent); },
      Qt::QueuedConnection);
  connect(this, &CCProgressDlg::closePosted, this, &CCProgressDlg::OnClose, Qt::QueuedConnection);

  for (int id = 0; id < 4; ++id) {
    m_Timers[id] = new QTimer(this);
    connect(m_Timers[id], &QTimer::timeout, this, [this, id] { OnTimer(id); });
  }
  // Timer 0 fires once per run to start the worker; the other three repeat until they are stopped.
  m_Timers[0]->setSingleShot(true);
}

CCProgressDlg::~CCProgressDlg() = default;

// ---- The run's host ---------------------------------------------------------------------------

void CCProgressDlg::RunModal(CopyRunControl &run) {
  m_Run = &run;
  OnInitDialog();
  m_EndCode = exec();
  for (QTimer *timer : m_Timers)
    timer->stop();
  m_Run = nullptr;
}

bool CCProgressDlg::WorkerStarted() const { return m_Run != nullptr && m_Run->WorkerStarted(); }

void CCProgressDlg::OnWorkerFinished() {
  // Set before the signal goes out: OnClose reads this flag, and if it were still false it would
  // take the call for a close during the copy and ask whether to cancel.
  m_Finished.store(true);
  emit closePosted();
}

void CCProgressDlg::SetCopyPercent(int percent) {
  // exchange() lets a value through only when it differs from the last one. A worker that reports
  // 42 ten times posts a single signal, which keeps the window's event queue short.
  if (m_CopyPercent.exchange(percent) != percent) {
    m_Pace.Report(percent, plat::tick_count_ms());
    emit percentPosted(percent);
  }
}

void CCProgressDlg::AppendMessage(const std::string &line) {
  emit linePosted(QString::fromStdString(line));
}

void CCProgressDlg::SetCopyResult(int result) { m_Result.store(result); }

void CCProgressDlg::SetCopyFinished() { m_Finished.store(true); }

// ---- The window -------------------------------------------------------------------------------

void CCProgressDlg::OnInitDialog() {
  SetProtectedDrive(0);
  // Marks where this run's prompts begin, so that errors recorded during an earlier run are not
  // listed as causes of this one.
  MarkRunStart();
  m_Result.store(0);
  m_Finished.store(false);
  m_Closing = false;
  setWindowIcon(LoadIconResource(128));
  // A stop request that arrived before the window opened is carried over as a cancel instead of
  // being wiped out by the reset.
  g_CopyCancelledByUser.store(plat::stop_signals::stop_requested() ? 1 : 0);
  g_CopyAbortedByIoError.store(0);
  g_CopyErrorCode.store(0);

  for (CTextProgressCtrl *bar : {m_CopyBar, m_TempBar}) {
    bar->SetRange(0, 100);
    bar->SetPos(0);
  }
  m_MessageText = QString::fromUtf8(kVersionLine);
  m_MessageBox->SetTextAndScrollToEnd(m_MessageText);

  if (g_IsWindowsPE != 0) {
    m_ShutdownCheck->setChecked(g_ShutdownAfterCopy != 0);
    m_ShutdownCheck->show();
    m_TempLabel->hide();
    m_TempBar->hide();
  } else {
    if (COptionSettings::SkipSystemFixups()) {
      // Cleared as well as hidden: otherwise a shutdown chosen earlier would still take place with
      // no box on show to switch it off. It has to come before setChecked below, which copies the
      // value into the box.
      g_ShutdownAfterCopy = 0;
      m_ShutdownCheck->hide();
    } else {
      m_ShutdownCheck->show();
    }
    m_ShutdownCheck->setChecked(g_ShutdownAfterCopy != 0);
  }

  setFixedSize(ScaleByDpi(kPictureWidth), ScaleByDpi(kPictureHeight));
  if (g_UiFont != nullptr)
    ApplyUiFontToChildren(this);
  placeControls();

  // A start time of 0 means that no worker has been started yet; the bar's text stays empty until
  // timer 0 stores the real time.
  m_WorkerStartMs.store(0);
  m_CopyPercent.store(0);
  // Nobody sees a command-line copy's window without a screen: what it shows goes to stderr.
  m_Echo.reset();
  if (g_CommandLineMode != 0 && !HasScreen()) {
    m_Echo = std::make_unique<CProgressEcho>(stderr, program_invocation_short_name);
    m_Echo->Line(kVersionLine);
  }
  m_CancelButton->setFocus();
  // Timer 0 fires once and may take a very short interval, so it does without the lower bound of
  // Repeat. Timer 1 begins at two seconds and is set to one second when timer 0 fires.
  m_Timers[0]->start(ScaledTimerInterval(3000));
  m_Timers[1]->start(Repeat(2000));
  m_Timers[2]->start(Repeat(1000));
  m_Timers[3]->start(Repeat(30000));
}

void CCProgressDlg::placeControls() {
  // The check box's coloured patch is as wide as its text.
  QRect check = Scaled(kShutdownCheck);
  // The patch takes the smaller of the planned 330 units and the text's own width plus 8, so a
  // short text does not leave a long coloured strip.
  check.setWidth(std::min(check.width(), m_ShutdownCheck->sizeHint().width() + ScaleByDpi(8)));
  m_ProgressLabel->setGeometry(Scaled(kProgressLabel));
  m_MessageBox->setGeometry(Scaled(kMessageBox));
  m_CopyLabel->setGeometry(Scaled(kCopyLabel));
  m_CopyBar->setGeometry(Scaled(kCopyBar));
  m_TempLabel->setGeometry(Scaled(kTempLabel));
  m_TempBar->setGeometry(Scaled(kTempBar));
  m_ShutdownCheck->setGeometry(check);
  m_CancelButton->setGeometry(Scaled(kCancelButton));
}

void CCProgressDlg::OnTimer(int id) {
  switch (id) {
  case 0:
    m_Timers[0]->stop();
    m_Timers[1]->start(Repeat(1000));
    // The clock and the pace are set before StartWorker, so a percentage that the new worker
    // reports at once already has a start time to count from.
    m_WorkerStartMs.store(plat::tick_count_ms());
    m_Pace.Start(m_WorkerStartMs.load());
    // Both tests are needed: if StartWorker answers false while a worker is already there, the run
    // goes on and its own end closes the window.
    if (m_Run != nullptr && !m_Run->StartWorker() && !m_Run->WorkerStarted()) {
      // No worker: the run ends at once, as not run.
      m_Finished.store(true);
      emit closePosted();
    }
    break;
  case 1:
    showCopyPercent(m_CopyPercent.load());
    if (ProtectionRunning()) {
      // The running state comes from the model's atomic, refreshed by UpdateProtectionState and
      // not by this tick. SetTempFilePercent also checks the limit: at 80 percent or more it
      // raises the abort flag and stops this timer.
      SetTempFilePercent(static_cast<int>(GetProtectTempUsage(ProtectedLetter())));
    } else {
      repaint();
      SetTempFilePercent(0);
    }
    break;
  case 2:
    answerPopups();
    break;
  default:
    // The computer and the display are in use while a copy runs, even when nobody touches
    // them. A refused request changes nothing for the copy.
    (void)plat::report_activity();
    break;
  }
}

// Goes through the visible top-level windows of this application, leaves out the progress window
// itself, and lets the title alone decide what happens to each.
void CCProgressDlg::answerPopups() {
  for (QWidget *window : QApplication::topLevelWidgets()) {
    if (window == this || !window->isVisible())
      continue;
    switch (ClassifyPopupTitle(window->windowTitle().toStdString())) {
    case PopupAction::Close:
      window->close();
      break;
    case PopupAction::AnswerNo:
      if (auto *box = qobject_cast<QMessageBox *>(window)) {
        // Clicking the box's own No button gives its caller the same answer as a user's click. A
        // box without that button is rejected, and another kind of dialog is ended with kIdNo.
        if (QAbstractButton *no = box->button(QMessageBox::No))
          no->click();
        else
          box->reject();
      } else if (auto *dialog = qobject_cast<QDialog *>(window)) {
        dialog->done(kIdNo);
      }
      break;
    case PopupAction::Leave:
      break;
    }
  }
}

// Builds the text from its arguments alone. With no elapsed time the percentage stands by itself,
// and the time left is shown just between 1 and 99 percent, even if an estimate was passed for 0
// or 100.
QString CCProgressDlg::CopyBarText(int percent, uint64_t elapsedMs,
                                   std::optional<uint64_t> leftMs) {
  auto clock = [](uint64_t ms) {
    // 3,725,000 ms are 3725 s: 3725 / 3600 gives 1 hour, 3725 / 60 % 60 gives 2 minutes and 3725 %
    // 60 gives 5 seconds, shown as "1:02:05". Fractions of a second are cut off, not rounded.
    const uint64_t s = ms / 1000;
    return QString::asprintf("%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                             static_cast<unsigned long long>(s / 60 % 60),
                             static_cast<unsigned long long>(s % 60));
  };
  QString text = QStringLiteral("%1%").arg(percent);
  if (elapsedMs == 0)
    return text;
  text += QStringLiteral("  経過 ") + clock(elapsedMs);
  if (leftMs && percent > 0 && percent < 100)
    text += QStringLiteral("  残り 約 ") + clock(*leftMs);
  return text;
}

QString CCProgressDlg::CopyBarTextNow() const {
  const uint64_t start = m_WorkerStartMs.load();
  if (start == 0)
    return QString();
  const uint64_t now = plat::tick_count_ms();
  return CopyBarText(m_CopyPercent.load(), now - start, m_Pace.LeftMs(now));
}

void CCProgressDlg::showCopyPercent(int percent) {
  // The bar and its text always show the same value.
  m_CopyBar->SetPos(percent);
  const uint64_t start = m_WorkerStartMs.load();
  const uint64_t now = plat::tick_count_ms();
  // The estimate belongs to the newest reported percentage. If a queued 42 is shown after the
  // worker has already reported 43, the text gives 42% and the elapsed time but no time left.
  const QString text =
      start == 0 ? QString()
                 : CopyBarText(percent, now - start,
                               percent == m_CopyPercent.load() ? m_Pace.LeftMs(now) : std::nullopt);
  m_CopyBar->SetWindowText(text);
  // The end handling's bar (0 after a stop) is not the copy's progress: the result tells it.
  if (m_Echo && !m_Closing)
    m_Echo->Progress(text.toStdString(), now);
}

// Sets the bar first and then tests the limit. SetTempFileBar alone skips the test, which lets the
// end handling put the bar back to 0 without a new check.
void CCProgressDlg::SetTempFilePercent(int percent) {
  SetTempFileBar(percent);
  CheckTempFileUsage(percent);
}

// After the worker has ended there is nothing left to cancel, so the press goes straight to the
// end handling. Before that, a Yes just raises the cancel flag; the window stays open until the
// worker has stopped and its close signal arrives.
void CCProgressDlg::OnCancel() {
  if (m_Finished.load()) {
    OnClose();
    return;
  }
  AskCancel();
}

void CCProgressDlg::OnShutdownCheckClicked(bool checked) { g_ShutdownAfterCopy = checked ? 1 : 0; }

// For the window's thread only, since it touches the message box directly. The end handling uses
// it because its lines must be on show before the next box opens, whereas AppendMessage waits for
// the event loop.
void CCProgressDlg::AppendMessageNow(const QString &line) {
  WriteLog(1, ">> %s", line.toStdString().c_str());
  m_MessageText += line;
  m_MessageBox->SetTextAndScrollToEnd(m_MessageText);
  if (m_Echo)
    m_Echo->Line(line.toStdString());
}

void CCProgressDlg::OnClose() {
  // The end handling opens boxes that run their own event loop, in which a queued close signal or
  // another press of Cancel can lead back here. m_Closing makes such a call return, so the worker
  // is joined once and the boxes appear once.
  if (m_Closing)
    return;
  const bool finished = m_Finished.load();
  if (finished) {
    // The copy's last state, before the end handling changes the bar.
    showCopyPercent(m_CopyPercent.load());
    if (m_Echo)
      m_Echo->Progress(CopyBarTextNow().toStdString(), plat::tick_count_ms(), true);
    m_Closing = true;
    // m_Closing is set before this join. Without a run, as when OnClose is called outside
    // RunModal, a default result stands in.
    m_RunResult = m_Run != nullptr ? m_Run->JoinWorker() : CopyRunResult{};
    m_Result.store(m_RunResult.result);
  }
  // The model shows the boxes, writes the closing lines and may start a shutdown before it
  // returns. StayOpen comes back when the run is not finished, and then the timers and the window
  // go on as before.
  const ProgressCloseAction action = CProgressEndModel::OnClose(m_RunResult, finished);
  if (action == ProgressCloseAction::StayOpen)
    return;
  if (m_Echo)
    m_Echo->Result(GetCopyOutcomeTexts(m_RunResult.outcome).resultLine);
  // Stopped before done(), so no tick works on the window after its run has ended.
  for (QTimer *timer : m_Timers)
    timer->stop();
  m_EndCode = action == ProgressCloseAction::EndOk ? kIdOk : kIdCancel;
  done(m_EndCode);
}

// ---- The end handling's steps on this window -------------------------------------------------

int CCProgressDlg::RunShutdownCountdown(int seconds) {
  CMessageDlg countdown(this);
  countdown.SetCountdown(seconds);
  return countdown.DoModal();
}

void CCProgressDlg::AppendLine(const std::string &line) {
  AppendMessageNow(QString::fromStdString(line));
}

void CCProgressDlg::SetCopyBar(int percent) { showCopyPercent(percent); }

void CCProgressDlg::SetTempFileBar(int percent) { m_TempBar->SetPos(percent); }

void CCProgressDlg::StopTempFileTimer() { m_Timers[1]->stop(); }

// ---- Painting and closing ---------------------------------------------------------------------

void CCProgressDlg::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  // Picked and loaded at the first paint, then kept, so a later change of DpiFactor does not
  // change which picture is used. Either one is drawn into the same scaled 800 x 560 rectangle.
  if (m_Background.isNull()) {
    const bool large = GetSettings()->DpiFactor > 1;
    m_Background = LoadBitmapResource(large ? kBackgroundLarge : kBackground);
  }
  painter.drawPixmap(QRect(0, 0, ScaleByDpi(kPictureWidth), ScaleByDpi(kPictureHeight)),
                     m_Background);
}

void CCProgressDlg::closeEvent(QCloseEvent *event) {
  // Ignored in both cases, so Qt does not close the window by itself; it goes away through done()
  // in OnClose, after the worker has been joined.
  event->ignore();
  if (m_Finished.load())
    OnClose();
  else
    OnCancel();
}

// Replaces QDialog::reject, which would end exec() on Esc while the worker is still copying.
void CCProgressDlg::reject() { OnCancel(); }
