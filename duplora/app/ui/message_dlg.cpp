// The small message window: a waiting note, or the shutdown countdown after a copy.
#include "duplora/app/ui/message_dlg.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "duplora/app/ui/ui_app.h"
#include "duplora/app/ui/ui_constants.h"
#include "duplora/base/log.h"

namespace {
// Runs one text and two buttons either as a plain note or as a countdown, chosen by whether
// m_Countdown is above zero when OnInitDialog first runs. SetCountdown therefore has to come
// before ShowModeless or DoModal. In a countdown each timeout of m_Timer lowers m_Countdown and
// rewrites the text. The last tick, both buttons and reject all end through finishWith, which
// stops the timer first.
constexpr int kWidth = 340;
constexpr int kHeight = 130;
// The note without buttons is this much shorter: the button row is left out of view.
constexpr int kButtonRowHeight = 16;
} // namespace

CMessageDlg::CMessageDlg(QWidget *parent) : QDialog(parent) {
  setObjectName(QStringLiteral("158"));
  setWindowTitle(QString::fromUtf8(kAppTitle));
  m_Text = new QLabel(this);
  m_Text->setObjectName(QStringLiteral("1040"));
  m_Text->setAlignment(Qt::AlignCenter);
  m_Text->setWordWrap(true);
  m_OkButton = new QPushButton(QStringLiteral("OK"), this);
  m_OkButton->setObjectName(QString::number(kIdOk));
  m_CancelButton = new QPushButton(QStringLiteral("ｷｬﾝｾﾙ"), this);
  m_CancelButton->setObjectName(QString::number(kIdCancel));
  m_OkButton->setDefault(true);
  connect(m_OkButton, &QPushButton::clicked, this, [this] { finishWith(kIdOk); });
  connect(m_CancelButton, &QPushButton::clicked, this, [this] { finishWith(kIdCancel); });

  auto *buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(m_OkButton);
  buttons->addWidget(m_CancelButton);
  buttons->addStretch();
  auto *layout = new QVBoxLayout(this);
  layout->addWidget(m_Text, 1);
  layout->addLayout(buttons);

  m_Timer = new QTimer(this);
  connect(m_Timer, &QTimer::timeout, this, [this] { OnTimer(0); });
}

void CMessageDlg::SetCountdown(int seconds) { m_Countdown = seconds; }

void CMessageDlg::SetMessageText(const QString &text) { m_Text->setText(text); }

QString CMessageDlg::GetMessageText() const { return m_Text->text(); }

QString CMessageDlg::CountdownText(int seconds) {
  return QString::asprintf(
      "コピーが完了しました。\n%2d 秒後にコンピューターをシャットダウンします...", seconds);
}

void CMessageDlg::OnInitDialog() {
  // The setup runs once per object: a second ShowModeless or DoModal neither restarts the timer
  // nor brings the text back to the full count.
  if (m_Initialised)
    return;
  m_Initialised = true;
  setWindowFlag(Qt::WindowStaysOnTopHint, false);
  if (m_Countdown <= 0) {
    m_OkButton->hide();
    m_CancelButton->hide();
    setFixedSize(kWidth, kHeight - kButtonRowHeight);
    return;
  }
  setFixedSize(kWidth, kHeight);
  m_OkButton->show();
  m_CancelButton->show();
  SetMessageText(CountdownText(m_Countdown));
  m_Timer->start(ScaledTimerInterval(1000));
}

bool CMessageDlg::OnTimer(int id) {
  // Started with 3, the ticks show 2, 1 and 0, and the third one ends the dialog. A tick that
  // finds the count already at 0 changes nothing.
  if (id != 0 || m_Countdown <= 0)
    return false;
  --m_Countdown;
  SetMessageText(CountdownText(m_Countdown));
  if (m_Countdown < 1) {
    finishWith(kIdOk);
    return true;
  }
  return false;
}

void CMessageDlg::ShowModeless() {
  OnInitDialog();
  show();
  // Handles the pending show and paint events here, because a caller that goes on working without
  // an event loop would leave the note blank.
  QApplication::processEvents();
}

int CMessageDlg::DoModal() {
  OnInitDialog();
  return exec();
}

void CMessageDlg::finishWith(int result) {
  m_Timer->stop();
  // done() hides the window and makes exec() return; a dialog that was never shown just keeps the
  // result code.
  if (isModal() || isVisible())
    done(result);
  else
    setResult(result);
}

void CMessageDlg::reject() { finishWith(kIdCancel); }
