// Finding and reading the launcher's files.
#include "tools/tooldeck/launcher_files.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include "platform/ini.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tools/tooldeck/launcher_registry.h"

namespace {

namespace ini = plat::ini;
using plat::registry::Key;
using plat::registry::Root;

// Dialog texts have no documented width; they are read as the launcher's 260-character buffers.
constexpr uint32_t kDialogTextChars = 259;
// A product key's base-path value is read into 260 bytes.
constexpr size_t kBasePathBytes = 260;
// Shared by the folder search, the table reader and the toolbar reader, so all three look for
// their keys in the same section.
constexpr char kDialogSection[] = "dialog";

// The size handed to the profile reader counts the terminating zero, as Windows profile calls do,
// so a limit of 259 characters is passed as 260. A missing key gives "", which callers cannot tell
// from a key with an empty value.
std::string ReadText(const std::filesystem::path &file, std::string_view section,
                     std::string_view key, uint32_t chars) {
  std::string out;
  ini::get_string(file, section, key, "", out, chars + 1);
  return out;
}

// The units of a UTF-8 text as Windows counts characters.
size_t Utf16Length(std::string_view text) { return plat::text::utf8_to_utf16(text).size(); }

// Only the text after the last dot counts: "main.INI" passes, "main.ini.bak" does not, and a name
// without a dot has no extension.
bool HasIniExtension(const std::string &name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos)
    return false;
  return plat::text::to_upper_windows(std::string_view(name).substr(dot + 1)) == "INI";
}

// Walks one folder; answers false once the list is full, which ends the whole search.
bool SearchFolder(const std::filesystem::path &folder, std::vector<LauncherFileEntry> &files) {
  // Errors go into `ec` instead of being thrown. A folder that cannot be opened skips the loop and
  // still answers true, so the search goes on with its neighbours.
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto &entry = *it;
    // Kept apart from `ec`: a failed type query on one entry must not end the loop over the rest
    // of the folder.
    std::error_code kind_ec;
    // Asked separately because is_directory follows links and would report a linked folder as a
    // plain one. A link to a file is still considered.
    const bool link = entry.is_symlink(kind_ec);
    if (entry.is_directory(kind_ec)) {
      if (!link && !SearchFolder(entry.path(), files))
        return false;
      continue;
    }
    std::string name = entry.path().filename().string();
    if (!HasIniExtension(name))
      continue;
    std::string path = entry.path().string();
    // Measured in UTF-16 units, not bytes: a Japanese character takes three bytes in UTF-8 but one
    // unit here, so a byte count would reject paths that fit.
    if (Utf16Length(path) > kLauncherTextChars)
      continue;
    // This test opens the file, so it comes after the cheap ones on name and path length.
    if (ReadText(entry.path(), kDialogSection, "menu", kDialogTextChars).empty())
      continue;
    LauncherFileEntry file;
    file.path = std::move(path);
    // Taken before the push, so size() is the index this entry will get: 32755 for the first file
    // and 32770 for the sixteenth, which stays below the Help menu's 32776.
    file.commandId = kFirstLauncherCommand + static_cast<int32_t>(files.size());
    files.push_back(std::move(file));
    if (files.size() == kMaxLauncherFiles)
      return false;
  }
  return true;
}

// The base path a file names through a product key; empty when it cannot be read.
std::string ReadBasePath(std::string_view productKey, std::string_view valueName) {
  auto key = Key::open(Root::LocalMachine, "Software\\Pellucor\\" + std::string(productKey));
  if (!key)
    return {};
  // Both string types are accepted, but the variables in an expandable string are returned
  // unexpanded.
  auto value = key->query_value(valueName, kBasePathBytes);
  if (!value ||
      (value->type != plat::registry::kRegSz && value->type != plat::registry::kRegExpandSz))
    return {};
  std::string text = plat::text::utf16le_to_utf8(value->data);
  // Registry strings may be stored with or without a terminating zero. Without one, find gives
  // npos and substr keeps the whole text.
  return text.substr(0, text.find('\0'));
}

