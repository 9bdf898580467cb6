// Shared helpers of the volume library tests: fixture access with skips, path forms and a
// mounted-engine scope.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "image_host.h"
#include "libs/volumelib/ntfs_core.h"
#include "libs/volumelib/volume_file_io.h"
#include "ntfs_fixture.h"
#include "testing/gtest_helpers.h"

#define NEED_NTFS(cluster, var)                                                                    \
  const voltest::NtfsVolume *var = nullptr;                                                        \
  do {                                                                                             \
    bool skip_ = false;                                                                            \
    std::string why_ = voltest::ntfs_volume(cluster, &var, &skip_);                                \
    DUPLORA_NEED(why_.empty(), why_, skip_);                                                       \
  } while (0)

namespace voltest {

// "data/x.bin" -> "C:\data\x.bin"
inline std::string win_path(const std::string &rel) {
  std::string p = "C:\\" + rel;
  for (char &c : p)
    if (c == '/')
      c = '\\';
  return p;
}

// Mounts the current volume with the engine for the scope.
struct Mounted {
  ntfs_vol *vol;
  explicit Mounted(const char *letter = "C") : vol(ntfs_mount_by_letter(letter)) {}
  ~Mounted() {
    if (vol) {
      ntfs_unmount(vol);
      ntfs_free(vol);
    }
  }
};

// Record number of a volume path, or -1.
int64_t record_of(ntfs_vol *vol, const std::string &rel);

} // namespace voltest
