// Stop signals: a note and a byte down a pipe in the handler, the program's answer on a watcher.
#include "platform/stop_signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/fs.h"

namespace plat::stop_signals {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<int> g_signal{0};
int g_pipe[2] = {-1, -1};
// The process that installed the handling; a forked child that has not started its program yet
// shares the pipe and must not wake this process's watcher.
std::atomic<pid_t> g_owner{0};

std::mutex g_mutex; // the handlers, and a handler's call
std::vector<std::pair<unsigned long, StopHandler>> &handlers() {
  static auto *list = new std::vector<std::pair<unsigned long, StopHandler>>; // never destroyed:
  return *list; // the watcher may still look at it while the process exits
}
unsigned long g_next_id = 0;
bool g_answered = false;

extern "C" void on_stop_signal(int signal) {
  const int saved = errno;
  if (::getpid() != g_owner.load(std::memory_order_relaxed)) {
    // The signal stays blocked until this returns; it then ends the process as it would have.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
    errno = saved;
    return;
  }
  int none = 0;
  g_signal.compare_exchange_strong(none, signal);
  const unsigned char byte = static_cast<unsigned char>(signal);
  // The pipe does not block: a flood of signals fills it and the rest are only noted.
  [[maybe_unused]] ssize_t written = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}

void answer(int signal) {
  std::unique_lock lock(g_mutex);
  if (g_answered)
    return;
  g_answered = true;
  if (!handlers().empty()) {
    const StopHandler handler = handlers().back().second;
    handler(signal);
    return;
  }
  lock.unlock();
  // No cancel path of its own: the program ends as the signal ends it, without its mounts.
  fs::unmount_all();
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

void watch() {
  for (;;) {
    unsigned char byte = 0;
    const ssize_t n = ::read(g_pipe[0], &byte, 1);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    answer(byte);
  }
}

bool start() {
  if (::pipe2(g_pipe, O_CLOEXEC) != 0)
    return false;
  ::fcntl(g_pipe[1], F_SETFL, ::fcntl(g_pipe[1], F_GETFL) | O_NONBLOCK);
  g_owner.store(::getpid());
  try {
    std::thread(watch).detach();
  } catch (const std::system_error &) {
    return false;
  }
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int s : kStopSignals)
    sigaddset(&action.sa_mask, s);
  for (int s : kStopSignals)
    ::sigaction(s, &action, nullptr);
  return true;
}

} // namespace

bool install() {
  static const bool installed = start();
  return installed;
}

int stop_signal() { return g_signal.load(); }

StopScope::StopScope(StopHandler handler) {
  std::lock_guard lock(g_mutex);
  id_ = ++g_next_id;
  handlers().emplace_back(id_, std::move(handler));
}

StopScope::~StopScope() {
  std::lock_guard lock(g_mutex);
  std::erase_if(handlers(), [this](const auto &h) { return h.first == id_; });
}

const char *name_of(int signal) {
  switch (signal) {
  case SIGINT:
    return "SIGINT";
  case SIGTERM:
    return "SIGTERM";
  case SIGHUP:
    return "SIGHUP";
  default:
    return "signal";
  }
}

} // namespace plat::stop_signals
