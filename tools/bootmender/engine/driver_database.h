// The driver database: records looked up by hardware id, Windows generation and bitness, and
// the driver, INF and catalog files of a record written out to the copied Windows.
//
// The file is built by the maker's outside tool beside the program and only read here. All
// integers are little-endian; texts are UTF-16 with a terminating NUL inside their field (a
// field without one is read to its end). Layout:
//   head (1024 bytes at 0), a reserved area of unit count x unit size bytes, then the
//   1024-byte records; each record points to a 128-byte package head, which points to the
//   bytes of the driver, INF and catalog files.
// Every offset and size read from the file is checked against the file: a record or package
// that lies beyond it counts as missing, and nothing is written from it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/file.h"
#include "platform/text.h"

// The delivered database beside the program, and the working copy a repair reads.
inline constexpr const char *kDeliveredDatabaseName = "dupBootRepair.sdb";
inline constexpr const char *kWorkingDatabaseName = "dupBootRepair_zelk.sdb";

inline constexpr size_t kSdbHeadSize = 1024;
inline constexpr size_t kSdbRecordSize = 1024;

#pragma pack(push, 1)
struct SDB_HEAD {
  uint8_t notRead0[16];       // 0
  uint32_t recordCount;       // 16: N
  uint8_t notRead1[4];        // 20
  uint32_t reservedUnitCount; // 24
  uint8_t notRead2[4];        // 28
  uint32_t reservedUnitSize;  // 32
  uint8_t notRead3[988];      // 36
};
static_assert(sizeof(SDB_HEAD) == 1024);
static_assert(offsetof(SDB_HEAD, recordCount) == 16);
static_assert(offsetof(SDB_HEAD, reservedUnitSize) == 32);

// A driver's service; the same layout serves in memory during an installation.
struct DRIVER_SERVICE_INFO {
  uint32_t errorControl;       // 0
  uint32_t type;               // 4
  char16_t hardwareId[50];     // 8: matched against the machine's hardware ids
  char16_t classGuid[40];      // 108
  char16_t serviceName[50];    // 188
  char16_t displayName[100];   // 288
  char16_t loadOrderGroup[50]; // 488: not read from the database
  uint8_t reserved[124];       // 588: zero
};
static_assert(sizeof(DRIVER_SERVICE_INFO) == 712);
static_assert(offsetof(DRIVER_SERVICE_INFO, classGuid) == 108);
static_assert(offsetof(DRIVER_SERVICE_INFO, serviceName) == 188);
static_assert(offsetof(DRIVER_SERVICE_INFO, displayName) == 288);
static_assert(offsetof(DRIVER_SERVICE_INFO, loadOrderGroup) == 488);

struct SDB_RECORD {
  uint64_t packageHeadOffset;  // 0: offset of the SDB_PACKAGE_HEAD
  char16_t hardwareId[50];     // 8: the driver model's id (key of INF and catalog lookups)
  char16_t driverDesc[80];     // 108
  DRIVER_SERVICE_INFO service; // 268
  uint32_t windowsGeneration;  // 980: WindowsGeneration code
  uint32_t is64Bit;            // 984: 1 for 64-bit Windows
  uint8_t notRead[36];         // 988
};
static_assert(sizeof(SDB_RECORD) == 1024);
static_assert(offsetof(SDB_RECORD, driverDesc) == 108);
static_assert(offsetof(SDB_RECORD, service) == 268);
static_assert(offsetof(SDB_RECORD, windowsGeneration) == 980);
static_assert(offsetof(SDB_RECORD, is64Bit) == 984);

struct SDB_PACKAGE_HEAD {
  char16_t driverFileName[32]; // 0: at most 31 characters
  uint64_t driverOffset;       // 64
  uint32_t driverSize;         // 72
  uint8_t notRead0[8];         // 76
  uint64_t infOffset;          // 84: only the low 32 bits are used
  uint64_t infSize;            // 92: only the low 32 bits are used
  uint64_t catOffset;          // 100: only the low 32 bits are used
  uint64_t catSize;            // 108: only the low 32 bits are used
  uint8_t notRead1[12];        // 116
};
static_assert(sizeof(SDB_PACKAGE_HEAD) == 128);
static_assert(offsetof(SDB_PACKAGE_HEAD, driverOffset) == 64);
static_assert(offsetof(SDB_PACKAGE_HEAD, driverSize) == 72);
static_assert(offsetof(SDB_PACKAGE_HEAD, infOffset) == 84);
static_assert(offsetof(SDB_PACKAGE_HEAD, catOffset) == 100);
#pragma pack(pop)

// A text field as UTF-8: up to its NUL, or its whole width when it has none.
template <size_t N> std::string FieldText(const char16_t (&field)[N]) {
  std::u16string_view units(field, N);
  return plat::text::utf16_to_utf8(units.substr(0, units.find(u'\0')));
}
// Stores the text (cut to N - 1 units) with its NUL; the rest of the field is zeroed.
template <size_t N> void SetFieldText(char16_t (&field)[N], std::string_view utf8) {
  std::u16string units = plat::text::utf8_to_utf16(utf8);
  size_t n = std::min(units.size(), N - 1);
  for (size_t i = 0; i < N; ++i)
    field[i] = i < n ? units[i] : u'\0';
}

