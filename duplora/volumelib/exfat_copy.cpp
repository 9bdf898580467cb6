// exFAT copy into a target of another size, and the exFAT boot and entry-set checksums.
#include "duplora/volumelib/exfat_copy.h"

#include <cstring>

#include "duplora/volumelib/fat_common.h"

using namespace fatvol;

namespace {

// Copies an exFAT volume into a partition of another size by computing a new FAT and cluster heap
// and packing the source's directories and files one after another from cluster 2 upward.
// exfat_resize_copy parses the source, lays out the target, has plan_tree check that the tree
// fits, writes the system area and then works through a stack of pending directories. File data
// goes through exfat_copy_chain, and each run of clusters is recorded by exfat_allocate_run, which
// advances the shared cursor g_FatNextCluster. The geometry pair is kept per thread, so the other
// exported steps that use it must run on the thread where exfat_resize_copy has filled it.
struct ExfatCopyLayout {
  ExfatGeometry source, target;
};
ExfatCopyLayout &layout() {
  thread_local ExfatCopyLayout l;
  return l;
}

// Rounds up to whole clusters: with 32768-byte clusters, 100000 bytes take 4 and 0 bytes take
// none.
uint64_t clusters_for(uint64_t bytes, uint64_t cluster_bytes) {
  return (bytes + cluster_bytes - 1) / cluster_bytes;
}

// Offset of the end mark of a directory's data (its size when there is none).
uint64_t end_of_entries(const uint8_t *data, uint64_t bytes) {
  for (uint64_t at = 0; at < bytes; at += 32)
    if (data[at] == 0x00)
      return at;
  return bytes;
}

// Calls visit(set offset, secondary count) for each file entry set before the end mark. A
// set that runs past the data or lacks its stream extension makes the directory damaged.
template <class Visit> bool for_each_set(uint8_t *data, uint64_t bytes, Visit visit) {
  const uint64_t end = end_of_entries(data, bytes);
  for (uint64_t at = 0; at < end; at += 32) {
    if (data[at] != 0x85)
      continue;
    uint32_t secondary = data[at + 1];
    // A set needs at least a stream extension and one name entry, and must end before the end
    // mark, so visitors can use all secondary + 1 entries without a bounds check of their own.
    if (secondary < 2 || at + (uint64_t{secondary} + 1) * 32 > end || data[at + 32] != 0xC0)
      return false;
    if (!visit(at, secondary))
      return false;
    // Skips the secondaries; the loop's own step skips the primary. With 3 secondaries the two
    // steps move 96 + 32 = 128 bytes, to the entry after the set.
    at += uint64_t{secondary} * 32;
  }
  return true;
}

// Bit 0x10 of the attributes in the primary entry marks a directory.
bool is_directory_set(const uint8_t *set) { return get16(set + 4) & 0x10; }

// Sets bits for target clusters first .. first + count - 1 in the bitmap at cluster 2.
bool mark_bitmap(const VolumeSide &side, const ExfatGeometry &g, uint32_t first, uint32_t count) {
  uint8_t sector[512];
  // Bit 0 stands for cluster 2, and one 512-byte sector holds 4096 bits. Cluster 5000 is bit 4998:
  // sector 1 of the bitmap, byte 112, bit 6.
  uint64_t bit = first - 2, last = bit + count;
  while (bit < last) {
    uint64_t at = g.heap_offset + bit / 4096;
    // The sector is read first because it may already hold the bits of earlier runs, which must
    // survive the write.
    if (!side.read(at, 1, sector))
      return false;
    for (; bit < last && g.heap_offset + bit / 4096 == at; ++bit)
      sector[(bit % 4096) / 8] |= static_cast<uint8_t>(1u << (bit % 8));
    if (!side.write(at, 1, sector))
      return false;
  }
  return true;
}

// Links clusters first .. first + count - 1 in the FAT, each entry naming the next cluster and the
// last holding the end mark: first 2 and count 3 give 2 -> 3, 3 -> 4, 4 -> 0xFFFFFFFF. The FAT is
// updated a 512-byte sector (128 entries) at a time, keeping the other entries of that sector. A
// count of 0 writes nothing.
bool chain_fat(const VolumeSide &side, const ExfatGeometry &g, uint32_t first, uint32_t count) {
  uint8_t sector[512];
  uint32_t last = first + count - 1;
  for (uint32_t at = first; count && at <= last;) {
    uint64_t fat_sector = g.fat_offset + at / 128;
    if (!side.read(fat_sector, 1, sector))
      return false;
    for (; at <= last && g.fat_offset + at / 128 == fat_sector; ++at)
      put32(sector + (at % 128) * 4, at == last ? 0xFFFFFFFF : at + 1);
    if (!side.write(fat_sector, 1, sector))
      return false;
  }
  return true;
}

// Reads a directory's data (whole clusters) into a new buffer.
uint8_t *read_directory(const VolumeSide &side, const ExfatGeometry &g, uint32_t first,
                        uint64_t clusters, bool contiguous) {
  // The length comes from the disk, so it is bounded by the volume's cluster count before it sizes
  // an allocation. The caller frees a returned buffer with ntfs_free.
  if (clusters == 0 || clusters > g.cluster_count)
    return nullptr;
  auto *data = static_cast<uint8_t *>(ntfs_alloc_bytes(clusters * g.cluster_bytes()));
  if (data &&
      !exfat_read_object(side, g, first, static_cast<uint32_t>(clusters), contiguous, data)) {
    ntfs_free(data);
    data = nullptr;
  }
  return data;
}

// Walks the source tree and adds the clusters every directory and file takes to *needed,
// giving up once it passes `capacity` (which also ends a directory cycle).
bool plan_tree(const VolumeSide &side, const ExfatGeometry &g, uint64_t capacity,
               uint64_t *needed) {
  ExfatChain chain(side, g);
  PendingStack pending;
  PendingDir root;
  root.source_cluster = g.root_cluster;
  // The root has no entry set that records its size, so its length comes from its FAT chain; 0 is
  // taken as a damaged chain.
  root.data_length = uint64_t{chain.length(g.root_cluster)} * g.cluster_bytes();
  if (root.data_length == 0 || !pending.push(root))
    return false;
  PendingDir dir;
  while (pending.pop(&dir)) {
    const bool is_root = dir.entry_offset == 0 && dir.source_cluster == g.root_cluster;
    uint64_t clusters = clusters_for(dir.data_length, g.cluster_bytes());
    *needed += clusters;
    if (*needed > capacity)
      return false;
    // Flag 0x02 of the stream extension means the clusters are consecutive and the FAT holds no
    // chain for them. The root is always read through the FAT.
    uint8_t *data = read_directory(side, g, dir.source_cluster, clusters,
                                   !is_root && (dir.stream_flags & 0x02));
    if (!data)
      return false;
    bool ok = for_each_set(data, clusters * g.cluster_bytes(), [&](uint64_t at, uint32_t) {
      const uint8_t *stream = data + at + 32;
      uint64_t length = get64(stream + 24);
      uint32_t first = get32(stream + 20);
      if (length == 0)
        return true;
      uint64_t n = clusters_for(length, g.cluster_bytes());
      // Checking n against the cluster count before it is added keeps a damaged length from
      // overflowing the running total.
      if (!g.valid_cluster(first) || n > g.cluster_count)
        return false;
      if (is_directory_set(data + at)) {
        PendingDir child;
        child.source_cluster = first;
        child.entry_offset = 1; // any non-zero value: not the root
        child.stream_flags = stream[1];
        child.data_length = length;
        // The child's clusters are not added here; they are counted when it is popped. Each pushed
        // directory has a non-zero length and so adds at least one cluster, which is why a cycle
        // must end at the capacity test.
        return pending.push(child);
      }
      *needed += n;
      return *needed <= capacity;
    });
    ntfs_free(data);
    if (!ok)
      return false;
  }
  return true;
}

} // namespace

