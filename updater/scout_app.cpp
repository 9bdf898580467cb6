// The update checker's application: command line, start-up, first query and its outcome.
#include "updater/scout_app.h"

#include <array>
#include <exception>
#include <new>
#include <utility>

#include "platform/process.h"
#include "platform/prompt.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "updater/easy_log.h"
#include "updater/update_query.h"
#include "updater/updater_registry.h"

#ifndef UPDATESCOUT_PRODUCT_PAGE
// Stands only when the build defines no page of its own. A replacement must be a quoted string
// too, since it is joined into the notice and returned as a std::string.
#define UPDATESCOUT_PRODUCT_PAGE "https://www.pellucor.example/sorvane/"
#endif

namespace {

// Both views point at string literals, so the table owns nothing and can be built at compile time.
struct ProductRow {
  std::string_view code;
  std::string_view name;
};

// The maker's products that may ask for updates.
constexpr std::array<ProductRow, 13> kProducts = {{
    {"Duplora", "Sorvane/Duplora"},
    {"Ostrane", "Sorvane/Ostrane"},
    {"RescueForge", "Sorvane/RescueForge"},
    {"BootMender", "Sorvane/BootMender"},
    {"DiskInspector", "Sorvane/DiskInspector"},
    {"SliceRemover", "Sorvane/SliceRemover"},
    {"MirrorWizard", "Sorvane/MirrorWizard"},
    {"DiscBlanker", "Sorvane/DiscBlanker"},
    {"ToolDeck", "Sorvane/ToolDeck"},
    {"DuploraPrefs", "Sorvane/DuploraPrefs"},
    {"SysProfiler", "Sorvane/SysProfiler"},
    {"HealthView", "Sorvane/HealthView"},
    {"YxProtect", "Sorvane/YxProtect"},
}};

constexpr std::string_view kBlanks = " \t\r\n\v\f";

// The result is a view into `text` and lives no longer than it. For " 2.1 " first is 1 and the
// last non-blank is 3, so 3 - 1 + 1 = 3 characters are kept. An all-blank text leaves at the first
// test, so the second search always finds something.
std::string_view Trim(std::string_view text) {
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos)
    return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// Switch words and product codes are compared through this, so "/s=YES" counts as yes; the bitness
// is compared exactly instead.
bool Is(std::string_view value, std::string_view word) {
  return plat::text::iequals_windows(value, word);
}

} // namespace

std::string GetArgValue(std::string_view commandLine, std::string_view key) {
  const size_t at = commandLine.find(key);
  if (at == std::string_view::npos)
    return {};
  // With "/p=Duplora /v=2.1" and "/p=", the rest is "Duplora /v=2.1", cut before the '/' to
  // "Duplora " and trimmed to "Duplora". With no further '/', find gives npos and substr keeps the
  // whole rest.
  std::string_view value = commandLine.substr(at + key.size());
  value = value.substr(0, value.find('/'));
  return std::string(Trim(value));
}

std::string GetArgValue(const std::vector<std::string> &args, std::string_view key) {
  // The first argument that holds the key decides, even if its value is empty; a later one with
  // the same key is not looked at.
  for (const auto &arg : args)
    if (arg.find(key) != std::string::npos)
      return GetArgValue(std::string_view(arg), key);
  return {};
}

std::string GetProductName(std::string_view productCode) {
  for (const auto &row : kProducts)
    if (Is(row.code, productCode))
      return std::string(row.name);
  return {};
}

bool IsInquiryDateToday(std::string_view stored, const plat::SystemTime &today) {
  std::vector<std::string> pieces;
  SplitBySlash(stored, pieces);
  if (pieces.size() < 3)
    return false;
  // The pieces are compared as numbers, not as text, and pieces after the third are ignored.
  return DecimalValue(pieces[0]) == today.year && DecimalValue(pieces[1]) == today.month &&
         DecimalValue(pieces[2]) == today.day;
}

bool IsInquiryDateToday(std::string_view stored) {
  return IsInquiryDateToday(stored, plat::now_local());
}

std::string UpdateNotice() {
  return std::string("アップデータがあります。\n") + UPDATESCOUT_PRODUCT_PAGE +
         "　の\nダウンロードページから\nアップデータをダウンロードしてください。";
}

std::string ProductPageUrl() { return UPDATESCOUT_PRODUCT_PAGE; }

// The line is built from m_Args, because `args` has already been moved from. This relies on the
// class declaring m_Args before m_CommandLine, as members are initialized in that order.
CUpdateScoutApp::CUpdateScoutApp(std::vector<std::string> args)
    : m_Args(std::move(args)), m_CommandLine(plat::command_line_text(m_Args)) {}

