// Volume probes by drive letter and the used-cluster bitmaps of NTFS, FAT32 and exFAT volumes.
#include "duplora/diskmodel/volume_probes.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "duplora/base/log.h"
#include "duplora/diskmodel/physical_disk_reader.h"
#include "duplora/diskmodel/sector_io.h"
#include "duplora/diskmodel/volume_adapter.h"
#include "libs/volumelib/volume_entries.h"
#include "platform/bytes.h"
#include "platform/prompt.h"
#include "platform/storage.h"
#include "platform/volume_info.h"

const char *const kProbeAllocFailedText = "メモリ領域の確保に失敗しました。";
const char *const kProbeOpenFailedText = "デバイスのオープンに失敗しました。";
const char *const kProbeReadErrorText = "*** セクタ読み取りエラー ***\n";

std::unique_ptr<uint8_t[]> g_ProtectBitmap;
uint64_t g_ProtectBitmapLength = 0;

namespace {

using plat::le16;
using plat::le32;
using plat::le64;
using plat::storage::FileSystem;
using plat::storage::Volume;

constexpr uint32_t kFatChunkSectors = 10240;
constexpr uint32_t kFat32EntryMask = 0x0FFFFFFF;
constexpr uint32_t kFat32Bad = 0x0FFFFFF7;
constexpr uint32_t kFat32EndMin = 0x0FFFFFF8;
constexpr uint64_t kNtfsBitmapSlack = 20;
constexpr uint64_t kFat32BitmapSlack = 100;

void ShowProbeMessage(const char *text) { plat::message(text, kAppTitle, plat::Icon::None); }

// Volumes are opened for reading and writing, as the probes' device paths are.
std::optional<Volume> OpenVolume(char letter, bool write = true) {
  plat::storage::OpenOptions options;
  options.write = write;
  auto opened = Volume::open(letter, options);
  if (!opened)
    return std::nullopt;
  return std::move(opened).value();
}

// The FAT32 and exFAT fills tell the user when the volume does not open (string 176).
std::optional<Volume> OpenVolumeForFill(char letter) {
  auto volume = OpenVolume(letter);
  if (!volume)
    ShowProbeMessage(kProbeOpenFailedText);
  return volume;
}

// One sector of the volume from its start (at least 512 bytes).
std::optional<std::vector<uint8_t>> ReadBootSector(const Volume &volume) {
  std::vector<uint8_t> sector(std::max<uint32_t>(512, volume.sector_size()));
  if (!volume.read(0, sector))
    return std::nullopt;
  return sector;
}

// Block of zeroed bytes that may fail without throwing.
std::unique_ptr<uint8_t[]> AllocateBytes(uint64_t bytes) {
  if (bytes > SIZE_MAX)
    return nullptr;
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[bytes]());
}

bool IsPowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// ---------------------------------------------------------------------------------------
// FAT32

// The numbers of a FAT32 boot sector, checked against each other and the volume.
struct Fat32Layout {
  uint32_t bytesPerSector = 0;
  uint32_t sectorsPerCluster = 0;
  uint32_t reservedSectors = 0;
  uint32_t fatSectors = 0;
  uint64_t dataStart = 0;    // sectors
  uint64_t clusterCount = 0; // clusters 2 .. clusterCount + 1 exist
  uint64_t fatEntries = 0;   // entries the first FAT holds
  uint32_t rootCluster = 0;

  uint64_t ClusterOffset(uint64_t cluster) const {
    return (dataStart + (cluster - 2) * sectorsPerCluster) * bytesPerSector;
  }
  bool IsCluster(uint64_t cluster) const { return cluster >= 2 && cluster < clusterCount + 2; }
};

