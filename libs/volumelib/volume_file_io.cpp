// Whole-file reads and in-place rewrites by path, on NTFS and FAT32.
#include "libs/volumelib/volume_file_io.h"

#include <cstring>

#include "libs/volumelib/ntfs_layout.h"
#include "libs/volumelib/volume_entries.h"
#include "libs/volumelib/volume_host.h"

namespace {

// The first request argument is 0 for a write and 1 for a read. A short write marks the file as
// failed even when the transfer reports no error, and the position moves by the requested count
// either way, so callers test both the answer and `failed`.
uint64_t file_write(ntfs_path_file *file, const void *buffer, uint64_t count) {
  ntfs_io_req req = ntfs_make_req(0, const_cast<void *>(buffer), count);
  int err = ntfs_attr_transfer(&file->ino, file->data, file->position, &req);
  if (err || req.count != count)
    file->failed = 1;
  file->position += count;
  return req.count;
}

// Unlike file_write, a short read without an error leaves `failed` alone and moves the position by
// what arrived. The caller must compare the answer with the size it asked for.
uint64_t file_read(ntfs_path_file *file, void *buffer, uint64_t count) {
  ntfs_io_req req = ntfs_make_req(1, buffer, count);
  int err = ntfs_attr_transfer(&file->ino, file->data, file->position, &req);
  if (err)
    file->failed = 1;
  file->position += req.count;
  return req.count;
}

int file_close(ntfs_path_file *file) { return ntfs_relayout_inode(&file->ino); }

} // namespace

const ntfs_file_ops_table ntfs_file_ops = {file_write, file_read, file_close};

// Walks from the root directory, MFT record 5, one element at a time. For "data\x.bin" it finds
// "data" in the root and "x.bin" in that directory; a missing "data" answers 2, a missing "x.bin"
// 5. An empty string answers the root itself. On 0 the caller owns *out and must clear it.
int ntfs_walk_path(ntfs_vol *vol, const char *elements, ntfs_ino *out) {
  char copy[256];
  size_t len = strlen(elements);
  if (len >= sizeof copy)
    return 5;
  // The walk cuts the string at each backslash, so it works on a copy; the limit is 255 characters
  // plus the terminator.
  memcpy(copy, elements, len + 1);
  ntfs_ino dir{};
  if (ntfs_open_inode(&dir, vol, 5))
    return 5;
  char *element = copy;
  while (*element) {
    char *slash = lib_strpbrk(element, "\\");
    bool more = slash != nullptr;
    if (slash)
      *slash = 0;
    int64_t found = ntfs_dir_lookup(&dir, element);
    // The lookup has given the record number, so the directory is released before `dir` is reused
    // for the next element or the function returns.
    ntfs_clear_inode(&dir);
    if (found < 0)
      return more ? 2 : 5;
    if (ntfs_open_inode(&dir, vol, static_cast<uint32_t>(found)))
      return 5;
    if (!more)
      break;
    element = slash + 1;
  }
  *out = dir;
  return 0;
}

// Once the mount succeeds *vol is set, even when a later step fails, so the caller must pass it to
// ntfs_close_path on errors too. *file stays null unless the answer is 0. An answer of 19 means
// that nothing was mounted, and the callers here then try FAT32.
int ntfs_open_path(const char *path, ntfs_path_file **file, ntfs_vol **vol) {
  *file = nullptr;
  *vol = nullptr;
  const char *p = path[0] == '\\' ? path + 1 : path;
  ntfs_vol *v = ntfs_mount_by_letter(p);
  if (!v)
    return 19;
  *vol = v;
  // The walk starts after the three characters of "C:\", so a shorter path has no position to
  // start from.
  if (strlen(p) < 3)
    return 5;
  auto *f = static_cast<ntfs_path_file *>(ntfs_alloc_bytes(sizeof(ntfs_path_file)));
  if (!f)
    return 5;
  int err = ntfs_walk_path(v, p + 3, &f->ino);
  if (err) {
    ntfs_free(f);
    return err;
  }
  f->data = ntfs_find_attr(&f->ino, v->at_data, nullptr);
  if (!f->data) {
    ntfs_clear_inode(&f->ino);
    ntfs_free(f);
    return 21;
  }
  f->ops = ntfs_file_ops;
  *file = f;
  return 0;
}

