// Running processes from the system's process table, and the owners of titled windows.
#include "setup/mediastart/media_processes.h"

#include <QApplication>
#include <QWidget>

#include "platform/process.h"

// Copies the system's process table into a list capped at the caller's count, then marks this
// program's own entry while it shows a titled window. The marks start out false, so a list has to
// go through the second function before they mean anything.
std::vector<RunningProcess> ListRunningProcesses(size_t maxCount) {
  std::vector<RunningProcess> out;
  for (auto &p : plat::running_processes()) {
    if (out.size() >= maxCount)
      break;
    out.push_back({p.id, std::move(p.name), false});
  }
  return out;
}

void MarkWindowOwners(std::vector<RunningProcess> &processes) {
  bool ownWindow = false;
  // Top-level widgets exist just under a full QApplication; with none, or with a plain core
  // application, no window counts.
  if (qobject_cast<QApplication *>(QCoreApplication::instance()))
    for (const QWidget *w : QApplication::topLevelWidgets())
      if (w->isVisible() && !w->windowTitle().isEmpty())
        ownWindow = true;
  const uint32_t self = plat::current_process_id();
  for (auto &p : processes)
    p.hasWindow = ownWindow && p.id == self;
}
