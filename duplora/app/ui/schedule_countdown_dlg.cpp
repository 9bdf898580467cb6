// The start dialog of a command-line copy: the disks, the warning, the 30-second countdown.
#include "duplora/app/ui/schedule_countdown_dlg.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <mutex>
#include <new>

#include "duplora/app/ui/message_dlg.h"
#include "duplora/app/ui/progress_dlg.h"
#include "duplora/app/ui/ui_app.h"
#include "duplora/app/ui/ui_constants.h"
#include "duplora/base/log.h"
#include "duplora/base/option_settings.h"
#include "duplora/copyrun/copy_job.h"
#include "duplora/diskmodel/disk_map.h"
#include "duplora/diskmodel/partition_records.h"
#include "duplora/diskmodel/system_helpers.h"
#include "platform/prompt.h"

namespace {

// Guards g_Steps, which is replaced and read as a whole. Both accessors copy under the lock, so no
// step runs while the mutex is held and a step may itself call SetScheduleCopySteps without a
// deadlock.
std::mutex g_StepsMutex;
ScheduleCopySteps g_Steps;

// The routine a failure line names, as a reader of the log knows it.
constexpr const char *kRoutineName = "CScheduleCountDownDlg::RunScheduleCopy";
constexpr const char *kPeRefusal = "Windows PE ではコマンドラインを使用できません。";
// String 146.
constexpr const char *kPreparing = "コピーの準備中です。\nしばらくお待ちください・・・";

// The copy with a progress window as the run's host.
CopyRunResult CopyWithProgressWindow(int source, int target) {
  // The window is the host of the run, so it has to live until the result has been taken from it.
  // The disk numbers are narrowed to 8 bits below: they must lie in 0 to 255, as 256 would arrive
  // as 0.
  CCProgressDlg window;
  StartCopyJob(static_cast<uint8_t>(source), static_cast<uint8_t>(target), &window);
  return window.RunResult();
}

// Accepts ASCII letters only, so a partition record whose letter field holds anything else, such
// as zero, adds nothing to the warning.
bool IsLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

} // namespace

void SetScheduleCopySteps(const ScheduleCopySteps &steps) {
  std::lock_guard<std::mutex> lock(g_StepsMutex);
  g_Steps = steps;
}

ScheduleCopySteps GetScheduleCopySteps() {
  std::lock_guard<std::mutex> lock(g_StepsMutex);
  return g_Steps;
}

CScheduleCountDownDlg::CScheduleCountDownDlg(QWidget *parent) : QDialog(parent) {
  setObjectName(QStringLiteral("345"));
  setWindowTitle(QString::fromUtf8(kAppTitle));

  auto readOnlyEdit = [this](const char *id) {
    auto *edit = new QLineEdit(this);
    edit->setObjectName(QString::fromLatin1(id));
    edit->setReadOnly(true);
    edit->setMinimumWidth(300);
    return edit;
  };
  m_Source = readOnlyEdit("1176");
  m_Target = readOnlyEdit("1134");
  auto *sourceLabel = new QLabel(QStringLiteral("コピー元ディスク: "), this);
  sourceLabel->setObjectName(QStringLiteral("sourceLabel"));
  auto *targetLabel = new QLabel(QStringLiteral("コピー先ディスク: "), this);
  targetLabel->setObjectName(QStringLiteral("targetLabel"));

  // This text and that of the warning are placeholders that set the first layout; OnInitDialog
  // replaces both.
  m_Remaining = new QLabel(QStringLiteral("残り 30 秒で開始します..."), this);
  m_Remaining->setObjectName(QStringLiteral("1177"));
  QFont bold = m_Remaining->font();
  bold.setBold(true);
  m_Remaining->setFont(bold);
  auto *hint =
      new QLabel(QStringLiteral("開始ボタンを押すと、ディスクのコピーを開始します。"), this);
  hint->setObjectName(QStringLiteral("startHint"));
  m_Warning = new QLabel(QStringLiteral("　※X: ドライブは削除されます"), this);
  m_Warning->setObjectName(QStringLiteral("1178"));
  m_Warning->setWordWrap(true);
  QPalette warningPalette = m_Warning->palette();
  warningPalette.setColor(QPalette::WindowText, QColor(200, 0, 0));
  m_Warning->setPalette(warningPalette);

  auto *start = new QPushButton(QStringLiteral("開始(&S)"), this);
  start->setObjectName(QString::number(kIdOk));
  start->setDefault(true);
  auto *cancel = new QPushButton(QStringLiteral("キャンセル"), this);
  cancel->setObjectName(QString::number(kIdCancel));
  // The buttons bypass accept() and reject(), so that either way out stops the timer and writes
  // its log line before the dialog ends.
  connect(start, &QPushButton::clicked, this, [this] { OnOK(); });
  connect(cancel, &QPushButton::clicked, this, [this] { OnCancel(); });

  auto *disks = new QGridLayout;
  disks->addWidget(sourceLabel, 0, 0);
  disks->addWidget(m_Source, 0, 1);
  disks->addWidget(targetLabel, 1, 0);
  disks->addWidget(m_Target, 1, 1);
  auto *buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(start);
  buttons->addWidget(cancel);
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 16, 16, 12);
  layout->addLayout(disks);
  layout->addSpacing(10);
  layout->addWidget(m_Remaining);
  layout->addWidget(hint);
  layout->addWidget(m_Warning);
  layout->addSpacing(8);
  layout->addLayout(buttons);
  // The dialog takes the size its layout asks for and cannot be resized; it follows when the real
  // disk names are filled in.
  layout->setSizeConstraint(QLayout::SetFixedSize);

  m_Timer = new QTimer(this);
  connect(m_Timer, &QTimer::timeout, this, [this] { OnTimer(1); });
}

