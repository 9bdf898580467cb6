// Adding a driver package (an INF file and the files it names) to an offline Windows image
// tree: the package's files into the image's Windows folders, the INF into Windows\INF as the
// next free "oem<n>.inf", and each service the INF adds into the image's SYSTEM hive.
//
// The INF is outside input. Only what a boot driver needs is understood: [Manufacturer] and its
// models sections (or [DefaultInstall]), the install sections' CopyFiles and their
// [DestinationDirs] (Windows, System32, drivers; the driver store's files go to drivers, as an
// image without a driver store runs them from there), [SourceDisksNames] and
// [SourceDisksFiles], the ".Services" sections' AddService lines and their service install
// sections (with their AddReg lines below the service's key), and [Strings]. Anything else that a
// copy or a service depends on makes the INF not understood, and then nothing of the image is
// changed. Every name taken from the INF must be a plain file name or a path inside the package's
// folder: none leads out of the image or out of the package.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace rescueforge {

// Where a file of the package goes: the image's Windows folder, System32 or System32\drivers.
enum class ImageFolder { Windows, System32, Drivers };

struct InfDriverFile {
  std::filesystem::path source; // host path inside the package's folder
  ImageFolder folder = ImageFolder::Drivers;
  std::string name; // plain file name in that folder
};

// A value the service install section's AddReg lines write below the service's key.
struct InfServiceValue {
  std::string subkey; // below the service's key; empty for the key itself
  std::string name;   // empty for the default value
  uint32_t type = 0;  // a registry value type; kRegNone with no data: the key alone
  std::vector<uint8_t> data;
  bool keyOnly = false;
};

// One service the INF adds, with the values its service install section gives.
struct InfDriverService {
  std::string name;
  uint32_t type = 0;
  uint32_t start = 0;
  uint32_t errorControl = 0;
  ImageFolder folder = ImageFolder::Drivers; // where its binary lies
  std::string binary;                        // the binary's file name
  std::string group;                         // LoadOrderGroup; empty when not given
  std::string displayName;                   // empty when not given
  std::vector<InfServiceValue> values;       // from its AddReg lines ("HKR" only)
  // The service's ImagePath value as Windows stores it ("\SystemRoot\System32\drivers\x.sys").
  std::string ImagePath() const;
};

struct InfDriverPlan {
  std::vector<InfDriverFile> files;
  std::vector<InfDriverService> services;
};

// Reads an INF (a host path) for the architecture ("amd64"). nullopt, with `why` saying what
// was not understood, when the INF cannot be read, names no service, or names a file, a folder
// or a value this reader does not take.
std::optional<InfDriverPlan> ReadInfDriverPlan(const std::filesystem::path &inf,
                                               const std::string &arch, std::string *why);

// Adds the package of `inf` (a host path) to the image tree at `imageRoot` (the folder holding
// "Windows"). Each service's binary is a file of the package or one the image already holds. The
// hive is changed on a copy that replaces the image's SYSTEM only when every step held, so on false
// (`why` says which step failed) the hive, the INF folder and the package's files in the image are
// as they were. The hive is loaded at HKLM\WinPE meanwhile.
bool AddDriverToImage(const std::filesystem::path &imageRoot, const std::filesystem::path &inf,
                      const std::string &arch, std::string *why);

} // namespace rescueforge
