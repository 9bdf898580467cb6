// Growing or shrinking a FAT32 volume where it lies, and writing data along a cluster chain.
#include "libs/volumelib/fat_resize_in_place.h"

#include <cstring>

#include "libs/volumelib/fat_common.h"

using namespace fatvol;

namespace {

constexpr uint32_t kEnd = 0x0FFFFFFF;
constexpr uint64_t kMovePiece = 1024; // host sectors per transfer of the data move

uint32_t entry_cluster(const uint8_t *e) {
  return (static_cast<uint32_t>(get16(e + 20)) << 16) | get16(e + 26);
}
void set_entry_cluster(uint8_t *e, uint32_t cluster) {
  put16(e + 20, static_cast<uint16_t>(cluster >> 16));
  put16(e + 26, static_cast<uint16_t>(cluster));
}
bool is_dot(const uint8_t *e, int dots) {
  for (int i = 0; i < 11; ++i)
    if (e[i] != static_cast<uint8_t>(i < dots ? '.' : ' '))
      return false;
  return true;
}

bool read_boot(const VolumeSide &side, uint8_t *boot, Fat32Geometry *g) {
  return GetSectorSizeOfHandle(side.handle) == 512 && side.read(0, 1, boot) &&
         parse_fat32(boot, g) && g->units == 1;
}

// The volume being resized: its first FAT held in memory and the clusters that move.
struct Resize {
  VolumeSide side;
  Fat32Geometry g;
  uint32_t *fat = nullptr;   // entries 0 .. old cluster count + 1
  uint32_t limit = 0;        // first cluster number past the new volume's clusters
  uint32_t *moved = nullptr; // for clusters >= limit: where they went (0: nowhere)
  uint32_t search = 2;
  uint64_t done = 0, total = 1;
  bool stopped = false;

  uint32_t next(uint32_t c) const { return fat[c] & 0x0FFFFFFF; }
  bool is_end(uint32_t v) const { return v >= 0x0FFFFFF8; }

  // Every chain of the tree checked and counted; `seen` marks each cluster once, so shared
  // or looping chains and directory cycles are refused.
  bool check_chain(uint32_t first, uint8_t *seen, uint64_t *clusters, uint64_t *above) {
    for (uint32_t at = first;;) {
      if (!g.valid_cluster(at) || (seen[at / 8] & (1u << (at % 8))))
        return false;
      seen[at / 8] |= static_cast<uint8_t>(1u << (at % 8));
      ++*clusters;
      if (at >= limit)
        ++*above;
      uint32_t v = next(at);
      if (is_end(v))
        return true;
      at = v;
    }
  }

  // The clusters of a chain through the in-memory FAT.
  uint32_t chain_length(uint32_t first) const {
    uint32_t n = 0;
    for (uint32_t at = first; g.valid_cluster(at) && n <= g.cluster_count; ++n) {
      uint32_t v = next(at);
      if (is_end(v))
        return n + 1;
      at = v;
    }
    return 0;
  }
  bool read_chain(uint32_t first, uint8_t *buffer, uint32_t clusters) const {
    uint32_t at = first;
    for (uint32_t i = 0; i < clusters; ++i) {
      if (!g.valid_cluster(at) ||
          !side.read(g.cluster_sector(at), g.cluster_sectors, buffer + i * g.cluster_bytes()))
        return false;
      at = next(at);
    }
    return true;
  }
  bool write_chain(uint32_t first, const uint8_t *buffer, uint32_t clusters) const {
    uint32_t at = first;
    for (uint32_t i = 0; i < clusters; ++i) {
      if (!g.valid_cluster(at) ||
          !side.write(g.cluster_sector(at), g.cluster_sectors, buffer + i * g.cluster_bytes()))
        return false;
      at = next(at);
    }
    return true;
  }

  // Copies sectors, passing over unreadable ones while the host asked to ignore I/O errors.
  bool copy(uint64_t from, uint64_t to, uint64_t count, uint8_t *buffer) const {
    if (!side.read(from, count, buffer)) {
      VolumeLibContext *ctx = volumelib_context();
      if (!ctx || ctx->g_IgnoreIoErrors != 1)
        return false;
      memset(buffer, 0, count * 512);
    }
    return side.write(to, count, buffer);
  }

