// The NTFS resize engine: packed and used-cluster copies, the file-system dispatcher and
// the target record edits.
#include "duplora/volumelib/ntfs_resize.h"

#include <cstring>

#include "duplora/volumelib/exfat_copy.h"
#include "duplora/volumelib/fat_copy.h"
#include "duplora/volumelib/fat_equal_copy.h"
#include "duplora/volumelib/ntfs_core_a_ops.h"
#include "duplora/volumelib/ntfs_core_a_write.h"
#include "duplora/volumelib/ntfs_layout.h"
#include "duplora/volumelib/ntfs_resize_scope.h"
#include "duplora/volumelib/volume_entries.h"
#include "duplora/volumelib/volume_host.h"
#include "platform/bytes.h"

using namespace ntfs_resize_scope;

namespace {

constexpr uint32_t kBatchRecords = 1024;
constexpr uint64_t kEqualRunSectors = 8192;

bool bit_set(const uint8_t *bits, uint64_t i) { return (bits[i / 8] >> (i % 8)) & 1; }

// Reads or writes `count` MFT records straight at the volume's MFT cluster (the target's
// MFT is one run from there).
bool raw_mft(void *handle, uint64_t start, int64_t mft_cluster, uint32_t cluster_size,
             uint32_t record_size, uint64_t first, uint32_t count, uint8_t *buffer, bool write) {
  uint64_t sector = (static_cast<uint64_t>(mft_cluster) * cluster_size + first * record_size) / 512;
  auto sectors = static_cast<uint32_t>(static_cast<uint64_t>(count) * record_size / 512);
  return write ? LibWriteSectors(handle, start, sector, sectors, buffer) == 1
               : LibReadSectors(handle, start, sector, sectors, buffer) == 1;
}

// Relocates one record (update sequence undone in `source`) into a zeroed `out` and
// protects it. 0 done, -1 stopped or failed.
int relocate(uint32_t record_no, ntfs_vol_a *src, const uint8_t *source, uint8_t *out,
             int64_t *cursor, void *source_handle, void *target_handle, uint32_t sector_size) {
  auto record_size = static_cast<uint32_t>(src->mft_record_size);
  memset(out, 0, record_size);
  if (ntfs_copy_remap_record(record_no, static_cast<uint32_t>(src->cluster_size), source, out,
                             cursor, source_handle, target_handle, 0, sector_size) != 0)
    return -1;
  return ntfs_apply_fixups(out, record_size, static_cast<uint32_t>(src->sector_size)) ? -1 : 0;
}

} // namespace

uint64_t ntfs_resize_bitmap_bytes(uint64_t clusters) { return ((clusters + 7) / 8 + 7) & ~7ULL; }

int ntfs_set_first_run(ntfs_vol_a *vol, int32_t record_no, int64_t cluster) {
  Inode ino;
  if (!vol) {
    LibRegTrace("Error : update MFT Failed 2.\n");
    return 0;
  }
  if (ntfs_read_inode(&ino.ino, vol, record_no)) {
    LibRegTrace("Error : update MFT Failed 3.\n");
    return 0;
  }
  ntfs_attr_desc_a *data = ntfs_lookup_attr(&ino.ino, kNtfsAttrData, nullptr);
  if (!data || data->resident || !data->run_count) {
    LibRegTrace("Error : update MFT Failed 4.\n");
    return 0;
  }
  data->runs[0].cluster = cluster;
  ntfs_update_inode_to_target(&ino.ino);
  return 0;
}

int ntfs_set_single_run(ntfs_vol_a *vol, int32_t record_no, int64_t cluster, uint64_t clusters,
                        uint64_t bytes) {
  Inode ino;
  if (!vol || ntfs_read_inode(&ino.ino, vol, record_no))
    return 0;
  ntfs_attr_desc_a *data =
      ntfs_lookup_attr(&ino.ino, kNtfsAttrData, record_no == kNtfsSysBadClus ? "$Bad" : nullptr);
  if (!data || data->resident || !data->run_count) {
    LibRegTrace("Error : update MFT Failed 2.\n");
    return 0;
  }
  auto size = static_cast<int64_t>(bytes);
  data->size = size;
  data->initialized = size;
  data->compsize = record_no == kNtfsSysBadClus ? 0 : bytes;
  data->allocated = static_cast<int64_t>(clusters) * vol->cluster_size;
  data->runs[0].cluster = cluster;
  data->runs[0].length = static_cast<int64_t>(clusters);
  data->run_count = 1;
  return ntfs_update_inode_to_target(&ino.ino) == 0 ? 1 : 0;
}

