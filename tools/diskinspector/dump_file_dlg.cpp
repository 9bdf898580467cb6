// SaveDumpFile: the sector dump dialog.
#include "tools/diskinspector/dump_file_dlg.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QSlider>
#include <QVBoxLayout>

#include "platform/prompt.h"

namespace {

// Also the title of the message boxes this dialog shows.
constexpr const char *kCaption = "セクターダンプを出力";

QSlider *MakeSlider(const char *id) {
  auto *slider = new QSlider(Qt::Horizontal);
  slider->setObjectName(id);
  // The same 0 to 100 scale that DumpRangeModel uses for its slider positions.
  slider->setRange(0, 100);
  return slider;
}

// Accepts digits only. Twenty of them are enough for the largest 64-bit number; anything above the
// disk's highest sector is cut down by the model. An empty field is allowed and counts as 0.
QLineEdit *MakeNumberEdit(const char *id) {
  auto *edit = new QLineEdit;
  edit->setObjectName(id);
  edit->setValidator(
      new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,20}")), edit));
  edit->setMinimumWidth(150);
  return edit;
}

} // namespace

// Builds the controls, then connects them, then calls ShowFields to fill them from the model. The
// model holds the range, type and path; the handlers pass input to it and show what it made of it.
SaveDumpFile::SaveDumpFile(int diskNumber, uint32_t bytesPerSector, std::string modelText,
                           uint64_t start, uint64_t end, uint64_t highest, QWidget *parent)
    : QDialog(parent), model_(std::move(modelText), start, end, highest), diskNumber_(diskNumber),
      bytesPerSector_(bytesPerSector) {
  setObjectName("161");
  setWindowTitle(QString::fromUtf8(kCaption));
  auto *top = new QVBoxLayout(this);

  auto *rangeBox = new QGroupBox(QString::fromUtf8("出力する範囲の指定"));
  auto *grid = new QGridLayout(rangeBox);
  auto *rangeRow = new QHBoxLayout;
  rangeRow->addWidget(new QLabel(QString::fromUtf8("指定可能な範囲：")));
  auto *range = new QLabel(QString::fromStdString(model_.RangeText()));
  range->setObjectName("1171");
  rangeRow->addWidget(range);
  rangeRow->addStretch(1);
  grid->addLayout(rangeRow, 0, 0, 1, 3);
  grid->addWidget(new QLabel(QString::fromUtf8("開始セクター")), 1, 0);
  grid->addWidget(new QLabel(QString::fromUtf8("終了セクター")), 1, 2);
  startEdit_ = MakeNumberEdit("1167");
  endEdit_ = MakeNumberEdit("1138");
  grid->addWidget(startEdit_, 2, 0);
  grid->addWidget(new QLabel(QString::fromUtf8("～")), 2, 1);
  grid->addWidget(endEdit_, 2, 2);
  startSlider_ = MakeSlider("1168");
  endSlider_ = MakeSlider("1169");
  grid->addWidget(startSlider_, 3, 0);
  grid->addWidget(endSlider_, 3, 2);
  top->addWidget(rangeBox);

  auto *typeBox = new QGroupBox(QString::fromUtf8("保存形式"));
  auto *typeRow = new QHBoxLayout(typeBox);
  text_ = new QRadioButton(QString::fromUtf8("テキスト"));
  text_->setObjectName("1172");
  raw_ = new QRadioButton(QString::fromUtf8("バイナリ"));
  raw_->setObjectName("1173");
  // Done before the toggled signal is connected, so no handler runs; it agrees with the model's
  // initial type, kDumpText.
  text_->setChecked(true);
  typeRow->addWidget(text_);
  typeRow->addWidget(raw_);
  typeRow->addStretch(1);
  top->addWidget(typeBox);

  top->addWidget(new QLabel(QString::fromUtf8("保存先フォルダ：")));
  auto *pathRow = new QHBoxLayout;
  path_ = new QLineEdit;
  path_->setObjectName("1166");
  path_->setMinimumWidth(360);
  pathRow->addWidget(path_, 1);
  auto *browse = new QPushButton("...");
  browse->setObjectName("1166_browse");
  // Without this, Enter in one of the fields could press the button, as QDialog gives its push
  // buttons auto-default behaviour. The same goes for the two buttons at the bottom.
  browse->setAutoDefault(false);
  pathRow->addWidget(browse);
  top->addLayout(pathRow);

  progress_ = new QProgressBar;
  progress_->setObjectName("1137");
  progress_->setRange(0, 100);
  progress_->setValue(0);
  top->addWidget(progress_);

  auto *buttons = new QHBoxLayout;
  buttons->addStretch(1);
  save_ = new QPushButton(QString::fromUtf8("保存"));
  save_->setObjectName("1160");
  save_->setAutoDefault(false);
  auto *cancel = new QPushButton(QString::fromUtf8("キャンセル"));
  cancel->setObjectName("2");
  cancel->setAutoDefault(false);
  buttons->addWidget(save_);
  buttons->addWidget(cancel);
  top->addLayout(buttons);

  // The filter follows the dump type at the time of the call, not at construction. A cancelled
  // file dialog gives an empty string.
  chooseFile = [this](const std::string &proposed) {
    const bool text = model_.dumpType() == kDumpText;
    return QFileDialog::getSaveFileName(
               this, QString(), QString::fromStdString(proposed),
               QString::fromUtf8(text ? "txtファイル(*.txt)" : "imgファイル(*.img)"))
        .toStdString();
  };

  // textEdited is sent for the user's typing but not for setText, so ShowFields can rewrite the
  // field without coming back here.
  connect(startEdit_, &QLineEdit::textEdited, this, [this](const QString &t) {
    model_.OnStartText(t.toStdString());
    ShowFields();
  });
  connect(endEdit_, &QLineEdit::textEdited, this, [this](const QString &t) {
    model_.OnEndText(t.toStdString());
    ShowFields();
  });
  connect(startSlider_, &QSlider::valueChanged, this, [this](int position) {
    // valueChanged is also sent when ShowFields calls setValue. Taking that back would replace an
    // exact typed sector by the rounded one of the slider position.
    if (showing_)
      return;
    model_.OnStartSlider(position);
    ShowFields();
  });
  connect(endSlider_, &QSlider::valueChanged, this, [this](int position) {
    if (showing_)
      return;
    model_.OnEndSlider(position);
    ShowFields();
  });
  // One connection serves both buttons: they exclude each other within the group box, so choosing
  // raw bytes switches this one off.
  connect(text_, &QRadioButton::toggled, this, [this](bool on) {
    // The path is taken from the field first, so that the extension swap in SetDumpType works on
    // what the user sees.
    model_.SetPath(path_->text().toStdString());
    model_.SetDumpType(on ? kDumpText : kDumpRaw);
    ShowFields();
  });
  connect(path_, &QLineEdit::textEdited, this,
          [this](const QString &t) { model_.SetPath(t.toStdString()); });
  connect(browse, &QPushButton::clicked, this, [this] { OnBrowse(); });
  connect(save_, &QPushButton::clicked, this, [this] { OnSave(); });
  connect(cancel, &QPushButton::clicked, this, [this] { reject(); });
  ShowFields();
}

