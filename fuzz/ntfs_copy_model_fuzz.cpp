// Fuzz target: the copy engine's NTFS model as the NTFS copies read a volume - run lists, file
// records with their attribute lists and extension records, the rewrite of a record whose runs
// were moved (as the resize copy does), and directory index nodes listed, searched and edited -
// over a fuzzed volume image held in memory.
//
// Seeds: small volumes, e.g. `mkntfs -F -f -q -c 512 seed.img` on a 1 MiB file, filled through
// ntfs-3g with a few files, a folder of a few hundred names and a hard link.
#include <cstdint>
#include <cstring>
#include <vector>

#include "duplora/base/log.h"
#include "duplora/copyengine/mft_attribute.h"
#include "duplora/copyengine/mft_file_record.h"
#include "duplora/copyengine/mft_index_operator.h"
#include "duplora/copyengine/ntfs_partition.h"

namespace {

// A partition over bytes in memory. Writes go to the copy, as the engine's edits would.
class MemoryPartition : public CNTFSPartition {
public:
  explicit MemoryPartition(std::vector<uint8_t> bytes) : volume_(std::move(bytes)) {
    m_BytesPerSector = 512;
    // The bytes are the whole partition: a boot sector claiming more is bounded by them.
    m_PartitionLength = volume_.size();
    // The boot sector's geometry when it has one, else 4 KiB clusters with $MFT at cluster 4.
    if (volume_.size() < 512 || !TakeGeometry(volume_.data(), 512)) {
      m_SectorsPerCluster = 8;
      m_BytesPerCluster = 4096;
      m_BytesPerFileRecord = 1024;
      m_MFTCluster = 4;
      m_ClusterCount = volume_.size() / 4096;
    }
  }
  int Read(uint64_t offset, unsigned bufferSize, void *buffer, unsigned length) override {
    const uint64_t n = length < bufferSize ? length : bufferSize;
    if (buffer == nullptr || offset > volume_.size() || n > volume_.size() - offset)
      return 0;
    std::memcpy(buffer, volume_.data() + offset, n);
    return 1;
  }
  int Write(uint64_t offset, unsigned bufferSize, const void *source, unsigned length) override {
    const uint64_t n = length < bufferSize ? length : bufferSize;
    if (source == nullptr || offset > volume_.size() || n > volume_.size() - offset)
      return 0;
    std::memcpy(volume_.data() + offset, source, n);
    return 1;
  }

private:
  std::vector<uint8_t> volume_;
};

// The raw bytes as a run list: decoded, encoded again and decoded back to the same runs.
void RunList(const uint8_t *data, size_t size) {
  const uint8_t *cursor = data, *end = data + size;
  std::vector<MFTDataRun> runs;
  int64_t lcn = 0;
  for (int i = 0; i < 512; ++i) {
    uint64_t length = 0;
    bool sparse = false;
    if (DecodeDataRun(cursor, end, lcn, length, sparse) != 0)
      break;
    runs.push_back({sparse ? -1 : lcn, length});
  }
  std::vector<uint8_t> encoded(runs.size() * 17 + 1, 0);
  uint32_t at = 0;
  int64_t previous = 0;
  for (const MFTDataRun &r : runs) {
    const bool sparse = r.Lcn < 0;
    at += EncodeDataRun(r.Length, sparse ? 0 : r.Lcn - previous, sparse, encoded.data() + at,
                        static_cast<uint32_t>(encoded.size()) - at);
    if (!sparse)
      previous = r.Lcn;
  }
  cursor = encoded.data();
  lcn = 0;
  for (const MFTDataRun &r : runs) {
    uint64_t length = 0;
    bool sparse = false;
    if (DecodeDataRun(cursor, encoded.data() + encoded.size(), lcn, length, sparse) != 0 ||
        length != r.Length || sparse != (r.Lcn < 0) || (!sparse && lcn != r.Lcn))
      __builtin_trap();
  }
}

// The resize copy's rewrite of one record: every non-resident attribute's real runs moved
// together to new clusters (sparse runs kept), the record rebuilt, and what it rebuilt read back.
void Relocate(MemoryPartition &partition, const uint8_t *image, uint64_t number) {
  CMFTFileRecord record;
  record.SetLoadExtensions(false);
  if (!record.Initialize(&partition, image, number))
    return;
  std::vector<CMFTAttribute *> attributes;
  record.CollectAttributes(attributes, false);
  int64_t cursor = 100000;
  for (CMFTAttribute *a : attributes) {
    if (!a->IsNonResident())
      continue;
    std::vector<MFTDataRun> moved;
    bool pending = false;
    for (const MFTDataRun &r : a->GetRuns()) {
      if (r.Lcn < 0) {
        pending = false;
        moved.push_back(r);
        continue;
      }
      if (!pending)
        moved.push_back({cursor, 0});
      pending = true;
      moved.back().Length += r.Length;
      cursor += static_cast<int64_t>(r.Length & 0xFFFFFF);
    }
    if (!moved.empty())
      a->SetRunList(std::move(moved), a->GetStartVcn(), a->GetLastVcn(), a->GetAllocatedSize());
  }
  std::vector<uint8_t> out(partition.GetBytesPerFileRecord(), 0);
  if (!record.OutputBuffer(out.data()))
    return;
  CMFTFileRecord again;
  again.SetLoadExtensions(false);
  if (!again.Initialize(&partition, out.data(), number) ||
      again.GetAttributeCount() != record.GetAttributeCount())
    __builtin_trap();
}

// A record as the copies load it: attributes, list and extensions, content, and its directory
// index listed, searched and edited.
void Record(MemoryPartition &partition, uint64_t number) {
  std::unique_ptr<CMFTFileRecord> record = partition.LoadFileRecord(number);
  if (!record)
    return;
  if (record->GetBuffer() != nullptr) {
    std::vector<uint8_t> image(record->GetBuffer(),
                               record->GetBuffer() + partition.GetBytesPerFileRecord());
    Relocate(partition, image.data(), number);
  }
  std::vector<CMFTAttribute *> attributes;
  record->CollectAttributes(attributes, true);
  for (CMFTAttribute *a : attributes) {
    // Whatever sizes the records claim: the readers bound them by the volume.
    uint32_t size = 0;
    (void)a->GetData(record.get(), &size);
    if (a->GetType() == kNtfsAttrFileName && !a->IsNonResident()) {
      std::u16string name;
      uint64_t parent = 0;
      (void)ParseFileNameKey(a->GetData(record.get(), &size), size, name, parent);
    }
  }
  uint64_t size = 0;
  (void)record->GetAttributeSize(kNtfsAttrData, u"", size);
  std::vector<uint8_t> content;
  (void)record->GetAttributeData(kNtfsAttrBitmap, u"", content, size);
  if (!record->IsDirectory())
    return;
  CMFTDirectoryOperator index;
  if (!index.Load(record.get(), u"$I30"))
    return;
  std::vector<CMFTIndexEntry *> entries;
  if (!index.ListEntries(entries) || entries.empty())
    return;
  auto *first = dynamic_cast<CMFTIndexEntryDirectory *>(entries.front());
  if (first == nullptr)
    return;
  const std::u16string name = first->GetName();
  (void)index.FindDirectoryEntry(name);
  if (index.RemoveEntryByName(name))
    (void)index.Flush();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  g_LogEnabled = 0;
  RunList(data, size < 256 ? size : 256);
  MemoryPartition partition(std::vector<uint8_t>(data, data + size));
  if (partition.LoadMFTRecord())
    for (uint64_t number = 0; number < 32; ++number)
      Record(partition, number);
  // Records straight from the bytes, with no volume behind their lists.
  const uint32_t recordSize = partition.GetBytesPerFileRecord();
  for (size_t at = 0; recordSize != 0 && at + recordSize <= size && at < 8 * recordSize;
       at += recordSize)
    Relocate(partition, data + at, at / recordSize);
  return 0;
}
