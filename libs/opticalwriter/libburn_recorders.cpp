// Recorders over libburn: file-backed "stdio:" recorders of a test machine, host drives.
#include "libs/opticalwriter/libburn_recorders.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <libburn/libburn.h>

#include "libs/opticalwriter/media_types.h"
#include "platform/file.h"
#include "platform/host_places.h"
#include "platform/machine.h"

namespace opticalwriter {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kSectorBytes = 2048;
constexpr auto kPollInterval = std::chrono::milliseconds(20);
// A drive that has not told its medium state after this many polls is not ready.
constexpr int kStatusPolls = 1500;

int32_t HresultFromWin32(uint32_t err) {
  return static_cast<int32_t>(0x80070000u | (err & 0xFFFFu));
}

int32_t HresultFromErrno(int err) { return HresultFromWin32(plat::error_from_errno(err)); }

bool StartLibburn() {
  static std::once_flag once;
  static bool started = false;
  std::call_once(once, [] {
    started = burn::burn_initialize() != 0;
    // Drives are opened exclusively and named by their block device (/dev/srN), so a drive's
    // address is also the node its disc is read back through.
    if (started)
      burn::burn_preset_device_open(1 + 4, 0, 0);
    if (started)
      // Problems are queued, never printed: a write checks the queue to learn whether
      // libburn refused it.
      burn::burn_msgs_set_severities(const_cast<char *>("SORRY"), const_cast<char *>("NEVER"),
                                     const_cast<char *>("OpticalWriter"));
  });
  return started;
}

// libburn's drive list is one per process and not safe for concurrent scans and grabs.
std::mutex &DriveListMutex() {
  static std::mutex m;
  return m;
}
// Drives grabbed right now; a rescan of the host must wait until none is.
std::atomic<int> g_grabbedDrives{0};

// A drive grabbed for the time of one operation.
class GrabbedDrive {
public:
  GrabbedDrive() = default;
  GrabbedDrive(const GrabbedDrive &) = delete;
  GrabbedDrive &operator=(const GrabbedDrive &) = delete;
  ~GrabbedDrive() { Release(false); }

  // load: close the tray and load the medium first.
  int32_t Grab(const std::string &address, bool load) {
    if (!StartLibburn())
      return OPTICAL_E_FAIL;
    std::lock_guard<std::mutex> lock(DriveListMutex());
    std::vector<char> adr(address.begin(), address.end());
    adr.push_back('\0');
    burn::burn_drive_info *infos = nullptr;
    if (burn::burn_drive_scan_and_grab(&infos, adr.data(), load ? 1 : 0) != 1) {
      if (infos)
        burn::burn_drive_info_free(infos);
      return OPTICAL_E_RECORDER_NOT_READY;
    }
    infos_ = infos;
    ++g_grabbedDrives;
    return OPTICAL_S_OK;
  }

  void Release(bool eject) {
    if (!infos_)
      return;
    std::lock_guard<std::mutex> lock(DriveListMutex());
    burn::burn_drive_release(infos_[0].drive, eject ? 1 : 0);
    burn::burn_drive_info_free(infos_);
    infos_ = nullptr;
    --g_grabbedDrives;
  }

  burn::burn_drive *drive() const { return infos_ ? infos_[0].drive : nullptr; }
  const burn::burn_drive_info &info() const { return infos_[0]; }

  // The medium state once the drive has told it; BURN_DISC_UNREADY when it never did.
  burn::burn_disc_status Status() const {
    for (int i = 0; i < kStatusPolls; ++i) {
      burn::burn_disc_status s = burn::burn_disc_get_status(drive());
      if (s != burn::BURN_DISC_UNREADY)
        return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return burn::BURN_DISC_UNREADY;
  }

private:
  burn::burn_drive_info *infos_ = nullptr;
};

// The state of one recorder's write, shared with the cancel request of another thread.
class WriteControl {
public:
  void Begin() {
    std::lock_guard<std::mutex> lock(mu_);
    requested_ = false;
    inProgress_ = true;
  }
  void End() {
    std::lock_guard<std::mutex> lock(mu_);
    inProgress_ = false;
    active_ = nullptr;
  }
  int32_t Cancel() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!inProgress_)
      return OPTICAL_E_WRITE_NOT_IN_PROGRESS;
    requested_ = true;
    if (active_)
      burn::burn_drive_cancel(active_);
    return OPTICAL_S_OK;
  }
  bool Requested() const { return requested_.load(); }
  // The drive a running write uses; cleared before the drive is released, so a cancel never
  // reaches a drive that is gone.
  void SetActive(burn::burn_drive *drive) {
    std::lock_guard<std::mutex> lock(mu_);
    active_ = drive;
  }

private:
  std::mutex mu_;
  burn::burn_drive *active_ = nullptr;
  bool inProgress_ = false;
  std::atomic<bool> requested_{false};
};