// Either argument may be null. The inode goes first because it refers to the volume that is
// unmounted after it.
void ntfs_close_path(ntfs_path_file *file, ntfs_vol *vol) {
  if (file) {
    ntfs_clear_inode(&file->ino);
    ntfs_free(file);
  }
  if (vol) {
    ntfs_unmount(vol);
    ntfs_free(vol);
  }
}

// Whether the data can be rewritten in place: no compression or encryption, no hole.
static bool writable_in_place(const ntfs_attr_desc *data) {
  // Resident data has no runs to check; its bytes sit inside the MFT record.
  if (data->resident)
    return true;
  if (data->flags & 0x4001)
    return false;
  // A negative cluster marks a hole. It has no place on the volume to write to, so one hole
  // refuses the whole file.
  for (uint32_t i = 0; i < data->run_count; ++i)
    if (data->runs[i].cluster < 0)
      return false;
  return true;
}

// The buffer must hold the whole file, so a caller can ask for the size first with an operation
// other than 'R' or 'W'. An empty file answers 0, the same as a failure.
extern "C" uint64_t volume_file_io(const char *path, void *buffer, int operation) {
  if (!path || strlen(path) >= 256)
    return 0;
  char local[256];
  strcpy(local, path);
  ntfs_path_file *file;
  ntfs_vol *vol;
  int err = ntfs_open_path(local, &file, &vol);
  if (err == 19) {
    ntfs_close_path(nullptr, vol);
    return fat32_file_io(path, buffer, operation);
  }
  if (err) {
    ntfs_close_path(nullptr, vol);
    return 0;
  }
  file->position = 0;
  uint64_t size = static_cast<uint64_t>(file->data->size);
  bool ok = true;
  if (operation == 'R') {
    ok = file->ops.read(file, buffer, size) == size && !file->failed;
  } else if (operation == 'W') {
    if (!writable_in_place(file->data)) {
      ntfs_error("volume_file_io: %s is compressed, encrypted or sparse\n", path);
      ok = false;
    } else {
      // Noted before the write, because the transfer can raise it; the comparison below then tells
      // whether the attribute header must be stored.
      int64_t initialized = file->data->initialized;
      ok = file->ops.write(file, buffer, size) == size && !file->failed;
      // Resident data lives in the record, and a grown initialized size in the attribute
      // header: both reach the disk only with the record.
      if (ok && (file->data->resident || file->data->initialized != initialized))
        ok = ntfs_store_attr_header(&file->ino, file->data) == 0;
    }
  }
  file->ops.close(file);
  ntfs_close_path(file, vol);
  return ok ? size : 0;
}

// ---- FAT32 ----

