// A fuzz target's scratch folder for the files it hands to the code under test: private (a
// random name, owner only), made once at start and removed when the program ends; in memory
// where the system has /dev/shm, since the code under test may sync every file it writes.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fuzzscratch {

inline std::filesystem::path &Folder() {
  static std::filesystem::path folder;
  return folder;
}

// Makes the folder named after `name` and answers it; aborts when it cannot be made.
inline std::filesystem::path Make(const char *name) {
  std::error_code ec;
  const std::filesystem::path base =
      std::filesystem::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0
          ? std::filesystem::path("/dev/shm")
          : std::filesystem::temp_directory_path();
  std::string folder = (base / (std::string(name) + ".XXXXXX")).string();
  if (!mkdtemp(folder.data()))
    std::abort();
  Folder() = folder;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(Folder(), ignored);
  });
  return Folder();
}

// Replaces `file` with the `size` bytes at `data`.
inline void Write(const std::filesystem::path &file, const uint8_t *data, size_t size) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
}

} // namespace fuzzscratch
