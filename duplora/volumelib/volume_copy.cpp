// Sector-range copy, the used-cluster bitmap of an NTFS volume, and file extents by path.
#include <cstring>

#include "duplora/volumelib/ntfs_core_a.h"
#include "duplora/volumelib/volume_entries.h"
#include "duplora/volumelib/volume_file_io.h"
#include "duplora/volumelib/volume_host.h"

// Returns 1 when the loop reaches the end, 0 on a refusal or an I/O error, and -1 when
// LibReportProgress returns false.
extern "C" int copy_sectors(void *source, uint64_t source_start, void *target,
                            uint64_t target_start, uint64_t count) {
  VolumeLibContext *ctx = volumelib_context();
  if (!ctx)
    return 0;
  uint32_t sector_size = GetSectorSizeOfHandle(source);
  // One count and one buffer serve both sides, so handles with different sector sizes are refused.
  if (sector_size != GetSectorSizeOfHandle(target))
    return 0;
  if (count == 0)
    return 1;
  if (!ctx->g_CopySectorsBuffer) {
    ctx->g_CopySectorsBuffer = static_cast<uint8_t *>(ntfs_alloc_bytes(8192ull * sector_size));
    if (!ctx->g_CopySectorsBuffer)
      return 0;
  }
  auto release = [&](int result) {
    ntfs_free(ctx->g_CopySectorsBuffer);
    ctx->g_CopySectorsBuffer = nullptr;
    return result;
  };
  uint64_t chunk = sector_size == 4096 ? 512 : 8192;
  uint8_t *buffer = ctx->g_CopySectorsBuffer;
  for (uint64_t done = 0; done < count;) {
    // The last pass takes only the remainder: with a chunk of 8192, a count of 20000 goes as 8192,
    // 8192 and 3616.
    uint32_t n = static_cast<uint32_t>(count - done < chunk ? count - done : chunk);
    if (LibReadSectors(source, source_start, done, n, buffer) != 1) {
      if (ctx->g_IgnoreIoErrors != 1)
        return release(0);
      // The unreadable range is written as zeros, never as what the buffer held before.
      memset(buffer, 0, n * 512ull);
    }
    // With g_IgnoreIoErrors at 1 a failed write is passed over and its range still counts as done,
    // so a result of 1 does not prove that all sectors arrived.
    if (LibWriteSectors(target, target_start, done, n, buffer) != 1 && ctx->g_IgnoreIoErrors != 1)
      return release(0);
    if (!LibReportProgress(done, count))
      return release(-1);
    done += n;
  }
  return release(1);
}

// The caller owns the returned bitmap, one bit per cluster; the outputs are set only when it is
// not null.
extern "C" uint8_t *ntfs_get_volume_bitmap(void *handle, uint64_t start, uint64_t length,
                                           uint64_t *out_length, uint64_t *out_sectors_per_cluster,
                                           uint64_t *out_used_sectors) {
  ntfs_vol_a *vol = ntfs_open_volume(handle, start, 0);
  if (!vol)
    return nullptr;
  uint8_t *bits = nullptr;
  // Host sectors are 512 bytes whatever the volume's own sector size.
  uint64_t spc = static_cast<uint64_t>(vol->cluster_size) / 512;
  uint64_t moved = 0;
  // Record 6 is $Bitmap and 0x80 its data attribute. This pass has no buffer and yields only the
  // size, which the 'R' pass below must match exactly.
  uint64_t size = vol->mft_ino ? ntfs_attr_io_checked(vol, 6, 0x80, nullptr, 'T', &moved) : 0;
  uint64_t buffer_length = size + static_cast<uint64_t>(vol->cluster_size);
  uint64_t clusters = spc ? length / spc : 0;
  // Keeps clusters within the buffer's bits; otherwise the length of the tail clearing below would
  // wrap around.
  bool ok = size > 0 && clusters <= 8 * buffer_length;
  if (ok) {
    bits = static_cast<uint8_t *>(ntfs_alloc_bytes(buffer_length));
    ok = bits != nullptr;
  }
  if (ok) {
    memset(bits, 0, buffer_length);
    ntfs_attr_io_checked(vol, 6, 0x80, bits, 'R', &moved);
    ok = moved == size;
    if (!ok)
      ntfs_error("ntfs_get_volume_bitmap: $Bitmap read short (%llu of %llu bytes)\n",
                 static_cast<unsigned long long>(moved), static_cast<unsigned long long>(size));
  }
  if (ok) {
    // Nothing past the partition counts as used.
    ntfs_fill_bit_range(bits, clusters, buffer_length * 8 - clusters, 0);
    // The backup boot sector sits in the partition's last sector, outside the volume's
    // clusters; its cluster is marked so that a used-cluster copy takes it along.
    if (length) {
      // With length 2048 and spc 8, last is 255 of 256 clusters and is marked. With length 2049 it
      // is 256, past the whole clusters, and nothing is marked.
      uint64_t last = (length - 1) / spc;
      if (last < clusters)
        ntfs_fill_bit_range(bits, last, 1, 1);
    }
    uint64_t used = 0;
    for (uint64_t i = 0; i < buffer_length; ++i)
      used += static_cast<uint64_t>(__builtin_popcount(bits[i]));
    *out_length = buffer_length;
    *out_sectors_per_cluster = spc;
    *out_used_sectors = used * spc;
  } else {
    ntfs_free(bits);
    bits = nullptr;
  }
  ntfs_close_volume(vol);
  ntfs_free(vol);
  return bits;
}

// Appends to record: record[0] counts the pairs already there and must be set by the caller.
// Capacity is in pairs, so record needs 1 + 2 * capacity elements.
extern "C" int ntfs_get_file_extents(void *handle, uint64_t start, const char *path,
                                     uint32_t *record, uint32_t capacity) {
  VolumeLibContext *ctx = volumelib_context();
  if (!ctx || !path)
    return 19;
  // The mount below is passed only the path, so the disk and partition start go into the context
  // first.
  ctx->g_LibDiskHandle = handle;
  ctx->g_LibPartitionStart = start;
  const char *p = path[0] == '\\' ? path + 1 : path;
  ntfs_vol *vol = ntfs_mount_by_letter(p);
  if (!vol)
    return 19;
  int result = 0;
  ntfs_ino file{};
  if (strlen(p) < 3) {
    result = 5;
  } else {
    result = ntfs_walk_path(vol, p + 3, &file);
  }
  if (!result) {
    // A resident attribute keeps its content in the file record and has no runs, so record stays
    // as it was and the result is 0.
    ntfs_attr_desc *data = ntfs_find_attr(&file, vol->at_data, nullptr);
    if (!data) {
      result = 21;
    } else if (!data->resident) {
      // Host sectors per cluster.
      uint64_t spc = vol->cluster_size / 512;
      for (uint32_t i = 0; i < data->run_count && !result; ++i) {
        uint32_t n = record[0];
        if (n >= capacity) {
          result = 5;
          break;
        }
        const ntfs_run_entry &run = data->runs[i];
        // With spc 8, a run of 10 clusters at cluster 100 becomes 80, 800; start is not added, so
        // positions count from the volume's beginning.
        record[1 + 2 * n] = static_cast<uint32_t>(static_cast<uint64_t>(run.length) * spc);
        record[2 + 2 * n] = run.cluster < 0
                                ? kNtfsExtentHole
                                : static_cast<uint32_t>(static_cast<uint64_t>(run.cluster) * spc);
        record[0] = n + 1;
      }
    }
    ntfs_clear_inode(&file);
  }
  ntfs_unmount(vol);
  ntfs_free(vol);
  return result;
}
