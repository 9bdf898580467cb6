// Shutdown, restart and power-off requests of the main program.
#include "duplora/copyrun/power_actions.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include "duplora/base/log.h"
#include "duplora/base/option_settings.h"
#include "duplora/diskmodel/gpt_helpers.h"
#include "platform/device.h"
#include "platform/letters.h"
#include "platform/power.h"

const char *const kPowerOffFailedText =
    "コンピューターを自動でシャットダウンできませんでした。\n手動でコンピューターの電源を切って"
    "ください。";

namespace {

// IOCTL_ZELKDISKW_POWER_OFF of the virtual disk driver.
constexpr uint32_t kPowerOffControlCode = 0xEA602804;

// Windows writes these failures to the debugger; stderr is the stand-in.
void DebugOutput(const char *text) { std::fprintf(stderr, "%s\n", text); }

// The Windows-build steps: the shutdown privilege, then a forced exit. Each step is tried even
// when the one before failed.
void ExitWindowsForced(bool shutDown) {
  const bool privileged = SetPrivilege("SeShutdownPrivilege", 1) != 0;
  if (!privileged) {
    // Without the right the token cannot be adjusted and the exit is refused.
    DebugOutput("OpenProcessToken");
    DebugOutput("AdjustTokenPrivileges");
    DebugOutput("ExitWindowsEx");
    return;
  }
  const plat::Status done =
      plat::power_action(shutDown ? plat::PowerAction::Shutdown : plat::PowerAction::Restart,
                         shutDown ? "EWX_SHUTDOWN | EWX_FORCE" : "EWX_REBOOT | EWX_FORCE");
  if (!done.ok())
    DebugOutput("ExitWindowsEx");
}

} // namespace

void RunWpeutil(int shutDown) {
  // The command the environment's utility is started with; at most 260 characters.
  std::string command;
  if (auto windows = plat::letters::windows_folder())
    command = *windows + "\\System32";
  command += shutDown ? "\\wpeutil.exe Shutdown" : "\\wpeutil.exe Reboot";
  if (command.size() > 260)
    command.resize(260);
  const plat::Status done = plat::power_action(
      shutDown ? plat::PowerAction::Shutdown : plat::PowerAction::Restart, command);
  if (!done.ok())
    DebugOutput("wpeutil");
}

void ShutdownSystem(int shutDown) {
  if (g_IsWindowsPE != 0)
    RunWpeutil(shutDown);
  else
    ExitWindowsForced(shutDown != 0);
}

void ForceShutdown() { ExitWindowsForced(true); }

void PowerOffMachine() {
  bool off = false;
  if (auto device = plat::device::NamedDevice::open("\\\\?\\ZelkDiskW"))
    off = device->control(kPowerOffControlCode, {}, {}).ok();
  if (!off)
    LogMessageBoxText(kPowerOffFailedText, 0);
}
