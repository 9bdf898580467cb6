// Volume snapshot exports: one point-in-time snapshot per process and files opened from it.
//
// The snapshot service is an outside component. Until the machine offers one, taking a
// snapshot fails (and says why on stderr, once per process); the state and the checks on
// paths are kept so that opening files follows the same rules once a service answers.
#include <cstdio>
#include <mutex>
#include <string>

#include "libs/filekit/fk_paths.h"
#include "platform/file.h"
#include "platform/text.h"

using namespace filekit;

namespace {

// One per process; the exports are called from one thread at a time.
struct VssSnapshotState {
  bool ready = false;
  std::string device;      // the snapshot's device path
  std::string volume_name; // the snapshotted volume as the service names it, with a separator
  FK_GUID id{};
};
VssSnapshotState g_state;

void say_unavailable() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::fprintf(stderr, "FileKit: volume snapshots are not available: this machine has no "
                         "snapshot service\n");
  });
}

} // namespace

extern "C" {

int InitializeVssBackUp(const char *volume, int backupType, char *snapshotDevice,
                        size_t deviceBytes, FK_GUID *snapshotId) {
  (void)backupType, (void)snapshotDevice, (void)deviceBytes, (void)snapshotId;
  return guarded<int>(0, [&] {
    g_state = VssSnapshotState{};
    std::string name = str(volume);
    if (name.empty())
      return 0;
    say_unavailable();
    return 0;
  });
}

int VssOpenFile(const char *path) {
  return guarded<int>(-1, [&] {
    if (!g_state.ready || !path)
      return -1;
    const std::string p = path;
    const std::string &v = g_state.volume_name;
    if (p.size() < v.size() ||
        !plat::text::iequals_windows(std::string_view(p).substr(0, v.size()), v))
      return -1;
    const std::string inside = g_state.device + "/" + p.substr(v.size());
    // The caller owns the descriptor of the opened file.
    auto file = plat::File::open(inside, plat::FileAccess::Read);
    return file ? file->release() : -1;
  });
}

void CloseVssBackUp(void) { g_state = VssSnapshotState{}; }

} // extern "C"
