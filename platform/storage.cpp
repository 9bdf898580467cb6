// Physical disks by number: image files and block devices, transfers, geometry, identity, layout.
#include "platform/storage.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/device.h"
#include "platform/disk_query.h"
#include "platform/gpt_header.h"
#include "platform/kernel_disk.h"
#include "platform/source_guard.h"

#include <algorithm>
#include <blkid/blkid.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <memory>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace plat::storage {

namespace {

using plat::le32;
using plat::le64;

// Opens a disk of the current machine by number and serves transfers, identity pages and the
// partition layout from it. Disk::open checks the number and sector sizes, opens the image or
// device and settles the handle's size, write protection and guard state. read, write and flush
// then choose a path: straight to the descriptor, or through the top of the disk's driver stack
// while filters are loaded. The direct versions make the checks, apply the configured faults and
// do the system calls. layout takes its own sectors through read and leaves recognising the table
// to libblkid.
constexpr std::string_view kPhysicalDrivePrefix = "\\\\.\\PhysicalDrive";

// The casts to unsigned char are needed because tolower is undefined for a negative char. Only the
// prefix is compared; the caller checks what follows it.
bool iequal_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size())
    return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    unsigned char a = static_cast<unsigned char>(text[i]);
    unsigned char b = static_cast<unsigned char>(prefix[i]);
    if (std::tolower(a) != std::tolower(b))
      return false;
  }
  return true;
}

// Reads errno before the message is built, since building it may allocate.
template <class Describe> Error os_failure(Describe &&describe) {
  int err = errno;
  std::string what = describe();
  return fail(error_from_errno(err), std::move(what));
}

std::string disk_name(int number) { return "\\\\.\\PhysicalDrive" + std::to_string(number); }

// The test for 0 is needed because 0 would pass the mask test too. 4096 & 4095 is 0, so 4096
// passes; 520 & 519 is 512, so 520 fails.
bool is_power_of_two(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Lets ProbePtr free the probe on every return path of layout.
struct ProbeDeleter {
  void operator()(blkid_probe p) const { blkid_free_probe(p); }
};
using ProbePtr = std::unique_ptr<std::remove_pointer_t<blkid_probe>, ProbeDeleter>;

// One object must own one descriptor, since a copy would close it a second time. A negative fd
// means nothing to close, so the result of a failed open can be stored as it is.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0)
      ::close(fd);
  }
};

// The text must be consumed to its end and the value must fit 32 bits. errno is cleared first
// because strtoull's overflow result is also a valid value and only errno tells them apart.
// 1a2b3c4d passes; 100000000 parses but is above 0xFFFFFFFF and gives nullopt.
std::optional<uint32_t> parse_hex32(const char *text) {
  if (!text || !*text)
    return std::nullopt;
  errno = 0;
  char *end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 16);
  if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull)
    return std::nullopt;
  return static_cast<uint32_t>(v);
}

} // namespace

// Gives the number only; whether the machine has such a disk is decided by machine_disk when the
// disk is opened.
std::optional<int> parse_physical_drive_path(std::string_view path) {
  if (!iequal_prefix(path, kPhysicalDrivePrefix))
    return std::nullopt;
  std::string_view digits = path.substr(kPhysicalDrivePrefix.size());
  // Windows names the devices PhysicalDrive0, PhysicalDrive1, ...: no sign, no leading zero.
  if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0'))
    return std::nullopt;
  // At most three digits get here, so n stays at 999 or below and cannot overflow before the range
  // test. For 12 the loop gives 1, then 1 * 10 + 2 = 12.
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9')
      return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > kMaxDiskNumber)
    return std::nullopt;
  return n;
}

std::optional<char> parse_volume_path(std::string_view path) {
  // Exactly six characters: four of device prefix, the letter and the colon. A path with anything
  // after the colon, even a backslash, is therefore not a volume path. A lower-case letter is
  // accepted and answered in upper case.
  if (path.size() != 6 || path.substr(0, 4) != "\\\\.\\" || path[5] != ':')
    return std::nullopt;
  char c = path[4];
  if (c >= 'a' && c <= 'z')
    c = static_cast<char>(c - 'a' + 'A');
  if (c < 'A' || c > 'Z')
    return std::nullopt;
  return c;
}

// A machine that cannot be read counts as one without disks; a caller that needs the reason gets
// it from machine_disk.
int disk_count() {
  auto m = current_machine();
  if (!m)
    return 0;
  return static_cast<int>((*m)->disks.size());
}

