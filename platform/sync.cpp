// Named objects as files in the machine's run folder: flock()ed mutexes; events, semaphores and
// shared memory as mapped files with futex waits.
#include "platform/sync.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "platform/machine.h"

namespace plat {

namespace fs = std::filesystem;

namespace {

// Longest file name we make; the file system allows 255 bytes.
constexpr size_t kMaxFileName = 240;

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size())
    return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

std::string encode_name(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '_' || c == '-' || (c == '.' && i > 0);
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

// The access of the all-users switch.
ObjectAccess access_of(bool all_users) { return {all_users ? 0666u : 0600u, false}; }

// Gives an object's file the access asked for. Only its owner (or an administrator) may change
// a file: one left by someone else keeps what its owner gave it, for whoever can open it.
Status apply_access(int fd, const fs::path &path, const ObjectAccess &access) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return fail_errno(path.string());
  if (st.st_uid != ::geteuid() && ::geteuid() != 0)
    return {};
  if (access.run_folder_group) {
    struct stat folder {};
    if (::stat(path.parent_path().c_str(), &folder) != 0)
      return fail_errno(path.parent_path().string());
    // Refused (EPERM) to a creator outside the group: its object would reach the wrong users.
    if (st.st_gid != folder.st_gid && ::fchown(fd, static_cast<uid_t>(-1), folder.st_gid) != 0)
      return fail_errno(path.string());
  }
  if (::fchmod(fd, static_cast<mode_t>(access.mode & 0777)) != 0)
    return fail_errno(path.string());
  return {};
}

// Opens (creating) the lock file of a name; a new one gets `access`.
Result<int> open_lock_file(std::string_view name, const ObjectAccess &access) {
  auto path = NamedMutex::path_for(name);
  if (!path)
    return path.error();
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  // Lock files are never removed, so a name that exists stays. A new file that is to change
  // its group is its creator's alone until it has it.
  const mode_t initial = (access.run_folder_group ? access.mode & 0700 : access.mode) & 0777;
  for (;;) {
    int fd = ::open(path->c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, initial);
    if (fd >= 0) {
      if (auto st = apply_access(fd, *path, access); !st) {
        ::close(fd);
        return st.error();
      }
      return fd;
    }
    if (errno == EINTR)
      continue;
    const int create_error = errno;
    fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0)
      return fd;
    if (errno == EINTR || (errno == ENOENT && create_error == EEXIST))
      continue;
    // A file that is not there is reported by why it could not be made.
    return fail(error_from_errno(create_error == EEXIST ? errno : create_error), path->string());
  }
}

// flock() that retries when a signal interrupts it; answers the errno, 0 on success.
int flock_retry(int fd, int op) {
  for (;;) {
    if (::flock(fd, op) == 0)
      return 0;
    if (errno != EINTR)
      return errno;
  }
}

// The file of a named object: the encoded name with the kind's suffix in the run folder.
Result<fs::path> object_path(std::string_view name, std::string_view suffix) {
  for (std::string_view prefix : {"Global\\", "Local\\"})
    if (starts_with_nocase(name, prefix)) {
      name.remove_prefix(prefix.size());
      break;
    }
  if (name.empty())
    return fail(kInvalidName, "empty object name");
  std::string file = encode_name(name);
  file += suffix;
  if (file.size() > kMaxFileName)
    return fail(kFilenameExcedRange, std::string(name));
  auto machine = current_machine();
  if (!machine)
    return machine.error();
  return (*machine)->run_dir() / file;
}

} // namespace

Result<fs::path> NamedMutex::path_for(std::string_view name) { return object_path(name, ".mutex"); }

NamedMutex::NamedMutex(NamedMutex &&other) noexcept { *this = std::move(other); }

NamedMutex &NamedMutex::operator=(NamedMutex &&other) noexcept {
  if (this != &other) {
    unlock();
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
  }
  return *this;
}

NamedMutex::~NamedMutex() { unlock(); }

void NamedMutex::unlock() {
  if (fd_ >= 0) {
    // Closing the only descriptor of the open file ends the lock.
    ::close(fd_);
    fd_ = -1;
  }
}

Result<NamedMutex> NamedMutex::try_lock(std::string_view name) {
  auto m = lock(name, 0);
  if (!m && m.error().code == kWaitTimeout)
    return fail(kAlreadyExists, m.error().what);
  return m;
}

Result<NamedMutex> NamedMutex::lock(std::string_view name, std::optional<uint32_t> timeout_ms) {
  return lock(name, timeout_ms, ObjectAccess{0644, false});
}

