// exFAT copy into a target of another size, and the exFAT boot and entry-set checksums.
#include "libs/volumelib/exfat_copy.h"

#include <cstring>

#include "libs/volumelib/fat_common.h"

using namespace fatvol;

namespace {

struct ExfatCopyLayout {
  ExfatGeometry source, target;
};
ExfatCopyLayout &layout() {
  thread_local ExfatCopyLayout l;
  return l;
}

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
    if (secondary < 2 || at + (uint64_t{secondary} + 1) * 32 > end || data[at + 32] != 0xC0)
      return false;
    if (!visit(at, secondary))
      return false;
    at += uint64_t{secondary} * 32;
  }
  return true;
}

bool is_directory_set(const uint8_t *set) { return get16(set + 4) & 0x10; }

// Sets bits for target clusters first .. first + count - 1 in the bitmap at cluster 2.
bool mark_bitmap(const VolumeSide &side, const ExfatGeometry &g, uint32_t first, uint32_t count) {
  uint8_t sector[512];
  uint64_t bit = first - 2, last = bit + count;
  while (bit < last) {
    uint64_t at = g.heap_offset + bit / 4096;
    if (!side.read(at, 1, sector))
      return false;
    for (; bit < last && g.heap_offset + bit / 4096 == at; ++bit)
      sector[(bit % 4096) / 8] |= static_cast<uint8_t>(1u << (bit % 8));
    if (!side.write(at, 1, sector))
      return false;
  }
  return true;
}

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

// The most an exFAT directory may hold, and the largest up-case table.
constexpr uint64_t kMaxDirectoryBytes = 256ull << 20;
constexpr uint64_t kMaxUpcaseBytes = 65536 * 2;