// The result points into the current machine and owns nothing, so Disk::open copies the spec it
// keeps. The caller supplies the wording of the missing-disk error through a plain function
// pointer, so a lambda passed here cannot capture anything.
Result<MachineDisk> machine_disk(int number, std::string (*missing)(int number, size_t count)) {
  auto machine = current_machine();
  if (!machine)
    return machine.error();
  const Machine &m = **machine;
  if (number < 0 || static_cast<size_t>(number) >= m.disks.size())
    return fail(kFileNotFound, missing(number, m.disks.size()));
  return MachineDisk{&m, &m.disks[static_cast<size_t>(number)]};
}

Result<Disk> Disk::open(int number, OpenOptions options) {
  if (number < 0 || number > kMaxDiskNumber)
    return fail(kInvalidParameter, "disk number " + std::to_string(number) + " is outside 0-" +
                                       std::to_string(kMaxDiskNumber));
  auto found = machine_disk(number, [](int n, size_t count) {
    return disk_name(n) + ": no such disk (the machine has " + std::to_string(count) + ")";
  });
  if (!found)
    return found.error();
  const Machine &m = *found->machine;
  const DiskSpec &spec = *found->spec;
  const std::string name = disk_name(number);
  // A physical sector may not be smaller than a logical one: 512 logical on 4096 physical passes,
  // 4096 on 512 does not. The later divisions and remainders by the sector size rely on it not
  // being 0.
  if (!is_power_of_two(spec.sector_size) || spec.sector_size < 512 ||
      spec.physical_sector_size < spec.sector_size)
    return fail(kInvalidParameter,
                name + ": unusable sector size " + std::to_string(spec.sector_size));

  std::string path = spec.path.string();
  if (!m.is_host) {
    // The image must still lie inside the machine folder when it is opened, whatever links
    // were placed since the machine was read.
    std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
    if (!real)
      return os_failure([&] { return name + ": image " + path; });
    std::unique_ptr<char, decltype(&std::free)> root(realpath(m.root.c_str(), nullptr), &std::free);
    if (!root)
      return os_failure([&] { return name + ": machine folder " + m.root.string(); });
    std::string r = root.get();
    // The slash makes the prefix end at a folder boundary: with the root /m/a, an image
    // /m/ab/d.img does not count as inside.
    if (!r.ends_with('/'))
      r += '/';
    if (std::string_view(real.get()).substr(0, r.size()) != r)
      return fail(kAccessDenied, name + ": image " + path + " lies outside the machine folder");
    // From here on the resolved path is the one opened and kept in the handle's spec.
    path = real.get();
  }

  // A write-protected disk opens for writing as on Windows; its writes fail with
  // kWriteProtect, so the file itself is only opened for reading.
  bool want_write = options.write && !spec.read_only;
  // A guarded source is opened read-only underneath whatever is asked; the handle refuses
  // writes itself, with a log line, before anything reaches the file.
  bool guarded = false;
  // The guard matters only to a handle that could write, so a read-only open skips the probe.
  // any_source_guarded comes last: it reads the list, and only when that has entries is the image
  // opened an extra time.
  if (want_write && !options.system_device && !RunningSystemWrites::active() &&
      any_source_guarded()) {
    // Opened only so that fstat can give the identity of what the path reaches; it closes at the
    // end of this block. O_NONBLOCK keeps a FIFO from hanging this open as well.
    FdCloser probe{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    guarded = probe.fd >= 0 && is_guarded_backing(probe.fd);
    want_write = want_write && !guarded;
  }
  int flags = (want_write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  // With O_DSYNC each pwrite returns only once its data is written through, so such a handle needs
  // no flush for the data itself.
  if (want_write && options.write_through)
    flags |= O_DSYNC;
  int fd = ::open(path.c_str(), flags);
  bool write_protected = spec.read_only;
  if (fd < 0 && want_write && errno == EROFS) {
    // A device the kernel holds read-only behaves like a write-protected medium.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    write_protected = true;
  }
  if (fd < 0)
    return os_failure([&] { return name + ": " + path; });

  Disk disk;
  disk.fd_ = fd; // closed by the destructor from here on
  disk.number_ = number;
  disk.host_ = m.is_host;
  // The options are kept as asked. A handle on a guarded or write-protected disk therefore still
  // has options_.write set, and write_direct relies on that to answer kWriteProtect rather than
  // kAccessDenied.
  disk.options_ = options;
  disk.spec_ = spec;
  // Changes the handle's own copy of the spec; the machine's entry stays as it was.
  disk.spec_.read_only = write_protected;
  disk.spec_.path = path;
  disk.guarded_ = guarded;

  struct stat st {};
  if (fstat(fd, &st) != 0)
    return os_failure([&] { return name + ": " + path; });
  // O_NONBLOCK kept a FIFO or similar from hanging the open; transfers want blocking I/O.
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
    return fail(kInvalidFunction, name + ": " + path + " is neither an image file nor a disk");
  if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
    return os_failure([&] { return name + ": " + path; });

  uint64_t bytes = 0;
  if (S_ISBLK(st.st_mode)) {
    disk.spec_.is_block_device = true;
    if (ioctl(fd, BLKGETSIZE64, &bytes) != 0)
      return os_failure([&] { return name + ": size of " + path; });
    // The kernel's sizes replace the spec's only when the query succeeds with a usable value. The
    // logical size must be settled first, because the physical size is compared with it and the
    // disk size is rounded by it.
    int logical = 0;
    unsigned int physical = 0;
    if (ioctl(fd, BLKSSZGET, &logical) == 0 && logical >= 512 &&
        is_power_of_two(static_cast<uint32_t>(logical)))
      disk.spec_.sector_size = static_cast<uint32_t>(logical);
    if (ioctl(fd, BLKPBSZGET, &physical) == 0 && physical >= disk.spec_.sector_size)
      disk.spec_.physical_sector_size = physical;
  } else {
    disk.spec_.is_block_device = false;
    // An image of 1000000 bytes with 512-byte sectors has a remainder of 64, so size_ becomes
    // 999936.
    bytes = static_cast<uint64_t>(st.st_size);
  }
  // A disk holds whole sectors; a ragged tail of an image is not part of it.
  disk.size_ = bytes - bytes % disk.spec_.sector_size;
  return disk;
}

Result<Disk> Disk::open_path(std::string_view path, OpenOptions options) {
  auto number = parse_physical_drive_path(path);
  if (!number)
    return fail(kFileNotFound, std::string(path) + ": not a physical disk path");
  return open(*number, options);
}

// Leaving -1 behind keeps a single owner of the descriptor: the source's destructor closes
// nothing, and transfers on it answer kInvalidHandle.
Disk::Disk(Disk &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)), number_(other.number_), host_(other.host_),
      guarded_(other.guarded_), size_(other.size_), options_(other.options_),
      spec_(std::move(other.spec_)) {}

Disk &Disk::operator=(Disk &&other) noexcept {
  // Without this test, assigning a disk to itself would close its own descriptor.
  if (this != &other) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    number_ = other.number_;
    host_ = other.host_;
    guarded_ = other.guarded_;
    size_ = other.size_;
    options_ = other.options_;
    spec_ = std::move(other.spec_);
  }
  return *this;
}