std::optional<Fat32Layout> ParseFat32(std::span<const uint8_t> boot, const Volume &volume) {
  if (plat::storage::boot_sector_file_system(boot) != FileSystem::Fat32)
    return std::nullopt;
  Fat32Layout f;
  f.bytesPerSector = le16(&boot[11]);
  f.sectorsPerCluster = boot[13];
  f.reservedSectors = le16(&boot[14]);
  const uint32_t fats = boot[16];
  f.fatSectors = le32(&boot[36]);
  f.rootCluster = le32(&boot[44]);
  const uint64_t total = le16(&boot[19]) != 0 ? le16(&boot[19]) : le32(&boot[32]);
  // A FAT of no sectors describes nothing: such a volume is damaged, not empty.
  if (f.bytesPerSector != volume.sector_size() || !IsPowerOfTwo(f.sectorsPerCluster) ||
      f.sectorsPerCluster > 128 || f.reservedSectors == 0 || fats == 0 || f.fatSectors == 0 ||
      total > volume.size() / f.bytesPerSector)
    return std::nullopt;
  f.dataStart = f.reservedSectors + static_cast<uint64_t>(fats) * f.fatSectors;
  if (f.dataStart >= total)
    return std::nullopt;
  f.clusterCount = (total - f.dataStart) / f.sectorsPerCluster;
  f.fatEntries = static_cast<uint64_t>(f.fatSectors) * f.bytesPerSector / 4;
  if (f.clusterCount == 0 || f.fatEntries < f.clusterCount + 2)
    return std::nullopt;
  return f;
}

std::optional<Fat32Layout> ReadFat32Layout(const Volume &volume) {
  auto boot = ReadBootSector(volume);
  if (!boot)
    return std::nullopt;
  return ParseFat32(*boot, volume);
}

uint64_t Fat32BitmapBytes(const Fat32Layout &f) {
  return static_cast<uint64_t>(f.fatSectors) * f.bytesPerSector / 32 + kFat32BitmapSlack;
}

// ---------------------------------------------------------------------------------------
// exFAT

struct ExfatLayout {
  uint32_t bytesPerSector = 0;
  uint64_t sectorsPerCluster = 0;
  uint64_t volumeLength = 0; // sectors
  uint64_t heapOffset = 0;   // sectors
  uint64_t clusterCount = 0;
  uint64_t bitmapOffset = 0; // bytes from the volume start
  uint64_t bitmapBytes = 0;  // the stored data length raised to a multiple of 512

  uint64_t ClusterOffset(uint64_t cluster) const {
    return (heapOffset + (cluster - 2) * sectorsPerCluster) * bytesPerSector;
  }
};

constexpr uint8_t kExfatBitmapEntry = 0x81;

// The boot sector's numbers, then the allocation-bitmap entry found in the first sector of the
// root directory (the first bitmap entry there, normally the second entry).
std::optional<ExfatLayout> ReadExfatLayout(const Volume &volume) {
  auto boot = ReadBootSector(volume);
  if (!boot || plat::storage::boot_sector_file_system(*boot) != FileSystem::ExFat)
    return std::nullopt;
  const uint8_t *b = boot->data();
  const unsigned sectorShift = b[108];
  const unsigned clusterShift = b[109];
  if (sectorShift < 9 || sectorShift > 12 || sectorShift + clusterShift > 25)
    return std::nullopt;
  ExfatLayout x;
  x.bytesPerSector = 1u << sectorShift;
  x.sectorsPerCluster = uint64_t{1} << clusterShift;
  x.volumeLength = le64(b + 72);
  x.heapOffset = le32(b + 88);
  x.clusterCount = le32(b + 92);
  const uint64_t rootCluster = le32(b + 96);
  if (x.bytesPerSector != volume.sector_size() ||
      x.volumeLength > volume.size() / x.bytesPerSector || x.clusterCount == 0 ||
      x.heapOffset >= x.volumeLength ||
      x.clusterCount > (x.volumeLength - x.heapOffset) / x.sectorsPerCluster || rootCluster < 2 ||
      rootCluster >= x.clusterCount + 2)
    return std::nullopt;

  std::vector<uint8_t> root(x.bytesPerSector);
  if (!volume.read(x.ClusterOffset(rootCluster), root))
    return std::nullopt;
  for (size_t at = 0; at + 32 <= root.size(); at += 32) {
    const uint8_t *e = &root[at];
    if (e[0] == 0)
      break; // end of the directory
    // Bit 0 of the flags picks the second FAT's bitmap on a volume that has two.
    if (e[0] != kExfatBitmapEntry || (e[1] & 1) != 0)
      continue;
    const uint64_t first = le32(e + 20);
    const uint64_t length = le64(e + 24);
    // The bitmap must cover every cluster, and holds no more than one cluster beyond that.
    const uint64_t need = (x.clusterCount + 7) / 8;
    if (first < 2 || first >= x.clusterCount + 2 || length < need ||
        length - need > x.sectorsPerCluster * x.bytesPerSector)
      return std::nullopt;
    x.bitmapBytes = (length + 511) / 512 * 512;
    x.bitmapOffset = x.ClusterOffset(first);
    // Read in whole sectors; the read must stay inside the volume.
    const uint64_t read = (x.bitmapBytes + x.bytesPerSector - 1) / x.bytesPerSector;
    if (x.bitmapOffset / x.bytesPerSector + read > x.volumeLength)
      return std::nullopt;
    return x;
  }
  return std::nullopt;
}

