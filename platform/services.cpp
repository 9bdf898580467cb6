// The service table in the registry, and service processes started, controlled and watched
// through named objects.
#include "platform/services.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>

#include "platform/process.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/text.h"

namespace plat::services {

namespace {

using registry::Access;
using registry::Key;
using registry::Root;

// A handle asking for nothing beyond these bits opens without the administrator check; one further
// bit brings in need_admin.
constexpr uint32_t kManagerPlainRights = kManagerConnect | kManagerEnumerate | 0x10; // lock query
constexpr uint32_t kServicePlainRights =
    kServiceQueryConfig | kServiceQueryStatus | 0x8 /* dependents */ | kServiceInterrogate;
constexpr uint32_t kHandshakeTimeoutMs = 30'000;
constexpr size_t kMaxServiceName = 256;

// The service's run-time status, in shared memory that the service process holds while it
// runs. Every field is read and written as a 32-bit atomic.
struct StatusBlock {
  uint32_t type;
  uint32_t state;
  uint32_t accepted;
  uint32_t win32_exit_code;
  uint32_t specific_exit_code;
  uint32_t check_point;
  uint32_t wait_hint;
  uint32_t pid;          // the service process
  uint32_t connected;    // 1 once the dispatcher called the service main
  uint32_t control_code; // the control being sent
  uint32_t control_seq;  // raised by a sender for each control
  uint32_t control_done; // set to control_seq by the dispatcher once the handler returned
};

// The pointer to member picks the field, and the default sequentially consistent order applies to
// its loads and stores. The control and status protocols below depend on that order between
// fields, so a plain access or a relaxed one would break them.
std::atomic_ref<uint32_t> field(StatusBlock *block, uint32_t StatusBlock::*member) {
  return std::atomic_ref<uint32_t>(block->*member);
}

// Answers null when the memory is too small to hold the block. open_status turns that into "none
// runs", so its callers use the pointer without a check.
StatusBlock *status_block(const SharedMemory &memory) {
  if (memory.size() < sizeof(StatusBlock))
    return nullptr;
  return reinterpret_cast<StatusBlock *>(memory.bytes().data());
}

// Object names of a service; service names compare without regard to case.
std::string object_name(std::string_view what, std::string_view service) {
  // Upper-casing makes each spelling of a service name reach the same object: the status of
  // "Spooler" and of "SPOOLER" is Global\DuploraServiceStatus.SPOOLER.
  return "Global\\DuploraService" + std::string(what) + "." + text::to_upper_windows(service);
}
std::string status_name(std::string_view s) { return object_name("Status", s); }
std::string control_event_name(std::string_view s) { return object_name("Control", s); }
std::string done_event_name(std::string_view s) { return object_name("ControlDone", s); }
std::string lock_name(std::string_view s) { return object_name("Lock", s); }

std::string key_path(std::string_view name) {
  return std::string(kServicesKey) + "\\" + std::string(name);
}

// The name becomes one component of a registry path in key_path, so a backslash would reach into a
// deeper key. The limit counts bytes, not characters.
bool valid_name(std::string_view name) {
  return !name.empty() && name.size() <= kMaxServiceName &&
         name.find_first_of("\\/") == std::string_view::npos;
}

// Changing the service table is changing HKEY_LOCAL_MACHINE: the registry's rule decides.
Status need_admin() {
  // Asking for write access is the test itself; the key is dropped at once. Where the services key
  // is missing, this also creates it.
  auto key = Key::create(Root::LocalMachine, kServicesKey, Access::ReadWrite);
  if (!key)
    return key.error();
  return {};
}

// The status block of a running service process, or nullopt when none runs.
std::optional<SharedMemory> open_status(std::string_view name) {
  auto memory = SharedMemory::open(status_name(name));
  if (!memory || !status_block(*memory))
    return std::nullopt;
  return std::move(*memory);
}

// The fields are loaded one by one, not as one snapshot. The state is read before the accepted
// controls and exit codes, the reverse of write_status, so a reader that sees a new state also
// sees the values stored ahead of it.
ServiceStatus read_status(StatusBlock *b) {
  ServiceStatus s;
  s.type = field(b, &StatusBlock::type).load();
  s.current_state = field(b, &StatusBlock::state).load();
  s.controls_accepted = field(b, &StatusBlock::accepted).load();
  s.win32_exit_code = field(b, &StatusBlock::win32_exit_code).load();
  s.service_specific_exit_code = field(b, &StatusBlock::specific_exit_code).load();
  s.check_point = field(b, &StatusBlock::check_point).load();
  s.wait_hint = field(b, &StatusBlock::wait_hint).load();
  return s;
}

void write_status(StatusBlock *b, const ServiceStatus &s) {
  field(b, &StatusBlock::type).store(s.type);
  field(b, &StatusBlock::accepted).store(s.controls_accepted);
  field(b, &StatusBlock::win32_exit_code).store(s.win32_exit_code);
  field(b, &StatusBlock::specific_exit_code).store(s.service_specific_exit_code);
  field(b, &StatusBlock::check_point).store(s.check_point);
  field(b, &StatusBlock::wait_hint).store(s.wait_hint);
  // Stored last: whoever sees the new state can rely on the fields above having been written
  // already.
  field(b, &StatusBlock::state).store(s.current_state);
}

// A service whose start or stop is pending counts as running; only a missing block or kStopped
// does not.
bool is_running(std::string_view name) {
  auto memory = open_status(name);
  return memory && field(status_block(*memory), &StatusBlock::state).load() != kStopped;
}

bool marked_for_delete(const Key &key) {
  auto flag = key.get_dword("DeleteFlag");
  return flag.ok() && *flag != 0;
}

// Opens a service's key; a service marked for deletion whose process has gone is deleted now
// (it would have been deleted when it stopped) and counts as missing.
Result<Key> open_key(std::string_view name, Access access) {
  auto key = Key::open(Root::LocalMachine, key_path(name), access);
  if (!key) {
    if (key.error().code == kFileNotFound)
      return fail(kErrorServiceDoesNotExist, std::string(name));
    return key.error();
  }
  // A marked service that still runs is handed back as an open key, so its status and
  // configuration can still be queried. open_unmarked is the stricter form for changes.
  if (marked_for_delete(*key) && !is_running(name)) {
    (void)registry::delete_tree(Root::LocalMachine, key_path(name));
    return fail(kErrorServiceDoesNotExist, std::string(name));
  }
  return key;
}

// Writes the whole configuration, so what the caller leaves empty replaces what was there. It
// stops at the first value that fails; the values before it stay written.
Status write_config(Key &key, const Config &c, std::string_view name) {
  const bool process = (c.type & (kWin32OwnProcess | kWin32ShareProcess)) != 0;
  // Only process services get a default account. For other types an empty account stays empty, and
  // the loop below then removes ObjectName.
  std::string account = c.account.empty() && process ? "LocalSystem" : c.account;
  for (auto [value_name, number] : {std::pair<const char *, uint32_t>{"Type", c.type},
                                    {"Start", c.start_type},
                                    {"ErrorControl", c.error_control}})
    if (auto st = key.set_dword(value_name, number); !st)
      return st;
  if (auto st = key.set_string("ImagePath", c.image_path, registry::kRegExpandSz); !st)
    return st;
  if (auto st = key.set_string("DisplayName", c.display_name.empty() ? name : c.display_name); !st)
    return st;
  for (auto [value_name, text] :
       {std::pair<const char *, const std::string *>{"ObjectName", &account},
        {"Group", &c.load_order_group}}) {
    // An empty text is stored as the absence of the value. Deleting one that was not there gives
    // kFileNotFound, which is the wanted result and no error.
    Status st = text->empty() ? key.delete_value(value_name) : key.set_string(value_name, *text);
    if (!st && st.error().code != kFileNotFound)
      return st;
  }
  return {};
}

// A missing or unreadable value gets a default instead of failing the read: type 0, demand start,
// normal error control and empty texts. A type of 0 makes Service::start refuse the service.
Config read_config(const Key &key) {
  Config c;
  c.type = key.get_dword("Type").value_or(0);
  c.start_type = key.get_dword("Start").value_or(kDemandStart);
  c.error_control = key.get_dword("ErrorControl").value_or(kErrorNormal);
  c.image_path = key.get_string("ImagePath").value_or(std::string());
  c.display_name = key.get_string("DisplayName").value_or(std::string());
  c.account = key.get_string("ObjectName").value_or(std::string());
  c.load_order_group = key.get_string("Group").value_or(std::string());
  return c;
}

Status need_right(uint32_t held, uint32_t right) {
  // Every bit of `right` must be held; a partial match is refused.
  if ((held & right) != right)
    return fail(kAccessDenied);
  return {};
}

// The key of a service about to be changed, started or deleted: the right checked, and 1072
// for a service marked for deletion.
Result<Key> open_unmarked(std::string_view name, uint32_t held, uint32_t right, Access access) {
  if (auto st = need_right(held, right); !st)
    return st.error();
  auto key = open_key(name, access);
  if (!key)
    return key.error();
  if (marked_for_delete(*key))
    return fail(kErrorServiceMarkedForDelete, std::string(name));
  return key;
}

// ImagePath: a quoted or bare program, then blank-separated arguments (quotes group blanks).
std::vector<std::string> split_image_path(std::string_view path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && (path[i] == ' ' || path[i] == '\t'))
      ++i;
    if (i >= path.size())
      break;
    std::string part;
    bool quoted = false;
    for (; i < path.size(); ++i) {
      char c = path[i];
      // Quotes are dropped and only switch the grouping, even inside a part, so a"b c"d becomes ab
      // cd. There is no escape: a backslash is an ordinary character, and an unclosed quote runs
      // to the end.
      if (c == '"') {
        quoted = !quoted;
        continue;
      }
      if (!quoted && (c == ' ' || c == '\t'))
        break;
      part += c;
    }
    // An empty pair of quotes arrives here as an empty part, so an empty argument is kept.
    parts.push_back(std::move(part));
  }
  return parts;
}