SaveDumpFile::~SaveDumpFile() {
  // The writer drives this window's controls: it is stopped and waited for first.
  if (worker_.joinable()) {
    DumpInProgress = 0;
    // Destroying a std::thread that is still joinable would end the program, and the writer uses
    // job_ and this dialog until it returns.
    worker_.join();
  }
}

void SaveDumpFile::ShowFields() {
  showing_ = true;
  const QString start = QString::number(model_.start());
  const QString end = QString::number(model_.end());
  // Written only when different, because setText moves the cursor to the end. Typing "007" gives 7
  // and is rewritten, while a plain "70" is left alone.
  if (startEdit_->text() != start)
    startEdit_->setText(start);
  if (endEdit_->text() != end)
    endEdit_->setText(end);
  startSlider_->setValue(model_.startSlider());
  endSlider_->setValue(model_.endSlider());
  const QString path = QString::fromStdString(model_.path());
  if (path_->text() != path)
    path_->setText(path);
  showing_ = false;
}

void SaveDumpFile::OnBrowse() {
  const std::string proposed = model_.ProposedName();
  // The proposal is put into the field and the model before asking, so it stays as the path when
  // the file dialog is cancelled.
  path_->setText(QString::fromStdString(proposed));
  model_.SetPath(proposed);
  const std::string chosen = chooseFile ? chooseFile(proposed) : std::string();
  if (!chosen.empty()) {
    model_.SetPath(chosen);
    ShowFields();
  }
}

