// The same-size NTFS copy that leaves excluded files and folders out.
#include "duplora/copyengine/ntfs_equal_copy_exclusion.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include "duplora/base/log.h"
#include "duplora/copyengine/exclude_config.h"
#include "duplora/copyengine/mft_attribute.h"
#include "duplora/copyengine/mft_file_record.h"
#include "duplora/copyengine/mft_index_operator.h"
#include "duplora/copyengine/per_copy_info.h"
#include "duplora/diskmodel/copy_progress.h"
#include "duplora/diskmodel/volume_adapter.h"
#include "duplora/diskmodel/write_io.h"
#include "libs/volumelib/ntfs_layout.h"
#include "libs/volumelib/volume_entries.h"
#include "platform/bytes.h"
#include "platform/text.h"

// Copies the used clusters of one NTFS volume to a target of the same layout and edits the target
// until the excluded files are gone from it. The $MFT and volume bitmaps are loaded into memory
// first; the exclusion analysis walks the source's indexes, builds one delete operation per record
// and clears the released bits. Only clusters whose bit is still set are transferred. After the
// writer has drained, the same partition object is reopened on the target, where the operations
// edit indexes and records and both bitmaps are written. This order is required, because the
// bitmaps carry the analysis result to every later step.
#define LOG_FALSE()                                                                                \
  WriteLog(4, "FALSE: %s %s %d", "NTFSEqualCopyWithExclusion", __PRETTY_FUNCTION__, __LINE__)

namespace {

constexpr uint32_t kUnit = 512;               // the unit of LibReadSectors / LibWriteSectors
// Size of the transfer buffer, and so the upper limit of one read or write: 0x400000 / 512 = 8192
// units.
constexpr uint32_t kTransferBytes = 0x400000; // 4 MiB
// With 4 KiB clusters (8 units each) a run ends after 512 clusters, even when the next cluster is
// in use too.
constexpr uint64_t kRunUnits = 0x1000;        // a cluster run is cut at 4096 units (2 MiB)
constexpr uint64_t kProgressEveryClusters = 4096;

unsigned long long U64(uint64_t v) { return static_cast<unsigned long long>(v); }

// An index past the end of the buffer reads as clear, so such a cluster counts as unused instead
// of being read out of bounds. Bit 0 is the lowest bit of byte 0: index 10 is bit 2 of byte 1.
bool Bit(const std::vector<uint8_t> &bits, uint64_t i) {
  return i / 8 < bits.size() && ((bits[i / 8] >> (i % 8)) & 1) != 0;
}

// The namespace byte of a $FILE_NAME value (1 Win32, 2 DOS, 3 both, 0 POSIX); -1 when short.
int NameSpaceOf(const uint8_t *value, uint32_t length) {
  return value != nullptr && length > ntfs_fname::kNameSpace ? value[ntfs_fname::kNameSpace] : -1;
}

// Namespaces 1 and 2 come as two separate $FILE_NAME attributes and two index entries. Namespace 3
// is one name serving as both, and 0 has no DOS partner, so neither needs a search for a second
// entry.
bool IsPairedNameSpace(int ns) { return ns == 1 || ns == 2; }

std::string Utf8(const std::u16string &name) { return plat::text::utf16_to_utf8(name); }

char16_t UpperAscii(char16_t c) { return c >= u'a' && c <= u'z' ? c - u'a' + u'A' : c; }

} // namespace

// Counts in 4-byte words, then byte by byte: a length of 10 takes two words and two single bytes.
// A null buffer gives 0. The loop tests i + 4 <= length because length - 4 would wrap around for
// lengths below 4.
void CountSetBits(const uint8_t *buffer, uint64_t length, uint64_t *result) {
  uint64_t count = 0;
  uint64_t i = 0;
  if (buffer != nullptr) {
    for (; i + 4 <= length; i += 4)
      count += static_cast<uint64_t>(__builtin_popcount(plat::le32(buffer + i)));
    for (; i < length; ++i)
      count += static_cast<uint64_t>(__builtin_popcount(buffer[i]));
  }
  if (result != nullptr)
    *result = count;
}

CNTFSEqualCopyWithExclusion::CNTFSEqualCopyWithExclusion() {
  std::memset(&m_SourceDrive, 0, sizeof m_SourceDrive);
  std::memset(&m_TargetDrive, 0, sizeof m_TargetDrive);
}

CNTFSEqualCopyWithExclusion::~CNTFSEqualCopyWithExclusion() { Reset(); }

// ---- Records, handles, units -------------------------------------------------------------------

uint32_t CNTFSEqualCopyWithExclusion::UnitsPerSector(const LogicDRIVE &drive) const {
  // The factor from the drive's own sectors to 512-byte units: 4096-byte sectors give 8, 512-byte
  // sectors give 1. A drive without a usable handle, or a reported size below 512 (zero included),
  // also gives 1, so the factor is never zero.
  void *handle = DriveDiskHandle(drive);
  if (drive.DiskHandleRef == 0 || drive.DiskHandleRef == UINT64_MAX)
    return 1;
  const uint32_t size = mainhost::GetSectorSizeOfHandle(handle);
  return size >= kUnit ? size / kUnit : 1;
}

LogicDRIVE CNTFSEqualCopyWithExclusion::SourceUnits() const {
  // Works on a copy, so m_SourceDrive stays in the drive's own sectors and the conversion is not
  // applied twice. On a disk with 4096-byte sectors, start sector 256 becomes unit 2048.
  LogicDRIVE d = m_SourceDrive;
  d.StartSector *= UnitsPerSector(m_SourceDrive);
  d.SectorCount *= UnitsPerSector(m_SourceDrive);
  return d;
}

