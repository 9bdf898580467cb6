// Hive files on a volume: load through the whole-file I/O, replay logs, edit, write back.
#include <climits>
#include <cstring>
#include <string>

#include "libs/volumelib/hive_engine.h"
#include "libs/volumelib/volume_entries.h"
#include "libs/volumelib/volume_host.h"
#include "platform/bytes.h"

namespace {

// volume_file_io takes only a path, so the volume it works on is state shared through the library
// context. Each operation that starts from a handle must set it before its first I/O, and it stays
// in force for later calls until another operation replaces it.
bool set_volume(void *handle, uint64_t start) {
  VolumeLibContext *ctx = volumelib_context();
  if (!ctx)
    return false;
  ctx->g_LibDiskHandle = handle;
  ctx->g_LibPartitionStart = start;
  return true;
}

// Reads a whole file of the current volume into an ntfs_malloc block; null when missing.
uint8_t *read_whole(const char *path, uint32_t *size) {
  // Mode 'T' answers the size without a buffer. Zero covers both a missing and an empty file, and
  // the upper bound keeps the size within the int that ntfs_malloc takes.
  uint64_t n = volume_file_io(path, nullptr, 'T');
  if (n == 0 || n > INT_MAX - 8192)
    return nullptr;
  auto *buf = static_cast<uint8_t *>(ntfs_malloc(static_cast<int>(n)));
  if (!buf)
    return nullptr;
  // A short read counts as failure, so callers never see a partly filled image; `*size` is set
  // only on success.
  if (volume_file_io(path, buf, 'R') != n) {
    ntfs_free(buf);
    return nullptr;
  }
  *size = static_cast<uint32_t>(n);
  return buf;
}

void trace(const std::string &text) { LibRegTrace((text + "\n").c_str()); }

// Makes a dirty image whole from the logs beside the file; false refuses the edit.
bool recover_from_logs(const char *path, uint8_t *image, uint32_t size) {
  if (hive_base_block_clean(image, size))
    return true;
  std::string base = path;
  uint32_t n1 = 0, n2 = 0;
  uint8_t *log1 = nullptr, *log2 = nullptr;
  // The longest suffix, ".LOG1", needs 5 characters and a terminator: a 249-character path gives
  // 255 and passes, 250 gives 256 and does not. Without logs the dirty image is refused below.
  if (base.size() + 6 < 256) {
    log1 = read_whole((base + ".LOG1").c_str(), &n1);
    log2 = read_whole((base + ".LOG2").c_str(), &n2);
    // Windows XP keeps one log under the older name.
    if (!log1 && !log2)
      log1 = read_whole((base + ".LOG").c_str(), &n1);
  }
  // The logs can be freed right after this call because replay copies their pages into the image.
  int r = hive_recover(image, size, log1, n1, log2, n2);
  ntfs_free(log1);
  ntfs_free(log2);
  if (r < 0) {
    trace("hive " + base +
          " is dirty and its transaction logs cannot be replayed; the hive is left unchanged");
    return false;
  }
  if (r > 0)
    trace("hive " + base + ": transaction logs replayed");
  return true;
}

} // namespace

// Recovery changes only the memory image; the file keeps its old content until
// hive_file_write_back. The caller owns the returned block.
uint8_t *hive_file_load_for_edit(void *handle, uint64_t start, const char *path, uint32_t *size) {
  if (!path || !set_volume(handle, start))
    return nullptr;
  uint8_t *image = read_whole(path, size);
  if (!image)
    return nullptr;
  if (!recover_from_logs(path, image, *size)) {
    ntfs_free(image);
    return nullptr;
  }
  return image;
}

// Takes ownership of `image` and frees it even when the write fails. No handle is passed, so the
// current volume must still be the one the image was loaded from.
int hive_file_write_back(const char *path, uint8_t *image, uint32_t size) {
  hive_update_checksum(image, size);
  uint64_t written = volume_file_io(path, image, 'W');
  ntfs_free(image);
  return written == size ? 1 : 0;
}

int hive_file_edit(void *handle, uint64_t start, const char *path, bool write,
                   const std::function<int(hive_image *)> &edit) {
  uint32_t size = 0;
  uint8_t *image = hive_file_load_for_edit(handle, start, path, &size);
  if (!image)
    return 0;
  hive_image *hive = hive_open(image, size);
  // A root of 0 means the image is no hive. hive_close leaves the image alone, so it is freed
  // separately on each exit.
  if (!hive || hive->root == 0) {
    if (hive)
      hive_close(hive);
    ntfs_free(image);
    return 0;
  }
  // A hive from a disk is outside input: one whose structure is damaged is never written.
  if (write && !hive_check(hive)) {
    trace(std::string("hive ") + path + " is damaged; the hive is left unchanged");
    hive_close(hive);
    ntfs_free(image);
    return 0;
  }
  // Changes stay in memory here, so when `edit` answers 0 whatever it altered is dropped with the
  // image and never reaches the file.
  int ok = edit(hive);
  hive_close(hive);
  if (!ok || !write) {
    ntfs_free(image);
    return ok;
  }
  return hive_file_write_back(path, image, size);
}