// The text is first copied into a one-element vector and only then moved, so the member order
// matters here as well. With a single element, the vector form of GetArgValue searches the whole
// line.
CUpdateScoutApp::CUpdateScoutApp(std::string commandLine)
    : m_Args{commandLine}, m_CommandLine(std::move(commandLine)) {}

CUpdateScoutApp::~CUpdateScoutApp() = default;

void CUpdateScoutApp::ShowEndDialog(const std::string &message) {
  plat::message(message, kEndDialogCaption, plat::Icon::None);
}

// Answering cancel makes Run skip the download and end normally with code 0, unless a derived
// class overrides this.
int CUpdateScoutApp::RunUpdateDialog() {
  LogAnsi("［警告］更新ダイアログはこの環境では表示できません。");
  return kIdCancel;
}

// Apart from the plain text values, a switch changes its member only when its value is recognized,
// so the defaults in the class stand otherwise. "/z=" is read first because it decides whether
// each missing argument gets a log line of its own.
bool CUpdateScoutApp::ParseCommandLine() {
  const std::vector<std::string> &line = m_Args;
  m_Diagnostic = Is(GetArgValue(line, "/z="), "debug");
  m_ProductCode = GetArgValue(line, "/p=");
  m_ProductName = GetProductName(m_ProductCode);
  m_ProductVersion = GetArgValue(line, "/v=");
  m_OsInformation = GetArgValue(line, "/o=");
  if (std::string bits = GetArgValue(line, "/b="); bits == "32" || bits == "64" || bits == "96")
    m_Bitness = std::move(bits);
  if (Is(GetArgValue(line, "/s="), "yes"))
    m_Silent = true;
  if (Is(GetArgValue(line, "/c="), "no"))
    m_Confirm = false;
  if (Is(GetArgValue(line, "/e="), "yes"))
    m_EndDialog = true;
  // "/u=" is read, but every value leaves the description asked for.
  (void)GetArgValue(line, "/u=");
  // A value such as 0 or 3 leaves the mode at 0, which Run treats as no notify mode.
  if (int32_t mode = DecimalValue(GetArgValue(line, "/d=")); mode == 1 || mode == 2)
    m_NotifyMode = mode;

  if (m_ProductName.empty() && m_Diagnostic)
    LogAnsi("「情報」製品名称は必須ですが、引数に含まれていませんでした。");
  if (m_ProductVersion.empty() && m_Diagnostic)
    LogAnsi("「情報」製品バージョンは必須ですが、引数に含まれていませんでした。");
  if (m_OsInformation.empty() && m_Diagnostic)
    LogAnsi("「情報」製品OS情報は必須ですが、引数に含まれていませんでした。");
  if (m_Bitness.empty())
    m_Bitness = "32";
  // The name is tested rather than the code, so a code absent from kProducts fails just as a
  // missing "/p=" does.
  const bool complete =
      !m_ProductName.empty() && !m_ProductVersion.empty() && !m_OsInformation.empty();
  if (!complete)
    LogAnsi("「情報」実行時引数が足りません。（%s）", m_CommandLine.c_str());
  return complete;
}

// Both the first query and the later download query are filled here, so they send the same values.
// The URL, time-out, argument and key are set by Run from the registry and hold their initial
// values before that.
void CUpdateScoutApp::FillQuery(CUpdateQuery &query) const {
  query.SetProductCode(m_ProductCode);
  query.SetVersion(m_ProductVersion);
  query.SetSystemCode(m_OsInformation);
  query.SetBitness(m_Bitness);
  query.SetUrl(m_ResponseUrl);
  query.SetTimeout(m_ResponseTimeout);
  query.SetUpdateArgument(m_UpdateArgument);
  query.SetPublicKey(m_UpdatePublicKey);
  query.SetWantDescription(m_WantDescription);
}

int CUpdateScoutApp::QueryUpdateNoUser() {
  CUpdateQuery query;
  FillQuery(query);
  const int result = query.QueryUpdate();
  // Copied out because the query object ends with this function. Exceptions are not caught here;
  // Run turns them into the end dialog.
  m_UpdateDescription = query.UpdateDescription();
  return result;
}

bool CUpdateScoutApp::InitInstance() {
  // The code is read here, ahead of ParseCommandLine, because the log folder has to be known
  // before the first line is written. A missing key or an empty Log_Path leaves the folder as it
  // was.
  const std::string productCode = GetArgValue(m_Args, "/p=");
  if (!productCode.empty()) {
    try {
      auto key = plat::registry::Key::open(plat::registry::Root::LocalMachine,
                                           "SOFTWARE\\Pellucor\\" + productCode);
      if (key)
        if (auto folder = ReadRegistryText(*key, "Log_Path"); folder && !folder->empty())
          SetLogFolder(*folder);
    } catch (const std::bad_alloc &) {
      LogAnsi("%s : %s", "【失敗】メモリー確保エラー", m_CommandLine.c_str());
      m_ExitCode = kExitNoMemory;
      return false;
    }
  }
  LogAnsi("「情報」アップデータを開始します。");
  Run();
  return false;
}

