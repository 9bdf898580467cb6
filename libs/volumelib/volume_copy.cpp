// Sector-range copy, the used-cluster bitmaps of an NTFS volume ($Bitmap checked against
// the MFT records' runs), and file extents by path.
#include <cstring>

#include "libs/volumelib/ntfs_core_a.h"
#include "libs/volumelib/ntfs_layout.h"
#include "libs/volumelib/ntfs_resize_scope.h"
#include "libs/volumelib/volume_entries.h"
#include "libs/volumelib/volume_file_io.h"
#include "libs/volumelib/volume_host.h"

using ntfs_resize_scope::Block;
using ntfs_resize_scope::Vol;

extern "C" int copy_sectors(void *source, uint64_t source_start, void *target,
                            uint64_t target_start, uint64_t count) {
  VolumeLibContext *ctx = volumelib_context();
  if (!ctx)
    return 0;
  uint32_t sector_size = GetSectorSizeOfHandle(source);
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
    uint32_t n = static_cast<uint32_t>(count - done < chunk ? count - done : chunk);
    if (LibReadSectors(source, source_start, done, n, buffer) != 1) {
      if (ctx->g_IgnoreIoErrors != 1)
        return release(0);
      // The unreadable range is written as zeros, never as what the buffer held before.
      memset(buffer, 0, n * 512ull);
    }
    if (LibWriteSectors(target, target_start, done, n, buffer) != 1 && ctx->g_IgnoreIoErrors != 1)
      return release(0);
    if (!LibReportProgress(done, count))
      return release(-1);
    done += n;
  }
  return release(1);
}

namespace {

// MFT records read per transfer while the record runs are checked against $Bitmap.
constexpr uint32_t kUnionBatchRecords = 256;

// What the record walk found that $Bitmap does not say.
struct UnionTally {
  uint64_t missing = 0, missing_cluster = 0, missing_record = 0;
  uint64_t past_end = 0, past_record = 0;
  uint64_t damaged = 0, damaged_record = 0;
};

// Sets bits [first, end) of `bits`, counting (and noting the first of) those that were clear.
void mark_clusters(uint8_t *bits, uint64_t first, uint64_t end, uint64_t record, UnionTally &t) {
  for (uint64_t c = first; c < end;) {
    uint8_t &byte = bits[c / 8];
    uint64_t added = 0, first_clear = c;
    if (c % 8 == 0 && end - c >= 8) {
      if (byte != 0xFF) {
        first_clear = c + static_cast<uint64_t>(__builtin_ctz(~static_cast<unsigned>(byte)));
        added = 8 - static_cast<uint64_t>(__builtin_popcount(byte));
        byte = 0xFF;
      }
      c += 8;
    } else {
      auto mask = static_cast<uint8_t>(1u << (c % 8));
      if (!(byte & mask)) {
        added = 1;
        byte |= mask;
      }
      ++c;
    }
    if (added && !t.missing) {
      t.missing_cluster = first_clear;
      t.missing_record = record;
    }
    t.missing += added;
  }
}

// Marks the clusters of every non-resident attribute of one record (update sequence undone)
// in `bits`, clipped to `clusters`. False when the attribute layout or a run list is damaged;
// what was read before the damage stays marked.
bool mark_record_runs(const uint8_t *rec, uint32_t size, uint64_t record, uint8_t *bits,
                      uint64_t clusters, UnionTally &t) {
  uint32_t limit = ntfs_get32(rec, ntfs_rec::kBytesInUse);
  if (limit > size)
    return false;
  uint32_t off = ntfs_get16(rec, ntfs_rec::kAttrsOffset);
  if (off < ntfs_rec::kHeaderSize) // attributes start past the header
    return false;
  for (;;) {
    if (off > limit || limit - off < 4)
      return false; // no end marker
    if (ntfs_get32(rec, off) == kNtfsAttrEnd)
      return true;
    if (limit - off < ntfs_attr_hdr::kHeaderSize)
      return false;
    uint32_t len = ntfs_get32(rec, off + ntfs_attr_hdr::kLength);
    if (len < ntfs_attr_hdr::kHeaderSize || len > limit - off)
      return false;
    if (rec[off + ntfs_attr_hdr::kNonResident]) {
      // Non-resident: the mapping pairs start after the header (and the name).
      uint32_t pairs = len >= ntfs_attr_hdr::kNonResidentSize
                           ? ntfs_get16(rec, off + ntfs_attr_hdr::kRunsOffset)
                           : 0;
      if (pairs < ntfs_attr_hdr::kNonResidentSize || pairs >= len)
        return false;
      const uint8_t *p = rec + off + pairs;
      uint32_t avail = len - pairs;
      int64_t lcn = 0;
      for (;;) {
        uint32_t used = 0;
        int64_t length = 0, delta = 0;
        int hole = 0;
        int r = ntfs_decode_run(p, avail, &used, &length, &delta, &hole);
        if (r == 1)
          break;
        if (r < 0 || used >= avail)
          return false; // a run list must end with its zero byte inside the attribute
        p += used;
        avail -= used;
        if (hole || length == 0)
          continue;
        if (__builtin_add_overflow(lcn, delta, &lcn))
          return false;
        int64_t end = 0;
        bool wraps = __builtin_add_overflow(lcn, length, &end);
        auto first = static_cast<uint64_t>(lcn < 0 ? 0 : lcn);
        uint64_t last = wraps || end < 0 ? 0 : static_cast<uint64_t>(end);
        if (lcn < 0 || wraps || last > clusters) {
          if (!t.past_end)
            t.past_record = record;
          ++t.past_end;
          if (last > clusters)
            last = clusters;
        }
        if (first < last)
          mark_clusters(bits, first, last, record, t);
      }
    }
    off += len;
  }
}

// One trace line per kind of disagreement between the records and $Bitmap.
void report_union(const UnionTally &t, uint64_t clusters) {
  using ull = unsigned long long;
  if (t.missing)
    ntfs_error("$Bitmap lacks %llu clusters that MFT records use (first: cluster %llu of "
               "record %llu); they are copied, but the volume needs a disk check (chkdsk /f)\n",
               static_cast<ull>(t.missing), static_cast<ull>(t.missing_cluster),
               static_cast<ull>(t.missing_record));
  if (t.past_end)
    ntfs_error("%llu runs of MFT records point past the volume's %llu clusters (first: record "
               "%llu); the volume needs a disk check (chkdsk /f)\n",
               static_cast<ull>(t.past_end), static_cast<ull>(clusters),
               static_cast<ull>(t.past_record));
  if (t.damaged)
    ntfs_error("%llu MFT records in use are damaged (first: record %llu); only $Bitmap tells "
               "their clusters, and the volume needs a disk check (chkdsk /f)\n",
               static_cast<ull>(t.damaged), static_cast<ull>(t.damaged_record));
}

} // namespace

