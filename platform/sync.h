// Named mutexes shared by the processes of one machine (single-instance checks).
//
// A named mutex is a lock (flock) on a file under the machine's run/ folder (the host's
// /run/duplora). "Global\" and "Local\" prefixes both name the machine's one namespace. The
// rest of the name keeps its case, as Windows object names do; characters that cannot stand
// in a file name are written as %XX, so two different names never share a file.
//
// The lock belongs to the NamedMutex object: a second NamedMutex of the same name does not get
// it, whether in another process or this one. A process that ends, however it ends, lets go of
// its locks. Lock files are never removed (removing one would let two holders in).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace plat {

class NamedMutex {
public:
  NamedMutex() = default;
  NamedMutex(NamedMutex &&other) noexcept;
  NamedMutex &operator=(NamedMutex &&other) noexcept;
  NamedMutex(const NamedMutex &) = delete;
  NamedMutex &operator=(const NamedMutex &) = delete;
  ~NamedMutex(); // lets go of the lock

  // Takes the mutex now. kAlreadyExists when another holder has it (what a second instance
  // learns from CreateMutex's last error); kInvalidName for an empty name;
  // kFilenameExcedRange for a name too long; file errors of the run folder.
  static Result<NamedMutex> try_lock(std::string_view name);

  // Waits for the mutex: kWaitTimeout when it is still held after `timeout_ms` milliseconds
  // of real time (another program holds it; time_scale does not shorten that); nullopt waits
  // without limit. Other errors as try_lock.
  static Result<NamedMutex> lock(std::string_view name, std::optional<uint32_t> timeout_ms);

  // Lets go of the lock now.
  void unlock();

  bool owned() const { return fd_ >= 0; }
  const std::string &name() const { return name_; }

  // The file standing for a named object of this machine.
  static Result<std::filesystem::path> path_for(std::string_view name);

private:
  int fd_ = -1;
  std::string name_;
};

} // namespace plat
