// The stop signals (SIGINT, SIGTERM, SIGHUP: Ctrl-C, a kill, a closed terminal) turned into the
// program's own cancel path.
//
// The signal handler only notes the signal and wakes a watcher thread through a pipe; the
// watcher runs the program's stop handler there, outside the signal's context, so the handler
// may take locks, log and post to the user interface. A program that gives no handler ends as
// the signal would end it, once the mounts it made are taken away (fs::unmount_all), so a kill
// never leaves them behind. Later stop signals are noted and otherwise ignored while a handler
// works: the program's cancel path ends it. A process forked from the program and killed before
// it starts another program dies by the signal as if nothing were installed.
//
// run_main installs this for every program of the suite.
#pragma once

#include <functional>

namespace plat::stop_signals {

// Installs the handling of SIGINT, SIGTERM and SIGHUP and starts the watcher. Idempotent.
// False when the watcher could not be started (the signals then keep their default effect).
bool install();

// The first stop signal received (SIGINT, SIGTERM or SIGHUP), 0 while none came. Once set it
// stays set: the program is ending and starts nothing new.
int stop_signal();
inline bool stop_requested() { return stop_signal() != 0; }

// The program's answer to a stop signal, called on the watcher thread with the signal's number,
// once per process.
using StopHandler = std::function<void(int signal)>;

// Holds a stop handler installed for its life; the handler installed last is the one called.
// The destructor waits for a call in progress.
class StopScope {
public:
  explicit StopScope(StopHandler handler);
  ~StopScope();
  StopScope(const StopScope &) = delete;
  StopScope &operator=(const StopScope &) = delete;

private:
  unsigned long id_;
};

// The name of a stop signal ("SIGTERM"); "signal" for any other.
const char *name_of(int signal);

} // namespace plat::stop_signals
