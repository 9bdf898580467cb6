// Shortcut files in the shell link format, for the tests that read them (the old kit's
// Start-menu shortcut).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fixture {

// A shortcut: header, an item list of `idlist` bytes, and a LinkInfo with the ANSI (CP932) base
// path and suffix and, when `unicode` is set, their UTF-16 forms.
std::vector<uint8_t> make_shell_link(const std::string &base, const std::string &suffix,
                                     bool unicode, size_t idlist = 6);

} // namespace fixture
