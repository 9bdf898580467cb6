// CDiskViewDlg: the disk viewer.
#include "tools/diskinspector/disk_view_dlg.h"

#include <QFontDatabase>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QVBoxLayout>

#include "platform/prompt.h"
#include "tools/diskinspector/dump_file_dlg.h"
#include "tools/diskinspector/search_message_dlg.h"

// Builds and drives a dialog that shows one sector at a time. The buttons, the scroll bar and the
// typed number all change model_ first and then call ShowSector, which reads the sector and sets
// the field, the dump and the bar from the model. showing_ marks the time in which ShowSector
// writes, so that its own change of the field is not taken for typing. Searches and saved dumps
// start from the model's current sector.
CDiskViewDlg::CDiskViewDlg(int diskNumber, std::string modelText, uint32_t bytesPerSector,
                           QWidget *parent)
    : QDialog(parent), model_(diskNumber, bytesPerSector), modelText_(std::move(modelText)) {
  setObjectName("140");
  setWindowTitle(QString::fromUtf8("ディスクビューア"));
  auto *top = new QVBoxLayout(this);

  auto *head = new QGroupBox;
  auto *headRow = new QHBoxLayout(head);
  disk_ = new QLabel(QString::fromStdString(model_.DiskText()));
  disk_->setObjectName("1011");
  headRow->addWidget(disk_);
  headRow->addStretch(1);
  headRow->addWidget(new QLabel(QString::fromUtf8("現在のセクター :")));
  sector_ = new QLineEdit;
  sector_->setObjectName("1012");
  sector_->setMinimumWidth(150);
  headRow->addWidget(sector_);
  last_ = new QLabel(QString::fromStdString(model_.LastText()));
  last_->setObjectName("1013");
  headRow->addWidget(last_);
  top->addWidget(head);

  auto *searchBox = new QGroupBox(QString::fromUtf8("セクター検索"));
  auto *searchRow = new QHBoxLayout(searchBox);
  searchRow->addWidget(new QLabel(QString::fromUtf8("検索データ")));
  searchText_ = new QLineEdit;
  searchText_->setObjectName("1135");
  searchText_->setMaxLength(64);
  searchRow->addWidget(searchText_, 1);
  const char *modeNames[3] = {"ascii", "unicode", "Hex"};
  for (int i = 0; i < 3; ++i) {
    modes_[i] = new QRadioButton(modeNames[i]);
    modes_[i]->setObjectName(QString::number(1152 + i));
    searchRow->addWidget(modes_[i]);
    connect(modes_[i], &QRadioButton::toggled, this, [this, i](bool on) {
      if (on)
        SetSearchMode(static_cast<SearchMode>(i));
    });
  }
  modes_[0]->setChecked(true);
  auto *startSearch = new QPushButton(QString::fromUtf8("検索開始"));
  startSearch->setObjectName("1134");
  startSearch->setAutoDefault(false);
  connect(startSearch, &QPushButton::clicked, this, [this] { OnStartSearch(); });
  searchRow->addWidget(startSearch);
  top->addWidget(searchBox);

  dump_ = new QPlainTextEdit;
  dump_->setObjectName("1014");
  dump_->setReadOnly(true);
  // This must follow setReadOnly, which resets the flags to mouse selection. The keyboard flag
  // gives the read-only box a cursor that keys can move.
  dump_->setTextInteractionFlags(Qt::TextSelectableByKeyboard | Qt::TextSelectableByMouse);
  dump_->setLineWrapMode(QPlainTextEdit::NoWrap);
  dump_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPixelSize(14);
  dump_->setFont(font);
  const QFontMetrics metrics(font);
  dump_->setMinimumSize(metrics.horizontalAdvance(QString(75, QLatin1Char('0'))) + 40,
                        metrics.lineSpacing() * kDumpPageLines / 2);
  // The filter sees a key before the box does, so OnDumpKey's paging replaces the box's own.
  dump_->installEventFilter(this);
  top->addWidget(dump_, 1);

  scroll_ = new QScrollBar(Qt::Horizontal);
  scroll_->setObjectName("1181");
  scroll_->setRange(0, kScrollRange);
  scroll_->setPageStep(1);
  top->addWidget(scroll_);

  auto *buttons = new QHBoxLayout;
  const struct {
    const char *id;
    const char *text;
    void (SectorViewModel::*step)();
  } moves[] = {{"1018", "<<", &SectorViewModel::BigBack},
               {"1016", "< 前のセクター", &SectorViewModel::Previous},
               {"1017", "次のセクター >", &SectorViewModel::Next},
               {"1019", ">>", &SectorViewModel::BigForward}};
  for (const auto &m : moves) {
    auto *button = new QPushButton(QString::fromUtf8(m.text));
    button->setObjectName(m.id);
    button->setAutoDefault(false);
    // The lambda copies this pointer, since the moves table is gone once the constructor returns.
    const auto step = m.step;
    connect(button, &QPushButton::clicked, this, [this, step] { Move(step); });
    buttons->addWidget(button);
  }
  buttons->addStretch(1);
  auto *dump = new QPushButton(QString::fromUtf8("ダンプを保存"));
  dump->setObjectName("1159");
  dump->setAutoDefault(false);
  connect(dump, &QPushButton::clicked, this, [this] { OnSaveDump(); });
  buttons->addWidget(dump);
  auto *cancel = new QPushButton(QString::fromUtf8("キャンセル"));
  cancel->setObjectName("2");
  cancel->setAutoDefault(false);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  buttons->addWidget(cancel);
  top->addLayout(buttons);

  runModal = [](QDialog &dialog) { return dialog.exec(); };
  // actionTriggered fires before the bar takes its new value, and ShowSector then sets the model's
  // position, so the bar follows the sector and not its own step. A drag falls to the default case
  // and is handled by sliderMoved below.
  connect(scroll_, &QScrollBar::actionTriggered, this, [this](int action) {
    switch (action) {
    case QAbstractSlider::SliderSingleStepAdd:
    case QAbstractSlider::SliderPageStepAdd:
      Move(&SectorViewModel::BigForward);
      break;
    case QAbstractSlider::SliderSingleStepSub:
    case QAbstractSlider::SliderPageStepSub:
      Move(&SectorViewModel::BigBack);
      break;
    default:
      break;
    }
  });
  connect(scroll_, &QScrollBar::sliderMoved, this, [this](int position) {
    model_.Track(position);
    ShowSector();
  });
  connect(sector_, &QLineEdit::textChanged, this, [this](const QString &text) {
    // Without this test the setText in ShowSector would come back here as typing and call
    // ShowSector from inside itself.
    if (showing_)
      return;
    model_.Type(text.toStdString());
    ShowSector();
  });
  ShowSector();
}