// Ends a write's control on every way out.
struct WriteScope {
  WriteControl &control;
  explicit WriteScope(WriteControl &c) : control(c) { control.Begin(); }
  ~WriteScope() { control.End(); }
};

WriteProgress Progress(int action) {
  WriteProgress p;
  p.action = action;
  return p;
}

int ActionOf(burn::burn_drive_status status) {
  switch (status) {
  case burn::BURN_DRIVE_SPAWNING:
  case burn::BURN_DRIVE_GRABBING:
    return BURN_ACTION_INITIALIZING_HARDWARE;
  case burn::BURN_DRIVE_FORMATTING:
    return BURN_ACTION_FORMATTING_MEDIA;
  case burn::BURN_DRIVE_WRITING:
  case burn::BURN_DRIVE_WRITING_LEADIN:
  case burn::BURN_DRIVE_WRITING_PREGAP:
  case burn::BURN_DRIVE_WRITING_SYNC:
    return BURN_ACTION_WRITING_DATA;
  case burn::BURN_DRIVE_WRITING_LEADOUT:
  case burn::BURN_DRIVE_CLOSING_TRACK:
  case burn::BURN_DRIVE_CLOSING_SESSION:
    return BURN_ACTION_FINALIZATION;
  default:
    return -1;
  }
}

int32_t ClampToInt32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// Where a write stands, turned into a progress record.
// Empties libburn's message queue; true when it held a problem (SORRY or worse). `busy`
// tells whether one of them was the refusal of a drive whose last operation is still
// winding down.
bool DrainLibburnMessages(bool *busy = nullptr) {
  bool any = false;
  char text[BURN_MSGS_MESSAGE_LEN];
  char severity[80];
  int code = 0, os_errno = 0;
  if (busy)
    *busy = false;
  while (burn::burn_msgs_obtain(const_cast<char *>("SORRY"), &code, text, &os_errno, severity) >
         0) {
    any = true;
    if (busy && std::strstr(text, "still going on"))
      *busy = true;
  }
  return any;
}

struct WriteState {
  Clock::time_point start = Clock::now();
  int32_t startLba = 0;
  int32_t sectors = 0;       // as the drive reports them, for progress
  int64_t image_sectors = 0; // what the image holds: the disc's new length
  int32_t written = 0;       // never goes back
  int32_t read = 0;
  uint32_t bufferTotal = 0, bufferFree = 0;

  WriteProgress Report(int action) const {
    WriteProgress p = Progress(action);
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    int32_t expected =
        written > 0 ? ClampToInt32(static_cast<int64_t>(elapsed * sectors / written)) : 0;
    p.values.elapsedTime = ClampToInt32(static_cast<int64_t>(elapsed));
    p.values.expectedTime = std::max(expected, p.values.elapsedTime);
    p.values.remainingTime = p.values.expectedTime - p.values.elapsedTime;
    p.values.startLba = startLba;
    p.values.sectorCount = sectors;
    p.values.lastReadLba = startLba + read;
    p.values.lastWrittenLba = startLba + written;
    p.values.totalSystemBuffer = ClampToInt32(bufferTotal);
    p.values.freeSystemBuffer = ClampToInt32(bufferFree);
    p.values.usedSystemBuffer = ClampToInt32(static_cast<int64_t>(bufferTotal) - bufferFree);
    return p;
  }
};

struct DiscModel {
  burn::burn_disc *disc = burn::burn_disc_create();
  burn::burn_session *session = burn::burn_session_create();
  burn::burn_track *track = burn::burn_track_create();
  burn::burn_write_opts *opts = nullptr;
  ~DiscModel() {
    if (opts)
      burn::burn_write_opts_free(opts);
    burn::burn_disc_free(disc);
    burn::burn_session_free(session);
    burn::burn_track_free(track);
  }
};

