// FAT32 copy into a target of another size, the target's boot-sector builder, and a walk
// that sums what a FAT32 volume's files take.
#include "libs/volumelib/fat_copy.h"

#include <cstring>

#include "libs/volumelib/fat_common.h"
#include "platform/bytes.h"

using namespace fatvol;

namespace {

// Layouts of the running copy's two volumes.
struct Fat32CopyLayout {
  // Filled by fat32_resize_copy() before it uses the chain helpers, which take no geometry
  // argument and read it from here.
  Fat32Geometry source, target;
};
// One instance per thread, matching fat_copy_state(), so copies on different threads keep separate
// layouts.
Fat32CopyLayout &layout() {
  thread_local Fat32CopyLayout l;
  return l;
}

constexpr uint32_t kMinFat32Clusters = 65525; // below this a volume is not FAT32
constexpr char kNoName[] = "NO NAME    ";

// The whole 11-byte name must match, dots first and then spaces, so a name that merely starts with
// a dot is not taken for "." or "..".
bool is_dot(const uint8_t *entry, int dots) {
  for (int i = 0; i < 11; ++i)
    if (entry[i] != static_cast<uint8_t>(i < dots ? '.' : ' '))
      return false;
  return true;
}

// The number is split in the entry: the high 16 bits at offset 20, the low 16 at offset 26.
// Cluster 0x00012345 is stored as 0x0001 and 0x2345.
uint32_t entry_cluster(const uint8_t *entry) {
  return (static_cast<uint32_t>(get16(entry + 20)) << 16) | get16(entry + 26);
}

void set_entry_cluster(uint8_t *entry, uint32_t cluster) {
  put16(entry + 20, static_cast<uint16_t>(cluster >> 16));
  put16(entry + 26, static_cast<uint16_t>(cluster));
}

// Entries that carry no data of their own: long-name parts and the volume label.
bool is_name_or_label(const uint8_t *entry) { return entry[11] == 0x0F || (entry[11] & 0x08); }

// The label as 11 space-padded characters; empty (or all spaces) gives "NO NAME    ".
void label_field(const char *label, uint8_t *out) {
  // Reads at most 11 characters, so a label that fills the field needs no terminator; null counts
  // as empty.
  size_t n = 0;
  if (label)
    while (n < 11 && label[n])
      ++n;
  bool blank = true;
  for (size_t i = 0; i < n; ++i)
    blank = blank && label[i] == ' ';
  if (blank) {
    memcpy(out, kNoName, 11);
    return;
  }
  memset(out, ' ', 11);
  memcpy(out, label, n);
}

// The boot sector of a FAT32 volume of `total` host sectors with `bytes_per_sector`-byte
// sectors, made from the source's image (whose other bytes stay). False when the volume is
// too small to hold a FAT32 layout.
bool make_boot_image(const uint8_t *source, uint64_t total, uint32_t bytes_per_sector,
                     const char *label, uint8_t *out) {
  // Both buffers must hold a whole volume sector. Fields not set below keep the source's bytes.
  memcpy(out, source, bytes_per_sector);
  const uint32_t units = bytes_per_sector / 512;
  const uint64_t sectors = total / units; // volume sectors
  // The boot sector's larger size field has 32 bits.
  if (sectors > UINT32_MAX)
    return false;
  // The thresholds are in host sectors: 0x1000000 is 8 GiB, 0x2000000 is 16 GiB, 0x4000000 is 32
  // GiB and 0x10000000 is 128 GiB. A volume of exactly 8 GiB still gets 4 KiB clusters.
  uint32_t cluster_bytes = total > 0x10000000  ? 65536
                           : total > 0x4000000 ? 32768
                           : total > 0x2000000 ? 16384
                           : total > 0x1000000 ? 8192
                                               : 4096;
  uint32_t spc = cluster_bytes / bytes_per_sector;
  if (spc == 0)
    spc = 1;
  // Target clusters never exceed the source's, so one source cluster is a whole number of target
  // clusters; the copy's `ratio` depends on this.
  if (spc > source[13])
    spc = source[13];
  const uint32_t per_fat_sector = bytes_per_sector / 4;
  // One FAT sector describes `per_fat_sector` clusters and costs two sectors, one in each FAT.
  // With 1,000,032 sectors of 512 bytes and 8 per cluster, 1,000,000 / 1026 + 1 gives 975 sectors
  // per FAT.
  auto fat_size = [&](uint32_t s) {
    return (sectors - 32) / (uint64_t{per_fat_sector} * s + 2) + 1;
  };
  // Continuing that example, the system area is 32 + 1950 = 1982 sectors, which leaves 124,756
  // clusters; 975 FAT sectors have room for 124,798.
  auto clusters = [&](uint32_t s) {
    uint64_t system = 32 + 2 * fat_size(s);
    return sectors > system ? (sectors - system) / s : 0;
  };
  // Must come before the first call of the two lambdas, where `sectors - 32` would wrap on a tiny
  // volume.
  if (sectors <= 32 + 2)
    return false;
  // Fewer than 65,525 clusters would make the volume FAT16 to every reader: smaller clusters
  // keep it FAT32 while the volume allows.
  while (spc > 1 && clusters(spc) < kMinFat32Clusters)
    spc /= 2;
  // Computed again because the loop may have made the clusters smaller, which makes the FAT
  // larger.
  uint64_t fat = fat_size(spc);
  if (clusters(spc) < 1 || fat > UINT32_MAX)
    return false;
  put16(out + 11, static_cast<uint16_t>(bytes_per_sector));
  out[13] = static_cast<uint8_t>(spc);
  // The 32 reserved sectors and two FATs written here are the numbers the size calculation above
  // assumed; change them together.
  put16(out + 14, 32);
  out[16] = 2;
  put16(out + 17, 0);
  // Just one of the two size fields is non-zero: 65,535 sectors go into the 16-bit field, 65,536
  // into the 32-bit one. parse_fat32() reads them by the same rule.
  if (sectors > 0xFFFF) {
    put16(out + 19, 0);
    put32(out + 32, static_cast<uint32_t>(sectors));
  } else {
    put16(out + 19, static_cast<uint16_t>(sectors));
    put32(out + 32, 0);
  }
  out[21] = 0xF8;
  put16(out + 22, 0);
  // The source's sectors per track are kept when they are in the valid range 1 to 63.
  uint16_t spt = get16(source + 24);
  put16(out + 24, spt >= 1 && spt <= 63 ? spt : 63);
  put16(out + 26, 255);
  put32(out + 36, static_cast<uint32_t>(fat));
  put16(out + 40, 0);
  put16(out + 42, 0);
  // The root starts at cluster 2, the first cluster fat32_resize_copy() hands out.
  put32(out + 44, 2);
  // FSInfo in sector 1 and the backup boot sector in sector 6 must match where write_fsinfo() and
  // fat32_build_boot_sector() write.
  put16(out + 48, 1);
  put16(out + 50, 6);
  out[64] = 0x80;
  label_field(label, out + 71);
  memcpy(out + 82, "FAT32   ", 8);
  // The signature stays at offset 510 even when the sector is larger than 512 bytes.
  out[510] = 0x55;
  out[511] = 0xAA;
  return true;
}

// An FSInfo sector image of one volume sector.
void make_fsinfo(uint8_t *out, uint32_t bytes, uint32_t free_count, uint32_t next_free) {
  memset(out, 0, bytes);
  put32(out, 0x41615252);
  put32(out + 484, 0x61417272);
  put32(out + 488, free_count);
  put32(out + 492, next_free);
  out[510] = 0x55;
  out[511] = 0xAA;
}

// Writes FSInfo twice, to volume sector 1 and to sector 7 behind the backup boot sector. With
// 4096-byte sectors these are host sectors 8 and 56.
bool write_fsinfo(const VolumeSide &side, const Fat32Geometry &g, uint32_t free_count,
                  uint32_t next_free) {
  HostBuffer sector(g.bytes_per_sector);
  if (!sector)
    return false;
  make_fsinfo(sector.data(), g.bytes_per_sector, free_count, next_free);
  return side.write(g.units, g.units, sector.data()) &&
         side.write(7 * uint64_t{g.units}, g.units, sector.data());
}

// Reads the boot sector of a volume (one whole volume sector of the disk's size).
bool read_boot(const VolumeSide &side, uint8_t *boot, uint32_t sector_size) {
  return side.read(0, sector_size / 512, boot);
}

// Reads `clusters` clusters of the chain from `first` into `buffer`.
bool read_chain_on(const VolumeSide &side, const Fat32Geometry &g, uint32_t first, uint8_t *buffer,
                   uint32_t clusters) {
  // `buffer` must hold `clusters` whole clusters; callers take the count from
  // Fat32Chain::length(), which has already checked the chain.
  Fat32Chain chain(side, g);
  uint32_t at = first;
  for (uint32_t i = 0; i < clusters; ++i) {
    if (!g.valid_cluster(at) ||
        !side.read(g.cluster_sector(at), g.cluster_sectors, buffer + i * g.cluster_bytes()))
      return false;
    // The link of the last cluster is not followed, so its end mark is not mistaken for a broken
    // chain.
    if (i + 1 < clusters && chain.next(at, &at) != Fat32Chain::kNext)
      return false;
  }
  return true;
}

// Walks a FAT32 tree, calling on_dir(first cluster, chain clusters) for every directory
// and on_file(entry) for every file entry with data. Chains are checked, and the walk gives
// up after more directories than the volume has clusters (a directory cycle).
template <class OnDir, class OnFile>
bool walk_tree(const VolumeSide &side, const Fat32Geometry &g, OnDir on_dir, OnFile on_file) {
  // The callbacks can end the walk by returning false, which the caller sees as the same failure
  // as a damaged tree. Directories wait on a stack, so depth costs heap memory and no recursion.
  Fat32Chain chain(side, g);
  PendingStack pending;
  if (!pending.push(PendingDir{g.root_cluster}))
    return false;
  uint64_t visited = 0;
  PendingDir dir;
  while (pending.pop(&dir)) {
    // Each directory owns at least one cluster, so a sound tree cannot have more directories than
    // the volume has clusters.
    if (++visited > g.cluster_count)
      return false;
    uint32_t m = chain.length(dir.source_cluster);
    // The callback runs before the directory is loaded, so a refusal saves the allocation and the
    // read.
    if (m == 0 || !on_dir(dir.source_cluster, m))
      return false;
    HostBuffer data(uint64_t{m} * g.cluster_bytes());
    if (!data || !read_chain_on(side, g, dir.source_cluster, data.data(), m))
      return false;
    for (uint64_t at = 0; at < data.size(); at += 32) {
      const uint8_t *e = data.data() + at;
      // A first byte of 0 ends the directory; 0xE5 below marks a deleted entry.
      if (e[0] == 0x00)
        break;
      if (e[0] == 0xE5 || is_name_or_label(e))
        continue;
      uint32_t cluster = entry_cluster(e);
      if (e[11] & 0x10) {
        // Following "." or ".." would lead the walk back to directories it has already seen.
        if (is_dot(e, 1) || is_dot(e, 2) || cluster == 0)
          continue;
        if (!g.valid_cluster(cluster) || !pending.push(PendingDir{cluster}))
          return false;
      } else if (cluster != 0 || get32(e + 28) != 0) {
        // A file with a size but cluster 0 is refused here, since 0 is not a valid cluster. An
        // empty file that still names a cluster does reach the callback.
        if (!g.valid_cluster(cluster) || !on_file(e))
          return false;
      }
    }
  }
  return true;
}

} // namespace

