// The download window and the licence window of the boot image builder.
#include "rescueforge/builder/ui/download_dlg.h"

#include <QApplication>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>
#include <fstream>
#include <iterator>

#include "duplora/app/ui/ui_constants.h"
#include "platform/prompt.h"
#include "rescueforge/app/rf_texts.h"
#include "rescueforge/builder/builder_paths.h"
#include "rescueforge/builder/rtf_text.h"

namespace {

// Two modal windows, each with a factory function that wraps it as a callback opening a fresh
// window per call. The caller fills in the public fields, calls DoModal, then reads the outcome.
// The download window starts a DownloadJob whose callbacks are queued to the window's thread, so
// the widgets, m_Ended and m_Cancel are handled there. Once m_Ended is set, later reports are
// dropped. StopWorker is the one place that joins the job, whether the download finished, was
// cancelled or the window is being destroyed. The licence window loads its text once and turns any
// way of closing it into agreed or not agreed.
constexpr const char *kDownloadCaption =
    "Windows アセスメント＆デプロイメント キット (Windows ADK)をダウンロード中";
constexpr const char *kText123 = "ファイルのオープンに失敗しました。";
constexpr const char *kText124 =
    "ダウンロードに失敗しました。\nネットワークの接続状況を確認してください。";
constexpr const char *kEulaCaption = "Windows ADK の使用許諾";
constexpr const char *kEulaNote =
    "Windows PE 起動用メディアの作成には、Windows ADK を使用します。\nWindows ADK "
    "の使用許諾に同意し、メディアを作成する場合は「同意する」を押してください。";

// The switch to megabytes comes at 1,024,000 bytes, not at 1,048,576, so the kilobyte figure stops
// at 1000. For example, 1024000 gives " 1000 KB" and 1024001 gives " 0.98 MB". The space flag
// keeps a column free for a sign.
QString SizePart(uint64_t bytes) {
  if (bytes <= 1024000)
    return QString::asprintf("% 5lld KB", static_cast<long long>(bytes / 1024));
  return QString::asprintf("% 3.2f MB",
                           static_cast<double>(static_cast<float>(bytes) / 1048576.0f));
}

} // namespace

CDownloadDlg::CDownloadDlg(QString url, int *result, QWidget *parent)
    : QDialog(parent), m_Url(std::move(url)), m_Result(result) {
  setObjectName(QStringLiteral("128"));
  setWindowTitle(QString::fromUtf8(kDownloadCaption));
  auto *group = new QGroupBox(QStringLiteral("ダウンロード状況"), this);
  m_Progress = new QProgressBar(group);
  m_Progress->setObjectName(QStringLiteral("1006"));
  m_Progress->setRange(0, 100);
  m_Progress->setValue(0);
  m_Progress->setTextVisible(false);
  auto *label = new QLabel(QStringLiteral("ダウンロード済のサイズ："), group);
  m_SizeText = new QLabel(group);
  m_SizeText->setObjectName(QStringLiteral("1007"));
  // Reserves room for a wide sample, " 3814.70 MB/ 3814.70 MB", so the label does not have to grow
  // while the numbers climb.
  m_SizeText->setMinimumWidth(
      fontMetrics().horizontalAdvance(SizeText(4000000000ULL, 4000000000ULL)) + 8);
  auto *sizeRow = new QHBoxLayout;
  sizeRow->addWidget(label);
  sizeRow->addWidget(m_SizeText, 1);
  auto *inner = new QVBoxLayout(group);
  inner->addWidget(m_Progress);
  inner->addLayout(sizeRow);

  m_CancelButton = new QPushButton(QStringLiteral("キャンセル(&C)"), this);
  m_CancelButton->setObjectName(QStringLiteral("1009"));
  connect(m_CancelButton, &QPushButton::clicked, this, [this] { OnCancelButton(); });
  auto *buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(m_CancelButton);
  auto *layout = new QVBoxLayout(this);
  layout->addWidget(group);
  layout->addLayout(buttons);
  setMinimumWidth(fontMetrics().horizontalAdvance(windowTitle()) + 80);
}

CDownloadDlg::~CDownloadDlg() {
  // The worker goes before anything it reports to.
  StopWorker();
}

QString CDownloadDlg::SizeText(uint64_t held, uint64_t total) {
  return QStringLiteral("%1/%2").arg(SizePart(held), SizePart(total));
}

std::string CDownloadDlg::TargetPath() const { return m_Job ? m_Job->TargetPath() : std::string(); }

