// ZelkDiskMonitor: the disk health broker service program.
#include <string>
#include <vector>

#include "health/service/broker_service.h"

int main(int argc, char **argv) {
  return ZelkDiskMonitorMain(std::vector<std::string>(argv + 1, argv + argc));
}
