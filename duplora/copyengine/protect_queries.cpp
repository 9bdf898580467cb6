// Source protection queries through the write filter's requests or the snapshot library.
#include "duplora/copyengine/protect_queries.h"

#include <cstring>

#include "duplora/app/option_settings.h"
#include "duplora/copyengine/ewf_control.h"
#include "outside/zelkshadowsrv/zelkshadowsrv.h"
#include "platform/bytes.h"
#include "platform/storage.h"
#include "platform/volume.h"

namespace {

// Tells whether a volume or disk is under source protection and how full the overlay is. The
// general queries read the settings at each call and go either to the write filter, by a control
// request on a volume or disk handle, or to the snapshot library. A failed open or control request
// ends as 0, so callers cannot tell it from "not protected" or "empty".
bool UsesWriteFilter() { return GetSettings()->IsEwfProtection() != 0; }

plat::Result<plat::storage::Volume> OpenVolume(char volume) {
  plat::storage::OpenOptions options;
  options.write = true;
  return plat::storage::Volume::open(volume, options);
}

} // namespace

int IsEwfVolumeProtected(char volume) {
  auto opened = OpenVolume(volume);
  if (!opened)
    return 0;
  uint8_t state = 0;
  auto answer = opened->control(IOCTL_GET_EWF_STATE, {}, std::span<uint8_t>(&state, 1));
  // The byte count is tested too, because a success that returns no bytes says nothing about the
  // state.
  return answer.ok() && *answer >= 1 && state != 0 ? 1 : 0;
}

int IsEwfDiskProtected(DiskHandle disk) {
  if (disk == nullptr)
    return 0;
  uint8_t state = 0;
  auto answer = disk->control(IOCTL_GET_EWF_STATE, {}, std::span<uint8_t>(&state, 1));
  return answer.ok() && *answer >= 1 && state != 0 ? 1 : 0;
}

int IsDriveProtected(char volume) {
  if (UsesWriteFilter())
    return IsEwfVolumeProtected(volume);
  return CheckVSSIsRunning(volume) != 0 ? 1 : 0;
}

int CheckDiskProtectEnable(DiskHandle disk) {
  if (UsesWriteFilter())
    return IsEwfDiskProtected(disk);
  return CheckDiskVSSEnable(disk) != 0 ? 1 : 0;
}

uint32_t GetZelkShadowTempUsage() {
  uint32_t used = 0, total = 0;
  if (!GetVSSTempUse(&used, &total) || total == 0)
    return 0;
  // Widened first, since 50,000,000 * 100 does not fit in 32 bits; the division rounds down, so 3
  // of 8 gives 37.
  return static_cast<uint32_t>(static_cast<uint64_t>(used) * 100 / total);
}

uint32_t GetProtectTempUsage(char volume) {
  if (!UsesWriteFilter())
    return GetZelkShadowTempUsage();
  auto opened = OpenVolume(volume);
  if (!opened)
    return 0;
  uint8_t usage[8] = {};
  auto answer = opened->control(IOCTL_GET_EWF_USAGE, {}, usage);
  // Both little-endian halves, used and then total, must have arrived.
  if (!answer.ok() || *answer != sizeof(usage))
    return 0;
  uint32_t used = plat::le32(usage), total = plat::le32(usage + 4);
  if (total == 0)
    return 0;
  return static_cast<uint32_t>(static_cast<uint64_t>(used) * 100 / total);
}
