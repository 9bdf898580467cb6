// The viewer's files: its settings ("HealthView.ini"), the makers' table ("DiskParameters.ini"),
// the attribute names ("AttributeID.ini"), the log ("HealthView.Log") and the temperature
// history of each drive ("TemperatureLog.dat"), with the folders they live in.
//
// Ini files are read through plat::ini with bounded lengths; a key that is missing and one
// whose value is empty count alike, and a read falls back to the second file of its row only
// then. The log is Japanese ANSI text (CP932) with CR LF line ends; the history is ASCII.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/clock.h"

// The local application data folder of the user: $XDG_DATA_HOME, else ~/.local/share.
std::filesystem::path LocalAppDataFolder();

// "Pellucor/HealthView" under the local application data folder, created with its parents when
// missing; empty when it cannot be named or made.
std::filesystem::path GetDefaultDataFolder();

class ViewerFiles {
public:
  // data_folder: the folder the command line named (empty: none); program_path: the running
  // program file.
  ViewerFiles(std::filesystem::path data_folder, std::filesystem::path program_path);

  const std::filesystem::path &DataFolder() const { return data_folder_; }
  const std::filesystem::path &DefaultDataFolder() const { return default_folder_; }
  // The data folder when given, else the default data folder.
  const std::filesystem::path &SettingsFolder() const;
  std::filesystem::path ProgramFolder() const { return program_path_.parent_path(); }

  std::filesystem::path SettingsFile() const;         // settings folder / HealthView.ini
  std::filesystem::path SettingsFallbackFile() const; // HealthView.ini beside the program
  std::filesystem::path ParametersFile() const;       // settings folder / DiskParameters.ini
  std::filesystem::path ParametersFallbackFile() const;
  std::filesystem::path AttributeNamesFile() const; // data folder or program folder
  std::filesystem::path LogFile() const;            // default data folder / HealthView.Log

  // "AppSetting"/key into `out`, at most capacity - 1 characters (0 means 260). 1 when either
  // file gave a value, else 0 (the caller applies its default).
  int ReadAppSetting(std::string_view key, std::string &out, uint32_t capacity = 0) const;
  // A number setting: its leading decimal digits (none: 0), or `fallback` when missing.
  int ReadAppSettingNumber(std::string_view key, int fallback) const;
  // Writes "AppSetting"/key; repeated on the fallback file only when that write failed.
  bool WriteAppSetting(std::string_view key, std::string_view text) const;
  // A "DiskParameters.ini" value (at most 259 characters). 1 when found.
  int ReadDiskParameter(std::string_view section, std::string_view key, std::string &out) const;
  // The display name of an attribute: "Unknown.", replaced by "Common"/id, replaced again by
  // <maker name>/id when present.
  std::string GetAttributeName(std::string_view maker_name, uint8_t id) const;

  // Appends the line to the log box text and, when not empty, to the log file. An empty line
  // clears the log box instead.
  void AppendLog(std::string_view line);
  const std::string &LogBoxText() const { return log_box_; }

  // The temperature history folder of a drive: settings folder / "<model>_<identity>", where
  // the model is the drive list text without its first 7 characters. Empty when the identity
  // is empty.
  std::filesystem::path DriveFolder(std::string_view list_text, std::string_view identity) const;
  // Appends one history line to <drive folder>/TemperatureLog.dat, making the folder (one
  // level) when the file is missing. Nothing when the folder is empty or cannot be opened.
  void AppendTemperature(const std::filesystem::path &drive_folder, const plat::SystemTime &time,
                         int temperature) const;

private:
  std::filesystem::path data_folder_;
  std::filesystem::path program_path_;
  std::filesystem::path default_folder_;
  std::string log_box_;
};

// The identity text of a drive folder from the serial-number words of its IDENTIFY page
// (spaces removed, each pair of characters swapped, an odd last character dropped); empty
// unless it is letters and digits only.
std::string SerialIdentity(const uint8_t *identify_page);
// Whether a text may name a drive folder: not empty, letters and digits only.
bool IsPlainIdentity(std::string_view text);
// The value of a number text as the settings read it: an optional sign and the leading decimal
// digits (no digit: 0), limited to the int range.
int DecimalPrefix(std::string_view text);
// The history line "YYYY MM DD hh mm ss,TT\r\n".
std::string TemperatureLine(const plat::SystemTime &time, int temperature);
