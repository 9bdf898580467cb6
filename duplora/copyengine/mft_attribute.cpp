// CMFTAttribute: parse, serialise, read and write one NTFS attribute; the run-list coder.
#include "duplora/copyengine/mft_attribute.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "duplora/base/log.h"
#include "duplora/copyengine/mft_file_record.h"
#include "duplora/copyengine/ntfs_partition.h"
#include "libs/volumelib/ntfs_core.h"
#include "libs/volumelib/ntfs_layout.h"
#include "platform/bytes.h"
#include "platform/text.h"

// Moves one NTFS attribute between its on-disk bytes and memory, and its content between memory
// and the volume. Load fills the header fields, the name and either m_Data (resident value) or
// m_Runs (non-resident clusters). Non-resident content is then reached in two ways:
// ExpandNonRegidentData packs the real clusters into m_Data, while ReadData copies a range
// straight to the caller. The setters change memory only; WriteToRecord stores the header with its
// runs or value in a record buffer, and WriteNonResidentData stores m_Data in the clusters. Runs
// are kept with absolute cluster numbers, -1 for a hole, and become deltas only when measured or
// encoded.
#define LOG_FALSE() WriteLog(4, "FALSE: %s %s %d", "MFTAttribute", __PRETTY_FUNCTION__, __LINE__)

namespace {

// The three header sizes serve as lower limits: an attribute shorter than the header its form
// needs is refused before any field beyond the common 16 bytes is touched.
constexpr uint32_t kResidentHeader = ntfs_attr_hdr::kResidentSize;
constexpr uint32_t kNonResidentHeader = ntfs_attr_hdr::kNonResidentSize;
constexpr uint32_t kCompressedHeader = ntfs_attr_hdr::kCompressedNonResidentSize;
// Cluster numbers and counts beyond this are damage: it keeps every byte position (clusters
// of at most 2 MiB) inside 64 bits.
constexpr uint64_t kMaxClusters = 1ull << 40;
// Content is held to 32 bits because GetData reports sizes as uint32_t and the volume calls take
// unsigned lengths.
constexpr uint64_t kMaxContent = 0xFFFFFFFFull;

// Rounds up to a multiple of 8: 33 becomes 40, and 40 stays 40.
uint32_t Align8(uint32_t v) { return (v + 7) & ~7u; }

// ASCII letters fold down while other units fold up through the Windows table. That mix works
// because folded units are only ever compared with other folded units, never stored.
char16_t FoldNoCase(char16_t unit) {
  if (unit >= u'A' && unit <= u'Z')
    return static_cast<char16_t>(unit + 32);
  if (unit < 0x80)
    return unit;
  return plat::text::to_upper_windows(unit);
}

// Gives GetData a non-null address for non-resident content of zero bytes, so that null keeps
// meaning failure there.
uint8_t kEmptyContent[1] = {0};

} // namespace

// Decodes one run and turns its delta into an absolute cluster number: with lcn at 100, a delta of
// -30 gives 70. Pass the same lcn variable for the whole list, starting at 0, since each real run
// builds on the one before it. On a result of 0 the outputs are set and the cursor has moved past
// the run; on -1 from the checks here, cursor and lcn are unchanged.
int DecodeDataRun(const uint8_t *&cursor, const uint8_t *end, int64_t &lcn, uint64_t &length,
                  bool &sparse) {
  if (cursor == nullptr || end == nullptr || cursor >= end)
    return -1;
  uint32_t used = 0;
  int64_t runLength = 0, delta = 0;
  int hole = 0;
  int r = ntfs_decode_run(cursor, static_cast<uint32_t>(std::min<ptrdiff_t>(end - cursor, 64)),
                          &used, &runLength, &delta, &hole);
  if (r != 0) {
    // Result 1 consumes its bytes although no run is delivered; any other non-zero result leaves
    // the cursor where it was.
    if (r == 1)
      cursor += used;
    return r;
  }
  // The cast also catches negative lengths, which become huge unsigned values.
  if (static_cast<uint64_t>(runLength) > kMaxClusters)
    return -1;
  // A hole has no position, so lcn keeps the last real cluster and the next real run's delta
  // counts from there. The sum in the range test cannot wrap, as next is below 2^63 and the length
  // at most 2^40.
  if (!hole) {
    int64_t next = 0;
    if (__builtin_add_overflow(lcn, delta, &next) || next < 0 ||
        static_cast<uint64_t>(next) + static_cast<uint64_t>(runLength) > kMaxClusters)
      return -1;
    lcn = next;
  }
  cursor += used;
  length = static_cast<uint64_t>(runLength);
  sparse = hole != 0;
  return 0;
}

