// The guard over a copy's source: the guarded identities in the environment, the count and log
// of refused writes, the running system's own writers.
#include "platform/source_guard.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/machine.h"
#include "platform/storage.h"

namespace plat::storage {

namespace {

// Keeps the list of guarded disks as text in an environment variable and answers whether a disk or
// an open descriptor is on it. guard_source turns a disk number into the identity of what backs
// it, adds the machine's folder and appends the pair; the queries build the same pair and look for
// an exact match. The list is read afresh for each query, so a change shows at once. Refusing is a
// separate step: code that meets a guarded disk calls refuse_guarded_write, which counts, logs and
// builds the error.
constexpr const char *kGuardVariable = "DUPLORA_GUARDED_DISKS";

std::atomic<uint64_t> g_refused{0};
std::atomic<GuardLog> g_log{nullptr};
std::mutex g_env_mutex; // setenv and getenv of the guard variable
// A count rather than a flag, so that with nested RunningSystemWrites objects the exemption ends
// only when the outermost one goes.
thread_local int t_system_writes = 0;

// "b<rdev>" for a block device, "f<dev>:<ino>" for a file: what stays the same whatever name
// reaches it.
std::string identity_of(const struct stat &st) {
  // Device 2049 with inode 77 gives f2049:77. A block device uses its own number, not that of the
  // file system holding its node.
  if (S_ISBLK(st.st_mode))
    return "b" + std::to_string(static_cast<unsigned long long>(st.st_rdev));
  return "f" + std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

// The guard's entries, one a line: the identity, a tab, the machine's folder. A guard belongs
// to its machine: another machine's image that happens to reuse the identity is no source.
std::vector<std::string> guarded_identities() {
  std::lock_guard<std::mutex> lock(g_env_mutex);
  std::vector<std::string> out;
  const char *value = std::getenv(kGuardVariable);
  if (value == nullptr)
    return out;
  std::stringstream list(value);
  std::string item;
  while (std::getline(list, item, '\n'))
    if (!item.empty())
      out.push_back(item);
  return out;
}

std::string machine_key() {
  auto machine = current_machine();
  return machine ? (*machine)->root.string() : std::string();
}

// The whole entry is compared, folder included, so the format here must stay the one guard_source
// writes.
bool is_guarded_identity(const std::string &identity) {
  const auto list = guarded_identities();
  return std::find(list.begin(), list.end(), identity + "\t" + machine_key()) != list.end();
}

Result<std::string> disk_identity(int disk) {
  auto found = machine_disk(disk, [](int n, size_t) { return "no disk " + std::to_string(n); });
  if (!found)
    return found.error();
  const std::string path = found->spec->path.string();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return fail_errno(path);
  return identity_of(st);
}

} // namespace

Status guard_source(int disk) {
  auto identity = disk_identity(disk);
  if (!identity)
    return identity.error();
  const std::string entry = *identity + "\t" + machine_key();
  // The mutex is not recursive, so the list is read directly here instead of through
  // guarded_identities. It is held from getenv to setenv, or two threads adding disks could lose
  // one of the entries.
  std::lock_guard<std::mutex> lock(g_env_mutex);
  const char *value = std::getenv(kGuardVariable);
  // Copied, since setenv may replace the text that value points to.
  std::string list = value != nullptr ? value : "";
  std::stringstream items(list);
  std::string item;
  // Guarding a disk twice succeeds and leaves a single entry.
  while (std::getline(items, item, '\n'))
    if (item == entry)
      return {};
  if (!list.empty())
    list += '\n';
  list += entry;
  if (::setenv(kGuardVariable, list.c_str(), 1) != 0)
    return fail_errno(kGuardVariable);
  return {};
}

bool is_guarded_source(int disk) {
  if (guarded_identities().empty())
    return false;
  auto identity = disk_identity(disk);
  return identity && is_guarded_identity(*identity);
}

std::vector<int> guarded_sources() {
  std::vector<int> out;
  if (guarded_identities().empty())
    return out;
  auto machine = current_machine();
  if (!machine)
    return out;
  for (size_t d = 0; d < (*machine)->disks.size(); ++d)
    if (is_guarded_source(static_cast<int>(d)))
      out.push_back(static_cast<int>(d));
  return out;
}

bool any_source_guarded() { return !guarded_identities().empty(); }

bool is_guarded_backing(int fd) {
  if (t_system_writes > 0 || guarded_identities().empty())
    return false;
  struct stat st {};
  return ::fstat(fd, &st) == 0 && is_guarded_identity(identity_of(st));
}

Error refuse_guarded_write(int disk, std::string_view what, const Caller &caller) {
  g_refused.fetch_add(1);
  const std::string line = "コピー元ディスク " + std::to_string(disk) +
                           " への書き込みを拒否しました: " + std::string(what) + " (呼び出し元 " +
                           caller.function + ", " + caller.file + ":" +
                           std::to_string(caller.line) + ")";
  // Loaded once into a local, so a change of the log between the test and the call cannot matter.
  if (GuardLog log = g_log.load())
    log(line);
  else
    std::fprintf(stderr, "%s\n", line.c_str());
  return fail(kWriteProtect, line);
}

uint64_t refused_guarded_writes() { return g_refused.load(); }

void set_guard_log(GuardLog log) { g_log.store(log); }

void release_source_guards() {
  std::lock_guard<std::mutex> lock(g_env_mutex);
  ::unsetenv(kGuardVariable);
}

RunningSystemWrites::RunningSystemWrites() { ++t_system_writes; }
RunningSystemWrites::~RunningSystemWrites() { --t_system_writes; }
bool RunningSystemWrites::active() { return t_system_writes > 0; }

} // namespace plat::storage
