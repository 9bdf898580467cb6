// The recovery-environment mode's window and its logic.
#include "rescueforge/builder/ui/recovery_dlg.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>
#include <cstdlib>
#include <strings.h>

#include "duplora/app/ui/ui_constants.h"
#include "platform/letters.h"
#include "platform/process.h"
#include "platform/prompt.h"
#include "rescueforge/builder/pe_build.h"

namespace {

using rescueforge::RecoveryState;
using Outcome = RecoveryDlgModel::Outcome;

// Drives the setup of a recovery environment from a window, with the decisions kept in a model
// that has no widgets. The model reads the boot state, asks the user what to do and answers with
// an Outcome: stay, build, or end. The window copies the model's fields into its widgets with Show
// and carries out the Outcome in Apply. A build runs on a worker thread that sends status lines,
// progress and its result back as queued calls, so the status text and the widgets are changed on
// the window's thread. In automatic mode a timer takes the place of the start button.
constexpr const char *kCaption = "Sorvane/Brevane - 回復環境の作成";

// States without a case of their own share the last text, so a new state needs a case here to be
// told apart.
std::string StateText(int state) {
  switch (state) {
  case RecoveryState::OwnCreated:
    return "本製品の回復環境が作成済みです。";
  case RecoveryState::OwnMultiBoot:
    return "回復環境のマルチブートが構成済みです。";
  case RecoveryState::OwnNextBoot:
    return "次回の起動が回復環境に設定されています。";
  case RecoveryState::OtherCreated:
    return "他製品または別バージョンの回復環境が作成済みです。";
  case RecoveryState::OtherMultiBoot:
    return "他製品の回復環境のマルチブートが構成済みです。";
  case RecoveryState::OtherNextBoot:
    return "次回の起動が他製品の回復環境に設定されています。";
  default:
    return "回復環境は設定されていません。";
  }
}

constexpr const char *kText218 = "回復環境のマルチブートが構成されています。\n"
                                 "マルチブートを構成中は一回だけの起動を登録できません。";
constexpr const char *kText219 =
    "次回の起動が回復環境に設定されています。\nWindowsを再起動して回復環境を実行してください。";
constexpr const char *kText220 = "他製品または別バージョンの回復環境が作成済みです。\n"
                                 "本製品の設定で上書きしてよろしいでしょうか？";
constexpr const char *kText221 =
    "本製品の回復環境が作成済みです。\nブート設定のみを行いますか？\n\n"
    "※「いいえ」を選択すると、回復環境の再作成を実行します。";
constexpr const char *kText222 = "回復環境の登録に失敗しました。";
constexpr const char *kText223 =
    "回復環境の登録が完了しました。\n次に Windows を起動すると、回復環境が起動します。";
constexpr const char *kText224 = "回復環境の作成を終了しますか？";
constexpr const char *kText227 =
    "回復環境のマルチブートが構成済みです。\nマルチブートを解除しますか？";
constexpr const char *kText228 = "回復環境のマルチブート解除に失敗しました。";
constexpr const char *kText229 = "回復環境のマルチブートを解除しました。";
constexpr const char *kText230 = "他製品または別のバージョンでマルチブートを構成済みです。\n"
                                 "本製品で上書きしてよろしいでしょうか？";
constexpr const char *kText232 =
    "Windows 起動時、オペレーティングシステムを選択する画面の\n"
    "待ち時間です。操作を行わない場合、この秒数を経過すると\n現在のWindowsが起動を継続します。";

plat::Answer Ask(const char *text, plat::Buttons buttons, plat::Icon icon) {
  return plat::ask(text, kCaption, buttons, icon);
}

} // namespace

