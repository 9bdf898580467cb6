// CDiskReadCheckDlg: the sector read check window.
#include "tools/diskinspector/read_check_dlg.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "platform/clock.h"
#include "platform/prompt.h"
#include "tools/diskinspector/text_format.h"

namespace {

// Lets the user tick partitions of one disk and runs a sector read check on them in a worker
// thread. OnStart locks the controls and arms a timer, StartWorker copies the ticked rows into
// params_ and launches the thread, and the thread's last act is to post OnWorkerEnd to the window.
// The worker reports through the ReadCheckView methods, which hand each update to the window's
// thread. The end of a run and an accepted close request both lead to HandleClose, which decides
// whether the window ends. A check is under way while waiting_ is set or worker_ is joinable.
constexpr struct {
  const char *heading;
  int width;
  bool right;
} kColumns[] = {{"ドライブ", 56, false},    {"ファイルシステム", 120, false},
                {"サイズ(MB)", 80, true},   {"使用済み容量(MB)", 110, true},
                {"開始セクター", 90, true}, {"終了セクター", 90, true},
                {"セクター数", 90, true}};

} // namespace

CDiskReadCheckDlg::CDiskReadCheckDlg(const DiskSurvey &survey, int diskNumber, QWidget *parent)
    : QDialog(parent), survey_(survey), diskNumber_(diskNumber) {
  setObjectName("141");
  setWindowTitle(QString::fromUtf8("ディスクのセクター読み取り検査"));
  auto *top = new QVBoxLayout(this);

  auto *selectBox =
      new QGroupBox(QString::fromUtf8("1.検査するドライブ（セクター範囲）を選択してください"));
  auto *selectLayout = new QVBoxLayout(selectBox);
  auto *disk = new QLabel(
      QString::fromStdString(FormatText("選択されているディスク : ディスク %d", diskNumber)));
  disk->setObjectName("1026");
  selectLayout->addWidget(disk);
  list_ = new QTreeWidget;
  list_->setObjectName("1010");
  list_->setRootIsDecorated(false);
  list_->setAllColumnsShowFocus(true);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  QStringList headings;
  for (const auto &c : kColumns)
    headings << QString::fromUtf8(c.heading);
  list_->setHeaderLabels(headings);
  list_->header()->setStretchLastSection(false);
  int width = 0;
  for (int i = 0; i < static_cast<int>(std::size(kColumns)); ++i) {
    list_->setColumnWidth(i, kColumns[i].width);
    width += kColumns[i].width;
    if (kColumns[i].right)
      list_->headerItem()->setTextAlignment(i, Qt::AlignRight | Qt::AlignVCenter);
  }
  // The column widths add up to 636, so the list asks for at least 660 pixels.
  list_->setMinimumSize(width + 24, 140);
  selectLayout->addWidget(list_);
  top->addWidget(selectBox);

  auto *startRow = new QHBoxLayout;
  startRow->addWidget(new QLabel(QString::fromUtf8("2.「検査開始」ボタンを押してください")));
  startRow->addStretch(1);
  start_ = new QPushButton(QString::fromUtf8("検査開始(&S)"));
  start_->setObjectName("1");
  // Push buttons in a QDialog are auto-default unless told otherwise, and Enter could then start a
  // check by accident.
  start_->setAutoDefault(false);
  startRow->addWidget(start_);
  top->addLayout(startRow);

  auto *progressBox = new QGroupBox(QString::fromUtf8("進行状況"));
  auto *progressLayout = new QVBoxLayout(progressBox);
  log_ = new QPlainTextEdit;
  log_->setObjectName("1021");
  log_->setReadOnly(true);
  log_->setMinimumHeight(120);
  progressLayout->addWidget(log_);
  auto *sectorRow = new QHBoxLayout;
  sector_ = new QLabel;
  sector_->setObjectName("1022");
  sectorRow->addWidget(sector_, 1);
  sectorRow->addWidget(new QLabel(QString::fromUtf8("残り時間 :")));
  timeLeft_ = new QLabel;
  timeLeft_->setObjectName("timeLeft");
  timeLeft_->setMinimumWidth(90);
  timeLeft_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  sectorRow->addWidget(timeLeft_);
  progressLayout->addLayout(sectorRow);
  auto *barRow = new QHBoxLayout;
  progress_ = new QProgressBar;
  progress_->setObjectName("1024");
  progress_->setRange(0, 100);
  progress_->setValue(0);
  progress_->setTextVisible(false);
  barRow->addWidget(progress_, 1);
  percent_ = new QLabel("0 %");
  percent_->setObjectName("1023");
  percent_->setMinimumWidth(48);
  percent_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  barRow->addWidget(percent_);
  progressLayout->addLayout(barRow);
  top->addWidget(progressBox, 1);

  auto *buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto *cancel = new QPushButton(QString::fromUtf8("キャンセル(&C)"));
  cancel->setObjectName("1025");
  cancel->setAutoDefault(false);
  buttons->addWidget(cancel);
  top->addLayout(buttons);

  // List items are added in the order of rows_, because StartWorker uses an item's position as its
  // index into rows_.
  rows_ = FillReadCheckList(survey_, diskNumber_);
  for (const ReadCheckRow &row : rows_) {
    auto *item = new QTreeWidgetItem(list_);
    // The cells must stay in the order of kColumns and not outnumber it, since the same index
    // picks the alignment.
    const std::string *cells[] = {&row.drive,       &row.fileSystem, &row.sizeMb,     &row.usedMb,
                                  &row.startSector, &row.endSector,  &row.sectorCount};
    for (int i = 0; i < static_cast<int>(std::size(cells)); ++i) {
      item->setText(i, QString::fromStdString(*cells[i]));
      if (kColumns[i].right)
        item->setTextAlignment(i, Qt::AlignRight | Qt::AlignVCenter);
    }
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(0, Qt::Unchecked);
  }

  // A click beside the check box toggles the selected row's box.
  connect(list_, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem *item, int column) {
    // Qt itself flips the box on a click on it in column 0; toggling there again would undo that.
    if (column != 0 && list_->isEnabled())
      item->setCheckState(0, item->checkState(0) == Qt::Checked ? Qt::Unchecked : Qt::Checked);
  });
  connect(start_, &QPushButton::clicked, this, [this] { OnStart(); });
  connect(cancel, &QPushButton::clicked, this, [this] { reject(); });
}