// Writes one data track from the image to a grabbed drive and closes the disc, reporting
// progress while libburn's writer thread runs. *state tells where the write ended.
int32_t RunWrite(burn::burn_drive *drive, ImageStream &image, const WriteProgressFn &progress,
                 WriteControl &control, WriteState *state) {
  progress(Progress(BURN_ACTION_INITIALIZING_HARDWARE));
  DiscModel model;
  if (!model.disc || !model.session || !model.track)
    return OPTICAL_E_OUTOFMEMORY;
  burn::burn_track_define_data(model.track, 0, 0, 1, BURN_MODE1);
  if (burn::burn_track_set_source(model.track, image.get()) != burn::BURN_SOURCE_OK)
    return OPTICAL_E_FAIL;
  burn::burn_session_add_track(model.session, model.track, BURN_POS_END);
  burn::burn_disc_add_session(model.disc, model.session, BURN_POS_END);
  model.opts = burn::burn_write_opts_new(drive);
  if (!model.opts)
    return OPTICAL_E_OUTOFMEMORY;
  // A closed disc: nothing can be appended later.
  burn::burn_write_opts_set_multi(model.opts, 0);
  char reasons[BURN_REASONS_LEN] = {};
  if (burn::burn_write_opts_auto_write_type(model.opts, model.disc, reasons, 2) ==
      burn::BURN_WRITE_NONE)
    return OPTICAL_E_MEDIUM_INCOMPATIBLE;
  if (control.Requested())
    return OPTICAL_E_CANCELLED;

  int64_t size = image.size();
  state->image_sectors = (size + kSectorBytes - 1) / kSectorBytes;
  state->sectors = ClampToInt32(state->image_sectors);
  state->start = Clock::now();
  // The worker of an earlier operation on this drive can still be winding down although the
  // drive already reads idle; libburn then refuses the write at once. Wait (bounded) and ask
  // again.
  DrainLibburnMessages();
  control.SetActive(drive);
  for (int attempt = 0;; ++attempt) {
    burn::burn_disc_write(model.opts, model.disc);
    if (burn::burn_drive_get_status(drive, nullptr) != burn::BURN_DRIVE_IDLE)
      break;
    bool busy = false;
    if (!DrainLibburnMessages(&busy))
      break;
    if (!busy || attempt >= 500 || control.Requested()) {
      control.SetActive(nullptr);
      return control.Requested() ? OPTICAL_E_CANCELLED : OPTICAL_E_WRITE_FAILED;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  int lastAction = -1;
  int32_t lastWritten = -1;
  for (;;) {
    burn::burn_progress p{};
    burn::burn_drive_status status = burn::burn_drive_get_status(drive, &p);
    if (status == burn::BURN_DRIVE_IDLE)
      break;
    if (control.Requested() && status == burn::BURN_DRIVE_WRITING)
      burn::burn_drive_cancel(drive);
    int action = ActionOf(status);
    if (action == BURN_ACTION_WRITING_DATA && p.sectors > 0) {
      state->startLba = p.start_sector;
      state->sectors = p.sectors;
      state->written = std::max(state->written, std::min(p.sector, p.sectors));
      int64_t sent = p.buffered_bytes / kSectorBytes;
      state->read = std::max(state->read, ClampToInt32(std::min<int64_t>(
                                              std::max<int64_t>(sent, state->written), p.sectors)));
      state->bufferTotal = p.buffer_capacity;
      state->bufferFree = p.buffer_available;
    }
    if (action >= 0 && (action != lastAction || state->written != lastWritten)) {
      progress(state->Report(action));
      lastAction = action;
      lastWritten = state->written;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  control.SetActive(nullptr);
  // A write that libburn refused before it began leaves the drive idle and "well written";
  // only its queued complaint tells, and a refused write must never count as a burn.
  bool complained = DrainLibburnMessages();
  if (!burn::burn_drive_wrote_well(drive) || complained)
    return control.Requested() ? OPTICAL_E_CANCELLED : OPTICAL_E_WRITE_FAILED;
  return OPTICAL_S_OK;
}

// The last reports of a write that went well: everything written, finalised, completed.
void ReportFinished(WriteState state, const WriteProgressFn &progress) {
  state.written = state.sectors;
  state.read = state.sectors;
  progress(state.Report(BURN_ACTION_WRITING_DATA));
  progress(state.Report(BURN_ACTION_FINALIZATION));
  progress(Progress(BURN_ACTION_COMPLETED));
}

// Erase progress in whole seconds: an expected total of at least 1, never below the elapsed
// time, and elapsed == total in the last report.
class EraseClock {
public:
  EraseClock(const EraseProgressFn &progress, double estimate)
      : progress_(progress), estimate_(std::max(1.0, estimate)) {
    progress_(0, Seconds(estimate_));
  }
  void Step(double fraction) {
    double elapsed = Elapsed();
    double total = fraction > 0 ? elapsed / fraction : estimate_;
    int32_t e = ClampToInt32(static_cast<int64_t>(elapsed));
    int32_t t = std::max({Seconds(total), e, 1});
    progress_(e, t);
  }
  void Done() {
    int32_t t = std::max(1, Seconds(Elapsed()));
    progress_(t, t);
  }

private:
  double Elapsed() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }
  static int32_t Seconds(double s) { return ClampToInt32(static_cast<int64_t>(s + 0.999)); }
  const EraseProgressFn &progress_;
  double estimate_;
  Clock::time_point start_ = Clock::now();
};

// ---------------------------------------------------------------- file-backed recorders

// Tray state of the file-backed recorders of this process, by image path.
std::mutex g_trayMutex;
std::set<std::string> g_openTrays;

bool TrayOpen(const std::string &image) {
  std::lock_guard<std::mutex> lock(g_trayMutex);
  return g_openTrays.count(image) != 0;
}

void SetTrayOpen(const std::string &image, bool open) {
  std::lock_guard<std::mutex> lock(g_trayMutex);
  if (open)
    g_openTrays.insert(image);
  else
    g_openTrays.erase(image);
}

// What a file-backed drive writes: it stands in for a DVD writer (CD-R/RW, DVD+R/RW, DVD-R/RW).
std::vector<int32_t> FileDriveMediaTypes() { return {2, 3, 6, 7, 9, 10}; }

std::string StdioAddress(const plat::RecorderSpec &spec) { return "stdio:" + spec.image.string(); }

class FileRecorder final : public Recorder {
public:
  int32_t InitializeDiscRecorder(const std::string &uniqueId) override {
    auto machine = plat::current_machine();
    if (!machine.ok())
      return HresultFromWin32(machine.error().code);
    for (const plat::RecorderSpec &spec : (*machine)->recorders) {
      if (StdioAddress(spec) != uniqueId)
        continue;
      // A drive libburn cannot open now (its folder is missing) is not set up.
      GrabbedDrive probe;
      int32_t hr = probe.Grab(uniqueId, false);
      if (Failed(hr))
        return hr;
      spec_ = spec;
      address_ = uniqueId;
      path_ = spec.image.string();
      return OPTICAL_S_OK;
    }
    return OPTICAL_E_RECORDER_NOT_READY;
  }

  int32_t GetVolumePathNames(std::vector<std::string> *paths) override {
    paths->clear();
    if (spec_.letter)
      paths->push_back(std::string(1, spec_.letter) + ":\\");
    return OPTICAL_S_OK;
  }

  int32_t IsRecorderSupported(bool *supported) override {
    *supported = true;
    return OPTICAL_S_OK;
  }

  int32_t GetSupportedMediaTypes(std::vector<int32_t> *types) override {
    *types = FileDriveMediaTypes();
    return OPTICAL_S_OK;
  }

  int32_t GetProductId(std::string *product) override {
    *product = spec_.product;
    return OPTICAL_S_OK;
  }

  int32_t GetDevicePath(std::string *path) override {
    if (Medium() == Kind::None)
      return OPTICAL_E_NO_MEDIUM;
    *path = path_;
    return OPTICAL_S_OK;
  }

  int32_t GetTotalSectorsOnMedia(int32_t *sectors) override {
    switch (Medium()) {
    case Kind::None:
      return OPTICAL_E_NO_MEDIUM;
    case Kind::ReadOnly: {
      int64_t size = 0;
      int32_t hr = ImageSize(&size);
      if (Failed(hr))
        return hr;
      *sectors = ClampToInt32((size + kSectorBytes - 1) / kSectorBytes);
      return OPTICAL_S_OK;
    }
    case Kind::Writable:
      *sectors = kFileDiscSectors;
      return OPTICAL_S_OK;
    }
    return OPTICAL_E_FAIL;
  }

  int32_t GetFreeSectorsOnMedia(int32_t *sectors) override {
    // The library closes every disc it writes, so a written disc has no free sectors.
    bool blank = false;
    int32_t hr = GetMediaHeuristicallyBlank(&blank);
    if (Failed(hr))
      return hr;
    *sectors = blank ? kFileDiscSectors : 0;
    return OPTICAL_S_OK;
  }

  int32_t GetMediaHeuristicallyBlank(bool *blank) override {
    switch (Medium()) {
    case Kind::None:
      return OPTICAL_E_NO_MEDIUM;
    case Kind::ReadOnly:
      *blank = false;
      return OPTICAL_S_OK;
    case Kind::Writable: {
      int64_t size = 0;
      int32_t hr = ImageSize(&size);
      if (Failed(hr))
        return hr;
      *blank = size == 0;
      return OPTICAL_S_OK;
    }
    }
    return OPTICAL_E_FAIL;
  }

  int32_t GetCurrentPhysicalMediaType(int32_t *type) override {
    switch (Medium()) {
    case Kind::None:
      return OPTICAL_E_NO_MEDIUM;
    case Kind::ReadOnly:
      *type = 4; // DVD ROM
      return OPTICAL_S_OK;
    case Kind::Writable:
      *type = 10; // DVD-RW
      return OPTICAL_S_OK;
    }
    return OPTICAL_E_FAIL;
  }

  int32_t Write(ImageStream &image, const WriteProgressFn &progress) override {
    WriteScope scope(control_);
    progress(Progress(BURN_ACTION_VALIDATING_MEDIA));
    Kind medium = Medium();
    if (medium == Kind::None)
      return OPTICAL_E_NO_MEDIUM;
    if (medium == Kind::ReadOnly)
      return OPTICAL_E_WRITE_PROTECTED;
    if (control_.Requested())
      return OPTICAL_E_CANCELLED;
    GrabbedDrive drive;
    int32_t hr = drive.Grab(address_, false);
    if (Failed(hr))
      return hr;
    if (drive.Status() == burn::BURN_DISC_UNREADY)
      return OPTICAL_E_RECORDER_NOT_READY;
    WriteState state;
    hr = RunWrite(drive.drive(), image, progress, control_, &state);
    drive.Release(false);
    if (Failed(hr))
      return hr;
    // The disc now holds exactly this image: what an earlier, longer image left behind the
    // new one goes. The length comes from the image itself: the drive's progress counts can
    // be caught mid-update and must not cut the image.
    std::error_code ec;
    std::filesystem::resize_file(path_, static_cast<uint64_t>(state.image_sectors) * kSectorBytes,
                                 ec);
    if (ec)
      return HresultFromErrno(ec.value());
    scope.control.End();
    ReportFinished(state, progress);
    return OPTICAL_S_OK;
  }

  int32_t CancelWrite() override { return control_.Cancel(); }

  int32_t EraseMedia(bool full, const EraseProgressFn &progress) override {
    Kind medium = Medium();
    if (medium == Kind::None)
      return OPTICAL_E_NO_MEDIUM;
    if (medium == Kind::ReadOnly)
      return OPTICAL_E_WRITE_PROTECTED;
    int64_t size = 0;
    int32_t hr = ImageSize(&size);
    if (Failed(hr))
      return hr;
    constexpr int64_t kChunk = 1 << 20;
    EraseClock clock(progress, full ? static_cast<double>(size) / (8 * kChunk) : 1.0);
    if (full && size > 0) {
      auto file = plat::File::open(path_, plat::FileAccess::ReadWrite);
      if (!file)
        return HresultFromWin32(file.error().code);
      const std::vector<uint8_t> zeros(kChunk, 0);
      for (int64_t done = 0; done < size;) {
        size_t n = static_cast<size_t>(std::min(kChunk, size - done));
        if (auto w = file->write_at(static_cast<uint64_t>(done), std::span(zeros).first(n)); !w)
          return HresultFromWin32(w.error().code);
        done += static_cast<int64_t>(n);
        clock.Step(static_cast<double>(done) / static_cast<double>(size));
      }
      if (auto synced = file->sync(); !synced)
        return HresultFromWin32(synced.error().code);
      if (auto closed = file->close(); !closed)
        return HresultFromWin32(closed.error().code);
    }
    std::error_code ec;
    std::filesystem::resize_file(path_, 0, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      return HresultFromErrno(ec.value());
    clock.Done();
    return OPTICAL_S_OK;
  }

  int32_t EjectMedia() override {
    SetTrayOpen(path_, true);
    return OPTICAL_S_OK;
  }

  int32_t CloseTray() override {
    SetTrayOpen(path_, false);
    return OPTICAL_S_OK;
  }

private:
  enum class Kind { None, ReadOnly, Writable };

  Kind Medium() const {
    if (!spec_.medium || TrayOpen(path_))
      return Kind::None;
    return spec_.read_only ? Kind::ReadOnly : Kind::Writable;
  }

  // Size of the image file; a missing file is an empty disc.
  int32_t ImageSize(int64_t *size) const {
    auto st = plat::file_status(path_);
    if (!st) {
      if (st.error().code == plat::kFileNotFound) {
        *size = 0;
        return OPTICAL_S_OK;
      }
      return HresultFromWin32(st.error().code);
    }
    *size = static_cast<int64_t>(st->size);
    return OPTICAL_S_OK;
  }

  plat::RecorderSpec spec_;
  std::string address_;
  std::string path_;
  WriteControl control_;
};

class FileRecorderSource final : public RecorderSource {
public:
  int32_t IsSupportedEnvironment(bool *supported) override {
    auto machine = plat::current_machine();
    if (!machine.ok())
      return HresultFromWin32(machine.error().code);
    *supported = !(*machine)->recorders.empty();
    return OPTICAL_S_OK;
  }

  int32_t GetCount(int *count) override {
    auto machine = plat::current_machine();
    if (!machine.ok())
      return HresultFromWin32(machine.error().code);
    *count = static_cast<int>((*machine)->recorders.size());
    return OPTICAL_S_OK;
  }

  int32_t GetUniqueId(int index, std::string *uniqueId) override {
    auto machine = plat::current_machine();
    if (!machine.ok())
      return HresultFromWin32(machine.error().code);
    const auto &recorders = (*machine)->recorders;
    if (index < 0 || static_cast<size_t>(index) >= recorders.size())
      return OPTICAL_E_INVALIDARG;
    *uniqueId = StdioAddress(recorders[static_cast<size_t>(index)]);
    return OPTICAL_S_OK;
  }

  int32_t CreateRecorder(std::unique_ptr<Recorder> *recorder) override {
    *recorder = std::make_unique<FileRecorder>();
    return OPTICAL_S_OK;
  }
};

// ---------------------------------------------------------------- host drives

struct HostDrive {
  std::string address;
  std::string product;
  bool writes = false;
  std::vector<int32_t> mediaTypes; // what it writes
  char letter = 0;
};

// The host's drives as the last scan found them.
class HostScan {
public:
  explicit HostScan(std::set<char> usedLetters) : usedLetters_(std::move(usedLetters)) {}

  // Scans again unless a drive is in use (a scan would disturb it); then the last list stays.
  // Under the test guard the drives are the file-backed ones it admits, never a real one.
  int32_t Rescan() {
    if (!StartLibburn())
      return OPTICAL_E_FAIL;
    auto admitted = plat::host::admitted_recorders();
    if (!admitted)
      return HresultFromWin32(admitted.error().code);
    std::lock_guard<std::mutex> lock(DriveListMutex());
    if (g_grabbedDrives.load() > 0 && scanned_)
      return OPTICAL_S_OK;
    std::vector<HostDrive> found;
    if (admitted->has_value()) {
      for (const std::filesystem::path &file : **admitted) {
        std::string address = "stdio:" + file.string();
        burn::burn_drive_info *infos = nullptr;
        if (burn::burn_drive_scan_and_grab(&infos, address.data(), 0) != 1) {
          if (infos)
            burn::burn_drive_info_free(infos);
          return OPTICAL_E_FAIL;
        }
        // libburn tells such a drive by its bare path and no write abilities; it is grabbed
        // again by its "stdio:" address and writes what a test machine's recorder writes.
        HostDrive d = Describe(infos[0]);
        d.address = address;
        d.writes = true;
        d.mediaTypes = FileDriveMediaTypes();
        found.push_back(std::move(d));
        burn::burn_drive_release(infos[0].drive, 0);
        burn::burn_drive_info_free(infos);
      }
    } else {
      burn::burn_drive_info *infos = nullptr;
      unsigned int count = 0;
      int r = 0;
      for (int i = 0; i < kStatusPolls && (r = burn::burn_drive_scan(&infos, &count)) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (r <= 0)
        return OPTICAL_E_FAIL;
      for (unsigned int i = 0; i < count; ++i)
        found.push_back(Describe(infos[i]));
      burn::burn_drive_info_free(infos);
    }
    char next = 'D';
    for (HostDrive &d : found) {
      while (next <= 'Z' && usedLetters_.count(next))
        ++next;
      if (next <= 'Z')
        d.letter = next++;
    }
    std::lock_guard<std::mutex> listLock(mu_);
    drives_ = std::move(found);
    scanned_ = true;
    return OPTICAL_S_OK;
  }

  std::vector<HostDrive> Drives() const {
    std::lock_guard<std::mutex> lock(mu_);
    return drives_;
  }

private:
  // A drive as libburn describes it: its address, product and the media it writes.
  static HostDrive Describe(const burn::burn_drive_info &info) {
    HostDrive d;
    char adr[BURN_DRIVE_ADR_LEN] = {};
    if (burn::burn_drive_d_get_adr(info.drive, adr) > 0)
      d.address = adr;
    d.product = info.product;
    d.writes = info.write_cdr || info.write_cdrw || info.write_dvdr || info.write_dvdram;
    int num = 0;
    int profiles[64] = {};
    char current[64] = {};
    burn::burn_drive_get_all_profiles(info.drive, &num, profiles, current);
    for (int k = 0; k < num && k < 64; ++k) {
      int32_t type = MediaTypeFromProfile(profiles[k]);
      if (type != 0 && !IsReadOnlyMediaType(type) &&
          std::find(d.mediaTypes.begin(), d.mediaTypes.end(), type) == d.mediaTypes.end()) {
        d.mediaTypes.push_back(type);
        d.writes = true;
      }
    }
    return d;
  }

  std::set<char> usedLetters_;
  mutable std::mutex mu_;
  std::vector<HostDrive> drives_;
  bool scanned_ = false;
};

class DriveRecorder final : public Recorder {
public:
  explicit DriveRecorder(std::shared_ptr<HostScan> scan) : scan_(std::move(scan)) {}

  int32_t InitializeDiscRecorder(const std::string &uniqueId) override {
    for (const HostDrive &d : scan_->Drives()) {
      if (d.address == uniqueId && !uniqueId.empty()) {
        drive_ = d;
        return OPTICAL_S_OK;
      }
    }
    return OPTICAL_E_RECORDER_NOT_READY;
  }

  int32_t GetVolumePathNames(std::vector<std::string> *paths) override {
    paths->clear();
    if (drive_.letter)
      paths->push_back(std::string(1, drive_.letter) + ":\\");
    return OPTICAL_S_OK;
  }

  int32_t IsRecorderSupported(bool *supported) override {
    *supported = drive_.writes;
    return OPTICAL_S_OK;
  }

  int32_t GetSupportedMediaTypes(std::vector<int32_t> *types) override {
    *types = drive_.mediaTypes;
    return OPTICAL_S_OK;
  }

  int32_t GetProductId(std::string *product) override {
    *product = drive_.product;
    return OPTICAL_S_OK;
  }

  // libburn's address of a drive is its device node; a file-backed drive's address is the
  // file behind "stdio:".
  int32_t GetDevicePath(std::string *path) override {
    constexpr std::string_view kStdio = "stdio:";
    std::string_view address = drive_.address;
    if (address.starts_with(kStdio))
      address.remove_prefix(kStdio.size());
    if (address.empty())
      return OPTICAL_E_RECORDER_NOT_READY;
    *path = std::string(address);
    return OPTICAL_S_OK;
  }

  int32_t GetTotalSectorsOnMedia(int32_t *sectors) override {
    Probe p;
    int32_t hr = ProbeMedium(&p);
    if (Failed(hr))
      return hr;
    int64_t total = p.readCapacity;
    if (p.status == burn::BURN_DISC_BLANK || p.status == burn::BURN_DISC_APPENDABLE)
      total += p.available / kSectorBytes;
    *sectors = ClampToInt32(total);
    return OPTICAL_S_OK;
  }

  int32_t GetFreeSectorsOnMedia(int32_t *sectors) override {
    Probe p;
    int32_t hr = ProbeMedium(&p);
    if (Failed(hr))
      return hr;
    bool open = p.status == burn::BURN_DISC_BLANK || p.status == burn::BURN_DISC_APPENDABLE;
    *sectors = open ? ClampToInt32(p.available / kSectorBytes) : 0;
    return OPTICAL_S_OK;
  }

  int32_t GetMediaHeuristicallyBlank(bool *blank) override {
    Probe p;
    int32_t hr = ProbeMedium(&p);
    if (Failed(hr))
      return hr;
    *blank = p.status == burn::BURN_DISC_BLANK;
    if (p.status == burn::BURN_DISC_UNSUITABLE)
      return OPTICAL_E_BLANK_UNDETERMINED;
    return OPTICAL_S_OK;
  }

  int32_t GetCurrentPhysicalMediaType(int32_t *type) override {
    Probe p;
    int32_t hr = ProbeMedium(&p);
    if (Failed(hr))
      return hr;
    *type = MediaTypeFromProfile(p.profile);
    return OPTICAL_S_OK;
  }

  int32_t Write(ImageStream &image, const WriteProgressFn &progress) override {
    WriteScope scope(control_);
    progress(Progress(BURN_ACTION_VALIDATING_MEDIA));
    GrabbedDrive drive;
    int32_t hr = drive.Grab(drive_.address, false);
    if (Failed(hr))
      return hr;
    switch (drive.Status()) {
    case burn::BURN_DISC_BLANK:
    case burn::BURN_DISC_APPENDABLE:
      break;
    case burn::BURN_DISC_EMPTY:
      return OPTICAL_E_NO_MEDIUM;
    case burn::BURN_DISC_FULL:
      return OPTICAL_E_MEDIUM_NOT_WRITABLE;
    case burn::BURN_DISC_UNREADY:
      return OPTICAL_E_RECORDER_NOT_READY;
    default:
      return OPTICAL_E_MEDIUM_INCOMPATIBLE;
    }
    WriteState state;
    hr = RunWrite(drive.drive(), image, progress, control_, &state);
    drive.Release(false);
    if (Failed(hr))
      return hr;
    scope.control.End();
    ReportFinished(state, progress);
    return OPTICAL_S_OK;
  }

  int32_t CancelWrite() override { return control_.Cancel(); }

  int32_t EraseMedia(bool full, const EraseProgressFn &progress) override {
    GrabbedDrive drive;
    int32_t hr = drive.Grab(drive_.address, false);
    if (Failed(hr))
      return hr;
    burn::burn_disc_status status = drive.Status();
    if (status == burn::BURN_DISC_EMPTY)
      return OPTICAL_E_NO_MEDIUM;
    if (status == burn::BURN_DISC_UNREADY)
      return OPTICAL_E_RECORDER_NOT_READY;
    EraseClock clock(progress, full ? 600.0 : 60.0);
    if (status == burn::BURN_DISC_BLANK) { // nothing written: already erased
      clock.Done();
      return OPTICAL_S_OK;
    }
    if ((status != burn::BURN_DISC_FULL && status != burn::BURN_DISC_APPENDABLE) ||
        !burn::burn_disc_erasable(drive.drive()))
      return OPTICAL_E_MEDIUM_INCOMPATIBLE;
    burn::burn_disc_erase(drive.drive(), full ? 0 : 1);
    for (;;) {
      burn::burn_progress p{};
      burn::burn_drive_status st = burn::burn_drive_get_status(drive.drive(), &p);
      if (st == burn::BURN_DRIVE_IDLE)
        break;
      if (st == burn::BURN_DRIVE_ERASING && p.sectors > 0)
        clock.Step(static_cast<double>(p.sector) / p.sectors);
      std::this_thread::sleep_for(kPollInterval);
    }
    if (!burn::burn_drive_wrote_well(drive.drive()))
      return OPTICAL_E_ERASE_FAILED;
    drive.Release(false);
    clock.Done();
    return OPTICAL_S_OK;
  }

  int32_t EjectMedia() override {
    GrabbedDrive drive;
    int32_t hr = drive.Grab(drive_.address, false);
    if (Failed(hr))
      return hr;
    drive.Release(true);
    return OPTICAL_S_OK;
  }

  int32_t CloseTray() override {
    GrabbedDrive drive;
    return drive.Grab(drive_.address, true); // grabbing with load closes the tray
  }

private:
  struct Probe {
    burn::burn_disc_status status = burn::BURN_DISC_UNREADY;
    int profile = 0;
    int64_t readCapacity = 0;
    int64_t available = 0;
  };

  int32_t ProbeMedium(Probe *p) {
    GrabbedDrive drive;
    int32_t hr = drive.Grab(drive_.address, false);
    if (Failed(hr))
      return hr;
    p->status = drive.Status();
    if (p->status == burn::BURN_DISC_EMPTY)
      return OPTICAL_E_NO_MEDIUM;
    if (p->status == burn::BURN_DISC_UNREADY)
      return OPTICAL_E_RECORDER_NOT_READY;
    char name[80] = {};
    burn::burn_disc_get_profile(drive.drive(), &p->profile, name);
    int capacity = 0;
    if (p->status != burn::BURN_DISC_BLANK &&
        burn::burn_get_read_capacity(drive.drive(), &capacity, 0) > 0)
      p->readCapacity = capacity;
    p->available = burn::burn_disc_available_space(drive.drive(), nullptr);
    return OPTICAL_S_OK;
  }

  std::shared_ptr<HostScan> scan_;
  HostDrive drive_;
  WriteControl control_;
};

class HostRecorderSource final : public RecorderSource {
public:
  explicit HostRecorderSource(std::shared_ptr<HostScan> scan) : scan_(std::move(scan)) {}

  int32_t IsSupportedEnvironment(bool *supported) override {
    int32_t hr = scan_->Rescan();
    if (Failed(hr))
      return hr;
    *supported = !scan_->Drives().empty();
    return OPTICAL_S_OK;
  }

  int32_t GetCount(int *count) override {
    int32_t hr = scan_->Rescan();
    if (Failed(hr))
      return hr;
    *count = static_cast<int>(scan_->Drives().size());
    return OPTICAL_S_OK;
  }

  int32_t GetUniqueId(int index, std::string *uniqueId) override {
    std::vector<HostDrive> drives = scan_->Drives();
    if (index < 0 || static_cast<size_t>(index) >= drives.size())
      return OPTICAL_E_INVALIDARG;
    *uniqueId = drives[static_cast<size_t>(index)].address;
    return OPTICAL_S_OK;
  }

  int32_t CreateRecorder(std::unique_ptr<Recorder> *recorder) override {
    *recorder = std::make_unique<DriveRecorder>(scan_);
    return OPTICAL_S_OK;
  }

private:
  std::shared_ptr<HostScan> scan_;
};

} // namespace

int32_t CreateMachineDiscMaster(std::unique_ptr<RecorderSource> *master) {
  master->reset();
  // Every start reads the machine anew, so recorders added or changed since are seen.
  plat::reset_machine();
  auto machine = plat::current_machine();
  if (!machine.ok())
    return HresultFromWin32(machine.error().code);
  if (!StartLibburn())
    return OPTICAL_E_FAIL;
  if (!(*machine)->is_host) {
    *master = std::make_unique<FileRecorderSource>();
    return OPTICAL_S_OK;
  }
  std::set<char> used;
  for (const plat::VolumeSpec &v : (*machine)->volumes)
    used.insert(v.letter);
  *master = std::make_unique<HostRecorderSource>(std::make_shared<HostScan>(std::move(used)));
  return OPTICAL_S_OK;
}

} // namespace opticalwriter