uint64_t ntfs_refresh_mirror(ntfs_vol_a *vol) {
  Inode mft, mirror;
  Block piece(4096);
  if (!vol || !piece.p || ntfs_read_inode(&mft.ino, vol, kNtfsSysMft) ||
      ntfs_read_inode(&mirror.ino, vol, kNtfsSysMftMirr))
    return 0;
  mft.ino.current = ntfs_lookup_attr(&mft.ino, kNtfsAttrData, nullptr);
  mirror.ino.current = ntfs_lookup_attr(&mirror.ino, kNtfsAttrData, nullptr);
  if (!mft.ino.current || !mirror.ino.current)
    return 0;
  auto size = static_cast<uint64_t>(mirror.ino.current->size);
  mft.ino.position = mirror.ino.position = 0;
  while (mirror.ino.position < size) {
    uint64_t n = size - mirror.ino.position < 4096 ? size - mirror.ino.position : 4096;
    if (ntfs_attr_read_next(&mft.ino, piece.p, n) != n ||
        ntfs_attr_write_next(&mirror.ino, piece.p, n) != n)
      return 0;
  }
  return size;
}

namespace {

// The packed copy once the common checks passed; `src` is the open source.
int resize_copy(ntfs_vol_a *src, void *source, void *target, uint64_t target_start,
                uint64_t target_length, const int32_t *ext, int32_t ext_count) {
  VolumeLibContext *ctx = volumelib_context();
  ntfs_resize_state *st = ntfs_resize_globals();
  auto cluster_size = static_cast<uint32_t>(src->cluster_size);
  auto record_size = static_cast<uint32_t>(src->mft_record_size);
  uint64_t spc = cluster_size / 512;
  uint32_t sector_size = GetSectorSizeOfHandle(source);
  // Host sectors per sector of the volume: its total sectors and its backup boot sector
  // count in its own sectors.
  uint64_t units = static_cast<uint64_t>(src->sector_size) / 512;
  if (target_length < 2 * spc + units || record_size < 1024 || record_size % 512 || !units ||
      units * 512 != static_cast<uint64_t>(src->sector_size))
    return 0;
  // The volume ends one sector short of the partition: its last sector holds the backup
  // boot sector, so no cluster may reach it.
  uint64_t volume_sectors = target_length / units - 1;
  uint64_t clusters = volume_sectors * units / spc;
  uint64_t bitmap_bytes = ntfs_resize_bitmap_bytes(clusters);
  uint64_t bitmap_clusters = (bitmap_bytes + cluster_size - 1) / cluster_size;
  // A target too small for the data packed behind its new $Bitmap is refused before the
  // first write.
  if (st->g_ResizeProgressTotal + bitmap_clusters >= clusters)
    return -1;

  // $MFT's data moves as one block from the MFT cluster; the raw record writes below rely
  // on it, so a $MFT spread over extension records is refused before anything is written.
  Inode mft;
  if (ntfs_read_inode(&mft.ino, src, kNtfsSysMft) || mft.ino.ino.record_count > 1)
    return 0;
  ntfs_attr_desc_a *mft_data = ntfs_lookup_attr(&mft.ino, kNtfsAttrData, nullptr);
  if (!mft_data || mft_data->resident)
    return 0;
  uint64_t record_count = static_cast<uint64_t>(mft_data->size) / record_size;
  uint64_t mft_bitmap_bytes = 0;
  uint64_t moved = 0;
  mft_bitmap_bytes = ntfs_attr_io_checked(src, kNtfsSysMft, kNtfsAttrBitmap, nullptr, 'T', &moved);
  Block mft_bits(mft_bitmap_bytes + 8);
  if (!mft_bitmap_bytes || !mft_bits.p)
    return 0;
  ntfs_attr_io_checked(src, kNtfsSysMft, kNtfsAttrBitmap, mft_bits.p, 'R', &moved);
  if (moved != mft_bitmap_bytes)
    return 0;
  if (record_count > mft_bitmap_bytes * 8)
    record_count = mft_bitmap_bytes * 8;

  // Boot area: $Boot from cluster 0, $MFTMirr, $Bitmap, then the MFT.
  uint64_t boot_bytes = ntfs_copy_file_data(src, kNtfsSysBoot, target, 0);
  if (!boot_bytes || !ntfs_progress_add((boot_bytes + cluster_size - 1) / cluster_size))
    return -1;
  int64_t mirror_cluster = static_cast<int64_t>((boot_bytes + cluster_size - 1) / cluster_size);
  uint64_t mirror_bytes = ntfs_copy_file_data(src, kNtfsSysMftMirr, target, mirror_cluster);
  if (!mirror_bytes)
    return -1;
  uint64_t mirror_clusters = (mirror_bytes + cluster_size - 1) / cluster_size;
  int64_t bitmap_cluster = mirror_cluster + static_cast<int64_t>(mirror_clusters);
  st->g_TargetMirrorCluster = mirror_cluster;
  st->g_TargetBitmapCluster = bitmap_cluster;
  st->g_TargetMftCluster = bitmap_cluster + static_cast<int64_t>(bitmap_clusters);
  if (static_cast<uint64_t>(st->g_TargetMftCluster) >= clusters)
    return -1;

  // The whole first sector of the volume goes to the backup, so that both stay equal.
  Block boot(units * 512);
  if (!boot.p || LibReadSectors(target, target_start, 0, static_cast<uint32_t>(units), boot.p) != 1)
    return 0;
  plat::put_le64(boot.p + ntfs_boot::kTotalSectors, volume_sectors);
  plat::put_le64(boot.p + ntfs_boot::kMftCluster, static_cast<uint64_t>(st->g_TargetMftCluster));
  plat::put_le64(boot.p + ntfs_boot::kMftMirrCluster, static_cast<uint64_t>(mirror_cluster));
  if (LibWriteSectors(target, target_start, 0, static_cast<uint32_t>(units), boot.p) != 1 ||
      LibWriteSectors(target, target_start, volume_sectors * units, static_cast<uint32_t>(units),
                      boot.p) != 1)
    return 0;

  Block first16(16ULL * record_size);
  if (!first16.p ||
      !raw_mft(source, ctx->g_LibSourcePartitionStart, src->mft_cluster, cluster_size, record_size,
               0, 16, first16.p, false) ||
      !raw_mft(target, target_start, st->g_TargetMftCluster, cluster_size, record_size, 0, 16,
               first16.p, true))
    return 0;

  {
    Vol dst;
    if (!dst.open(target, target_start, 1)) {
      LibRegTrace("ntfs_open_volume hDest ERR\n");
      return 0;
    }
    ntfs_set_first_run(dst.vol, kNtfsSysMft, st->g_TargetMftCluster);
    if (!dst.open(target, target_start, 0)) {
      LibRegTrace("Error : open target drive Failed.\n");
      return 0;
    }
    if (!ntfs_set_single_run(dst.vol, kNtfsSysMftMirr, mirror_cluster, mirror_clusters,
                             mirror_bytes) ||
        !ntfs_set_single_run(dst.vol, kNtfsSysBitmap, bitmap_cluster, bitmap_clusters,
                             bitmap_bytes) ||
        !ntfs_set_single_run(dst.vol, kNtfsSysBadClus, -1, clusters, clusters * cluster_size))
      return 0;
  }
  uint64_t source_bitmap =
      ntfs_attr_io_checked(src, kNtfsSysBitmap, kNtfsAttrData, nullptr, 'T', &moved);
  if (!source_bitmap) {
    LibRegTrace("Error : resize drive Failed 1.\n");
    return 0;
  }
  uint64_t target_bitmap = 0;
  {
    Vol dst;
    if (dst.open(target, target_start, 0))
      target_bitmap =
          ntfs_attr_io_checked(dst.vol, kNtfsSysBitmap, kNtfsAttrData, nullptr, 'T', &moved);
  }
  if (!target_bitmap) {
    LibRegTrace("Error : resize drive Failed 2.\n");
    return 0;
  }
  st->resize_bitmap_bytes = target_bitmap + cluster_size;
  st->g_ResizeBitmap = static_cast<uint8_t *>(ntfs_alloc_bytes(st->resize_bitmap_bytes));
  if (!st->g_ResizeBitmap)
    return 0;
  if ((target_bitmap + cluster_size) * 8 < clusters)
    return -1;
  ntfs_fill_new_bitmap(0, static_cast<uint64_t>(st->g_TargetMftCluster), 1);
  ntfs_fill_new_bitmap(clusters, st->resize_bitmap_bytes * 8 - clusters, 1);

  // Records 1-15 as the target now holds them (new runs of $MFTMirr, $Bitmap, $BadClus);
  // record 0 from the source, whose runs name the clusters its data is copied from.
  if (!raw_mft(target, target_start, st->g_TargetMftCluster, cluster_size, record_size, 0, 16,
               first16.p, false))
    return 0;
  Block record0(record_size);
  if (!record0.p || ntfs_read_mft_record(src, kNtfsSysMft, record0.p))
    return 0;
  memcpy(first16.p, record0.p, record_size);
  for (uint32_t i = 1; i < 16; ++i)
    if (!ntfs_check_file_record(src, first16.p + i * record_size))
      return 0;

  Block batch(static_cast<uint64_t>(kBatchRecords) * record_size), one(record_size),
      out(record_size);
  // One transfer buffer for every record of the run (freed with the run).
  if (!batch.p || !one.p || !out.p || !ntfs_keep_copy_buffer())
    return 0;
  int64_t cursor = st->g_TargetMftCluster;
  // The extension-record list opens with record 0, so the MFT lands at the MFT cluster
  // before any other data takes clusters.
  for (int32_t k = 0; k < ext_count; ++k) {
    auto n = static_cast<uint64_t>(ext[k]);
    if (n >= record_count || !bit_set(mft_bits.p, n))
      continue;
    mft_bits.p[n / 8] &= static_cast<uint8_t>(~(1u << (n % 8)));
    const uint8_t *rec = n < 16 ? first16.p + n * record_size : one.p;
    if (n >= 16 && ntfs_read_mft_record(src, n, one.p))
      return 0;
    if (relocate(static_cast<uint32_t>(n), src, rec, out.p, &cursor, source, target, sector_size) ||
        !raw_mft(target, target_start, st->g_TargetMftCluster, cluster_size, record_size, n, 1,
                 out.p, true))
      return -1;
  }
  auto in_list = [&](uint64_t n) {
    for (int32_t k = 0; k < ext_count; ++k)
      if (static_cast<uint64_t>(ext[k]) == n)
        return true;
    return false;
  };
  for (uint64_t first = 0; first < record_count; first += kBatchRecords) {
    auto count = static_cast<uint32_t>(record_count - first < kBatchRecords ? record_count - first
                                                                            : kBatchRecords);
    if (ntfs_read_mft_records(src, static_cast<int64_t>(first), batch.p,
                              static_cast<int32_t>(count)))
      return 0;
    for (uint32_t i = 0; i < count; ++i) {
      uint64_t n = first + i;
      uint8_t *slot = batch.p + static_cast<uint64_t>(i) * record_size;
      if (!bit_set(mft_bits.p, n)) {
        if (in_list(n)) {
          // Already written: keep the target's copy.
          if (!raw_mft(target, target_start, st->g_TargetMftCluster, cluster_size, record_size, n,
                       1, slot, false))
            return 0;
        } else {
          memset(slot, 0, record_size);
        }
        continue;
      }
      if (n < 16)
        memcpy(one.p, first16.p + n * record_size, record_size);
      else if (memcpy(one.p, slot, record_size), !ntfs_check_file_record(src, one.p))
        return 0;
      if (relocate(static_cast<uint32_t>(n), src, one.p, slot, &cursor, source, target,
                   sector_size))
        return -1;
    }
    if (!raw_mft(target, target_start, st->g_TargetMftCluster, cluster_size, record_size, first,
                 count, batch.p, true))
      return 0;
  }
  Vol dst;
  if (!dst.open(target, target_start, 0))
    return 0;
  uint64_t written =
      ntfs_attr_io_checked(dst.vol, kNtfsSysBitmap, kNtfsAttrData, st->g_ResizeBitmap, 'W', &moved);
  if (!written || moved != written)
    return 0;
  if (!ntfs_refresh_mirror(dst.vol))
    return 0;
  return 1;
}

} // namespace