  // Moves every cluster of the chain at or past the limit to a free cluster below it;
  // answers the chain's first cluster afterwards (0 on a failure or a stop).
  uint32_t relocate(uint32_t first, uint8_t *buffer) {
    uint32_t head = first, prev = 0;
    for (uint32_t at = first;;) {
      uint32_t v = fat[at];
      uint32_t here = at;
      if (at >= limit) {
        while (search < limit && fat[search] != 0)
          ++search;
        if (search >= limit)
          return 0;
        here = search++;
        if (!copy(g.cluster_sector(at), g.cluster_sector(here), g.cluster_sectors, buffer))
          return 0;
        // The old cluster keeps its entry until the entries name the new one.
        fat[here] = v;
        moved[at - limit] = here;
        if (prev)
          fat[prev] = (fat[prev] & 0xF0000000) | here;
        else
          head = here;
        done += g.cluster_sectors;
        if (LibReportProgress(done, total) == 0) {
          stopped = true;
          return 0;
        }
      }
      prev = here;
      if (is_end(v & 0x0FFFFFFF))
        return head;
      at = v & 0x0FFFFFFF;
    }
  }

  // Progress after `sectors` more were moved; the move is past the point of no return, so
  // its answer is not a stop.
  void report(uint64_t sectors) {
    done += sectors;
    LibReportProgress(done < total ? done : total, total);
  }

  uint32_t final_cluster(uint32_t c) const { return c >= limit && moved ? moved[c - limit] : c; }

