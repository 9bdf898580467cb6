// Available physical memory from the machine or from /proc/meminfo.
#include "platform/memory.h"

#include <fstream>
#include <sstream>
#include <string>

#include "platform/machine.h"

namespace plat {

uint64_t available_physical_memory() {
  // A machine that fails to load falls through to the host's figure; a configured 0 is still
  // returned, since only the optional's presence is tested.
  if (auto machine = current_machine(); machine && (*machine)->available_memory)
    return *(*machine)->available_memory;
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("MemAvailable:", 0) != 0)
      continue;
    // The prefix is 13 characters long; a remainder of "  2048 kB" reads as 2048 and returns
    // 2097152 bytes.
    std::istringstream fields(line.substr(13));
    unsigned long long kib = 0;
    if (fields >> kib)
      return static_cast<uint64_t>(kib) * 1024;
    return 0;
  }
  return 0;
}

} // namespace plat
