// Fuzz target: NTFS record parsing, run-list decoding, LZNT1 and a whole volume walk
// (boot sector, $MFT, attribute lists, $I30 index, data transfer) over fuzzed bytes.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libs/volumelib/lznt1.h"
#include "libs/volumelib/ntfs_core.h"
#include "libs/volumelib/ntfs_layout.h"
#include "libs/volumelib/volume_entries.h"
#include "libs/volumelib/volume_host.h"

namespace {

// The fuzzed bytes at the start of a disk of kDiskBytes that reads as zeros past them, as a
// sparse image does: a volume's size may then reach past the bytes given, up to the disk's end.
constexpr uint64_t kDiskBytes = 64ull << 20;

struct MemoryDisk {
  const uint8_t *data;
  size_t size;
};

int read_sectors(void *handle, uint64_t start, uint64_t sector, uint32_t count, void *buffer) {
  auto *disk = static_cast<MemoryDisk *>(handle);
  uint64_t at = (start + sector) * 512, bytes = uint64_t{count} * 512;
  if (!disk || at > kDiskBytes || bytes > kDiskBytes - at)
    return 0;
  uint64_t given = at < disk->size ? disk->size - at : 0;
  if (given > bytes)
    given = bytes;
  if (given)
    memcpy(buffer, disk->data + at, given);
  memset(static_cast<uint8_t *>(buffer) + given, 0, bytes - given);
  return 1;
}
int write_sectors(void *, uint64_t, uint64_t, uint32_t, const void *) { return 0; }
void *host_malloc(int size) { return size < 0 ? nullptr : calloc(1, size_t(size) + 4096); }
void host_free(void *p) { free(p); }
int progress(uint64_t, uint64_t) { return 1; }
void trace(const char *) {}
uint64_t now() { return 0; }
uint32_t sector_size(void *) { return 512; }

const VolumeLibHost kHost = {read_sectors, write_sectors, host_malloc, host_free,
                             progress,     trace,         now,         sector_size};

void parse_record(const uint8_t *data, size_t size) {
  ntfs_vol vol{};
  vol.sector_size = 512;
  vol.cluster_size = 4096;
  vol.mft_record_size = 1024;
  vol.cluster_count = 1u << 20;
  vol.at_file_name = 0x30;
  vol.at_attribute_list = 0x20;
  std::vector<uint8_t> record(1024, 0);
  memcpy(record.data(), data, size < 1024 ? size : 1024);
  ntfs_check_fixups(&vol, record.data(), kNtfsFileMagic, 1024);
  ntfs_ino ino{};
  ino.vol = &vol;
  ino.record = static_cast<uint8_t *>(ntfs_malloc(1024));
  if (!ino.record)
    return;
  memcpy(ino.record, record.data(), 1024);
  load_attributes(&ino);
  for (uint32_t i = 0; i < ino.attr_count; ++i) {
    uint8_t out[256];
    ntfs_io_req req = ntfs_make_req(1, out, sizeof out);
    ntfs_attr_transfer(&ino, &ino.attrs[i], 0, &req);
  }
  ntfs_record_store store{};
  layout_inode(&ino, &store);
  ntfs_record_store_free(&store);
  ntfs_clear_inode(&ino);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1)
    return 0;
  VolumeLibContext context;
  context.host = &kHost;
  VolumeLibContext *previous = volumelib_install(&context);
  const uint8_t mode = data[0] % 3;
  ++data;
  --size;
  if (mode == 0) {
    std::vector<uint8_t> out(65536, 0);
    lznt1_decompress(out.data(), out.size(), data, size);
  } else if (mode == 1) {
    parse_record(data, size);
  } else {
    // A small volume image: mount, walk a path, read the file.
    MemoryDisk disk{data, size};
    context.g_LibDiskHandle = &disk;
    std::vector<uint8_t> buffer(1 << 16);
    uint64_t n = volume_file_io("C:\\a\\b", nullptr, 'T');
    if (n && n <= buffer.size())
      volume_file_io("C:\\a\\b", buffer.data(), 'R');
    uint64_t length, spc, used;
    if (uint8_t *bits = ntfs_get_volume_bitmap(&disk, 0, size / 512, &length, &spc, &used))
      ntfs_free(bits);
  }
  volumelib_install(previous);
  return 0;
}
