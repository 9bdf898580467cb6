// The disk health viewer's judgement: which drives it lists, each drive's maker, the rating of
// every S.M.A.R.T. attribute against its normal value, the drive's health, temperature and
// operating hours, the states and colours they show in, the log lines of a refresh, and when an
// alarm is raised. The window shows what this model holds and calls its operations.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "health/viewer/smart_queries.h"
#include "health/viewer/viewer_files.h"
#include "platform/clock.h"

enum MakerCode : int32_t {
  kMakerFujitsu = 1,
  kMakerHitachi = 2,
  kMakerIbm = 3,
  kMakerMaxtor = 4,
  kMakerQuantum = 5,
  kMakerSeagate = 6,
  kMakerSamsung = 7,
  kMakerToshiba = 8,
  kMakerWesternDigital = 9,
  kMakerUnknown = 10,
};

// How the raw value of attribute 9 converts to hours.
enum HoursUnit : int32_t {
  kUnitHours = 1,
  kUnitMinutes = 2,
  kUnitHalfMinutes = 3,
  kUnitSeconds = 4,
};

// The state of a rated value; also the index of its icon in the attribute list.
enum AttributeState : int {
  kStateNotRated = 0,
  kStateGood = 1,
  kStateCaution = 2,
  kStateWarning = 3,
  kStateDanger = 4,
};

inline constexpr int kAttributeSlots = 30;
inline constexpr uint8_t kNoDrive = 0xFF;

struct DriveRecord {
  uint8_t disk_number = kNoDrive;
  int32_t temperature = 0; // degrees C; 0 without a temperature attribute
  uint32_t operating_hours = 0;
  int32_t health = -1;    // percent; -1 when no attribute was rated
  std::string model;      // vendor and product text, at most 63 bytes
  std::string maker_name; // "Fujitsu" ... "Ibm", or "UnKnown"
  std::string firmware;   // IDENTIFY words 23-26, each byte pair swapped
  int32_t maker_code = 0;
  int32_t hours_unit = 0;
  std::array<uint8_t, kAttributeSlots> ids{};
  std::array<uint8_t, kAttributeSlots> current{};
  std::array<uint8_t, kAttributeSlots> thresholds{};
  std::array<uint8_t, kAttributeSlots> worst{};
  std::array<std::array<uint8_t, 6>, kAttributeSlots> raw{};
  std::array<int32_t, kAttributeSlots> values{}; // rating per slot; may exceed 100
};
using DriveTable = std::array<DriveRecord, kMaxHealthDrives>;

// The settings of "HealthView.ini" the judgement and the window use.
struct HealthSettings {
  int view_health_view = 1;
  int startup_entry = 0;
  int evaluate_vendor = 0;
  int warning_msg = 1;
  int warning_temperature = 50;
  int disk_health_warning = 75;
  int disk_health_danger = 50;
  int attribute_caution = 50;
  int attribute_warning = 25;
  int attribute_danger = 10;
  int update_time = 5;
  int warning_exe = 1;
  std::string warning_exe_path;   // up to 259 characters
  std::string warning_exe_option; // up to 519 characters
};
// Reads every setting with its default.
HealthSettings LoadHealthSettings(const ViewerFiles &files);
// Reads WarningExe, WarningExePath and WarningExeOption again.
void LoadWarningProgram(const ViewerFiles &files, HealthSettings &settings);

AttributeState AttributeStateOf(int value, const HealthSettings &settings);

// What the window shows for the selected drive's health.
struct HealthLabel {
  std::string label;              // "不明", "良好", "警告", "危険"
  std::string percent;            // "( %3d %% )", empty when unknown
  std::optional<uint32_t> colour; // 0xRRGGBB; nullopt: unchanged
};
HealthLabel DriveHealthLabel(int health, const HealthSettings &settings);
// The temperature's colour: red from 5 degrees above the warning temperature, orange from it,
// blue below, nullopt (unchanged) for 0.
std::optional<uint32_t> TemperatureColour(uint32_t temperature, uint32_t warning_temperature);

struct DriveListItem {
  std::string text; // "ディスク %d %s"
  int disk = -1;
};

enum class AlarmKind { None, Health, Temperature };

struct AlarmDecision {
  AlarmKind kind = AlarmKind::None;
  int health = -1;
  bool show_message = false;
  std::string message;
  bool run_program = false;
  std::string program;
  std::string options;
};

// Shows the alarm: starts the warning program now (its options split as a Windows command line
// is) and shows the message box on the returned thread (not joinable without a message).
std::thread RaiseAlarm(const AlarmDecision &alarm);

// A Windows command-line tail as separate arguments (blanks separate, quotes group, backslashes
// escape only quotes).
std::vector<std::string> SplitCommandLine(std::string_view line);

class HealthViewModel {
public:
  HealthViewModel(ViewerFiles &files, HealthSettings settings);

  // The reads of the window's construction, per disk 0 to 9: bus probe, S.M.A.R.T. enable,
  // attribute page, threshold page, IDENTIFY page.
  void ReadAllPages();
  // Lists the drives whose geometry query succeeds (the EX query on Windows 6.x): the number
  // listed. Selects the first.
  int EnumerateDrives();
  // full 1: rereads the attribute pages, writes the history and the log, rates; 0: rates again.
  void RefreshHealthData(int full);
  void RefreshHealthData(int full, const plat::SystemTime &now);
  void EvaluateAttributes(int full);
  uint32_t GetNormalValue(const DriveRecord &drive, uint8_t id, uint8_t current,
                          uint8_t worst) const;
  void LogAttributeChanges(const DriveRecord &drive, uint8_t id, uint8_t current, uint8_t worst);
  void UpdateTemperature();
  void UpdateOperatingHours();
  // After an automatic refresh: the alarm to raise (kind None when none), with the message and
  // program allowances of this run taken into account.
  AlarmDecision CheckAlarms();

  // The temperature history folder of a listed drive; empty when it has no identity.
  std::filesystem::path GetDriveFolder(int disk);
  void WriteTemperatureLog(const plat::SystemTime &time);

  // Selects a drive-list item and rates again without rereading.
  void SelectDrive(int list_index);

  const DriveTable &Drives() const { return drives_; }
  SmartPageSet &Pages() { return pages_; }
  const std::vector<DriveListItem> &DriveList() const { return list_; }
  int Selected() const { return selected_; }
  HealthSettings &Settings() { return settings_; }
  int32_t Temperature() const { return temperature_; }
  uint32_t OperatingHours() const { return hours_; }
  int32_t Health() const { return health_; }
  bool OverTemperature() const { return over_temperature_; }
  const std::string &LastRefreshText() const { return last_refresh_; }

private:
  DriveRecord *SelectedRecord();
  void RecogniseMaker(DriveRecord &drive);
  void LogLine(const char *format, ...);

  ViewerFiles &files_;
  HealthSettings settings_;
  SmartPageSet pages_;
  DriveTable drives_;
  std::vector<DriveListItem> list_;
  int selected_ = -1;
  int32_t temperature_ = 0;
  uint32_t hours_ = 0;
  int32_t health_ = -1;
  bool over_temperature_ = false;
  int message_allowance_ = 1;
  int program_allowance_ = 1;
  std::string last_refresh_;
};

// Extracted from an attribute page: the first temperature entry's raw byte 0 (0 without one),
// and the first power-on-hours entry's raw bytes 0-3 converted by the unit (0 without one).
int32_t PageTemperature(const SmartPage &page);
uint32_t PageOperatingHours(const SmartPage &page, int32_t hours_unit);
