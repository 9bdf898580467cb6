// System, kit and version queries.
#include "rescueforge/app/kit_queries.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/letters.h"
#include "platform/registry.h"
#include "rescueforge/builder/builder_paths.h"

namespace {

// Answers questions about installed software, program files, version texts and volumes. The add-on
// is looked up by its display name in the registry's uninstall lists, and a file's version is
// found by scanning its raw bytes, so no Windows version call is needed. Versions are handed on as
// dotted text, which ParseVersionText splits into numbers. The functions share no state and may be
// called in any order.
constexpr const char *kAddonName =
    "Windows アセスメント & デプロイメント キット Windows Preinstallation Environment アドオン";
constexpr const char *kUninstallLists[] = {
    "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"};

// Reads little-endian: the bytes BD 04 EF FE give 0xFEEF04BD. The top byte is widened to unsigned
// first, because shifting an int by 24 could reach the sign bit.
uint32_t Le32(const uint8_t *p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24);
}

} // namespace

int GetInstalledWinPEAddonVersion(std::string &version) {
  for (const char *list : kUninstallLists) {
    auto key = plat::registry::Key::open(plat::registry::Root::LocalMachine, list);
    if (!key)
      continue;
    auto names = key->subkeys();
    if (!names)
      continue;
    for (const auto &name : *names) {
      auto sub = key->open_subkey(name);
      if (!sub)
        continue;
      auto display = sub->get_string("DisplayName");
      if (!display || display->find(kAddonName) == std::string::npos)
        continue;
      // The name is matched as a substring, so text around it does no harm. A matching entry
      // without a version does not end the search.
      if (auto v = sub->get_string("DisplayVersion")) {
        version = *v;
        return 1;
      }
    }
  }
  return 0;
}

int GetFileVersionText(const std::string &path, std::string &text) {
  auto host = rescueforge::BuilderHostPath(path, plat::fs::Access::Read);
  if (!host)
    return 0;
  std::ifstream in(*host, std::ios::binary);
  if (!in)
    return 0;
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  // The version resource's fixed part begins with its signature, 0xFEEF04BD, on a 4-byte
  // boundary; the file version's high and low words follow its struct version.
  for (size_t i = 0; i + 52 <= bytes.size(); i += 4) {
    if (Le32(&bytes[i]) != 0xFEEF04BDu)
      continue;
    // For ms 0x000A0001 and ls 0x4A610001 the text is "10.1.19041.1". The loop's limit of 52 bytes
    // keeps both reads inside the buffer.
    const uint32_t ms = Le32(&bytes[i + 8]), ls = Le32(&bytes[i + 12]);
    text = std::to_string(ms >> 16) + "." + std::to_string(ms & 0xFFFF) + "." +
           std::to_string(ls >> 16) + "." + std::to_string(ls & 0xFFFF);
    return 1;
  }
  return 0;
}

void ParseVersionText(const std::string &text, int *major, int *minor, int *build, int *revision) {
  int *outputs[] = {major, minor, build, revision};
  size_t start = 0;
  for (int *out : outputs) {
    if (start > text.size())
      return;
    size_t dot = text.find('.', start);
    const std::string part =
        text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // "10..5" therefore sets only the major number, to 10.
    if (part.empty())
      return;
    // A null output still uses up its part, so the later numbers keep their places.
    if (out)
      *out = std::atoi(part.c_str());
    if (dot == std::string::npos)
      return;
    start = dot + 1;
  }
}

std::string GetVolumeLabel(char letter) {
  auto info = plat::letters::volume_information(letter);
  return info ? info->label : std::string();
}