// Measures by really encoding into a scratch buffer, so the size agrees with what WriteDataRuns
// later produces for the same run.
uint32_t GetDataRunSize(uint64_t length, int64_t delta, bool sparse) {
  uint8_t scratch[32];
  return EncodeDataRun(length, delta, sparse, scratch, sizeof scratch);
}

uint32_t EncodeDataRun(uint64_t length, int64_t delta, bool sparse, uint8_t *out, uint32_t room) {
  if (out == nullptr)
    return 0;
  return ntfs_encode_run(out, room, static_cast<int64_t>(length), sparse ? 0 : delta,
                         sparse ? 1 : 0);
}

// Orders by the first differing folded unit; when one name is the beginning of the other, the
// shorter comes first. CompareAttributeOrder relies on this order, IsNameEqual on the 0 for
// equality.
int CompareNoCase(std::u16string_view a, std::u16string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char16_t x = FoldNoCase(a[i]), y = FoldNoCase(b[i]);
    if (x != y)
      return x < y ? -1 : 1;
  }
  if (a.size() == b.size())
    return 0;
  return a.size() < b.size() ? -1 : 1;
}

// Turns a failed allocation into false with an empty buffer, because sizes here can come from
// damaged records. A size over the limit is refused earlier and leaves the buffer as it was.
bool AllocateZeroed(std::vector<uint8_t> &buffer, uint64_t size) {
  if (size > kMaxContent + 1)
    return false;
  try {
    buffer.assign(static_cast<size_t>(size), 0);
  } catch (const std::exception &) {
    buffer.clear();
    return false;
  }
  return true;
}

CMFTAttribute::CMFTAttribute() = default;
CMFTAttribute::~CMFTAttribute() = default;

// Leaves the owner's record and sequence numbers alone; Load sets both right after calling this.
void CMFTAttribute::Reset() {
  m_AttributeLength = 0;
  m_Deleted = 0;
  m_Name.clear();
  m_Type = 0;
  m_NonResident = m_NameLength = 0;
  m_NameOffset = m_Flags = m_AttributeId = 0;
  m_ValueLength = 0;
  m_ValueOffset = 0;
  m_Indexed = 0;
  m_StartVcn = m_LastVcn = 0;
  m_RunListOffset = m_CompressionUnit = 0;
  m_AllocatedSize = m_DataSize = m_InitializedSize = m_CompressedSize = 0;
  m_Modified = 0;
  m_Data.clear();
  m_HasData = false;
  m_Runs.clear();
  m_RunsComplete = false;
}

bool CMFTAttribute::HasCompressedSizeField() const {
  // The compressed size exists only in flagged attributes whose header is long enough for it.
  return m_Flags != 0 && m_RunListOffset >= kCompressedHeader;
}

