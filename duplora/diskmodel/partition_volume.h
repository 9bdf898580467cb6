// CPartition: byte-addressed reads and writes inside one volume reached by its drive letter
// ("\\.\C:"), and where that volume lies on its physical disk.
//
// The volume is opened without system buffering, so every transfer moves whole sectors: a byte
// range is widened to the sectors that hold it (never a sector past them, so the volume's last
// bytes can be reached), staged in a buffer aligned for the device, and a write merges the
// caller's bytes into the sectors it read first. Results are BOOL-like (1 TRUE, 0 FALSE).
#pragma once

#include <cstdint>
#include <memory>

namespace plat::storage {
class Volume;
}

class CPartition {
public:
  // All fields zero, no handle.
  CPartition();
  // Closes the handle.
  virtual ~CPartition();

  CPartition(const CPartition &) = delete;
  CPartition &operator=(const CPartition &) = delete;

  // Describes the volume of `letter`: bytes per sector, disk number, partition offset and
  // length, whether it answered the volume-information query; base offset 0. Opens and closes
  // a handle of its own; the kept handle is not touched. FALSE when the volume cannot be
  // opened or described (a failed device-number query is also shown in a message box).
  int Initialize(uint16_t letter);

  // Opens the volume of `letter` for reading and writing and keeps the handle (replacing one
  // kept before). FALSE for letter 0 (the handle is not touched) and when the open fails (the
  // handle is then cleared).
  virtual int Open(uint16_t letter);
  // Closes the kept handle, if any.
  virtual void Close();
  // Reads min(length, bufferSize) bytes at byte `offset` + base offset of the volume into
  // `buffer`. FALSE without a handle, without a sector size, or when the read fails (the
  // caller's buffer is then untouched).
  virtual int Read(uint64_t offset, unsigned bufferSize, void *buffer, unsigned length);
  // Writes min(length, bufferSize) bytes from `source` at byte `offset` + base offset; the
  // other bytes of the sectors touched keep their contents.
  virtual int Write(uint64_t offset, unsigned bufferSize, const void *source, unsigned length);

  // Locks the volume through the kept handle, trying once more after a second; when the second
  // try fails too the handle is closed and FALSE answered.
  int LockVolume();
  // Unlocks the volume; TRUE when no handle is kept.
  int UnlockVolume();

  uint32_t GetBytesPerSector() const { return m_BytesPerSector; }
  uint32_t GetDriveLetter() const { return m_DriveLetter; }
  uint64_t GetBaseOffset() const { return m_BaseOffset; }
  void SetBaseOffset(uint64_t offset) { m_BaseOffset = offset; }
  // Byte offset of the volume's partition on its disk, and its length in bytes.
  uint64_t GetStartingOffset() const { return m_StartingOffset; }
  uint64_t GetPartitionLength() const { return m_PartitionLength; }
  uint32_t GetDiskNumber() const { return m_DiskNumber; }
  // 1 when the volume answered the volume-information query (it has a known file system).
  uint32_t HasVolumeInformation() const { return m_VolumeInfoValid; }
  bool IsOpen() const { return m_hHandle != nullptr; }

protected:
  uint32_t m_BytesPerSector = 0;
  uint32_t m_DriveLetter = 0;
  uint64_t m_BaseOffset = 0;
  uint64_t m_StartingOffset = 0;
  uint64_t m_PartitionLength = 0;
  uint32_t m_DiskNumber = 0;
  uint32_t m_VolumeInfoValid = 0;
  std::unique_ptr<plat::storage::Volume> m_hHandle;

private:
  // The sectors holding [offset, offset + length) read into a fresh aligned buffer; `lead` is
  // where the range begins in it and `span` its size.
  struct Span;
  int ReadSpan(uint64_t offset, unsigned length, Span &span);
};
