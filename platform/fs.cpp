// Windows paths to host paths: case-insensitive lookup, and volume mounts under mnt/.
#include "platform/fs.h"

#include <algorithm>
#include <blkid/blkid.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <linux/loop.h>
#include <mutex>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/letters.h"
#include "platform/machine.h"
#include "platform/mount_records.h"
#include "platform/process.h"
#include "platform/source_guard.h"
#include "platform/storage.h"
#include "platform/system_disks.h"
#include "platform/text.h"
#include "platform/volume.h"

namespace plat::fs {

namespace {

namespace stdfs = std::filesystem;
using letters::VolumeEntry;
using storage::FileSystem;

// How long a mounting program may take, and how long a released volume may stay attached
// after its unmount while the program writes its last data. Bounds only; neither is a delay.
constexpr uint32_t kMountProgramTimeoutMs = 120'000;
constexpr auto kReleaseTimeout = std::chrono::seconds(60);

struct MountRow {
  stdfs::path mount_point;
  std::string fstype;
  std::string source;
  dev_t device = 0;       // major:minor of the mounted file system
  bool read_only = false; // the mount's own "ro" flag
};

std::string unescape_mountinfo(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
      int v = (s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0');
      out += static_cast<char>(v);
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<MountRow> mount_table() {
  std::vector<MountRow> rows;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    std::vector<std::string> f;
    std::string w;
    while (ss >> w)
      f.push_back(w);
    auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 6 || dash == f.end() || std::distance(dash, f.end()) < 3)
      continue;
    MountRow r;
    r.mount_point = unescape_mountinfo(f[4]);
    r.fstype = *(dash + 1);
    r.source = unescape_mountinfo(*(dash + 2));
    r.read_only = f[5] == "ro" || f[5].starts_with("ro,");
    unsigned maj = 0, min = 0;
    if (std::sscanf(f[2].c_str(), "%u:%u", &maj, &min) == 2)
      r.device = makedev(maj, min);
    rows.push_back(std::move(r));
  }
  return rows;
}

std::string read_line(const stdfs::path &p) {
  std::ifstream in(p);
  std::string s;
  std::getline(in, s);
  return s;
}

// The backing file and offset of a loop device ("/dev/loop3"); nullopt when not one or free.
struct LoopInfo {
  std::string backing;
  uint64_t offset = 0;
};
std::optional<LoopInfo> loop_info(const std::string &device) {
  std::string_view name(device);
  if (!name.starts_with("/dev/loop"))
    return std::nullopt;
  stdfs::path sys = stdfs::path("/sys/block") / std::string(name.substr(5)) / "loop";
  std::string backing = read_line(sys / "backing_file");
  if (backing.empty())
    return std::nullopt;
  LoopInfo li;
  li.backing = backing;
  li.offset = std::strtoull(read_line(sys / "offset").c_str(), nullptr, 10);
  return li;
}

// Whether a mount of ours takes writes: neither the mount nor its loop device is read-only.
bool writable(const MountRow &r) {
  if (r.read_only)
    return false;
  std::string_view name(r.source);
  if (!name.starts_with("/dev/loop"))
    return true;
  return read_line(stdfs::path("/sys/block") / std::string(name.substr(5)) / "ro") != "1";
}

bool loop_attached(const std::string &device) {
  std::string name = device.substr(5);
  std::error_code ec;
  return stdfs::exists(stdfs::path("/sys/block") / name / "loop" / "backing_file", ec);
}

// Which attachment of a loop device this is: the kernel counts every attachment of a device
// anew. Empty where the kernel does not say.
std::string attachment_of(const std::string &device) {
  return read_line(stdfs::path("/sys/block") / device.substr(5) / "diskseq");
}

// Waits until the mounting program (or the kernel) has let go of a loop device, which then
// detaches itself: only then has every write reached the disk. `attachment` (attachment_of,
// taken while the device was still ours) tells our attachment from a later one: another
// process may take the freed device number at once, and its use is not ours to wait for.
bool wait_released(const std::string &device, const std::string &attachment) {
  auto deadline = std::chrono::steady_clock::now() + kReleaseTimeout;
  while (attachment_of(device) == attachment && loop_attached(device)) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// What the process mounted, so it can take it away at exit.
struct Owned {
  stdfs::path mount_point;
  std::string device;
  pid_t pid = 0; // a forked child inherits the list but not the mounts' ownership
};
std::mutex g_owned_mutex;
std::vector<Owned> &owned() {
  static auto *list = new std::vector<Owned>; // outlives static destruction for atexit
  return *list;
}

void remember(const stdfs::path &mp, const std::string &device) {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit([] { unmount_all(); }); });
  {
    std::lock_guard lock(g_owned_mutex);
    owned().push_back(Owned{mp, device, ::getpid()});
  }
  mount_records::add({mp, device, attachment_of(device)});
}

void forget(const stdfs::path &mp) {
  {
    std::lock_guard lock(g_owned_mutex);
    std::erase_if(owned(), [&](const Owned &o) { return o.mount_point == mp; });
  }
  mount_records::remove(mp);
}

// The disk image (or device) as the kernel names it, and the machine's mount folder.
struct Place {
  std::string backing;
  stdfs::path mnt;
  bool block_device = false;
  bool read_only = false;
};

// Whether file-level writes to the disk's volumes are refused: a copy's guarded source, unless
// the writer stands for the running system, or the source is the disk the running system lives
// on, whose live volumes that system keeps writing anyway (the source protection freezes what
// the copy reads of them).
bool guarded_for_files(int disk) {
  if (storage::RunningSystemWrites::active() || !storage::is_guarded_source(disk))
    return false;
  auto running = system_disks::running_system();
  return !running || !running->holds_disk(disk);
}

Result<Place> place_of(int disk) {
  auto found =
      storage::machine_disk(disk, [](int n, size_t) { return "no disk " + std::to_string(n); });
  if (!found)
    return found.error();
  const Machine &m = *found->machine;
  const DiskSpec &spec = *found->spec;
  Place p;
  std::error_code ec;
  stdfs::path real = stdfs::canonical(spec.path, ec);
  if (ec)
    return fail(kFileNotFound, spec.path.string() + ": " + ec.message());
  p.backing = real.string();
  p.mnt = stdfs::canonical(m.mnt_dir(), ec);
  if (ec)
    return fail(kPathNotFound, m.mnt_dir().string() + ": " + ec.message());
  p.block_device = stdfs::is_block_file(real, ec);
  p.read_only = spec.read_only || guarded_for_files(disk);
  return p;
}

bool under(const stdfs::path &p, const stdfs::path &dir) { return p.parent_path() == dir; }

bool row_is_volume(const MountRow &r, const Place &place, uint64_t offset) {
  auto li = loop_info(r.source);
  return li && li->backing == place.backing && li->offset == offset;
}

// A host disk's partition that the system itself has mounted somewhere: its device number,
// from sysfs (the partition whose start is at the offset).
std::optional<dev_t> host_partition_device(const std::string &disk_device, uint64_t offset) {
  std::string name = stdfs::path(disk_device).filename().string();
  stdfs::path sys = stdfs::path("/sys/block") / name;
  std::error_code ec;
  for (const auto &e : stdfs::directory_iterator(sys, ec)) {
    stdfs::path start = e.path() / "start";
    if (!stdfs::exists(start, ec))
      continue;
    if (std::strtoull(read_line(start).c_str(), nullptr, 10) * 512 != offset)
      continue;
    unsigned maj = 0, min = 0;
    if (std::sscanf(read_line(e.path() / "dev").c_str(), "%u:%u", &maj, &min) == 2)
      return makedev(maj, min);
  }
  return std::nullopt;
}

std::optional<MountRow> foreign_mount(const Place &place, uint64_t offset,
                                      const std::vector<MountRow> &rows) {
  if (!place.block_device)
    return std::nullopt;
  auto dev = host_partition_device(place.backing, offset);
  if (!dev)
    return std::nullopt;
  for (const auto &r : rows)
    if (r.device == *dev)
      return r;
  return std::nullopt;
}

void put_back_label(const MountRow &r, const std::optional<LoopInfo> &where);

// Unmounts one mount point; EBUSY (files open) is kAccessDenied.
Status unmount_row(const MountRow &r) {
  const std::string attachment = attachment_of(r.source);
  const auto where = loop_info(r.source);
  if (::umount2(r.mount_point.c_str(), UMOUNT_NOFOLLOW) != 0) {
    if (errno == EBUSY)
      return fail(kAccessDenied, r.mount_point.string() + ": files on the volume are open");
    if (errno != EINVAL) // EINVAL: no longer a mount point
      return fail_errno("unmount " + r.mount_point.string());
  }
  forget(r.mount_point);
  if (!wait_released(r.source, attachment))
    return fail(kBusy, r.mount_point.string() + ": the volume is still held after its unmount");
  put_back_label(r, where);
  std::error_code ec;
  stdfs::remove(r.mount_point, ec); // an empty folder again
  return {};
}

// ---- loop devices ----

class Fd {
public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd &operator=(Fd &&o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }

private:
  int fd_;
};

struct Loop {
  Fd fd;
  std::string device;
};

// Attaches a loop device over [offset, offset + length) of the backing file. It detaches
// itself when the last user closes it (after the unmount).
Result<Loop> attach_loop(const std::string &backing, uint64_t offset, uint64_t length,
                         bool read_only) {
  Fd file(::open(backing.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC));
  if (file.get() < 0)
    return fail_errno(backing);
  Fd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
  if (control.get() < 0)
    return fail(kNotSupported, "no loop devices here (/dev/loop-control: " +
                                   std::string(std::strerror(errno)) + ")");
  for (int attempt = 0; attempt < 64; ++attempt) {
    int n = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
    if (n < 0)
      return fail_errno("LOOP_CTL_GET_FREE");
    std::string dev = "/dev/loop" + std::to_string(n);
    Fd loop(::open(dev.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC));
    if (loop.get() < 0) {
      if (errno == ENOENT)
        return fail(kNotSupported, dev + " does not exist in this system's /dev");
      return fail_errno(dev);
    }
    loop_config cfg{};
    cfg.fd = static_cast<uint32_t>(file.get());
    cfg.info.lo_offset = offset;
    cfg.info.lo_sizelimit = length;
    cfg.info.lo_flags = LO_FLAGS_AUTOCLEAR | (read_only ? LO_FLAGS_READ_ONLY : 0);
    if (::ioctl(loop.get(), LOOP_CONFIGURE, &cfg) == 0)
      return Loop{std::move(loop), dev};
    if (errno == EBUSY)
      continue; // another process took it first
    if (errno != EINVAL && errno != ENOTTY)
      return fail_errno("attach " + dev);
    // Kernels before LOOP_CONFIGURE: the two-step form.
    if (::ioctl(loop.get(), LOOP_SET_FD, file.get()) != 0) {
      if (errno == EBUSY)
        continue;
      return fail_errno("attach " + dev);
    }
    loop_info64 info{};
    info.lo_offset = offset;
    info.lo_sizelimit = length;
    info.lo_flags = LO_FLAGS_AUTOCLEAR | (read_only ? LO_FLAGS_READ_ONLY : 0);
    if (::ioctl(loop.get(), LOOP_SET_STATUS64, &info) != 0) {
      Error e = fail_errno("configure " + dev);
      ::ioctl(loop.get(), LOOP_CLR_FD, 0);
      return e;
    }
    return Loop{std::move(loop), dev};
  }
  return fail(kBusy, "no free loop device");
}

std::string find_program(const std::string &name) {
  std::vector<std::string> dirs;
  if (const char *path = std::getenv("PATH")) {
    std::stringstream ss(path);
    std::string d;
    while (std::getline(ss, d, ':'))
      if (!d.empty())
        dirs.push_back(d);
  }
  for (const char *d :
       {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"})
    dirs.push_back(d);
  for (const auto &d : dirs) {
    std::string p = d + "/" + name;
    if (::access(p.c_str(), X_OK) == 0)
      return p;
  }
  return {};
}

// ---- FAT volume labels under fusefat ----
// fusefat serves the root folder's volume-label entry as an empty file named like the label,
// which then blocks a folder or file of that name (an ESP labelled "EFI" could not take its
// \EFI folder). A writable fusefat mount takes that entry out while it is mounted; its unmount
// writes the label back from the boot sector's copy, so the volume leaves as it came.

struct FatLabels {
  std::string type; // blkid's TYPE ("vfat")
  std::string root; // the root folder's label entry
  std::string boot; // the boot sector's copy
};

FatLabels probe_fat_labels(const std::string &path, uint64_t offset) {
  FatLabels out;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::unique_ptr<blkid_struct_probe, decltype(&blkid_free_probe)> pr(blkid_new_probe(),
                                                                      &blkid_free_probe);
  if (fd.get() < 0 || !pr ||
      blkid_probe_set_device(pr.get(), fd.get(), static_cast<blkid_loff_t>(offset), 0) != 0)
    return out;
  blkid_probe_enable_superblocks(pr.get(), 1);
  blkid_probe_set_superblocks_flags(pr.get(), BLKID_SUBLKS_LABEL | BLKID_SUBLKS_TYPE);
  if (blkid_do_safeprobe(pr.get()) != 0)
    return out;
  const auto value = [&](const char *name) {
    const char *data = nullptr;
    size_t len = 0;
    if (blkid_probe_lookup_value(pr.get(), name, &data, &len) != 0 || !data)
      return std::string();
    return std::string(data, strnlen(data, len));
  };
  out.type = value("TYPE");
  out.root = value("LABEL");
  out.boot = value("LABEL_FATBOOT");
  return out;
}

void take_out_label_entry(const std::string &device, const stdfs::path &mp) {
  const FatLabels labels = probe_fat_labels(device, 0);
  if (labels.type != "vfat" || labels.root.empty() || labels.root.find('/') != std::string::npos)
    return;
  const stdfs::path entry = mp / labels.root;
  struct stat st {};
  if (::lstat(entry.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
    ::unlink(entry.c_str());
}

// After the unmount of a writable FUSE mount of a FAT volume (where: the loop device's range as
// it was before its release).
void put_back_label(const MountRow &r, const std::optional<LoopInfo> &where) {
  if (!where || r.read_only || !r.fstype.starts_with("fuse"))
    return;
  const FatLabels labels = probe_fat_labels(where->backing, where->offset);
  if (labels.type != "vfat" || labels.boot.empty() || !labels.root.empty())
    return;
  const std::string mlabel = find_program("mlabel");
  if (mlabel.empty())
    return;
  ProcessOptions opts;
  opts.capture_output = true;
  opts.merge_stderr = true;
  opts.hidden = true;
  opts.env = {{"MTOOLS_SKIP_CHECK", "1"}};
  (void)run(mlabel,
            {"-i", where->backing + "@@" + std::to_string(where->offset), "::" + labels.boot}, opts,
            kMountProgramTimeoutMs);
}

bool try_kernel_mount(const std::string &device, const stdfs::path &mp, FileSystem fs,
                      bool read_only) {
  const char *type = nullptr;
  const char *data = nullptr;
  switch (fs) {
  case FileSystem::Ntfs:
    type = "ntfs3";
    break;
  case FileSystem::Fat12:
  case FileSystem::Fat16:
  case FileSystem::Fat32:
    type = "vfat";
    data = "utf8=1,shortname=mixed";
    break;
  case FileSystem::ExFat:
    type = "exfat";
    data = "iocharset=utf8";
    break;
  default:
    return false;
  }
  unsigned long flags = MS_NOSUID | MS_NODEV | MS_NOATIME | (read_only ? MS_RDONLY : 0);
  return ::mount(device.c_str(), mp.c_str(), type, flags, data) == 0;
}

// Waits until a FUSE program has finished starting the file system it mounted. Its program
// returns once the mount is in place, but the background process it leaves serves the kernel's
// first request (start-up) only afterwards, and a program may write the volume while it does
// (exfat-fuse marks the volume in use there). The kernel holds every other request of the
// mount until that one is answered, so one answered request means the start-up is complete.
// A program that never answers has its connection aborted; the error then says so.
Status wait_started(const stdfs::path &mp, const std::string &program) {
  auto answered = std::async(std::launch::async, [at = mp.string()] {
    struct statvfs st {};
    return ::statvfs(at.c_str(), &st) == 0 ? 0 : errno;
  });
  if (answered.wait_for(std::chrono::milliseconds(kMountProgramTimeoutMs)) !=
      std::future_status::ready) {
    // A forced unmount of a FUSE mount aborts its connection, which ends the waiting request.
    ::umount2(mp.c_str(), MNT_FORCE | UMOUNT_NOFOLLOW);
    answered.wait();
    return fail(kTimeout, program + " did not start the file system at " + mp.string() +
                              " within " + std::to_string(kMountProgramTimeoutMs / 1000) + " s");
  }
  // Any answer, even a refusal, comes after the start-up; a connection already gone does not.
  if (int err = answered.get(); err == ENOTCONN)
    return fail(kGenFailure, program + " mounted " + mp.string() +
                                 " but does not serve it: " + std::strerror(err));
  return {};
}

Status fuse_mount(const std::string &device, const stdfs::path &mp, FileSystem fs, bool read_only) {
  std::string why;
  if (!mounting_available(&why))
    return fail(kNotSupported, why);
  std::string program;
  std::vector<std::string> args;
  switch (fs) {
  // Access times stay as they are: even a read would otherwise write them.
  case FileSystem::Ntfs:
    program = find_program("ntfs-3g");
    args = {"-o", read_only ? "ro,noatime" : "noatime", device, mp.string()};
    break;
  case FileSystem::ExFat:
    program = find_program("mount.exfat-fuse");
    if (program.empty())
      program = find_program("exfat-fuse");
    args = {"-o", read_only ? "ro,noatime" : "noatime", device, mp.string()};
    break;
  case FileSystem::Fat12:
  case FileSystem::Fat16:
  case FileSystem::Fat32:
    program = find_program("fusefat");
    // fusefat writes only with rw+; "ro" makes the kernel refuse writes too, so the mount
    // table says what the mount is. fsname names the device in the mount table, so the mount
    // can be found again.
    args = {"-o", std::string(read_only ? "ro" : "rw+") + ",noatime,fsname=" + device, device,
            mp.string()};
    break;
  default:
    return fail(kUnrecognizedMedia, "no file system the suite mounts");
  }
  if (program.empty())
    return fail(kNotSupported, std::string("no FUSE program for ") +
                                   std::string(storage::file_system_name(fs)) + " is installed");
  ProcessOptions opts;
  opts.capture_output = true;
  opts.merge_stderr = true;
  opts.hidden = true;
  auto run_result = run(program, args, opts, kMountProgramTimeoutMs);
  if (!run_result)
    return run_result.error();
  if (run_result->exit_code != 0) {
    std::string out = run_result->output;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
      out.pop_back();
    return fail(kUnrecognizedMedia, program + " could not mount " + device + ": " + out);
  }
  if (auto st = wait_started(mp, program); !st) {
    // Not a usable mount: it goes (the program ends with its connection, releasing the loop).
    ::umount2(mp.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
    return st;
  }
  if (!read_only && program.ends_with("fusefat"))
    take_out_label_entry(device, mp);
  return {};
}

// The name a volume is mounted under and named by in messages: its letter, or for a volume
// without one its "Volume{GUID}".
std::string volume_name(const VolumeEntry &v) {
  if (v.letter)
    return std::string(1, v.letter);
  std::string name = letters::volume_guid_path(v);
  name = name.substr(name.find("Volume{"));
  while (!name.empty() && name.back() == '\\')
    name.pop_back();
  return name;
}

Result<stdfs::path> mount_partition(const VolumeEntry &v, Access access) {
  auto place = place_of(v.disk);
  if (!place)
    return place.error();
  if (access == Access::Write && guarded_for_files(v.disk))
    return storage::refuse_guarded_write(
        v.disk, volume_name(v) + ": a write through its mount",
        Caller{__builtin_FILE(), __builtin_LINE(), __builtin_FUNCTION()});
  // A write-protected disk is mounted read-only whatever is asked; writes then fail there.
  const bool read_only = access != Access::Write || place->read_only;
  const uint64_t offset = v.partition.offset;
  const std::string name = volume_name(v);
  const stdfs::path mp = place->mnt / name;
  auto gate = storage::VolumeGate::enter(v.disk, offset);
  if (!gate)
    return gate.error();
  if (gate->volume_locked())
    return fail(kAccessDenied, name + ": the volume is locked");
  auto rows = mount_table();
  if (auto f = foreign_mount(*place, offset, rows))
    return f->mount_point; // the host system has it mounted already
  const auto in_use_read_only = [&](const stdfs::path &at) {
    return fail(kSharingViolation, at.string() +
                                       ": files of the volume's read-only mount are open, so it "
                                       "cannot be mounted for writing");
  };
  std::optional<MountRow> elsewhere;
  for (const auto &r : rows) {
    if (!under(r.mount_point, place->mnt))
      continue;
    bool same = row_is_volume(r, *place, offset);
    if (r.mount_point == mp) {
      if (same) {
        if (read_only || writable(r))
          return mp;
        // Mounted for reading; writing needs the volume mounted afresh, read-write.
        if (auto st = unmount_row(r); !st)
          return st.error().code == kAccessDenied ? in_use_read_only(mp) : st.error();
        continue;
      }
      // Left by a letter that has moved: it is not this letter's volume any more.
      if (auto st = unmount_row(r); !st)
        return fail(kSharingViolation, mp.string() + " still serves another volume");
    } else if (same) {
      // Mounted under a letter it no longer has; files there keep it in place.
      if (auto st = unmount_row(r); !st)
        elsewhere = r;
    }
  }
  if (elsewhere) {
    if (!read_only && !writable(*elsewhere))
      return in_use_read_only(elsewhere->mount_point);
    return elsewhere->mount_point;
  }

  FileSystem fs = v.file_system;
  if (fs == FileSystem::None || fs == FileSystem::BitLocker || fs == FileSystem::Refs)
    return fail(kUnrecognizedMedia, name + ": no file system the suite can mount");
  std::error_code ec;
  stdfs::create_directories(mp, ec);
  if (ec)
    return fail(kAccessDenied, mp.string() + ": " + ec.message());
  auto loop = attach_loop(place->backing, offset, v.partition.length, read_only);
  if (!loop)
    return loop.error();
  if (!try_kernel_mount(loop->device, mp, fs, read_only)) {
    if (auto st = fuse_mount(loop->device, mp, fs, read_only); !st) {
      loop->fd.reset(); // detaches the unused loop device
      stdfs::remove(mp, ec);
      return st.error();
    }
  }
  // The file system holds the device now; closing ours lets it detach after the unmount.
  std::string device = loop->device;
  loop->fd.reset();
  bool present = false;
  for (const auto &r : mount_table())
    present = present || r.mount_point == mp;
  if (!present)
    return fail(kGenFailure, mp.string() + ": the mount did not appear");
  remember(mp, device);
  return mp;
}

bool invalid_name_char(unsigned char c) {
  return c < 0x20 || std::strchr("<>:\"|?*", c) != nullptr;
}

// Splits "\dir\file" into components, as Windows normalises them.
Result<std::vector<std::string>> components(std::string_view rest) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = rest.find_first_of("\\/", i);
    if (j == std::string_view::npos)
      j = rest.size();
    std::string c(rest.substr(i, j - i));
    i = j + 1;
    if (c == ".")
      continue;
    if (c == "..") {
      if (!out.empty())
        out.pop_back();
      continue;
    }
    while (!c.empty() && (c.back() == '.' || c.back() == ' '))
      c.pop_back();
    if (c.empty())
      continue;
    for (unsigned char ch : c)
      if (invalid_name_char(ch))
        return fail(kInvalidName, "the name \"" + c + "\" holds a character Windows forbids");
    out.push_back(std::move(c));
  }
  return out;
}

// The most links one path may pass through, as the Linux kernel allows.
constexpr int kMaxLinks = 40;

// Appends components to root, matching existing names without regard to case. The volume's
// content comes from the disks being copied or repaired, so a symbolic link stored on it is
// resolved as if the volume's root were the whole file system: an absolute target starts again
// at the root and ".." never climbs above it. No path reaches a file outside the volume
// through a link on its way. A link that is the path's last component is resolved so as well:
// readers and writers open what they get with the host's rules. Only Access::Entry keeps it as
// the link itself, as a Windows listing shows a junction or a symbolic link as an entry of its
// own (those callers look at its status and never open it).
Result<stdfs::path> lookup(const stdfs::path &root, const std::vector<std::string> &parts,
                           Access access) {
  std::vector<std::string> below; // the resolved components under the root
  std::vector<std::string> todo(parts.rbegin(), parts.rend()); // a stack: next at the back
  int links = 0;
  bool missing = false; // once a component does not exist, the rest is taken as given
  while (!todo.empty()) {
    std::string part = std::move(todo.back());
    todo.pop_back();
    if (part.empty() || part == ".")
      continue;
    if (part == "..") {
      if (!below.empty())
        below.pop_back();
      continue;
    }
    if (missing) {
      below.push_back(std::move(part));
      continue;
    }
    stdfs::path cur = root;
    for (const auto &b : below)
      cur /= b;
    std::error_code ec;
    std::optional<std::string> found;
    if (stdfs::symlink_status(cur / part, ec).type() != stdfs::file_type::not_found && !ec) {
      found = part;
    } else {
      for (const auto &e : stdfs::directory_iterator(cur, ec)) {
        if (text::iequals_windows(e.path().filename().string(), part)) {
          found = e.path().filename().string();
          break;
        }
      }
    }
    if (!found) {
      missing = true;
      below.push_back(std::move(part));
      continue;
    }
    if (!stdfs::is_symlink(stdfs::symlink_status(cur / *found, ec)) || ec ||
        (todo.empty() && access == Access::Entry)) {
      below.push_back(std::move(*found));
      continue;
    }
    if (++links > kMaxLinks)
      return fail(kBadPathname, (cur / *found).string() + ": too many links");
    const stdfs::path target = stdfs::read_symlink(cur / *found, ec);
    if (ec)
      return fail(kAccessDenied, (cur / *found).string() + ": " + ec.message());
    if (target.is_absolute())
      below.clear();
    std::vector<std::string> more;
    for (const auto &t : target.relative_path())
      more.push_back(t.string());
    todo.insert(todo.end(), more.rbegin(), more.rend());
  }
  stdfs::path cur = root;
  for (const auto &b : below)
    cur /= b;
  return cur;
}

// "\\?\Volume{GUID}\rest": the volume whose GUID path that is, lettered or not; a volume
// without a letter is mounted under its "Volume{GUID}" name, so no letter is given to it.
Result<stdfs::path> volume_guid_host_path(std::string_view path, std::string_view p,
                                          Access access) {
  const size_t close = p.find('}');
  if (close == std::string_view::npos)
    return fail(kInvalidName, std::string(path) + ": not a volume GUID path");
  const std::string wanted = "\\\\?\\" + std::string(p.substr(0, close + 1)) + "\\";
  auto parts = components(p.substr(close + 1));
  if (!parts)
    return parts.error();
  auto all = letters::volumes();
  if (!all)
    return all.error();
  for (const auto &v : *all) {
    if (!text::iequals_windows(letters::volume_guid_path(v), wanted))
      continue;
    if (v.letter) {
      auto root = root_of(v.letter, access);
      if (!root)
        return root.error();
      return lookup(*root, *parts, access);
    }
    if (v.kind != VolumeEntry::Kind::Partition)
      break;
    auto root = mount_partition(v, access);
    if (!root)
      return root.error();
    return lookup(*root, *parts, access);
  }
  return fail(kPathNotFound, std::string(path) + ": no volume has that GUID path");
}

} // namespace

Result<stdfs::path> root_of(char letter, Access access) {
  auto v = letters::volume_of_letter(letter);
  if (!v) {
    if (v.error().code == kFileNotFound)
      return fail(kPathNotFound, v.error().what);
    return v.error();
  }
  switch (v->kind) {
  case VolumeEntry::Kind::Folder: {
    std::error_code ec;
    if (!stdfs::is_directory(v->folder, ec))
      return fail(kPathNotFound, v->folder.string() + ": the folder of " +
                                     std::string(1, v->letter) + ": does not exist");
    return v->folder;
  }
  case VolumeEntry::Kind::Recorder:
    return fail(kNotSupported, std::string(1, v->letter) + ": discs are not mounted here");
  case VolumeEntry::Kind::Partition:
    break;
  }
  return mount_partition(*v, access);
}

Result<stdfs::path> host_path(std::string_view path, Access access) {
  std::string_view p = path;
  if (p.starts_with("\\\\?\\") || p.starts_with("//?/"))
    p.remove_prefix(4);
  if (p.size() > 7 && text::iequals_windows(p.substr(0, 7), "Volume{"))
    return volume_guid_host_path(path, p, access);
  if (p.size() < 2 || p[1] != ':' || !std::isalpha(static_cast<unsigned char>(p[0])))
    return fail(kInvalidName, std::string(path) + ": not a path on a drive letter");
  auto parts = components(p.substr(2));
  if (!parts)
    return parts.error();
  auto root = root_of(p[0], access);
  if (!root)
    return root.error();
  return lookup(*root, *parts, access);
}

bool is_mount_point(const std::filesystem::path &folder) {
  struct stat here {
  }, parent{};
  if (::stat(folder.c_str(), &here) != 0 || ::stat((folder / "..").c_str(), &parent) != 0)
    return false;
  return here.st_dev != parent.st_dev || here.st_ino == parent.st_ino;
}

bool is_mounted(char letter) {
  auto v = letters::volume_of_letter(letter);
  if (!v)
    return false;
  if (v->kind == VolumeEntry::Kind::Folder)
    return true;
  if (v->kind != VolumeEntry::Kind::Partition)
    return false;
  auto place = place_of(v->disk);
  if (!place)
    return false;
  stdfs::path mp = place->mnt / std::string(1, v->letter);
  for (const auto &r : mount_table())
    if (r.mount_point == mp && row_is_volume(r, *place, v->partition.offset))
      return true;
  return false;
}

Status unmount(char letter) {
  auto v = letters::volume_of_letter(letter);
  if (!v)
    return v.error();
  if (v->kind != VolumeEntry::Kind::Partition)
    return {};
  auto gate = storage::VolumeGate::enter(v->disk, v->partition.offset);
  if (!gate)
    return gate.error();
  return unmount_volume_gated(v->disk, v->partition.offset);
}

Status unmount_volume_gated(int disk, uint64_t offset) {
  auto place = place_of(disk);
  if (!place)
    return place.error();
  auto rows = mount_table();
  if (auto f = foreign_mount(*place, offset, rows))
    return fail(kAccessDenied, "the system has the volume mounted at " + f->mount_point.string());
  for (const auto &r : rows) {
    if (!under(r.mount_point, place->mnt) || !row_is_volume(r, *place, offset))
      continue;
    if (auto st = unmount_row(r); !st)
      return st;
  }
  return {};
}

int unmount_all() {
  std::vector<Owned> mine;
  {
    std::lock_guard lock(g_owned_mutex);
    mine = owned();
  }
  int count = 0;
  for (const auto &o : mine) {
    if (o.pid != ::getpid())
      continue;
    // Only a mount that is still the one this process made.
    std::optional<MountRow> row;
    for (const auto &r : mount_table())
      if (r.mount_point == o.mount_point && r.source == o.device)
        row = r;
    if (!row) {
      forget(o.mount_point);
      continue;
    }
    const std::string attachment = attachment_of(o.device);
    const auto where = loop_info(o.device);
    if (::umount2(o.mount_point.c_str(), UMOUNT_NOFOLLOW) != 0)
      continue; // files still open: whoever holds them keeps the mount
    forget(o.mount_point);
    if (wait_released(o.device, attachment))
      put_back_label(*row, where);
    std::error_code ec;
    stdfs::remove(o.mount_point, ec);
    ++count;
  }
  return count;
}

int release_left_behind() {
  const auto records = mount_records::left_behind();
  auto machine = current_machine();
  if (records.empty() || !machine)
    return 0;
  std::error_code ec;
  const stdfs::path mnt = stdfs::weakly_canonical((*machine)->mnt_dir(), ec);
  int count = 0;
  for (const auto &record : records) {
    // Only the very mount that was recorded: one of the suite's mount points, still served by
    // the same attachment of the same loop device.
    std::optional<MountRow> row;
    if (under(record.mount_point, mnt))
      for (const auto &r : mount_table())
        if (r.mount_point == record.mount_point && r.source == record.device)
          row = r;
    if (!row || attachment_of(record.device) != record.attachment) {
      mount_records::remove(record.mount_point); // gone already, or no longer that mount
      continue;
    }
    // The process that made it is gone, so are its open files; files that another process
    // still has open there keep the mount (and its record) for a later start.
    if (unmount_row(*row).ok())
      ++count;
  }
  return count;
}

Result<RangeDevice> RangeDevice::attach(int disk, uint64_t offset, uint64_t length) {
  auto place = place_of(disk);
  if (!place)
    return place.error();
  auto loop = attach_loop(place->backing, offset, length, place->read_only);
  if (!loop)
    return loop.error();
  RangeDevice d;
  d.fd_ = ::dup(loop->fd.get());
  if (d.fd_ < 0)
    return fail_errno(loop->device);
  ::fcntl(d.fd_, F_SETFD, FD_CLOEXEC);
  d.path_ = loop->device;
  return d;
}

RangeDevice::RangeDevice(RangeDevice &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

RangeDevice &RangeDevice::operator=(RangeDevice &&other) noexcept {
  if (this != &other) {
    RangeDevice replaced(std::move(*this)); // let go of as a destroyed one is, once replaced
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

RangeDevice::~RangeDevice() {
  if (fd_ >= 0) {
    const std::string attachment = attachment_of(path_);
    ::close(fd_);
    wait_released(path_, attachment); // what programs wrote through it has reached the disk
  }
}

bool mounting_available(std::string *why) {
  auto usable = [](const char *dev) {
    int fd = ::open(dev, O_RDWR | O_CLOEXEC);
    if (fd < 0)
      return false;
    ::close(fd);
    return true;
  };
  if (!usable("/dev/loop-control")) {
    if (why)
      *why = "loop devices are not available (/dev/loop-control cannot be opened)";
    return false;
  }
  if (!usable("/dev/fuse")) {
    if (why)
      *why = "FUSE is not available (/dev/fuse cannot be opened)";
    return false;
  }
  return true;
}

} // namespace plat::fs
