// The partition tool's application: one instance at a time, the command line, the window's
// set-up and, with "/ASSIGN", the unattended letter assignment 200 ms after it, after which
// the program ends. Nothing but the log tells how an unattended run went.
//
// The window belongs to the user-interface build. This build has none: without "/ASSIGN" it
// sets up (start line and survey in the log), says on stderr that the window is missing and
// ends as the window's Esc would, without the restart check.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// Exit codes of this build.
inline constexpr int kSliceRemoverDone = 0;
inline constexpr int kSliceRemoverNoWindow = 1;

class CSliceRemoverApp {
public:
  // `args`: the arguments after the program name, each whole; scripts are written to
  // `programFolder`.
  CSliceRemoverApp(std::vector<std::string> args, std::filesystem::path programFolder);

  // Runs the program; the exit code. A second instance ends at once with kSliceRemoverDone.
  int InitInstance();

  // The interactive window: shows the set-up model until the user closes it. Without one the
  // program says it has no window and ends.
  std::function<void(class SliceRemoverModel &)> runWindow;
  // Shown (true) while the interactive window's survey runs, then taken away (false).
  std::function<void(bool)> waitingBox;

private:
  std::vector<std::string> args_;
  std::filesystem::path programFolder_;
};
