// kmodplacer-driver-files FOLDER: the build step that writes the delivered driver files beside
// the driver installer.
#include <cstdio>

#include "setup/kmodplacer/delivered_drivers.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kmodplacer-driver-files FOLDER\n");
    return 2;
  }
  if (auto written = WriteDeliveredDriverFiles(argv[1]); !written) {
    std::fprintf(stderr, "kmodplacer-driver-files: %s\n", written.error().text().c_str());
    return 1;
  }
  return 0;
}
