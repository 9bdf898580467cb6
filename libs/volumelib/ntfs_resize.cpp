// The NTFS resize engine: packed and used-cluster copies, the file-system dispatcher and
// the target record edits.
#include "libs/volumelib/ntfs_resize.h"

#include <cstring>
#include <initializer_list>

#include "libs/volumelib/exfat_copy.h"
#include "libs/volumelib/fat_copy.h"
#include "libs/volumelib/fat_equal_copy.h"
#include "libs/volumelib/ntfs_core_a_ops.h"
#include "libs/volumelib/ntfs_core_a_write.h"
#include "libs/volumelib/ntfs_layout.h"
#include "libs/volumelib/ntfs_resize_scope.h"
#include "libs/volumelib/volume_entries.h"
#include "libs/volumelib/volume_host.h"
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
    return refused("record to get a single run not read");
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
    return refused("$MFT or $MFTMirr record not read");
  mft.ino.current = ntfs_lookup_attr(&mft.ino, kNtfsAttrData, nullptr);
  mirror.ino.current = ntfs_lookup_attr(&mirror.ino, kNtfsAttrData, nullptr);
  if (!mft.ino.current || !mirror.ino.current)
    return refused("$MFT or $MFTMirr has no data");
  auto size = static_cast<uint64_t>(mirror.ino.current->size);
  mft.ino.position = mirror.ino.position = 0;
  while (mirror.ino.position < size) {
    uint64_t n = size - mirror.ino.position < 4096 ? size - mirror.ino.position : 4096;
    if (ntfs_attr_read_next(&mft.ino, piece.p, n) != n ||
        ntfs_attr_write_next(&mirror.ino, piece.p, n) != n)
      return refused("$MFTMirr not written from $MFT");
  }
  return size;
}

