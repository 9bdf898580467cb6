// The launcher-use count of the installer's check library.
#include "tools/tooldeckgate/tooldeckgate.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/registry.h"

namespace {

using plat::registry::Access;
using plat::registry::Key;
using plat::registry::Root;

constexpr char kMakerKey[] = "SOFTWARE\\Pellucor";

// Counts the product keys whose value `valueName` reads as 1. On Windows the keys are read in
// the 64-bit registry view so that a 32-bit caller sees the 64-bit products; this machine's
// registry has a single view, which is that one.
int CountProductsUsingValue(std::string_view valueName) {
  auto maker = Key::open(Root::LocalMachine, kMakerKey, Access::Read);
  if (!maker)
    return 0;
  int count = 0;
  for (uint32_t index = 0;; ++index) {
    auto name = maker->enum_subkey(index);
    if (!name)
      break;
    // Full access, as the installer's check has always asked for: without administrator
    // rights no product key opens and nothing is counted.
    auto product = maker->open_subkey(*name, Access::ReadWrite);
    if (!product)
      continue;
    // Any type of at most 4 bytes, read into a zeroed 4-byte buffer; a longer value fails.
    auto value = product->query_value(valueName, sizeof(uint32_t));
    if (!value)
      continue;
    uint8_t buffer[4] = {};
    if (!value->data.empty())
      std::memcpy(buffer, value->data.data(), value->data.size());
    const uint32_t word =
        buffer[0] | buffer[1] << 8 | buffer[2] << 16 | static_cast<uint32_t>(buffer[3]) << 24;
    if (word == 1)
      ++count;
  }
  return count;
}

} // namespace

extern "C" int fnToolDeckGate(void) { return CountProductsUsingValue("UseToolDeck"); }

CToolDeckGate::CToolDeckGate() = default;

CToolDeckGate &CToolDeckGate::operator=(const CToolDeckGate &) { return *this; }