Disk::~Disk() {
  if (fd_ >= 0)
    ::close(fd_);
}

// Looks for a configured fault of the same kind that overlaps the transfer. One bad sector fails
// the whole transfer before any byte moves, with the fault's own error code.
Status Disk::check_faults(Fault::Op op, uint64_t offset, uint64_t length) const {
  if (length == 0)
    return {};
  // Subtracting 1 gives the last byte touched: 1024 bytes at offset 4096 with 512-byte sectors
  // cover LBA 8 to 9, not 10. The return for length 0 above keeps that subtraction from wrapping
  // at offset 0.
  uint64_t first = offset / spec_.sector_size;
  uint64_t last = (offset + length - 1) / spec_.sector_size;
  for (const Fault &f : spec_.faults) {
    if (f.op == op && first <= f.last_lba && f.first_lba <= last)
      return fail(f.error, disk_name(number_) + ": " + (op == Fault::Op::Read ? "read" : "write") +
                               " of LBA " + std::to_string(first) + "-" + std::to_string(last) +
                               " failed");
  }
  return {};
}

Status Disk::read_direct(uint64_t offset, std::span<uint8_t> buffer) const {
  if (fd_ < 0)
    return fail(kInvalidHandle, "disk handle is closed");
  const uint64_t length = buffer.size();
  // Raw disk transfers on Windows must cover whole sectors.
  if (offset % spec_.sector_size != 0 || length % spec_.sector_size != 0)
    return fail(kInvalidParameter, disk_name(number_) + ": read at " + std::to_string(offset) +
                                       " of " + std::to_string(length) +
                                       " bytes is not sector-aligned");
  // Subtracting after the offset test avoids an overflow in offset + length. An offset equal to
  // size_ passes only with an empty buffer.
  if (offset > size_ || length > size_ - offset)
    return fail(kSectorNotFound, disk_name(number_) + ": read at " + std::to_string(offset) +
                                     " of " + std::to_string(length) + " bytes passes the end");
  if (auto st = check_faults(Fault::Op::Read, offset, length); !st)
    return st;
  uint64_t done = 0;
  // pread may give less than was asked, so the loop continues from done, and an interrupted call
  // is repeated. pread leaves the file offset alone, so threads reading through one handle do not
  // disturb each other.
  while (done < length) {
    ssize_t n =
        ::pread(fd_, buffer.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return os_failure(
          [&] { return disk_name(number_) + ": read at " + std::to_string(offset + done); });
    }
    // The range was checked against size_, so an end of file here means the image has become
    // shorter since it was opened. Without this return the loop would not end.
    if (n == 0)
      return fail(kHandleEof,
                  disk_name(number_) + ": short read at " + std::to_string(offset + done));
    done += static_cast<uint64_t>(n);
  }
  return {};
}

