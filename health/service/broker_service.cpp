// The broker service: request checks and calls, the channel worker, the service main and
// control handler, and the install and remove command lines.
#include "health/service/broker_service.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "health/service/disk_control.h"
#include "health/service/smart_ioctl.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/services.h"
#include "platform/text.h"

namespace fs = std::filesystem;
namespace svc = plat::services;
namespace p = request_param;

// ---- BrokerHandleTable ----

uint64_t BrokerHandleTable::Add(std::variant<plat::storage::Disk, plat::registry::Key> entry) {
  if (entries_.size() >= kMaxEntries)
    return 0;
  const uint64_t handle = next_;
  next_ += 4;
  entries_.emplace(handle, std::move(entry));
  return handle;
}

uint64_t BrokerHandleTable::AddDevice(plat::storage::Disk disk) { return Add(std::move(disk)); }
uint64_t BrokerHandleTable::AddKey(plat::registry::Key key) { return Add(std::move(key)); }

plat::storage::Disk *BrokerHandleTable::Device(uint64_t handle) {
  auto it = entries_.find(handle);
  return it == entries_.end() ? nullptr : std::get_if<plat::storage::Disk>(&it->second);
}

plat::registry::Key *BrokerHandleTable::Key(uint64_t handle) {
  auto it = entries_.find(handle);
  return it == entries_.end() ? nullptr : std::get_if<plat::registry::Key>(&it->second);
}

void BrokerHandleTable::Remove(uint64_t handle) { entries_.erase(handle); }

// ---- ExecuteRequest ----

namespace {

constexpr uint32_t kOpenExisting = 3;
constexpr uint32_t kRegSz = 1;
// Device-control data may not overlap the request's own fields.
constexpr uint32_t kMinDataOffset = 0x20;
constexpr const char *kStartupSwitch = "\" /MEDIASTART";

// Reads and writes of the block at checked offsets (callers checked them against the end mark).
struct Fields {
  ServiceRequestBlock &block;
  uint64_t param;
  uint8_t *at(uint64_t field) const { return BlockBytes(&block) + param + field; }
  uint32_t u32(uint64_t field) const { return plat::le32(at(field)); }
  uint64_t u64(uint64_t field) const { return plat::le64(at(field)); }
  void put32(uint64_t field, uint32_t v) const { plat::put_le32(at(field), v); }
  void put64(uint64_t field, uint64_t v) const { plat::put_le64(at(field), v); }
};

// Whether bytes [offset, offset + size) of the block lie before the end mark.
bool BeforeEndMark(uint64_t offset, uint64_t size) {
  return offset <= kEndMarkOffset && size <= kEndMarkOffset - offset;
}

// A terminated UTF-16 string of at most max_units with its terminator, starting at `offset`
// of the block; nullopt when no terminator comes within the bound and before the end mark.
std::optional<std::u16string> ReadString(const ServiceRequestBlock &block, uint64_t offset,
                                         uint32_t max_units) {
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&block);
  std::u16string s;
  for (uint32_t i = 0; i < max_units; ++i) {
    const uint64_t at = offset + 2ull * i;
    if (!BeforeEndMark(at, 2))
      return std::nullopt;
    const char16_t unit = static_cast<char16_t>(plat::le16(bytes + at));
    if (unit == 0)
      return s;
    s += unit;
  }
  return std::nullopt;
}

bool NameIs(const std::optional<std::u16string> &name, std::string_view expected) {
  return name && plat::text::iequals_windows(plat::text::utf16_to_utf8(*name), expected);
}

bool IsFileKind(int32_t kind) {
  return kind == kRequestCreateFile || kind == kRequestDeviceIoControl ||
         kind == kRequestReadFile || kind == kRequestCloseHandle;
}

std::string Hex(uint32_t value, int digits = 1) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", digits, value);
  return text;
}

// The ATA registers of a S.M.A.R.T. command (the command and its signature cylinders).
bool IsSmartCommand(std::span<const uint8_t> regs) {
  return regs[sendcmd_in::kCommand] == kAtaSmart &&
         regs[sendcmd_in::kCylinderLow] == kSmartCylinderLow &&
         regs[sendcmd_in::kCylinderHigh] == kSmartCylinderHigh;
}

