// SearchMessage: the result window of one sector search.
#include "tools/diskinspector/search_message_dlg.h"

#include <QDate>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSysInfo>
#include <QVBoxLayout>

// Shows the progress and hits of one sector search and offers pausing, resuming and saving. The
// constructor builds the controls first and creates the SectorSearch last, handing it this window
// as its view, so the controls exist before a report can arrive; the worker begins only with
// Start. Reports come back through AppendResult, ShowFields and SetButtons, which queue their
// changes on the window's thread and so apply them in the order they were posted. Button clicks go
// the other way, straight to the search, and closing is left to its OnClose.
SearchMessage::SearchMessage(int diskNumber, uint32_t bytesPerSector, uint64_t firstSector,
                             uint64_t lastSector, std::string searchText, SearchMode mode,
                             QWidget *parent)
    : QDialog(parent) {
  setObjectName("159");
  setWindowTitle(QString::fromUtf8("検索結果"));
  auto *top = new QVBoxLayout(this);
  auto *line = new QHBoxLayout;
  line->addWidget(new QLabel(QString::fromUtf8("検索文字：")));
  text_ = new QLabel;
  text_->setObjectName("1145");
  line->addWidget(text_, 1);
  current_ = new QLabel("0");
  current_->setObjectName("1144");
  line->addWidget(current_);
  line->addWidget(new QLabel("/"));
  last_ = new QLabel("0");
  last_->setObjectName("1142");
  line->addWidget(last_);
  percent_ = new QLabel("0");
  percent_->setObjectName("1141");
  percent_->setMinimumWidth(30);
  percent_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  line->addWidget(percent_);
  line->addWidget(new QLabel("%"));
  line->addSpacing(12);
  line->addWidget(new QLabel(QString::fromUtf8("残り時間 :")));
  timeLeft_ = new QLabel;
  timeLeft_->setObjectName("timeLeft");
  timeLeft_->setMinimumWidth(90);
  line->addWidget(timeLeft_);
  top->addLayout(line);
  progress_ = new QProgressBar;
  progress_->setObjectName("1137");
  progress_->setRange(0, 100);
  progress_->setValue(0);
  top->addWidget(progress_);
  results_ = new QPlainTextEdit;
  results_->setObjectName("1156");
  results_->setReadOnly(true);
  results_->setMinimumSize(420, 220);
  top->addWidget(results_, 1);
  auto *buttons = new QHBoxLayout;
  pause_ = new QPushButton(QString::fromUtf8("一時停止"));
  pause_->setObjectName("1157");
  resume_ = new QPushButton(QString::fromUtf8("再開"));
  resume_->setObjectName("1158");
  // Only pausing makes sense at first; from then on the search switches both buttons through
  // SetButtons.
  resume_->setEnabled(false);
  auto *save = new QPushButton(QString::fromUtf8("ファイルに出力"));
  save->setObjectName("1131");
  for (QPushButton *b : {pause_, resume_, save}) {
    b->setAutoDefault(false);
    buttons->addWidget(b);
  }
  buttons->addStretch(1);
  top->addLayout(buttons);

  // The proposed name is the host name directly followed by the date as eight digits. The save
  // handler looks this function up at each click, so replacing it after construction takes effect.
  chooseFile = [this] {
    const QString name = QSysInfo::machineHostName() + QDate::currentDate().toString("yyyyMMdd");
    return QFileDialog::getSaveFileName(this, QString(), name,
                                        QString::fromUtf8("テキストファイル(*.txt)"))
        .toStdString();
  };
  // The handlers use search_, which is still null here; clicks are only delivered once the
  // constructor has finished.
  connect(pause_, &QPushButton::clicked, this, [this] { search_->OnPause(); });
  connect(resume_, &QPushButton::clicked, this, [this] { search_->OnResume(); });
  connect(save, &QPushButton::clicked, this, [this] {
    const std::string path = chooseFile();
    if (!path.empty())
      search_->SaveSearchResults(path);
  });
  // SearchView is a private base, so the conversion has to be made here; std::make_unique could
  // not do it from outside the class.
  search_ =
      std::make_unique<SectorSearch>(diskNumber, bytesPerSector, firstSector, lastSector,
                                     std::move(searchText), mode, static_cast<SearchView *>(this));
}

// Updates still queued when the search has ended are dropped by Qt together with the window.
SearchMessage::~SearchMessage() {
  // The worker writes through this window: it ends before the window does.
  search_.reset();
}

QString SearchMessage::ResultText() const { return results_->toPlainText(); }

// A false from OnClose keeps the window open.
void SearchMessage::reject() {
  if (search_->OnClose())
    QDialog::reject();
}

void SearchMessage::AppendResult(const std::string &text) {
  const QString line = QString::fromStdString(text);
  QMetaObject::invokeMethod(
      this,
      [this, line] {
        // insertText adds no line break of its own, so the text must bring its line ends.
        // textCursor returns a copy, which has to be set back before the view can scroll to it.
        QTextCursor cursor = results_->textCursor();
        cursor.movePosition(QTextCursor::End);
        // The captured string is const inside the lambda, so a copy is stripped: "a\r\nb" goes in
        // as "a\nb".
        cursor.insertText(QString(line).remove(QChar(u'\r')));
        results_->setTextCursor(cursor);
        results_->ensureCursorVisible();
      },
      Qt::QueuedConnection);
}

void SearchMessage::ShowFields(const SearchFields &f) {
  QMetaObject::invokeMethod(
      this,
      [this, f] {
        text_->setText(QString::fromStdString(f.searchText));
        current_->setText(QString::number(f.currentSector));
        last_->setText(QString::number(f.lastSector));
        percent_->setText(QString::number(f.percent));
        progress_->setValue(f.percent);
        timeLeft_->setText(QString::fromStdString(f.timeLeft));
      },
      Qt::QueuedConnection);
}

void SearchMessage::SetButtons(bool pauseEnabled, bool resumeEnabled) {
  QMetaObject::invokeMethod(
      this,
      [this, pauseEnabled, resumeEnabled] {
        pause_->setEnabled(pauseEnabled);
        resume_->setEnabled(resumeEnabled);
      },
      Qt::QueuedConnection);
}
