// The viewer's requests to the disk health broker: drive opens, device-control requests,
// first-sector reads and closes, and the start-up key's open, set, delete and close.
//
// Each operation runs one exchange over the broker channel: it waits at most 10 s for the
// viewer's client gate ("HEALTHVIEW_SEMAPHORE"), takes the block lock, fills the block, posts
// it and waits a bounded time for the reply. When it cannot get its turn, or the reply does
// not come, it answers its busy value and posts nothing more. Handles and keys that come back
// are numbers of the service process, only good for later requests.
//
// What the block answers is checked before it is used: counts the service reports are capped
// at the sizes asked for, so a damaged block never writes past a caller's buffer.
#pragma once

#include <cstdint>
#include <string_view>

inline constexpr uint64_t kRemoteInvalidHandle = ~uint64_t{0};
// The busy value of the registry operations (access denied).
inline constexpr uint32_t kRemoteRegistryBusy = 5;
// How long a request waits for its turn at the client gate.
inline constexpr uint32_t kClientGateWaitMs = 10'000;

// Opens a drive ("\\.\PhysicalDriveN", shorter than 260 characters) for reading and writing:
// the broker handle, or kRemoteInvalidHandle.
uint64_t RemoteCreateFile(std::string_view path);
// Sends a device-control request: the service's result (nonzero success). Without `input` the
// input size is still sent and nothing is copied in. out_size bytes of the data area are copied
// into `output` whatever the result; `returned` (when given) receives the bytes returned.
int RemoteDeviceIoControl(uint64_t handle, uint32_t code, const void *input, uint32_t in_size,
                          void *output, uint32_t out_size, uint32_t *returned);
int RemoteCloseHandle(uint64_t handle);
// Reads the drive's first 512 bytes into `buffer` (at least 512 bytes).
int RemoteReadFile(uint64_t handle, void *buffer, uint32_t *read);
// The registry operations answer the registry status (0 success).
uint32_t RemoteOpenRunKey(uint64_t *key);
uint32_t RemoteSetRunValue(uint64_t key, const void *data, uint32_t size);
uint32_t RemoteDeleteRunValue(uint64_t key);
uint32_t RemoteCloseRunKey(uint64_t key);

// Destroys this process's channel object, if any; the next request builds a new one.
void DestroyServiceChannel();

// How long a request waits for the service's reply (30 s unless set); for tests.
void SetBrokerReplyTimeout(uint32_t ms);