// Sleeps a little longer each time, up to 20 ms, for polls of another process.
struct Backoff {
  // The pauses run 1, 2, 4, 8, 16 and then 20 ms for each further call.
  std::chrono::milliseconds pause{1};
  void operator()() {
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
};

// ---- the dispatcher's state inside a service process ----

struct Dispatch {
  // Guards the fields below, which the dispatcher thread and the service's own threads share.
  std::mutex mutex;
  bool active = false;
  std::string name;
  // Points into the shared memory held by run_dispatcher, so it is set only while that function
  // runs and cleared before the memory goes.
  StatusBlock *block = nullptr;
  std::function<void(uint32_t)> handler;
};
Dispatch g_Dispatch;
constexpr StatusHandle kTheStatusHandle = 1;

} // namespace

// ---- Manager ----

Result<Manager> Manager::open(uint32_t access) {
  if ((access & ~kManagerPlainRights) != 0)
    if (auto st = need_admin(); !st)
      return st.error();
  Manager m;
  m.access_ = access;
  return m;
}

Result<Service> Manager::create_service(std::string_view name, const Config &config,
                                        uint32_t access) const {
  if (auto st = need_right(access_, kManagerCreateService); !st)
    return st.error();
  if (!valid_name(name) || config.image_path.empty())
    return fail(kInvalidParameter, std::string(name));
  // The lookup also cleans up: if the name belongs to a service marked for deletion whose process
  // has gone, open_key deletes it and answers "does not exist", so the name can be used again at
  // once.
  if (auto existing = open_key(name, Access::Read); existing.ok())
    return fail(marked_for_delete(*existing) ? kErrorServiceMarkedForDelete : kErrorServiceExists,
                std::string(name));
  else if (existing.error().code != kErrorServiceDoesNotExist)
    return existing.error();
  auto key = Key::create(Root::LocalMachine, key_path(name), Access::ReadWrite);
  if (!key)
    return key.error();
  if (auto st = write_config(*key, config, name); !st)
    return st.error();
  return Service(std::string(name), access);
}