Result<NamedMutex> NamedMutex::lock(std::string_view name, std::optional<uint32_t> timeout_ms,
                                    const ObjectAccess &access) {
  auto fd = open_lock_file(name, access);
  if (!fd)
    return fd.error();
  NamedMutex m;
  m.fd_ = *fd;
  m.name_ = std::string(name);

  if (!timeout_ms) {
    if (int err = flock_retry(m.fd_, LOCK_EX); err != 0)
      return fail(error_from_errno(err), m.name_);
    return m;
  }
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(*timeout_ms);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int err = flock_retry(m.fd_, LOCK_EX | LOCK_NB);
    if (err == 0)
      return m;
    if (err != EWOULDBLOCK)
      return fail(error_from_errno(err), m.name_);
    auto now = clock::now();
    if (now >= deadline)
      return fail(kWaitTimeout, m.name_);
    // flock has no timeout of its own: look again in growing steps up to 20 ms.
    std::this_thread::sleep_for(std::min<clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

// ---- Events, semaphores and shared memory ----

namespace {

constexpr uint32_t kObjectMagic = 0x4A424F44; // "DOBJ"
constexpr uint32_t kKindEvent = 1;
constexpr uint32_t kKindSemaphore = 2;
constexpr uint32_t kKindSection = 3;
// The header takes a page of its own so that shared memory data starts page-aligned.
constexpr uint64_t kHeaderSize = 4096;
// Largest shared memory block; far above what any program of the suite maps.
constexpr uint64_t kMaxSectionSize = uint64_t{1} << 32;

struct ObjectHeader {
  uint32_t magic;
  uint32_t kind;
  uint32_t param; // event: 1 manual reset; semaphore: maximum count
  uint32_t state; // event: 1 signalled; semaphore: count. The futex word of every wait.
  uint64_t data_size;
};
static_assert(offsetof(ObjectHeader, state) % 4 == 0);

// Byte 0 of an object file carries one shared lock per open handle; byte 1 is held while a
// process creates or opens the object, so that "is anybody holding it?" and the reset of a
// dead object happen as one step.
constexpr off_t kHandleLockByte = 0;
constexpr off_t kGuardLockByte = 1;
// Creating or opening holds the guard for microseconds; a holder stopped in that window
// must not hang everybody else.
constexpr auto kGuardTimeout = std::chrono::seconds(10);

// Sets an open-file-description lock on one byte; answers 0 or the errno.
int ofd_lock(int fd, short type, off_t byte) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0)
      return 0;
    if (errno != EINTR)
      return errno;
  }
}

bool lock_busy(int err) { return err == EAGAIN || err == EACCES; }

// Takes the guard byte, waiting in growing steps up to kGuardTimeout.
Status take_guard(int fd, std::string_view name) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + kGuardTimeout;
  auto pause = std::chrono::microseconds(50);
  for (;;) {
    int err = ofd_lock(fd, F_WRLCK, kGuardLockByte);
    if (err == 0)
      return {};
    if (!lock_busy(err))
      return fail(error_from_errno(err), std::string(name));
    if (clock::now() >= deadline)
      return fail(kTimeout, std::string(name));
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
  }
}

struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0)
      ::close(fd);
  }
};

long futex(uint32_t *word, int op, uint32_t value, const timespec *timeout) {
  return ::syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

void wake_all(uint32_t *word) { futex(word, FUTEX_WAKE, INT_MAX, nullptr); }

// Waits until try_take() succeeds or timeout_ms pass. Sleeps on the word while it reads 0
// (nothing to take); every signaller changes the word and wakes all sleepers, which then race
// for it through try_take().
template <class TryTake> uint32_t wait_on(uint32_t *word, uint32_t timeout_ms, TryTake try_take) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Sleep only while the word still holds what the check saw, so no change is missed.
    const uint32_t seen = std::atomic_ref<uint32_t>(*word).load();
    if (try_take())
      return kWaitObject0;
    auto left = deadline - clock::now();
    if (left <= clock::duration::zero())
      return kWaitTimeout;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    // EAGAIN (the word changed first), EINTR and ETIMEDOUT all lead back to the checks above.
    futex(word, FUTEX_WAIT, seen, &ts);
  }
}

} // namespace

