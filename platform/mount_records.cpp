// The machine's record of the suite's mounts: a locked file of JSON lines in run/.
#include "platform/mount_records.h"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string_view>
#include <sys/file.h>
#include <unistd.h>

#include "platform/machine.h"

namespace plat::mount_records {

namespace {

namespace stdfs = std::filesystem;

constexpr const char *kFileName = "suite-mounts.jsonl";

// The record file, open and locked for the life of the object; invalid without a machine.
class LockedFile {
public:
  explicit LockedFile(bool create) {
    // Without a record there is nothing to read: the host's machine is not loaded for it.
    const char *folder = std::getenv("DUPLORA_MACHINE");
    std::error_code ec;
    if (!create && (folder == nullptr || *folder == 0) &&
        !stdfs::exists(stdfs::path("/run/duplora") / kFileName, ec))
      return;
    auto machine = current_machine();
    if (!machine)
      return;
    const stdfs::path dir = (*machine)->run_dir();
    if (!stdfs::is_directory(dir, ec))
      return;
    fd_ = ::open((dir / kFileName).c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~LockedFile() {
    if (fd_ >= 0)
      ::close(fd_); // lets go of the lock
  }
  LockedFile(const LockedFile &) = delete;
  LockedFile &operator=(const LockedFile &) = delete;

  bool valid() const { return fd_ >= 0; }

  std::vector<MountRecord> read() const {
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    off_t at = 0;
    while ((n = ::pread(fd_, buffer, sizeof buffer, at)) > 0) {
      text.append(buffer, static_cast<size_t>(n));
      at += n;
    }
    return parse(text);
  }

  void write(const std::vector<MountRecord> &records) const {
    const std::string text = format(records);
    if (::ftruncate(fd_, 0) != 0)
      return;
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n =
          ::pwrite(fd_, text.data() + done, text.size() - done, static_cast<off_t>(done));
      if (n <= 0)
        return;
      done += static_cast<size_t>(n);
    }
  }

private:
  int fd_ = -1;
};

// The text field `key` of a record line; empty when it is missing or no text.
std::string text_field(const nlohmann::json &j, const char *key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The whole-number field `key` when it is one from 0 to `most`.
std::optional<uint64_t> number_field(const nlohmann::json &j, const char *key, uint64_t most) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer())
    return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto v = it->get<uint64_t>();
    return v <= most ? std::optional<uint64_t>(v) : std::nullopt;
  }
  const auto v = it->get<int64_t>();
  return v >= 0 && static_cast<uint64_t>(v) <= most ? std::optional<uint64_t>(v) : std::nullopt;
}

} // namespace

std::vector<MountRecord> parse(std::string_view text) {
  std::vector<MountRecord> records;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // A line the suite did not write, or one cut short, is dropped at the next rewrite.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object())
      continue;
    MountRecord r;
    r.mount_point = text_field(j, "mount_point");
    r.device = text_field(j, "device");
    r.attachment = text_field(j, "attachment");
    const auto pid =
        number_field(j, "pid", static_cast<uint64_t>(std::numeric_limits<pid_t>::max()));
    const auto started = number_field(j, "started", UINT64_MAX);
    if (r.mount_point.empty() || r.device.empty() || !pid || *pid == 0 ||
        (j.contains("started") && !started))
      continue;
    r.pid = static_cast<pid_t>(*pid);
    r.started = started.value_or(0);
    records.push_back(std::move(r));
  }
  return records;
}

std::string format(const std::vector<MountRecord> &records) {
  std::string text;
  for (const auto &r : records) {
    nlohmann::json j = {{"mount_point", r.mount_point.string()},
                        {"device", r.device},
                        {"attachment", r.attachment},
                        {"pid", r.pid},
                        {"started", r.started}};
    // Bytes that are no UTF-8 (a path may hold any) are written as U+FFFD rather than thrown on.
    text += j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  }
  return text;
}

uint64_t process_start_time(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The program's name (field 2) is in parentheses and may hold blanks or parentheses itself.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos)
    return 0;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int index = 3; fields >> field; ++index)
    if (index == 22)
      return std::strtoull(field.c_str(), nullptr, 10);
  return 0;
}

void add(MountRecord record) {
  LockedFile file(true);
  if (!file.valid())
    return;
  record.pid = ::getpid();
  record.started = process_start_time(record.pid);
  auto records = file.read();
  std::erase_if(records, [&](const MountRecord &r) { return r.mount_point == record.mount_point; });
  records.push_back(std::move(record));
  file.write(records);
}

void remove(const std::filesystem::path &mount_point) {
  LockedFile file(false);
  if (!file.valid())
    return;
  auto records = file.read();
  const size_t before = records.size();
  std::erase_if(records, [&](const MountRecord &r) { return r.mount_point == mount_point; });
  if (records.size() != before)
    file.write(records);
}

std::vector<MountRecord> left_behind() {
  LockedFile file(false);
  if (!file.valid())
    return {};
  auto records = file.read();
  std::erase_if(records, [](const MountRecord &r) {
    const uint64_t now = process_start_time(r.pid);
    return now != 0 && (r.started == 0 || now == r.started); // still running
  });
  return records;
}

} // namespace plat::mount_records
