// OpticalLibrary: recorder table, lookups, the last error and the behaviour of every export
// that works on recorders.
#include "libs/opticalwriter/optical_library.h"

#include <cstring>
#include <utility>

#include "libs/opticalwriter/burn_image.h"
#include "libs/opticalwriter/error_texts.h"
#include "libs/opticalwriter/media_types.h"

namespace opticalwriter {

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Moves both ends inward over blanks: " DVDRW X1 " gives b = 1 and e = 9, so substr(1, 8). When
// the text is all blanks, b reaches e, the second loop does not run and the result is empty.
std::string Trim(const std::string &s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b]))
    ++b;
  while (e > b && IsBlank(s[e - 1]))
    --e;
  return s.substr(b, e - b);
}

} // namespace

OpticalLibrary::OpticalLibrary(DiscMasterFactory factory) : factory_(std::move(factory)) {}

// Callers hold mu_. Code and text are replaced together, so passing an empty text also removes the
// message of an earlier error.
void OpticalLibrary::SetLastError(int32_t code, const std::string &text) {
  lastErrorCode_ = code;
  lastErrorText_ = text;
}

int OpticalLibrary::Init() {
  std::lock_guard<std::mutex> lock(mu_);
  volumeLabel_.clear();
  if (EnumerateRecorders())
    return 1;
  SetLastError(initResult_, initErrorText_);
  return 0;
}

bool OpticalLibrary::EnumerateRecorders() {
  std::unique_ptr<RecorderSource> master;
  initResult_ = factory_(&master);
  if (Failed(initResult_) || !master) {
    // A factory that reports success but delivers no object must still leave a failure code, since
    // Init records initResult_ as the last error.
    if (!Failed(initResult_))
      initResult_ = OPTICAL_E_FAIL;
    discMaster_.reset();
    initErrorText_ = NumberedText(25, initResult_);
    return false;
  }
  // The list is kept even when a check below fails. GetDeviceCount tests only this pointer, so it
  // then still asks the list for its count.
  discMaster_ = std::move(master);

  bool supported = false;
  initResult_ = discMaster_->IsSupportedEnvironment(&supported);
  if (Failed(initResult_)) {
    initErrorText_ = NumberedText(26, initResult_);
    return false;
  }
  // The query itself succeeded here, so text 27 is built without a code and Init records
  // initResult_ as the query left it.
  if (!supported) {
    initErrorText_ = NumberedText(27);
    return false;
  }
  int count = 0;
  initResult_ = discMaster_->GetCount(&count);
  if (Failed(initResult_)) {
    initErrorText_ = NumberedText(28, initResult_);
    return false;
  }
  // Table keys are list indexes, not running numbers. If index 1 of three recorders cannot be set
  // up, the table holds keys 0 and 2 while GetDeviceCount still answers 3.
  for (int i = 0; i < count; ++i) {
    std::string uniqueId;
    if (discMaster_->GetUniqueId(i, &uniqueId) != 0)
      continue;
    // The events receive the addresses of the library's atomics, not the callbacks set at this
    // moment, so a callback registered after Init can still be reached through them. The library
    // must therefore outlive its entries.
    auto entry = std::make_shared<RecorderEntry>(&burnCallback_, &eraseCallback_);
    entry->uniqueId = uniqueId;
    // A recorder that cannot be set up is left out; its index stays without entry.
    if (SetUpRecorder(*discMaster_, *entry))
      recorderTable_[i] = std::move(entry);
  }
  return true;
}

// The object must be bound to its unique id before any query is made on it. The first step that
// fails ends the set-up, and the caller then drops the entry.
bool OpticalLibrary::SetUpRecorder(RecorderSource &master, RecorderEntry &entry) {
  entry.lastResult = master.CreateRecorder(&entry.recorder);
  if (Failed(entry.lastResult) || !entry.recorder)
    return false;
  Recorder &r = *entry.recorder;
  entry.lastResult = r.InitializeDiscRecorder(entry.uniqueId);
  if (Failed(entry.lastResult)) {
    entry.entryText = NumberedText(1, entry.lastResult);
    return false;
  }
  entry.lastResult = r.GetVolumePathNames(&entry.volumePathNames);
  if (Failed(entry.lastResult))
    return false;
  bool supported = false;
  entry.lastResult = r.IsRecorderSupported(&supported);
  // The flag decides here, not the result code: it starts false, so a query that fails without
  // setting it is also turned away with text 8.
  if (!supported) {
    entry.entryText = NumberedText(8);
    return false;
  }
  entry.lastResult = r.GetSupportedMediaTypes(&entry.supportedMediaTypes);
  if (Failed(entry.lastResult)) {
    entry.entryText = NumberedText(11, entry.lastResult);
    return false;
  }
  return true;
}

