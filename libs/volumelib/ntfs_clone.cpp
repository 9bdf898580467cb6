// The NTFS packing clone on the core's mount and the resize engine's packed copy.
#include "libs/volumelib/ntfs_clone.h"

#include "libs/volumelib/ntfs_layout.h"
#include "libs/volumelib/ntfs_resize.h"
#include "libs/volumelib/volume_host.h"

namespace {

// A mounted volume unmounted and freed with the scope.
struct Mounted {
  ntfs_vol *vol = nullptr;
  ~Mounted() {
    if (vol) {
      ntfs_unmount(vol);
      ntfs_free(vol);
    }
  }
};

// An opened record cleared with the scope.
struct Opened {
  ntfs_ino ino{};
  bool open = false;
  ~Opened() {
    if (open)
      ntfs_clear_inode(&ino);
  }
};

} // namespace

uint64_t ntfs_next_set_bit(const uint8_t *bitmap, uint64_t after, uint64_t count) {
  if (!bitmap)
    return 0;
  for (uint64_t i = after + 1; i < count && i > after; ++i)
    if ((bitmap[i / 8] >> (i % 8)) & 1)
      return i;
  return 0;
}

ntfs_vol *ntfs_clone_open_volume(void *handle, uint64_t start, uint32_t value, int quiet,
                                 int skip) {
  (void)quiet;
  return ntfs_mount_handle(handle, start, skip ? NTFS_MOUNT_NO_FILES : NTFS_MOUNT_SYSTEM, value);
}

int ntfs_clone_packed(void *source, void *target, uint64_t source_start, uint64_t target_start,
                      uint64_t target_length) {
  VolumeLibContext *ctx = volumelib_context();
  if (!ctx)
    return 0;
  {
    const uint32_t raw = ctx->g_NtfsRawMode;
    ctx->g_NtfsRawMode = 1;
    Mounted src;
    src.vol = ntfs_clone_open_volume(source, source_start, 0, 1, 0);
    ctx->g_NtfsRawMode = raw;
    if (!src.vol) {
      LibRegTrace("open s_volume error!\n");
      return 0;
    }
    Opened boot;
    boot.open = ntfs_open_inode(&boot.ino, src.vol, kNtfsSysBoot) == 0;
    if (!boot.open) {
      LibRegTrace("load bootmft error!\n");
      return 0;
    }
    if (!src.vol->mft_ino || !ntfs_find_attr(src.vol->mft_ino, kNtfsAttrBitmap, nullptr)) {
      LibRegTrace("error to load mft_bitmap attribure!\n");
      return 0;
    }
  }
  // The packing itself is the resize engine's: its layout and its checks.
  return ntfs_resize_copy(source, source_start, target, target_start, target_length) == 1 ? 1 : 0;
}
