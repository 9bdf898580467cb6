// Objects that exist once per process although this layer exists several times in it: each
// shared library of the suite carries a private copy of the platform layer, and state such as
// the device-stack model (its drivers, devices, disk stacks, pool and clock) must still be one,
// or a library would open disks beside the filters the program loaded.
//
// Every copy asks the one registry the process exports (the program's own copy when the program
// carries the layer, else the first library loaded that does); the first copy that asks for a
// name makes its object. Objects are never destroyed: teardown that runs while static objects
// are destroyed at exit can still reach them.
#pragma once

#include <string>

namespace plat {

// The process-wide object registered under `name`, made by `make` on the first request.
void *process_object(const std::string &name, void *(*make)());

// The process-wide T under `name`. The size of T is part of the key, so copies built from other
// sources never share an object of another layout.
template <class T> T &process_wide(const char *name) {
  return *static_cast<T *>(process_object(std::string(name) + "/" + std::to_string(sizeof(T)),
                                          []() -> void * { return new T; }));
}

} // namespace plat
