// Growing or shrinking a FAT32 volume where it lies, and writing data along a cluster chain.
#include "duplora/volumelib/fat_resize_in_place.h"

#include <cstring>

#include "duplora/volumelib/fat_common.h"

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

  // The new layout: same reserved area and cluster size, a FAT sized for the new clusters.
  const uint64_t spc = g.cluster_sectors;
  if (new_sectors <= g.reserved + 2 * spc)
    return 0;
  const uint64_t new_fat = (new_sectors - g.reserved + 130 * spc) / (128 * spc + 1);
  const uint64_t new_data = g.reserved + 2 * new_fat;
  if (new_fat == 0 || new_fat > UINT32_MAX || new_data >= new_sectors)
    return 0;
  uint64_t new_count = (new_sectors - new_data) / spc;
  if (new_count > new_fat * 128 - 2)
    new_count = new_fat * 128 - 2;
  if (new_count < 65525 || new_count > 0x0FFFFFF5)
    return 0;
  r.limit = static_cast<uint32_t>(new_count + 2 < uint64_t{g.cluster_count} + 2
                                      ? new_count + 2
                                      : uint64_t{g.cluster_count} + 2);

  HostBuffer fat((uint64_t{g.cluster_count} + 2) * 4);
  HostBuffer seen((uint64_t{g.cluster_count} + 2 + 7) / 8);
  HostBuffer cluster(g.cluster_bytes());
  HostBuffer piece(1024 * 512);
  if (!fat || !seen || !cluster || !piece)
    return 0;
  r.fat = reinterpret_cast<uint32_t *>(fat.data());
  for (uint64_t at = 0; at * 128 < uint64_t{g.cluster_count} + 2; at += 1024) {
    uint64_t n = g.fat_size - at < 1024 ? g.fat_size - at : 1024;
    if (!r.side.read(g.reserved + at, n, piece.data()))
      return 0;
    for (uint64_t i = 0; i < n * 128 && at * 128 + i < uint64_t{g.cluster_count} + 2; ++i)
      r.fat[at * 128 + i] = get32(piece.data() + i * 4);
  }

  // Check the whole tree and count what it holds before anything is written.
  uint64_t used = 0, above = 0, visited = 0;
  {
    PendingStack pending;
    if (!pending.push(PendingDir{g.root_cluster}))
      return 0;
    PendingDir dir;
    while (pending.pop(&dir)) {
      if (++visited > g.cluster_count ||
          !r.check_chain(dir.source_cluster, seen.data(), &used, &above))
        return 0;
      uint32_t m = r.chain_length(dir.source_cluster);
      HostBuffer data(uint64_t{m} * g.cluster_bytes());
      if (!data || !r.read_chain(dir.source_cluster, data.data(), m))
        return 0;
      for (uint64_t at = 0; at < data.size(); at += 32) {
        const uint8_t *e = data.data() + at;
        if (e[0] == 0x00)
          break;
        if (e[0] == 0xE5 || e[11] == 0x0F || (e[11] & 0x08))
          continue;
        uint32_t c = entry_cluster(e);
        if (c == 0 || is_dot(e, 1) || is_dot(e, 2))
          continue;
        if (e[11] & 0x10) {
          if (!pending.push(PendingDir{c}))
            return 0;
        } else if (!r.check_chain(c, seen.data(), &used, &above)) {
          return 0;
        }
      }
    }
  }
  uint64_t free_below = 0;
  for (uint32_t c = 2; c < r.limit; ++c)
    free_below += r.fat[c] == 0;
  if (above > free_below)
    return 0;
  r.total = 2 * used * spc;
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
    PendingStack pending;
    if (!pending.push(PendingDir{g.root_cluster}))
      return 0;
    PendingDir dir;
    while (pending.pop(&dir)) {
      uint32_t first = r.relocate(dir.source_cluster, cluster.data());
      if (first == 0)
        return r.stopped ? -1 : 0;
      uint32_t m = r.chain_length(first);
      HostBuffer data(uint64_t{m} * g.cluster_bytes());
      if (!data || !r.read_chain(first, data.data(), m))
        return 0;
      for (uint64_t at = 0; at < data.size(); at += 32) {
        const uint8_t *e = data.data() + at;
        if (e[0] == 0x00)
          break;
        if (e[0] == 0xE5 || e[11] == 0x0F || (e[11] & 0x08))
          continue;
        uint32_t c = entry_cluster(e);
        if (c == 0 || is_dot(e, 1) || is_dot(e, 2))
          continue;
        if (e[11] & 0x10) {
          if (!pending.push(PendingDir{c}))
            return 0;
        } else if (r.relocate(c, cluster.data()) == 0) {
          return r.stopped ? -1 : 0;
        }
      }
    }
    if (!r.write_fats(g.reserved, g.fat_size, uint64_t{g.cluster_count} + 2, piece.data()))
      return 0;

    // Every directory's entries now name the new first clusters.
    root = r.final_cluster(g.root_cluster);
    if (!pending.push(PendingDir{root, 0}))
      return 0;
    while (pending.pop(&dir)) {
      const uint32_t self = dir.source_cluster;
      uint32_t m = r.chain_length(self);
      HostBuffer data(uint64_t{m} * g.cluster_bytes());
      if (!data || !r.read_chain(self, data.data(), m))
        return 0;
      for (uint64_t at = 0; at < data.size(); at += 32) {
        uint8_t *e = data.data() + at;
        if (e[0] == 0x00)
          break;
        if (e[0] == 0xE5 || e[11] == 0x0F || (e[11] & 0x08))
          continue;
        uint32_t c = entry_cluster(e);
        if (is_dot(e, 1)) {
          set_entry_cluster(e, self);
        } else if (is_dot(e, 2)) {
          set_entry_cluster(e, dir.parent);
        } else if (c != 0) {
          set_entry_cluster(e, r.final_cluster(c));
          // Under the root, ".." holds 0.
          if ((e[11] & 0x10) &&
              !pending.push(PendingDir{r.final_cluster(c), self == root ? 0 : self}))
            return 0;
        }
      }
      if (!r.write_chain(self, data.data(), m))
        return 0;
    }
    put32(boot + 44, root);
    if (!r.side.write(0, 1, boot) || !r.side.write(6, 1, boot))
      return 0;
  }
  r.done = used * spc; // the relocation's share, at most

  // Clusters keep their numbers; when the FAT size changes the data area moves with it.
  uint32_t last_used = 1;
  for (uint32_t c = 2; c < r.limit; ++c)
    if (r.fat[c] != 0)
      last_used = c;
  if (new_data != g.data_start && last_used >= 2) {
    const uint64_t length = uint64_t{last_used - 1} * spc;
    if (new_data > g.data_start) {
      for (uint64_t left = length; left > 0;) {
        uint64_t n = left < kMovePiece ? left : kMovePiece;
        left -= n;
        if (!r.copy(g.data_start + left, new_data + left, n, piece.data()))
          return 0;
        r.report(n);
      }
    } else {
      for (uint64_t at = 0; at < length;) {
        uint64_t n = length - at < kMovePiece ? length - at : kMovePiece;
        if (!r.copy(g.data_start + at, new_data + at, n, piece.data()))
          return 0;
        at += n;
        r.report(n);
      }
    }
  }
  // Chains outside the tree (lost clusters) that ran past the new end stop at it.
  for (uint32_t c = 2; c < r.limit; ++c) {
    uint32_t v = r.fat[c] & 0x0FFFFFFF;
    if (v >= r.limit && v < 0x0FFFFFF7)
      r.fat[c] = kEnd;
  }
  if (!r.write_fats(g.reserved, new_fat, r.limit, piece.data()))
    return 0;

  put32(boot + 32, static_cast<uint32_t>(new_sectors));
  put16(boot + 19, 0);
  put32(boot + 36, static_cast<uint32_t>(new_fat));
  put32(boot + 44, root);
  uint8_t fsinfo[512] = {};
  put32(fsinfo, 0x41615252);
  put32(fsinfo + 484, 0x61417272);
  uint64_t in_use = 0;
  for (uint32_t c = 2; c < r.limit; ++c)
    in_use += r.fat[c] != 0;
  put32(fsinfo + 488, static_cast<uint32_t>(new_count - in_use));
  put32(fsinfo + 492, 2);
  fsinfo[510] = 0x55;
  fsinfo[511] = 0xAA;
  const uint16_t fsinfo_at = get16(boot + 48);
  if (!r.side.write(0, 1, boot) || !r.side.write(6, 1, boot) ||
      (fsinfo_at >= 1 && fsinfo_at < g.reserved &&
       (!r.side.write(fsinfo_at, 1, fsinfo) || !r.side.write(fsinfo_at + 6u, 1, fsinfo))))
    return 0;
  LibReportProgress(100, 100);
  return 1;
}

} // extern "C"
