// Test machines for the repair engine: a copied Windows on X:, the running Windows PE on C:,
// the program folder with its driver database, a device list; and hive exports read back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/registry.h"
#include "testing/machine_folder.h"

namespace bmtest {

// One record of a driver database as the maker's tool would build it.
struct SdbEntry {
  std::string modelId;   // record offset 8
  std::string serviceId; // DRIVER_SERVICE_INFO hardware id
  std::string description;
  std::string serviceName = "teststor";
  std::string displayName = "Test Storage Controller";
  std::string classGuid = "{4d36e96a-e325-11ce-bfc1-08002be10318}";
  uint32_t errorControl = 1, type = 1;
  int generation = 7;
  int is64Bit = 1;
  std::string fileName = "teststor.sys";
  std::string driverBytes = "MZ test driver";
  std::string infText;
  std::string catBytes = "catalog";
};

// The bytes of a database holding the entries in order, with a reserved area of
// units x unitSize bytes.
std::vector<uint8_t> BuildDatabase(const std::vector<SdbEntry> &entries, uint32_t units = 0,
                                   uint32_t unitSize = 0);

// A value as an export shows it: its type and bytes.
struct ExportedValue {
  uint32_t type = 0;
  std::vector<uint8_t> data;
  bool operator==(const ExportedValue &) const = default;
};
// For test messages: the type and the bytes in hex.
void PrintTo(const ExportedValue &value, std::ostream *out);
// Key path (below the hive root, upper-cased) -> value name (upper-cased) -> value.
using HiveExport = std::map<std::string, std::map<std::string, ExportedValue>>;

// The hive file as hivexregedit --export shows it.
HiveExport ExportHive(const std::filesystem::path &file);
// UTF-16LE bytes of the text without a terminator, as the engine writes its texts.
std::vector<uint8_t> Utf16(const std::string &text);
// A REG_DWORD as exported.
ExportedValue Dword(uint32_t value);

// Every key and value of the running registry's HKLM, for before/after comparisons.
HiveExport RunningRegistry();

struct MachineOptions {
  std::string systemReg;           // regedit text below HKEY_LOCAL_MACHINE\SYSTEM of the copy
  std::string softwareReg;         // and below HKEY_LOCAL_MACHINE\SOFTWARE
  std::string hardwareJson = "{}"; // machine.json's "hardware" value
};

// A machine: X: the copied Windows (folder "target"), C: the running system (folder
// "running"), the program folder ("program", made the bin folder) and administrator rights.
class RepairMachine {
public:
  // Builds the machine; a test calls SetUp() and skips when hivexregedit is missing.
  explicit RepairMachine(const std::string &name) : name_(name) {}
  ~RepairMachine();
  plat::Status SetUp(const MachineOptions &options);

  const std::filesystem::path &dir() const { return dir_; }
  std::filesystem::path Target(const std::string &rel) const { return dir_ / "target" / rel; }
  std::filesystem::path SystemHive() const { return Target("windows/system32/config/system"); }
  std::filesystem::path SoftwareHive() const { return Target("windows/system32/config/SOFTWARE"); }
  std::filesystem::path Program() const { return dir_ / "program"; }
  // Writes the working database into the program folder.
  void WriteDatabase(const std::vector<uint8_t> &bytes) const;
  // Sets a value of the running registry (HKLM).
  void RunningText(const std::string &key, const std::string &name, const std::string &text) const;
  void RunningDword(const std::string &key, const std::string &name, uint32_t value) const;
  void RunningMulti(const std::string &key, const std::string &name,
                    const std::vector<std::string> &strings) const;

private:
  std::string name_;
  std::filesystem::path dir_;
  std::optional<std::string> oldBin_;
  std::unique_ptr<fixture::OnMachine> on_;
};

// Regedit text of a minimal SYSTEM hive with control set 001 selected, plus `more` (lines
// that name keys relative to HKEY_LOCAL_MACHINE\SYSTEM).
std::string SystemReg(const std::string &more = "");

} // namespace bmtest
