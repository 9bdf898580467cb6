// Driver objects, device objects and request packets (IRPs) of the device-stack model.
//
// A driver fills a dispatch table by major function. Its devices stack up: a filter attaches its
// device on top of a disk's stack and sees every request before the devices below it. A request
// packet carries one stack location per device of the stack it is sent to; a driver reads its
// own location, fills the next one (copy or skip) and calls the device below, optionally with a
// completion routine that runs, in the upper driver's context, as the request completes on its
// way back up. A driver answers by completing the request with a status and an information
// count, or returns kStatusPending and completes it later from another thread (its worker).
//
// The synchronous senders at the bottom of this header are the I/O manager's side: they build
// the request, send it to the top of a stack and wait for its end. Device-control requests are
// buffered as Windows buffers METHOD_BUFFERED requests: the input is copied into one system
// buffer of the larger of the two lengths, the driver answers in the same buffer, and output is
// copied back to the caller only when the request succeeds, never more than the caller's
// output length, whatever count the driver reports.
//
// Every packet holds one pool block of tag kIrpTag while it lives, so a test can count packets a
// driver never completed and fail the creation of a packet by the pool's failure injection.
#pragma once

#include <any>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/kernel_pool.h"
#include "platform/kernel_status.h"
#include "platform/kernel_sync.h"

namespace plat::kernel {

enum class Major : uint8_t {
  Create = 0x00,
  Close = 0x02,
  Read = 0x03,
  Write = 0x04,
  Flush = 0x09,
  DeviceControl = 0x0E,
  InternalDeviceControl = 0x0F,
  Shutdown = 0x10,
  Cleanup = 0x12,
  Power = 0x16,
  Pnp = 0x1B,
};
inline constexpr size_t kMajorCount = 0x1C;

// Minor functions of the Plug and Play requests that the model sends.
inline constexpr uint8_t kPnpStartDevice = 0x00;
inline constexpr uint8_t kPnpRemoveDevice = 0x02;
inline constexpr uint8_t kPnpStopDevice = 0x04;
inline constexpr uint8_t kPnpSurpriseRemoval = 0x17;

// Device flags taken over by a filter from the device below it.
inline constexpr uint32_t kDoBufferedIo = 0x0004;
inline constexpr uint32_t kDoDirectIo = 0x0010;
inline constexpr uint32_t kDoPowerPagable = 0x2000;

inline constexpr uint32_t kIrpTag = make_tag("Irp ");

class DeviceObject;
class DriverObject;
class Irp;

// A dispatch routine: answers the request (completes it) or passes it down, and returns the
// status it completed with, kStatusPending, or what the device below returned.
using DispatchRoutine = std::function<NtStatus(DeviceObject &, Irp &)>;
// A completion routine: runs as the request completes upward; its device is the device of the
// driver that set it (null when that driver was the sender). kStatusMoreProcessingRequired
// stops the completion: the routine's driver owns the request again and completes it later.
using CompletionRoutine = std::function<NtStatus(DeviceObject *, Irp &)>;

enum class Mode { Kernel, User };

// Access a handle was opened with, as the request carries it to the driver (the FILE_READ_DATA
// and FILE_WRITE_DATA bits of the handle's granted access).
inline constexpr uint32_t kAccessRead = 0x0001;
inline constexpr uint32_t kAccessWrite = 0x0002;
inline constexpr uint32_t kAccessAll = kAccessRead | kAccessWrite;

// Whether requests this thread sends from user mode come from an administrator: the process's
// own rights (plat::is_administrator) unless a scope on this thread says otherwise, as a thread
// that impersonates another user's token does. Kernel-mode requests are always trusted.
class CallerScope {
public:
  explicit CallerScope(bool administrator);
  ~CallerScope();
  CallerScope(const CallerScope &) = delete;
  CallerScope &operator=(const CallerScope &) = delete;
  static bool administrator();

private:
  int previous_;
};

// The file a request is issued through, as a file system names it to the drivers below it: its
// path inside the volume (as "\\pagefile.sys"). Requests on a raw disk or volume handle have none.
struct FileObject {
  std::u16string name;
};

struct StackLocation {
  Major major = Major::Create;
  uint8_t minor = 0;
  DeviceObject *device = nullptr; // the device this location was sent to
  // Read and Write
  uint64_t offset = 0;
  uint32_t length = 0;
  // DeviceControl and InternalDeviceControl
  uint32_t code = 0;
  uint32_t input_length = 0;
  uint32_t output_length = 0;
  // Set by the driver above through set_completion.
  CompletionRoutine completion;
};

struct IoStatus {
  NtStatus status = kStatusSuccess;
  uint64_t information = 0;
};

class Irp {
public:
  // A packet with stack_size locations (1-255); null when the pool refuses its block.
  static std::unique_ptr<Irp> allocate(int stack_size, Mode mode = Mode::Kernel);
  ~Irp();
  Irp(const Irp &) = delete;
  Irp &operator=(const Irp &) = delete;

