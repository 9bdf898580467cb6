// In-place operations of the NTFS resize engine: growing a volume over the sectors behind
// it, and merging the following volume into it as a folder.
#include <cstring>
#include <optional>

#include "libs/volumelib/fat_resize_in_place.h"
#include "libs/volumelib/ntfs_core_a_merge.h"
#include "libs/volumelib/ntfs_core_a_ops.h"
#include "libs/volumelib/ntfs_core_a_write.h"
#include "libs/volumelib/ntfs_layout.h"
#include "libs/volumelib/ntfs_resize.h"
#include "libs/volumelib/ntfs_resize_scope.h"
#include "libs/volumelib/volume_host.h"
#include "platform/bytes.h"

using namespace ntfs_resize_scope;

namespace {

// The start of both in-place resizes: the engine state given back when it ends, the start
// callback with a zeroed block, the volume opened with the extension-record list on, and its
// boot sector. `refusal` names the check that failed, null when all went well.
struct InPlaceStart {
  // Null when the library has no context; the constructor then stops before anything else is set
  // up.
  VolumeLibContext *ctx = volumelib_context();
  // Declared before `v`, so it is destroyed after it: the volume goes first, then the saved engine
  // state comes back. It stays empty when there is no context.
  std::optional<EngineRun> run;
  Vol v;
  uint8_t boot[512] = {};
  const char *refusal = nullptr;