// Parses the attribute at raw, of which available bytes may be read. Each offset and length from
// the record is checked against the attribute's own length before it is followed. A 0 can leave
// some header fields already filled, so the object must not be used as a loaded attribute then.
int CMFTAttribute::Load(CMFTFileRecord *record, const uint8_t *raw, uint32_t available) {
  if (record == nullptr || raw == nullptr)
    return 0;
  Reset();
  m_OwnerSequence = record->GetSequenceNumber();
  m_OwnerRecord = record->GetRecordNumber();
  if (available < 16)
    return 0;
  m_Type = plat::le32(raw + ntfs_attr_hdr::kType);
  m_AttributeLength = plat::le32(raw + ntfs_attr_hdr::kLength);
  m_NonResident = raw[ntfs_attr_hdr::kNonResident];
  m_NameLength = raw[ntfs_attr_hdr::kNameLength];
  m_NameOffset = plat::le16(raw + ntfs_attr_hdr::kNameOffset);
  m_Flags = plat::le16(raw + ntfs_attr_hdr::kFlags);
  m_AttributeId = plat::le16(raw + ntfs_attr_hdr::kInstance);
  const uint32_t length = m_AttributeLength;
  if (length < 16 || length > available)
    return 0;
  // The name length counts UTF-16 units, so a 4-unit name at offset 24 needs an attribute of at
  // least 32 bytes.
  if (m_NameLength != 0) {
    if (static_cast<uint32_t>(m_NameOffset) + 2u * m_NameLength > length)
      return 0;
    m_Name.resize(m_NameLength);
    for (uint32_t i = 0; i < m_NameLength; ++i)
      m_Name[i] = static_cast<char16_t>(plat::le16(raw + m_NameOffset + 2 * i));
  }
  if (m_NonResident) {
    if (length < kNonResidentHeader)
      return 0;
    m_StartVcn = plat::le64(raw + ntfs_attr_hdr::kLowestVcn);
    m_LastVcn = plat::le64(raw + ntfs_attr_hdr::kHighestVcn);
    m_RunListOffset = plat::le16(raw + ntfs_attr_hdr::kRunsOffset);
    m_CompressionUnit = plat::le16(raw + ntfs_attr_hdr::kCompressionUnit);
    m_AllocatedSize = plat::le64(raw + ntfs_attr_hdr::kAllocatedSize);
    m_DataSize = plat::le64(raw + ntfs_attr_hdr::kDataSize);
    m_InitializedSize = plat::le64(raw + ntfs_attr_hdr::kInitializedSize);
    if (m_RunListOffset < kNonResidentHeader || m_RunListOffset >= length)
      return 0;
    // Must come after the flags and the run-list offset are read, since the test looks at both.
    if (HasCompressedSizeField())
      m_CompressedSize = plat::le64(raw + ntfs_attr_hdr::kCompressedSize);
    // An empty attribute's last VCN is one below its start (-1 for VCN 0).
    const auto first = static_cast<int64_t>(m_StartVcn);
    const auto last = static_cast<int64_t>(m_LastVcn);
    // With both VCNs held near 2^40, the later products with a cluster size of up to 2^21 stay
    // near 2^61, and last - first + 1 is never negative.
    if (first < 0 || static_cast<uint64_t>(first) > kMaxClusters || last < first - 1 ||
        last >= static_cast<int64_t>(kMaxClusters))
      return 0;
    // The return value says nothing about success; m_RunsComplete does. Runs that stop before the
    // last VCN make the attribute unusable.
    LoadDataRuns(raw + m_RunListOffset, raw + length);
    if (!m_RunsComplete)
      return 0;
  } else {
    if (length < kResidentHeader)
      return 0;
    m_ValueLength = plat::le32(raw + ntfs_attr_hdr::kValueLength);
    m_ValueOffset = plat::le16(raw + ntfs_attr_hdr::kValueOffset);
    m_Indexed = raw[ntfs_attr_hdr::kIndexed];
    if (static_cast<uint64_t>(m_ValueOffset) + m_ValueLength > length)
      return 0;
    if (m_ValueLength != 0) {
      if (!AllocateZeroed(m_Data, m_ValueLength))
        return 0;
      std::memcpy(m_Data.data(), raw + m_ValueOffset, m_ValueLength);
    }
  }
  m_Modified = 0;
  return 1;
}

// Decodes until the VCN range is covered, not until a terminator is met, so bytes after the last
// needed run are ignored. An empty attribute (last VCN one below the start) decodes nothing and
// counts as complete.
int CMFTAttribute::LoadDataRuns(const uint8_t *runs, const uint8_t *end) {
  m_Runs.clear();
  auto vcn = static_cast<int64_t>(m_StartVcn);
  const auto last = static_cast<int64_t>(m_LastVcn);
  int64_t lcn = 0;
  const uint8_t *cursor = runs;
  while (vcn <= last) {
    uint64_t length = 0;
    bool sparse = false;
    if (DecodeDataRun(cursor, end, lcn, length, sparse) != 0)
      break;
    m_Runs.push_back({sparse ? -1 : lcn, length});
    vcn += static_cast<int64_t>(length);
  }
  m_RunsComplete = vcn > last;
  return 1;
}