namespace detail {

ObjectFile::ObjectFile(ObjectFile &&other) noexcept { *this = std::move(other); }

ObjectFile &ObjectFile::operator=(ObjectFile &&other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    base_ = std::exchange(other.base_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
    existed_ = other.existed_;
  }
  return *this;
}

ObjectFile::~ObjectFile() { close(); }

void ObjectFile::close() {
  if (base_)
    ::munmap(base_, mapped_);
  base_ = nullptr;
  mapped_ = 0;
  if (fd_ >= 0)
    ::close(fd_); // ends this handle's lock
  fd_ = -1;
}

uint32_t ObjectFile::param() const {
  return base_ ? reinterpret_cast<const ObjectHeader *>(base_)->param : 0;
}

uint32_t *ObjectFile::state() const {
  return base_ ? &reinterpret_cast<ObjectHeader *>(base_)->state : nullptr;
}

std::span<uint8_t> ObjectFile::data() const {
  if (!base_)
    return {};
  return {base_ + kHeaderSize, mapped_ - kHeaderSize};
}

Result<ObjectFile> ObjectFile::get(std::string_view name, uint32_t kind, bool create,
                                   uint32_t param, uint32_t state, uint64_t data_size,
                                   const ObjectAccess &access) {
  auto path = object_path(name, ".obj");
  if (!path)
    return path.error();
  if (create) {
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
  }
  int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
  FdGuard fd{-1};
  do {
    // A new file is its creator's alone until a new object in it gets its access.
    fd.fd = ::open(path->c_str(), flags, 0600);
  } while (fd.fd < 0 && errno == EINTR);
  if (fd.fd < 0) {
    if (errno == ENOENT && !create)
      return fail(kFileNotFound, std::string(name));
    return fail_errno(path->string());
  }
  if (auto st = take_guard(fd.fd, name); !st)
    return st.error();

  // Past this point every return drops the guard with the descriptor (its locks go with it).
  ObjectHeader header{};
  bool existed = false;
  int err = ofd_lock(fd.fd, F_WRLCK, kHandleLockByte);
  if (err == 0) {
    // Nobody holds a handle: the object does not exist (any file content is a dead object's).
    if (!create)
      return fail(kFileNotFound, std::string(name));
    header = {kObjectMagic, kind, param, state, data_size};
    if (::ftruncate(fd.fd, 0) != 0 ||
        ::ftruncate(fd.fd, static_cast<off_t>(kHeaderSize + data_size)) != 0)
      return fail_errno(path->string());
    // A file left by an earlier object may carry other permissions; only its owner can change
    // them, and anyone else who can open it may use it as it is.
    if (auto st = apply_access(fd.fd, *path, access); !st)
      return st.error();
    if (::pwrite(fd.fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header))
      return fail_errno(path->string());
    // Turning our own exclusive lock into a shared one is atomic for these locks.
    if (int e = ofd_lock(fd.fd, F_RDLCK, kHandleLockByte); e != 0)
      return fail(error_from_errno(e), path->string());
  } else if (lock_busy(err)) {
    if (int e = ofd_lock(fd.fd, F_RDLCK, kHandleLockByte); e != 0)
      return fail(error_from_errno(e), path->string());
    struct stat st {};
    if (::pread(fd.fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
        ::fstat(fd.fd, &st) != 0 || header.magic != kObjectMagic ||
        header.data_size > kMaxSectionSize ||
        static_cast<uint64_t>(st.st_size) < kHeaderSize + header.data_size)
      return fail(kInvalidHandle, std::string(name) + ": damaged object file");
    if (header.kind != kind)
      return fail(kInvalidHandle, std::string(name) + ": another kind of object has this name");
    existed = true;
  } else {
    return fail(error_from_errno(err), path->string());
  }
  (void)ofd_lock(fd.fd, F_UNLCK, kGuardLockByte);

  const size_t length = static_cast<size_t>(kHeaderSize + header.data_size);
  void *base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd.fd, 0);
  if (base == MAP_FAILED)
    return fail_errno(path->string());
  ObjectFile object;
  object.fd_ = std::exchange(fd.fd, -1);
  object.base_ = static_cast<uint8_t *>(base);
  object.mapped_ = length;
  object.existed_ = existed;
  set_last_error(existed ? kAlreadyExists : kSuccess);
  return object;
}

} // namespace detail

// ---- NamedEvent ----

Result<NamedEvent> NamedEvent::create(std::string_view name, bool manual_reset, bool initial_state,
                                      bool all_users) {
  return create(name, manual_reset, initial_state, access_of(all_users));
}

Result<NamedEvent> NamedEvent::create(std::string_view name, bool manual_reset, bool initial_state,
                                      const ObjectAccess &access) {
  auto file = detail::ObjectFile::get(name, kKindEvent, true, manual_reset ? 1 : 0,
                                      initial_state ? 1 : 0, 0, access);
  if (!file)
    return file.error();
  NamedEvent event;
  event.file_ = std::move(*file);
  return event;
}

Result<NamedEvent> NamedEvent::open(std::string_view name) {
  auto file = detail::ObjectFile::get(name, kKindEvent, false, 0, 0, 0, {});
  if (!file)
    return file.error();
  NamedEvent event;
  event.file_ = std::move(*file);
  return event;
}