LogicDRIVE CNTFSEqualCopyWithExclusion::TargetUnits() const {
  LogicDRIVE d = m_TargetDrive;
  d.StartSector *= UnitsPerSector(m_TargetDrive);
  d.SectorCount *= UnitsPerSector(m_TargetDrive);
  return d;
}

void *CNTFSEqualCopyWithExclusion::SourceHandle() const { return DriveDiskHandle(m_SourceDrive); }
void *CNTFSEqualCopyWithExclusion::TargetHandle() const { return DriveDiskHandle(m_TargetDrive); }
uint64_t CNTFSEqualCopyWithExclusion::SourceBase() const { return SourceUnits().StartSector; }
uint64_t CNTFSEqualCopyWithExclusion::TargetBase() const { return TargetUnits().StartSector; }

// Hands out the vector's own storage, which the delete operations change in place. The pointer is
// valid only until the vector is refilled or cleared. The length is set even when null is
// returned, and is 0 then.
uint8_t *CNTFSEqualCopyWithExclusion::GetMFTBitmap(uint64_t *length) {
  if (length != nullptr)
    *length = m_MFTBitmap.size();
  return m_MFTBitmap.empty() ? nullptr : m_MFTBitmap.data();
}

uint8_t *CNTFSEqualCopyWithExclusion::GetVolumeBitmap(uint64_t *length) {
  if (length != nullptr)
    *length = m_VolumeBitmap.size();
  return m_VolumeBitmap.empty() ? nullptr : m_VolumeBitmap.data();
}

bool CNTFSEqualCopyWithExclusion::IsRecordReleased(uint64_t record) const {
  // A record without an operation is not released. A record with one that loses only some of its
  // names is not either, so its index must still be edited.
  auto it = m_DeleteOperations.find(record);
  return it != m_DeleteOperations.end() && it->second->IsWholeFile();
}

// ---- Initialize, Copy, Reset -------------------------------------------------------------------

int CNTFSEqualCopyWithExclusion::Initialize(const LogicDRIVE *source, const LogicDRIVE *target) {
  if (source == nullptr || target == nullptr) {
    LOG_FALSE();
    return 0;
  }
  m_SourceDrive = *source;
  m_TargetDrive = *target;
  m_DriveLetter = static_cast<char16_t>(source->DriveLetter);
  m_TransferBuffer.clear();
  if (!AllocateZeroed(m_TransferBuffer, kTransferBytes)) {
    LOG_FALSE();
    return 0;
  }
  // The writer is bound to the target's base in 512-byte units. It counts as ready only with at
  // least one buffer and a running thread; otherwise it is dropped and the global pointer cleared,
  // so that nothing is left pointing at it.
  m_Writer.reset(new (std::nothrow) CWriteIO(static_cast<DiskHandle>(TargetHandle()), TargetBase(),
                                             kTransferBytes));
  if (!m_Writer || m_Writer->GetBufferCount() == 0 || !m_Writer->StartThread()) {
    m_Writer.reset();
    g_ActiveWriteIO.store(nullptr);
    LOG_FALSE();
    return 0;
  }
  g_ActiveWriteIO.store(m_Writer.get());
  // The error counter is global and not reset here, so FinishWriter compares it with this starting
  // value to notice errors counted during this copy.
  m_WriteErrorsAtStart = g_CopyWriteErrorCount.load();

  // The paths of this drive: the letter in either case (a path typed or stored in lower case
  // names the same drive), and more than the bare root.
  std::vector<std::string> all;
  GetExcludeConfig()->GetExcludePathList(all);
  m_ExcludePaths.clear();
  for (const std::string &path : all) {
    // A bare root such as "C:\" has three characters and is dropped. Without a drive letter no
    // path can be matched to this volume, so the list stays empty.
    if (path.size() <= 3 || m_DriveLetter == 0)
      continue;
    if (UpperAscii(static_cast<unsigned char>(path[0])) == UpperAscii(m_DriveLetter))
      m_ExcludePaths.push_back(path);
  }
  return 1;
}

