// Paths the boot image builder is handed: host paths as they are, Windows paths by letter.
#include "rescueforge/builder/builder_paths.h"

#include "platform/error.h"
#include "platform/machine.h"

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

// Resolves the path with BuilderHostPath first. A lettered path is returned as that gives it,
// while a host path is checked against the machine's root with links resolved on both sides, and
// comes back in its resolved form.
std::optional<std::filesystem::path> MachineHostPath(std::string_view path,
                                                     plat::fs::Access access) {
  auto host = BuilderHostPath(path, access);
  if (!host || path.front() != '/')
    return host;
  auto machine = plat::current_machine();
  if (!machine) {
    plat::set_last_error(machine.error().code);
    return std::nullopt;
  }
  std::error_code ec;
  const auto root = std::filesystem::weakly_canonical((*machine)->root, ec);
  const auto full = std::filesystem::weakly_canonical(*host, ec);
  // The second call resets ec, so a root that could not be resolved shows up here as an empty
  // path.
  if (ec || root.empty()) {
    plat::set_last_error(plat::kAccessDenied);
    return std::nullopt;
  }
  const auto rel = full.lexically_relative(root);
  // With the root /srv/m, /srv/m/a gives "a" and passes, while /srv/m2 gives "../m2" and is
  // refused, which a plain text prefix test would miss.
  if (rel.empty() || *rel.begin() == "..") {
    plat::set_last_error(plat::kAccessDenied);
    return std::nullopt;
  }
  return full;
}

char BuilderSeparator(std::string_view path) {
  return !path.empty() && path.front() == '/' ? '/' : '\\';
}

std::string WithTrailingSeparator(std::string path) {
  // An empty path gets '\', as BuilderSeparator picks '/' by the first character.
  if (path.empty() || (path.back() != '/' && path.back() != '\\'))
    path += BuilderSeparator(path);
  return path;
}

} // namespace rescueforge
