// libFuzzer target for the old kit's folder walk over an installer database's Directory rows:
// the input is rows of "key<TAB>parent<TAB>DefaultDir" separated by line feeds; every key is
// walked. A walk that succeeds must give only names that stay in the work folder and at most
// one name per row (a loop is refused, never followed).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rescueforge/builder/msi_unpack.h"

namespace {

std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(at, start);
    out.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos)
      return out;
    start = end + 1;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view input(reinterpret_cast<const char *>(data), size);
  rescueforge::MsiDirectories dirs;
  for (std::string_view line : split(input, '\n')) {
    const auto fields = split(line, '\t');
    if (fields.size() < 3)
      continue;
    rescueforge::MsiDirectory d;
    d.parent = std::string(fields[1]);
    rescueforge::SplitMsiName(std::string(fields[2]), d.longName, d.shortName);
    dirs[std::string(fields[0])] = d;
  }
  for (const auto &[key, row] : dirs) {
    std::vector<std::string> parts;
    std::optional<std::string> root;
    std::string why;
    if (!rescueforge::MsiDirectoryPath(dirs, key, parts, root, why)) {
      if (why.empty())
        __builtin_trap();
      continue;
    }
    if (parts.size() > dirs.size())
      __builtin_trap();
    for (const auto &part : parts)
      if (!rescueforge::IsSafeMsiName(part))
        __builtin_trap();
    if (root && !root->empty() && !rescueforge::IsSafeMsiName(*root))
      __builtin_trap();
  }
  return 0;
}