namespace {

// `start` counts 512-byte host sectors, while the other sector figures are in units of `bps`.
// fat32_walk fills the struct and allocates `fat_cache`, which holds the one FAT sector numbered
// `cached_sector`. Whoever called fat32_walk frees the cache, also after a failed walk, so the
// struct must start out zeroed.
struct Fat32 {
  void *handle;
  uint64_t start;
  uint32_t bps, spc, reserved, fats, fat_size, root, total_clusters;
  uint8_t *fat_cache;
  int64_t cached_sector;
};

bool fat_io(const Fat32 &fs, uint64_t sector, uint32_t count, void *buffer, bool read) {
  // Volume sectors become host sectors here: with 4096-byte sectors the factor is 8, so sector 10,
  // count 2, becomes host sector 80, count 16.
  uint32_t units = fs.bps / 512;
  uint64_t host_sector = sector * units;
  uint64_t host_count = static_cast<uint64_t>(count) * units;
  int r = read ? LibReadSectors(fs.handle, fs.start, host_sector, static_cast<uint32_t>(host_count),
                                buffer)
               : LibWriteSectors(fs.handle, fs.start, host_sector,
                                 static_cast<uint32_t>(host_count), buffer);
  return r == 1;
}

// Data clusters are numbered from 2. With 32 reserved sectors, two FATs of 1000 and 8 sectors per
// cluster, cluster 5 starts at 32 + 2000 + 3 * 8 = 2056. A number below 2 would wrap around, so
// callers check with valid_cluster first.
uint64_t cluster_sector(const Fat32 &fs, uint32_t cluster) {
  return fs.reserved + static_cast<uint64_t>(fs.fats) * fs.fat_size +
         static_cast<uint64_t>(cluster - 2) * fs.spc;
}

// The next cluster of a chain, or 0xFFFFFFFF on a read failure. The top four bits of an
// entry are reserved and not part of the cluster number.
uint32_t next_cluster(Fat32 &fs, uint32_t cluster) {
  // An entry takes four bytes. With 512-byte sectors, cluster 1000 lies at byte 4000, which is
  // sector 7 of the first FAT, offset 416.
  uint64_t byte = static_cast<uint64_t>(cluster) * 4;
  int64_t sector = static_cast<int64_t>(fs.reserved + byte / fs.bps);
  if (sector != fs.cached_sector) {
    if (!fat_io(fs, static_cast<uint64_t>(sector), 1, fs.fat_cache, true))
      return 0xFFFFFFFF;
    fs.cached_sector = sector;
  }
  // The mask also keeps an entry of 0xFFFFFFFF from looking like the read failure answer.
  return ntfs_get32(fs.fat_cache, byte % fs.bps) & 0x0FFFFFFF;
}

// With 100 clusters the valid numbers are 2 to 101.
bool valid_cluster(const Fat32 &fs, uint32_t c) { return c >= 2 && c < fs.total_clusters + 2; }

// Rotates the sum right by one bit and adds the next of the 11 short name bytes, modulo 256. A
// name starting "AB" gives 0x41, then 0xA0 + 0x42 = 0xE2.
uint8_t lfn_checksum(const uint8_t *entry) {
  uint8_t sum = 0;
  for (int i = 0; i < 11; ++i)
    sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + entry[i]);
  return sum;
}

// Only a to z are folded, so other letters of a long name must match in their exact case.
void upper_ascii16(char16_t *s) {
  for (; *s; ++s)
    if (*s >= 'a' && *s <= 'z')
      *s = static_cast<char16_t>(*s - 32);
}

