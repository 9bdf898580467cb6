// The launcher's main window, about box and tooltip window.
#include "tools/tooldeck/tooldeck_dlg.h"

#include <QCloseEvent>
#include <QEventLoop>
#include <QFileDialog>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>

#include "duplora/app/ui/ui_app.h"
#include "duplora/app/ui/ui_resources.h"
#include "platform/clock.h"
#include "platform/letters.h"
#include "platform/power.h"
#include "platform/process.h"
#include "platform/prompt.h"
#include "tools/common/linux_counterparts.h"
#include "tools/tooldeck/launcher_registry.h"
#include "tools/tooldeck/launcher_views.h"
#include "tools/tooldeck/network_dlgs.h"

namespace {

namespace fs = std::filesystem;

constexpr const char *kCaption = "ToolDeck";
constexpr int kToolbarLineY = 40;
constexpr int kToolbarButton = 40;
constexpr int kLogoWidth = 682;
constexpr int kLogoHeight = 100;
constexpr int kFooterHeight = 25;

// One screen size of the resolution menu; id is at once the menu command's number and, as text,
// the name by which action() finds the entry.
struct Resolution {
  int id, width, height;
};
// The order here is the order in the menu. BuildMenu makes the entries, RefreshChecks ticks the
// one equal to the desktop size and OnCommand searches this table by id, so a new row needs an id
// outside the launcher and button ranges, which OnCommand tests first.
constexpr Resolution kResolutions[] = {
    {32819, 3840, 2160}, {32816, 2560, 1440}, {32814, 1920, 1080}, {32812, 1366, 768},
    {32810, 1280, 1024}, {32806, 1024, 768},  {32808, 800, 600}};

QString Q(const std::string &text) { return QString::fromStdString(text); }

// A picture named in a launcher file: a drive path through the machine, else below the
// program folder.
fs::path PicturePath(const fs::path &programFolder, const std::string &value) {
  // The size test keeps value[1] within the string. "X:\pics\a.bmp" goes through the machine's
  // drives, while "pics\a.bmp" and an empty value are taken relative to the program folder.
  if (value.size() >= 2 && value[1] == ':')
    return LocalPathOf(value);
  return ProgramRelativePath(programFolder, value);
}

// Turns a Qt key into the Windows virtual key number that the about box's key check is fed with.
// The arrows need their own cases: Qt numbers them 0x01000012 to 0x01000015, whose low bytes are
// not the Windows codes 0x25 to 0x28.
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
    break;
  }
  const int key = event.key();
  if ((key >= Qt::Key_A && key <= Qt::Key_Z) || (key >= Qt::Key_0 && key <= Qt::Key_9))
    return key; // letters and digits share their codes
  return key & 0xFF;
}

} // namespace

// --- CDialogMsg ------------------------------------------------------------------------------

CDialogMsg::CDialogMsg(QWidget *parent) : QDialog(parent, Qt::Tool) {
  setObjectName("133");
  setWindowTitle(kCaption);
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  static_ = new QLabel(this);
  static_->setObjectName("1003");
  static_->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  // Without its own filled background the label would show the dialog's colour, and the white
  // palette set below would have no effect.
  static_->setAutoFillBackground(true);
  QPalette white = static_->palette();
  white.setColor(QPalette::Window, Qt::white);
  static_->setPalette(white);
  static_->setWordWrap(true);
  static_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  static_->setMargin(4);
  layout->addWidget(static_);
  resize(300, 120);
  SetFontHeight(12);
}

// Hovering can deliver the same tip repeatedly; comparing first spares the label a new layout and
// repaint.
void CDialogMsg::SetText(const QString &text) {
  if (static_->text() != text)
    static_->setText(text);
}

QString CDialogMsg::text() const { return static_->text(); }

// The height is in pixels, not points. Qt refuses a pixel size of 0 or less, so such a value from
// a launcher file becomes 1.
void CDialogMsg::SetFontHeight(int pixels) {
  QFont font(QStringLiteral("MS UI Gothic"));
  font.setPixelSize(std::max(1, pixels));
  static_->setFont(font);
}

// Closing only hides the window, so the launcher's pointer stays valid and the same window can be
// shown again. onUserClose runs from here alone: a plain hide() by the launcher does not count as
// the user's choice.
void CDialogMsg::closeEvent(QCloseEvent *event) {
  event->ignore();
  hide();
  if (onUserClose)
    onUserClose();
}

// --- CAboutDlg -------------------------------------------------------------------------------

