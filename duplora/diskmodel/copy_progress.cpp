// The copy run's shared state, the copy percentage with its abort check, and the run's texts
// and progress lines.
#include "duplora/diskmodel/copy_progress.h"

#include <algorithm>
#include <map>

#include "duplora/base/log.h"

// Keeps the state the threads of a copy run share and passes its percentage and text lines to the
// installed sink. Progress calls double as the stop poll: SetCopyProgress shows the value, lets
// the window handle pending input and then reads the stop flags. Without a sink, lines are still
// logged and progress calls answer that the copy goes on. A sink has to be installed before the
// run starts raising flags, because installing one clears several of them.
std::atomic<uint8_t> g_IgnoreIoErrors{0};
std::atomic<uint32_t> g_CopyAbortedByIoError{0};
std::atomic<uint32_t> g_CopyCancelledByUser{0};
std::atomic<uint32_t> g_CopyErrorCode{0};
std::atomic<uint32_t> g_CopyBootSetupFailed{0};
std::atomic<uint32_t> g_CopyExtendFailed{0};
CopyJobRecord g_RunningJob{};
std::atomic<char> g_SystemDriveLetter{0};
std::atomic<uint32_t> g_CopyReadErrorCount{0};
std::atomic<uint32_t> g_CopyWriteErrorCount{0};
std::atomic<int32_t> g_TargetIsGpt{0};
std::atomic<int32_t> g_ResizeToTarget{0};

namespace {

// Not owned here. Only the pointer is atomic, so a sink must stay alive until calls that already
// loaded it have returned. Each function loads it once, so the null test and the call use the same
// pointer.
std::atomic<CopyProgressSink *> g_ProgressSink{nullptr};

// The run's own texts of the string-table ids it uses.
const std::map<unsigned, const char *> &RunTexts() {
  // Built on first use, which the language makes thread-safe for a local static. Placeholders such
  // as %c stay unfilled in the texts handed out.
  static const std::map<unsigned, const char *> texts = {
      {161, "一時ファイルの空き容量がなくなったためコピーを中止します。"},
      {163, "[ %c: ] ドライブの保護を解除しています...\r\n"},
      {181, "他のアプリケーションによって既に保護がかけられています。\n他のアプリケーションの処理を"
            "完了後に\n改めてコピーを行ってください。"},
      {189, "----------------------------------------------------------------------\r\n"},
      {190, "隠しパーティションのコピーを開始します...\r\n"},
      {191, "[ %c: ] ドライブの保護を開始しています...\r\n"},
      {192, "[ %c: ] ドライブのコピーを開始します...\r\n"},
      {193, "その他の領域のコピーを開始します...\r\n"},
      {194, "隠しパーティションのコピーが完了しました。\r\n"},
      {195, "[ %c: ] ドライブのコピーが完了しました。\r\n"},
      {196, "その他の領域のコピーが完了しました。\r\n"},
      {198, "[ ディスク %d ] から [ ディスク %d ] へコピーを開始します...\r\n"},
      {199, "ディスクの読み込みエラー、または、書き込みエラーが\n発生しました。"},
      {202, "領域が小さいため、文字列を取得することができません。"},
      {248, "コピー元パーティションの使用サイズが増大しコピー先パーティションに入りません。"
            "コピーを続行できません。"},
      {249, "ドライブの保護を開始できませんでした。\n一時ファイル用のドライブの空き容量、"
            "インデックス用の物理メモリー (使用領域 1 GB あたり 1 MB)、ドライブの断片化を"
            "確認してください。\nWindows PE の起動ディスクからコピーを行うこともできます。"},
      {251, "全セクターのコピーを開始します...\r\n"},
      {252, "全セクターのコピーが完了しました。\r\n"},
      {306, "コピー元ディスクのパーティションリストが初期化されていません。(内部エラー)"},
      {313, "[オプション] クローンモードでコピーを実行します。\r\n"},
      {315, "[ %c: ] ドライブの全セクターコピーを開始します...\r\n"},
      {316, "[ %c: ] ドライブの全セクターコピーが完了しました。\r\n"},
      {327, "マイクロソフト予約パーティションのコピーを開始します...\r\n"},
      {328, "マイクロソフト予約パーティションのコピーが完了しました。\r\n"},
      {329, "EFI システムパーティションのコピーを開始します...\r\n"},
      {330, "EFI システムパーティションのコピーが完了しました。\r\n"},
      {331, "システムで予約済みパーティションのコピーを開始します...\r\n"},
      {332, "システムで予約済みパーティションのコピーが完了しました。\r\n"},
      {333, "回復パーティションのコピーを開始します...\r\n"},
      {334, "回復パーティションのコピーが完了しました。\r\n"},
      {338, "[ %c: ] ドライブ (暗号化) のコピーを開始します...\r\n"},
      {339, "[ %c: ] ドライブ (暗号化) のコピーが完了しました。\r\n"},
      {340, "暗号化ドライブ のコピーを開始します...\r\n"},
      {341, "暗号化ドライブ のコピーが完了しました。\r\n"},
      {342, "[ %c: ] ドライブの保護が開始されました。\r\n"},
      {343, "[ %c: ] ドライブの保護を解除しました。\r\n"},
  };
  return texts;
}

} // namespace

