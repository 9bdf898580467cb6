/*
 * Takes the user through erasing a disc: one dialog picks the drive, the next picks full or quick
 * and asks for a Yes, and a progress window runs the erase on a worker thread. The first dialog
 * initialises the library that the later ones query, and the destructor of the second shuts it
 * down. Progress reports and the worker's end are queued to the progress window's event loop, so
 * its label and bar change on the window's own thread. g_progressWindow, guarded by g_windowMutex,
 * tells the library's callback which window to report to.
 */
#include "tools/discblanker/discblanker_dlg.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QVBoxLayout>
#include <mutex>

#include "libs/opticalwriter/opticalwriter.h"
#include "platform/prompt.h"
#include "tools/discblanker/discblanker_model.h"

namespace {

QString Q(const std::string &text) { return QString::fromStdString(text); }
QString Q(const char *text) { return QString::fromUtf8(text); }

// The progress window that receives the erase reports; the library calls the callback on the
// erasing thread, which hands each report to the window's thread.
std::mutex g_windowMutex;
CDiscBlankering *g_progressWindow = nullptr;

void EraseProgressCallback(int32_t elapsed, int32_t total) {
  // Held until the report is queued: the window's destructor takes the same mutex to clear the
  // pointer, so the window cannot go away between the test and invokeMethod. Qt drops calls still
  // queued for a destroyed receiver.
  std::lock_guard lock(g_windowMutex);
  if (CDiscBlankering *window = g_progressWindow)
    QMetaObject::invokeMethod(
        window, [window, elapsed, total] { window->OnEraseProgress(elapsed, total); },
        Qt::QueuedConnection);
}

QHBoxLayout *ButtonRow(QPushButton *ok, QPushButton *cancel) {
  auto *row = new QHBoxLayout;
  row->addStretch();
  row->addWidget(ok);
  row->addWidget(cancel);
  return row;
}

} // namespace

// ---- drive choice ----

CDeviceInfo::CDeviceInfo(QWidget *parent) : QDialog(parent) {
  setWindowTitle(Q("DiscBlanker - ドライブの選択"));
  auto *layout = new QVBoxLayout(this);
  auto *group = new QGroupBox(Q("消去するメディアが入っているドライブを選択してください"));
  auto *inner = new QVBoxLayout(group);
  m_Drives = new QComboBox;
  // The tests find the controls by these object names with findChild, so a renamed control needs
  // its tests changed too.
  m_Drives->setObjectName("1003");
  m_Drives->setIconSize(QSize(32, 32));
  m_Drives->setMinimumWidth(360);
  inner->addWidget(m_Drives);
  layout->addWidget(group);
  auto *ok = new QPushButton("OK");
  ok->setObjectName("1");
  auto *cancel = new QPushButton(Q("キャンセル(&C)"));
  cancel->setObjectName("2");
  layout->addLayout(ButtonRow(ok, cancel));
  connect(ok, &QPushButton::clicked, this, &CDeviceInfo::OnSelectDrive);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

  Imapi_Init();
  int count = 0;
  // The buttons are already connected here, so after a failure the window still opens with an
  // empty list and can be cancelled.
  if (!Imapi_GetDeviceCount(&count)) {
    char message[520] = {};
    Imapi_GetErrorMessage(message, sizeof message, nullptr);
    plat::message(message, kDiscBlankerCaption, plat::Icon::None);
    return;
  }
  for (int i = 0; i < count; ++i) {
    char name[520] = {};
    int length = 0;
    // A recorder without a readable name is left out, so a list index need not equal the
    // recorder's index. OnSelectDrive therefore works from the item's text.
    if (!Imapi_GetDeviceName(i, name, sizeof name, &length) || length == 0)
      continue;
    m_Drives->addItem(style()->standardIcon(QStyle::SP_DriveCDIcon), Q(name));
  }
  if (m_Drives->count() > 0)
    m_Drives->setCurrentIndex(0);
}

void CDeviceInfo::OnSelectDrive() {
  // An empty list gives an empty text and so letter 0: OK then does nothing and the window stays
  // open.
  const char letter = DriveLetterOfDeviceName(m_Drives->currentText().toStdString());
  if (!letter)
    return;
  int blank = 0;
  // Only the success of the query counts. A blank disc is accepted like a written one, because the
  // value of blank is not looked at.
  if (!Imapi_GetMediaIsBlank(static_cast<char16_t>(letter), &blank)) {
    plat::message(kNoMediaText, kDiscBlankerCaption, plat::Icon::None);
    return;
  }
  // Set only after the query succeeded, so DriveLetter() stays 0 until a drive has been accepted.
  m_Letter = static_cast<char16_t>(letter);
  accept();
}