QString CScheduleCountDownDlg::DiskText(int disk) {
  // The sign is tested before the cast: -1 would otherwise be looked up as disk 4294967295.
  const CLogicDiskInfo *info = disk >= 0 ? FindLogicDiskInfo(static_cast<unsigned>(disk)) : nullptr;
  const QString model = info != nullptr ? QString::fromStdString(info->m_Model)
                                        : QStringLiteral("(デバイス名を取得できません)");
  // The model goes in last, so a percent sign within it is not taken for a place marker. Disk 1
  // with model "ABC" gives "ディスク 1: ABC".
  return QStringLiteral("ディスク %1: %2").arg(disk).arg(model);
}

QString CScheduleCountDownDlg::DriveLettersOf(int disk) {
  QString letters;
  const CLogicDiskInfo *info = disk >= 0 ? FindLogicDiskInfo(static_cast<unsigned>(disk)) : nullptr;
  if (info == nullptr)
    return letters;
  std::vector<CLogicPartitionInfo *> partitions;
  info->GetPartitionList(partitions);
  // Letters 'c' and 'D' with an unlettered partition between them give "C: D: ". The partition
  // pointers are only read here, not released.
  for (const CLogicPartitionInfo *partition : partitions)
    if (IsLetter(partition->m_DriveLetter))
      // Drive letters are shown upper case, as everywhere else, whatever case the record keeps.
      letters += QChar(partition->m_DriveLetter).toUpper() + QStringLiteral(": ");
  return letters;
}

QString CScheduleCountDownDlg::DeletionWarning(const QString &letters) {
  // Empty letters can mean an unlettered target or a disk the model does not know; the user is
  // still told that the target is erased.
  if (letters.isEmpty())
    return QStringLiteral("　※コピー先ディスクは消去されます。");
  return QStringLiteral("　※%1ドライブは削除されます。").arg(letters);
}

QString CScheduleCountDownDlg::RemainingText(int seconds) {
  return QStringLiteral("残り %1 秒で開始します...").arg(seconds);
}

void CScheduleCountDownDlg::OnInitDialog() {
  m_Source->setText(DiskText(g_SourceDiskNumber));
  m_Target->setText(DiskText(g_TargetDiskNumber));
  m_Warning->setText(DeletionWarning(DriveLettersOf(g_TargetDiskNumber)));
  m_Remaining->setText(RemainingText(30));
  m_Timer->start(ScaledTimerInterval(1000));
}

// OnInitDialog already shows 30, and the first tick shows 30 again and leaves 29. The 30th tick
// shows 1 and leaves 0, and the 31st starts the copy, so the wait is about 31 intervals.
void CScheduleCountDownDlg::OnTimer(int id) {
  if (id != 1 || m_Ended)
    return;
  if (m_SecondsLeft < 1) {
    m_Timer->stop();
    OnOK();
    return;
  }
  m_Remaining->setText(RemainingText(m_SecondsLeft));
  --m_SecondsLeft;
}

