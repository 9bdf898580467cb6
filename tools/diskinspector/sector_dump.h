// DiskInspector's sector dump: a range of sectors of one disk written to a file as a
// hexadecimal text listing or as the raw bytes.
//
// The writer runs on the dump dialog's worker thread or, for "/GETDUMP", directly on the
// calling thread without any window. The file appears under its name only when the dump ends
// (completed, or stopped by the user, keeping what was written by then).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// 1 while a dump is being written; the dialog's stop question sets it to 0 to stop the writer,
// which polls it after every sector and clears it when it ends.
extern std::atomic<int32_t> DumpInProgress;

inline constexpr int32_t kDumpText = 0;
inline constexpr int32_t kDumpRaw = 1;

// The dump dialog's progress bar and "保存" button, driven by the writer from its thread.
class DumpView {
public:
  virtual ~DumpView() = default;
  virtual void SetProgress(int percent) = 0;
  virtual void EnableSave(bool enable) = 0;
};

struct DumpJob {
  int32_t diskNumber = 0;
  uint64_t startSector = 0;
  uint64_t endSector = 0; // inclusive
  std::string path;       // the full file path; without a window: the folder
  std::string fileName;   // the name inside the folder; read only without a window
  uint32_t bytesPerSector = 512;
  int32_t dumpType = kDumpText;
  DumpView *view = nullptr; // the dialog's controls; null without a window
  int32_t hasWindow = 0;
};

// The dump dialog's box for a range it cannot write.
inline constexpr const char *kDumpRangeMessage = "出力範囲を確認してください。";

// Why the range cannot be dumped from the disk, or empty when it can: "ディスク%dが存在しま
// せん。" when the disk's sector count cannot be read (no such disk), kDumpRangeMessage when
// the start is negative, the end lies below the start or past the disk's last sector (counted
// in sectors of `bytesPerSector`).
std::string DumpRangeRefusal(int32_t diskNumber, int64_t startSector, int64_t endSector,
                             uint32_t bytesPerSector);

// Writes the dump: 0 after the file was written or the dump was stopped, -1 when the file
// could not be created or written (with a window the box "保存先ファイルを開けませんでした。"
// says so), -2 when DumpRangeRefusal refuses the disk or the range (with a window its text is
// shown in a box); without a window nothing is reported. A refused range creates no file.
// Unreadable sectors inside the disk are dumped as zeros.
int WriteSectorDump(DumpJob &job);

// The dump file's name: the model text, "_", the start sector, "-" and the end sector when the
// two differ, and ".txt" (text) or ".img" (raw); no extension for another type. Characters that
// cannot stand in a file name (path separators among them) are replaced by "_" in the model
// text, so a device's name never points the file into another folder.
std::string DumpFileName(const std::string &modelText, uint64_t startSector, uint64_t endSector,
                         int32_t dumpType);
