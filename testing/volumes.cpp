// Builds NTFS, FAT32 and exFAT volumes with Debian's tools and copies them into images.
#include "testing/volumes.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/falloc.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/bytes.h"
#include "testing/hive_writer.h"

namespace fixture {
namespace fs = std::filesystem;

namespace {

// The grain at which copy_data looks for zeros: a 4096-byte block with a single nonzero byte is
// written whole, and one without any is left as a hole.
constexpr size_t kBlock = 4096;

// ---------------------------------------------------------------------------------------
// Files

class Fd {
public:
  // Takes ownership of the descriptor. The result of a failed open can be passed straight in: a
  // negative value is held but not closed, and callers test get() before using it.
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  int get() const { return fd_; }

private:
  int fd_;
};

// Compares the buffer with itself shifted by one byte. If the first byte is zero and each byte
// equals the one after it, all are zero. The test for n == 0 comes first because n - 1 would wrap
// around.
bool all_zero(const char *p, size_t n) {
  // Through the C library's memcmp: the tests' sanitized builds run a byte loop slowly.
  return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

// Keeps writing until all n bytes are out, since pwrite may accept fewer than asked. An
// interrupted call is repeated; a return of zero counts as a failure, which keeps the loop from
// spinning. The `what` path serves only to name the file in the error.
plat::Status pwrite_all(int fd, const char *p, size_t n, uint64_t at, const fs::path &what) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(at));
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0)
      return plat::fail_errno(what.string());
    p += w;
    n -= static_cast<size_t>(w);
    at += static_cast<uint64_t>(w);
  }
  return {};
}

// Copies [src_off, src_off + length) of one file to dst_off of another, skipping the
// source's holes and blocks of zeros.
plat::Status copy_data(int src, uint64_t src_off, int dst, uint64_t dst_off, uint64_t length,
                       const fs::path &what) {
  // One MiB is 256 times kBlock, so a full read splits evenly into blocks for the zero test.
  std::vector<char> buf(1 << 20);
  uint64_t pos = src_off;
  const uint64_t end = src_off + length;
  while (pos < end) {
    // Jumps to the next data at or after pos, so a mostly empty image costs little to copy. ENXIO
    // means there is no data left; any other error falls back to treating pos as data.
    off_t data = ::lseek(src, static_cast<off_t>(pos), SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO)
        break;                        // only holes remain
      data = static_cast<off_t>(pos); // no hole support: read everything
    }
    // The range can be one partition of a larger image, so the next data may belong to whatever
    // lies behind it.
    if (static_cast<uint64_t>(data) >= end)
      break;
    off_t hole = ::lseek(src, data, SEEK_HOLE);
    // Data runs to the next hole or to the end of the range, whichever comes first. If holes
    // cannot be asked for, the whole rest counts as data and the zero test alone keeps the copy
    // sparse.
    uint64_t stop = hole < 0 ? end : std::min<uint64_t>(end, static_cast<uint64_t>(hole));
    for (uint64_t at = static_cast<uint64_t>(data); at < stop;) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), stop - at));
      ssize_t r = ::pread(src, buf.data(), want, static_cast<off_t>(at));
      if (r < 0 && errno == EINTR)
        continue;
      if (r < 0)
        return plat::fail_errno(what.string());
      // The source ended before the range did. That is not an error: the rest of the destination
      // stays as it was.
      if (r == 0)
        return {};
      for (size_t b = 0; b < static_cast<size_t>(r); b += kBlock) {
        size_t n = std::min(kBlock, static_cast<size_t>(r) - b);
        // Skipping is right only when the destination already reads as zeros there. create_sparse
        // ensures that with a fresh file, and copy_into by clearing the range before it calls this
        // function.
        if (all_zero(buf.data() + b, n))
          continue;
        // Turns a source position into a destination one. With src_off 1048576, at 1052672, b 4096
        // and dst_off 0, the block lands at 0 + 4096 + 4096 = 8192.
        if (auto st = pwrite_all(dst, buf.data() + b, n, dst_off + (at - src_off) + b, what); !st)
          return st;
      }
      at += static_cast<uint64_t>(r);
    }
    pos = stop;
  }
  return {};
}

// Removes any old file first, then sets the size with ftruncate, so the new file reads as zeros
// throughout without data having been written. Errors from making the parent folder or removing
// the old file are not reported here; the open that follows fails if they matter.
plat::Status create_sparse(const fs::path &file, uint64_t size) {
  std::error_code ec;
  if (file.has_parent_path())
    fs::create_directories(file.parent_path(), ec);
  fs::remove(file, ec);
  Fd fd(::open(file.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644));
  if (fd.get() < 0 || ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0)
    return plat::fail_errno(file.string());
  return {};
}

// Returns exactly n bytes or an error: a short read, as at the end of the file, counts as a
// failure. Callers can therefore index the result up to n without checking its size.
plat::Result<std::vector<uint8_t>> read_at(const fs::path &file, uint64_t at, size_t n) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  std::vector<uint8_t> out(n);
  if (fd.get() < 0 ||
      ::pread(fd.get(), out.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n))
    return plat::fail_errno(file.string());
  return out;
}

// Patches an existing file in place. It is opened without O_CREAT or O_TRUNC, so a missing file is
// an error and the bytes outside the written range are kept.
plat::Status write_at(const fs::path &file, uint64_t at, const std::vector<uint8_t> &bytes) {
  Fd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
  if (fd.get() < 0)
    return plat::fail_errno(file.string());
  return pwrite_all(fd.get(), reinterpret_cast<const char *>(bytes.data()), bytes.size(), at, file);
}