void CDiskViewDlg::Move(void (SectorViewModel::*step)()) {
  (model_.*step)();
  ShowSector();
}

void CDiskViewDlg::ShowSector() {
  showing_ = true;
  const QString field = QString::fromStdString(model_.SectorFieldText());
  // Writing only a differing text leaves the cursor where the user is typing, as setText would
  // move it to the end. When the model holds another text than the one typed, the field changes to
  // the model's.
  if (sector_->text() != field)
    sector_->setText(field);
  const SectorViewModel::Dump dump = model_.ReadCurrent();
  if (dump.ok) {
    const QString text =
        QString::fromUtf16(dump.text.data(), static_cast<qsizetype>(dump.text.size()));
    // The edit box breaks lines at a line feed; a 0x0A byte stays inside its line as a blank.
    QStringList lines = text.split(QStringLiteral("\r\n"));
    // Each dump line has to stay one text block, because OnDumpKey counts blocks as lines.
    for (QString &line : lines)
      line.replace(QChar(u'\n'), QChar(u' '));
    dump_->setPlainText(lines.join(QChar(u'\n')));
  } else {
    dump_->setPlainText(QString::fromUtf8("セクター %1 を読み込めませんでした。")
                            .arg(QString::fromStdString(model_.SectorFieldText())));
  }
  // While the handle is held down, setValue can emit sliderMoved, which would run Track and this
  // method again in the middle of a drag.
  scroll_->blockSignals(true);
  scroll_->setValue(model_.ScrollPosition());
  scroll_->blockSignals(false);
  showing_ = false;
}

