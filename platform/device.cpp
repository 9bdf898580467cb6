// Device-control requests through the loaded drivers and the disk-class filter list.
#include "platform/device.h"

#include <map>
#include <mutex>
#include <vector>

#include "platform/kernel_disk.h"
#include "platform/process_wide.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace plat::device {
namespace {

// The drivers loaded into the process, shared by every copy of this layer in it.
struct DriverTable {
  std::mutex mutex;
  // Keyed by the upper-cased name, so lookups follow Windows' case rule.
  std::map<std::string, std::shared_ptr<Driver>> drivers;
};

DriverTable &S() {
  static DriverTable &table = process_wide<DriverTable>("plat.device.drivers");
  return table;
}

std::string Key(std::string_view name) { return text::to_upper_windows(name); }

// The loaded filters in the registry's order. Reading the class list only when some driver is
// loaded keeps plain disk requests free of registry traffic.
std::vector<std::shared_ptr<Driver>> AttachedFilters() {
  std::vector<std::shared_ptr<Driver>> filters;
  {
    // The lock ends with this block, so the registry is read without holding the table.
    std::lock_guard<std::mutex> lock(S().mutex);
    if (S().drivers.empty())
      return filters;
  }
  auto key = registry::Key::open(registry::Root::LocalMachine, kDiskClassKey);
  if (!key)
    return filters;
  auto names = key.value().get_multi_string("UpperFilters");
  if (!names)
    return filters;
  // Drivers may have come or gone during the registry read, so each name is looked up afresh. The
  // copied pointers keep the filters alive after the lock is released, even if one is unloaded
  // while a request runs.
  std::lock_guard<std::mutex> lock(S().mutex);
  for (const std::string &name : names.value()) {
    auto found = S().drivers.find(Key(name));
    if (found != S().drivers.end())
      filters.push_back(found->second);
  }
  return filters;
}

} // namespace

void load_driver(std::string_view name, std::shared_ptr<Driver> driver) {
  std::lock_guard<std::mutex> lock(S().mutex);
  // A NamedDevice already open on the replaced driver keeps its own pointer and goes on using the
  // old one.
  S().drivers[Key(name)] = std::move(driver);
}

void unload_driver(std::string_view name) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().drivers.erase(Key(name));
}

std::shared_ptr<Driver> loaded_driver(std::string_view name) {
  std::lock_guard<std::mutex> lock(S().mutex);
  auto found = S().drivers.find(Key(name));
  return found == S().drivers.end() ? nullptr : found->second;
}

Answer control(const Target &target, uint32_t code, std::span<const uint8_t> input,
               std::span<uint8_t> output) {
  // A default Target has disk -1 and is refused here too.
  if (target.kind == Target::Kind::Named || target.disk < 0)
    return fail(kInvalidParameter);
  // The first filter that returns an answer ends the walk, even when that answer is an error; only
  // nullopt passes the request to the next one.
  for (const auto &filter : AttachedFilters())
    if (auto answer = filter->control(target, code, input, output))
      return *answer;
  return fail(kInvalidFunction);
}

std::optional<std::string> parse_device_path(std::string_view path) {
  // Five characters are the four of the prefix plus at least one of the name, which also makes the
  // index tests valid.
  if (path.size() < 5 || path[0] != '\\' || path[1] != '\\' || path[3] != '\\' ||
      (path[2] != '?' && path[2] != '.'))
    return std::nullopt;
  std::string_view name = path.substr(4);
  // The colon rules out drive paths: "\\.\C:" gives nullopt, while "\\.\Name" gives "Name".
  if (name.empty() || name.find_first_of("\\/:") != std::string_view::npos)
    return std::nullopt;
  return std::string(name);
}

Result<NamedDevice> NamedDevice::open(std::string_view path, bool write) {
  auto name = parse_device_path(path);
  if (!name)
    return fail(kFileNotFound);
  // A driver in this table takes precedence; the device-stack model is tried only when the name is
  // not loaded here.
  auto driver = loaded_driver(*name);
  if (!driver) {
    // The name moves to the model's namespace, so "\\.\Name" is opened as "\DosDevices\Name".
    auto handle = kernel::DeviceHandle::open("\\DosDevices\\" + *name,
                                             write ? kernel::kAccessAll : kernel::kAccessRead);
    if (!handle)
      return handle.error();
    NamedDevice device;
    device.target_.kind = Target::Kind::Named;
    device.target_.name = *name;
    device.handle_ = std::move(handle.value());
    return device;
  }
  NamedDevice device;
  device.target_.kind = Target::Kind::Named;
  device.target_.name = *name;
  device.driver_ = std::move(driver);
  return device;
}

Answer NamedDevice::control(uint32_t code, std::span<const uint8_t> input,
                            std::span<uint8_t> output) const {
  // open() sets either handle_ or driver_, so without a handle the driver pointer can be used
  // directly.
  if (handle_) {
    kernel::IoStatus done = handle_->control(code, input, output);
    if (!kernel::succeeded(done.status))
      return fail(kernel::to_windows_error(done.status));
    return uint32_t(done.information);
  }
  if (auto answer = driver_->control(target_, code, input, output))
    return *answer;
  return fail(kInvalidFunction);
}

} // namespace plat::device
