// The main program's start-up and end.
#include "duplora/app/app_startup.h"

#include <cstdio>

#include <algorithm>
#include <filesystem>
#include <string>

#include "duplora/app/command_line.h"
#include "duplora/app/ui/progress_end.h"
#include "duplora/app/win_start_tasks.h"
#include "duplora/base/log.h"
#include "duplora/base/log_place.h"
#include "duplora/base/option_settings.h"
#include "duplora/copyengine/diskpart_scripts.h"
#include "duplora/copyrun/boot_time_copy.h"
#include "duplora/copyrun/command_line_copy_checks.h"
#include "duplora/copyrun/copy_job.h"
#include "duplora/diskmodel/disk_map.h"
#include "duplora/diskmodel/system_helpers.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/disk_identity.h"
#include "platform/error.h"
#include "platform/machine.h"
#include "platform/power.h"
#include "platform/process.h"
#include "platform/registry.h"

CDuploraApp theApp;

namespace {

constexpr const char *kSingleInstanceName = "Global\\Duplora";
constexpr const char *kBanner = "Sorvane/Duplora Ver.8.1.1 を開始します。";
constexpr const char *kPeBanner = "Sorvane/Duplora Ver.8.1.1 (Windows PE) を開始します。";

bool IsWindowsBuild() { return g_IsWindowsPE == 0; }

// Whether the command line asks for a copy, or for something it cannot be sure of (then every
// refusal ends with kExitCopyNotDone).
bool AsksForCopy(const std::vector<std::string> &args) {
  return HasCommandWord(args, "/COPY") || HasCommandWord(args, "SCHEDULE") ||
         !FindSettingsFileArgument(args).empty() || !FindInvalidArgument(args).empty();
}

// Whether the two disk numbers name one device: equal numbers, or two numbers that reach the
// same image or block device. A disk whose identity cannot be taken is left to the checks that
// open it.
bool SameDisk(int source, int target) {
  if (source == target)
    return true;
  auto same = plat::storage::same_device(source, target);
  return same.ok() && *same;
}

// "DenyRestore" of the ZelkPlugWait service key, read as 4 bytes of any type; 0 when missing.
uint32_t DenyRestoreValue() {
  auto key = plat::registry::Key::open(plat::registry::Root::LocalMachine,
                                       "SYSTEM\\CurrentControlSet\\Services\\ZelkPlugWait");
  if (!key)
    return 0;
  auto value = key->query_value("DenyRestore", 4);
  if (!value || value->data.empty())
    return 0;
  return static_cast<uint32_t>(
      plat::le_n(value->data.data(), std::min<size_t>(value->data.size(), 4)));
}

} // namespace

bool HasAdministratorRights() {
  auto machine = plat::current_machine();
  if (machine && !(*machine)->is_host)
    return true;
  return plat::is_administrator();
}

bool RefuseWithoutAdministratorRights(const char *argv0) {
  if (HasAdministratorRights())
    return false;
  std::fprintf(stderr, "%s: %s (root)\n", argv0 != nullptr ? argv0 : "program",
               kNeedAdministratorText);
  return true;
}

int RefreshDiskModel(const AppShell &shell) {
  std::function<void()> close;
  if (shell.showWaitingNote) {
    close = shell.showWaitingNote(kReadingDisksText);
    plat::sleep_ms(300);
  }
  if (const char drive = GetSystemDriveLetter(); drive != 0) {
    const std::string leftover = std::string(1, drive) + ":\\zelkshadow.bak";
    if (FileExists(leftover)) {
      WriteLog(1, "一時ファイル(zelkshadow.bak)を削除します。");
      if (auto path = ResolveProgramPath(leftover, plat::fs::Access::Write)) {
        std::error_code ec;
        std::filesystem::remove(*path, ec);
      }
    }
  }
  GetLogicDiskMap().Clear();
  const int enumerated = EnumerateDisks();
  if (enumerated)
    RebuildDriveTables();
  if (close) {
    plat::sleep_ms(300);
    close();
  }
  return enumerated ? 1 : 0;
}

bool CDuploraApp::end(Stage stage, int exitCode) {
  m_Stage = stage;
  ExitCode = exitCode;
  return false;
}

