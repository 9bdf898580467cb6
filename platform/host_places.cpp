// The host's own places and the test guard (host_places.h).
#include "platform/host_places.h"

#include <cctype>
#include <cstdlib>
#include <sstream>
#include <sys/statvfs.h>
#include <system_error>

namespace plat::host {
namespace {

namespace fs = std::filesystem;

// Decides where the program keeps its files and which disks and recorder files it may use. The
// variable kGuardEnv is the switch, and unset and empty count alike. While it is set, place() puts
// the folders beneath it, and admitted_disks and admitted_recorders read their own lists and
// refuse unfit entries; otherwise those two return an empty optional, which is distinct from an
// empty list. The environment is read anew on each call.
const char *guard_folder() {
  const char *folder = std::getenv(kGuardEnv);
  return folder && *folder ? folder : nullptr;
}

// The place: the Linux one, or under the guard's folder while the guard is set.
fs::path place(const char *host, const char *guarded_name) {
  const char *guard = guard_folder();
  fs::path p = guard ? fs::path(guard) / guarded_name : fs::path(host);
  std::error_code ec;
  // The error code keeps a failed creation from throwing; the path is returned either way, so
  // callers must handle a folder that is not there.
  fs::create_directories(p, ec);
  return p;
}

// "/dev/loop7" -> "loop7"; nullopt for anything but a loop device's node name.
std::optional<std::string> loop_name(std::string entry) {
  while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.front())))
    entry.erase(entry.begin());
  while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.back())))
    entry.pop_back();
  const std::string prefix = "/dev/loop";
  // The size test refuses a bare "/dev/loop", and the digit test below refuses names such as
  // "/dev/loop7p1" and "/dev/loop-control".
  if (entry.rfind(prefix, 0) != 0 || entry.size() == prefix.size())
    return std::nullopt;
  for (size_t i = prefix.size(); i < entry.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(entry[i])))
      return std::nullopt;
  return entry.substr(5);
}

} // namespace

fs::path state_dir() { return place("/var/lib/duplora", "lib"); }
fs::path log_dir() { return place("/var/log/duplora", "log"); }
fs::path temp_dir() { return place("/var/tmp/duplora", "tmp"); }
fs::path run_dir() { return place("/run/duplora", "run"); }

Result<uint64_t> free_bytes() {
  struct statvfs st {};
  if (::statvfs(temp_dir().c_str(), &st) != 0)
    return fail_errno("statvfs " + temp_dir().string());
  // f_bavail counts the blocks open to unprivileged users in units of f_frsize: 1000 blocks of
  // 4096 bytes give 4096000.
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

bool guarded() { return guard_folder() != nullptr; }

Result<std::optional<std::vector<std::string>>> admitted_disks() {
  if (!guarded())
    return std::optional<std::vector<std::string>>();
  const char *list = std::getenv(kDisksEnv);
  const std::string text = list ? list : "";
  if (text.empty())
    return fail(kAccessDenied, std::string("a test runs on a machine folder (DUPLORA_MACHINE) or "
                                           "on the loop devices ") +
                                   kDisksEnv + " lists, never on this host's own disks");
  std::vector<std::string> names;
  // kNoDisks gives a present but empty list, while an unset or empty variable was refused above.
  if (text == kNoDisks)
    return std::optional(names);
  std::stringstream entries(text);
  std::string entry;
  while (std::getline(entries, entry, ',')) {
    auto name = loop_name(entry);
    // One unfit entry refuses the whole list, and so does an empty one between two commas.
    if (!name)
      return fail(kAccessDenied,
                  std::string(kDisksEnv) + " admits loop devices only, not \"" + entry + "\"");
    names.push_back(*name);
  }
  if (names.empty())
    return fail(kAccessDenied, std::string(kDisksEnv) + " names no disk");
  return std::optional(names);
}

Result<std::optional<std::vector<fs::path>>> admitted_recorders() {
  if (!guarded())
    return std::optional<std::vector<fs::path>>();
  const char *list = std::getenv(kRecordersEnv);
  std::vector<fs::path> files;
  std::stringstream entries(list ? list : "");
  std::string entry;
  while (std::getline(entries, entry, ',')) {
    // Empty entries are skipped here, and an unset variable yields an empty list, not an error as
    // for disks.
    if (entry.empty())
      continue;
    const fs::path file(entry);
    std::error_code ec;
    // symlink_status does not follow a final link, so a link to a regular file is refused. A file
    // not yet there passes if its parent is a directory.
    const fs::file_status st = fs::symlink_status(file, ec);
    const bool usable = file.is_absolute() &&
                        (fs::is_regular_file(st) || (st.type() == fs::file_type::not_found &&
                                                     fs::is_directory(file.parent_path(), ec)));
    if (!usable)
      return fail(kAccessDenied,
                  std::string(kRecordersEnv) + " admits regular files only, not \"" + entry + "\"");
    files.push_back(file);
  }
  return std::optional(files);
}

} // namespace plat::host