// Searches the directory chain at `cluster` for `element` (upper-cased ASCII for the short
// name; UTF-8 for the long name). 1 found, 0 not found, -1 failure.
// `*entry_at`, when given, gets the byte position of the short entry on the volume.
int fat32_find_entry(Fat32 &fs, uint32_t cluster, const char *upper, const char *element,
                     uint32_t *first_cluster, uint32_t *size, uint64_t *entry_at = nullptr) {
  *first_cluster = 0xFFFFFFFF;
  uint32_t cluster_bytes = fs.bps * fs.spc;
  auto *buf = static_cast<uint8_t *>(ntfs_alloc_bytes(cluster_bytes));
  // Room for 2048 units, of which at most 20 * 13 = 260 are filled; the zeros behind them end a
  // name of full length.
  auto *lfn = static_cast<char16_t *>(ntfs_alloc_bytes(4096));
  char16_t *wanted = nullptr;
  int wanted_len = 0;
  int result = 0;
  int expect = 0; // next long-name sequence number expected, 0 when none is open
  uint8_t checksum = 0;
  bool lfn_valid = false;
  uint32_t guard = 0;
  if (!buf || !lfn) {
    result = -1;
    goto done;
  }
  while (valid_cluster(fs, cluster) && result == 0) {
    // A chain cannot hold more clusters than the volume has, so more steps mean that it loops.
    if (++guard > fs.total_clusters) {
      result = -1;
      break;
    }
    if (!fat_io(fs, cluster_sector(fs, cluster), fs.spc, buf, true)) {
      result = -1;
      break;
    }
    // The long-name state lives outside both loops, so a name whose entries cross into the next
    // cluster is still put together.
    for (uint32_t off = 0; off + 32 <= cluster_bytes && result == 0; off += 32) {
      const uint8_t *e = buf + off;
      // Long-name entries stand before their short entry, last part first, and that first one
      // carries 0x40. A 20-character name comes as 0x42, 0x01, then the short entry, and `expect`
      // goes 2, 1, then -1. Deleted long entries do not enter here; they close the open name below
      // and are skipped by their attribute bits.
      if (e[11] == 0x0F && e[0] != 0xE5 && e[0] != 0x00) {
        uint32_t seq = e[0] & ~0x40u;
        if (e[0] & 0x40) {
          // The range keeps the index below within 259, the last unit of 20 parts.
          if (seq < 1 || seq > 20) {
            expect = 0;
            continue;
          }
          memset(lfn, 0, 4096);
          expect = static_cast<int>(seq);
          checksum = e[13];
          lfn_valid = false;
        } else if (static_cast<int>(seq) != expect || e[13] != checksum || seq < 1) {
          // A part out of order or with another checksum drops the long name; the short entry that
          // follows can then match by its short name alone.
          expect = 0;
          continue;
        }
        static const int kUnits[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        for (int k = 0; k < 13; ++k)
          lfn[(seq - 1) * 13 + k] = ntfs_get16(e, kUnits[k]);
        expect = static_cast<int>(seq) - 1;
        lfn_valid = expect == 0;
        if (expect == 0)
          expect = -1; // the short entry comes next
        continue;
      }
      // The long name counts only when it is complete, stands directly before this entry and
      // carries the checksum of this short name. Otherwise it belongs to some other entry.
      bool had_lfn = lfn_valid && expect == -1 && lfn_checksum(e) == checksum;
      expect = 0;
      lfn_valid = false;
      // A 0x00 entry is passed over like a deleted one, so the search runs to the end of the
      // chain. Bit 0x08 marks a volume label.
      if (e[0] == 0x00 || e[0] == 0xE5 || e[0] == 0xF6 || (e[11] & 0x08))
        continue;
      // Padding spaces are cut and the dot is put in: "X", seven spaces and "BIN" become "X.BIN".
      char short_name[13] = {};
      size_t n = 0;
      for (int k = 0; k < 8 && e[k] != ' '; ++k)
        short_name[n++] = static_cast<char>(e[k]);
      if (e[8] != ' ') {
        short_name[n++] = '.';
        for (int k = 8; k < 11 && e[k] != ' '; ++k)
          short_name[n++] = static_cast<char>(e[k]);
      }
      bool match = strcmp(short_name, upper) == 0;
      if (!match && had_lfn) {
        // Converted when the first long name needs it and kept for the later entries.
        if (!wanted) {
          if (utf8_to_utf16(element, static_cast<int>(strlen(element)), &wanted, &wanted_len)) {
            result = -1;
            break;
          }
          upper_ascii16(wanted);
        }
        // Unused units after the name's end are stored as 0xFFFF; they become zeros so that the
        // comparison sees a plain terminated name.
        for (int k = 0; k < 260; ++k)
          if (lfn[k] == 0xFFFF)
            lfn[k] = 0;
        upper_ascii16(lfn);
        // The extra unit takes in the terminator, so "data" does not match "data2".
        match = memcmp(lfn, wanted, (wanted_len + 1) * 2) == 0;
      }
      if (match) {
        *first_cluster = (static_cast<uint32_t>(ntfs_get16(e, 20)) << 16) | ntfs_get16(e, 26);
        *size = ntfs_get32(e, 28);
        // Counted in bytes from the start of the volume, so that fat32_extend can find the entry's
        // sector and offset again.
        if (entry_at)
          *entry_at = cluster_sector(fs, cluster) * fs.bps + off;
        result = 1;
      }
    }
    if (result == 0) {
      // An end-of-chain value fails valid_cluster and ends the loop with 0, not found.
      cluster = next_cluster(fs, cluster);
      if (cluster == 0xFFFFFFFF)
        result = -1;
    }
  }
done:
  ntfs_free(buf);
  ntfs_free(lfn);
  ntfs_free(wanted);
  return result;
}

} // namespace

