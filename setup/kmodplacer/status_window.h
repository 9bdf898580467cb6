// The driver installer's status window: a small window without caption in the top-left corner
// of the screen that shows one line of text while the installation or removal runs.
//
// The window needs a display; where there is none (no display server and no Qt platform named,
// or a start hidden by its caller) the run goes on with the text lines alone. Each status text
// is also written as a line on standard output, the record the product's installer keeps.
#pragma once

#include <memory>
#include <string>

#include "setup/kmodplacer/kmodplacer_app.h"

class QDialog;
class QLabel;

class CKmodPlacerStatusDlg : public CKmodPlacerDlg {
public:
  CKmodPlacerStatusDlg();
  ~CKmodPlacerStatusDlg() override;
  // Shows the window (or, without a display, nothing); true unless the window could not be
  // made where a display exists.
  bool Create() override;
  // Shows the text at once (the run dispatches no messages of its own) and writes its line.
  void SetProgressText(const std::string &text) override;

  // The window while it exists (null without a display); for tests and pictures.
  QDialog *window() const { return window_.get(); }
  QLabel *line() const { return line_; }

private:
  std::unique_ptr<QDialog> window_;
  QLabel *line_ = nullptr;
};

// Whether a window can be shown to this process: a display server, or a Qt platform named
// (offscreen included), and no hidden start.
bool StatusWindowPossible();
