// Last-error bookkeeping and the errno to Windows error mapping.
#include "platform/error.h"

#include <cerrno>

namespace plat {

namespace {
// Starts as kSuccess in each thread. set_last_error, set_last_error_from_errno and fail write it;
// a Result that carries a value does not reset it, so test the Result first and read this only
// after a failure.
thread_local uint32_t t_last_error = 0;
}

uint32_t last_error() { return t_last_error; }
void set_last_error(uint32_t code) { t_last_error = code; }

// Several errno values can share one Windows number, so the mapping cannot be turned back: EACCES
// and EPERM both give kAccessDenied. It touches neither errno nor the last error; the callers
// below do the recording.
uint32_t error_from_errno(int err) {
  switch (err) {
  case 0:
    return kSuccess;
  case ENOENT:
    return kFileNotFound;
  case ENOTDIR:
    return kPathNotFound;
  case ENAMETOOLONG:
    return kFilenameExcedRange;
  case EACCES:
  case EPERM:
    return kAccessDenied;
  case EROFS:
    return kWriteProtect;
  case EBADF:
    return kInvalidHandle;
  case ENOMEM:
    return kNotEnoughMemory;
  case EMFILE:
  case ENFILE:
    return kTooManyOpenFiles;
  // Callers for which EINVAL means "not offered here" have to catch it before they come here, as
  // the ioctl helpers of the disk and file code do.
  case EINVAL:
    return kInvalidParameter;
  case EEXIST:
    return kAlreadyExists;
  case ENOTEMPTY:
    return kDirNotEmpty;
  case EISDIR:
    return kDirectory;
  case ENOSPC:
    return kDiskFull;
  case EDQUOT:
    return kDiskFull;
  case EIO:
    return kIoDevice;
  case ENXIO:
  case ENODEV:
    return kDeviceNotConnected;
  case ENOMEDIUM:
    return kNoMediaInDrive;
  case EBUSY:
    return kBusy;
  case ETXTBSY:
    return kSharingViolation;
  // On Linux EWOULDBLOCK is the same number, so a lock that would have to wait is reported as a
  // lock violation too.
  case EAGAIN:
    return kLockViolation;
  // On Linux ENOTSUP and EOPNOTSUPP are the same number, so this case serves both; adding the
  // other name would be a duplicate case label and would not compile.
  case ENOTSUP:
    return kNotSupported;
  case ENOTTY:
    return kInvalidFunction;
  case EFBIG:
  case EOVERFLOW:
    return kArithmeticOverflow;
  case ETIMEDOUT:
    return kTimeout;
  case ECANCELED:
    return kOperationAborted;
  case EPIPE:
    return kBrokenPipe;
  case EXDEV:
    return kNotSameDevice;
  case EFAULT:
    return kInvalidAddress;
  case ESPIPE:
    return kSeek;
  case EBADMSG:
  case EUCLEAN:
    return kFileCorrupt;
  // Anything not listed ends here. ELOOP, for example, which open gives when O_NOFOLLOW meets a
  // symbolic link, becomes kGenFailure.
  default:
    return kGenFailure;
  }
}

// errno has to be untouched since the failed call. An errno of 0 records kSuccess, which clears
// the last error.
uint32_t set_last_error_from_errno() {
  uint32_t code = error_from_errno(errno);
  t_last_error = code;
  return code;
}

// The switch picks only the sentence; the number is added once at the end, so it appears for known
// and unknown codes alike.
std::string error_message(uint32_t code) {
  const char *text = nullptr;
  switch (code) {
  case kSuccess:
    text = "The operation completed successfully.";
    break;
  case kInvalidFunction:
    text = "Incorrect function.";
    break;
  case kFileNotFound:
    text = "The system cannot find the file specified.";
    break;
  case kPathNotFound:
    text = "The system cannot find the path specified.";
    break;
  case kTooManyOpenFiles:
    text = "The system cannot open the file.";
    break;
  case kAccessDenied:
    text = "Access is denied.";
    break;
  case kInvalidHandle:
    text = "The handle is invalid.";
    break;
  case kNotEnoughMemory:
    text = "Not enough memory resources are available.";
    break;
  case kBadFormat:
    text = "An attempt was made to load a program with an incorrect format.";
    break;
  case kInvalidData:
    text = "The data is invalid.";
    break;
  case kInvalidDrive:
    text = "The system cannot find the drive specified.";
    break;
  case kNoMoreFiles:
    text = "There are no more files.";
    break;
  case kWriteProtect:
    text = "The media is write protected.";
    break;
  case kNotReady:
    text = "The device is not ready.";
    break;
  case kCrc:
    text = "Data error (cyclic redundancy check).";
    break;
  case kSeek:
    text = "The drive cannot locate a specific area or track on the disk.";
    break;
  case kSectorNotFound:
    text = "The drive cannot find the sector requested.";
    break;
  case kWriteFault:
    text = "The system cannot write to the specified device.";
    break;
  case kReadFault:
    text = "The system cannot read from the specified device.";
    break;
  case kGenFailure:
    text = "A device attached to the system is not functioning.";
    break;
  case kSharingViolation:
    text = "The process cannot access the file because it is being used by another process.";
    break;
  case kLockViolation:
    // The two literals are joined by the compiler into one sentence; the blank before the first
    // closing quote keeps the words apart.
    text = "The process cannot access the file because another process has locked a portion of the "
           "file.";
    break;
  case kHandleEof:
    text = "Reached the end of the file.";
    break;
  case kNotSupported:
    text = "The request is not supported.";
    break;
  case kInvalidParameter:
    text = "The parameter is incorrect.";
    break;
  case kDiskFull:
    text = "There is not enough space on the disk.";
    break;
  case kInsufficientBuffer:
    text = "The data area passed to a system call is too small.";
    break;
  case kInvalidName:
    text = "The filename, directory name, or volume label syntax is incorrect.";
    break;
  case kDirNotEmpty:
    text = "The directory is not empty.";
    break;
  case kBusy:
    text = "The requested resource is in use.";
    break;
  case kAlreadyExists:
    text = "Cannot create a file when that file already exists.";
    break;
  case kFilenameExcedRange:
    text = "The filename or extension is too long.";
    break;
  case kMoreData:
    text = "More data is available.";
    break;
  case kWaitTimeout:
    text = "The wait operation timed out.";
    break;
  case kNoMoreItems:
    text = "No more data is available.";
    break;
  case kArithmeticOverflow:
    text = "Arithmetic result exceeded 32 bits.";
    break;
  case kOperationAborted:
    text = "The I/O operation has been aborted.";
    break;
  case kIoDevice:
    text = "The request could not be performed because of an I/O device error.";
    break;
  case kNoMediaInDrive:
    text = "No media in drive.";
    break;
  case kDeviceNotConnected:
    text = "The device is not connected.";
    break;
  case kNotFound:
    text = "Element not found.";
    break;
  case kCancelled:
    text = "The operation was canceled by the user.";
    break;
  case kPrivilegeNotHeld:
    text = "A required privilege is not held by the client.";
    break;
  case kFileCorrupt:
    text = "The file or directory is corrupted and unreadable.";
    break;
  case kDiskCorrupt:
    text = "The disk structure is corrupted and unreadable.";
    break;
  case kBadDb:
    text = "The configuration registry database is corrupt.";
    break;
  case kKeyDeleted:
    text = "Illegal operation attempted on a registry key that has been marked for deletion.";
    break;
  case kDatatypeMismatch:
    text = "The data is of the wrong size or type.";
    break;
  case kUnsupportedType:
    text = "Data of this type is not supported.";
    break;
  case kTimeout:
    text = "This operation returned because the timeout period expired.";
    break;
  // A code without a sentence of its own can still be identified by its number: 299 gives "Unknown
  // error. (299)".
  default:
    text = "Unknown error.";
    break;
  }
  return std::string(text) + " (" + std::to_string(code) + ")";
}

// With code 5 and what "/data/x" this gives "/data/x: Access is denied. (5)". The text is built on
// each call from the stored fields, not from the thread's last error, so later failures do not
// change it.
std::string Error::text() const {
  return what.empty() ? error_message(code) : what + ": " + error_message(code);
}

// The common way to make an error: the returned code and the thread's last error are set together
// and agree until the next failure in this thread. Building an Error by hand skips the recording.
Error fail(uint32_t code, std::string what) {
  t_last_error = code;
  return Error{code, std::move(what)};
}

// errno is read on entry, so it must still hold the value of the failed call. A caller that does
// other work in between saves errno and restores it first, as File::open does.
Error fail_errno(std::string what) { return fail(error_from_errno(errno), std::move(what)); }

} // namespace plat