QString CDiskViewDlg::DumpText() const { return dump_->toPlainText(); }

bool CDiskViewDlg::OnDumpKey(int key) {
  QTextCursor cursor = dump_->textCursor();
  const QTextDocument *doc = dump_->document();
  // Puts the cursor at the start of a line, dropping any selection, and scrolls no further than
  // needed to show it.
  auto goLine = [&](int line) {
    cursor.setPosition(doc->findBlockByNumber(line).position());
    dump_->setTextCursor(cursor);
    dump_->ensureCursorVisible();
  };
  const int line = cursor.blockNumber();
  switch (key) {
  case Qt::Key_PageUp:
    goLine(PageUpLine(line));
    return true;
  case Qt::Key_PageDown: {
    const int count = doc->blockCount();
    // Goes past the target first, to the last line when two pages down lies outside the text, and
    // then back to the line from PageDownLine. Coming back from below brings the lines after the
    // target into view, where going straight to it could leave it at the bottom edge.
    if (count > line + 2 * kDumpPageLines)
      goLine(line + 2 * kDumpPageLines);
    else
      goLine(count - 1);
    goLine(PageDownLine(line, count));
    return true;
  }
  case Qt::Key_Home:
    goLine(0);
    return true;
  case Qt::Key_End:
    cursor.movePosition(QTextCursor::End);
    dump_->setTextCursor(cursor);
    dump_->ensureCursorVisible();
    return true;
  default:
    return false;
  }
}

bool CDiskViewDlg::eventFilter(QObject *watched, QEvent *event) {
  // Returning true keeps the key from the box; other keys and events go on as usual.
  if (watched == dump_ && event->type() == QEvent::KeyPress)
    if (OnDumpKey(static_cast<QKeyEvent *>(event)->key()))
      return true;
  return QDialog::eventFilter(watched, event);
}

void CDiskViewDlg::SetSearchMode(SearchMode mode) {
  mode_ = mode;
  // A smaller limit also cuts the text already in the field: of 20 characters entered as ascii,
  // the first 16 remain when Hex is chosen.
  searchText_->setMaxLength(mode == kSearchHex ? static_cast<int>(kMaxHexDigits) : 64);
  // Needed when the call does not come from a click. setChecked then signals and enters this
  // method a second time, which ends here because the button is now checked.
  if (!modes_[mode]->isChecked())
    modes_[mode]->setChecked(true);
}

SearchMessage *CDiskViewDlg::OnStartSearch() {
  const SearchInput input = CheckSearchInput(searchText_->text().toStdString(), mode_);
  if (!input.ok) {
    plat::message(input.message, "ディスクビューア", plat::Icon::None);
    return nullptr;
  }
  if (QString::fromStdString(input.text) != searchText_->text())
    searchText_->setText(QString::fromStdString(input.text));
  // Each search owns itself and its copies of the values; the viewer may move on or close.
  auto *window = new SearchMessage(model_.diskNumber(), model_.bytesPerSector(), model_.current(),
                                   model_.last(), input.text, mode_, nullptr);
  // The window deletes itself when closed, so the returned pointer is good only until then.
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->show();
  window->Start();
  return window;
}

void CDiskViewDlg::OnSaveDump() {
  SaveDumpFile dialog(model_.diskNumber(), model_.bytesPerSector(), modelText_, model_.current(),
                      model_.last(), model_.last(), this);
  runModal(dialog);
}
