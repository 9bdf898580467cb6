// Test machine folders: machine.json written from a plat::Machine, disks kept inside.
#pragma once

#include <filesystem>
#include <string>

#include "platform/error.h"
#include "platform/machine.h"

namespace fixture {

// The machine.json text for `machine` in the folder `folder`, in the schema plat::load_machine
// reads (platform/machine.h). Disk images and volume folders must lie inside `folder`; they
// are written relative to it. Fails with kInvalidParameter on a path outside the folder, a
// drive letter outside A-Z or a volume naming neither a disk nor a folder.
plat::Result<std::string> machine_json(const std::filesystem::path &folder,
                                       const plat::Machine &machine);

// Writes `folder`/machine.json (creating the folder).
plat::Status write_machine_folder(const std::filesystem::path &folder,
                                  const plat::Machine &machine);

// A disk of a test machine: the image at `image` with the identity a test usually sets.
plat::DiskSpec machine_disk(const std::filesystem::path &image, const std::string &model,
                            const std::string &serial, plat::BusType bus,
                            uint32_t sector_size = 512);

// Points this process at a machine folder (DUPLORA_MACHINE) for the length of one test; at the
// end takes away the file-level mounts made on it and forgets the machine.
class OnMachine {
public:
  explicit OnMachine(const std::filesystem::path &dir);
  ~OnMachine();
  OnMachine(const OnMachine &) = delete;
  OnMachine &operator=(const OnMachine &) = delete;
};

} // namespace fixture