// The size of a FAT32 or exFAT bitmap from the layout of the letter's volume; 0 when the volume
// does not open or its layout does not check out.
template <class Layout, class Bytes>
uint64_t BitmapSize(char letter, std::optional<Layout> (*read)(const Volume &), Bytes bytes) {
  auto volume = OpenVolume(letter);
  if (!volume)
    return 0;
  auto layout = read(*volume);
  return layout ? bytes(*layout) : 0;
}

// ---------------------------------------------------------------------------------------
// FAT32 short-name lookup for GetFileExtents

// What the 8-byte name field of a path element's entry begins with: the name itself when it
// has at most 8 characters, else the first 6 and "~1". A name field that merely begins with it
// matches, so "NOTES" finds the alias "NOTES~1" that a long extension gave "notes.text".
std::string ShortName(std::string_view name) {
  return name.size() <= 8 ? std::string(name) : std::string(name.substr(0, 6)) + "~1";
}

struct FatPath {
  char letter = 0;
  std::vector<std::string> folders; // short names
  std::string name;                 // short name
  std::string extension;            // 3 bytes, space-padded
};

std::optional<FatPath> ParseFatPath(const char *path) {
  std::string text(path);
  if (text.size() < 4 || text[1] != ':' || text[2] != '\\')
    return std::nullopt;
  for (char &c : text)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  FatPath p;
  p.letter = text[0];
  std::vector<std::string_view> parts;
  std::string_view rest(text);
  rest.remove_prefix(3);
  for (size_t cut; (cut = rest.find('\\')) != std::string_view::npos; rest.remove_prefix(cut + 1))
    parts.push_back(rest.substr(0, cut));
  parts.push_back(rest);
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i].empty())
      return std::nullopt;
    p.folders.push_back(ShortName(parts[i]));
  }
  std::string_view last = parts.back();
  std::string_view ext;
  if (size_t dot = last.find('.'); dot != std::string_view::npos) {
    ext = last.substr(dot + 1, 3);
    last = last.substr(0, dot);
  }
  if (last.empty())
    return std::nullopt;
  p.name = ShortName(last);
  p.extension = std::string(ext);
  p.extension.resize(3, ' ');
  return p;
}

class Fat32Reader {
public:
  Fat32Reader(const Volume &volume, const Fat32Layout &layout) : volume_(volume), f_(layout) {}

  bool LoadFat() {
    const uint64_t bytes = static_cast<uint64_t>(f_.fatSectors) * f_.bytesPerSector;
    fat_ = AllocateBytes(bytes);
    return fat_ && volume_.read(static_cast<uint64_t>(f_.reservedSectors) * f_.bytesPerSector,
                                std::span<uint8_t>(fat_.get(), bytes));
  }

  uint32_t Next(uint64_t cluster) const { return le32(&fat_[cluster * 4]) & kFat32EntryMask; }

  // Visits the clusters of a chain in order while `visit` answers true. False when the chain
  // leaves the volume, holds a free or bad entry, or runs longer than the volume has clusters
  // (a loop).
  template <class Visit> bool WalkChain(uint64_t first, Visit visit) const {
    uint64_t cluster = first;
    for (uint64_t steps = 0; steps < f_.clusterCount; ++steps) {
      if (!f_.IsCluster(cluster))
        return false;
      if (!visit(cluster))
        return true;
      const uint32_t next = Next(cluster);
      if (next >= kFat32EndMin)
        return true;
      cluster = next;
    }
    return false;
  }