Status Disk::write_direct(uint64_t offset, std::span<const uint8_t> buffer, Caller caller) {
  if (fd_ < 0)
    return fail(kInvalidHandle, "disk handle is closed");
  if (!options_.write)
    return fail(kAccessDenied, disk_name(number_) + ": opened for reading only");
  // Tested before alignment, range and faults, so an attempt on a guarded disk is counted and
  // logged even if it would have failed anyway. A handle opened for reading only was turned away
  // above and is not counted.
  if (guarded_)
    return refuse_guarded_write(number_,
                                disk_name(number_) + ": write at " + std::to_string(offset) +
                                    " of " + std::to_string(buffer.size()) + " bytes",
                                caller);
  const uint64_t length = buffer.size();
  if (offset % spec_.sector_size != 0 || length % spec_.sector_size != 0)
    return fail(kInvalidParameter, disk_name(number_) + ": write at " + std::to_string(offset) +
                                       " of " + std::to_string(length) +
                                       " bytes is not sector-aligned");
  if (spec_.read_only)
    return fail(kWriteProtect, disk_name(number_) + ": the disk is write-protected");
  if (offset > size_ || length > size_ - offset)
    return fail(kSectorNotFound, disk_name(number_) + ": write at " + std::to_string(offset) +
                                     " of " + std::to_string(length) + " bytes passes the end");
  if (auto st = check_faults(Fault::Op::Write, offset, length); !st)
    return st;
  uint64_t done = 0;
  // When a later piece fails, the earlier ones stay written, so an error here does not mean the
  // disk is unchanged.
  while (done < length) {
    ssize_t n =
        ::pwrite(fd_, buffer.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return os_failure(
          [&] { return disk_name(number_) + ": write at " + std::to_string(offset + done); });
    }
    if (n == 0)
      return fail(kWriteFault,
                  disk_name(number_) + ": short write at " + std::to_string(offset + done));
    done += static_cast<uint64_t>(n);
  }
  // Models a slow disk, rounding up so that a small write still costs time: 64 KiB at 10 ms per
  // MiB is 0.625 ms and sleeps 1 ms.
  if (spec_.write_ms_per_mib != 0)
    sleep_ms(static_cast<uint32_t>((length * spec_.write_ms_per_mib + (1u << 20) - 1) >> 20));
  return {};
}

Status Disk::flush_direct() {
  if (fd_ < 0)
    return fail(kInvalidHandle, "disk handle is closed");
  // FlushFileBuffers needs a handle with write access.
  if (!options_.write)
    return fail(kAccessDenied, disk_name(number_) + ": opened for reading only");
  // No write got through such a handle, so there is nothing to flush and the call succeeds.
  if (spec_.read_only || guarded_)
    return {};
  while (::fsync(fd_) != 0) {
    if (errno != EINTR)
      return os_failure([&] { return disk_name(number_) + ": flush"; });
  }
  if (spec_.flush_ms != 0)
    sleep_ms(spec_.flush_ms);
  return {};
}

