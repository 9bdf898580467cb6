// The options tool's sheet, pages, password prompt and about box.
#include "tools/duploraprefs/option_pages.h"

#include <algorithm>

#include <QCheckBox>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QValidator>
#include <system_error>

#include "duplora/app/ui/ui_resources.h"
#include "libs/filekit/filekit.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/prompt.h"
#include "tools/duploraprefs/option_password.h"
#include "tools/duploraprefs/option_values.h"
#include "tools/duploraprefs/select_folder_dlg.h"

namespace {

namespace fs = std::filesystem;
using plat::registry::Root;

// Builds the options sheet, its pages, the password prompt and the about box. The sheet shows one
// page at a time, and a page reads its stored settings on its first activation, keeping edits in
// its own members and controls. OK on the sheet asks the pages in turn to save; a page that was
// not opened, or holds no change, writes nothing, and one that writes sets g_OptionsChanged. The
// start data decides whether the Windows PE variant is shown, which drops one page and locks some
// controls. Key sequences typed in the about box can reveal the export buttons on the last page.
constexpr const char *kCaption = "Sorvane/Duplora - オプション設定";
constexpr const char *kChooseFolder = "フォルダーを選択してください。";

QString Q(const char *utf8) { return QString::fromUtf8(utf8); }
QString Q(const std::string &utf8) { return QString::fromStdString(utf8); }

void Say(const std::string &text, plat::Icon icon) { plat::message(text, kCaption, icon); }

// The local file of a path the pages keep: a drive-letter path through the machine's volumes,
// any other path as it is.
fs::path Local(const std::string &path) {
  // Only the colon in second place marks a drive-letter path. One that cannot be mapped becomes an
  // empty path, so callers can test for that before using the result.
  if (path.size() >= 2 && path[1] == ':') {
    auto host = plat::fs::host_path(path, plat::fs::Access::Write);
    return host ? *host : fs::path();
  }
  return path;
}

// Strips every trailing backslash and, with front set, every leading one: "C:\Logs\" becomes
// "C:\Logs". A bare root "C:\" would shrink to "C:", so callers that may hold a root check the
// length first.
std::string TrimBackslashes(std::string path, bool front) {
  while (!path.empty() && path.back() == '\\')
    path.pop_back();
  while (front && !path.empty() && path.front() == '\\')
    path.erase(path.begin());
  return path;
}

bool SameIgnoringCase(const std::string &a, const std::string &b) {
  return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) == 0;
}

// Gives the key codes that CPrefsAboutDlg::OnKey collects. Letters and digits already have the
// right value in Qt's low byte, but the arrow keys do not: Key_Left ends in 0x12, so the arrows
// are mapped by hand.
int VirtualKeyOf(const QKeyEvent &event) {
  switch (event.key()) {
  case Qt::Key_Left:
    return 0x25;
  case Qt::Key_Up:
    return 0x26;
  case Qt::Key_Right:
    return 0x27;
  case Qt::Key_Down:
    return 0x28;
  default:
    return event.key() & 0xFF;
  }
}

} // namespace

// --- COptionPageBase -------------------------------------------------------------------------

COptionPageBase::COptionPageBase(const QString &caption, const QString &title, QWidget *parent)
    : QWidget(parent), caption_(caption) {
  auto *layout = new QVBoxLayout(this);
  auto *heading = new QLabel(title, this);
  heading->setObjectName("1005");
  QFont font(QStringLiteral("ＭＳ Ｐゴシック"));
  font.setPixelSize(14);
  font.setBold(true);
  heading->setFont(font);
  QPalette blue = heading->palette();
  blue.setColor(QPalette::WindowText, QColor(0, 64, 255));
  heading->setPalette(blue);
  layout->addWidget(heading);
  // Derived pages put their own layout on body_, which takes all spare height and so keeps the
  // reset button at the bottom.
  body_ = new QWidget(this);
  layout->addWidget(body_, 1);
  auto *row = new QHBoxLayout;
  row->addStretch();
  auto *reset = new QPushButton(Q("標準設定に戻す(&N)"), this);
  reset->setObjectName("1019");
  row->addWidget(reset);
  layout->addLayout(row);
  // The call is virtual and made at click time, so the button resets whichever page was built on
  // this base.
  connect(reset, &QPushButton::clicked, this, [this] { ResetToDefaults(); });
}

