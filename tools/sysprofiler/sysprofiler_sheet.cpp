// The support collector's sheet, pages, wait window and About box.
#include "tools/sysprofiler/sysprofiler_sheet.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "libs/filekit/filekit.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/letters.h"
#include "platform/machine.h"
#include "platform/power.h"
#include "platform/process.h"
#include "platform/prompt.h"
#include "platform/registry.h"
#include "tools/common/linux_counterparts.h"

namespace fs = std::filesystem;
namespace reg = plat::registry;

namespace {

// Builds the collector's windows in Qt: a sheet of tabs whose pages are filled while the sheet is
// constructed, except the tools page, which is made when its tab is first opened. The gathered
// rows are kept in m_Pages, and the report and the log collection read them from there, not from
// the widgets, so both give what was found at start. A non-empty output path makes the run
// unattended: the sheet starts minimized, a timer writes the report or packs the ZIP, and the
// sheet closes itself. File choice, screen grab, program starts and nested dialogs go through
// function members that the constructors set to working defaults.
QString Q(const char *text) { return QString::fromUtf8(text); }
// Reads the bytes as UTF-8, like the overload above. toStdString gives UTF-8 back, so a path can
// pass through a widget or item data and return unchanged.
QString Q(const std::string &text) { return QString::fromStdString(text); }

// Shown both while the sheet fills its pages and while CollectLogs runs.
constexpr const char *kGathering = "情報を取得中です。しばらくお待ちください...";
constexpr const char *kWriting = "ファイルに出力中です。しばらくお待ちください...";
// Relative to HKEY_LOCAL_MACHINE. CToolsDlg reads EnableLUA here when it is built, and OnSwitchUac
// writes it.
constexpr const char *kUacKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";

// The list is returned without a parent; the layout the caller adds it to gives it one, and with
// it an owner. Widths are in pixels and go to the columns in order, so they must follow the order
// of the headers.
QTreeWidget *MakeList(const char *id, const QStringList &headers, const std::vector<int> &widths) {
  auto *list = new QTreeWidget;
  list->setObjectName(id);
  list->setRootIsDecorated(false);
  list->setHeaderLabels(headers);
  list->setSelectionBehavior(QAbstractItemView::SelectRows);
  for (size_t i = 0; i < widths.size(); ++i)
    list->setColumnWidth(static_cast<int>(i), widths[i]);
  return list;
}

// True says only that the program was started: nothing here waits for it or looks at its exit
// code.
bool StartDetached(const std::string &program, const std::vector<std::string> &args) {
  plat::ProcessOptions options;
  options.hidden = true;
  return plat::Process::start(program, args, options).ok();
}

// The whole primary screen; a null pixmap when there is no screen or it cannot be read (a
// Wayland session does not hand its screen out).
QPixmap GrabPrimaryScreen() {
  QScreen *screen = QGuiApplication::primaryScreen();
  // Window id 0 makes grabWindow take the screen as a whole instead of one window.
  return screen ? screen->grabWindow(0) : QPixmap();
}

// Both tests must hold: version 6 with build 6000 passes, build 5999 does not. A machine that
// cannot be read counts as older, which leaves the UAC button disabled.
bool IsVistaOrLater() {
  auto machine = plat::current_machine();
  return machine && (*machine)->windows_major() >= 6 && (*machine)->windows_build() > 5999;
}

// The sheet's default file chooser. A cancelled dialog gives an empty string, which the callers
// take as "do nothing".
std::string AskFileWithQt(QWidget *parent, const std::string &filter) {
  QFileDialog dialog(parent);
  // Save mode lets the user name a file that does not exist yet.
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setNameFilter(Q(filter));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
    return {};
  return dialog.selectedFiles().front().toStdString();
}

} // namespace

