// Scheduled tasks of the machine's task folder: listing the root folder's tasks and deleting a
// task by name.
//
// A test machine keeps its tasks in its folder's "tasks/": one file per task, named by the task
// and holding its definition as Windows stores it (a "<Task ...>" XML document). A task is hidden
// when its definition's settings say "<Hidden>true</Hidden>"; a file that cannot be read or that
// holds no task definition is listed as unreadable, as a damaged task is. The host has no task
// scheduler of this kind: both operations answer kNotSupported there, never a pretended success.
//
// Task names are the file names; a name that is empty, "." or "..", or holds '/' or '\' is
// refused (kInvalidName), so a name never reaches outside the task folder. Errors are Windows'
// numbers: 2 no such task, 123 a bad name, 50 the host.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace plat::tasks {

struct TaskEntry {
  std::string name;
  bool hidden = false;
  bool readable = true; // false: the definition could not be read (hidden then unknown)
};

// The tasks of the root folder "\", in name order, hidden ones included with their flag. An
// empty list when the machine has no task folder.
Result<std::vector<TaskEntry>> list_root();

// Deletes the root folder's task of that name.
Status delete_task(std::string_view name);

} // namespace plat::tasks
