// The driver installer's application: command line, the installation and removal runs, the
// old-version clean-up, and the result mask that becomes the exit code and KmodPlacerRet.
//
// Command line: exactly two parameters, "TRUE" (install) or "FALSE" (remove), then "2K"; both
// compared upper-cased. TRUE or FALSE with any other second parameter shows the status window
// and does nothing else.
//
// The status window is reached through CKmodPlacerDlg: this build has no window toolkit, so its
// default shows each status text as a line on standard output; a window build derives from it.
// Message boxes go through plat::prompt (OK, exclamation icon, the program's name as caption).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Failure bits of the result mask.
inline constexpr uint32_t kFailCommandLine = 0x1;
inline constexpr uint32_t kFailStatusWindow = 0x2;
inline constexpr uint32_t kFailVolGuardInstall = 0x10;
inline constexpr uint32_t kFailVolGuardRefresh = 0x20;
inline constexpr uint32_t kFailVolGuardVolumeClass = 0x40;
inline constexpr uint32_t kFailVolGuardDiskClass = 0x80;
inline constexpr uint32_t kFailRawGateInstall = 0x100;
inline constexpr uint32_t kFailRawGateRefresh = 0x200;
inline constexpr uint32_t kFailShadowBlkInstall = 0x100000;
inline constexpr uint32_t kFailShadowBlkRefresh = 0x200000;
inline constexpr uint32_t kFailZelkShadowVolInstall = 0x1000000;
inline constexpr uint32_t kFailZelkShadowVolRefresh = 0x2000000;

inline constexpr const char *kKmodPlacerCaption = "KmodPlacer";
inline constexpr std::string_view kProductKey = "Software\\Pellucor\\Duplora";
inline constexpr std::string_view kResultValue = "KmodPlacerRet";
// The installer's batch file that removes what older versions left.
inline constexpr std::string_view kOldVersionCleanup = "Duplora5Del.bat";

// Collects the parameters: a parameter that is no switch unchanged, a switch ("/" or "-"
// first) as a blank followed by the rest.
class CGetCmdLine {
public:
  void ParseParam(std::string_view param, bool isFlag);
  // Parses every argument as the framework does: a leading '/' or '-' makes a switch.
  void ParseCommandLine(const std::vector<std::string> &args);
  int GetParamCount() const { return static_cast<int>(m_Params.size()); }
  bool GetParam(int index, std::string &param) const;

private:
  std::vector<std::string> m_Params;
};

// The status window: one line of text.
class CKmodPlacerDlg {
public:
  virtual ~CKmodPlacerDlg() = default;
  // Shows the window; false when it cannot be created.
  virtual bool Create();
  virtual void SetProgressText(const std::string &text);
};

class CKmodPlacerApp {
public:
  using StatusWindowFactory = std::function<std::unique_ptr<CKmodPlacerDlg>()>;

  // `args`: the program's parameters (without its name). `makeStatusWindow`: empty for the
  // default status window.
  explicit CKmodPlacerApp(std::vector<std::string> args, StatusWindowFactory makeStatusWindow = {});

  // The whole run; always false (no message loop follows).
  bool InitInstance();
  // Writes KmodPlacerRet after a "TRUE" run and answers the result mask, the exit code.
  uint32_t ExitInstance();

  int Mode() const { return m_Mode; }
  uint32_t ResultMask() const { return m_Result; }

private:
  // Each answers whether every step succeeded.
  bool RunInstallation();
  bool RunRemoval();
  void ShowMessage(const char *text) const;

  std::vector<std::string> m_Args;
  StatusWindowFactory m_MakeStatusWindow;
  int m_Mode = 0;
  uint32_t m_Result = 0;
  std::unique_ptr<CKmodPlacerDlg> m_StatusWindow;
};

// Starts the installer's old-version clean-up batch file in the program folder with the
// program folder and the maker's shared folder as its two parameters, without waiting for it;
// a missing batch file is no error. Then pauses one second.
void RunOldVersionCleanup();
