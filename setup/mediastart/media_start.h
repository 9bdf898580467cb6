// The install-media menu without windows: where the installer lies on the media, the Arm64
// test, the starts of the installer, the manual folder and the maker's page (each by argument
// vector, never through a shell), and the artwork and buttons the menu uses.
#pragma once

#include <QImage>
#include <QRegion>
#include <filesystem>
#include <string>

// The maker's page about its product series (a setting of the build).
inline constexpr const char *kMakerPageAddress = "https://www.pellucor.example/sorvane/";
inline constexpr const char *kMediaStartTitle = "Sorvane/Duplora - セットアップ";

// TRUE when HKLM "SOFTWARE\Microsoft\Windows NT\CurrentVersion" "BuildLabEx" holds "arm64" in
// that letter case.
bool IsArm64System();

// The installer of the media whose menu program lies in `folder`: "Setup\Setup.exe" when it
// exists, else "Setup\Arm64\Setup.exe" on Arm64 systems and "Setup\Intel\Setup.exe" on others.
std::filesystem::path InstallerPath(const std::filesystem::path &folder);

struct InstallerStart {
  bool found = false;
  bool started = false;
  bool ended = false; // it ended within the wait
  std::filesystem::path path;
};
// Starts the installer (its path alone, no arguments) and waits for it at most `waitMs`.
InstallerStart StartInstaller(const std::filesystem::path &folder, uint32_t waitMs = 10000);

// Opens the media's "Manual" folder and the maker's page with the desktop's opener.
bool OpenManualFolder(const std::filesystem::path &folder);
bool OpenMakerPage();

// The menu's pictures, drawn by the program: the artwork (253: 640 x 450; 254: 1280 x 900) and
// the button bitmaps 255 to 284 (shape in colour, black around it).
QImage MediaStartBitmap(int id);

struct PicButtonLayout {
  int id;         // command id
  QPoint small;   // position on the small artwork
  QPoint large;   // position on the large artwork
  int normal[2];  // bitmap ids (small, large) of the normal and disabled state
  int hover[2];   // of the hover state
  int pressed[2]; // of the pressed state
};
inline constexpr int kPicButtonCount = 4;
extern const PicButtonLayout kPicButtons[kPicButtonCount];

// Whether the large artwork is used for a display scale factor (dots per inch / 96).
bool UsesLargeArtwork(double dpiFactor);

// The window region of a button: per pixel column, the run from the first to the last pixel
// that is not the transparent colour.
QRegion BuildButtonRegion(const QImage &shape, QRgb transparent = qRgb(0, 0, 0));