// Splits at commas, skipping empty parts, and reads each part as the profile reader reads a
// number: blanks, a sign, decimal digits up to the first other character.
std::vector<int64_t> SplitNumbers(std::string_view text) {
  // At most three numbers are collected; later parts are ignored. The result is empty only when no
  // part has any characters: ",,5" gives {5}, while a part holding just blanks or letters counts
  // as 0.
  std::vector<int64_t> numbers;
  size_t pos = 0;
  while (pos <= text.size() && numbers.size() < 3) {
    size_t comma = text.find(',', pos);
    std::string_view part =
        text.substr(pos, comma == std::string_view::npos ? text.npos : comma - pos);
    // One past the end marks the text as used up. A trailing comma leaves pos equal to size(),
    // which allows one more round with an empty part that is then skipped.
    pos = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (part.empty())
      continue;
    size_t i = 0;
    while (i < part.size() && (part[i] == ' ' || part[i] == '\t'))
      ++i;
    bool negative = false;
    if (i < part.size() && (part[i] == '-' || part[i] == '+'))
      negative = part[i++] == '-';
    // Kept in 32 bits as the profile reader keeps it; later uses need only the low bits or a
    // bounded value.
    uint32_t value = 0;
    // Unsigned arithmetic makes overlong numbers wrap, where signed overflow would be undefined:
    // 4294967297 becomes 1. The sign is applied the same way, so "-1" is 0 minus 1, which reads as
    // -1 once converted.
    for (; i < part.size() && part[i] >= '0' && part[i] <= '9'; ++i)
      value = value * 10 + static_cast<uint32_t>(part[i] - '0');
    int32_t number = static_cast<int32_t>(negative ? 0u - value : value);
    numbers.push_back(number);
  }
  return numbers;
}

// Multiplies in 64 bits before dividing, so large values do not overflow, and drops the fraction:
// 14 at 120 dots per inch is 1680 / 96, giving 17. The clamp keeps the result within what an int
// can hold.
int ScaleDpi(int64_t value, int dpi) {
  int64_t scaled = value * dpi / 96;
  return static_cast<int>(std::clamp<int64_t>(scaled, 0, std::numeric_limits<int>::max()));
}

// Categories and buttons use the same four keys, so both read them here. Only the size is
// converted; the picture and sound values are kept as written.
void ReadPictures(const std::filesystem::path &file, const std::string &section, DisplayDpi dpi,
                  std::string &image, std::string &pressedImage, std::string &wave,
                  SizePair &imageSize) {
  image = ReadText(file, section, "image", kLauncherTextChars);
  pressedImage = ReadText(file, section, "pressedimage", kLauncherTextChars);
  wave = ReadText(file, section, "wave", kLauncherTextChars);
  imageSize = ParseSizePair(ReadText(file, section, "imagesize", kLauncherTextChars), dpi);
}

// A missing key and "0,0,0" both give 0. Code that must know whether a colour was written has to
// look at the text instead.
uint32_t ReadColor(const std::filesystem::path &file, const std::string &section,
                   std::string_view key) {
  return ParseColorTriple(ReadText(file, section, key, kLauncherTextChars));
}

// Must run before ReadButtons: each slot is reset here, including the buttonCount that ReadButtons
// then adds to.
void ReadCategories(const std::filesystem::path &file, DisplayDpi dpi, LauncherTables &tables) {
  for (int slot = 0; slot < kMaxLauncherCategories; ++slot) {
    LauncherCategory &c = tables.categories[slot];
    c = LauncherCategory{};
    c.number = slot + 1;
    const std::string section = "category" + std::to_string(slot + 1);
    c.name = ReadText(file, section, "name", kLauncherNameChars);
    ReadPictures(file, section, dpi, c.image, c.pressedImage, c.wave, c.imageSize);
    c.colorNormal = ReadColor(file, section, "colornormal");
    c.colorOn = ReadColor(file, section, "coloron");
    c.colorPushed = ReadColor(file, section, "colorpushed");
    c.hideViewHeader = ini::get_int(file, section, "hideviewheader", 0);
    // A section without a name still counts when it has any `colorpushed` text. The raw text is
    // tested because the parsed colour of "0,0,0" is 0, the same as for a missing key.
    c.defined =
        !c.name.empty() || !ReadText(file, section, "colorpushed", kLauncherTextChars).empty();
    // Counts defined sections, not the highest slot: a file with only category1 and category5
    // gives 2.
    if (c.defined)
      ++tables.categoryCount;
  }
}

