// libFuzzer target for the boot repair wizard's driver database reader, run on a database held
// in memory: the record searches, the package heads and the file ranges of the records the
// input holds, and the INF reader on each record's INF bytes.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/text.h"
#include "tools/bootmender/engine/driver_database.h"
#include "tools/bootmender/inf_reader.h"

namespace {

// INF bytes beyond this are not handed to the reader; its own limits are tested elsewhere.
constexpr uint64_t kInfBytes = 64 * 1024;
constexpr uint64_t kRecordsTried = 4;

void ReadPackage(const SdbSource &db, const SDB_PACKAGE_HEAD &package) {
  (void)PackageFileName(package);
  uint64_t copied = 0;
  auto count = [&](std::span<const uint8_t> piece) {
    copied += piece.size();
    return true;
  };
  (void)CopyDatabaseRange(db, package.driverOffset, package.driverSize, count);
  (void)CopyDatabaseRange(db, static_cast<uint32_t>(package.catOffset),
                          static_cast<uint32_t>(package.catSize), count);
  std::vector<uint8_t> inf;
  auto keep = [&](std::span<const uint8_t> piece) {
    inf.insert(inf.end(), piece.begin(), piece.end());
    return true;
  };
  const uint64_t infSize = std::min<uint64_t>(static_cast<uint32_t>(package.infSize), kInfBytes);
  if (CopyDatabaseRange(db, static_cast<uint32_t>(package.infOffset), infSize, keep)) {
    CInfReader reader;
    reader.LoadText(plat::text::from_utf16le_bytes(inf));
    (void)reader.GetSiblingDriverRecords(u"PCI\\VEN_8086&DEV_2922");
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  SdbMemory db(std::span<const uint8_t>(data, size));
  (void)FindDriverRecord(db, "PCI\\VEN_8086&DEV_2922", 7, 1);
  SDB_RECORD record;
  (void)FindServiceRecord(db, "PCI\\VEN_8086&DEV_2922&SUBSYS_00000000&REV_00", 7, 1, record);
  const SDB_HEAD head = ReadDatabaseHead(db);
  for (uint64_t i = 0; i < kRecordsTried && ReadDatabaseRecord(db, head, i, record); ++i) {
    const std::string id = FieldText(record.hardwareId);
    (void)FindDriverRecord(db, id, static_cast<int>(record.windowsGeneration),
                           static_cast<int>(record.is64Bit));
    SDB_PACKAGE_HEAD package;
    if (ReadPackageHead(db, record.packageHeadOffset, package))
      ReadPackage(db, package);
  }
  return 0;
}