namespace {

// One packed copy: the open source, the target, and what its phases work out in turn.
struct PackedCopy {
  ntfs_vol_a *src;
  void *source;
  void *target;
  uint64_t target_start;
  uint64_t target_length;
  const int32_t *ext; // record 0 first, then the extension records that carry data runs
  int32_t ext_count;
  PackedCopy(ntfs_vol_a *volume, void *source_handle, void *target_handle, uint64_t start,
             uint64_t length, const int32_t *list, int32_t list_count)
      : src(volume), source(source_handle), target(target_handle), target_start(start),
        target_length(length), ext(list), ext_count(list_count) {}
  VolumeLibContext *ctx = volumelib_context();
  ntfs_resize_state *st = ntfs_resize_globals();
  // Geometry: host sectors per sector of the volume, the volume's sectors and clusters.
  uint32_t cluster_size = 0, record_size = 0, sector_size = 0;
  uint64_t spc = 0, units = 0, volume_sectors = 0, clusters = 0;
  uint64_t bitmap_bytes = 0, bitmap_clusters = 0;
  // $MFT of the source: its record (held for the whole copy), records and bitmap.
  Inode mft;
  uint64_t record_count = 0;
  Block mft_bits;
  // Where the system files go on the target.
  int64_t mirror_cluster = 0, bitmap_cluster = 0;
  uint64_t mirror_bytes = 0, mirror_clusters = 0;
  // Records 0-15, and the buffers and cursor of the relocation.
  Block first16, batch, one, out;
  int64_t cursor = 0;
};

// Reads or writes `count` records of the target's MFT, `first` the first of them.
bool target_records(PackedCopy &c, uint64_t first, uint32_t count, uint8_t *buffer, bool write) {
  return raw_mft(c.target, c.target_start, c.st->g_TargetMftCluster, c.cluster_size, c.record_size,
                 first, count, buffer, write);
}

// The target's geometry: the volume ends one of its sectors short of the partition (its last
// sector holds the backup boot sector, so no cluster may reach it), and the new $Bitmap. 1, 0
// or -1 (a target too small for the data packed behind its new $Bitmap, refused before the
// first write).
int plan_target_geometry(PackedCopy &c) {
  c.cluster_size = static_cast<uint32_t>(c.src->cluster_size);
  c.record_size = static_cast<uint32_t>(c.src->mft_record_size);
  c.spc = c.cluster_size / 512;
  c.sector_size = GetSectorSizeOfHandle(c.source);
  // Host sectors per sector of the volume: its total sectors and its backup boot sector
  // count in its own sectors.
  c.units = static_cast<uint64_t>(c.src->sector_size) / 512;
  if (!c.units || c.units * 512 != static_cast<uint64_t>(c.src->sector_size))
    return refused("volume sector size is no multiple of 512 bytes");
  if (c.record_size < 1024 || c.record_size % 512)
    return refused("MFT record size below 1024 bytes or no multiple of 512");
  if (c.target_length < 2 * c.spc + c.units)
    return refused("target smaller than two clusters and a boot sector");
  c.volume_sectors = c.target_length / c.units - 1;
  c.clusters = c.volume_sectors * c.units / c.spc;
  c.bitmap_bytes = ntfs_resize_bitmap_bytes(c.clusters);
  c.bitmap_clusters = (c.bitmap_bytes + c.cluster_size - 1) / c.cluster_size;
  if (c.st->g_ResizeProgressTotal + c.bitmap_clusters >= c.clusters)
    return refused("used clusters and the new $Bitmap do not fit the target", -1);
  return 1;
}

// $MFT's data moves as one block from the MFT cluster; the raw record writes rely on it, so a
// $MFT spread over extension records is refused before anything is written. Reads the MFT
// bitmap, which bounds the records copied. 1 or 0.
int read_mft_bitmap(PackedCopy &c) {
  if (ntfs_read_inode(&c.mft.ino, c.src, kNtfsSysMft))
    return refused("$MFT record not read");
  if (c.mft.ino.ino.record_count > 1)
    return refused("$MFT spread over extension records");
  ntfs_attr_desc_a *mft_data = ntfs_lookup_attr(&c.mft.ino, kNtfsAttrData, nullptr);
  if (!mft_data || mft_data->resident)
    return refused("$MFT has no non-resident data");
  uint64_t mft_bytes = ntfs_mft_data_bytes(c.src);
  if (!mft_bytes)
    return refused("$MFT larger than the volume");
  c.record_count = mft_bytes / c.record_size;
  uint64_t moved = 0;
  uint64_t bytes = ntfs_mft_bitmap_bytes(c.src);
  c.mft_bits.p = static_cast<uint8_t *>(ntfs_alloc_bytes(bytes + 8));
  if (!bytes || !c.mft_bits.p)
    return refused("$MFT bitmap empty or no memory for it");
  ntfs_attr_io_checked(c.src, kNtfsSysMft, kNtfsAttrBitmap, c.mft_bits.p, 'R', &moved);
  if (moved != bytes)
    return refused("$MFT bitmap not read whole");
  if (c.record_count > bytes * 8)
    c.record_count = bytes * 8;
  return 1;
}

// The boot area: $Boot from cluster 0, $MFTMirr behind it, then the new $Bitmap and the MFT.
// 1 or -1.
int place_system_files(PackedCopy &c) {
  uint64_t boot_bytes = ntfs_copy_file_data(c.src, kNtfsSysBoot, c.target, 0);
  if (!boot_bytes)
    return refused("$Boot not copied", -1);
  if (!ntfs_progress_add((boot_bytes + c.cluster_size - 1) / c.cluster_size))
    return refused("stopped after $Boot", -1);
  c.mirror_cluster = static_cast<int64_t>((boot_bytes + c.cluster_size - 1) / c.cluster_size);
  c.mirror_bytes = ntfs_copy_file_data(c.src, kNtfsSysMftMirr, c.target, c.mirror_cluster);
  if (!c.mirror_bytes)
    return refused("$MFTMirr not copied", -1);
  c.mirror_clusters = (c.mirror_bytes + c.cluster_size - 1) / c.cluster_size;
  c.bitmap_cluster = c.mirror_cluster + static_cast<int64_t>(c.mirror_clusters);
  c.st->g_TargetMirrorCluster = c.mirror_cluster;
  c.st->g_TargetBitmapCluster = c.bitmap_cluster;
  c.st->g_TargetMftCluster = c.bitmap_cluster + static_cast<int64_t>(c.bitmap_clusters);
  if (static_cast<uint64_t>(c.st->g_TargetMftCluster) >= c.clusters)
    return refused("MFT would start past the target's last cluster", -1);
  return 1;
}

// The target's boot sector with its new size, MFT and mirror; the whole first sector of the
// volume goes to the backup too, so that both stay equal. 1 or 0.
int write_boot_sectors(PackedCopy &c) {
  auto units = static_cast<uint32_t>(c.units);
  Block boot(c.units * 512);
  if (!boot.p || LibReadSectors(c.target, c.target_start, 0, units, boot.p) != 1)
    return refused("target boot sector not read");
  plat::put_le64(boot.p + ntfs_boot::kTotalSectors, c.volume_sectors);
  plat::put_le64(boot.p + ntfs_boot::kMftCluster, static_cast<uint64_t>(c.st->g_TargetMftCluster));
  plat::put_le64(boot.p + ntfs_boot::kMftMirrCluster, static_cast<uint64_t>(c.mirror_cluster));
  if (LibWriteSectors(c.target, c.target_start, 0, units, boot.p) != 1 ||
      LibWriteSectors(c.target, c.target_start, c.volume_sectors * c.units, units, boot.p) != 1)
    return refused("target boot sectors not written");
  return 1;
}

// The system records go to the target's MFT as the source holds them. 1 or 0.
int copy_system_records(PackedCopy &c) {
  c.first16.p =
      static_cast<uint8_t *>(ntfs_alloc_bytes(uint64_t{kNtfsFirstUserRecord} * c.record_size));
  if (!c.first16.p ||
      !raw_mft(c.source, c.ctx->g_LibSourcePartitionStart, c.src->mft_cluster, c.cluster_size,
               c.record_size, 0, kNtfsFirstUserRecord, c.first16.p, false) ||
      !target_records(c, 0, kNtfsFirstUserRecord, c.first16.p, true))
    return refused("system records not copied to the target's MFT");
  return 1;
}

// On the target: $MFT's data at the MFT cluster, and $MFTMirr, $Bitmap and $BadClus one run
// each at their new places. 1 or 0.
int point_system_files(PackedCopy &c) {
  Vol dst;
  if (!dst.open(c.target, c.target_start, 1)) {
    LibRegTrace("ntfs_open_volume hDest ERR\n");
    return 0;
  }
  ntfs_set_first_run(dst.vol, kNtfsSysMft, c.st->g_TargetMftCluster);
  if (!dst.open(c.target, c.target_start, 0)) {
    LibRegTrace("Error : open target drive Failed.\n");
    return 0;
  }
  if (!ntfs_set_single_run(dst.vol, kNtfsSysMftMirr, c.mirror_cluster, c.mirror_clusters,
                           c.mirror_bytes) ||
      !ntfs_set_single_run(dst.vol, kNtfsSysBitmap, c.bitmap_cluster, c.bitmap_clusters,
                           c.bitmap_bytes) ||
      !ntfs_set_single_run(dst.vol, kNtfsSysBadClus, -1, c.clusters, c.clusters * c.cluster_size))
    return refused("$MFTMirr, $Bitmap or $BadClus not pointed at its new place");
  return 1;
}

// The bitmap of the copy, as long as the target's $Bitmap and a cluster more: the clusters
// below the MFT and past the volume's end are in use. 1, 0 or -1 (the target's $Bitmap too
// short for its clusters).
int prepare_target_bitmap(PackedCopy &c) {
  if (!ntfs_volume_bitmap_bytes(c.src)) {
    LibRegTrace("Error : resize drive Failed 1.\n");
    return 0;
  }
  uint64_t target_bitmap = 0;
  {
    Vol dst;
    if (dst.open(c.target, c.target_start, 0))
      target_bitmap = ntfs_volume_bitmap_bytes(dst.vol);
  }
  if (!target_bitmap) {
    LibRegTrace("Error : resize drive Failed 2.\n");
    return 0;
  }
  c.st->resize_bitmap_bytes = target_bitmap + c.cluster_size;
  c.st->g_ResizeBitmap = static_cast<uint8_t *>(ntfs_alloc_bytes(c.st->resize_bitmap_bytes));
  if (!c.st->g_ResizeBitmap)
    return refused("no memory for the new bitmap");
  if ((target_bitmap + c.cluster_size) * 8 < c.clusters)
    return refused("target's $Bitmap shorter than its clusters", -1);
  ntfs_fill_new_bitmap(0, static_cast<uint64_t>(c.st->g_TargetMftCluster), 1);
  ntfs_fill_new_bitmap(c.clusters, c.st->resize_bitmap_bytes * 8 - c.clusters, 1);
  return 1;
}

// Records 1-15 as the target now holds them (new runs of $MFTMirr, $Bitmap, $BadClus);
// record 0 from the source, whose runs name the clusters its data is copied from. 1 or 0.
int reload_system_records(PackedCopy &c) {
  if (!target_records(c, 0, kNtfsFirstUserRecord, c.first16.p, false))
    return refused("system records not read back from the target");
  Block record0(c.record_size);
  if (!record0.p || ntfs_read_mft_record(c.src, kNtfsSysMft, record0.p))
    return refused("$MFT record not read");
  memcpy(c.first16.p, record0.p, c.record_size);
  for (uint32_t i = 1; i < kNtfsFirstUserRecord; ++i)
    if (!ntfs_check_file_record(c.src, c.first16.p + i * c.record_size))
      return refused("a system record on the target is damaged");
  return 1;
}

// One transfer buffer for every record of the run (freed with the run), and the buffers of
// the relocation; data is packed from the MFT cluster on. 1 or 0.
int prepare_relocation(PackedCopy &c) {
  c.batch.p = static_cast<uint8_t *>(ntfs_alloc_bytes(uint64_t{kBatchRecords} * c.record_size));
  c.one.p = static_cast<uint8_t *>(ntfs_alloc_bytes(c.record_size));
  c.out.p = static_cast<uint8_t *>(ntfs_alloc_bytes(c.record_size));
  if (!c.batch.p || !c.one.p || !c.out.p || !ntfs_keep_copy_buffer())
    return refused("no memory for the record buffers");
  c.cursor = c.st->g_TargetMftCluster;
  return 1;
}

// The extension-record list opens with record 0, so the MFT lands at the MFT cluster before
// any other data takes clusters; each listed record is relocated once and taken out of the
// bitmap of records still to do. 1, 0 or -1.
int relocate_listed_records(PackedCopy &c) {
  for (int32_t k = 0; k < c.ext_count; ++k) {
    auto n = static_cast<uint64_t>(c.ext[k]);
    if (n >= c.record_count || !bit_set(c.mft_bits.p, n))
      continue;
    c.mft_bits.p[n / 8] &= static_cast<uint8_t>(~(1u << (n % 8)));
    const uint8_t *rec = n < kNtfsFirstUserRecord ? c.first16.p + n * c.record_size : c.one.p;
    if (n >= kNtfsFirstUserRecord && ntfs_read_mft_record(c.src, n, c.one.p))
      return refused("listed record not read");
    if (relocate(static_cast<uint32_t>(n), c.src, rec, c.out.p, &c.cursor, c.source, c.target,
                 c.sector_size) ||
        !target_records(c, n, 1, c.out.p, true))
      return refused("listed record not relocated", -1);
  }
  return 1;
}

// Every other record in use, in batches: relocated and written to the target's MFT; records
// not in use become zeros, and those already relocated keep the target's copy. 1, 0 or -1.
int relocate_record_batches(PackedCopy &c) {
  auto in_list = [&](uint64_t n) {
    for (int32_t k = 0; k < c.ext_count; ++k)
      if (static_cast<uint64_t>(c.ext[k]) == n)
        return true;
    return false;
  };
  for (uint64_t first = 0; first < c.record_count; first += kBatchRecords) {
    auto count = static_cast<uint32_t>(
        c.record_count - first < kBatchRecords ? c.record_count - first : kBatchRecords);
    if (ntfs_read_mft_records(c.src, static_cast<int64_t>(first), c.batch.p,
                              static_cast<int32_t>(count)))
      return refused("MFT records not read");
    for (uint32_t i = 0; i < count; ++i) {
      uint64_t n = first + i;
      uint8_t *slot = c.batch.p + static_cast<uint64_t>(i) * c.record_size;
      if (!bit_set(c.mft_bits.p, n)) {
        if (in_list(n)) {
          // Already written: keep the target's copy.
          if (!target_records(c, n, 1, slot, false))
            return refused("relocated record not read back from the target");
        } else {
          memset(slot, 0, c.record_size);
        }
        continue;
      }
      if (n < kNtfsFirstUserRecord)
        memcpy(c.one.p, c.first16.p + n * c.record_size, c.record_size);
      else if (memcpy(c.one.p, slot, c.record_size), !ntfs_check_file_record(c.src, c.one.p))
        return refused("MFT record damaged");
      if (relocate(static_cast<uint32_t>(n), c.src, c.one.p, slot, &c.cursor, c.source, c.target,
                   c.sector_size))
        return refused("MFT record not relocated", -1);
    }
    if (!target_records(c, first, count, c.batch.p, true))
      return refused("MFT records not written to the target");
  }
  return 1;
}

// The target's $Bitmap from the copy's bitmap, and $MFTMirr from the new MFT. 1 or 0.
int finish_target(PackedCopy &c) {
  Vol dst;
  if (!dst.open(c.target, c.target_start, 0))
    return refused("target volume not opened to finish");
  uint64_t moved = 0;
  uint64_t written = ntfs_attr_io_checked(dst.vol, kNtfsSysBitmap, kNtfsAttrData,
                                          c.st->g_ResizeBitmap, 'W', &moved);
  if (!written || moved != written)
    return refused("target's $Bitmap not written");
  if (!ntfs_refresh_mirror(dst.vol))
    return refused("target's $MFTMirr not refreshed");
  return 1;
}

// The packed copy once the common checks passed, phase by phase; the first phase that does
// not answer 1 ends it with its answer.
int resize_copy(PackedCopy &c) {
  for (int (*phase)(PackedCopy &) :
       {plan_target_geometry, read_mft_bitmap, place_system_files, write_boot_sectors,
        copy_system_records, point_system_files, prepare_target_bitmap, reload_system_records,
        prepare_relocation, relocate_listed_records, relocate_record_batches, finish_target})
    if (int result = phase(c); result != 1)
      return result;
  return 1;
}

} // namespace

