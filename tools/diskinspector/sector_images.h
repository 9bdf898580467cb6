// DiskInspector's raw sector files: the sector image export of every disk, and the MBR image
// save, restore and erase of one disk.
//
// All files are raw sector copies without a header. Transfers use each disk's own bytes per
// sector. Questions and messages go through plat::prompt; the file dialogs belong to the
// window, so these functions take the path the user chose.
#pragma once

#include <string>
#include <string_view>

#include "tools/diskinspector/disk_survey.h"

inline constexpr int kMbrImageSectors = 63;

// Where the export puts its files: folder (ending in a separator) and base name.
struct ExportTarget {
  std::string folder;
  std::string base;
};

// The image path of "/IMAGE=" or of the save dialog: the folder is the text up to and including
// its last separator ("\" or "/"), the base the rest up to its last dot.
ExportTarget ExportTargetFromPath(std::string_view imagePath);

// Writes for every surveyed disk its "_MBR" file, for GPT disks the two "_GPTHeader" files,
// and the "driveBPB", "_BPB" and "_EPBR" files of its partitions, each named folder + base +
// disk number + part + ".img". Unreadable sectors are saved as zeros; a file that cannot be
// created is skipped. The folder must exist. With `interactive` the message
// "セクターの情報を出力しました。" follows; unattended nothing is shown. Nothing happens when
// the survey holds no disk. Returns the number of files written.
int ExportSectorImages(const DiskSurvey &survey, const ExportTarget &target, bool interactive);

// "MBRをイメージファイルへ保存(&S)": sectors 0 to 62 of the disk into the file, then string 133.
// A file that cannot be created ends the command without a message.
bool SaveMbrImage(const DiskInfoRecord &disk, std::string_view path);

// "MBRをイメージファイルから復元(&O)": checks the image (one whose sector 0 is all zeros, as
// saved from an unreadable disk, is refused), asks strings 135 (bad boot signature), 136, 137
// and 134 (overwrite the partition table?), writes sectors 0 to 62 and reports string 139 or
// 138. Keeping the table keeps bytes 440-509 of sector 0 and, on a GPT disk, every sector after
// it (only sector 0 is written). Returns whether the disk was written.
bool RestoreMbrImage(const DiskInfoRecord &disk, std::string_view path);

// "MBRを消去(&Z)": asks strings 151 and 137, then zeroes sector 0 and reports string 153, or
// string 152 when the write fails. Returns whether the sector was zeroed.
bool EraseMbr(const DiskInfoRecord &disk);
