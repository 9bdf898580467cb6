// CNTFSResizeCopyWithExclusion: the copy of an NTFS partition into a target partition of another
// size (smaller, or larger when the copy is not to be extended afterwards). The target's layout
// is rebuilt: every file's clusters are written packed from cluster 0 up ($Boot first, at
// cluster 0), $MFT's data and the new $Bitmap are placed at a computed cluster further on,
// every run list is rewritten to the new places, and the target's $Bitmap, $MFT bitmap,
// $BadClus, $MFTMirr and both boot sectors are written anew. Excluded files and folders are
// left out as in the same-size copy, whose analysis, delete operations and target-side edits
// it shares.
//
// Target layout in clusters of the source's size: [0, packed) the packed data; free; the new
// $Bitmap; $MFT's data from the MFT start cluster; free; the clusters past the volume's end
// marked used in the bitmap. $LogFile is emptied (filled with 0xFF) in its new place: the
// records of a log name clusters that moved.
//
// Everything is planned before the first write: the packed clusters are counted record by
// record, and a target too small for them, the new $Bitmap and $MFT fails the copy with nothing
// written. Any record that cannot be read or does not fit after its runs were rewritten, any
// failed read (unless errors are ignored) or write, fails the copy.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "duplora/copyengine/ntfs_equal_copy_exclusion.h"

// Where $MFT and the new $Bitmap go on a target of `clusters` clusters that packs `packed`
// clusters from cluster 0: the MFT start is the first of 1/2, 3/4, 7/8, 15/16 of the volume that
// leaves room below it for the packed data and the bitmap and above it for $MFT; otherwise the
// middle of the free space (lowSpace). ok is false when they do not fit at all.
struct NtfsResizeLayout {
  bool ok = false;
  bool lowSpace = false;
  uint64_t mftStart = 0;
  uint64_t bitmapStart = 0;
};
NtfsResizeLayout PlanNtfsResizeLayout(uint64_t clusters, uint64_t packed, uint64_t bitmapClusters,
                                      uint64_t mftClusters);

// $Bitmap of a volume of `clusters` clusters: its data size (whole 8-byte words) and its
// allocated size (whole clusters of `clusterBytes`).
void NtfsBitmapSizes(uint64_t clusters, uint32_t clusterBytes, uint64_t *dataSize,
                     uint64_t *allocatedSize);

class CNTFSResizeCopyWithExclusion : public CNTFSEqualCopyWithExclusion {
public:
  // MFT chunks and the pack buffer: 4 MiB, the equal copy's transfer size. Both buffers live for
  // the whole copy beside the writer's ring; larger pieces gain no speed on a disk but cost their
  // memory twice. What is written does not depend on the size: chunks hold whole records, the
  // pack buffer whole clusters (a size below one record or one cluster fails the copy).
  static constexpr uint64_t kDefaultChunkBytes = 0x400000;

  explicit CNTFSResizeCopyWithExclusion(uint64_t chunkBytes = kDefaultChunkBytes);
  ~CNTFSResizeCopyWithExclusion() override;

  // The base's preparation, then the MFT, pack and work buffers, allocated once for the run.
  int Initialize(const LogicDRIVE *source, const LogicDRIVE *target) override;
  // Plans the layout, relocates every record's clusters and writes $MFT and the boot sectors.
  int CopyUsedCluster() override;
  // Writes the target's $Bitmap: the packed area, the bitmap, $MFT and the clusters past the end.
  int UpdateVolumeBitmap() override;

  // Transfers to the target at byte offsets of the partition (whole 512-byte units).
  int WriteToDestPartition(uint64_t offset, uint32_t length, const void *data);

  // The plan of the last copy (tests and logs).
  uint64_t GetTargetClusters() const { return m_TargetClusters; }
  uint64_t GetPackedClusters() const { return m_PlannedClusters; }
  uint64_t GetMFTStartCluster() const { return m_MFTStartCluster; }
  uint64_t GetBitmapStartCluster() const { return m_BitmapStartCluster; }
  uint64_t GetMirrorCluster() const { return m_MirrorCluster; }

private:
  enum class Placement { Packed, LogFile, MftData, VolumeBitmap, BadClusters };

  uint64_t m_ChunkBytes;
  std::vector<uint8_t> m_MFTBuffer;  // one chunk of $MFT data
  std::vector<uint8_t> m_PackBuffer; // consecutive packed clusters on their way to the target
  uint64_t m_PackStart = 0;          // target byte offset of the pack buffer's first byte
  uint64_t m_PackFill = 0;
  std::unique_ptr<CMFTFileRecord> m_WorkRecord;
  std::vector<uint8_t> m_RecordImage;
  uint64_t m_PackedCursor = 0; // next cluster of the packed area
  uint64_t m_PlannedClusters = 0;
  uint64_t m_TargetClusters = 0;
  uint64_t m_TargetSectors = 0; // the volume's sectors (its own sector size), backup excluded
  uint64_t m_MFTStartCluster = 0;
  uint64_t m_MFTClusters = 0;
  uint64_t m_BitmapStartCluster = 0;
  uint64_t m_BitmapDataSize = 0;
  uint64_t m_BitmapAllocated = 0;
  uint64_t m_MirrorCluster = UINT64_MAX;
  uint64_t m_RecordCount = 0;
  uint64_t m_ProgressCalls = 0;
  std::vector<uint8_t> m_TargetBitmap;
  std::vector<uint64_t> m_NearlyFull;
  std::map<uint64_t, std::vector<uint8_t>> m_HeldImages;

  Placement Classify(CMFTFileRecord *record, CMFTAttribute *attribute) const;
  // A record to relocate: in use, "FILE", and not freed by the exclusion.
  bool IsLiveImage(const uint8_t *image, uint64_t number) const;
  // Reads `length` bytes of the source's $MFT data at `offset` into the MFT buffer.
  int ReadMFTChunk(uint64_t offset, uint32_t length);
  // Counts the packed clusters and finds the nearly-full records (scan over the whole $MFT).
  int ScanRecords();
  // Relocates the attributes of the record image (in place). 0 on any failure.
  int RelocateRecord(uint8_t *image, uint64_t number);
  int RelocateAttribute(CMFTFileRecord *record, CMFTAttribute *attribute, bool emptyFill);
  // Appends `count` clusters (the source's from `lcn`, or 0xFF bytes) to the packed area.
  int PackClusters(int64_t lcn, uint64_t count, bool emptyFill);
  int WriteToDestPartitionPackFlush();
  int CheckProgress();
  int WriteBootSectors();
  void ReleaseResizeBuffers();
};

// The entry of the resize copy: constructs the object, Initialize, Copy (not after a failed
// Initialize). 1 or 0. The target record's length is the new partition size in sectors.
int ResizeCopyNTFSWithExclusion(LogicDRIVE *source, LogicDRIVE *target);