  // The first cluster of the first entry whose name field begins with `name` and whose
  // extension field is `extension` (3 bytes, or empty to ignore the field) in the folder at
  // `folder`; a folder entry when `wantFolder`.
  std::optional<uint32_t> Find(uint64_t folder, const std::string &name,
                               const std::string &extension, bool wantFolder) const {
    const uint64_t clusterBytes = static_cast<uint64_t>(f_.sectorsPerCluster) * f_.bytesPerSector;
    std::vector<uint8_t> data(clusterBytes);
    std::optional<uint32_t> found;
    bool readFailed = false;
    bool chainOk = WalkChain(folder, [&](uint64_t cluster) {
      if (!volume_.read(f_.ClusterOffset(cluster), data)) {
        readFailed = true;
        return false;
      }
      for (size_t at = 0; at + 32 <= data.size(); at += 32) {
        const uint8_t *e = &data[at];
        if (e[0] == 0x00)
          return false; // the end of the folder
        const uint8_t attributes = e[11];
        // Deleted entries, long-name parts and the volume label are no files.
        if (e[0] == 0xE5 || attributes == 0x0F || (attributes & 0x08) != 0)
          continue;
        if (((attributes & 0x10) != 0) != wantFolder)
          continue;
        // A stored first byte of 0x05 stands for 0xE5.
        const uint8_t first = e[0] == 0x05 ? 0xE5 : e[0];
        if (first != static_cast<uint8_t>(name[0]) ||
            std::memcmp(e + 1, name.data() + 1, name.size() - 1) != 0)
          continue;
        if (!extension.empty() && std::memcmp(e + 8, extension.data(), 3) != 0)
          continue;
        found = static_cast<uint32_t>(le16(e + 20)) << 16 | le16(e + 26);
        return false;
      }
      return true;
    });
    if (!chainOk || readFailed)
      return std::nullopt;
    return found;
  }

private:
  const Volume &volume_;
  Fat32Layout f_;
  std::unique_ptr<uint8_t[]> fat_;
};

int GetFat32FileExtents(const char *path, FileExtentList *list) {
  auto p = ParseFatPath(path);
  if (!p)
    return 0;
  auto volume = OpenVolume(p->letter);
  if (!volume)
    return 0;
  auto layout = ReadFat32Layout(*volume);
  if (!layout || !layout->IsCluster(layout->rootCluster))
    return 0;
  Fat32Reader reader(*volume, *layout);
  if (!reader.LoadFat())
    return 0;
  uint64_t folder = layout->rootCluster;
  for (const std::string &level : p->folders) {
    auto next = reader.Find(folder, level, {}, true);
    if (!next)
      return 0;
    folder = *next;
  }
  auto first = reader.Find(folder, p->name, p->extension, false);
  if (!first)
    return 0;
  if (*first == 0)
    return 1; // an empty file has no cluster

  const uint32_t spc = layout->sectorsPerCluster;
  uint64_t previous = 0;
  bool full = false;
  bool ok = reader.WalkChain(*first, [&](uint64_t cluster) {
    const uint64_t sector = layout->dataStart + (cluster - 2) * spc;
    FileExtentEntry *last = list->Count ? &list->Entries[list->Count - 1] : nullptr;
    if (previous != 0 && cluster == previous + 1 && last->Length <= UINT32_MAX - spc) {
      last->Length += spc;
    } else {
      if (list->Count >= kFileExtentCapacity || sector > UINT32_MAX - spc) {
        full = true;
        return false;
      }
      list->Entries[list->Count++] = {spc, static_cast<uint32_t>(sector)};
    }
    previous = cluster;
    return true;
  });
  return ok && !full ? 1 : 0;
}

