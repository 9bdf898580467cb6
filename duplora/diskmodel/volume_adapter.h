// The main program's side of the volume library's host table: sector transfers through the
// copy run's asynchronous writer or the checked sector I/O, zero-filled allocation, progress,
// trace, time stamp, and the byte-range transfers of the partition-table layer.
//
// At this interface a sector is 512 bytes whatever the disk's own sector size; the handle is
// the DiskHandle of sector_io.h passed as void*.
#pragma once

#include <cstdint>

#include "duplora/diskmodel/sector_io.h"
#include "libs/volumelib/volume_host.h"

namespace mainhost {

// The host functions, as the table holds them.
int LibReadSectors(void *handle, uint64_t volumeStart, uint64_t sector, uint32_t count,
                   void *buffer);
int LibWriteSectors(void *handle, uint64_t volumeStart, uint64_t sector, uint32_t count,
                    const void *buffer);
// size + 4096 zero bytes; null (after a message box) for a negative size or no memory.
void *ntfs_malloc(int size);
void ntfs_free(void *block);
// SetCopyProgress: 0 when the copy is to stop.
int LibReportProgress(uint64_t done, uint64_t total);
// Logs "RegN: <text>" at level 1.
void LibRegTrace(const char *text);
// New NTFS records get a zero time stamp.
uint64_t ntfs_now();
uint32_t GetSectorSizeOfHandle(void *handle);

} // namespace mainhost

// Checked transfers of `count` 512-byte units at unit `unit` of a disk (byte offset unit x 512).
// On a disk whose sectors are larger, units that do not cover whole sectors are read through
// the covering sectors (and written back with the units patched in), so the volume library
// works on disks of 4096-byte sectors too. Answers as CheckedRead/WritePhysicalSector.
int CheckedReadUnits(DiskHandle handle, uint64_t unit, uint32_t count, void *buffer);
int CheckedWriteUnits(DiskHandle handle, uint64_t unit, uint32_t count, const void *data);

// The main program's host table.
const VolumeLibHost &MainVolumeLibHost();

// The calling thread's context of the main program (host table set, the ignore-I/O-errors
// choice copied in); installs it on the calling thread when it is not installed yet.
VolumeLibContext &InstallMainVolumeLibContext();

// Installs the main program's context for the length of a scope and puts back the one that was
// installed before (a library user with its own context, such as a test host, keeps it).
class MainContextScope {
public:
  MainContextScope() : previous_(volumelib_context()) { main_ = &InstallMainVolumeLibContext(); }
  ~MainContextScope() {
    if (previous_ != nullptr && previous_ != main_)
      volumelib_install(previous_);
  }
  MainContextScope(const MainContextScope &) = delete;
  MainContextScope &operator=(const MainContextScope &) = delete;

private:
  VolumeLibContext *previous_;
  VolumeLibContext *main_ = nullptr;
};

// Installs, for the length of a scope, a context for looking at volumes that are not being
// copied yet (what a partition holds): reads fail quietly, with no retry, log line or question
// (so the run's ignore-I/O-errors choice stays as it is), and writes are refused. The context
// installed before is put back at the end.
class ProbeContextScope {
public:
  ProbeContextScope();
  ~ProbeContextScope();
  ProbeContextScope(const ProbeContextScope &) = delete;
  ProbeContextScope &operator=(const ProbeContextScope &) = delete;

private:
  VolumeLibContext *previous_ = nullptr;
};

// Reads `bytes` at a byte offset in steps of at most 4 MiB into a scratch buffer, then copies
// it to the caller. FALSE on a failed allocation or read; the caller's buffer is written only
// on success. No retries, no message.
int ReadDiskBytes(DiskHandle handle, uint64_t offset, uint32_t bytes, void *buffer);
// Writes `bytes` from the source at a byte offset in steps of at most 4 MiB.
int WriteDiskBytes(DiskHandle handle, uint64_t offset, uint32_t bytes, const void *source);

// The value PumpMessages keeps, and the hook that dispatches the thread's pending window
// messages (the user interface installs one; without it there is nothing to dispatch).
extern int g_PumpedValue;
using MessagePump = void (*)();
void SetMessagePump(MessagePump pump);
// Keeps *value in g_PumpedValue when it differs, then dispatches the pending messages. 0.
int PumpMessages(int *value);

// Heads, sectors per track, cylinders and bytes per sector of a disk from g_LogicDiskTable.
// TRUE; an unknown disk byte gives zeros.
int GetDiskGeometryFromTable(void *ignored, uint32_t *heads, uint32_t *sectorsPerTrack,
                             uint32_t *cylinders, uint32_t *bytesPerSector, uint8_t diskByte);