// ---- erase method ----

CDiscBlankerDlg::CDiscBlankerDlg(char16_t letter, QWidget *parent)
    : QDialog(parent), m_Letter(letter) {
  setWindowTitle(Q("DiscBlanker - 消去方法の選択"));
  auto *layout = new QVBoxLayout(this);
  auto *group = new QGroupBox(Q("消去方法を選択してください"));
  auto *inner = new QVBoxLayout(group);
  m_Full = new QRadioButton(Q("メディアを完全消去する(&E)"));
  m_Full->setObjectName("1001");
  m_Quick = new QRadioButton(Q("メディアを高速消去する(&H)"));
  m_Quick->setObjectName("1002");
  m_Quick->setChecked(true);
  inner->addWidget(m_Full);
  inner->addWidget(m_Quick);
  layout->addWidget(group);
  auto *start = new QPushButton(Q("消去開始(&S)"));
  start->setObjectName("1");
  auto *cancel = new QPushButton(Q("キャンセル(&C)"));
  cancel->setObjectName("2");
  auto *about = new QPushButton(Q("DiscBlanker のバージョン情報 (&A)..."));
  about->setObjectName("16");
  auto *row = ButtonRow(start, cancel);
  row->insertWidget(0, about);
  layout->addLayout(row);
  connect(start, &QPushButton::clicked, this, &CDiscBlankerDlg::OnStartErase);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(about, &QPushButton::clicked, this, [this] {
    CAboutDlg box(this);
    box.exec();
  });
}

// Ends what the CDeviceInfo constructor began with Imapi_Init. Run calls Imapi_unInit itself when
// the drive choice is cancelled, since this dialog is then never made.
CDiscBlankerDlg::~CDiscBlankerDlg() { Imapi_unInit(); }

void CDiscBlankerDlg::OnStartErase() {
  int blank = 0;
  // Asked again for each erase, because the disc may have been changed or taken out since the
  // drive was chosen or since the last erase.
  if (!Imapi_GetMediaIsBlank(m_Letter, &blank)) {
    plat::message(kNoMediaText, kDiscBlankerCaption, plat::Icon::None);
    return;
  }
  const bool full = m_Full->isChecked();
  // An erase destroys what the disc holds: it starts only after a Yes naming the drive.
  if (plat::ask(EraseQuestion(static_cast<char>(m_Letter), full), kDiscBlankerCaption,
                plat::Buttons::YesNo, plat::Icon::Warning, plat::Answer::No) != plat::Answer::Yes)
    return;
  {
    CDiscBlankering progress(m_Letter, full, this);
    // Starting before exec() is sound even for an erase that ends at once: the worker's end is a
    // queued call, which waits until the loop of exec() runs it and closes the window.
    progress.Start();
    progress.exec();
  }
  // Asked after a failed erase as well, which the worker has already reported. Yes leaves this
  // window open for the next disc, any other answer ends it.
  if (plat::ask(kEraseAnotherText, kDiscBlankerCaption, plat::Buttons::YesNo,
                plat::Icon::Question) != plat::Answer::Yes)
    accept();
}

// ---- progress ----

CDiscBlankering::CDiscBlankering(char16_t letter, bool fullErase, QWidget *parent)
    : QDialog(parent), m_Letter(letter), m_Full(fullErase) {
  setWindowTitle(Q(kProgressCaption));
  auto *layout = new QVBoxLayout(this);
  m_Method = new QLabel(Q(EraseMethodText(fullErase)));
  m_Method->setObjectName("1009");
  m_Percent = new QLabel;
  m_Percent->setObjectName("1008");
  m_Percent->setMinimumWidth(48);
  m_Percent->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  auto *top = new QHBoxLayout;
  top->addWidget(m_Method, 1);
  top->addWidget(m_Percent);
  layout->addLayout(top);
  m_Bar = new QProgressBar;
  m_Bar->setObjectName("1007");
  m_Bar->setTextVisible(false);
  m_Bar->setMinimumWidth(360);
  // A quick erase has no estimate: the bar only shows that work goes on.
  if (!fullErase)
    m_Bar->setRange(0, 0);
  layout->addWidget(m_Bar);
  layout->addWidget(new QLabel(Q("この作業はキャンセルできません。しばらくお待ちください。")));
}