// The icon is painted in code, so no image file has to be shipped or found. QPixmap needs the GUI
// application object, so this may be called only after that exists.
QIcon SysProfilerIcon() {
  QPixmap pixmap(32, 32);
  // A new pixmap's content is undefined until it is filled; without this the corners around the
  // drawing could show garbage.
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(40, 70, 120), 1.5));
  p.setBrush(QColor(225, 235, 250));
  p.drawRoundedRect(QRectF(4, 3, 20, 26), 2, 2); // a sheet of paper
  p.setPen(QPen(QColor(90, 110, 150), 1.5));
  // Four text lines, at y = 9, 13, 17 and 21, all inside the sheet that spans y 3 to 29.
  for (int y = 9; y <= 21; y += 4)
    p.drawLine(8, y, 20, y);
  p.setPen(QPen(QColor(200, 120, 20), 3));
  // Without this the lens would be filled with the paper colour set above and hide the lines
  // beneath it.
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QPointF(21, 20), 5, 5); // a magnifier over it
  p.drawLine(QPointF(25, 24), QPointF(29, 29));
  return QIcon(pixmap);
}

// ---- wait message ----

CMessageDlg::CMessageDlg(QWidget *parent) : QDialog(parent, Qt::Tool) {
  setWindowTitle(Q("コンピューター情報の取得"));
  auto *layout = new QVBoxLayout(this);
  m_Text = new QLabel;
  m_Text->setObjectName("1019");
  // The label is still empty here; the minimum width keeps the window from being sized for no
  // text.
  m_Text->setMinimumWidth(340);
  layout->addWidget(m_Text);
}

void CMessageDlg::SetMessageText(const std::string &text) { m_Text->setText(Q(text)); }

// ---- list pages ----

CInfoListPage::CInfoListPage(const char *listId, const char *first, int firstWidth,
                             const char *second, int secondWidth, QWidget *parent)
    : QWidget(parent) {
  auto *layout = new QVBoxLayout(this);
  // The derived pages differ only in what they hand to this constructor: object name, headings and
  // widths. Filling is shared.
  m_List = MakeList(listId, {Q(first), Q(second)}, {firstWidth, secondWidth});
  layout->addWidget(m_List);
}

// Replaces the whole content: clear deletes the old items, and each new item belongs to the list
// it is constructed with. Rows keep the order they are given in.
void CInfoListPage::Fill(const std::vector<InfoRow> &rows) {
  m_List->clear();
  for (const InfoRow &r : rows)
    new QTreeWidgetItem(m_List, {Q(r.first), Q(r.second)});
}

CComputerInfo::CComputerInfo(QWidget *parent)
    : CInfoListPage("1005", "項目名", 100, "内容", 380, parent) {}
CInstalledAppPage::CInstalledAppPage(QWidget *parent)
    : CInfoListPage("1000", "「アプリケーションの追加と削除」の一覧", 350, "バージョン", 100,
                    parent) {}
CServiceList::CServiceList(QWidget *parent)
    : CInfoListPage("1001", "サービス名", 210, "ファイル名", 270, parent) {}

// ---- products ----

CSorvaneSeries::CSorvaneSeries(QWidget *parent) : QWidget(parent) {
  // The default opener, kept in a member so that it can be replaced. When host_path finds no place
  // for the folder on this computer, the text is tried as it stands.
  openFolder = [](const std::string &folder) {
    // A Windows path names a folder on a lettered volume of the machine.
    auto host = plat::fs::host_path(folder);
    return QDesktopServices::openUrl(QUrl::fromLocalFile(Q(host ? host->string() : folder)));
  };
  auto *layout = new QVBoxLayout(this);
  m_List =
      MakeList("1011", {Q("インストールされている「Sorvaneシリーズ」の一覧"), Q("バージョン番号")},
               {290, 120});
  m_List->setSelectionMode(QAbstractItemView::SingleSelection);
  layout->addWidget(m_List);
  layout->addWidget(new QLabel(Q("インストールパス")));
  auto *row = new QHBoxLayout;
  m_Folder = new QLineEdit;
  m_Folder->setObjectName("1013");
  m_Folder->setReadOnly(true);
  auto *open = new QPushButton(Q("フォルダを開く(&R)"));
  open->setObjectName("1007");
  row->addWidget(m_Folder, 1);
  row->addWidget(open);
  layout->addLayout(row);
  // The clicked item is turned into its position because OnRowClicked looks the product up by
  // index.
  connect(m_List, &QTreeWidget::itemClicked, this,
          [this](QTreeWidgetItem *item) { OnRowClicked(m_List->indexOfTopLevelItem(item)); });
  connect(open, &QPushButton::clicked, this, &CSorvaneSeries::OnOpenFolder);
}

