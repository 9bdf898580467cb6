// Volume snapshot exports: one point-in-time snapshot per process and files opened from it.
//
// The machine's snapshot service is the snapshot library ZelkShadowSrv, loaded at run time as
// the service's client library is: it keeps the volume's start through the snapshot filter and
// answers reads of the volume's disk from that view. Files are opened from the view by reading
// the volume's own structures through those reads; the caller gets a read-only descriptor of a
// private copy of the file's bytes.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <string>
#include <vector>

#include "libs/filekit/fk_paths.h"
#include "libs/filekit/raw_disk.h"
#include "libs/volumelib/volume_file_io.h"
#include "platform/file.h"
#include "platform/guid.h"
#include "platform/machine.h"
#include "platform/storage.h"
#include "platform/text.h"
#include "platform/volume.h"

using namespace filekit;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr const char *kServiceLibrary = "libZelkShadowSrv.so";
constexpr const char *kSnapshotDevice = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1";

// The snapshot library's exports this module calls.
struct ServiceLibrary {
  void *module = nullptr;
  int (*CreateVSSVolume)(const char *) = nullptr;
  int (*StartVSSService)(uint32_t) = nullptr;
  int (*StopVSSService)() = nullptr;
  int (*ReadVSSDiskSector)(void *, uint64_t, uint64_t, void *, uint32_t, uint32_t *) = nullptr;

  bool load() {
    if (!module)
      module = ::dlopen(kServiceLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!module)
      return false;
    CreateVSSVolume =
        reinterpret_cast<decltype(CreateVSSVolume)>(::dlsym(module, "CreateVSSVolume"));
    StartVSSService =
        reinterpret_cast<decltype(StartVSSService)>(::dlsym(module, "StartVSSService"));
    StopVSSService = reinterpret_cast<decltype(StopVSSService)>(::dlsym(module, "StopVSSService"));
    ReadVSSDiskSector =
        reinterpret_cast<decltype(ReadVSSDiskSector)>(::dlsym(module, "ReadVSSDiskSector"));
    return CreateVSSVolume && StartVSSService && StopVSSService && ReadVSSDiskSector;
  }
};

// One per process; the exports are called from one thread at a time.
struct VssSnapshotState {
  bool ready = false;
  bool started = false; // the service holds a snapshot that the close must end
  ServiceLibrary *library = nullptr;
  char letter = 0;
  uint64_t volume_start = 0; // in 512-byte units of the disk
  std::unique_ptr<plat::storage::Disk> disk;
  std::string device;      // the snapshot's device path
  std::string volume_name; // the snapshotted volume as the service names it, with a separator
  FK_GUID id{};
};
VssSnapshotState g_state;
ServiceLibrary g_library; // stays loaded once loaded, as the client library does

// The volume library reads the volume through the snapshot: the handle is the state.
int view_read(void *handle, uint64_t volume_start, uint64_t sector, uint32_t count, void *buffer) {
  auto *state = static_cast<VssSnapshotState *>(handle);
  const uint64_t bytes = uint64_t{count} * 512;
  if (bytes > UINT32_MAX)
    return 0;
  uint32_t read = 0;
  return state->library->ReadVSSDiskSector(state->disk.get(), (volume_start + sector) * 512, bytes,
                                           buffer, uint32_t(bytes), &read) &&
                 read == bytes
             ? 1
             : 0;
}

// The file's bytes as the snapshot holds them, in a private unlinked file; -1 when the file
// is not there or cannot be read.
int copy_from_view(const std::string &inside) {
  VolumeLibHost host = ReadOnlyHost();
  host.LibReadSectors = view_read;
  VolumeLibContext context{};
  context.host = &host;
  context.g_LibDiskHandle = &g_state;
  context.g_LibPartitionStart = g_state.volume_start;
  VolumeLibContext *previous = volumelib_install(&context);
  struct Restore {
    VolumeLibContext *previous;
    ~Restore() { volumelib_install(previous); }
  } restore{previous};

  const std::string path = std::string(1, g_state.letter) + ":\\" + inside;
  ntfs_path_file *file = nullptr;
  ntfs_vol *vol = nullptr;
  if (ntfs_open_path(path.c_str(), &file, &vol) != 0) {
    ntfs_close_path(file, vol);
    return -1;
  }
  auto machine = plat::current_machine();
  std::filesystem::path created;
  auto copy = machine ? plat::File::create_unique((*machine)->run_dir(), "vss-", &created)
                      : plat::Result<plat::File>(machine.error());
  bool ok = bool(copy);
  const uint64_t size = static_cast<uint64_t>(file->data->size);
  std::vector<uint8_t> chunk(kMiB);
  file->position = 0;
  for (uint64_t done = 0; ok && done < size;) {
    const uint64_t n = std::min<uint64_t>(chunk.size(), size - done);
    ok = file->ops.read(file, chunk.data(), n) == n && !file->failed &&
         copy->write_all(std::span<const uint8_t>(chunk.data(), n)).ok();
    done += n;
  }
  ntfs_close_path(file, vol);
  if (!copy)
    return -1;
  auto reader = ok ? plat::File::open(created, plat::FileAccess::Read)
                   : plat::Result<plat::File>(plat::fail(plat::kReadFault, "snapshot read"));
  std::error_code ignored;
  std::filesystem::remove(created, ignored);
  return reader ? reader->release() : -1;
}