// Destroying a joinable std::thread ends the program, so the join is required here. The worker's
// updates are posted without waiting for this thread, so they do not hold up the join. OnWorkerEnd
// will not run any more, hence the status reset.
CDiskReadCheckDlg::~CDiskReadCheckDlg() {
  // The worker writes through this window: it is stopped and waited for first.
  if (worker_.joinable()) {
    ReadCheckStop = 1;
    worker_.join();
    ReadCheckStatus = kReadCheckNone;
  }
}

void CDiskReadCheckDlg::SetTicked(int row, bool ticked) {
  if (QTreeWidgetItem *item = list_->topLevelItem(row))
    item->setCheckState(0, ticked ? Qt::Checked : Qt::Unchecked);
}

QString CDiskReadCheckDlg::LogText() const { return log_->toPlainText(); }

// The cancel button is left out, so a running check can still be interrupted.
void CDiskReadCheckDlg::SetIdle(bool idle) {
  start_->setEnabled(idle);
  list_->setEnabled(idle);
}

void CDiskReadCheckDlg::OnStart() {
  // Assigning to a joinable std::thread would end the program; waiting_ covers the delay in which
  // no thread exists yet.
  if (worker_.joinable() || waiting_)
    return;
  bool any = false;
  for (int i = 0; i < list_->topLevelItemCount(); ++i)
    any = any || list_->topLevelItem(i)->checkState(0) == Qt::Checked;
  if (!any) {
    plat::message("ドライブが選択されていません。\nリストから検査するドライブを選択してください。",
                  "ディスクのセクター読み取り検査", plat::Icon::None);
    return;
  }
  // Locking the list before the wait keeps the user from changing the ticks between the test above
  // and StartWorker reading them.
  SetIdle(false);
  log_->clear();
  // A finished check left its 100 % standing until now.
  progress_->setValue(0);
  percent_->setText("0 %");
  timeLeft_->clear();
  waiting_ = true;
  // A time scale of 0.5 gives a wait of 500 ms. With this as context, the timer does not fire into
  // a destroyed window.
  QTimer::singleShot(static_cast<int>(1000 * plat::time_scale()), this, [this] { StartWorker(); });
}

