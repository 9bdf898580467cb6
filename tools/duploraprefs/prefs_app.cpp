// The options tool's application.
#include "tools/duploraprefs/prefs_app.h"

#include "platform/letters.h"
#include "platform/prompt.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "tools/common/windows_pe.h"
#include "tools/duploraprefs/option_password.h"
#include "tools/duploraprefs/option_values.h"

// Runs the options tool from its arguments to its exit code. The arguments are parsed first, then
// a system-wide mutex, the installation path and a stored password each can stop the run before
// any sheet appears. The password prompt and the sheet are callbacks that the caller must set
// beforehand. Pages report back through the global flag below, which is cleared before the sheet
// runs and read after it to decide on the notice.
int g_OptionsChanged = 0;

namespace {

constexpr const char *kCaption = "Sorvane/Duplora - オプション設定";

// Matches anywhere inside an argument and minds the case, so "/CDDVD:E" also counts as "/CDDVD".
bool Has(const std::vector<std::string> &args, std::string_view what) {
  for (const auto &a : args)
    if (a.find(what) != std::string::npos)
      return true;
  return false;
}

} // namespace

bool IsWindowsPE() { return IsRunningOnWindowsPE() != 0; }

PrefsCommandLine ParsePrefsCommandLine(const std::vector<std::string> &args) {
  PrefsCommandLine line;
  for (const auto &a : args)
    if (plat::text::to_upper_windows(a).find("FOR_WINPE") != std::string::npos)
      line.forWinPE = true;
  line.backup = Has(args, "/BACKUP");
  line.cdDvd = Has(args, "/CDDVD");
  for (const auto &a : args) {
    // "/CDDVD:" is seven characters long: "/CDDVD:E" has size 8 and yields 'E', while a bare
    // "/CDDVD:" leaves the letter 0.
    size_t at = a.find("/CDDVD:");
    if (at != std::string::npos && at + 7 < a.size())
      line.cdDvdLetter = a[at + 7];
  }
  line.other = Has(args, "/OTHER");
  line.autoSave = Has(args, "/AUTO");
  line.onlyEwf = Has(args, "/ONLYEWF");
  if (!line.backup && !line.cdDvd && !line.other)
    line.other = true;
  return line;
}

CBrevaneOptionSetApp::CBrevaneOptionSetApp(std::vector<std::string> args,
                                           std::filesystem::path programFolder)
    : args_(std::move(args)) {
  start_.programFolder = std::move(programFolder);
}

int CBrevaneOptionSetApp::InitInstance() {
  start_.line = ParsePrefsCommandLine(args_);
  // Held by this local until InitInstance returns, so the lock covers the prompt and the sheet.
  auto instance = plat::NamedMutex::try_lock("Global\\DUPLORAOPT");
  if (!instance) {
    plat::message(
        "既にオプション設定ツールが起動しています。\nツールを複数起動することはできません。",
        kCaption, plat::Icon::Error);
    return kPrefsRefused;
  }
  start_.windowsPE = IsWindowsPE();
  if (start_.windowsPE) {
    (void)plat::registry::Key::create(plat::registry::Root::LocalMachine, kOptionsKey);
    start_.installPath = ReadInstallPath().value_or("");
  } else {
    auto install = ReadInstallPath();
    if (!install) {
      plat::message("Sorvane/Duploraがインストールされていない環境では\nオプション設定ツールは使用"
                    "できません。",
                    kCaption, plat::Icon::Warning);
      return kPrefsRefused;
    }
    start_.installPath = *install;
  }
  // The pages' defaults come from the tool's own path as an installed copy has it: in the
  // installation folder, or on the system drive of a boot medium.
  if (!start_.installPath.empty()) {
    start_.toolPath = start_.installPath + "\\DuploraPrefs.exe";
  } else {
    auto drive = plat::letters::system_drive();
    // Without a known system drive the path becomes "X:\DuploraPrefs.exe".
    start_.toolPath = std::string(1, drive ? *drive : 'X') + ":\\DuploraPrefs.exe";
  }

  if (auto stored = ReadOptionPassword()) {
    // An unset prompt refuses too; a stored password is not skipped.
    if (!askPassword || !askPassword(*stored))
      return kPrefsRefused;
  }
  g_OptionsChanged = 0;
  // "/BACKUP" or "/CDDVD" alone name page groups this tool does not have: nothing to show.
  if (!start_.line.other)
    return kPrefsDone;
  const bool ok = runSheet && runSheet(start_);
  // An OK on unchanged pages leaves the flag 0 and ends silently.
  if (ok && !start_.line.autoSave && g_OptionsChanged == 1) {
    NotifyOptionsChanged();
    plat::message("オプションを変更しました。", kCaption, plat::Icon::Info);
  }
  return kPrefsDone;
}