// The copy in m_Products and the list rows must stay in the same order, since a row's index is the
// only link between them. Sorting the list alone would show the wrong folder for a row.
void CSorvaneSeries::Fill(const std::vector<SorvaneProductRecord> &products) {
  m_Products = products;
  m_List->clear();
  for (const SorvaneProductRecord &p : products)
    new QTreeWidgetItem(m_List, {Q(p.name), Q(p.version)});
}

// indexOfTopLevelItem gives -1 for an item it does not find, so both ends are checked: with three
// products, rows 0 to 2 are taken, while -1 and 3 leave the folder field as it was.
void CSorvaneSeries::OnRowClicked(int row) {
  if (row >= 0 && row < static_cast<int>(m_Products.size()))
    m_Folder->setText(Q(m_Products[static_cast<size_t>(row)].folder));
}

// Works from the text field, not the selection, so the button does nothing until a row with a
// folder has been clicked.
void CSorvaneSeries::OnOpenFolder() {
  if (!m_Folder->text().isEmpty() && openFolder)
    openFolder(m_Folder->text().toStdString());
}

// ---- shortcuts ----

CShortCutPage::CShortCutPage(QWidget *parent) : QWidget(parent) {
  auto *layout = new QVBoxLayout(this);
  m_Tree = new QTreeWidget;
  m_Tree->setObjectName("1018");
  m_Tree->setHeaderHidden(true);
  layout->addWidget(m_Tree);
  auto *copy = new QPushButton(Q("デスクトップに作成（コピー）"));
  copy->setObjectName("1007");
  auto *row = new QHBoxLayout;
  row->addStretch();
  row->addWidget(copy);
  layout->addLayout(row);
  connect(copy, &QPushButton::clicked, this, [this] {
    const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    // Qt gives an empty path when it cannot determine the desktop folder; copying is then skipped.
    if (!desktop.isEmpty())
      CopyCheckedShortcutsToDesktop(desktop.toStdString());
  });
}

void CShortCutPage::Fill(const std::vector<ShortcutItem> &items) {
  m_Tree->clear();
  for (const ShortcutItem &s : items) {
    auto *item = new QTreeWidgetItem(m_Tree, {Q(s.text)});
    // Only the name is visible; the path travels with the item, and CopyCheckedShortcutsToDesktop
    // reads it back from this role.
    item->setData(0, Qt::UserRole, Q(s.path));
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    // A check box is drawn only once a check state has been set; the flag alone would not show
    // one.
    item->setCheckState(0, Qt::Unchecked);
  }
}

// Returns how many ticked items CopyFiles answered with a nonzero result. A failure does not stop
// the loop: with three ticked and one failing, the result is 2. Fill makes only top-level items,
// so walking that level reaches them all.
int CShortCutPage::CopyCheckedShortcutsToDesktop(const fs::path &desktop) {
  int copied = 0;
  for (int i = 0; i < m_Tree->topLevelItemCount(); ++i) {
    QTreeWidgetItem *item = m_Tree->topLevelItem(i);
    if (item->checkState(0) != Qt::Checked)
      continue;
    const std::string path = item->data(0, Qt::UserRole).toString().toStdString();
    copied += CopyFiles(path.c_str(), desktop.c_str(), 1, 0, nullptr) ? 1 : 0;
  }
  return copied;
}

// ---- tools ----

