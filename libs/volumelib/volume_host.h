// Host table, current-volume context and trace hooks of the volume library.
//
// The library never opens a disk, allocates memory or talks to the user by itself: every
// sector transfer, allocation, progress report and trace line goes through the host table
// of the context that the user installed on the calling thread. The main program and the
// write filter each install their own context, so both can use the library in one process.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// The functions a host supplies. At this interface a sector is a unit of 512 bytes; the
// host adds the volume start to the sector number. Results of the transfers: 1 done, 0
// failed (after the host's own retries and questions), -1 failed as well.
struct VolumeLibHost {
  int (*LibReadSectors)(void *handle, uint64_t volume_start, uint64_t sector, uint32_t count,
                        void *buffer);
  int (*LibWriteSectors)(void *handle, uint64_t volume_start, uint64_t sector, uint32_t count,
                         const void *buffer);
  // Zero-filled block with 4096 further zero bytes beyond the size; null for a negative size.
  void *(*ntfs_malloc)(int size);
  void (*ntfs_free)(void *block);
  // 0 when the user asked to stop, otherwise non-zero.
  int (*LibReportProgress)(uint64_t done, uint64_t total);
  void (*LibRegTrace)(const char *text);
  // Time stamp for new NTFS records.
  uint64_t (*ntfs_now)();
  // Bytes per sector of the disk behind the handle; 512 when unknown.
  uint32_t (*GetSectorSizeOfHandle)(void *handle);
};

// The library-wide state a user installs. Entries read the current volume from here.
struct VolumeLibContext {
  const VolumeLibHost *host = nullptr;
  void *g_LibDiskHandle = nullptr;       // the current volume's disk or volume handle
  uint64_t g_LibPartitionStart = 0;      // its start, in 512-byte sectors
  void *g_LibSourceDiskHandle = nullptr; // source side of the FAT and exFAT copies
  uint64_t g_LibSourcePartitionStart = 0;
  uint32_t g_NtfsNameConversion = 1; // 0x01 UTF-8, else 0x02 Latin-1, else refused
  uint32_t g_NtfsRawMode = 0;        // set by the resize engine, never cleared
  // The host program's ignore-I/O-errors choice, read by the sector-range copy: 1 means a
  // failed transfer is skipped without asking.
  uint8_t g_IgnoreIoErrors = 0;
  uint8_t *g_CopySectorsBuffer = nullptr; // work buffer of the sector-range copy
};

// Installs `context` as the calling thread's current context; returns the previous one.
VolumeLibContext *volumelib_install(VolumeLibContext *context);
// The calling thread's current context (null when none is installed).
VolumeLibContext *volumelib_context();

// Host calls through the current context. Without a context or host function the calls
// fail (transfers 0, allocation null, progress non-zero, sector size 512).
int LibReadSectors(void *handle, uint64_t volume_start, uint64_t sector, uint32_t count,
                   void *buffer);
int LibWriteSectors(void *handle, uint64_t volume_start, uint64_t sector, uint32_t count,
                    const void *buffer);
void *ntfs_malloc(int size);
void ntfs_free(void *block);
int LibReportProgress(uint64_t done, uint64_t total);
void LibRegTrace(const char *text);
uint64_t ntfs_now();
uint32_t GetSectorSizeOfHandle(void *handle);
size_t lib_strcspn(const char *text, const char *set);
char *lib_strpbrk(const char *text, const char *set);

} // extern "C"

// Debug trace hook: category mask 4 mount steps, 64 directory listing, 256 attribute
// loading, 1024 name conversion. Writes nothing.
void ntfs_debug(uint32_t mask, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Error trace hook: damaged on-disk data and failed transfers; the line goes to the host's
// trace function so that a damaged volume leaves a log line.
void ntfs_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Allocation helpers over ntfs_malloc: sizes above INT_MAX are refused with null.
void *ntfs_alloc_bytes(uint64_t size);
// Grows a block to `new_size` bytes, keeping `old_size` bytes; the new tail is zero. The old
// block is freed on success and kept on failure (null answered).
void *ntfs_realloc_bytes(void *block, uint64_t old_size, uint64_t new_size);