// Runs the phases in a fixed order and stops at the first failure, which may leave the target
// partly written. With exclusion disabled the analysis and the edits on the target are skipped,
// but bitmaps, dirty flag and mirror are still handled.
int CNTFSEqualCopyWithExclusion::Copy() {
  if (m_TransferBuffer.empty()) {
    LOG_FALSE();
    return 0;
  }
  const bool exclusion = GetExcludeConfig()->ExclusionEnabled != 0;
  const LogicDRIVE source = SourceUnits();
  if (!m_Partition.Open(&source)) {
    LOG_FALSE();
    return 0;
  }
  ReadSourceDirtyBit();
  if (!ExtractBitmaps()) {
    LOG_FALSE();
    return 0;
  }
  // The result is not checked: when $Extend or its index cannot be loaded, both record numbers
  // stay at -1, the value that stands for a volume without these indexes.
  LoadExtendFileIndex();
  if (exclusion && !AnalyzeExcludePaths()) {
    LOG_FALSE();
    return 0;
  }
  if (!CopyUsedCluster()) {
    LOG_FALSE();
    return 0;
  }
  // The source is closed and the queued writes are finished before the target is opened, as the
  // steps below read records and indexes back from the target and must find the copied clusters
  // there.
  m_Partition.Close();
  if (!FinishWriter()) {
    LOG_FALSE();
    return 0;
  }
  const LogicDRIVE target = TargetUnits();
  if (!m_Partition.Open(&target)) {
    LOG_FALSE();
    return 0;
  }
  if (exclusion) {
    if (!UpdateDestFileSystem()) {
      LOG_FALSE();
      return 0;
    }
    if (!FreeExtensionRecords()) {
      LOG_FALSE();
      return 0;
    }
  }
  // Both bitmaps are written after the operations ran, since UpdateFileRecord can still clear bits
  // of unused extension records in the $MFT bitmap.
  if (!UpdateVolumeBitmap()) {
    LOG_FALSE();
    return 0;
  }
  if (!UpdateMFTBitmap()) {
    LOG_FALSE();
    return 0;
  }
  // A source that was not clean keeps its dirty bit in the copy, so the disk check runs there.
  if (!m_SourceDirty && !ClearVolumeDirtyFlag()) {
    LOG_FALSE();
    return 0;
  }
  // Kept last because earlier steps can rewrite records at the start of $MFT: the $MFT record
  // itself when its bitmap is resident, and $Volume when the dirty flag is cleared. A mirror
  // written before them would differ.
  if (!RefreshMFTMirror()) {
    LOG_FALSE();
    return 0;
  }
  return 1;
}

// Signals the end, waits for the thread and only then reads the error state, since a write still
// queued could fail later. The global pointer is cleared before the writer is destroyed, and only
// if it still names this writer. With no writer there is nothing to finish and the result is TRUE.
int CNTFSEqualCopyWithExclusion::FinishWriter() {
  if (!m_Writer)
    return 1;
  m_Writer->SetFinish();
  m_Writer->WaitThread();
  const bool failed = m_Writer->IsError() != 0;
  if (g_ActiveWriteIO.load() == m_Writer.get())
    g_ActiveWriteIO.store(nullptr);
  m_Writer.reset();
  if (failed || g_CopyWriteErrorCount.load() != m_WriteErrorsAtStart) {
    WriteLog(4, "CNTFSEqualCopyWithExclusion: コピー先への書き込みに失敗しました。");
    return 0;
  }
  return 1;
}

// Can run more than once: CopyNTFSWithExclusion calls it and the destructor calls it again. A
// writer left over from a copy that stopped early is finished and joined here before it is
// destroyed.
void CNTFSEqualCopyWithExclusion::Reset() {
  m_DriveLetter = 0;
  std::memset(&m_SourceDrive, 0, sizeof m_SourceDrive);
  std::memset(&m_TargetDrive, 0, sizeof m_TargetDrive);
  m_ExcludePaths.clear();
  m_DeleteOperations.clear();
  m_MFTBitmap.clear();
  m_VolumeBitmap.clear();
  m_TransferBuffer.clear();
  m_TransferBuffer.shrink_to_fit();
  if (m_Writer) {
    m_Writer->SetFinish();
    m_Writer->WaitThread();
    if (g_ActiveWriteIO.load() == m_Writer.get())
      g_ActiveWriteIO.store(nullptr);
    m_Writer.reset();
  }
}

// ---- Source side --------------------------------------------------------------------------------

void CNTFSEqualCopyWithExclusion::ReadSourceDirtyBit() {
  // Starts from dirty, so a $Volume record or attribute that cannot be read leaves the flag on the
  // target alone instead of declaring the volume clean.
  m_SourceDirty = true;
  std::unique_ptr<CMFTFileRecord> volume = m_Partition.LoadFileRecord(kNtfsSysVolume);
  CMFTAttribute *info =
      volume ? volume->FindAttribute(kNtfsAttrVolumeInformation, u"", true) : nullptr;
  uint32_t size = 0;
  const uint8_t *value = info != nullptr ? info->GetData(volume.get(), &size) : nullptr;
  if (value != nullptr && size >= sizeof(NTFS_VOLUME_INFORMATION))
    m_SourceDirty = (plat::le16(value + ntfs_vinfo::kFlags) & ntfs_vinfo::kDirty) != 0;
}

