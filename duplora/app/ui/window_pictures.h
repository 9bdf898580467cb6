// Pictures of a program's windows as they open and close, for a run nobody watches: with
// DUPLORA_SCREENSHOT_DIR set, InitUserInterface makes every program of the suite keep them, so
// the demo and the start tests can show and check what a run made offscreen displayed.
#pragma once

#include <filesystem>

// Every top-level window of the application is pictured into `dir` as it closes
// ("<class>-<object name>-close.png") and, when it is still shown a moment after it opened,
// also then ("...-open.png"). Menus, pop-ups and tool tips are left out.
void KeepWindowPictures(const std::filesystem::path &dir);

// The folder KeepWindowPictures keeps pictures in; empty when no pictures are kept.
std::filesystem::path WindowPicturesDir();