// Load runs on the first activation only, so going back to a page keeps edits that are not saved
// yet. OnActivate runs every time. Pages rely on the loaded flag in OnOK: without it, an unopened
// page would compare and save values it never read.
void COptionPageBase::Activate() {
  if (!loaded_) {
    loaded_ = true;
    Load();
  }
  OnActivate();
}

// --- DuploraOptionPage -----------------------------------------------------------------------

namespace {

// The temporary-file size box: up to three digits may be typed whatever their number, so a
// size past the limit reaches the page's clamp (which makes 150 read 100) instead of losing
// the key that took it there (150 left as 15).
class SizeSpinBox : public QSpinBox {
public:
  using QSpinBox::QSpinBox;

protected:
  QValidator::State validate(QString &text, int &) const override {
    // An empty text passes the digit test, since all_of is true for no characters, and is then
    // told apart below as Intermediate.
    if (text.size() > 3 ||
        !std::all_of(text.begin(), text.end(), [](QChar c) { return c >= '0' && c <= '9'; }))
      return QValidator::Invalid;
    return text.isEmpty() ? QValidator::Intermediate : QValidator::Acceptable;
  }
};

} // namespace

DuploraOptionPage::DuploraOptionPage(QWidget *parent)
    : COptionPageBase(Q("一時ファイル"), Q("一時ファイルの設定"), parent) {
  auto *layout = new QVBoxLayout(body_);
  ewf_ = new QCheckBox(Q("パーティションの保護にEWF方式を使用 (&E)"), body_);
  ewf_->setObjectName("1061");
  layout->addWidget(ewf_);
  auto *row = new QHBoxLayout;
  size_ = new SizeSpinBox(body_);
  size_->setObjectName("1003");
  // The range still bounds the arrows and setValue, although validate lets larger numbers be
  // typed.
  size_->setRange(kEwfTempSizeMinGiB, kEwfTempSizeMaxGiB);
  size_->setButtonSymbols(QAbstractSpinBox::UpDownArrows);
  row->addWidget(new QLabel(Q("一時ファイルのサイズ"), body_));
  row->addWidget(size_);
  row->addWidget(new QLabel("GB", body_));
  row->addStretch();
  layout->addLayout(row);
  layout->addStretch();
  // The box's own text, also while it holds no number (the spin box tells only numbers).
  connect(size_->findChild<QLineEdit *>(), &QLineEdit::textChanged, this,
          [this] { ClampSizeText(); });
}

void DuploraOptionPage::Load() {
  // The loaded values are kept beside the controls so that OnOK can tell an edit from an untouched
  // page.
  loadedEwf_ = (ReadOptionSet() & kOptionSetEwfProtection) != 0;
  loadedSize_ = ReadEwfTempSizeGiB();
  ewf_->setChecked(loadedEwf_);
  size_->setValue(loadedSize_);
}

void DuploraOptionPage::ClampSizeText() {
  // The number is the text's leading digits; one outside 1..100 (an empty text included) is
  // put back to the nearer end.
  const QString text = size_->text().trimmed();
  // An empty text leaves no digits, toInt gives 0, and the box goes to the minimum. Since validate
  // allows at most three digits, typed text cannot overflow the conversion. setValue changes the
  // text and so re-enters this method, which then finds a number in range and stops.
  int digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
    ++digits;
  const int number = text.left(digits).toInt();
  if (number < kEwfTempSizeMinGiB)
    size_->setValue(kEwfTempSizeMinGiB);
  else if (number > kEwfTempSizeMaxGiB)
    size_->setValue(kEwfTempSizeMaxGiB);
}

// Changes the controls only; the stored values stay as they are until OnOK.
void DuploraOptionPage::ResetToDefaults() {
  ewf_->setChecked(false);
  size_->setValue(kEwfTempSizeDefaultGiB);
}

