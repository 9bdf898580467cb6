// The introductory slide show without windows: its ini file "WelcomeReel.ini" (section
// "WelcomeReel") beside the program, the logon test with the per-user switches under HKCU
// "SOFTWARE\Pellucor\" + ProductReg, the slide order and the window's layout.
#pragma once

#include <QSize>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

inline constexpr const char *kReelIni = "WelcomeReel.ini";
inline constexpr const char *kReelSection = "WelcomeReel";
inline constexpr const char *kDefaultReelProduct = "Duplora";
inline constexpr const char *kDefaultReelTitle = "Sorvane/Duploraにようこそ";

// Messages of the slide show.
inline constexpr const char *kReelSaveFailed = "チェックボックスの設定が正しく反映されませんでした";
inline constexpr const char *kReelLoadFailed = "スライドの読み込みに失敗しました";
inline constexpr const char *kReelBadMargin = "ダイアログのサイズが間違っています";
inline constexpr const char *kReelBadInterval = "スライドショーの時間設定が無効な値です";
inline constexpr const char *kReelBadDpiMin = "スライドの読み込みサイズが間違っています";

// "/LOGON" anywhere in the arguments, in any letter case.
bool HasLogonSwitch(const std::vector<std::string> &args);

// Whether the slides are shown at logon: TRUE without a `ProductReg`; FALSE when the product's
// key cannot be opened; TRUE (once) when `ForceIntro` is there, which is then deleted; else
// TRUE exactly when `WelcomeReel` is there and not 0.
bool ShouldShowAtLogon(const std::filesystem::path &programFolder);

// `ProductReg` (default "Duplora") and `Title` (default "Sorvane/Duploraにようこそ").
std::string ReadReelProduct(const std::filesystem::path &programFolder);
std::string ReadReelTitle(const std::filesystem::path &programFolder);

struct ReelSettings {
  int slideCount = 0;
  std::map<int, std::filesystem::path> slides; // slide number (1-based) -> file
  int x = 0, y = 0, underY = 0, addX = 0;      // margins in 96-dpi pixels
  std::string homepage;                        // only an address beginning with "http"
  int intervalMs = 0;
  int dpiMin = 0;
  std::vector<std::string> errors; // the messages of wrong values, in the order found
};
// The slide settings; on a screen of 192 dots per inch or more the slides come from the keys
// numbered after the first `SlideNumber`.
ReelSettings ReadSlideSettings(const std::filesystem::path &programFolder, int screenDpiX);

// Next and previous slide, wrapping around.
int NextSlide(int current, int count);
int PreviousSlide(int current, int count);

struct ReelLayout {
  QSize picture; // the picture's size for the layout (900 x 600 for 1200-high pictures)
  QSize window;  // the client size at 96 dpi, before the dpi is applied
  int dpiX = 96; // the dpi the window is drawn with after fitting the screen
  int dpiY = 96;
};
// The layout of a picture of `imageSize`; `chrome` is the height the window adds for its
// buttons. The dpi is lowered in steps of 24 while the window does not fit `screen`; the first
// lowering that is not above `dpiMin` is the last.
ReelLayout ComputeReelLayout(QSize imageSize, const ReelSettings &settings, int chrome,
                             QSize screen, int dpiX, int dpiY);

// The check box "do not show at logon": checked when `WelcomeReel` is missing or 0. Opens (or
// creates) the product's key.
bool ReadIntroUnchecked(const std::string &product);
// Stores `WelcomeReel` = 1 when the box is not checked and 0 when it is; false when the key
// could not be opened or the write failed.
bool SaveIntroChoice(const std::string &product, bool doNotShow);

// MulDiv as the layout uses it: value * numerator / denominator, rounded.
int ScaleDpi(int value, int dpi);
