// Device-control requests: to a disk, to a volume, or to a named device that a driver owns.
//
// Windows programs talk to drivers by DeviceIoControl with a control code, an input buffer
// and an output buffer. Here a driver is an object loaded into this process's model of the
// device stack under its service name:
//   - a disk-class filter (a name listed in the disk class's "UpperFilters" multi-string in
//     HKLM, as Windows lists them) sees every request sent to a disk or to a volume on a disk
//     before the disk does, in the listed order, and may answer it or pass it on;
//   - a driver may also own a named device ("\\?\Name" or "\\.\Name" with the driver's own
//     name), whose requests go to that driver alone.
// A request that no filter answers reaches the disk, which fails it with kInvalidFunction, as a
// disk refuses a request it does not know; what a disk itself tells (geometry, identity,
// layout) is asked through plat::storage's own methods. A filter listed in the registry but not
// loaded is skipped (the class list names what may attach; what attaches is what is loaded).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace plat::kernel {
class DeviceHandle;
}

namespace plat::device {

// The disk class key whose "UpperFilters" value lists the disk filters.
inline constexpr std::string_view kDiskClassKey =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E967-E325-11CE-BFC1-08002BE10318}";

// Where a request was sent.
struct Target {
  enum class Kind { Disk, Volume, Named };
  Kind kind = Kind::Disk;
  int disk = -1;       // Disk and Volume: the disk number
  uint64_t offset = 0; // Volume: its first byte on the disk
  uint64_t length = 0; // Volume: its length in bytes
  std::string name;    // Named: the device name without its "\\?\" prefix
};

// The answer to a request: the number of output bytes written, or a Windows error.
using Answer = Result<uint32_t>;

// A driver loaded into the device stack.
class Driver {
public:
  virtual ~Driver() = default;
  // Answers a request, or passes it on with nullopt. Called on the requesting thread; a driver
  // shared between threads guards its own state.
  virtual std::optional<Answer> control(const Target &target, uint32_t code,
                                        std::span<const uint8_t> input,
                                        std::span<uint8_t> output) = 0;
};

// Loads a driver under its service name (case-insensitive), replacing one of the same name.
void load_driver(std::string_view name, std::shared_ptr<Driver> driver);
// Unloads it; nothing when it is not loaded.
void unload_driver(std::string_view name);
// The loaded driver of that name, or null.
std::shared_ptr<Driver> loaded_driver(std::string_view name);

// Sends a request to a disk or a volume: through the loaded disk filters in the registry's
// order, then to the disk. kInvalidParameter for a Named target (open a NamedDevice instead).
Answer control(const Target &target, uint32_t code, std::span<const uint8_t> input,
               std::span<uint8_t> output);

// "\\?\Name" or "\\.\Name" -> "Name"; nullopt for any other form, an empty name, or a name
// with a path separator.
std::optional<std::string> parse_device_path(std::string_view path);

// An open named device. Holds the driver for as long as it is open, as a handle keeps a
// driver's device object alive on Windows. A name no driver of this header owns is looked up
// among the devices and symbolic links of the device-stack model (platform/kernel_disk.h);
// such a device is opened with a create request that its driver may refuse, and its requests
// travel as the model's buffered device-control requests.
class NamedDevice {
public:
  // kFileNotFound when no loaded driver has that name (the device does not exist), or the
  // path is not a device path; a model driver's refusal of the open as its Windows error.
  // write: the handle is opened for writing too (the model's drivers see the access).
  static Result<NamedDevice> open(std::string_view path, bool write = true);

  const std::string &name() const { return target_.name; }
  // A request the driver passes on fails with kInvalidFunction.
  Answer control(uint32_t code, std::span<const uint8_t> input, std::span<uint8_t> output) const;

private:
  NamedDevice() = default;
  Target target_;
  std::shared_ptr<Driver> driver_;
  std::shared_ptr<kernel::DeviceHandle> handle_;
};

} // namespace plat::device
