// Test helper for windows: runs Qt offscreen, grabs a window into a PNG in the build folder,
// and checks that the controls and texts a window must show are there, visible and not cut off.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

class QWidget;

namespace plat {
struct Question;
}

namespace fixture {

// Sets QT_QPA_PLATFORM=offscreen (before the application exists) and makes the application
// with the program's font mapping and prompt bridge (InitUserInterface).
void start_offscreen_ui();

// The folder the pictures go to: <build>/screens (made on first use).
std::filesystem::path screenshot_dir();

struct WindowShot {
  std::filesystem::path png;        // the picture written (empty when it could not be)
  std::vector<std::string> missing; // named controls not found
  std::vector<std::string> hidden;  // named controls found but not visible
  std::vector<std::string> absent;  // texts no visible control shows
  std::vector<std::string> clipped; // visible controls whose text does not fit them
  bool ok() const;
  // One readable line per problem, for a test's failure message.
  std::string describe() const;
};

// Shows the window (when it is not shown yet), lays it out, grabs it with QWidget::grab() and
// writes <screenshot_dir>/<name>.png. `controls` are object names (resource ids) that must be
// visible children; `texts` must each occur in a visible child's text or the window title
// ("&" mnemonics ignored). Every visible label, button and check box is checked for room for
// its text.
WindowShot grab_window(QWidget &window, const std::string &name,
                       const std::vector<std::string> &controls,
                       const std::vector<std::string> &texts = {});

// The message box a program shows for `question` (as the prompt layer builds it), grabbed as
// grab_window does into <name>.png: its whole text must show, inside the box and the screen.
WindowShot grab_box(const plat::Question &question, const std::string &name);

// Each question asked since plat::clear_recorded() (plat::recorded()), grabbed with grab_box
// as "<prefix>_box<n>" (n from 1, in the order asked).
std::vector<WindowShot> grab_asked_boxes(const std::string &prefix);

// The visible descendant with that object name, or null.
QWidget *find_visible(QWidget &window, const std::string &objectName);

} // namespace fixture
