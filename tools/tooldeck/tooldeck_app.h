// The launcher's application: one launcher per user logon (mutex "ToolDeck"); a second start
// only brings the running launcher's window back and ends.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

// The event a second start sets; the running launcher watches it and shows its window.
inline constexpr const char *kToolDeckShowEvent = "ToolDeckShowWindow";

class CToolDeckApp {
public:
  CToolDeckApp(std::string argument, std::filesystem::path programFolder);
  // Runs the program: 0 after the window closed or after a second start handed over.
  int InitInstance();
  // Runs the main window until it closes; given the event to watch for second starts.
  std::function<void(const std::string &argument, const std::filesystem::path &programFolder)>
      runWindow;
  // Whether this start found a running launcher and handed over to it.
  bool handedOver = false;

private:
  std::string argument_;
  std::filesystem::path programFolder_;
};
