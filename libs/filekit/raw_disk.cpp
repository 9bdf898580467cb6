// Below the file system: a volume's cluster origin and geometry, and an NTFS volume's master
// file table read through the volume library with paths found from file references.
#include "libs/filekit/raw_disk.h"
#include "platform/bytes.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "libs/volumelib/ntfs_core.h"
#include "libs/volumelib/volume_file_io.h"
#include "platform/letters.h"
#include "platform/storage.h"
#include "platform/text.h"

namespace filekit {

namespace {

using plat::le16;
using plat::le32;
using plat::le64;

// File-system codes of the volume information's name.
int file_system_code(char letter) {
  // 0 stands for both an unknown file system and a volume without information, so callers treat
  // the two alike.
  auto info = plat::letters::volume_information(letter);
  if (!info)
    return 0;
  const std::string &n = info->file_system;
  if (plat::text::iequals_windows(n, "FAT32"))
    return 2;
  if (plat::text::iequals_windows(n, "FAT"))
    return 1;
  if (plat::text::iequals_windows(n, "NTFS"))
    return 5;
  return 0;
}

// The volume library's host over an open platform volume: 512-byte units at byte offsets
// inside the volume, read through whole sectors of the disk.
int host_read(void *handle, uint64_t volume_start, uint64_t sector, uint32_t count, void *buffer) {
  // The volume is read in whole disk sectors, so a request that does not start and end on sector
  // bounds goes through a wider buffer. With 4096-byte sectors, unit 1 and count 1 ask for bytes
  // 512 to 1024: bytes 0 to 4096 are read and 512 of them copied from offset 512.
  auto *volume = static_cast<plat::storage::Volume *>(handle);
  const uint64_t ss = volume->sector_size();
  const uint64_t begin = (volume_start + sector) * 512, end = begin + uint64_t{count} * 512;
  const uint64_t first = begin / ss * ss, last = (end + ss - 1) / ss * ss;
  if (first == begin && last == end)
    return volume->read(begin, {static_cast<uint8_t *>(buffer), end - begin}) ? 1 : 0;
  std::vector<uint8_t> whole(last - first);
  if (!volume->read(first, whole))
    return 0;
  std::memcpy(buffer, whole.data() + (begin - first), end - begin);
  return 1;
}
// Every write is refused with 0, the value host_read gives on failure, which keeps mounts through
// this host read-only.
int host_write(void *, uint64_t, uint64_t, uint32_t, const void *) { return 0; }
void *host_malloc(int size) {
  if (size < 0)
    return nullptr;
  // Blocks come zeroed and 4096 bytes longer than asked for; a size of 0 still gets a block.
  return std::calloc(1, static_cast<size_t>(size) + 4096);
}
void host_free(void *block) { std::free(block); }
int host_progress(uint64_t, uint64_t) { return 1; }
void host_trace(const char *) {}
uint64_t host_now() { return ntfs_unix_to_nt(static_cast<int64_t>(std::time(nullptr))); }
// This must agree with the 512-byte units host_read counts in, whatever the disk's real sector
// size is.
uint32_t host_sector_size(void *) { return 512; }

// The initializers go by position and must keep the order of the struct's members. The table holds
// no volume state; the open volume reaches host_read through its handle argument.
const VolumeLibHost kHost = {host_read,     host_write, host_malloc, host_free,
                             host_progress, host_trace, host_now,    host_sector_size};

// NTFS keeps the root directory in record 5 and reserves the records below 16 for its metadata.
constexpr uint32_t kRoot = 5;
constexpr uint32_t kFirstUserRecord = 16;

} // namespace

const VolumeLibHost &ReadOnlyHost() { return kHost; }

int GetVolumeClusterInfo(char letter, uint64_t *clusterOrigin, uint8_t *sectorsPerCluster,
                         uint32_t *recordBytes, uint32_t *bytesPerSector) {
  // Only a volume lying in one piece on one disk has a single origin, so spanned volumes fail
  // here. The outputs are written at the very end, and a failed call leaves them untouched.
  auto extents = plat::letters::disk_extents(letter);
  if (!extents || extents->size() != 1)
    return 0;
  auto disk = plat::storage::Disk::open(extents->front().disk);
  if (!disk)
    return 0;
  auto geometry = disk->geometry();
  if (!geometry || geometry->bytes_per_sector == 0)
    return 0;
  const uint32_t bps = geometry->bytes_per_sector;
  const int code = file_system_code(letter);
  if (code != 5 && code != 2)
    return 0;
  auto volume = plat::storage::Volume::open(letter);
  if (!volume)
    return 0;
  uint64_t origin = volume->disk_offset() / bps;
  std::vector<uint8_t> boot(bps);
  if (!volume->read(0, boot) || bps < 512)
    return 0;
  const uint8_t spc = boot[13];
  uint32_t record = 0;
  if (code == 2) {
    // FAT32 clusters begin behind the reserved sectors and all copies of the FAT: 32 reserved
    // sectors and 2 FATs of 1000 sectors put the origin 2032 sectors after the volume's start.
    origin += le16(&boot[14]) + uint64_t{boot[16]} * le32(&boot[36]);
    record = 1024;
  } else {
    // The boot sector holds the record size as a signed byte. A negative value is a power of two
    // in bytes, so -10 gives 1024; a positive one counts clusters, so 1 with 512-byte sectors and
    // 8 sectors per cluster gives 4096. Values of -32 and below give 0, as the shift would be too
    // wide.
    const int8_t n = static_cast<int8_t>(boot[64]);
    record = n < 0 ? (n > -32 ? 1u << -n : 0)
                   : uint32_t{le16(&boot[11])} * spc * static_cast<uint32_t>(n);
  }
  if (clusterOrigin)
    *clusterOrigin = origin;
  if (sectorsPerCluster)
    *sectorsPerCluster = spc;
  if (recordBytes)
    *recordBytes = record;
  if (bytesPerSector)
    *bytesPerSector = bps;
  return 1;
}

std::optional<std::vector<std::pair<uint64_t, uint64_t>>>
Fat32FileRuns(char letter, const std::string &path, uint64_t *size) {
  if (file_system_code(letter) != 2 || path.size() < 3)
    return std::nullopt;
  auto volume = plat::storage::Volume::open(letter);
  if (!volume)
    return std::nullopt;
  VolumeLibContext context;
  context.host = &kHost;
  context.g_LibDiskHandle = &*volume;
  context.g_LibPartitionStart = 0;
  // The library works on one installed context. This one points to locals of this function, so the
  // previous context has to be back in place before they go away.
  VolumeLibContext *previous = volumelib_install(&context);
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  const bool found = fat32_file_runs(path.c_str(), &runs, size);
  volumelib_install(previous);
  if (!found)
    return std::nullopt;
  return runs;
}

std::unique_ptr<MftVolume> MftVolume::open(char letter) {
  if (file_system_code(letter) != 5)
    return nullptr;
  auto volume = plat::storage::Volume::open(letter);
  if (!volume)
    return nullptr;
  std::unique_ptr<MftVolume> m(new MftVolume());
  // The volume is moved into the object first, because the context and the mount keep a pointer to
  // it; a pointer to the local would dangle after the return.
  m->volume_.emplace(std::move(*volume));
  m->letter_ = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  m->context_.host = &kHost;
  m->context_.g_LibDiskHandle = &*m->volume_;
  m->context_.g_LibPartitionStart = 0;
  m->previous_ = volumelib_install(&m->context_);
  // The last argument is the letter's place in the alphabet: 'C' is 67, giving 3.
  m->vol_ =
      ntfs_mount_handle(&*m->volume_, 0, NTFS_MOUNT_SYSTEM, static_cast<uint32_t>(m->letter_ - 64));
  // The destructor of `m` puts the previous context back; with vol_ null it skips the unmount.
  if (!m->vol_)
    return nullptr;
  return m;
}

MftVolume::~MftVolume() {
  // The unmount comes first, while this object's context is still installed and volume_ is still
  // open. Since each object restores the context it found, objects that overlap must be destroyed
  // in the reverse order of their opening.
  if (vol_) {
    ntfs_unmount(vol_);
    ntfs_free(vol_);
  }
  if (context_.host)
    volumelib_install(previous_);
}

std::optional<MftVolume::NameInfo> MftVolume::read_name(uint32_t record_no) {
  const uint32_t size = vol_->mft_record_size;
  std::vector<uint8_t> rec(size + 4096, 0);
  if (ntfs_load_mft_record(vol_, record_no, rec.data()) != 0)
    return std::nullopt;
  // Bit 0x1 marks a record in use and bit 0x2 a folder. Offset 32 refers to the base record and is
  // zero in a base record itself.
  const uint16_t flags = le16(&rec[22]);
  if (!(flags & 0x1) || le64(&rec[32]) != 0) // not in use, or an extension record
    return std::nullopt;
  NameInfo info;
  info.sequence = le16(&rec[16]);
  info.folder = flags & 0x2;
  uint32_t limit = std::min(le32(&rec[24]), size);
  bool found = false;
  // Walks the attributes by their own lengths. The minimum length of 16 makes sure that each step
  // moves on, and a length beyond the used part of the record ends the walk with what was found so
  // far.
  for (uint32_t off = le16(&rec[20]); off >= 24 && off + 16 <= limit;) {
    const uint32_t type = le32(&rec[off]), len = le32(&rec[off + 4]);
    if (type == 0xFFFFFFFF || len < 16 || len > limit - off)
      break;
    // Resident data has a 32-bit length at offset 16. Non-resident data has its size at offset 48,
    // valid only in the piece that starts at cluster 0 of the file. If that piece lies in an
    // extension record, `size` stays empty and the caller has to find the length another way.
    if (type == 0x80 && rec[off + 9] == 0 && !info.size) { // the unnamed $DATA
      if (rec[off + 8] == 0 && len >= 24)
        info.size = le32(&rec[off + 16]);
      else if (rec[off + 8] != 0 && len >= 56 && le64(&rec[off + 16]) == 0)
        info.size = le64(&rec[off + 48]);
    }
    if (type == 0x30 && rec[off + 8] == 0 && len >= 24) {
      const uint32_t vlen = le32(&rec[off + 16]), voff = le16(&rec[off + 20]);
      if (voff + vlen <= len && vlen >= 66) {
        const uint8_t *v = &rec[off + voff];
        const uint32_t chars = v[64];
        const uint8_t space = v[65];
        // The short (DOS) name is used only when the file has no other.
        if (66 + chars * 2 <= vlen && (!found || space != 2)) {
          std::u16string name;
          for (uint32_t i = 0; i < chars; ++i)
            name.push_back(static_cast<char16_t>(le16(v + 66 + 2 * i)));
          // Parent and name are taken from the same attribute, as hard links can lie in different
          // folders. A later name that is not a DOS one replaces an earlier one, so of several
          // hard links the last in the record is reported.
          info.parent = le64(v);
          info.name = plat::text::utf16_to_utf8(name);
          found = true;
        }
      }
    }
    off += len;
  }
  if (!found)
    return std::nullopt;
  return info;
}

std::vector<MftRecordRef> MftVolume::enumerate() {
  std::vector<MftRecordRef> out;
  // The table is itself a file, and its data length gives the number of records: 1 MiB with
  // 1024-byte records makes 1024. Records that read_name turns down are left out without ending
  // the enumeration.
  ntfs_attr_desc *data = ntfs_find_attr(vol_->mft_ino, vol_->at_data, nullptr);
  if (!data || vol_->mft_record_size == 0)
    return out;
  const uint64_t count = static_cast<uint64_t>(data->size) / vol_->mft_record_size;
  for (uint64_t r = kFirstUserRecord; r < count && r <= 0xFFFFFFFFu; ++r) {
    auto info = read_name(static_cast<uint32_t>(r));
    if (!info)
      continue;
    // The shift binds before the OR: record 100 with sequence 3 becomes 0x0003000000000064, the
    // form path_of takes apart again.
    out.push_back({r | uint64_t{info->sequence} << 48, info->parent, info->folder, info->size});
  }
  return out;
}

std::optional<std::string> MftVolume::path_of(uint64_t file_reference) {
  const uint64_t record = file_reference & 0xFFFFFFFFFFFFull;
  const uint16_t sequence = static_cast<uint16_t>(file_reference >> 48);
  if (record < kFirstUserRecord || record > 0xFFFFFFFFu)
    return std::nullopt;
  auto info = read_name(static_cast<uint32_t>(record));
  // A sequence of 0 in the reference matches any record; otherwise a difference means that the
  // record was reused for another file.
  if (!info || (sequence != 0 && info->sequence != sequence))
    return std::nullopt;
  std::vector<std::string> names{info->name};
  uint64_t parent = info->parent;
  std::string prefix;
  // A chain longer than any real tree is a damaged volume.
  for (int depth = 0; depth < 1024; ++depth) {
    const uint32_t p = static_cast<uint32_t>(parent & 0xFFFFFFFFFFFFull);
    if (p == kRoot)
      break;
    // A remembered folder already has its full path from the root, so the climb can stop here.
    // This saves most of the record reads when a whole volume is listed.
    if (auto known = folders_.find(p); known != folders_.end()) {
      prefix = known->second;
      break;
    }
    if (p < kFirstUserRecord)
      return std::nullopt; // beneath a metadata folder such as $Extend
    auto up = read_name(p);
    const uint16_t want = static_cast<uint16_t>(parent >> 48);
    if (!up || !up->folder || (want != 0 && up->sequence != want))
      return std::nullopt;
    names.push_back(up->name);
    parent = up->parent;
    // Leaving by the loop condition would build a path that never reached the root, so the last
    // round fails instead. This also ends chains in which folders name each other as parent.
    if (depth == 1023)
      return std::nullopt;
  }
  std::string path = prefix;
  // The names were gathered from the file upwards and are joined in reverse: "c.txt", "b", "a"
  // become "\a\b\c.txt".
  for (auto it = names.rbegin(); it != names.rend(); ++it)
    path += "\\" + *it;
  // Only the folder asked for is remembered, not the parents climbed through, which enter the map
  // when their own references are resolved.
  if (info->folder)
    folders_[static_cast<uint32_t>(record)] = path;
  return path;
}

std::optional<std::vector<std::pair<uint64_t, uint64_t>>>
MftVolume::extents_of(const std::string &path) {
  std::string elements = path;
  for (char &c : elements)
    if (c == '/')
      c = '\\';
  // The library gets the path without leading separators; a path of separators alone names the
  // root and gives nullopt.
  while (!elements.empty() && elements.front() == '\\')
    elements.erase(0, 1);
  ntfs_ino file{};
  if (elements.empty() || ntfs_walk_path(vol_, elements.c_str(), &file) != 0)
    return std::nullopt;
  std::vector<std::pair<uint64_t, uint64_t>> out;
  ntfs_attr_desc *data = ntfs_find_attr(&file, vol_->at_data, nullptr);
  // Resident data sits inside the file record and has no clusters, so such a file gives an empty
  // list, not nullopt.
  if (data && !data->resident) {
    const uint64_t spc = vol_->cluster_size / 512;
    for (uint32_t i = 0; i < data->run_count; ++i) {
      const ntfs_run_entry &run = data->runs[i];
      // A negative cluster marks a hole. The list carries no file offsets, so runs behind the hole
      // would appear to follow directly on those before it.
      if (run.cluster < 0)
        break;
      // Clusters are turned into 512-byte units: with 4096-byte clusters, cluster 100 and length 3
      // become (800, 24).
      out.emplace_back(static_cast<uint64_t>(run.cluster) * spc,
                       static_cast<uint64_t>(run.length) * spc);
    }
  }
  // The runs are copied out before the inode is cleared.
  ntfs_clear_inode(&file);
  return out;
}

int GetPathFromFileReference(MftVolume &volume, uint64_t fileReference, char *buffer,
                             int bufferBytes) {
  auto path = volume.path_of(fileReference);
  // One byte is kept for the terminator: a 4096-byte buffer takes a path of up to 4095 bytes. The
  // test for a positive size comes before the cast, which would turn a negative one into a huge
  // length.
  if (!path || bufferBytes <= 0 || path->size() + 1 > static_cast<size_t>(bufferBytes))
    return 0;
  // Clearing the whole buffer also supplies the terminator, since the copy leaves it out.
  std::memset(buffer, 0, static_cast<size_t>(bufferBytes));
  std::memcpy(buffer, path->data(), path->size());
  return 1;
}

} // namespace filekit
