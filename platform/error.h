// Windows error numbers, the thread's last error, and the Result type of the platform layer.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace plat {

// The Windows error numbers the suite logs and tests for. Values are Windows' own.
enum WinError : uint32_t {
  kSuccess = 0,
  kInvalidFunction = 1,
  kFileNotFound = 2,
  kPathNotFound = 3,
  kTooManyOpenFiles = 4,
  kAccessDenied = 5,
  kInvalidHandle = 6,
  kNotEnoughMemory = 8,
  kInvalidData = 13,
  kOutOfMemory = 14,
  kWriteProtect = 19,
  kBadUnit = 20,
  kNotReady = 21,
  kBadCommand = 22,
  kCrc = 23,
  kBadLength = 24,
  kSeek = 25,
  kSectorNotFound = 27,
  kWriteFault = 29,
  kReadFault = 30,
  kGenFailure = 31,
  kSharingViolation = 32,
  kLockViolation = 33,
  kHandleEof = 38,
  kHandleDiskFull = 39,
  kNotSupported = 50,
  kFileExists = 80,
  kInvalidParameter = 87,
  kBrokenPipe = 109,
  kOpenFailed = 110,
  kBufferOverflow = 111,
  kDiskFull = 112,
  kInsufficientBuffer = 122,
  kInvalidName = 123,
  kDirNotEmpty = 145,
  kBusy = 170,
  kAlreadyExists = 183,
  kEnvVarNotFound = 203,
  kFilenameExcedRange = 206,
  kMoreData = 234,
  kWaitTimeout = 258,
  kNoMoreItems = 259,
  kDirectory = 267,
  kNotOwner = 288,
  kPartialCopy = 299,
  kInvalidAddress = 487,
  kArithmeticOverflow = 534,
  kOperationAborted = 995,
  kIoIncomplete = 996,
  kIoPending = 997,
  kNoAccess = 998,
  kBadPathname = 161,
  kUnrecognizedMedia = 1785,
  kIoDevice = 1117,
  kNoMediaInDrive = 1112,
  kDeviceNotConnected = 1167,
  kNotFound = 1168,
  kCancelled = 1223,
  kPrivilegeNotHeld = 1314,
  kTimeout = 1460,
  kDeviceNotAvailable = 4319,
  kFileCorrupt = 1392,
  kDiskCorrupt = 1393,
  kBadDb = 1009,            // a damaged registry hive
  kKeyDeleted = 1018,       // the registry key was deleted after it was opened
  kDatatypeMismatch = 1629, // a registry value of another size than asked
  kUnsupportedType = 1630,  // a registry value of another type than asked
  kBadFormat = 11,
  kInvalidDrive = 15,
  kNotSameDevice = 17,
  kNoMoreFiles = 18,
};

// The calling thread's last error, as Windows keeps it per thread.
uint32_t last_error();
void set_last_error(uint32_t code);

// The Windows error number nearest to a POSIX errno value.
uint32_t error_from_errno(int err);
// Sets the last error from errno and returns it.
uint32_t set_last_error_from_errno();

// A short English text for a log line, e.g. "Access is denied. (5)".
std::string error_message(uint32_t code);

// An error: a Windows number and, where useful, what failed (a file, a key, a disk).
struct Error {
  uint32_t code = kGenFailure;
  std::string what;

  // "what: message (code)", or the message alone when nothing is named.
  std::string text() const;
};

// A value or an Error. Operations return it instead of throwing across module boundaries.
template <class T> class [[nodiscard]] Result {
public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T &value() & { return std::get<0>(v_); }
  const T &value() const & { return std::get<0>(v_); }
  T &&value() && { return std::get<0>(std::move(v_)); }
  T &operator*() & { return value(); }
  const T &operator*() const & { return value(); }
  T *operator->() { return &value(); }
  const T *operator->() const { return &value(); }
  template <class U> T value_or(U &&fallback) const {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

  const Error &error() const { return std::get<1>(v_); }

private:
  std::variant<T, Error> v_;
};

// Result of an operation with no value.
template <> class [[nodiscard]] Result<void> {
public:
  Result() = default;
  Result(Error err) : err_(std::move(err)), failed_(true) {}
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error &error() const { return err_; }

private:
  Error err_;
  bool failed_ = false;
};

using Status = Result<void>;

// Builds an Error, also recording it as the thread's last error, so callers that keep the
// Windows habit of calling last_error() after a failure see the same number.
Error fail(uint32_t code, std::string what = {});
// As fail(), with the number taken from errno.
Error fail_errno(std::string what = {});

} // namespace plat
