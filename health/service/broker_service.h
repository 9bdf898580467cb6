// The disk health broker service ZelkDiskMonitor: the request runner that performs the viewer's
// drive and start-up-key calls, the worker that serves the channel, the service main and
// control handler, and the program's "-i" / "-u" command lines.
//
// The shared block is written by an unprivileged client while this privileged service reads
// it, so the runner works on a private copy: every length, offset, string, handle and key in
// the copy is checked first, only the requests the viewer makes are run, and only the
// answers go back into the block.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "health/service/service_channel.h"
#include "platform/registry.h"
#include "platform/storage.h"

inline constexpr const char *kBrokerServiceName = "HealthView Service";
// The program whose start-up entry the service may write.
inline constexpr const char *kViewerProgramName = "HealthView";
inline constexpr const char *kRunKeyPath = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char *kRunValueName = "HealthView";

// The drive handles and registry keys opened for clients and not closed yet. Handles are
// numbers of this table, never reused while the service runs.
class BrokerHandleTable {
public:
  // A client that loops on opens without closes must not exhaust the service's descriptors.
  static constexpr size_t kMaxEntries = 64;

  // The handle of the new entry; 0 when the table is full.
  uint64_t AddDevice(plat::storage::Disk disk);
  uint64_t AddKey(plat::registry::Key key);
  // The entry of a handle, or null when the handle is not in the table as that kind.
  plat::storage::Disk *Device(uint64_t handle);
  plat::registry::Key *Key(uint64_t handle);
  void Remove(uint64_t handle);
  size_t size() const { return entries_.size(); }

private:
  uint64_t Add(std::variant<plat::storage::Disk, plat::registry::Key> entry);
  std::map<uint64_t, std::variant<plat::storage::Disk, plat::registry::Key>> entries_;
  uint64_t next_ = 0x104; // handle-like values: nonzero and a multiple of 4
};

// Checks the request in `block` and runs it, writing its results into `block`. Only the
// requests the viewer makes run: a drive read is only the first sector (kViewerReadLength
// bytes at kViewerReadOffset); a device-control request only the viewer's S.M.A.R.T. identify,
// read and enable forms (ATA or miniport), the device descriptor query and the geometry. A
// refused request (unknown kind, a field out of range, a handle or key not in the table, a
// path, read, code, command, key or value the viewer never uses) calls nothing, adds a line
// to BrokerLogFile() and answers Result 0, LastError and RegistryStatus 87 (and Handle all
// ones for an open). Answers whether the request ran.
bool ExecuteRequest(ServiceRequestBlock &block, BrokerHandleTable &table);

// The log of refused requests: "ZelkDiskMonitor.log" in the machine folder (the host's state
// folder), one line per refusal with the local time, the kind and the reason; empty without
// a machine. It is not written past kMaxBrokerLogSize bytes.
inline constexpr const char *kBrokerLogName = "ZelkDiskMonitor.log";
inline constexpr uintmax_t kMaxBrokerLogSize = 1 << 20;
std::filesystem::path BrokerLogFile();

// The worker: serves requests on the channel until `stop` is set, looking at it at least
// every `poll_ms`. Answers the channel error that ended it (kChannelOk when told to stop).
// A request goes back into the block, and its client is woken, only while the block still
// holds that request (its Sequence): the answer to a client that gave up waiting is dropped.
// `run` checks and runs each request (ExecuteRequest, unless a test slows it).
using RequestRunner = std::function<bool(ServiceRequestBlock &, BrokerHandleTable &)>;
int BrokerWorker(const std::atomic<bool> &stop, uint32_t poll_ms = 200,
                 const RequestRunner &run = ExecuteRequest);

// The folder of the installed suite, where the only viewer whose start-up entry the service
// writes must lie: this program's own folder, unless set (tests; nullopt resets it).
std::filesystem::path BrokerProgramFolder();
void SetBrokerProgramFolder(std::optional<std::filesystem::path> folder);

// Service main and control handler of "HealthView Service".
void ServiceMain(const std::vector<std::string> &args);
void ServiceCtrlHandler(uint32_t control);

// The program: "-i" installs the service, "-u" removes it, anything else runs it under the
// service manager. Writes nothing and answers 0 in every case.
int ZelkDiskMonitorMain(const std::vector<std::string> &args);

// The program path that "-i" registers: the program's own path in double quotes; empty when
// that does not fit 255 characters with its terminator.
std::string QuotedServicePath(const std::string &program_path);