int ntfs_resize_copy(void *source, uint64_t source_start, void *target, uint64_t target_start,
                     uint64_t target_length) {
  VolumeLibContext *ctx = volumelib_context();
  if (!ctx || !handle_ok(source) || !handle_ok(target))
    return refused("no volume library context or no disk handle");
  if (GetSectorSizeOfHandle(source) != GetSectorSizeOfHandle(target))
    return refused("source and target disks of other sector sizes");
  EngineRun run(ctx);
  ntfs_resize_state *st = ntfs_resize_globals();
  st->g_TargetMftCluster = 2;
  ctx->g_LibPartitionStart = target_start;
  ctx->g_LibSourcePartitionStart = source_start;
  ctx->g_NtfsRawMode = 1;
  Vol src;
  if (!open_listing_extensions(src, source, source_start))
    return refused("source volume not opened");
  // The list as the source's opening left it: record 0 first, then the extension records
  // that carry data runs.
  int32_t ext_count = ntfs_a_globals()->ext_count;
  if (ext_count < 1 || ext_count > 1002)
    return refused("extension record list empty or too long");
  Block ext(static_cast<uint64_t>(ext_count) * sizeof(int32_t));
  if (!ext.p)
    return refused("no memory for the extension record list");
  memcpy(ext.p, ntfs_a_globals()->ext_records, static_cast<size_t>(ext_count) * sizeof(int32_t));
  auto *list = reinterpret_cast<int32_t *>(ext.p);
  if (list[0] != kNtfsSysMft)
    return refused("extension record list does not open with $MFT");
  int64_t used = ntfs_count_used_clusters(src.vol);
  st->g_ResizeProgressTotal = used > 0 ? static_cast<uint64_t>(used) : 0;
  st->g_ResizeProgressDone = 0;
  PackedCopy copy(src.vol, source, target, target_start, target_length, list, ext_count);
  return resize_copy(copy);
}

