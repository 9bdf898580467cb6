// Sparse disk-image fixtures with MBR and GPT layouts, built with sgdisk and sfdisk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace fixture {

enum class TableStyle { None, Mbr, Gpt };

// One partition of a fixture image. Sizes and starts are in MiB so layouts stay aligned
// whatever the sector size.
struct PartitionSpec {
  uint64_t size_mib = 1;             // 0: the rest of the disk
  std::optional<uint64_t> start_mib; // default: right after the previous one (1 MiB first)
  // GPT: sgdisk type code ("ef00" ESP, "0c01" MSR, "0700" basic data, "2700" recovery).
  // MBR: sfdisk type byte in hex ("07", "0c", "05" extended, "83").
  std::string type = "0700";
  std::string name;        // GPT partition name
  std::string unique_guid; // GPT, fixed for deterministic images
  uint64_t gpt_attributes = 0;
  bool active = false;  // MBR boot flag
  bool logical = false; // MBR: inside the extended partition
};

struct DiskImageSpec {
  TableStyle style = TableStyle::Gpt;
  uint64_t size_mib = 64;
  uint32_t sector_size = 512;          // 512 or 4096
  std::string disk_guid;               // GPT; default fixed
  uint32_t mbr_signature = 0x1234ABCD; // MBR
  std::vector<PartitionSpec> partitions;
};

// Where the partition lies, in bytes, as the tools placed it.
struct PlacedPartition {
  int number; // 1-based as sgdisk/sfdisk number it
  uint64_t offset;
  uint64_t length;
};

// Creates (or replaces) a sparse image at `path` with the layout. Returns each partition's
// placement in the order given.
plat::Result<std::vector<PlacedPartition>> make_disk_image(const std::filesystem::path &path,
                                                           const DiskImageSpec &spec);

// The folder tests should build fixtures in (DUPLORA_FIXTURE_DIR, else a temp folder), one
// folder per test process, so parallel test processes never share a fixture,
// with a subfolder per test name; created empty.
std::filesystem::path fresh_dir(const std::string &name);

// Runs a program with arguments (no shell); returns its exit status and captured output.
struct ToolRun {
  int status = -1;
  std::string output; // stdout and stderr
};
ToolRun run_tool(const std::vector<std::string> &argv);

// What else a tool run may need: text for its standard input (else /dev/null), extra
// environment variables, a working folder.
struct ToolOptions {
  std::string input;
  std::vector<std::pair<std::string, std::string>> env;
  std::filesystem::path cwd;
};
ToolRun run_tool(const std::vector<std::string> &argv, const ToolOptions &options);

// The full path of a program found on PATH, /sbin, /usr/sbin or /usr/local/sbin; empty when
// none is there.
std::filesystem::path find_tool(const std::string &name);

// True when the program is on PATH (or in /sbin, /usr/sbin).
bool have_tool(const std::string &name);

} // namespace fixture
