// The physical memory free for use, as Windows' global memory status reports it.
#pragma once

#include <cstdint>

namespace plat {

// Bytes of physical memory available now: a test machine's "available_memory" when its
// machine.json sets one, else this host's (MemAvailable of /proc/meminfo); 0 when neither can
// be read.
uint64_t available_physical_memory();

} // namespace plat