// Holes are left out. An overflow answers UINT64_MAX, which then fails the comparison with the
// volume's cluster count in ExpandNonRegidentData.
uint64_t CMFTAttribute::GetRealClusters() const {
  uint64_t total = 0;
  for (const MFTDataRun &run : m_Runs)
    if (run.Lcn >= 0 && __builtin_add_overflow(total, run.Length, &total))
      return UINT64_MAX;
  return total;
}

// Recomputes the length after the runs changed, walking them as WriteDataRuns does. Deltas skip
// holes: runs at 100, a hole and 130 encode as 100, nothing and 30. The extra byte is the
// terminator: with runs at offset 64 taking 8 bytes, the length is 64 + 16 = 80.
void CMFTAttribute::UpdateAttributeLength() {
  uint32_t total = 0;
  int64_t previous = 0;
  for (const MFTDataRun &run : m_Runs) {
    const bool sparse = run.Lcn < 0;
    total += GetDataRunSize(run.Length, sparse ? 0 : run.Lcn - previous, sparse);
    if (!sparse)
      previous = run.Lcn;
  }
  m_AttributeLength = m_RunListOffset + Align8(total + 1);
}

// Encodes into a separate vector first, so nothing is copied into the attribute unless all runs
// and the terminator fit.
int CMFTAttribute::WriteDataRuns(uint8_t *attribute) {
  std::vector<uint8_t> encoded;
  int64_t previous = 0;
  for (const MFTDataRun &run : m_Runs) {
    const bool sparse = run.Lcn < 0;
    uint8_t one[32];
    uint32_t n =
        EncodeDataRun(run.Length, sparse ? 0 : run.Lcn - previous, sparse, one, sizeof one);
    encoded.insert(encoded.end(), one, one + n);
    if (!sparse)
      previous = run.Lcn;
  }
  const uint64_t position = m_RunListOffset + encoded.size();
  // Position is where the terminating zero goes, so it must itself lie inside the attribute;
  // equality is already too far.
  if (position >= m_AttributeLength) {
    WriteLog(0, "WriteDataRuns: 属性サイズを超過 (%lu <= %lu)",
             static_cast<unsigned long>(m_AttributeLength),
             static_cast<unsigned long>(position + 1));
    return 0;
  }
  if (!encoded.empty())
    std::memcpy(attribute + m_RunListOffset, encoded.data(), encoded.size());
  attribute[position] = 0;
  return 1;
}

// Serialises at the given offset of a record buffer. A deleted attribute answers 1 without
// touching the buffer. Padding and other bytes not covered by a field keep what the buffer held
// before, and a 0 can come after part of the header was written.
int CMFTAttribute::WriteToRecord(uint8_t *buffer, uint32_t offset, uint32_t recordSize) {
  if (m_Deleted)
    return 1;
  // The fixed 16 bytes are tested apart from the full length, and in 64 bits, so that a large
  // offset cannot wrap round the limit.
  if (buffer == nullptr || static_cast<uint64_t>(offset) + 16 > recordSize ||
      static_cast<uint64_t>(offset) + m_AttributeLength > recordSize || m_AttributeLength < 16)
    return 0;
  uint8_t *a = buffer + offset;
  plat::put_le32(a + ntfs_attr_hdr::kType, m_Type);
  plat::put_le32(a + ntfs_attr_hdr::kLength, m_AttributeLength);
  a[ntfs_attr_hdr::kNonResident] = m_NonResident;
  a[ntfs_attr_hdr::kNameLength] = m_NameLength;
  plat::put_le16(a + ntfs_attr_hdr::kNameOffset, m_NameOffset);
  plat::put_le16(a + ntfs_attr_hdr::kFlags, m_Flags);
  plat::put_le16(a + ntfs_attr_hdr::kInstance, m_AttributeId);
  if (m_NameLength != 0) {
    if (static_cast<uint32_t>(m_NameOffset) + 2u * m_NameLength > m_AttributeLength ||
        m_Name.size() < m_NameLength)
      return 0;
    for (uint32_t i = 0; i < m_NameLength; ++i)
      plat::put_le16(a + m_NameOffset + 2 * i, m_Name[i]);
  }
  if (m_NonResident) {
    if (m_AttributeLength < kNonResidentHeader)
      return 0;
    plat::put_le64(a + ntfs_attr_hdr::kLowestVcn, m_StartVcn);
    plat::put_le64(a + ntfs_attr_hdr::kHighestVcn, m_LastVcn);
    plat::put_le16(a + ntfs_attr_hdr::kRunsOffset, m_RunListOffset);
    plat::put_le16(a + ntfs_attr_hdr::kCompressionUnit, m_CompressionUnit);
    plat::put_le64(a + ntfs_attr_hdr::kAllocatedSize, m_AllocatedSize);
    plat::put_le64(a + ntfs_attr_hdr::kDataSize, m_DataSize);
    plat::put_le64(a + ntfs_attr_hdr::kInitializedSize, m_InitializedSize);
    if (HasCompressedSizeField() && m_AttributeLength >= kCompressedHeader)
      plat::put_le64(a + ntfs_attr_hdr::kCompressedSize, m_CompressedSize);
    return WriteDataRuns(a);
  }
  if (m_AttributeLength < kResidentHeader)
    return 0;
  plat::put_le32(a + ntfs_attr_hdr::kValueLength, m_ValueLength);
  plat::put_le16(a + ntfs_attr_hdr::kValueOffset, m_ValueOffset);
  a[ntfs_attr_hdr::kIndexed] = m_Indexed;
  if (static_cast<uint64_t>(m_ValueOffset) + m_ValueLength > m_AttributeLength ||
      m_Data.size() < m_ValueLength)
    return 0;
  if (m_ValueLength != 0)
    std::memcpy(a + m_ValueOffset, m_Data.data(), m_ValueLength);
  return 1;
}