  // A constructor cannot return a result, so a failure is left in `refusal`. Callers test it
  // before they use `v` or `boot`, which may be unopened or still zero.
  InPlaceStart(void *handle, uint64_t start, ntfs_start_callback callback) {
    if (!ctx) {
      refusal = "no volume library context";
      return;
    }
    run.emplace(ctx);
    // The block lives on this constructor's stack, so the callback may use it during the call but
    // must not keep the pointer. The callback runs before the volume is opened, hence also for an
    // operation that is then refused.
    uint8_t block[512] = {};
    if (callback)
      callback(block);
    // The boot sector is kept in memory because grow and shrink later patch its size fields and
    // write the same 512 bytes to sector 0 and to the backup place.
    if (!open_listing_extensions(v, handle, start) ||
        LibReadSectors(handle, start, 0, 1, boot) != 1)
      refusal = "volume not opened or boot sector not read";
  }
};

// $Bitmap's data (`data_bytes`) read into a fresh g_ResizeBitmap of `bytes` bytes.
bool load_resize_bitmap(ntfs_vol_a *vol, uint64_t data_bytes, uint64_t bytes) {
  // The buffer and its size live in the shared engine state, where ntfs_fill_new_bitmap calls and
  // the final $Bitmap write find them. `bytes` must be at least `data_bytes`; both callers ask for
  // at least one cluster more.
  ntfs_resize_state *st = ntfs_resize_globals();
  st->resize_bitmap_bytes = bytes;
  st->g_ResizeBitmap = static_cast<uint8_t *>(ntfs_alloc_bytes(bytes));
  uint64_t moved = 0;
  if (st->g_ResizeBitmap)
    ntfs_attr_io_checked(vol, kNtfsSysBitmap, kNtfsAttrData, st->g_ResizeBitmap, 'R', &moved);
  // A failed allocation and a short read both give false, so a partly filled bitmap is not used
  // for the search for free clusters.
  return st->g_ResizeBitmap && moved == data_bytes;
}

// Works in two halves: first the new bitmap is worked out in memory, then $Bitmap, $BadClus and
// the boot sectors are written. `new_last` is both the volume's new sector count and the relative
// number of the sector behind it, which takes the backup boot sector.
int grow_ntfs(void *handle, uint64_t start, uint64_t new_last, ntfs_start_callback callback,
              uint64_t boundary) {
  InPlaceStart opening(handle, start, callback);
  if (opening.refusal)
    return refused(opening.refusal);
  VolumeLibContext *ctx = opening.ctx;
  Vol &v = opening.v;
  uint8_t *boot = opening.boot;
  ntfs_resize_state *st = ntfs_resize_globals();
  LibReportProgress(5, 100);
  auto cluster_size = static_cast<uint64_t>(v.vol->cluster_size);
  uint64_t spc = cluster_size / 512;
  uint64_t old_clusters = plat::le64(boot + ntfs_boot::kTotalSectors) / spc;
  // Rounds down, so a partial cluster at the end stays outside the bitmap. With 2,097,152 host
  // sectors new_last is 2,097,151; at 8 sectors per cluster that gives 262,143 clusters and 7
  // sectors left over.
  uint64_t new_clusters = new_last / spc;
  // Equal cluster counts pass: a growth of less than one cluster still moves the backup boot
  // sector and the sector count.
  if (new_clusters < old_clusters)
    return refused("new size smaller than the volume");
  uint64_t old_bytes = ntfs_volume_bitmap_bytes(v.vol);
  uint64_t new_bytes = ntfs_resize_bitmap_bytes(new_clusters);
  if (!old_bytes)
    return refused("$Bitmap has no data");
  // The old bitmap is read into this buffer first and may be longer than the new size needs, so
  // the larger of the two counts. The spare cluster behind it is filled with ones further down.
  uint64_t bytes = (old_bytes > new_bytes ? old_bytes : new_bytes) + cluster_size;
  if (!load_resize_bitmap(v.vol, old_bytes, bytes))
    return refused("$Bitmap not read whole or no memory for it");
  LibReportProgress(10, 100);
  // $Bitmap's own clusters are free for its new place; so is the grown area.
  ntfs_ino_a *bitmap = v.vol->bitmap_ino;
  ntfs_attr_desc_a *data = bitmap ? ntfs_lookup_attr(bitmap, kNtfsAttrData, nullptr) : nullptr;
  if (!data || data->resident)
    return refused("$Bitmap has no non-resident data");
  // Clusters of 0 or below are skipped, which leaves out holes (-1). Freeing the old runs this
  // early loses nothing: their content is already in memory, so the new place may even overlap
  // them.
  for (uint32_t i = 0; i < data->run_count; ++i)
    if (data->runs[i].cluster > 0)
      ntfs_fill_new_bitmap(static_cast<uint64_t>(data->runs[i].cluster),
                           static_cast<uint64_t>(data->runs[i].length), 0);
  // Bits past the old end can be set as padding and must be cleared before the search. A volume of
  // 1,000 clusters has a bitmap of 128 bytes, or 1,024 bits; bits 1,000 to 1,023 stand for no
  // cluster until the volume grows over them.
  ntfs_fill_new_bitmap(old_clusters, new_clusters - old_clusters, 0);
  LibReportProgress(15, 100);
  // Rounded up to whole clusters: 1,000,000 clusters need 125,000 bytes, which at 4,096 bytes per
  // cluster is 31 clusters.
  uint64_t wanted = (new_bytes + cluster_size - 1) / cluster_size;
  int64_t place;
  // A `boundary` of 0, or one not past `start`, means that no volume follows. Otherwise its
  // distance in clusters maps its bitmap onto this one: start 2,048 and boundary 206,848 at 8
  // sectors per cluster give a shift of 25,600.
  if (boundary > start) {
    // The grown area still holds the following volume (a merge moves it in afterwards):
    // the new bitmap goes where neither volume has data.
    place =
        ntfs_find_free_run_outside(handle, boundary, static_cast<int64_t>((boundary - start) / spc),
                                   st->g_ResizeBitmap, new_clusters, wanted);
  } else {
    place = ntfs_first_free_run(st->g_ResizeBitmap, new_clusters, wanted);
  }
  // Cluster 0 holds the boot sector, so 0 can never be a valid place and is refused along with
  // negative results.
  if (place <= 0)
    return refused("no free room for the grown $Bitmap");
  LibReportProgress(20, 100);
  ntfs_fill_new_bitmap(static_cast<uint64_t>(place), wanted, 1);
  // Bits from the new end to the end of the buffer are set, so the padding in the last 8-byte word
  // cannot be taken for free clusters.
  ntfs_fill_new_bitmap(new_clusters, bytes * 8 - new_clusters, 1);
  LibReportProgress(30, 100);
  // The record edits below write to the place named by these globals. Growing does not move $MFT,
  // so its present cluster is the target.
  st->g_TargetMftCluster = v.vol->mft_cluster;
  ctx->g_LibPartitionStart = start;
  // The first change to the volume's records. The checks on size and free room lie above it, so
  // that those refusals leave the volume as it was; keep new checks of that kind above this line.
  if (!ntfs_set_single_run(v.vol, kNtfsSysBitmap, place, wanted, new_bytes))
    return refused("$Bitmap not given its new run");
  LibReportProgress(40, 100);
  // $BadClus's "$Bad" data is a hole as long as the volume, so it must grow with the cluster count
  // although it takes no clusters.
  if (!ntfs_set_single_run(v.vol, kNtfsSysBadClus, -1, new_clusters, new_clusters * cluster_size))
    return refused("$BadClus not grown");
  LibReportProgress(50, 100);
  // Opening again reads the edited records, so the write below goes through $Bitmap's new run and
  // size instead of those loaded before the edit.
  if (!v.open(handle, start, 0))
    return refused("volume not opened again");
  LibReportProgress(60, 100);
  uint64_t moved = 0;
  uint64_t size =
      ntfs_attr_io_checked(v.vol, kNtfsSysBitmap, kNtfsAttrData, st->g_ResizeBitmap, 'W', &moved);
  // `size` is checked against the size set in the record, `moved` against what was really
  // transferred; both must match before the boot sector announces the larger volume.
  if (size != new_bytes || moved != size)
    return refused("new $Bitmap not written whole");
  LibReportProgress(70, 100);
  v.close();
  LibReportProgress(80, 100);
  // Until sector 0 is written the volume still declares its old size, which is why the boot sector
  // follows the bitmap. The count is one less than the host sectors given, leaving the last one to
  // the backup.
  plat::put_le64(boot + ntfs_boot::kTotalSectors, new_last);
  if (LibWriteSectors(handle, start, 0, 1, boot) != 1)
    return refused("boot sector not written");
  LibReportProgress(90, 100);
  if (LibWriteSectors(handle, start, new_last, 1, boot) != 1)
    return refused("backup boot sector not written");
  LibReportProgress(95, 100);
  LibReportProgress(100, 100);
  return 1;
}

// Rebuilds one record for the shrunk volume and writes it: record 0 straight at the MFT's
// (possibly new) first cluster, the others through $MFT's data where it still lies.
bool shrink_record(ntfs_vol_a *vol, void *handle, uint64_t start, uint32_t n, uint64_t limit,
                   uint8_t *in, uint8_t *out) {
  // The helpers called here report success differently: the NTFS record calls return 0 when they
  // succeed, the sector calls return 1.
  ntfs_resize_state *st = ntfs_resize_globals();
  auto record_size = static_cast<uint32_t>(vol->mft_record_size);
  if (ntfs_read_mft_record(vol, n, in))
    return false;
  // The caller passes the same buffer for each record, so it is cleared to keep bytes of a longer
  // earlier record out of the tail of a shorter one.
  memset(out, 0, record_size);
  int64_t cursor = 0;
  // Hands `limit`, the new cluster count, to the remapping as the end below which runs must lie.
  // The volume's start goes in as a byte offset: sector 2,048 becomes 1,048,576. The
  // update-sequence fixups come last, since they must cover the finished record.
  if (ntfs_remap_record(n, static_cast<uint32_t>(vol->cluster_size), in, out, &cursor, handle,
                        start * 512, static_cast<int64_t>(limit), 0) != 0 ||
      ntfs_apply_fixups(out, record_size, static_cast<uint32_t>(vol->sector_size)))
    return false;
  if (n != 0)
    return ntfs_write_mft_records(vol, n, out, 1) == 0;
  // Must be computed after the remapping, which for record 0 can change g_TargetMftCluster.
  // Cluster 786,432 of 4,096 bytes becomes relative sector 6,291,456.
  uint64_t sector = static_cast<uint64_t>(st->g_TargetMftCluster) * vol->cluster_size / 512;
  return LibWriteSectors(handle, start, sector, record_size / 512, out) == 1;
}

// Goes through the volume in three stages: the records are rebuilt one by one with their runs
// below the new end, then the boot sectors take the new size and $MFT places, and at last $Bitmap,
// $BadClus and $MFTMirr are brought in line on the reopened volume.
int shrink_ntfs(void *handle, uint64_t start, uint64_t new_last, ntfs_start_callback callback) {
  InPlaceStart opening(handle, start, callback);
  if (opening.refusal)
    return refused(opening.refusal);
  Vol &v = opening.v;
  uint8_t *boot = opening.boot;
  ntfs_resize_state *st = ntfs_resize_globals();
  auto cluster_size = static_cast<uint64_t>(v.vol->cluster_size);
  uint64_t spc = cluster_size / 512;
  auto record_size = static_cast<uint32_t>(v.vol->mft_record_size);
  uint64_t old_clusters = plat::le64(boot + ntfs_boot::kTotalSectors) / spc;
  uint64_t new_clusters = new_last / spc;
  uint64_t new_bytes = ntfs_resize_bitmap_bytes(new_clusters);
  uint64_t new_bitmap_clusters = (new_bytes + cluster_size - 1) / cluster_size;
  int64_t used = ntfs_count_used_clusters(v.vol);
  // Refused before the first write: no shrink, or data that cannot fit below the new end.
  if (new_clusters >= old_clusters)
    return refused("new size not smaller than the volume");
  if (used < 0)
    return refused("used clusters not counted");
  // At least one cluster must stay free beyond the data and the new bitmap: 900 used clusters and
  // 1 bitmap cluster need a new size of 902 or more. The old $Bitmap is among the used clusters,
  // so the test errs on the strict side.
  if (static_cast<uint64_t>(used) + new_bitmap_clusters >= new_clusters)
    return refused("used clusters and the new $Bitmap do not fit the new size");
  uint64_t moved = 0;
  uint64_t old_bytes = ntfs_volume_bitmap_bytes(v.vol);
  if (!old_bytes)
    return refused("$Bitmap has no data");
  // The old bitmap is the longer one when shrinking, so its size plus a cluster is enough for
  // both.
  if (!load_resize_bitmap(v.vol, old_bytes, old_bytes + cluster_size))
    return refused("$Bitmap not read whole or no memory for it");
  uint64_t mft_bits_bytes = ntfs_mft_bitmap_bytes(v.vol);
  Block mft_bits(mft_bits_bytes + 8), in(record_size), out(record_size);
  if (!mft_bits_bytes || !mft_bits.p || !in.p || !out.p)
    return refused("$MFT bitmap empty or no memory for it");
  ntfs_attr_io_checked(v.vol, kNtfsSysMft, kNtfsAttrBitmap, mft_bits.p, 'R', &moved);
  if (moved != mft_bits_bytes)
    return refused("$MFT bitmap not read whole");
  // Both start as the present places, in case neither $MFT nor $MFTMirr has to move. Whatever they
  // hold after the walk goes into the boot sector.
  st->g_TargetMftCluster = v.vol->mft_cluster;
  st->g_TargetMirrorCluster = static_cast<int64_t>(plat::le64(boot + ntfs_boot::kMftMirrCluster));
  st->g_ResizeProgressTotal = static_cast<uint64_t>(used);
  st->g_ResizeProgressDone = 0;
  ntfs_attr_desc_a *mft_data = ntfs_lookup_attr(v.vol->mft_ino, kNtfsAttrData, nullptr);
  if (!mft_data)
    return refused("$MFT has no data");
  uint64_t records = static_cast<uint64_t>(mft_data->size) / record_size;
  // Keeps the bit test below inside the buffer when $MFT's data is longer than its bitmap covers:
  // 32 bitmap bytes allow 256 records at most.
  if (records > mft_bits_bytes * 8)
    records = mft_bits_bytes * 8;
  // Record 0 goes last: moving $MFT copies the records as the walk left them.
  for (uint64_t n = 1; n < records; ++n)
    if ((mft_bits.p[n / 8] >> (n % 8)) & 1)
      if (!shrink_record(v.vol, handle, start, static_cast<uint32_t>(n), new_clusters, in.p, out.p))
        return refused("a record not rebuilt for the new size");
  if (!shrink_record(v.vol, handle, start, 0, new_clusters, in.p, out.p))
    return refused("$MFT record not rebuilt for the new size");
  // The old view of the volume is given up before the boot sector changes; the open below then
  // finds $MFT through the new fields.
  v.close();
  plat::put_le64(boot + ntfs_boot::kTotalSectors, new_last);
  plat::put_le64(boot + ntfs_boot::kMftCluster, static_cast<uint64_t>(st->g_TargetMftCluster));
  plat::put_le64(boot + ntfs_boot::kMftMirrCluster,
                 static_cast<uint64_t>(st->g_TargetMirrorCluster));
  // The order matters: the open comes after both writes, so that it sees the new size and the $MFT
  // cluster the walk ended with.
  if (LibWriteSectors(handle, start, 0, 1, boot) != 1 ||
      LibWriteSectors(handle, start, new_last, 1, boot) != 1 || !v.open(handle, start, 0))
    return refused("boot sectors not written or volume not opened again");
  // $Bitmap keeps its first cluster and gives back what the smaller bitmap does not need.
  ntfs_attr_desc_a *bitmap = ntfs_lookup_attr(v.vol->bitmap_ino, kNtfsAttrData, nullptr);
  // The runs are looked up afresh because the walk may have moved $Bitmap. A first run at cluster
  // 0 or a hole gives no place to keep.
  if (!bitmap || bitmap->resident || !bitmap->run_count || bitmap->runs[0].cluster <= 0)
    return refused("$Bitmap has no first run");
  int64_t place = bitmap->runs[0].cluster;
  for (uint32_t i = 0; i < bitmap->run_count; ++i)
    if (bitmap->runs[i].cluster > 0)
      ntfs_fill_new_bitmap(static_cast<uint64_t>(bitmap->runs[i].cluster),
                           static_cast<uint64_t>(bitmap->runs[i].length), 0);
  // Done after the old runs are cleared, as the two overlap. If $Bitmap held clusters 500 to 507
  // and now needs 3, all eight are freed and 500 to 502 marked again.
  ntfs_fill_new_bitmap(static_cast<uint64_t>(place), new_bitmap_clusters, 1);
  ntfs_fill_new_bitmap(new_clusters, st->resize_bitmap_bytes * 8 - new_clusters, 1);
  // The conditions run left to right: the place is checked against the new end before either
  // record is edited, and the volume is opened again after both edits, so that the write below
  // uses the new run.
  if (static_cast<uint64_t>(place) + new_bitmap_clusters > new_clusters ||
      !ntfs_set_single_run(v.vol, kNtfsSysBitmap, place, new_bitmap_clusters, new_bytes) ||
      !ntfs_set_single_run(v.vol, kNtfsSysBadClus, -1, new_clusters, new_clusters * cluster_size) ||
      !v.open(handle, start, 0))
    return refused("$Bitmap or $BadClus not given its new run");
  uint64_t size =
      ntfs_attr_io_checked(v.vol, kNtfsSysBitmap, kNtfsAttrData, st->g_ResizeBitmap, 'W', &moved);
  if (size != new_bytes || moved != size)
    return refused("new $Bitmap not written whole");
  // Comes last because the mirror is a copy of $MFT's first records, and these must be final when
  // they are copied.
  if (!ntfs_update_mftmirr(v.vol))
    return refused("$MFTMirr not written from $MFT");
  LibReportProgress(100, 100);
  return 1;
}

// Moves the first run of $MFT's data (`root` 0) or of the root directory's "$I30" index
// allocation to the first place that is free both here and in the NTFS volume at
// `other_start` on the same disk. The data is copied before anything points at it.
int move_first_run(void *handle, uint64_t start, uint64_t other_start, bool root) {
  // Moves one run by copying it, switching the pointer to it and then updating the bitmap. The
  // attribute's other runs stay where they are, and the old clusters are marked free only after
  // the switch.
  VolumeLibContext *ctx = volumelib_context();
  if (!ctx || !handle_ok(handle))
    return refused("no volume library context or no disk handle");
  EngineRun run(ctx);
  ntfs_resize_state *st = ntfs_resize_globals();
  Vol v;
  if (!v.open(handle, start, 0))
    return refused("volume not opened");
  auto cluster_size = static_cast<uint64_t>(v.vol->cluster_size);
  auto spc = static_cast<int64_t>(cluster_size / 512);
  Inode dir;
  ntfs_attr_desc_a *attr = nullptr;
  if (root) {
    if (ntfs_read_inode(&dir.ino, v.vol, kNtfsSysRoot))
      return refused("root folder record not read");
    // "$I30" is the name of a directory's file-name index; its allocation is the part that lies
    // outside the folder's record.
    attr = ntfs_lookup_attr(&dir.ino, kNtfsAttrIndexAllocation, "$I30");
  } else {
    attr = ntfs_lookup_attr(v.vol->mft_ino, kNtfsAttrData, nullptr);
  }
  // Resident data lies inside the record and has no clusters to move. A first run that is a hole
  // or starts at cluster 0 is refused too.
  if (!attr || attr->resident || !attr->run_count || attr->runs[0].cluster <= 0)
    return refused("no first run to move");
  int64_t from = attr->runs[0].cluster, length = attr->runs[0].length;
  uint64_t size = 0;
  Block bitmap;
  bitmap.p = ntfs_load_volume_bitmap(handle, start, &size);
  if (!bitmap.p)
    return refused("volume bitmap not read");
  uint8_t *bits = bitmap.p;
  uint8_t boot[512];
  if (LibReadSectors(handle, start, 0, 1, boot) != 1)
    return refused("boot sector not read");
  uint64_t clusters = plat::le64(boot + ntfs_boot::kTotalSectors) / static_cast<uint64_t>(spc);
  // The search is held to clusters that have a bit in the loaded bitmap, whatever the boot sector
  // declares.
  if (clusters > size * 8)
    clusters = size * 8;
  // Signed, because the other volume may lie in front of this one: start 206,848 and other_start
  // 2,048 at 8 sectors per cluster give -25,600. With other_start equal to `start` the shift is 0
  // and the volume is compared with itself.
  auto shift = (static_cast<int64_t>(other_start) - static_cast<int64_t>(start)) / spc;
  int64_t to = ntfs_find_free_run_outside(handle, other_start, shift, bits, clusters,
                                          static_cast<uint64_t>(length));
  if (to <= 0)
    return refused("no room free in both volumes for the run");
  Block data(static_cast<uint64_t>(length) * cluster_size);
  auto sectors = static_cast<uint32_t>(static_cast<uint64_t>(length * spc));
  // The data must be at the new place before a record names it; if the copy fails, the old run is
  // still the one in use.
  if (!data.p ||
      LibReadSectors(handle, start, static_cast<uint64_t>(from * spc), sectors, data.p) != 1 ||
      LibWriteSectors(handle, start, static_cast<uint64_t>(to * spc), sectors, data.p) != 1)
    return refused("run not copied to its new place");
  if (root) {
    if (!ntfs_set_dir_alloc_lcn(&dir.ino, to))
      return refused("root index not pointed at its new place");
  } else {
    // Record 0, laid out with the new run, goes into the moved clusters; then the boot
    // sector names them.
    attr->runs[0].cluster = to;
    // Must be set before the update, which writes record 0 to this cluster. The run was changed in
    // the open $MFT inode itself, so the record laid out from it carries the new place.
    st->g_TargetMftCluster = to;
    ctx->g_LibPartitionStart = start;
    if (ntfs_update_inode_to_target(v.vol->mft_ino))
      return refused("$MFT record not written with its new run");
    plat::put_le64(boot + ntfs_boot::kMftCluster, static_cast<uint64_t>(to));
    if (LibWriteSectors(handle, start, 0, 1, boot) != 1)
      return refused("boot sector not written");
  }
  // The new run was found free while the old one was marked used, so the two cannot overlap and
  // clearing first does not undo the marking.
  ntfs_fill_bit_range(bits, static_cast<uint64_t>(from), static_cast<uint64_t>(length), 0);
  ntfs_fill_bit_range(bits, static_cast<uint64_t>(to), static_cast<uint64_t>(length), 1);
  v.close();
  // The bitmap is written by disk and start rather than through the volume just closed; the open
  // after it supplies a fresh view for the mirror.
  if (!ntfs_put_volume_bitmap(handle, start, bits, size) || !v.open(handle, start, 0))
    return refused("volume bitmap not written or volume not opened again");
  // Needed for the $MFT move, since record 0 has changed and the mirror holds a copy of it.
  if (!root && !ntfs_update_mftmirr(v.vol))
    return refused("$MFTMirr not written from $MFT");
  return 1;
}

} // namespace