void OpticalLibrary::UnInit() {
  // The recorders stay set up: the table lives as long as the process.
}

int OpticalLibrary::GetDeviceCount(int *count) {
  if (!count)
    return 0;
  std::lock_guard<std::mutex> lock(mu_);
  *count = 0;
  if (!discMaster_) {
    *count = -1;
    SetLastError(initResult_, initErrorText_);
    return 0;
  }
  int n = 0;
  // Asks the list again rather than using the table's size, which lacks the recorders that could
  // not be set up.
  initResult_ = discMaster_->GetCount(&n);
  if (Failed(initResult_)) {
    initErrorText_ = NumberedText(29, initResult_);
    *count = -1;
    SetLastError(initResult_, initErrorText_);
    return 0;
  }
  *count = n;
  if (n == -1) {
    SetLastError(initResult_, initErrorText_);
    return 0;
  }
  return 1;
}

// Takes no lock itself, because EntryByLetter calls it with mu_ already held and the mutex is not
// recursive. The map is walked in key order, so the lowest index wins if two recorders share a
// letter. The cast through unsigned char keeps a byte such as 0xE9 from being sign-extended to
// 0xFFE9.
int OpticalLibrary::FindRecorderByLetter(char16_t driveLetter) {
  for (const auto &[key, entry] : recorderTable_)
    for (const std::string &path : entry->volumePathNames)
      if (!path.empty() &&
          static_cast<char16_t>(static_cast<unsigned char>(path[0])) == driveLetter)
        return key;
  return -1;
}

// Needs mu_ held. The returned shared pointer keeps the entry alive after the lock is released,
// even if a later Init replaces it in the table; BurnEx, CancelBurn and DiscBlanker depend on
// that.
OpticalLibrary::EntryPtr OpticalLibrary::EntryByLetter(char16_t driveLetter) {
  int key = FindRecorderByLetter(driveLetter);
  if (key == -1)
    return nullptr;
  auto it = recorderTable_.find(key);
  return it == recorderTable_.end() ? nullptr : it->second;
}

int OpticalLibrary::GetDeviceName(int index, std::string *name) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = recorderTable_.find(index);
  if (index == -1 || it == recorderTable_.end())
    return 0;
  RecorderEntry &entry = *it->second;
  std::string joined;
  for (size_t i = 0; i < entry.volumePathNames.size(); ++i)
    joined += (i ? "," : "") + entry.volumePathNames[i];
  // Cuts at the last backslash only: "E:\" becomes "E:", while "E:\,F:\" becomes "E:\,F:".
  if (size_t cut = joined.rfind('\\'); cut != std::string::npos)
    joined.resize(cut);
  std::string product;
  entry.lastResult = entry.recorder->GetProductId(&product);
  if (entry.lastResult != 0)
    product.clear();
  // Trimming comes before the empty test so that a product id made up of blanks counts as missing.
  product = Trim(product);
  if (product.empty()) {
    lastErrorCode_ = entry.lastResult;
    return 0;
  }
  *name = product + " (" + joined + ")";
  return 1;
}

int OpticalLibrary::GetAllSupperType(char16_t driveLetter, std::string *text) {
  std::lock_guard<std::mutex> lock(mu_);
  EntryPtr entry = EntryByLetter(driveLetter);
  if (!entry)
    return 0;
  text->clear();
  for (size_t i = 0; i < entry->supportedMediaTypes.size(); ++i) {
    if (i)
      *text += ", ";
    *text += MediaTypeName(entry->supportedMediaTypes[i]);
  }
  return 1;
}

// Needs mu_ held and a non-null blank. A failure is noted only in the entry; callers pass it on to
// SetLastError. Success codes above 0 count as failure here.
bool OpticalLibrary::QueryMediaBlank(RecorderEntry &entry, int *blank) {
  bool isBlank = false;
  entry.lastResult = entry.recorder->GetMediaHeuristicallyBlank(&isBlank);
  *blank = isBlank ? 1 : 0;
  if (entry.lastResult == 0)
    return true;
  // The flag is forced to 0 whatever the query stored, and entry.lastResult keeps this code
  // although the answer is true.
  if (entry.lastResult == OPTICAL_E_BLANK_UNDETERMINED) {
    *blank = 0;
    return true;
  }
  entry.entryText = NumberedText(14, entry.lastResult);
  return false;
}