Result<Service> Manager::open_service(std::string_view name, uint32_t access) const {
  if (!valid_name(name))
    return fail(kInvalidName, std::string(name));
  // Only the wish for more than the plain rights needs an administrator. The rights are checked
  // here and kept in the handle; later calls compare against the kept bits.
  if ((access & ~kServicePlainRights) != 0)
    if (auto st = need_admin(); !st)
      return st.error();
  auto key = open_key(name, Access::Read);
  if (!key)
    return key.error();
  return Service(std::string(name), access);
}

// ---- Service ----

Result<Config> Service::query_config() const {
  if (auto st = need_right(access_, kServiceQueryConfig); !st)
    return st.error();
  auto key = open_key(name_, Access::Read);
  if (!key)
    return key.error();
  return read_config(*key);
}

Status Service::change_config(const Config &config) {
  auto key = open_unmarked(name_, access_, kServiceChangeConfig, Access::ReadWrite);
  if (!key)
    return key.error();
  return write_config(*key, config, name_);
}

Result<ServiceStatus> Service::query_status() const {
  if (auto st = need_right(access_, kServiceQueryStatus); !st)
    return st.error();
  // Opened even when a status block exists, so that a deleted or unknown service is reported as
  // missing.
  auto key = open_key(name_, Access::Read);
  if (!key)
    return key.error();
  if (auto memory = open_status(name_))
    return read_status(status_block(*memory));
  // With no status block there is no process to report, so the type comes from the registry.
  ServiceStatus stopped;
  stopped.type = key->get_dword("Type").value_or(kWin32OwnProcess);
  return stopped;
}

