// DiskInspector's sector read check: reads every sector of the partitions ticked on one disk
// and lists each sector that cannot be read. It only reads; it repairs nothing.
//
// The check dialog fills its list with FillReadCheckList, runs ReadCheckThread on a worker
// thread for each run and handles its close with ReadCheckClose. The worker reaches the
// dialog's log, progress bar and sector text through ReadCheckView.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/diskinspector/disk_survey.h"

// ReadCheckStatus values.
enum : int32_t {
  kReadCheckNone = 0,
  kReadCheckError = 1,
  kReadCheckCancelled = 2,
  kReadCheckFinished = 3,
};

// Written by the worker, read and cleared by the close handling.
extern std::atomic<int32_t> ReadCheckStatus;
// Set by the dialog to stop the worker, which polls it before every block.
extern std::atomic<int32_t> ReadCheckStop;

inline constexpr uint64_t kReadCheckBlockSectors = 64;

// One row of the check's partition list, with the layout entry it shows.
struct ReadCheckRow {
  std::string drive;      // "C:", "C:*", "*" or empty
  std::string fileSystem; // e.g. "NTFS [0x07]", "GPT予約領域", "exFAT [BitLocker]"
  std::string sizeMb;     // "%I64d MB"
  std::string usedMb;     // the partition's size again
  std::string startSector;
  std::string endSector;
  std::string sectorCount;
  SK_PARTITION_INFORMATION_EX entry{};
};

// The rows of the disk's layout (entries with both offset and length 0 get none); empty when
// the survey has no such disk or no layout.
std::vector<ReadCheckRow> FillReadCheckList(const DiskSurvey &survey, int diskNumber);

// The dialog's log (1021), progress bar and percent text (1024, 1023) and sector text (1022).
class ReadCheckView {
public:
  virtual ~ReadCheckView() = default;
  // Appends a line: after CR LF when the log is not empty, alone otherwise.
  virtual void AppendLog(const std::string &line) = 0;
  // The bar's position and "%3d %%".
  virtual void SetProgress(int percent) = 0;
  virtual void SetSectorText(const std::string &text) = 0;
  // The time left of the partition being read, "hh : mm : ss".
  virtual void SetTimeLeft(const std::string &text) = 0;
};

struct ReadCheckParams {
  ReadCheckView *view = nullptr;
  const DiskSurvey *survey = nullptr;
  std::vector<ReadCheckRow> ticked; // the ticked rows, in list order
  uint64_t blockSize = kReadCheckBlockSectors;
  uint8_t diskNumber = 0;
  // Written by the worker: the sectors that could not be read, for the summary at the end.
  std::atomic<uint64_t> unreadable{0};
};

// The worker: reads every ticked partition in blocks, reading a failed block sector by sector
// and logging each unreadable sector; waits 1000 ms after each partition. Sets ReadCheckStatus
// to 1 (no disk record, buffer or layout), 2 (stopped) or 3 (finished) and returns; the caller
// then runs the close handling.
void ReadCheckThread(ReadCheckParams &params);

// What the close handling left the dialog to do.
enum class ReadCheckCloseAction {
  Stay,  // a check is running (the user may have asked it to stop)
  Reset, // a run has ended: the dialog is idle again and stays open
  End,   // nothing was running: the dialog ends
};

// The close handling, for the worker's end, the close box, "キャンセル(&C)" and Esc: shows the
// end of a run (strings 144, 145, 146) in the log and in a box, or asks 143 "検査をキャンセルしま
// すか？" while a check runs (Yes sets ReadCheckStop). Clears the status unless a check runs. A
// finished check also tells how many sectors could not be read (`unreadable`) and keeps its
// bar at 100; the bar of any other end goes back to 0.
ReadCheckCloseAction ReadCheckClose(bool workerRunning, ReadCheckView *view,
                                    uint64_t unreadable = 0);
