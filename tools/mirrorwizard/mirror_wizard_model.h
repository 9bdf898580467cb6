// MirrorWizard's main dialog without drawing: the disk and volume survey, the list row texts,
// which controls each clone mode shows, what a click on a source or target row does, the checks
// before a start and what the one-second timer shows of a running job.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/prompt.h"
#include "tools/common/work_pace.h"
#include "tools/mirrorwizard/clone_engine.h"

// One drive letter as the dialog found it at start.
struct CloneVolumeRecord {
  char letter = 0;
  std::string fileSystem;
  uint8_t diskNumber = 0;
  uint64_t totalBytes = 0;
  uint64_t freeBytes = 0;
  uint64_t startSector = 0;
  uint64_t lengthSectors = 0;
};

struct CloneSurvey {
  std::vector<CloneDiskRecord> disks;     // disk-number order, at most 64
  std::vector<CloneVolumeRecord> volumes; // grouped by disk, by start sector; at most 26
};

// Reads every disk whose geometry can be read and the letters on them.
CloneSurvey SurveyCloneDisks();

// The machine's lettered path ("E:\\images\\disk0.dsk") of a host path that lies on a folder
// letter or on a lettered volume mounted now (the deepest such root serves it); empty when no
// letter serves it. A file browser answers host paths; the clone works with lettered ones, so
// which disk holds an image can be told.
std::string LetteredPathOf(const std::filesystem::path &host);
// The host folder a file browser starts in: the folder of `lettered` when it has one, else the
// root of the first lettered volume (recorders and volumes of `avoidDisk` left out); empty
// when there is none.
std::filesystem::path BrowseStartFolder(const std::string &lettered, int avoidDisk);

std::string CloneDiskSizeText(const CloneDiskRecord &disk);
// "ディスク 0  [4.00 MB] C:,D:,\nModel" and the like.
std::string CloneDiskRowText(const CloneDiskRecord &disk,
                             const std::vector<CloneVolumeRecord> &volumes);
std::string ImageFileSizeText(uint64_t bytes);
std::string ImageFreeSpaceText(uint64_t bytes);
std::string CloneModeDescription(int mode);

struct ControlState {
  bool shown = true;
  bool enabled = true;
};
// The controls SetCloneMode shows or hides, by resource id, for a mode 0..2.
std::map<int, ControlState> CloneModeControls(int mode);

// The rows of the detail window for one disk (label, content); empty when the disk is unknown.
std::vector<std::pair<std::string, std::string>> CloneDiskDetailRows(int diskNumber,
                                                                     const CloneSurvey &survey);

// A message box the dialog is to show.
struct CloneNotice {
  std::string text;
  plat::Icon icon = plat::Icon::None;
};

// What the timer shows; empty strings leave a control as it is.
struct CloneTick {
  std::string counter;    // 1015
  std::optional<int> bar; // new bar position, only when it grows
  std::string percent;    // 1014
  std::string remaining;  // 1016
  bool ended = false;
  std::string endText; // appended to the log
  std::string boxText; // shown: the end text, and the cause of a failed run
  plat::Icon endIcon = plat::Icon::None;
};

class MirrorWizardModel {
public:
  void SetSurvey(CloneSurvey survey);
  const CloneSurvey &Survey() const { return survey_; }

  int Mode() const { return mode_; }
  void SetCloneMode(int mode);
  int Source() const { return source_; }
  // Rows are indices into the disk table (both lists show every disk in table order).
  bool TargetChecked(size_t row) const { return row < targets_.size() && targets_[row]; }
  std::vector<int> CheckedTargets() const; // disk numbers in list order

  void SourceRowClick(size_t row);
  // May refuse the check with a notice; a warning notice still checks the row.
  std::optional<CloneNotice> TargetRowClick(size_t row);

  std::string imageToRead;
  std::string imageToWrite;

  // The checks before a start. On success, the question to ask (Yes/No, default No).
  struct StartCheck {
    std::optional<CloneNotice> refusal;
    std::string question;
  };
  StartCheck CheckStart() const;
  // Fills the zeroed job for the mode (targets, source, table, image, error option).
  void FillJob(CloneJob &job, CloneLog *log, std::atomic<int32_t> *errorOption) const;

  // The one-second poll of a running job at `nowMs` (a steady clock); `pace` follows the job's
  // sectors for the time left, `bar` is the bar's position. The bar never goes back and stops
  // at 99 while the job runs: 100 % is shown once the job has finished.
  CloneTick Tick(const CloneJob &job, WorkPace &pace, int bar, uint64_t nowMs) const;

private:
  const CloneDiskRecord *Disk(int number) const;
  uint64_t DiskBytes(const CloneDiskRecord &d) const {
    return d.totalSectors * static_cast<uint64_t>(d.bytesPerSector);
  }
  bool HoldsRunningSystem(int disk) const;
  // Why a disk cannot be written as a target now, or nullopt: it holds the image file that is
  // read (image to disk), or a file system of it is mounted and in use. A mount nobody uses is
  // taken down here (the clone removes the target's letters anyway).
  std::optional<CloneNotice> TargetInUse(int disk) const;

  CloneSurvey survey_;
  std::vector<bool> targets_;
  int mode_ = 1;
  int source_ = -1;
};
