// Paths the boot image builder is handed: host paths as they are, Windows paths by letter.
#include "rescueforge/builder/builder_paths.h"

#include "platform/error.h"

namespace rescueforge {

std::optional<std::filesystem::path> BuilderHostPath(std::string_view path,
                                                     plat::fs::Access access) {
  if (path.empty()) {
    plat::set_last_error(plat::kInvalidParameter);
    return std::nullopt;
  }
  if (path.front() == '/')
    return std::filesystem::path(path);
  auto host = plat::fs::host_path(path, access);
  if (!host) {
    plat::set_last_error(host.error().code);
    return std::nullopt;
  }
  return *host;
}

char BuilderSeparator(std::string_view path) {
  return !path.empty() && path.front() == '/' ? '/' : '\\';
}

std::string WithTrailingSeparator(std::string path) {
  if (path.empty() || (path.back() != '/' && path.back() != '\\'))
    path += BuilderSeparator(path);
  return path;
}

} // namespace rescueforge