CDiscBlankering::~CDiscBlankering() {
  // Joined before the mutex is taken: a report on the erasing thread needs that mutex, and waiting
  // for the thread while holding it would deadlock. A std::thread destroyed while still joinable
  // would terminate the program.
  if (m_Worker.joinable())
    m_Worker.join();
  std::lock_guard lock(g_windowMutex);
  if (g_progressWindow == this)
    g_progressWindow = nullptr;
}

void CDiscBlankering::Start() {
  {
    // The window is registered before the callback is installed and the worker starts, so the
    // first report already finds it.
    std::lock_guard lock(g_windowMutex);
    g_progressWindow = this;
  }
  Imapi_EraseStatusCallBack(EraseProgressCallback);
  m_CloseAllowed = 0;
  m_Worker = std::thread([this] {
    const int ok = Imapi_DiscBlanker(m_Letter, m_Full ? 1 : 0);
    if (!ok)
      plat::message(kEraseFailedText, kDiscBlankerCaption, plat::Icon::None);
    // Not enough alone to let the window close: reject and closeEvent also want the thread joined,
    // which OnWorkerEnded does on the window's thread.
    m_CloseAllowed = 1;
    // The window waits for this worker before it goes, so it still exists here.
    QMetaObject::invokeMethod(
        this,
        [this, ok] {
          // Written on the window's thread inside the queued call, so m_Succeeded needs no lock.
          m_Succeeded = ok != 0;
          OnWorkerEnded();
        },
        Qt::QueuedConnection);
  });
}

void CDiscBlankering::OnEraseProgress(int32_t elapsed, int32_t total) {
  if (!m_Full)
    return;
  // m_LastTotal starts at 0 and a usable total is above 0, so the first usable report always sets
  // the range.
  const EraseProgressView view = EraseProgress(elapsed, total, m_LastTotal);
  if (!view.percent.empty())
    m_Percent->setText(Q(view.percent));
  if (view.range)
    m_Bar->setRange(0, *view.range);
  // The range is set first because the position is cut to the new maximum. With a total of 40 and
  // 50 elapsed, the label says 125% and the bar stands at 40.
  if (view.position)
    m_Bar->setValue(std::min(*view.position, m_Bar->maximum()));
}

void CDiscBlankering::OnWorkerEnded() {
  // The worker queues this call as its last step, so the wait is short. After it the thread is no
  // longer joinable, which opens the way for closing.
  if (m_Worker.joinable())
    m_Worker.join();
  {
    std::lock_guard lock(g_windowMutex);
    if (g_progressWindow == this)
      g_progressWindow = nullptr;
  }
  Imapi_EraseStatusCallBack(nullptr);
  // Ends the busy display that the range 0 to 0 gives a quick erase.
  if (!m_Full)
    m_Bar->setRange(0, 100);
  QDialog::accept();
}

void CDiscBlankering::reject() {
  if (m_CloseAllowed.load() == 1 && !m_Worker.joinable())
    QDialog::reject();
}

void CDiscBlankering::closeEvent(QCloseEvent *event) {
  // Both conditions fail before Start as well, since m_CloseAllowed begins at 0: a window whose
  // erase was never started refuses to close too.
  if (m_CloseAllowed.load() == 1 && !m_Worker.joinable())
    event->accept();
  else
    event->ignore();
}

// ---- About box ----

CAboutDlg::CAboutDlg(QWidget *parent) : QDialog(parent) {
  setWindowTitle(Q("DiscBlanker のバージョン情報"));
  auto *layout = new QHBoxLayout(this);
  auto *icon = new QLabel;
  icon->setPixmap(style()->standardIcon(QStyle::SP_DriveCDIcon).pixmap(32, 32));
  layout->addWidget(icon, 0, Qt::AlignTop);
  auto *texts = new QVBoxLayout;
  texts->addWidget(new QLabel(Q("DiscBlanker")));
  texts->addWidget(new QLabel(Q("書き換え型メディアの消去ツール")));
  layout->addLayout(texts, 1);
  auto *ok = new QPushButton("OK");
  ok->setObjectName("1");
  layout->addWidget(ok, 0, Qt::AlignTop);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}