void CDiskReadCheckDlg::StartWorker() {
  waiting_ = false;
  // The worker gets these parameters by reference, so they must stay alive until it has been
  // joined.
  params_ = std::make_unique<ReadCheckParams>();
  params_->view = this;
  params_->survey = &survey_;
  params_->diskNumber = static_cast<uint8_t>(diskNumber_);
  for (int i = 0; i < list_->topLevelItemCount(); ++i)
    if (list_->topLevelItem(i)->checkState(0) == Qt::Checked)
      params_->ticked.push_back(rows_[static_cast<size_t>(i)]);
  // Cleared before the thread exists: a 1 left by an earlier stop must not reach the new run, and
  // clearing later could wipe out a fresh request.
  ReadCheckStop = 0;
  worker_ = std::thread([this] {
    ReadCheckThread(*params_);
    // The close handling runs on the window's thread after every line the worker wrote.
    QMetaObject::invokeMethod(
        this, [this] { OnWorkerEnd(); }, Qt::QueuedConnection);
  });
}

// A thread cannot join itself, so this happens on the window's thread. The wait is short, as the
// worker has nothing left to do after posting this call. Afterwards HandleClose sees no running
// worker and OnStart accepts a new check.
void CDiskReadCheckDlg::OnWorkerEnd() {
  if (worker_.joinable())
    worker_.join();
  HandleClose();
}

void CDiskReadCheckDlg::HandleClose() {
  const bool running = worker_.joinable();
  // Sampled before ReadCheckClose, so a status change during that call does not affect the
  // percentage reset below.
  const bool finished = ReadCheckStatus == kReadCheckFinished;
  const ReadCheckCloseAction action =
      ReadCheckClose(running, this, params_ ? params_->unreadable.load() : 0);
  // Staying leaves params_ and the locked controls as they are, which a worker still running
  // depends on.
  if (action == ReadCheckCloseAction::Stay)
    return;
  params_.reset();
  SetIdle(true);
  if (!finished)
    percent_->setText("0 %");
  // The base version is named explicitly; the override would lead straight back into this method.
  if (action == ReadCheckCloseAction::End && !waiting_)
    QDialog::reject();
}

void CDiskReadCheckDlg::reject() {
  // During the start's wait the run is about to begin: the close waits for it like a run.
  if (waiting_)
    return;
  HandleClose();
}

// The text is converted and captured by value because the caller's string may be gone when a
// queued update runs. On the window's own thread AutoConnection runs the update at once.
void CDiskReadCheckDlg::AppendLog(const std::string &line) {
  const QString text = QString::fromStdString(line);
  QMetaObject::invokeMethod(
      this,
      [this, text] {
        log_->appendPlainText(text);
        log_->verticalScrollBar()->setValue(log_->verticalScrollBar()->maximum());
      },
      Qt::AutoConnection);
}

void CDiskReadCheckDlg::SetProgress(int percent) {
  QMetaObject::invokeMethod(
      this,
      [this, percent] {
        progress_->setValue(percent);
        // The format pads to three digits and trimming removes the padding: 7 becomes "7 %", like
        // the initial "0 %".
        percent_->setText(QString::fromStdString(FormatText("%3d %%", percent)).trimmed());
      },
      Qt::AutoConnection);
}

void CDiskReadCheckDlg::SetSectorText(const std::string &text) {
  const QString t = QString::fromStdString(text);
  QMetaObject::invokeMethod(
      this, [this, t] { sector_->setText(t); }, Qt::AutoConnection);
}

void CDiskReadCheckDlg::SetTimeLeft(const std::string &text) {
  const QString t = QString::fromStdString(text);
  QMetaObject::invokeMethod(
      this, [this, t] { timeLeft_->setText(t); }, Qt::AutoConnection);
}