int CNTFSEqualCopyWithExclusion::ExtractBitmaps() {
  CMFTFileRecord *mft = m_Partition.GetMFTRecord();
  const uint64_t cluster = m_Partition.GetBytesPerCluster();
  const uint64_t recordSize = m_Partition.GetBytesPerFileRecord();
  // Each bitmap has one bit per thing it counts ($MFT's records, the volume's clusters): a
  // larger size read from the records is damage and must not size the buffers.
  auto bounded = [&](CMFTFileRecord *record, uint32_t type, uint64_t bits, const char *what) {
    uint64_t size = 0;
    if (record == nullptr || !record->GetAttributeSize(type, u"", size))
      return false;
    if (size > ntfs_bitmap_bytes_allowed(bits, cluster)) {
      WriteLog(4,
               "CNTFSEqualCopyWithExclusion: %s is %llu bytes, more than %llu bits need: the "
               "volume is damaged",
               what, U64(size), U64(bits));
      return false;
    }
    return true;
  };
  uint64_t size = 0;
  // The checks depend on their order: the record size is tested before the division, and size
  // still holds the length of $MFT's data when the allowed bit count is computed from it.
  // GetAttributeData then reuses size for the bitmap. For example, 1 MiB of $MFT with 1024-byte
  // records gives 1024 bits.
  if (mft == nullptr || recordSize == 0 || !mft->GetAttributeSize(kNtfsAttrData, u"", size) ||
      !bounded(mft, kNtfsAttrBitmap, size / recordSize, "$MFT's bitmap") ||
      !mft->GetAttributeData(kNtfsAttrBitmap, u"", m_MFTBitmap, size)) {
    LOG_FALSE();
    return 0;
  }
  std::unique_ptr<CMFTFileRecord> bitmap = m_Partition.LoadFileRecord(kNtfsSysBitmap);
  if (!bitmap) {
    LOG_FALSE();
    return 0;
  }
  if (!bounded(bitmap.get(), kNtfsAttrData, m_Partition.GetClusterCount(), "$Bitmap") ||
      !bitmap->GetAttributeData(kNtfsAttrData, u"", m_VolumeBitmap, size))
    return 0;
  CMFTAttribute *data = bitmap->FindAttribute(kNtfsAttrData, u"", true);
  // Takes the smaller of the attribute's real size and the size loaded. CopyUsedCluster derives
  // its cluster limit from this value, not from the buffer's size.
  m_VolumeBitmapDataSize = data != nullptr ? std::min<uint64_t>(data->GetRealDataSize(), size) : 0;

  // $Bitmap is not trusted alone: a cluster that an in-use record's runs name is in use even
  // when its bit was lost, and is copied (the target's $Bitmap is written with it).
  MainContextScope context;
  uint64_t bytes = 0, clusters = 0, spc = 0, missing = 0;
  uint8_t *united =
      ntfs_get_union_bitmap(SourceHandle(), SourceBase(), &bytes, &clusters, &spc, &missing);
  if (united == nullptr) {
    WriteLog(4, "CNTFSEqualCopyWithExclusion: コピー元のファイルレコードを読み取れません。");
    return 0;
  }
  // The bits are added before the exclusion analysis. Done after it, this would set again the bits
  // that ReleaseSpace had cleared, and the excluded clusters would be copied. The two buffers may
  // differ in length, so only the common part is combined.
  for (uint64_t i = 0; i < std::min<uint64_t>(bytes, m_VolumeBitmap.size()); ++i)
    m_VolumeBitmap[i] |= united[i];
  ntfs_free(united);
  if (missing != 0)
    WriteLog(2,
             "CNTFSEqualCopyWithExclusion: $Bitmap に記録されていないクラスター %llu 個がファイル"
             "レコードで使用されているため、コピーします。",
             U64(missing));
  return 1;
}

int CNTFSEqualCopyWithExclusion::LoadExtendFileIndex() {
  m_ObjIdRecord = m_ReparseRecord = UINT64_MAX;
  std::unique_ptr<CMFTFileRecord> extend = m_Partition.LoadFileRecord(kNtfsSysExtend);
  if (!extend) {
    LOG_FALSE();
    return 0;
  }
  CMFTDirectoryOperator index;
  if (!index.Load(extend.get(), u"$I30")) {
    LOG_FALSE();
    return 0;
  }
  // A file reference holds the record number in its low 48 bits and a sequence number above them:
  // 0x0001000000000019 masked gives record 0x19. Comparing or loading the unmasked value would
  // name the wrong record.
  if (CMFTIndexEntryDirectory *e = index.FindDirectoryEntry(u"$ObjId"))
    m_ObjIdRecord = e->GetRecordNumber() & kNtfsRefRecordMask;
  if (CMFTIndexEntryDirectory *e = index.FindDirectoryEntry(u"$Reparse"))
    m_ReparseRecord = e->GetRecordNumber() & kNtfsRefRecordMask;
  return 1;
}

// Works in two passes. All paths are walked first, so each operation has gathered every excluded
// link of its file; only then does ReleaseSpace decide whether any name remains. A file with hard
// links in two excluded folders would look only partly excluded if this were decided after the
// first path.
int CNTFSEqualCopyWithExclusion::AnalyzeExcludePaths() {
  m_VisitedDirectories.clear();
  m_AnalysisBroken = false;
  char line[2048];
  for (const std::string &path : m_ExcludePaths) {
    if (ExcludePath(path)) {
      std::snprintf(line, sizeof line, "[ %s ] を除外対象に追加します。\r\n", path.c_str());
      // A path that cannot be resolved is logged and skipped. Once m_AnalysisBroken is set, part
      // of a tree may already be registered, so skipping is no longer possible and the copy stops
      // below.
      AddProgressText(line);
    } else if (!m_AnalysisBroken) {
      WriteLog(0, "[ %s ] の除外に失敗したためスキップします。", path.c_str());
    }
    // Tested before m_AnalysisBroken, because a cancelled walk returns FALSE through its parent
    // folders and sets that flag too; in the other order a cancellation would be logged as an
    // analysis error.
    if (IsCopyCancelled()) {
      AddProgressText("キャンセルにより分析を中止します。\r\n");
      return 0;
    }
    if (m_AnalysisBroken) {
      WriteLog(4, "[ %s ] の内容を分析できないため、コピーを中止します。", path.c_str());
      return 0;
    }
  }
  AddProgressText("使用中クラスターのリストを更新しています...\r\n");
  for (auto &[number, op] : m_DeleteOperations) {
    // FALSE is an ordinary result here, as for a file that keeps a name outside the exclusions,
    // and is therefore not treated as an error.
    op->ReleaseSpace();
    if (IsCopyCancelled())
      return 0;
  }
  m_VisitedDirectories.clear();
  return 1;
}

