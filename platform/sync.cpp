// Named mutexes as flock()ed files in the machine's run folder.
#include "platform/sync.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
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

// Opens (creating) the lock file of a name.
Result<int> open_lock_file(std::string_view name) {
  auto path = NamedMutex::path_for(name);
  if (!path)
    return path.error();
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  int fd;
  do {
    fd = ::open(path->c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return fail_errno(path->string());
  return fd;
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

} // namespace

Result<fs::path> NamedMutex::path_for(std::string_view name) {
  for (std::string_view prefix : {"Global\\", "Local\\"})
    if (starts_with_nocase(name, prefix)) {
      name.remove_prefix(prefix.size());
      break;
    }
  if (name.empty())
    return fail(kInvalidName, "empty object name");
  std::string file = encode_name(name) + ".mutex";
  if (file.size() > kMaxFileName)
    return fail(kFilenameExcedRange, std::string(name));
  auto machine = current_machine();
  if (!machine)
    return machine.error();
  return (*machine)->run_dir() / file;
}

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
  auto fd = open_lock_file(name);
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

} // namespace plat