// Returns a pointer into m_Data, loading non-resident content on first use. It stays valid only
// until the content is replaced, as by Load, SetRunList or SetResidentData. For a resident
// attribute with no value the answer is null with size 0, so null alone does not mean failure
// there.
uint8_t *CMFTAttribute::GetData(CMFTFileRecord *record, uint32_t *size) {
  if (m_NonResident) {
    if (!m_HasData && !ExpandNonRegidentData(record))
      return nullptr;
    if (size != nullptr)
      *size = static_cast<uint32_t>(HasCompressedSizeField() ? m_CompressedSize : m_AllocatedSize);
    return m_Data.empty() ? kEmptyContent : m_Data.data();
  }
  if (size != nullptr)
    *size = m_ValueLength;
  return m_Data.empty() ? nullptr : m_Data.data();
}

// For non-resident attributes this is the low 32 bits of the allocated size, not m_DataSize.
uint32_t CMFTAttribute::GetDataSize() const {
  return m_NonResident ? static_cast<uint32_t>(m_AllocatedSize) : m_ValueLength;
}

// Reads the real clusters back to back into m_Data, so positions in it are not stream offsets.
// With 4096-byte clusters and runs of 2 real, 16 hole and 1 real, the buffer has 12288 bytes and
// the last cluster starts at 8192. Use ReadData where holes must read as zeros.
int CMFTAttribute::ExpandNonRegidentData(CMFTFileRecord *record) {
  if (record == nullptr)
    return 0;
  if (!m_NonResident)
    return 1;
  const uint64_t cluster = record->GetClusterSize();
  uint64_t length = HasCompressedSizeField() ? m_CompressedSize : m_AllocatedSize;
  // On NTFS a continuation extent carries no allocated size, so the length comes from its VCN
  // range instead.
  if (!HasCompressedSizeField() && length == 0)
    length = cluster * (m_LastVcn - m_StartVcn + 1);
  if (length > kMaxContent)
    return 0;
  CNTFSPartition *partition = record->GetPartition();
  if (partition == nullptr)
    return 0;
  // The buffer holds the real clusters back to back, so their bytes must be the content's
  // length, and they must fit the volume (holes take no room, so a sparse attribute may be
  // larger than the volume; its real clusters may not). Checked before the size read from the
  // record sizes the buffer. Loading alone does not check it: the records of files left out
  // of a smaller copy still name the source's clusters until they are deleted.
  const uint64_t real = GetRealClusters();
  // The order matters: once the count is known to fit the volume, the multiplication works on a
  // bounded number.
  if (real > partition->GetClusterCount() || real * cluster != length) {
    WriteLog(0,
             "CMFTAttribute::ExpandNonRegidentData: attribute 0x%X of record %llu is %llu bytes "
             "but its runs hold %llu clusters (the volume has %llu): the attribute is damaged",
             m_Type, static_cast<unsigned long long>(m_OwnerRecord),
             static_cast<unsigned long long>(length), static_cast<unsigned long long>(real),
             static_cast<unsigned long long>(partition->GetClusterCount()));
    return 0;
  }
  if (!AllocateZeroed(m_Data, length))
    return 0;
  // Position and expected always add up to length; expected is what still has to be read.
  uint64_t position = 0, expected = length;
  for (const MFTDataRun &run : m_Runs) {
    if (run.Lcn < 0)
      continue;
    const uint64_t n = cluster * run.Length;
    if (n > expected || position + n > length) {
      WriteLog(0, "CMFTAttribute::ExpandNonRegidentData: buffer over (%llu, %llu, %lu, %lu)",
               static_cast<unsigned long long>(length), static_cast<unsigned long long>(position),
               static_cast<unsigned long>(n), static_cast<unsigned long>(expected));
      break;
    }
    if (n != 0 && !partition->Read(cluster * static_cast<uint64_t>(run.Lcn),
                                   static_cast<unsigned>(length - position),
                                   m_Data.data() + position, static_cast<unsigned>(n))) {
      WriteLog(0, "CMFTAttribute::ExpandNonRegidentData: read error (%llu, %llu, %lu, %lu)",
               static_cast<unsigned long long>(length), static_cast<unsigned long long>(position),
               static_cast<unsigned long>(n), static_cast<unsigned long>(expected));
      break;
    }
    position += n;
    expected -= n;
  }
  // A failed read leaves the loop before its bytes are subtracted, so expected stays above 0 and
  // the partly filled buffer is dropped.
  if (expected != 0) {
    m_Data.clear();
    m_HasData = false;
    return 0;
  }
  m_HasData = true;
  return 1;
}

