// Scheduled tasks: files of the test machine's "tasks/" folder; none on the host.
#include "platform/tasks.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/machine.h"

namespace plat::tasks {

namespace fs = std::filesystem;

namespace {

// The machine's task folder; kNotSupported on the host.
Result<fs::path> task_folder() {
  // Both operations pass through here first, so a machine that fails to load and a host without
  // tasks are answered before any name or file is looked at.
  auto machine = current_machine();
  if (!machine)
    return machine.error();
  if ((*machine)->is_host)
    return fail(kNotSupported, "scheduled tasks: this host has no task scheduler");
  return (*machine)->root / "tasks";
}

// The backslash is refused although Linux would take it as part of a file name, so "a\b" fails
// just as "a/b" does.
bool valid_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos;
}

// Whether the definition's settings mark the task hidden (blanks around the value allowed).
bool is_hidden(const std::string &xml) {
  const size_t open = xml.find("<Hidden>");
  if (open == std::string::npos)
    return false;
  const size_t start = open + 8;
  const size_t close = xml.find("</Hidden>", start);
  if (close == std::string::npos)
    return false;
  std::string value = xml.substr(start, close - start);
  // For " true " the two erases leave "true". A value of blanks alone is emptied here, as the
  // search gives npos; npos + 1 is then 0 on the next line, which erases nothing more.
  value.erase(0, value.find_first_not_of(" \t\r\n"));
  value.erase(value.find_last_not_of(" \t\r\n") + 1);
  return value == "true" || value == "1";
}

// The Windows number of a failed file-system call.
Error from_error_code(const std::error_code &ec, const std::string &what) {
  // fail_errno() is given only the text, so the code travels to it through errno.
  errno = ec.value();
  return fail_errno(what);
}

} // namespace

Result<std::vector<TaskEntry>> list_root() {
  auto folder = task_folder();
  if (!folder)
    return folder.error();
  std::vector<TaskEntry> tasks;
  std::error_code ec;
  if (!fs::is_directory(*folder, ec))
    return tasks;
  for (const fs::directory_entry &entry : fs::directory_iterator(*folder, ec)) {
    TaskEntry task;
    task.name = entry.path().filename().string();
    // Kept apart from ec, so that one entry whose type cannot be told is listed as unreadable and
    // does not fail the whole listing after the loop.
    std::error_code typeError;
    if (!entry.is_regular_file(typeError)) {
      // A folder is a task folder of its own, not a task of the root.
      if (entry.is_directory(typeError))
        continue;
      task.readable = false;
      tasks.push_back(std::move(task));
      continue;
    }
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    if (in)
      text << in.rdbuf();
    const std::string xml = text.str();
    // An empty file opens well but has no "<Task", so it counts as unreadable too.
    if (!in || xml.find("<Task") == std::string::npos) {
      task.readable = false;
    } else {
      task.hidden = is_hidden(xml);
    }
    tasks.push_back(std::move(task));
  }
  if (ec)
    return from_error_code(ec, folder->string());
  // Directory iteration has no defined order.
  std::sort(tasks.begin(), tasks.end(),
            [](const TaskEntry &a, const TaskEntry &b) { return a.name < b.name; });
  return tasks;
}

Status delete_task(std::string_view name) {
  auto folder = task_folder();
  if (!folder)
    return folder.error();
  if (!valid_name(name))
    return fail(kInvalidName, std::string(name));
  const fs::path file = *folder / std::string(name);
  std::error_code ec;
  // Looks at a link itself, not at its target, so a dangling link can still be deleted.
  const fs::file_status status = fs::symlink_status(file, ec);
  if (!fs::exists(status) || fs::is_directory(status))
    return fail(kFileNotFound, std::string(name));
  // False without an error code means the file vanished after the check above.
  if (!fs::remove(file, ec))
    return ec ? from_error_code(ec, std::string(name)) : fail(kFileNotFound, std::string(name));
  return {};
}

} // namespace plat::tasks