void CScheduleCountDownDlg::OnOK() {
  if (m_Ended)
    return;
  // m_Ended is set only after the run, so the timer must stop first: a tick handled while the
  // copy's windows process events would keep counting towards another start.
  m_Timer->stop();
  WriteLog(1, "コマンドラインによるコピーを開始します...");
  RunScheduleCopy();
  // The dialog ends with OK whatever became of the copy; callers learn the outcome from m_Status.
  endWith(kIdOk);
}

void CScheduleCountDownDlg::OnCancel() {
  if (m_Ended)
    return;
  m_Timer->stop();
  WriteLog(1, "ユーザーによりコマンドラインによるコピーが中止されました。");
  m_Status = ScheduleCopyStatus::Cancelled;
  endWith(kIdCancel);
}

void CScheduleCountDownDlg::reject() { OnCancel(); }

bool CScheduleCountDownDlg::RefuseInPe() {
  if (!COptionSettings::IsWindowsPE())
    return false;
  // The refusal is shown as well as logged: an unattended start would otherwise end silently.
  WriteLog(4, "%s", kPeRefusal);
  plat::message(kPeRefusal, kAppTitle, plat::Icon::Error);
  m_Status = ScheduleCopyStatus::RefusedInPe;
  return true;
}

// Reports through m_Status alone: each way out sets it, and the early returns come before the note
// exists.
void CScheduleCountDownDlg::RunScheduleCopy() {
  if (RefuseInPe())
    return;
  // A private copy, so replacing the steps during the run does not affect it.
  const ScheduleCopySteps steps = GetScheduleCopySteps();
  if (g_SettingsFileMode == 1) {
    const std::string path = steps.settingsFilePath ? steps.settingsFilePath() : std::string();
    // A missing path step still calls the reader, with an empty path, while a missing reader
    // counts as a failed read.
    if (!steps.inputConfigFile || steps.inputConfigFile(path) != 1) {
      WriteLog(4, "設定ファイルの読み込みエラー (%s)", path.c_str());
      m_Status = ScheduleCopyStatus::SettingsUnreadable;
      return;
    }
  }
  hide();
  // The non-throwing new turns a lack of memory into PrepareFailed instead of an exception leaving
  // a Qt slot.
  CMessageDlg *note = new (std::nothrow) CMessageDlg();
  if (note == nullptr) {
    WriteLog(4, "FAILED: %s %d", kRoutineName, 198);
    m_Status = ScheduleCopyStatus::PrepareFailed;
    return;
  }
  // Modeless, because the identity check and the copy run while the note is on screen.
  note->ShowModeless();
  note->SetMessageText(QString::fromUtf8(kPreparing));
  // Disk numbers can change between the saving of the settings and this run: nothing is
  // written to the numbered target (not even its signature) before its identity is checked;
  // the copy job gives it its signature once every check of the copy passed.
  if (steps.checkDiskIdBeforeCopy && steps.checkDiskIdBeforeCopy() == 1) {
    m_CopyResult = steps.startCopyJob
                       ? steps.startCopyJob(g_SourceDiskNumber, g_TargetDiskNumber)
                       : CopyWithProgressWindow(g_SourceDiskNumber, g_TargetDiskNumber);
    // Any outcome but Completed, a copy cancelled in its progress window included, becomes
    // CopyFailed; Cancelled is kept for the countdown.
    m_Status = m_CopyResult.outcome == CopyOutcome::Completed ? ScheduleCopyStatus::Completed
                                                              : ScheduleCopyStatus::CopyFailed;
  } else {
    WriteLog(4, "FAILED: %s %d", kRoutineName, 213);
    m_Status = ScheduleCopyStatus::IdentityRefused;
  }
  // Both branches meet here, so the note is released after a refusal as well as after a copy.
  delete note;
}

int CScheduleCountDownDlg::DoModal() {
  m_Ended = false;
  // A refusal known before the countdown is given at once rather than after 30 seconds.
  if (RefuseInPe()) {
    m_Ended = true;
    return kIdOk;
  }
  // The timer starts before exec(), but its ticks are delivered only once an event loop runs.
  OnInitDialog();
  return exec();
}

void CScheduleCountDownDlg::endWith(int result) {
  // Set before the dialog closes, so a late tick or a second click finds it ended and does
  // nothing. RunScheduleCopy may have hidden the dialog, but exec() keeps it modal until it
  // returns, hence the isModal() test. When the handlers are called without exec() on a hidden
  // dialog, only the result is stored.
  m_Ended = true;
  if (isVisible() || isModal())
    done(result);
  else
    setResult(result);
}