CToolsDlg::CToolsDlg(QWidget *parent) : QWidget(parent) {
  // Differs from the sheet's StartDetached in that it passes on a working folder, which the
  // command prompt needs, and does not ask for a hidden start.
  startProgram = [](const std::string &program, const std::vector<std::string> &args,
                    const fs::path &workingDir) {
    plat::ProcessOptions options;
    options.working_dir = workingDir;
    return plat::Process::start(program, args, options).ok();
  };
  // The dialog is passed by reference and stays owned by the caller, so a replacement must be
  // finished with it before returning.
  runDialog = [](QDialog &dialog) { dialog.exec(); };
  auto *grid = new QGridLayout(this);
  // The id is both the button's object name and the key its click is dispatched by. Entry 1007 has
  // no caption here because its text depends on the UAC state read further down.
  struct Tool {
    int id;
    const char *text;
    int row, column;
  } tools[] = {{1002, "ディスクの管理を開く(&D)", 0, 0},
               {1003, "デバイスマネージャを開く(&M)", 1, 0},
               {1004, "コマンドプロンプトを開く(&P)", 2, 0},
               {1006, "レジストリエディタを開く(&R)", 3, 0},
               {1008, "テンポラリフォルダを開く(&T)", 4, 0},
               {1009, "Boot.ini ファイルを表示する(&B)", 0, 1},
               {1007, "", 1, 1},
               {1015, "タスクスケジューラを開く(&K)", 2, 1},
               {1016, "ユーザーアカウントを開く(&E)", 3, 1},
               {1017, "仮想メモリの設定を開く(&V)", 4, 1}};
  for (const Tool &t : tools) {
    auto *button = new QPushButton(Q(t.text));
    button->setObjectName(QString::number(t.id));
    button->setMinimumSize(240, 40);
    grid->addWidget(button, t.row, t.column);
    // Copied so that the click handler owns its value; t does not outlive this loop.
    const int id = t.id;
    connect(button, &QPushButton::clicked, this, [this, id] {
      if (id == 1007)
        OnSwitchUac();
      else if (id == 1009)
        OnBootIni();
      else
        OnOpenTool(id);
    });
  }
  // Row 5 lies below the last row of buttons and takes the spare height, which keeps the buttons
  // together at the top.
  grid->setRowStretch(5, 1);
  // Found by object name; this works because adding the button to this widget's layout has already
  // made it a child.
  auto *uac = findChild<QPushButton *>("1007");
  uac->setEnabled(IsVistaOrLater());
  // Only a value of exactly 1 counts as on; a missing or different value counts as off. When the
  // key cannot be opened, m_Uac keeps its initial value.
  if (auto key = reg::Key::open(reg::Root::LocalMachine, kUacKey))
    m_Uac = key->get_dword("EnableLUA").value_or(0) == 1 ? 1 : 0;
  // The caption names what a click will do, so it is the opposite of the current state: with m_Uac
  // 1 it offers to disable.
  uac->setText(Q(m_Uac == 1 ? "UACを無効にする(&U)" : "UACを有効にする(&U)"));
}

// Looks up this computer's program for the job and starts it; when there is none, the user gets a
// message naming the tool by `what`. The job comes as an int and is turned back into
// CounterpartJob here.
void CToolsDlg::OpenCounterpart(int job, const char *what, const std::vector<std::string> &extra,
                                const fs::path &workingDir) {
  const auto kind = static_cast<CounterpartJob>(job);
  const std::optional<CounterpartProgram> found = FindCounterpart(kind);
  std::vector<std::string> args = found ? found->args : std::vector<std::string>{};
  // The counterpart's own arguments go first and the caller's last, so a file to open ends the
  // command line.
  args.insert(args.end(), extra.begin(), extra.end());
  // A program that is found but does not start is not reported, as the shell's open is not.
  if (found)
    (void)startProgram(found->program, args, workingDir);
  else
    plat::message(NoCounterpartMessage(what, kind), kSysProfilerCaption, plat::Icon::Info);
}

namespace {

// The host folder of the system drive (the drive of the Windows folder): where the command
// prompt starts. Empty when it cannot be told.
fs::path SystemDriveFolder() {
  auto windows = plat::letters::windows_folder();
  // At least a letter and a colon are needed to name the drive.
  if (!windows || windows->size() < 2)
    return {};
  // "C:\Windows" is cut to "C:" and becomes "C:\". Without the backslash, "C:" means the current
  // folder on that drive in Windows paths, not its root.
  auto host = plat::fs::host_path(windows->substr(0, 2) + "\\");
  return host ? *host : fs::path();
}

} // namespace

