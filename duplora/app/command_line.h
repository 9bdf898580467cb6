// The main program's command line: a copy-settings file (".qvf"), "/COPY" with its options,
// "SCHEDULE" with its options, and the service words "DISABLE", "DELTASK" and "OPERATION".
// The parsers only fill the program-wide copy variables; the start-up decides what runs.
//
// The command line arrives split into arguments. Switch words are matched case-insensitively
// and only as whole arguments (or as the prefix of an argument for switches with a value such
// as "/S:1"); paths keep their case. An argument the line's kind does not know, a disk number
// that is not a plain decimal number of 0-255, or a "SCHEDULE" switch other than 0 or 1 refuses
// the whole line: a copy other than the one asked for never runs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "duplora/copyrun/copy_job.h" // g_CommandLineMode, disk numbers, g_DeadCopy, the settings
                                      // file's and the command line's choices
#include "duplora/copyrun/settings_file.h"   // kSettingsFileOldText
#include "duplora/diskmodel/copy_progress.h" // g_ResizeToTarget

// The settings file's full path; emptied at the start of every parse.
extern std::string g_SettingsFilePath;
// "/FORCE": recorded, nothing reads it.
extern int32_t g_ForceCopy;
// 0: the source's partitions are added to the target's layout ("/ADDCOPY"); initially 1.
extern int32_t g_ReplaceTargetLayout;

// Texts of the command line's refusals.
inline constexpr const char *kSettingsFileUnreadableText =
    "設定ファイルが見つからないか読み取れません。\nディスクのコピーを中止します。";
inline constexpr const char *kCommandOptionsInvalidText =
    "コマンドラインのコピーが実行できません。\nコマンドオプションが不正です。"; // string 270
inline constexpr const char *kSettingsFileOldLogText =
    "設定ファイルのバージョンが古いため(Ver.8.0)コピーを開始できませんでした。";
inline constexpr const char *kSettingsFileBitnessText =
    "設定ファイルは異なるビットのWindowsでは\n使用できません。設定ファイルの再作成を行ってください"
    "。";
inline constexpr const char *kSettingsFileUnparsableText =
    "設定ファイルを解析できませんでした。\nディスクのコピーを中止します。";
inline constexpr const char *kTargetNotGivenText =
    "コピー先ディスクが指定されていません。\nディスクのコピーを中止します。";
// The refusal of an unknown or malformed argument: string 270 followed by the argument.
inline constexpr const char *kInvalidArgumentText =
    "コマンドラインのコピーが実行できません。\nコマンドオプションが不正です。\n(%s)";
inline constexpr const char *kScheduleOptionsInvalidText =
    "スケジュールのコピーが実行できません。\nコマンドオプションが不正です。"; // string 155

// The settings-file version this program writes and the oldest it reads.
inline constexpr uint32_t kSettingsFileMinVersion = 0x08000000;

// Whether one argument equals `word`, compared case-insensitively (ASCII).
bool ArgumentIs(std::string_view argument, std::string_view word);
// Whether one argument begins with `prefix`, compared case-insensitively (ASCII).
bool ArgumentStartsWith(std::string_view argument, std::string_view prefix);
// Whether any argument equals `word` (case-insensitive, whole arguments only).
bool HasCommandWord(const std::vector<std::string> &args, std::string_view word);
// The first argument naming a copy-settings file (ending in ".qvf", any case), or empty.
std::string FindSettingsFileArgument(const std::vector<std::string> &args);

// The first argument that the command line's kind does not know or whose value is malformed;
// empty when every argument is sound. In every line: a settings file (".qvf"), "DISABLE",
// "DELTASK", "OPERATION". With "/COPY": "/COPY", "/DEADCOPY" as the first argument, "/S:n",
// "/D:n", "/EXCLUDE:path", "/RESIZE", "/SHUTDOWN", "/MVREC", "/ALIGN", "/FORCE". With
// "SCHEDULE" (and no "/COPY"): "SCHEDULE", "/S:n", "/D:n", "/R:0|1", "/U:0|1", "/F". Otherwise:
// "/ADDCOPY". A disk number n is 1 to 3 decimal digits of a value up to 255.
std::string FindInvalidArgument(const std::vector<std::string> &args);

// Parses the arguments after the program name. TRUE to go on; FALSE when the program must end
// (the refusal has been shown and logged; an invalid argument, see FindInvalidArgument, is
// refused before anything else is read). `sourceNotGiven` is set to 1 for "/COPY" without
// "/S:" (the start-up then takes the system disk), else 0.
int ParseCommandLine(const std::vector<std::string> &args, int32_t &sourceNotGiven);

// The options of "/COPY": "/S:n", "/D:n", "/EXCLUDE:path", "/RESIZE", "/SHUTDOWN", "/MVREC",
// "/ALIGN", "/FORCE"; "/DEADCOPY" only as the first argument.
void ParseCopyOptions(const std::vector<std::string> &args);

// The options of "SCHEDULE": "/S:n", "/D:n" (no number or a negative one gives -1), "/R:n",
// "/U:n" (anything but 0 or 1 gives 0) and "/F".
void ParseScheduleOptions(const std::vector<std::string> &args);

// "DISABLE": ends another running instance of this program (same executable file), waiting up
// to 3 seconds for it to end by itself before it is killed. Reports nothing.
void EndOtherInstance();

// "DELTASK": deletes every task of the task folder's root whose name begins with "Duplora_"
// (case-sensitive); hidden tasks are left, unreadable ones skipped. A failure to list or to
// delete ends the walk; it is logged (level 1), nothing is shown.
void DeleteScheduledTasks();