void DuploraOptionPage::OnOK() {
  if (!loaded())
    return;
  const bool ewf = ewf_->isChecked();
  const int size = std::clamp(size_->value(), kEwfTempSizeMinGiB, kEwfTempSizeMaxGiB);
  // An unchanged page leaves the registry and g_OptionsChanged alone.
  if (ewf == loadedEwf_ && size == loadedSize_)
    return;
  // The size is stored in the form EwfTempSizeFromGiB gives, not as the number shown in the box.
  WriteOptionDword(Root::LocalMachine, "Ewftempsize", EwfTempSizeFromGiB(size));
  StoreOptionSetBit(kOptionSetEwfProtection, ewf);
  g_OptionsChanged = 1;
}

// --- DuploraOptionCustomPage -----------------------------------------------------------------

DuploraOptionCustomPage::DuploraOptionCustomPage(QWidget *parent)
    : COptionPageBase(Q("コピー設定"), Q("コピー設定"), parent) {
  auto *layout = new QVBoxLayout(body_);
  same_ = new QCheckBox(Q("コピー元ディスクと同じパーティションサイズでコピー (&E)"), body_);
  same_->setObjectName("1068");
  layout->addWidget(same_);
  auto *group = new QVBoxLayout;
  group->setContentsMargins(24, 0, 0, 0);
  fit_ = new QRadioButton(Q("コピー先ディスクにサイズを合わせる (&R)"), body_);
  fit_->setObjectName("1070");
  exclude_ = new QRadioButton(Q("後方の入らないパーティションを除外 (&E)"), body_);
  exclude_->setObjectName("1071");
  none_ = new QRadioButton(Q("コピーしない (&F)"), body_);
  none_->setObjectName("1069");
  for (auto *r : {fit_, exclude_, none_}) {
    // Qt refuses to uncheck the checked button of an auto-exclusive group, which would break the
    // separate setChecked calls in UpdateCustomControls. That method keeps the three exclusive
    // instead, and also restores a checked button that a second click has switched off.
    r->setAutoExclusive(false);
    group->addWidget(r);
  }
  layout->addLayout(group);
  text_ = new QLabel(body_);
  text_->setObjectName("1072");
  text_->setWordWrap(false);
  text_->setMinimumHeight(60);
  text_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  layout->addWidget(text_);
  layout->addStretch();
  // clicked is sent for user actions but not for setChecked, so updating the controls from code
  // does not come back into OnClick. The numbers passed are the buttons' object names.
  connect(same_, &QCheckBox::clicked, this, [this] { OnClick(1068); });
  connect(fit_, &QRadioButton::clicked, this, [this] { OnClick(1070); });
  connect(none_, &QRadioButton::clicked, this, [this] { OnClick(1069); });
  connect(exclude_, &QRadioButton::clicked, this, [this] { OnClick(1071); });
}

// Both members start equal; value_ follows the clicks and OnOK compares the two.
void DuploraOptionCustomPage::Load() { value_ = loaded_ = ReadCustomSet(); }

void DuploraOptionCustomPage::OnActivate() {
  // value_ is 0 only while the same-size box is off, so any other value has to tick it before the
  // radio buttons are updated.
  if (value_ != 0)
    same_->setChecked(true);
  UpdateCustomControls();
}

// Turns a click into the stored value: 0 is the box off, 1 no copy, 2 fit to the target and 3
// leave out partitions that do not fit. Ticking the box starts at 2, and clearing it gives 0
// whatever radio button was chosen.
void DuploraOptionCustomPage::OnClick(int id) {
  const bool on = same_->isChecked();
  switch (id) {
  case 1068:
  case 1070:
    value_ = on ? 2 : 0;
    break;
  case 1069:
    value_ = on ? 1 : 0;
    break;
  case 1071:
    value_ = on ? 3 : 0;
    break;
  default:
    return;
  }
  UpdateCustomControls();
}

void DuploraOptionCustomPage::UpdateCustomControls() {
  static const char *const texts[] = {
      "コピー先ディスクの初期表示はコピー先ディスクに\nサイズを合わせた状態となります。",
      "コピー先ディスクにコピー元ディスクと同じサイズで\n全てのパーティションが入りきらない場合、\n"
      "コピーは行いません。",
      "コピー先ディスクにコピー元ディスクと同じサイズで\n全てのパーティションが入りきらない場合、\n"
      "パーティションサイズを自動的に調整します。",
      "コピー先ディスクにコピー元ディスクと同じサイズで\nコピーできるパーティションのみをコピーしま"
      "す。"
      "\n入らないパーティションは除外されます。"};
  // value_ comes from the registry and indexes the four texts, so anything above 3 leaves the
  // controls as they are.
  if (value_ > 3)
    return;
  none_->setChecked(value_ == 1);
  // With the box off, the fit button is still shown as chosen, but disabled like the other two.
  fit_->setChecked(value_ == 0 || value_ == 2);
  exclude_->setChecked(value_ == 3);
  for (auto *r : {fit_, exclude_, none_})
    r->setEnabled(value_ != 0);
  text_->setText(Q(texts[value_]));
}