int CNTFSEqualCopyWithExclusion::ExcludePath(const std::string &path) {
  std::string rest = path;
  if (rest.size() >= 3 && rest[1] == ':' && rest[2] == '\\')
    rest = rest.substr(3);
  std::vector<std::string> components;
  // Empty pieces are dropped, so doubled or trailing separators do no harm: "a\\b\" gives a and b.
  // The loop ends because the last piece sets the position to one past the length.
  for (size_t at = 0; at <= rest.size();) {
    size_t end = rest.find('\\', at);
    if (end == std::string::npos)
      end = rest.size();
    if (end > at)
      components.push_back(rest.substr(at, end - at));
    at = end + 1;
  }
  if (components.empty())
    return 0;
  std::unique_ptr<CMFTFileRecord> directory = m_Partition.LoadFileRecord(kNtfsSysRoot);
  if (!directory)
    return 0;
  // Follows every component but the last, looking each one up in the index of the folder before
  // it. The last one is looked up separately below, because its entry, not just its record, is
  // what gets registered.
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    CMFTDirectoryOperator index;
    if (!index.Load(directory.get(), u"$I30"))
      return 0;
    CMFTIndexEntryDirectory *entry =
        index.FindDirectoryEntry(plat::text::utf8_to_utf16(components[i]));
    if (entry == nullptr)
      return 0;
    std::unique_ptr<CMFTFileRecord> next =
        m_Partition.LoadFileRecord(entry->GetRecordNumber() & kNtfsRefRecordMask);
    if (!next)
      return 0;
    directory = std::move(next);
  }
  const uint64_t parent = directory->GetRecordNumber();
  CMFTDirectoryOperator index;
  if (!index.Load(directory.get(), u"$I30"))
    return 0;
  CMFTIndexEntryDirectory *entry =
      index.FindDirectoryEntry(plat::text::utf8_to_utf16(components.back()));
  if (entry == nullptr)
    return 0;
  const uint64_t number = entry->GetRecordNumber() & kNtfsRefRecordMask;
  // The system files are never left out.
  if (number < kNtfsFirstUserRecord)
    return 0;
  uint32_t keyLength = 0;
  const uint8_t *key = entry->GetKey(keyLength);
  const int nameSpace = NameSpaceOf(key, keyLength);
  // The name and namespace are taken from the entry before the analysis, to recognise the other
  // half of a long and DOS name pair afterwards.
  const std::u16string found = entry->GetName();
  if (!AnalyzeIndexEntry(entry, 1, path))
    return 0;

  // A long name and its DOS name are two entries of the same folder: both go. The pair is
  // read from the record itself.
  if (!IsPairedNameSpace(nameSpace))
    return 1;
  std::unique_ptr<CMFTFileRecord> record = m_Partition.LoadFileRecord(number);
  if (!record) {
    // The first name is already registered at this point. Skipping the path now would remove one
    // name of the pair and keep the other, so the failure stops the whole copy.
    m_AnalysisBroken = true;
    return 0;
  }
  std::vector<CMFTAttribute *> attributes;
  record->CollectAttributes(attributes, true);
  const std::string prefix = path.substr(0, path.size() - components.back().size());
  for (CMFTAttribute *a : attributes) {
    if (a->GetType() != kNtfsAttrFileName)
      continue;
    uint32_t length = 0;
    const uint8_t *value = a->GetData(record.get(), &length);
    std::u16string name;
    uint64_t owner = 0;
    // Accepts only the other half of the pair in this same folder. If the path named "Program
    // Files", the attribute with that name is passed over and "PROGRA~1" is taken; given the short
    // name, it works the other way round. Links in other folders have another parent and stay.
    if (!ParseFileNameKey(value, length, name, owner) || (owner & kNtfsRefRecordMask) != parent ||
        !IsPairedNameSpace(NameSpaceOf(value, length)) || name == found)
      continue;
    CMFTIndexEntryDirectory *partner = index.FindDirectoryEntry(name);
    if (partner == nullptr || (partner->GetRecordNumber() & kNtfsRefRecordMask) != number)
      continue;
    // For a folder this adds just the second link: its record is already in m_VisitedDirectories,
    // so its content is not walked again.
    if (!AnalyzeIndexEntry(partner, 1, prefix + Utf8(name))) {
      m_AnalysisBroken = true;
      return 0;
    }
  }
  return 1;
}