  // Writes the in-memory FAT (entries below `entries`) to both FATs of a layout.
  bool write_fats(uint64_t reserved, uint64_t fat_size, uint64_t entries, uint8_t *piece) const {
    for (uint64_t at = 0; at < fat_size; at += 1024) {
      uint64_t n = fat_size - at < 1024 ? fat_size - at : 1024;
      memset(piece, 0, n * 512);
      for (uint64_t i = 0; i < n * 128; ++i) {
        uint64_t c = at * 128 + i;
        if (c < entries && c <= uint64_t{g.cluster_count} + 1)
          put32(piece + i * 4, fat[c]);
      }
      if (!side.write(reserved + at, n, piece) || !side.write(reserved + fat_size + at, n, piece))
        return false;
    }
    return true;
  }
};

// The new layout: the same reserved area and cluster size, a FAT sized for the new clusters.
struct NewLayout {
  uint64_t fat = 0, data = 0, count = 0; // FAT sectors, data start, clusters
};

// False when `new_sectors` holds no FAT32 volume of the same cluster size.
bool plan_layout(const Fat32Geometry &g, uint64_t new_sectors, NewLayout *n) {
  const uint64_t spc = g.cluster_sectors;
  if (new_sectors <= g.reserved + 2 * spc)
    return false;
  n->fat = (new_sectors - g.reserved + 130 * spc) / (128 * spc + 1);
  n->data = g.reserved + 2 * n->fat;
  if (n->fat == 0 || n->fat > UINT32_MAX || n->data >= new_sectors)
    return false;
  n->count = (new_sectors - n->data) / spc;
  if (n->count > n->fat * 128 - 2)
    n->count = n->fat * 128 - 2;
  return n->count >= 65525 && n->count <= 0x0FFFFFF5;
}

// The first FAT into memory, through `piece` (1,024 sectors).
bool load_fat(Resize &r, uint8_t *piece) {
  const Fat32Geometry &g = r.g;
  for (uint64_t at = 0; at * 128 < uint64_t{g.cluster_count} + 2; at += 1024) {
    uint64_t n = g.fat_size - at < 1024 ? g.fat_size - at : 1024;
    if (!r.side.read(g.reserved + at, n, piece))
      return false;
    for (uint64_t i = 0; i < n * 128 && at * 128 + i < uint64_t{g.cluster_count} + 2; ++i)
      r.fat[at * 128 + i] = get32(piece + i * 4);
  }
  return true;
}

// Reads the directory whose chain starts at `first` and calls visit(entry) for each entry
// before the end mark that is neither deleted, a long-name part nor the volume label; with
// `write_back` the directory is written back afterwards. False on a read or write failure or
// when visit answers false.
template <class Visit>
bool visit_directory(const Resize &r, uint32_t first, bool write_back, Visit visit) {
  uint32_t m = r.chain_length(first);
  HostBuffer data(uint64_t{m} * r.g.cluster_bytes());
  if (!data || !r.read_chain(first, data.data(), m))
    return false;
  for (uint64_t at = 0; at < data.size(); at += 32) {
    uint8_t *e = data.data() + at;
    if (e[0] == 0x00)
      break;
    if (e[0] == 0xE5 || e[11] == 0x0F || (e[11] & 0x08))
      continue;
    if (!visit(e))
      return false;
  }
  return !write_back || r.write_chain(first, data.data(), m);
}

// The first cluster an entry names, when it names one that is neither "." nor "..".
uint32_t child_cluster(const uint8_t *e) {
  uint32_t c = entry_cluster(e);
  return c == 0 || is_dot(e, 1) || is_dot(e, 2) ? 0 : c;
}

// Checks every chain of the tree (each cluster once) and counts the clusters in use and those
// at or past the new end. False for a damaged tree.
bool check_tree(Resize &r, uint8_t *seen, uint64_t *used, uint64_t *above) {
  uint64_t visited = 0;
  PendingStack pending;
  if (!pending.push(PendingDir{r.g.root_cluster}))
    return false;
  PendingDir dir;
  while (pending.pop(&dir)) {
    if (++visited > r.g.cluster_count || !r.check_chain(dir.source_cluster, seen, used, above))
      return false;
    const bool listed = visit_directory(r, dir.source_cluster, false, [&](uint8_t *e) {
      const uint32_t c = child_cluster(e);
      if (c == 0)
        return true;
      if (e[11] & 0x10)
        return pending.push(PendingDir{c});
      return r.check_chain(c, seen, used, above);
    });
    if (!listed)
      return false;
  }
  return true;
}

// Moves every cluster of the tree's chains at or past the new end below it; the FAT in memory
// then holds both the old and the new chains. 1; 0 on a failure; -1 when the copy was stopped.
int relocate_tree(Resize &r, uint8_t *cluster) {
  PendingStack pending;
  if (!pending.push(PendingDir{r.g.root_cluster}))
    return 0;
  PendingDir dir;
  while (pending.pop(&dir)) {
    uint32_t first = r.relocate(dir.source_cluster, cluster);
    if (first == 0)
      return r.stopped ? -1 : 0;
    const bool moved = visit_directory(r, first, false, [&](uint8_t *e) {
      const uint32_t c = child_cluster(e);
      if (c == 0)
        return true;
      if (e[11] & 0x10)
        return pending.push(PendingDir{c});
      return r.relocate(c, cluster) != 0;
    });
    if (!moved)
      return r.stopped ? -1 : 0;
  }
  return 1;
}

// Every directory's entries name the new first clusters: "." the directory itself, ".." its
// parent (0 under the root). False on a failure.
bool rename_clusters(Resize &r, uint32_t root) {
  PendingStack pending;
  if (!pending.push(PendingDir{root, 0}))
    return false;
  PendingDir dir;
  while (pending.pop(&dir)) {
    const uint32_t self = dir.source_cluster;
    const bool renamed = visit_directory(r, self, true, [&](uint8_t *e) {
      uint32_t c = entry_cluster(e);
      if (is_dot(e, 1)) {
        set_entry_cluster(e, self);
      } else if (is_dot(e, 2)) {
        set_entry_cluster(e, dir.parent);
      } else if (c != 0) {
        set_entry_cluster(e, r.final_cluster(c));
        if ((e[11] & 0x10) &&
            !pending.push(PendingDir{r.final_cluster(c), self == root ? 0 : self}))
          return false;
      }
      return true;
    });
    if (!renamed)
      return false;
  }
  return true;
}

// Clusters keep their numbers, so when the FAT size changes the data area up to the last
// cluster in use moves with it (from its end when it moves up). False on a failure.
bool move_data_area(Resize &r, uint64_t new_data, uint8_t *piece) {
  const Fat32Geometry &g = r.g;
  uint32_t last_used = 1;
  for (uint32_t c = 2; c < r.limit; ++c)
    if (r.fat[c] != 0)
      last_used = c;
  if (new_data == g.data_start || last_used < 2)
    return true;
  const uint64_t length = uint64_t{last_used - 1} * g.cluster_sectors;
  if (new_data > g.data_start) {
    for (uint64_t left = length; left > 0;) {
      uint64_t n = left < kMovePiece ? left : kMovePiece;
      left -= n;
      if (!r.copy(g.data_start + left, new_data + left, n, piece))
        return false;
      r.report(n);
    }
  } else {
    for (uint64_t at = 0; at < length;) {
      uint64_t n = length - at < kMovePiece ? length - at : kMovePiece;
      if (!r.copy(g.data_start + at, new_data + at, n, piece))
        return false;
      at += n;
      r.report(n);
    }
  }
  return true;
}

// Chains outside the tree (lost clusters) that ran past the new end stop at it.
void cut_lost_chains(Resize &r) {
  for (uint32_t c = 2; c < r.limit; ++c) {
    uint32_t v = r.fat[c] & 0x0FFFFFFF;
    if (v >= r.limit && v < 0x0FFFFFF7)
      r.fat[c] = kEnd;
  }
}

// The boot sector and its backup with the new size, FAT size and root cluster; the FS
// information sector and its backup with the new free count.
bool write_boot_and_fsinfo(const Resize &r, uint8_t *boot, uint64_t new_sectors, const NewLayout &n,
                           uint32_t root) {
  put32(boot + 32, static_cast<uint32_t>(new_sectors));
  put16(boot + 19, 0);
  put32(boot + 36, static_cast<uint32_t>(n.fat));
  put32(boot + 44, root);
  uint8_t fsinfo[512] = {};
  put32(fsinfo, 0x41615252);
  put32(fsinfo + 484, 0x61417272);
  uint64_t in_use = 0;
  for (uint32_t c = 2; c < r.limit; ++c)
    in_use += r.fat[c] != 0;
  put32(fsinfo + 488, static_cast<uint32_t>(n.count - in_use));
  put32(fsinfo + 492, 2);
  fsinfo[510] = 0x55;
  fsinfo[511] = 0xAA;
  const uint16_t fsinfo_at = get16(boot + 48);
  return r.side.write(0, 1, boot) && r.side.write(6, 1, boot) &&
         (fsinfo_at < 1 || fsinfo_at >= r.g.reserved ||
          (r.side.write(fsinfo_at, 1, fsinfo) && r.side.write(fsinfo_at + 6u, 1, fsinfo)));
}

} // namespace