void DuploraOptionCustomPage::ResetToDefaults() {
  value_ = 0;
  same_->setChecked(false);
  UpdateCustomControls();
}

void DuploraOptionCustomPage::OnOK() {
  if (!loaded() || value_ == loaded_)
    return;
  WriteOptionDword(Root::LocalMachine, "CustomSet", value_);
  g_OptionsChanged = 1;
}

// --- DuploraOptionOtherPage ------------------------------------------------------------------

DuploraOptionOtherPage::DuploraOptionOtherPage(const PrefsStart &start, QWidget *parent)
    : COptionPageBase(Q("その他の設定"), Q("その他の設定"), parent), start_(start) {
  auto *layout = new QVBoxLayout(body_);
  writeFile_ = new QCheckBox(Q("コピー開始時に設定内容をファイルに出力 (&O)"), body_);
  writeFile_->setObjectName("1063");
  layout->addWidget(writeFile_);
  auto *fileRow = new QHBoxLayout;
  settingsPath_ = new QLineEdit(body_);
  settingsPath_->setObjectName("1023");
  settingsPath_->setReadOnly(true);
  browseFile_ = new QPushButton(Q("参照 (&R)"), body_);
  browseFile_->setObjectName("1024");
  fileRow->addWidget(settingsPath_, 1);
  fileRow->addWidget(browseFile_);
  layout->addLayout(fileRow);
  layout->addWidget(new QLabel(Q("ログファイルの出力先:"), body_));
  auto *logRow = new QHBoxLayout;
  logFolder_ = new QLineEdit(body_);
  logFolder_->setObjectName("1026");
  logFolder_->setReadOnly(true);
  browseLog_ = new QPushButton(Q("変更 (&C)"), body_);
  browseLog_->setObjectName("1025");
  logRow->addWidget(logFolder_, 1);
  logRow->addWidget(browseLog_);
  layout->addLayout(logRow);
  noIntro_ = new QCheckBox(Q("ログオン時に「スライド機能」画面を表示しない (&S)"), body_);
  noIntro_->setObjectName("1062");
  layout->addWidget(noIntro_);
  auto *exports = new QHBoxLayout;
  exportLogs_ = new QPushButton(Q("共通ログを出力(&L)"), body_);
  exportLogs_->setObjectName("1077");
  exportExclude_ = new QPushButton(Q("除外リストを出力(&E)"), body_);
  exportExclude_->setObjectName("1076");
  exports->addWidget(exportLogs_);
  exports->addWidget(exportExclude_);
  exports->addStretch();
  layout->addLayout(exports);
  layout->addStretch();
  // The export buttons stay hidden until OnActivate finds revealExports set.
  exportLogs_->hide();
  exportExclude_->hide();
  settingsPath_->setMinimumWidth(300);

  connect(writeFile_, &QCheckBox::clicked, this, [this] {
    write_ = writeFile_->isChecked();
    UpdateOutputControls();
  });
  connect(browseFile_, &QPushButton::clicked, this, &DuploraOptionOtherPage::BrowseSettingsFile);
  connect(browseLog_, &QPushButton::clicked, this, &DuploraOptionOtherPage::BrowseLogFolder);
  connect(noIntro_, &QCheckBox::clicked, this, [this] {
    if (!start_.windowsPE)
      noShow_ = noIntro_->isChecked();
  });
  connect(exportLogs_, &QPushButton::clicked, this, &DuploraOptionOtherPage::ExportLogs);
  connect(exportExclude_, &QPushButton::clicked, this, &DuploraOptionOtherPage::ExportExcludeList);

  // Both pickers are replaceable members, and the methods below use only the string they return. A
  // cancelled dialog gives an empty string.
  pickSaveFile = [this](const QString &title, const QString &filter, const QString &initial) {
    return QFileDialog::getSaveFileName(this, title, initial, filter).toStdString();
  };
  pickFolder = [this](const QString &prompt) -> std::string {
    // Windows PE uses the tool's own folder dialog in place of Qt's.
    if (start_.windowsPE) {
      CSelectFolderDlg dialog(this);
      dialog.SetPrompt(prompt);
      return dialog.exec() == QDialog::Accepted ? dialog.chosenPath().toStdString() : "";
    }
    return QFileDialog::getExistingDirectory(this, prompt).toStdString();
  };
}