// While disk filters are loaded, a transfer goes to the top of the disk's stack, so the filters
// see it; the handle's own checks come first, as the system makes them before any driver.
namespace {

// A transfer succeeded only if the status says so and the byte count equals the full length; a
// success with fewer bytes becomes kGenFailure. flush passes length 0 and so expects a count of 0.
Status StackAnswer(const kernel::IoStatus &done, uint64_t length, int number, const char *what,
                   uint64_t offset) {
  if (kernel::succeeded(done.status) && done.information == length)
    return {};
  uint32_t code = kernel::succeeded(done.status) ? kGenFailure // a short transfer
                                                 : kernel::to_windows_error(done.status);
  return fail(code, disk_name(number) + ": " + what + " at " + std::to_string(offset));
}

} // namespace

Status Disk::read(uint64_t offset, std::span<uint8_t> buffer) const {
  // A closed handle goes the direct way too, which answers it with kInvalidHandle.
  if (fd_ < 0 || !kernel::filters_loaded())
    return read_direct(offset, buffer);
  if (offset % spec_.sector_size != 0 || buffer.size() % spec_.sector_size != 0)
    return read_direct(offset, buffer); // refused there with its message
  auto stack = kernel::disk_stack(number_);
  if (!stack)
    return stack.error();
  return StackAnswer(kernel::send_read(stack.value()->top(), offset, buffer, kernel::Mode::User),
                     buffer.size(), number_, "read", offset);
}

Status Disk::write(uint64_t offset, std::span<const uint8_t> buffer, Caller caller) {
  // Closed, read-only and guarded handles go to write_direct even while filters are loaded. It
  // refuses all three, so the errors, the count and the log line are the same on both paths and no
  // filter sees a write that the handle does not allow.
  if (fd_ < 0 || !options_.write || guarded_ || !kernel::filters_loaded())
    return write_direct(offset, buffer, caller);
  if (offset % spec_.sector_size != 0 || buffer.size() % spec_.sector_size != 0)
    return write_direct(offset, buffer, caller);
  auto stack = kernel::disk_stack(number_);
  if (!stack)
    return stack.error();
  return StackAnswer(kernel::send_write(stack.value()->top(), offset, buffer, kernel::Mode::User),
                     buffer.size(), number_, "write", offset);
}

Status Disk::flush() {
  // The same split as in write, except that flush_direct answers a guarded handle with success.
  if (fd_ < 0 || !options_.write || guarded_ || !kernel::filters_loaded())
    return flush_direct();
  auto stack = kernel::disk_stack(number_);
  if (!stack)
    return stack.error();
  return StackAnswer(kernel::send_simple(stack.value()->top(), kernel::Major::Flush), 0, number_,
                     "flush", 0);
}

Status Disk::prefetch(uint64_t offset, uint64_t length) const {
  if (fd_ < 0)
    return fail(kInvalidHandle, "disk handle is closed");
  if (length == 0 || offset >= size_)
    return {};
  // The hint is cut at the end of the disk: 1 MiB asked for 4096 bytes before the end becomes
  // 4096. The offset test above keeps the subtraction from wrapping.
  length = std::min(length, size_ - offset);
  // posix_fadvise answers its error number itself; a refused hint changes nothing.
  (void)::posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(length),
                        POSIX_FADV_WILLNEED);
  return {};
}

// Asks the kernel to begin writing out changed pages of the range, without waiting for them to
// finish and without flushing the drive's cache. A caller that needs the data to be durable must
// still call flush.
Status Disk::start_writeback(uint64_t offset, uint64_t length) {
  if (fd_ < 0)
    return fail(kInvalidHandle, "disk handle is closed");
  if (!options_.write)
    return fail(kAccessDenied, disk_name(number_) + ": opened for reading only");
  // Length 0 has to return here, because sync_file_range takes 0 to mean everything up to the end
  // of the file.
  if (spec_.read_only || guarded_ || length == 0)
    return {};
  while (::sync_file_range(fd_, static_cast<off64_t>(offset), static_cast<off64_t>(length),
                           SYNC_FILE_RANGE_WRITE) != 0) {
    if (errno != EINTR)
      return os_failure([&] { return disk_name(number_) + ": write-back"; });
  }
  return {};
}