extern "C" {

uint64_t volume_file_size(void *handle, uint64_t start, const char *path) {
  if (!path || !set_volume(handle, start))
    return 0;
  return volume_file_io(path, nullptr, 'T');
}

int volume_file_grow(void *handle, uint64_t start, const char *path, uint64_t size) {
  if (!path || !set_volume(handle, start))
    return 0;
  return volume_file_extend(path, size);
}

int hive_file_set_value(void *handle, uint64_t start, const char *path, const char *key_path,
                        const char *name, uint32_t type, const void *data, uint32_t length) {
  // Must come before hive_file_edit, which would answer 0 for the null path.
  if (start == 0xFFFFFFFF && !path && type == 0xFFFFFFFF && length == 0xFFFFFFFF)
    return 1;
  return hive_file_edit(handle, start, path, true, [&](hive_image *h) {
    return hive_set_value(h, key_path, name, type, data, length);
  });
}

int hive_file_get_value(void *handle, uint64_t start, const char *path, const char *key_path,
                        const char *name, void *data, uint32_t *type, uint32_t *length) {
  if (start == 0xFFFFFFFF && !path)
    return 1;
  if (!length)
    return 0;
  // Taken before the call because `*length` is both input and output: hive_get_value overwrites it
  // with the data's length.
  uint32_t capacity = *length;
  return hive_file_edit(handle, start, path, false, [&](hive_image *h) {
    return hive_get_value(h, key_path, name, data, capacity, nullptr, type, length);
  });
}

int hive_file_key_counts(void *handle, uint64_t start, const char *path, const char *key_path,
                         uint32_t *subkeys, uint32_t *values) {
  if (start == 0xFFFFFFFF && !path)
    return 1;
  return hive_file_edit(handle, start, path, false, [&](hive_image *h) {
    return hive_key_counts(h, key_path, subkeys, values);
  });
}

int hive_file_set_flag(void *handle, uint64_t start, const char *path, const char *key_path,
                       const char *name, int flag) {
  if (start == 0xFFFFFFFF && !path)
    return 1;
  return hive_file_edit(handle, start, path, true, [&](hive_image *h) {
    return hive_set_flag_string(h, key_path, name, flag);
  });
}

int hive_file_repair(void *handle, uint64_t start, const char *path) {
  // The constant 1 makes hive_file_edit write the image back, so a clean hive is rewritten too;
  // one that fails hive_check is not.
  return hive_file_edit(handle, start, path, true, [](hive_image *) { return 1; });
}

hive_image *hive_load_file(void *handle, uint64_t start, const char *path) {
  uint32_t size = 0;
  uint8_t *image = hive_file_load_for_edit(handle, start, path, &size);
  if (!image)
    return nullptr;
  // Keeps the doubled size below within an int.
  if (size > INT_MAX / 2) {
    ntfs_free(image);
    return nullptr;
  }
  auto *room = static_cast<uint8_t *>(ntfs_malloc(static_cast<int>(size) * 2));
  if (!room) {
    ntfs_free(image);
    return nullptr;
  }
  std::memcpy(room, image, size);
  ntfs_free(image);
  // The bins as the base block counts them; the rest of the buffer is room to grow.
  uint32_t bins = size >= 0x2C ? plat::le32(room + 0x28) : 0;
  // With a 16384-byte file and 8192 bytes of bins, 8192 <= 12288 holds, so the length is 12288 and
  // the capacity 32768. The size test comes first because the unsigned subtraction would wrap for
  // a smaller file; a bins count beyond the file falls back to the whole size.
  uint32_t length = size >= kHiveBaseBlockSize && bins <= size - kHiveBaseBlockSize
                        ? bins + kHiveBaseBlockSize
                        : size;
  hive_image *hive = hive_open_ex(room, length, size * 2);
  // Only an opened hive takes over the buffer, to be released by hive_free.
  if (!hive)
    ntfs_free(room);
  return hive;
}

// An empty file counts as missing, since only the size is tested.
int volume_file_exists(void *handle, uint64_t start, const char *path) {
  return volume_file_size(handle, start, path) != 0;
}

uint64_t volume_file_call(void *handle, uint64_t start, const char *path, void *buffer, int mode) {
  if (!path || !set_volume(handle, start))
    return 0;
  return volume_file_io(path, buffer, mode);
}

} // extern "C"