// Handles the buttons that only open something. 1007 and 1009 do not arrive here, because the
// constructor's click handler sends them to OnSwitchUac and OnBootIni.
void CToolsDlg::OnOpenTool(int id) {
  switch (id) {
  case 1002:
    OpenCounterpart(static_cast<int>(CounterpartJob::DiskManagement), "ディスクの管理");
    break;
  case 1003:
    // The device list is a program of its own: no window of another program can be found or
    // maximised from here, so the device manager's window search has nothing to do.
    OpenCounterpart(static_cast<int>(CounterpartJob::DeviceList), "デバイスマネージャ");
    break;
  case 1004:
    OpenCounterpart(static_cast<int>(CounterpartJob::Terminal), "コマンドプロンプト", {},
                    SystemDriveFolder());
    break;
  case 1006: {
    CRegistryViewDlg view(this);
    runDialog(view);
    break;
  }
  case 1008: {
    // The error_code form reports a missing temporary folder instead of throwing out of the click
    // handler; nothing is opened then.
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    if (!ec && !temp.empty())
      QDesktopServices::openUrl(QUrl::fromLocalFile(Q(temp.string())));
    break;
  }
  // No program is looked up for this tool or for 1017; both go straight to the message.
  case 1015:
    plat::message(NoCounterpartMessage("タスクスケジューラ"), kSysProfilerCaption,
                  plat::Icon::Info);
    break;
  case 1016:
    OpenCounterpart(static_cast<int>(CounterpartJob::UserAccounts), "ユーザーアカウント");
    break;
  case 1017:
    plat::message(NoCounterpartMessage("仮想メモリの設定"), kSysProfilerCaption, plat::Icon::Info);
    break;
  default:
    break;
  }
}

CRegistryViewDlg::CRegistryViewDlg(QWidget *parent) : QDialog(parent) {
  setObjectName("registry_view");
  setWindowTitle(Q("レジストリエディタ - HKEY_LOCAL_MACHINE\\SOFTWARE\\Pellucor"));
  auto *layout = new QVBoxLayout(this);
  auto *text = new QPlainTextEdit(this);
  text->setObjectName("registry_text");
  text->setReadOnly(true);
  text->setLineWrapMode(QPlainTextEdit::NoWrap);
  // Read once, as the dialog is built, so later registry changes show only when it is opened
  // again. RegistryKeyText leaves the options tool's password value out, which keeps it off the
  // screen too.
  const std::optional<std::string> keys = RegistryKeyText("HKEY_LOCAL_MACHINE\\SOFTWARE\\Pellucor");
  // nullopt means the key could not be opened; the text area then says that there is no such key.
  text->setPlainText(keys ? Q(*keys)
                          : Q("キー HKEY_LOCAL_MACHINE\\SOFTWARE\\Pellucor はありません。"));
  layout->addWidget(text);
  auto *close = new QPushButton(Q("閉じる"), this);
  close->setObjectName("2");
  auto *row = new QHBoxLayout;
  row->addStretch();
  row->addWidget(close);
  layout->addLayout(row);
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
  resize(640, 420);
}

void CToolsDlg::OnSwitchUac() {
  // ReadWrite is needed for the write below. Only an existing EnableLUA of exactly four bytes is
  // overwritten; a missing one is not created.
  if (auto key = reg::Key::open(reg::Root::LocalMachine, kUacKey, reg::Access::ReadWrite))
    if (auto value = key->query_value("EnableLUA", 4); value && value->data.size() == 4) {
      // The flipped state as a little-endian DWORD: from 1 it becomes 0,0,0,0 and from 0 it
      // becomes 1,0,0,0. The value's stored type is kept.
      const uint8_t bytes[4] = {static_cast<uint8_t>(m_Uac == 1 ? 0 : 1), 0, 0, 0};
      (void)key->set_value("EnableLUA", value->type, bytes);
    }
  if (plat::ask("設定が完了しました。\n設定を反映させるためには、コンピュータの再起動が必要です。"
                "\n\n今すぐ、コンピュータを再移動しますか？",
                kSysProfilerCaption, plat::Buttons::YesNo,
                plat::Icon::Question) != plat::Answer::Yes)
    return;
  // A failed restart is reported, so that the user knows to restart by hand.
  if (!plat::restart("SysProfiler: UAC"))
    plat::message("エラーが発生したため、コンピュータを再起動できませんでした。\n"
                  "「スタートメニュー」からコンピュータを再起動させてください。",
                  kSysProfilerCaption, plat::Icon::None);
}

