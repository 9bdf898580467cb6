// The exclusion size calculation window: the rows of the counted paths, the marquee while the
// worker counts, and the stop question.
#include "duplora/app/exclusion/calculate_reduction_dlg.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "duplora/app/ui/prompt_bridge.h"
#include "duplora/app/ui/ui_app.h"
#include "duplora/app/ui/ui_constants.h"
#include "duplora/base/log.h"
#include "duplora/copyengine/exclude_config.h"
#include "duplora/diskmodel/system_helpers.h"

namespace {
// Shows a dialog whose worker thread totals the files under the excluded paths and then keeps or
// discards the totals per drive. Drives are entered with AddDrive first; DoModal then calls
// OnInitDialog, which starts the thread, and runs the event loop. The worker reports through
// OnFolder and OnPathCounted, which emit signals that the constructor has connected to the
// widgets. The threads share three atomic flags: m_Running asks the worker to go on, m_Finished
// marks a full count, m_WorkerEnded marks the end of either kind. Every way of closing leads to
// OnOK, which ends the dialog itself or leaves that to OnTimer.
constexpr const char *kStopNote =
    "計算を中止するには「キャンセル」をクリックしてください。(中止すると除外は行われません)\n\n"
    "※計算をスキップすると、除外するファイルのサイズが使用サイズに反映されません。\n"
    "　コピー元の使用サイズよりパーティションを縮小する場合は、完了までお待ちください。";
constexpr const char *kHint =
    "計算が完了すると、コピー内容の確認画面でパーティションの使用サイズが更新されます。";
constexpr const char *kStopQuestion =
    "中止すると不要なファイルの除外は行われません。\n中止してよろしいですか？";
} // namespace

CCalculateReductionDlg::CCalculateReductionDlg(QWidget *parent) : QDialog(parent) {
  setObjectName(QStringLiteral("319"));
  setWindowTitle(QStringLiteral("除外対象の合計サイズの計算"));
  auto *label = new QLabel(QStringLiteral("除外する項目："), this);
  m_List = new QTreeWidget(this);
  m_List->setObjectName(QStringLiteral("1155"));
  m_List->setRootIsDecorated(false);
  m_List->setHeaderLabels(
      {QStringLiteral("パス"), QStringLiteral("ファイル数"), QStringLiteral("ファイルサイズ")});
  m_List->setColumnWidth(0, 250);
  m_List->setColumnWidth(1, 80);
  m_List->setColumnWidth(2, 100);
  m_List->setMinimumHeight(150);
  m_Progress = new QProgressBar(this);
  m_Progress->setObjectName(QStringLiteral("1156"));
  m_Progress->setTextVisible(false);
  m_Folder = new QLabel(QStringLiteral("(処理中のパス)"), this);
  m_Folder->setObjectName(QStringLiteral("1157"));
  m_Folder->setTextFormat(Qt::PlainText);
  m_Folder->setMinimumWidth(200);
  m_Note = new QLabel(QString::fromUtf8(kStopNote), this);
  m_Note->setObjectName(QStringLiteral("1171"));
  m_Note->setWordWrap(true);
  m_Hint = new QLabel(QString::fromUtf8(kHint), this);
  m_Hint->setWordWrap(true);
  m_OkButton = new QPushButton(QStringLiteral("キャンセル"), this);
  m_OkButton->setObjectName(QString::number(kIdOk));
  m_CancelButton = new QPushButton(QStringLiteral("キャンセル"), this);
  m_CancelButton->setObjectName(QString::number(kIdCancel));
  connect(m_OkButton, &QPushButton::clicked, this, [this] { OnOK(); });
  connect(m_CancelButton, &QPushButton::clicked, this, [this] { OnOK(); });

  auto *buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(m_OkButton);
  buttons->addWidget(m_CancelButton);
  auto *layout = new QVBoxLayout(this);
  layout->addWidget(label);
  layout->addWidget(m_List, 1);
  layout->addWidget(m_Progress);
  layout->addWidget(m_Folder);
  layout->addSpacing(6);
  layout->addWidget(m_Note);
  layout->addWidget(m_Hint);
  layout->addLayout(buttons);
  resize(560, 460);

  m_StopTimer = new QTimer(this);
  // The timer repeats, so each tick checks again whether the worker has ended; nothing blocks the
  // window in between.
  connect(m_StopTimer, &QTimer::timeout, this, [this] { OnTimer(2); });
  // These signals are emitted on the worker thread, while widgets may be touched only on the
  // window's thread. The queued connection with this as context moves each lambda there.
  connect(
      this, &CCalculateReductionDlg::folderPosted, this,
      [this](const QString &folder) { m_Folder->setText(folder); }, Qt::QueuedConnection);
  connect(
      this, &CCalculateReductionDlg::rowPosted, this,
      [this](const QString &path, const QString &files, const QString &size) {
        new QTreeWidgetItem(m_List, {path, files, size});
      },
      Qt::QueuedConnection);
  connect(
      this, &CCalculateReductionDlg::countEnded, this,
      [this](bool completed) {
        // A stop may be confirmed while this event is still in the queue; Running() is then false
        // and the end display is left out.
        if (completed && Running())
          showEnd();
      },
      Qt::QueuedConnection);
}

// Must join before the members go: destroying a std::thread that is still joinable terminates the
// program, and the worker uses this object until its last emit.
CCalculateReductionDlg::~CCalculateReductionDlg() { stopWorker(); }

