// The launcher's files: finding them, reading one into the launcher's tables, choosing the file
// shown at start, and the value encodings (colour triples, size pairs) they use.
//
// A launcher file is an ini file (Windows profile rules, plat::ini) in the program's folder or
// any folder below it whose section "dialog" has a non-empty `menu`. Each describes one whole
// launcher: window title, logo and footer, up to 16 categories ("category1".."category16") and
// up to 64 tool buttons ("button1".."button64"). Sections past those numbers are never read;
// missing keys take their defaults; texts are cut at their field widths (129 characters for
// names, 259 for the other texts, counted in UTF-16 units as Windows counts them).
//
// Category slots are kept as the file numbers them (slot n-1 holds "category<n>"), also when the
// numbering has gaps: code that walks the slots looks at `defined`, not only at the count.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

inline constexpr int kMaxLauncherFiles = 16;
inline constexpr int kMaxLauncherCategories = 16;
inline constexpr int kMaxLauncherButtons = 64;
// Menu and toolbar command of launcher file i is kFirstLauncherCommand + i.
inline constexpr int32_t kFirstLauncherCommand = 32755;
inline constexpr int32_t kFirstCategoryCommand = 4000;
inline constexpr int32_t kFirstButtonCommand = 5000;
inline constexpr int32_t kHelpShowCommand = 32800;
inline constexpr int32_t kHelpAboutCommand = 32776;
// Field widths of texts read from a launcher file, in characters.
inline constexpr uint32_t kLauncherNameChars = 129;
inline constexpr uint32_t kLauncherTextChars = 259;
// The application title (string 57344), the window title of a file without `title`.
inline constexpr const char *kToolDeckTitle = "ToolDeck";
// Width and height of the tool-button area when the file gives none (or a smaller width).
inline constexpr int kDefaultLauncherWidth = 456;
inline constexpr int kDefaultLauncherHeight = 384;

// One listed launcher file. The file's toolbar button belongs to the main window.
struct LauncherFileEntry {
  std::string path;      // full path: folder + file name, at most 259 characters
  int32_t commandId = 0; // kFirstLauncherCommand + index; 0 for an empty entry
};

// Width and height in pixels, already scaled to the display.
struct SizePair {
  int width = 0;
  int height = 0;
};

// The display's dots per inch; every size in a launcher file is given at 96.
struct DisplayDpi {
  int x = 96;
  int y = 96;
};

// How a picture value is shown: by its lower-case ending only.
enum class PictureKind { None, Icon, Bitmap };

struct LauncherCategory {
  bool defined = false;
  int number = 0;        // section number 1..16
  int buttonCount = 0;   // defined buttons whose `category` is this number
  int32_t commandId = 0; // kFirstCategoryCommand + slot, set when its button is created
  std::string name;      // `name`, at most 129 characters
  std::string image;     // `image`, `pressedimage`, `wave`: at most 259 characters
  std::string pressedImage;
  std::string wave;
  SizePair imageSize;       // `imagesize`, scaled; 0 x 0 loads an icon at its own size
  uint32_t colorNormal = 0; // `colornormal`, `coloron`, `colorpushed`; 0 = default colour
  uint32_t colorOn = 0;
  uint32_t colorPushed = 0;
  int hideViewHeader = 0; // `hideviewheader`; 1 hides the heading above the tool buttons
};

struct LauncherButton {
  bool defined = false;
  int32_t commandId = 0; // kFirstButtonCommand + slot, for every slot
  std::string name;      // `name`, at most 129 characters
  int category = 0;      // `category`: number of the category showing it (1..16, else none)
  std::string memo;      // `memo`, `tooltip`, `command`, `commandarg`: at most 259 characters
  std::string tooltip;
  std::string command;
  std::string commandArg;
  std::string image;
  std::string pressedImage;
  std::string wave;
  SizePair imageSize;
  uint32_t colorNormal = 0;
  uint32_t colorOn = 0;
  uint32_t colorPushed = 0;
  uint32_t frameNormal = 0; // `flameclrnormal`, `flameclron`, `flameclrpushed`
  uint32_t frameOn = 0;
  uint32_t framePushed = 0;
  int tabButton = 0; // `tabbutton`: indent level, 32 pixels each
  int textOnly = 0;  // `textonly`: 1 makes the entry a heading line
};

// Pixel heights of the launcher's texts, scaled to the display.
struct LauncherTextSizes {
  int categoryCaption = 14; // bold
  int categoryText = 12;
  int buttonCaption = 14; // bold
  int buttonMemo = 12;    // also the tooltip window's text
};