Result<Geometry> Disk::geometry() const {
  if (spec_.geometry_fails)
    return fail(kInvalidFunction, disk_name(number_) + ": the drive does not report a geometry");
  Geometry g;
  g.bytes_per_sector = spec_.sector_size;
  g.media_type = spec_.removable ? 11 : 12;
  if (spec_.is_block_device) {
    hd_geometry hd{};
    // An image, a failed query or a zero count keeps the defaults of Geometry. Zeros must not be
    // taken over, since both values are divisors below.
    if (ioctl(fd_, HDIO_GETGEO, &hd) == 0 && hd.heads != 0 && hd.sectors != 0) {
      g.tracks_per_cylinder = hd.heads;
      g.sectors_per_track = hd.sectors;
    }
  }
  // The kernel's cylinder field is 16 bits wide; Windows counts them from the size.
  g.cylinders = size_ / (static_cast<uint64_t>(g.tracks_per_cylinder) * g.sectors_per_track *
                         g.bytes_per_sector);
  // A partial last cylinder is not counted: with 255 tracks, 63 sectors and 512 bytes a cylinder
  // is 8225280 bytes, so 1 GiB gives 130.
  return g;
}

// Answers from the spec kept at open and asks the device nothing, so it cannot fail and works on a
// closed handle too.
Identity Disk::identity() const {
  Identity id;
  id.model = spec_.model;
  id.serial = spec_.serial;
  id.firmware_revision = spec_.firmware_revision;
  id.vendor = spec_.vendor;
  id.bus = spec_.bus;
  id.removable = spec_.removable;
  id.ssd = spec_.ssd;
  id.usb_vendor_id = spec_.usb_vendor_id;
  id.usb_product_id = spec_.usb_product_id;
  return id;
}

namespace {
// An empty page in the spec means the disk has none, which callers see as kNotSupported rather
// than as a success with no bytes.
Result<std::vector<uint8_t>> blob(const std::vector<uint8_t> &data, int number, const char *what) {
  if (data.empty())
    return fail(kNotSupported, disk_name(number) + ": no " + what + " data");
  return data;
}
} // namespace

// A page the host disk gives when asked; kNotSupported when the disk is not of the kind asked
// for or does not answer.
template <class Query>
Result<std::vector<uint8_t>> host_page(const DiskSpec &spec, int fd, bool nvme, int number,
                                       const char *what, Query query) {
  if (fd < 0)
    return fail(kInvalidHandle, disk_name(number));
  // NVMe pages are asked only of a disk on the NVMe bus, ATA and SMART pages only of one that is
  // not, so a drive is not sent a command of the other kind.
  if ((spec.bus == BusType::Nvme) != nvme)
    return fail(kNotSupported, disk_name(number) + ": no " + what + " data");
  auto page = query(fd);
  // The error keeps its code and gains the disk's name.
  if (!page)
    return fail(page.error().code, disk_name(number) + ": " + page.error().what);
  return page;
}

Result<std::vector<uint8_t>> Disk::ata_identify() const {
  // A page held in the spec wins, even on the host; only a host disk without one is queried. For
  // other machines a missing page ends as kNotSupported in blob.
  if (!host_ || !spec_.ata_identify.empty())
    return blob(spec_.ata_identify, number_, "ATA IDENTIFY");
  return host_page(spec_, fd_, false, number_, "ATA IDENTIFY", disk_query::host_ata_identify);
}
Result<std::vector<uint8_t>> Disk::nvme_identify() const {
  if (!host_ || !spec_.nvme_identify.empty())
    return blob(spec_.nvme_identify, number_, "NVMe identify");
  return host_page(spec_, fd_, true, number_, "NVMe identify", disk_query::host_nvme_identify);
}
Result<std::vector<uint8_t>> Disk::smart_data() const {
  // Unlike the identify pages, SMART data of a host disk comes from the drive on each call,
  // whatever the spec holds.
  if (!host_)
    return blob(spec_.smart_data, number_, "SMART");
  return host_page(spec_, fd_, false, number_, "SMART", [](int fd) {
    return disk_query::host_smart_page(fd, disk_query::kSmartReadData);
  });
}
Result<std::vector<uint8_t>> Disk::smart_thresholds() const {
  if (!host_)
    return blob(spec_.smart_thresholds, number_, "SMART threshold");
  return host_page(spec_, fd_, false, number_, "SMART threshold", [](int fd) {
    return disk_query::host_smart_page(fd, disk_query::kSmartReadThresholds);
  });
}
Result<std::vector<uint8_t>> Disk::nvme_health() const {
  // As with SMART data, a host disk is always queried and the spec serves only other machines.
  if (!host_)
    return blob(spec_.nvme_health, number_, "NVMe health");
  return host_page(spec_, fd_, true, number_, "NVMe health", disk_query::host_nvme_health);
}