int OpticalLibrary::GetDiskInfo(char16_t driveLetter, uint64_t *freeBytes, uint64_t *totalBytes,
                                int *blank) {
  std::lock_guard<std::mutex> lock(mu_);
  EntryPtr entry = EntryByLetter(driveLetter);
  if (!entry)
    return 0;
  // Sectors to bytes on the sign-extended value; -1 (unreadable) stays all bits set.
  auto bytes = [](int32_t sectors) -> uint64_t {
    // Without this case -1 would turn into -2048, which is not UINT64_MAX when unsigned.
    if (sectors == -1)
      return UINT64_MAX;
    // Widening comes before the multiplication: 1048576 sectors are already 2147483648 bytes, one
    // more than int32_t can hold.
    return static_cast<uint64_t>(static_cast<int64_t>(sectors) * 2048);
  };
  if (totalBytes) {
    int32_t sectors = 0;
    entry->lastResult = entry->recorder->GetTotalSectorsOnMedia(&sectors);
    // An unreadable capacity does not end the call. The text stays in the entry, the last error is
    // untouched, and the output becomes UINT64_MAX.
    if (Failed(entry->lastResult)) {
      entry->entryText = NumberedText(12, entry->lastResult);
      sectors = -1;
    }
    *totalBytes = bytes(sectors);
  }
  if (freeBytes) {
    int32_t sectors = 0;
    entry->lastResult = entry->recorder->GetFreeSectorsOnMedia(&sectors);
    if (Failed(entry->lastResult)) {
      entry->entryText = NumberedText(13, entry->lastResult);
      sectors = -1;
    }
    *freeBytes = bytes(sectors);
  }
  if (blank && !QueryMediaBlank(*entry, blank)) {
    SetLastError(entry->lastResult, entry->entryText);
    return 0;
  }
  return 1;
}

int OpticalLibrary::GetMediaIsBlank(char16_t driveLetter, int *blank) {
  std::lock_guard<std::mutex> lock(mu_);
  EntryPtr entry = EntryByLetter(driveLetter);
  if (!entry || !blank)
    return 0;
  if (QueryMediaBlank(*entry, blank))
    return 1;
  SetLastError(entry->lastResult, entry->entryText);
  return 0;
}

int OpticalLibrary::GetIsWritable(char16_t driveLetter, int *writable) {
  std::lock_guard<std::mutex> lock(mu_);
  EntryPtr entry = EntryByLetter(driveLetter);
  if (!entry || !writable)
    return 0;
  *writable = 0;
  bool blank = false;
  int32_t hr = entry->recorder->GetMediaHeuristicallyBlank(&blank);
  entry->lastResult = hr;
  // An undetermined blank state is no error here; the media type decides instead.
  if (hr != 0 && hr != OPTICAL_E_BLANK_UNDETERMINED) {
    entry->entryText = NumberedText(14, hr);
    SetLastError(hr, entry->entryText);
    return 0;
  }
  // A blank disc is writable whatever its type. Otherwise the type counts: a used DVD-RW (10)
  // gives 1, a used DVD+R (6) gives 0.
  if (hr == 0 && blank) {
    *writable = 1;
    return 1;
  }
  int32_t type = 0;
  hr = entry->recorder->GetCurrentPhysicalMediaType(&type);
  entry->lastResult = hr;
  if (hr != 0) {
    SetLastError(hr, entry->entryText);
    return 0;
  }
  *writable = IsRewritableMediaType(type) ? 1 : 0;
  return 1;
}

int OpticalLibrary::GetErrorCode() {
  std::lock_guard<std::mutex> lock(mu_);
  return lastErrorCode_;
}

std::string OpticalLibrary::GetErrorMessage() {
  std::lock_guard<std::mutex> lock(mu_);
  return lastErrorText_;
}

std::string OpticalLibrary::GetVolumeLabel() {
  std::lock_guard<std::mutex> lock(mu_);
  return volumeLabel_;
}

void OpticalLibrary::SetVolumeLabel(std::string label) {
  std::lock_guard<std::mutex> lock(mu_);
  volumeLabel_ = std::move(label);
}