void put_le(std::vector<uint8_t> &b, size_t at, uint64_t v, size_t bytes) {
  plat::put_le_n(b.data() + at, v, bytes);
}

// ---------------------------------------------------------------------------------------
// Mounts

std::string decode_mount_field(const std::string &field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // The kernel writes a space, tab, newline or backslash in this table as a backslash and three
    // octal digits. For "\040" strtol gives 32, a space; i then skips the three digits and the
    // loop's own step moves past the last one.
    if (field[i] == '\\' && i + 3 < field.size()) {
      out += static_cast<char>(std::strtol(field.substr(i + 1, 3).c_str(), nullptr, 8));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

bool is_mounted(const fs::path &given) {
  // The kernel lists mount points as absolute paths; a fixture folder may be named relative.
  std::error_code ec;
  // The match below is on plain text, so the path must have the kernel's form: "/t/./a.mnt"
  // becomes "/t/a.mnt".
  const fs::path point = fs::absolute(given, ec).lexically_normal();
  std::ifstream mounts("/proc/self/mounts");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string source, where;
    fields >> source >> where;
    if (decode_mount_field(where) == point.string())
      return true;
  }
  return false;
}

// Prefers the FUSE 3 name and otherwise returns the older one without checking that it exists;
// fuse_available makes sure that one of the two does.
std::string fusermount() { return have_tool("fusermount3") ? "fusermount3" : "fusermount"; }

// A FUSE mount of a scratch volume; unmounts, waits for its daemon and frees its loop
// device when it goes, so a failing fixture never leaves a mount behind.
class Mount {
public:
  Mount() = default;
  Mount(const Mount &) = delete;
  Mount &operator=(const Mount &) = delete;
  ~Mount() { (void)release(); }

  // Set by the caller before mounting. release() removes this folder again, and an empty path
  // means there is none, as when a Mount holds just a loop device.
  fs::path point;
  pid_t daemon = -1; // a daemon we run in the foreground, waited for after unmounting
  std::string loop;  // a loop device to free
  fs::path log;      // the daemon's output, kept only when something went wrong
  // Set once the mount has been seen in the kernel's table. release() uses it to decide between a
  // normal unmount and stopping a daemon whose mount never showed up.
  bool mounted = false;

  // The order matters: unmount, wait for the daemon, free the loop device, then remove the folder.
  // Callers that have written files call this themselves, because the destructor drops the status.
  // The flag, pid and device name are cleared on the way, so the destructor's later call does not
  // unmount, wait or detach twice.
  plat::Status release() {
    plat::Status result;
    // Remembered here because the flag is cleared before the daemon step needs it.
    const bool unmounted_by_us = mounted;
    if (mounted) {
      ToolRun run = run_tool({fusermount(), "-u", point.string()});
      if (run.status != 0) {
        // This failure stays the result even if the lazy unmount after it works. The lazy one (-z)
        // detaches the mount at once, so that the daemon can end when its last user is gone and
        // the wait below can return.
        result = plat::fail(plat::kBusy, "unmounting " + point.string() + ": " + run.output);
        (void)run_tool({fusermount(), "-u", "-z", point.string()});
      }
      mounted = false;
    }
    // Set just for ntfs-3g, which runs as our child. The exFAT mount goes through run_tool and
    // leaves this at -1, so the whole step is skipped for it.
    if (daemon > 0) {
      // Unmounting a plain FUSE mount returns before the daemon has written the volume out:
      // the volume is complete only when it exits. A daemon whose mount was never seen (it
      // failed to appear in time) would serve on forever: it is told to stop first.
      if (!unmounted_by_us) {
        (void)run_tool({fusermount(), "-u", "-z", point.string()});
        ::kill(daemon, SIGTERM);
        if (result.ok())
          result = plat::fail(plat::kTimeout, "the mount of " + point.string() + " never appeared");
      }
      int status = 0;
      while (::waitpid(daemon, &status, 0) < 0 && errno == EINTR) {
      }
      daemon = -1;
      // Only a normal exit with status 0 counts as a finished volume; a daemon ended by a signal
      // fails this test too. An error found earlier is kept rather than replaced.
      if (result.ok() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        result = plat::fail(plat::kWriteFault,
                            "the FUSE daemon of " + point.string() + " did not finish cleanly");
    }
    // Comes after the unmount because the mounted file system still uses the device until then.
    // When make_exfat attaches a device just for formatting, this is the step of release() that
    // does the work.
    if (!loop.empty()) {
      (void)run_tool({"losetup", "-d", loop});
      loop.clear();
    }
    std::error_code ec;
    // The table is read again in case the unmount failed: the folder must not be touched while a
    // volume is still mounted on it. fs::remove deletes a folder only when it is empty.
    if (!point.empty() && !is_mounted(point))
      fs::remove(point, ec);
    if (result.ok() && !log.empty())
      fs::remove(log, ec);
    return result;
  }
};

// Starts `argv` with its output going to `log`; returns its pid.
plat::Result<pid_t> spawn_logged(std::vector<std::string> argv, const fs::path &log) {
  // Looked up before forking, so a missing program is reported as an ordinary error instead of a
  // child that exits at once.
  fs::path program = find_tool(argv[0]);
  if (program.empty())
    return plat::fail(plat::kFileNotFound, argv[0] + " is missing");
  argv[0] = program.string();
  // These pointers refer to the strings in argv, which must not change until the exec. The array
  // is built before the fork because a child of a threaded process may safely call only a few
  // functions, and allocating memory is not among them.
  std::vector<char *> cargv;
  for (auto &a : argv)
    cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // O_CLOEXEC closes this descriptor and the next one when the program starts. The copies that
  // dup2 makes as 0, 1 and 2 do not inherit the flag and stay open for it.
  int out = ::open(log.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || in < 0) {
    if (out >= 0)
      ::close(out);
    if (in >= 0)
      ::close(in);
    return plat::fail_errno(log.string());
  }
  // The child leaves through _exit(127) if the exec fails, so it never runs the parent's code or
  // destructors. mount_ntfs then sees it as a daemon that died early.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(in);
  if (pid < 0)
    return plat::fail_errno("fork");
  return pid;
}

// Reads in binary mode, so hive files come through unchanged as well as logs. A file that cannot
// be opened gives an empty string, not an error.
std::string read_file_text(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string fuse_missing(const std::string &what) {
  return what + " needs FUSE, and this machine has none (/dev/fuse or fusermount missing)";
}

// The caller sets m.point first. The log and pid are stored in m as soon as they are known, so
// whichever way this returns, m's destructor can clean up what was started.
plat::Status mount_ntfs(const fs::path &volume, Mount &m) {
  std::error_code ec;
  fs::create_directories(m.point, ec);
  fs::path log = fs::path(m.point.string() + ".log");
  m.log = log;
  auto pid = spawn_logged({"ntfs-3g", "-o", "no_detach", volume.string(), m.point.string()}, log);
  if (!pid)
    return pid.error();
  m.daemon = *pid;
  // The daemon mounts, then serves: wait for the mount (or its early death).
  for (int i = 0; i < 3000; ++i) {
    if (is_mounted(m.point)) {
      m.mounted = true;
      return {};
    }
    int status = 0;
    // WNOHANG makes this return 0 while the daemon is still running; its pid comes back only once
    // it has exited.
    if (::waitpid(m.daemon, &status, WNOHANG) == m.daemon) {
      // The child has just been reaped. Its pid must be forgotten, or release() would signal and
      // wait for a process that is no longer ours.
      m.daemon = -1;
      // FUSE is there (checked before): a refused mount means a bad volume, not a skip.
      return plat::fail(plat::kInvalidData,
                        "ntfs-3g could not mount " + volume.string() + ": " + read_file_text(log));
    }
    // 3000 rounds of 10 ms give the mount at least 30 seconds to appear.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The daemon is still recorded while mounted is false, which is the case in which release()
  // detaches the mount point and sends SIGTERM.
  return plat::fail(plat::kTimeout, "ntfs-3g did not mount " + volume.string());
}

// Lets losetup pick a free device (-f) and print its name (--show). The callers pass a Mount's
// loop field as `device`, so the device is freed when that Mount goes.
plat::Status attach_loop(const fs::path &file, uint32_t sector_size, std::string &device) {
  ToolRun run = run_tool(
      {"losetup", "--sector-size", std::to_string(sector_size), "--show", "-f", file.string()});
  if (run.status != 0)
    return plat::fail(plat::kNotSupported,
                      "no loop device for " + file.string() + ": " + run.output);
  // Takes the first line: "/dev/loop7\n" becomes "/dev/loop7". Output without a newline is taken
  // whole, since find then returns npos.
  device = run.output.substr(0, run.output.find('\n'));
  return {};
}

plat::Status mount_exfat(const fs::path &volume, uint32_t sector_size, Mount &m) {
  if (auto st = attach_loop(volume, sector_size, m.loop); !st)
    return st;
  std::error_code ec;
  fs::create_directories(m.point, ec);
  // exfat-fuse mounts as a block-device FUSE file system, whose unmount waits for the
  // daemon: the volume is written out when fusermount returns.
  ToolRun run = run_tool({"mount.exfat-fuse", m.loop, m.point.string()});
  // A zero status alone is not enough: copying into a folder with nothing mounted on it would
  // succeed and leave the volume empty. On failure m.loop stays set, so the device is still freed.
  if (run.status != 0 || !is_mounted(m.point))
    return plat::fail(plat::kInvalidData,
                      "exfat-fuse could not mount " + volume.string() + ": " + run.output);
  m.mounted = true;
  return {};
}

// ---------------------------------------------------------------------------------------
// Trees

plat::Result<std::string> checked_path(const std::string &path) {
  // Backslashes are turned first, so the checks below see the separate parts of a Windows path.
  // "Windows\Temp\" comes out as "Windows/Temp", and a path of nothing but slashes shrinks to
  // empty and is refused.
  std::string p = slash_path(path);
  while (!p.empty() && p.back() == '/')
    p.pop_back();
  if (p.empty() || p.front() == '/')
    return plat::fail(plat::kInvalidName, "volume path must be relative: " + path);
  // Looks at whole parts, so a name such as "a..b" passes while "a/../b" does not. This keeps
  // entries from being written outside the stage folder.
  for (const auto &part : fs::path(p))
    if (part == ".." || part == ".")
      return plat::fail(plat::kInvalidName, "volume path with . or ..: " + path);
  return p;
}

// Writes the entries as a host folder tree under `stage`.
plat::Status stage_tree(const std::vector<TreeEntry> &entries, const fs::path &stage) {
  std::error_code ec;
  fs::create_directories(stage, ec);
  for (const auto &e : entries) {
    auto rel = checked_path(e.path);
    if (!rel)
      return rel.error();
    fs::path target = stage / *rel;
    if (e.folder) {
      fs::create_directories(target, ec);
      if (ec)
        return plat::fail(plat::kWriteFault, target.string());
      continue;
    }
    // Parents are made as needed, so a file may be listed without its folder or before it.
    fs::create_directories(target.parent_path(), ec);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    std::string bytes = entry_bytes(e);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closed before the check because buffered bytes may reach the disk only now; a full disk then
    // shows up as a failed stream.
    out.close();
    if (!out)
      return plat::fail(plat::kWriteFault, target.string());
  }
  return {};
}

// Tells whether ntfscp would be enough: a folder entry, or a file with a separator of either kind
// in its path, needs a real mount.
bool needs_folders(const std::vector<TreeEntry> &entries) {
  for (const auto &e : entries)
    if (e.folder || slash_path(e.path).find('/') != std::string::npos)
      return true;
  return false;
}

// Directory iteration has no fixed order. Sorting hands the items to the copying tools in the same
// order for the same tree.
std::vector<fs::path> top_level(const fs::path &stage) {
  std::vector<fs::path> items;
  for (const auto &d : fs::directory_iterator(stage))
    items.push_back(d.path());
  std::sort(items.begin(), items.end());
  return items;
}

// Copying one existing folder onto another merges the contents, so the files land in the root of
// the volume and not in a folder named after the stage.
plat::Status copy_tree_into(const fs::path &stage, const fs::path &mount_point) {
  std::error_code ec;
  fs::copy(stage, mount_point, fs::copy_options::recursive | fs::copy_options::overwrite_existing,
           ec);
  if (ec)
    return plat::fail(plat::kWriteFault,
                      "copying files into " + mount_point.string() + ": " + ec.message());
  return {};
}

// ---------------------------------------------------------------------------------------
// File systems

plat::Status tool_ok(const ToolRun &run, const std::string &what) {
  if (run.status == 0)
    return {};
  return plat::fail(plat::kGenFailure,
                    what + " failed (" + std::to_string(run.status) + "): " + run.output);
}

plat::Status make_ntfs(const fs::path &file, uint64_t size, uint32_t sector_size, uint64_t hidden,
                       const VolumeContent &c, const fs::path &stage) {
  // The -F option lets mkntfs work on a plain file, and -T gives it a fixed time to stamp in place
  // of the current one. `hidden` is the number of sectors before the partition: an offset of
  // 1048576 with 512-byte sectors gives 2048.
  std::vector<std::string> argv = {"mkntfs",
                                   "-F",
                                   "-f",
                                   "-q",
                                   "-T",
                                   "-s",
                                   std::to_string(sector_size),
                                   "-p",
                                   std::to_string(hidden),
                                   "-H",
                                   "255",
                                   "-S",
                                   "63"};
  if (!c.label.empty())
    argv.insert(argv.end(), {"-L", c.label});
  if (c.cluster_size)
    argv.insert(argv.end(), {"-c", std::to_string(c.cluster_size)});
  argv.push_back(file.string());
  if (auto st = tool_ok(run_tool(argv, {{}, {{"LC_ALL", "C"}}, {}}), "mkntfs"); !st)
    return st;

  // mkntfs picks a random serial; fix it in the boot sector and in its backup, which mkntfs
  // puts in the last sector of the volume.
  for (uint64_t at : {uint64_t{0}, size - sector_size}) {
    // 512 bytes are enough with 4096-byte sectors too, as the fields used lie near the start. For
    // a 64 MiB volume with 512-byte sectors the backup is read at 67108864 - 512 = 67108352.
    auto boot = read_at(file, at, 512);
    if (!boot)
      return boot.error();
    // Checked before anything is written, so that a backup in an unexpected place gives an error
    // instead of overwriting other data.
    if (std::memcmp(boot->data() + 3, "NTFS    ", 8) != 0)
      return plat::fail(plat::kInvalidData,
                        "no NTFS boot sector at " + std::to_string(at) + " of " + file.string());
    put_le(*boot, 0x48, c.serial, 8);
    if (auto st = write_at(file, at, *boot); !st)
      return st;
  }

  if (c.entries.empty())
    return {};
  if (fuse_available()) {
    Mount m;
    m.point = fs::path(file.string() + ".mnt");
    if (auto st = mount_ntfs(file, m); !st)
      return st;
    if (auto st = copy_tree_into(stage, m.point); !st)
      return st;
    // Released explicitly because the volume counts as built only if the unmount and the daemon's
    // exit both went well.
    return m.release();
  }
  // Without FUSE, ntfscp can still put files into the root folder; folders need ntfs-3g.
  if (needs_folders(c.entries))
    return plat::fail(plat::kNotSupported, fuse_missing("An NTFS volume with folders"));
  for (const auto &item : top_level(stage)) {
    ToolRun run =
        run_tool({"ntfscp", "-f", file.string(), item.string(), item.filename().string()});
    if (auto st = tool_ok(run, "ntfscp " + item.filename().string()); !st)
      return st;
  }
  return {};
}

plat::Status make_fat32(const fs::path &file, uint64_t size, uint32_t sector_size, uint64_t hidden,
                        const VolumeContent &c, const fs::path &stage) {
  // FAT32 needs at least 65525 clusters; take the largest cluster up to 4 KiB (or one
  // sector) that still leaves that many, with room for the FATs and reserved sectors.
  constexpr uint64_t kMinClusters = 65525 + 1024;
  uint32_t per_cluster = 0;
  if (c.cluster_size) {
    // The division below would otherwise drop the remainder and format with a smaller cluster than
    // was asked for.
    if (c.cluster_size % sector_size != 0)
      return plat::fail(plat::kInvalidParameter, "cluster size is not a multiple of a sector");
    per_cluster = c.cluster_size / sector_size;
  } else {
    // Starts at 4 KiB and halves. A 100 MiB volume with 512-byte sectors gives 25600 clusters at 8
    // sectors, 51200 at 4 and 102400 at 2, so 2 is chosen against a minimum of 66549. Halving 1
    // gives 0, which ends the loop with per_cluster still 0.
    for (uint32_t spc = std::max<uint32_t>(1, 4096 / sector_size); spc >= 1; spc /= 2) {
      if (size / (uint64_t{spc} * sector_size) >= kMinClusters) {
        per_cluster = spc;
        break;
      }
    }
  }
  // Also catches a cluster size set by the caller that is too large for the volume. The size in
  // the message assumes clusters of one sector: 33 MiB at 512-byte sectors, 260 MiB at 4096.
  if (per_cluster == 0 || size / (uint64_t{per_cluster} * sector_size) < kMinClusters)
    return plat::fail(plat::kInvalidParameter,
                      "FAT32 needs " + std::to_string(kMinClusters * sector_size / (1 << 20) + 1) +
                          " MiB or more at " + std::to_string(sector_size) + "-byte sectors");
  char serial[16];
  // A FAT serial has 32 bits, so the low half of the 64-bit one is used: 0x12345678ABCD0001
  // becomes "ABCD0001".
  std::snprintf(serial, sizeof serial, "%08X", static_cast<uint32_t>(c.serial));
  std::string label = c.label.empty() ? "NO NAME" : c.label;
  std::vector<std::string> argv = {"mkfs.fat",   "--invariant",
                                   "-F",         "32",
                                   "-S",         std::to_string(sector_size),
                                   "-s",         std::to_string(per_cluster),
                                   "-h",         std::to_string(hidden),
                                   "-g",         "255/63",
                                   "-i",         serial,
                                   "-n",         label,
                                   file.string()};
  if (auto st = tool_ok(run_tool(argv), "mkfs.fat"); !st)
    return st;
  if (c.entries.empty())
    return {};
  // mtools needs no FUSE; the check would refuse an image that is not a whole disk.
  std::vector<std::string> copy = {"mcopy", "-s", "-Q", "-i", file.string()};
  for (const auto &item : top_level(stage))
    copy.push_back(item.string());
  // mcopy takes its last argument as the target, so this must follow all the sources. "::" stands
  // for the image given with -i.
  copy.push_back("::/");
  ToolOptions opt;
  opt.env = {{"MTOOLS_SKIP_CHECK", "1"}, {"LC_ALL", "C.UTF-8"}};
  return tool_ok(run_tool(copy, opt), "mcopy");
}

// The exFAT boot checksum over the first eleven sectors of a boot region, leaving out the
// fields a driver may change while mounted (VolumeFlags and PercentInUse).
uint32_t exfat_boot_checksum(const std::vector<uint8_t> &region, size_t sector_size) {
  uint32_t sum = 0;
  for (size_t i = 0; i < sector_size * 11; ++i) {
    if (i == 106 || i == 107 || i == 112)
      continue;
    // Rotates the sum right by one bit and adds the next byte, wrapping at 32 bits. A sum of 1
    // followed by a zero byte becomes 0x80000000. The region must hold at least eleven sectors.
    sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + region[i];
  }
  return sum;
}

plat::Status make_exfat(const fs::path &file, uint32_t sector_size, uint64_t hidden,
                        const VolumeContent &c, const fs::path &stage) {
  std::vector<std::string> argv = {"mkfs.exfat"};
  if (!c.label.empty())
    argv.insert(argv.end(), {"-L", c.label});
  if (c.cluster_size)
    argv.insert(argv.end(), {"-c", std::to_string(c.cluster_size)});
  if (sector_size == 512) {
    argv.push_back(file.string());
    if (auto st = tool_ok(run_tool(argv), "mkfs.exfat"); !st)
      return st;
  } else {
    // mkfs.exfat takes its sector size from the device: give it a loop device that has
    // the disk's.
    Mount loop;
    if (auto st = attach_loop(file, sector_size, loop.loop); !st)
      return st;
    argv.push_back(loop.loop);
    if (auto st = tool_ok(run_tool(argv), "mkfs.exfat"); !st)
      return st;
    // The device is let go before the file itself is read and patched below, so the two are not in
    // use at once.
    if (auto st = loop.release(); !st)
      return st;
  }

  // Fix the serial and record where the volume starts, then seal both boot regions with the
  // recomputed checksum.
  auto region = read_at(file, 0, sector_size * 12);
  if (!region)
    return region.error();
  auto &r = *region;
  if (std::memcmp(r.data() + 3, "EXFAT   ", 8) != 0)
    return plat::fail(plat::kInvalidData, "no exFAT boot sector in " + file.string());
  // Byte 108 holds the sector size as a power of two: 9 for 512, 12 for 4096. The offsets below
  // are multiples of sector_size, so a mismatch would put the checksum and the backup in the wrong
  // places.
  if ((size_t{1} << r[108]) != sector_size)
    return plat::fail(plat::kInvalidData, "mkfs.exfat did not take the sector size");
  put_le(r, 64, hidden, 8);
  put_le(r, 100, static_cast<uint32_t>(c.serial), 4);
  // Must come after both fields are patched, because their bytes are part of the sum.
  uint32_t sum = exfat_boot_checksum(r, sector_size);
  // The twelfth sector holds nothing but the checksum, repeated: 128 copies in 512 bytes.
  for (size_t at = 11 * sector_size; at < 12 * sector_size; at += 4)
    put_le(r, at, sum, 4);
  if (auto st = write_at(file, 0, r); !st)
    return st;
  // The backup region follows the main one directly, at byte 6144 with 512-byte sectors, and gets
  // the same bytes.
  if (auto st = write_at(file, 12 * sector_size, r); !st)
    return st;

  if (c.entries.empty())
    return {};
  if (!fuse_available())
    return plat::fail(plat::kNotSupported, fuse_missing("Filling an exFAT volume"));
  Mount m;
  m.point = fs::path(file.string() + ".mnt");
  if (auto st = mount_exfat(file, sector_size, m); !st)
    return st;
  if (auto st = copy_tree_into(stage, m.point); !st)
    return st;
  return m.release();
}

} // namespace

TreeEntry file_entry(std::string path, std::string content) {
  TreeEntry e;
  e.path = std::move(path);
  e.content = std::move(content);
  return e;
}

// Stores only the size and seed; entry_bytes makes the content when it is needed. Two entries with
// equal size and seed have identical content.
TreeEntry sized_file(std::string path, uint64_t size, uint32_t seed) {
  TreeEntry e;
  e.path = std::move(path);
  e.generated = true;
  e.size = size;
  e.seed = seed;
  return e;
}

TreeEntry folder_entry(std::string path) {
  TreeEntry e;
  e.path = std::move(path);
  e.folder = true;
  return e;
}

std::string pattern_bytes(uint64_t size, uint32_t seed) {
  std::string out(size, '\0');
  // Adding 1 to the seed keeps seed 0 from starting at a state of zero.
  uint64_t state = 0x9E3779B97F4A7C15ull * (uint64_t{seed} + 1);
  for (uint64_t i = 0; i < size; i += 8) {
    // splitmix64
    state += 0x9E3779B97F4A7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // Takes the bytes of z from the lowest up and stops at the end of the file. A size of 17 takes
    // three rounds, the last giving one byte. With the same seed, a shorter file is thus the
    // beginning of a longer one.
    for (uint64_t b = 0; b < 8 && i + b < size; ++b)
      out[i + b] = static_cast<char>((z >> (8 * b)) | 1); // odd bytes: never a zero block
  }
  return out;
}

std::string entry_bytes(const TreeEntry &entry) {
  return entry.generated ? pattern_bytes(entry.size, entry.seed) : entry.content;
}

std::string slash_path(const std::string &path) {
  std::string p = path;
  std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

namespace {

// ---------------------------------------------------------------------------------------
// Volume cache
//
// Every test runs as a process of its own, and many build the same volume (same tool, size,
// sectors, place and files); mkntfs with an ntfs-3g mount, or a loop device with exfat-fuse,
// costs far more than copying the finished volume. So a volume, once built, is kept under
// DUPLORA_FIXTURE_DIR/volume-cache by a key of everything that goes into it, and later
// builds copy it (sparse). The key also holds the builder's own sources
// (DUPLORA_FIXTURE_BUILDER_HASH, set by the build), so a changed builder never reuses an
// old volume. DUPLORA_FIXTURE_NO_CACHE=1 turns the cache off; without DUPLORA_FIXTURE_DIR
// there is none.

#ifndef DUPLORA_FIXTURE_BUILDER_HASH
#define DUPLORA_FIXTURE_BUILDER_HASH ""
#endif

// Two 64-bit hashes run over the same bytes, and together they form a 128-bit key. The constant
// added in b's step makes it develop differently from a.
struct KeyHash {
  uint64_t a = 0xcbf29ce484222325ull, b = 0x84222325cbf29ce4ull;
  void add(const void *data, size_t n) {
    const auto *p = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < n; ++i) {
      a = (a ^ p[i]) * 0x100000001b3ull;
      b = (b ^ p[i]) * 0x100000001b3ull + 0x9E3779B97F4A7C15ull;
    }
  }
  void add(uint64_t v) { add(&v, sizeof v); }
  // The length goes in first, so that neighbouring strings cannot run together: "ab" then "c"
  // gives other input than "a" then "bc".
  void add(const std::string &s) {
    add(s.size());
    add(s.data(), s.size());
  }
};

// An empty path means no cache. The switch counts as off when it is unset, empty or begins with 0.
fs::path volume_cache_dir() {
  if (const char *off = std::getenv("DUPLORA_FIXTURE_NO_CACHE"); off && *off && *off != '0')
    return {};
  const char *root = std::getenv("DUPLORA_FIXTURE_DIR");
  if (!root || !*root)
    return {};
  return fs::path(root) / "volume-cache";
}

// Whatever changes the finished volume must be added here. A new field in VolumeContent or
// TreeEntry that is left out would let two different volumes share one cached file.
std::string volume_key(uint64_t size, uint32_t sector_size, uint64_t hidden,
                       const VolumeContent &c) {
  KeyHash h;
  h.add(std::string(DUPLORA_FIXTURE_BUILDER_HASH));
  h.add(static_cast<uint64_t>(c.kind));
  h.add(size);
  h.add(sector_size);
  h.add(hidden);
  h.add(c.label);
  h.add(c.serial);
  h.add(c.cluster_size);
  // What the tools may do depends on FUSE (NTFS files only in the root folder without it).
  h.add(uint64_t{fuse_available()});
  h.add(c.entries.size());
  for (const auto &e : c.entries) {
    h.add(e.path);
    // Packs both flags into one number: 1 for a folder, 2 for generated content, 0 for a plain
    // file.
    h.add(uint64_t{e.folder} | uint64_t{e.generated} << 1);
    h.add(e.content);
    h.add(e.size);
    h.add(e.seed);
  }
  char name[40];
  std::snprintf(name, sizeof name, "%016llx%016llx", static_cast<unsigned long long>(h.a),
                static_cast<unsigned long long>(h.b));
  return name;
}

// Copies a whole file into a new sparse file of the same size.
plat::Status copy_sparse_file(const fs::path &from, const fs::path &to, uint64_t size) {
  if (auto st = create_sparse(to, size); !st)
    return st;
  Fd src(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  Fd dst(::open(to.c_str(), O_WRONLY | O_CLOEXEC));
  if (src.get() < 0 || dst.get() < 0)
    return plat::fail_errno(from.string());
  return copy_data(src.get(), 0, dst.get(), 0, size, to);
}

// Declared ahead because make_volume_file calls it from outside the unnamed namespace. The
// definition further down is the same function, as all unnamed namespaces of one source file at
// this level are one.
plat::Status build_volume_file(const fs::path &file, uint64_t size, uint32_t sector_size,
                               uint64_t hidden_sectors, const VolumeContent &content);

} // namespace

plat::Status make_volume_file(const fs::path &file, uint64_t size, uint32_t sector_size,
                              uint64_t hidden_sectors, const VolumeContent &content) {
  if (sector_size != 512 && sector_size != 4096)
    return plat::fail(plat::kInvalidParameter, "sector size must be 512 or 4096");
  if (size == 0 || size % sector_size != 0)
    return plat::fail(plat::kInvalidParameter, "volume size is not whole sectors");
  const fs::path cache = volume_cache_dir();
  if (cache.empty())
    return build_volume_file(file, size, sector_size, hidden_sectors, content);
  const fs::path kept = cache / (volume_key(size, sector_size, hidden_sectors, content) + ".vol");
  std::error_code ec;
  // A missing file sets ec, and a file of another size is not used; both lead to a new build. The
  // size is read before ec is tested.
  if (fs::file_size(kept, ec) == size && !ec)
    return copy_sparse_file(kept, file, size);
  plat::Status made = build_volume_file(file, size, sector_size, hidden_sectors, content);
  if (!made)
    return made;
  // Written under a name of this process, then renamed: a reader sees a whole volume or none.
  fs::create_directories(cache, ec);
  const fs::path partial = kept.string() + ".p" + std::to_string(::getpid());
  // A volume that could not be cached is still good, so errors here leave `made` alone. The
  // partial file lies in the cache folder itself, since a rename is atomic only within one file
  // system.
  if (copy_sparse_file(file, partial, size).ok())
    fs::rename(partial, kept, ec);
  // Has nothing to remove after a successful rename; otherwise it clears away the unfinished copy.
  fs::remove(partial, ec);
  return made;
}

namespace {

plat::Status build_volume_file(const fs::path &file, uint64_t size, uint32_t sector_size,
                               uint64_t hidden_sectors, const VolumeContent &content) {
  if (auto st = create_sparse(file, size); !st)
    return st;
  fs::path stage = fs::path(file.string() + ".stage");
  std::error_code ec;
  // Files left over from an interrupted run would otherwise be copied into the new volume.
  fs::remove_all(stage, ec);
  plat::Status result = stage_tree(content.entries, stage);
  if (result) {
    switch (content.kind) {
    case FsKind::Ntfs:
      result = make_ntfs(file, size, sector_size, hidden_sectors, content, stage);
      break;
    case FsKind::Fat32:
      result = make_fat32(file, size, sector_size, hidden_sectors, content, stage);
      break;
    case FsKind::Exfat:
      result = make_exfat(file, sector_size, hidden_sectors, content, stage);
      break;
    }
  }
  fs::remove_all(stage, ec);
  return result;
}

} // namespace

plat::Status make_volume(const fs::path &image, uint32_t sector_size, const PlacedPartition &part,
                         const VolumeContent &content) {
  if (part.offset % sector_size != 0)
    return plat::fail(plat::kInvalidParameter, "partition does not start on a sector");
  // Carries the partition number, so the scratch files of two partitions of one image do not
  // collide.
  fs::path scratch = fs::path(image.string() + ".p" + std::to_string(part.number) + ".vol");
  // The offset in sectors becomes the hidden sector count: 1048576 is 2048 sectors of 512 bytes,
  // or 256 of 4096.
  plat::Status made =
      make_volume_file(scratch, part.length, sector_size, part.offset / sector_size, content);
  if (made)
    made = copy_into(scratch, image, part.offset, part.length);
  std::error_code ec;
  fs::remove(scratch, ec);
  return made;
}

plat::Status copy_into(const fs::path &source, const fs::path &image, uint64_t offset,
                       uint64_t length) {
  Fd src(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (src.get() < 0)
    return plat::fail_errno(source.string());
  Fd dst(::open(image.c_str(), O_RDWR | O_CLOEXEC));
  if (dst.get() < 0)
    return plat::fail_errno(image.string());
  struct stat s {
  }, d{};
  if (::fstat(src.get(), &s) != 0 || ::fstat(dst.get(), &d) != 0)
    return plat::fail_errno(image.string());
  // The source may be shorter than the range, but the range must lie inside the image, which is
  // never grown. In a 64 MiB image, 63 MiB at offset 1 MiB just fits.
  if (static_cast<uint64_t>(s.st_size) > length ||
      offset + length > static_cast<uint64_t>(d.st_size))
    return plat::fail(plat::kInvalidParameter, source.string() + " does not fit at " +
                                                   std::to_string(offset) + " of " +
                                                   image.string());
  // Clear the range first, so nothing of an earlier volume shows through the holes.
  if (::fallocate(dst.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                  static_cast<off_t>(length)) != 0) {
    // Used when the file system cannot punch holes. Zeros are written in pieces of 1 MiB, the last
    // one cut to what remains, so nothing behind the range is touched.
    std::vector<char> zeros(1 << 20, 0);
    for (uint64_t at = 0; at < length; at += zeros.size()) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(zeros.size(), length - at));
      if (auto st = pwrite_all(dst.get(), zeros.data(), n, offset + at, image); !st)
        return st;
    }
  }
  // Copies just the source's own length; the rest of the range stays zero from the clearing above.
  return copy_data(src.get(), 0, dst.get(), offset, static_cast<uint64_t>(s.st_size), image);
}

// The reverse of copy_into: the partition's first byte becomes byte 0 of a new file, and its zero
// blocks stay holes there.
plat::Status extract_partition(const fs::path &image, const PlacedPartition &part,
                               const fs::path &out) {
  if (auto st = create_sparse(out, part.length); !st)
    return st;
  Fd src(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
  Fd dst(::open(out.c_str(), O_WRONLY | O_CLOEXEC));
  if (src.get() < 0 || dst.get() < 0)
    return plat::fail_errno(image.string());
  return copy_data(src.get(), part.offset, dst.get(), 0, part.length, out);
}

bool fuse_available() {
  if (const char *off = std::getenv("DUPLORA_FIXTURE_NO_FUSE"); off && *off && *off != '0')
    return false;
  // Opening the device for reading and writing tests permission as well as presence; it may exist
  // and still be closed to this user.
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0)
    return false;
  ::close(fd);
  return have_tool("fusermount3") || have_tool("fusermount");
}

// Without a file, `losetup -f` only names the first free device and attaches nothing, so a success
// here reserves no device for later.
bool loop_available() {
  if (!have_tool("losetup") || ::access("/dev/loop-control", R_OK | W_OK) != 0)
    return false;
  return run_tool({"losetup", "-f"}).status == 0;
}

plat::Result<std::vector<TreeEntry>> windows_like_tree(const fs::path &work_dir) {
  fs::path system = work_dir / "SYSTEM";
  if (auto st = make_hive(system, "HKEY_LOCAL_MACHINE\\SYSTEM", sample_system_reg()); !st)
    return st.error();
  fs::path bcd = work_dir / "BCD";
  if (auto st = make_hive(bcd, "HKEY_LOCAL_MACHINE\\BCD00000000", sample_bcd_reg()); !st)
    return st.error();
  // The hives are read into the entries, so the tree no longer depends on work_dir afterwards.
  // Besides them it has an empty file, an empty folder, a deep path, a long name and sizes that
  // end inside a cluster, such as 24 * 1024 + 17 = 24593 bytes.
  std::vector<TreeEntry> tree = {
      file_entry("Windows\\System32\\config\\SYSTEM", read_file_text(system)),
      sized_file("Windows\\System32\\ntoskrnl.exe", 3 << 20, 1),
      sized_file("Windows\\System32\\drivers\\disk.sys", 24 * 1024 + 17, 2),
      sized_file("Windows\\explorer.exe", 300 * 1024, 3),
      file_entry("Windows\\win.ini", "; for 16-bit app support\r\n[fonts]\r\n[extensions]\r\n"),
      file_entry("Windows\\Logs\\empty.log", ""),
      folder_entry("Windows\\Temp"),
      sized_file("bootmgr", 400 * 1024 + 5, 4),
      file_entry("EFI\\Microsoft\\Boot\\BCD", read_file_text(bcd)),
      sized_file("pagefile.sys", 1 << 20, 5),
      file_entry("Users\\Public\\Documents\\readme.txt", "Fixture volume.\r\n"),
      sized_file("Users\\Public\\Documents\\A rather long file name that needs several directory "
                 "entries to hold it.txt",
                 1000, 6),
      file_entry("Deep\\L1\\L2\\L3\\L4\\L5\\L6\\L7\\L8\\leaf.txt", "deep\n"),
  };
  return tree;
}

plat::Result<std::vector<TreeEntry>> esp_tree(const fs::path &work_dir) {
  fs::path bcd = work_dir / "BCD";
  if (auto st = make_hive(bcd, "HKEY_LOCAL_MACHINE\\BCD00000000", sample_bcd_reg()); !st)
    return st.error();
  // Both loaders have the same size and seed, so they are byte for byte the same file under two
  // names.
  return std::vector<TreeEntry>{
      file_entry("EFI\\Microsoft\\Boot\\BCD", read_file_text(bcd)),
      sized_file("EFI\\Microsoft\\Boot\\bootmgfw.efi", 1500 * 1024, 11),
      sized_file("EFI\\Boot\\bootx64.efi", 1500 * 1024, 11),
  };
}

} // namespace fixture
