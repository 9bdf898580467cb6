// A reader for driver INF files: the entries of every section, the models reached from
// "Manufacturer", and for each install section with a service its settings and AddReg lines.
//
// It accepts only the part of the INF grammar the repair engine needs, and bounds everything
// it keeps: the file (kMaxInfBytes), names and keys (99 characters), values (799), the tables
// (300 services, 300 AddReg records, 1500 model keys) and the fields of a split. Anything
// beyond a table's size is left out; a key of 520 or a value of 800 characters ends the
// parse, keeping the entries read before. Text is UTF-16 (std::u16string); section names and
// keys compare ignoring case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tools/bootmender/engine/driver_database.h"

// Larger files are not read (the reader then stays empty); driver INF files are far smaller.
inline constexpr uintmax_t kMaxInfBytes = 16u << 20;

// One stored line. A line without an equals sign has an empty key and the line as its value.
struct InfEntry {
  std::u16string section; // at most 99 characters
  std::u16string key;     // at most 99 characters
  std::u16string value;   // at most 799 characters (519 for a line without a key)
};

// The service of one install section. An unfilled record holds -1 in both numbers; in a
// filled one a missing key gives an empty text or 0.
struct InfServiceRecord {
  std::u16string installSection; // at most 49 characters, as are the other short texts
  std::u16string serviceName;
  int32_t ErrorControl = -1;
  int32_t ServiceType = -1;
  std::u16string displayName; // at most 99
  std::u16string loadOrderGroup;
  std::u16string serviceBinary; // the "ServiceBinary" file name after its last backslash
};

// One AddReg line of a service: root 4 for "HKR" (else 0); value type by the flags field
// (0 when not recognised); REG_DWORD data as a number, any other type's data as text.
struct InfAddRegRecord {
  std::u16string installSection;
  uint32_t root = 0;
  std::u16string subkey; // at most 259 characters
  uint32_t valueType = 0;
  std::u16string valueName; // at most 259
  uint32_t dwordData = 0;
  std::u16string textData; // at most 1023
};

class CInfReader {
public:
  static constexpr size_t kMaxServices = 300;
  static constexpr size_t kMaxAddRegRecords = 300;
  static constexpr size_t kMaxModelKeys = 1500;
  static constexpr size_t kModelFields = 100; // model lines and AddService values
  static constexpr size_t kQueryFields = 40;  // AddReg lines and the queries' splits

  // Builds the reader from a file (a host path). Never fails as a whole: an unreadable or
  // oversized file leaves the reader empty.
  void Load(const std::filesystem::path &file);
  // Empties the reader.
  void Release();

  const std::vector<InfEntry> &Entries() const { return entries_; }
  // The entries of all models sections reached from "Manufacturer", in the order found.
  std::vector<const InfEntry *> ModelList() const;
  // The distinct model keys (device descriptions), in first-seen order.
  const std::vector<std::u16string> &ModelKeys() const { return modelKeys_; }
  const std::vector<InfServiceRecord> &Services() const { return services_; }
  const std::vector<InfAddRegRecord> &AddRegRecords() const { return addRegs_; }

  // The value of the first entry with the key in the section (both ignoring case).
  std::optional<std::u16string> FirstValue(std::u16string_view section,
                                           std::u16string_view key) const;
  // The service record of an install section (ignoring case).
  const InfServiceRecord *ServiceOf(std::u16string_view installSection) const;

  // The service of the last model line whose hardware id (second field) equals the id
  // ignoring case and whose install section (its text before the first comma) has one.
  bool FindServiceByHardwareId(std::u16string_view hardwareId, InfServiceRecord &record) const;
  // Driver records (zeroed SDB_RECORDs with the record's and the service's hardware id, the
  // class GUID and the service name) for the other model ids that use the same service as
  // the given hardware id.
  std::vector<SDB_RECORD> GetSiblingDriverRecords(std::u16string_view hardwareId) const;

  // Splits a comma-separated value. A comma inside double quotes (an odd number of them up to
  // it) does not separate. The first field is returned only when it has two characters or
  // more; every later field is returned, an empty one as "". At most maxFields fields.
  static std::vector<std::u16string> SplitFields(std::u16string_view text,
                                                 size_t maxFields = kModelFields);
  // The same separators; every field is returned, an empty one as nullopt.
  static std::vector<std::optional<std::u16string>>
  SplitFieldsKeepEmpty(std::u16string_view text, size_t maxFields = kQueryFields);

  // Parses INF text already in UTF-16 (Load's work after reading the file).
  void LoadText(std::u16string_view text);

private:
  void Parse(std::u16string_view text);
  void Substitute();
  void CollectModels();
  void CollectServices();
  bool HasSection(std::u16string_view name) const;

  void IndexSections();
  // The entries of a section, in file order.
  const std::vector<size_t> *SectionEntries(std::u16string_view name) const;

  std::vector<InfEntry> entries_;
  // Upper-cased section name -> its entries' indexes, built after the substitution.
  std::unordered_map<std::u16string, std::vector<size_t>> sections_;
  std::vector<size_t> models_; // indexes into entries_
  std::vector<std::u16string> modelKeys_;
  std::vector<InfServiceRecord> services_;
  std::vector<InfAddRegRecord> addRegs_;
};