// The device-control requests the viewer sends, and nothing else: any other ATA command or
// miniport request would let a client run commands on the drive (read sectors, write logs,
// start self-tests) with the service's rights. Answers why a request is not one of them, or
// nothing. `in` holds the request's whole input.
std::optional<std::string> ControlRefusal(uint32_t code, std::span<const uint8_t> in) {
  switch (code) {
  case kSmartRcvDriveData:
  case kSmartSendDriveCommand: {
    if (in.size() < sendcmd_in::kRegistersSize)
      return "ATA registers missing";
    const uint8_t features = in[sendcmd_in::kFeatures];
    const bool viewer = code == kSmartRcvDriveData
                            ? in[sendcmd_in::kCommand] == kAtaIdentify ||
                                  (IsSmartCommand(in) &&
                                   (features == kSmartReadData || features == kSmartReadThresholds))
                            : IsSmartCommand(in) && features == kSmartEnable;
    if (!viewer)
      return "ATA command " + Hex(in[sendcmd_in::kCommand], 2) + "/" + Hex(features, 2) +
             " is not an identify, S.M.A.R.T. read or enable";
    return std::nullopt;
  }
  case kIoctlScsiMiniport: {
    // The viewer's enable request carries the registers but not the whole SENDCMDINPARAMS.
    if (in.size() < srb_io::kSize + sendcmd_in::kCommand + 1 ||
        std::memcmp(in.data() + srb_io::kSignature, srb_io::kSignatureText, 8) != 0)
      return "miniport request without its SCSIDISK head and ATA registers";
    const uint32_t control = plat::le32(in.data() + srb_io::kControlCode);
    const auto regs = in.subspan(srb_io::kSize);
    const uint8_t features = control == kMiniportEnableSmart ? kSmartEnable : 0;
    if (control < kMiniportIdentify || control > kMiniportEnableSmart || !IsSmartCommand(regs) ||
        regs[sendcmd_in::kFeatures] != features)
      return "miniport request " + Hex(control) + " is not an identify, S.M.A.R.T. read or enable";
    return std::nullopt;
  }
  case kIoctlStorageQueryProperty:
    if (in.size() < storage_query::kQuerySize ||
        plat::le32(in.data() + storage_query::kPropertyId) !=
            storage_query::kStorageDeviceProperty ||
        plat::le32(in.data() + storage_query::kQueryType) != storage_query::kPropertyStandardQuery)
      return "property query other than the device descriptor";
    return std::nullopt;
  case kIoctlDiskGetDriveGeometry:
  case kIoctlDiskGetDriveGeometryEx:
    if (!in.empty())
      return "geometry request with input";
    return std::nullopt;
  default:
    return "control code " + Hex(code) + " is not one the viewer sends";
  }
}

std::mutex g_ProgramFolderMutex;
std::optional<fs::path> g_ProgramFolder;

