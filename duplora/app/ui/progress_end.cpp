// The copy progress window's decisions: end of a run, cancel question, temporary-file limit,
// system pop-ups.
#include "duplora/app/ui/progress_end.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "duplora/app/message_box.h"
#include "duplora/base/log.h"
#include "duplora/base/option_settings.h"
#include "duplora/copyengine/diskpart_scripts.h"
#include "duplora/copyengine/per_copy_info.h"
#include "duplora/copyrun/copy_job.h"
#include "duplora/copyrun/power_actions.h"
#include "duplora/copyrun/target_erase.h"
#include "duplora/diskmodel/protect_queries.h"
#include "duplora/diskmodel/system_helpers.h"
#include "platform/clock.h"
#include "platform/prompt.h"

// Decides how a copy run ends and what may stop it, without touching a widget: the lines, the bars
// and the countdown go through steps that a window overrides. AskCancel and CheckTempFileUsage
// raise shared flags and return. Later OnClose reads those flags together with the run's result
// and goes on to EndOfSuccess or StopReport. MarkRunStart has to be called as a run begins,
// because FailureCauses collects errors from that mark onwards.
const char *const CProgressEndModel::kCancelQuestion =
    "ディスクのコピーをキャンセルして\nアプリケーションを終了しますか？";
const char *const CProgressEndModel::kRestartQuestion =
    "ディスクのコピーが終了しました。\nコピー先のパーティションを正しく認識させるためには、\nコン"
    "ピューターを再起動する必要があります。\n\n今すぐコンピューターを再起動しますか？";
const char *const CProgressEndModel::kCloneModeNotice =
    "クローンモードでコピーしました。\nコピー元とコピー先のディスクは同じ識別情報を持っています。"
    "\n\nコンピューターをシャットダウンします。\n次に起動する前に、どちらかのディスクを取り外し"
    "てください。";
const char *const CProgressEndModel::kTempFileFullLine =
    "一時ファイルの空き容量がなくなったためコピーを中止します。\r\n";
const char *const CProgressEndModel::kVersionLine =
    "--------------------- Sorvane/Duplora Version 8.1.1 --------------------\r\n";

namespace {

// Strings 163 and 343: the protection of the drive is being ended, has ended.
constexpr const char *kProtectionEnding = "[ %c: ] ドライブの保護を解除しています...\r\n";
constexpr const char *kProtectionEnded = "[ %c: ] ドライブの保護を解除しました。\r\n";
// The debug report of a successful copy.
constexpr const char *kDebugTimes =
    "[デバッグ用]\n消去の開始時刻：%s\nコピー開始時刻：%s\nコピー終了時刻：%s";

std::mutex g_ContextMutex;
uint32_t g_OwnLetterMask = 0;
std::string g_OwnCopyStartTime;
std::string g_OwnCopyEndTime;
RunEndContext g_Context{&g_OwnLetterMask, &g_OwnCopyStartTime, &g_OwnCopyEndTime};

std::string Formatted(const char *format, char letter) {
  char line[256];
  std::snprintf(line, sizeof line, format, letter);
  return line;
}

std::string NowStamp() {
  const plat::SystemTime t = plat::now_local();
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d %02d:%02d:%02d]", t.year, t.month, t.day,
                t.hour, t.minute, t.second);
  return stamp;
}

} // namespace

void SetRunEndContext(const RunEndContext &context) {
  std::lock_guard<std::mutex> lock(g_ContextMutex);
  // A null member falls back to the file's own variable, so the pointers in g_Context are never
  // null and EndOfSuccess can use them unchecked. The context borrows what it points to: the
  // caller's variables must live until another context is set.
  g_Context.tempLetterMask = context.tempLetterMask ? context.tempLetterMask : &g_OwnLetterMask;
  g_Context.copyStartTime = context.copyStartTime ? context.copyStartTime : &g_OwnCopyStartTime;
  g_Context.copyEndTime = context.copyEndTime ? context.copyEndTime : &g_OwnCopyEndTime;
}

RunEndContext GetRunEndContext() {
  // Returns a copy taken under the lock. The lock covers the pointers, not the values behind them.
  std::lock_guard<std::mutex> lock(g_ContextMutex);
  return g_Context;
}

// ---- Steps a window replaces ----------------------------------------------------------------

int CProgressEndModel::RunShutdownCountdown(int) { return kIdOk; }

void CProgressEndModel::AppendLine(const std::string &line) { AppendCopyMessage(line); }

void CProgressEndModel::SetCopyBar(int) {}

void CProgressEndModel::SetTempFileBar(int) {}

void CProgressEndModel::Wait(uint32_t ms) { plat::sleep_ms(ms); }

// ---- Decisions ------------------------------------------------------------------------------

PopupAction CProgressEndModel::ClassifyPopupTitle(const std::string &title) {
  // This title is searched for as a part, since other text may surround it; the two titles below
  // have to match as a whole.
  if (title.find("遅延書き込みデータの紛失") != std::string::npos)
    return PopupAction::Close;
  if (title == "システム設定の変更" || title == "ディスクはフォーマットされていません")
    return PopupAction::AnswerNo;
  return PopupAction::Leave;
}

