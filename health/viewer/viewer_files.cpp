// The viewer's settings, tables, log and temperature history files.
#include "health/viewer/viewer_files.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "health/viewer/viewer_start.h"
#include "platform/ini.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace {

// Finds, reads and writes the viewer's settings, disk tables, attribute names, log and temperature
// history. Settings and disk parameters are looked up key by key in the settings folder and then
// beside the program, while attribute names come from a single file. The folders are fixed when a
// ViewerFiles is built, and the path methods derive every file from them. The free functions at
// the end turn raw drive data and numbers into the text those files hold.
constexpr const char *kSection = "AppSetting";
constexpr uint32_t kDefaultCapacity = 260;
constexpr uint32_t kNumberCapacity = 1040;

// Keys are lower-case hex without padding: 0x05 gives "5" and 0xC2 gives "c2", so a table entry
// written as "05" would not match. Two digits and the terminator fit in the buffer.
std::string HexKey(uint8_t id) {
  char key[4];
  std::snprintf(key, sizeof key, "%x", id);
  return key;
}

// Reads section/key from `file`, then from `fallback` when the first yields no characters.
int ReadWithFallback(const fs::path &file, const fs::path &fallback, std::string_view section,
                     std::string_view key, std::string &out, uint32_t capacity) {
  // An empty value counts as missing, so "UpdateTime=" in the first file lets the fallback answer.
  if (plat::ini::get_string(file, section, key, "", out, capacity) > 0)
    return 1;
  if (!fallback.empty() && plat::ini::get_string(fallback, section, key, "", out, capacity) > 0)
    return 1;
  out.clear();
  return 0;
}

// The text without its first `count` characters (UTF-8 code points).
std::string DropCharacters(std::string_view text, size_t count) {
  size_t i = 0;
  while (count > 0 && i < text.size()) {
    ++i;
    // Bytes of the form 10xxxxxx continue a character, so they are skipped with their lead byte
    // and the cut never splits one.
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
      ++i;
    --count;
  }
  return std::string(text.substr(i));
}

} // namespace