bool CDownloadDlg::OnInitDialog() {
  // A second call starts nothing; it only repeats whether the window still has a running download
  // to show.
  if (m_Initialised)
    return !m_Ended;
  m_Initialised = true;
  if (m_Result)
    *m_Result = 0;
  auto options = m_Options;
  // m_KeepLog overrides whatever keepLog value the caller put in m_Options.
  options.keepLog = m_KeepLog != 0;
  rescueforge::DownloadEvents events;
  // The worker reports on its own thread; each report is handed to the window's thread. The
  // worker is joined before the window goes, so the window is alive for every report.
  events.percent = [this](int percent) {
    QMetaObject::invokeMethod(
        this, [this, percent] { OnDownloadPercent(percent); }, Qt::QueuedConnection);
  };
  events.bytes = [this](uint64_t held, uint64_t total) {
    QMetaObject::invokeMethod(
        this, [this, held, total] { OnDownloadBytes(held, total); }, Qt::QueuedConnection);
  };
  events.done = [this](int result) {
    QMetaObject::invokeMethod(
        this, [this, result] { OnDownloadDone(result); }, Qt::QueuedConnection);
  };
  m_Job = std::make_unique<rescueforge::DownloadJob>(m_Url.toStdString(), m_Folder.toStdString(),
                                                     options, events);
  std::string why;
  switch (m_Job->Start(&why)) {
  case rescueforge::DownloadJob::Begin::Failed: {
    // A target or log that cannot be made, or a server that gives no size.
    const bool fileProblem = why.rfind("the file", 0) == 0 ||
                             why.rfind("the download log", 0) == 0 ||
                             why.rfind("the address", 0) == 0;
    // Kept even though a message box follows: FailureText hands it to the caller, and StopWorker
    // does not overwrite a text that is already set.
    m_Failure = QString::fromStdString(why);
    // rfind with position 0 is a starts-with test, so the choice of message depends on the exact
    // opening words of the job's text. Rewording those texts in the engine changes which message
    // the user sees.
    plat::message(fileProblem ? kText123 : kText124, kAppTitle, plat::Icon::Error);
    m_Ended = true;
    // A refused start ends with kIdOk, not kIdCancel; the failure shows in *m_Result, which is
    // still 0. This lets the caller tell a failure from a cancel.
    setResult(kIdOk);
    return false;
  }
  case rescueforge::DownloadJob::Begin::Complete:
    // The job has nothing left to fetch, so no window is opened and DoModal returns straight away.
    if (m_Result)
      *m_Result = 1;
    m_Ended = true;
    setResult(kIdOk);
    return false;
  case rescueforge::DownloadJob::Begin::Running:
    break;
  }
  return true;
}

int CDownloadDlg::DoModal() {
  if (!OnInitDialog())
    return result();
  return exec();
}

void CDownloadDlg::OnDownloadPercent(int percent) {
  if (!m_Ended)
    m_Progress->setValue(percent);
}

void CDownloadDlg::OnDownloadBytes(uint64_t held, uint64_t total) {
  if (!m_Ended)
    m_SizeText->setText(SizeText(held, total));
}

void CDownloadDlg::OnDownloadDone(int result) {
  if (m_Ended)
    return;
  // Set before the join, so that percent and size reports still in the queue no longer touch the
  // widgets. The join cannot deadlock on itself because this handler was queued and runs on the
  // window's thread, not on the worker.
  m_Ended = true;
  StopWorker();
  const int end = m_Cancel ? kIdCancel : kIdOk;
  // A confirmed cancel wins over the worker's own report: if the file was completed just after the
  // user agreed to cancel, the result is still 0.
  if (m_Result)
    *m_Result = m_Cancel ? 0 : result;
  // done() leaves the exec() loop and hides the window. A dialog that is not on screen has only
  // its result code stored.
  if (isVisible())
    done(end);
  else
    setResult(end);
}

void CDownloadDlg::OnCancelButton() {
  if (m_Ended || m_Cancel)
    return;
  if (plat::ask(kText24, kAppTitle, plat::Buttons::YesNo, plat::Icon::Question) == plat::Answer::No)
    return;
  // The window stays open after this. The worker notices the cancel, sends its done report, and
  // OnDownloadDone closes the window with kIdCancel.
  m_Cancel = 1;
  if (m_Job)
    m_Job->Cancel();
}

// Unlike the cancel button, this path asks nothing and blocks the window's thread until the worker
// has stopped. After the end it leaves *m_Result alone and only sets the result code.
void CDownloadDlg::reject() {
  if (!m_Ended) {
    m_Cancel = 1;
    m_Ended = true;
    StopWorker();
    if (m_Result)
      *m_Result = 0;
  }
  if (isVisible())
    done(kIdCancel);
  else
    setResult(kIdCancel);
}