CAboutDlg::CAboutDlg(const fs::path &programFolder, QWidget *parent) : QDialog(parent) {
  setObjectName("100");
  setWindowTitle(QString::fromUtf8("バージョン情報 ToolDeck"));
  QFont font(QStringLiteral("MS UI Gothic"));
  font.setPointSize(9);
  setFont(font);
  auto *layout = new QVBoxLayout(this);
  auto *top = new QHBoxLayout;
  auto *icon = new QLabel(this);
  icon->setPixmap(LoadIconResource(128).pixmap(32, 32));
  top->addWidget(icon, 0, Qt::AlignTop);
  auto *texts = new QVBoxLayout;
  auto *version = new QLabel("ToolDeck Version 1.1.10", this);
  version->setObjectName("1020");
  auto *notice = new QLabel("Copyright (C) Pellucor", this);
  auto *environment = new QLabel(Q(EnvironmentLine()), this);
  environment->setObjectName("1019");
  texts->addWidget(version);
  texts->addWidget(notice);
  texts->addWidget(environment);
  top->addLayout(texts, 1);
  auto *ok = new QPushButton("OK", this);
  ok->setObjectName("1");
  ok->setDefault(true);
  top->addWidget(ok, 0, Qt::AlignTop);
  layout->addLayout(top);
  auto *info = new QPlainTextEdit(this);
  info->setObjectName("1018");
  info->setReadOnly(true);
  info->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // The text may carry Windows line ends; they become single line feeds for the text box.
  info->setPlainText(Q(ReadPeInfoText(programFolder / "PEInfo.txt")).replace("\r\n", "\n"));
  info->setMinimumSize(380, 140);
  layout->addWidget(info);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

// keys_ collects the keys pressed so far, and the command prompt opens just when Press reports
// true. promptsOpened counts these openings before the start is tried, so it also rises when no
// terminal could be started.
void CAboutDlg::OnKey(int virtualKey) {
  if (!keys_.Press(virtualKey))
    return;
  ++promptsOpened;
  OpenCommandPrompt();
}

// The key also goes on to QDialog, so Escape and Enter keep their normal effect in this box.
void CAboutDlg::keyPressEvent(QKeyEvent *event) {
  OnKey(VirtualKeyOf(*event));
  QDialog::keyPressEvent(event);
}

// --- CToolDeckDlg ----------------------------------------------------------------------------

CToolDeckDlg::CToolDeckDlg(fs::path programFolder, std::string argument, QWidget *parent)
    : QDialog(parent), programFolder_(std::move(programFolder)) {
  setObjectName("102");
  setWindowTitle(kCaption);
  setWindowIcon(LoadIconResource(128));
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  menuBar_ = new QMenuBar(this);
  layout->setMenuBar(menuBar_);
  client_ = new QWidget(this);
  client_->setAutoFillBackground(true);
  layout->addWidget(client_, 1);
  line_ = new QFrame(client_);
  line_->setObjectName("1002");
  line_->setFrameStyle(QFrame::HLine | QFrame::Sunken);
  logoStatic_ = new QLabel(client_);
  logoStatic_->setObjectName("1000");
  footerStatic_ = new QLabel(client_);
  footerStatic_->setObjectName("1001");
  // The menu has to stand before a launcher file is loaded: RefreshChecks uses the font and
  // resolution actions without a null test, and the loaded files are inserted in front of the exit
  // action.
  BuildMenu();

  header_ = ReadViewHeader();
  tooltipFlag_ = true;
  // On a low screen the header starts switched off whatever the stored setting says: at 600 lines
  // or fewer, or when the default launcher height plus 176 (25 + 32 + 100 + 19) would reach the
  // usable height. The stored setting is not rewritten here, and the user can still switch the
  // header on from the menu.
  if (const QScreen *screen = QGuiApplication::primaryScreen()) {
    if (screen->geometry().height() <= 600)
      header_ = false;
    else if (kDefaultLauncherHeight + 25 + 32 + 100 + 19 >= screen->availableGeometry().height())
      header_ = false;
  }
  // Created before LoadLauncherFiles, because ShowLauncherFile sets this window's font and hides
  // or shows it.
  tooltip_ = new CDialogMsg(this);
  // The window has already hidden itself when this runs, so only the flag, the stored setting and
  // the menu tick have to follow.
  tooltip_->onUserClose = [this] {
    tooltipFlag_ = false;
    WriteShowTooltip(false);
    RefreshChecks();
  };
  LoadLauncherFiles(argument);
  PlaceTooltipWindow();
}

CToolDeckDlg::~CToolDeckDlg() = default;

// Finds an action by its command number, which is kept as decimal text in the object name. The
// search goes down through the submenus and gives null when no action has that name, as for a
// launcher file without a menu text.
QAction *CToolDeckDlg::action(int id) const {
  return menuBar_->findChild<QAction *>(QString::number(id));
}

void CToolDeckDlg::BuildMenu() {
  auto add = [this](QMenu *menu, const char *text, int id) {
    QAction *a = menu->addAction(QString::fromUtf8(text));
    // This name is what action() searches for, so a command number must not be used twice among
    // the menus.
    a->setObjectName(QString::number(id));
    connect(a, &QAction::triggered, this, [this, id] { OnCommand(id); });
    return a;
  };
  launcherMenu_ = menuBar_->addMenu(QString::fromUtf8("ランチャー(&L)"));
  exitAction_ = add(launcherMenu_, "終了(&X)", tooldeck_cmd::kExit);
  viewMenu_ = menuBar_->addMenu(QString::fromUtf8("表示(&V)"));
  add(viewMenu_, "ヘッダーの表示(&H)", tooldeck_cmd::kViewHeader)->setCheckable(true);
  add(viewMenu_, "ツールチップウィンドウの表示(&T)", tooldeck_cmd::kViewTooltip)
      ->setCheckable(true);
  viewMenu_->addSeparator();
  QMenu *sizes = viewMenu_->addMenu(QString::fromUtf8("文字サイズ"));
  add(sizes, "小(&S)", tooldeck_cmd::kFontSmall)->setCheckable(true);
  add(sizes, "中(&N)", tooldeck_cmd::kFontMedium)->setCheckable(true);
  add(sizes, "大(&L)", tooldeck_cmd::kFontLarge)->setCheckable(true);
  QMenu *resolution = viewMenu_->addMenu(QString::fromUtf8("解像度"));
  for (const auto &r : kResolutions) {
    // Draws the group lines: one stands above 1280 x 1024 and one above 1024 x 768, so the entries
    // with these ids begin a new group.
    if (r.id == 32810 || r.id == 32806)
      resolution->addSeparator();
    const std::string text = std::to_string(r.width) + " x " + std::to_string(r.height);
    add(resolution, text.c_str(), r.id)->setCheckable(true);
  }
  mapMenu_ = menuBar_->addMenu(QString::fromUtf8("メニューマップ(&M)"));
  helpMenu_ = menuBar_->addMenu(QString::fromUtf8("ヘルプ(&H)"));
  // The ticks are worked out again each time one of these menus opens, since the desktop size can
  // change without the launcher taking part, and since Qt flips a checkable action by itself when
  // it is clicked.
  for (QMenu *menu : {launcherMenu_, viewMenu_, sizes, resolution})
    connect(menu, &QMenu::aboutToShow, this, &CToolDeckDlg::RefreshChecks);
}

void CToolDeckDlg::RefreshChecks() {
  if (auto *a = action(tooldeck_cmd::kViewHeader))
    a->setChecked(header_);
  if (auto *a = action(tooldeck_cmd::kViewTooltip)) {
    a->setChecked(tooltipFlag_);
    a->setEnabled(tables_.TooltipMenuEnabled());
  }
  const uint32_t size = tables_.fontSize;
  action(tooldeck_cmd::kFontSmall)->setChecked(size == 1);
  action(tooldeck_cmd::kFontLarge)->setChecked(size == 2);
  // Any size other than 1 and 2 counts as medium, matching the 0 that OnCommand writes for it.
  action(tooldeck_cmd::kFontMedium)->setChecked(size != 1 && size != 2);
  QSize desktop;
  if (const QScreen *screen = QGuiApplication::primaryScreen())
    desktop = screen->geometry().size();
  for (const auto &r : kResolutions)
    action(r.id)->setChecked(desktop == QSize(r.width, r.height));
  for (const auto &file : files_)
    if (auto *a = action(file.commandId))
      a->setChecked(file.commandId == shown_);
}

// Rebuilds the launcher entries and toolbar from the files in the program folder, then opens the
// one picked from the argument and the stored default. The old buttons and actions go first; the
// actions are looked up by the numbers in the old files_, so this must happen before files_ is
// replaced. Deleting the null that action() gives for a file without an entry does nothing.
void CToolDeckDlg::LoadLauncherFiles(const std::string &argument) {
  for (auto *b : toolbar_)
    delete b;
  toolbar_.clear();
  for (const auto &file : files_)
    delete action(file.commandId);
  files_ = FindLauncherFiles(programFolder_);
  // Read before SelectLauncher runs, which overwrites the stored default with the file it shows.
  const std::string defaultLauncher = ReadDefaultLauncher();
  for (size_t i = 0; i < files_.size(); ++i) {
    const auto &file = files_[i];
    const LauncherToolbarSettings bar = ReadLauncherToolbar(file.path, programFolder_);
    // A file without a menu text gets neither a menu entry nor a button, but it stays in files_
    // and is still offered to ChooseLauncherFile below.
    if (bar.menu.empty())
      continue;
    const int id = file.commandId;
    auto *a = new QAction(Q(bar.menu), launcherMenu_);
    a->setObjectName(QString::number(id));
    a->setCheckable(true);
    // Inserting before the exit action keeps the files in their found order and exit last.
    launcherMenu_->insertAction(exitAction_, a);
    connect(a, &QAction::triggered, this, [this, id] { OnCommand(id); });

    auto *button = new QToolButton(client_);
    button->setObjectName(QString::number(id));
    button->setCheckable(true);
    button->setAutoRaise(false);
    QIcon icon(QString::fromStdString(bar.icon.string()));
    // An icon made from a file name is not null even if the file cannot be read; having no sizes
    // is what shows that nothing was loaded.
    if (icon.availableSizes().isEmpty())
      icon = LoadIconResource(128);
    button->setIcon(icon);
    button->setIconSize(QSize(32, 32));
    // The place follows the file's index in files_, not the number of buttons made: the file at
    // index 2 sits at x = 80 even if the one before it was skipped.
    button->setGeometry(static_cast<int>(i) * kToolbarButton, 0, kToolbarButton, kToolbarButton);
    if (!bar.tip.empty())
      button->setToolTip(Q(bar.tip));
    connect(button, &QToolButton::clicked, this, [this, id] { OnCommand(id); });
    button->show();
    toolbar_.push_back(button);
  }
  const int chosen = ChooseLauncherFile(files_, argument, defaultLauncher);
  if (chosen >= 0)
    SelectLauncher(files_[static_cast<size_t>(chosen)].commandId);
  else
    PlaceViews();
}

// Loads the file with this command number, stores its name as the default for the next start and
// moves the ticks. Choosing the file already shown reads it again, which is how the header and
// font commands apply their change.
void CToolDeckDlg::SelectLauncher(int32_t id) {
  for (const auto &file : files_) {
    if (file.commandId != id)
      continue;
    ShowLauncherFile(file.path);
    WriteDefaultLauncher(LauncherFileName(file.path));
    break;
  }
  shown_ = id;
  // A checkable button flips when clicked, so a click on the shown launcher would leave it
  // unchecked. Setting all the buttons from the id puts that right and clears the former one.
  for (auto *b : toolbar_)
    b->setChecked(b->objectName() == QString::number(id));
  RefreshChecks();
}

// Reads the file into tables_ and rebuilds from it the title, pictures, window size, help menu,
// categories and menu map. header_ must be settled beforehand, since it decides the heights. An
// empty title leaves the window title as it was.
void CToolDeckDlg::ShowLauncherFile(const fs::path &path) {
  tables_ = ReadLauncherFile(path, {programFolder_, {}});
  if (!tables_.title.empty())
    setWindowTitle(Q(tables_.title));
  // Emptied first, so a file that names no picture does not keep the former file's one.
  logo_ = QPixmap();
  footer_ = QPixmap();
  logoWidth_ = kLogoWidth;
  logoHeight_ = kLogoHeight;
  footerHeight_ = kFooterHeight;
  if (header_) {
    if (!tables_.logo.empty())
      logo_ = QPixmap(Q(PicturePath(programFolder_, tables_.logo).string()));
    if (!tables_.footer.empty())
      footer_ = QPixmap(Q(PicturePath(programFolder_, tables_.footer).string()));
  } else {
    // Zero heights let the size sum below and PlaceViews leave out the header and footer without
    // cases of their own.
    logoHeight_ = 0;
    footerHeight_ = 0;
  }
  logoStatic_->setPixmap(
      logo_.isNull()
          ? QPixmap()
          : logo_.scaled(logoWidth_, logoHeight_, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
  footerStatic_->setPixmap(footer_.isNull()
                               ? QPixmap()
                               : footer_.scaled(logoWidth_, footerHeight_, Qt::IgnoreAspectRatio,
                                                Qt::SmoothTransformation));
  logoStatic_->setVisible(header_);
  footerStatic_->setVisible(header_);
  tooltip_->SetFontHeight(tables_.textSizes.buttonMemo);

  const int lineBottom = kToolbarLineY + 2;
  const int extra =
      tables_.width > kDefaultLauncherWidth ? tables_.width - kDefaultLauncherWidth : 0;
  // With the header the height is the file's height plus 75 (25 + 100 + 42 - 96 + 4), without it
  // the height minus 50. A file height of 500 gives 575 or 450, and PlaceViews gets views of 404
  // pixels from either. Only the part of the width beyond the default widens the window; the
  // pictures keep their 682 pixels.
  clientSize_ =
      QSize(logoWidth_ + extra, footerHeight_ + tables_.height + logoHeight_ + lineBottom - 96 + 4);
  // The width is fixed for each file, but the height stays free for the user to change. The menu
  // bar lies outside client_, so its height is added to the window's.
  setFixedWidth(clientSize_.width());
  setMinimumHeight(0);
  setMaximumHeight(QWIDGETSIZE_MAX);
  resize(clientSize_.width(), clientSize_.height() + menuBar_->sizeHint().height());

  // Help menu, rebuilt for each file.
  helpMenu_->clear();
  for (const auto &item : tables_.helpMenu) {
    if (item.commandId == 0) {
      helpMenu_->addSeparator();
      continue;
    }
    QAction *a = helpMenu_->addAction(Q(item.text));
    a->setObjectName(QString::number(item.commandId));
    const int id = item.commandId;
    connect(a, &QAction::triggered, this, [this, id] { OnCommand(id); });
  }

  if (tables_.categoryCount > 0) {
    delete categoryView_;
    categoryView_ = new CCategoryView(client_, tables_, programFolder_);
    categoryView_->onCategory = [this](int slot) { ChooseCategory(slot); };
    // The new view has its place before it is filled. It must also exist before ChooseCategory(0),
    // which returns at once without a category view.
    PlaceViews();
    categoryView_->Fill();
    categoryView_->show();
    ChooseCategory(0);
    BuildMenuMap();
  } else {
    PlaceViews();
  }
  const bool tip = tables_.TooltipWindowShown(tooltipFlag_);
  if (!tip)
    tooltip_->hide();
  else if (isVisible())
    tooltip_->show();
}

// Lays out the client area from top to bottom: toolbar, line, logo, the two views side by side,
// footer. It runs on each show and resize and after a category change, and scrolls both views back
// to the top.
void CToolDeckDlg::PlaceViews() {
  const int lineBottom = kToolbarLineY + 2;
  const int width = client_->width() > 0 ? client_->width() : clientSize_.width();
  // Until the client area is visible its own height is not the final one, so the height planned by
  // ShowLauncherFile is used; showEvent lays everything out again.
  int height =
      client_->height() > 0 && client_->isVisible() ? client_->height() : clientSize_.height();
  line_->setGeometry(0, kToolbarLineY, std::max(width, 1), 2);
  logoStatic_->setGeometry(0, lineBottom, logoWidth_, logoHeight_);
  footerStatic_->setGeometry(0, height - footerHeight_ - 2, logoWidth_, footerHeight_);
  const int areaTop = logoHeight_ + lineBottom;
  // At a client height of 575 with the header, the views begin at 142 and get 575 - 25 - 142 - 4 =
  // 404 pixels. The lower bound of 0 covers a window dragged smaller than its fixed parts.
  const int viewHeight = std::max(0, height - footerHeight_ - areaTop - 4);
  if (categoryView_) {
    categoryView_->setGeometry(0, areaTop, kCategoryViewWidth, viewHeight);
    categoryView_->ScrollTo(0);
    categoryView_->Relayout();
  }
  if (buttonView_) {
    buttonView_->setGeometry(kCategoryViewWidth, areaTop, width - kCategoryViewWidth - 1,
                             viewHeight);
    buttonView_->ScrollTo(0);
    buttonView_->SetContentHeight(buttonView_->contentHeight());
  }
}

// Replaces the button view by a new one for this category. An undefined or out-of-range slot
// changes nothing, so the former buttons stay.
void CToolDeckDlg::ChooseCategory(int slot) {
  if (!categoryView_ || slot < 0 || slot >= kMaxLauncherCategories ||
      !tables_.categories[static_cast<size_t>(slot)].defined)
    return;
  chosenCategory_ = slot;
  delete buttonView_;
  buttonView_ = new CLauncherBtnView(client_, tables_, programFolder_, slot);
  // The view reports a button's index; adding the first command number makes it the same id that
  // the menu map uses, and RunButtonCommand takes it off again.
  buttonView_->onTool = [this](int button) { RunButtonCommand(kFirstButtonCommand + button); };
  // With tooltips off, by the user or by the launcher file, the text is emptied so that no old tip
  // remains. An empty tip clears the text but does not hide the window.
  buttonView_->onHoverTip = [this](const QString &tip) {
    if (!tooltipFlag_ || !tables_.TooltipMenuEnabled()) {
      tooltip_->SetText(QString());
      return;
    }
    tooltip_->SetText(tip);
    if (!tip.isEmpty() && isVisible())
      tooltip_->show();
  };
  PlaceViews();
  categoryView_->Select(slot);
  // The slot counts from 0 but Fill gets the number counted from 1: slot 2 is filled as 3.
  buttonView_->Fill(slot + 1);
  buttonView_->show();
  categoryView_->update();
}

// Offers the buttons as a menu with one submenu per defined category. Text-only buttons and those
// without a command are left out, since there is nothing to run, and a category left with no entry
// gets no submenu.
void CToolDeckDlg::BuildMenuMap() {
  mapMenu_->clear();
  for (int c = 0; c < kMaxLauncherCategories; ++c) {
    const auto &category = tables_.categories[static_cast<size_t>(c)];
    if (!category.defined)
      continue;
    auto *popup = new QMenu(Q(category.name), mapMenu_);
    for (int b = 0; b < kMaxLauncherButtons; ++b) {
      const auto &button = tables_.buttons[static_cast<size_t>(b)];
      // A button belongs to a category by the category's number, not by its index in the table.
      if (!button.defined || button.textOnly == 1 || button.command.empty() ||
          button.category != category.number)
        continue;
      QAction *a = popup->addAction(Q(button.name));
      a->setObjectName(QString::number(button.commandId));
      const int id = button.commandId;
      connect(a, &QAction::triggered, this, [this, id] { OnCommand(id); });
    }
    if (popup->actions().isEmpty())
      delete popup;
    else
      mapMenu_->addMenu(popup);
  }
}

// The one entry for menu and toolbar commands. The number ranges are tested first, each including
// its first number and excluding its end, then the resolutions, then the fixed commands. The early
// returns skip RefreshChecks: SelectLauncher calls it itself, and the others change none of the
// launcher's own settings.
void CToolDeckDlg::OnCommand(int id) {
  using namespace tooldeck_cmd;
  if (id >= kFirstLauncherCommand && id < kFirstLauncherCommand + kMaxLauncherFiles) {
    SelectLauncher(id);
    return;
  }
  if (id >= kFirstButtonCommand && id < kFirstButtonCommand + kMaxLauncherButtons) {
    RunButtonCommand(id);
    return;
  }
  for (const auto &r : kResolutions)
    if (r.id == id) {
      SetDisplayResolution(r.width, r.height);
      return;
    }
  switch (id) {
  case kExit:
    OnExit();
    break;
  case kViewHeader:
    header_ = !header_;
    WriteViewHeader(header_);
    SelectLauncher(shown_);
    break;
  case kViewTooltip:
    // The file may forbid the tooltip window; then neither the flag nor the stored setting
    // changes.
    if (!tables_.TooltipMenuEnabled())
      break;
    tooltipFlag_ = !tooltipFlag_;
    tooltip_->setVisible(tooltipFlag_);
    WriteShowTooltip(tooltipFlag_);
    break;
  case kFontSmall:
  case kFontMedium:
  case kFontLarge: {
    // Reloading the file ends with its first category, so the one in use is remembered and chosen
    // again. The size is stored before the reload.
    const int keep = chosenCategory_;
    WriteFontSize(id == kFontSmall ? 1 : id == kFontLarge ? 2 : 0);
    SelectLauncher(shown_);
    ChooseCategory(keep);
    break;
  }
  case kHelpShowCommand:
    OnHelp();
    break;
  case kHelpAboutCommand:
    ShowAbout();
    break;
  default:
    break;
  }
  RefreshChecks();
}

// When runModal is set it takes the place of exec() and its result is used as the dialog's result.
int CToolDeckDlg::RunModal(QDialog &dialog) { return runModal ? runModal(dialog) : dialog.exec(); }

// Runs the command of one button, from the button view or the menu map. The slot is checked here
// as well because the view's ids do not pass through OnCommand.
void CToolDeckDlg::RunButtonCommand(int32_t id) {
  const int slot = id - kFirstButtonCommand;
  if (slot < 0 || slot >= kMaxLauncherButtons)
    return;
  const CommandTarget target =
      ResolveButtonCommand(tables_.buttons[static_cast<size_t>(slot)], tables_.basePath);
  switch (target.kind) {
  case CommandKind::None:
    return;
  case CommandKind::Target:
    StartCommandTarget(target); // a command that cannot start gives no message
    return;
  case CommandKind::InfInstall: {
    fs::path inf;
    if (pickInf) {
      inf = pickInf();
    } else {
      const QString chosen = QFileDialog::getOpenFileName(
          this, QString::fromUtf8("追加したいデバイスドライバのINFファイルを選択してください。"),
          QString(), QString::fromUtf8("INFファイル(*.inf)"));
      inf = chosen.toStdString();
    }
    // A cancelled file dialog gives an empty name, and then nothing is installed.
    if (!inf.empty())
      InstallDriverFromInf(inf);
    return;
  }
  case CommandKind::NetworkDrive: {
    CNetworkDriveDlg dialog(plat::letters::logical_drives(), this);
    RunModal(dialog);
    return;
  }
  case CommandKind::SetIPAddress: {
    CSetIPAddressDlg dialog(ipSettings_, this);
    // The dialog opens with the last accepted settings; cancelling leaves them as they were.
    if (RunModal(dialog) == QDialog::Accepted)
      ipSettings_ = dialog.settings();
    return;
  }
  case CommandKind::CmdPrompt:
    OpenCommandPrompt();
    return;
  }
}

// Gives true when a terminal was started; otherwise it tells the user and gives false, so a caller
// need not show a message of its own.
bool OpenCommandPrompt() {
  if (StartCounterpart(CounterpartJob::Terminal))
    return true;
  plat::message(NoCounterpartMessage("コマンドプロンプト", CounterpartJob::Terminal), kCaption,
                plat::Icon::Warning);
  return false;
}

void CToolDeckDlg::WaitKeepingWindow(int ms) {
  // The window keeps painting while it waits but takes no clicks, so nothing else starts before
  // the driver has had its time.
  setEnabled(false);
  // A local event loop handles painting and timers until the timer ends it. Binding the timer to
  // the loop means it cannot fire at a loop that is gone.
  QEventLoop loop;
  QTimer::singleShot(ScaledTimerInterval(ms), &loop, &QEventLoop::quit);
  loop.exec();
  setEnabled(true);
}

void CToolDeckDlg::InstallDriverFromInf(const fs::path &inf) {
  // A driver of an INF file is loaded by the boot media's driver loader; a Linux system loads
  // its drivers as kernel modules and has none.
  if (!plat::resolve_program("DrvLoad")) {
    plat::message("このコンピューターにはINFファイルのドライバを読み込むプログラム(DrvLoad)が"
                  "ないため、ドライバを追加できません。\nLinux ではドライバはカーネルモジュール"
                  "として読み込まれます。",
                  kCaption, plat::Icon::Warning);
    return;
  }
  std::optional<bool> network = InfIsNetworkDriver(inf);
  // The file did not settle whether the driver is for a network device, so the user decides; any
  // answer but yes counts as no.
  if (!network)
    network = plat::ask("指定したドライバはネットワークデバイスのドライバですか？", kCaption,
                        plat::Buttons::YesNo, plat::Icon::Question) == plat::Answer::Yes;
  setCursor(Qt::WaitCursor);
  StartPlatformProgram("DrvLoad", {inf.string()});
  WaitKeepingWindow(15000);
  // A network driver also needs the network components installed and started, and that follows the
  // wait for the driver itself. Before scaling, the waits come to 25 seconds for a network driver
  // and 15 for another.
  if (*network) {
    StartPlatformProgram("netcfg", {"-v", "-winpe"});
    StartPlatformProgram("wpeinit", {}, true);
    WaitKeepingWindow(10000);
  }
  unsetCursor();
}

// Tries two ways in order and warns if neither is there. For 1920 x 1080 these are wpeinit with
// Display-1920x1080.xml from the program folder, then "xrandr -s 1920x1080". The first needs both
// the file and the program.
void CToolDeckDlg::SetDisplayResolution(int width, int height) {
  const fs::path answer =
      programFolder_ / ("Display-" + std::to_string(width) + "x" + std::to_string(height) + ".xml");
  // With an error code exists() does not throw; a path that cannot be examined counts as absent.
  std::error_code ec;
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  // The boot media's own way: its set-up program with the display answer file.
  if (fs::exists(answer, ec) && plat::resolve_program("wpeinit")) {
    StartPlatformProgram("wpeinit", {"-unattend=" + answer.string()});
    return;
  }
  // On a Linux display the X server's own size change does it.
  if (plat::resolve_program("xrandr")) {
    StartPlatformProgram("xrandr", {"-s", size});
    return;
  }
  plat::message("画面の解像度を " + size +
                    " に変更できません。\n変更に使うプログラム(xrandr)が見つかりません。",
                kCaption, plat::Icon::Warning);
}

// Opens the help file named by the launcher file, below its base path. A file that names no help
// and a help that cannot be found get different messages.
void CToolDeckDlg::OnHelp() {
  if (tables_.directHelp.empty()) {
    plat::message("この製品はヘルプの直接呼び出しが設定されていません。", kCaption,
                  plat::Icon::Info);
    return;
  }
  const fs::path help = LocalPathOf(tables_.basePath + "\\" + tables_.directHelp);
  std::error_code ec;
  if (help.empty() || !fs::exists(help, ec)) {
    plat::message("ヘルプが見つかりませんでした。", kCaption, plat::Icon::Warning);
    return;
  }
  StartPlatformProgram("xdg-open", {help.string()});
}

void CToolDeckDlg::ShowAbout() {
  CAboutDlg about(programFolder_, this);
  RunModal(about);
}

// Asks, restarts the machine and closes the launcher; false means that the launcher goes on
// running. "No" is the preset answer, so a hasty Enter restarts nothing.
bool CToolDeckDlg::OnExit() {
  const plat::Answer answer =
      plat::ask("Zelkランチャーを終了しますか？\n\n※Zelkランチャーを終了すると、"
                "コンピューターが再起動されます。",
                kCaption, plat::Buttons::YesNo, plat::Icon::Question, plat::Answer::No);
  if (answer != plat::Answer::Yes)
    return false;
  // The restart is asked for before anything is taken down: when it is refused the launcher
  // stays whole, since closing it would leave the machine without its shell and not restarted.
  if (const plat::Status restarted = plat::restart(); !restarted.ok()) {
    plat::message("コンピューターの再起動ができませんでした。\n手動で再起動してください。",
                  kCaption, plat::Icon::Warning);
    return false;
  }
  for (auto *b : toolbar_)
    delete b;
  toolbar_.clear();
  tooltip_->hide();
  delete tooltip_;
  // PlaceTooltipWindow tests for this null, as a late show of the window could still reach it.
  tooltip_ = nullptr;
  setCursor(Qt::WaitCursor);
  // This blocks the thread, so no click or key is handled while the restart gets under way.
  plat::sleep_ms(5000);
  // Set before done(), because closeEvent would otherwise refuse a close and ask the question
  // again.
  closing_ = true;
  done(QDialog::Accepted);
  return true;
}

void CToolDeckDlg::ShowFromSecondStart() {
  showNormal();
  raise();
  activateWindow();
}

// Centres the tooltip window on the launcher, then shifts it to the right and up. With the header
// and a client area of 682 x 575 the shift is 170 right and 164 up; without it, a window of 682 x
// 500 gives 130 right and 217 up.
void CToolDeckDlg::PlaceTooltipWindow() {
  if (!tooltip_)
    return;
  const QRect frame = geometry();
  QPoint centre = frame.center() - QPoint(tooltip_->width() / 2, tooltip_->height() / 2);
  if (header_)
    centre += QPoint(client_->width() / 4, -static_cast<int>(client_->height() / 3.5));
  else
    centre += QPoint(width() / 4 - 40, -static_cast<int>(height() / 2.7) - 32);
  tooltip_->move(centre);
  // During construction the launcher is not visible, so this call only places the window; the one
  // from showEvent shows it.
  tooltip_->setVisible(isVisible() && tables_.TooltipWindowShown(tooltipFlag_));
}

void CToolDeckDlg::closeEvent(QCloseEvent *event) {
  if (closing_) {
    event->accept();
    return;
  }
  // The close is refused first and the question asked afterwards: on yes, OnExit ends the dialog
  // itself through done(), and on no the window simply stays.
  event->ignore();
  OnExit();
}

void CToolDeckDlg::keyPressEvent(QKeyEvent *event) {
  // Neither Escape nor Enter ends the launcher: it is the environment's shell.
  if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Return ||
      event->key() == Qt::Key_Enter) {
    // Not passing the key to QDialog is what matters: there Escape would reject the dialog and
    // Enter would press a default button.
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

void CToolDeckDlg::showEvent(QShowEvent *event) {
  QDialog::showEvent(event);
  // Only now does the client area have its real size, so the layout made during construction is
  // repeated before the tooltip window is placed by it.
  PlaceViews();
  PlaceTooltipWindow();
}

void CToolDeckDlg::resizeEvent(QResizeEvent *event) {
  QDialog::resizeEvent(event);
  PlaceViews();
}