int GetNtfsFileExtents(void *volumeContext, const char *path, FileExtentList *list) {
  if (path[0] == 0 || path[1] != ':' || path[2] != '\\')
    return 0;
  auto volume = OpenVolume(path[0], false);
  if (!volume)
    return 0;
  const int diskNumber = volume->disk_number();
  const uint64_t start = volume->disk_offset() / 512;
  volume.reset();

  DiskHandle disk = static_cast<DiskHandle>(volumeContext);
  DiskHandle opened = nullptr;
  if (disk == nullptr) {
    disk = opened = OpenPhysicalDrive(static_cast<unsigned>(diskNumber));
    if (disk == nullptr)
      return 0;
  } else if (disk->number() != diskNumber) {
    return 0;
  }
  int result = -1;
  {
    MainContextScope context;
    result = ntfs_get_file_extents(disk, start, path, reinterpret_cast<uint32_t *>(list),
                                   kFileExtentCapacity);
  }
  ClosePhysicalDrive(opened);
  return result == 0 ? 1 : 0;
}

} // namespace

int GetFileSystemKind(char letter) {
  auto name = plat::storage::volume_file_system(letter);
  if (!name) {
    if (name.error().code == plat::kAccessDenied)
      return kFsKindAccessDenied;
    if (name.error().code == plat::storage::kFveLockedVolume)
      return kFsKindBitLockerLocked;
    return kFsKindUnknown;
  }
  if (*name == "exFAT")
    return kFsKindExfat;
  if (*name == "NTFS")
    return kFsKindNtfs;
  if (*name == "FAT")
    return kFsKindFat;
  if (*name == "FAT32")
    return kFsKindFat32;
  return kFsKindUnknown;
}

int GetVolumeDiskNumber(char letter, uint32_t *disk) {
  auto volume = OpenVolume(letter);
  if (!volume)
    return 0;
  const auto extents = volume->extents();
  if (extents.size() != 1)
    return 0;
  if (disk)
    *disk = static_cast<uint32_t>(extents.front().disk);
  return 1;
}

int GetVolumeStartSector(char letter, uint64_t *start) {
  if (start == nullptr)
    return 0;
  *start = 0;
  auto volume = OpenVolume(letter, false);
  if (!volume)
    return 0;
  *start = volume->disk_offset() / 512;
  return 1;
}

int GetDiskBytesPerSector(uint32_t disk, uint32_t *bytes) {
  if (bytes == nullptr || disk > static_cast<uint32_t>(plat::storage::kMaxDiskNumber))
    return 0;
  plat::storage::OpenOptions options;
  options.write = true;
  auto opened = plat::storage::Disk::open(static_cast<int>(disk), options);
  if (!opened)
    return 0;
  // The extended geometry first, then the plain one; the platform answers both alike.
  auto geometry = opened->geometry();
  if (!geometry)
    return 0;
  *bytes = geometry->bytes_per_sector;
  return 1;
}

VolumeHandle OpenVolumeHandle(char letter) {
  auto volume = OpenVolume(letter);
  if (!volume)
    return nullptr;
  return VolumeHandle(new (std::nothrow) Volume(std::move(*volume)));
}

int ReadVolumeSectors(char letter, uint32_t index, uint32_t count, uint32_t unitBytes,
                      void *buffer) {
  auto volume = OpenVolume(letter);
  if (!volume) {
    ShowProbeMessage(kProbeOpenFailedText);
    return 0;
  }
  // An unaligned request is refused by the volume itself (87); a bounce buffer would not change
  // that, since volumes here take any buffer.
  const uint64_t bytes = static_cast<uint64_t>(count) * unitBytes;
  if (buffer == nullptr ||
      !volume->read(static_cast<uint64_t>(index) * unitBytes,
                    std::span<uint8_t>(static_cast<uint8_t *>(buffer), bytes))) {
    ShowProbeMessage(kProbeReadErrorText);
    return 0;
  }
  return 1;
}

void FlushVolume(char letter) {
  auto volume = OpenVolume(letter);
  if (!volume)
    return;
  for (int i = 0; i < 3; ++i)
    (void)volume->flush();
}

void FlushVolumeDisk(char letter) {
  uint32_t number = 0;
  if (!GetVolumeDiskNumber(letter, &number))
    return;
  plat::storage::OpenOptions options;
  options.write = true;
  auto disk = plat::storage::Disk::open(static_cast<int>(number), options);
  if (!disk)
    return;
  for (int i = 0; i < 3; ++i)
    (void)disk->flush();
}

