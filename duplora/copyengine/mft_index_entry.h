// Index entries of NTFS indexes in memory: CMFTIndexEntry (raw key and data) and its kinds for
// directory ($I30), object id ($O), reparse point ($R) and security ($SDH, $SII) indexes, each
// parsing one entry from a node, writing it back, moving its sub-node pointer, comparing keys
// and printing its key for the log; CreateIndexEntry makes the kind of an index by its name.
//
// Results are BOOL-like (1 TRUE, 0 FALSE); nothing throws. Load is given the bytes the node
// still holds and fails for an entry whose lengths or offsets reach past its own length or the
// node; Write fails rather than write past the entry's length or the given capacity.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/volumelib/ntfs_layout.h"
#include "platform/guid.h"

inline constexpr uint64_t kNoSubNode = UINT64_MAX;

class CMFTIndexEntry {
public:
  CMFTIndexEntry();
  CMFTIndexEntry(const CMFTIndexEntry &) = default;
  CMFTIndexEntry &operator=(const CMFTIndexEntry &) = delete;
  virtual ~CMFTIndexEntry();

  // Parses the entry at `bytes`, of which `available` belong to the node.
  virtual int Load(const uint8_t *bytes, uint32_t available);
  // Writes the entry (its entry-length bytes, cleared first) to `output` of `capacity` bytes.
  virtual int Write(uint8_t *output, uint32_t capacity);
  // Sets or (with kNoSubNode) drops the sub-node; flag bit 0 and the entry length follow.
  virtual void SetSubNodeVcn(uint64_t vcn);
  virtual uint64_t GetSubNodeVcn() const { return m_SubNodeVcn; }
  virtual int HasSubNode() const { return (m_Flags & ntfs_ientry::kSubNode) != 0; }
  virtual int IsLastEntry() const { return (m_Flags & ntfs_ientry::kLast) != 0; }
  virtual uint16_t GetDataOffset() const { return m_DataOffset; }
  virtual uint16_t GetDataLength() const { return m_DataLength; }
  virtual uint16_t GetEntryLength() const { return m_EntryLength; }
  virtual uint16_t GetKeyLength() const { return m_KeyLength; }
  virtual uint8_t GetFlags() const { return m_Flags; }
  // The key as text for the log (UTF-8).
  virtual std::string FormatKey() const;
  // < 0 this entry sorts before the key, 0 equal, > 0 the key sorts first.
  virtual int CompareKey(const uint8_t *key, uint32_t length) const;
  // The same against another entry; -1 for an entry of another kind.
  virtual int CompareEntry(const CMFTIndexEntry *other) const;

  // The key bytes (null when there are none) and their number.
  const uint8_t *GetKey(uint32_t &length) const;
  const std::vector<uint8_t> &GetData() const { return m_Data; }

protected:
  uint16_t m_DataOffset = 0;
  uint16_t m_DataLength = 0;
  uint16_t m_EntryLength = 0;
  uint16_t m_KeyLength = 0;
  uint8_t m_Flags = 0;
  uint64_t m_SubNodeVcn = kNoSubNode;
  std::vector<uint8_t> m_Key;
  std::vector<uint8_t> m_Data;

  // The common part of Load, without its key and data checks for the directory form (whose
  // bytes 0-7 are a file reference, not a data offset and length).
  int LoadHeader(const uint8_t *bytes, uint32_t available, bool withData);
  // The key's 32-bit (or 16-bit, 64-bit) field at `offset` of the key or data, when it fits.
  static bool Field(const std::vector<uint8_t> &bytes, uint32_t offset, uint32_t width,
                    uint64_t &value);
  static void PutField(std::vector<uint8_t> &bytes, uint32_t offset, uint32_t width,
                       uint64_t value);
};

// An entry of a directory index: key a $FILE_NAME value, bytes 0-7 the file's reference.
class CMFTIndexEntryDirectory : public CMFTIndexEntry {
public:
  CMFTIndexEntryDirectory() = default;
  CMFTIndexEntryDirectory(const CMFTIndexEntryDirectory &) = default;

