// MirrorWizard's sector clone engine: the job record the main dialog fills, and the three
// workers that copy a disk to disks, a disk to a raw image file, or an image file to disks.
//
// A worker runs on its own thread and talks to the dialog only through the job: it writes the
// current and last sector and the result, the dialog polls them and writes the cancel request.
// Log lines go to the dialog's log through AppendLogLine; questions and error boxes are shown
// from the worker's thread through plat::prompt.
//
// Every worker writes only to the targets it was given and refuses a target that is the source
// (or, for an image, a target that holds the image file, or an image file on the source disk)
// before it writes anything. A run in which any write to a target failed, or whose targets
// could not receive sector 0 (for an image: whose source sector 0 could not be read), ends
// with result 1 even when the user chose to go on after the error: the copy is not whole.
//
// A disk-to-image run writes "<file>.part" beside the file and gives it the file's name only
// when the whole disk has been read and written; a cancelled run, one stopped at an error or
// one whose writes failed removes it, so no file that looks complete is left, and an image
// already under that name stays as it was.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

// One physical disk as the main dialog found it.
struct CloneDiskRecord {
  uint8_t diskNumber = 0;
  int32_t cylinders = 0;
  int32_t tracksPerCylinder = 0;
  int32_t sectorsPerTrack = 0;
  uint32_t bytesPerSector = 0;
  uint64_t totalSectors = 0;
  int32_t diskType = 0; // DiskTypeCode
  std::string modelText;
  std::string busName;
  int32_t removable = 0;
};

// The dialog's log window (control 1012), shared by the dialog and the worker.
class CloneLog {
public:
  std::string Text() const;
  // Called with the whole text after every change, on the thread that changed it.
  void SetObserver(std::function<void(const std::string &)> observer);
  // The first error line a run logged (why a failed run failed); empty when none. A start
  // clears it: the log itself goes on across runs.
  std::string Cause() const;
  void NoteCause(const std::string &line);
  void ClearCause();

private:
  friend void AppendLogLine(const std::string &line, CloneLog *log);
  mutable std::mutex mutex_;
  std::string text_;
  std::string cause_;
  std::function<void(const std::string &)> observer_;
};

// Appends one line: old text + "\r\n" + line when the log is not empty, the line alone
// otherwise. Nothing without a log.
void AppendLogLine(const std::string &line, CloneLog *log);

inline constexpr int kMaxCloneTargets = 64;
inline constexpr uint64_t kCloneBlockSectors = 128;

// CloneJob result values.
enum : int32_t {
  kCloneRunning = 0,
  kCloneError = 1,
  kCloneCancelled = 2,
  kCloneFinished = 3,
};

struct CloneJob {
  CloneLog *log = nullptr;
  int32_t sourceDisk = 0;
  // 0x80 + target disk number, from index 0 in the order of the checked rows; 0 ends the list.
  std::array<int32_t, kMaxCloneTargets> targets{};
  std::string imagePath; // disk to image: the file to create; image to disk: the file to read
  const CloneDiskRecord *disks = nullptr;
  int32_t diskCount = 0;
  uint64_t blockSectors = kCloneBlockSectors;
  std::atomic<uint64_t> currentSector{0};
  std::atomic<uint64_t> lastSector{0};
  std::atomic<int32_t> cancelRequest{0};
  std::atomic<int32_t> result{kCloneRunning};
  // The dialog's error option: 1 asks on read and write errors, 0 only logs them. A worker
  // sets it to 0 when the user answers that further errors are to be ignored.
  std::atomic<int32_t> *errorOption = nullptr;

  // Zeroes the whole record, as the dialog does before it fills it for a start.
  void Reset();
};

// The workers; each returns 1 and reports through the job's result.
int CloneDiskToDisk(CloneJob *job);
int CloneDiskToImage(CloneJob *job);
int CloneImageToDisk(CloneJob *job);
