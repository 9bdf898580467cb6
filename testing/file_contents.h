// A whole file read into a string, for the checks of what a program or a fixture wrote.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fixture {

// The file's bytes as they stand; empty when it cannot be opened.
inline std::string file_contents(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace fixture