// Reads the defaults first, for the reset button, then the stored values, and shows them. The
// copies taken at the end are what OnOK compares with.
void DuploraOptionOtherPage::Load() {
  defaultSettings_ = DefaultOutputPath(start_.toolPath);
  defaultLog_ = DefaultLogFolder(start_.toolPath);
  settings_ = ReadOutputPath(start_.toolPath);
  write_ = (ReadOptionSet() & kOptionSetWriteSettingsFile) != 0;
  log_ = ReadLogPath(start_.toolPath);
  // The registry holds whether the intro is shown while the check box says not to show it, so the
  // value is inverted here and again when saved.
  noShow_ = !ReadWelcomeReelShown();
  Refresh();
  if (start_.windowsPE)
    for (QWidget *w : std::initializer_list<QWidget *>{writeFile_, settingsPath_, browseFile_})
      w->setEnabled(false);
  loadedSettings_ = settings_;
  loadedLog_ = log_;
  loadedWrite_ = write_;
  loadedNoShow_ = noShow_;
}

// Copies the members into the controls; the path and intro controls are then adjusted to match.
void DuploraOptionOtherPage::Refresh() {
  writeFile_->setChecked(write_);
  settingsPath_->setText(Q(settings_));
  logFolder_->setText(Q(log_));
  UpdateOutputControls();
  UpdateIntroCheck();
}

void DuploraOptionOtherPage::UpdateOutputControls() {
  // The enabled state counts too: on Windows PE the check box is disabled, and a later reset must
  // not switch the path and its button back on.
  const bool on = writeFile_->isChecked() && writeFile_->isEnabled();
  settingsPath_->setEnabled(on);
  browseFile_->setEnabled(on);
}

void DuploraOptionOtherPage::UpdateIntroCheck() {
  // Windows PE shows the box ticked and locked without touching noShow_, so the stored choice is
  // not changed by this display.
  if (start_.windowsPE) {
    noIntro_->setChecked(true);
    noIntro_->setEnabled(false);
  } else {
    noIntro_->setChecked(noShow_);
  }
}

// Runs at each activation, so buttons revealed while another page was open appear when this one is
// next shown.
void DuploraOptionOtherPage::OnActivate() {
  exportLogs_->setVisible(revealExports);
  exportLogs_->setEnabled(revealExports);
  exportExclude_->setVisible(revealExports);
  exportExclude_->setEnabled(revealExports);
}

void DuploraOptionOtherPage::BrowseSettingsFile() {
  const std::string chosen = pickSaveFile(Q("設定ファイルの保存先を選択してください"),
                                          Q("Duplora Configuration file(*.qvf)"), QString());
  // A cancelled dialog returns an empty string and keeps the old path; so does anything no longer
  // than a bare root such as "C:\".
  if (chosen.size() > 3)
    settings_ = chosen;
  settingsPath_->setText(Q(settings_));
}

void DuploraOptionOtherPage::BrowseLogFolder() {
  std::string chosen =
      pickFolder(start_.windowsPE ? Q(kChooseFolder) : Q("ログの保存先を選択してください。"));
  if (chosen.empty())
    return;
  // A three-character root keeps its backslash, since "D:" alone would no longer name the root
  // folder. Longer paths lose theirs: "D:\Logs\" becomes "D:\Logs".
  if (chosen.size() > 3)
    chosen = start_.windowsPE ? TrimBackslashes(chosen, true) : TrimBackslashes(chosen, false);
  log_ = chosen;
  logFolder_->setText(Q(log_));
}

