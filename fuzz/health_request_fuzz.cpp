// libFuzzer target for the disk health broker's request runner: the root service reads each
// request from a block that any user of the viewer may fill. The input is a sequence of
// requests, each a 16-bit little-endian length and that many bytes laid over the start of a
// zeroed block (its header, and the parameter area at 0x200 where the viewer puts it); the
// handles one request opens stay in the table for the next. Runs on a test machine of one disk
// and the start-up key.
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz/fuzz_machine.h"
#include "health/service/broker_service.h"
#include "platform/registry.h"

namespace {

constexpr uint64_t kDiskBytes = 1ull << 20;
constexpr size_t kMaxRequests = 8;
constexpr size_t kMaxRequestBytes = 0x2000;

std::unique_ptr<ServiceRequestBlock> g_block;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzzmachine::Make("health_request_fuzz", {kDiskBytes});
  // The start-up key the viewer's registry requests name, as every Windows machine has it.
  if (!plat::registry::Key::create(plat::registry::Root::LocalMachine, kRunKeyPath).ok())
    __builtin_trap();
  g_block = std::make_unique<ServiceRequestBlock>();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  BrokerHandleTable table;
  for (size_t n = 0; n < kMaxRequests && size >= 2; ++n) {
    size_t length = data[0] | size_t{data[1]} << 8;
    data += 2;
    size -= 2;
    if (length > size)
      length = size;
    if (length > kMaxRequestBytes)
      length = kMaxRequestBytes;
    std::memset(g_block.get(), 0, sizeof *g_block);
    std::memcpy(g_block.get(), data, length);
    g_block->EndMark = kEndMark;
    (void)ExecuteRequest(*g_block, table);
    data += length;
    size -= length;
  }
  return 0;
}
