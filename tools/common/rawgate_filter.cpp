// RawGate's place among the disk class's upper filters and its enable request.
#include "tools/common/rawgate_filter.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/device.h"
#include "platform/storage.h"
#include "platform/text.h"

namespace {

using plat::registry::Access;
using plat::registry::Key;
using plat::registry::Root;

constexpr const char *kUpperFilters = "UpperFilters";
// The list is read into buffers of these sizes, as RegQueryValueEx would be: a longer value
// does not fit and counts as unreadable. An entry must start within the first 240 bytes.
constexpr size_t kSearchedBytes = 256;
constexpr size_t kRemoveBytes = 504;
constexpr size_t kInsertBytes = 520;
constexpr size_t kLastEntryStart = 239;

// Starts (byte offsets) and names of the list's entries, up to the empty string that ends it.
struct Entry {
  size_t offset;
  std::u16string name;
};
std::vector<Entry> Entries(const std::vector<uint8_t> &data) {
  std::vector<Entry> entries;
  size_t at = 0;
  while (at + 1 < data.size()) {
    std::u16string name;
    size_t p = at;
    for (; p + 1 < data.size(); p += 2) {
      const auto unit = static_cast<char16_t>(data[p] | data[p + 1] << 8);
      if (unit == 0)
        break;
      name.push_back(unit);
    }
    if (name.empty())
      break;
    entries.push_back({at, std::move(name)});
    at = p + 2;
  }
  return entries;
}

plat::Result<Key> DiskClassKey(Access access) {
  return Key::open(Root::LocalMachine, plat::device::kDiskClassKey, access);
}

// The list's data, or nothing when the key or the value cannot be read or the value is longer
// than `capacity`.
bool ReadList(const Key &key, size_t capacity, std::vector<uint8_t> &data) {
  auto value = key.query_value(kUpperFilters, capacity);
  if (!value)
    return false;
  data = std::move(value->data);
  return true;
}

bool WriteList(Key &key, const std::vector<uint8_t> &data) {
  return key.set_value(kUpperFilters, plat::registry::kRegMultiSz, data).ok();
}

// The list's data closed as a REG_MULTI_SZ: each entry ends with a terminator and one empty
// string ends the list.
std::vector<uint8_t> Closed(std::vector<uint8_t> data) {
  if (data.size() % 2 != 0)
    data.pop_back();
  const auto entries = Entries(data);
  size_t end = 0;
  if (!entries.empty())
    end = entries.back().offset + 2 * (entries.back().name.size() + 1);
  data.resize(std::min(end, data.size()));
  data.resize(end, 0);
  data.insert(data.end(), {0, 0});
  return data;
}

bool IsRawGate(const std::u16string &name) { return plat::text::iequals_windows(name, u"rawgate"); }

} // namespace

int FindUpperFilterEntry(std::u16string_view name, Access access) {
  auto key = DiskClassKey(access);
  std::vector<uint8_t> data;
  if (!key || !ReadList(*key, kSearchedBytes, data))
    return -1;
  for (const Entry &e : Entries(data)) {
    if (e.offset > kLastEntryStart)
      break;
    if (plat::text::iequals_windows(e.name, name))
      return static_cast<int>(e.offset);
  }
  return -1;
}

int FindPartMgrFilter() { return FindUpperFilterEntry(u"PartMgr"); }
int FindRawGateFilter() { return FindUpperFilterEntry(u"rawgate"); }

int RemoveRawGateFilter() {
  auto key = DiskClassKey(Access::ReadWrite);
  std::vector<uint8_t> data;
  if (!key || !ReadList(*key, kRemoveBytes, data))
    return 0;
  data = Closed(std::move(data));
  const auto entries = Entries(data);
  for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    if (IsRawGate(it->name))
      data.erase(data.begin() + static_cast<std::ptrdiff_t>(it->offset),
                 data.begin() +
                     static_cast<std::ptrdiff_t>(it->offset + 2 * (it->name.size() + 1)));
  return WriteList(*key, data) ? 1 : 0;
}

int InsertRawGateFilter() {
  auto key = DiskClassKey(Access::ReadWrite);
  std::vector<uint8_t> data;
  if (!key || !ReadList(*key, kInsertBytes, data))
    return 0;
  data = Closed(std::move(data));
  const int partMgr = FindPartMgrFilter();
  if (partMgr < 0)
    return 0;
  // Behind "PartMgr" and its terminator.
  const size_t at = static_cast<size_t>(partMgr) + 2 * (std::u16string_view(u"PartMgr").size() + 1);
  if (at > data.size())
    return 0;
  const std::vector<uint8_t> entry = plat::text::utf8_to_utf16le(std::string("rawgate") + '\0');
  data.insert(data.begin() + static_cast<std::ptrdiff_t>(at), entry.begin(), entry.end());
  return WriteList(*key, data) ? 1 : 0;
}

int NotifyRawGate(int disk) {
  const int number = disk & 0xFF;
  auto handle = plat::storage::Disk::open(number, plat::storage::OpenOptions{.write = true});
  if (!handle)
    return 0;
  const uint8_t enable[2] = {1, 0};
  return handle->control(IOCTL_ENABLE_RAWGATE, enable, {}) ? 1 : 0;
}