void CCalculateReductionDlg::AddDrive(char letter) {
  if (letter >= 'a' && letter <= 'z')
    letter = static_cast<char>(letter - 'a' + 'A');
  // The key is the capital letter, so 'd' and 'D' share one entry.
  m_Counter.m_DriveSizes[letter] = 0;
}

bool CCalculateReductionDlg::OnInitDialog() {
  // A second call must not start another worker: assigning to a std::thread that is still joinable
  // terminates the program.
  if (m_Initialised)
    return true;
  m_Initialised = true;
  m_Progress->setRange(0, 0); // marquee
  // Set before the thread exists, so the worker cannot find the flag still at 0 and take it for a
  // stop.
  m_Counter.m_Running = 1;
  // The list is taken here, on the window's thread: the worker never reads the configuration.
  std::vector<std::string> paths;
  GetExcludeConfig()->GetExcludePathList(paths);
  try {
    m_Worker = std::thread([this, paths = std::move(paths)] {
      const bool completed = m_Counter.Run(paths, *this);
      if (completed)
        m_Finished = true;
      // Set after m_Finished, so whoever sees the worker ended also sees the final m_Finished. The
      // emit below still runs after this flag, which is why the closing code joins as well.
      m_WorkerEnded = true;
      emit countEnded(completed);
    });
  } catch (const std::exception &) {
    // std::thread throws when the system cannot create a thread. The flags are put in the state of
    // an ended worker, and DoModal then stores 0 for each drive without showing the window.
    WriteLog(4, "CCalculateReductionDlg: 計算スレッドを開始できません。");
    m_Counter.m_Running = 0;
    m_WorkerEnded = true;
    return false;
  }
  return true;
}

int CCalculateReductionDlg::DoModal() {
  if (!OnInitDialog()) {
    storeSizes(false);
    return kIdCancel;
  }
  return exec();
}

void CCalculateReductionDlg::OnFolder(const std::string &folder) {
  emit folderPosted(QString::fromStdString(folder));
}

void CCalculateReductionDlg::OnPathCounted(const std::string &path, bool found, uint64_t files,
                                           uint64_t bytes) {
  // Called on the worker thread, so it only builds strings and emits. A path that was not found
  // still gets a row, with the message in the size column.
  if (!found) {
    emit rowPosted(QString::fromStdString(path), QStringLiteral("0"),
                   QStringLiteral("指定されたパスが見つかりません。"));
    return;
  }
  emit rowPosted(QString::fromStdString(path), QString::number(files),
                 QStringLiteral("%1 バイト").arg(bytes));
}

void CCalculateReductionDlg::showEnd() {
  // A range other than 0 to 0 ends the marquee; the bar then stands full at 100.
  m_Progress->setRange(0, 100);
  m_Progress->setValue(100);
  m_Folder->setText(QStringLiteral("計算終了"));
  std::string size;
  FormatByteSize(size, m_Counter.m_TotalBytes);
  m_Note->setText(QStringLiteral("総ファイル数： %1、総サイズ数： %2")
                      .arg(m_Counter.m_TotalFiles)
                      .arg(QString::fromStdString(size)));
  m_OkButton->setText(QStringLiteral("閉じる"));
}

void CCalculateReductionDlg::storeSizes(bool counted) {
  // A stopped count has only partial sums, so they are replaced: a drive that had reached 5000
  // bytes is stored as 0.
  for (const auto &[letter, bytes] : m_Counter.m_DriveSizes)
    GetExcludeConfig()->SetExcludedSize(static_cast<char16_t>(letter), counted ? bytes : 0);
}

void CCalculateReductionDlg::OnOK() {
  // Tested first, because the count may have completed while countEnded is still queued and the
  // button still reads as cancel.
  if (m_Finished.load()) {
    WaitForWorker();
    storeSizes(true);
    finishWith(kIdOk);
    return;
  }
  if (!Running())
    return; // stopping: timer 2 ends the dialog
  // The worker goes on counting while the question is open; m_Running changes only after a Yes.
  if (UiMessageBox(kStopQuestion, kMbYesNo | kMbIconInformation) != kIdYes)
    return;
  m_Progress->setRange(0, 100);
  m_Progress->setValue(0);
  // Only requests the stop. Joining here would freeze the window until the worker notices the
  // flag, so the timer waits for m_WorkerEnded instead.
  m_Counter.m_Running = 0;
  m_OkButton->setEnabled(false);
  m_StopTimer->start(ScaledTimerInterval(500));
}

bool CCalculateReductionDlg::OnTimer(int id) {
  if (id != 2 || !m_WorkerEnded.load())
    return false;
  m_StopTimer->stop();
  WaitForWorker();
  m_OkButton->setEnabled(true);
  storeSizes(false);
  finishWith(kIdCancel);
  return true;
}

void CCalculateReductionDlg::WaitForWorker() {
  // Not joinable when the thread never started or was joined before, so repeated calls do nothing.
  if (m_Worker.joinable())
    m_Worker.join();
}

void CCalculateReductionDlg::stopWorker() {
  m_Counter.m_Running = 0;
  WaitForWorker();
}

void CCalculateReductionDlg::finishWith(int result) {
  // When the window is not shown, for instance when OnInitDialog was called without exec, only the
  // result code is recorded.
  if (isVisible())
    done(result);
  else
    setResult(result);
}

// Escape arrives here; going through OnOK keeps it from closing the window under a running worker.
void CCalculateReductionDlg::reject() { OnOK(); }

void CCalculateReductionDlg::closeEvent(QCloseEvent *event) {
  // Ignoring the event keeps the window open; OnOK then decides whether it ends.
  event->ignore();
  OnOK();
}
