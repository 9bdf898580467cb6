// The C exports of OpticalWriter over the process-wide library state.
#include "libs/opticalwriter/opticalwriter.h"

#include <string>
#include <vector>

#include "libs/opticalwriter/burn_image.h"
#include "libs/opticalwriter/iso_include.h"
#include "libs/opticalwriter/libburn_recorders.h"
#include "libs/opticalwriter/optical_library.h"

namespace {

using opticalwriter::OpticalLibrary;

// Lives until the process ends: recorders are never released before that.
OpticalLibrary &Library() {
  // The static is initialised once, on first use, even when several threads arrive together; if
  // the construction throws, the next call tries again.
  static OpticalLibrary *library = new OpticalLibrary(opticalwriter::CreateMachineDiscMaster);
  return *library;
}

// Runs an export's body; anything thrown (an allocation failure) gives `failure`, since
// nothing may leave a C export.
template <class F, class R> R Guard(R failure, F &&body) {
  // R is deduced from `failure`, so with the int 0 passed by the exports here, a body's result is
  // converted to int.
  try {
    return body();
  } catch (...) {
    return failure;
  }
}

// Copies a C array of paths. A negative count, or a null array with a positive count, sets *ok to
// false; a null array with count 0 is a valid empty list.
std::vector<std::string> PathList(const char *const *items, int count, bool *ok) {
  std::vector<std::string> paths;
  *ok = count >= 0 && (count == 0 || items != nullptr);
  if (!*ok)
    return paths;
  // A null entry becomes an empty string, so positions are kept: {"a", null, "b"} gives "a", "",
  // "b".
  for (int i = 0; i < count; ++i)
    paths.emplace_back(items[i] ? items[i] : "");
  return paths;
}

} // namespace

