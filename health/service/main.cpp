// ZelkDiskMonitor: the disk health broker service program.
#include <string>
#include <vector>

#include "health/service/broker_service.h"
#include "platform/main_guard.h"

namespace {

int Run(int argc, char **argv) {
  return ZelkDiskMonitorMain(std::vector<std::string>(argv + 1, argv + argc));
}

} // namespace

int main(int argc, char **argv) { return plat::run_main(argc, argv, Run); }
