// The process-wide object registry shared by every copy of the platform layer in a process.
#include "platform/process_wide.h"

#include <map>
#include <mutex>

// Exported under a C name from every binary that carries the layer (programs export it with
// the linker option the layer's target hands on), so each copy's call binds to the same
// definition: the program's, else the first loaded library's.
extern "C" __attribute__((visibility("default"))) void *
duplora_plat_process_object(const char *name, void *(*make)()) {
  static std::mutex *mutex = new std::mutex;
  static auto *objects = new std::map<std::string, void *>;
  std::lock_guard<std::mutex> lock(*mutex);
  auto [it, fresh] = objects->try_emplace(name, nullptr);
  if (fresh)
    it->second = make();
  return it->second;
}

namespace plat {

void *process_object(const std::string &name, void *(*make)()) {
  return duplora_plat_process_object(name.c_str(), make);
}

} // namespace plat