void DuploraOptionOtherPage::ResetToDefaults() {
  write_ = false;
  settings_ = defaultSettings_;
  log_ = defaultLog_;
  // The intro choice is locked on Windows PE and so is left out of the reset there.
  if (!start_.windowsPE)
    noShow_ = true;
  Refresh();
}

// The exports take the folder currently shown on the page, saved or not.
void DuploraOptionOtherPage::ExportLogs() {
  const fs::path logs = Local(log_);
  std::error_code ec;
  // The error_code overload makes a folder that cannot be examined count as missing instead of
  // throwing.
  if (logs.empty() || !fs::is_directory(logs, ec)) {
    Say("出力先フォルダーが存在しません。\n(出力先: " + log_ + ")", plat::Icon::Warning);
    return;
  }
  if (start_.windowsPE) {
    std::string target = pickFolder(Q(kChooseFolder));
    if (target.empty())
      return; // no folder clicked: nothing is copied into a relative folder
    // "D:\Backup\" becomes "D:\Backup\Log", and the root "D:\", which skips the trimming, becomes
    // "D:\Log".
    if (target.size() > 3)
      target = TrimBackslashes(target, true) + "\\";
    target += "Log";
    const fs::path host = Local(target);
    // The target folder is created before the logs are copied into it.
    CreateFolders(host.c_str());
    CopyFilesNoneShell((logs.string() + "/").c_str(), host.c_str(), nullptr, nullptr, "");
    Say(target + " にログをコピーしました。", plat::Icon::Info);
    return;
  }
  const std::string zip = pickSaveFile(Q("ログの出力先"), Q("ZIPファイル(*.zip)"), QString());
  if (zip.empty()) {
    Say("ログが取得できませんでした。(ファイルパスエラー)", plat::Icon::Error);
    return;
  }
  // CompressToZipT receives the address of code, and the value appears in the message when the
  // call reports failure.
  int code = 0;
  const fs::path target = Local(zip);
  if (CompressToZipT((logs.string() + "/").c_str(), target.c_str(), 0, &code))
    Say(zip + " にログを出力しました。", plat::Icon::Info);
  else
    Say("ログが取得できませんでした。(Code = " + std::to_string(code) + ")", plat::Icon::Error);
}

void DuploraOptionOtherPage::ExportExcludeList() {
  const fs::path source = start_.programFolder / "ExcludeList.txt";
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) {
    Say("除外リストが保存されていません。", plat::Icon::Error);
    return;
  }
  const std::string chosen =
      pickSaveFile(Q("除外リストの保存先を選択してください。"),
                   Q("Duplora exclude list file(*.txt)"), Q(source.string()));
  if (chosen.empty())
    return;
  const fs::path target = Local(chosen);
  // An existing file of the chosen name is replaced, and a failure is left in ec rather than
  // thrown.
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
  if (!ec && !target.empty())
    Say("除外リストを出力しました。", plat::Icon::Info);
  else
    Say("除外リストの出力でエラーが発生しました。(エラー：" +
            std::to_string(ec ? plat::error_from_errno(ec.value()) : plat::kPathNotFound) + ")",
        plat::Icon::Error);
}

void DuploraOptionOtherPage::OnOK() {
  if (!loaded())
    return;
  write_ = writeFile_->isChecked();
  // Paths are compared without regard to case, so a change of case alone does not count as an
  // edit.
  if (write_ == loadedWrite_ && SameIgnoringCase(settings_, loadedSettings_) &&
      SameIgnoringCase(log_, loadedLog_) && noShow_ == loadedNoShow_)
    return;
  // This page and the temporary file page each own one bit of the same option set, so only this
  // page's bit is named here.
  StoreOptionSetBit(kOptionSetWriteSettingsFile, write_);
  if (!start_.windowsPE)
    WriteWelcomeReel(!noShow_);
  WriteOptionString("OutputPath", settings_);
  WriteOptionString("Log_Path", log_);
  g_OptionsChanged = 1;
}

// --- CPrefsAboutDlg --------------------------------------------------------------------------

