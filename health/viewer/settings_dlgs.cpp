// The refresh interval and evaluation settings dialogs of the viewer.
#include "health/viewer/settings_dlgs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/prompt.h"

namespace {

QString Q(const char *text) { return QString::fromUtf8(text); }
QString Q(const std::string &text) { return QString::fromStdString(text); }

// The id becomes the object name, under which the control can be found again. The button has no
// parent yet; it gets one from the layout it is put into.
QPushButton *Button(const char *text, const char *id) {
  auto *b = new QPushButton(Q(text));
  b->setObjectName(id);
  return b;
}

// Cancel is wired to reject here, but OK is handed back through `ok`, because each dialog connects
// its own check that may keep the dialog open.
QHBoxLayout *OkCancelRow(QDialog *dialog, QPushButton *&ok) {
  ok = Button("OK", "1");
  ok->setDefault(true);
  auto *cancel = Button("キャンセル", "2");
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  auto *row = new QHBoxLayout;
  row->addStretch();
  row->addWidget(ok);
  row->addWidget(cancel);
  return row;
}

// Returns an empty string when the user cancels, which OnBrowse takes as "keep the present
// program".
std::string AskProgramWithQt(QWidget *parent) {
  QFileDialog dialog(parent, Q("実行するアプリケーションを選択してください。"));
  dialog.setNameFilters({Q("実行可能ファイル(*.exe)"), Q("すべてのファイル(*)")});
  dialog.setDefaultSuffix("exe");
  // ExistingFile limits the choice to one file that is there, so front() below is the whole
  // answer.
  dialog.setFileMode(QFileDialog::ExistingFile);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
    return {};
  return dialog.selectedFiles().front().toStdString();
}

} // namespace

// ---- refresh interval ----

CUpdateSetDlg::CUpdateSetDlg(int interval, QWidget *parent)
    : QDialog(parent), m_Interval(interval) {
  setWindowTitle(Q("自動更新の設定"));
  auto *layout = new QVBoxLayout(this);
  auto *group = new QGroupBox(Q("S.M.A.R.T. の情報を取得する間隔"));
  auto *row = new QHBoxLayout(group);
  row->addWidget(new QLabel(Q("更新間隔 :")));
  m_List = new QComboBox;
  m_List->setObjectName("1002");
  m_List->addItem(Q("自動更新なし"));
  // Number i lands at index i because index 0 is already taken by the "no refresh" entry. The
  // index is therefore the interval itself: index 15 means 15 minutes.
  for (int i = 1; i <= 60; ++i)
    m_List->addItem(QString::number(i));
  row->addWidget(m_List);
  row->addWidget(new QLabel(Q("分")));
  auto *standard = Button("標準に戻す(&D)", "1004");
  row->addWidget(standard);
  layout->addWidget(group);
  QPushButton *ok = nullptr;
  layout->addLayout(OkCancelRow(this, ok));
  connect(standard, &QPushButton::clicked, this, &CUpdateSetDlg::OnDefault);
  connect(ok, &QPushButton::clicked, this, &CUpdateSetDlg::OnOK);

  // An interval without an entry, such as -1 or 61, becomes 5; 0 and 60 stay. Without this the
  // list would start with nothing selected. Interval() then returns 5 even if the dialog is
  // cancelled.
  if (m_Interval < 0 || m_Interval > 60)
    m_Interval = 5;
  m_List->setCurrentIndex(m_Interval);
}

// Moves the selection but leaves m_Interval alone, so Cancel still discards it.
void CUpdateSetDlg::OnDefault() { m_List->setCurrentIndex(5); }

void CUpdateSetDlg::OnOK() {
  const int index = m_List->currentIndex();
  // The index is -1 when nothing is selected. Returning before accept() keeps the dialog open and
  // m_Interval as it was.
  if (index < 0 || index > 60) {
    plat::message("更新間隔の設定に失敗しました。", kViewerCaption, plat::Icon::Warning);
    return;
  }
  m_Interval = index;
  accept();
}

// ---- evaluation settings ----

