// Test machines for the driver installer: a C: folder with the Windows driver folder, a
// program folder holding the delivered driver files, class lists, product keys, version
// resources, and runs of the KmodPlacer program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "setup/kmodplacer/driver_setup.h"
#include "setup/kmodplacer/version_resource.h"
#include "testing/machine_folder.h"

namespace fixture {

// One string table of a version resource (its key, its Comments).
using VersionTable = VersionStringTable;

// A VS_VERSIONINFO block with these tables and translations (BuildVersionResource).
std::vector<uint8_t> version_resource(const std::vector<VersionTable> &tables,
                                      const std::vector<uint32_t> &translations);
// A driver file: some bytes of its own, then a version resource with one Japanese table whose
// Comments is `comments` (no Comments when nullopt).
std::vector<uint8_t> driver_file(const std::optional<std::string> &comments);

class KmodMachine {
public:
  // A fresh machine (time_scale 0) named after the test, with C: a folder holding
  // Windows\System32\drivers, and an empty program folder that this process and the programs
  // it runs take as the installer's folder.
  explicit KmodMachine(const std::string &name);
  ~KmodMachine();
  KmodMachine(const KmodMachine &) = delete;
  KmodMachine &operator=(const KmodMachine &) = delete;

  const std::filesystem::path &dir() const { return dir_; }
  const std::filesystem::path &program_dir() const { return program_dir_; }
  std::filesystem::path drivers_dir() const;

  // Writes a file with the given modification time (seconds since 1970).
  static void write_file(const std::filesystem::path &path, const std::vector<uint8_t> &bytes,
                         int64_t modified);
  static std::vector<uint8_t> read_file(const std::filesystem::path &path);
  // Delivers a driver file beside the installer, or puts one into the driver folder.
  void deliver(const std::string &name, const std::vector<uint8_t> &bytes, int64_t modified);
  void install_file(const std::string &name, const std::vector<uint8_t> &bytes, int64_t modified);
  // Delivers the four driver files (VolGuard with tags B 2.0, W 6.0, C 1.0, U 1.0).
  void deliver_all(int64_t modified);

  // The class's UpperFilters (nullopt: the value is deleted).
  void set_list(DeviceClass deviceClass, const std::optional<std::vector<std::string>> &list);
  // The class's UpperFilters as the registry reads it; nullopt when the value is missing.
  std::optional<std::vector<std::string>> list(DeviceClass deviceClass) const;

  // A REG_DWORD use switch in a product key under HKLM "Software\Pellucor".
  void set_switch(const std::string &product, const std::string &name, uint32_t value);
  void make_product_key(const std::string &product);

  // Runs KmodPlacer with the arguments; its exit code and standard output.
  plat::RunResult run(const std::vector<std::string> &args) const;
  // The questions programs asked on this machine, oldest first.
  std::vector<nlohmann::json> prompts() const;

private:
  std::filesystem::path dir_;
  std::filesystem::path program_dir_;
  std::filesystem::path program_;
  std::optional<std::string> old_bin_dir_;
  std::unique_ptr<OnMachine> on_;
};

// The value KmodPlacerRet, nullopt when it is not there.
std::optional<uint32_t> kmod_result_value();

} // namespace fixture