Status Service::start() {
  // Read access is enough, since starting changes nothing in the registry.
  auto key = open_unmarked(name_, access_, kServiceStart, Access::Read);
  if (!key)
    return key.error();
  const Config config = read_config(*key);
  if (config.start_type == kDisabled)
    return fail(kErrorServiceDisabled, name_);
  if ((config.type & (kWin32OwnProcess | kWin32ShareProcess)) == 0)
    return fail(kNotSupported, name_ + ": only process services are started here");
  const std::vector<std::string> parts = split_image_path(config.image_path);
  if (parts.empty())
    return fail(kFileNotFound, name_ + ": no program path");

  // One start or control of a service at a time.
  auto lock = NamedMutex::lock(lock_name(name_), kHandshakeTimeoutMs);
  if (!lock)
    return fail(kErrorServiceRequestTimeout, name_);
  // Checked with the lock held; before it, two starters could both find the service stopped and
  // launch two processes.
  if (is_running(name_))
    return fail(kErrorServiceAlreadyRunning, name_);
  // Made before the process, so that the dispatcher attaches to the same block by name and its
  // `connected` mark is seen here.
  auto memory = SharedMemory::create(status_name(name_), sizeof(StatusBlock), true);
  if (!memory)
    return memory.error();
  StatusBlock *block = status_block(*memory);
  ServiceStatus pending;
  pending.type = config.type;
  pending.current_state = kStartPending;
  write_status(block, pending);
  // Cleared before the launch, since a 1 left in the block would end the wait below before the new
  // process had connected.
  field(block, &StatusBlock::connected).store(0);

  ProcessOptions options;
  options.hidden = true;
  // run_dispatcher reads this variable to learn which entry of its table to run.
  options.env.emplace_back(kServiceNameEnv, name_);
  auto process =
      Process::start(parts[0], std::vector<std::string>(parts.begin() + 1, parts.end()), options);
  if (!process)
    return process.error();
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(kHandshakeTimeoutMs);
  Backoff backoff;
  // Waits for the dispatcher, not for the service to be ready: on success the state may still be
  // kStartPending, and the caller follows it with query_status.
  while (field(block, &StatusBlock::connected).load() == 0) {
    // A process that ends early is noticed at the next poll instead of after the full 30 seconds.
    if (!process->is_running() || clock::now() >= deadline) {
      (void)process->kill();
      ServiceStatus stopped;
      stopped.type = config.type;
      // Replaces the pending status for anyone else who has this memory open.
      write_status(block, stopped);
      return fail(kErrorServiceRequestTimeout, name_);
    }
    backoff();
  }
  return {};
}

