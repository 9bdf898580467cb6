// The driver database: record lookups and the extraction of driver, INF and catalog files.
#include "tools/bootmender/engine/driver_database.h"

#include <cstring>
#include <fstream>
#include <vector>

#include "tools/bootmender/engine/machine_survey.h"
#include "tools/bootmender/engine/offline_hive.h"

namespace {

// Finds a driver's record by scanning the record area in file order, follows it to a package head
// and copies the driver, INF or catalog bytes named there into a target file. Two keys lead to a
// record: the model's hardware id for INF and catalog files, the service's hardware id for the
// driver file. Reads go through SdbSource, so the lookups run on a file or on memory alike. The
// extractors share no state: each opens the working database anew, checks the wanted range against
// its size and only then opens the target, since opening already empties it.
constexpr size_t kBatchRecords = 1024;
constexpr size_t kCopyChunk = 1 << 20;

bool RecordMatchesTarget(const SDB_RECORD &r, int generation, int is64Bit) {
  return r.windowsGeneration == static_cast<uint32_t>(generation) &&
         r.is64Bit == static_cast<uint32_t>(is64Bit);
}

// Succeeds only when all size bytes were read. The offset is compared first so that the
// subtraction cannot wrap: in a 5000-byte file, 1024 bytes at 4000 fail because only 1000 remain.
// After false, out may hold part of the data.
bool ReadWhole(const SdbSource &database, uint64_t offset, void *out, size_t size) {
  return offset <= database.Size() && size <= database.Size() - offset &&
         database.ReadAt(offset, out, size) == size;
}

enum class PackagePart { Inf, Cat };

// Without an open database it opens its own for the length of this call. offset and size are set
// only on success.
bool GetPackageLocation(PackagePart part, const std::string &databasePath,
                        std::string_view hardwareId, int generation, int is64Bit, uint32_t &offset,
                        uint32_t &size, const SdbSource *database) {
  std::unique_ptr<SdbFile> own;
  if (!database) {
    own = SdbFile::Open(databasePath);
    if (!own)
      return false;
    database = own.get();
  }
  uint64_t at = FindDriverRecord(*database, hardwareId, generation, is64Bit);
  // 0 can stand for "not found" because the head occupies the start of the file.
  if (at == 0)
    return false;
  SDB_RECORD record;
  SDB_PACKAGE_HEAD head;
  if (!ReadWhole(*database, at, &record, sizeof record) ||
      !ReadPackageHead(*database, record.packageHeadOffset, head))
    return false;
  // The cast keeps the low half: a stored 0x100000400 gives 0x400.
  offset = static_cast<uint32_t>(part == PackagePart::Inf ? head.infOffset : head.catOffset);
  size = static_cast<uint32_t>(part == PackagePart::Inf ? head.infSize : head.catSize);
  return true;
}

// Writes a range of the database to a new file that replaces the old one.
bool WriteRangeTo(const SdbSource &database, uint64_t offset, uint64_t size,
                  const std::filesystem::path &file) {
  // Opening empties an existing file, so the callers check the range before they come here.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out)
    return false;
  bool copied = CopyDatabaseRange(database, offset, size, [&](std::span<const uint8_t> piece) {
    out.write(reinterpret_cast<const char *>(piece.data()),
              static_cast<std::streamsize>(piece.size()));
    return static_cast<bool>(out);
  });
  // Closing writes out what the stream still buffers, so the state tested next also covers those
  // last bytes.
  out.close();
  return copied && static_cast<bool>(out);
}

bool ExtractPackageFile(PackagePart part, std::string_view hardwareId, int generation, int is64Bit,
                        const std::string &destinationPath) {
  std::string databasePath = WorkingDatabasePath();
  auto database = SdbFile::Open(databasePath);
  if (!database)
    return false;
  uint32_t offset = 0, size = 0;
  if (!GetPackageLocation(part, databasePath, hardwareId, generation, is64Bit, offset, size,
                          database.get()))
    return false;
  // CopyDatabaseRange tests the range too, but only once the target has been emptied; testing here
  // leaves an existing file untouched when the package is damaged.
  if (offset > database->Size() || size > database->Size() - offset)
    return false;
  auto file = TargetFile(destinationPath, plat::fs::Access::Write);
  return file && WriteRangeTo(*database, offset, size, *file);
}

} // namespace