extern "C" uint8_t *ntfs_get_union_bitmap(void *handle, uint64_t start, uint64_t *out_bytes,
                                          uint64_t *out_clusters, uint64_t *out_sectors_per_cluster,
                                          uint64_t *out_missing) {
  Vol v;
  if (!v.open(handle, start, 0) || !v.vol->mft_ino)
    return nullptr;
  ntfs_vol_a *vol = v.vol;
  auto cluster_size = static_cast<uint64_t>(vol->cluster_size);
  auto record_size = static_cast<uint32_t>(vol->mft_record_size);
  // Both sizes come from the disk and size what follows: the bitmap's block and the record
  // walk. Each is checked against the volume first.
  uint64_t size = ntfs_volume_bitmap_bytes(vol);
  uint64_t mft_bytes = ntfs_mft_data_bytes(vol);
  if (!size || !mft_bytes || cluster_size < 512 || record_size < 512)
    return nullptr;
  uint64_t moved = 0;
  Block bits(size + cluster_size);
  if (!bits.p)
    return nullptr;
  memset(bits.p, 0, size + cluster_size);
  ntfs_attr_io_checked(vol, kNtfsSysBitmap, kNtfsAttrData, bits.p, 'R', &moved);
  if (moved != size) {
    ntfs_error("ntfs_get_union_bitmap: $Bitmap read short (%llu of %llu bytes)\n",
               static_cast<unsigned long long>(moved), static_cast<unsigned long long>(size));
    return nullptr;
  }
  uint64_t clusters = vol->engine->cluster_count;
  if (clusters > size * 8)
    clusters = size * 8;

  uint64_t records = mft_bytes / record_size;
  Block batch(static_cast<uint64_t>(kUnionBatchRecords) * record_size);
  if (!batch.p)
    return nullptr;
  UnionTally tally;
  for (uint64_t first = 0; first < records; first += kUnionBatchRecords) {
    auto count = static_cast<int32_t>(records - first < kUnionBatchRecords ? records - first
                                                                           : kUnionBatchRecords);
    if (ntfs_read_mft_records(vol, static_cast<int64_t>(first), batch.p, count)) {
      ntfs_error("ntfs_get_union_bitmap: MFT records from %llu unreadable\n",
                 static_cast<unsigned long long>(first));
      return nullptr;
    }
    for (int32_t i = 0; i < count; ++i) {
      uint8_t *rec = batch.p + static_cast<uint64_t>(i) * record_size;
      uint64_t n = first + static_cast<uint64_t>(i);
      // Records never used, or freed, name no clusters.
      if (ntfs_get32(rec, ntfs_rec::kMagic) != kNtfsFileMagic ||
          !(ntfs_get16(rec, ntfs_rec::kFlags) & ntfs_rec::kInUse))
        continue;
      if (!ntfs_check_file_record(vol, rec) ||
          !mark_record_runs(rec, record_size, n, bits.p, clusters, tally)) {
        if (!tally.damaged)
          tally.damaged_record = n;
        ++tally.damaged;
      }
    }
  }
  report_union(tally, clusters);
  if (out_bytes)
    *out_bytes = size;
  if (out_clusters)
    *out_clusters = vol->engine->cluster_count;
  if (out_sectors_per_cluster)
    *out_sectors_per_cluster = cluster_size / 512;
  if (out_missing)
    *out_missing = tally.missing;
  uint8_t *result = bits.p;
  bits.p = nullptr;
  return result;
}

extern "C" uint8_t *ntfs_get_volume_bitmap(void *handle, uint64_t start, uint64_t length,
                                           uint64_t *out_length, uint64_t *out_sectors_per_cluster,
                                           uint64_t *out_used_sectors) {
  uint64_t size = 0, spc = 0;
  uint8_t *bits = ntfs_get_union_bitmap(handle, start, &size, nullptr, &spc, nullptr);
  if (!bits)
    return nullptr;
  uint64_t buffer_length = size + spc * 512;
  uint64_t clusters = length / spc;
  if (clusters > 8 * buffer_length) {
    ntfs_free(bits);
    return nullptr;
  }
  // Nothing past the partition counts as used.
  ntfs_fill_bit_range(bits, clusters, buffer_length * 8 - clusters, 0);
  // The backup boot sector sits in the partition's last sector, outside the volume's
  // clusters; its cluster is marked so that a used-cluster copy takes it along.
  if (length) {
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
  return bits;
}

extern "C" int ntfs_get_file_extents(void *handle, uint64_t start, const char *path,
                                     uint32_t *record, uint32_t capacity) {
  VolumeLibContext *ctx = volumelib_context();
  if (!ctx || !path)
    return 19;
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