Result<ServiceStatus> Service::control(uint32_t code) {
  // Each supported control maps to the right it needs. 0 marks a code not supported here, which is
  // refused as a bad parameter before rights are looked at.
  uint32_t right = code == kControlStop                                  ? kServiceStop
                   : code == kControlInterrogate                         ? kServiceInterrogate
                   : (code == kControlPause || code == kControlContinue) ? kServicePauseContinue
                                                                         : 0;
  if (right == 0)
    return fail(kInvalidParameter, name_);
  if (auto st = need_right(access_, right); !st)
    return st.error();
  // Opened only for its error: an unknown service is reported as missing rather than as not
  // active.
  if (auto key = open_key(name_, Access::Read); !key)
    return key.error();
  auto memory = open_status(name_);
  if (!memory)
    return fail(kErrorServiceNotActive, name_);
  StatusBlock *block = status_block(*memory);
  ServiceStatus now = read_status(block);
  if (now.current_state == kStopped)
    return fail(kErrorServiceNotActive, name_);
  // Answered from the shared block without asking the process, so it needs no lock and works in
  // the pending states too.
  if (code == kControlInterrogate)
    return now;
  // The service names in controls_accepted what it takes; pause and continue share one bit.
  uint32_t needed = code == kControlStop ? kAcceptStop : kAcceptPauseContinue;
  if ((now.controls_accepted & needed) == 0)
    return fail(kErrorInvalidServiceControl, name_);
  if (now.current_state == kStartPending || now.current_state == kStopPending)
    return fail(kErrorServiceCannotAcceptCtrl, name_);

  // The block has room for one control at a time, so a second sender must wait until this one is
  // answered, or it would overwrite the code.
  auto lock = NamedMutex::lock(lock_name(name_), kHandshakeTimeoutMs);
  if (!lock)
    return fail(kErrorServiceRequestTimeout, name_);
  // The dispatcher creates both events, so failing to open them means that nobody is there to take
  // the control.
  auto control_event = NamedEvent::open(control_event_name(name_));
  auto done_event = NamedEvent::open(done_event_name(name_));
  if (!control_event || !done_event)
    return fail(kErrorServiceNotActive, name_);
  // The number identifies this request: if control_seq was 4, this sends 5 and waits until
  // control_done is 5. Only equality is tested, so wrapping past the 32-bit limit does no harm.
  const uint32_t seq = field(block, &StatusBlock::control_seq).load() + 1;
  // The code goes in before the number. The dispatcher reads them the other way round, so a new
  // number guarantees that the matching code is there.
  field(block, &StatusBlock::control_code).store(code);
  field(block, &StatusBlock::control_seq).store(seq);
  if (auto st = control_event->set(); !st)
    return st.error();
  // Still 0 until the dispatcher has stored it. The loop tests for that because kill with pid 0
  // addresses the caller's process group, not the service.
  const pid_t pid = static_cast<pid_t>(field(block, &StatusBlock::pid).load());
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(kHandshakeTimeoutMs);
  // control_done decides; the event only shortens the wait. Waking at least every 100 ms also lets
  // the loop notice the deadline or a process that has ended.
  while (field(block, &StatusBlock::control_done).load() != seq) {
    if (clock::now() >= deadline)
      return fail(kErrorServiceRequestTimeout, name_);
    // A service process that ended takes no more controls.
    if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH)
      return read_status(block);
    (void)done_event->wait(100);
  }
  // The handler has returned, but the service may still be stopping, so this can be a pending
  // state.
  return read_status(block);
}

Status Service::remove() {
  auto key = open_unmarked(name_, access_, kServiceDelete, Access::ReadWrite);
  if (!key)
    return key.error();
  // A running service is only marked. Its dispatcher deletes the key when the service stops; if
  // the process dies before that, the next open_key does.
  if (is_running(name_))
    return key->set_dword("DeleteFlag", 1);
  return registry::delete_tree(Root::LocalMachine, key_path(name_));
}

// ---- Inside the service process ----

