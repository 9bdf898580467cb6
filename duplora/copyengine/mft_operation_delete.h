// CMFTOperationDelete: the removal of one file record's excluded names from an NTFS copy - its
// clusters and records released in the copy's bitmaps, its directory, object id and reparse
// index entries removed, and the record freed or rid of the excluded names - and
// CMFTDeleteContext, what it needs of the copy that runs it.
//
// Results are BOOL-like (1 TRUE, 0 FALSE); nothing throws. The only log lines are Initialize's
// "FALSE: %s %s %d" lines (unit MFTOperationDelete, level 4).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "duplora/copyengine/mft_index_entry.h"

class CMFTFileRecord;
class CNTFSPartition;

// What a delete operation needs of the NTFS copy that holds it (the copy class derives from
// this): its partition object, the in-memory bitmaps it writes to the target itself, the
// records of $ObjId and $Reparse, and the set of extension records it frees afterwards.
class CMFTDeleteContext {
public:
  virtual ~CMFTDeleteContext() = default;
  // The partition object: open on the source during the analysis, on the target afterwards.
  virtual CNTFSPartition *GetDeletePartition() = 0;
  // The $MFT bitmap (one bit per file record) and the volume bitmap (one bit per cluster);
  // null when not loaded. `length` takes the buffer's length in bytes.
  virtual uint8_t *GetMFTBitmap(uint64_t *length) = 0;
  virtual uint8_t *GetVolumeBitmap(uint64_t *length) = 0;
  // Record numbers of $ObjId and $Reparse; -1 when the volume has none.
  virtual uint64_t GetObjIdRecord() const = 0;
  virtual uint64_t GetReparseRecord() const = 0;
  // An extension record to be marked free once all operations ran.
  virtual void AddRecordToFree(uint64_t record) = 0;
  // True when record `record` goes as a whole (every name excluded): its own index is not
  // edited, as it disappears with it (and on a copy its clusters may not even be copied).
  virtual bool IsRecordReleased(uint64_t record) const {
    (void)record;
    return false;
  }
};

class CMFTOperationDelete {
public:
  CMFTOperationDelete();
  virtual ~CMFTOperationDelete();
  CMFTOperationDelete(const CMFTOperationDelete &) = delete;
  CMFTOperationDelete &operator=(const CMFTOperationDelete &) = delete;

  // Releases the record's clusters, its record and its extension records in the copy's
  // bitmaps when every name of the file goes (its $FILE_NAME attributes, long and short names
  // alike, are no more than the links). FALSE, changing nothing, when a name stays, a bitmap
  // is missing or the record does not load.
  virtual int ReleaseSpace();

  // Binds to the copy and the record (`topLevel` 1 when an exclusion named it, 0 when it lies
  // inside an excluded folder) and takes the record's object id and reparse keys.
  int Initialize(CMFTDeleteContext *copy, CMFTFileRecord *record, int topLevel);
  // Keeps a copy of a directory entry that names the record (the path is kept beside it). A
  // link already kept (the same parent and name, reached through two exclusion paths) is not
  // kept twice: the links are counted against the file's names.
  int AddLink(const CMFTIndexEntryDirectory *entry, const std::string &path);
  // Removes each link from its parent directory's index and writes that index back, except
  // where the parent goes as a whole (its index goes with it). FALSE when a link's parent,
  // index or entry cannot be had or the index cannot be written (the other links are still
  // removed).
  int RemoveIndexEntries();
  // Removes the file's entry from the "$O" index of $ObjId (whole file with an object id
  // only; TRUE when there is nothing to do).
  int RemoveObjectId();
  // The same for the "$R" index of $Reparse.
  int RemoveReparsePoint();
  // Whole file: the base record marked free and written (read without its attribute list,
  // whose clusters a copy leaves out; the copy frees the extension records it was given).
  // Otherwise the excluded names dropped from it and extension records left unused cleared in
  // the $MFT bitmap. FALSE when the record does not load or cannot be written.
  int UpdateFileRecord();

  uint64_t GetRecordNumber() const { return m_RecordNumber; }
  int IsTopLevel() const { return m_TopLevel; }
  int IsWholeFile() const { return m_WholeFile; }
  size_t GetLinkCount() const { return m_Links.size(); }
  const std::vector<uint8_t> &GetObjectIdKey() const { return m_ObjectIdKey; }
  const std::vector<uint8_t> &GetReparseKey() const { return m_ReparseKey; }

private:
  CMFTDeleteContext *m_Copy = nullptr;
  std::vector<std::unique_ptr<CMFTIndexEntryDirectory>> m_Links;
  std::vector<std::string> m_LinkPaths;
  uint64_t m_RecordNumber = UINT64_MAX;
  int m_TopLevel = 0;
  int m_WholeFile = 0;
  std::vector<uint8_t> m_ObjectIdKey; // 16 bytes, or empty
  std::vector<uint8_t> m_ReparseKey;  // 12 bytes, or empty

  std::unique_ptr<CMFTFileRecord> LoadRecord(uint64_t number) const;
  // Removes `key` from index `indexName` of record `indexRecord` and writes the index back.
  int RemoveFromIndex(uint64_t indexRecord, const std::u16string &indexName,
                      const std::vector<uint8_t> &key) const;
};
