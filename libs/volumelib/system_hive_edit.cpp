// MountedDevices rewrites, boot.ini partition renumbering and the small boot-file edits.
#include "libs/volumelib/system_hive_edit.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "libs/volumelib/hive_engine.h"
#include "libs/volumelib/volume_entries.h"
#include "libs/volumelib/volume_host.h"
#include "platform/bytes.h"

namespace {

using plat::le64;
using plat::put_le64;

constexpr const char *kMountedDevices = "\\MountedDevices\\";
constexpr uint32_t kValueBuffer = 4097;

// Loads the hive at `path`, runs `edit` on it and writes it back (also when nothing changed).
int edit_hive(void *handle, uint64_t start, const char *path,
              const std::function<bool(hive_image *)> &edit) {
  return hive_file_edit(handle, start, path, true, [&](hive_image *h) { return edit(h) ? 1 : 0; });
}

// Calls `change` for each drive-letter record; a record it changes is stored again with the
// type and length it had.
bool rewrite_letters(hive_image *hive, uint32_t want_length,
                     const std::function<bool(uint8_t *)> &change) {
  std::string buffer(kValueBuffer, '\0');
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    char name[32];
    std::snprintf(name, sizeof name, "\\DosDevices\\%c:", letter);
    uint32_t type = 0, length = 0;
    auto *data = reinterpret_cast<uint8_t *>(buffer.data());
    if (!hive_get_value(hive, kMountedDevices, name, data, kValueBuffer, nullptr, &type, &length))
      continue;
    // Only records of exactly the form's length are compared: a shorter one has no bytes
    // where the identity would be.
    if (length != want_length || !change(data))
      continue;
    hive_set_value(hive, kMountedDevices, name, kRegBinary, data, length);
  }
  return true;
}

} // namespace

extern "C" {

int mounteddevices_replace_gpt(void *handle, uint64_t start, const char *path, uint32_t unused1,
                               uint32_t unused2, const uint8_t *old_guid, const uint8_t *new_guid) {
  (void)unused1;
  (void)unused2;
  if (!old_guid || !new_guid)
    return 0;
  return edit_hive(handle, start, path, [&](hive_image *hive) {
    return rewrite_letters(hive, 24, [&](uint8_t *d) {
      if (std::memcmp(d + 8, old_guid, 16) != 0)
        return false;
      std::memcpy(d + 8, new_guid, 16);
      return true;
    });
  });
}

int mounteddevices_replace_mbr(void *handle, uint64_t start, const char *path, uint64_t old_offset,
                               uint64_t new_offset, const uint32_t *old_signature,
                               const uint32_t *new_signature) {
  if (!old_signature || !new_signature)
    return 0;
  return edit_hive(handle, start, path, [&](hive_image *hive) {
    return rewrite_letters(hive, 12, [&](uint8_t *d) {
      uint32_t sig;
      std::memcpy(&sig, d, 4);
      if (sig != *old_signature || le64(d + 4) != old_offset)
        return false;
      std::memcpy(d, new_signature, 4);
      put_le64(d + 4, new_offset);
      return true;
    });
  });
}

int mounteddevices_clear(void *handle, uint64_t start, const char *path) {
  return edit_hive(handle, start, path, [](hive_image *hive) {
    return hive_delete_values(hive, kMountedDevices, nullptr) != 0;
  });
}

uint64_t volume_load_file(void *handle, uint64_t start, const char *path, uint8_t **buffer) {
  if (!buffer)
    return 0;
  *buffer = nullptr;
  uint64_t size = volume_file_size(handle, start, path);
  if (size == 0 || size > INT_MAX)
    return 0;
  auto *data = static_cast<uint8_t *>(ntfs_malloc(static_cast<int>(size)));
  if (!data)
    return 0;
  uint64_t read = volume_file_io(path, data, 'R');
  if (read == 0) {
    ntfs_free(data);
    return 0;
  }
  *buffer = data;
  return read;
}

int bootini_set_partition(void *handle, uint64_t start, const char *path, int number) {
  if (!handle && start == 0xFFFFFFFF && number == -1)
    return 1;
  if (number < 1)
    return 0;
  uint8_t *data = nullptr;
  uint64_t size = volume_load_file(handle, start, path, &data);
  if (size == 0)
    return 0;
  std::string text(reinterpret_cast<char *>(data), size);
  const std::string prefix = "multi(0)disk(0)rdisk(0)partition(";
  const std::string digits = std::to_string(number);
  int result = 0;
  size_t first = text.find(prefix);
  if (text.find(prefix + digits + ")") != std::string::npos) {
    result = 1; // already names it: nothing to write
  } else if (first != std::string::npos) {
    // The old number: the digits up to the closing parenthesis.
    size_t at = first + prefix.size(), end = at;
    while (end < text.size() && end - at < 10 && text[end] >= '0' && text[end] <= '9')
      ++end;
    std::string old = text.substr(at, end - at);
    std::string edited = text;
    if (end < text.size() && text[end] == ')' && !old.empty()) {
      const std::string from = prefix + old + ")", to = prefix + digits + ")";
      for (size_t pos = edited.find(from); pos != std::string::npos;
           pos = edited.find(from, pos + to.size()))
        edited.replace(pos, from.size(), to);
    } else {
      edited.replace(at, end - at, digits); // the first path without a closing parenthesis
    }
    // The file keeps its size: a shorter text is padded with spaces at its end, a longer one
    // takes the room of blanks after the last line.
    if (edited.size() < text.size()) {
      edited.append(text.size() - edited.size(), ' ');
    } else {
      size_t extra = edited.size() - text.size();
      size_t blank = 0;
      while (blank < edited.size()) {
        char c = edited[edited.size() - 1 - blank];
        if (c != ' ' && c != '\t' && c != '\0' && c != '\r' && c != '\n')
          break;
        ++blank;
      }
      // Keep the line end that closes the last line.
      size_t run = edited.size() - blank, keep = 0;
      if (edited.compare(run, 2, "\r\n") == 0)
        keep = 2;
      else if (blank > 0 && edited[run] == '\n')
        keep = 1;
      if (blank - keep >= extra)
        edited.erase(edited.size() - extra);
    }
    if (edited.size() == text.size()) {
      std::memcpy(data, edited.data(), size);
      result = volume_file_io(path, data, 'W') == size ? 1 : 0;
    } else {
      LibRegTrace("boot.ini: no room for a longer partition number; left unchanged\n");
    }
  }
  ntfs_free(data);
  return result;
}

int diffledger_clear_info(void *handle, uint64_t start, const char *path) {
  const uint8_t zeros[36] = {};
  for (int set = 1; set <= 10; ++set) {
    char key[96];
    std::snprintf(key, sizeof key, "\\ControlSet%03d\\Services\\DiffLedger\\", set);
    hive_file_set_value(handle, start, path, key, "BrevaneDriver_Info", kRegBinary, zeros,
                        sizeof zeros);
  }
  return 1;
}

int bootstat_reset(void *handle, uint64_t start, const char *path) {
  uint8_t *data = nullptr;
  uint64_t size = volume_load_file(handle, start, path, &data);
  if (size == 0)
    return 0;
  int result = 0;
  if (size > 11) {
    data[11] = 1;
    result = volume_file_io(path, data, 'W') == size ? 1 : 0;
  }
  ntfs_free(data);
  return result;
}

} // extern "C"