int ntfs_resize_copy(void *source, uint64_t source_start, void *target, uint64_t target_start,
                     uint64_t target_length) {
  VolumeLibContext *ctx = volumelib_context();
  if (!ctx || !handle_ok(source) || !handle_ok(target) ||
      GetSectorSizeOfHandle(source) != GetSectorSizeOfHandle(target))
    return 0;
  EngineRun run(ctx);
  ntfs_resize_state *st = ntfs_resize_globals();
  st->g_TargetMftCluster = 2;
  ctx->g_LibPartitionStart = target_start;
  ctx->g_LibSourcePartitionStart = source_start;
  ctx->g_NtfsRawMode = 1;
  Vol src;
  if (!open_listing_extensions(src, source, source_start))
    return 0;
  // The list as the source's opening left it: record 0 first, then the extension records
  // that carry data runs.
  int32_t ext_count = ntfs_a_globals()->ext_count;
  if (ext_count < 1 || ext_count > 1002)
    return 0;
  Block ext(static_cast<uint64_t>(ext_count) * sizeof(int32_t));
  if (!ext.p)
    return 0;
  memcpy(ext.p, ntfs_a_globals()->ext_records, static_cast<size_t>(ext_count) * sizeof(int32_t));
  auto *list = reinterpret_cast<int32_t *>(ext.p);
  if (list[0] != 0)
    return 0;
  int64_t used = ntfs_count_used_clusters(src.vol);
  st->g_ResizeProgressTotal = used > 0 ? static_cast<uint64_t>(used) : 0;
  st->g_ResizeProgressDone = 0;
  return resize_copy(src.vol, source, target, target_start, target_length, list, ext_count);
}

