// DiskInspector's drive report: one HTML file describing every surveyed disk, its partitions
// and the decoded boot sector of each partition.
//
// The file is Shift-JIS (code page 932) text without a byte-order mark or character-set
// declaration, lines ending in CR LF. Texts that come from the devices (model names, boot
// sector character fields) are written with "&", "<" and ">" as HTML entities, so a device
// cannot put markup into the report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/diskinspector/disk_survey.h"

// The whole report as the bytes of the file; nullopt when the text cannot be converted to
// code page 932 on this system. Boot sectors, file-system codes, BitLocker and dirty flags and
// USB ids are asked for again while it is built.
std::optional<std::string> BuildDriveReport(const DiskSurvey &survey);

// Writes the report to the path, all or nothing. False when the file cannot be created or
// written. Shows no message.
bool WriteDriveReport(const DiskSurvey &survey, std::string_view path);

// "情報をファイルに出力(&S)" after its file dialog: the chosen file's extension must be "html"
// (any case), else "拡張子が正しくありません。" is shown and nothing is written. Returns whether
// the report was written.
bool SaveReportAs(const DiskSurvey &survey, std::string_view chosenPath);
