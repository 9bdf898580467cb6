// Fuzz target: the hive reader and editor over fuzzed hive images, and log replay over a
// fuzzed primary and log. Seeds: hives made by hivexregedit (hive_fuzz_seeds) and the damaged
// hives in fuzz/corpus/hive. Besides memory errors it stops on a broken promise of the editor:
// a damaged hive (hive_check) is never changed, and edits keep a whole hive whole.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libs/volumelib/bcd_edit.h"
#include "libs/volumelib/hive_engine.h"
#include "libs/volumelib/volume_host.h"

namespace {

int no_io(void *, uint64_t, uint64_t, uint32_t, void *) { return 0; }
int no_write(void *, uint64_t, uint64_t, uint32_t, const void *) { return 0; }
void *host_malloc(int size) { return size < 0 ? nullptr : calloc(1, size_t(size) + 4096); }
void host_free(void *p) { free(p); }
int progress(uint64_t, uint64_t) { return 1; }
void trace(const char *) {}
uint64_t now() { return 0; }
uint32_t sector_size(void *) { return 512; }

const VolumeLibHost kHost = {no_io,    no_write, host_malloc, host_free,
                             progress, trace,    now,         sector_size};

void walk(hive_image *h, uint32_t key, int depth) {
  if (depth > 8)
    return;
  hive_cursor values{};
  char name[300];
  uint32_t type, length, dword;
  while (hive_next_value(h, key, &values, name, sizeof name, &type, &length, &dword) > 0) {
    uint8_t buf[512];
    hive_copy_value_data(h, static_cast<uint32_t>(hive_find_value(h, key, name)), buf, sizeof buf);
  }
  hive_cursor keys{};
  for (int n = 0; n < 64; ++n) {
    int64_t sub = hive_next_subkey(h, key, &keys, name, sizeof name);
    if (sub <= 0)
      break;
    walk(h, static_cast<uint32_t>(sub), depth + 1);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 22))
    return 0;
  VolumeLibContext context;
  context.host = &kHost;
  VolumeLibContext *previous = volumelib_install(&context);
  // Read-only walks over the image as given.
  std::vector<uint8_t> image(data, data + size);
  bool whole = false;
  if (hive_image *h = hive_open(image.data(), static_cast<uint32_t>(image.size()))) {
    if (h->root)
      walk(h, static_cast<uint32_t>(h->root), 0);
    uint8_t buf[256];
    uint32_t type, length, dword;
    hive_get_value(h, "\\Select", "Current", buf, sizeof buf, &dword, &type, &length);
    char path[2048];
    hive_key_path(h, hive_lookup(h, 0, "\\a\\..\\b\\.\\c", 0, 0), path, sizeof path);
    // Edits: values grow, shrink, come and go, keys come and go.
    whole = hive_check(h) == 1;
    static const std::vector<uint8_t> big(17000, 0x5A);
    hive_set_value(h, "\\Select", "Current", kRegSz, "a longer text for the value", 27);
    hive_set_value(h, "\\Select", "Current", kRegBinary, big.data(),
                   static_cast<uint32_t>(big.size()));
    hive_set_value(h, "\\Select", "Current", kRegBinary, "abc", 3);
    hive_set_flag_string(h, "\\ControlSet001\\Services\\volguard\\Parameters", "Enabled", 1);
    hive_create_value(h, "\\Select", "Extra", kRegDword);
    hive_delete_values(h, "\\Select", "Default");
    hive_delete_values(h, "\\MountedDevices", nullptr);
    hive_create_key(h, "\\", "New");
    hive_add_key(h, hive_lookup(h, 0, "\\ControlSet001\\Services", 0, 0), "Added");
    hive_delete_key(h, "\\", "ControlSet001");
    if (whole ? hive_check(h) != 1 : !std::equal(image.begin(), image.end(), data))
      __builtin_trap();
    hive_close(h);
  }
  // The boot-store readers and editors over the same bytes.
  {
    std::vector<uint8_t> store(data, data + size);
    uint8_t id[16] = {1}, other[16] = {2}, out[16];
    bcd_get_default_device(store.data(), static_cast<uint32_t>(store.size()), out);
    bcd_set_default_by_device(store.data(), static_cast<uint32_t>(store.size()), id);
    bcd_repair_boot_entries(store.data(), static_cast<uint32_t>(store.size()), id, id, other, other,
                            0, 0);
    if (!whole && !std::equal(store.begin(), store.end(), data))
      __builtin_trap();
  }
  // Replay: the first half as the primary, the rest as its log.
  {
    size_t half = size / 2;
    std::vector<uint8_t> primary(data, data + half);
    hive_recover(primary.data(), static_cast<uint32_t>(primary.size()), data + half,
                 static_cast<uint32_t>(size - half), nullptr, 0);
  }
  volumelib_install(previous);
  return 0;
}