// The bytes of an open database: the file, or memory (tests and fuzzing).
class SdbSource {
public:
  virtual ~SdbSource() = default;
  virtual uint64_t Size() const = 0;
  // Reads up to size bytes at the offset; answers how many were read (fewer at the end).
  virtual size_t ReadAt(uint64_t offset, void *buffer, size_t size) const = 0;
};

class SdbFile : public SdbSource {
public:
  // Opens an existing file for reading; nullptr when it does not open.
  static std::unique_ptr<SdbFile> Open(const std::filesystem::path &path);
  ~SdbFile() override;
  SdbFile(const SdbFile &) = delete;
  SdbFile &operator=(const SdbFile &) = delete;
  uint64_t Size() const override { return size_; }
  size_t ReadAt(uint64_t offset, void *buffer, size_t size) const override;

private:
  SdbFile(plat::File file, uint64_t size) : file_(std::move(file)), size_(size) {}
  plat::File file_;
  uint64_t size_;
};

class SdbMemory : public SdbSource {
public:
  explicit SdbMemory(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  uint64_t Size() const override { return bytes_.size(); }
  size_t ReadAt(uint64_t offset, void *buffer, size_t size) const override;

private:
  std::span<const uint8_t> bytes_;
};

// The head; a head that cannot be read whole counts as an empty database (N = 0).
SDB_HEAD ReadDatabaseHead(const SdbSource &database);
// Where record `index` lies: 1024 + unit count x unit size + index x 1024, computed without
// overflow.
uint64_t RecordOffset(const SDB_HEAD &head, uint64_t index);
// Record `index`; false when it does not lie whole inside the file.
bool ReadDatabaseRecord(const SdbSource &database, const SDB_HEAD &head, uint64_t index,
                        SDB_RECORD &record);
// The package head a record points to; false when it does not lie whole inside the file.
bool ReadPackageHead(const SdbSource &database, uint64_t offset, SDB_PACKAGE_HEAD &head);
// The driver file name of a package when it is a plain file name (no folder part, not "."
// or ".."), so writing it cannot reach outside the drivers folder.
std::optional<std::string> PackageFileName(const SDB_PACKAGE_HEAD &head);
// Hands the bytes [offset, offset + size) to the sink in pieces; false when the range does
// not lie inside the file, a read falls short or the sink refuses.
bool CopyDatabaseRange(const SdbSource &database, uint64_t offset, uint64_t size,
                       const std::function<bool(std::span<const uint8_t>)> &sink);

// File offset of the first record, in file order, whose generation and 64-bit fields equal
// the arguments and whose model hardware id (record offset 8) equals hardwareId ignoring
// case; 0 when none does. Reads the records in batches of up to 1024.
uint64_t FindDriverRecord(const SdbSource &database, std::string_view hardwareId, int generation,
                          int is64Bit);
// The first record, in file order, for the generation and bitness whose service hardware id
// stands for the machine's hardware id (IsSameHardwareId); one record read at a time.
bool FindServiceRecord(const SdbSource &database, std::string_view machineHardwareId,
                       int generation, int is64Bit, SDB_RECORD &record);

// Offset and size (low 32 bits) of the INF, respectively catalog, file of the record whose
// model hardware id is hardwareId. With no open database they open databasePath for reading
// and close it again. FALSE when the database does not open or no record matches.
bool GetInfLocation(const std::string &databasePath, std::string_view hardwareId, int generation,
                    int is64Bit, uint32_t &offset, uint32_t &size, const SdbSource *database);
bool GetCatLocation(const std::string &databasePath, std::string_view hardwareId, int generation,
                    int is64Bit, uint32_t &offset, uint32_t &size, const SdbSource *database);

// Finds the record for a machine hardware id in the working database of the program folder
// and writes its driver file into driversFolder ("X:\windows\system32\drivers"), replacing
// one of that name. On success recordBuffer holds the record and fileName its driver file
// name. FALSE (nothing written) when the database is missing, no record matches, or the
// record's package is damaged; FALSE too when the file cannot be created.
bool ExtractDriverFile(SDB_RECORD &recordBuffer, int generation, std::string &fileName,
                       const std::string &driversFolder, std::string_view hardwareId, int is64Bit);
// Writes the INF, respectively catalog, file of the record whose model hardware id is
// hardwareId to destinationPath (a path on a lettered volume), replacing what is there.
// FALSE (nothing written) when the database or record is missing or the file lies beyond
// the database's end.
bool ExtractInfFile(std::string_view hardwareId, int generation, int is64Bit,
                    const std::string &destinationPath);
bool ExtractCatFile(std::string_view hardwareId, int generation, int is64Bit,
                    const std::string &destinationPath);

// The working database's full path: the program folder and its working name.
std::string WorkingDatabasePath();