int ntfs_equal_copy(void *source, uint64_t source_start, void *target, uint64_t target_start,
                    uint64_t target_length) {
  VolumeLibContext *ctx = volumelib_context();
  // The copy keeps the volume's layout, which counts in the disk's sectors: a disk of
  // another sector size cannot take it.
  if (!ctx || !handle_ok(source) || !handle_ok(target) ||
      GetSectorSizeOfHandle(source) != GetSectorSizeOfHandle(target))
    return 0;
  uint64_t size = 0, spc = 0, missing = 0;
  uint8_t boot[512];
  if (LibReadSectors(source, source_start, 0, 1, boot) != 1)
    return 0;
  Block bits;
  // $Bitmap alone may lack clusters that files use: the copy takes the union with the
  // records' runs, so no file loses data (the mismatch is traced for a disk check).
  bits.p = ntfs_get_union_bitmap(source, source_start, &size, nullptr, &spc, &missing);
  if (!bits.p || !spc)
    return 0;
  uint64_t clusters = target_length / spc;
  if (clusters > size * 8)
    return 0;
  // The backup boot sector: the volume's sector after its last counted one, outside every
  // cluster. Left out only when the partition does not hold it.
  uint64_t units = ntfs_get16(boot, ntfs_boot::kBytesPerSector) / 512;
  uint64_t backup = plat::le64(boot + ntfs_boot::kTotalSectors) * units;
  bool has_backup = units && backup < target_length && target_length - backup >= units;
  uint64_t used = 0;
  for (uint64_t c = 0; c < clusters; ++c)
    used += bit_set(bits.p, c);
  uint64_t total = used * spc + (has_backup ? units : 0);
  Block buffer(kEqualRunSectors * 512);
  if (!buffer.p)
    return 0;
  uint64_t max_run = kEqualRunSectors / spc;
  if (!max_run)
    return 0;
  bool down = source == target && source_start < target_start;
  uint64_t done = 0;
  auto copy = [&](uint64_t first, uint64_t sectors) {
    bool ok =
        LibReadSectors(source, source_start, first, static_cast<uint32_t>(sectors), buffer.p) ==
            1 &&
        LibWriteSectors(target, target_start, first, static_cast<uint32_t>(sectors), buffer.p) == 1;
    if (!ok && ctx->g_IgnoreIoErrors != 1)
      return 0;
    done += sectors;
    return LibReportProgress(done, total) ? 1 : -1;
  };
  // The backup sector is the highest: first when going down, last when going up, so an
  // overlapping copy never overwrites what it has still to read.
  if (has_backup && down)
    if (int r = copy(backup, units); r != 1)
      return r;
  // Runs of used clusters; going down, a run is found from its last cluster.
  for (uint64_t i = 0; i < clusters;) {
    uint64_t c = down ? clusters - 1 - i : i;
    if (!bit_set(bits.p, c)) {
      ++i;
      continue;
    }
    uint64_t n = 1;
    while (n < max_run && i + n < clusters && bit_set(bits.p, down ? c - n : c + n))
      ++n;
    uint64_t first = down ? c - n + 1 : c;
    if (int r = copy(first * spc, n * spc); r != 1)
      return r;
    i += n;
  }
  if (has_backup && !down)
    if (int r = copy(backup, units); r != 1)
      return r;
  // The target's $Bitmap gets the clusters its files use, so the copy is consistent.
  if (missing && !ntfs_put_volume_bitmap(target, target_start, bits.p, size))
    return 0;
  return 1;
}

