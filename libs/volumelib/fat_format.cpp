// Quick FAT32 format by direct sector writes, and the format dispatcher.
#include "libs/volumelib/fat_format.h"

#include <cstring>

#include "libs/volumelib/fat_common.h"
#include "libs/volumelib/ntfs_core.h"
#include "libs/volumelib/ntfs_format.h"

using namespace fatvol;

namespace {

constexpr uint64_t kReserved = 36;

// Sectors per cluster by volume size in bytes.
uint32_t cluster_sectors_for(uint64_t bytes) {
  if (bytes <= 0x3E00000ull)
    return 1;
  if (bytes <= 0x7D00000ull)
    return 2;
  if (bytes <= 0xFB00000ull)
    return 4;
  if (bytes <= 0x1FFD00000ull)
    return 8;
  if (bytes <= 0x3FFA00000ull)
    return 16;
  if (bytes <= 0x7FFD00000ull)
    return 32;
  return 64;
}

uint64_t fat_size_for(uint64_t count, uint32_t spc) {
  return (count + 130 * uint64_t{spc} - kReserved) / (128 * uint64_t{spc} + 1);
}

// The library's FAT32 boot-sector template: 512-byte sectors, 36 reserved sectors, two FATs,
// root at cluster 2, FSInfo at 1 and the backup boot sector at 6. The loader code only says
// that this volume cannot start a legacy system and halts.
void fill_template(uint8_t *b) {
  static const uint8_t kJump[3] = {0xEB, 0x58, 0x90};
  memcpy(b, kJump, 3);
  memcpy(b + 3, "MSDOS5.0", 8);
  put16(b + 11, 512);
  b[13] = 8;
  put16(b + 14, kReserved);
  b[16] = 2;
  b[21] = 0xF8;
  put16(b + 24, 63);
  put16(b + 26, 255);
  put32(b + 28, 63);
  put32(b + 44, 2);
  put16(b + 48, 1);
  put16(b + 50, 6);
  b[64] = 0x80;
  b[66] = 0x29;
  put32(b + 67, 0x906E8B8E);
  memcpy(b + 71, "NO NAME    ", 11);
  memcpy(b + 82, "FAT32   ", 8);
  // cli; hlt; jmp back to hlt
  static const uint8_t kHalt[4] = {0xFA, 0xF4, 0xEB, 0xFD};
  memcpy(b + 90, kHalt, sizeof kHalt);
  b[510] = 0x55;
  b[511] = 0xAA;
}

} // namespace

extern "C" {

int fat32_format(void *handle, uint64_t start, uint64_t count, uint32_t, const char *label) {
  size_t label_length = 0;
  if (label)
    while (label_length < 12 && label[label_length])
      ++label_length;
  if (label_length >= 12)
    label_length = 0;
  if (!handle || handle == reinterpret_cast<void *>(-1) || count == 0 || count > UINT32_MAX)
    return 0;
  uint32_t spc = cluster_sectors_for(count * 512);
  auto clusters = [&](uint32_t s) {
    uint64_t system = kReserved + 2 * fat_size_for(count, s);
    return count > system ? (count - system) / s : 0;
  };
  // Below 65,525 clusters every reader takes the volume for FAT16: smaller clusters keep
  // small partitions (an EFI system partition of 100 or 260 MiB) FAT32.
  while (spc > 1 && clusters(spc) < 65525)
    spc /= 2;
  const uint64_t fat = fat_size_for(count, spc);
  if (fat == 0 || clusters(spc) == 0)
    return 0;
  VolumeSide side{handle, start, count};

  uint8_t head[3 * 512] = {};
  fill_template(head);
  head[13] = static_cast<uint8_t>(spc);
  // The boot sector names the same label as the root directory, so no checker finds the two
  // disagreeing.
  if (label_length) {
    memset(head + 71, ' ', 11);
    memcpy(head + 71, label, label_length);
  }
  put32(head + 28, static_cast<uint32_t>(start));
  put32(head + 32, static_cast<uint32_t>(count));
  put32(head + 36, static_cast<uint32_t>(fat));
  uint8_t *fsinfo = head + 512;
  put32(fsinfo, 0x41615252);
  put32(fsinfo + 484, 0x61417272);
  // The free count is known exactly: every cluster but the root's.
  put32(fsinfo + 488, static_cast<uint32_t>(clusters(spc) - 1));
  put32(fsinfo + 492, 3);
  fsinfo[510] = 0x55;
  fsinfo[511] = 0xAA;
  head[1024 + 510] = 0x55;
  head[1024 + 511] = 0xAA;
  const uint64_t total = 2 * fat + spc + 6;
  if (!side.write(0, 3, head))
    return 0;
  LibReportProgress(3, total);
  if (!side.write(6, 3, head))
    return 0;
  LibReportProgress(6, total);

  constexpr uint64_t kPiece = 8192;
  HostBuffer zeros(kPiece * 512);
  if (!zeros)
    return 0;
  uint64_t written = 0;
  for (uint64_t copy = 0; copy < 2; ++copy) {
    const uint64_t base = kReserved + copy * fat;
    for (uint64_t at = 0; at < fat; at += kPiece) {
      uint64_t n = fat - at < kPiece ? fat - at : kPiece;
      if (at == 0) {
        put32(zeros.data(), 0x0FFFFFF8);
        put32(zeros.data() + 4, 0xFFFFFFFF);
        put32(zeros.data() + 8, 0x0FFFFFFF); // cluster 2: the root directory
      }
      bool ok = side.write(base + at, n, zeros.data());
      memset(zeros.data(), 0, 12);
      if (!ok)
        return 0;
      written += n;
      LibReportProgress(written + 6, total);
    }
  }

  // Without a label the root stays empty: a label entry of blanks is no valid label.
  uint8_t *root = zeros.data();
  if (label_length) {
    memset(root, ' ', 11);
    memcpy(root, label, label_length);
    root[11] = 0x08;
    put16(root + 22, 0x65A2);
    put16(root + 24, 0x3B13);
  }
  bool ok = side.write(kReserved + 2 * fat, spc, root);
  memset(root, 0, 32);
  if (!ok)
    return 0;
  LibReportProgress(100, 100);
  return 1;
}

int volume_format(void *handle, int kind, uint64_t start, uint64_t count, uint32_t cluster_hint,
                  const char *label, const uint8_t *template_image) {
  if (kind == 0)
    return fat32_format(handle, start, count, cluster_hint, label);
  if (kind != 1 || count == 0)
    return 0;
  // NTFS keeps the partition's last sector for the backup boot sector: the volume is one
  // sector shorter.
  char16_t *wide = nullptr;
  int wide_length = 0;
  int length = label ? static_cast<int>(strnlen(label, 64)) : 0;
  if (length > 0 && utf8_to_utf16(label, length, &wide, &wide_length) != 0)
    wide = nullptr; // a label that does not convert counts as none
  int result =
      ntfs_format_from_template(handle, start, count - 1, cluster_hint, wide, template_image);
  ntfs_free(wide);
  return result;
}

} // extern "C"