  int Load(const uint8_t *bytes, uint32_t available) override;
  int Write(uint8_t *output, uint32_t capacity) override;
  void SetSubNodeVcn(uint64_t vcn) override;
  std::string FormatKey() const override;
  // `key` is a name of length / 2 UTF-16 units (up to its first zero); both names compared
  // upper-cased, unit by unit.
  int CompareKey(const uint8_t *key, uint32_t length) const override;
  // Names under CompareNoCase.
  int CompareEntry(const CMFTIndexEntry *other) const override;

  uint64_t GetRecordNumber() const { return m_RecordNumber; }
  uint16_t GetSequenceNumber() const { return m_SequenceNumber; }
  const std::u16string &GetName() const { return m_Name; }

private:
  uint16_t m_SequenceNumber = 0;
  uint64_t m_RecordNumber = 0;
  std::u16string m_Name;
};

// An entry of $ObjId's "$O" index: key the object id, data the MFT reference and birth ids.
class CMFTIndexEntryObjId : public CMFTIndexEntry {
public:
  int Load(const uint8_t *bytes, uint32_t available) override;
  int Write(uint8_t *output, uint32_t capacity) override;
  std::string FormatKey() const override;
  int CompareKey(const uint8_t *key, uint32_t length) const override;
  int CompareEntry(const CMFTIndexEntry *other) const override;

  plat::Guid m_ObjectId;
  uint64_t m_MftReference = UINT64_MAX;
  plat::Guid m_BirthVolumeId;
  plat::Guid m_BirthObjectId;
  plat::Guid m_DomainId;
};

// An entry of $Reparse's "$R" index: key the reparse tag and the file's reference.
class CMFTIndexEntryReparse : public CMFTIndexEntry {
public:
  int Load(const uint8_t *bytes, uint32_t available) override;
  int Write(uint8_t *output, uint32_t capacity) override;
  std::string FormatKey() const override;
  int CompareKey(const uint8_t *key, uint32_t length) const override;
  int CompareEntry(const CMFTIndexEntry *other) const override;

  uint32_t m_ReparseTag = 0;
  uint64_t m_RecordNumber = UINT64_MAX;
  uint16_t m_SequenceNumber = 0;
};

// The data of both security indexes: where a descriptor lies in the $SDS stream.
struct MFTSecurityData {
  uint32_t Hash = 0;
  uint32_t SecurityId = 0;
  uint64_t StreamOffset = UINT64_MAX; // -1 in a new entry
  uint32_t StreamLength = 0;

  // Each field only when the data is long enough for it.
  void Read(const std::vector<uint8_t> &data, uint16_t dataLength);
  void Write(std::vector<uint8_t> &data, uint16_t dataLength) const;
};

// An entry of $Secure's "$SDH" index: key hash and security id, data the descriptor's place.
class CMFTIndexEntrySDH : public CMFTIndexEntry {
public:
  int Load(const uint8_t *bytes, uint32_t available) override;
  int Write(uint8_t *output, uint32_t capacity) override;
  std::string FormatKey() const override;
  // A 4-byte key: the hash alone.
  int CompareKey(const uint8_t *key, uint32_t length) const override;
  int CompareEntry(const CMFTIndexEntry *other) const override;

  uint32_t m_KeyHash = 0;
  uint32_t m_KeySecurityId = 0;
  MFTSecurityData m_DataFields;
};

// An entry of $Secure's "$SII" index: key the security id, data as $SDH.
class CMFTIndexEntrySII : public CMFTIndexEntry {
public:
  int Load(const uint8_t *bytes, uint32_t available) override;
  int Write(uint8_t *output, uint32_t capacity) override;
  std::string FormatKey() const override;
  int CompareKey(const uint8_t *key, uint32_t length) const override;
  int CompareEntry(const CMFTIndexEntry *other) const override;

  uint32_t m_KeySecurityId = 0;
  MFTSecurityData m_DataFields;
};

// A new entry of the kind the index name names exactly ("$I30", "$O", "$SDH", "$SII", "$R");
// null for any other name.
std::unique_ptr<CMFTIndexEntry> CreateIndexEntry(std::u16string_view indexName);
