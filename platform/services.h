// Services: a table of services in the registry, and service processes that the layer starts,
// controls and watches.
//
// Each service is a key under HKLM "SYSTEM\CurrentControlSet\Services", holding the values
// Windows keeps there: Type, Start, ErrorControl (REG_DWORD), ImagePath (REG_EXPAND_SZ),
// DisplayName, ObjectName and Group (REG_SZ). A service marked for deletion while it runs also
// carries DeleteFlag = 1 until it stops and its key goes.
//
// A process service (type kWin32OwnProcess) is a program: start() runs its ImagePath (a quoted
// or bare program path, then arguments separated by blanks) with the environment variable
// kServiceNameEnv naming the service. That program hands its service table to
// run_dispatcher(), which calls the service's main function on a thread of its own, delivers
// controls sent by other processes to the handler the service registered, and returns once
// the service main has returned. The service's status lives in shared memory that the service
// process holds for as long as it runs, so a service whose process ended, however it ended,
// reads as stopped. Driver services (kernel and file system drivers) are only registered here;
// starting them is not this layer's business (kNotSupported).
//
// Rights: connecting to the manager, reading a service's configuration and querying its
// status need nothing; creating, changing, starting, stopping and deleting services need
// administrator rights, as the default security of Windows' service manager demands (5,
// kAccessDenied, when the process may not change HKEY_LOCAL_MACHINE; see registry.h).
//
// Errors are Windows' numbers: 1060 no such service, 1073 it exists already, 1072 it is
// marked for deletion, 1056 already running, 1062 not running, 1058 disabled, 1052 a control
// the service does not accept, 1061 the service cannot take a control now (start or stop
// pending), 1053 the service process did not answer in time, 1063 a dispatcher that was not
// started by start(). Every wait is bounded: a start waits up to 30 seconds for the service
// process to reach its dispatcher, a control up to 30 seconds for the handler to return.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace plat::services {

inline constexpr std::string_view kServicesKey = "SYSTEM\\CurrentControlSet\\Services";
// Set in the environment of a started service process: the name of the service.
inline constexpr const char *kServiceNameEnv = "DUPLORA_SERVICE_NAME";

// Service types.
inline constexpr uint32_t kKernelDriver = 0x1;
inline constexpr uint32_t kFileSystemDriver = 0x2;
inline constexpr uint32_t kWin32OwnProcess = 0x10;
inline constexpr uint32_t kWin32ShareProcess = 0x20;
inline constexpr uint32_t kInteractiveProcess = 0x100;
// Start types.
inline constexpr uint32_t kBootStart = 0;
inline constexpr uint32_t kSystemStart = 1;
inline constexpr uint32_t kAutoStart = 2;
inline constexpr uint32_t kDemandStart = 3;
inline constexpr uint32_t kDisabled = 4;
// Error control.
inline constexpr uint32_t kErrorIgnore = 0;
inline constexpr uint32_t kErrorNormal = 1;
// States.
inline constexpr uint32_t kStopped = 1;
inline constexpr uint32_t kStartPending = 2;
inline constexpr uint32_t kStopPending = 3;
inline constexpr uint32_t kRunning = 4;
inline constexpr uint32_t kContinuePending = 5;
inline constexpr uint32_t kPausePending = 6;
inline constexpr uint32_t kPaused = 7;
// Controls and the bits of the controls a service accepts.
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlPause = 2;
inline constexpr uint32_t kControlContinue = 3;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kAcceptStop = 1;
inline constexpr uint32_t kAcceptPauseContinue = 2;
// Access rights of the manager and of a service.
inline constexpr uint32_t kManagerConnect = 0x1;
inline constexpr uint32_t kManagerCreateService = 0x2;
inline constexpr uint32_t kManagerEnumerate = 0x4;
inline constexpr uint32_t kManagerAllAccess = 0xF003F;
inline constexpr uint32_t kServiceQueryConfig = 0x1;
inline constexpr uint32_t kServiceChangeConfig = 0x2;
inline constexpr uint32_t kServiceQueryStatus = 0x4;
inline constexpr uint32_t kServiceStart = 0x10;
inline constexpr uint32_t kServiceStop = 0x20;
inline constexpr uint32_t kServicePauseContinue = 0x40;
inline constexpr uint32_t kServiceInterrogate = 0x80;
inline constexpr uint32_t kServiceDelete = 0x10000;
inline constexpr uint32_t kServiceAllAccess = 0xF01FF;
// Error numbers.
inline constexpr uint32_t kErrorInvalidServiceControl = 1052;
inline constexpr uint32_t kErrorServiceRequestTimeout = 1053;
inline constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr uint32_t kErrorServiceDisabled = 1058;
inline constexpr uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr uint32_t kErrorServiceCannotAcceptCtrl = 1061;
inline constexpr uint32_t kErrorServiceNotActive = 1062;
inline constexpr uint32_t kErrorFailedServiceControllerConnect = 1063;
inline constexpr uint32_t kErrorServiceMarkedForDelete = 1072;
inline constexpr uint32_t kErrorServiceExists = 1073;

