// Volume-wide file lists from the master file table, and where a file's data lies on its disk.
#include <cstdlib>
#include <cstring>

#include "libs/filekit/fk_paths.h"
#include "libs/filekit/raw_disk.h"
#include "platform/bytes.h"
#include "platform/file.h"
#include "platform/letters.h"

using namespace filekit;

namespace {

std::string drive_prefix(char letter) {
  return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(letter)))) + ":";
}

// Byte runs of a file on its block device, up to the first hole; nullopt when the file system
// does not answer.
std::optional<std::vector<std::pair<uint64_t, uint64_t>>> fiemap_runs(const stdfs::path &host) {
  auto file = plat::File::open(host, plat::FileAccess::Read);
  if (!file)
    return std::nullopt;
  auto extents = file->extents();
  if (!extents)
    return std::nullopt;
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  uint64_t logical = 0;
  for (const auto &e : *extents) {
    // A hole (a gap in the file's offsets) or data without a place of its own ends the list.
    if (e.logical != logical || !e.placed)
      break;
    runs.emplace_back(e.physical, e.length);
    logical = e.logical + e.length;
  }
  return runs;
}

} // namespace

extern "C" {

void GetFileListFromMFT(const char *drive, const FK_STRING_SINK *paths) {
  if (!drive || !*drive || !paths || !paths->Add)
    return;
  guarded_void([&] {
    auto volume = MftVolume::open(drive[0]);
    if (!volume)
      return;
    const std::string prefix = drive_prefix(drive[0]);
    char buffer[4096];
    for (const auto &r : volume->enumerate())
      if (GetPathFromFileReference(*volume, r.file_reference, buffer, sizeof buffer))
        paths->Add(paths->user, (prefix + buffer).c_str());
  });
}

void GetFileCountInFolderFromMFT(const char *drive, uint64_t *files, uint64_t *folders,
                                 uint64_t *bytes, FILE_LIST_ITEM *tail, const char *unused) {
  (void)unused;
  if (!drive || !*drive)
    return;
  guarded_void([&] {
    auto volume = MftVolume::open(drive[0]);
    if (!volume)
      return;
    const std::string prefix = drive_prefix(drive[0]);
    const std::vector<MftRecordRef> refs = volume->enumerate();
    char buffer[4096];
    for (const auto &r : refs) {
      if (!GetPathFromFileReference(*volume, r.file_reference, buffer, sizeof buffer))
        continue;
      const std::string path = prefix + buffer;
      if (tail)
        append_node(&tail, path);
      if (r.folder) {
        if (folders)
          ++*folders;
        continue;
      }
      if (files)
        ++*files;
      if (bytes) {
        if (r.size)
          *bytes += *r.size;
        else if (auto len = length_of(path))
          *bytes += *len;
      }
    }
  });
}

int GetFileSectorPos(const char *path, const FK_EXTENT_SINK *extents, uint64_t *firstSector,
                     uint64_t *lastDataSector, uint64_t *lastSector) {
  guarded_void([&] {
    const std::string p = str(path);
    if (p.size() < 3 || is_host_form(p))
      return;
    const char letter = p[0];
    uint64_t origin = 0;
    uint8_t spc8 = 0;
    uint32_t bps = 0;
    if (!GetVolumeClusterInfo(letter, &origin, &spc8, nullptr, &bps) || bps == 0 || spc8 == 0)
      return;
    auto info = plat::letters::volume_information(letter);
    auto vol_extents = plat::letters::disk_extents(letter);
    if (!info || !vol_extents || vol_extents->size() != 1)
      return;
    const uint64_t partition_start = vol_extents->front().offset / bps;
    // Runs as (byte offset inside the volume, bytes).
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    uint64_t spc = spc8;              // disk sectors per cluster
    std::optional<uint64_t> fat_size; // the FAT32 entry's size
    if (info->file_system == "NTFS") {
      auto volume = MftVolume::open(letter);
      if (!volume)
        return;
      auto found = volume->extents_of(p.substr(2));
      if (!found)
        return;
      for (const auto &[sector, count] : *found)
        runs.emplace_back(sector * 512, count * 512);
      // NTFS counts clusters in its own sector size; the disk's may differ.
      uint64_t ntfs_bps = 512;
      if (auto v = plat::storage::Volume::open(letter)) {
        std::vector<uint8_t> boot(v->sector_size());
        if (v->read(0, boot))
          ntfs_bps = plat::le16(boot.data() + 11);
      }
      spc = ntfs_bps ? spc8 * ntfs_bps / bps : spc8;
    } else if (info->file_system == "FAT32") {
      // The FAT chain through the raw volume: the mount's own answer may not be the disk's.
      uint64_t size = 0;
      auto found = Fat32FileRuns(letter, p, &size);
      if (!found)
        return;
      runs = *found;
      fat_size = size;
    } else {
      auto host = resolve(p);
      if (!host)
        return;
      auto found = fiemap_runs(*host);
      if (!found)
        return;
      runs = *found;
    }
    uint64_t first = 0, last = 0;
    bool seen = false;
    for (const auto &[offset, length] : runs) {
      const SectorExtent e{partition_start + offset / bps, (length + bps - 1) / bps};
      if (!seen)
        first = e.first;
      seen = true;
      last = e.first + e.count - 1;
      if (extents && extents->Add)
        extents->Add(extents->user, &e);
    }
    if (firstSector)
      *firstSector = seen ? first : 0;
    if (lastSector)
      *lastSector = seen ? last : 0;
    if (seen && lastDataSector && spc) {
      const uint64_t length = fat_size ? *fat_size : length_of(p).value_or(0);
      const uint64_t n = (length + bps - 1) / bps % spc;
      *lastDataSector = n == 0 ? last : last - (spc - n);
    }
  });
  return 0;
}

} // extern "C"