namespace {

// Reads the boot sector of the current volume into `boot` (4096 bytes) and walks `path` to its
// entry: 1 with the file's first cluster, size and entry position, 0 otherwise.
int fat32_walk(Fat32 &fs, uint8_t *boot, const char *path, uint32_t *first_cluster,
               uint32_t *file_size, uint64_t *entry_at) {
  VolumeLibContext *ctx = volumelib_context();
  // The three drive characters are skipped without a look at the letter; the volume is the one set
  // in the context.
  if (!ctx || strlen(path) < 3 || strlen(path) >= 256)
    return 0;
  fs.handle = ctx->g_LibDiskHandle;
  fs.start = ctx->g_LibPartitionStart;
  // No sector has the number -1, so the first chain lookup reads the FAT.
  fs.cached_sector = -1;
  if (LibReadSectors(fs.handle, fs.start, 0, 1, boot) != 1 || memcmp(boot + 82, "FAT3", 4) ||
      boot[86] != '2')
    return 0;
  fs.bps = ntfs_get16(boot, 11);
  fs.spc = boot[13];
  fs.reserved = ntfs_get16(boot, 14);
  fs.fats = boot[16];
  fs.fat_size = ntfs_get32(boot, 36);
  fs.root = ntfs_get32(boot, 44);
  const uint64_t total_sectors = ntfs_get32(boot, 32);
  // The sector size must be a power of two that fits the 4096-byte boot buffer, and a zero cluster
  // size would divide by zero below.
  if (fs.bps < 512 || fs.bps > 4096 || (fs.bps & (fs.bps - 1)) || !fs.spc || !fs.fats ||
      !fs.fat_size)
    return 0;
  if (fs.bps > 512) {
    // The boot sector's own size: read it whole.
    if (LibReadSectors(fs.handle, fs.start, 0, fs.bps / 512, boot) != 1)
      return 0;
  }
  const uint64_t data_start = fs.reserved + static_cast<uint64_t>(fs.fats) * fs.fat_size;
  // With 100000 sectors, 32 reserved, two FATs of 100 and 8 sectors per cluster, 99768 sectors
  // remain, or 12471 clusters. If the FATs fill the volume the count is 0 and no cluster is valid.
  fs.total_clusters =
      total_sectors > data_start ? static_cast<uint32_t>((total_sectors - data_start) / fs.spc) : 0;
  fs.fat_cache = static_cast<uint8_t *>(ntfs_alloc_bytes(fs.bps));
  if (!fs.fat_cache)
    return 0;
  char copy[256];
  strcpy(copy, path + 3);
  uint32_t cluster = fs.root;
  char *element = copy;
  while (true) {
    char *slash = lib_strpbrk(element, "\\");
    if (slash)
      *slash = 0;
    char upper[256];
    size_t i = 0;
    // The upper-cased copy is for short names; `element` keeps its own case for the long-name
    // comparison.
    for (; element[i]; ++i)
      upper[i] = (element[i] >= 'a' && element[i] <= 'z') ? element[i] - 32 : element[i];
    upper[i] = 0;
    uint32_t first;
    if (fat32_find_entry(fs, cluster, upper, element, &first, file_size, entry_at) != 1)
      return 0;
    // An empty file has no first cluster and stores 0, so it counts as not found here.
    if (first == 0 || first >= 0x0FFFFFF8)
      return 0;
    cluster = first;
    if (!slash)
      break;
    element = slash + 1;
  }
  *first_cluster = cluster;
  return 1;
}

// Lengthens the file within the clusters its chain already holds: the bytes between the old
// and the new end are zeroed first, then the entry's size is raised.
int fat32_extend(const char *path, uint64_t size) {
  Fat32 fs{};
  auto *boot = static_cast<uint8_t *>(ntfs_alloc_bytes(4096));
  uint8_t *data = nullptr;
  int result = 0;
  uint32_t cluster = 0, file_size = 0;
  uint64_t entry_at = 0;
  if (!boot || !fat32_walk(fs, boot, path, &cluster, &file_size, &entry_at))
    goto out;
  if (size <= file_size) {
    result = 1;
    goto out;
  }
  // The limit is on the new size, not on the growth, and it also bounds the cluster array below.
  if (size > (1u << 20))
    goto out; // this lengthens small files only
  {
    // These constants sit in a block of their own because C++ forbids a goto that jumps past an
    // initialisation in the same scope.
    const uint32_t cluster_bytes = fs.bps * fs.spc;
    data = static_cast<uint8_t *>(ntfs_alloc_bytes(cluster_bytes));
    if (!data)
      goto out;
    // The chain must reach the new end before anything is written.
    uint32_t clusters[(1u << 20) / 512 + 1];
    uint32_t count = 0;
    for (uint64_t at = 0; at < size; at += cluster_bytes) {
      if (!valid_cluster(fs, cluster) || count == sizeof clusters / sizeof clusters[0])
        goto out; // no room without a new cluster
      clusters[count++] = cluster;
      // The next link is read only while the new end lies further on. For 10000 bytes in 4096-byte
      // clusters, three clusters are collected and two links read.
      if (at + cluster_bytes < size && (cluster = next_cluster(fs, cluster)) == 0xFFFFFFFF)
        goto out;
    }
    for (uint32_t i = 0; i < count; ++i) {
      const uint64_t at = static_cast<uint64_t>(i) * cluster_bytes, end = at + cluster_bytes;
      if (end <= file_size)
        continue;
      const uint64_t sector = cluster_sector(fs, clusters[i]);
      // The cluster may still hold the file's old bytes, so it is read, changed in part and
      // written back.
      if (!fat_io(fs, sector, fs.spc, data, true))
        goto out;
      const uint64_t from = file_size > at ? file_size - at : 0;
      // Growing from 5000 to 10000 bytes with 4096-byte clusters skips cluster 0, zeroes bytes 904
      // to 4095 of cluster 1 and bytes 0 to 1807 of cluster 2.
      const uint64_t to = size < end ? size - at : cluster_bytes;
      memset(data + from, 0, static_cast<size_t>(to - from));
      if (!fat_io(fs, sector, fs.spc, data, false))
        goto out;
    }
    // The size is raised last, so a failure before this leaves the file at its old length. The
    // cluster buffer serves again, as a cluster is at least one sector.
    const uint64_t sector = entry_at / fs.bps;
    if (!fat_io(fs, sector, 1, data, true))
      goto out;
    ntfs_put32(data, static_cast<uint32_t>(entry_at % fs.bps) + 28, static_cast<uint32_t>(size));
    result = fat_io(fs, sector, 1, data, false) ? 1 : 0;
  }
out:
  ntfs_free(data);
  ntfs_free(fs.fat_cache);
  ntfs_free(boot);
  return result;
}

} // namespace