Status run_dispatcher(std::span<const TableEntry> table) {
  // Set by Service::start. A program launched by hand lacks it and gets the error at once, which
  // lets it choose another way to run.
  const char *env = std::getenv(kServiceNameEnv);
  if (!env)
    return fail(kErrorFailedServiceControllerConnect);
  // The loop does not stop at a match, so of two entries with the same name the later one is used.
  const TableEntry *entry = nullptr;
  for (const auto &e : table)
    if (text::iequals_windows(e.name, env))
      entry = &e;
  if (!entry || !entry->main)
    return fail(kErrorFailedServiceControllerConnect, env);

  auto memory = SharedMemory::create(status_name(entry->name), sizeof(StatusBlock), true);
  if (!memory)
    return memory.error();
  auto control_event = NamedEvent::create(control_event_name(entry->name), false, false, true);
  if (!control_event)
    return control_event.error();
  auto done_event = NamedEvent::create(done_event_name(entry->name), false, false, true);
  if (!done_event)
    return done_event.error();
  StatusBlock *block = status_block(*memory);
  {
    std::lock_guard<std::mutex> lock(g_Dispatch.mutex);
    // The dispatch state is global, so a process can run one dispatcher at a time.
    if (g_Dispatch.active)
      return fail(kErrorServiceAlreadyRunning, entry->name);
    g_Dispatch.active = true;
    g_Dispatch.name = entry->name;
    g_Dispatch.block = block;
    g_Dispatch.handler = nullptr;
  }
  // Stored before `connected`, so once start has returned, a sender of controls finds the process
  // id.
  field(block, &StatusBlock::pid).store(static_cast<uint32_t>(::getpid()));

  // Both this flag and the entry are used by reference in the thread, which is why the join below
  // must come before any return.
  std::atomic<bool> main_done{false};
  std::thread main_thread([&] {
    entry->main({entry->name});
    main_done.store(true);
  });
  field(block, &StatusBlock::connected).store(1);

  // Starting from the number already in the block keeps a control from before this point from
  // being taken for a new one.
  uint32_t handled = field(block, &StatusBlock::control_seq).load();
  while (!main_done.load()) {
    // The timeout is what lets the loop see main_done when no control comes.
    if (control_event->wait(100) != kWaitObject0)
      continue;
    const uint32_t seq = field(block, &StatusBlock::control_seq).load();
    // A wake-up without a new number carries no control.
    if (seq == handled)
      continue;
    handled = seq;
    std::function<void(uint32_t)> handler;
    {
      std::lock_guard<std::mutex> lock(g_Dispatch.mutex);
      // Copied under the mutex and called after its release. A handler normally reports through
      // set_status, which takes the same non-recursive mutex and would deadlock if it were still
      // held.
      handler = g_Dispatch.handler;
    }
    if (handler)
      handler(field(block, &StatusBlock::control_code).load());
    // Stored even when no handler is registered, so the sender is not left to time out, and before
    // the event, so that a woken sender finds its number.
    field(block, &StatusBlock::control_done).store(seq);
    (void)done_event->set();
  }
  main_thread.join();

  // A service main that returns without reporting its end is still shown as stopped; otherwise
  // is_running would go on answering true while anyone holds the block.
  if (field(block, &StatusBlock::state).load() != kStopped)
    field(block, &StatusBlock::state).store(kStopped);
  {
    std::lock_guard<std::mutex> lock(g_Dispatch.mutex);
    // From here on set_status answers kInvalidHandle instead of writing through a pointer whose
    // memory is released on return.
    g_Dispatch.active = false;
    g_Dispatch.block = nullptr;
    g_Dispatch.handler = nullptr;
  }
  // A service deleted while it ran goes now that it has stopped.
  if (auto key = Key::open(Root::LocalMachine, key_path(entry->name));
      key && marked_for_delete(*key))
    (void)registry::delete_tree(Root::LocalMachine, key_path(entry->name));
  return {};
}

// Meant to be called from the service main: run_dispatcher sets `active` and the name before it
// starts that thread. A second call replaces the handler, and controls that arrive before the
// first are acknowledged without effect.
Result<StatusHandle> register_handler(std::string_view name,
                                      std::function<void(uint32_t control)> handler) {
  std::lock_guard<std::mutex> lock(g_Dispatch.mutex);
  if (!g_Dispatch.active)
    return fail(kErrorFailedServiceControllerConnect, std::string(name));
  if (!text::iequals_windows(name, g_Dispatch.name))
    return fail(kErrorServiceDoesNotExist, std::string(name));
  g_Dispatch.handler = std::move(handler);
  return kTheStatusHandle;
}

// Holding the mutex during the write keeps run_dispatcher from clearing the block halfway and puts
// reports from several service threads in sequence.
Status set_status(StatusHandle handle, const ServiceStatus &status) {
  std::lock_guard<std::mutex> lock(g_Dispatch.mutex);
  if (handle != kTheStatusHandle || !g_Dispatch.active || !g_Dispatch.block)
    return fail(kInvalidHandle);
  write_status(g_Dispatch.block, status);
  return {};
}

} // namespace plat::services
