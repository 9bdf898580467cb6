// Named kernel objects shared by the processes of one machine: mutexes, events, semaphores and
// shared memory.
//
// Every named object is a file under the machine's run/ folder (the host's /run/duplora).
// "Global\" and "Local\" prefixes both name the machine's one namespace. The rest of the name
// keeps its case, as Windows object names do; characters that cannot stand in a file name are
// written as %XX, so two different names never share a file.
//
// Mutexes are a lock (flock) on their file. The lock belongs to the NamedMutex object: a second
// NamedMutex of the same name does not get it, whether in another process or this one. A
// process that ends, however it ends, lets go of its locks. Lock files are never removed
// (removing one would let two holders in).
//
// Events, semaphores and shared memory live in a mapped file: a header page with the object's
// kind and state, and for shared memory the data after it. Their waits sleep on a futex in the
// mapped page, so a waiter in one process wakes when another process signals, and no lock is
// ever held across a wait: a process killed at any point leaves the object usable. Every open
// handle holds a shared lock on its file, so the layer knows whether a handle still exists: as
// on Windows, an object lives while any process holds a handle to it, and a create after the
// last handle closed makes a fresh object (new state, zeroed memory) rather than reviving the
// old one. Creating a name that exists opens the existing object, ignores the creation
// parameters and sets the last error to 183 (kAlreadyExists); opening a name that does not
// exist fails with 2 (kFileNotFound); a name that exists as another kind of object fails with
// 6 (kInvalidHandle), as on Windows. Mutexes keep files of their own, so a mutex and another
// object may share a name.
//
// Access: objects are the creator's alone (mode 0600) unless created for all users (0666), as
// Windows objects made with a security descriptor that lets interactive users in, or with an
// ObjectAccess of the creator's choosing; a process without access to an object's file fails
// with 5 (kAccessDenied). The access given at creation applies to a new object only: opening an
// existing one keeps what it has, as Windows ignores the security attributes then.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace plat {

// Who may use a named object, given by the call that creates it (what a security descriptor
// says on Windows). The object's file belongs to its creator and carries `mode`'s permission
// bits for the owner, the group and everybody else. With `run_folder_group` the file takes the
// group of the machine's run folder instead of the creator's own, so an administrator decides
// by that folder's group which users share an object with a privileged program; a creator that
// cannot give its file that group (it is not a member) fails with 5 (kAccessDenied).
struct ObjectAccess {
  uint32_t mode = 0600;
  bool run_folder_group = false;
};
// The owner and the run folder's group may read and write; nobody else may open the object.
inline constexpr ObjectAccess kRunFolderGroupAccess{0660, true};

class NamedMutex {
public:
  NamedMutex() = default;
  NamedMutex(NamedMutex &&other) noexcept;
  NamedMutex &operator=(NamedMutex &&other) noexcept;
  NamedMutex(const NamedMutex &) = delete;
  NamedMutex &operator=(const NamedMutex &) = delete;
  ~NamedMutex(); // lets go of the lock

  // Takes the mutex now. kAlreadyExists when another holder has it (what a second instance
  // learns from CreateMutex's last error); kInvalidName for an empty name;
  // kFilenameExcedRange for a name too long; file errors of the run folder.
  static Result<NamedMutex> try_lock(std::string_view name);

  // Waits for the mutex: kWaitTimeout when it is still held after `timeout_ms` milliseconds
  // of real time (another program holds it; time_scale does not shorten that); nullopt waits
  // without limit. Other errors as try_lock.
  static Result<NamedMutex> lock(std::string_view name, std::optional<uint32_t> timeout_ms);
  // The same, creating a missing lock file with `access` (otherwise mode 0644: anyone may take
  // the mutex, only its creator may change the file).
  static Result<NamedMutex> lock(std::string_view name, std::optional<uint32_t> timeout_ms,
                                 const ObjectAccess &access);

  // Lets go of the lock now.
  void unlock();

  bool owned() const { return fd_ >= 0; }
  const std::string &name() const { return name_; }

  // The file standing for a named object of this machine.
  static Result<std::filesystem::path> path_for(std::string_view name);

private:
  int fd_ = -1;
  std::string name_;
};

// Wait answers, Windows' numbers: the object was signalled, or the time ran out (kWaitTimeout,
// 258), or the wait failed (the last error says why).
inline constexpr uint32_t kWaitObject0 = 0;
inline constexpr uint32_t kWaitFailed = 0xFFFFFFFF;
// ReleaseSemaphore past the maximum count (ERROR_TOO_MANY_POSTS).
inline constexpr uint32_t kErrorTooManyPosts = 298;

namespace detail {
// A mapped object file with its handle lock; shared by the event, semaphore and shared memory.
class ObjectFile {
public:
  ObjectFile() = default;
  ObjectFile(ObjectFile &&other) noexcept;
  ObjectFile &operator=(ObjectFile &&other) noexcept;
  ObjectFile(const ObjectFile &) = delete;
  ObjectFile &operator=(const ObjectFile &) = delete;
  ~ObjectFile();

