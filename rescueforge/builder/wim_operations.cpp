// WIM apply and capture of the boot image builder over wimlib, and its message callback.
#include "rescueforge/builder/wim_operations.h"

#include <unistd.h>
#include <wimlib.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>

#include "platform/error.h"
#include "platform/file.h"
#include "rescueforge/builder/builder_paths.h"

namespace rescueforge {

namespace {

namespace stdfs = std::filesystem;

// Applies image 1 of a WIM file to a folder and captures a folder as a new bootable WIM, both
// through wimlib. Each operation turns its paths into host paths, opens or creates a handle owned
// by a smart pointer, and registers one progress adapter with a sink on its own stack. The adapter
// turns the library's reports into numbered messages, which the message callback prints. Failures
// go through one helper that translates the wimlib code and stores it as the last error; that
// translation also reads errno, so nothing may disturb errno between a failed call and the helper.
struct WimFree {
  void operator()(WIMStruct *wim) const { wimlib_free(wim); }
};
using WimPtr = std::unique_ptr<WIMStruct, WimFree>;

// What the wimlib progress adapter reports to: the output and the last percentage written,
// so one percentage is written once however many chunks the library reports.
struct ProgressSink {
  // Not owned: the stream has to outlive the operation that reports to it.
  std::FILE *out;
  // Starts at -1, a value no real percentage has, so that 0 is also written once.
  int last_percent = -1;
};

// Integer division drops the fraction: with a total of 300, done values 0 to 2 all give 0 and
// print one line, and 3 gives 1 and prints the next.
void report_percent(ProgressSink &sink, uint64_t done, uint64_t total) {
  if (total == 0)
    return;
  const int percent = static_cast<int>(done * 100 / total);
  if (percent == sink.last_percent)
    return;
  sink.last_percent = percent;
  WimMessageCallback({kWimMsgProgress, percent, {}, 0}, sink.out);
}

// wimlib's progress messages in the imaging library's terms.
enum wimlib_progress_status forward_progress(enum wimlib_progress_msg msg,
                                             union wimlib_progress_info *info, void *context) {
  // The context is the address given at registration, a local of the running operation, so the
  // handle must not report progress after that function returns.
  auto &sink = *static_cast<ProgressSink *>(context);
  switch (msg) {
  case WIMLIB_PROGRESS_MSG_EXTRACT_STREAMS:
    report_percent(sink, info->extract.completed_bytes, info->extract.total_bytes);
    break;
  case WIMLIB_PROGRESS_MSG_WRITE_STREAMS:
    report_percent(sink, info->write_streams.completed_bytes, info->write_streams.total_bytes);
    break;
  case WIMLIB_PROGRESS_MSG_HANDLE_ERROR: {
    // The error is not ignored (will_ignore stays false): the operation ends failed.
    const char *path = info->handle_error.path ? info->handle_error.path : "";
    WimMessageCallback({kWimMsgError, 0, path,
                        static_cast<int32_t>(WimlibErrorToWindows(info->handle_error.error_code))},
                       sink.out);
    break;
  }
  default:
    break;
  }
  return WIMLIB_PROGRESS_STATUS_CONTINUE;
}

// Returns false so that callers can fail in one statement; in the int functions it converts to
// their failure value 0.
bool fail_with(int wimlib_error) {
  plat::set_last_error(WimlibErrorToWindows(wimlib_error));
  return false;
}

} // namespace

uint32_t WimMessageCallback(const WimMessage &message, std::FILE *out) {
  const char *prefix = nullptr;
  switch (message.number) {
  case kWimMsgProgress:
    // The carriage return without a newline lets the next percentage overwrite this one on a
    // terminal.
    std::fprintf(out, "%d %%\r", message.percent);
    return kWimMsgSuccess;
  case kWimMsgError:
    prefix = "ERROR";
    break;
  case kWimMsgRetry:
    prefix = "RETRY";
    break;
  case kWimMsgInfo:
    prefix = "INFO";
    break;
  case kWimMsgWarning:
    prefix = "WARNING";
    break;
  default:
    return kWimMsgSuccess;
  }
  // A string_view need not end in a null character, which %s requires, so the path is copied into
  // a string first.
  const std::string path(message.path);
  std::fprintf(out, "%s: %s [err = %d]\n", prefix, path.c_str(), message.error);
  return kWimMsgSuccess;
}

// The open and write groups are split further by errno, so the result is right only while errno
// still belongs to the failed call: a write error gives 112 with ENOSPC and 29 otherwise.
uint32_t WimlibErrorToWindows(int wimlib_error) {
  switch (wimlib_error) {
  case WIMLIB_ERR_SUCCESS:
    return plat::kSuccess;
  case WIMLIB_ERR_NOMEM:
    return plat::kNotEnoughMemory;
  case WIMLIB_ERR_INVALID_PARAM:
  case WIMLIB_ERR_INVALID_IMAGE:
    return plat::kInvalidParameter;
  case WIMLIB_ERR_OPEN:
  case WIMLIB_ERR_OPENDIR:
  case WIMLIB_ERR_STAT:
  case WIMLIB_ERR_NOT_A_REGULAR_FILE:
    return errno == EACCES || errno == EPERM ? plat::kAccessDenied : plat::kFileNotFound;
  case WIMLIB_ERR_WRITE:
  case WIMLIB_ERR_MKDIR:
  case WIMLIB_ERR_LINK:
  case WIMLIB_ERR_RENAME:
  case WIMLIB_ERR_SET_ATTRIBUTES:
  case WIMLIB_ERR_SET_TIMESTAMPS:
  case WIMLIB_ERR_SET_SECURITY:
    return errno == ENOSPC ? plat::kDiskFull : plat::kWriteFault;
  default:
    // Damaged headers, tables, hashes, compressed data or a file that is no WIM at all.
    return plat::kFileCorrupt;
  }
}

int ApplyWimImage(const std::string &wimPath, const std::string &targetFolder,
                  const std::string &tempFolder) {
  (void)tempFolder;
  auto wim_host = BuilderHostPath(wimPath, plat::fs::Access::Read);
  auto target_host = BuilderHostPath(targetFolder, plat::fs::Access::Write);
  if (!wim_host || !target_host)
    return 0;
  WIMStruct *raw = nullptr;
  int rc = wimlib_open_wim(wim_host->c_str(), 0, &raw);
  if (rc != 0)
    return fail_with(rc);
  // Ownership starts only after a successful open; from here every return frees the handle.
  WimPtr wim(raw);
  struct wimlib_wim_info info {};
  rc = wimlib_get_wim_info(wim.get(), &info);
  if (rc != 0)
    return fail_with(rc);
  // Extraction below asks for image 1 by number, so a WIM without images is turned away first with
  // its own error.
  if (info.image_count == 0) {
    plat::set_last_error(plat::kInvalidParameter);
    return 0;
  }
  ProgressSink sink{stdout};
  wimlib_register_progress_function(wim.get(), forward_progress, &sink);
  // Security descriptors are Windows' own and would be refused by a Linux file system.
  rc = wimlib_extract_image(wim.get(), 1, target_host->c_str(), WIMLIB_EXTRACT_FLAG_NO_ACLS);
  if (rc != 0)
    return fail_with(rc);
  return 1;
}

int CaptureBootWim(const std::string &sourceFolder, const std::string &wimPath,
                   const std::string &tempFolder, std::FILE *out) {
  (void)tempFolder;
  auto source_host = BuilderHostPath(sourceFolder, plat::fs::Access::Read);
  auto wim_host = BuilderHostPath(wimPath, plat::fs::Access::Write);
  if (!source_host || !wim_host)
    return 0;
  WIMStruct *raw = nullptr;
  int rc = wimlib_create_new_wim(WIMLIB_COMPRESSION_TYPE_XPRESS, &raw);
  if (rc != 0)
    return fail_with(rc);
  WimPtr wim(raw);
  ProgressSink sink{out};
  wimlib_register_progress_function(wim.get(), forward_progress, &sink);
  // The two null pointers leave the image unnamed and use no capture configuration file.
  rc = wimlib_add_image(wim.get(), source_host->c_str(), nullptr, nullptr, 0);
  if (rc != 0) {
    std::fputs("Applying image failed\n", out);
    return fail_with(rc);
  }
  struct wimlib_wim_info info {};
  // The new WIM holds just the image added above, so its index is 1. The change flag limits the
  // call to this field, and the zeroed rest of the structure is ignored.
  info.boot_index = 1;
  rc = wimlib_set_wim_info(wim.get(), &info, WIMLIB_CHANGE_BOOT_INDEX);
  if (rc != 0)
    return fail_with(rc);
  // A fresh file nobody could prepare a link for, which the library then fills.
  stdfs::path temp;
  // The temporary file is made in the target's own folder, since a rename can replace a file in
  // one step only within one file system. For boot.wim the name is based on ".boot.wim.part".
  if (auto made = plat::File::create_unique(
          wim_host->parent_path(), "." + wim_host->filename().string() + ".part", &temp, 0644);
      !made)
    return fail_with(WIMLIB_ERR_OPEN);
  rc = wimlib_write(wim.get(), temp.c_str(), WIMLIB_ALL_IMAGES, WIMLIB_WRITE_FLAG_CHECK_INTEGRITY,
                    0);
  std::error_code ec;
  if (rc != 0) {
    // Removing the partial file may change errno, which the error translation still needs: without
    // the saved value a full disk could be reported as a plain write fault.
    const int saved = errno;
    stdfs::remove(temp, ec);
    errno = saved;
    return fail_with(rc);
  }
  stdfs::rename(temp, *wim_host, ec);
  if (ec) {
    // The same error code object is reused, so a failed removal is dropped and the caller sees the
    // write fault set below.
    stdfs::remove(temp, ec);
    plat::set_last_error(plat::kWriteFault);
    return 0;
  }
  return 1;
}

} // namespace rescueforge