// The volume's letter from "C:", "C:\" or "\\?\C:\"; 0 when none.
char letter_of(const std::string &volume) {
  std::string_view v = volume;
  if (v.starts_with("\\\\?\\") || v.starts_with("\\\\.\\"))
    v.remove_prefix(4);
  if (v.size() < 2 || v[1] != ':' || !std::isalpha(static_cast<unsigned char>(v[0])) ||
      (v.size() > 2 && v.substr(2) != "\\"))
    return 0;
  return static_cast<char>(std::toupper(static_cast<unsigned char>(v[0])));
}

int initialize(const std::string &volume, char *snapshotDevice, size_t deviceBytes,
               FK_GUID *snapshotId) {
  // Another snapshot is not made under one the caller has not closed.
  if (g_state.started)
    return 0;
  g_state = VssSnapshotState{};
  if (!g_library.load())
    return 0;
  g_state.library = &g_library;
  const char letter = letter_of(volume);
  if (letter == 0)
    return 0;
  // The service makes a new snapshot only; an identifier of another one names none it holds.
  if (snapshotId && std::any_of(reinterpret_cast<const uint8_t *>(snapshotId),
                                reinterpret_cast<const uint8_t *>(snapshotId) + sizeof(FK_GUID),
                                [](uint8_t b) { return b != 0; }))
    return 0;
  auto opened = plat::storage::Volume::open(letter);
  if (!opened)
    return 0;
  auto disk = plat::storage::Disk::open(opened->disk_number());
  if (!disk)
    return 0;
  // The area that keeps the old content: an eighth of the volume.
  const uint32_t area_mb = uint32_t(std::max<uint64_t>(1, opened->size() / 8 / kMiB));
  const std::string path = std::string("\\\\.\\") + letter + ":";
  if (!g_library.CreateVSSVolume(path.c_str()))
    return 0;
  if (!g_library.StartVSSService(area_mb)) {
    g_library.StopVSSService(); // forgets the prepared volume
    return 0;
  }
  g_state.started = true;
  g_state.letter = letter;
  g_state.volume_start = opened->disk_offset() / 512;
  g_state.disk = std::make_unique<plat::storage::Disk>(std::move(*disk));
  g_state.device = kSnapshotDevice;
  g_state.volume_name = std::string(1, letter) + ":\\";
  if (auto id = plat::new_guid())
    std::memcpy(&g_state.id, id->bytes.data(), sizeof g_state.id);
  if (snapshotDevice && deviceBytes > 0) {
    const size_t n = std::min(deviceBytes - 1, g_state.device.size());
    std::memcpy(snapshotDevice, g_state.device.data(), n);
    snapshotDevice[n] = '\0';
  }
  if (snapshotId)
    *snapshotId = g_state.id;
  g_state.ready = true;
  return 1;
}

} // namespace

extern "C" {

int InitializeVssBackUp(const char *volume, int backupType, char *snapshotDevice,
                        size_t deviceBytes, FK_GUID *snapshotId) {
  (void)backupType;
  return guarded<int>(0, [&] {
    const std::string name = str(volume);
    if (name.empty())
      return 0;
    return initialize(name, snapshotDevice, deviceBytes, snapshotId);
  });
}

int VssOpenFile(const char *path) {
  return guarded<int>(-1, [&] {
    if (!g_state.ready || !path)
      return -1;
    const std::string p = path;
    const std::string &v = g_state.volume_name;
    if (p.size() <= v.size() ||
        !plat::text::iequals_windows(std::string_view(p).substr(0, v.size()), v))
      return -1;
    return copy_from_view(p.substr(v.size()));
  });
}

void CloseVssBackUp(void) {
  guarded_void([] {
    if (g_state.started && g_state.library)
      g_state.library->StopVSSService();
    g_state = VssSnapshotState{};
  });
}

} // extern "C"
