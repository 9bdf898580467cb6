// The boot-media maker's application.
#include "rescueforge/app/rescueforge_app.h"

#include "platform/machine.h"
#include "platform/power.h"
#include "platform/process.h"
#include "platform/prompt.h"
#include "platform/sync.h"
#include "rescueforge/app/boot_media_settings.h"
#include "rescueforge/app/pe_maker_log.h"
#include "rescueforge/app/rf_texts.h"
#include "tools/common/switch_argument.h"

namespace {

// Turns one start of the boot-media maker into a process exit code. Run calls InitInstance and
// then ExitInstance, whatever the first one decided. InitInstance checks for administrator rights
// and a running copy, parses the arguments, loads the settings and prepares the log, in that
// order, and then hands over to the sheet or to RunRecoveryMode. The outcome travels in the member
// exitCode; InitInstance and RunRecoveryMode return a plain 0 on each path, so a new refusal must
// set exitCode before it returns.
constexpr const char *kText21 = "「Windows PE 起動用メディアの作成」は、既に起動しています。\n"
                                "このプログラムは、複数起動することはできません。";
constexpr const char *kText211 =
    "起動ディスクに Windows 回復環境が見つからないため、\n回復環境の作成を行うことができません。\n"
    "Windows PE 起動用メディアを作成して起動を行ってください。";
constexpr const char *kText235 = "Sorvane/Brevane の回復環境の作成に必要な\n"
                                 "ファイルが見つからないため、アプリケーションを開始できません。";
const std::string kHyphens(58, '-');

// Scans the whole list, so the position of a switch on the command line does not matter.
bool HasSwitch(const std::vector<std::string> &args, const std::string &word) {
  for (const auto &a : args)
    if (IsSwitch(a, word))
      return true;
  return false;
}

} // namespace

bool IsSwitch(const std::string &argument, const std::string &word) {
  return IsSwitchArgument(argument, word);
}

// Several kit switches do not conflict: the earliest test in the chain wins, so "/WINPE50
// /WINPE30" gives 30. With no kit switch the generation stays 0, even if a VER_ word is present.
RescueForgeCommandLine ParseRescueForgeCommandLine(const std::vector<std::string> &args) {
  RescueForgeCommandLine line;
  // The first kit switch in this order decides; the release switches count only after their
  // line's switch.
  struct Release {
    const char *word;
    int code;
  };
  const Release w10[] = {{"VER_1607", 102}, {"VER_1703", 103}, {"VER_1709", 105}, {"VER_1803", 106},
                         {"VER_1809", 107}, {"VER_1903", 108}, {"VER_2004", 109}};
  const Release w11[] = {{"VER_2111", 111},
                         {"VER_2210", 112},
                         {"VER_2310", 113},
                         {"VER_2405", 114},
                         {"VER_2412", 115}};
  if (HasSwitch(args, "WINPE20"))
    line.kitGeneration = 20;
  else if (HasSwitch(args, "WINPE30"))
    line.kitGeneration = 30;
  else if (HasSwitch(args, "WINPE40"))
    line.kitGeneration = 40;
  else if (HasSwitch(args, "WINPE50"))
    line.kitGeneration = 50;
  else if (HasSwitch(args, "WINPE100")) {
    line.kitGeneration = 100;
    // The table order decides, not the argument order. "/WINPE100 /VER_1809" gives 107, and adding
    // "/VER_1703" gives 103 because that row comes first; without a listed release the code stays
    // 100.
    for (const auto &r : w10)
      if (HasSwitch(args, r.word)) {
        line.kitGeneration = r.code;
        break;
      }
  } else if (HasSwitch(args, "WINPE110")) {
    line.kitGeneration = 110;
    for (const auto &r : w11)
      if (HasSwitch(args, r.word)) {
        line.kitGeneration = r.code;
        break;
      }
  }
  line.useTempForce = HasSwitch(args, "USETEMPFORCE");
  line.winre = HasSwitch(args, "WINRE");
  line.info = HasSwitch(args, "INFO");
  line.cleanup = HasSwitch(args, "CLEANUP");
  line.enable = HasSwitch(args, "ENABLE");
  line.disable = HasSwitch(args, "DISABLE");
  return line;
}

