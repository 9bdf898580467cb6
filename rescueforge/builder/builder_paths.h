// Paths the boot image builder is handed: host paths as they are, Windows paths by letter.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs.h"

namespace rescueforge {

// The host path of a builder path: one starting with '/' is a host path used as it is; any
// other is a Windows path on a lettered volume of the machine (plat::fs::host_path). nullopt
// when it cannot be had; the thread's last error then says why.
std::optional<std::filesystem::path> BuilderHostPath(std::string_view path,
                                                     plat::fs::Access access);

// As BuilderHostPath, for tools that change owners and rights: a host path is taken only
// when it lies inside the machine's own folder (a test machine's folder, the host's state
// folder), so such a tool never reaches the rest of this computer. 5 otherwise.
std::optional<std::filesystem::path> MachineHostPath(std::string_view path,
                                                     plat::fs::Access access);

// The separator a path's new components are joined with: '/' for host paths, '\' otherwise.
char BuilderSeparator(std::string_view path);

// `path` with one trailing separator (of its own kind) added when it has none.
std::string WithTrailingSeparator(std::string path);

} // namespace rescueforge
