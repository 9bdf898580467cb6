// Scoped helpers of the resize engine's operations: an open core A volume, an inode, a
// block of the host's memory, and the checks and little-endian stores they share.
#pragma once

#include <cstdint>

#include "libs/volumelib/ntfs_core_a.h"
#include "libs/volumelib/ntfs_core_a_write.h"
#include "libs/volumelib/volume_host.h"

namespace ntfs_resize_scope {

// Leaves the trace line that names the check an operation failed; answers `result` (0 failed,
// -1 stopped or no room).
inline int refused(const char *check, int result = 0) {
  ntfs_error("Error : resize drive Failed: %s.\n", check);
  return result;
}

// Handles of 0 and of all bits set name no disk.
inline bool handle_ok(void *handle) {
  return handle != nullptr && reinterpret_cast<uintptr_t>(handle) != UINTPTR_MAX;
}

// A core A volume closed and freed with the scope.
struct Vol {
  ntfs_vol_a *vol = nullptr;
  Vol() = default;
  Vol(const Vol &) = delete;
  Vol &operator=(const Vol &) = delete;
  ~Vol() { close(); }
  bool open(void *handle, uint64_t start, int32_t skip) {
    close();
    vol = ntfs_open_volume(handle, start, skip);
    return vol != nullptr;
  }
  void close() {
    if (vol) {
      ntfs_close_volume(vol);
      ntfs_free(vol);
      vol = nullptr;
    }
  }
};

// Opens the volume with core A's extension-record list switched on, so that the records
// carrying data runs of the last file opened are listed.
inline bool open_listing_extensions(Vol &v, void *handle, uint64_t start) {
  ntfs_a_globals()->ext_list_on = 1;
  bool opened = v.open(handle, start, 0);
  ntfs_a_globals()->ext_list_on = 0;
  return opened;
}

struct Inode {
  ntfs_ino_a ino{};
  Inode() = default;
  Inode(const Inode &) = delete;
  Inode &operator=(const Inode &) = delete;
  ~Inode() { ntfs_release_inode(&ino); }
};

// A block from ntfs_malloc freed with the scope.
struct Block {
  uint8_t *p = nullptr;
  Block() = default;
  explicit Block(uint64_t bytes) : p(static_cast<uint8_t *>(ntfs_alloc_bytes(bytes))) {}
  Block(const Block &) = delete;
  Block &operator=(const Block &) = delete;
  ~Block() { ntfs_free(p); }
};

// The engine state of one operation: the starts and buffers it installs, given back at the
// end whatever the outcome.
struct EngineRun {
  VolumeLibContext *ctx;
  uint64_t saved_target, saved_source;
  explicit EngineRun(VolumeLibContext *c)
      : ctx(c), saved_target(c->g_LibPartitionStart), saved_source(c->g_LibSourcePartitionStart) {}
  EngineRun(const EngineRun &) = delete;
  EngineRun &operator=(const EngineRun &) = delete;
  ~EngineRun() {
    ntfs_resize_state *st = ntfs_resize_globals();
    ntfs_free(st->g_ResizeBitmap);
    st->g_ResizeBitmap = nullptr;
    st->resize_bitmap_bytes = 0;
    ntfs_free(ctx->g_CopySectorsBuffer);
    ctx->g_CopySectorsBuffer = nullptr;
    ntfs_a_globals()->ext_list_on = 0;
    ctx->g_LibPartitionStart = saved_target;
    ctx->g_LibSourcePartitionStart = saved_source;
  }
};

} // namespace ntfs_resize_scope
