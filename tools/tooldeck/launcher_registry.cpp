// The launcher's per-user registry values.
#include "tools/tooldeck/launcher_registry.h"

#include <optional>
#include <vector>

#include "platform/registry.h"
#include "platform/text.h"

namespace {

using plat::registry::Key;
using plat::registry::Root;

constexpr size_t kDefaultLauncherBytes = 260;

// A missing key and an unreadable value give the same empty answer, so each caller chooses its own
// default with value_or.
std::optional<uint32_t> ReadDword(std::string_view name) {
  auto key = Key::open(Root::CurrentUser, kToolDeckKey);
  if (!key)
    return std::nullopt;
  auto value = key->get_dword(name);
  if (!value)
    return std::nullopt;
  return *value;
}

// Creating rather than opening lets the first write succeed for a user who has no key yet. A
// failed create skips the store and answers false.
bool WriteDword(std::string_view name, uint32_t value) {
  auto key = Key::create(Root::CurrentUser, kToolDeckKey);
  return key && key->set_dword(name, value).ok();
}

} // namespace

std::string ReadDefaultLauncher() {
  auto key = Key::open(Root::CurrentUser, kToolDeckKey);
  if (!key)
    return {};
  auto value = key->query_value("DefaultLauncher", kDefaultLauncherBytes);
  if (!value || value->type != plat::registry::kRegSz)
    return {};
  std::string text = plat::text::utf16le_to_utf8(value->data);
  // WriteDefaultLauncher stores no terminating zero, so its text is kept whole; a value that does
  // carry one is cut there.
  return text.substr(0, text.find('\0'));
}

bool WriteDefaultLauncher(std::string_view fileName) {
  auto key = Key::create(Root::CurrentUser, kToolDeckKey);
  if (!key)
    return false;
  std::vector<uint8_t> bytes = plat::text::utf8_to_utf16le(fileName);
  return key->set_value("DefaultLauncher", plat::registry::kRegSz, bytes).ok();
}

// Only a stored 1 or a missing value shows the header; 0, 2 or any other number hides it.
bool ReadViewHeader() { return ReadDword("ViewHeader").value_or(1) == 1; }

bool WriteViewHeader(bool show) { return WriteDword("ViewHeader", show ? 1 : 0); }

uint32_t ReadFontSize() { return ReadDword("FontSize").value_or(0); }

bool WriteFontSize(uint32_t fontSize) { return WriteDword("FontSize", fontSize); }

bool WriteShowTooltip(bool shown) { return WriteDword("ShowTooltip", shown ? 1 : 0); }