int ntfs_equal_copy(void *source, uint64_t source_start, void *target, uint64_t target_start,
                    uint64_t target_length) {
  VolumeLibContext *ctx = volumelib_context();
  // The copy keeps the volume's layout, which counts in the disk's sectors: a disk of
  // another sector size cannot take it.
  if (!ctx || !handle_ok(source) || !handle_ok(target))
    return refused("no volume library context or no disk handle");
  if (GetSectorSizeOfHandle(source) != GetSectorSizeOfHandle(target))
    return refused("source and target disks of other sector sizes");
  uint64_t size = 0, spc = 0, missing = 0;
  uint8_t boot[512];
  if (LibReadSectors(source, source_start, 0, 1, boot) != 1)
    return refused("source boot sector not read");
  Block bits;
  // $Bitmap alone may lack clusters that files use: the copy takes the union with the
  // records' runs, so no file loses data (the mismatch is traced for a disk check).
  bits.p = ntfs_get_union_bitmap(source, source_start, &size, nullptr, &spc, &missing);
  if (!bits.p || !spc)
    return refused("source's cluster bitmap not read");
  uint64_t clusters = target_length / spc;
  if (clusters > size * 8)
    return refused("target longer than the source's bitmap covers");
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
    return refused("no memory for the copy buffer");
  uint64_t max_run = kEqualRunSectors / spc;
  if (!max_run)
    return refused("cluster larger than the copy buffer");
  bool down = source == target && source_start < target_start;
  uint64_t done = 0;
  auto copy = [&](uint64_t first, uint64_t sectors) {
    bool ok =
        LibReadSectors(source, source_start, first, static_cast<uint32_t>(sectors), buffer.p) ==
            1 &&
        LibWriteSectors(target, target_start, first, static_cast<uint32_t>(sectors), buffer.p) == 1;
    if (!ok && ctx->g_IgnoreIoErrors != 1)
      return refused("used sectors not copied");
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
    return refused("target's $Bitmap not written with the used clusters");
  return 1;
}

int ntfs_resize_dispatch(void *source, void *target, uint64_t source_start, uint64_t target_start,
                         uint64_t source_length, uint64_t target_length) {
  if (!handle_ok(source) || !handle_ok(target))
    return refused("no disk handle");
  uint8_t boot[512];
  if (LibReadSectors(source, source_start, 0, 1, boot) != 1)
    return refused("source boot sector not read");
  int result;
  bool exfat = memcmp(boot + 3, "EXFAT", 5) == 0;
  bool fat32 = memcmp(boot + 82, "FAT32", 5) == 0;
  bool ntfs = memcmp(boot + ntfs_boot::kOemId, "NTFS", 4) == 0;
  // Hidden sectors count the volume's own sectors: a start that is no whole number of them
  // cannot be written, so it is refused before the copy.
  uint32_t units = ntfs_get16(boot, ntfs_boot::kBytesPerSector) / 512;
  if (!exfat && (!units || units * 512u != ntfs_get16(boot, ntfs_boot::kBytesPerSector) ||
                 target_start % units != 0))
    return refused("target start no whole number of the volume's sectors");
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
    return refused("target boot sector not read for its hidden sectors");
  plat::put_le32(sector.p + ntfs_boot::kHiddenSectors, hidden);
  if (LibWriteSectors(target, target_start, 0, units, sector.p) != 1)
    return refused("target boot sector not written with its hidden sectors");
  if (ntfs) {
    // NTFS keeps its backup boot sector in the volume's sector after the last one it
    // counts; it must stay equal to the first.
    uint64_t backup = plat::le64(sector.p + ntfs_boot::kTotalSectors) * units;
    if (backup >= target_length || target_length - backup < units)
      return refused("backup boot sector outside the target");
    if (LibWriteSectors(target, target_start, backup, units, sector.p) != 1)
      return refused("backup boot sector not written");
    return 1;
  }
  // FAT32's backup boot sector (sector 6) must stay equal to the first.
  if (fat32 && (LibReadSectors(target, target_start, 6ull * units, units, sector.p) != 1 ||
                (plat::put_le32(sector.p + ntfs_boot::kHiddenSectors, hidden),
                 LibWriteSectors(target, target_start, 6ull * units, units, sector.p) != 1)))
    return refused("FAT32 backup boot sector not written");
  return 1;
}
