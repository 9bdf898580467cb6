// Reading and writing the main program's option values for the options tool.
#include "tools/duploraprefs/option_values.h"

#include <algorithm>

#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/text.h"

namespace {

using plat::registry::Key;
using plat::registry::Root;

// The tool's string buffers hold 260 characters and a terminating zero.
constexpr size_t kStringChars = 260;
// Wait, in milliseconds, between the registry note and the event in NotifyOptionsChanged.
constexpr uint32_t kNotifyDelayMs = 1000;

} // namespace

int WriteOptionDword(Root root, std::string_view name, uint32_t value) {
  auto key = Key::create(root, kOptionsKey, plat::registry::Access::ReadWrite);
  return key && key->set_dword(name, value).ok() ? 1 : 0;
}

int WriteOptionString(std::string_view name, std::string_view text) {
  auto key = Key::create(Root::LocalMachine, kOptionsKey, plat::registry::Access::ReadWrite);
  return key && key->set_string(name, text).ok() ? 1 : 0;
}

std::optional<uint32_t> ReadOptionDword(Root root, std::string_view name) {
  auto key = Key::open(root, kOptionsKey);
  if (!key)
    return std::nullopt;
  auto value = key->get_dword(name);
  if (!value)
    return std::nullopt;
  return *value;
}

std::optional<std::string> ReadOptionString(std::string_view name) {
  auto key = Key::open(Root::LocalMachine, kOptionsKey);
  if (!key)
    return std::nullopt;
  // The limit is in bytes: 261 UTF-16 units, terminator included, make 522.
  auto value = key->query_value(name, (kStringChars + 1) * 2);
  if (!value ||
      (value->type != plat::registry::kRegSz && value->type != plat::registry::kRegExpandSz))
    return std::nullopt;
  std::u16string text = plat::text::from_utf16le_bytes(value->data);
  // Cuts at the first zero, dropping a stored terminator and whatever follows it; without a zero,
  // find returns npos and the whole text stays.
  text = text.substr(0, text.find(u'\0'));
  // Empty and overlong texts count as missing, so callers using value_or fall back to their
  // defaults.
  if (text.empty() || text.size() > kStringChars)
    return std::nullopt;
  return plat::text::utf16_to_utf8(text);
}

uint32_t ReadOptionSet() {
  return ReadOptionDword(Root::LocalMachine, "OptionSet").value_or(kOptionSetDefault);
}

// With set 5, switching bit 2 on gives 7 and switching bit 4 off gives 1; the other bits stay as
// they are.
uint32_t WithOptionBit(uint32_t set, uint32_t bit, bool on) { return on ? set | bit : set & ~bit; }

// Rereads the stored set before each change so that the other bits survive. If the value is
// missing, the change starts from kOptionSetDefault, and those defaults are then written out too.
int StoreOptionSetBit(uint32_t bit, bool on) {
  return WriteOptionDword(Root::LocalMachine, "OptionSet", WithOptionBit(ReadOptionSet(), bit, on));
}

uint32_t ReadCustomSet() { return ReadOptionDword(Root::LocalMachine, "CustomSet").value_or(0); }

int EwfTempSizeToGiB(std::optional<uint32_t> mib) {
  if (!mib)
    return kEwfTempSizeDefaultGiB;
  // Rounds up, so 1025 MiB gives 2 and 4096 gives 4. Testing the remainder avoids the wraparound
  // that adding 1023 first would cause near the top of the range.
  uint32_t gib = *mib / 1024 + (*mib % 1024 != 0 ? 1 : 0);
  return static_cast<int>(std::clamp<uint32_t>(gib, kEwfTempSizeMinGiB, kEwfTempSizeMaxGiB));
}

uint32_t EwfTempSizeFromGiB(int gib) {
  // Clamps while the number is still signed; a negative size becomes the minimum instead of a huge
  // unsigned value.
  return static_cast<uint32_t>(std::clamp(gib, kEwfTempSizeMinGiB, kEwfTempSizeMaxGiB)) * 1024;
}

int ReadEwfTempSizeGiB() {
  return EwfTempSizeToGiB(ReadOptionDword(Root::LocalMachine, "Ewftempsize"));
}

std::string DefaultOutputPath(std::string_view toolPath) {
  size_t cut = toolPath.find_last_of("\\/");
  if (cut == std::string_view::npos)
    return "DuploraCfg.qvf";
  // Keeping the separator puts the file beside the tool: "D:\Apps\tool.exe" gives
  // "D:\Apps\DuploraCfg.qvf".
  return std::string(toolPath.substr(0, cut + 1)) + "DuploraCfg.qvf";
}

std::string DefaultLogFolder(std::string_view toolPath) {
  const char letter = toolPath.empty() ? 'C' : toolPath.front();
  return std::string(1, letter) + ":\\ProgramData\\Pellucor\\Duplora\\Log";
}

std::string ReadOutputPath(std::string_view toolPath) {
  return ReadOptionString("OutputPath").value_or(DefaultOutputPath(toolPath));
}

std::string ReadLogPath(std::string_view toolPath) {
  return ReadOptionString("Log_Path").value_or(DefaultLogFolder(toolPath));
}

// A missing value compares unequal to 1, so it reads as false, as does any number other than 1.
bool ReadWelcomeReelShown() { return ReadOptionDword(Root::CurrentUser, "WelcomeReel") == 1u; }

int WriteWelcomeReel(bool show) {
  return WriteOptionDword(Root::CurrentUser, "WelcomeReel", show ? 1 : 0);
}

std::optional<std::string> ReadInstallPath() { return ReadOptionString("Install_Path"); }

// Blocks the caller for the whole delay. The note is written before the event fires, so a program
// woken by the event finds it already there.
void NotifyOptionsChanged() {
  WriteOptionDword(Root::LocalMachine, "NotifyInformation", kNotifyOptionsChanged);
  plat::sleep_ms(kNotifyDelayMs);
  // Every interactive user's programs may listen, so the event is open to all users.
  auto refresh = plat::NamedEvent::create(kOptionsRefreshEvent, true, false, true);
  if (refresh)
    (void)refresh->pulse();
}