bool CProgressEndModel::AskCancel() {
  // The second button, No, is the default, so a stray Enter lets the copy go on. A Yes just raises
  // the flag; the worker is not waited for here.
  if (UiMessageBox(kCancelQuestion, kMbYesNo | kMbIconQuestion | kMbDefButton2) != kIdYes)
    return false;
  WriteLog(1, "キャンセルが要求されました。コピーをキャンセル中です...");
  g_CopyCancelledByUser.store(1);
  return true;
}

bool CProgressEndModel::CheckTempFileUsage(int percent) {
  // 79 passes and 80 stops the copy. Once the abort flag is set, later calls return here, so the
  // line is added a single time.
  if (percent < 80 || g_CopyAbortedByIoError.load() != 0)
    return false;
  StopTempFileTimer();
  // The error code is stored before the abort flag, so a thread that sees the flag also finds the
  // reason.
  g_CopyErrorCode.store(1);
  g_CopyAbortedByIoError.store(1);
  AppendLine(kTempFileFullLine);
  WriteLog(4, "%s", kTempFileFullLine);
  return true;
}

void CProgressEndModel::SetProtectedDrive(char letter) {
  m_ProtectedLetter.store(letter);
  UpdateProtectionState();
}

void CProgressEndModel::UpdateProtectionState() {
  const char letter = m_ProtectedLetter.load();
  // Letter 0 stands for no protected drive, and then neither the service nor the drivers are
  // asked.
  if (letter == 0) {
    m_ProtectionRunning.store(false);
    return;
  }
  // The protection that the copy started answers for itself; without one, the drivers are asked.
  const SourceProtectionService *service = GetSourceProtectionService();
  const int running = service != nullptr && service->IsProtected != nullptr
                          ? service->IsProtected(letter)
                          : IsDriveProtected(letter);
  m_ProtectionRunning.store(running != 0);
}

ProgressCloseAction CProgressEndModel::OnClose(const CopyRunResult &result, bool finished) {
  // While the worker runs, closing the window only asks whether to cancel: the run's end (and
  // the removal of the protection's temporary file) waits for the worker.
  if (!finished) {
    AskCancel();
    return ProgressCloseAction::StayOpen;
  }
  // Both conditions are needed: a completed outcome whose result is not 1 is handled below as a
  // stopped run.
  if (result.outcome == CopyOutcome::Completed && result.result == 1) {
    EndOfSuccess();
    return ProgressCloseAction::EndOk;
  }
  WriteLog(1, "%s", GetCopyOutcomeTexts(result.outcome).resultLine);
  DeleteProtectionTempFile();
  // Separates a known stop from another failure. A full temporary file sets g_CopyAbortedByIoError
  // and a Yes to the cancel question sets g_CopyCancelledByUser, and both end with EndOk. A
  // failure with neither flag and no cancelled outcome ends with EndCancel.
  const bool stopped = g_CopyAbortedByIoError.load() != 0 || g_CopyCancelledByUser.load() != 0 ||
                       result.outcome == CopyOutcome::Cancelled;
  if (!stopped)
    WriteLog(1, "エラーによる中止処理を開始します...");
  StopReport(result);
  WriteLog(1, "進行状況の画面をクローズします。(キャンセル終了)");
  return stopped ? ProgressCloseAction::EndOk : ProgressCloseAction::EndCancel;
}

// Cleans up first, because the temporary file and the assigned letters have to be dealt with
// before the computer may go down. Then one of four endings is taken, the first that applies:
// shutdown after the copy, command line, clone mode, restart question. A shutdown chosen for a
// command-line copy is therefore still carried out.
void CProgressEndModel::EndOfSuccess() {
  WriteLog(1, "%s", GetCopyOutcomeTexts(CopyOutcome::Completed).resultLine);
  const RunEndContext context = GetRunEndContext();
  if (GetSettings()->IsDebugMessage()) {
    *context.copyEndTime = NowStamp();
    char report[1024];
    std::snprintf(report, sizeof report, kDebugTimes, g_EraseStartTime.c_str(),
                  context.copyStartTime->c_str(), context.copyEndTime->c_str());
    UiMessageBox(report, kMbOk);
  }
  DeleteProtectionTempFile();
  RemoveAssignedLetters();

  if (g_ShutdownAfterCopy == 1) {
    WriteLog(1, "コピー終了時シャットダウンが有効です。カウントダウンを開始します...");
    if (RunShutdownCountdown(30) == kIdOk) {
      WriteLog(1, "コピー終了時シャットダウンが承認されました。シャットダウンを開始します...");
      // The argument 1 shuts the computer down; the restart branch below passes 0.
      ShutdownSystem(1);
      if (g_IsWindowsPE != 0)
        Wait(3000);
    } else {
      WriteLog(1, "コピー終了時シャットダウンがキャンセルされました。");
    }
  } else if (g_CommandLineMode != 0) {
    WriteLog(1, "コマンドラインによるコピーのため再起動を問い合わせません。アプリケーションを終了"
                "します。");
  } else if (GetSettings()->IsCloneMode()) {
    WriteLog(1, "クローンモード：コピー完了後のシャットダウンを通知します。");
    UiMessageBox(kCloneModeNotice, kMbOk | kMbIconQuestion | kMbTopmost);
    Wait(2000);
    ShutdownSystem(1);
  } else {
    WriteLog(1, "ユーザーにコピー完了後の再起動を問い合わせます。");
    if (UiMessageBox(kRestartQuestion, kMbYesNo | kMbIconQuestion | kMbTopmost) == kIdYes) {
      WriteLog(1, "コピー完了後の再起動が承認されました。再起動を開始します...");
      Wait(2000);
      ShutdownSystem(0);
    }
  }
  WriteLog(1, "進行状況の画面をクローズします。(正常終了)");
}