CPrefsAboutDlg::CPrefsAboutDlg(QWidget *parent) : QDialog(parent) {
  setObjectName("100");
  setWindowTitle(Q("バージョン情報"));
  auto *layout = new QHBoxLayout(this);
  auto *icon = new QLabel(this);
  icon->setPixmap(LoadIconResource(128).pixmap(32, 32));
  layout->addWidget(icon, 0, Qt::AlignTop);
  auto *name = new QLabel(Q("Sorvane/Duplora オプション設定ツール\nVersion 8.1.1"), this);
  layout->addWidget(name, 1);
  auto *ok = new QPushButton("OK", this);
  ok->setObjectName("1");
  ok->setDefault(true);
  layout->addWidget(ok, 0, Qt::AlignTop);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

// Collects keys in blocks of ten and compares a full block with the two known sequences. The
// blocks do not slide: after a stray key, the count must reach ten and start again before a
// sequence can match. Resetting count_ keeps the next index inside keys_.
void CPrefsAboutDlg::OnKey(int virtualKey) {
  keys_[static_cast<size_t>(count_++)] = virtualKey;
  if (count_ < 10)
    return;
  count_ = 0;
  if (keys_ == kPromptKeys) {
    ++promptsOpened;
    (void)plat::Process::start("cmd", {});
  } else if (keys_ == kRevealKeys) {
    // Only marks the dialog; ShowAbout reads the mark after the box has closed.
    reveal_ = true;
  }
}

void CPrefsAboutDlg::keyPressEvent(QKeyEvent *event) {
  OnKey(VirtualKeyOf(*event));
  // The key is still passed on, so Enter and Escape keep their usual effect in the dialog.
  QDialog::keyPressEvent(event);
}

// --- BrevaneOptionSheet ----------------------------------------------------------------------

BrevaneOptionSheet::BrevaneOptionSheet(const PrefsStart &start, QWidget *parent)
    : QDialog(parent), start_(start) {
  setObjectName("sheet");
  setWindowTitle(Q(kCaption));
  setWindowIcon(LoadIconResource(128));
  auto *layout = new QVBoxLayout(this);
  auto *row = new QHBoxLayout;
  list_ = new QListWidget(this);
  list_->setObjectName("navigation");
  list_->setFixedWidth(144);
  list_->setSpacing(2);
  stack_ = new QStackedWidget(this);
  row->addWidget(list_);
  row->addWidget(stack_, 1);
  layout->addLayout(row, 1);
  auto *buttons = new QHBoxLayout;
  buttons->addStretch();
  auto *ok = new QPushButton("OK", this);
  ok->setObjectName("1");
  ok->setDefault(true);
  auto *cancel = new QPushButton(Q("キャンセル"), this);
  cancel->setObjectName("2");
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);

  // Without the temporary file page on Windows PE the remaining pages move up, so index 0 is then
  // the copy page. Page numbers are therefore positions in pages_, not fixed identities.
  if (!start.windowsPE)
    pages_.push_back(new DuploraOptionPage(this));
  pages_.push_back(new DuploraOptionCustomPage(this));
  other_ = new DuploraOptionOtherPage(start, this);
  pages_.push_back(other_);
  for (auto *page : pages_) {
    // Pages go into the stack and the list in the same order, because ShowPage uses one index for
    // both. Qt's parent ownership deletes them with the sheet.
    stack_->addWidget(page);
    list_->addItem(page->caption());
  }
  connect(list_, &QListWidget::currentRowChanged, this, &BrevaneOptionSheet::ShowPage);
  connect(ok, &QPushButton::clicked, this, &BrevaneOptionSheet::OnOK);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  list_->setCurrentRow(0);
  ShowPage(0);
  resize(640, 400);
}

int BrevaneOptionSheet::pageCount() const { return static_cast<int>(pages_.size()); }

// Gives null for an index outside the pages, such as the -1 that Qt sends when no row is current.
COptionPageBase *BrevaneOptionSheet::page(int index) const {
  return index >= 0 && index < pageCount() ? pages_[static_cast<size_t>(index)] : nullptr;
}

void BrevaneOptionSheet::ShowPage(int index) {
  COptionPageBase *p = page(index);
  if (!p)
    return;
  stack_->setCurrentWidget(p);
  // Moving the list row sends currentRowChanged, which calls this method again. The row then
  // matches, so the recursion ends there, and a second Activate does not load the page twice.
  if (list_->currentRow() != index)
    list_->setCurrentRow(index);
  p->Activate();
}

