// The disks and partitions of the running system: the test machine's word, or the host's
// mounts followed down through sysfs.
#include "platform/system_disks.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <system_error>

#include "platform/machine.h"
#include "platform/process.h"

namespace plat::system_disks {

namespace fs = std::filesystem;

namespace {

// mountinfo writes blank, tab, line feed and backslash in paths as \ooo.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 4 <= s.size()) {
      const std::string_view o = s.substr(i + 1, 3);
      if (std::all_of(o.begin(), o.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>((o[0] - '0') * 64 + (o[1] - '0') * 8 + (o[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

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

uint64_t read_number(const fs::path &file) {
  const std::string text = read_line(file);
  return text.empty() ? 0 : std::strtoull(text.c_str(), nullptr, 10);
}

// Whether the mount point holds the path (both absolute and lexically normal).
bool holds(const std::string &mount_point, const std::string &path) {
  if (mount_point == "/")
    return !path.empty() && path[0] == '/';
  return path == mount_point ||
         (path.size() > mount_point.size() &&
          path.compare(0, mount_point.size(), mount_point) == 0 && path[mount_point.size()] == '/');
}

// Follows mounts and devices down to disks; every step is bounded, so a loop of loop devices
// or overlays ends.
class Finder {
public:
  explicit Finder(const HostView &view) : view_(view), mounts_(parse_mountinfo(view.mountinfo)) {}

  void from_path(const fs::path &path, int depth) {
    std::string p = path.lexically_normal().string();
    const std::string deleted = " (deleted)";
    if (p.size() > deleted.size() && p.ends_with(deleted))
      p.resize(p.size() - deleted.size());
    while (p.size() > 1 && p.back() == '/')
      p.pop_back();
    // The longest mount point holding the path; of equal ones the last mounted, which covers
    // the others.
    int best = -1;
    for (size_t i = 0; i < mounts_.size(); ++i)
      if (holds(mounts_[i].mount_point, p) &&
          (best < 0 || mounts_[i].mount_point.size() >= mounts_[best].mount_point.size()))
        best = static_cast<int>(i);
    if (best >= 0)
      from_mount(static_cast<size_t>(best), depth);
  }

  RunningSystem result() {
    std::sort(out_.disks.begin(), out_.disks.end());
    out_.disks.erase(std::unique(out_.disks.begin(), out_.disks.end()), out_.disks.end());
    return std::move(out_);
  }

private:
  static constexpr int kMaxDepth = 16;

  void from_mount(size_t index, int depth) {
    if (depth > kMaxDepth || !mounts_seen_.insert(index).second)
      return;
    const MountInfo &m = mounts_[index];
    std::error_code ec;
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
        const fs::path real = fs::canonical(m.source, ec);
        dir = ec ? fs::path() : view_.sysfs / "class" / "block" / real.filename();
      }
      if (!dir.empty() && fs::exists(dir, ec)) {
        from_device(fs::canonical(dir, ec), depth + 1);
        return;
      }
    }
    if (m.fs_type == "overlay") {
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

  void from_device(const fs::path &dir, int depth) {
    std::error_code ec;
    if (depth > kMaxDepth || dir.empty() || !devices_seen_.insert(dir.string()).second)
      return;
    // A loop device stands on the file system that holds its backing file.
    if (fs::exists(dir / "loop" / "backing_file", ec)) {
      const std::string file = read_line(dir / "loop" / "backing_file");
      if (!file.empty())
        from_path(file, depth + 1);
      return;
    }
    // Device mapper (LVM, LUKS) and md RAID stand on their slaves.
    bool any_slave = false;
    for (const auto &slave : fs::directory_iterator(dir / "slaves", ec)) {
      std::error_code link;
      const fs::path target = fs::canonical(slave.path(), link);
      if (!link) {
        any_slave = true;
        from_device(target, depth + 1);
      }
    }
    if (any_slave)
      return;
    if (fs::exists(dir / "partition", ec))
      add(dir.parent_path().filename().string(), read_number(dir / "start") * 512,
          read_number(dir / "size") * 512);
    else
      add(dir.filename().string(), 0, read_number(dir / "size") * 512);
  }

  void add(const std::string &disk_name, uint64_t offset, uint64_t length) {
    auto it = std::find(view_.disk_names.begin(), view_.disk_names.end(), disk_name);
    if (it == view_.disk_names.end())
      return;
    const int disk = static_cast<int>(it - view_.disk_names.begin());
    out_.extents.push_back(Extent{disk, offset, length});
    out_.disks.push_back(disk);
  }

  const HostView &view_;
  std::vector<MountInfo> mounts_;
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
    if (w.end() - dash > 3)
      m.super_options = std::string(dash[3]);
    out.push_back(std::move(m));
  }
  return out;
}

bool RunningSystem::holds_disk(int disk) const {
  return std::find(disks.begin(), disks.end(), disk) != disks.end();
}

bool RunningSystem::overlaps(int disk, uint64_t offset, uint64_t length) const {
  return std::any_of(extents.begin(), extents.end(), [&](const Extent &e) {
    return e.disk == disk && offset < e.offset + e.length && e.offset < offset + length;
  });
}

RunningSystem find_running_system(const HostView &view) {
  Finder finder(view);
  for (const char *path : {"/", "/boot", "/boot/efi", "/efi"})
    finder.from_path(path, 0);
  if (!view.program.empty())
    finder.from_path(view.program, 0);
  return finder.result();
}

Result<RunningSystem> running_system() {
  auto machine = current_machine();
  if (!machine)
    return machine.error();
  const Machine &m = **machine;
  RunningSystem rs;
  if (!m.is_host) {
    if (m.system_disk && !m.pe)
      rs.disks.push_back(*m.system_disk);
    return rs;
  }
  HostView view;
  std::ifstream in("/proc/self/mountinfo", std::ios::binary);
  if (!in)
    return fail_errno("/proc/self/mountinfo");
  view.mountinfo.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (view.mountinfo.empty())
    return fail(kReadFault, "/proc/self/mountinfo is empty");
  view.program = program_path();
  for (const DiskSpec &d : m.disks)
    view.disk_names.push_back(d.path.filename().string());
  return find_running_system(view);
}

} // namespace plat::system_disks
