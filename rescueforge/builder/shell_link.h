// The target path of a Windows shortcut (.lnk, the shell link binary format), read without
// the shell: the LinkInfo's local base path followed by its common path suffix.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace rescueforge {

// The target of the shortcut held in `bytes`: the Unicode local base path and suffix when the
// LinkInfo has them, else the ANSI ones (code page 932), as UTF-8. Every size and offset is
// checked against the data, so a damaged or hostile file gives nullopt, never a read outside
// it; so does a shortcut whose target has no local path (a network or item-list-only target).
// A target longer than `limit` UTF-16 units (GetPath's buffer less its terminator) gives
// nullopt too, as GetPath then fails.
std::optional<std::string> ShellLinkTarget(std::span<const uint8_t> bytes, size_t limit = 259);

// The same for a shortcut file of at most 1 MiB; nullopt when it cannot be read.
std::optional<std::string> ShellLinkFileTarget(const std::string &path);

} // namespace rescueforge