// One item of the Help menu; commandId 0 is a separator.
struct HelpMenuItem {
  int32_t commandId = 0;
  std::string text;
};

// The launcher's tables of the file shown.
struct LauncherTables {
  std::string title; // `title`, else kToolDeckTitle
  std::string logo;  // `logo` and `footer` as written (shown only with the header)
  std::string footer;
  int width = kDefaultLauncherWidth;   // `width`: at least 456
  int height = kDefaultLauncherHeight; // `height`: 0 or missing gives 384
  std::string basePath;      // folder of relative commands and the help file; may be empty
  std::string directHelp;    // `enabledirecthelp`, relative to basePath; empty: none
  int enableTooltipMenu = 0; // `enabletooltipmenu`
  int categoryThreshold = 4; // category buttons that fit without a scroll bar
  uint32_t fontSize = 0;     // `FontSize` of the user
  LauncherTextSizes textSizes;
  std::array<LauncherCategory, kMaxLauncherCategories> categories{};
  int categoryCount = 0;
  std::array<LauncherButton, kMaxLauncherButtons> buttons{};
  int buttonCount = 0;
  std::vector<HelpMenuItem> helpMenu;

  // The View menu's tooltip-window item is enabled only for files that ask for it with 1.
  bool TooltipMenuEnabled() const { return enableTooltipMenu == 1; }
  // Whether the tooltip window shows, given the user's tooltip-window flag.
  bool TooltipWindowShown(bool flag) const { return flag && enableTooltipMenu == 1; }
};

// What ReadLauncherFile needs besides the file.
struct LauncherReadContext {
  std::filesystem::path programFolder; // the launcher's own folder
  DisplayDpi dpi;
};

// What the toolbar shows for one launcher file.
struct LauncherToolbarSettings {
  std::string menu;           // `menu` of "dialog"; empty: the file is no launcher file
  std::string tip;            // `toolbartip`, else `title`, else empty (no tooltip)
  std::filesystem::path icon; // program folder + `toolbaricon`, else + `image` of "category1"
};

// Lists the launcher files in `folder` and below, depth first in the order the file system
// returns entries, stopping at once at 16. Only files whose extension (the text after the last
// '.') is "ini" in any case and whose "dialog" has a `menu` count. Folders reached through a
// symbolic link are not entered (a link loop would never end), and a file whose full path is
// longer than 259 characters is skipped rather than listed under a cut path.
std::vector<LauncherFileEntry> FindLauncherFiles(const std::filesystem::path &folder);

// Reads one launcher file into fresh tables. The user's `FontSize` comes from the registry,
// and so does the base path when the file names a product key (`regkey`, `regpathname`).
LauncherTables ReadLauncherFile(const std::filesystem::path &path,
                                const LauncherReadContext &context);

// The toolbar settings of one launcher file.
LauncherToolbarSettings ReadLauncherToolbar(const std::filesystem::path &path,
                                            const std::filesystem::path &programFolder);

// Index of the file to show at start: the last file whose path contains `argument`, else the
// last whose path contains `defaultLauncher`, else the first; compared without regard to case.
// Empty texts match nothing. -1 when the list is empty.
int ChooseLauncherFile(const std::vector<LauncherFileEntry> &files, std::string_view argument,
                       std::string_view defaultLauncher);

// The file name (text after the last '\' or '/') stored as `DefaultLauncher`.
std::string LauncherFileName(std::string_view path);

// A colour triple "r,g,b": components split at commas (empty parts skipped), a missing later
// component repeating the last one given, each cut to its low 8 bits; r + 256 g + 65536 b.
// No component at all gives 0 (not given).
uint32_t ParseColorTriple(std::string_view text);

// A size pair "w,h" split the same way (a lone value is both), negative parts 0, each scaled by
// the display's dots per inch over 96.
SizePair ParseSizePair(std::string_view text, DisplayDpi dpi);

// A picture value's kind: ".ico" an icon, ".bmp" a bitmap, lower-case endings only.
PictureKind PictureKindOf(std::string_view path);
// Whether a sound value is used: it ends in ".wav" (lower case).
bool IsWaveFile(std::string_view path);

// The text sizes for a `FontSize` value: 1 small, 2 large, anything else medium.
LauncherTextSizes TextSizesFor(uint32_t fontSize, int dpiY);

// A path written in a launcher file relative to a folder of this machine: '\' separates.
std::filesystem::path ProgramRelativePath(const std::filesystem::path &folder,
                                          std::string_view relative);