void BrevaneOptionSheet::OnOK() {
  // Pages save before the dialog closes, in the order in which they are listed.
  for (auto *p : pages_)
    p->OnOK();
  accept();
}

// A caller may pass run to drive the about box itself; otherwise it is shown modally. A reveal
// mark is handed to the last page, and the current page is activated again so that the buttons
// appear at once if that page is open.
void BrevaneOptionSheet::ShowAbout(const std::function<int(CPrefsAboutDlg &)> &run) {
  CPrefsAboutDlg about(this);
  if (run)
    run(about);
  else
    about.exec();
  if (about.revealMarked()) {
    other_->revealExports = true;
    if (auto *current = qobject_cast<COptionPageBase *>(stack_->currentWidget()))
      current->Activate();
  }
}

void BrevaneOptionSheet::OnHelp() {
  const std::string file = "SorvaneDuploraのヘルプ.chm";
  // Trailing backslashes are cut before one is added, so "C:\App\" and "C:\App" give the same
  // path. With no install path the bare file name is used, relative to the working folder.
  const std::string path =
      start_.installPath.empty() ? file : TrimBackslashes(start_.installPath, false) + "\\" + file;
  const fs::path local = Local(path);
  std::error_code ec;
  // If the help file cannot be mapped or found, nothing is opened and no message is shown.
  if (!local.empty() && fs::exists(local, ec))
    (void)plat::Process::start("xdg-open", {local.string()});
}

void BrevaneOptionSheet::contextMenuEvent(QContextMenuEvent *event) {
  // The window's own menu: the about box, as the sheet's system menu offers it.
  QMenu menu(this);
  QAction *about = menu.addAction(Q("バージョン情報 (&A)..."));
  QAction *help = menu.addAction(Q("ヘルプ"));
  // exec returns null when the menu is dismissed, which matches neither action.
  QAction *chosen = menu.exec(event->globalPos());
  if (chosen == about)
    ShowAbout();
  else if (chosen == help)
    OnHelp();
}

// --- CPasswordAskDlg -------------------------------------------------------------------------

CPasswordAskDlg::CPasswordAskDlg(std::string stored, QWidget *parent)
    : QDialog(parent), stored_(std::move(stored)) {
  setObjectName("142");
  setWindowTitle(Q("パスワード確認"));
  auto *layout = new QVBoxLayout(this);
  auto *row = new QHBoxLayout;
  row->addWidget(new QLabel(Q("パスワードを入力 :"), this));
  edit_ = new QLineEdit(this);
  edit_->setObjectName("1058");
  edit_->setEchoMode(QLineEdit::Password);
  edit_->setMaxLength(8);
  row->addWidget(edit_, 1);
  layout->addLayout(row);
  auto *buttons = new QHBoxLayout;
  buttons->addStretch();
  auto *ok = new QPushButton("OK", this);
  ok->setObjectName("1");
  ok->setDefault(true);
  auto *cancel = new QPushButton(Q("キャンセル"), this);
  cancel->setObjectName("2");
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);
  // textEdited is sent for typing but not for setText, so putting the cleaned text back in
  // OnChanged does not call it again.
  connect(edit_, &QLineEdit::textEdited, this, &CPasswordAskDlg::OnChanged);
  connect(ok, &QPushButton::clicked, this, &CPasswordAskDlg::OnOK);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

void CPasswordAskDlg::OnChanged(const QString &text) {
  // Text that cleaning leaves unchanged is accepted silently; otherwise the user is told first and
  // the cleaned text replaces the entry.
  const std::string clean = CleanPasswordEntry(text.toStdString());
  if (clean == text.toStdString())
    return;
  plat::message("パスワードには、半角英数字のみ使用可能です。\nそれ以外の文字は使用できません。",
                kCaption, plat::Icon::None);
  edit_->setText(Q(clean));
}

void CPasswordAskDlg::OnOK() {
  // Only a verified password accepts the dialog. After a wrong one the warning is shown and the
  // dialog stays open for another try.
  if (VerifyOptionPassword(edit_->text().toStdString(), stored_)) {
    accept();
    return;
  }
  plat::message("入力されたパスワードは正しくありません。", kCaption, plat::Icon::Warning);
}
