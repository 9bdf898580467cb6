// Status codes of the device-stack model (platform/kernel_*.h), with the values Windows' kernel
// uses, and their translation into the Windows errors that a user-mode sender sees.
//
// Drivers complete requests with one of these; the synchronous senders of kernel_io.h turn the
// final status into a plat::Result for their caller.
#pragma once

#include <cstdint>

#include "platform/error.h"

namespace plat::kernel {

// Named apart from plat::Status (a Result), which this layer also uses.
using NtStatus = uint32_t;

inline constexpr NtStatus kStatusSuccess = 0x00000000;
inline constexpr NtStatus kStatusPending = 0x00000103;
inline constexpr NtStatus kStatusMoreProcessingRequired = 0xC0000016;
inline constexpr NtStatus kStatusUnsuccessful = 0xC0000001;
inline constexpr NtStatus kStatusNotImplemented = 0xC0000002;
inline constexpr NtStatus kStatusInvalidParameter = 0xC000000D;
inline constexpr NtStatus kStatusInvalidDeviceRequest = 0xC0000010;
inline constexpr NtStatus kStatusAccessDenied = 0xC0000022;
inline constexpr NtStatus kStatusBufferTooSmall = 0xC0000023;
inline constexpr NtStatus kStatusInsufficientResources = 0xC000009A;
inline constexpr NtStatus kStatusDeviceNotReady = 0xC00000A3;
inline constexpr NtStatus kStatusIoDeviceError = 0xC0000185;
inline constexpr NtStatus kStatusDiskFull = 0xC000007F;
inline constexpr NtStatus kStatusMediaWriteProtected = 0xC00000A2;
inline constexpr NtStatus kStatusNonexistentSector = 0xC0000015;
inline constexpr NtStatus kStatusCancelled = 0xC0000120;
inline constexpr NtStatus kStatusDeletePending = 0xC0000056;
inline constexpr NtStatus kStatusNoSuchDevice = 0xC000000E;
inline constexpr NtStatus kStatusObjectNameCollision = 0xC0000035;
inline constexpr NtStatus kStatusObjectNameNotFound = 0xC0000034;
inline constexpr NtStatus kStatusInvalidDeviceState = 0xC0000184;

// A success or informational status (the top bit clear), as NT_SUCCESS tells it.
constexpr bool succeeded(NtStatus status) { return (status & 0x80000000u) == 0; }

// A Windows error without a status of its own travels as kCarriedError | code (an error status
// with the customer bit set), so it comes back unchanged.
inline constexpr NtStatus kCarriedError = 0xE0070000;

// The Windows error a user-mode caller gets for a failed status (kGenFailure for one without
// its own translation).
uint32_t to_windows_error(NtStatus status);
// The status a driver completes with for a Windows error of the layer below.
NtStatus from_windows_error(uint32_t code);

} // namespace plat::kernel
