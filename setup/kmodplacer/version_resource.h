// Version resources of driver files and the version tag "B" of their Comments text.
//
// A version resource is the VS_VERSIONINFO block Windows' resource compilers write: nested
// nodes of a 16-bit length, a 16-bit value length, a 16-bit type (0 binary, 1 text), a
// NUL-terminated UTF-16 key, the value and the children, each part aligned to 4 bytes from the
// block's start. The block is found wherever it lies in the file, by its key "VS_VERSION_INFO",
// so the same reader serves a Windows driver image (where it sits in the resource section) and
// the suite's own driver files (which carry the block as it is, without a PE image around it).
// Every length is checked against the block and the file; a damaged block reads as none.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The file's version resource, or nullopt when the file cannot be read or holds no
// well-formed VS_VERSIONINFO block.
std::optional<std::vector<uint8_t>> ReadVersionResource(const std::filesystem::path &file);

// The first well-formed VS_VERSIONINFO block among the bytes of a file.
std::optional<std::vector<uint8_t>> FindVersionResource(std::span<const uint8_t> file);

// The size of the file's version resource, 0 when it has none.
uint32_t GetVersionResourceSize(const std::filesystem::path &file);

// The value of the node at `path` ("\VarFileInfo\Translation",
// "\StringFileInfo\041104b0\Comments"; keys compared without regard to case).
std::optional<std::vector<uint8_t>> QueryVersionValue(std::span<const uint8_t> resource,
                                                      std::string_view path);
// A text value up to its first NUL.
std::optional<std::u16string> QueryVersionString(std::span<const uint8_t> resource,
                                                 std::string_view path);
// The translation table: each entry's language (low word) and code page (high word).
std::vector<uint32_t> QueryVersionTranslations(std::span<const uint8_t> resource);

// The Comments text as the last translation that has one gives it; nullopt when none does.
std::optional<std::u16string> QueryVersionComments(std::span<const uint8_t> resource);

// One string table of a version resource: its key ("041104b0", language and code page in
// hexadecimal) and its Comments (none when nullopt).
struct VersionStringTable {
  std::string key;
  std::optional<std::string> comments;
};

// A VS_VERSIONINFO block laid out as resource compilers write it: the fixed file information
// of a driver (file version 2.0.0.1), the string tables (each with `description` as its
// FileDescription) and the translation table (language in the low word, code page in the high
// word; no VarFileInfo when empty).
std::vector<uint8_t> BuildVersionResource(const std::vector<VersionStringTable> &tables,
                                          const std::vector<uint32_t> &translations,
                                          const std::string &description = "driver");

// DriverVersionTags: the tag "B" of the file's Comments text, read as the driver installer
// reads it. False when the file has no version resource, or its first capital B is followed by
// fewer than four characters; a file without Comments or without a capital B reads as 0.0.
bool ReadDriverVersionTag(const std::filesystem::path &file, uint32_t &major, uint32_t &minor);