// Works in three steps: look up the recorder and build the image under mu_, write without it, then
// lock again to record the outcome. entry and build are declared outside the locked block because
// the write still needs both.
int OpticalLibrary::BurnEx(char16_t driveLetter, const std::vector<std::string> &paths) {
  EntryPtr entry;
  BurnImageBuild build;
  {
    std::lock_guard<std::mutex> lock(mu_);
    entry = EntryByLetter(driveLetter);
    if (!entry)
      return 0;
    int32_t mediaType = 0;
    entry->lastResult = entry->recorder->GetCurrentPhysicalMediaType(&mediaType);
    // An unreadable media type does not stop the burn; the image is built with 0, the unknown
    // type.
    if (Failed(entry->lastResult))
      mediaType = 0;
    // The label is taken while locked, so a SetVolumeLabel call during the write affects only
    // later burns.
    std::string label = volumeLabel_;
    build = BuildBurnImageStream(paths, mediaType, label);
    entry->lastResult = build.lastResult;
    if (build.textSet)
      entry->entryText = build.text;
    if (!build.ok || !build.stream) {
      SetLastError(entry->lastResult, entry->entryText);
      return 0;
    }
  }
  // The write runs unlocked: its progress callbacks and a cancel from another thread may
  // use the library meanwhile.
  int32_t hr = entry->recorder->Write(
      build.stream, [&entry](const WriteProgress &p) { entry->dataEvent.Update(p); });
  // The image is released before mu_ is taken again, so other calls do not wait for it.
  build.stream.reset();
  std::lock_guard<std::mutex> lock(mu_);
  entry->lastResult = hr;
  if (!Failed(hr))
    return 1;
  entry->entryText = NumberedText(16, hr);
  SetLastError(hr, entry->entryText);
  return 0;
}

int OpticalLibrary::CancelBurn(char16_t driveLetter) {
  EntryPtr entry;
  {
    std::lock_guard<std::mutex> lock(mu_);
    entry = EntryByLetter(driveLetter);
    if (!entry)
      return 0;
  }
  // Asked without mu_, with entry keeping the recorder alive. Only the last error is set on
  // failure; entry->lastResult is left to the thread that runs the burn.
  int32_t hr = entry->recorder->CancelWrite();
  if (!Failed(hr))
    return 1;
  std::lock_guard<std::mutex> lock(mu_);
  SetLastError(hr, std::string());
  return 0;
}

int OpticalLibrary::DiscBlanker(char16_t driveLetter, int fullErase) {
  EntryPtr entry;
  {
    std::lock_guard<std::mutex> lock(mu_);
    entry = EntryByLetter(driveLetter);
    if (!entry)
      return 0;
  }
  // EraseMedia blocks until the erase is done, so the callback can capture the local entry by
  // reference.
  int32_t hr = entry->recorder->EraseMedia(
      fullErase != 0, [&entry](int32_t e, int32_t t) { entry->eraseEvent.Update(e, t); });
  std::lock_guard<std::mutex> lock(mu_);
  entry->lastResult = hr;
  // From here mu_ is held, so other calls wait while the disc is ejected. entry->lastResult then
  // holds the result of the eject, not of the erase.
  if (!Failed(hr)) {
    // A failed eject after a good erase is not reported.
    entry->lastResult = entry->recorder->EjectMedia();
    return 1;
  }
  entry->entryText = NumberedText(21, hr);
  SetLastError(hr, entry->entryText);
  return 0;
}

int OpticalLibrary::MoveMedium(char16_t driveLetter, int open) {
  std::lock_guard<std::mutex> lock(mu_);
  EntryPtr entry = EntryByLetter(driveLetter);
  if (!entry)
    return 0;
  int32_t hr = open ? entry->recorder->EjectMedia() : entry->recorder->CloseTray();
  entry->lastResult = hr;
  // Stricter than Failed: a success code above 0 also answers 0 and becomes the last error.
  if (hr == 0)
    return 1;
  SetLastError(hr, std::string());
  return 0;
}

int OpticalLibrary::GetDevicePath(char16_t driveLetter, std::string *path) {
  std::lock_guard<std::mutex> lock(mu_);
  EntryPtr entry = EntryByLetter(driveLetter);
  if (!entry)
    return 0;
  entry->lastResult = entry->recorder->GetDevicePath(path);
  if (entry->lastResult == 0)
    return 1;
  SetLastError(entry->lastResult, std::string());
  return 0;
}

int CopyText(const std::string &text, char *buffer, unsigned bufferBytes, int *length) {
  if (!buffer)
    return 0;
  // The terminating zero needs room too: a 5-byte text with bufferBytes 5 is refused with *length
  // = 5, and fits from 6 on.
  if (text.size() + 1 > bufferBytes) {
    // With a capacity of 0 not even the terminating zero may be written.
    if (bufferBytes > 0)
      buffer[0] = '\0';
    if (length)
      *length = static_cast<int>(text.size());
    return 0;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  if (length)
    *length = static_cast<int>(text.size());
  return 1;
}

} // namespace opticalwriter