void CToolsDlg::OnBootIni() {
  // Drives are tried from C to Z and the first match ends the search: with the file on D and E,
  // D's is opened. The closing message is reached only when no drive has one.
  for (char letter = 'C'; letter <= 'Z'; ++letter) {
    const std::string path = std::string(1, letter) + ":\\Boot.ini";
    if (GetPathIsFileOrFolder(path.c_str()) != 1)
      continue;
    // These act on the file itself, not on a copy: hidden and system are cleared and read-only is
    // set before the editor gets it. They stay that way after the editor is closed.
    SetHiddenFlag(path.c_str(), 0);
    SetSystemFlag(path.c_str(), 0);
    SetReadOnlyFlag(path.c_str(), 1);
    // The editor is given the file where this computer keeps it.
    auto host = plat::fs::host_path(path);
    OpenCounterpart(static_cast<int>(CounterpartJob::TextEditor), "Boot.ini",
                    {host ? host->string() : path});
    return;
  }
  plat::message("Boot.ini ファイルは見つかりませんでした。", kSysProfilerCaption, plat::Icon::None);
}

// ---- the sheet ----

SysProfilerWizard::SysProfilerWizard(std::string output, fs::path program_folder, QWidget *parent)
    : QDialog(parent), chooseFile(AskFileWithQt), runDialog([](QDialog &d) { d.exec(); }),
      grabScreen(GrabPrimaryScreen), startProgram(StartDetached), m_Output(std::move(output)),
      m_ProgramFolder(std::move(program_folder)) {
  setWindowTitle(Q(kSysProfilerCaption));
  setWindowIcon(SysProfilerIcon());
  resize(700, 480);
  auto *layout = new QVBoxLayout(this);
  auto *bar = new QMenuBar(this);
  layout->setMenuBar(bar);
  // Ties a menu entry to one of the sheet's methods; the id serves only as the action's object
  // name.
  auto add = [this](QMenu *menu, const char *text, int id, void (SysProfilerWizard::*slot)()) {
    QAction *a = menu->addAction(Q(text));
    a->setObjectName(QString::number(id));
    connect(a, &QAction::triggered, this, slot);
  };
  QMenu *file = bar->addMenu(Q("ファイル(&F)"));
  add(file, "終了(&X)", 32771, &SysProfilerWizard::OnExit);
  QMenu *tools = bar->addMenu(Q("ツール(&T)"));
  add(tools, "スクリーンショットを取る(&C)", 32772, &SysProfilerWizard::OnScreenshot);
  tools->addSeparator();
  add(tools, "コンピューター情報を出力(&S)", 32776, &SysProfilerWizard::OnSaveReport);
  add(tools, "ログ情報を出力(&L)", 32777, &SysProfilerWizard::OnCollectLogs);
  QMenu *help = bar->addMenu(Q("ヘルプ(&H)"));
  add(help, "バージョン情報(&A)", 32773, &SysProfilerWizard::OnAbout);

  m_Tabs = new QTabWidget;
  m_Tabs->setObjectName("tabs");
  layout->addWidget(m_Tabs);

  std::unique_ptr<CMessageDlg> wait;
  // An empty output path means an interactive run; only then are the busy cursor and the wait
  // window shown.
  if (m_Output.empty()) {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    wait = std::make_unique<CMessageDlg>();
    wait->SetMessageText(kGathering);
    wait->show();
    // Gathering starts after this pause, so the message is up for at least a second even when the
    // pages fill quickly.
    plat::sleep_ms(1000);
  }
  // Pages 5 to 1 fill themselves in that order; the tools page waits for its tab.
  auto *shortcuts = new CShortCutPage;
  // Here and for the pages below, the rows go into m_Pages first and the widget is filled from
  // there, so the page and the report agree.
  m_Pages.shortcuts = MachineStartMenuShortcuts();
  shortcuts->Fill(m_Pages.shortcuts);
  m_Products = new CSorvaneSeries;
  m_Pages.products = SorvaneProducts(m_ProgramFolder / "SysProfiler.ini");
  m_Products->Fill(m_Pages.products);
  auto *services = new CServiceList;
  m_Pages.services = ServiceRows();
  services->Fill(m_Pages.services);
  auto *apps = new CInstalledAppPage;
  m_Pages.applications = InstalledApplicationRows();
  apps->Fill(m_Pages.applications);
  auto *computer = new CComputerInfo;
  m_Pages.computer = ComputerInfoRows();
  computer->Fill(m_Pages.computer);
  m_Tabs->addTab(computer, Q("コンピューターの情報"));
  m_Tabs->addTab(apps, Q("アプリケーション"));
  m_Tabs->addTab(services, Q("サービス／ドライバ"));
  m_Tabs->addTab(m_Products, Q("Sorvaneシリーズ"));
  m_Tabs->addTab(shortcuts, Q("スタートメニュー"));
  m_Tabs->addTab(new QWidget, Q("ツール"));
  m_Tabs->setCurrentIndex(0);
  // Connected after the tabs are in place, so adding them and choosing tab 0 do not run the
  // handler.
  connect(m_Tabs, &QTabWidget::currentChanged, this, [this](int index) {
    // m_Tools also serves as the mark that the page has been built, so the exchange happens once.
    if (index != 5 || m_Tools)
      return;
    m_Tools = new CToolsDlg;
    QWidget *placeholder = m_Tabs->widget(5);
    // Removing and inserting a tab moves the current index; blocking keeps those in-between
    // changes from being signalled.
    m_Tabs->blockSignals(true);
    m_Tabs->removeTab(5);
    m_Tabs->insertTab(5, m_Tools, Q("ツール"));
    // Removing the current tab made a neighbour current, so the tab the user clicked has to be
    // selected again.
    m_Tabs->setCurrentIndex(5);
    m_Tabs->blockSignals(false);
    // removeTab does not delete the page's widget. Deletion is put off to the event loop because
    // this code runs inside a signal of the tab widget.
    placeholder->deleteLater();
  });
  // Override cursors stack in Qt, so the one set for the interactive run needs exactly one
  // restore. An unattended run set none and skips this.
  if (wait) {
    wait->hide();
    wait.reset();
    QApplication::restoreOverrideCursor();
  }
  if (!m_Output.empty()) {
    setWindowState(Qt::WindowMinimized);
    // The file name alone chooses the work: "out.ZIP" gives 3, the log collection, and "out.txt"
    // gives 2, the report.
    const int timer = EndsWithZip(m_Output) ? 3 : 2;
    // The timer fires only once the event loop runs, so the constructor has returned before
    // OnTimer does the work and closes the sheet.
    QTimer::singleShot(500, this, [this, timer] { OnTimer(timer); });
  }
}

