// The disks and partitions of the running system: the test machine's word, or the host's
// mounts followed down through sysfs.
#include "platform/system_disks.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <system_error>

#include "platform/machine.h"
#include "platform/process.h"
#include "platform/source_guard.h"

namespace plat::system_disks {

namespace fs = std::filesystem;

namespace {

// mountinfo writes blank, tab, line feed and backslash in paths as \ooo.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // The test on i + 4 makes sure three characters follow the backslash. A backslash without
    // three octal digits after it is kept as it stands.
    if (s[i] == '\\' && i + 4 <= s.size()) {
      const std::string_view o = s.substr(i + 1, 3);
      if (std::all_of(o.begin(), o.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a blank. The three digits are skipped here and the
        // backslash by the loop's own step.
        out += static_cast<char>((o[0] - '0') * 64 + (o[1] - '0') * 8 + (o[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Splits at blanks only, and a run of blanks counts as one. The words are views into `line`, so
// its text must outlive them.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ')
      ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ')
      ++i;
    if (i > start)
      out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool parse_number(std::string_view text, uint32_t &value) {
  // Nine digits at most keep the value at or below 999999999, which fits 32 bits, so the
  // conversion cannot overflow. On failure `value` is left untouched.
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  value = static_cast<uint32_t>(std::strtoul(std::string(text).c_str(), nullptr, 10));
  return true;
}

std::string read_line(const fs::path &file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
    line.pop_back();
  return line;
}

// A missing, unreadable or empty file counts as 0, so callers cannot tell it from a real 0.
uint64_t read_number(const fs::path &file) {
  const std::string text = read_line(file);
  return text.empty() ? 0 : std::strtoull(text.c_str(), nullptr, 10);
}

// Whether the mount point holds the path (both absolute and lexically normal).
bool holds(const std::string &mount_point, const std::string &path) {
  // The root needs its own case: the test below looks for a slash just after the mount point, and
  // in "/home" that place holds 'h'.
  if (mount_point == "/")
    return !path.empty() && path[0] == '/';
  // The slash after the prefix keeps "/boot" from holding "/boot2".
  return path == mount_point ||
         (path.size() > mount_point.size() &&
          path.compare(0, mount_point.size(), mount_point) == 0 && path[mount_point.size()] == '/');
}

// Follows mounts and devices down to disks; every step is bounded, so a loop of loop devices
// or overlays ends.
class Finder {
public:
  // Only references are kept, so the view and the mounts must outlive the Finder. Its seen sets
  // and its result build up over several calls: a mount or device reached again adds nothing the
  // second time.
  Finder(const HostView &view, const std::vector<MountInfo> &mounts)
      : view_(view), mounts_(mounts) {}

  // Follows one mount (by its index) down.
  void from_mount_index(size_t index) { from_mount(index, 0); }

  void from_path(const fs::path &path, int depth) {
    std::string p = path.lexically_normal().string();
    const std::string deleted = " (deleted)";
    // A removed file's path can carry this suffix; without it the path still leads to the mount
    // the file was on.
    if (p.size() > deleted.size() && p.ends_with(deleted))
      p.resize(p.size() - deleted.size());
    while (p.size() > 1 && p.back() == '/')
      p.pop_back();
    // The longest mount point holding the path; of equal ones the last mounted, which covers
    // the others.
    int best = -1;
    // With "/", "/boot" and "/boot/efi" mounted, "/boot/efi/x" is held by all three and the last
    // one wins by length. The >= lets a later mount on the same point replace an earlier one.
    for (size_t i = 0; i < mounts_.size(); ++i)
      if (holds(mounts_[i].mount_point, p) &&
          (best < 0 || mounts_[i].mount_point.size() >= mounts_[best].mount_point.size()))
        best = static_cast<int>(i);
    if (best >= 0)
      from_mount(static_cast<size_t>(best), depth);
  }

  // Moves the result out, so call it once, after the last from_ call. Disk numbers come out sorted
  // and unique; extents stay in the order they were found.
  RunningSystem result() {
    std::sort(out_.disks.begin(), out_.disks.end());
    out_.disks.erase(std::unique(out_.disks.begin(), out_.disks.end()), out_.disks.end());
    return std::move(out_);
  }

private:
  // One depth count runs through mounts, devices and backing files together, so a chain that
  // alternates between them is bounded too.
  static constexpr int kMaxDepth = 16;

  void from_mount(size_t index, int depth) {
    if (depth > kMaxDepth || !mounts_seen_.insert(index).second)
      return;
    const MountInfo &m = mounts_[index];
    std::error_code ec;
    // The entry is a link named like "259:2". It is resolved to the real device folder because
    // from_device takes a partition's parent folder as its whole disk, which holds only for the
    // resolved path.
    const fs::path by_number =
        view_.sysfs / "dev" / "block" / (std::to_string(m.major) + ":" + std::to_string(m.minor));
    if (fs::exists(by_number, ec)) {
      from_device(fs::canonical(by_number, ec), depth + 1);
      return;
    }
    // File systems such as btrfs report an anonymous device number; their source names the
    // block device ("/dev/nvme0n1p2", or a link such as "/dev/mapper/root").
    if (!m.source.empty() && m.source[0] == '/') {
      fs::path dir = view_.sysfs / "class" / "block" / fs::path(m.source).filename();
      if (!fs::exists(dir, ec)) {
        // A link such as "/dev/mapper/root" may have no entry under its own name, so the node it
        // leads to, for example "dm-0", is tried. If the source cannot be resolved, the empty path
        // skips the lookup.
        const fs::path real = fs::canonical(m.source, ec);
        dir = ec ? fs::path() : view_.sysfs / "class" / "block" / real.filename();
      }
      if (!dir.empty() && fs::exists(dir, ec)) {
        from_device(fs::canonical(dir, ec), depth + 1);
        return;
      }
    }
    if (m.fs_type == "overlay") {
      // An overlay has no device of its own, so the mounts holding its layers are followed:
      // "lowerdir=/a:/b,upperdir=/c" leads to three paths. Each is unescaped only after splitting,
      // so an escaped comma or colon is not taken for a separator.
      std::stringstream options(m.super_options);
      std::string option;
      while (std::getline(options, option, ',')) {
        std::string dirs;
        if (option.starts_with("lowerdir="))
          dirs = option.substr(9);
        else if (option.starts_with("upperdir="))
          dirs = option.substr(9);
        else
          continue;
        std::stringstream list(dirs);
        std::string dir;
        while (std::getline(list, dir, ':'))
          if (!dir.empty())
            from_path(unescape(dir), depth + 1);
      }
    }
  }

  // Expects a resolved sysfs device folder; an empty path, from a failed resolution, ends here.
  // Loop devices are tried first, then devices built on others, then partitions, then whole disks.
  void from_device(const fs::path &dir, int depth) {
    std::error_code ec;
    if (depth > kMaxDepth || dir.empty() || !devices_seen_.insert(dir.string()).second)
      return;
    if (fs::exists(dir / "loop" / "backing_file", ec)) {
      // sysfs counts sizes and starts in units of 512 bytes, whatever the device's own sector
      // size.
      from_whole_device(dir, 0, read_number(dir / "size") * 512, depth);
      return;
    }
    // Device mapper (LVM, LUKS) and md RAID stand on their slaves.
    bool any_slave = false;
    // A device without a slaves folder only sets `ec`, and the loop body never runs.
    for (const auto &slave : fs::directory_iterator(dir / "slaves", ec)) {
      std::error_code link;
      const fs::path target = fs::canonical(slave.path(), link);
      if (!link) {
        any_slave = true;
        // The whole slave is followed, not just the part the upper device uses: a logical volume
        // over two partitions yields the full extents of both.
        from_device(target, depth + 1);
      }
    }
    if (any_slave)
      return;
    // A partition starting at sector 2048 begins at byte 1048576 of its parent. A loop device's
    // partition also goes this way, and from_whole_device then finds the backing file in the
    // parent folder.
    if (fs::exists(dir / "partition", ec))
      from_whole_device(dir.parent_path(), read_number(dir / "start") * 512,
                        read_number(dir / "size") * 512, depth);
    else
      from_whole_device(dir, 0, read_number(dir / "size") * 512, depth);
  }

  // Bytes [offset, offset + length) of a whole device: a disk of the machine, or a loop device
  // that stands on a disk of the machine (its backing file is one) or on a file system that
  // holds its backing file.
  void from_whole_device(const fs::path &dir, uint64_t offset, uint64_t length, int depth) {
    std::error_code ec;
    // A disk of the machine by its name first: a loop device admitted as a disk of the host
    // is that disk, whatever file backs it.
    auto it = std::find(view_.disk_names.begin(), view_.disk_names.end(), dir.filename().string());
    if (it != view_.disk_names.end()) {
      add(static_cast<int>(it - view_.disk_names.begin()), offset, length);
      return;
    }
    if (fs::exists(dir / "loop" / "backing_file", ec)) {
      // Read again here because a partition of a loop device arrives with the loop device as its
      // parent.
      std::string file = read_line(dir / "loop" / "backing_file");
      const std::string deleted = " (deleted)";
      if (file.ends_with(deleted))
        return; // the image is gone: no disk of the machine is under it
      const int disk = disk_of_file(file);
      // The image is the disk itself, so the loop device's byte offset is added: a loop offset of
      // 1048576 and a partition at 1048576 give 2097152. Otherwise the file's own mount is
      // followed, and the extent becomes that of the device below it, not the file's place on it.
      if (disk >= 0)
        add(disk, read_number(dir / "loop" / "offset") + offset, length);
      else if (!file.empty())
        from_path(file, depth + 1);
      return;
    }
  }

  // The machine's disk whose file is this one (same file, whatever name reaches it); -1.
  int disk_of_file(const std::string &file) const {
    struct stat a {};
    if (file.empty() || ::stat(file.c_str(), &a) != 0)
      return -1;
    for (size_t d = 0; d < view_.disk_files.size(); ++d) {
      struct stat b {};
      if (view_.disk_files[d].empty() || ::stat(view_.disk_files[d].c_str(), &b) != 0)
        continue;
      // Two device nodes can stand for one block device, so those compare by device number; other
      // files compare by file system and inode, which sees through links.
      const bool same = S_ISBLK(a.st_mode) ? S_ISBLK(b.st_mode) && a.st_rdev == b.st_rdev
                                           : a.st_dev == b.st_dev && a.st_ino == b.st_ino;
      if (same)
        return static_cast<int>(d);
    }
    return -1;
  }

  void add(int disk, uint64_t offset, uint64_t length) {
    out_.extents.push_back(Extent{disk, offset, length});
    out_.disks.push_back(disk);
  }

  const HostView &view_;
  const std::vector<MountInfo> &mounts_;
  std::set<size_t> mounts_seen_;
  std::set<std::string> devices_seen_;
  RunningSystem out_;
};

} // namespace

std::vector<MountInfo> parse_mountinfo(std::string_view text) {
  std::vector<MountInfo> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos)
      end = text.size();
    const std::vector<std::string_view> w = words(text.substr(pos, end - pos));
    pos = end + 1;
    // id parent major:minor root mount-point options [optional fields] - type source super
    auto dash = std::find(w.begin(), w.end(), std::string_view("-"));
    // At least six fields come before the dash, and the dash, type and source must be there; super
    // options may be missing. A line with no dash fails the last test, as the distance is then 0.
    // Lines that do not fit are skipped.
    if (w.size() < 7 || dash - w.begin() < 6 || w.end() - dash < 3)
      continue;
    const std::string_view dev = w[2];
    const size_t colon = dev.find(':');
    MountInfo m;
    if (colon == std::string_view::npos || !parse_number(dev.substr(0, colon), m.major) ||
        !parse_number(dev.substr(colon + 1), m.minor))
      continue;
    m.mount_point = unescape(w[4]);
    m.fs_type = unescape(dash[1]);
    m.source = unescape(dash[2]);
    // Kept escaped, unlike the other fields, because from_mount has to split it first.
    if (w.end() - dash > 3)
      m.super_options = std::string(dash[3]);
    out.push_back(std::move(m));
  }
  return out;
}

// This works on a test machine's answer too, which lists disks but no extents; overlaps() is false
// for every range there.
bool RunningSystem::holds_disk(int disk) const {
  return std::find(disks.begin(), disks.end(), disk) != disks.end();
}

bool RunningSystem::overlaps(int disk, uint64_t offset, uint64_t length) const {
  return std::any_of(extents.begin(), extents.end(), [&](const Extent &e) {
    // Ranges are half open, so neighbours do not overlap: bytes 0 to 99 and a range starting at
    // 100 share nothing.
    return e.disk == disk && offset < e.offset + e.length && e.offset < offset + length;
  });
}

RunningSystem find_running_system(const HostView &view) {
  const std::vector<MountInfo> mounts = parse_mountinfo(view.mountinfo);
  Finder finder(view, mounts);
  // A path that is not a mount point of its own falls to the mount holding it, often "/", which is
  // already seen and adds nothing.
  for (const char *path : {"/", "/boot", "/boot/efi", "/efi"})
    finder.from_path(path, 0);
  if (!view.program.empty())
    finder.from_path(view.program, 0);
  return finder.result();
}

std::vector<MountedVolume> find_mounted_volumes(const HostView &view) {
  const std::vector<MountInfo> mounts = parse_mountinfo(view.mountinfo);
  std::vector<MountedVolume> out;
  for (size_t i = 0; i < mounts.size(); ++i) {
    // Each mount gets a fresh Finder. A shared one would skip a device already seen, and a
    // partition mounted in two places would be listed only for the first.
    Finder finder(view, mounts);
    finder.from_mount_index(i);
    for (const Extent &e : finder.result().extents) {
      MountedVolume v{mounts[i].mount_point, mounts[i].source, e};
      // Drops only an exact repeat, such as one partition mounted twice on the same point; the
      // same extent at another mount point stays.
      if (std::none_of(out.begin(), out.end(), [&](const MountedVolume &o) {
            return o.mount_point == v.mount_point && o.extent == v.extent;
          }))
        out.push_back(std::move(v));
    }
  }
  return out;
}

namespace {

Result<std::string> read_mountinfo() {
  std::ifstream in("/proc/self/mountinfo", std::ios::binary);
  if (!in)
    return fail_errno("/proc/self/mountinfo");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An empty table would parse as no mounts at all and make every disk look unmounted, so it is an
  // error.
  if (text.empty())
    return fail(kReadFault, "/proc/self/mountinfo is empty");
  return text;
}

HostView view_of(const Machine &m, std::string mountinfo) {
  HostView view;
  view.mountinfo = std::move(mountinfo);
  view.program = program_path();
  // The position in both lists is the disk number the Finder reports, so the order of the
  // machine's disks must be kept. Names are given for the host only; a test machine's disks are
  // found by their files alone.
  for (const DiskSpec &d : m.disks) {
    if (m.is_host)
      view.disk_names.push_back(d.path.filename().string());
    view.disk_files.push_back(d.path);
  }
  return view;
}

} // namespace

Result<std::vector<MountedVolume>> mounted_volumes() {
  auto machine = current_machine();
  if (!machine)
    return machine.error();
  auto text = read_mountinfo();
  if (!text)
    return text.error();
  const Machine &m = **machine;
  std::vector<MountedVolume> all = find_mounted_volumes(view_of(m, std::move(*text)));
  std::error_code ec;
  // Links are resolved so that the folder compares with the mount table's paths; it need not exist
  // yet.
  const fs::path own = fs::weakly_canonical(m.mnt_dir(), ec);
  std::vector<MountedVolume> out;
  for (auto &v : all)
    if (ec || !holds(own.lexically_normal().string(), v.mount_point))
      out.push_back(std::move(v));
  return out;
}

// The first reason found decides, and whatever cannot be determined is a refusal as well. Only a
// disk that passes every test gets `check` back as it was made.
WriteCheck may_write_disk(int disk) {
  const std::string name = "ディスク " + std::to_string(disk);
  WriteCheck check;
  auto refuse = [&](WriteRefusal refusal, std::string why) {
    check.refusal = refusal;
    check.why = std::move(why);
    return check;
  };
  auto machine = current_machine();
  if (!machine)
    return refuse(WriteRefusal::Unknown,
                  name + " に書き込めるかどうかを確認できません。(" + machine.error().text() + ")");
  if (disk < 0 || static_cast<size_t>(disk) >= (*machine)->disks.size())
    return refuse(WriteRefusal::Unknown, name + " はありません。");
  if (storage::is_guarded_source(disk))
    return refuse(WriteRefusal::GuardedSource, name + " はコピー元ディスクのため書き込めません。");
  auto running = running_system();
  if (!running)
    return refuse(WriteRefusal::Unknown, "実行中のシステムのディスクを特定できないため、" + name +
                                             " に書き込めません。(" + running.error().text() + ")");
  // Tests the whole disk, not extents, so a partition the system does not use is refused too when
  // it shares the system's disk.
  if (running->holds_disk(disk))
    return refuse(WriteRefusal::RunningSystem,
                  name + " は実行中のシステムのディスクのため書き込めません。");
  auto mounted = mounted_volumes();
  if (!mounted)
    return refuse(WriteRefusal::Unknown, "マウントされたボリュームを確認できないため、" + name +
                                             " に書き込めません。(" + mounted.error().text() + ")");
  for (const MountedVolume &v : *mounted)
    if (v.extent.disk == disk) {
      // Set before refuse(), which returns a copy of `check`. Only the first mounted volume found
      // on the disk is reported.
      check.mount_point = v.mount_point;
      return refuse(WriteRefusal::MountedVolume, name + " のボリューム (" + v.source + ") が " +
                                                     v.mount_point +
                                                     " にマウントされているため書き込めません。");
    }
  return check;
}

Result<RunningSystem> running_system() {
  auto machine = current_machine();
  if (!machine)
    return machine.error();
  const Machine &m = **machine;
  RunningSystem rs;
  if (!m.is_host) {
    // A test machine answers from its own description without reading any mounts. With no system
    // disk, or with `pe` set, the result is empty but still a success.
    if (m.system_disk && !m.pe)
      rs.disks.push_back(*m.system_disk);
    return rs;
  }
  auto text = read_mountinfo();
  if (!text)
    return text.error();
  return find_running_system(view_of(m, std::move(*text)));
}

} // namespace plat::system_disks
