// CNTFSEqualCopyWithExclusion: the copy of an NTFS partition onto a target partition of the same
// size that leaves chosen files and folders out. The used clusters (without those of the excluded
// items) go to the same clusters of the target; then the copy's own file system is edited so
// that the excluded items no longer exist in it: their directory, object id and reparse index
// entries and their file records go, and the target's $Bitmap, $MFT bitmap and $MFTMirr follow.
//
// The source is only read. Sector transfers go through LibReadSectors and LibWriteSectors (while
// the cluster copy runs, through the installed CWriteIO). Results are 1 (done) or 0 (failed,
// logged); a failed copy leaves the target partly written, and the copy run reports the
// partition as failed. Any failed edit of the target, and any write the writer could not make,
// fails the copy.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "duplora/copyengine/mft_operation_delete.h"
#include "duplora/copyengine/ntfs_partition.h"
#include "duplora/diskmodel/logic_records.h"

class CWriteIO;
class CMFTIndexEntryDirectory;

// Counts the set bits of the first `length` bytes of `buffer` into *result.
void CountSetBits(const uint8_t *buffer, uint64_t length, uint64_t *result);

class CNTFSEqualCopyWithExclusion : public CMFTDeleteContext {
public:
  CNTFSEqualCopyWithExclusion();
  ~CNTFSEqualCopyWithExclusion() override;
  CNTFSEqualCopyWithExclusion(const CNTFSEqualCopyWithExclusion &) = delete;
  CNTFSEqualCopyWithExclusion &operator=(const CNTFSEqualCopyWithExclusion &) = delete;

  // The delete operation of the record's number, created (and initialised with `topLevel`) on
  // first use; null when it cannot be initialised.
  virtual CMFTOperationDelete *GetDeleteOperation(CMFTFileRecord *record, int topLevel);
  // Loads the $MFT bitmap and the volume bitmap ($Bitmap's data) of the open partition.
  virtual int ExtractBitmaps();
  // Copies the used clusters to the same clusters of the target, and the backup boot sector.
  virtual int CopyUsedCluster();
  // Runs the target-side steps of every delete operation; 0 at the first failed one.
  virtual int UpdateDestFileSystem();
  // Frees the records of the records-to-free set on the target.
  virtual int FreeExtensionRecords();
  // Writes the volume bitmap into the target's $Bitmap.
  virtual int UpdateVolumeBitmap();
  // Writes the $MFT bitmap into the target's $MFT.
  virtual int UpdateMFTBitmap();
  // Copies both records, allocates the transfer buffer, installs a writer on the target and
  // takes the exclusion paths of the source's drive letter. 0 when a buffer or the writer
  // cannot be had.
  virtual int Initialize(const LogicDRIVE *source, const LogicDRIVE *target);
  // The whole procedure. 1 or 0.
  virtual int Copy();

  // CMFTDeleteContext.
  CNTFSPartition *GetDeletePartition() override { return &m_Partition; }
  uint8_t *GetMFTBitmap(uint64_t *length) override;
  uint8_t *GetVolumeBitmap(uint64_t *length) override;
  uint64_t GetObjIdRecord() const override { return m_ObjIdRecord; }
  uint64_t GetReparseRecord() const override { return m_ReparseRecord; }
  void AddRecordToFree(uint64_t record) override { m_RecordsToFree.insert(record); }
  bool IsRecordReleased(uint64_t record) const override;

  // Finds $ObjId and $Reparse in the $Extend directory (record 11). 0 when that directory
  // cannot be read; a name not found leaves its record number at -1.
  int LoadExtendFileIndex();
  // Resolves every exclusion path, then releases the space of the excluded items in the
  // bitmaps. 0 when cancelled or when an excluded folder could not be walked whole.
  int AnalyzeExcludePaths();
  // Resolves one exclusion path ("C:\dir\name") and registers the entry it names, with the
  // other name of the pair (long and DOS name) in the same folder. 0 when the path is not found.
  int ExcludePath(const std::string &path);
  // Registers one directory entry with the delete operation of its record and walks a folder.
  int AnalyzeIndexEntry(CMFTIndexEntryDirectory *entry, int topLevel, const std::string &path);
  // Clears the target's dirty bit (bit 0 of the $Volume flags). 1 also when it is clear.
  int ClearVolumeDirtyFlag();
  // Writes the target's first records of $MFT into its $MFTMirr, as many as the mirror holds.
  int RefreshMFTMirror();
  void Reset();

  // The paths taken from the configuration for the source's letter.
  const std::vector<std::string> &GetExcludePaths() const { return m_ExcludePaths; }
  const std::map<uint64_t, std::unique_ptr<CMFTOperationDelete>> &GetDeleteOperations() const {
    return m_DeleteOperations;
  }
  uint64_t GetSectorsToCopy() const { return m_SectorsToCopy; }

protected:
  // The records as the copy run gives them (start and length in disk sectors).
  LogicDRIVE m_SourceDrive;
  LogicDRIVE m_TargetDrive;
  std::vector<std::string> m_ExcludePaths;
  std::map<uint64_t, std::unique_ptr<CMFTOperationDelete>> m_DeleteOperations;
  CProtectedNTFSPartition m_Partition;
  std::vector<uint8_t> m_MFTBitmap;
  std::vector<uint8_t> m_VolumeBitmap;
  uint64_t m_VolumeBitmapDataSize = 0;
  std::vector<uint8_t> m_TransferBuffer;
  uint64_t m_SectorsToCopy = 0;
  char16_t m_DriveLetter = 0;
  uint64_t m_ObjIdRecord = UINT64_MAX;
  uint64_t m_ReparseRecord = UINT64_MAX;
  std::set<uint64_t> m_VisitedDirectories;
  std::set<uint64_t> m_RecordsToFree;
  std::unique_ptr<CWriteIO> m_Writer;
  // Set when the source's dirty bit was set (or could not be read): the copy keeps it.
  bool m_SourceDirty = true;
  // Set when an excluded folder could not be walked whole: its half-registered contents would
  // leave records no index names, so the copy stops.
  bool m_AnalysisBroken = false;
  // Write failures of the run when the writer was installed.
  uint32_t m_WriteErrorsAtStart = 0;

  // Records as the partition object and the sector functions take them: start in the volume
  // library's 512-byte units.
  LogicDRIVE SourceUnits() const;
  LogicDRIVE TargetUnits() const;
  void *SourceHandle() const;
  void *TargetHandle() const;
  uint64_t SourceBase() const;
  uint64_t TargetBase() const;
  uint32_t UnitsPerSector(const LogicDRIVE &drive) const;
  // Lets the writer write what is queued, joins and removes it. 0 when a write failed.
  int FinishWriter();
  // Reads the source's $Volume flags into m_SourceDirty.
  void ReadSourceDirtyBit();
  // Writes the kept $MFT record when an attribute edit changed it in place.
  int WriteKeptRecordIfChanged(CMFTFileRecord *record);
};

// The entry of the same-size copy with exclusion: constructs the object, Initialize, Copy (not
// after a failed Initialize), Reset. 1 success, 0 failure. Both records carry the open disk
// handles of the copy run.
int CopyNTFSWithExclusion(LogicDRIVE *source, LogicDRIVE *target);