// After either job the sheet is closed whatever the result, which ends the unattended run. An
// unknown id leaves it open.
void SysProfilerWizard::OnTimer(int id) {
  if (id == 2)
    WriteInfoReport(m_Output, 1);
  else if (id == 3)
    CollectLogs(m_Output, 1);
  else
    return;
  accept();
}

void SysProfilerWizard::OnExit() { accept(); }

namespace {

// The picture as a PNG file in a folder of its own under the temporary folder, where the paint
// program can open it; empty when it cannot be written.
std::string SaveScreenshot(const QPixmap &picture) {
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  // Falls back to the usual folder when the system names none.
  if (ec || temp.empty())
    temp = "/tmp";
  // A new folder for each call, so one screenshot does not overwrite another that may still be
  // open in the paint program.
  auto folder = plat::make_unique_folder(temp, "SysProfiler-screenshot-");
  if (!folder)
    return {};
  const fs::path file = *folder / "screenshot.png";
  return picture.save(QString::fromStdString(file.string()), "PNG") ? file.string() : "";
}

} // namespace

void SysProfilerWizard::OnScreenshot() {
  // The sheet is minimized first, and the pause gives the desktop time to redraw, so that the
  // sheet itself is not in the picture.
  showMinimized();
  plat::sleep_ms(500);
  // The picture waits in the clipboard and, as a file, for the paint program to open it. A
  // screen that could not be read leaves the clipboard as it was and starts nothing: paint would
  // open empty, or with an older picture, as if the screenshot had been taken.
  const QPixmap picture = grabScreen ? grabScreen() : QPixmap();
  if (picture.isNull()) {
    plat::message("画面を読み取れなかったため、スクリーンショットが取れませんでした。",
                  kSysProfilerCaption, plat::Icon::Error);
  } else {
    // Done before a paint program is looked for, so the picture can still be pasted when none is
    // found or it does not start.
    QGuiApplication::clipboard()->setPixmap(picture);
    std::string paint;
    // The order of paintPrograms is the order of preference: the first name that resolves is used.
    for (const std::string &name : paintPrograms)
      if (plat::resolve_program(name)) {
        paint = name;
        break;
      }
    // The file is written only when there is a program to open it, so no stray picture is left
    // otherwise.
    const std::string file = paint.empty() ? std::string() : SaveScreenshot(picture);
    // No program, an unwritten file and a failed start all end in the same message; the empty file
    // name stands for the first two.
    if (file.empty() || !startProgram || !startProgram(paint, {file}))
      plat::message("ペイントアプリを起動できなかったため、スクリーンショットが取れませんでした。",
                    kSysProfilerCaption, plat::Icon::Error);
  }
  plat::sleep_ms(500);
  // Reached after success and failure alike, so the sheet does not stay minimized.
  showNormal();
}

