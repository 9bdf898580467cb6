// What the library needs of a recorder and of the list of recorders (its "disc master").
//
// Every operation answers a 32-bit result code: 0 or above succeeds (above 0: success with
// information), below 0 fails (opticalwriter.h lists the codes). Implementations: the
// libburn recorders of libburn_recorders.h, and fakes in the tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libs/opticalwriter/image_stream.h"
#include "libs/opticalwriter/opticalwriter.h"

namespace opticalwriter {

inline bool Failed(int32_t hr) { return hr < 0; }

// One write progress report as a recorder produces it: the action and every value it has,
// whatever the action. The data event decides which values reach the callback.
struct WriteProgress {
  int action = BURN_ACTION_VALIDATING_MEDIA;
  BurnStatusInfo values{};
};
using WriteProgressFn = std::function<void(const WriteProgress &)>;
// (elapsed seconds, expected total seconds) of a running erase.
using EraseProgressFn = std::function<void(int32_t elapsed, int32_t expectedTotal)>;

// One recorder with its data-writing and erase abilities.
class Recorder {
public:
  virtual ~Recorder() = default;

  // Binds the object to the recorder the disc master listed under this unique id.
  virtual int32_t InitializeDiscRecorder(const std::string &uniqueId) = 0;
  // Mount points such as "E:\".
  virtual int32_t GetVolumePathNames(std::vector<std::string> *paths) = 0;
  // Whether the recorder can write data discs at all.
  virtual int32_t IsRecorderSupported(bool *supported) = 0;
  // Physical media type codes the recorder writes.
  virtual int32_t GetSupportedMediaTypes(std::vector<int32_t> *types) = 0;
  virtual int32_t GetProductId(std::string *product) = 0;
  // The file that holds the disc, for reading it back: the drive's device node on the host
  // ("/dev/sr0"), the image file of a file-backed recorder.
  virtual int32_t GetDevicePath(std::string *path) = 0;

  // The medium: capacity in 2048-byte sectors, blank state, physical media type code.
  virtual int32_t GetTotalSectorsOnMedia(int32_t *sectors) = 0;
  virtual int32_t GetFreeSectorsOnMedia(int32_t *sectors) = 0;
  virtual int32_t GetMediaHeuristicallyBlank(bool *blank) = 0;
  virtual int32_t GetCurrentPhysicalMediaType(int32_t *type) = 0;

  // Writes the image and closes the disc; blocks until the write has ended and reports
  // progress on the calling thread meanwhile.
  virtual int32_t Write(ImageStream &image, const WriteProgressFn &progress) = 0;
  // Asks a running Write (on another thread, or from its own progress report) to stop.
  virtual int32_t CancelWrite() = 0;
  // Erases the medium; blocks until done, reporting progress on the calling thread.
  virtual int32_t EraseMedia(bool full, const EraseProgressFn &progress) = 0;
  virtual int32_t EjectMedia() = 0;
  virtual int32_t CloseTray() = 0;
};

// The list of recorders.
class RecorderSource {
public:
  virtual ~RecorderSource() = default;
  // Whether the machine has a recorder the library can use.
  virtual int32_t IsSupportedEnvironment(bool *supported) = 0;
  virtual int32_t GetCount(int *count) = 0;
  // Identifier of the recorder at `index` of the list.
  virtual int32_t GetUniqueId(int index, std::string *uniqueId) = 0;
  // A recorder object not yet bound to a recorder.
  virtual int32_t CreateRecorder(std::unique_ptr<Recorder> *recorder) = 0;
};

// Creates the disc master.
using DiscMasterFactory = std::function<int32_t(std::unique_ptr<RecorderSource> *)>;

} // namespace opticalwriter