int CRescueForgeApp::Run(const RescueForgeShell &shell) {
  InitInstance(shell);
  return ExitInstance();
}

int CRescueForgeApp::InitInstance(const RescueForgeShell &shell) {
  exitCode = 0;
  bool admin = false;
  // A check supplied by the shell replaces the platform's. Otherwise a current machine that is not
  // the host counts as administrator without asking, and the host is asked.
  if (shell.isAdministrator) {
    admin = shell.isAdministrator();
  } else {
    auto machine = plat::current_machine();
    admin = (machine && !(*machine)->is_host) || plat::is_administrator();
  }
  if (!admin) {
    plat::message("このアプリケーションを実行するには管理者権限が必要です。", "エラー",
                  plat::Icon::Error);
    exitCode = kExitNotAdministrator;
    return 0;
  }
  // Held in a local variable so that it lasts while the sheet or the recovery mode runs below; a
  // narrower scope would let a second copy start meanwhile.
  auto instance = plat::NamedMutex::try_lock("Global\\RescueForgeCD");
  if (!instance) {
    plat::message(kText21, kAppTitle, plat::Icon::None);
    exitCode = kExitAlreadyRunning;
    return 0;
  }
  const RescueForgeCommandLine line = ParseRescueForgeCommandLine(args_);
  GetBootMediaSettings().Load(line.kitGeneration);
  InitPEMakerLog();
  if (!line.winre) {
    PELogText(1, kHyphens);
    PELog(1, "Windows PE 起動用メディアの作成 Ver.%s を開始します。", kVersionText);
    (void)plat::keep_awake("RescueForge");
    if (shell.runSheet)
      shell.runSheet(line.useTempForce);
  } else {
    RunRecoveryMode(shell, line);
  }
  return 0;
}

// The switches have a fixed precedence: INFO, then CLEANUP, then ENABLE or DISABLE, then the
// dialog. "/WINRE /CLEANUP /INFO" therefore reports the status and cleans up nothing.
// ReadRecoveryIni runs ahead of them all.
int CRescueForgeApp::RunRecoveryMode(const RescueForgeShell &shell,
                                     const RescueForgeCommandLine &line) {
  const RecoveryHooks &r = shell.recovery;
  if (!r.IsExistWinRE || !r.IsExistWinRE()) {
    plat::message(kText211, kAppTitle, plat::Icon::Error);
    exitCode = 2;
    return 0;
  }
  if (r.ReadRecoveryIni)
    r.ReadRecoveryIni();
  if (line.info) {
    PELog(1, "コマンドライン実行 (/INFO)");
    exitCode = r.GetWinREStatus ? r.GetWinREStatus() : 0;
    return 0;
  }
  if (line.cleanup) {
    PELog(1, "コマンドライン実行 (/CLEANUP)");
    exitCode = r.CleanupWinRE ? r.CleanupWinRE() : 0;
    return 0;
  }
  if (line.enable || line.disable) {
    PELog(1, "コマンドライン実行 (%s)", line.enable ? "/ENABLE" : "/DISABLE");
    exitCode = kExitEnableDisable;
    return 0;
  }
  if (!r.LoadWinRESettings || !r.LoadWinRESettings()) {
    plat::message(kText235, "Sorvane/Brevane - 回復環境の作成", plat::Icon::Error);
    exitCode = 3;
    return 0;
  }
  PELogText(1, kHyphens);
  PELog(1, "回復環境の作成 Ver.%s を開始します。", kVersionText);
  (void)plat::keep_awake("RescueForge");
  // Ends with 0 when the dialog reports OK, and with 1 when it does not or when no dialog function
  // was supplied.
  exitCode = r.RunRecoveryDialog && r.RunRecoveryDialog() ? 0 : 1;
  return 0;
}

int CRescueForgeApp::ExitInstance() {
  PELog(1, "Windows PE 起動用メディアの作成 Ver.%s を終了します。(リターンコード: %d)",
        kVersionText, exitCode);
  GetPEMakerLog().Flush();
  return exitCode;
}