int ntfs_resize_dispatch(void *source, void *target, uint64_t source_start, uint64_t target_start,
                         uint64_t source_length, uint64_t target_length) {
  if (!handle_ok(source) || !handle_ok(target))
    return 0;
  uint8_t boot[512];
  if (LibReadSectors(source, source_start, 0, 1, boot) != 1)
    return 0;
  int result;
  bool exfat = memcmp(boot + 3, "EXFAT", 5) == 0;
  bool fat32 = memcmp(boot + 82, "FAT32", 5) == 0;
  bool ntfs = memcmp(boot + ntfs_boot::kOemId, "NTFS", 4) == 0;
  // Hidden sectors count the volume's own sectors: a start that is no whole number of them
  // cannot be written, so it is refused before the copy.
  uint32_t units = ntfs_get16(boot, ntfs_boot::kBytesPerSector) / 512;
  if (!exfat && (!units || units * 512u != ntfs_get16(boot, ntfs_boot::kBytesPerSector) ||
                 target_start % units != 0))
    return 0;
  if (ntfs)
    result = source_length == target_length
                 ? ntfs_equal_copy(source, source_start, target, target_start, target_length)
                 : ntfs_resize_copy(source, source_start, target, target_start, target_length);
  else if (exfat)
    result = exfat_resize_copy(source, target, source_start, target_start, target_length, 0);
  else if (source_length == target_length)
    result = fat32_equal_copy(source, source_start, target, target_start, target_length);
  else
    result = fat32_resize_copy(source, target, source_start, target_start, target_length, 0);
  // Only a finished copy gets its hidden sectors: a stop (-1) stays a stop. exFAT has no
  // such field (bytes 11-63 must stay zero and its copy already wrote the partition offset).
  if (result != 1 || exfat)
    return result;
  auto hidden = static_cast<uint32_t>(target_start / units);
  Block sector(static_cast<uint64_t>(units) * 512);
  if (!sector.p || LibReadSectors(target, target_start, 0, units, sector.p) != 1)
    return 0;
  plat::put_le32(sector.p + ntfs_boot::kHiddenSectors, hidden);
  if (LibWriteSectors(target, target_start, 0, units, sector.p) != 1)
    return 0;
  if (ntfs) {
    // NTFS keeps its backup boot sector in the volume's sector after the last one it
    // counts; it must stay equal to the first.
    uint64_t backup = plat::le64(sector.p + ntfs_boot::kTotalSectors) * units;
    if (backup >= target_length || target_length - backup < units ||
        LibWriteSectors(target, target_start, backup, units, sector.p) != 1)
      return 0;
    return 1;
  }
  // FAT32's backup boot sector (sector 6) must stay equal to the first.
  if (fat32 && (LibReadSectors(target, target_start, 6ull * units, units, sector.p) != 1 ||
                (plat::put_le32(sector.p + ntfs_boot::kHiddenSectors, hidden),
                 LibWriteSectors(target, target_start, 6ull * units, units, sector.p) != 1)))
    return 0;
  return 1;
}