// Registers the entry as a link to be removed and, for a folder, recurses into its children with
// topLevel 0. FALSE for the top entry may mean only that the path is skipped, while any child that
// fails marks the analysis broken, since a folder cannot go while part of its content is
// unaccounted for.
int CNTFSEqualCopyWithExclusion::AnalyzeIndexEntry(CMFTIndexEntryDirectory *entry, int topLevel,
                                                   const std::string &path) {
  if (entry == nullptr || IsCopyCancelled())
    return 0;
  const uint64_t number = entry->GetRecordNumber() & kNtfsRefRecordMask;
  if (number < kNtfsFirstUserRecord)
    return 0;
  std::unique_ptr<CMFTFileRecord> record = m_Partition.LoadFileRecord(number);
  // An entry naming a record that was reused since (another sequence number) names no file.
  if (!record || !record->IsInUse() ||
      (entry->GetSequenceNumber() != 0 &&
       entry->GetSequenceNumber() != record->GetSequenceNumber()))
    return 0;
  CMFTOperationDelete *op = GetDeleteOperation(record.get(), topLevel);
  if (op == nullptr || !op->AddLink(entry, path))
    return 0;
  // The link is added before this test, so each name of a folder is recorded although its content
  // is walked once. The set also ends the recursion if a damaged index leads back to a folder
  // already entered.
  if (!record->IsDirectory() || !m_VisitedDirectories.insert(number).second)
    return 1;
  if (topLevel) {
    char line[2048];
    std::snprintf(line, sizeof line, "[ %s ] に含まれるファイル・フォルダーを分析中...\r\n",
                  path.c_str());
    AddProgressText(line);
  }
  CMFTDirectoryOperator index;
  std::vector<CMFTIndexEntry *> entries;
  if (!index.Load(record.get(), u"$I30") || !index.ListEntries(entries)) {
    m_AnalysisBroken = true;
    return 0;
  }
  for (CMFTIndexEntry *child : entries) {
    // Only directory entries carry a name and a file reference to follow; another entry type in a
    // folder index means the content cannot be analysed.
    auto *d = dynamic_cast<CMFTIndexEntryDirectory *>(child);
    if (d == nullptr) {
      m_AnalysisBroken = true;
      return 0;
    }
    const std::u16string &name = d->GetName();
    if (name.empty() || name == u"." || name == u"..")
      continue;
    if (!AnalyzeIndexEntry(d, 0, path + "\\" + Utf8(name))) {
      m_AnalysisBroken = true;
      return 0;
    }
  }
  return 1;
}

// Returns the one operation of a record, creating it on first use, so that all links of a file
// meet in the same object. The map owns it; callers only borrow the pointer. An existing operation
// keeps the topLevel it was created with. Null means that it could not be created, initialized or
// stored.
CMFTOperationDelete *CNTFSEqualCopyWithExclusion::GetDeleteOperation(CMFTFileRecord *record,
                                                                     int topLevel) {
  if (record == nullptr)
    return nullptr;
  auto it = m_DeleteOperations.find(record->GetRecordNumber());
  if (it != m_DeleteOperations.end())
    return it->second.get();
  std::unique_ptr<CMFTOperationDelete> op;
  try {
    op = std::make_unique<CMFTOperationDelete>();
  } catch (const std::exception &) {
    return nullptr;
  }
  if (!op->Initialize(this, record, topLevel))
    return nullptr;
  // Taken before the move empties op. The object itself stays where it is, so the pointer remains
  // valid for as long as the map holds the operation.
  CMFTOperationDelete *raw = op.get();
  try {
    m_DeleteOperations.emplace(record->GetRecordNumber(), std::move(op));
  } catch (const std::exception &) {
    return nullptr;
  }
  return raw;
}

int CNTFSEqualCopyWithExclusion::CopyUsedCluster() {
  AddProgressText("使用中クラスターのコピーを開始します...\r\n");
  const uint64_t clusterUnits = m_Partition.GetBytesPerCluster() / kUnit;
  const uint64_t partitionUnits = SourceUnits().SectorCount;
  if (clusterUnits == 0 || m_VolumeBitmap.empty()) {
    LOG_FALSE();
    return 0;
  }
  // The backup boot sector lies past the last cluster, in the sector the boot sector's total
  // names.
  std::vector<uint8_t> boot(kUnit, 0);
  if (!mainhost::LibReadSectors(SourceHandle(), SourceBase(), 0, 1, boot.data())) {
    LOG_FALSE();
    return 0;
  }
  const uint64_t bps = m_Partition.GetBytesPerSector();
  // Converts the sector number into 512-byte units: with 4096-byte sectors and a total of 1000,
  // the backup starts at unit 8000 and takes 8 units. It is copied only if the partition has at
  // least 8008 units.
  const uint64_t backupUnit = plat::le64(boot.data() + ntfs_boot::kTotalSectors) * bps / kUnit;
  const uint64_t backupUnits = bps / kUnit;
  const bool copyBackup = backupUnit + backupUnits <= partitionUnits;

  // Clusters that end past the partition do not belong to it.
  const uint64_t clusters =
      std::min<uint64_t>(m_VolumeBitmapDataSize * 8, partitionUnits / clusterUnits);
  uint64_t used = 0;
  for (uint64_t c = 0; c < clusters; ++c)
    used += Bit(m_VolumeBitmap, c) ? 1 : 0;
  // The expected total in 512-byte units, the same unit in which done is counted, so progress
  // reaches the total exactly when everything has been transferred.
  m_SectorsToCopy = used * clusterUnits + (copyBackup ? backupUnits : 0);

  void *from = SourceHandle(), *to = TargetHandle();
  const uint64_t fromBase = SourceBase(), toBase = TargetBase();
  uint64_t done = 0, steps = 0;
  // Moves one piece at the same relative position from source to target. The callers keep units
  // within the 8192 that the buffer holds. A failed read ends the copy unless I/O errors are to be
  // ignored; a failed write always ends it. A FALSE from the progress report also stops the copy.
  auto transfer = [&](uint64_t unit, uint64_t units) {
    const uint32_t n = static_cast<uint32_t>(units);
    if (!mainhost::LibReadSectors(from, fromBase, unit, n, m_TransferBuffer.data())) {
      WriteLog(4, "CopyUsedCluster: LibReadSectors error: %llu, %llu, %llu.", U64(fromBase),
               U64(unit), U64(units));
      if (g_IgnoreIoErrors.load() != 1) {
        LOG_FALSE();
        return false;
      }
      // Unreadable sectors are written as zeros, never as what the buffer held before.
      std::memset(m_TransferBuffer.data(), 0, units * kUnit);
    }
    if (!mainhost::LibWriteSectors(to, toBase, unit, n, m_TransferBuffer.data())) {
      WriteLog(4, "CopyUsedCluster: LibWriteSectors error: %llu, %llu, %llu.", U64(toBase),
               U64(unit), U64(units));
      LOG_FALSE();
      return false;
    }
    done += units;
    if (!mainhost::LibReportProgress(done, m_SectorsToCopy)) {
      LOG_FALSE();
      return false;
    }
    return true;
  };
  for (uint64_t c = 0; c < clusters;) {
    if (!Bit(m_VolumeBitmap, c)) {
      ++c;
      // Clear clusters transfer nothing and would report nothing; a report after every 4096 of
      // them keeps a request to stop from being missed across a long free area.
      if (++steps % kProgressEveryClusters == 0 &&
          !mainhost::LibReportProgress(done, m_SectorsToCopy)) {
        LOG_FALSE();
        return 0;
      }
      continue;
    }
    const uint64_t first = c;
    uint64_t units = 0;
    // Gathers adjacent used clusters into one run until a clear bit, the end of the volume or the
    // run limit: with 8-unit clusters at most 512 clusters, or 4096 units.
    while (c < clusters && Bit(m_VolumeBitmap, c) && units < kRunUnits) {
      units += clusterUnits;
      ++c;
    }
    // A cluster is never split: a run of one large cluster may pass the run limit.
    for (uint64_t at = 0; at < units;) {
      const uint64_t n = std::min<uint64_t>(units - at, kTransferBytes / kUnit);
      if (!transfer(first * clusterUnits + at, n))
        return 0;
      at += n;
    }
  }
  if (copyBackup && !transfer(backupUnit, backupUnits))
    return 0;
  return 1;
}