std::unique_ptr<SdbFile> SdbFile::Open(const std::filesystem::path &path) {
  auto file = plat::File::open(path, plat::FileAccess::Read);
  if (!file)
    return nullptr;
  auto st = file->status();
  if (!st || !st->regular)
    return nullptr;
  return std::unique_ptr<SdbFile>(new SdbFile(std::move(*file), st->size));
}

SdbFile::~SdbFile() = default;

size_t SdbFile::ReadAt(uint64_t offset, void *buffer, size_t size) const {
  // A failed read gives what it read before, as a short read does.
  return file_.read_some_at(offset, std::span(static_cast<uint8_t *>(buffer), size)).value_or(0);
}

size_t SdbMemory::ReadAt(uint64_t offset, void *buffer, size_t size) const {
  if (offset >= bytes_.size())
    return 0;
  size_t n = std::min<uint64_t>(size, bytes_.size() - offset);
  std::memcpy(buffer, bytes_.data() + offset, n);
  return n;
}

SDB_HEAD ReadDatabaseHead(const SdbSource &database) {
  SDB_HEAD head{};
  // A failed read may have filled part of the head; clearing it makes recordCount 0, so the record
  // searches make no pass.
  if (!ReadWhole(database, 0, &head, sizeof head))
    head = SDB_HEAD{};
  return head;
}

// With 2 reserved units of 512 bytes, record 3 lies at 1024 + 1024 + 3 * 1024 = 5120. The unit
// count is widened before the multiplication, which would otherwise be done in 32 bits.
uint64_t RecordOffset(const SDB_HEAD &head, uint64_t index) {
  // Both factors are 32-bit, so neither the product nor the sum can wrap 64 bits for any
  // index below 2^32.
  return kSdbHeadSize + uint64_t{head.reservedUnitCount} * head.reservedUnitSize +
         index * kSdbRecordSize;
}

bool ReadDatabaseRecord(const SdbSource &database, const SDB_HEAD &head, uint64_t index,
                        SDB_RECORD &record) {
  return ReadWhole(database, RecordOffset(head, index), &record, sizeof record);
}

bool ReadPackageHead(const SdbSource &database, uint64_t offset, SDB_PACKAGE_HEAD &head) {
  return ReadWhole(database, offset, &head, sizeof head);
}

std::optional<std::string> PackageFileName(const SDB_PACKAGE_HEAD &head) {
  std::string name = FieldText(head.driverFileName);
  // A colon is refused as well because on Windows it can name a drive or a stream of another file.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("\\/:") != std::string::npos)
    return std::nullopt;
  return name;
}

bool CopyDatabaseRange(const SdbSource &database, uint64_t offset, uint64_t size,
                       const std::function<bool(std::span<const uint8_t>)> &sink) {
  if (offset > database.Size() || size > database.Size() - offset)
    return false;
  // A size of 0 gives an empty buffer and no pass of the loop: the answer is true and the sink is
  // not called.
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(size, kCopyChunk)));
  for (uint64_t done = 0; done < size;) {
    size_t piece = static_cast<size_t>(std::min<uint64_t>(size - done, buffer.size()));
    if (database.ReadAt(offset + done, buffer.data(), piece) != piece)
      return false;
    if (!sink(std::span<const uint8_t>(buffer.data(), piece)))
      return false;
    done += piece;
  }
  return true;
}

