// The main program's application object: the whole life of the program from the settings and
// the log through the command line, the single-instance rule and the disk model to the one
// dialog it runs (the countdown of a command-line copy or the wizard), and its end.
//
// The windows belong to the program's window layer, which hands them in as steps (AppShell);
// tests give steps of their own and drive the start-up without drawing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/sync.h"

// Exit codes of the main program.
inline constexpr int kExitOk = 0;
// A copy asked for on the command line (or from a settings file) was refused or failed.
inline constexpr int kExitCopyNotDone = 1;
// The program could not run at all: no administrator rights on this computer.
inline constexpr int kExitNoRights = 2;

// The steps of the window layer. Each may be left unset; the start-up then goes on without it.
struct AppShell {
  // Creates the user-interface font.
  std::function<void()> createUiFont;
  // Shows a waiting note with the text; answers what takes it down again.
  std::function<std::function<void()>(const std::string &text)> showWaitingNote;
  // Runs the countdown dialog of a command-line copy modally; answers the program's exit code.
  std::function<int()> runCommandLineCopy;
  // Runs the copy wizard modally; answers the program's exit code.
  std::function<int()> runWizard;
};

class CDuploraApp {
public:
  // Set by the parser when "/COPY" named no source: the system disk is taken.
  int32_t SourceNotGiven = 0;
  // The process exit code (see above).
  int32_t ExitCode = 0;
  std::string EraseStartTime, CopyStartTime, CopyEndTime;
  // Bit n: the program gave drive letter 'A' + n temporarily; removed at the end.
  uint32_t TempLetterMask = 0;

  // The start-up, in order, up to the end of the dialog it runs. `args` are the arguments after
  // the program's name. Answers false (the program ends: ExitInstance follows), as the framework
  // expects of a dialog application.
  bool InitInstance(const std::vector<std::string> &args, const AppShell &shell);
  // The end: temporary drive letters removed, the end logged. Answers ExitCode.
  int ExitInstance();

  // What the start-up decided last (for tests and the program's own report).
  enum class Stage {
    NotStarted,
    NoRights,         // not run with administrator rights
    Disabled,         // "DISABLE" ended another instance
    TasksDeleted,     // "DELTASK"
    ParseRefused,     // the command line was refused
    SecondInstance,   // another instance holds the mutex
    BootCopyFinished, // a boot-time copy was finished after its restart
    OperationOnly,    // "OPERATION": the start-up tasks only
    UsbSystemRefused, // the system runs from a USB disk that may not be copied to
    SameDiskRefused,  // a command-line copy with the same source and target
    CommandLineCopyRun,
    WizardRun,
  };
  Stage LastStage() const { return m_Stage; }

private:
  bool end(Stage stage, int exitCode);
  plat::NamedMutex m_Instance;
  Stage m_Stage = Stage::NotStarted;
};

// The application object of the process.
extern CDuploraApp theApp;

// Whether this process may work on the machine's disks: on the host it needs administrator
// rights (root); a test machine's disks are files of its folder.
bool HasAdministratorRights();

// The refusal of a start without those rights, for a program that needs raw disk access: one
// line on stderr naming the program and saying root is needed. True when the rights are
// missing; the program then ends with kExitNoRights.
bool RefuseWithoutAdministratorRights(const char *argv0);

// Deletes a leftover protection temporary file and builds the disk model behind the waiting
// note (`showWaitingNote` of the shell given; unset: none). 1 when the disks were enumerated.
int RefreshDiskModel(const AppShell &shell = {});

// The refusal texts of the start-up.
inline constexpr const char *kNeedAdministratorText =
    "このアプリケーションを実行するには管理者権限が必要です。"; // string 115
inline constexpr const char *kAlreadyRunningText =
    "既に「Sorvane/Duplora」が起動しています。\nこのアプリケーションは、複数同時に起動させること"
    "はできません。"; // string 102
inline constexpr const char *kUsbSystemDiskText =
    "GPTディスクの形式で作成したUSBメモリー、\nおよびUEFIモードで作成したUSBメモリーは\n内蔵ディ"
    "スクへコピーできません。"; // string 308
inline constexpr const char *kSameDiskText =
    "コピー元とコピー先に同じディスク番号が\n指定されているためコピーを開始できません。";
inline constexpr const char *kReadingDisksText =
    "ドライブの情報を取得中です。\nしばらくお待ちください..."; // string 210