// The offset counts from the start of the whole stream, not of this extent, and a range is cut to
// the part the extent holds. A resident value is never cut: it must contain the full range, and
// record may be null for it. Where count is given, it holds the destination's room on entry and
// the bytes copied after a read.
int CMFTAttribute::ReadData(CMFTFileRecord *record, uint8_t *destination, uint64_t offset,
                            uint32_t length, uint32_t *count) {
  if (destination == nullptr || (count != nullptr && *count < length)) {
    LOG_FALSE();
    return 0;
  }
  if (!m_NonResident) {
    if (offset > m_ValueLength || length > m_ValueLength - offset) {
      LOG_FALSE();
      return 0;
    }
    if (length != 0)
      std::memcpy(destination, m_Data.data() + offset, length);
    if (count != nullptr)
      *count = length;
    return 1;
  }
  if (record == nullptr) {
    LOG_FALSE();
    return 0;
  }
  const uint64_t cluster = record->GetClusterSize();
  const uint64_t first = cluster * m_StartVcn;
  const uint64_t last = cluster * (m_LastVcn + 1);
  uint64_t end = offset + length;
  if (end < first || offset > last)
    return 1;
  // The destination moves along with the offset, so bytes land where the caller expects them. With
  // 4096-byte clusters and a start VCN of 16, first is 65536; a read of 8192 bytes at 61440 skips
  // 4096 and puts the remaining 4096 at destination + 4096.
  if (offset < first) {
    const uint64_t skipped = first - offset;
    if (length < skipped) {
      LOG_FALSE();
      return 0;
    }
    const uint32_t newLength = static_cast<uint32_t>(length - skipped);
    WriteLog(0, "CMFTAttribute::ReadData: 前方の読み取り範囲を切り詰め (%llu-%lu -> %llu-%lu)",
             static_cast<unsigned long long>(offset), static_cast<unsigned long>(length),
             static_cast<unsigned long long>(first), static_cast<unsigned long>(newLength));
    destination += skipped;
    offset = first;
    length = newLength;
  }
  end = offset + length;
  if (end > last) {
    const uint32_t newLength = static_cast<uint32_t>(last - offset);
    WriteLog(0, "CMFTAttribute::ReadData: 後方の読み取り範囲を切り詰め (%llu-%lu -> %llu-%lu)",
             static_cast<unsigned long long>(offset), static_cast<unsigned long>(length),
             static_cast<unsigned long long>(offset), static_cast<unsigned long>(newLength));
    length = newLength;
  }
  CNTFSPartition *partition = record->GetPartition();
  if (partition == nullptr) {
    LOG_FALSE();
    return 0;
  }
  uint64_t position = offset;
  uint32_t remaining = length;
  // Tracks the stream offset at which the current run begins; holes advance it too. With 4096-byte
  // clusters, runs of 2 clusters at LCN 50 and a 1-cluster hole, reading 4096 bytes at 6144 takes
  // 2048 bytes from disk byte 204800 + 6144, then 2048 zeros.
  uint64_t runStart = first;
  for (const MFTDataRun &run : m_Runs) {
    if (remaining == 0)
      break;
    const uint64_t runEnd = runStart + cluster * run.Length;
    if (position >= runStart && position < runEnd) {
      const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(remaining, runEnd - position));
      if (run.Lcn < 0) {
        std::memset(destination, 0, take);
      } else if (!partition->Read(cluster * static_cast<uint64_t>(run.Lcn) + (position - runStart),
                                  take, destination, take)) {
        LOG_FALSE();
        return 0;
      }
      destination += take;
      position += take;
      remaining -= take;
    }
    runStart = runEnd;
  }
  // Bytes left over mean that the runs end before the VCN range does.
  if (remaining != 0) {
    LOG_FALSE();
    return 0;
  }
  if (count != nullptr)
    *count = length;
  return 1;
}