bool CDuploraApp::InitInstance(const std::vector<std::string> &args, const AppShell &shell) {
  ExitCode = kExitOk;
  m_Stage = Stage::NotStarted;
  SetRunEndContext({&TempLetterMask, &CopyStartTime, &CopyEndTime});
  const int refusedCode = AsksForCopy(args) ? kExitCopyNotDone : kExitOk;
  // The start-up lines wait until the command line named the copy's disks: a log folder on a
  // volume of one of them is then passed over from the first line on.
  HoldLogLines();
  struct Release {
    ~Release() { ReleaseLogLines(); }
  } release;

  // The build is asked here, where the switch is only declared: inside the options' own file
  // its default definition can be folded into the code, hiding the Windows build's value.
  GetSettings()->LoadForBuild(!IsWindowsBuild());
  WriteLog(1, "-----------------------------------------------");
  if (IsWindowsBuild()) {
    WriteLog(1, "%s", kBanner);
  } else if (g_LogEnabled) {
    WriteLog(1, "%s", kPeBanner);
    WriteLog(1, "ログの保存先：%s", g_LogFolder.c_str());
    g_LogLevel = 0;
  }
  if (shell.createUiFont)
    shell.createUiFont();

  // Raw disk access needs administrator rights here in both builds (the Windows PE build runs
  // from media whose environment has them; a live Linux system gives them only to root).
  if (!HasAdministratorRights()) {
    LogMessageBox(kNeedAdministratorText, kMbIconError);
    return end(Stage::NoRights, kExitNoRights);
  }
  if (IsWindowsBuild())
    DeleteRunplateEntry();
  EnableBackupPrivileges();
  // An unattended copy must not be cut short by sleep: the computer and the display stay awake
  // until the program ends. A refused request leaves the copy to the machine's own settings.
  if (auto awake = plat::keep_awake(); !awake)
    WriteLogString("keep_awake: " + awake.error().text(), 0);

  if (HasCommandWord(args, "DISABLE")) {
    EndOtherInstance();
    return end(Stage::Disabled, kExitOk);
  }
  if (IsWindowsBuild() && HasCommandWord(args, "DELTASK")) {
    DeleteScheduledTasks();
    return end(Stage::TasksDeleted, kExitOk);
  }
  const bool parsed = ParseCommandLine(args, SourceNotGiven);
  ReleaseLogLines();
  if (!parsed)
    return end(Stage::ParseRefused, refusedCode);

  auto mutex = plat::NamedMutex::try_lock(kSingleInstanceName);
  if (mutex) {
    m_Instance = std::move(*mutex);
  } else if (mutex.error().code == plat::kAlreadyExists) {
    WriteLogText(kAlreadyRunningText, 4);
    plat::message(kAlreadyRunningText, kAppTitle, plat::Icon::Error);
    return end(Stage::SecondInstance, refusedCode);
  }

  if (IsWindowsBuild()) {
    ApplySettings();
    RemoveBootExecuteEntry();
    DeleteStartupRunValue();
    InstallBootTimeCopy();
    if (g_CommandLineMode == 0 && FinishBootTimeCopy(shell.showWaitingNote))
      return end(Stage::BootCopyFinished, kExitOk);
  }
  if (HasCommandWord(args, "OPERATION"))
    return end(Stage::OperationOnly, kExitOk);

  const double scale = GetScreenDpiY() / 96.0;
  WriteLog(0, "スケール設定: X = %lf, Y = %lf.", scale, scale);
  RefreshDiskModel(shell);

  const int systemDisk = static_cast<int>(GetSystemDiskNumber()) - 0x80;
  if (SourceNotGiven)
    g_SourceDiskNumber = systemDisk;
  std::string product;
  if (IsUsbDisk(systemDisk, product, nullptr) && DenyRestoreValue() != 0) {
    LogMessageBox(kUsbSystemDiskText, kMbIconError);
    return end(Stage::UsbSystemRefused, refusedCode);
  }

  if (g_CommandLineMode) {
    if (SameDisk(g_SourceDiskNumber, g_TargetDiskNumber)) {
      LogMessageBox(kSameDiskText, kMbIconError);
      return end(Stage::SameDiskRefused, kExitCopyNotDone);
    }
    WriteLog(1, "コマンドラインモードを開始します...");
  } else {
    WriteLog(1, "アプリケーションを開始します...");
    if (IsWindowsBuild())
      StartUpdateCheck();
  }
  CheckUefiBootOrder();

  if (g_CommandLineMode) {
    m_Stage = Stage::CommandLineCopyRun;
    ExitCode = shell.runCommandLineCopy ? shell.runCommandLineCopy() : kExitCopyNotDone;
    return false;
  }
  WriteLog(1, "ウィザードを実行");
  if (IsWindowsBuild())
    CheckForceIntro();
  m_Stage = Stage::WizardRun;
  ExitCode = shell.runWizard ? shell.runWizard() : kExitOk;
  return false;
}

int CDuploraApp::ExitInstance() {
  RemoveTemporaryDriveLetters(&TempLetterMask);
  // The end line says "normally" only when the program did what it was started for.
  if (ExitCode == kExitOk)
    WriteLog(1, "Sorvane/Duplora は正常に終了しました。");
  else
    WriteLog(1, "Sorvane/Duplora を終了しました。(終了コード %d: コピーは完了していません)",
             ExitCode);
  m_Instance.unlock();
  return ExitCode;
}
