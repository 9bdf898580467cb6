// The Windows build's start tasks: start-up entries, the end of a boot-time copy, the update
// checker, the introduction and the firmware's boot order.
#include "duplora/app/win_start_tasks.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "duplora/base/log.h"
#include "duplora/base/option_settings.h"
#include "duplora/copyengine/diskpart_scripts.h"
#include "duplora/copyrun/boot_settings_after_copy.h"
#include "duplora/copyrun/boot_time_copy.h"
#include "duplora/copyrun/power_actions.h"
#include "duplora/diskmodel/gpt_helpers.h"
#include "duplora/diskmodel/logic_records.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/device.h"
#include "platform/error.h"
#include "platform/firmware.h"
#include "platform/guid.h"
#include "platform/ini.h"
#include "platform/process.h"
#include "platform/prompt.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/text.h"

namespace {

// Runs the Windows build's start-up and service tasks as independent functions that share no state
// of their own. Registry values, ini entries and the boot-copy record decide whether a helper
// program starts or an interrupted copy job is finished. The boot-order check reads the firmware's
// list, parses each load option, compares its partition with the drive table and writes a
// shortened list back. That check needs g_LogicDriveTable to be filled beforehand, since an option
// whose partition is not found there counts as disconnected.
constexpr const char *kRunKeyPath = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// The word in the description of the boot options this program registers.
constexpr const char *kProductWord = "Duplora";
// Used as a printf format: the single %s takes the boot option's description, so a literal percent
// sign added to this text must be doubled.
constexpr const char *kBootOrderQuestion =
    "Sorvane/Duploraがファームウェア(BIOS)に登録している\nブート設定に、接続されていないデバイスの"
    "項目があります。\nこのブート設定を削除しますか？\n\n[%s]\n\n※コピー先デバイスを一時的に取り"
    "外している場合は\n　起動設定を削除する必要はありません。"; // string 307

// The namespace GUID of the UEFI global variables, under which BootOrder and the Boot#### entries
// live. It is parsed once, on first use.
const plat::Guid &EfiGlobal() {
  static const plat::Guid guid = *plat::parse_guid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
  return guid;
}

// Starts a program of the program's folder without waiting; silent when it cannot start.
void StartBeside(const std::string &program, const std::vector<std::string> &args) {
  std::string folder;
  GetProgramFolder(folder);
  // The folder and name are joined without a separator, so GetProgramFolder must answer a path
  // that ends in one.
  auto started = plat::Process::start(folder + program, args);
  (void)started;
}

// The load option's description and whether its first hard-drive media node names a partition
// of the drive table. nullopt description when the option is too short to hold one.
struct BootOption {
  std::string description;
  bool hasDriveNode = false;
  bool driveKnown = false;
};

// Reads a UEFI load option: 4 bytes of attributes, a 2-byte path length, a zero-terminated UTF-16
// description, then the device path nodes. With the description "AB" the characters sit at 6 and
// 8, the terminator at 10, and the path starts at 12. Data under 6 bytes gives an empty
// description and no drive node, which the caller skips.
BootOption ParseLoadOption(const std::vector<uint8_t> &data) {
  BootOption option;
  if (data.size() < 6)
    return option;
  const uint16_t pathLength = plat::le16(data.data() + 4);
  size_t at = 6;
  std::u16string description;
  while (at + 1 < data.size()) {
    const char16_t c = static_cast<char16_t>(plat::le16(data.data() + at));
    at += 2;
    if (c == 0)
      break;
    description.push_back(c);
  }
  option.description = plat::text::utf16_to_utf8(description);
  // The stated path length is cut to the data present; optional data behind the path is not
  // searched for nodes.
  const size_t end = std::min(data.size(), at + pathLength);
  while (at + 4 <= end) {
    const uint8_t type = data[at];
    const uint8_t subtype = data[at + 1];
    const uint16_t length = plat::le16(data.data() + at + 2);
    // A zero length would keep the loop on the same node forever, and a node reaching past the end
    // must not be read.
    if (length == 0 || at + length > end)
      break;
    // Type 4, subtype 1 is the hard-drive media node. Its signature follows the 4-byte header, the
    // partition number (4), the start (8) and the size (8), hence offset 24.
    if (type == 4 && subtype == 1 && length == 42) {
      option.hasDriveNode = true;
      const uint8_t *signature = data.data() + at + 24;
      for (const LogicDRIVE &record : g_LogicDriveTable)
        if (std::memcmp(record.UniqueGuid, signature, 16) == 0)
          option.driveKnown = true;
      break;
    }
    at += length;
  }
  return option;
}

// For the log only: numbers appear in decimal, so 0, 1 and 10 give "00 01 10 ", while the variable
// names use hexadecimal.
std::string OrderText(const std::vector<uint16_t> &order) {
  std::string text;
  char entry[16];
  for (uint16_t n : order) {
    std::snprintf(entry, sizeof entry, "%02u ", static_cast<unsigned>(n));
    text += entry;
  }
  return text;
}

} // namespace

