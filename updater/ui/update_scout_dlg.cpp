// The update checker's update dialog, about box, end dialog and windowed application.
#include "updater/ui/update_scout_dlg.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>
#include <cstdlib>

#include "duplora/app/ui/ui_app.h"
#include "duplora/app/ui/ui_resources.h"
#include "platform/clock.h"
#include "platform/prompt.h"
#include "platform/trust.h"
#include "updater/easy_log.h"
#include "updater/updater_registry.h"

namespace {

// Shows the update checker's windows and carries out an update from inside its dialog. The
// handlers of CUpdateScoutDlg set the status and result strings and then call UpdateData, which
// copies them to the labels and repaints, since the work runs on the window's own thread.
// CUpdateScoutUiApp builds the dialog, calls OnInitDialog for the opening steps and runs the
// dialog only when that returns true. OnUpdate makes a fresh query and, depending on its code,
// goes on to the download and the start. Closing goes through Finish, whose m_Ended flag keeps
// reject from asking again.
QString Q(const char *text) { return QString::fromUtf8(text); }
QString Q(const std::string &text) { return QString::fromStdString(text); }

constexpr const char *kCloseQuestion = "更新処理をおこなっていません。終了しますか？";

QFont StatusFont() {
  QFont font(QStringLiteral("MS UI Gothic"));
  font.setPixelSize(18);
  font.setWeight(QFont::Medium);
  return font;
}

// "512 KB", "3.4 MB": the amounts of a download as a user reads them.
std::string SizeText(uint64_t bytes) {
  char text[32];
  // Amounts under 1 MiB are cut to whole KB, so 1023 bytes read as 0 KB and 524288 as 512 KB. From
  // there on one decimal is kept: 1572864 reads as 1.5 MB.
  if (bytes < 1024 * 1024)
    std::snprintf(text, sizeof text, "%llu KB", static_cast<unsigned long long>(bytes / 1024));
  else
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

// The button has no parent yet. It gets one when its layout is attached to the dialog's, and the
// dialog then deletes it. The object name is the id by which the control can be looked up.
QPushButton *Button(const char *text, const char *id) {
  auto *b = new QPushButton(Q(text));
  b->setObjectName(id);
  return b;
}

} // namespace

bool OpenWebPage(const std::string &address) {
  const QUrl url(Q(address), QUrl::StrictMode);
  if (!url.isValid() || (url.scheme() != "http" && url.scheme() != "https") || url.host().isEmpty())
    return false;
  return QDesktopServices::openUrl(url);
}

bool ScoutWindowsAvailable() {
  // A variable that is set but empty counts as absent. Naming a Qt platform is enough, and no
  // connection to a display is tried here.
  for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
    if (const char *v = std::getenv(name); v && *v)
      return true;
  return false;
}

// ---- update dialog ----

CUpdateScoutDlg::CUpdateScoutDlg(CUpdateScoutApp &app, QWidget *parent)
    : QDialog(parent), m_App(app), m_ProductCode(app.ProductCode()),
      m_ProductName(app.ProductName()), m_Confirm(app.Confirm()),
      m_Query(std::make_unique<CUpdateQuery>()),
      m_UpdateDescription(app.WantDescription() ? app.UpdateDescription() : std::string()) {
  setWindowTitle(Q("更新確認ツール"));
  setWindowIcon(LoadIconResource(128));
  setMinimumWidth(440);
  auto *layout = new QVBoxLayout(this);

  auto *top = new QHBoxLayout;
  m_Name = new QLineEdit;
  m_Name->setObjectName("1027");
  m_Name->setReadOnly(true);
  m_Name->setFont(StatusFont());
  m_Chooser = Button("＜", "1029");
  m_Products = new QComboBox;
  m_Products->setObjectName("1028");
  m_Products->setEditable(true);
  top->addWidget(m_Name, 1);
  top->addWidget(m_Chooser);
  top->addWidget(m_Products);
  layout->addLayout(top);
  layout->addSpacing(60);

  m_Status = new QLabel;
  m_Status->setObjectName("1032");
  m_Status->setFont(StatusFont());
  m_Status->setWordWrap(true);
  m_Status->setMinimumHeight(70);
  m_Status->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  layout->addWidget(m_Status);
  m_Result = new QLabel;
  m_Result->setObjectName("1033");
  m_Result->setWordWrap(true);
  m_Result->setMinimumHeight(40);
  m_Result->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  layout->addWidget(m_Result);

  auto *buttons = new QHBoxLayout;
  m_NotToday = Button("今日は更新しない", "1042");
  m_Info = Button("更新情報", "3");
  m_Update = Button("更新", "1");
  // Enter presses this button unless another push button has the focus.
  m_Update->setDefault(true);
  m_Close = Button("閉じる", "2");
  buttons->addWidget(m_NotToday);
  buttons->addWidget(m_Info);
  buttons->addStretch();
  buttons->addWidget(m_Update);
  buttons->addWidget(m_Close);
  layout->addLayout(buttons);

  // The about box's entry of the window menu.
  auto *about = new QAction(Q("バージョン情報 UpdateScout(&A)..."), this);
  about->setObjectName("16");
  connect(about, &QAction::triggered, this, &CUpdateScoutDlg::OnAbout);
  addAction(about);
  // With this policy a right click lists the dialog's own actions, which is how the about entry is
  // reached.
  setContextMenuPolicy(Qt::ActionsContextMenu);

  connect(m_Update, &QPushButton::clicked, this, &CUpdateScoutDlg::OnUpdate);
  connect(m_Close, &QPushButton::clicked, this, &CUpdateScoutDlg::reject);
  connect(m_NotToday, &QPushButton::clicked, this, &CUpdateScoutDlg::OnBnClickedNotToday);
  connect(m_Info, &QPushButton::clicked, this, &CUpdateScoutDlg::OnBnClickedUpdateInfo);
  connect(m_Chooser, &QPushButton::clicked, this, &CUpdateScoutDlg::OnBnClickedProductSelect);
}

// Copies one way only. Text typed into the product box is overwritten with m_ProductCode, so a
// handler that needs it must read it first, as OnBnClickedProductSelect does.
void CUpdateScoutDlg::UpdateData() {
  m_Name->setText(Q(m_ProductName));
  m_Products->setEditText(Q(m_ProductCode));
  m_Status->setText(Q(m_StatusText));
  m_Result->setText(Q(m_ResultText));
  // The query, the download and the start block this thread: show each stage first.
  m_Status->repaint();
  m_Result->repaint();
  if (onTextsShown)
    onTextsShown();
}

// Runs inside DownloadForDialog, through the observer that OnUpdate installs for the length of the
// download. A total of 0 stands for an unknown size: only the received amount is then shown,
// without percentage, rate or time left.
void CUpdateScoutDlg::ShowDownloadProgress(uint64_t received, uint64_t total) {
  const uint64_t now = SteadyNowMs();
  // Every report feeds the pace, including those the 250 ms limit below keeps off the screen.
  m_Pace.Report(received, now);
  // The last report passes the time limit, so the text does not stop short of the full amount.
  const bool end = total > 0 && received >= total;
  if (m_ProgressShown && !end && now - m_ProgressShownMs < 250)
    return;
  m_ProgressShown = true;
  m_ProgressShownMs = now;
  std::string text = SizeText(received);
  if (total > 0) {
    // The transfer may run one byte past the announced size. With 1001 of 1000 bytes the capped
    // value still gives 100%.
    const uint64_t shown = received < total ? received : total;
    text += " / " + SizeText(total) + " (" + std::to_string(shown * 100 / total) + "%)";
  }
  if (const auto left = total > 0 ? m_Pace.LeftMs(total) : std::nullopt) {
    // The rate is the average since the download began: 3145728 bytes in 2000 ms give 1572864 a
    // second, shown as 1.5 MB. In the first millisecond elapsed is 0 and the division is left out.
    const uint64_t elapsed = now - m_DownloadStartMs;
    if (elapsed > 0)
      text += "\n速度 " + SizeText(received * 1000 / elapsed) + "/秒　残り 約 " +
              HoursMinutesSeconds(*left);
  }
  m_ResultText = text;
  UpdateData();
}

// Takes the code that RunUpdater stored. Zero means the signature verified, so a start that failed
// for another reason brings up no box here.
void CUpdateScoutDlg::TellTrustRefusal(uint32_t refusal) {
  const char *text = nullptr;
  switch (refusal) {
  case 0:
    return;
  case plat::trust::kTrustNoSignature:
    text = "ダウンロードしたアップデータには発行元の署名がないため、実行しませんでした。\n"
           "署名を確認できたアップデータだけが実行されます。";
    break;
  case plat::trust::kTrustBadDigest:
    text = "ダウンロードしたアップデータの署名が発行元のものと一致しないため、実行しませんでした。"
           "\n発行元以外が作成したか、途中で書き換えられたおそれがあります。";
    break;
  case plat::trust::kTrustSubjectNotTrusted:
    text = "発行元の公開鍵が設定されていないか使用できないため、アップデータを実行しませんでした。";
    break;
  default:
    text = "ダウンロードしたアップデータを読み取れないため、署名を確認できず実行しませんでした。";
    break;
  }
  plat::message(text, "更新確認ツール", plat::Icon::Warning);
}

bool CUpdateScoutDlg::OnInitDialog() {
  // OnBnClickedUpdateInfo opens the description as a web address, so without one the button has
  // nothing to open.
  m_Info->setEnabled(!m_UpdateDescription.empty());
  // The product list of this program is always empty: no chooser.
  m_Products->hide();
  m_Chooser->hide();
  m_StatusText = "更新データ問合せ完了";
  m_ResultText = "更新データがあります。更新を行う場合は「更新」ボタンを押してください。";
  LogAnsi("「情報」更新データ問合せを完了しました。");
  LogAnsi("「情報」更新データがあります。");
  // With confirm off the update starts without a button press. The texts are shown first because
  // OnUpdate replaces them at once.
  if (!m_Confirm) {
    UpdateData();
    OnUpdate();
    // Asked whatever the update did, even after the updater was started.
    if (plat::ask(kCloseQuestion, "終了確認", plat::Buttons::YesNo, plat::Icon::Question) ==
        plat::Answer::Yes)
      Finish();
  }
  if (!m_Ended)
    UpdateData();
  // The dialog is not running yet, so a done() called by Finish has no event loop to end, and a
  // later exec would show the window again. The caller must therefore skip exec on false.
  return !m_Ended;
}

void CUpdateScoutDlg::Finish() {
  // Set before done(), so that a reject arriving while the dialog closes finds the flag and asks
  // nothing. A second call of Finish does no harm.
  m_Ended = true;
  done(QDialog::Rejected); // IDCANCEL on every way out
}

void CUpdateScoutDlg::AskToClose() {
  if (plat::ask(kCloseQuestion, "終了確認", plat::Buttons::YesNo, plat::Icon::Question) ==
      plat::Answer::Yes)
    Finish();
}

// Esc and the close box arrive here through QDialog. The base class's reject is not called: the
// dialog stays open unless the question is answered with yes.
void CUpdateScoutDlg::reject() {
  if (!m_Ended)
    AskToClose();
}

void CUpdateScoutDlg::OnUpdate() {
  if (m_Confirm) {
    // Hiding both buttons keeps the user from starting a second update or putting off one already
    // begun.
    m_Update->hide();
    m_NotToday->hide();
  }
  m_StatusText = "更新データの問合せ中";
  UpdateData();
  // Nothing of an earlier query may carry over, so the object is replaced. The setters after
  // FillQuery give this dialog's product code and the refusal of a description the last word.
  m_Query = std::make_unique<CUpdateQuery>();
  m_App.FillQuery(*m_Query);
  m_Query->SetProductCode(m_ProductCode);
  m_Query->SetWantDescription(false);
  const int c = m_Query->QueryUpdate();
  m_ResultText = GetCodeText(c);
  LogAnsi("%s : %d", "「情報」更新問合せを完了しました。", c);
  UpdateData();
  bool started = false;
  if (c == 1) {
    m_StatusText = "ダウンロード実行中";
    UpdateData();
    // Pace, shown flag and start time belong to one download. Clearing the flag lets the first
    // report through at once, however recent the last one was.
    m_Pace = WorkPace();
    m_ProgressShown = false;
    m_DownloadStartMs = SteadyNowMs();
    m_Query->SetDownloadObserver(
        [this](uint64_t received, uint64_t total) { ShowDownloadProgress(received, total); });
    const int d = m_Query->DownloadForDialog();
    // The observer captures this dialog, so it is taken out as soon as the download returns.
    m_Query->SetDownloadObserver({});
    LogAnsi("%s : %d", "「情報」ダウンロードを完了しました。", d);
    if (d != 0) {
      // Download codes have their texts 100 higher than query codes: a d of 3 looks up text 103.
      m_StatusText = GetCodeText(100 + d);
    } else {
      m_StatusText = "アップデータの実行開始";
      UpdateData();
      // The engine starts nothing whose signature has not verified.
      const bool x = m_Query->RunForDialog(m_RunFlag);
      LogAnsi("%s : %d", "「情報」アップデータの実行を完了しました。", x ? 1 : 0);
      // m_RunFlag is passed as the wait argument. While it is false, x tells that the updater's
      // process was started, not that it has finished.
      m_StatusText =
          x ? "アップデータの実行を開始しました。" : "アップデータの実行に失敗しました。";
      if (!x) {
        m_ResultText = "「閉じる」ボタンを押すと終了します。";
        // The failure texts are put on the labels before the box opens, so the window behind it
        // already agrees with it.
        UpdateData();
        TellTrustRefusal(m_Query->TrustRefusal());
      }
      started = true;
    }
  } else if (c == 51 || c == 52 || c == 53) {
    // These three codes have a text of their own; any other code is shown as a number behind a
    // general message.
    m_StatusText = GetCodeText(c);
    LogAnsi("%s : %d", "【失敗】更新データがありませんでした。", c);
  } else {
    char text[128];
    std::snprintf(text, sizeof text, "%s : %d", "更新データはありませんでした。", c);
    m_StatusText = text;
    LogAnsi("%s : %d", "【失敗】更新データがありませんでした。", c);
  }
  m_ResultText = "「閉じる」ボタンを押すと終了します。";
  UpdateData();
  if (started)
    Finish();
}

void CUpdateScoutDlg::OnBnClickedNotToday() {
  // The day is taken from local time, with month and day padded to two digits. SetProduct comes
  // before the write so that the value belongs to this product alone, and the dialog then closes
  // without a question.
  const plat::SystemTime now = plat::now_local();
  char date[32];
  std::snprintf(date, sizeof date, "%4d/%02d/%02d", now.year, now.month, now.day);
  CUpdaterRegistry settings;
  settings.SetProduct(m_ProductCode);
  settings.WriteUserValue("InquiryDate", date);
  LogAnsi("「情報」今日は更新しません。");
  Finish();
}

void CUpdateScoutDlg::OnBnClickedUpdateInfo() {
  // An empty std::function throws when called, so a cleared hook has to be tested first.
  if (openPage)
    openPage(m_UpdateDescription);
}

void CUpdateScoutDlg::OnBnClickedProductSelect() {
  // The typed code takes effect at the next OnUpdate, which hands m_ProductCode to its query.
  m_ProductCode = m_Products->currentText().toStdString();
  CUpdaterRegistry settings;
  settings.SetProduct(m_ProductCode);
  settings.LoadMachineSettings();
  m_ProductName = GetProductName(m_ProductCode);
  UpdateData();
}

void CUpdateScoutDlg::OnAbout() {
  // The box lives on the stack, so a runAbout hook must be finished with it when it returns.
  CScoutAboutDlg about(this);
  if (runAbout)
    runAbout(about);
  else
    about.exec();
}

CScoutAboutDlg::CScoutAboutDlg(QWidget *parent) : QDialog(parent) {
  setWindowTitle(Q("バージョン情報　更新確認ツール"));
  auto *layout = new QHBoxLayout(this);
  auto *icon = new QLabel;
  icon->setPixmap(LoadIconResource(128).pixmap(32, 32));
  layout->addWidget(icon, 0, Qt::AlignTop);
  layout->addWidget(new QLabel(Q("UpdateScout, Version 1.3.2")), 1);
  auto *ok = Button("OK", "1");
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  layout->addWidget(ok, 0, Qt::AlignTop);
}

// ---- end dialog ----

CEndDlg::CEndDlg(QWidget *parent) : QDialog(parent) {
  setWindowTitle(Q("更新確認プログラム"));
  setMinimumWidth(380);
  auto *layout = new QVBoxLayout(this);
  m_Message = new QLabel(Q("更新プロラムはありませんでした。終了します。"));
  m_Message->setObjectName("1043");
  m_Message->setWordWrap(true);
  m_Message->setMinimumHeight(80);
  m_Message->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  layout->addWidget(m_Message);
  auto *row = new QHBoxLayout;
  // The "#" target is only there to make the label a link. Its click arrives as linkActivated, the
  // address in it is ignored, and OnLink opens ProductPageUrl instead.
  auto *link = new QLabel(QStringLiteral("<a href=\"#\">%1</a>").arg(Q("SorvaneHPへ")));
  link->setObjectName("1039");
  link->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  connect(link, &QLabel::linkActivated, this, [this](const QString &) { OnLink(); });
  row->addWidget(link);
  row->addStretch();
  auto *ok = Button("OK", "1");
  ok->setDefault(true);
  ok->setMinimumWidth(90);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  row->addWidget(ok);
  layout->addLayout(row);
}

void CEndDlg::SetMessage(const std::string &text) { m_Message->setText(Q(text)); }

void CEndDlg::OnLink() {
  if (openPage)
    openPage(ProductPageUrl());
}

// ---- the application ----

void CUpdateScoutUiApp::ShowEndDialog(const std::string &message) {
  // A hook counts as a window, so with one set the dialog is built even where no display is found.
  if (!onEndDialog && !ScoutWindowsAvailable()) {
    CUpdateScoutApp::ShowEndDialog(message);
    return;
  }
  // A widget cannot be built before the application object exists, so this must precede the
  // dialog. It comes after the display test so that the fallback needs no user interface.
  InitUserInterface();
  CEndDlg dialog;
  dialog.SetMessage(message);
  if (onEndDialog)
    onEndDialog(dialog);
  else
    dialog.exec();
}

int CUpdateScoutUiApp::RunUpdateDialog() {
  if (!onUpdateDialog && !ScoutWindowsAvailable())
    return CUpdateScoutApp::RunUpdateDialog();
  InitUserInterface();
  CUpdateScoutDlg dialog(*this);
  // False means the dialog ended during its opening steps, which happens only with confirm off.
  // Neither the hook nor exec then sees it.
  if (!dialog.OnInitDialog())
    return kIdCancel;
  if (onUpdateDialog)
    onUpdateDialog(dialog);
  else
    dialog.exec();
  return kIdCancel; // every way out of the dialog is a cancel
}
