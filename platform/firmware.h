// UEFI firmware environment variables (GetFirmwareEnvironmentVariable and its setter), kept
// in efivarfs form: one file "<Name>-<vendor guid in lower case>" per variable, holding the
// 32-bit attributes (little-endian) followed by the data.
//
// A test machine keeps its variables in its efivars/ folder and has them only when its
// firmware is "uefi"; it never reaches the host's variables. The host (no machine folder) has
// them when it booted through UEFI (/sys/firmware/efi/efivars). Names are case-sensitive, as
// the firmware compares them: "Boot000A" and "Boot000a" are two variables.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/guid.h"

namespace plat::firmware {

// Attributes a variable gets when it is written without its own (non-volatile, boot-service
// and run-time access), as Windows' setter gives them.
inline constexpr uint32_t kDefaultAttributes = 0x7;

// Whether the machine has UEFI variables at all.
bool available();

// The data of a variable; *attributes (when given) its attributes. Errors: kInvalidFunction
// when the machine has no UEFI variables, kEnvVarNotFound when the variable is missing (also
// for an empty name), kInvalidParameter for a name holding '/' or a NUL.
Result<std::vector<uint8_t>> get_variable(std::string_view name, const Guid &vendor,
                                          uint32_t *attributes = nullptr);

// Writes a variable; empty data deletes it (kEnvVarNotFound when it did not exist). Errors as
// get_variable, kAccessDenied without administrator rights.
Status set_variable(std::string_view name, const Guid &vendor, std::span<const uint8_t> data,
                    uint32_t attributes = kDefaultAttributes);

// The names of the vendor's variables, in name order. Errors: kInvalidFunction when the machine
// has no UEFI variables.
Result<std::vector<std::string>> list_variables(const Guid &vendor);

} // namespace plat::firmware
