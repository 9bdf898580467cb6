// Running processes from the system's process table, and the owners of titled windows.
#include "setup/mediastart/media_processes.h"

#include <QApplication>
#include <QWidget>
#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// The program file's name: the running image's, else the short name the process table keeps.
std::string ProgramName(const fs::path &entry) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink(entry / "exe", ec);
  if (!ec && !exe.filename().empty())
    return exe.filename().string();
  std::ifstream comm(entry / "comm");
  std::string name;
  if (comm && std::getline(comm, name) && !name.empty())
    return name;
  return "unknown";
}

} // namespace

std::vector<RunningProcess> ListRunningProcesses(size_t maxCount) {
  std::vector<uint32_t> ids;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    uint32_t id = 0;
    auto [ptr, err] = std::from_chars(name.data(), name.data() + name.size(), id);
    if (err == std::errc() && ptr == name.data() + name.size())
      ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  std::vector<RunningProcess> out;
  for (uint32_t id : ids) {
    if (out.size() >= maxCount)
      break;
    const fs::path entry = fs::path("/proc") / std::to_string(id);
    std::string name = ProgramName(entry);
    if (!fs::exists(entry, ec))
      continue; // it ended meanwhile
    out.push_back({id, std::move(name), false});
  }
  return out;
}

void MarkWindowOwners(std::vector<RunningProcess> &processes) {
  bool ownWindow = false;
  if (qobject_cast<QApplication *>(QCoreApplication::instance()))
    for (const QWidget *w : QApplication::topLevelWidgets())
      if (w->isVisible() && !w->windowTitle().isEmpty())
        ownWindow = true;
  const uint32_t self = static_cast<uint32_t>(::getpid());
  for (auto &p : processes)
    p.hasWindow = ownWindow && p.id == self;
}
