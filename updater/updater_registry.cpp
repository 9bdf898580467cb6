// The update checker's settings in the registry, and the slash splitter of stored dates.
#include "updater/updater_registry.h"

#include <array>

#include "platform/text.h"

using plat::registry::Access;
using plat::registry::Key;
using plat::registry::Root;

// Loads the machine-wide update settings, reads and writes per-user values, and splits
// slash-separated text. Both registry trees use the path from KeyPath, so the product code has to
// be set first. Text values pass through ReadRegistryText, whose nullopt lets a machine setting
// keep its current value and turns a user value into an empty string.
std::optional<std::string> ReadRegistryText(const Key &key, std::string_view name, size_t units) {
  // The limit is in bytes, two per UTF-16 unit: 256 units allow 512 bytes.
  auto value = key.query_value(name, units * 2);
  if (!value)
    return std::nullopt;
  if (value->type != plat::registry::kRegSz && value->type != plat::registry::kRegExpandSz)
    return std::nullopt;
  const auto &data = value->data;
  if (data.empty())
    return std::string();
  // The size is even and not zero by the time the last two bytes are read. The final zero unit
  // also guarantees that the search below finds a terminator; npos would make resize throw.
  if (data.size() % 2 != 0 || data[data.size() - 1] != 0 || data[data.size() - 2] != 0)
    return std::nullopt;
  std::u16string text = plat::text::from_utf16le_bytes(data);
  text.resize(text.find(u'\0'));
  return plat::text::utf16_to_utf8(text);
}

std::string CUpdaterRegistry::KeyPath() const {
  return m_Root + "\\" + m_Maker + "\\" + m_ProductCode + "\\" + m_Subkey;
}

void CUpdaterRegistry::LoadMachineSettings() {
  if (m_ProductCode.empty())
    return;
  auto key = Key::open(Root::LocalMachine, KeyPath(), Access::Read);
  if (!key)
    return;
  // Each value stands alone: an unusable one leaves its field untouched and the others are still
  // read.
  if (auto url = ReadRegistryText(*key, "RESPONSEURL"))
    m_ResponseUrl = std::move(*url);
  if (auto timeout = key->get_dword("RESPONSETIMEOUT"); timeout && *timeout != 0)
    m_ResponseTimeout = static_cast<int32_t>(*timeout);
  if (auto argument = ReadRegistryText(*key, "UPDATEARGUMENT"))
    m_UpdateArgument = std::move(*argument);
  if (auto publicKey = ReadRegistryText(*key, "UPDATEPUBLICKEY", kRegPublicKeyUnits))
    m_UpdatePublicKey = std::move(*publicKey);
}

std::string CUpdaterRegistry::ReadUserValue(std::string_view name) const {
  auto key = Key::open(Root::CurrentUser, KeyPath(), Access::Read);
  if (!key)
    return {};
  return ReadRegistryText(*key, name).value_or(std::string());
}

void CUpdaterRegistry::WriteUserValue(std::string_view name, std::string_view text) const {
  auto full = Key::open(Root::CurrentUser, KeyPath(), Access::Write);
  if (!full) {
    // Only a missing key leads to creation; another error, such as denied access, ends the write.
    if (full.error().code != plat::kFileNotFound)
      return;
    // Find the deepest level that exists, then make the missing ones below it. The user's
    // root always opens, so a fresh user tree gets "SOFTWARE" too.
    const std::array<const std::string *, 4> levels = {&m_Root, &m_Maker, &m_ProductCode,
                                                       &m_Subkey};
    std::optional<Key> parent;
    // The number of leading levels tried as parent, starting at three because all four just
    // failed. If only "SOFTWARE" exists, 3 and 2 fail, 1 opens, and levels 1 to 3 are created
    // below it.
    size_t depth = levels.size() - 1;
    while (!parent) {
      std::string path;
      for (size_t i = 0; i < depth; ++i)
        path += (i ? "\\" : "") + *levels[i];
      auto opened = Key::open(Root::CurrentUser, path, Access::Write);
      if (opened)
        parent.emplace(std::move(*opened));
      else if (opened.error().code != plat::kFileNotFound || depth == 0)
        return;
      else
        --depth;
    }
    static constexpr std::array<uint8_t, 2> kEmptyText = {0, 0};
    for (size_t i = depth; i < levels.size(); ++i) {
      auto made = parent->create_subkey(*levels[i], Access::Write);
      if (!made)
        return;
      // A key that already existed by now keeps its default value.
      if (made->created() && !made->set_value("", plat::registry::kRegSz, kEmptyText))
        return;
      // The new key becomes the parent of the next level.
      parent.emplace(std::move(*made));
    }
    full = Key::open(Root::CurrentUser, KeyPath(), Access::Write);
    if (!full)
      return;
  }
  (void)full->set_string(name, text, plat::registry::kRegSz);
}

void SplitBySlash(std::string_view text, std::vector<std::string> &pieces) {
  pieces.clear();
  std::string piece;
  bool separated = false;
  for (size_t i = 0; i < text.size(); ++i) {
    // A '/' with no piece begun is ordinary text, so "/a/b" gives "/a" and "b".
    if (text[i] == '/' && !piece.empty()) {
      pieces.push_back(std::move(piece));
      piece.clear();
      separated = true;
      // Taking the next character unseen keeps a second slash as text: "a//b" gives "a" and "/b".
      if (i + 1 < text.size())
        piece += text[++i];
      continue;
    }
    piece += text[i];
  }
  if (separated && !piece.empty())
    pieces.push_back(std::move(piece));
}