// Fills every slot, defined or not, and adds to the category counts, so it relies on
// ReadCategories having reset them.
void ReadButtons(const std::filesystem::path &file, DisplayDpi dpi, LauncherTables &tables) {
  for (int slot = 0; slot < kMaxLauncherButtons; ++slot) {
    LauncherButton &b = tables.buttons[slot];
    b = LauncherButton{};
    // Follows the slot, so gaps in the file's numbering do not shift the commands: button1 is
    // always 5000 and button64 is 5063.
    b.commandId = kFirstButtonCommand + slot;
    const std::string section = "button" + std::to_string(slot + 1);
    b.name = ReadText(file, section, "name", kLauncherNameChars);
    b.category = ini::get_int(file, section, "category", 0);
    b.memo = ReadText(file, section, "memo", kLauncherTextChars);
    b.tooltip = ReadText(file, section, "tooltip", kLauncherTextChars);
    b.command = ReadText(file, section, "command", kLauncherTextChars);
    b.commandArg = ReadText(file, section, "commandarg", kLauncherTextChars);
    ReadPictures(file, section, dpi, b.image, b.pressedImage, b.wave, b.imageSize);
    b.colorNormal = ReadColor(file, section, "colornormal");
    b.colorOn = ReadColor(file, section, "coloron");
    b.colorPushed = ReadColor(file, section, "colorpushed");
    // The frame colours are looked up under the spelling "flameclr"; files using that spelling
    // would lose their frame colours if these keys were renamed.
    b.frameNormal = ReadColor(file, section, "flameclrnormal");
    b.frameOn = ReadColor(file, section, "flameclron");
    b.framePushed = ReadColor(file, section, "flameclrpushed");
    b.tabButton = ini::get_int(file, section, "tabbutton", 0);
    b.textOnly = ini::get_int(file, section, "textonly", 0);
    b.defined =
        !b.name.empty() || !ReadText(file, section, "flameclrpushed", kLauncherTextChars).empty();
    if (!b.defined)
      continue;
    ++tables.buttonCount;
    // The range check guards the array index. A button with category 0 or 17 still counts in the
    // total but belongs to no category.
    if (b.category >= 1 && b.category <= kMaxLauncherCategories)
      ++tables.categories[b.category - 1].buttonCount;
  }
}

// The length check leaves a lone "/" in place, so the root folder does not turn into an empty
// path; "/opt/deck//" becomes "/opt/deck".
std::string WithoutTrailingSeparator(std::string folder) {
  while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\'))
    folder.pop_back();
  return folder;
}

} // namespace

// The search's answer is not needed here: false only means that the list reached its limit, and
// the entries found so far are the result either way.
std::vector<LauncherFileEntry> FindLauncherFiles(const std::filesystem::path &folder) {
  std::vector<LauncherFileEntry> files;
  SearchFolder(folder, files);
  return files;
}

LauncherTables ReadLauncherFile(const std::filesystem::path &path,
                                const LauncherReadContext &context) {
  LauncherTables tables;
  tables.logo = ReadText(path, kDialogSection, "logo", kDialogTextChars);
  tables.footer = ReadText(path, kDialogSection, "footer", kDialogTextChars);

  tables.title = ReadText(path, kDialogSection, "title", kDialogTextChars);
  if (tables.title.empty())
    tables.title = kToolDeckTitle;
  std::string regKey = ReadText(path, kDialogSection, "regkey", kDialogTextChars);
  std::string regPathName = ReadText(path, kDialogSection, "regpathname", kDialogTextChars);
  // Both keys are needed to use the registry. When they are given but the value cannot be read,
  // the base path stays empty and does not fall back to the program folder.
  if (!regKey.empty() && !regPathName.empty())
    tables.basePath = ReadBasePath(regKey, regPathName);
  else
    tables.basePath = WithoutTrailingSeparator(context.programFolder.string());

  tables.enableTooltipMenu = ini::get_int(path, kDialogSection, "enabletooltipmenu", 0);
  tables.directHelp = ReadText(path, kDialogSection, "enabledirecthelp", kDialogTextChars);
  // The default is also the minimum: 300 becomes 456, while 600 stays. The height below has no
  // such minimum, so any positive value is kept.
  tables.width = std::max(ini::get_int(path, kDialogSection, "width", 0), kDefaultLauncherWidth);
  // A negative height would give the window a negative size; it counts as missing like 0.
  int height = ini::get_int(path, kDialogSection, "height", 0);
  tables.height = height > 0 ? height : kDefaultLauncherHeight;
  tables.categoryThreshold = tables.enableTooltipMenu != 0 ? 5 : 4;

  tables.fontSize = ReadFontSize();
  tables.textSizes = TextSizesFor(tables.fontSize, context.dpi.y);

  // Categories come first because reading the buttons adds to their counts.
  ReadCategories(path, context.dpi, tables);
  ReadButtons(path, context.dpi, tables);

  // The help entry and its separator are added together, so a file without a help document gets a
  // menu holding only the about item.
  if (!tables.directHelp.empty()) {
    tables.helpMenu.push_back({kHelpShowCommand, "ヘルプの表示(&H)"});
    tables.helpMenu.push_back({0, {}});
  }
  tables.helpMenu.push_back({kHelpAboutCommand, "バージョン情報(&A)"});
  return tables;
}

