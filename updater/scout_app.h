// The update checker's application: command line, start-up sequence, the decision that
// follows the first query, and the exit codes.
//
// Command line: switches "/x=value" in any order; a key is found case-sensitively anywhere in
// the line and its value runs to the next '/' (trimmed), so a value can hold no '/'.
//   /z=debug  log which required argument is missing        /p= product code (required)
//   /v=       product version (required)                    /o= OS information (required)
//   /b=       32, 64 or 96; anything else leaves 32         /s=yes silent: no windows, an
//   /c=no     the update dialog starts the update at once          update is fetched and run
//   /e=yes    end dialog for the no-update and not-today ends
//   /u=       the description is always asked for           /d=1 or 2 notify mode
//
// Exit codes: 96 no memory for the product key's reader, 91 another instance runs, 92 a
// required argument is missing, 95 the user chose "not today" today, 10 notify mode and an
// update exists, 0 every other end.
//
// Windows are reached through two hooks: the end dialog (here a message box through
// plat::prompt) and the update dialog, which belongs to the user-interface build; this build
// has none and ends as the dialog's cancel would.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/sync.h"

class CUpdateQuery;

inline constexpr int kExitDone = 0;
inline constexpr int kExitUpdateNotified = 10;
inline constexpr int kExitSecondInstance = 91;
inline constexpr int kExitMissingArguments = 92;
inline constexpr int kExitNotToday = 95;
inline constexpr int kExitNoMemory = 96;

// Dialog results, Windows' numbers.
inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;

// Caption of the end dialog.
inline constexpr const char *kEndDialogCaption = "更新確認プログラム";

// The value of a switch: the text after the first occurrence of `key` up to the next '/' or
// the end, blanks trimmed; empty when the key is absent.
std::string GetArgValue(std::string_view commandLine, std::string_view key);
// The same over an argument vector: the value in the first argument that holds the key, read
// from that argument alone, so an argument holding blanks keeps them and never runs into the
// next one.
std::string GetArgValue(const std::vector<std::string> &args, std::string_view key);

// Display name of a product code (compared without regard to case); empty when unknown.
std::string GetProductName(std::string_view productCode);

// Whether a stored "YYYY/MM/DD" date is `today`; a text with fewer than three '/' pieces is not.
bool IsInquiryDateToday(std::string_view stored, const plat::SystemTime &today);
bool IsInquiryDateToday(std::string_view stored);

// The notice of notify mode 1: that an update exists and where to download it.
std::string UpdateNotice();
// The maker's product web page (a setting of the build).
std::string ProductPageUrl();

class CUpdateScoutApp {
public:
  // `args`: the program's arguments, each as it was given.
  explicit CUpdateScoutApp(std::vector<std::string> args);
  // `commandLine`: the whole command line as one text, as Windows hands it to a program.
  explicit CUpdateScoutApp(std::string commandLine);
  virtual ~CUpdateScoutApp();
  CUpdateScoutApp(const CUpdateScoutApp &) = delete;
  CUpdateScoutApp &operator=(const CUpdateScoutApp &) = delete;

  // Runs the whole program; always false, as the program ends when it returns.
  bool InitInstance();
  // The exit code.
  int ExitInstance() { return m_ExitCode; }

  // Reads the switches; false when the product name, the version or the OS is missing.
  bool ParseCommandLine();
  // The first query: its result (1: an update exists); keeps the description it returned.
  int QueryUpdateNoUser();

  const std::string &ProductCode() const { return m_ProductCode; }
  const std::string &ProductName() const { return m_ProductName; }
  const std::string &ProductVersion() const { return m_ProductVersion; }
  const std::string &OsInformation() const { return m_OsInformation; }
  const std::string &Bitness() const { return m_Bitness; }
  bool Confirm() const { return m_Confirm; }
  bool EndDialog() const { return m_EndDialog; }
  bool Silent() const { return m_Silent; }
  bool Diagnostic() const { return m_Diagnostic; }
  bool WantDescription() const { return m_WantDescription; }
  int32_t NotifyMode() const { return m_NotifyMode; }
  const std::string &UpdateDescription() const { return m_UpdateDescription; }
  // Fills a query with the members the first query sends.
  void FillQuery(CUpdateQuery &query) const;

protected:
  // Shows the end dialog with a message.
  virtual void ShowEndDialog(const std::string &message);
  // Runs the update dialog modally and answers its result (kIdOk or kIdCancel).
  virtual int RunUpdateDialog();

private:
  // Steps after the product's log folder is set; the exit code is left in m_ExitCode.
  void Run();

  std::vector<std::string> m_Args;
  std::string m_CommandLine; // the arguments as one line, for the log
  std::string m_MutexName = "ZelkUpdateScout";
  plat::NamedMutex m_Mutex;
  bool m_Confirm = true;
  bool m_EndDialog = false;
  int m_ExitCode = kExitDone;
  std::string m_ProductVersion;
  std::string m_OsInformation;
  std::string m_Bitness;
  std::string m_ProductCode;
  std::string m_ProductName;
  std::string m_ResponseUrl;
  int32_t m_ResponseTimeout = 0;
  std::string m_UpdateArgument;
  std::string m_UpdatePublicKey;
  bool m_Diagnostic = false;
  std::vector<std::string> m_ProductList; // the update dialog's chooser; nothing fills it
  bool m_Silent = false;
  bool m_WantDescription = true;
  std::string m_UpdateDescription;
  int32_t m_NotifyMode = 0;
};
