// The options tool's application: command line, one instance at a time, the installation
// check, the password prompt, the sheet and, after an OK that changed values, the notice to
// running programs.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// Set to 1 by every page whose OK handler wrote a value.
extern int g_OptionsChanged;

struct PrefsCommandLine {
  bool forWinPE = false; // "FOR_WINPE" in any case: accepted, changes nothing
  bool backup = false;   // "/BACKUP"
  bool cdDvd = false;    // "/CDDVD", also "/CDDVD:" with a letter
  char cdDvdLetter = 0;
  bool other = false;    // "/OTHER", also set when none of the three page groups is named
  bool autoSave = false; // "/AUTO": no notice and no closing message after OK
  bool onlyEwf = false;  // "/ONLYEWF"
};

// The switches are found as plain texts in the arguments, in the case shown ("FOR_WINPE" in any
// case).
PrefsCommandLine ParsePrefsCommandLine(const std::vector<std::string> &args);

// What the sheet needs to know of the start.
struct PrefsStart {
  PrefsCommandLine line;
  bool windowsPE = false;
  std::string installPath; // `Install_Path`; empty in Windows PE when it is missing
  std::string toolPath;    // the tool's own path as a Windows path (defaults of the pages)
  std::filesystem::path programFolder; // where the tool's own files lie
};

// Exit codes.
inline constexpr int kPrefsDone = 0;
inline constexpr int kPrefsRefused = 1; // second instance, not installed or password refused

class CBrevaneOptionSetApp {
public:
  CBrevaneOptionSetApp(std::vector<std::string> args, std::filesystem::path programFolder);
  int InitInstance();

  // The password prompt: true when the right password was entered.
  std::function<bool(const std::string &stored)> askPassword;
  // Shows the sheet; true when it ended with OK.
  std::function<bool(const PrefsStart &)> runSheet;

  const PrefsStart &start() const { return start_; }

private:
  std::vector<std::string> args_;
  PrefsStart start_;
};

// Whether this is a Windows PE system (the system folder on X: holds wpeinit.exe).
bool IsWindowsPE();