extern "C" {

uint32_t exfat_boot_checksum(const uint8_t *region, uint32_t sector_size) {
  return exfat_boot_checksum_of(region, sector_size);
}

uint16_t exfat_entry_checksum(const uint8_t *set, uint32_t entries) {
  return exfat_set_checksum_of(set, entries);
}

// Length in bytes of a source chain, in whole clusters, found by following the FAT.
uint64_t exfat_chain_bytes(uint32_t first) {
  ExfatChain chain(fat_copy_state().source, layout().source);
  return uint64_t{chain.length(first)} * layout().source.cluster_bytes();
}

// Records target clusters first .. first + count - 1 as used and moves the cursor past them. Kind
// 3 sets only the bitmap, for runs whose stream extension says they are contiguous; any other kind
// also gets a FAT chain. The cursor moves only after the writes succeed, and a count of 0 succeeds
// without moving it.
int exfat_allocate_run(uint32_t first, uint32_t count, int kind) {
  FatCopyState &s = fat_copy_state();
  const ExfatGeometry &g = layout().target;
  if (count == 0)
    return 1;
  // Cluster numbers start at 2, so the highest valid one is cluster_count + 1 and the end of the
  // run may reach cluster_count + 2 at most.
  if (!g.valid_cluster(first) || uint64_t{first} + count > uint64_t{g.cluster_count} + 2)
    return 0;
  if (!mark_bitmap(s.target, g, first, count))
    return 0;
  if (kind != 3 && !chain_fat(s.target, g, first, count))
    return 0;
  s.g_FatNextCluster = first + count;
  return 1;
}

// Copies the data of one file, cluster by cluster, into consecutive target clusters starting at
// the cursor. One buffer serves both sides because the target keeps the source's cluster size. The
// source's stream entry is not changed: the caller must note the cursor before the call and store
// it as the new first cluster.
int exfat_copy_chain(uint8_t flags, uint32_t source_cluster, uint64_t length) {
  FatCopyState &s = fat_copy_state();
  const ExfatGeometry &src = layout().source;
  const ExfatGeometry &tgt = layout().target;
  uint64_t n = clusters_for(length, src.cluster_bytes());
  if (n == 0)
    return 1;
  if (uint64_t{s.g_FatNextCluster} + n > uint64_t{tgt.cluster_count} + 2)
    return 0;
  HostBuffer buffer(src.cluster_bytes());
  if (!buffer)
    return 0;
  ExfatChain chain(s.source, src);
  uint32_t at = source_cluster;
  uint64_t sector = tgt.cluster_sector(s.g_FatNextCluster);
  for (uint64_t i = 0; i < n; ++i) {
    if (!src.valid_cluster(at) ||
        !s.source.read(src.cluster_sector(at), src.cluster_sectors, buffer.data()) ||
        !s.target.write(sector, tgt.cluster_sectors, buffer.data()))
      return 0;
    sector += tgt.cluster_sectors;
    if (!fat_progress(tgt.cluster_sectors))
      return 0;
    // The step to the next cluster is skipped after the last one, so the chain's end mark is never
    // taken for an early end.
    if (i + 1 < n) {
      if (flags & 0x02)
        ++at;
      else if (chain.next(at, &at) != Fat32Chain::kNext)
        return 0; // the chain ends before the data does
    }
  }
  // The run is marked only after all its data is written; kind 3 because the caller flags the file
  // as contiguous.
  return exfat_allocate_run(s.g_FatNextCluster, static_cast<uint32_t>(n), 3);
}

// Returns 1 when the copy is complete and 0 on failure. When fat_progress answers false after a
// directory is written the result is -1, but the same answer inside a file's copy comes back as 0.
// The target is not written until the layout and the plan of the whole tree have passed. Starts
// and target_sectors are in 512-byte units.
int exfat_resize_copy(void *source, void *target, uint64_t source_start, uint64_t target_start,
                      uint64_t target_sectors, uint64_t progress_total) {
  FatCopyState &s = fat_copy_state();
  ExfatCopyLayout &l = layout();
  s.g_FatTargetSectors = target_sectors;
  s.source = VolumeSide{source, source_start, UINT64_MAX};
  s.target = VolumeSide{target, target_start, target_sectors};
  if (VolumeLibContext *ctx = volumelib_context()) {
    ctx->g_LibSourceDiskHandle = source;
    ctx->g_LibSourcePartitionStart = source_start;
    ctx->g_LibDiskHandle = target;
    ctx->g_LibPartitionStart = target_start;
  }
  // Both disks must have the same sector size, since the boot region, cluster size and FAT offset
  // are carried over in the volume's own sectors.
  const uint32_t bytes = GetSectorSizeOfHandle(source);
  if (bytes != GetSectorSizeOfHandle(target) || bytes > sizeof s.g_FatBootSector || bytes % 512)
    return 0;
  if (!s.source.read(0, bytes / 512, s.g_FatBootSector) ||
      !parse_exfat(s.g_FatBootSector, &l.source) || l.source.bytes_per_sector != bytes)
    return 0;
  const ExfatGeometry &src = l.source;
  // The source side had no length limit until the boot sector gave the real one.
  s.source.length = src.volume_length;

  // The allocation bitmap and up-case table entries, by their type.
  uint8_t bitmap_entry[32], upcase_entry[32], label_entry[32] = {};
  if (!exfat_find_root_entry(s.source, src, 0x81, bitmap_entry) ||
      !exfat_find_root_entry(s.source, src, 0x82, upcase_entry))
    return 0;
  const bool has_label = exfat_find_root_entry(s.source, src, 0x83, label_entry);
  const uint64_t upcase_clusters = clusters_for(get64(upcase_entry + 24), src.cluster_bytes());
  HostBuffer upcase(upcase_clusters * src.cluster_bytes());
  if (upcase_clusters == 0 || !upcase ||
      !exfat_read_object(s.source, src, get32(upcase_entry + 20),
                         static_cast<uint32_t>(upcase_clusters), false, upcase.data()))
    return 0;

  // The new layout, in volume sectors.
  const uint64_t units = src.units;
  // From here h is sectors per cluster in volume sectors, while the geometry structs count
  // 512-byte units; hence the divisions by units here and the multiplications when tgt is filled.
  const uint64_t h = src.cluster_sectors / units;
  const uint64_t total = target_sectors / units;
  const uint64_t per_fat_sector = bytes / 4;
  const uint64_t fat_offset = src.fat_offset / units;
  // Example with 512-byte sectors, h = 8, total = 1000000 and the FAT at 128: 125001 / 128 = 976,
  // plus 8 is 984, already a multiple of 8. The heap starts at 1024 + 128 = 1152, which leaves
  // (1000000 - 1152) / 8 = 124856 clusters.
  uint64_t fat_length = (total / h + 1) / per_fat_sector + h;
  fat_length -= fat_length % h;
  const uint64_t heap = (fat_length + 255) / 256 * 256 + fat_offset;
  // Must come before the subtraction below, which would wrap if the heap began past the volume's
  // end. The 24 sectors are the two boot regions of 12 each.
  if (heap + h > total || fat_length > UINT32_MAX || heap > UINT32_MAX || total < 24)
    return 0;
  uint64_t count = (total - heap) / h;
  // FAT entries 0 and 1 belong to no cluster, so the FAT can describe two clusters fewer than it
  // has entries.
  if (count > fat_length * per_fat_sector - 2)
    count = fat_length * per_fat_sector - 2;
  // The largest cluster count exFAT allows.
  if (count > 0xFFFFFFF5)
    count = 0xFFFFFFF5;
  const uint64_t bitmap_bytes = count / 8 + 1;
  const uint64_t bitmap_clusters = clusters_for(bitmap_bytes, src.cluster_bytes());
  // The bitmap starts at cluster 2, the up-case table follows it and the root comes next. In the
  // example above the bitmap takes 15608 bytes, or 4 clusters of 4096; with 2 clusters of up-case
  // table the root is cluster 8.
  const uint64_t root = bitmap_clusters + upcase_clusters + 2;
  ExfatGeometry &tgt = l.target;
  tgt = src;
  tgt.volume_length = total * units;
  tgt.fat_offset = fat_offset * units;
  tgt.fat_length = fat_length * units;
  tgt.heap_offset = heap * units;
  tgt.cluster_count = static_cast<uint32_t>(count);
  tgt.root_cluster = static_cast<uint32_t>(root);

  // Everything must fit before anything is written.
  uint64_t needed = root - 2;
  // Clusters 2 to root number root - 1. The total handed to plan_tree already holds the bitmap and
  // up-case clusters, and plan_tree adds the root directory itself.
  if (root - 1 > count || !plan_tree(s.source, src, count, &needed))
    return 0;

  // Both boot regions come over, then the system area up to the root's cluster is cleared.
  {
    HostBuffer region(24 * units * 512);
    if (!region || !s.source.read(0, 24 * units, region.data()) ||
        !s.target.write(0, 24 * units, region.data()))
      return 0;
    constexpr uint64_t kPiece = 256;
    HostBuffer zeros(kPiece * 512);
    if (!zeros)
      return 0;
    // The cleared range covers the FAT, the bitmap, the up-case table and the root's first
    // cluster. chain_fat and mark_bitmap merge into what they read, so leftovers in the FAT or
    // bitmap would show up as false chains or used clusters.
    const uint64_t end = tgt.cluster_sector(tgt.root_cluster) + tgt.cluster_sectors;
    for (uint64_t at = 24 * units; at < end; at += kPiece)
      if (!s.target.write(at, end - at < kPiece ? end - at : kPiece, zeros.data()))
        return 0;
    LibReportProgress(10, 100);
  }

  // The root's first entries, so that even a stopped copy leaves a complete volume.
  put32(bitmap_entry + 20, 2);
  put64(bitmap_entry + 24, bitmap_bytes);
  // Only the first cluster changes: the table is copied as it is, so its length and checksum in
  // the entry still hold.
  put32(upcase_entry + 20, static_cast<uint32_t>(bitmap_clusters + 2));
  {
    uint8_t first[512] = {};
    uint32_t at = 0;
    if (has_label) {
      memcpy(first, label_entry, 32);
      at = 32;
    }
    memcpy(first + at, bitmap_entry, 32);
    memcpy(first + at + 32, upcase_entry, 32);
    if (!s.target.write(tgt.cluster_sector(tgt.root_cluster), 1, first) ||
        !s.target.write(tgt.cluster_sector(static_cast<uint32_t>(bitmap_clusters + 2)),
                        upcase_clusters * tgt.cluster_sectors, upcase.data()))
      return 0;
  }

  // Boot sector with the new geometry; one FAT (the layout has room for no second).
  uint8_t *boot = s.g_FatBootSector;
  // These fields are in volume sectors, not 512-byte units. The FAT offset field is left alone
  // because the FAT keeps its place.
  put64(boot + 72, total);
  put32(boot + 84, static_cast<uint32_t>(fat_length));
  put32(boot + 88, static_cast<uint32_t>(heap));
  put32(boot + 92, static_cast<uint32_t>(count));
  put32(boot + 96, static_cast<uint32_t>(root));
  boot[110] = 1;
  if (!s.target.write(0, units, boot))
    return 0;

  // FAT: media entries, then chains for the bitmap, the up-case table and the root cluster.
  if (!s.target.write(tgt.fat_offset, 1,
                      [] {
                        // This replaces the whole first FAT sector, so it must be written before
                        // the chains, whose first entries share that sector.
                        static uint8_t head[512];
                        put32(head, 0xFFFFFFF8);
                        put32(head + 4, 0xFFFFFFFF);
                        return head;
                      }()) ||
      !chain_fat(s.target, tgt, 2, static_cast<uint32_t>(bitmap_clusters)) ||
      !chain_fat(s.target, tgt, static_cast<uint32_t>(bitmap_clusters + 2),
                 static_cast<uint32_t>(upcase_clusters)) ||
      !chain_fat(s.target, tgt, static_cast<uint32_t>(root), 1) ||
      !mark_bitmap(s.target, tgt, 2, static_cast<uint32_t>(root - 1)))
    return 0;

  // Checksum sector of the main region, then the whole region again as the backup.
  {
    HostBuffer region(12 * units * 512);
    // The first 11 sectors are read back from the target so that the checksum covers the boot
    // sector just written; the twelfth is filled with the checksum repeated every 4 bytes.
    if (!region || !s.target.read(0, 11 * units, region.data()))
      return 0;
    uint32_t sum = exfat_boot_checksum_of(region.data(), bytes);
    for (uint32_t at = 0; at < bytes; at += 4)
      put32(region.data() + 11 * uint64_t{bytes} + at, sum);
    if (!s.target.write(0, 12 * units, region.data()) ||
        !s.target.write(12 * units, 12 * units, region.data()))
      return 0;
  }

  // The root is the first directory popped, so the cursor must stand at the cluster the boot
  // sector names as the root.
  s.g_FatNextCluster = static_cast<uint32_t>(root);
  s.g_FatCopiedSectors = 0;
  s.g_FatLastPercent = 0;
  s.g_FatProgressTotal = progress_total ? progress_total : target_sectors;
  PendingStack pending;
  {
    PendingDir top;
    top.source_cluster = src.root_cluster;
    // entry_offset stays 0 for the root alone; other directories carry the byte offset of their
    // entry set in the target, which lies in the heap and is never 0.
    top.data_length = exfat_chain_bytes(src.root_cluster);
    if (top.data_length == 0 || !pending.push(top))
      return 0;
  }
  PendingDir dir;
  while (pending.pop(&dir)) {
    const bool is_root = dir.entry_offset == 0;
    const uint64_t clusters = clusters_for(dir.data_length, src.cluster_bytes());
    uint8_t *data = read_directory(s.source, src, dir.source_cluster, clusters,
                                   !is_root && (dir.stream_flags & 0x02));
    if (!data)
      return 0;
    // Frees the directory's buffer on every way out of this pass, including the early returns.
    struct Release {
      uint8_t *p;
      ~Release() { ntfs_free(p); }
    } release{data};
    const uint64_t size = clusters * src.cluster_bytes();
    const uint32_t u = s.g_FatNextCluster;
    // The directory takes its clusters before its files do, so u is fixed while the cursor moves
    // on. The root needs a FAT chain because no stream entry exists to flag it as contiguous.
    if (!exfat_allocate_run(u, static_cast<uint32_t>(clusters), is_root ? 1 : 3))
      return 0;
    const uint64_t end = end_of_entries(data, size);
    memset(data + end, 0, size - end); // nothing past the end mark survives
    if (is_root) {
      // The source's entries hold the old places of the bitmap and up-case table, so both are
      // replaced by the ones adjusted for the target.
      for (uint64_t at = 0; at < end; at += 32) {
        if (data[at] == 0x81)
          memcpy(data + at, bitmap_entry, 32);
        else if (data[at] == 0x82)
          memcpy(data + at, upcase_entry, 32);
      }
    }
    // Where this directory's data will lie in the target, in bytes; a child adds its set's offset
    // to find its entry again later.
    const uint64_t dir_byte = tgt.cluster_sector(u) * 512;
    bool copied = true;
    bool ok = for_each_set(data, size, [&](uint64_t at, uint32_t secondary) {
      uint8_t *stream = data + at + 32;
      uint64_t length = get64(stream + 24);
      if (length == 0)
        return true;
      // A subdirectory is only queued. Its set goes out with the source's first cluster and is
      // corrected when the child is copied.
      if (is_directory_set(data + at)) {
        PendingDir child;
        child.source_cluster = get32(stream + 20);
        child.entry_offset = dir_byte + at;
        child.stream_flags = stream[1];
        child.data_length = length;
        return pending.push(child);
      }
      // Taken before the copy, which moves the cursor past the file.
      uint32_t first = s.g_FatNextCluster;
      if (!exfat_copy_chain(stream[1], get32(stream + 20), length)) {
        copied = false;
        return false;
      }
      put32(stream + 20, first);
      // Allocated (0x01) and contiguous without a FAT chain (0x02). The set checksum covers this
      // byte and the first cluster, so it is computed after both are stored.
      stream[1] = 0x03;
      put16(data + at + 2, exfat_set_checksum_of(data + at, secondary + 1));
      return true;
    });
    if (!ok || !copied)
      return 0;
    // Written before any child is popped, because each child reads its own entry set back from
    // this copy.
    if (!s.target.write(tgt.cluster_sector(u), clusters * tgt.cluster_sectors, data))
      return 0;
    if (!fat_progress(clusters * tgt.cluster_sectors))
      return -1;
    if (!is_root) {
      // The directory's own entry set in its parent: new first cluster, contiguous.
      uint8_t sectors[4 * 512];
      const uint64_t first_sector = dir.entry_offset / 512;
      const uint64_t in = dir.entry_offset % 512;
      // One sector is enough to learn the set's length, then all sectors it touches are read. A
      // set at byte 480 with 2 secondaries ends at 576 and so spans 2 sectors; more than 4 would
      // not fit the buffer.
      if (!s.target.read(first_sector, 1, sectors))
        return 0;
      uint32_t secondary = sectors[in + 1];
      uint64_t span = (in + (uint64_t{secondary} + 1) * 32 + 511) / 512;
      if (secondary < 2 || span > 4 || !s.target.read(first_sector, span, sectors))
        return 0;
      uint8_t *set = sectors + in;
      put32(set + 32 + 20, u);
      set[32 + 1] = 0x03;
      put16(set + 2, exfat_set_checksum_of(set, secondary + 1));
      if (!s.target.write(first_sector, span, sectors))
        return 0;
    }
  }

  // Percent in use lies outside the checksum: both boot sectors take it as they are.
  boot[112] = static_cast<uint8_t>((uint64_t{s.g_FatNextCluster} - 2) * 100 / count);
  // Clusters are handed out from 2 without gaps, so the cursor minus 2 is the number in use: a
  // cursor of 62430 with 124856 clusters gives 50 percent. The second write goes to the backup
  // boot sector, at sector 12.
  if (!s.target.write(0, units, boot) || !s.target.write(12 * units, units, boot))
    return 0;
  LibReportProgress(100, 100);
  return 1;
}

} // extern "C"
