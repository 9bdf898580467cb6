// Host dispatch, current-context switch and trace hooks of the volume library.
#include "libs/volumelib/volume_host.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {
// Forwards the library's disk, memory, progress, trace and clock requests to the host table of the
// context installed on the calling thread. The pointer is thread-local, so a thread that has
// installed nothing gets the fallback answers even while another thread has a context. Each
// forwarder looks the table up afresh through host(), so a context switch takes effect with the
// next call. The allocation helpers and ntfs_error are built on these forwarders.
thread_local VolumeLibContext *t_context = nullptr;

const VolumeLibHost *host() { return t_context ? t_context->host : nullptr; }
} // namespace

extern "C" {

// Only the pointer is kept, so the context must outlive its installation. A nested user puts the
// returned pointer back when done.
VolumeLibContext *volumelib_install(VolumeLibContext *context) {
  VolumeLibContext *previous = t_context;
  t_context = context;
  return previous;
}

VolumeLibContext *volumelib_context() { return t_context; }

int LibReadSectors(void *handle, uint64_t volume_start, uint64_t sector, uint32_t count,
                   void *buffer) {
  const VolumeLibHost *h = host();
  if (!h || !h->LibReadSectors)
    return 0;
  return h->LibReadSectors(handle, volume_start, sector, count, buffer);
}

int LibWriteSectors(void *handle, uint64_t volume_start, uint64_t sector, uint32_t count,
                    const void *buffer) {
  const VolumeLibHost *h = host();
  if (!h || !h->LibWriteSectors)
    return 0;
  return h->LibWriteSectors(handle, volume_start, sector, count, buffer);
}

void *ntfs_malloc(int size) {
  const VolumeLibHost *h = host();
  if (size < 0 || !h || !h->ntfs_malloc)
    return nullptr;
  return h->ntfs_malloc(size);
}

void ntfs_free(void *block) {
  const VolumeLibHost *h = host();
  if (block && h && h->ntfs_free)
    h->ntfs_free(block);
}

int LibReportProgress(uint64_t done, uint64_t total) {
  const VolumeLibHost *h = host();
  // The fallback is 1 because 0 would read as the user asking to stop.
  if (!h || !h->LibReportProgress)
    return 1;
  return h->LibReportProgress(done, total);
}

void LibRegTrace(const char *text) {
  const VolumeLibHost *h = host();
  if (h && h->LibRegTrace)
    h->LibRegTrace(text);
}

uint64_t ntfs_now() {
  const VolumeLibHost *h = host();
  return h && h->ntfs_now ? h->ntfs_now() : 0;
}

uint32_t GetSectorSizeOfHandle(void *handle) {
  const VolumeLibHost *h = host();
  uint32_t size = h && h->GetSectorSizeOfHandle ? h->GetSectorSizeOfHandle(handle) : 0;
  // Also covers a host that answers 0, so callers can divide by the result.
  return size ? size : 512;
}

size_t lib_strcspn(const char *text, const char *set) { return strcspn(text, set); }

char *lib_strpbrk(const char *text, const char *set) {
  return const_cast<char *>(strpbrk(text, set));
}

} // extern "C"

void ntfs_debug(uint32_t, const char *, ...) {}

void ntfs_error(const char *format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  LibRegTrace(line);
}

void *ntfs_alloc_bytes(uint64_t size) {
  // Tested before the cast: 0x100000010 would otherwise narrow to 16 and give a far too small
  // block.
  if (size > static_cast<uint64_t>(INT_MAX))
    return nullptr;
  return ntfs_malloc(static_cast<int>(size));
}

void *ntfs_realloc_bytes(void *block, uint64_t old_size, uint64_t new_size) {
  void *grown = ntfs_alloc_bytes(new_size);
  if (!grown)
    return nullptr;
  if (block) {
    // The smaller size bounds the copy, so going from 100 to 40 bytes copies 40.
    memcpy(grown, block, old_size < new_size ? old_size : new_size);
    ntfs_free(block);
  }
  return grown;
}