// Whether a file and the folder holding it belong to this service's own user (root for the
// installed service) and nobody else may change them.
bool OwnedAndGuarded(const fs::path &path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return false;
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The suite's own installed viewer: the program in this service's program folder, no link,
// with it and its folder owned by the service's user and writable by nobody else. The start-up
// entry is run for every user who logs on, so a file someone else could place or replace is
// never it.
bool IsInstalledViewer(const fs::path &file) {
  const fs::path folder = BrokerProgramFolder();
  std::error_code ec;
  if (folder.empty() || !fs::equivalent(file.parent_path(), folder, ec) || ec)
    return false;
  const fs::path installed = folder / file.filename();
  if (!fs::is_regular_file(fs::symlink_status(installed, ec)) || ec)
    return false;
  return OwnedAndGuarded(installed) && OwnedAndGuarded(folder);
}

// The one start-up entry the viewer writes: "\"<full path of the viewer>\" /MEDIASTART", as
// UTF-16LE characters without a terminator.
bool IsViewerStartupEntry(std::span<const uint8_t> data) {
  if (data.size() % 2 != 0)
    return false;
  const std::u16string units = plat::text::from_utf16le_bytes(data);
  if (units.find(u'\0') != std::u16string::npos)
    return false;
  const std::string text = plat::text::utf16_to_utf8(units);
  const std::string_view suffix = kStartupSwitch;
  if (text.size() < 2 + suffix.size() || text.front() != '"' ||
      text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  const std::string path = text.substr(1, text.size() - 1 - suffix.size());
  if (path.find('"') != std::string::npos)
    return false;
  const fs::path file(path);
  if (!file.is_absolute())
    return false;
  const std::string name = file.filename().string();
  if (!plat::text::iequals_windows(name, kViewerProgramName) &&
      !plat::text::iequals_windows(name, std::string(kViewerProgramName) + ".exe"))
    return false;
  return IsInstalledViewer(file);
}

const char *KindName(int32_t kind) {
  switch (kind) {
  case kRequestCreateFile:
    return "CreateFile";
  case kRequestDeviceIoControl:
    return "DeviceIoControl";
  case kRequestReadFile:
    return "ReadFile";
  case kRequestWriteFile:
    return "WriteFile";
  case kRequestCloseHandle:
    return "CloseHandle";
  case kRequestSetFilePointer:
    return "SetFilePointer";
  case kRequestRegOpenKeyEx:
    return "RegOpenKeyEx";
  case kRequestRegQueryValueEx:
    return "RegQueryValueEx";
  case kRequestRegSetValueEx:
    return "RegSetValueEx";
  case kRequestRegCloseKey:
    return "RegCloseKey";
  case kRequestRegDeleteValue:
    return "RegDeleteValue";
  case kRequestRegFlushKey:
    return "RegFlushKey";
  case kRequestRegCreateKeyEx:
    return "RegCreateKeyEx";
  default:
    return "unknown";
  }
}

// The checks of a request: why it may not run, or nothing when it may.
std::optional<std::string> RequestRefusal(ServiceRequestBlock &block, BrokerHandleTable &table) {
  const int32_t kind = block.RequestType;
  switch (kind) {
  case kRequestCreateFile:
  case kRequestDeviceIoControl:
  case kRequestReadFile:
  case kRequestCloseHandle:
  case kRequestRegOpenKeyEx:
  case kRequestRegSetValueEx:
  case kRequestRegCloseKey:
  case kRequestRegDeleteValue:
    break;
  default:
    return "a kind the viewer never sends";
  }
  const uint64_t param = block.ParamOffset;
  const uint32_t fixed = IsFileKind(kind) ? p::kFileFieldsEnd : p::kRegistryFieldsEnd;
  // The parameter area may not reach into the result fields, nor its fields past the end mark.
  if (param < offsetof(ServiceRequestBlock, Reserved24) || !BeforeEndMark(param, fixed))
    return "parameter area out of bounds";
  const Fields f{block, param};
  const std::optional<std::string> kBadHandle = "a handle or key the service did not open";
  const std::optional<std::string> kBadName = "a path, key or value the viewer never uses";
  const std::optional<std::string> kOutOfBounds = "data out of bounds";

  switch (kind) {
  case kRequestCreateFile: {
    auto path = ReadString(block, param + p::kPath, p::kMaxPathChars);
    if (path && f.u32(p::kDisposition) == kOpenExisting && f.u32(p::kFlags) == 0 &&
        plat::storage::parse_physical_drive_path(plat::text::utf16_to_utf8(*path)))
      return std::nullopt;
    return kBadName;
  }
  case kRequestDeviceIoControl: {
    const uint32_t in = f.u32(p::kInSize), out = f.u32(p::kOutSize);
    const uint32_t data = f.u32(p::kDataOffset);
    if (!table.Device(f.u64(p::kDevice)))
      return kBadHandle;
    if (data < kMinDataOffset || !BeforeEndMark(param + data, std::max(in, out)))
      return kOutOfBounds;
    return ControlRefusal(f.u32(p::kCode), {f.at(data), in});
  }
  case kRequestReadFile: {
    const uint32_t length = f.u32(p::kLength);
    const uint64_t offset = uint64_t{f.u32(p::kOffsetHigh)} << 32 | f.u32(p::kOffsetLow);
    if (!table.Device(f.u64(p::kDevice)))
      return kBadHandle;
    // The viewer reads the first sector for its disk signature; anything more would hand the
    // client every sector of every drive.
    if (length != kViewerReadLength || offset != kViewerReadOffset)
      return std::to_string(length) + " bytes at offset " + std::to_string(offset) +
             " (only the first sector is read)";
    const uint32_t data = f.u32(p::kDataOffset);
    if (data < kMinDataOffset || !BeforeEndMark(param + data, length))
      return kOutOfBounds;
    return std::nullopt;
  }
  case kRequestCloseHandle:
    return table.Device(block.Handle) ? std::nullopt : kBadHandle;
  case kRequestRegOpenKeyEx:
    if (f.u64(p::kKey) == kHkeyLocalMachine && f.u32(p::kOptions) == 0 &&
        NameIs(ReadString(block, param + p::kName, p::kMaxNameChars), kRunKeyPath))
      return std::nullopt;
    return kBadName;
  case kRequestRegSetValueEx: {
    const uint32_t size = f.u32(p::kDataSize);
    if (!table.Key(f.u64(p::kKey)))
      return kBadHandle;
    if (f.u32(p::kValueType) == kRegSz &&
        NameIs(ReadString(block, param + p::kName, p::kMaxNameChars), kRunValueName) &&
        BeforeEndMark(param + p::kValueData, size) &&
        IsViewerStartupEntry({f.at(p::kValueData), size}))
      return std::nullopt;
    return kBadName;
  }
  case kRequestRegCloseKey:
    return table.Key(f.u64(p::kKey)) ? std::nullopt : kBadHandle;
  case kRequestRegDeleteValue:
    if (!table.Key(f.u64(p::kKey)))
      return kBadHandle;
    if (NameIs(ReadString(block, param + p::kName, p::kMaxNameChars), kRunValueName))
      return std::nullopt;
    return kBadName;
  }
  return "a kind the viewer never sends";
}

// One line per refusal, so that an administrator sees who probes the service. The file stops
// growing at kMaxBrokerLogSize: a client looping on refused requests must not fill the disk.
// The service runs as root and the folder may be writable by others, so the log is opened
// without following a symbolic link and written only when it is a plain file.
void LogRefusal(int32_t kind, const std::string &reason) {
  const fs::path file = BrokerLogFile();
  if (file.empty())
    return;
  const std::string line = plat::iso_time(plat::now_local()) + " refused " + KindName(kind) +
                           " request (" + std::to_string(kind) + "): " + reason + "\n";
  auto log = plat::File::open(file, plat::FileAccess::Append, 0640);
  if (!log)
    return;
  auto st = log->status();
  if (st && st->regular && st->size < kMaxBrokerLogSize) {
    // One write per line, so lines never interleave.
    (void)log->write_all(std::span(reinterpret_cast<const uint8_t *>(line.data()), line.size()));
  }
}

void Refuse(ServiceRequestBlock &block) {
  block.Result = 0;
  block.LastError = plat::kInvalidParameter;
  block.RegistryStatus = plat::kInvalidParameter;
  if (block.RequestType == kRequestCreateFile)
    block.Handle = kInvalidBrokerHandle;
}

uint32_t StatusOf(const plat::Status &st) { return st.ok() ? 0 : st.error().code; }

void Run(ServiceRequestBlock &block, BrokerHandleTable &table) {
  const Fields f{block, block.ParamOffset};
  switch (block.RequestType) {
  case kRequestCreateFile: {
    auto path = ReadString(block, f.param + p::kPath, p::kMaxPathChars);
    // Every request the service answers only reads the drive.
    auto disk = plat::storage::Disk::open_path(plat::text::utf16_to_utf8(*path));
    uint64_t handle = disk ? table.AddDevice(std::move(*disk)) : 0;
    block.Result = handle != 0 ? 1 : 0;
    block.Handle = handle != 0 ? handle : kInvalidBrokerHandle;
    if (handle == 0)
      block.LastError = disk ? plat::kTooManyOpenFiles : disk.error().code;
    break;
  }
  case kRequestDeviceIoControl: {
    const uint32_t in = f.u32(p::kInSize), out = f.u32(p::kOutSize);
    uint8_t *data = f.at(f.u32(p::kDataOffset));
    std::vector<uint8_t> output(out);
    auto answer =
        DiskDeviceControl(*table.Device(f.u64(p::kDevice)), f.u32(p::kCode), {data, in}, output);
    const uint32_t returned = answer ? std::min(*answer, out) : 0;
    block.Result = answer ? 1 : 0;
    f.put32(p::kReturned, returned);
    std::copy_n(output.begin(), returned, data);
    break;
  }
  case kRequestReadFile: {
    const uint32_t length = f.u32(p::kLength);
    const uint64_t offset = uint64_t{f.u32(p::kOffsetHigh)} << 32 | f.u32(p::kOffsetLow);
    std::vector<uint8_t> buffer(length);
    auto st = table.Device(f.u64(p::kDevice))->read(offset, buffer);
    block.Result = st ? 1 : 0;
    f.put32(p::kDone, st ? length : 0);
    if (st)
      std::copy(buffer.begin(), buffer.end(), f.at(f.u32(p::kDataOffset)));
    break;
  }
  case kRequestCloseHandle:
    table.Remove(block.Handle);
    block.Result = 1;
    break;
  case kRequestRegOpenKeyEx: {
    auto key = plat::registry::Key::open(plat::registry::Root::LocalMachine, kRunKeyPath,
                                         plat::registry::Access::ReadWrite);
    uint64_t handle = key ? table.AddKey(std::move(*key)) : 0;
    f.put64(p::kOpenedKey, handle);
    block.RegistryStatus =
        handle != 0 ? 0 : (key ? uint32_t{plat::kTooManyOpenFiles} : key.error().code);
    break;
  }
  case kRequestRegSetValueEx:
    block.RegistryStatus = StatusOf(
        table.Key(f.u64(p::kKey))
            ->set_value(kRunValueName, kRegSz, {f.at(p::kValueData), f.u32(p::kDataSize)}));
    break;
  case kRequestRegCloseKey:
    table.Remove(f.u64(p::kKey));
    block.RegistryStatus = 0;
    break;
  case kRequestRegDeleteValue:
    block.RegistryStatus = StatusOf(table.Key(f.u64(p::kKey))->delete_value(kRunValueName));
    break;
  }
}

} // namespace

fs::path BrokerProgramFolder() {
  {
    std::lock_guard<std::mutex> lock(g_ProgramFolderMutex);
    if (g_ProgramFolder)
      return *g_ProgramFolder;
  }
  return plat::program_path().parent_path();
}

void SetBrokerProgramFolder(std::optional<fs::path> folder) {
  std::lock_guard<std::mutex> lock(g_ProgramFolderMutex);
  g_ProgramFolder = std::move(folder);
}

fs::path BrokerLogFile() {
  auto machine = plat::current_machine();
  return machine ? (*machine)->root / kBrokerLogName : fs::path();
}

bool ExecuteRequest(ServiceRequestBlock &block, BrokerHandleTable &table) {
  if (auto refusal = RequestRefusal(block, table)) {
    LogRefusal(block.RequestType, *refusal);
    Refuse(block);
    return false;
  }
  Run(block, table);
  return true;
}

// ---- BrokerWorker ----

int BrokerWorker(const std::atomic<bool> &stop, uint32_t poll_ms, const RequestRunner &run) {
  int error = kChannelOk;
  auto channel = CServiceChannel::Create(&error);
  if (!channel)
    return error;
  BrokerHandleTable table;
  // The client may write the shared block at any moment: checks and calls work on a private
  // copy, which then goes back whole.
  auto copy = std::make_unique<ServiceRequestBlock>();
  while (!stop.load()) {
    if (!channel->WaitForRequest(poll_ms))
      continue;
    ServiceRequestBlock *shared = channel->MarkEnd();
    std::memcpy(copy.get(), shared, sizeof *copy);
    run(*copy, table);
    const bool intact = copy->EndMark == kEndMark;
    // A client whose wait ran out has left, and the next one may have put its own request in
    // the block meanwhile: the late answer must not overwrite it, nor wake that client.
    if (shared->Sequence != copy->Sequence)
      continue;
    std::memcpy(shared, copy.get(), sizeof *copy);
    channel->SignalReply();
    if (!intact)
      return kChannelEndMarkChanged;
  }
  return kChannelOk;
}

// ---- The service ----

namespace {

std::mutex g_StateMutex;
std::condition_variable g_StateChanged;
bool g_Running = false;
svc::StatusHandle g_StatusHandle = 0;
svc::ServiceStatus g_Status;

void ReportStatus(uint32_t state) {
  std::lock_guard<std::mutex> lock(g_StateMutex);
  g_Status.current_state = state;
  (void)svc::set_status(g_StatusHandle, g_Status);
}

} // namespace

void ServiceCtrlHandler(uint32_t control) {
  std::lock_guard<std::mutex> lock(g_StateMutex);
  switch (control) {
  case svc::kControlStop:
    g_Status.current_state = svc::kStopPending;
    g_Status.win32_exit_code = 0;
    g_Status.check_point = 0;
    g_Status.wait_hint = 0;
    g_Running = false;
    g_StateChanged.notify_all();
    break;
  case svc::kControlPause:
    g_Status.current_state = svc::kPaused;
    break;
  case svc::kControlContinue:
    g_Status.current_state = svc::kRunning;
    break;
  default:
    break;
  }
  (void)svc::set_status(g_StatusHandle, g_Status);
}

void ServiceMain(const std::vector<std::string> &) {
  {
    std::lock_guard<std::mutex> lock(g_StateMutex);
    g_Status = {};
    g_Status.type = svc::kWin32OwnProcess;
    g_Status.current_state = svc::kStartPending;
    g_Status.controls_accepted = svc::kAcceptStop;
  }
  auto handle = svc::register_handler(kBrokerServiceName, ServiceCtrlHandler);
  if (!handle)
    return;
  {
    std::lock_guard<std::mutex> lock(g_StateMutex);
    g_StatusHandle = *handle;
    g_Running = true;
  }
  ReportStatus(svc::kRunning);

  std::atomic<bool> stop{false};
  std::atomic<bool> worker_ended{false};
  std::thread worker;
  try {
    worker = std::thread([&] {
      (void)BrokerWorker(stop);
      // A worker that cannot serve (no channel, a damaged block) stops the service.
      worker_ended.store(true);
      std::lock_guard<std::mutex> lock(g_StateMutex);
      g_Running = false;
      g_StateChanged.notify_all();
    });
  } catch (const std::system_error &) {
    ReportStatus(svc::kStopped);
    return;
  }
  {
    std::unique_lock<std::mutex> lock(g_StateMutex);
    while (g_Running)
      g_StateChanged.wait_for(lock, std::chrono::milliseconds(3000));
  }
  // The worker looks at its stop flag between requests, at least every 200 ms.
  stop.store(true);
  worker.join();
  ReportStatus(svc::kStopped);
}

// ---- The program ----

std::string QuotedServicePath(const std::string &program_path) {
  std::string quoted = "\"" + program_path + "\"";
  // The service manager's limit: 255 characters with the terminator.
  if (plat::text::utf8_to_utf16(quoted).size() + 1 > 255)
    return {};
  return quoted;
}

int ZelkDiskMonitorMain(const std::vector<std::string> &args) {
  const std::string first = args.empty() ? "" : args[0];
  if (plat::text::iequals_windows(first, "-i")) {
    auto manager = svc::Manager::open(svc::kManagerAllAccess);
    if (!manager)
      return 0;
    const fs::path self = plat::program_path();
    const std::string quoted = self.empty() ? std::string() : QuotedServicePath(self.string());
    if (quoted.empty())
      return 0;
    svc::Config config;
    config.type = svc::kWin32OwnProcess | svc::kInteractiveProcess;
    config.start_type = svc::kAutoStart;
    config.error_control = svc::kErrorNormal;
    config.image_path = quoted;
    config.display_name = kBrokerServiceName;
    (void)manager->create_service(kBrokerServiceName, config);
    return 0;
  }
  if (plat::text::iequals_windows(first, "-u")) {
    auto manager = svc::Manager::open(svc::kManagerAllAccess);
    if (!manager)
      return 0;
    if (auto service = manager->open_service(kBrokerServiceName, svc::kServiceAllAccess))
      (void)service->remove();
    return 0;
  }
  const svc::TableEntry table[] = {{kBrokerServiceName, ServiceMain}};
  (void)svc::run_dispatcher(table);
  return 0;
}