int DeleteRunplateEntry() {
  if (auto key = plat::registry::Key::open(plat::registry::Root::LocalMachine, kRunKeyPath,
                                           plat::registry::Access::ReadWrite))
    (void)key->delete_value("Runplate");
  return 1;
}

// When it answers 0, *succeeded is left untouched, so a caller must look at the return value
// first.
int FinishBootTimeCopy(const WaitingNoteShower &note, bool *succeeded) {
  BootCopyResult result{};
  if (!ReadBootCopyResult(&result))
    return 0;
  if (!BootCopySucceeded(result)) {
    DeleteBootTimeCopyFile();
    return 0;
  }
  std::function<void()> close = note ? note(kBootCopyFinishingText) : std::function<void()>();
  plat::sleep_ms(1000);
  const uint32_t sourceSignature = result.SourceSignature;
  uint8_t targetSignature[4];
  std::memcpy(targetSignature, &result.TargetSignature, 4);
  // The recorded disk bytes count from 0x80: 0x80 becomes disk 0, 0x81 disk 1.
  const int fixed = FixBootSettingsAfterBootCopy(
      &sourceSignature, targetSignature, static_cast<uint8_t>(result.SourceDiskByte - 0x80),
      static_cast<uint8_t>(result.TargetDiskByte - 0x80));
  plat::sleep_ms(1000);
  // The note is taken down before either message box opens.
  if (close)
    close();
  if (succeeded)
    *succeeded = fixed != 0;
  if (fixed) {
    LogMessageBox(kBootCopyFinishedText, kMbIconInformation);
    // The record goes before the restart; otherwise the next start would find it and run the
    // finishing again.
    DeleteBootTimeCopyFile();
    ShutdownSystem(0);
  } else {
    LogMessageBox(kBootCopyFailedText, 0);
  }
  return 1;
}

std::string UpdateCheckParameters(const std::string &version, bool arm64) {
  return "/p=Duplora /v=" + version + " /o=0 /b=" + (arm64 ? "96" : "0") + " /s=no /c=yes /e=no";
}

void StartUpdateCheck() {
  std::string version;
  if (!COptionSettings::ReadRegString(kDuploraKey, "VerInfo", version) || version.empty())
    return;
  std::string build;
  COptionSettings::ReadRegString("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "BuildLabEx",
                                 build);
  // The result of the build text's read is not checked: without "arm64" in the text the parameters
  // carry /b=0.
  const std::string parameters =
      UpdateCheckParameters(version, build.find("arm64") != std::string::npos);
  // The parameters are one switch each; the checker reads them as separate arguments.
  std::vector<std::string> args;
  // Splits at single spaces: version "1.2" gives seven arguments, from /p=Duplora to /e=no. A
  // space inside the version would split it as well.
  for (size_t at = 0; at < parameters.size();) {
    size_t end = parameters.find(' ', at);
    if (end == std::string::npos)
      end = parameters.size();
    args.push_back(parameters.substr(at, end - at));
    at = end + 1;
  }
  StartBeside("UpdateScout.exe", args);
}

void CheckForceIntro() {
  std::string folder;
  GetProgramFolder(folder);
  const std::string product =
      plat::ini::get_string(folder + "WelcomeReel.ini", "WelcomeReel", "ProductReg", "");
  if (product.empty()) {
    WriteLog(0, "CheckForceIntro: GetPrivateProfileString failed. (%lu)",
             static_cast<unsigned long>(plat::last_error()));
    return;
  }
  auto key = plat::registry::Key::open(plat::registry::Root::CurrentUser,
                                       "SOFTWARE\\Pellucor\\" + product);
  if (!key) {
    WriteLog(4, "CheckForceIntro: RegOpenKeyEx failed. (%ld)", static_cast<long>(key.error().code));
    return;
  }
  // The data is not looked at; a successful query is enough to start the introduction.
  auto value = key->query_value("ForceIntro", 4);
  if (!value) {
    WriteLog(0, "CheckForceIntro: RegQueryValueEx failed. (%ld)",
             static_cast<long>(value.error().code));
    return;
  }
  StartBeside("WelcomeReel.exe", {"/Logon"});
}