Result<Layout> Disk::layout() const {
  if (fd_ < 0)
    return fail(kInvalidHandle, "disk handle is closed");
  const std::string name = disk_name(number_);
  const uint32_t ss = spec_.sector_size;
  Layout layout;
  // A disk smaller than one sector has no room for a table and gets the default layout, not an
  // error.
  if (size_ < ss)
    return layout;
  // The table sector goes through the fault-checked path, so a disk whose first sector
  // cannot be read reports that error as Windows' layout query would.
  std::vector<uint8_t> sector(ss);
  if (auto st = read(0, sector); !st)
    return st.error();

  // The probe reads with lseek and read, which move the file offset; an open file of its own
  // keeps layout queries on one handle from different threads apart.
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  // Opening through /proc/self/fd makes a new open file with its own offset; dup would share the
  // offset of fd_.
  FdCloser probe_fd{::open(self.c_str(), O_RDONLY | O_CLOEXEC)};
  if (probe_fd.fd < 0)
    return os_failure([&] { return name + ": partition probe"; });
  // Declared after probe_fd and so destroyed before it: the probe is freed while its descriptor is
  // still open.
  ProbePtr probe(blkid_new_probe());
  if (!probe)
    return fail(kNotEnoughMemory, name + ": partition probe");
  if (blkid_probe_set_device(probe.get(), probe_fd.fd, 0, static_cast<blkid_loff_t>(size_)) != 0)
    return fail(kGenFailure, name + ": partition probe cannot use the disk");
  // After set_device, which resets it: table LBAs count in the disk's own sectors.
  blkid_probe_set_sectorsize(probe.get(), ss);
  // Only the partition table is wanted, so the search for file systems is turned off.
  blkid_probe_enable_superblocks(probe.get(), 0);
  blkid_probe_enable_partitions(probe.get(), 1);
  // The list, the table and the partitions taken from it belong to the probe. What the layout
  // needs is copied out before the probe is freed.
  blkid_partlist list = blkid_probe_get_partitions(probe.get());
  blkid_parttable table = list ? blkid_partlist_get_table(list) : nullptr;
  if (!table)
    return layout; // no table the system recognises: a raw disk

  std::string_view type = blkid_parttable_get_type(table) ? blkid_parttable_get_type(table) : "";
  if (type == "dos") {
    layout.style = PartitionStyle::Mbr;
    layout.max_partitions = 4;
    // Disk signature at byte 440 of the MBR.
    auto id = parse_hex32(blkid_parttable_get_id(table));
    // The four bytes from the sector read above serve when libblkid gives no identifier or one
    // that is not a 32-bit hexadecimal number.
    layout.mbr_signature = id ? *id : le32(sector.data() + 440);
  } else if (type == "gpt") {
    layout.style = PartitionStyle::Gpt;
    // The header the probe accepted (the primary, or the backup when the primary is damaged).
    blkid_loff_t header_offset = blkid_parttable_get_offset(table);
    // Checked before the division, which would otherwise round a ragged position to the wrong
    // sector, and before the read, which must stay on the disk.
    if (header_offset < 0 || static_cast<uint64_t>(header_offset) % ss != 0 ||
        static_cast<uint64_t>(header_offset) >= size_)
      return fail(kDiskCorrupt, name + ": GPT header position out of range");
    std::vector<uint8_t> header(ss);
    // libblkid read the header through its own descriptor, past the filters and the configured
    // faults. Reading it again here makes both apply.
    if (auto st = read(static_cast<uint64_t>(header_offset), header); !st)
      return st.error();
    uint64_t header_lba = static_cast<uint64_t>(header_offset) / ss;
    auto h = parse_gpt_header(header, {GptSignature::kExact, header_lba, size_ / ss});
    if (!h)
      return fail(kDiskCorrupt,
                  name + ": " + h.error().what + " (at LBA " + std::to_string(header_lba) + ")");
    // Widened to 64 bits before multiplying. The usual 128 entries of 128 bytes make 16384 bytes,
    // or 32 sectors of 512.
    uint64_t entries_bytes = static_cast<uint64_t>(h->entry_count) * h->entry_size;
    // The LBA is bounded first, so multiplying it by the sector size cannot overflow and the
    // subtraction cannot wrap.
    if (h->entries_lba > (size_ / ss) || entries_bytes > size_ - h->entries_lba * ss)
      return fail(kDiskCorrupt, name + ": GPT entries pass the end of the disk");
    // The entries themselves were read by libblkid, where configured faults do not show, so the
    // range is tested against them by hand.
    if (auto st = check_faults(Fault::Op::Read, h->entries_lba * ss, entries_bytes); !st)
      return st.error();
    layout.first_usable_lba = h->first_usable_lba;
    layout.last_usable_lba = h->last_usable_lba;
    layout.max_partitions = h->entry_count;
    layout.disk_guid = h->disk_guid;
  } else {
    // Other schemes (BSD, Apple, ...) are not partition tables Windows reads.
    return layout;
  }

  int count = blkid_partlist_numof_partitions(list);
  for (int i = 0; i < count; ++i) {
    blkid_partition part = blkid_partlist_get_partition(list, i);
    // Tables nested inside a partition (a BSD label in an MBR slot) belong to that
    // partition, not to the disk.
    if (!part || blkid_partition_get_table(part) != table)
      continue;
    blkid_loff_t start = blkid_partition_get_start(part);
    blkid_loff_t length = blkid_partition_get_size(part);
    // Bounds both values before they are multiplied by 512, so the byte offset and length each fit
    // a signed 64-bit number.
    if (start < 0 || length < 0 || static_cast<uint64_t>(start) > LLONG_MAX / 512 ||
        static_cast<uint64_t>(length) > LLONG_MAX / 512)
      return fail(kDiskCorrupt, name + ": partition outside any disk");
    PartitionEntry e;
    e.number = blkid_partition_get_partno(part);
    // The probe counts in 512-byte units whatever the sector size.
    e.offset = static_cast<uint64_t>(start) * 512;
    // A start of 2048 is byte 1048576 on any disk; with 4096-byte sectors that is LBA 256, so
    // these units must not be multiplied by ss.
    e.length = static_cast<uint64_t>(length) * 512;
    if (layout.style == PartitionStyle::Mbr) {
      e.mbr_type = static_cast<uint8_t>(blkid_partition_get_type(part));
      e.boot_indicator = (blkid_partition_get_flags(part) & 0x80) != 0;
      e.logical = blkid_partition_is_logical(part) != 0;
      e.extended = blkid_partition_is_extended(part) != 0;
    } else {
      // A type or identifier that is missing or does not parse leaves the entry's default GUID,
      // and the partition is still listed.
      if (auto g = parse_guid(
              blkid_partition_get_type_string(part) ? blkid_partition_get_type_string(part) : ""))
        e.type_guid = *g;
      if (auto g = parse_guid(blkid_partition_get_uuid(part) ? blkid_partition_get_uuid(part) : ""))
        e.unique_guid = *g;
      e.attributes = blkid_partition_get_flags(part);
      if (const char *n = blkid_partition_get_name(part))
        e.name = n;
    }
    layout.partitions.push_back(std::move(e));
  }
  return layout;
}

