// A minimal registry hive file writer, and hives filled through hivexregedit --merge.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.h"

namespace fixture {

// The bytes of an empty, valid hive: the "regf" base block and one "hbin" holding the root
// key (named `root_name`), its security cell and a free cell. `file_name` goes into the base
// block's name field as Windows records the hive's path (its last 31 characters are kept).
// The timestamps are fixed so the same arguments always give the same bytes.
std::vector<uint8_t> empty_hive_bytes(const std::string &root_name = "ROOT",
                                      const std::string &file_name = "SYSTEM");

// Writes an empty hive to `path` (replacing it).
plat::Status write_empty_hive(const std::filesystem::path &path,
                              const std::string &root_name = "ROOT",
                              const std::string &file_name = "SYSTEM");

// Writes an empty hive to `path`, then merges `reg_text` (regedit format, starting with
// "Windows Registry Editor Version 5.00") into it with hivexregedit, its key names relative
// to `prefix` (e.g. "HKEY_LOCAL_MACHINE\SYSTEM"). Fails with the tool's output when
// hivexregedit refuses the text.
plat::Status make_hive(const std::filesystem::path &path, const std::string &prefix,
                       const std::string &reg_text);

// The registry text of a small SYSTEM hive: Select, ControlSet001 with the computer name,
// a service and MountedDevices entries.
std::string sample_system_reg(const std::string &computer_name = "DUPLORA-PC");
// The registry text of a small BCD store: a boot manager object and one loader.
std::string sample_bcd_reg();

} // namespace fixture