void CDownloadDlg::StopWorker() {
  if (!m_Job)
    return;
  // The cancel must come before Wait; otherwise Wait would last until the download ended by
  // itself.
  if (m_Cancel)
    m_Job->Cancel();
  // The worker's text is taken only for a real failure: a cancel leaves m_Failure empty, and an
  // earlier text is kept.
  if (m_Job->Wait() == 0 && m_Failure.isEmpty() && !m_Cancel)
    m_Failure = QString::fromStdString(m_Job->FailureText());
}

rescueforge::DownloadRunner DownloadWindowRunner(rescueforge::DownloadOptions options) {
  return [options](const std::string &url, const std::string &folder, bool keepLog) {
    // Declared before the dialog because the dialog holds a pointer to outcome.result; locals are
    // destroyed in reverse order, so the pointer stays valid for the dialog's whole life.
    rescueforge::DownloadOutcome outcome;
    CDownloadDlg dialog(QString::fromStdString(url), &outcome.result);
    dialog.m_Folder = QString::fromStdString(folder);
    dialog.m_KeepLog = keepLog ? 1 : 0;
    dialog.m_Options = options;
    // DoModal is evaluated first, so m_Cancel is read after the window has ended. Either sign of a
    // cancel is enough, and a cancelled outcome then has its result forced to 0.
    outcome.cancelled = dialog.DoModal() == kIdCancel || dialog.m_Cancel;
    if (outcome.cancelled)
      outcome.result = 0;
    outcome.why = dialog.FailureText().toStdString();
    return outcome;
  };
}

std::function<bool(const std::string &)> LicenceWindowRunner() {
  return [](const std::string &licence) {
    CWaikEulaDlg dialog;
    dialog.m_LicencePath = QString::fromStdString(licence);
    return dialog.DoModal() == kIdOk;
  };
}

CWaikEulaDlg::CWaikEulaDlg(QWidget *parent) : QDialog(parent) {
  setObjectName(QStringLiteral("176"));
  setWindowTitle(QString::fromUtf8(kEulaCaption));
  auto *note = new QLabel(QString::fromUtf8(kEulaNote), this);
  note->setWordWrap(true);
  m_Text = new QTextEdit(this);
  m_Text->setObjectName(QStringLiteral("1034"));
  m_Text->setReadOnly(true);
  m_Text->setMinimumSize(520, 300);
  auto *agree = new QPushButton(QStringLiteral("同意する(&A)"), this);
  agree->setObjectName(QString::number(kIdOk));
  auto *decline = new QPushButton(QStringLiteral("同意しない(&D)"), this);
  decline->setObjectName(QString::number(kIdCancel));
  // Declining is the default button, so Enter does not agree to the terms unless the agree button
  // has the focus.
  decline->setDefault(true);
  connect(agree, &QPushButton::clicked, this, [this] { done(kIdOk); });
  connect(decline, &QPushButton::clicked, this, [this] { done(kIdCancel); });
  auto *buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(agree);
  buttons->addWidget(decline);
  auto *layout = new QVBoxLayout(this);
  layout->addWidget(note);
  layout->addWidget(m_Text, 1);
  layout->addLayout(buttons);
}

void CWaikEulaDlg::OnInitDialog() {
  if (m_Initialised)
    return;
  // Set before the file is tried, so a failed read is not repeated. The window opens all the same,
  // with an empty text control.
  m_Initialised = true;
  if (m_LicencePath.isEmpty())
    return;
  auto host = rescueforge::BuilderHostPath(m_LicencePath.toStdString(), plat::fs::Access::Read);
  if (!host)
    return;
  std::ifstream in(*host, std::ios::binary);
  if (!in)
    return;
  // Opened in binary mode so that the RTF bytes reach RtfToText without line-end translation;
  // setPlainText then shows the result literally, without reading it as markup.
  const std::string rtf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  m_Text->setPlainText(QString::fromStdString(rescueforge::RtfToText(rtf)));
}

QString CWaikEulaDlg::LicenceText() const { return m_Text->toPlainText(); }

int CWaikEulaDlg::DoModal() {
  OnInitDialog();
  return exec();
}

// Escape and the close box count as declining. Calling done directly gives kIdCancel, the code
// used by the decline button.
void CWaikEulaDlg::reject() { done(kIdCancel); }
