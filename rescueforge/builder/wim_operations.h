// WIM apply and capture of the boot image builder over wimlib, and the message callback that
// writes the imaging library's progress, errors, retries, information and warnings.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace rescueforge {

// The imaging library's published message numbers (WIM_MSG = WM_APP + 0x1476 onwards) that
// the callback writes a line for; every other number is ignored.
inline constexpr uint32_t kWimMsgProgress = 38008;
inline constexpr uint32_t kWimMsgError = 38015;
inline constexpr uint32_t kWimMsgRetry = 38017;
inline constexpr uint32_t kWimMsgInfo = 38020;
inline constexpr uint32_t kWimMsgWarning = 38021;
// The callback's only answer: go on.
inline constexpr uint32_t kWimMsgSuccess = 0;

// One message of the imaging library: the percentage done (progress), or the path concerned
// and its Windows error number (error, retry, information, warning).
struct WimMessage {
  uint32_t number = 0;
  int percent = 0;
  std::string_view path;
  int32_t error = 0;
};

// Writes the message's line to `out`: "%d %%\r" for progress, "ERROR: %s [err = %d]\n",
// "RETRY: ...", "INFO: ...", "WARNING: ..." with the path and the error. Always answers
// kWimMsgSuccess, so the library never aborts or skips because of the callback.
uint32_t WimMessageCallback(const WimMessage &message, std::FILE *out = stdout);

// The Windows error number for a wimlib error code: 1392 for a damaged or foreign file, 112
// when the disk ran full, 29 for another write failure, 2 for a file that cannot be opened,
// 8 without memory, 87 for a bad argument.
uint32_t WimlibErrorToWindows(int wimlib_error);

// Applies image 1 of `wimPath` to `targetFolder`, each file's data checked against its
// stored hash. `tempFolder` is where the Windows library kept its work files; wimlib needs
// none, so it is not used. 1 done; 0 failed, with the thread's last error set (87 when the
// file holds no image).
int ApplyWimImage(const std::string &wimPath, const std::string &targetFolder,
                  const std::string &tempFolder);

// Captures `sourceFolder` as the single image of a new XPRESS-compressed `wimPath` (replacing
// it), with an integrity table, and marks the image bootable. The WIM is written under a
// temporary name beside the target and renamed over it only when complete, so a failed
// capture leaves the old file (or none) in place. 1 done; 0 failed ("Applying image failed\n"
// on `out` when the capture itself failed), with the thread's last error set.
int CaptureBootWim(const std::string &sourceFolder, const std::string &wimPath,
                   const std::string &tempFolder, std::FILE *out = stdout);

} // namespace rescueforge