void SaveDumpFile::OnSave() {
  // Still joinable means a dump is running or its end is not yet handled; job_ is in the writer's
  // use and must not be overwritten.
  if (worker_.joinable())
    return;
  model_.SetPath(path_->text().toStdString());
  const std::string refusal = model_.CheckSave();
  if (!refusal.empty()) {
    plat::message(refusal, kCaption, plat::Icon::None);
    // CheckSave may have raised the end sector, so the fields are refreshed after a refusal.
    ShowFields();
    if (refusal == kDumpRangeMessage)
      endEdit_->setFocus();
    return;
  }
  // The job is filled completely before the thread starts and is left alone until it has been
  // joined.
  job_ = DumpJob{};
  job_.diskNumber = diskNumber_;
  job_.startSector = model_.start();
  job_.endSector = model_.end();
  job_.path = model_.path();
  job_.bytesPerSector = bytesPerSector_;
  job_.dumpType = model_.dumpType();
  job_.view = this;
  job_.hasWindow = 1;
  progress_->setValue(0);
  save_->setEnabled(false);
  // Set before the thread starts; set later, it could undo a stop request.
  DumpInProgress = 1;
  worker_ = std::thread([this] {
    WriteSectorDump(job_);
    // A thread cannot join itself, so its end is handed to the window's thread through the event
    // queue.
    QMetaObject::invokeMethod(
        this, [this] { OnWriterEnd(); }, Qt::QueuedConnection);
  });
}

void SaveDumpFile::OnWriterEnd() {
  // WaitForDump may have joined already, in which case the queued call finds nothing to join.
  if (worker_.joinable())
    worker_.join();
  save_->setEnabled(true);
}

void SaveDumpFile::WaitForDump() {
  if (worker_.joinable())
    worker_.join();
  // The writer's last writes to the controls are still queued.
  QCoreApplication::processEvents();
  save_->setEnabled(true);
}

// While a dump runs, "Yes" only clears the flag that asks the writer to stop. The dialog stays
// open and has to be closed again once the writer's end is handled.
void SaveDumpFile::reject() {
  if (!worker_.joinable()) {
    QDialog::reject();
    return;
  }
  if (plat::ask("ダンプの出力を停止しますか？", kCaption, plat::Buttons::YesNo,
                plat::Icon::Question, plat::Answer::No) == plat::Answer::Yes)
    DumpInProgress = 0;
}

void SaveDumpFile::SetProgress(int percent) {
  // Called on the writer's thread this is queued for the window's thread, since widgets may be
  // touched only there; called on the window's thread it runs at once.
  QMetaObject::invokeMethod(
      this, [this, percent] { progress_->setValue(percent); }, Qt::AutoConnection);
}

void SaveDumpFile::EnableSave(bool enable) {
  QMetaObject::invokeMethod(
      this, [this, enable] { save_->setEnabled(enable); }, Qt::AutoConnection);
}