  IoStatus io_status;
  Mode requestor_mode = Mode::Kernel;
  // The sender's handle access and rights; a driver checks them before a request that changes
  // or reveals what the handle alone may not. Kernel-mode senders have all access.
  uint32_t granted_access = kAccessAll;
  bool administrator = true;
  // The file the request was issued through; null for raw disk and volume handles.
  const FileObject *file_object = nullptr;
  // Create: the access the opener asks for.
  uint32_t desired_access = 0;
  // Buffered I/O: the device-control input, answered in place.
  std::vector<uint8_t> system_buffer;
  // Read: where the data goes. Write: the data (write_data). The caller's memory, as a
  // mapped MDL gives it; valid until the request completes.
  std::span<uint8_t> read_buffer;
  std::span<const uint8_t> write_data;
  // Free for the driver that currently owns the request (its queue links, its own state).
  std::array<void *, 4> driver_context{};

  int stack_size() const { return int(stack_.size()); }
  // Locations left below the current one; 0 means the request cannot be passed down.
  int locations_left() const { return current_; }
  StackLocation &current();
  StackLocation &next();
  // The next location gets the current one's parameters, without its completion routine.
  void copy_current_to_next();
  // The device below gets this location as its own (for passing a request on unchanged).
  void skip_current();
  void set_completion(CompletionRoutine routine);
  // The driver will complete the request later: the sender waits for it.
  void mark_pending() { pending_.store(true); }
  bool pending_returned() const { return pending_.load(); }
  bool completed() const { return done_.signalled(); }
  // Waits for the request's end; with a bound in milliseconds, false when it ran out first.
  bool wait(std::optional<uint32_t> timeout_ms = std::nullopt) { return done_.wait(timeout_ms); }
  // Completions of an already completed request, refused and counted (a driver fault).
  static uint64_t repeated_completions();

private:
  Irp() = default;
  friend NtStatus call_driver(DeviceObject &device, Irp &irp);
  friend void complete_request(Irp &irp);

  std::vector<StackLocation> stack_;
  int current_ = 0; // index of the current location; stack_size() before the first call
  std::atomic<bool> pending_{false};
  std::atomic<bool> finished_{false};
  Event done_{Event::Kind::Notification};
  void *pool_block_ = nullptr;
};

// Sends the request to device: it becomes the current location's device, and the device's
// driver dispatches it. A request with no location left, or to a driver without a routine for
// the major function, is completed with kStatusInvalidDeviceRequest.
NtStatus call_driver(DeviceObject &device, Irp &irp);
// Completes the request with its io_status: the completion routines run from the bottom up.
void complete_request(Irp &irp);
// Sets the status and count, then completes; answers the status, for `return complete(...)`.
NtStatus complete_request(Irp &irp, NtStatus status, uint64_t information = 0);

class DeviceObject {
public:
  DriverObject &driver() const { return *driver_; }
  const std::string &name() const { return name_; }
  uint32_t type = 0;
  uint32_t characteristics = 0;
  uint32_t flags = 0;
  // Locations a request sent to this device needs: 1 + those of the device below.
  int stack_size = 1;
  // The driver's own state of this device.
  std::any extension;

