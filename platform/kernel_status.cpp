// Status translation between the device-stack model and Windows errors.
#include "platform/kernel_status.h"

#include <array>
#include <utility>

namespace plat::kernel {
namespace {

constexpr std::array<std::pair<NtStatus, uint32_t>, 17> kPairs{{
    {kStatusSuccess, kSuccess},
    {kStatusInvalidDeviceRequest, kInvalidFunction},
    {kStatusNotImplemented, kInvalidFunction},
    {kStatusInvalidParameter, kInvalidParameter},
    {kStatusAccessDenied, kAccessDenied},
    {kStatusBufferTooSmall, kInsufficientBuffer},
    {kStatusInsufficientResources, kNotEnoughMemory},
    {kStatusDeviceNotReady, kNotReady},
    {kStatusIoDeviceError, kGenFailure},
    {kStatusDiskFull, kDiskFull},
    {kStatusMediaWriteProtected, kWriteProtect},
    {kStatusNonexistentSector, kSectorNotFound},
    {kStatusCancelled, kOperationAborted},
    {kStatusNoSuchDevice, kFileNotFound},
    {kStatusObjectNameNotFound, kFileNotFound},
    {kStatusObjectNameCollision, kAlreadyExists},
    {kStatusInvalidDeviceState, kBadCommand},
}};

} // namespace

uint32_t to_windows_error(NtStatus status) {
  for (const auto &[nt, win] : kPairs)
    if (nt == status)
      return win;
  if ((status & 0xFFFF0000u) == kCarriedError)
    return status & 0xFFFFu;
  return succeeded(status) ? kSuccess : kGenFailure;
}

NtStatus from_windows_error(uint32_t code) {
  for (const auto &[nt, win] : kPairs)
    if (win == code)
      return nt;
  if (code == kSuccess)
    return kStatusSuccess;
  // Any other error is carried through the stack as it is, so the sender sees the disk's own
  // code (an injected fault's, say) and not a vaguer one.
  return code <= 0xFFFFu ? kCarriedError | code : kStatusIoDeviceError;
}

} // namespace plat::kernel
