// The repair wizard's page states, apart from their windows: what the disk page lists and
// shows for the chosen disk and installation, what its Next hands on, and the driver page's
// list. The windows only show these states and forward clicks to them.
#pragma once

#include <string>
#include <vector>

#include "tools/bootmender/wizard_logic.h"

// 136: Next without a disk or an installation chosen.
inline constexpr const char *kTextChooseOs = "修復を行うOSを選択してください。";

struct DiskPageState {
  std::vector<int> disks;              // the disk combo's items: disk numbers, in scan order
  int diskIndex = -1;                  // the selected item, -1 none
  std::string model;                   // field 1008
  std::string size;                    // field 1010 (empty when not shown)
  std::vector<char> volumes;           // the volume combo's items: drive letters
  std::vector<std::string> volumeText; // and their texts
  int volumeIndex = -1;
  std::string osName; // field 1009
  int generation = -1;
  std::string controller; // field 1006
  bool gptDisk = false;
  bool volumesEnabled = false; // the volume combo and Next
};

class DiskPageModel {
public:
  // The page's opening: volume scan, disk list, preselection by Windows hive, the chosen
  // disk's details, then the machine facts. False when every machine survey failed (the page
  // opens all the same).
  bool Open();
  // The disk combo's item `index` chosen: a new survey for its controller, then its details.
  void SelectDisk(int index);
  // The refresh button: a new scan and disk list, the system disk or else the first entry
  // chosen, then as SelectDisk. The machine facts are not gathered again.
  void Refresh();
  // The volume combo's item `index` chosen: its installation's name.
  void SelectVolume(int index);

  enum class NextStep { Stay, AskGeneration, Go };
  // Next: box 136 without a disk or volume (Stay); the selection filled; AskGeneration when
  // the installation's generation cannot be read (the caller asks and calls
  // SetChosenGeneration, or stays on Cancel).
  NextStep Next(RepairSelection &selection, int &diskNumber) const;

  const DiskPageState &State() const { return state_; }
  int SelectedDisk() const;

private:
  void FillDisks(int preselect);
  void ShowDetails();
  void RenewController();

  VolumeScan scan_;
  DiskPageState state_;
};

// CSelectOSDlg's choices: radio ids 1026 to 1029 and the generation codes they set.
struct OsChoice {
  int radioId;
  const char *text;
  int generation;
};
inline constexpr OsChoice kOsChoices[] = {
    {1026, "Windows XP (&X)", 1},
    {1027, "Windows Vista (&V)", 5},
    {1028, "Windows 7 (&S)", 6},
    {1029, "Windows 8 / 8.1 / 10 / 11 (&E)", 7},
};

// The driver page's list: INF paths in the order added (the same file may come twice).
class DriverPageModel {
public:
  void Add(const std::string &infPath) { infs_.push_back(infPath); }
  const std::vector<std::string> &Infs() const { return infs_; }
  // Whether Next may start the run: outside automatic mode an empty list asks box 120 first
  // (No keeps the page).
  bool ConfirmStart(bool autoMode) const;

private:
  std::vector<std::string> infs_;
};