// A nonzero `unattended` leaves out the wait window, the pause and the result messages; the return
// value is then the only sign of failure.
bool SysProfilerWizard::WriteInfoReport(const std::string &path, int unattended) {
  std::unique_ptr<CMessageDlg> wait;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  if (!unattended) {
    wait = std::make_unique<CMessageDlg>();
    wait->SetMessageText(kWriting);
    wait->show();
    plat::sleep_ms(1000);
  }
  const bool ok = WriteInfoReportFile(path, m_Pages);
  // Hidden before the result message appears, so that the two are not on screen together.
  if (wait)
    wait->hide();
  if (!unattended) {
    if (ok)
      plat::message(path + " に出力しました。", kSysProfilerCaption, plat::Icon::Info);
    else
      plat::message("ファイル " + path + " のオープンに失敗しました。", kSysProfilerCaption,
                    plat::Icon::None);
  }
  // Pairs with the override set at the top; a return added in between would leave the busy cursor
  // on.
  QApplication::restoreOverrideCursor();
  return ok;
}

// Follows the same steps as WriteInfoReport, but the result also carries a code, which the failure
// message shows to the user.
CollectResult SysProfilerWizard::CollectLogs(const std::string &zip, int unattended) {
  std::unique_ptr<CMessageDlg> wait;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  if (!unattended) {
    wait = std::make_unique<CMessageDlg>();
    wait->SetMessageText(kGathering);
    wait->show();
    plat::sleep_ms(1000);
  }
  // Uses the pages gathered when the sheet was built; they are not read again for the collection.
  CollectResult r = CollectSupportLogs(zip, unattended, m_Pages, m_ProgramFolder);
  if (wait)
    wait->hide();
  if (!unattended) {
    if (r.packed)
      plat::message(r.zip_path + " にログを出力しました。", kSysProfilerCaption, plat::Icon::Info);
    else
      plat::message("ログが取得できませんでした。(Code = " + std::to_string(r.code) + ")",
                    kSysProfilerCaption, plat::Icon::None);
  }
  QApplication::restoreOverrideCursor();
  return r;
}

void SysProfilerWizard::OnSaveReport() {
  const std::string path = chooseFile ? chooseFile(this, "テキストファイル(*.txt)") : "";
  if (!path.empty())
    WriteInfoReport(path, 0);
}

void SysProfilerWizard::OnCollectLogs() {
  const std::string path = chooseFile ? chooseFile(this, "ZIPファイル(*.zip)") : "";
  if (path.empty())
    return;
  // Keeps the sheet out of sight while the wait window and the result message are up; show brings
  // it back whether or not packing succeeded.
  hide();
  CollectLogs(path, 0);
  show();
}

// The box lives on the stack, so runDialog must not return before it is closed; the default's exec
// blocks until then.
void SysProfilerWizard::OnAbout() {
  CAboutDlg about(this);
  runDialog(about);
}

CAboutDlg::CAboutDlg(QWidget *parent) : QDialog(parent) {
  setWindowTitle(Q("SysProfiler のバージョン情報"));
  auto *layout = new QHBoxLayout(this);
  auto *icon = new QLabel;
  icon->setPixmap(SysProfilerIcon().pixmap(32, 32));
  layout->addWidget(icon, 0, Qt::AlignTop);
  layout->addWidget(new QLabel(Q("SysProfiler Version 2.0.12")), 1);
  auto *ok = new QPushButton("OK");
  ok->setObjectName("1");
  // Makes Enter press the button.
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  layout->addWidget(ok, 0, Qt::AlignTop);
}