  // Creates or opens (create) or only opens the object `name` of `kind`. For a new object,
  // `param` and `state` go into the header and `data_size` bytes of zeroed data follow it.
  static Result<ObjectFile> get(std::string_view name, uint32_t kind, bool create, uint32_t param,
                                uint32_t state, uint64_t data_size, const ObjectAccess &access);

  bool valid() const { return base_ != nullptr; }
  bool existed() const { return existed_; }
  uint32_t param() const;
  uint32_t *state() const;
  std::span<uint8_t> data() const;
  void close();

private:
  int fd_ = -1;
  uint8_t *base_ = nullptr;
  size_t mapped_ = 0;
  bool existed_ = false;
};
} // namespace detail

// A named event (CreateEvent). An auto-reset event lets exactly one wait through per set() and
// is then reset again; a manual-reset event stays signalled until reset().
class NamedEvent {
public:
  NamedEvent() = default;

  // Creates the event, or opens the existing one (already_existed(), last error 183; the
  // arguments are then ignored). kInvalidName for an empty name, kFilenameExcedRange for a name
  // too long, kInvalidHandle when the name is another kind of object, file errors of the run
  // folder.
  static Result<NamedEvent> create(std::string_view name, bool manual_reset, bool initial_state,
                                   bool all_users = false);
  // The same with the access of a new event given (see ObjectAccess).
  static Result<NamedEvent> create(std::string_view name, bool manual_reset, bool initial_state,
                                   const ObjectAccess &access);
  // Opens an existing event: kFileNotFound when no handle to it exists. Other errors as create.
  static Result<NamedEvent> open(std::string_view name);

  bool valid() const { return file_.valid(); }
  bool already_existed() const { return file_.existed(); }
  bool manual_reset() const;

  // Signals the event, waking its waiters (one for an auto-reset event). kInvalidHandle on an
  // empty object.
  Status set();
  Status reset();
  // PulseEvent: releases the threads waiting at this moment and leaves the event reset. Unlike
  // Windows, an auto-reset event's pulse releases every current waiter, not just one.
  Status pulse();
  // Waits at most timeout_ms milliseconds of real time (time_scale does not shorten a wait for
  // another program): kWaitObject0 when signalled (an auto-reset event is reset by it),
  // kWaitTimeout, or kWaitFailed with the last error kInvalidHandle on an empty object.
  uint32_t wait(uint32_t timeout_ms) const;

  void close() { file_.close(); }

private:
  detail::ObjectFile file_;
};

// A named counting semaphore (CreateSemaphore).
class NamedSemaphore {
public:
  NamedSemaphore() = default;

  // Creates the semaphore with the count `initial` and the ceiling `maximum`, or opens the
  // existing one (already_existed(), last error 183; the counts are then ignored).
  // kInvalidParameter when maximum is 0 or initial exceeds it; other errors as NamedEvent.
  static Result<NamedSemaphore> create(std::string_view name, uint32_t initial, uint32_t maximum,
                                       bool all_users = false);
  static Result<NamedSemaphore> open(std::string_view name);

  bool valid() const { return file_.valid(); }
  bool already_existed() const { return file_.existed(); }
  uint32_t maximum() const;

  // Adds `count` to the count and answers the count before. kErrorTooManyPosts (the count
  // stays) when that would pass the maximum; kInvalidParameter for a count of 0.
  Result<uint32_t> release(uint32_t count = 1);
  // Takes one from the count, waiting while it is 0; answers as NamedEvent::wait.
  uint32_t wait(uint32_t timeout_ms) const;

  void close() { file_.close(); }

private:
  detail::ObjectFile file_;
};

// A named block of memory of a fixed size shared by the processes that open it
// (CreateFileMapping over the page file, then MapViewOfFile of the whole).
class SharedMemory {
public:
  SharedMemory() = default;

  // Creates a zeroed block of `size` bytes, or opens the existing one (already_existed(), last
  // error 183, its own size kept). kInvalidParameter for a size of 0; other errors as
  // NamedEvent.
  static Result<SharedMemory> create(std::string_view name, uint64_t size, bool all_users = false);
  // The same with the access of a new block given (see ObjectAccess).
  static Result<SharedMemory> create(std::string_view name, uint64_t size,
                                     const ObjectAccess &access);
  static Result<SharedMemory> open(std::string_view name);

  bool valid() const { return file_.valid(); }
  bool already_existed() const { return file_.existed(); }
  // The whole block; empty on an empty object.
  std::span<uint8_t> bytes() const { return file_.data(); }
  uint64_t size() const { return file_.data().size(); }

  void close() { file_.close(); }

private:
  detail::ObjectFile file_;
};

} // namespace plat
