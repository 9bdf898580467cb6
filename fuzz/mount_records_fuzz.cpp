// libFuzzer target for the record of the suite's mounts ("suite-mounts.jsonl" in the machine's
// run folder), which the start of every program reads, as root on a host. The input is the
// file: its records are read, written back and read again, and must come back the same.
#include <cstdint>
#include <string_view>

#include "platform/mount_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  namespace records = plat::mount_records;
  const auto read = records::parse(std::string_view(reinterpret_cast<const char *>(data), size));
  const auto again = records::parse(records::format(read));
  if (again.size() != read.size())
    __builtin_trap();
  for (size_t i = 0; i < read.size(); ++i)
    if (again[i].mount_point != read[i].mount_point || again[i].device != read[i].device ||
        again[i].attachment != read[i].attachment || again[i].pid != read[i].pid ||
        again[i].started != read[i].started)
      __builtin_trap();
  return 0;
}