// Chooses by the boot sector's signature. At least two sectors are needed, so that the boot sector
// and its backup do not fall on the same one.
int ntfs_grow_in_place(void *handle, uint64_t start, uint64_t new_sectors,
                       ntfs_start_callback callback, uint64_t boundary) {
  if (!handle_ok(handle) || new_sectors < 2)
    return refused("no disk handle or fewer than two sectors");
  uint8_t boot[512];
  if (LibReadSectors(handle, start, 0, 1, boot) != 1)
    return refused("boot sector not read");
  if (memcmp(boot + ntfs_boot::kOemId, "NTFS", 4) == 0)
    return grow_ntfs(handle, start, new_sectors - 1, callback, boundary);
  // Offset 82 is the file-system type field of a FAT32 boot sector. This branch takes the full
  // sector count and uses neither the callback nor `boundary`.
  if (memcmp(boot + 82, "FAT32", 5) == 0)
    return fat32_resize_in_place(handle, start, new_sectors);
  return refused("volume neither NTFS nor FAT32");
}

// Same choice as for growing. The FAT32 routine is the same one in both directions and is told
// just the new size.
int ntfs_shrink_in_place(void *handle, uint64_t start, uint64_t new_sectors,
                         ntfs_start_callback callback) {
  if (!handle_ok(handle) || new_sectors < 2)
    return refused("no disk handle or fewer than two sectors");
  uint8_t boot[512];
  if (LibReadSectors(handle, start, 0, 1, boot) != 1)
    return refused("boot sector not read");
  if (memcmp(boot + ntfs_boot::kOemId, "NTFS", 4) == 0)
    return shrink_ntfs(handle, start, new_sectors - 1, callback);
  if (memcmp(boot + 82, "FAT32", 5) == 0)
    return fat32_resize_in_place(handle, start, new_sectors);
  return refused("volume neither NTFS nor FAT32");
}

