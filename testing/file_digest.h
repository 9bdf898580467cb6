// SHA-256 of fixture images and volume files, as sha256sum prints it, without reading the
// holes of sparse files (they are hashed as the zeros they read as).
#pragma once

#include <filesystem>
#include <string>

namespace fixture {

// 64 lowercase hex digits; empty when the file cannot be read.
std::string sha256_file(const std::filesystem::path &file);

} // namespace fixture