extern "C" {

int fat32_write_chain_data(void *disk, uint64_t start, uint32_t first, const uint8_t *data,
                           uint64_t bytes) {
  VolumeSide side{disk, start, UINT64_MAX};
  uint8_t boot[512];
  Fat32Geometry g;
  if (!data || !read_boot(side, boot, &g))
    return 0;
  side.length = g.total;
  Fat32Chain chain(side, g);
  uint32_t at = first;
  for (uint64_t off = 0; off < bytes; off += g.cluster_bytes()) {
    uint64_t n = bytes - off < g.cluster_bytes() ? bytes - off : g.cluster_bytes();
    if (n % 512 || !g.valid_cluster(at) || !side.write(g.cluster_sector(at), n / 512, data + off))
      return 0;
    if (off + n < bytes && chain.next(at, &at) != Fat32Chain::kNext)
      return 0;
  }
  return 1;
}

int fat32_resize_in_place(void *disk, uint64_t start, uint64_t new_sectors) {
  Resize r;
  r.side = VolumeSide{disk, start, UINT64_MAX};
  uint8_t boot[512];
  if (!read_boot(r.side, boot, &r.g) || new_sectors > UINT32_MAX)
    return 0;
  const Fat32Geometry &g = r.g;
  r.side.length = g.total > new_sectors ? g.total : new_sectors;
  // The cluster count sizes the FAT and map blocks below.
  if (!volume_end_readable(r.side, g.total))
    return 0;
  NewLayout n;
  if (!plan_layout(g, new_sectors, &n))
    return 0;
  r.limit = static_cast<uint32_t>(
      n.count + 2 < uint64_t{g.cluster_count} + 2 ? n.count + 2 : uint64_t{g.cluster_count} + 2);

  HostBuffer fat((uint64_t{g.cluster_count} + 2) * 4);
  HostBuffer seen((uint64_t{g.cluster_count} + 2 + 7) / 8);
  HostBuffer cluster(g.cluster_bytes());
  HostBuffer piece(1024 * 512);
  if (!fat || !seen || !cluster || !piece)
    return 0;
  r.fat = reinterpret_cast<uint32_t *>(fat.data());
  if (!load_fat(r, piece.data()))
    return 0;

  // Check the whole tree and count what it holds before anything is written.
  uint64_t used = 0, above = 0;
  if (!check_tree(r, seen.data(), &used, &above))
    return 0;
  uint64_t free_below = 0;
  for (uint32_t c = 2; c < r.limit; ++c)
    free_below += r.fat[c] == 0;
  if (above > free_below)
    return 0;
  r.total = 2 * used * g.cluster_sectors;
  if (r.total == 0)
    r.total = 1;

  // Clusters past the new end move below it; the FAT on disk then holds both the old and
  // the new chains, so the tree stays readable until the entries name the new clusters.
  uint32_t root = g.root_cluster;
  HostBuffer moved_map(above ? (uint64_t{g.cluster_count} + 2 - r.limit) * 4 : 0);
  if (above) {
    if (!moved_map)
      return 0;
    r.moved = reinterpret_cast<uint32_t *>(moved_map.data());
    if (const int relocated = relocate_tree(r, cluster.data()); relocated != 1)
      return relocated;
    if (!r.write_fats(g.reserved, g.fat_size, uint64_t{g.cluster_count} + 2, piece.data()))
      return 0;
    root = r.final_cluster(g.root_cluster);
    if (!rename_clusters(r, root))
      return 0;
    put32(boot + 44, root);
    if (!r.side.write(0, 1, boot) || !r.side.write(6, 1, boot))
      return 0;
  }
  r.done = used * g.cluster_sectors; // the relocation's share, at most

  if (!move_data_area(r, n.data, piece.data()))
    return 0;
  cut_lost_chains(r);
  if (!r.write_fats(g.reserved, n.fat, r.limit, piece.data()) ||
      !write_boot_and_fsinfo(r, boot, new_sectors, n, root))
    return 0;
  LibReportProgress(100, 100);
  return 1;
}

} // extern "C"