extern "C" {

int Imapi_Init(void) {
  return Guard(0, [] { return Library().Init(); });
}

void Imapi_unInit(void) {
  // Guard needs a value to return, so the body of a void export ends with a 0 that is dropped.
  Guard(0, [] {
    Library().UnInit();
    return 0;
  });
}

int Imapi_GetDeviceCount(int *count) {
  return Guard(0, [&] { return Library().GetDeviceCount(count); });
}

int Imapi_GetDeviceName(int index, char *buffer, unsigned bufferBytes, int *length) {
  return Guard(0, [&] {
    std::string name;
    // When the lookup fails, buffer and length are left untouched, so a caller must check the
    // return value before reading either.
    if (!Library().GetDeviceName(index, &name))
      return 0;
    return opticalwriter::CopyText(name, buffer, bufferBytes, length);
  });
}

int Imapi_GetAllSupperType(char16_t driveLetter, char *buffer, unsigned bufferBytes, int *length) {
  return Guard(0, [&] {
    std::string text;
    if (!Library().GetAllSupperType(driveLetter, &text))
      return 0;
    return opticalwriter::CopyText(text, buffer, bufferBytes, length);
  });
}

int Imapi_GetDiskInfo(char16_t driveLetter, uint64_t *freeBytes, uint64_t *totalBytes, int *blank) {
  return Guard(0, [&] { return Library().GetDiskInfo(driveLetter, freeBytes, totalBytes, blank); });
}

int Imapi_GetMediaIsBlank(char16_t driveLetter, int *blank) {
  return Guard(0, [&] { return Library().GetMediaIsBlank(driveLetter, blank); });
}

int Imapi_GetIsWritable(char16_t driveLetter, int *writable) {
  return Guard(0, [&] { return Library().GetIsWritable(driveLetter, writable); });
}

int Imapi_GetErrorCode(void) {
  return Guard(0, [] { return Library().GetErrorCode(); });
}

int Imapi_GetErrorMessage(char *buffer, unsigned bufferBytes, int *length) {
  return Guard(0, [&] {
    std::string text = Library().GetErrorMessage();
    // Having no message also answers 0 and leaves buffer and *length as they were.
    if (text.empty())
      return 0;
    return opticalwriter::CopyText(text, buffer, bufferBytes, length);
  });
}

int Imapi_GetVolumeLabel(char *buffer, unsigned bufferBytes, int *length) {
  return Guard(0, [&] {
    std::string text = Library().GetVolumeLabel();
    if (text.empty())
      return 0;
    return opticalwriter::CopyText(text, buffer, bufferBytes, length);
  });
}

void Imapi_SetVolumeLabel(const char *label) {
  Guard(0, [&] {
    // Null is replaced first, since building a std::string from a null pointer is undefined.
    Library().SetVolumeLabel(label ? label : "");
    return 0;
  });
}

// A null fn is passed on as it is; the event sinks test their slot for null at every event.
void Imapi_BurnStatusCallBack(BurnStatusCallback fn) { Library().SetBurnStatusCallback(fn); }

int Imapi_BurnEx(char16_t driveLetter, const char *const *paths, int count) {
  return Guard(0, [&] {
    bool ok = false;
    std::vector<std::string> list = PathList(paths, count, &ok);
    // A malformed list ends here with 0, while an empty but valid one still reaches BurnEx.
    return ok ? Library().BurnEx(driveLetter, list) : 0;
  });
}

int Imapi_Burn(char16_t driveLetter, const char *path) {
  return Guard(0, [&] {
    // A null path is refused here, unlike a null entry in Imapi_BurnEx, which becomes an empty
    // string.
    if (!path)
      return 0;
    return Library().BurnEx(driveLetter, {std::string(path)});
  });
}

int Imapi_CancelBurn(char16_t driveLetter) {
  return Guard(0, [&] { return Library().CancelBurn(driveLetter); });
}

void Imapi_EraseStatusCallBack(EraseStatusCallback fn) { Library().SetEraseStatusCallback(fn); }

int Imapi_DiscBlanker(char16_t driveLetter, int fullErase) {
  return Guard(0, [&] { return Library().DiscBlanker(driveLetter, fullErase); });
}

int Imapi_MoveMedium(char16_t driveLetter, int open) {
  return Guard(0, [&] { return Library().MoveMedium(driveLetter, open); });
}

int Imapi_GetDevicePath(char16_t driveLetter, char *buffer, unsigned bufferBytes, int *length) {
  return Guard(0, [&] {
    std::string path;
    if (!Library().GetDevicePath(driveLetter, &path))
      return 0;
    return opticalwriter::CopyText(path, buffer, bufferBytes, length);
  });
}

// On success the caller takes over one reference to the source and has to release it.
int Imapi_CreateIsoFileStream(const char *isoPath, const char *const *files, int count,
                              int mediaType, struct burn_source **imageStream) {
  (void)mediaType; // the image has no media-size limit, so the type changes nothing
  return Guard(0, [&] {
    bool ok = false;
    std::vector<std::string> list = PathList(files, count, &ok);
    // Checked before the build, so no image is started that could not be handed over.
    if (!ok || !imageStream)
      return 0;
    // Holds the reference until release() gives it up; on a failed build or a throw the destructor
    // drops it and *imageStream stays unchanged.
    opticalwriter::ImageStream stream;
    // isoPath serves only to name the volume: "out/backup.iso" gives "backup", and null gives an
    // empty name.
    if (!opticalwriter::CreateIsoImageStream(isoPath ? isoPath : "", list, &stream))
      return 0;
    *imageStream = reinterpret_cast<struct burn_source *>(stream.release());
    return 1;
  });
}

// Changes the image in place. A 0 does not prove that the image is unchanged: the directory record
// is written before the content, so a later failed write leaves it there.
int Imapi_IncludeFile(const char *isoPath, const char *filePath) {
  return Guard(0, [&] {
    if (!isoPath || !filePath)
      return 0;
    return opticalwriter::IncludeFileInIso(isoPath, filePath) ? 1 : 0;
  });
}

} // extern "C"