void CheckUefiBootOrder() {
  if (!GetSettings()->IsSetFirmwareEnv())
    return;
  // Windows grants access to firmware variables only with this privilege enabled, so it comes
  // before the first read.
  if (!SetPrivilege("SeSystemEnvironmentPrivilege", 1))
    return;
  if (!plat::firmware::available())
    return;
  auto orderBytes = plat::firmware::get_variable("BootOrder", EfiGlobal());
  if (!orderBytes || orderBytes->size() > 2048)
    return;
  // BootOrder is a list of little-endian 16-bit numbers; an odd last byte is ignored.
  std::vector<uint16_t> order;
  for (size_t i = 0; i + 1 < orderBytes->size(); i += 2)
    order.push_back(plat::le16(orderBytes->data() + i));
  WriteLog(1, "ブート設定チェック: ブートオーダーの取得に成功しました。オーダー数(%d)",
           static_cast<int>(order.size()));
  WriteLog(1, "ブート設定チェック: 読み取りリスト = %s", OrderText(order).c_str());

  std::vector<bool> removed(order.size(), false);
  bool anyRemoved = false;
  for (size_t j = 0; j < order.size(); ++j) {
    char name[16];
    std::snprintf(name, sizeof name, "Boot%04x", static_cast<unsigned>(order[j]));
    auto data = plat::firmware::get_variable(name, EfiGlobal());
    if (!data) {
      if (data.error().code == plat::kEnvVarNotFound)
        WriteLog(1, "ブート設定チェック: [%s] は無効なブート設定のためスキップします。", name);
      else
        WriteLog(1, "ブート設定チェック: [%s] の読み取りでエラーが発生しました(%lu)。", name,
                 static_cast<unsigned long>(data.error().code));
      // An unreadable entry is not marked as removed, so it keeps its place if the order is
      // written again.
      continue;
    }
    const BootOption option = ParseLoadOption(*data);
    // Three conditions must hold before the user is asked: the product's word in the description,
    // a hard-drive node, and a partition missing from the drive table. Options without such a
    // node, such as network boot, are left alone.
    if (option.description.find(kProductWord) == std::string::npos || !option.hasDriveNode ||
        option.driveKnown)
      continue;
    char question[2048];
    std::snprintf(question, sizeof question, kBootOrderQuestion, option.description.c_str());
    WriteLogText(question, 2);
    // Unattended, a boot option is never deleted.
    if (plat::ask(question, kAppTitle, plat::Buttons::YesNo, plat::Icon::Warning,
                  plat::Answer::No) != plat::Answer::Yes)
      continue;
    // Marked on Yes, before the deletion is tried, so the entry is left out of the kept list
    // whatever the deletion answers.
    removed[j] = true;
    anyRemoved = true;
    // Writing a variable with no data is how UEFI deletes it.
    if (auto deleted = plat::firmware::set_variable(name, EfiGlobal(), {}); deleted)
      WriteLog(1, "ブート設定チェック: [%s] の削除に成功しました。", name);
    else
      WriteLog(1, "ブート設定チェック: [%s] の削除でエラーが発生しました(%lu)。", name,
               static_cast<unsigned long>(deleted.error().code));
  }
  if (!anyRemoved)
    return;
  // The remaining entries keep their relative order, which is the firmware's boot priority.
  std::vector<uint16_t> kept;
  for (size_t j = 0; j < order.size(); ++j)
    if (!removed[j])
      kept.push_back(order[j]);
  WriteLog(1, "ブート設定チェック: 書き込みリスト = %s", OrderText(kept).c_str());
  if (kept.empty()) {
    WriteLog(1,
             "ブート設定チェック: ブートオーダーの項目が少ないためリスト更新をスキップしました。");
    return;
  }
  // Two bytes per entry, low byte first: 1 and 3 become 01 00 03 00.
  std::vector<uint8_t> bytes(kept.size() * 2);
  for (size_t i = 0; i < kept.size(); ++i)
    plat::put_le16(bytes.data() + 2 * i, kept[i]);
  if (auto written = plat::firmware::set_variable("BootOrder", EfiGlobal(), bytes); written) {
    WriteLog(1, "ブート設定チェック: ブートオーダーの更新に成功しました。");
  } else {
    LogMessageBox("ブート設定の再設定に失敗しました。", 0);
    WriteLog(1, "ブート設定チェック: ブートオーダーの更新に失敗しました(%lu)。",
             static_cast<unsigned long>(written.error().code));
  }
}

int InstallZelkDiskWService() {
  namespace svc = plat::services;
  auto manager = svc::Manager::open(svc::kManagerConnect | svc::kManagerCreateService);
  if (!manager)
    return 0;
  // An existing service is accepted as it is: neither its configuration nor its running state is
  // checked.
  if (manager->open_service(kZelkDiskWService, svc::kServiceAllAccess))
    return 1;
  std::string folder;
  GetProgramFolder(folder);
  svc::Config config;
  config.type = svc::kKernelDriver;
  config.start_type = svc::kDemandStart;
  config.error_control = svc::kErrorNormal;
  config.image_path = folder + "ZelkDiskW.sys";
  config.load_order_group = "System Bus Extender";
  config.display_name = kZelkDiskWDisplayName;
  auto service = manager->create_service(kZelkDiskWService, config);
  // Another process may have made the service since the open above; that counts as success,
  // without a start here.
  if (!service)
    return service.error().code == svc::kErrorServiceExists ? 1 : 0;
  auto started = service->start();
  if (started)
    return 1;
  // The service layer starts no drivers: a driver runs once it is loaded into the device stack.
  if (started.error().code == plat::kNotSupported &&
      plat::device::loaded_driver(kZelkDiskWService) != nullptr)
    return 1;
  return 0;
}