Status Disk::reread_layout() {
  if (fd_ < 0)
    return fail(kInvalidHandle, "disk handle is closed");
  // An image is an ordinary file for which the kernel keeps no partition list here, so there is
  // nothing to refresh.
  if (!spec_.is_block_device)
    return {};
  // The kernel refuses this while a partition of the disk is in use, and the caller gets that as
  // an error.
  if (ioctl(fd_, BLKRRPART) != 0)
    return os_failure(
        [&] { return disk_name(number_) + ": the system could not reread the partition table"; });
  return {};
}

Result<uint32_t> Disk::control(uint32_t code, std::span<const uint8_t> input,
                               std::span<uint8_t> output) const {
  if (fd_ >= 0 && kernel::filters_loaded()) {
    auto stack = kernel::disk_stack(number_);
    if (!stack)
      return stack.error();
    // The access passed along follows how the handle was opened, so a handle without write access
    // presents itself to the stack with read access only.
    kernel::IoStatus done =
        kernel::send_control(stack.value()->top(), code, input, output, kernel::Mode::User, false,
                             options_.write ? kernel::kAccessAll : kernel::kAccessRead);
    if (!kernel::succeeded(done.status))
      return fail(kernel::to_windows_error(done.status));
    return uint32_t(done.information);
  }
  // Without filters, or on a closed handle, the request is addressed by disk number and does not
  // use fd_.
  device::Target target;
  target.kind = device::Target::Kind::Disk;
  target.disk = number_;
  return device::control(target, code, input, output);
}

// The disk is opened with the default options and closed on return; the layout is a value that
// does not depend on it.
Result<Layout> read_layout(int number) {
  auto disk = Disk::open(number);
  if (!disk)
    return disk.error();
  return disk->layout();
}

} // namespace plat::storage