  // The device this one is attached to (the next lower one), or null at the bottom.
  DeviceObject *lower() const;
  // The device attached directly above this one, or null at the top.
  DeviceObject *upper() const;

private:
  friend class DriverObject;
  friend DeviceObject *attach_device(DeviceObject &, DeviceObject &);
  friend void detach_device(DeviceObject &);
  friend DeviceObject &top_of_stack(DeviceObject &);
  DeviceObject(DriverObject &driver, std::string name) : driver_(&driver), name_(std::move(name)) {}
  DriverObject *driver_;
  std::string name_;
  DeviceObject *lower_ = nullptr;
  DeviceObject *upper_ = nullptr;
};

class DriverObject {
public:
  explicit DriverObject(std::string name) : name_(std::move(name)) {}
  ~DriverObject();
  DriverObject(const DriverObject &) = delete;
  DriverObject &operator=(const DriverObject &) = delete;

  const std::string &name() const { return name_; }
  std::array<DispatchRoutine, kMajorCount> dispatch;
  DispatchRoutine &operator[](Major major) { return dispatch[size_t(major)]; }
  // Called for every disk the driver is attached above (filters), with the disk's device.
  std::function<NtStatus(DriverObject &, DeviceObject &physical)> add_device;
  std::function<void(DriverObject &)> unload;

  // A new device of this driver; null when the pool refuses it (tag kDeviceTag). The name is
  // the device's own and is not looked up.
  DeviceObject *create_device(std::string name, uint32_t type);
  // A device entered in the object directory under its name ("\Device\Name"), so it can be
  // opened by that name or by a symbolic link to it; null when the name is taken or empty, or the
  // pool refuses the device. The name leaves the directory with the device.
  DeviceObject *create_named_device(std::string name, uint32_t type);
  // Deletes one of the driver's devices (detached first when attached).
  void delete_device(DeviceObject *device);
  std::vector<DeviceObject *> devices() const;

private:
  std::string name_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<DeviceObject>> devices_;
  std::vector<void *> device_blocks_;
};

inline constexpr uint32_t kDeviceTag = make_tag("Devi");

// Attaches source on top of the stack that target belongs to; answers the device it attached
// to (the former top), or null when source is attached already. Copies the buffered, direct
// and pagable flags, the type and the characteristics of that device, as a filter does.
DeviceObject *attach_device(DeviceObject &source, DeviceObject &target);
// Detaches the device that is attached above lower.
void detach_device(DeviceObject &lower);
// The top of the stack that device belongs to.
DeviceObject &top_of_stack(DeviceObject &device);

// Symbolic links of the object directory: link ("\DosDevices\Name") names target (a device
// name). kStatusObjectNameCollision when the link exists.
NtStatus create_symbolic_link(std::string_view link, std::string_view target);
void delete_symbolic_link(std::string_view link);
// The device of a name: a device name, a link ("\DosDevices\Name", "\??\Name") or the
// user-mode forms "\\.\Name" and "\\?\Name" of a link; null when there is none. Names
// are matched case-insensitively.
DeviceObject *find_device(std::string_view name);

// --- The I/O manager's side: synchronous requests. ---
// Each sends to the device given (a handle's device is the top of its stack, top_of_stack) and
// waits for the request's end. A packet the pool refuses answers kStatusInsufficientResources.

// Read and write of whole buffers; information is the byte count moved.
IoStatus send_read(DeviceObject &device, uint64_t offset, std::span<uint8_t> buffer,
                   Mode mode = Mode::Kernel);
IoStatus send_write(DeviceObject &device, uint64_t offset, std::span<const uint8_t> data,
                    Mode mode = Mode::Kernel, const FileObject *file = nullptr);
// A buffered device-control request; information is the count of output bytes copied back
// (0 on failure). Lengths above 4 GiB - 1 are refused with kStatusInvalidParameter.
// access is the sending handle's granted access.
IoStatus send_control(DeviceObject &device, uint32_t code, std::span<const uint8_t> input,
                      std::span<uint8_t> output, Mode mode = Mode::User, bool internal = false,
                      uint32_t access = kAccessAll);
// A request without data: create, close, cleanup, flush, shutdown, power and PnP. For a create,
// access is the access asked for; for the others the handle's granted access.
IoStatus send_simple(DeviceObject &device, Major major, uint8_t minor = 0, Mode mode = Mode::Kernel,
                     uint32_t access = kAccessAll);

} // namespace plat::kernel
