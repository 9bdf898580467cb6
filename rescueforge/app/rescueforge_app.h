// The boot-media maker's application: the command line, the start-up checks (administrator,
// one instance), the settings and the log, then the maker's sheet or, with "/WINRE", the
// recovery-environment mode with its exit codes.
#pragma once

#include <functional>
#include <string>
#include <vector>

// Exit codes of the start-up's refusals: distinct from every "/INFO" answer (0 to 6) and from
// the other recovery-mode codes (1 to 3, 9).
inline constexpr int kExitNotAdministrator = 10;
inline constexpr int kExitAlreadyRunning = 11;
// "/ENABLE" and "/DISABLE".
inline constexpr int kExitEnableDisable = 9;

inline constexpr const char *kVersionText = "10.1.1";

// The command line, each argument taken whole: a switch is an argument equal to its word,
// ignoring case, with or without a leading "/" or "-". A path never counts as a switch.
struct RescueForgeCommandLine {
  int kitGeneration = 0; // the generation code of the kit switches (0: none)
  bool useTempForce = false;
  bool winre = false;
  bool info = false, cleanup = false, enable = false, disable = false;
};
RescueForgeCommandLine ParseRescueForgeCommandLine(const std::vector<std::string> &args);

// Whether an argument is the switch `word`.
bool IsSwitch(const std::string &argument, const std::string &word);

// What the recovery-environment mode needs from the boot image builder. A missing function
// counts as "no recovery environment here".
struct RecoveryHooks {
  std::function<bool()> IsExistWinRE;
  std::function<void()> ReadRecoveryIni;
  std::function<int()> GetWinREStatus;
  std::function<int()> CleanupWinRE;
  std::function<bool()> LoadWinRESettings;
  std::function<bool()> RunRecoveryDialog; // true when it ended with OK
};

// What the program's shell offers the application.
struct RescueForgeShell {
  std::function<bool()> isAdministrator;           // default: the platform's answer
  std::function<void(bool useTempForce)> runSheet; // shows the maker's sheet until it ends
  RecoveryHooks recovery;
};

class CRescueForgeApp {
public:
  explicit CRescueForgeApp(std::vector<std::string> args) : args_(std::move(args)) {}
  // Runs the program; answers the exit code (ExitInstance's).
  int Run(const RescueForgeShell &shell);
  int exitCode = 0;

private:
  int InitInstance(const RescueForgeShell &shell);
  int RunRecoveryMode(const RescueForgeShell &shell, const RescueForgeCommandLine &line);
  int ExitInstance();
  std::vector<std::string> args_;
};
