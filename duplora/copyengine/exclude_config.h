// The process-wide exclusion configuration (CExcludeConfig) and the exclusion list file
// "ExcludeList.txt" beside the program.
//
// The configuration holds the paths the user wants left out of the copy (full paths with a
// drive letter, "C:\dir\file", UTF-8), the switch that says whether the coming copy leaves
// them out, and per lettered source partition its used and excluded bytes, from which the
// layout code takes a reduced used size. Nothing is locked: the wizard is modal while the
// size calculation or the copy reads the object, so writers and readers never overlap.
//
// The list file, as written: FF FE, then per path of more than 3 UTF-16 units the path in
// UTF-16LE followed by CR LF (0D 00 0A 00). No header, count or trailer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "duplora/diskmodel/logic_records.h"

// What the exclusion means for one lettered source partition.
struct DriveExclusionSize {
  uint32_t ExclusionPossible = 0; // 1 for an NTFS partition (type byte 7, file system NTFS)
  char16_t DriveLetter = 0;
  uint64_t UsedBytes = 0;
  uint64_t ExcludedBytes = 0;
};

class CExcludeConfig {
public:
  // Appends one path.
  void AddExcludePath(const std::string &path);
  // Appends every path of the list, in order.
  void AppendExcludePathList(const std::vector<std::string> &paths);
  void ClearExcludePathList();
  // Empties `out`, then copies the paths into it.
  void GetExcludePathList(std::vector<std::string> &out) const;

  // Turns the switch off, rebuilds the drive map from the lettered records (a later record
  // with the same letter replaces an earlier one) and applies the reduced used sectors, which
  // with the switch off puts back used bytes / bytes per sector.
  void InitializeDriveSizes(LogicDRIVE *records, int count);

  // 1 when the letter has an entry.
  int HasDrive(char16_t letter) const;
  // The entry's exclusion-possible flag; 0 without an entry.
  int IsExcludableDrive(char16_t letter) const;
  // These three create an empty entry for a letter without one.
  void SetExcludedSize(char16_t letter, uint64_t bytes);
  uint64_t GetUsedSize(char16_t letter);
  // Switch off: the used bytes. Switch on: used - excluded, or 0 with a level-3 warning line
  // when more is excluded than used (never wraps below zero).
  uint64_t GetReducedUsedSize(char16_t letter);
  // Sum of the excluded bytes of the entries whose exclusion is possible.
  uint64_t GetTotalExcludedSize() const;

  // For each of the first `count` records (at most 50) whose letter has an entry: used
  // sectors := used bytes (Restore) or reduced used bytes (Apply) / bytes per sector of the
  // record's disk. A record without a letter, or whose disk has no known sector size, is left
  // as it is.
  void RestoreUsedSectors(LogicDRIVE *records, int count);
  void ApplyReducedUsedSectors(LogicDRIVE *records, int count);

  // Reads "ExcludeList.txt" beside the program into `out` (emptied first), choosing the
  // encoding by its first bytes: EF BB BF UTF-8, FF FE UTF-16LE, FE FF UTF-16BE, anything else
  // UTF-16LE without a mark. Lines end at LF (a CR before it belongs to the line end); a line
  // of more than 3 units counted with its LF is kept without its trailing LF and CR
  // characters, when something is left. A line is cut at a NUL unit. Lines of any length are
  // read whole. Answers the number of paths read; 0 also without a file or when it cannot be
  // opened.
  static int LoadExcludePathList(std::vector<std::string> &out);
  // The same reading of a named list file (the command line's exclusion list).
  static int LoadExcludePathListFrom(const std::filesystem::path &file,
                                     std::vector<std::string> &out);
  // Writes the paths of more than 3 UTF-16 units to "ExcludeList.txt" beside the program; an
  // empty list deletes the file (a missing file is no error). The new text goes to a
  // temporary file in the same folder that then replaces the list, so a failed save leaves
  // the old file as it was. 1 success; 0 failure, logged at level 4 with the system error.
  static int SaveExcludePathList(const std::vector<std::string> &paths);

private:
  // Used sectors of the records from the used (or reduced used) bytes of their letters.
  void SetUsedSectors(LogicDRIVE *records, int count, bool reduced);

  std::vector<std::string> m_ExcludePaths;
  std::map<char16_t, DriveExclusionSize> m_DriveSizes;

public:
  // 1 when the coming copy leaves the listed paths out.
  int ExclusionEnabled = 0;
};

// The one configuration of the process, created on first use and destroyed at exit; never
// null.
CExcludeConfig *GetExcludeConfig();

// Host path of "ExcludeList.txt" in the program's folder (plat::bin_dir()).
std::filesystem::path GetExcludeListFilePath();