fs::path LocalAppDataFolder() {
  // A relative or empty value is ignored, and HOME is tried next under the same rule.
  if (const char *xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/')
    return xdg;
  if (const char *home = std::getenv("HOME"); home && *home == '/')
    return fs::path(home) / ".local" / "share";
  return {};
}

fs::path GetDefaultDataFolder() {
  fs::path base = LocalAppDataFolder();
  if (base.empty())
    return {};
  fs::path folder = base / "Pellucor" / "HealthView";
  // The folder is made on first use, so building a ViewerFiles can create it on disk. An empty
  // path tells callers there is no such folder.
  if (!PathFound(folder) && CreateFolderTree(folder) == 0)
    return {};
  return folder;
}

// The default folder is worked out even when a data folder is given, because the log lives there.
// Later changes to the environment do not move it.
ViewerFiles::ViewerFiles(fs::path data_folder, fs::path program_path)
    : data_folder_(std::move(data_folder)), program_path_(std::move(program_path)),
      default_folder_(GetDefaultDataFolder()) {}

const fs::path &ViewerFiles::SettingsFolder() const {
  return data_folder_.empty() ? default_folder_ : data_folder_;
}

fs::path ViewerFiles::SettingsFile() const {
  return SettingsFolder().empty() ? fs::path() : SettingsFolder() / "HealthView.ini";
}

fs::path ViewerFiles::SettingsFallbackFile() const {
  fs::path beside = program_path_;
  return beside.replace_extension(".ini");
}

fs::path ViewerFiles::ParametersFile() const {
  return SettingsFolder().empty() ? fs::path() : SettingsFolder() / "DiskParameters.ini";
}

fs::path ViewerFiles::ParametersFallbackFile() const {
  return ProgramFolder() / "DiskParameters.ini";
}

fs::path ViewerFiles::AttributeNamesFile() const {
  // Unlike the settings, names skip the default folder: without a data folder they come from the
  // program folder.
  return (data_folder_.empty() ? ProgramFolder() : data_folder_) / "AttributeID.ini";
}

fs::path ViewerFiles::LogFile() const {
  return default_folder_.empty() ? fs::path() : default_folder_ / "HealthView.Log";
}

int ViewerFiles::ReadAppSetting(std::string_view key, std::string &out, uint32_t capacity) const {
  return ReadWithFallback(SettingsFile(), SettingsFallbackFile(), kSection, key, out,
                          capacity == 0 ? kDefaultCapacity : capacity);
}

int ViewerFiles::ReadAppSettingNumber(std::string_view key, int fallback) const {
  std::string text;
  if (!ReadAppSetting(key, text, kNumberCapacity))
    return fallback;
  // The fallback covers only a key with no text in either file. Text that starts with no number,
  // such as "x1", gives 0 instead.
  return DecimalPrefix(text);
}

bool ViewerFiles::WriteAppSetting(std::string_view key, std::string_view text) const {
  // The file beside the program is written when there is no settings folder or the write there
  // fails.
  if (!SettingsFile().empty() && plat::ini::write_string(SettingsFile(), kSection, key, text).ok())
    return true;
  return plat::ini::write_string(SettingsFallbackFile(), kSection, key, text).ok();
}

int ViewerFiles::ReadDiskParameter(std::string_view section, std::string_view key,
                                   std::string &out) const {
  return ReadWithFallback(ParametersFile(), ParametersFallbackFile(), section, key, out,
                          kDefaultCapacity);
}

std::string ViewerFiles::GetAttributeName(std::string_view maker_name, uint8_t id) const {
  const std::string key = HexKey(id);
  std::string name = "Unknown.";
  std::string value;
  if (plat::ini::get_string(AttributeNamesFile(), "Common", key, "", value, kDefaultCapacity) > 0)
    name = value;
  // The maker's own section is read second so that it overrides the common name. With
  // c2=Temperature in Common and c2=Airflow in Samsung, a Samsung drive shows "Airflow".
  if (!maker_name.empty() &&
      plat::ini::get_string(AttributeNamesFile(), maker_name, key, "", value, kDefaultCapacity) > 0)
    name = value;
  return name;
}

void ViewerFiles::AppendLog(std::string_view line) {
  // An empty line clears the box but leaves the log file as it is.
  if (line.empty()) {
    log_box_.clear();
    return;
  }
  log_box_ += line;
  const fs::path file = LogFile();
  // Without a data folder there is no place for the log: the line stays in the box only.
  if (file.empty())
    return;
  auto ansi = plat::text::utf8_to_cp932(line);
  std::ofstream out(file, std::ios::binary | std::ios::app);
  // Text that cannot be converted to code page 932 is left out of the file but stays in the box.
  // Binary mode keeps the caller's line ends unchanged.
  if (out && ansi)
    out << *ansi;
}

fs::path ViewerFiles::DriveFolder(std::string_view list_text, std::string_view identity) const {
  if (identity.empty() || SettingsFolder().empty())
    return {};
  // The seven characters are the list prefix with a one-digit disk number: "ディスク 3 X" loses four
  // letters, a space, the digit and a space, leaving "X".
  std::string model = DropCharacters(list_text, 7);
  // A model text is the drive's own: it may not lead the folder anywhere else.
  for (char &c : model)
    if (c == '/' || c == '\\' || c == '\0')
      c = '_';
  return SettingsFolder() / (model + "_" + std::string(identity));
}

void ViewerFiles::AppendTemperature(const fs::path &drive_folder, const plat::SystemTime &time,
                                    int temperature) const {
  if (drive_folder.empty())
    return;
  const fs::path file = drive_folder / "TemperatureLog.dat";
  std::error_code ec;
  if (!fs::exists(file, ec))
    fs::create_directory(drive_folder, ec);
  std::ofstream out(file, std::ios::binary | std::ios::app);
  if (out)
    out << TemperatureLine(time, temperature);
}

// The page must hold at least 40 bytes. The serial is read from bytes 20 to 39 and ends early at a
// zero byte.
std::string SerialIdentity(const uint8_t *identify_page) {
  std::string text;
  for (int i = 20; i < 40 && identify_page[i] != 0; ++i)
    if (identify_page[i] != ' ')
      text += static_cast<char>(identify_page[i]);
  // Spaces are already gone here, so pairs are formed from what remains: "BA C" becomes "BAC",
  // loses its odd last character and swaps to "AB".
  if (text.size() % 2 != 0)
    text.pop_back();
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    std::swap(text[i], text[i + 1]);
  // One character that is not a letter or digit rejects the whole serial, and DriveFolder then
  // gives no folder for the empty identity.
  return IsPlainIdentity(text) ? text : std::string();
}

bool IsPlainIdentity(std::string_view text) {
  if (text.empty())
    return false;
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    // The unsigned value keeps isalnum within its allowed range, and the 0x80 test refuses
    // non-ASCII bytes whatever the locale.
    if (u >= 0x80 || !std::isalnum(u))
      return false;
  }
  return true;
}

int DecimalPrefix(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+'))
    negative = text[i++] == '-';
  long long value = 0;
  // Clamping at each digit keeps the product far inside 64 bits however long the text is.
  // "99999999999999" ends at INT_MAX, and the lowest result is -INT_MAX.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    value = std::min<long long>(value * 10 + (text[i] - '0'), INT_MAX);
  return static_cast<int>(negative ? -value : value);
}

std::string TemperatureLine(const plat::SystemTime &time, int temperature) {
  char line[64];
  // The temperature is padded to two digits, so 7 is written as "07".
  std::snprintf(line, sizeof line, "%04d %02d %02d %02d %02d %02d,%02d\r\n", time.year, time.month,
                time.day, time.hour, time.minute, time.second, temperature);
  return line;
}