// Copies the value before changing any member, so a refused call leaves the attribute as it was,
// and value may point into the present m_Data.
int CMFTAttribute::SetResidentData(const uint8_t *value, uint32_t length) {
  if (m_NonResident || (value == nullptr && length != 0))
    return 0;
  std::vector<uint8_t> copy;
  if (!AllocateZeroed(copy, length))
    return 0;
  if (length != 0)
    std::memcpy(copy.data(), value, length);
  // The length moves with the value and stays a multiple of 8, as attribute records must.
  const int64_t grown = static_cast<int64_t>(m_AttributeLength) + length - m_ValueLength;
  const uint64_t needed = static_cast<uint64_t>(m_ValueOffset) + length;
  const uint64_t attributeLength =
      std::max<uint64_t>(grown < 0 ? 0 : static_cast<uint64_t>(grown), needed);
  if (attributeLength > 0xFFFF0)
    return 0;
  m_Data = std::move(copy);
  // An attribute of 32 bytes whose 5-byte value at offset 24 grows to 12 bytes gives 32 + 12 - 5 =
  // 39, which exceeds the 36 needed and is rounded up to 40.
  m_AttributeLength = Align8(static_cast<uint32_t>(attributeLength));
  m_ValueLength = length;
  m_Modified = 1;
  return 1;
}

// Answers 1 when there is nothing to write: unmodified, resident or deleted. Otherwise the content
// must already be expanded; SetRunList drops it while marking the attribute modified, so calling
// this straight afterwards gives 0. The modified mark is not cleared here.
int CMFTAttribute::WriteNonResidentData(CMFTFileRecord *record) {
  if (!m_Modified || !m_NonResident || m_Deleted)
    return 1;
  if (!m_HasData || record == nullptr || record->GetPartition() == nullptr)
    return 0;
  const uint64_t cluster = record->GetClusterSize();
  const uint64_t size = std::min<uint64_t>(m_Data.size(), static_cast<uint32_t>(m_AllocatedSize));
  uint64_t position = 0;
  for (const MFTDataRun &run : m_Runs) {
    if (position >= size)
      break;
    // Holes are passed over without advancing position, which matches the packing done by
    // ExpandNonRegidentData.
    if (run.Lcn < 0)
      continue;
    const uint64_t n = std::min<uint64_t>(cluster * run.Length, size - position);
    if (!record->GetPartition()->Write(cluster * static_cast<uint64_t>(run.Lcn),
                                       static_cast<unsigned>(size - position),
                                       m_Data.data() + position, static_cast<unsigned>(n)))
      return 0;
    position += n;
  }
  return 1;
}