uint32_t GetFat32DataStart(const uint8_t *bootSector) {
  if (bootSector == nullptr)
    return 0;
  const uint64_t start =
      le16(bootSector + 14) + static_cast<uint64_t>(bootSector[16]) * le32(bootSector + 36);
  return start > UINT32_MAX ? 0 : static_cast<uint32_t>(start);
}

uint64_t GetNtfsBitmapSize(char letter) {
  auto volume = OpenVolume(letter);
  if (!volume)
    return 0;
  auto clusters = plat::storage::ntfs_cluster_count(*volume);
  return clusters ? *clusters / 8 + kNtfsBitmapSlack : 0;
}

uint64_t GetNtfsVolumeBitmap(char letter, uint8_t *out, uint64_t outBytes) {
  auto volume = OpenVolume(letter);
  if (!volume || out == nullptr)
    return 0;
  auto bitmap = plat::storage::ntfs_cluster_bitmap(*volume);
  if (!bitmap)
    return 0;
  const uint64_t size = bitmap->clusters / 8 + kNtfsBitmapSlack;
  if (outBytes < size)
    return 0;
  std::memcpy(out, bitmap->bits.data(), bitmap->bits.size());
  std::memset(out + bitmap->bits.size(), 0, outBytes - bitmap->bits.size());
  return size;
}

uint64_t GetFat32BitmapSize(char letter) {
  return BitmapSize(letter, &ReadFat32Layout, &Fat32BitmapBytes);
}

uint64_t GetFat32VolumeBitmap(char letter, uint8_t *out, uint64_t outBytes) {
  auto volume = OpenVolumeForFill(letter);
  if (!volume)
    return 0;
  auto layout = ReadFat32Layout(*volume);
  if (!layout || out == nullptr)
    return 0;
  const uint64_t size = Fat32BitmapBytes(*layout);
  if (outBytes < size)
    return 0;
  const uint32_t bps = layout->bytesPerSector;
  const uint32_t chunkSectors = std::min(kFatChunkSectors, layout->fatSectors);
  auto chunk = AllocateBytes(static_cast<uint64_t>(chunkSectors) * bps);
  if (!chunk) {
    ShowProbeMessage(kProbeAllocFailedText);
    return 0;
  }
  std::memset(out, 0, outBytes);
  uint64_t entry = 0;
  for (uint32_t done = 0; done < layout->fatSectors;) {
    const uint32_t n = std::min(chunkSectors, layout->fatSectors - done);
    const uint64_t bytes = static_cast<uint64_t>(n) * bps;
    if (!volume->read(static_cast<uint64_t>(layout->reservedSectors + done) * bps,
                      std::span<uint8_t>(chunk.get(), bytes)))
      return 0;
    for (uint64_t at = 0; at < bytes; at += 4, ++entry) {
      const uint32_t value = le32(&chunk[at]) & kFat32EntryMask;
      if (entry >= 2 && value != 0 && value != kFat32Bad)
        out[entry / 8] |= static_cast<uint8_t>(1u << (entry % 8));
    }
    done += n;
  }
  return size;
}

uint64_t GetExfatBitmapSize(char letter) {
  return BitmapSize(letter, &ReadExfatLayout, [](const ExfatLayout &x) { return x.bitmapBytes; });
}