CEvaluateSet::CEvaluateSet(const EvaluateValues &values, QWidget *parent)
    : QDialog(parent), chooseProgram(AskProgramWithQt), m_Values(values) {
  setWindowTitle(Q("評価に関する設定"));
  auto *layout = new QVBoxLayout(this);

  auto *options = new QGroupBox(Q("評価オプション"));
  auto *optionsRow = new QVBoxLayout(options);
  m_Vendor = new QCheckBox(Q("メーカー独自の属性値は評価しない。(&B)"));
  m_Vendor->setObjectName("1011");
  optionsRow->addWidget(m_Vendor);
  layout->addWidget(options);

  auto *temperature = new QGroupBox(Q("ハードディスクの警告温度"));
  auto *temperatureRow = new QHBoxLayout(temperature);
  temperatureRow->addWidget(new QLabel(Q("ハードディスクの温度が")));
  m_Temperature = new QComboBox;
  m_Temperature->setObjectName("1002");
  // The temperature is also stored as item data, since index and value differ here: index 15 holds
  // 50.
  for (int t = 35; t <= 60; ++t)
    m_Temperature->addItem(QString::number(t), t);
  temperatureRow->addWidget(m_Temperature);
  temperatureRow->addWidget(new QLabel(Q("℃ 以上なら警告する。")));
  temperatureRow->addStretch();
  layout->addWidget(temperature);

  auto *action = new QGroupBox(Q("警告時の動作"));
  auto *grid = new QGridLayout(action);
  m_Message = new QCheckBox(Q("メッセージを表示する(&M)"));
  m_Message->setObjectName("1012");
  m_Program = new QCheckBox(Q("プログラムを実行する(&X)"));
  m_Program->setObjectName("1013");
  m_Path = new QLineEdit;
  m_Path->setObjectName("1014");
  // The path can't be typed, so after construction it changes through OnBrowse alone, which keeps
  // the field and m_Values.path in step.
  m_Path->setReadOnly(true);
  m_Path->setMinimumWidth(300);
  m_Browse = Button("参照(&R)", "1004");
  m_OptionsLabel = new QLabel(Q("オプション :"));
  m_OptionsLabel->setObjectName("1016");
  m_Options = new QLineEdit;
  m_Options->setObjectName("1015");
  m_Options->setMaxLength(519);
  grid->addWidget(m_Message, 0, 0, 1, 3);
  grid->addWidget(m_Program, 1, 0, 1, 3);
  grid->addWidget(m_Path, 2, 0, 1, 2);
  grid->addWidget(m_Browse, 2, 2);
  grid->addWidget(m_OptionsLabel, 3, 0);
  grid->addWidget(m_Options, 3, 1, 1, 2);
  layout->addWidget(action);

  QPushButton *ok = nullptr;
  layout->addLayout(OkCancelRow(this, ok));

  // The box is worded as "do not evaluate", so it is the reverse of the value: 0 ticks it and 1
  // clears it.
  m_Vendor->setChecked(m_Values.evaluate_vendor != 1);
  m_Message->setChecked(m_Values.warning_msg == 1);
  m_Program->setChecked(m_Values.warning_exe == 1);
  // setChecked doesn't emit clicked, so OnProgramClicked never runs for the starting state and the
  // controls must be set here.
  EnableProgramControls();
  m_Path->setText(Q(m_Values.path));
  m_Options->setText(Q(m_Values.options));
  // findData gives -1 for a temperature outside 35 to 60. The list then shows no selection, and
  // m_Values keeps the old number until the user picks another.
  m_Temperature->setCurrentIndex(m_Temperature->findData(m_Values.warning_temperature));

  // The signals clicked and activated come from user actions, not from the setters above, so
  // filling the controls writes nothing back into m_Values.
  connect(m_Vendor, &QCheckBox::clicked, this, &CEvaluateSet::OnVendorClicked);
  connect(m_Message, &QCheckBox::clicked, this, &CEvaluateSet::OnMessageClicked);
  connect(m_Program, &QCheckBox::clicked, this, &CEvaluateSet::OnProgramClicked);
  connect(m_Temperature, &QComboBox::activated, this, &CEvaluateSet::OnTemperatureChanged);
  connect(m_Browse, &QPushButton::clicked, this, &CEvaluateSet::OnBrowse);
  connect(ok, &QPushButton::clicked, this, &CEvaluateSet::OnOK);
}

void CEvaluateSet::EnableProgramControls() {
  const bool on = m_Program->isChecked();
  for (QWidget *w : {static_cast<QWidget *>(m_Browse), static_cast<QWidget *>(m_OptionsLabel),
                     static_cast<QWidget *>(m_Options), static_cast<QWidget *>(m_Path)})
    w->setEnabled(on);
}

void CEvaluateSet::OnVendorClicked() { m_Values.evaluate_vendor = m_Vendor->isChecked() ? 0 : 1; }
void CEvaluateSet::OnMessageClicked() { m_Values.warning_msg = m_Message->isChecked() ? 1 : 0; }

// Unticking greys out the path and options but doesn't erase them, so ticking again brings them
// back.
void CEvaluateSet::OnProgramClicked() {
  m_Values.warning_exe = m_Program->isChecked() ? 1 : 0;
  EnableProgramControls();
}

void CEvaluateSet::OnTemperatureChanged(int index) {
  if (index >= 0)
    m_Values.warning_temperature = m_Temperature->itemData(index).toInt();
}

void CEvaluateSet::OnBrowse() {
  // Calling an empty std::function would throw, so an unset chooseProgram counts as a cancelled
  // choice.
  const std::string name = chooseProgram ? chooseProgram(this) : std::string();
  if (name.empty())
    return;
  m_Values.path = name.substr(0, 259);
  m_Path->setText(Q(m_Values.path));
}

// The click handlers have already stored everything but the options text, which is picked up here.
// Values() can thus hold edits after Cancel too, and a caller must look at the dialog's result
// first.
void CEvaluateSet::OnOK() {
  // A missing program matters only while the run-program option is on; otherwise an empty path is
  // accepted.
  if (m_Values.warning_exe == 1 && m_Path->text().isEmpty()) {
    plat::message("実行するアプリケーションが選択されていません。", kViewerCaption,
                  plat::Icon::Warning);
    return;
  }
  m_Values.options = m_Options->text().left(519).toStdString();
  accept();
}