struct Config {
  uint32_t type = kWin32OwnProcess;
  uint32_t start_type = kDemandStart;
  uint32_t error_control = kErrorNormal;
  std::string image_path;       // a program path, quoted when it holds blanks, then arguments
  std::string load_order_group; // empty: none
  std::string display_name;     // empty: the service name
  std::string account;          // empty: "LocalSystem" for a process service, none for drivers
};

// SERVICE_STATUS.
struct ServiceStatus {
  uint32_t type = kWin32OwnProcess;
  uint32_t current_state = kStopped;
  uint32_t controls_accepted = 0;
  uint32_t win32_exit_code = 0;
  uint32_t service_specific_exit_code = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint = 0;
};

class Service;

// The service manager (OpenSCManager).
class Manager {
public:
  // Any right beyond connect and enumerate needs administrator rights (5).
  static Result<Manager> open(uint32_t access);

  // CreateService: 1073 when a service of that name exists, 1072 when it is marked for
  // deletion, 87 for an empty name, a name holding '\' or '/', or a config without a path.
  Result<Service> create_service(std::string_view name, const Config &config,
                                 uint32_t access = kServiceAllAccess) const;
  // OpenService: 1060 when there is no such service. Rights beyond querying need
  // administrator rights (5).
  Result<Service> open_service(std::string_view name, uint32_t access) const;

private:
  Manager() = default;
  uint32_t access_ = 0;
};

// An open service. Holds no system resource; operations check the rights it was opened with
// (5 when it lacks the one needed).
class Service {
public:
  const std::string &name() const { return name_; }

  Result<Config> query_config() const;
  // ChangeServiceConfig with every field given: 1072 when marked for deletion.
  Status change_config(const Config &config);
  // QueryServiceStatus: a service whose process is not running reads as stopped.
  Result<ServiceStatus> query_status() const;
  // StartService: returns once the service process has reached its dispatcher and the
  // service main has been called. 1056 when running, 1058 when disabled, 1072 when marked
  // for deletion, 1053 when the process ends or does not reach its dispatcher within 30 s,
  // kNotSupported for a driver, or the error of starting the program.
  Status start();
  // ControlService: delivers the control and answers the status after the handler returned.
  // 1062 when not running, 1061 while start or stop is pending, 1052 for a control the
  // service does not accept (interrogate is always accepted), 1053 when the handler does not
  // return within 30 s.
  Result<ServiceStatus> control(uint32_t code);
  // DeleteService: the key goes now when the service is stopped, else when it stops.
  // 1072 when it is marked already.
  Status remove();

private:
  friend class Manager;
  Service(std::string name, uint32_t access) : name_(std::move(name)), access_(access) {}
  std::string name_;
  uint32_t access_ = 0;
};

// ---- Inside the service process ----

struct TableEntry {
  std::string name;
  // ServiceMain: called on a thread of its own with the service name as the only argument.
  std::function<void(const std::vector<std::string> &args)> main;
};

// StartServiceCtrlDispatcher: runs the entry whose name the starter set in kServiceNameEnv,
// delivers its controls, and returns when its main function has returned (a service that did
// not report stopped by then is reported stopped). 1063 when the process was not started as
// a service of this table.
Status run_dispatcher(std::span<const TableEntry> table);

// The handle SetServiceStatus takes.
using StatusHandle = uint32_t;

// RegisterServiceCtrlHandler: from the service main, while the dispatcher runs. The handler is
// called on the dispatcher's thread for every control sent, one at a time. 1060 when `name` is
// not the dispatched service, 1063 outside a dispatcher.
Result<StatusHandle> register_handler(std::string_view name,
                                      std::function<void(uint32_t control)> handler);
// SetServiceStatus. kInvalidHandle for a handle that register_handler did not give.
Status set_status(StatusHandle handle, const ServiceStatus &status);

} // namespace plat::services