bool NamedEvent::manual_reset() const { return file_.param() != 0; }

// The event's word: bit 0 is the signalled state; the bits above count pulses, so a waiter can
// tell that the event was pulsed while it slept.
Status NamedEvent::set() {
  uint32_t *word = file_.state();
  if (!word)
    return fail(kInvalidHandle);
  std::atomic_ref<uint32_t>(*word).fetch_or(1u);
  wake_all(word);
  return {};
}

Status NamedEvent::reset() {
  uint32_t *word = file_.state();
  if (!word)
    return fail(kInvalidHandle);
  std::atomic_ref<uint32_t>(*word).fetch_and(~1u);
  return {};
}

Status NamedEvent::pulse() {
  uint32_t *word = file_.state();
  if (!word)
    return fail(kInvalidHandle);
  std::atomic_ref<uint32_t> s(*word);
  uint32_t old = s.load();
  while (!s.compare_exchange_weak(old, (old & ~1u) + 2u)) {
  }
  wake_all(word);
  return {};
}

uint32_t NamedEvent::wait(uint32_t timeout_ms) const {
  uint32_t *word = file_.state();
  if (!word) {
    set_last_error(kInvalidHandle);
    return kWaitFailed;
  }
  const bool manual = manual_reset();
  const uint32_t pulses = std::atomic_ref<uint32_t>(*word).load() >> 1;
  return wait_on(word, timeout_ms, [word, manual, pulses] {
    std::atomic_ref<uint32_t> s(*word);
    uint32_t v = s.load();
    if ((v >> 1) != pulses)
      return true; // pulsed while waiting
    if (manual)
      return (v & 1u) != 0;
    while ((v & 1u) != 0)
      if (s.compare_exchange_weak(v, v & ~1u))
        return true;
    return false;
  });
}

// ---- NamedSemaphore ----

Result<NamedSemaphore> NamedSemaphore::create(std::string_view name, uint32_t initial,
                                              uint32_t maximum, bool all_users) {
  if (maximum == 0 || initial > maximum)
    return fail(kInvalidParameter, std::string(name));
  auto file = detail::ObjectFile::get(name, kKindSemaphore, true, maximum, initial, 0,
                                      access_of(all_users));
  if (!file)
    return file.error();
  NamedSemaphore semaphore;
  semaphore.file_ = std::move(*file);
  return semaphore;
}

Result<NamedSemaphore> NamedSemaphore::open(std::string_view name) {
  auto file = detail::ObjectFile::get(name, kKindSemaphore, false, 0, 0, 0, {});
  if (!file)
    return file.error();
  NamedSemaphore semaphore;
  semaphore.file_ = std::move(*file);
  return semaphore;
}

uint32_t NamedSemaphore::maximum() const { return file_.param(); }

Result<uint32_t> NamedSemaphore::release(uint32_t count) {
  uint32_t *word = file_.state();
  if (!word)
    return fail(kInvalidHandle);
  if (count == 0)
    return fail(kInvalidParameter);
  const uint32_t max = maximum();
  std::atomic_ref<uint32_t> s(*word);
  uint32_t before = s.load();
  do {
    if (before > max || count > max - before)
      return fail(kErrorTooManyPosts);
  } while (!s.compare_exchange_weak(before, before + count));
  wake_all(word);
  return before;
}

uint32_t NamedSemaphore::wait(uint32_t timeout_ms) const {
  uint32_t *word = file_.state();
  if (!word) {
    set_last_error(kInvalidHandle);
    return kWaitFailed;
  }
  return wait_on(word, timeout_ms, [word] {
    std::atomic_ref<uint32_t> s(*word);
    uint32_t count = s.load();
    while (count > 0)
      if (s.compare_exchange_weak(count, count - 1))
        return true;
    return false;
  });
}

// ---- SharedMemory ----

Result<SharedMemory> SharedMemory::create(std::string_view name, uint64_t size, bool all_users) {
  return create(name, size, access_of(all_users));
}

Result<SharedMemory> SharedMemory::create(std::string_view name, uint64_t size,
                                          const ObjectAccess &access) {
  if (size == 0 || size > kMaxSectionSize)
    return fail(kInvalidParameter, std::string(name));
  auto file = detail::ObjectFile::get(name, kKindSection, true, 0, 0, size, access);
  if (!file)
    return file.error();
  SharedMemory memory;
  memory.file_ = std::move(*file);
  return memory;
}

Result<SharedMemory> SharedMemory::open(std::string_view name) {
  auto file = detail::ObjectFile::get(name, kKindSection, false, 0, 0, 0, {});
  if (!file)
    return file.error();
  SharedMemory memory;
  memory.file_ = std::move(*file);
  return memory;
}

} // namespace plat