void SetCopyProgressSink(CopyProgressSink *sink) {
  // Removing the sink leaves the flags alone, so the run's result can still be read afterwards.
  // The user's cancel flag and the read and write error counters are not cleared here either.
  if (sink != nullptr) {
    g_CopyAbortedByIoError.store(0);
    g_CopyErrorCode.store(0);
    g_CopyBootSetupFailed.store(0);
    g_CopyExtendFailed.store(0);
  }
  g_ProgressSink.store(sink);
}

CopyProgressSink *GetCopyProgressSink() { return g_ProgressSink.load(); }

void SetCopyProtectedDrive(char letter) {
  if (CopyProgressSink *sink = g_ProgressSink.load())
    sink->SetProtectedDrive(letter);
}

void UpdateCopyProtectionState() {
  if (CopyProgressSink *sink = g_ProgressSink.load())
    sink->UpdateProtectionState();
}

void AppendCopyMessage(const std::string &line) {
  // Passing the line as an argument keeps a percent sign in it from being read as a format.
  WriteLog(1, ">> %s", line.c_str());
  if (CopyProgressSink *sink = g_ProgressSink.load())
    sink->AppendMessage(line);
}

int CheckCopyAbort() {
  // Pending input goes first so that a cancel set while handling it is seen by the flag test in
  // this same call.
  if (CopyProgressSink *sink = g_ProgressSink.load())
    sink->DispatchPendingMessages();
  return g_CopyAbortedByIoError.load() != 0 || g_CopyCancelledByUser.load() != 0 ? 1 : 0;
}

// Differs from CheckCopyAbort when no window is open: the flags are then not read at all.
int IsCopyCancelled() { return g_ProgressSink.load() == nullptr ? 0 : CheckCopyAbort(); }

int SetCopyProgress(uint64_t done, uint64_t total) {
  CopyProgressSink *sink = g_ProgressSink.load();
  if (sink == nullptr)
    return 1;
  // done x 100 can pass 64 bits on large disks counted in bytes.
  int percent = 0;
  // The test for a total of 0 avoids a division by zero, and done past total counts as 100. So 1
  // of 3 shows 33, while 3 of 3 gives 100 and is shown as 99.
  if (total != 0)
    percent =
        done >= total ? 100 : static_cast<int>(static_cast<unsigned __int128>(done) * 100 / total);
  sink->SetCopyPercent(std::min(percent, 99));
  // The sense is turned round here: CheckCopyAbort answers 1 for stop, this answers 1 for go on.
  return CheckCopyAbort() ? 0 : 1;
}

void ReportCopyDurable() {
  if (CopyProgressSink *sink = g_ProgressSink.load())
    sink->SetCopyPercent(100);
}

std::string CopyRunString(unsigned id) {
  std::string text = LoadStringResource(id);
  if (!text.empty())
    return text;
  // find is used because an unknown id must give an empty text rather than fail.
  auto it = RunTexts().find(id);
  return it == RunTexts().end() ? std::string() : std::string(it->second);
}

int AddProgressText(const std::string &line) {
  AppendCopyMessage(line);
  return 1;
}

int AddProgressTextById(unsigned id) { return AddProgressText(CopyRunString(id)); }

// A null line becomes an empty one, since building a std::string from null is undefined; it is
// still logged and sent.
int AddProgressMessage(const char *line) { return AddProgressText(line ? line : ""); }