// ---- Target side --------------------------------------------------------------------------------

int CNTFSEqualCopyWithExclusion::UpdateDestFileSystem() {
  AddProgressText("コピー先パーティションのファイルシステムを更新しています...\r\n");
  for (auto &[number, op] : m_DeleteOperations) {
    // The conditions are evaluated from left to right, so the four steps run in this order and the
    // first failure prevents those after it and supplies the name for the log. The record itself
    // is changed only after its index entries have been removed.
    const char *failed = !op->RemoveIndexEntries()   ? "RemoveIndexEntries"
                         : !op->RemoveObjectId()     ? "RemoveObjectId"
                         : !op->RemoveReparsePoint() ? "RemoveReparsePoint"
                         : !op->UpdateFileRecord()   ? "UpdateFileRecord"
                                                     : nullptr;
    if (failed != nullptr) {
      WriteLog(4, "UpdateDestFileSystem: ファイルレコード %llu の %s に失敗しました。", U64(number),
               failed);
      return 0;
    }
    if (IsCopyCancelled())
      return 0;
  }
  return 1;
}

// Runs after all operations, on the records they handed over through AddRecordToFree. A record no
// longer in use is passed over without a write. One that cannot be read or written stops the copy.
int CNTFSEqualCopyWithExclusion::FreeExtensionRecords() {
  for (uint64_t number : m_RecordsToFree) {
    std::unique_ptr<CMFTFileRecord> record = m_Partition.LoadFileRecord(number);
    if (!record) {
      WriteLog(4, "FreeExtensionRecords: ファイルレコード %llu を読み取れません。", U64(number));
      return 0;
    }
    if (!record->IsInUse())
      continue;
    record->SetDeleted();
    if (!record->WriteFileRecord()) {
      WriteLog(4, "FreeExtensionRecords: ファイルレコード %llu を書き込めません。", U64(number));
      return 0;
    }
    if (IsCopyCancelled())
      return 0;
  }
  return 1;
}

namespace {

// Writes bytes [0, length) of the content of the unnamed attribute `type` of `record` (and its
// extension records) over the attribute's clusters on the record's partition: every extent
// writes the part its VCNs cover. FALSE for a resident attribute, a sparse run inside the range,
// a range no extent covers, or a failed write.
int WriteNonResidentContent(CMFTFileRecord *record, uint32_t type, const uint8_t *data,
                            uint64_t length) {
  CNTFSPartition *partition = record->GetPartition();
  const uint64_t cluster = record->GetClusterSize();
  std::vector<CMFTAttribute *> attributes;
  record->CollectAttributes(attributes, true);
  uint64_t covered = 0;
  for (CMFTAttribute *a : attributes) {
    if (a->GetType() != type || !a->IsNameEqual(u"") || a->IsDeleted())
      continue;
    if (!a->IsNonResident())
      return 0;
    // Each extent brings its own starting VCN, so the position in data does not depend on the
    // order in which the attributes were collected.
    uint64_t vcn = a->GetStartVcn();
    for (const MFTDataRun &run : a->GetRuns()) {
      const uint64_t begin = vcn * cluster;
      vcn += run.Length;
      if (begin >= length)
        break;
      // With 4096-byte clusters and a length of 10240, a first run of 2 clusters writes 8192
      // bytes, and a following run of 4 clusters writes only the remaining 2048. A sparse run
      // counts as an error only if it begins inside the length, as the test above has already left
      // the loop otherwise.
      const uint64_t n = std::min<uint64_t>(run.Length * cluster, length - begin);
      if (run.Lcn < 0)
        return 0;
      for (uint64_t at = 0; at < n;) {
        // Limits one call to 1 GiB, so the size fits the unsigned argument.
        const uint64_t piece = std::min<uint64_t>(n - at, 0x40000000);
        if (!partition->Write(static_cast<uint64_t>(run.Lcn) * cluster + at,
                              static_cast<unsigned>(piece), data + begin + at,
                              static_cast<unsigned>(piece)))
          return 0;
        at += piece;
      }
      covered += n;
    }
  }
  // A gap between extents leaves covered below length and gives FALSE, although the parts that
  // were found have been written by then.
  return covered == length ? 1 : 0;
}

} // namespace