// Follows the whole chain and moves full clusters, whatever size the entry gives, so for 'R' and
// 'W' the buffer must span the chain rounded up to clusters. Other operations walk the chain
// without a transfer.
uint64_t fat32_file_io(const char *path, void *buffer, int operation) {
  Fat32 fs{};
  auto *boot = static_cast<uint8_t *>(ntfs_alloc_bytes(4096));
  if (!boot)
    return 0;
  uint64_t result = 0;
  uint32_t cluster = 0, file_size = 0;
  uint64_t done = 0;
  if (!fat32_walk(fs, boot, path, &cluster, &file_size, nullptr))
    goto out;
  {
    uint32_t steps = 0;
    uint32_t cluster_bytes = fs.bps * fs.spc;
    while (cluster >= 1 && cluster <= 0x0FFFFFF7) {
      // Values that pass the loop condition but name no data cluster, such as 1 or the bad-cluster
      // mark 0x0FFFFFF7, fail the call instead of ending the file.
      if (!valid_cluster(fs, cluster) || ++steps > fs.total_clusters)
        goto out;
      uint8_t *at = static_cast<uint8_t *>(buffer) + done;
      if (operation == 'R' && !fat_io(fs, cluster_sector(fs, cluster), fs.spc, at, true))
        goto out;
      if (operation == 'W' && !fat_io(fs, cluster_sector(fs, cluster), fs.spc, at, false))
        goto out;
      done += cluster_bytes;
      cluster = next_cluster(fs, cluster);
      // Without this test a failed FAT read would end the loop like a normal end of chain, and a
      // part of the file would pass for the whole.
      if (cluster == 0xFFFFFFFF)
        goto out;
    }
  }
  // Answers the chain's bytes unless the entry's size is larger: 5000 bytes in two 4096-byte
  // clusters answer 8192.
  result = file_size > done ? file_size : done;
out:
  ntfs_free(fs.fat_cache);
  ntfs_free(boot);
  return result;
}

