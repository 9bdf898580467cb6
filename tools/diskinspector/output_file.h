// Files DiskInspector writes: where a path names them, and writing them all or nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/fs.h"

// The host file a path names: a path with a drive letter ("C:\dir\file", "\\?\C:\x") is
// served by that letter's volume; any other path is a host path as it stands. nullopt when the
// letter's volume cannot be reached. A caller that writes the file asks for Access::Write; the
// volume is otherwise mounted read-only.
std::optional<std::filesystem::path>
ResolveOutputPath(std::string_view path, plat::fs::Access access = plat::fs::Access::Read);

// folder + name, with the separator the folder's form uses ("\" after a drive-letter path,
// "/" after a host path); none is added after a folder that ends in one.
std::string JoinPath(std::string_view folder, std::string_view name);

// A file that appears under its name only when it is complete: the bytes go to a temporary
// file beside it, which Commit() renames over the name. Until then an existing file of that
// name is untouched; a file that is dropped (or whose writing failed) leaves nothing behind.
class AtomicFile {
public:
  AtomicFile() = default;
  ~AtomicFile();
  AtomicFile(const AtomicFile &) = delete;
  AtomicFile &operator=(const AtomicFile &) = delete;

  // Creates the temporary file for the path (ResolveOutputPath). False when the folder does
  // not exist or the file cannot be created.
  bool Open(std::string_view path);
  bool IsOpen() const { return out_.is_open(); }
  // False once any write has failed; later writes then do nothing.
  bool Write(std::span<const uint8_t> bytes);
  bool Write(std::string_view bytes);
  // Flushes, syncs and renames the file into place. False (and nothing left behind) when any
  // write failed or the rename fails.
  bool Commit();
  // Removes the temporary file.
  void Drop();

private:
  std::ofstream out_;
  std::filesystem::path final_;
  std::filesystem::path temp_;
  bool failed_ = false;
};

// Writes a whole file all or nothing.
bool WriteWholeFile(std::string_view path, std::span<const uint8_t> bytes);