// The lengths are compared first, so an empty name matches exactly the unnamed attributes.
int CMFTAttribute::IsNameEqual(std::u16string_view name) const {
  return name.size() == m_NameLength && CompareNoCase(m_Name, name) == 0;
}

// Changes neither the allocated size nor the modified mark; WriteToRecord stores both values
// regardless of that mark.
void CMFTAttribute::SetNonResidentSizes(uint64_t dataSize, uint64_t initializedSize) {
  m_DataSize = dataSize;
  m_InitializedSize = initializedSize;
}

// Replaces the runs only if they cover the VCN range exactly: for VCNs 0 to 9, runs of 4 and 6
// clusters are accepted, 4 and 5 are not. Holes count towards the cover. All checks precede the
// first change, and an empty range is refused.
int CMFTAttribute::SetRunList(std::vector<MFTDataRun> runs, uint64_t startVcn, uint64_t lastVcn,
                              uint64_t allocatedSize) {
  if (!m_NonResident || lastVcn < startVcn)
    return 0;
  uint64_t covered = 0;
  for (const MFTDataRun &run : runs)
    if (run.Length == 0 || __builtin_add_overflow(covered, run.Length, &covered))
      return 0;
  if (covered != lastVcn - startVcn + 1)
    return 0;
  m_Runs = std::move(runs);
  m_RunsComplete = true;
  m_StartVcn = startVcn;
  m_LastVcn = lastVcn;
  m_AllocatedSize = allocatedSize;
  // The clusters expanded before belong to the old runs.
  m_Data.clear();
  m_HasData = false;
  UpdateAttributeLength();
  m_Modified = 1;
  return 1;
}

// Overwrites bytes inside the existing value and can never lengthen it; SetResidentData is the way
// to change the size.
int CMFTAttribute::PatchResidentValue(uint32_t offset, const uint8_t *bytes, uint32_t length) {
  if (m_NonResident || bytes == nullptr || offset > m_Data.size() ||
      length > m_Data.size() - offset)
    return 0;
  if (length != 0)
    std::memcpy(m_Data.data() + offset, bytes, length);
  return 1;
}

// A strict ordering suitable for sorting: by type, then name, then start VCN, which puts the
// extents of one stream next to each other in ascending order. Neither pointer may be null.
bool CompareAttributeOrder(const CMFTAttribute *a, const CMFTAttribute *b) {
  if (a->GetType() != b->GetType())
    return a->GetType() < b->GetType();
  if (int c = CompareNoCase(a->GetName(), b->GetName()); c != 0)
    return c < 0;
  return a->GetStartVcn() < b->GetStartVcn();
}

// Checks the fixed part and then the whole name before setting either output, so a 0 leaves both
// unchanged. The parent is the 48-bit record number alone: a low part of 5 with a high part of 1
// gives 2^32 + 5.
int ParseFileNameKey(const uint8_t *value, uint32_t length, std::u16string &name,
                     uint64_t &parent) {
  if (value == nullptr || length < ntfs_fname::kName)
    return 0;
  const uint32_t units = value[ntfs_fname::kNameLength];
  if (ntfs_fname::kName + 2 * units > length)
    return 0;
  const uint8_t *reference = value + ntfs_fname::kParent;
  parent = plat::le32(reference + ntfs_ref::kRecordLow) |
           static_cast<uint64_t>(plat::le16(reference + ntfs_ref::kRecordHigh)) << 32;
  name.resize(units);
  for (uint32_t i = 0; i < units; ++i)
    name[i] = static_cast<char16_t>(plat::le16(value + ntfs_fname::kName + 2 * i));
  return 1;
}

int CMFTAttributeDataFileName::Load(const uint8_t *value, uint32_t length) {
  uint64_t parent = 0;
  if (!ParseFileNameKey(value, length, m_FileName, parent))
    return 0;
  // Keeps the full 64-bit reference, sequence number included, unlike the record number parsed
  // above. The parse has to succeed first, as it checks the length and null.
  m_ParentReference = plat::le64(value + ntfs_fname::kParent);
  return 1;
}