uint64_t GetExfatVolumeBitmap(char letter, uint8_t *out, uint64_t outBytes) {
  auto volume = OpenVolumeForFill(letter);
  if (!volume)
    return 0;
  auto x = ReadExfatLayout(*volume);
  if (!x || out == nullptr || outBytes < x->bitmapBytes)
    return 0;
  // Whole sectors, also when the 512-byte multiple is not one of the sector size.
  const uint64_t readBytes =
      (x->bitmapBytes + x->bytesPerSector - 1) / x->bytesPerSector * x->bytesPerSector;
  auto data = AllocateBytes(readBytes);
  if (!data) {
    ShowProbeMessage(kProbeAllocFailedText);
    return 0;
  }
  if (!volume->read(x->bitmapOffset, std::span<uint8_t>(data.get(), readBytes)))
    return 0;
  std::memset(out, 0, outBytes);
  std::memcpy(out, data.get(), x->bitmapBytes);
  // Keep bit i only while cluster i + 2 ends inside the volume length: i x spc <= length -
  // heap - spc. The layout check guarantees length - heap >= spc.
  const uint64_t kept =
      (x->volumeLength - x->heapOffset - x->sectorsPerCluster) / x->sectorsPerCluster + 1;
  if (kept < x->bitmapBytes * 8) {
    uint64_t whole = kept / 8;
    if (kept % 8 != 0)
      out[whole++] &= static_cast<uint8_t>((1u << (kept % 8)) - 1);
    std::memset(out + whole, 0, x->bitmapBytes - whole);
  }
  return x->bitmapBytes;
}

int BuildUsedClusterBitmap(char letter, std::unique_ptr<uint8_t[]> *bitmap, uint64_t *length) {
  if (bitmap == nullptr || length == nullptr)
    return 0;
  bitmap->reset();
  *length = 0;
  uint64_t (*size)(char) = nullptr;
  uint64_t (*fill)(char, uint8_t *, uint64_t) = nullptr;
  switch (GetFileSystemKind(letter)) {
  case kFsKindNtfs:
    size = &GetNtfsBitmapSize;
    fill = &GetNtfsVolumeBitmap;
    break;
  case kFsKindFat32:
    size = &GetFat32BitmapSize;
    fill = &GetFat32VolumeBitmap;
    break;
  case kFsKindExfat:
    size = &GetExfatBitmapSize;
    fill = &GetExfatVolumeBitmap;
    break;
  default:
    return 0;
  }
  const uint64_t bytes = size(letter);
  if (bytes == 0)
    return 0;
  auto built = AllocateBytes(bytes);
  if (!built || fill(letter, built.get(), bytes) == 0)
    return 0;
  *bitmap = std::move(built);
  *length = bytes;
  return 1;
}

int BuildProtectBitmap(char letter) {
  return BuildUsedClusterBitmap(letter, &g_ProtectBitmap, &g_ProtectBitmapLength);
}

int GetTempVolumeLayout(const std::string &tempPath, uint64_t *start, uint8_t *sectorsPerCluster) {
  if (tempPath.empty() || start == nullptr || sectorsPerCluster == nullptr)
    return 0;
  const char letter = tempPath[0];
  const int kind = GetFileSystemKind(letter);
  if (kind != kFsKindNtfs && kind != kFsKindFat32)
    return 0;
  auto volume = OpenVolume(letter);
  if (!volume)
    return 0;
  auto boot = ReadBootSector(*volume);
  if (!boot)
    return 0;
  // NTFS writes clusters above 128 sectors as a power of two (byte 0x80 and up); none of
  // those fits the one-byte answer.
  const uint8_t spc = (*boot)[13];
  if (spc == 0 || (kind == kFsKindNtfs && spc > 0x80))
    return 0;
  uint64_t first = volume->disk_offset() / volume->sector_size();
  if (kind == kFsKindFat32) {
    const uint32_t dataStart = GetFat32DataStart(boot->data());
    if (dataStart == 0)
      return 0;
    first += dataStart;
  }
  *start = first;
  *sectorsPerCluster = spc;
  return 1;
}

int GetFileExtents(void *volumeContext, int kind, const char *path, FileExtentList *list) {
  if (path == nullptr || list == nullptr || list->Count > kFileExtentCapacity)
    return 0;
  if (kind == kFsKindNtfs)
    return GetNtfsFileExtents(volumeContext, path, list);
  return GetFat32FileExtents(path, list);
}

uint64_t GetLastPartitionEndSector(CLogicDiskInfo *disk) {
  if (disk == nullptr)
    return 0;
  std::vector<CLogicPartitionInfo *> partitions;
  disk->GetPartitionList(partitions);
  if (partitions.empty() || partitions.back() == nullptr)
    return 0;
  const CLogicPartitionInfo *last = partitions.back();
  const uint64_t end = last->m_Start + last->m_Length;
  return end == 0 ? 0 : end - 1;
}