void CUpdateScoutApp::Run() {
  auto mutex = plat::NamedMutex::try_lock(m_MutexName);
  // Only an already existing mutex stops the run; if locking fails for another reason, the run
  // goes on without a lock.
  if (!mutex && mutex.error().code == plat::kAlreadyExists) {
    LogAnsi("%s : %s", "［警告］二重起動しているので、終了します。", m_CommandLine.c_str());
    m_ExitCode = kExitSecondInstance;
    return;
  }
  if (mutex)
    m_Mutex = std::move(*mutex);

  if (!ParseCommandLine()) {
    LogAnsi("%s : %s", "【失敗】実行時引数に必須パラメータがありませんでした。終了します。",
            m_ProductName.c_str());
    m_ExitCode = kExitMissingArguments;
    return;
  }

  // This needs the product code from ParseCommandLine and must come before the first query, as
  // FillQuery copies the members set here.
  CUpdaterRegistry settings;
  settings.SetProduct(m_ProductCode);
  settings.LoadMachineSettings();
  m_ResponseUrl = settings.ResponseUrl();
  m_ResponseTimeout = settings.ResponseTimeout();
  m_UpdateArgument = settings.UpdateArgument();
  m_UpdatePublicKey = settings.UpdatePublicKey();

  if (IsInquiryDateToday(settings.ReadUserValue("InquiryDate"))) {
    LogAnsi("「情報」今日の日付でチェックしているので問い合わせはおこなわず終了します。");
    if (m_EndDialog)
      ShowEndDialog("「今日は更新しない」ので問い合わせはおこなわず終了します。");
    m_ExitCode = kExitNotToday;
    return;
  }

  int r = 0;
  try {
    r = QueryUpdateNoUser();
  } catch (const std::exception &e) {
    LogAnsi("【エラー】QueryUpdateNoUser: %s", e.what());
    ShowEndDialog("自動更新問合せに失敗しました。\nネットワーク環境に問題がないか確認してから、\n"
                  "再度自動更新問合せをおこなってください\n");
    m_ExitCode = kExitDone;
    return;
  }

  // Tested before the silent branch, so with "/d=1" or "/d=2" an update is reported but not
  // fetched, even with "/s=yes". Mode 2 reports it by the exit code alone. Without an update the
  // normal path continues.
  if ((m_NotifyMode == 1 || m_NotifyMode == 2) && r == 1) {
    if (m_NotifyMode == 1)
      ShowEndDialog(UpdateNotice());
    m_ExitCode = kExitUpdateNotified;
    return;
  }

  int dialogResult = kIdCancel;
  if (!m_Silent) {
    // 0 means no update; other results get their text from GetCodeText. A silent run skips this
    // block, dialogs included.
    if (r != 1) {
      LogAnsi("%s : %d", "「情報」アップデータがなかったので終了します。", r);
      if (m_EndDialog)
        ShowEndDialog(r == 0 ? std::string("更新データがありませんでした。終了します。")
                             : GetCodeText(r));
      m_ExitCode = kExitDone;
      return;
    }
    try {
      dialogResult = RunUpdateDialog();
    } catch (const std::exception &e) {
      const char *text = "自動更新処理中に失敗しました。\nログファイルを確認してください。\n";
      ShowEndDialog(text);
      m_ExitCode = kExitDone;
      LogAnsi("%s : %s", "【エラー】", text);
      LogAnsi("%s", e.what());
      return;
    }
  }

  // r is tested again because a silent run did not pass the return for "no update" above. A dialog
  // must have answered kIdOk.
  if (r == 1 && (m_Silent || dialogResult == kIdOk)) {
    try {
      // A new query is filled from the same members, as the first one ended inside
      // QueryUpdateNoUser. The result of the download is dropped, so it does not alter the exit
      // code; only an exception is handled.
      CUpdateQuery query;
      FillQuery(query);
      (void)query.QueryDownloadRun();
    } catch (const std::exception &e) {
      const char *text = "アップデータの実行に失敗しました。\nログファイルを確認してください。\n";
      ShowEndDialog(text);
      m_ExitCode = kExitDone;
      LogAnsi("%s : %s", "【エラー】", text);
      LogAnsi("%s", e.what());
      return;
    }
  }

  // Reached after a cancel, after a download, and by a silent run without an update; m_ExitCode
  // still holds its initial kExitDone.
  LogAnsi("「情報」アップデータを終了します。");
  m_Mutex.unlock();
}