uint64_t FindDriverRecord(const SdbSource &database, std::string_view hardwareId, int generation,
                          int is64Bit) {
  SDB_HEAD head = ReadDatabaseHead(database);
  // Up to 1024 records a batch, and no more room than the file could fill.
  std::vector<SDB_RECORD> batch(static_cast<size_t>(
      std::min<uint64_t>({kBatchRecords, head.recordCount, database.Size() / kSdbRecordSize + 1})));
  std::u16string wanted = plat::text::utf8_to_utf16(hardwareId);
  // With records listed, the batch has room for at least one, so each pass moves first forward.
  // 2500 records in a file large enough to hold them are read as 1024, 1024 and 452.
  for (uint64_t first = 0; first < head.recordCount;) {
    uint64_t count = std::min<uint64_t>(batch.size(), head.recordCount - first);
    uint64_t at = RecordOffset(head, first);
    // Records beyond the file's end are not there: a short read ends the search.
    size_t got = at < database.Size()
                     ? database.ReadAt(at, batch.data(), count * kSdbRecordSize) / kSdbRecordSize
                     : 0;
    for (size_t i = 0; i < got; ++i) {
      const SDB_RECORD &r = batch[i];
      // The view is bounded by the field, so an id that fills all 50 units without a NUL is
      // compared whole and the next field is not read.
      std::u16string_view id(r.hardwareId, std::size(r.hardwareId));
      id = id.substr(0, id.find(u'\0'));
      if (RecordMatchesTarget(r, generation, is64Bit) && plat::text::iequals_windows(id, wanted))
        return at + i * kSdbRecordSize;
    }
    if (got < count)
      break;
    first += count;
  }
  return 0;
}

bool FindServiceRecord(const SdbSource &database, std::string_view machineHardwareId,
                       int generation, int is64Bit, SDB_RECORD &record) {
  SDB_HEAD head = ReadDatabaseHead(database);
  // The count is compared as a signed number: a count with the top bit set lists nothing.
  auto count = static_cast<int32_t>(head.recordCount);
  for (int32_t i = 0; i < count; ++i) {
    // Later records lie further on in the file, so one that cannot be read ends the search. Each
    // read overwrites record, so its content counts only when the answer is true.
    if (!ReadDatabaseRecord(database, head, static_cast<uint64_t>(i), record))
      return false;
    if (RecordMatchesTarget(record, generation, is64Bit) &&
        IsSameHardwareId(FieldText(record.service.hardwareId), machineHardwareId))
      return true;
  }
  return false;
}

bool GetInfLocation(const std::string &databasePath, std::string_view hardwareId, int generation,
                    int is64Bit, uint32_t &offset, uint32_t &size, const SdbSource *database) {
  return GetPackageLocation(PackagePart::Inf, databasePath, hardwareId, generation, is64Bit, offset,
                            size, database);
}

bool GetCatLocation(const std::string &databasePath, std::string_view hardwareId, int generation,
                    int is64Bit, uint32_t &offset, uint32_t &size, const SdbSource *database) {
  return GetPackageLocation(PackagePart::Cat, databasePath, hardwareId, generation, is64Bit, offset,
                            size, database);
}

std::string WorkingDatabasePath() {
  std::string folder;
  GetProgramFolder(folder);
  // No separator is added, so the program folder's text has to end with one.
  return folder + kWorkingDatabaseName;
}

bool ExtractDriverFile(SDB_RECORD &recordBuffer, int generation, std::string &fileName,
                       const std::string &driversFolder, std::string_view hardwareId, int is64Bit) {
  auto database = SdbFile::Open(WorkingDatabasePath());
  if (!database)
    return false;
  // A local record, so that the caller's recordBuffer and fileName keep their content on every
  // failure below; they are set only after the file is written.
  SDB_RECORD record;
  if (!FindServiceRecord(*database, hardwareId, generation, is64Bit, record))
    return false;
  SDB_PACKAGE_HEAD head;
  if (!ReadPackageHead(*database, record.packageHeadOffset, head))
    return false;
  auto name = PackageFileName(head);
  if (!name || head.driverOffset > database->Size() ||
      head.driverSize > database->Size() - head.driverOffset)
    return false;
  auto file = TargetFile(driversFolder + "\\" + *name, plat::fs::Access::Write);
  if (!file || !WriteRangeTo(*database, head.driverOffset, head.driverSize, *file))
    return false;
  recordBuffer = record;
  fileName = *name;
  return true;
}

bool ExtractInfFile(std::string_view hardwareId, int generation, int is64Bit,
                    const std::string &destinationPath) {
  return ExtractPackageFile(PackagePart::Inf, hardwareId, generation, is64Bit, destinationPath);
}

bool ExtractCatFile(std::string_view hardwareId, int generation, int is64Bit,
                    const std::string &destinationPath) {
  return ExtractPackageFile(PackagePart::Cat, hardwareId, generation, is64Bit, destinationPath);
}
