// The guard over a copy's source: once a copy's disks are chosen, its source is read-only to
// every layer of the suite for the rest of the process.
//
// A guarded disk is known by the identity of what backs it (an image's device and inode, a
// block device's device number) on its machine, so the same image reached under another disk
// number or through a link is guarded too. The guard is kept in the process environment
// (DUPLORA_GUARDED_DISKS), so the private copies of this layer inside the suite's shared
// libraries and the programs the process starts (the DiskPart stand-in) keep it as well.
//
// What it does to the layers: storage::Disk opens a guarded disk read-only whatever is asked
// and refuses every write on it (kWriteProtect); volumes of the disk are mounted read-only and
// a write through a path on them is refused, unless the disk is the running system's own, whose
// live volumes that system writes anyway; a range device over the disk is read-only. Each refused
// write is logged naming its caller and counted, so a copy run that met one can fail.
//
// The running system is no program of the suite: the device stack's own disk below the
// filters, and a thread that stands for the running system (RunningSystemWrites), are not
// guarded, since a Windows-build copy of the disk its system runs from is made while that
// system goes on writing it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/caller.h"
#include "platform/error.h"

namespace plat::storage {

// Guards the disk for the rest of the process and the programs it starts. Errors: the disk's
// own errors when what backs it cannot be examined (the guard is then not set and the caller
// must not write anything).
Status guard_source(int disk);
// Whether the disk is guarded (by this process or the one that started it).
bool is_guarded_source(int disk);
// The guarded disk numbers of the current machine, ascending.
std::vector<int> guarded_sources();
// Whether any disk is guarded now (cheap: no disk is examined).
bool any_source_guarded();
// Whether the open file or device (an image or a disk) backs a guarded disk.
bool is_guarded_backing(int fd);

// Records a write refused on a guarded disk, logs "<what> ... <caller>" and answers the error
// the write fails with (kWriteProtect).
Error refuse_guarded_write(int disk, std::string_view what, const Caller &caller);
// The number of writes refused on guarded disks in this copy of the layer since it started.
uint64_t refused_guarded_writes();

// Where the guard's log lines go: stderr until a program installs its own log.
using GuardLog = void (*)(const std::string &line);
void set_guard_log(GuardLog log);

// Ends every guard of the process (tests only: a real process keeps it to its end).
void release_source_guards();

// While an object lives, disks opened and volumes mounted on this thread stand for the running
// system's own writers and are not guarded. For models of the running system only.
class RunningSystemWrites {
public:
  RunningSystemWrites();
  ~RunningSystemWrites();
  RunningSystemWrites(const RunningSystemWrites &) = delete;
  RunningSystemWrites &operator=(const RunningSystemWrites &) = delete;
  static bool active();
};

} // namespace plat::storage