extern "C" {

int fat32_bpb_set(uint8_t *boot, int field, uint64_t value) {
  struct Slot {
    uint16_t offset;
    uint8_t width;
  };
  // `field` is an index into this table, so the order of the slots is part of the interface: field
  // 1 is the byte at offset 13, field 11 the four bytes at offset 32.
  static const Slot kSlots[] = {{11, 2}, {13, 1}, {14, 2}, {16, 1}, {17, 2}, {19, 2}, {21, 1},
                                {22, 2}, {24, 2}, {26, 2}, {28, 4}, {32, 4}, {36, 4}, {40, 2},
                                {42, 2}, {44, 4}, {48, 2}, {50, 2}, {64, 1}, {66, 1}, {67, 4}};
  if (!boot || field < 0 || field >= static_cast<int>(sizeof kSlots / sizeof kSlots[0]))
    return 0;
  const Slot &s = kSlots[field];
  // Refuses a value that does not fit instead of cutting it: 256 in a one-byte field leaves 1
  // after the shift. The width test avoids a shift by 64 bits.
  if (s.width < 8 && value >> (8 * s.width))
    return 0;
  plat::put_le_n(boot + s.offset, value, s.width);
  return 1;
}

// The result is in host sectors: one 4096-byte sector per cluster gives 8. The 0 for null or an
// unusable boot sector cannot be a real size.
uint32_t fat32_bpb_cluster_sectors(const uint8_t *boot) {
  Fat32Geometry g;
  return boot && parse_fat32(boot, &g) ? g.cluster_sectors : 0;
}

// Counted in host sectors from the volume's start; 0 cannot be a real result because the reserved
// area is never empty.
uint64_t fat32_bpb_data_start(const uint8_t *boot) {
  Fat32Geometry g;
  return boot && parse_fat32(boot, &g) ? g.data_start : 0;
}

// Works on the source of the copy running on this thread, so the state and layout must be set up
// first.
uint32_t fat32_chain_length(uint32_t first) {
  Fat32Chain chain(fat_copy_state().source, layout().source);
  return chain.length(first);
}

int fat32_read_chain(uint32_t first, uint8_t *buffer, uint32_t clusters) {
  return read_chain_on(fat_copy_state().source, layout().source, first, buffer, clusters) ? 1 : 0;
}

// Writes the first FAT only; fat32_resize_copy() duplicates it at the end. A count of 0 succeeds
// and leaves the next free cluster alone.
int fat32_write_run_chain(uint32_t first, uint32_t count) {
  FatCopyState &s = fat_copy_state();
  const Fat32Geometry &g = layout().target;
  if (count == 0)
    return 1;
  // The 64-bit sum cannot wrap. Clusters 10 to 14 give 15, which needs a volume of at least 13
  // clusters.
  if (!g.valid_cluster(first) || uint64_t{first} + count > uint64_t{g.cluster_count} + 2)
    return 0;
  uint8_t sector[512];
  uint32_t last = first + count - 1;
  for (uint32_t at = first; at <= last;) {
    uint64_t fat_sector = g.reserved + at / 128;
    // The sector is read first because its other entries belong to chains that are already
    // written.
    if (!s.target.read(fat_sector, 1, sector))
      return 0;
    // Fills all entries of the run that share this FAT sector. For clusters 126 to 129 the first
    // pass writes 127 and 128, the second writes 129 and the end mark.
    for (; at <= last && g.reserved + at / 128 == fat_sector; ++at)
      put32(sector + (at % 128) * 4, at == last ? 0x0FFFFFFF : at + 1);
    if (!s.target.write(fat_sector, 1, sector))
      return 0;
  }
  // Advances only after the whole run is linked; the next object is placed here.
  s.g_FatNextCluster = first + count;
  return 1;
}

// Copies the data first and links it afterwards. The source may be scattered, but the target
// clusters are consecutive, starting at the next free one.
int fat32_copy_chain(uint32_t source_cluster, uint32_t size) {
  FatCopyState &s = fat_copy_state();
  const Fat32Geometry &src = layout().source;
  const Fat32Geometry &tgt = layout().target;
  // Rounds up to whole target clusters: 10,000 bytes in 4096-byte clusters need 3.
  uint64_t clusters = (uint64_t{size} + tgt.cluster_bytes() - 1) / tgt.cluster_bytes();
  if (clusters == 0)
    return 1;
  // Checked before any data is written, so a file that does not fit leaves its target clusters
  // untouched.
  if (uint64_t{s.g_FatNextCluster} + clusters > uint64_t{tgt.cluster_count} + 2)
    return 0;
  HostBuffer buffer(src.cluster_bytes());
  if (!buffer)
    return 0;
  Fat32Chain chain(s.source, src);
  uint64_t sector = tgt.cluster_sector(s.g_FatNextCluster);
  // Only the target clusters the file needs are written: the source's slack past them stays
  // behind, so the next file's first cluster is never overwritten.
  uint64_t remaining = clusters * tgt.cluster_sectors;
  uint32_t at = source_cluster;
  while (remaining > 0) {
    // The last piece may be shorter than a source cluster: 3 target clusters of 8 sectors need
    // only 24 of a 64-sector source cluster.
    uint64_t n = remaining < src.cluster_sectors ? remaining : src.cluster_sectors;
    if (!src.valid_cluster(at) || !s.source.read(src.cluster_sector(at), n, buffer.data()) ||
        !s.target.write(sector, n, buffer.data()))
      return 0;
    sector += n;
    remaining -= n;
    // A stop request returns the same 0 as a failed transfer.
    if (!fat_progress(n))
      return 0;
    // A chain that ends before the file's size does is damaged.
    if (remaining > 0 && chain.next(at, &at) != Fat32Chain::kNext)
      return 0;
  }
  // The data went to g_FatNextCluster, which must not change until this call links the run and
  // moves it on.
  return fat32_write_run_chain(s.g_FatNextCluster, static_cast<uint32_t>(clusters));
}

// Takes the target and its size from the copy state, so both must be set first. `image` must hold
// a whole sector of the target disk.
int fat32_build_boot_sector(const uint8_t *image, const char *label) {
  FatCopyState &s = fat_copy_state();
  uint32_t bytes = GetSectorSizeOfHandle(s.target.handle);
  if (!image || bytes < 512 || bytes > sizeof s.g_FatBootSector || bytes % 512)
    return 0;
  uint8_t boot[4096];
  Fat32Geometry g;
  // The new image is parsed again before it is written, so a layout parse_fat32() would refuse
  // never reaches the disk.
  if (!make_boot_image(image, s.g_FatTargetSectors, bytes, label, boot) || !parse_fat32(boot, &g))
    return 0;
  // The backup boot sector describes the new volume, as the primary does.
  if (!s.target.write(0, g.units, boot) || !s.target.write(6 * uint64_t{g.units}, g.units, boot))
    return 0;
  // A free count of 0xFFFFFFFF means unknown in FSInfo; fat32_resize_copy() writes the real count
  // when it finishes.
  return write_fsinfo(s.target, g, 0xFFFFFFFF, 2) ? 1 : 0;
}

// Writes boot sectors, FSInfo, empty FATs and a root directory holding just the label. Returns the
// data area's start in host sectors, or 0 on failure.
uint64_t fat32_init_target(const char *label) {
  FatCopyState &s = fat_copy_state();
  uint32_t bytes = GetSectorSizeOfHandle(s.source.handle);
  uint8_t source_boot[4096];
  if (bytes < 512 || bytes > sizeof source_boot || !read_boot(s.source, source_boot, bytes) ||
      !fat32_build_boot_sector(source_boot, label))
    return 0;
  uint8_t boot[4096];
  Fat32Geometry g;
  if (!read_boot(s.target, boot, bytes) || !parse_fat32(boot, &g))
    return 0;
  constexpr uint64_t kPiece = 256;
  HostBuffer zeros(kPiece * 512);
  if (!zeros)
    return 0;
  // A zero entry marks a free cluster, so both FATs are cleared whole. For 975 sectors per FAT
  // this takes seven pieces of 256 and one of 158.
  for (uint64_t at = 0; at < 2 * g.fat_size; at += kPiece) {
    uint64_t n = 2 * g.fat_size - at < kPiece ? 2 * g.fat_size - at : kPiece;
    if (!s.target.write(g.reserved + at, n, zeros.data()))
      return 0;
  }
  uint8_t first[512] = {};
  // Entries 0 and 1 are reserved; the low byte of entry 0 repeats the media byte 0xF8 from the
  // boot sector.
  put32(first, 0x0FFFFFF8);
  put32(first + 4, 0x0FFFFFFF);
  put32(first + 8, 0x0FFFFFFF); // the root directory's one cluster
  if (!s.target.write(g.reserved, 1, first) || !s.target.write(g.reserved + g.fat_size, 1, first))
    return 0;
  uint8_t root[512] = {};
  label_field(label, root);
  // 0x28 combines the volume-label bit 0x08 with the archive bit 0x20.
  root[11] = 0x28;
  for (uint32_t i = 0; i < g.cluster_sectors; ++i)
    if (!s.target.write(g.data_start + i, 1, i == 0 ? root : zeros.data()))
      return 0;
  return g.data_start;
}

int fat32_resize_copy(void *source, void *target, uint64_t source_start, uint64_t target_start,
                      uint64_t target_sectors, uint64_t progress_total) {
  FatCopyState &s = fat_copy_state();
  Fat32CopyLayout &l = layout();
  s.g_FatTargetSectors = target_sectors;
  // The source's length is unknown until its boot sector is parsed, so reads are unbounded up to
  // that point.
  s.source = VolumeSide{source, source_start, UINT64_MAX};
  s.target = VolumeSide{target, target_start, target_sectors};
  VolumeLibContext *ctx = volumelib_context();
  if (ctx) {
    ctx->g_LibSourceDiskHandle = source;
    ctx->g_LibSourcePartitionStart = source_start;
    ctx->g_LibDiskHandle = target;
    ctx->g_LibPartitionStart = target_start;
  }
  uint32_t bytes = GetSectorSizeOfHandle(source);
  if (bytes != GetSectorSizeOfHandle(target) || bytes > sizeof s.g_FatBootSector || bytes % 512)
    return 0;
  if (!read_boot(s.source, s.g_FatBootSector, bytes) || !parse_fat32(s.g_FatBootSector, &l.source))
    return 0;
  s.source.length = l.source.total;
  // The twelfth byte stays zero and ends the label even when all 11 characters are used.
  char label[12] = {};
  memcpy(label, s.g_FatBootSector + 71, 11);

  // The target's layout, worked out before anything is written.
  uint8_t target_boot[4096];
  if (!make_boot_image(s.g_FatBootSector, target_sectors, bytes, label, target_boot) ||
      !parse_fat32(target_boot, &l.target) || l.target.total > target_sectors)
    return 0;

  // The whole tree must fit the target's clusters; a damaged source is refused here too.
  const uint64_t ratio = l.source.cluster_sectors / l.target.cluster_sectors;
  uint64_t needed = 0;
  const uint64_t capacity = l.target.cluster_count;
  // The remainder is tested first, so the tree is walked only when `ratio` is exact.
  bool fits = l.source.cluster_sectors % l.target.cluster_sectors == 0 &&
              walk_tree(
                  s.source, l.source,
                  [&](uint32_t, uint32_t m) {
                    // Directories keep all their source clusters, while files are rounded up to
                    // target clusters. With 32 KiB source and 4 KiB target clusters, a two-cluster
                    // directory needs 16 and a 10,000-byte file 3.
                    needed += m * ratio;
                    return needed <= capacity;
                  },
                  [&](const uint8_t *e) {
                    needed += (uint64_t{get32(e + 28)} + l.target.cluster_bytes() - 1) /
                              l.target.cluster_bytes();
                    return needed <= capacity;
                  });
  if (!fits)
    return 0;

  // The source's reserved sectors come over first; the boot sectors and FSInfo are rebuilt.
  {
    // Starts at host sector 1 and must run before fat32_init_target(), which replaces the boot and
    // FSInfo sectors inside this area.
    uint64_t reserved = 32 * uint64_t{l.target.units};
    HostBuffer area(reserved * 512);
    if (!area || !s.source.read(1, reserved - 1, area.data()) ||
        !s.target.write(1, reserved - 1, area.data()))
      return 0;
  }
  if (fat32_init_target(label) == 0)
    return 0;

  // The root is popped first and so receives cluster 2, as the boot sector says. The counters are
  // reset because the state outlives earlier copies on this thread.
  s.g_FatNextCluster = 2;
  s.g_FatCopiedSectors = 0;
  s.g_FatLastPercent = 0;
  s.g_FatProgressTotal = progress_total ? progress_total : target_sectors;
  PendingStack pending;
  if (!pending.push(PendingDir{l.source.root_cluster, 0, 0}))
    return 0;
  PendingDir dir;
  while (pending.pop(&dir)) {
    uint32_t m = fat32_chain_length(dir.source_cluster);
    if (m == 0)
      return 0;
    HostBuffer data(uint64_t{m} * l.source.cluster_bytes());
    if (!data || !fat32_read_chain(dir.source_cluster, data.data(), m))
      return 0;
    // Taken before the run is allocated, which moves g_FatNextCluster past the directory.
    const uint32_t u = s.g_FatNextCluster;
    // Offset 0 can stand for the root because every real entry lies in the data area, behind the
    // boot sector.
    const bool root = dir.entry_offset == 0;
    // The directory's clusters are reserved before its files are copied, so the files land behind
    // it.
    if (!fat32_write_run_chain(u, static_cast<uint32_t>(m * ratio)))
      return 0;
    const uint64_t dir_sector = l.target.cluster_sector(u);
    for (uint64_t at = 0; at < data.size(); at += 32) {
      uint8_t *e = data.data() + at;
      if (e[0] == 0x00) {
        // Past the end mark nothing is an entry: leave no stale cluster numbers behind.
        memset(e, 0, data.size() - at);
        break;
      }
      if (e[0] == 0xE5 || is_name_or_label(e))
        continue;
      uint32_t cluster = entry_cluster(e);
      if (e[11] & 0x10) {
        if (is_dot(e, 1)) {
          set_entry_cluster(e, u);
        } else if (is_dot(e, 2)) {
          set_entry_cluster(e, dir.parent);
        } else if (cluster != 0) {
          // Under the root, ".." holds 0.
          PendingDir child{cluster, root ? 0u : u, dir_sector * 512 + at};
          // The entry keeps the source's cluster number for now; the child corrects it on the
          // target once its own place is known.
          if (!pending.push(child))
            return 0;
        }
        continue;
      }
      uint32_t size = get32(e + 28);
      if (size == 0) {
        set_entry_cluster(e, 0); // an empty file owns no cluster
        continue;
      }
      // Must precede the copy, which moves g_FatNextCluster past the file.
      set_entry_cluster(e, s.g_FatNextCluster);
      if (!fat32_copy_chain(cluster, size))
        return 0;
    }
    // Written once its file entries hold their new clusters, and before a child is popped, because
    // the child patches its entry on the disk.
    if (!s.target.write(dir_sector, m * uint64_t{l.source.cluster_sectors}, data.data()))
      return 0;
    // The directory itself is already written here, and this is the only place that returns -1.
    if (!fat_progress(m * uint64_t{l.source.cluster_sectors}))
      return -1;
    if (!root) {
      uint8_t sector[512];
      // Entries are 32 bytes at multiples of 32, so one never crosses a sector. Offset 1,000,000
      // is sector 1953, byte 64.
      uint64_t at = dir.entry_offset / 512;
      if (!s.target.read(at, 1, sector))
        return 0;
      set_entry_cluster(sector + dir.entry_offset % 512, u);
      if (!s.target.write(at, 1, sector))
        return 0;
    }
  }

  // The second FAT repeats the first.
  {
    constexpr uint64_t kPiece = 1024;
    HostBuffer piece(kPiece * 512);
    if (!piece)
      return 0;
    for (uint64_t at = 0; at < l.target.fat_size; at += kPiece) {
      uint64_t n = l.target.fat_size - at < kPiece ? l.target.fat_size - at : kPiece;
      if (!s.target.read(l.target.reserved + at, n, piece.data()) ||
          !s.target.write(l.target.reserved + l.target.fat_size + at, n, piece.data()))
        return 0;
    }
  }
  // Clusters are handed out without gaps from 2 upward, so a next free cluster of 102 means 100
  // are used.
  uint32_t used = s.g_FatNextCluster - 2;
  if (!write_fsinfo(s.target, l.target, l.target.cluster_count - used, s.g_FatNextCluster))
    return 0;
  // fat_progress() stops at 99, so 100 is reported only after everything is written.
  LibReportProgress(100, 100);
  return 1;
}

// Uses its own geometry and side, so it does not disturb the state of a copy on the same thread.
// `callback` may be null.
int fat32_count_allocated(void *disk, uint64_t start, Fat32AllocatedTotals *totals,
                          void (*callback)(int percent)) {
  if (!totals)
    return 0;
  *totals = Fat32AllocatedTotals{};
  uint32_t bytes = GetSectorSizeOfHandle(disk);
  uint8_t boot[4096];
  Fat32Geometry g;
  VolumeSide side{disk, start, UINT64_MAX};
  if (bytes < 512 || bytes > sizeof boot || bytes % 512 || !read_boot(side, boot, bytes) ||
      !parse_fat32(boot, &g))
    return 0;
  // From here on reads are held within the size the boot sector gives.
  side.length = g.total;
  uint64_t used_clusters = 0;
  int last = -1;
  bool ok = walk_tree(
      side, g,
      [&](uint32_t, uint32_t m) {
        ++totals->directories;
        totals->allocated_sectors += uint64_t{m} * g.cluster_sectors;
        used_clusters += m;
        return true;
      },
      [&](const uint8_t *e) {
        uint64_t size = get32(e + 28);
        // A 10,000-byte file in 4096-byte clusters takes 3 clusters, or 12,288 bytes, and adds
        // 2288 bytes of slack.
        uint64_t clusters = (size + g.cluster_bytes() - 1) / g.cluster_bytes();
        ++totals->files;
        totals->allocated_sectors += clusters * g.cluster_sectors;
        totals->slack_bytes += clusters * g.cluster_bytes() - size;
        used_clusters += clusters;
        // Measured against the whole volume, so a half-full volume climbs to about 50 before the
        // final 100.
        int percent = static_cast<int>(used_clusters * 100 / g.cluster_count);
        if (percent > 99)
          percent = 99;
        // `last` starts at -1, so the first file reports even at 0 percent; later calls come only
        // when the value rises.
        if (callback && percent > last) {
          last = percent;
          callback(percent);
        }
        return true;
      });
  if (ok && callback)
    callback(100);
  // After a failed walk the totals hold what was counted up to the damage.
  return ok ? 1 : 0;
}

} // extern "C"