// The second volume's clusters stay on the disk, apart from a shift of less than one cluster where
// the grids differ. What changes is their numbering: its $MFT runs, records and bitmap are taken
// into the first volume by a fixed cluster distance.
int ntfs_merge_volumes(void *handle, uint64_t second_start, uint64_t second_length,
                       uint64_t first_start, uint64_t /*unused*/, const char16_t *folder) {
  if (!handle_ok(handle) || !folder || second_start <= first_start)
    return refused("no disk handle or folder name, or second volume not behind the first");
  uint32_t folder_length = 0;
  // Stops at the terminator or at 255, the longest name NTFS allows. A name of 255 characters ends
  // on its zero and passes; one of 256 leaves a character at index 255 and is refused below.
  while (folder[folder_length] && folder_length < 255)
    ++folder_length;
  if (!folder_length || folder[folder_length])
    return refused("folder name empty or longer than 255 characters");
  LibReportProgress(1, 100);
  Vol first, second;
  if (!first.open(handle, first_start, 0) || !second.open(handle, second_start, 0))
    return refused("a volume not opened");
  auto spc = static_cast<uint64_t>(second.vol->cluster_size) / 512;
  // One shift can renumber the clusters only if both volumes count in the same cluster size. The
  // zero test also protects the divisions below.
  if (!spc || first.vol->cluster_size != second.vol->cluster_size)
    return refused("the volumes' cluster sizes differ");
  uint64_t distance = second_start - first_start;
  // A distance of 204,805 sectors at 8 per cluster gives a shift of 25,600 clusters and a
  // remainder of 5, the sectors by which the second volume lies off the first's cluster grid.
  auto cluster_shift = static_cast<int64_t>(distance / spc);
  uint64_t remainder = distance % spc;
  LibReportProgress(2, 100);
  // Tested before the first write, so an empty second volume is reported as done with nothing
  // changed.
  if (ntfs_root_is_empty(second.vol)) {
    LibReportProgress(100, 100);
    return 1;
  }
  // Both journals are emptied before the structures change, because old log entries describe the
  // layout from before the merge and could otherwise be replayed over it.
  if (!ntfs_clear_logfile(second.vol))
    return refused("second volume's $LogFile not cleared");
  LibReportProgress(4, 100);
  if (!ntfs_clear_logfile(first.vol))
    return refused("first volume's $LogFile not cleared");
  LibReportProgress(8, 100);
  uint64_t bitmap_bytes = 0;
  Block bitmap;
  // Loaded while the second volume is still at its own start. The same buffer then goes through
  // the shift, the record merge and the final bitmap merge, so it must live until the end.
  bitmap.p = ntfs_load_volume_bitmap(handle, second_start, &bitmap_bytes);
  if (!bitmap.p)
    return refused("second volume's bitmap not read");
  uint8_t *bits = bitmap.p;
  LibReportProgress(10, 100);
  int64_t record_shift = 0;
  // Also yields record_shift, which the record merge below needs; the two steps cannot change
  // places.
  if (!ntfs_merge_mft_runs(first.vol, second.vol, cluster_shift, &record_shift))
    return refused("$MFT runs not merged");
  // With a remainder of 0 the grids already agree and no cluster needs to move.
  if (remainder) {
    if (!ntfs_shift_used_clusters(second.vol, second_start, second_length, remainder, bits,
                                  bitmap_bytes))
      return refused("second volume's clusters not shifted to the first's cluster grid");
  } else {
    LibReportProgress(35, 100);
    LibReportProgress(45, 100);
    LibReportProgress(55, 100);
  }
  // After a shift the second volume begins `remainder` sectors earlier, on the first's grid: 5
  // sectors earlier in the example of 204,805. The first is opened again to pick up its merged
  // $MFT runs.
  if (!second.open(handle, second_start - remainder, 0) || !first.open(handle, first_start, 0))
    return refused("a volume not opened again");
  LibReportProgress(60, 100);
  uint64_t second_clusters = second_length / spc;
  if (!ntfs_merge_volume_records(first.vol, second.vol, cluster_shift, record_shift, bits,
                                 bitmap_bytes, folder, folder_length))
    return refused("second volume's records not merged");
  // Takes the second volume's bits into the first's $Bitmap, its cluster 0 landing at
  // cluster_shift.
  if (!ntfs_merge_cluster_bitmap(first.vol, static_cast<uint64_t>(cluster_shift), bits,
                                 second_clusters, bitmap_bytes))
    return refused("cluster bitmaps not merged");
  if (!ntfs_update_mftmirr(first.vol))
    return refused("$MFTMirr not written from $MFT");
  LibReportProgress(100, 100);
  return 1;
}

// Passes `root` as false, which selects $MFT's data and with it the boot sector and mirror
// updates.
int ntfs_move_mft(void *handle, uint64_t start, uint64_t other_start) {
  return move_first_run(handle, start, other_start, false);
}

// Passes `root` as true; the boot sector and $MFTMirr stay as they are, since the $MFT itself does
// not move.
int ntfs_move_root_index(void *handle, uint64_t start, uint64_t other_start) {
  return move_first_run(handle, start, other_start, true);
}
