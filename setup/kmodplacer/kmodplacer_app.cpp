// The driver installer's start-up routine and its exit.
#include "setup/kmodplacer/kmodplacer_app.h"

#include <cstdio>

#include "platform/clock.h"
#include "platform/process.h"
#include "platform/prompt.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "setup/kmodplacer/driver_setup.h"
#include "setup/kmodplacer/system_folders.h"

namespace {

// Reads a mode and a system word from the command line, opens a status window and runs either the
// installation or the removal to its end inside InitInstance. Failures gather as bits in m_Result,
// which ExitInstance returns and, in install mode, also stores in the registry, so it has to run
// after InitInstance. The run routines decide driver by driver what to do and carry on after a
// failure, so one bad driver does not hold up the others.
constexpr uint32_t kStatusPauseMs = 3000;
constexpr uint32_t kCleanupPauseMs = 1000;

const char *const kTextInstalling = "デバイスドライバをインストールしています...";
const char *const kTextInstalled = "デバイスドライバのインストールが完了しました。";
const char *const kTextInstallError = "デバイスドライバのインストール中にエラーが発生しました。";
const char *const kTextHealthViewError = "HealthViewのインストールに失敗しました。";
const char *const kTextRemoving = "デバイスドライバをアンインストールしています...";
const char *const kTextRemoved = "デバイスドライバのアンインストールが完了しました。";
const char *const kTextRemoveError = "デバイスドライバのアンインストール中にエラーが発生しました。";
const char *const kTextBadCommandLine = "コマンドオプションが間違っています。";
const char *const kTextNoStatusWindow = "ダイアログボックスの生成に失敗しました。";

} // namespace

// A flag is stored with a leading space in place of its switch character, which keeps it distinct
// from a plain word: "/TRUE" becomes " TRUE" and does not match "TRUE" in InitInstance.
void CGetCmdLine::ParseParam(std::string_view param, bool isFlag) {
  m_Params.push_back(isFlag ? " " + std::string(param) : std::string(param));
}

void CGetCmdLine::ParseCommandLine(const std::vector<std::string> &args) {
  for (const std::string &arg : args) {
    const bool isFlag = !arg.empty() && (arg[0] == '/' || arg[0] == '-');
    ParseParam(isFlag ? std::string_view(arg).substr(1) : std::string_view(arg), isFlag);
  }
}

// Leaves `param` unchanged when the index is out of range.
bool CGetCmdLine::GetParam(int index, std::string &param) const {
  if (index < 0 || index >= GetParamCount())
    return false;
  param = m_Params[static_cast<size_t>(index)];
  return true;
}

bool CKmodPlacerDlg::Create() { return true; }