LauncherToolbarSettings ReadLauncherToolbar(const std::filesystem::path &path,
                                            const std::filesystem::path &programFolder) {
  LauncherToolbarSettings settings;
  settings.menu = ReadText(path, kDialogSection, "menu", kDialogTextChars);
  settings.tip = ReadText(path, kDialogSection, "toolbartip", kDialogTextChars);
  // Unlike the window title, the tip has no built-in fallback: with neither key given it stays
  // empty.
  if (settings.tip.empty())
    settings.tip = ReadText(path, kDialogSection, "title", kDialogTextChars);
  std::string icon = ReadText(path, kDialogSection, "toolbaricon", kDialogTextChars);
  if (icon.empty())
    icon = ReadText(path, "category1", "image", kLauncherTextChars);
  // Joining an empty name would yield the program folder itself, so the icon path is left empty
  // instead.
  if (!icon.empty())
    settings.icon = ProgramRelativePath(programFolder, icon);
  return settings;
}

int ChooseLauncherFile(const std::vector<LauncherFileEntry> &files, std::string_view argument,
                       std::string_view defaultLauncher) {
  if (files.empty())
    return -1;
  // Upper-casing both sides by Windows' rule matches as lower-casing both would.
  auto lastContaining = [&files](std::string_view text) {
    // An empty text is found in every path and would select the last file, so it is turned away
    // first.
    if (text.empty())
      return -1;
    const std::string needle = plat::text::to_upper_windows(text);
    int found = -1;
    // Runs on after a hit so that the last match wins. Folder names count too: with "a/main.ini"
    // and "b/main.ini", "MAIN" gives 1 and "a/" gives 0.
    for (size_t i = 0; i < files.size(); ++i)
      if (plat::text::to_upper_windows(std::string_view(files[i].path)).find(needle) !=
          std::string::npos)
        found = static_cast<int>(i);
    return found;
  };
  int index = lastContaining(argument);
  if (index < 0)
    index = lastContaining(defaultLauncher);
  return index < 0 ? 0 : index;
}

std::string LauncherFileName(std::string_view path) {
  size_t cut = path.find_last_of("\\/");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// The index is capped at the last part given, which repeats it: "255,128" is read as 255, 128, 128
// and packs to 0x8080FF. Masking wraps values outside a byte, so 300 becomes 44 and -1 becomes
// 255.
uint32_t ParseColorTriple(std::string_view text) {
  std::vector<int64_t> parts = SplitNumbers(text);
  if (parts.empty())
    return 0;
  uint32_t rgb[3];
  for (size_t i = 0; i < 3; ++i)
    rgb[i] = static_cast<uint32_t>(parts[std::min(i, parts.size() - 1)]) & 0xFF;
  return rgb[0] | rgb[1] << 8 | rgb[2] << 16;
}

// Negative parts are raised to 0 before scaling. "32" at 144 dots per inch gives 48 x 48, and a
// third number has no effect.
SizePair ParseSizePair(std::string_view text, DisplayDpi dpi) {
  std::vector<int64_t> parts = SplitNumbers(text);
  if (parts.empty())
    return {};
  int64_t width = std::max<int64_t>(parts[0], 0);
  int64_t height = std::max<int64_t>(parts[std::min<size_t>(1, parts.size() - 1)], 0);
  return {ScaleDpi(width, dpi.x), ScaleDpi(height, dpi.y)};
}

PictureKind PictureKindOf(std::string_view path) {
  if (path.ends_with(".ico"))
    return PictureKind::Icon;
  if (path.ends_with(".bmp"))
    return PictureKind::Bitmap;
  return PictureKind::None;
}

bool IsWaveFile(std::string_view path) { return path.ends_with(".wav"); }

LauncherTextSizes TextSizesFor(uint32_t fontSize, int dpiY) {
  // Caption of a category, its text, caption of a tool button, memo; at 96 dots per inch.
  static constexpr int kSizes[3][4] = {{14, 12, 14, 12}, {12, 10, 12, 10}, {16, 14, 16, 14}};
  // Row 0 is the medium size and also catches unknown values, which keeps the index within the
  // table. Value 1 at 120 dots per inch turns 12 and 10 into 15 and 12.
  const int *sizes = kSizes[fontSize == 1 || fontSize == 2 ? fontSize : 0];
  return {ScaleDpi(sizes[0], dpiY), ScaleDpi(sizes[1], dpiY), ScaleDpi(sizes[2], dpiY),
          ScaleDpi(sizes[3], dpiY)};
}

// Leading separators are removed because joining an absolute path would replace the folder instead
// of extending it. "\icons\a.ico" thus ends up as icons/a.ico below the folder.
std::filesystem::path ProgramRelativePath(const std::filesystem::path &folder,
                                          std::string_view relative) {
  std::string local(relative);
  std::replace(local.begin(), local.end(), '\\', '/');
  while (!local.empty() && local.front() == '/')
    local.erase(local.begin());
  return folder / local;
}