// Puts the bars back to 0, ends a protection that is still running, and then tells the user why
// the copy stopped, first in the window's lines and last in the box. The lines come first because
// the box holds up the code until it is answered.
void CProgressEndModel::StopReport(const CopyRunResult &result) {
  SetCopyBar(0);
  const char letter = m_ProtectedLetter.load();
  if (g_IsWindowsPE == 0 && m_ProtectionRunning.load() && letter != 0) {
    WriteLog(1, "キャンセルまたはエラーにより保護の解除を実行中...");
    AppendLine(Formatted(kProtectionEnding, letter));
    if (const SourceProtectionService *service = GetSourceProtectionService();
        service != nullptr && service->Stop != nullptr)
      service->Stop(letter);
    AppendLine(Formatted(kProtectionEnded, letter));
    // Refreshes the state after the stop, so a timer tick during the box below does not go on
    // asking for a temporary file's usage on the strength of an old answer.
    UpdateProtectionState();
  }
  SetTempFileBar(0);
  // A cancel outranks the reported outcome: if the user said Yes and the worker then ended with an
  // error, the texts, the log level and the icon are those of a cancel.
  const bool cancelled =
      g_CopyCancelledByUser.load() != 0 || result.outcome == CopyOutcome::Cancelled;
  const CopyOutcomeTexts texts =
      GetCopyOutcomeTexts(cancelled ? CopyOutcome::Cancelled : result.outcome);
  // The box's text is logged with the box; a reason that says more is logged before it.
  if (texts.reasonLine != nullptr &&
      (texts.messageText == nullptr || std::string(texts.reasonLine) != texts.messageText))
    WriteLog(cancelled ? 1 : 4, "%s", texts.reasonLine);
  // The window's last lines and the box say why the copy stopped: the errors the run reported
  // in its boxes, then the outcome's reason.
  std::vector<std::string> causes = FailureCauses();
  // The outcome's own message already opens the box, so the same text among the causes is taken
  // out and not shown twice.
  if (texts.messageText != nullptr)
    std::erase(causes, std::string(texts.messageText));
  std::string box = texts.messageText != nullptr ? texts.messageText : "";
  for (const std::string &cause : causes) {
    AppendLine(cause + "\r\n");
    // Two causes give "message", a blank line, "cause 1", a blank line, "cause 2". Each cause also
    // becomes a line of its own in the window.
    box += "\n\n" + cause;
  }
  if (texts.reasonLine != nullptr)
    AppendLine(std::string(texts.reasonLine) + "\r\n");
  if (texts.messageText != nullptr)
    UiMessageBox(box, cancelled ? kMbOk | kMbIconInformation : kMbOk | kMbIconError);
}

// Stores a count, not a copy: with 5 prompts recorded so far, FailureCauses starts at index 5, the
// first prompt of the new run.
void CProgressEndModel::MarkRunStart() { m_PromptMark = plat::recorded().size(); }

std::vector<std::string> CProgressEndModel::FailureCauses() const {
  const std::vector<plat::Record> asked = plat::recorded();
  std::vector<std::string> causes;
  for (size_t i = m_PromptMark; i < asked.size(); ++i) {
    if (asked[i].question.icon != plat::Icon::Error)
      continue;
    std::string text = asked[i].question.text;
    // Line breaks become spaces before the comparison, so a cause fits on one line and two texts
    // that differ just in their breaks count as one. The first occurrence keeps its place in the
    // order.
    std::replace(text.begin(), text.end(), '\n', ' ');
    if (std::find(causes.begin(), causes.end(), text) == causes.end())
      causes.push_back(std::move(text));
  }
  return causes;
}

void CProgressEndModel::DeleteProtectionTempFile() {
  if (g_IsWindowsPE != 0)
    return;
  Wait(2000);
  const char drive = GetSystemDriveLetter();
  if (drive == 0)
    return;
  const std::string path = std::string(1, drive) + ":\\zelkshadow.bak";
  // Without a resolved path nothing is removed. The error_code form of remove() does not throw on
  // a file system error, and a file that is not there is no error at all, so the end handling goes
  // on either way.
  if (auto file = ResolveProgramPath(path)) {
    std::error_code ec;
    std::filesystem::remove(*file, ec);
  }
}

void CProgressEndModel::RemoveAssignedLetters() {
  RemoveTemporaryDriveLetters(GetRunEndContext().tempLetterMask);
}