// Flushed at once because the caller sleeps after most texts, and buffered output would otherwise
// appear late.
void CKmodPlacerDlg::SetProgressText(const std::string &text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

CKmodPlacerApp::CKmodPlacerApp(std::vector<std::string> args, StatusWindowFactory makeStatusWindow)
    : m_Args(std::move(args)), m_MakeStatusWindow(std::move(makeStatusWindow)) {}

void CKmodPlacerApp::ShowMessage(const char *text) const {
  plat::message(text, kKmodPlacerCaption, plat::Icon::Warning);
}

// Returns false on every path, success included; the outcome has to be read from m_Result.
bool CKmodPlacerApp::InitInstance() {
  CGetCmdLine cmdLine;
  cmdLine.ParseCommandLine(m_Args);
  std::string first, second;
  if (cmdLine.GetParamCount() != 2 || !cmdLine.GetParam(0, first) || !cmdLine.GetParam(1, second)) {
    ShowMessage(kTextBadCommandLine);
    m_Result |= kFailCommandLine;
    return false;
  }
  first = plat::text::to_upper_windows(first);
  if (first == "TRUE") {
    m_Mode = 1;
  } else if (first == "FALSE") {
    m_Mode = 0;
  } else {
    ShowMessage(kTextBadCommandLine);
    m_Result |= kFailCommandLine;
    return false;
  }

  // The factory is optional, and without one the console version is used. A factory that returns
  // null is handled like a window that fails to open.
  m_StatusWindow = m_MakeStatusWindow ? m_MakeStatusWindow() : std::make_unique<CKmodPlacerDlg>();
  if (!m_StatusWindow || !m_StatusWindow->Create()) {
    ShowMessage(kTextNoStatusWindow);
    m_Result |= kFailStatusWindow;
    m_StatusWindow.reset();
    return false;
  }

  // Any other second word skips all driver work and sets no failure bit, so "TRUE XP" ends quietly
  // with the mode already set to install.
  if (plat::text::to_upper_windows(second) == "2K") {
    if (m_Mode == 1) {
      m_StatusWindow->SetProgressText(kTextInstalling);
      plat::sleep_ms(kStatusPauseMs);
      if (RunInstallation()) {
        m_StatusWindow->SetProgressText(kTextInstalled);
        plat::sleep_ms(kStatusPauseMs);
      } else {
        ShowMessage(kTextInstallError);
      }
    } else {
      m_StatusWindow->SetProgressText(kTextRemoving);
      plat::sleep_ms(kStatusPauseMs);
      // Runs ahead of the removal, and its outcome has no influence on the result.
      RunOldVersionCleanup();
      if (RunRemoval()) {
        m_StatusWindow->SetProgressText(kTextRemoved);
        plat::sleep_ms(kStatusPauseMs);
      } else {
        ShowMessage(kTextRemoveError);
      }
    }
  }
  m_StatusWindow.reset();
  return false;
}

bool CKmodPlacerApp::RunInstallation() {
  CDriverSetup setup;
  bool ok = true;
  // The driver call is evaluated as an argument, so it has run by the time its result is recorded
  // here. Bits are combined with |=, so several failures remain visible together.
  auto step = [&](bool succeeded, uint32_t bit) {
    if (!succeeded) {
      ok = false;
      m_Result |= bit;
    }
  };

  // Membership in the volume class is tested first, as that case moves the driver over to the disk
  // class. The second step runs even when the first one failed.
  if (setup.IsVolGuardInVolumeClass()) {
    step(setup.RemoveVolGuardFromVolumeClass(), kFailVolGuardVolumeClass);
    step(setup.MoveVolGuardToDiskClass(), kFailVolGuardDiskClass);
  } else if (setup.IsVolGuardInDiskClass()) {
    step(setup.RefreshVolGuard(), kFailVolGuardRefresh);
  } else {
    step(setup.InstallVolGuard(), kFailVolGuardInstall);
  }

  if (setup.IsRawGateInDiskClass())
    step(setup.RefreshRawGate(), kFailRawGateRefresh);
  else
    step(setup.InstallRawGate(), kFailRawGateInstall);

  // Handled outside `step`: this failure shows its own message and sets no bit in m_Result, but it
  // clears `ok`, so the general error message follows at the end.
  if (!setup.InstallHealthViewService()) {
    ok = false;
    ShowMessage(kTextHealthViewError);
  }

  if (setup.IsShadowBlkInDiskClass())
    step(setup.RefreshShadowBlk(), kFailShadowBlkRefresh);
  else
    step(setup.InstallShadowBlk(), kFailShadowBlkInstall);

  if (setup.IsZelkShadowVolInVolumeClass())
    step(setup.RefreshZelkShadowVol(), kFailZelkShadowVolRefresh);
  else
    step(setup.InstallZelkShadowVol(), kFailZelkShadowVolInstall);
  return ok;
}

// Removes only what no product still claims. Failures show in the return value alone, and m_Result
// is left as it was.
bool CKmodPlacerApp::RunRemoval() {
  CDriverSetup setup;
  bool ok = true;
  // The uninstall call stands before `&& ok` on purpose: with the operands swapped, one failure
  // would skip all later removals.
  if (!IsStillInUse("UseVolGuard"))
    ok = setup.UninstallVolGuard() && ok;
  if (!IsStillInUse("UseRawGate"))
    ok = setup.UninstallRawGate() && ok;
  if (!IsStillInUse("UseHealthView"))
    ok = setup.UninstallHealthViewService() && ok;
  // The main product's own switch never keeps the snapshot drivers.
  if (!IsUsedByOtherProduct("UseZelkShadow", "Duplora"))
    ok = setup.UninstallShadowBlk() && ok;
  if (!IsUsedByOtherProduct("UseZelkShadow", "Duplora"))
    ok = setup.UninstallZelkShadowVol() && ok;
  return ok;
}

// The result is stored in the registry only in install mode; the return value carries it in either
// mode.
uint32_t CKmodPlacerApp::ExitInstance() {
  if (m_Mode == 1) {
    // The product key is opened, never created: without it nothing is written.
    if (auto key = plat::registry::Key::open(plat::registry::Root::LocalMachine, kProductKey,
                                             plat::registry::Access::ReadWrite))
      (void)key->set_dword(kResultValue, m_Result);
  }
  return m_Result;
}

void RunOldVersionCleanup() {
  const std::string folder = ProgramFolder();
  const std::string shared = ExpandEnvironmentText("%ProgramFiles%\\Common Files\\Pellucor Share");
  // Started with an argument vector, so neither folder can change what runs; not waited for,
  // and whether it could start is not looked at.
  (void)plat::Process::start(folder + "/" + std::string(kOldVersionCleanup), {folder, shared});
  // A fixed pause is all the head start the cleanup gets; the removal then begins whether or not
  // it has finished.
  plat::sleep_ms(kCleanupPauseMs);
}