// Lists the file's place on the volume as pairs of byte offset and byte length. The last run
// covers its whole cluster, so the lengths can add up to more than *size. An empty file answers
// false.
bool fat32_file_runs(const char *path, std::vector<std::pair<uint64_t, uint64_t>> *runs,
                     uint64_t *size) {
  if (!path || !runs)
    return false;
  runs->clear();
  Fat32 fs{};
  auto *boot = static_cast<uint8_t *>(ntfs_alloc_bytes(4096));
  uint32_t cluster = 0, file_size = 0;
  bool ok = boot && fat32_walk(fs, boot, path, &cluster, &file_size, nullptr) && file_size != 0;
  if (ok) {
    const uint64_t cluster_bytes = uint64_t{fs.bps} * fs.spc;
    // Rounds up: 5000 bytes in 4096-byte clusters need 2.
    const uint64_t wanted = (file_size + cluster_bytes - 1) / cluster_bytes;
    for (uint64_t n = 0; n < wanted; ++n) {
      if (!valid_cluster(fs, cluster) || n >= fs.total_clusters) {
        ok = false; // out of range, or more steps than the volume has clusters: a loop
        break;
      }
      const uint64_t offset = cluster_sector(fs, cluster) * fs.bps;
      // A cluster that starts where the last run ends extends it: clusters 5, 6 and 9 give two
      // runs, of two clusters and of one.
      if (!runs->empty() && runs->back().first + runs->back().second == offset)
        runs->back().second += cluster_bytes;
      else
        runs->emplace_back(offset, cluster_bytes);
      if (n + 1 < wanted && (cluster = next_cluster(fs, cluster)) == 0xFFFFFFFF) {
        ok = false;
        break;
      }
    }
  }
  if (ok && size)
    *size = file_size;
  // A failure part way leaves no partial list behind.
  if (!ok)
    runs->clear();
  ntfs_free(fs.fat_cache);
  ntfs_free(boot);
  return ok;
}

extern "C" int volume_file_extend(const char *path, uint64_t size) {
  if (!path || strlen(path) >= 256)
    return 0;
  char local[256];
  strcpy(local, path);
  ntfs_path_file *file;
  ntfs_vol *vol;
  int err = ntfs_open_path(local, &file, &vol);
  if (err == 19) {
    ntfs_close_path(nullptr, vol);
    return fat32_extend(path, size);
  }
  if (err) {
    ntfs_close_path(nullptr, vol);
    return 0;
  }
  const uint64_t old = static_cast<uint64_t>(file->data->size);
  bool ok = true;
  if (size > old) {
    // Here the growth is limited to 1 MiB, whereas fat32_extend limits the whole new size.
    ok = writable_in_place(file->data) && size - old <= (1u << 20);
    uint8_t *zeros = ok ? static_cast<uint8_t *>(ntfs_alloc_bytes(size - old)) : nullptr;
    // A refusal above leaves `zeros` null as well, so this one test covers both a refusal and a
    // lack of memory.
    ok = zeros != nullptr;
    if (ok) {
      memset(zeros, 0, static_cast<size_t>(size - old));
      // Resident data too long for its record moves out to clusters of its own first.
      ntfs_attr_desc *data = file->data;
      // The data stays resident only if 512 bytes of the record remain beside it: with 1024-byte
      // records, 512 bytes stay and 513 move out.
      if (data->resident &&
          size + (1u << 9) > static_cast<uint64_t>(file->ino.vol->mft_record_size))
        ok = ntfs_attr_to_nonresident(&file->ino, data) == 0;
      if (ok) {
        // Writing starts at the old end, so the existing bytes are not touched by this transfer.
        file->position = old;
        ok = file->ops.write(file, zeros, size - old) == size - old && !file->failed;
      }
      ntfs_free(zeros);
    }
    // The record carries the new size (and resident data); laid out and written whole.
    if (ok)
      ok = ntfs_store_record(&file->ino) == 0;
  }
  ntfs_close_path(file, vol);
  return ok ? 1 : 0;
}