// Reads a directory's data (whole clusters) into a new buffer.
uint8_t *read_directory(const VolumeSide &side, const ExfatGeometry &g, uint32_t first,
                        uint64_t clusters, bool contiguous) {
  if (clusters == 0 || clusters > g.cluster_count)
    return nullptr;
  if (clusters * g.cluster_bytes() > kMaxDirectoryBytes) {
    ntfs_error("exFAT directory of %llu clusters, more than a directory may hold: the volume "
               "is damaged\n",
               static_cast<unsigned long long>(clusters));
    return nullptr;
  }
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
      if (!g.valid_cluster(first) || n > g.cluster_count)
        return false;
      if (is_directory_set(data + at)) {
        PendingDir child;
        child.source_cluster = first;
        child.entry_offset = 1; // any non-zero value: not the root
        child.stream_flags = stream[1];
        child.data_length = length;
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

// The root's system entries of the source: the allocation bitmap (0x81), the up-case table
// (0x82) and, when there is one, the volume label (0x83).
struct SystemEntries {
  uint8_t bitmap[32] = {}, upcase[32] = {}, label[32] = {};
  bool has_label = false;
  uint64_t upcase_clusters = 0;
};

bool find_system_entries(const VolumeSide &side, const ExfatGeometry &src, SystemEntries *e) {
  if (!exfat_find_root_entry(side, src, 0x81, e->bitmap) ||
      !exfat_find_root_entry(side, src, 0x82, e->upcase))
    return false;
  e->has_label = exfat_find_root_entry(side, src, 0x83, e->label);
  // An up-case table maps each of the 65536 UTF-16 units at most once.
  uint64_t upcase_bytes = get64(e->upcase + 24);
  if (upcase_bytes > kMaxUpcaseBytes) {
    ntfs_error("exFAT up-case table of %llu bytes, more than a table holds: the volume is "
               "damaged\n",
               static_cast<unsigned long long>(upcase_bytes));
    return false;
  }
  e->upcase_clusters = clusters_for(upcase_bytes, src.cluster_bytes());
  return true;
}

// The target's layout in volume sectors (FAT length, heap offset) and clusters (count, bitmap
// size, root's cluster behind the bitmap and the up-case table).
struct TargetPlan {
  uint64_t total = 0, fat_length = 0, heap = 0, count = 0;
  uint64_t bitmap_bytes = 0, bitmap_clusters = 0, root = 0;
};

// Works the target's layout out from the source's and the target size into *p and *tgt; false
// when the target cannot hold the system area.
bool plan_target(const ExfatGeometry &src, uint64_t target_sectors, uint32_t bytes,
                 uint64_t upcase_clusters, TargetPlan *p, ExfatGeometry *tgt) {
  const uint64_t units = src.units;
  const uint64_t h = src.cluster_sectors / units;
  const uint64_t total = target_sectors / units;
  const uint64_t per_fat_sector = bytes / 4;
  const uint64_t fat_offset = src.fat_offset / units;
  uint64_t fat_length = (total / h + 1) / per_fat_sector + h;
  fat_length -= fat_length % h;
  const uint64_t heap = (fat_length + 255) / 256 * 256 + fat_offset;
  if (heap + h > total || fat_length > UINT32_MAX || heap > UINT32_MAX || total < 24)
    return false;
  uint64_t count = (total - heap) / h;
  if (count > fat_length * per_fat_sector - 2)
    count = fat_length * per_fat_sector - 2;
  if (count > 0xFFFFFFF5)
    count = 0xFFFFFFF5;
  p->total = total;
  p->fat_length = fat_length;
  p->heap = heap;
  p->count = count;
  p->bitmap_bytes = count / 8 + 1;
  p->bitmap_clusters = clusters_for(p->bitmap_bytes, src.cluster_bytes());
  p->root = p->bitmap_clusters + upcase_clusters + 2;
  *tgt = src;
  tgt->volume_length = total * units;
  tgt->fat_offset = fat_offset * units;
  tgt->fat_length = fat_length * units;
  tgt->heap_offset = heap * units;
  tgt->cluster_count = static_cast<uint32_t>(count);
  tgt->root_cluster = static_cast<uint32_t>(p->root);
  return true;
}

// Both boot regions come over, then the system area up to the end of the root's cluster is
// cleared.
bool write_system_area(const VolumeSide &source, const VolumeSide &target,
                       const ExfatGeometry &tgt) {
  const uint64_t units = tgt.units;
  HostBuffer region(24 * units * 512);
  if (!region || !source.read(0, 24 * units, region.data()) ||
      !target.write(0, 24 * units, region.data()))
    return false;
  constexpr uint64_t kPiece = 256;
  HostBuffer zeros(kPiece * 512);
  if (!zeros)
    return false;
  const uint64_t end = tgt.cluster_sector(tgt.root_cluster) + tgt.cluster_sectors;
  for (uint64_t at = 24 * units; at < end; at += kPiece)
    if (!target.write(at, end - at < kPiece ? end - at : kPiece, zeros.data()))
      return false;
  return true;
}

// The root's first entries (the label, the bitmap and the up-case table at their new clusters)
// and the up-case table's data, so that even a stopped copy leaves a complete volume.
bool write_root_head(const VolumeSide &target, const ExfatGeometry &tgt, const TargetPlan &p,
                     SystemEntries *e, const uint8_t *upcase) {
  put32(e->bitmap + 20, 2);
  put64(e->bitmap + 24, p.bitmap_bytes);
  put32(e->upcase + 20, static_cast<uint32_t>(p.bitmap_clusters + 2));
  uint8_t first[512] = {};
  uint32_t at = 0;
  if (e->has_label) {
    memcpy(first, e->label, 32);
    at = 32;
  }
  memcpy(first + at, e->bitmap, 32);
  memcpy(first + at + 32, e->upcase, 32);
  return target.write(tgt.cluster_sector(tgt.root_cluster), 1, first) &&
         target.write(tgt.cluster_sector(static_cast<uint32_t>(p.bitmap_clusters + 2)),
                      e->upcase_clusters * tgt.cluster_sectors, upcase);
}

// The boot sector with the new geometry; one FAT (the layout has room for no second): media
// entries, then chains for the bitmap, the up-case table and the root cluster, all marked in
// the bitmap.
bool write_boot_and_fat(const VolumeSide &target, const ExfatGeometry &tgt, const TargetPlan &p,
                        uint64_t upcase_clusters, uint8_t *boot) {
  put64(boot + 72, p.total);
  put32(boot + 84, static_cast<uint32_t>(p.fat_length));
  put32(boot + 88, static_cast<uint32_t>(p.heap));
  put32(boot + 92, static_cast<uint32_t>(p.count));
  put32(boot + 96, static_cast<uint32_t>(p.root));
  boot[110] = 1;
  if (!target.write(0, tgt.units, boot))
    return false;
  uint8_t head[512] = {};
  put32(head, 0xFFFFFFF8);
  put32(head + 4, 0xFFFFFFFF);
  return target.write(tgt.fat_offset, 1, head) &&
         chain_fat(target, tgt, 2, static_cast<uint32_t>(p.bitmap_clusters)) &&
         chain_fat(target, tgt, static_cast<uint32_t>(p.bitmap_clusters + 2),
                   static_cast<uint32_t>(upcase_clusters)) &&
         chain_fat(target, tgt, static_cast<uint32_t>(p.root), 1) &&
         mark_bitmap(target, tgt, 2, static_cast<uint32_t>(p.root - 1));
}

// The checksum sector of the main boot region, then the whole region again as the backup.
bool seal_boot_regions(const VolumeSide &target, uint64_t units, uint32_t bytes) {
  HostBuffer region(12 * units * 512);
  if (!region || !target.read(0, 11 * units, region.data()))
    return false;
  uint32_t sum = exfat_boot_checksum_of(region.data(), bytes);
  for (uint32_t at = 0; at < bytes; at += 4)
    put32(region.data() + 11 * uint64_t{bytes} + at, sum);
  return target.write(0, 12 * units, region.data()) &&
         target.write(12 * units, 12 * units, region.data());
}

// The directory's own entry set in its parent, at target byte `entry_offset`: its new first
// cluster, contiguous, and the set's checksum.
bool relink_directory(const VolumeSide &target, uint64_t entry_offset, uint32_t first_cluster) {
  uint8_t sectors[4 * 512];
  const uint64_t first_sector = entry_offset / 512;
  const uint64_t in = entry_offset % 512;
  if (!target.read(first_sector, 1, sectors))
    return false;
  uint32_t secondary = sectors[in + 1];
  uint64_t span = (in + (uint64_t{secondary} + 1) * 32 + 511) / 512;
  if (secondary < 2 || span > 4 || !target.read(first_sector, span, sectors))
    return false;
  uint8_t *set = sectors + in;
  put32(set + 32 + 20, first_cluster);
  set[32 + 1] = 0x03;
  put16(set + 2, exfat_set_checksum_of(set, secondary + 1));
  return target.write(first_sector, span, sectors);
}

// Copies one directory of the walk to the next free clusters: its files' data (their entries
// pointing at the copies), its child directories onto `pending`, the root's bitmap and up-case
// entries replaced by the target's. 1; 0 on failure; -1 when the progress report stops the copy.
int copy_directory(const PendingDir &dir, const SystemEntries &e, PendingStack *pending) {
  FatCopyState &s = fat_copy_state();
  const ExfatGeometry &src = layout().source;
  const ExfatGeometry &tgt = layout().target;
  const bool is_root = dir.entry_offset == 0;
  const uint64_t clusters = clusters_for(dir.data_length, src.cluster_bytes());
  uint8_t *data = read_directory(s.source, src, dir.source_cluster, clusters,
                                 !is_root && (dir.stream_flags & 0x02));
  if (!data)
    return 0;
  struct Release {
    uint8_t *p;
    ~Release() { ntfs_free(p); }
  } release{data};
  const uint64_t size = clusters * src.cluster_bytes();
  const uint32_t u = s.g_FatNextCluster;
  if (!exfat_allocate_run(u, static_cast<uint32_t>(clusters), is_root ? 1 : 3))
    return 0;
  const uint64_t end = end_of_entries(data, size);
  memset(data + end, 0, size - end); // nothing past the end mark survives
  if (is_root) {
    for (uint64_t at = 0; at < end; at += 32) {
      if (data[at] == 0x81)
        memcpy(data + at, e.bitmap, 32);
      else if (data[at] == 0x82)
        memcpy(data + at, e.upcase, 32);
    }
  }
  const uint64_t dir_byte = tgt.cluster_sector(u) * 512;
  bool copied = true;
  bool ok = for_each_set(data, size, [&](uint64_t at, uint32_t secondary) {
    uint8_t *stream = data + at + 32;
    uint64_t length = get64(stream + 24);
    if (length == 0)
      return true;
    if (is_directory_set(data + at)) {
      PendingDir child;
      child.source_cluster = get32(stream + 20);
      child.entry_offset = dir_byte + at;
      child.stream_flags = stream[1];
      child.data_length = length;
      return pending->push(child);
    }
    uint32_t first = s.g_FatNextCluster;
    if (!exfat_copy_chain(stream[1], get32(stream + 20), length)) {
      copied = false;
      return false;
    }
    put32(stream + 20, first);
    stream[1] = 0x03;
    put16(data + at + 2, exfat_set_checksum_of(data + at, secondary + 1));
    return true;
  });
  if (!ok || !copied)
    return 0;
  if (!s.target.write(tgt.cluster_sector(u), clusters * tgt.cluster_sectors, data))
    return 0;
  if (!fat_progress(clusters * tgt.cluster_sectors))
    return -1;
  if (!is_root && !relink_directory(s.target, dir.entry_offset, u))
    return 0;
  return 1;
}

// Copies the source's tree from its root, a directory at a time. 1, 0 or -1 as copy_directory.
int copy_tree(const SystemEntries &e) {
  const ExfatGeometry &src = layout().source;
  PendingStack pending;
  PendingDir top;
  top.source_cluster = src.root_cluster;
  top.data_length = exfat_chain_bytes(src.root_cluster);
  if (top.data_length == 0 || !pending.push(top))
    return 0;
  PendingDir dir;
  while (pending.pop(&dir)) {
    const int copied = copy_directory(dir, e, &pending);
    if (copied != 1)
      return copied;
  }
  return 1;
}

} // namespace

extern "C" {

uint32_t exfat_boot_checksum(const uint8_t *region, uint32_t sector_size) {
  return exfat_boot_checksum_of(region, sector_size);
}

uint16_t exfat_entry_checksum(const uint8_t *set, uint32_t entries) {
  return exfat_set_checksum_of(set, entries);
}

uint64_t exfat_chain_bytes(uint32_t first) {
  ExfatChain chain(fat_copy_state().source, layout().source);
  return uint64_t{chain.length(first)} * layout().source.cluster_bytes();
}

int exfat_allocate_run(uint32_t first, uint32_t count, int kind) {
  FatCopyState &s = fat_copy_state();
  const ExfatGeometry &g = layout().target;
  if (count == 0)
    return 1;
  if (!g.valid_cluster(first) || uint64_t{first} + count > uint64_t{g.cluster_count} + 2)
    return 0;
  if (!mark_bitmap(s.target, g, first, count))
    return 0;
  if (kind != 3 && !chain_fat(s.target, g, first, count))
    return 0;
  s.g_FatNextCluster = first + count;
  return 1;
}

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
    if (i + 1 < n) {
      if (flags & 0x02)
        ++at;
      else if (chain.next(at, &at) != Fat32Chain::kNext)
        return 0; // the chain ends before the data does
    }
  }
  return exfat_allocate_run(s.g_FatNextCluster, static_cast<uint32_t>(n), 3);
}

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
  const uint32_t bytes = GetSectorSizeOfHandle(source);
  if (bytes != GetSectorSizeOfHandle(target) || bytes > sizeof s.g_FatBootSector || bytes % 512)
    return 0;
  if (!s.source.read(0, bytes / 512, s.g_FatBootSector) ||
      !parse_exfat(s.g_FatBootSector, &l.source) || l.source.bytes_per_sector != bytes)
    return 0;
  const ExfatGeometry &src = l.source;
  s.source.length = src.volume_length;

  SystemEntries entries;
  if (!find_system_entries(s.source, src, &entries))
    return 0;
  HostBuffer upcase(entries.upcase_clusters * src.cluster_bytes());
  if (entries.upcase_clusters == 0 || !upcase ||
      !exfat_read_object(s.source, src, get32(entries.upcase + 20),
                         static_cast<uint32_t>(entries.upcase_clusters), false, upcase.data()))
    return 0;

  TargetPlan plan;
  ExfatGeometry &tgt = l.target;
  if (!plan_target(src, target_sectors, bytes, entries.upcase_clusters, &plan, &tgt))
    return 0;
  // Everything must fit before anything is written.
  uint64_t needed = plan.root - 2;
  if (plan.root - 1 > plan.count || !plan_tree(s.source, src, plan.count, &needed))
    return 0;

  if (!write_system_area(s.source, s.target, tgt))
    return 0;
  LibReportProgress(10, 100);
  uint8_t *boot = s.g_FatBootSector;
  if (!write_root_head(s.target, tgt, plan, &entries, upcase.data()) ||
      !write_boot_and_fat(s.target, tgt, plan, entries.upcase_clusters, boot) ||
      !seal_boot_regions(s.target, src.units, bytes))
    return 0;

  s.g_FatNextCluster = static_cast<uint32_t>(plan.root);
  s.g_FatCopiedSectors = 0;
  s.g_FatLastPercent = 0;
  s.g_FatProgressTotal = progress_total ? progress_total : target_sectors;
  if (const int copied = copy_tree(entries); copied != 1)
    return copied;

  // Percent in use lies outside the checksum: both boot sectors take it as they are.
  boot[112] = static_cast<uint8_t>((uint64_t{s.g_FatNextCluster} - 2) * 100 / plan.count);
  if (!s.target.write(0, src.units, boot) || !s.target.write(12 * src.units, src.units, boot))
    return 0;
  LibReportProgress(100, 100);
  return 1;
}

} // extern "C"
