// Ini files read and written with Windows' private-profile rules.
//
// Matching: section and key names compare case-insensitively (plat::text's Windows rule);
// the first section of a name and the first key of a name in it count. Lines:
//   [name]        a section header (the name is trimmed)
//   key=value     key and value both trimmed of surrounding blanks
//   key           a key with an empty value
//   ; text        a comment, ignored; so are blank lines and lines before the first section
// A value enclosed in matching quotes ("..." or '...') is read without them.
//
// Lengths and capacities count UTF-16 units, as the wide Windows functions count
// characters, while the text itself is UTF-8. A capacity cut never splits a surrogate pair.
//
// Files: UTF-16LE with a byte-order mark is read and written back as UTF-16LE with the
// mark; UTF-8 with a mark likewise; a file without a mark is ANSI, CP932 here (a character
// CP932 lacks is written as '?', as Windows does). A new file is ANSI. Writing replaces only
// the lines it changes: every other byte of the file stays as it was, line ends included.
// A write goes to a temporary file in the same folder, is synced and renamed over the old
// one, so a crash leaves the old or the new file whole; writers in one folder are serialised
// with a lock on the folder, so concurrent writers never undo each other's changes.
//
// Last error (plat::last_error()), as Windows sets it for profile reads: 0 when found,
// 2 (kFileNotFound) when the file, section or key is missing and the default was used,
// 234 (kMoreData) when the result was cut to the capacity.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace plat::ini {

inline constexpr uint32_t kNoLimit = 0xFFFFFFFF;

// GetPrivateProfileString with section and key: the value (or default_value, trailing
// blanks removed, when file, section or key is missing) into out. With a capacity: at most
// capacity - 1 units are copied. Returns the units copied.
uint32_t get_string(const std::filesystem::path &file, std::string_view section,
                    std::string_view key, std::string_view default_value, std::string &out,
                    uint32_t capacity = kNoLimit);
// The same, returning the text only.
std::string get_string(const std::filesystem::path &file, std::string_view section,
                       std::string_view key, std::string_view default_value = {});

// GetPrivateProfileInt: blanks, an optional sign, then decimal digits up to the first other
// character ("12abc" is 12, "abc" and "0x10" are 0, "-5" is -5, wrapping at 32 bits as the
// unsigned result does). default_value only when the key is missing or its value is empty.
int get_int(const std::filesystem::path &file, std::string_view section, std::string_view key,
            int default_value);

// Lists in Windows' double-NUL form: each entry followed by a NUL. The return value counts
// the units of out (the final list terminator is not part of out). When the list does not
// fit capacity - 1 units, out is its first capacity - 2 units (the last entry may be cut)
// and capacity - 2 is returned; a capacity below 3 returns 0.
// GetPrivateProfileSectionNames: the section names.
uint32_t get_section_names(const std::filesystem::path &file, std::string &out,
                           uint32_t capacity = kNoLimit);
// GetPrivateProfileString with no key: the key names of a section.
uint32_t get_key_names(const std::filesystem::path &file, std::string_view section,
                       std::string &out, uint32_t capacity = kNoLimit);
// GetPrivateProfileSection: "key=value" of every key line of a section (key and value
// trimmed, quotes kept).
uint32_t get_section(const std::filesystem::path &file, std::string_view section, std::string &out,
                     uint32_t capacity = kNoLimit);
// A double-NUL list as separate strings.
std::vector<std::string> split_list(std::string_view list);

// WritePrivateProfileString: sets key=value in the section (created at the file's end when
// missing; the key is added after the section's last entry). No value deletes the key; no
// key deletes the whole section. The file is created when missing. Errors: 87 for a
// section, key or value holding a line break (it would forge other lines), 3 when the
// folder is missing, others from the file system.
Status write_string(const std::filesystem::path &file, std::string_view section,
                    std::optional<std::string_view> key, std::optional<std::string_view> value);
// WritePrivateProfileSection: replaces every line of the section with the given lines
// (each "key=value"); the section is created when missing.
Status write_section(const std::filesystem::path &file, std::string_view section,
                     const std::vector<std::string> &lines);

} // namespace plat::ini
