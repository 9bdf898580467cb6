// The library's state and the behaviour of its exports: recorder table, lookups, last error,
// volume label, callbacks, queries, burning, erasing and the tray.
//
// One OpticalLibrary serves the process (the exports); tests make their own over fake
// recorders. Its state is guarded by one mutex; a burn or erase runs without holding it, so
// progress callbacks and Imapi_CancelBurn from another thread can reach the library meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libs/opticalwriter/disc_format_events.h"
#include "libs/opticalwriter/opticalwriter.h"
#include "libs/opticalwriter/recorder.h"

namespace opticalwriter {

// One recorder that could be set up.
struct RecorderEntry {
  RecorderEntry(const std::atomic<BurnStatusCallback> *burnCallback,
                const std::atomic<EraseStatusCallback> *eraseCallback)
      : dataEvent(burnCallback), eraseEvent(eraseCallback) {}

  std::unique_ptr<Recorder> recorder; // the recorder with its data and erase formats
  CDiscFormatDataEvent dataEvent;
  CDiscFormatEraseEvent eraseEvent;
  std::vector<std::string> volumePathNames; // "E:\" ...
  std::vector<int32_t> supportedMediaTypes;
  std::string uniqueId;
  int32_t lastResult = 0; // of the last recorder call made for it
  std::string entryText;  // numbered text of its last failure that set one
};

class OpticalLibrary {
public:
  explicit OpticalLibrary(DiscMasterFactory factory);

  // Each method behaves as the export of the same name (opticalwriter.h); text outputs are
  // returned as strings and copied out by the exports.
  int Init();
  void UnInit();
  int GetDeviceCount(int *count);
  int GetDeviceName(int index, std::string *name);
  int GetAllSupperType(char16_t driveLetter, std::string *text);
  int GetDiskInfo(char16_t driveLetter, uint64_t *freeBytes, uint64_t *totalBytes, int *blank);
  int GetMediaIsBlank(char16_t driveLetter, int *blank);
  int GetIsWritable(char16_t driveLetter, int *writable);
  int GetErrorCode();
  std::string GetErrorMessage();
  std::string GetVolumeLabel();
  void SetVolumeLabel(std::string label);
  void SetBurnStatusCallback(BurnStatusCallback fn) { burnCallback_.store(fn); }
  void SetEraseStatusCallback(EraseStatusCallback fn) { eraseCallback_.store(fn); }
  int BurnEx(char16_t driveLetter, const std::vector<std::string> &paths);
  int CancelBurn(char16_t driveLetter);
  int DiscBlanker(char16_t driveLetter, int fullErase);
  int MoveMedium(char16_t driveLetter, int open);
  int GetDevicePath(char16_t driveLetter, std::string *path);

  // Key of the recorder mounted at that letter (exact comparison), -1 when none.
  int FindRecorderByLetter(char16_t driveLetter);

private:
  using EntryPtr = std::shared_ptr<RecorderEntry>;

  bool EnumerateRecorders();
  bool SetUpRecorder(RecorderSource &master, RecorderEntry &entry);
  EntryPtr EntryByLetter(char16_t driveLetter);
  bool QueryMediaBlank(RecorderEntry &entry, int *blank);
  void SetLastError(int32_t code, const std::string &text);

  DiscMasterFactory factory_;
  std::mutex mu_;
  std::unique_ptr<RecorderSource> discMaster_;
  int32_t initResult_ = 0;
  std::string initErrorText_;
  std::map<int, EntryPtr> recorderTable_;
  int32_t lastErrorCode_ = 0;
  std::string lastErrorText_;
  std::string volumeLabel_;
  std::atomic<BurnStatusCallback> burnCallback_{nullptr};
  std::atomic<EraseStatusCallback> eraseCallback_{nullptr};
};

// Copies text and its terminating zero into buffer (capacity in bytes) and stores its length
// in bytes in *length (when given). 0 when buffer is null or too small (then an empty text
// when it has room for one, and the length it would need in *length), else 1.
int CopyText(const std::string &text, char *buffer, unsigned bufferBytes, int *length);

} // namespace opticalwriter
