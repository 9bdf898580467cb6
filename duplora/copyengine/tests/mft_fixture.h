// Test support of the NTFS object model: a partition over bytes in memory with records built
// byte by byte, and a real NTFS volume (mkntfs, filled through ntfs-3g) on a test machine disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "duplora/copyengine/ntfs_partition.h"
#include "duplora/diskmodel/tests/core_test_machine.h"
#include "testing/disk_image.h"

namespace mfttest {

// A CNTFSPartition whose volume is a byte vector. Transfers outside it, or touching a byte of
// `failReads`, fail.
class MemoryPartition : public CNTFSPartition {
public:
  MemoryPartition(uint32_t sectorSize, uint32_t clusterSize, uint32_t recordSize,
                  size_t volumeBytes);
  int Read(uint64_t offset, unsigned bufferSize, void *buffer, unsigned length) override;
  int Write(uint64_t offset, unsigned bufferSize, const void *source, unsigned length) override;
  // Places record 0 ($MFT) at cluster `mftCluster` with one $DATA run of `clusters` clusters
  // there, and loads it.
  int InstallMft(uint64_t mftCluster, uint64_t clusters);
  // Puts a record's bytes (update sequence applied) at record `number` of that $MFT.
  void PutRecord(uint64_t number, const std::vector<uint8_t> &bytes);
  void Put(uint64_t offset, const std::vector<uint8_t> &bytes);
  std::vector<uint8_t> Bytes(uint64_t offset, size_t length) const;

  std::vector<uint8_t> volume;
  std::pair<uint64_t, uint64_t> failReads{UINT64_MAX, 0};
  int writes = 0;
};

// One attribute for RecordBuilder.
struct RawAttribute {
  uint32_t type = 0;
  std::u16string name;
  uint16_t id = 0;
  uint16_t flags = 0;
  bool nonResident = false;
  std::vector<uint8_t> value; // resident value
  std::vector<uint8_t> runs;  // raw run list (terminator included by the caller)
  uint64_t startVcn = 0, lastVcn = 0;
  uint64_t allocated = 0, dataSize = 0, initialized = 0, compressed = 0;
};

RawAttribute Resident(uint32_t type, std::vector<uint8_t> value, uint16_t id = 0,
                      std::u16string name = {});
RawAttribute NonResident(uint32_t type, std::vector<uint8_t> runs, uint64_t startVcn,
                         uint64_t lastVcn, uint64_t allocated, uint16_t id = 0,
                         std::u16string name = {});
// The attribute record as NTFS lays it out (name behind the header, 8-byte alignment).
std::vector<uint8_t> AttributeBytes(const RawAttribute &a);

// A FILE record of `size` bytes: header (update sequence array at 0x30 for `size` / `stride`
// blocks), the attributes in the given order, the end marker. Build applies the update
// sequence with sequence number `usn` unless `applyFixups` is false.
struct RecordBuilder {
  uint32_t size = 1024;
  uint32_t stride = 512;
  uint64_t number = 0;
  uint16_t sequence = 1;
  uint16_t flags = 1; // in use
  uint16_t links = 1;
  uint64_t baseReference = 0;
  uint16_t usn = 7;
  std::vector<RawAttribute> attributes;

  std::vector<uint8_t> Build(bool applyFixups = true) const;
};

// A $FILE_NAME value (66 bytes and the name).
std::vector<uint8_t> FileNameValue(uint64_t parentReference, const std::u16string &name);
// Bytes as a little-endian list.
std::vector<uint8_t> Le(uint64_t value, int bytes);

// The real fixture volume, built once per process and copied per test.
struct NtfsDiskImage {
  std::filesystem::path image;              // MBR disk image, partition 1 the NTFS volume
  fixture::PlacedPartition part{};          // where the volume lies
  std::map<std::string, std::string> files; // path ('/') -> content
  std::vector<std::string> linkNames;       // names of links/target.dat's hard links
  std::vector<std::string> manyNames;       // file names in "many"
  std::vector<std::string> deepNames;       // file names in "deep" (an index of three levels)
};
// Builds the image or answers the reason it cannot (`skip`: a facility is missing).
std::string NtfsImage(const NtfsDiskImage **out, bool *skip);

// A test machine whose disk 0 is a private copy of the fixture image, lettered E:.
class NtfsMachine {
public:
  explicit NtfsMachine(const std::string &name);
  ~NtfsMachine();
  bool Ready() const { return m_Ready; }
  const std::string &Why() const { return m_Why; }
  bool Skip() const { return m_Skip; }
  const NtfsDiskImage &Fixture() const { return *m_Fixture; }
  coretest::MachineScope &Machine() { return *m_Machine; }

  // A LogicDRIVE record of the volume carrying disk 0's open handle.
  LogicDRIVE Drive();
  // Opens the partition object on that record.
  int Open(CProtectedNTFSPartition &partition);
  // Record number of a path ("links/target.dat") by ntfsls of the current disk.
  uint64_t RecordOf(const std::string &path);
  // The volume as a file of its own (for the ntfs tools), extracted now.
  std::filesystem::path ExtractVolume();
  // ntfsinfo -i N, ntfscat of a path or of "#N" (record N), the names ntfsls lists in a
  // folder ("." and ".." left out), ntfsresize -i -f.
  std::string Info(uint64_t record);
  bool Cat(const std::string &pathOrRecord, std::string *out);
  std::vector<std::string> List(const std::string &folder);
  bool ResizeAccepts(std::string *output);
  // Raw volume bytes.
  std::vector<uint8_t> VolumeBytes(uint64_t offset, size_t length);

private:
  std::unique_ptr<coretest::MachineScope> m_Machine;
  const NtfsDiskImage *m_Fixture = nullptr;
  DiskHandle m_Disk = nullptr;
  bool m_Ready = false;
  bool m_Skip = false;
  std::string m_Why;
};

// Skips or fails the test when the machine could not be set up.
#define MFT_ASSERT_MACHINE(machine)                                                                \
  do {                                                                                             \
    if (!(machine).Ready()) {                                                                      \
      if ((machine).Skip())                                                                        \
        GTEST_SKIP() << (machine).Why();                                                           \
      FAIL() << (machine).Why();                                                                   \
    }                                                                                              \
  } while (0)

} // namespace mfttest