int CNTFSEqualCopyWithExclusion::WriteKeptRecordIfChanged(CMFTFileRecord *record) {
  return record->IsModified() ? record->WriteFileRecord() : 1;
}

// Writes the in-memory bitmap over the target's $Bitmap content. It holds the clusters added from
// the records' runs and lacks those that ReleaseSpace cleared, so the target shows the excluded
// files' space as free.
int CNTFSEqualCopyWithExclusion::UpdateVolumeBitmap() {
  std::unique_ptr<CMFTFileRecord> bitmap = m_Partition.LoadFileRecord(kNtfsSysBitmap);
  if (!bitmap) {
    LOG_FALSE();
    return 0;
  }
  return WriteNonResidentContent(bitmap.get(), kNtfsAttrData, m_VolumeBitmap.data(),
                                 m_VolumeBitmap.size());
}

int CNTFSEqualCopyWithExclusion::UpdateMFTBitmap() {
  CMFTFileRecord *mft = m_Partition.GetMFTRecord();
  if (mft == nullptr || m_MFTBitmap.empty())
    return 0;
  CMFTAttribute *bitmap = mft->FindAttribute(kNtfsAttrBitmap, u"", true);
  if (bitmap == nullptr)
    return 0;
  // A non-resident bitmap is written to its own clusters and the $MFT record stays as it is. A
  // small resident one lies inside the record, which then has to be changed and written itself.
  if (bitmap->IsNonResident())
    return WriteNonResidentContent(mft, kNtfsAttrBitmap, m_MFTBitmap.data(), m_MFTBitmap.size());
  if (!mft->SetAttributeData(kNtfsAttrBitmap, m_MFTBitmap.data(), m_MFTBitmap.size()))
    return 0;
  return WriteKeptRecordIfChanged(mft);
}

int CNTFSEqualCopyWithExclusion::ClearVolumeDirtyFlag() {
  std::unique_ptr<CMFTFileRecord> volume = m_Partition.LoadFileRecord(kNtfsSysVolume);
  CMFTAttribute *info =
      volume ? volume->FindAttribute(kNtfsAttrVolumeInformation, u"", true) : nullptr;
  uint32_t size = 0;
  const uint8_t *value = info != nullptr ? info->GetData(volume.get(), &size) : nullptr;
  if (value == nullptr || size < sizeof(NTFS_VOLUME_INFORMATION))
    return 0;
  const uint16_t flags = plat::le16(value + ntfs_vinfo::kFlags);
  if ((flags & ntfs_vinfo::kDirty) == 0)
    return 1;
  // Edited in a separate buffer and handed back through SetAttributeData, so the record is changed
  // only by its own method. Only the dirty bit is removed; the other volume flags keep their
  // values.
  std::vector<uint8_t> changed(value, value + size);
  plat::put_le16(changed.data() + ntfs_vinfo::kFlags,
                 static_cast<uint16_t>(flags & ~unsigned{ntfs_vinfo::kDirty}));
  if (!volume->SetAttributeData(kNtfsAttrVolumeInformation, changed.data(), changed.size()))
    return 0;
  return volume->WriteFileRecord();
}

int CNTFSEqualCopyWithExclusion::RefreshMFTMirror() {
  CMFTFileRecord *mft = m_Partition.GetMFTRecord();
  std::unique_ptr<CMFTFileRecord> mirror = m_Partition.LoadFileRecord(kNtfsSysMftMirr);
  CMFTAttribute *data = mirror ? mirror->FindAttribute(kNtfsAttrData, u"", true) : nullptr;
  uint64_t mftSize = 0;
  if (mft == nullptr || data == nullptr || !data->IsNonResident() ||
      !mft->GetAttributeSize(kNtfsAttrData, u"", mftSize)) {
    LOG_FALSE();
    return 0;
  }
  // The mirror holds as many first records as its clusters take.
  const uint64_t bytes = std::min<uint64_t>(data->GetAllocatedSize(), mftSize);
  std::vector<uint8_t> image;
  // The 16 MiB limit keeps a damaged allocation size from demanding a huge buffer, and also makes
  // the cast to 32 bits lossless. The image is read from the target's $MFT, so it includes the
  // changes made by the steps before.
  if (bytes == 0 || bytes > 0x1000000 || !AllocateZeroed(image, bytes) ||
      !mft->ReadAttributeData(kNtfsAttrData, u"", image.data(), 0, static_cast<uint32_t>(bytes)) ||
      !WriteNonResidentContent(mirror.get(), kNtfsAttrData, image.data(), bytes)) {
    LOG_FALSE();
    return 0;
  }
  return 1;
}

int CopyNTFSWithExclusion(LogicDRIVE *source, LogicDRIVE *target) {
  CNTFSEqualCopyWithExclusion copy;
  int result = 0;
  // Copy runs only on what Initialize prepared: without its buffer and writer nothing is copied.
  if (copy.Initialize(source, target))
    result = copy.Copy();
  copy.Reset();
  return result;
}