// Fills in a default for each action the caller left empty, so a caller can replace just some of
// them, for instance to run without touching the boot configuration. Several defaults capture this
// and read in_ when called, so the model must stay at the same address after construction.
RecoveryDlgModel::RecoveryDlgModel(Inputs inputs, RecoveryDlgActions actions)
    : in_(std::move(inputs)), act_(std::move(actions)) {
  if (!act_.status)
    act_.status = [this] {
      return in_.record ? rescueforge::GetWinREStatus(*in_.record, in_.productName) : 0;
    };
  if (!act_.bootMenuTimeout)
    act_.bootMenuTimeout = [] { return rescueforge::GetBootMenuTimeout(); };
  if (!act_.bcdedit)
    act_.bcdedit = [](const std::vector<std::string> &args, uint32_t &exitCode) {
      plat::ProcessOptions options;
      options.hidden = true;
      options.capture_output = true;
      auto run = plat::run("bcdedit.exe", args, options);
      // A process that could not be run gets 0xFFFFFFFF as its exit code, which Bcdedit logs as
      // 4294967295. Success needs both a started process and exit code 0.
      exitCode = run ? static_cast<uint32_t>(run->exit_code) : 0xFFFFFFFFu;
      return run && run->exit_code == 0;
    };
  if (!act_.writeRecord)
    act_.writeRecord = [this] { return in_.record && rescueforge::WriteRecoveryIni(*in_.record); };
  if (!act_.build)
    act_.build = [this](const std::function<void(const std::string &)> &status,
                        const std::function<void(int)> &progress) {
      if (!in_.record)
        return false;
      // This runs on the worker thread and updates the caller's record in place. buildTimeout is
      // read at this moment, not when the action is set up.
      return RunRecoveryBuild(in_.programFolder, in_.settings, in_.productName, *in_.record,
                              buildTimeout, status, progress);
    };
  if (!act_.log)
    act_.log = [](int, const std::string &line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  title = kCaption;
}

void RecoveryDlgModel::AppendStatus(const std::string &text) {
  status_ += text;
  status_ += "\r\n";
}

// Returns true when the caller has to trigger StartAutoBuild itself. In that case the boot state
// is not read here; StartAutoBuild reads it later.
bool RecoveryDlgModel::Init() {
  status_.clear();
  if (!in_.productName.empty()) {
    productVisible = true;
    productLine = "製品名: " + in_.productName;
  }
  onceOnly_ = in_.settings.onceOnly;
  if (in_.settings.autoStart) {
    AppendStatus("回復環境の作成を開始します。");
    buttonsEnabled = false;
    return true;
  }
  ShowBootState();
  return false;
}

void RecoveryDlgModel::ShowBootState() {
  // The state is stored because OnOK decides from it without asking again, and the timeout field
  // below depends on it too.
  state_ = act_.status();
  Log(1, "現在のブート設定: " + std::to_string(state_));
  AppendStatus(StateText(state_));
  if (onceOnly_ == 0) {
    const uint64_t timeout = act_.bootMenuTimeout();
    // The range check is done on the 64-bit value before it is narrowed, and its limits match
    // those of the window's spin box. A timeout of 0 or 40000 becomes 30, while 10 stays 10.
    timeoutValue = timeout >= 1 && timeout <= 32767 ? static_cast<int>(timeout) : 30;
    timeoutVisible = true;
    // With the product's own multi-boot in place, OK only offers to remove the entry, so a timeout
    // would not be used.
    timeoutEnabled = state_ != RecoveryState::OwnMultiBoot;
    title = "回復環境の作成 (マルチブート)";
  } else {
    timeoutVisible = false;
    title = "回復環境の作成 (一回だけ起動)";
  }
}

// `line` is a fixed tag from 1 to 4 that shows in the log which call failed. A failed third call
// with exit code 1 logs "FAILED: CRescueForgeREDlg::OnOK (Line: 3, ExitCode = 1)".
bool RecoveryDlgModel::Bcdedit(const std::vector<std::string> &args, int line) {
  uint32_t exitCode = 0;
  if (act_.bcdedit(args, exitCode))
    return true;
  char text[160];
  std::snprintf(text, sizeof text, "FAILED: %s (Line: %d, ExitCode = %lu)",
                "CRescueForgeREDlg::OnOK", line, static_cast<unsigned long>(exitCode));
  Log(4, text);
  return false;
}

// Decides for a single boot into the recovery environment, using the state read last. With
// `automatic` set it does not return Stay: the buttons are disabled in that mode, so a window left
// open could not be operated through them. Message boxes still appear in both modes.
Outcome RecoveryDlgModel::DecideOnceOnly(bool automatic) {
  // The two branches have different value categories, so this makes a copy whose life is extended
  // by the reference. Later changes to the record do not show in it.
  const std::string &loader = in_.record ? in_.record->loaderGuid : std::string();
  switch (state_) {
  case RecoveryState::OwnMultiBoot:
  case RecoveryState::OtherMultiBoot:
    plat::message(kText218, kCaption, plat::Icon::Error);
    return automatic ? Outcome::EndCancel : Outcome::Stay;
  case RecoveryState::OwnNextBoot:
  case RecoveryState::OtherNextBoot:
    plat::message(kText219, kCaption, plat::Icon::Info);
    return automatic ? Outcome::EndCancel : Outcome::Stay;
  case RecoveryState::OtherCreated:
    if (Ask(kText220, plat::Buttons::YesNo, plat::Icon::Info) == plat::Answer::Yes)
      return Outcome::Build;
    return automatic ? Outcome::EndCancel : Outcome::Stay;
  // Three answers, three paths: Yes registers the existing environment for the next boot, No
  // builds it again, Cancel returns to the window. An automatic run rebuilds without asking.
  case RecoveryState::OwnCreated: {
    if (automatic)
      return Outcome::Build;
    const auto answer = Ask(kText221, plat::Buttons::YesNoCancel, plat::Icon::Info);
    if (answer == plat::Answer::Cancel)
      return Outcome::Stay;
    if (answer == plat::Answer::No)
      return Outcome::Build;
    // /bootsequence applies to the next boot only, and /addfirst puts the entry at the head of
    // that one-time list.
    if (!Bcdedit({"/bootsequence", loader, "/addfirst"}, 1)) {
      plat::message(kText222, kCaption, plat::Icon::Error);
      return Outcome::Stay;
    }
    // The record is changed only after bcdedit succeeded, so a failed registration leaves it as it
    // was. in_.record is used without a check, so a status action that reports OwnCreated must
    // come with a record.
    in_.record->permanent = 0;
    act_.writeRecord();
    Log(1, "ブートシーケンスに登録成功、処理を終了します。");
    plat::message(kText223, kCaption, plat::Icon::Info);
    return Outcome::EndOk;
  }
  default:
    return Outcome::Build;
  }
}

// The counterpart of DecideOnceOnly for a lasting boot menu entry. The same rule holds: an
// automatic run ends or builds, but does not stay.
Outcome RecoveryDlgModel::DecideMultiBoot(const std::string &timeoutField, bool automatic) {
  const std::string &loader = in_.record ? in_.record->loaderGuid : std::string();
  const Outcome no = automatic ? Outcome::EndCancel : Outcome::Stay;
  // Asked before the switch. After a Yes the state has no case below, so it reaches the default
  // branch and builds over the other product's setup.
  if (state_ == RecoveryState::OtherMultiBoot &&
      Ask(kText230, plat::Buttons::YesNo, plat::Icon::Error) != plat::Answer::Yes)
    return no;
  switch (state_) {
  case RecoveryState::OwnMultiBoot: {
    if (automatic) {
      plat::message(StateText(state_), kCaption, plat::Icon::Info);
      return Outcome::EndCancel;
    }
    if (Ask(kText227, plat::Buttons::YesNo, plat::Icon::Info) != plat::Answer::Yes)
      return Outcome::Stay;
    // Takes the entry out of the boot menu list; /remove acts on the display order only.
    if (!Bcdedit({"/displayorder", loader, "/remove"}, 2)) {
      plat::message(kText228, kCaption, plat::Icon::Error);
      return Outcome::EndCancel;
    }
    Log(1, "マルチブート解除に成功、処理を終了します。");
    plat::message(kText229, kCaption, plat::Icon::Info);
    return Outcome::EndOk;
  }
  case RecoveryState::OwnNextBoot:
  case RecoveryState::OtherNextBoot:
    plat::message(kText219, kCaption, plat::Icon::Info);
    return no;
  case RecoveryState::OtherCreated:
    return Ask(kText220, plat::Buttons::YesNo, plat::Icon::Info) == plat::Answer::Yes
               ? Outcome::Build
               : no;
  case RecoveryState::OwnCreated: {
    if (automatic)
      return Outcome::Build;
    const auto answer = Ask(kText221, plat::Buttons::YesNoCancel, plat::Icon::Info);
    if (answer == plat::Answer::Cancel)
      return Outcome::Stay;
    if (answer == plat::Answer::No)
      return Outcome::Build;
    // /addlast puts the entry at the end of the menu, behind the systems already listed.
    if (!Bcdedit({"/displayorder", loader, "/addlast"}, 3)) {
      plat::message(kText222, kCaption, plat::Icon::Error);
      return Outcome::EndCancel;
    }
    // strtol gives 0 for an empty or non-numeric field, and then the boot menu's timeout is left
    // alone; "45" sets it to 45. The result of this call is ignored because the entry is already
    // registered, but a failure is still logged.
    const long timeout = std::strtol(timeoutField.c_str(), nullptr, 10);
    if (timeout > 0)
      (void)Bcdedit({"/timeout", std::to_string(timeout)}, 4);
    // Marks the entry as lasting, where the once-only path stores 0.
    in_.record->permanent = 1;
    act_.writeRecord();
    Log(1, "ブートオーダーに追加成功、処理を終了します。");
    plat::message(kText223, kCaption, plat::Icon::Info);
    return Outcome::EndOk;
  }
  default:
    return Outcome::Build;
  }
}

Outcome RecoveryDlgModel::OnOK(const std::string &timeoutField) {
  if (busy_)
    return Outcome::Stay;
  return onceOnly_ ? DecideOnceOnly(false) : DecideMultiBoot(timeoutField, false);
}

// While a build is running the request is dropped without a question, so the window cannot be
// closed under the worker. A confirmed exit gives EndOk, the same outcome as a completed setup.
Outcome RecoveryDlgModel::OnCancel() {
  if (busy_)
    return Outcome::Stay;
  return Ask(kText224, plat::Buttons::YesNo, plat::Icon::Info) == plat::Answer::Yes ? Outcome::EndOk
                                                                                    : Outcome::Stay;
}

Outcome RecoveryDlgModel::StartAutoBuild() {
  if (busy_)
    return Outcome::Stay;
  // Init skipped this read in automatic mode, and the decision below needs a current state.
  state_ = act_.status();
  Log(1, "現在のブート設定: " + std::to_string(state_));
  // The empty timeout text is never parsed: an automatic run returns before DecideMultiBoot
  // reaches the strtol step.
  const Outcome decided = onceOnly_ ? DecideOnceOnly(true) : DecideMultiBoot({}, true);
  if (decided == Outcome::Build)
    Log(1, "回復環境の作成を自動開始します。");
  return decided;
}

// Nothing enables the buttons again after this, because both outcomes of EndBuild end the window.
void RecoveryDlgModel::BeginBuild() {
  Log(1, "回復環境の作成とブート設定を開始します。");
  buttonsEnabled = false;
  busy_ = true;
}

// Called on the worker thread. It leaves the status text alone and passes lines to the callback,
// which has to bring them to the window's thread.
bool RecoveryDlgModel::RunBuild(const std::function<void(const std::string &)> &status,
                                const std::function<void(int)> &progress) {
  progress(0);
  const bool result = act_.build(status, progress);
  // The bar is filled after a failure as well; success is told by the return value alone.
  progress(100);
  busy_ = false;
  return result;
}

// An automatic run shows no closing message, so its caller learns the result from the dialog's
// code.
Outcome RecoveryDlgModel::EndBuild(bool result) {
  if (!in_.settings.autoStart) {
    if (result)
      plat::message("回復環境の設定が完了しました。", kCaption, plat::Icon::Info);
    else
      plat::message("回復環境の設定中にエラーが発生しました。", kCaption, plat::Icon::Error);
  }
  return result ? Outcome::EndOk : Outcome::EndCancel;
}

// Translates the settings into a WinREMaker request, runs it to its end on the calling thread and
// forwards its messages. It shows no window, so it can run on a worker.
bool RunRecoveryBuild(const std::string &programFolder,
                      const rescueforge::RecoverySettings &settings, const std::string &productName,
                      rescueforge::RecoveryRecord &record, int timeout,
                      const std::function<void(const std::string &)> &status,
                      const std::function<void(int)> &progress) {
  rescueforge::WinREBuildRequest request;
  request.programFolder = programFolder;
  request.drivers = settings.drivers;
  request.settings.enableSmb1 = settings.enableSmb != 0;
  request.alternativeShl = settings.alternativeShl;
  request.onceOnly = settings.onceOnly;
  request.timeout = timeout;
  request.productName = productName;
  if (auto letter = plat::letters::system_drive())
    request.letter = *letter;
  // The state saved here is put back right after the build, whether it succeeded or not and before
  // the results are looked at. Keep new early returns out of the stretch between the two calls.
  const auto saved = rescueforge::SetWIMMount();
  rescueforge::PeBuildResult result;
  // Only the second number of the channel's progress report is passed on. The lambda refers to
  // `progress` by reference, so the channel must not be used after this function returns.
  rescueforge::BuildChannel channel{status, [&](int, int position) { progress(position); }};
  const int built = rescueforge::WinREMaker(request, record, result, channel);
  if (saved)
    rescueforge::RestoreWIMMount(*saved);
  // Warnings are sent even when the build succeeded, and before any failure text, so the failure
  // is the last line.
  for (const auto &warning : result.warnings)
    status("警告: " + warning);
  if (!built && !result.failure.empty())
    status(result.failure);
  return built == 1;
}

// --- the window -----------------------------------------------------------------------------

CRescueForgeREDlg::CRescueForgeREDlg(RecoveryDlgModel::Inputs inputs, RecoveryDlgActions actions,
                                     QWidget *parent)
    : QDialog(parent), m_Model(std::move(inputs), std::move(actions)) {
  setObjectName(QStringLiteral("213"));
  setWindowTitle(QString::fromUtf8(kCaption));
  m_Product = new QLabel(QStringLiteral("製品名: "), this);
  m_Product->setObjectName(QStringLiteral("1013"));
  m_Product->hide();
  auto *statusLabel = new QLabel(QStringLiteral("ステータス :"), this);
  m_Status = new QPlainTextEdit(this);
  m_Status->setObjectName(QStringLiteral("1017"));
  m_Status->setReadOnly(true);
  m_Status->setMinimumSize(460, 220);
  m_Progress = new QProgressBar(this);
  m_Progress->setObjectName(QStringLiteral("1018"));
  m_Progress->setRange(0, 100);
  m_Progress->setValue(0);
  m_Progress->setTextVisible(false);
  m_TimeoutLabel = new QLabel(QStringLiteral("ブートメニューのタイムアウト値: "), this);
  m_TimeoutLabel->setObjectName(QStringLiteral("1019"));
  m_TimeoutLabel->setToolTip(QString::fromUtf8(kText232));
  m_Timeout = new QSpinBox(this);
  m_Timeout->setObjectName(QStringLiteral("1015"));
  m_Timeout->setRange(1, 32767);
  // OnStart passes the field's text to strtol, which stops at a separator: "1,234" would be read
  // as 1. A prefix would break the parsing in the same way.
  m_Timeout->setGroupSeparatorShown(false);
  m_Timeout->setMinimumWidth(90);
  auto *timeoutRow = new QHBoxLayout;
  timeoutRow->addWidget(m_TimeoutLabel);
  timeoutRow->addWidget(m_Timeout);
  timeoutRow->addStretch();
  m_TimeoutLabel->hide();
  m_Timeout->hide();
  auto *line = new QFrame(this);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  m_StartButton = new QPushButton(QStringLiteral("開始(&S)"), this);
  m_StartButton->setObjectName(QString::number(kIdOk));
  m_StartButton->setDefault(true);
  m_ExitButton = new QPushButton(QStringLiteral("終了(&E)"), this);
  m_ExitButton->setObjectName(QString::number(kIdCancel));
  connect(m_StartButton, &QPushButton::clicked, this, [this] { OnStart(); });
  // Goes through reject, so the button, Escape and the close box share one question and one busy
  // check.
  connect(m_ExitButton, &QPushButton::clicked, this, [this] { reject(); });
  auto *buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(m_StartButton);
  buttons->addWidget(m_ExitButton);
  auto *layout = new QVBoxLayout(this);
  layout->addWidget(m_Product);
  layout->addWidget(statusLabel);
  layout->addWidget(m_Status, 1);
  layout->addWidget(m_Progress);
  layout->addLayout(timeoutRow);
  layout->addWidget(line);
  layout->addLayout(buttons);
}

// Destroying a std::thread that is still joinable ends the program, and the worker also uses
// m_Model and this window.
CRescueForgeREDlg::~CRescueForgeREDlg() { WaitForWorker(); }

// Does nothing before the first build or after an earlier join, so it can be called repeatedly.
void CRescueForgeREDlg::WaitForWorker() {
  if (m_Worker.joinable())
    m_Worker.join();
}

void CRescueForgeREDlg::Show() {
  setWindowTitle(QString::fromStdString(m_Model.title));
  m_Product->setVisible(m_Model.productVisible);
  m_Product->setText(QString::fromStdString(m_Model.productLine));
  m_Status->setPlainText(QString::fromStdString(m_Model.statusText()));
  // Replacing the whole text moves the view to the top, so it is scrolled back to the newest line.
  m_Status->verticalScrollBar()->setValue(m_Status->verticalScrollBar()->maximum());
  m_TimeoutLabel->setVisible(m_Model.timeoutVisible);
  m_Timeout->setVisible(m_Model.timeoutVisible);
  m_TimeoutLabel->setEnabled(m_Model.timeoutEnabled);
  m_Timeout->setEnabled(m_Model.timeoutEnabled);
  m_Timeout->setValue(m_Model.timeoutValue);
  m_StartButton->setEnabled(m_Model.buttonsEnabled);
  m_ExitButton->setEnabled(m_Model.buttonsEnabled);
}

void CRescueForgeREDlg::OnInitDialog() {
  if (m_Initialised)
    return;
  m_Initialised = true;
  const bool automatic = m_Model.Init();
  Show();
  // The delay lets exec() put the window on the screen before questions or the build begin. With
  // this as the context object, the timer does not fire once the dialog is destroyed.
  if (automatic)
    QTimer::singleShot(500, this, [this] { OnAutoStart(); });
}

int CRescueForgeREDlg::DoModal() {
  OnInitDialog();
  return exec();
}

// The single place where a decision takes effect. Show comes first so that changes made by the
// model are visible even when the outcome is Stay.
void CRescueForgeREDlg::Apply(RecoveryDlgModel::Outcome outcome) {
  Show();
  switch (outcome) {
  case Outcome::Stay:
    return;
  case Outcome::Build:
    StartWorker();
    return;
  case Outcome::EndOk:
  case Outcome::EndCancel: {
    const int end = outcome == Outcome::EndOk ? kIdOk : kIdCancel;
    // Only a visible dialog has a modal loop to leave; otherwise the code is just stored.
    if (isVisible())
      done(end);
    else
      setResult(end);
    return;
  }
  }
}

void CRescueForgeREDlg::OnStart() { Apply(m_Model.OnOK(m_Timeout->text().toStdString())); }

void CRescueForgeREDlg::OnAutoStart() { Apply(m_Model.StartAutoBuild()); }

// Does not call the base class: on Stay the window simply remains visible, and Qt then ignores the
// close request.
void CRescueForgeREDlg::reject() { Apply(m_Model.OnCancel()); }

void CRescueForgeREDlg::StartWorker() {
  // Assigning to a std::thread that is still joinable would end the program, so an earlier worker
  // is joined first.
  WaitForWorker();
  m_Model.buildTimeout = m_Timeout->isVisible() ? m_Timeout->value() : 0;
  // Must come before the thread starts: RunBuild clears the busy flag at its end, and setting it
  // afterwards could leave the model busy for good.
  m_Model.BeginBuild();
  Show();
  // The worker reports through queued calls; the window waits for it before it goes, so it is
  // alive for every report.
  auto status = [this](const std::string &line) {
    QMetaObject::invokeMethod(
        this,
        [this, line] {
          m_Model.AppendStatus(line);
          Show();
        },
        Qt::QueuedConnection);
  };
  auto progress = [this](int percent) {
    QMetaObject::invokeMethod(
        this, [this, percent] { m_Progress->setValue(percent); }, Qt::QueuedConnection);
  };
  // The two callbacks are copied into the thread because the locals are gone once this function
  // returns. Queued calls from one thread to one receiver keep their order, so OnBuildEnd runs
  // after the last status line and progress value.
  m_Worker = std::thread([this, status, progress] {
    const bool result = m_Model.RunBuild(status, progress);
    QMetaObject::invokeMethod(
        this, [this, result] { OnBuildEnd(result); }, Qt::QueuedConnection);
  });
}

// Posting this call was the worker's last step, so the join is short. The closing message of
// EndBuild is shown before Apply ends the window.
void CRescueForgeREDlg::OnBuildEnd(bool result) {
  WaitForWorker();
  Apply(m_Model.EndBuild(result));
}
