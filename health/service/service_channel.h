// The disk health broker channel: the named objects, the layout of the shared request block, and
// the channel object that the viewer and its broker service both build.
//
// One request and its answer travel at a time through a 512 KiB shared block. A client takes
// the block lock, fills the block, sets the request-posted event and waits for the reply-ready
// event; the service waits for the request-posted event, runs the request and sets the
// reply-ready event. The viewer's client gate (a semaphore local to its logon) keeps the
// viewer's own waits short. Every wait here is bounded: a caller names its limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/sync.h"

// Names of the channel's objects (the viewer and the service must agree on them exactly).
inline constexpr const char *kShareFileName = "Global\\HVServiceShareFile";
inline constexpr const char *kServiceMutexName = "Global\\HVServiceMutex";
inline constexpr const char *kRequestEventName = "Global\\HVServiceEveryoneCtrl";
inline constexpr const char *kReplyEventName = "Global\\HVServiceServiceCtrlReady";
inline constexpr const char *kClientSemaphoreName = "HEALTHVIEW_SEMAPHORE";

// Who may reach the channel: the owner of each object and the group of the machine's run
// folder (the users an administrator lets use the viewer); nobody else may open them.
inline constexpr plat::ObjectAccess kChannelAccess = plat::kRunFolderGroupAccess;

inline constexpr uint32_t kRequestBlockSize = 0x80000;
inline constexpr uint32_t kEndMarkOffset = 0x7FFFF;
inline constexpr uint8_t kEndMark = 'a';
// Where the viewer puts the parameter area, and the data within it.
inline constexpr uint32_t kViewerParamOffset = 0x200;
inline constexpr uint32_t kViewerDataOffset = 0x20;
// The one drive read the viewer makes: the first sector, for the disk signature.
inline constexpr uint32_t kViewerReadLength = 512;
inline constexpr uint64_t kViewerReadOffset = 0;

enum ServiceRequestType : int32_t {
  kRequestCreateFile = 0,
  kRequestDeviceIoControl = 1,
  kRequestReadFile = 2,
  kRequestWriteFile = 3,
  kRequestCloseHandle = 4,
  kRequestSetFilePointer = 5,
  kRequestRegOpenKeyEx = 7,
  kRequestRegQueryValueEx = 8,
  kRequestRegSetValueEx = 9,
  kRequestRegCloseKey = 10,
  kRequestRegDeleteValue = 11,
  kRequestRegFlushKey = 12,
  kRequestRegCreateKeyEx = 13,
};

// Parameter fields, as offsets from the parameter area.
namespace request_param {
// CreateFile
inline constexpr uint32_t kAccess = 0x00;
inline constexpr uint32_t kShareMode = 0x04;
inline constexpr uint32_t kSecurity = 0x08; // u64, always 0
inline constexpr uint32_t kDisposition = 0x10;
inline constexpr uint32_t kFlags = 0x14;
inline constexpr uint32_t kTemplate = 0x18; // u64, always 0
inline constexpr uint32_t kPath = 0x20;     // UTF-16LE, terminated
inline constexpr uint32_t kMaxPathChars = 260;
// DeviceIoControl and ReadFile
inline constexpr uint32_t kDevice = 0x00;   // u64 broker handle
inline constexpr uint32_t kCode = 0x08;     // DeviceIoControl: control code
inline constexpr uint32_t kInSize = 0x0C;   // DeviceIoControl
inline constexpr uint32_t kOutSize = 0x10;  // DeviceIoControl
inline constexpr uint32_t kReturned = 0x14; // DeviceIoControl: bytes returned
inline constexpr uint32_t kLength = 0x08;   // ReadFile: bytes to read
inline constexpr uint32_t kDone = 0x0C;     // ReadFile: bytes read
inline constexpr uint32_t kOffsetLow = 0x10;
inline constexpr uint32_t kOffsetHigh = 0x14;
inline constexpr uint32_t kDataOffset = 0x18;
// Registry kinds
inline constexpr uint32_t kKey = 0x00;       // u64 parent or key
inline constexpr uint32_t kOpenedKey = 0x08; // u64
inline constexpr uint32_t kValueType = 0x14;
inline constexpr uint32_t kDataSize = 0x18;
inline constexpr uint32_t kOptions = 0x1C;
inline constexpr uint32_t kAccessMask = 0x20;
inline constexpr uint32_t kName = 0x30; // UTF-16LE, terminated
inline constexpr uint32_t kMaxNameChars = 1024;
inline constexpr uint32_t kValueData = 0x830;
// Where the fixed fields of each family end.
inline constexpr uint32_t kFileFieldsEnd = 0x30;
inline constexpr uint32_t kRegistryFieldsEnd = 0x830;
} // namespace request_param

// HKEY_LOCAL_MACHINE as a 64-bit handle value (the predefined key sign-extended).
inline constexpr uint64_t kHkeyLocalMachine = 0xFFFFFFFF80000002ull;
inline constexpr uint64_t kInvalidBrokerHandle = ~uint64_t{0};

#pragma pack(push, 1)
// The whole shared block. Numbers are little-endian.
struct ServiceRequestBlock {
  uint32_t ParamOffset;          // 0x00 offset of the parameter area (the viewer writes 0x200)
  int32_t RequestType;           // 0x04 ServiceRequestType
  uint32_t Result;               // 0x08 file and device kinds: nonzero success
  uint32_t Sequence;             // 0x0C the client's number of this request, kept in the answer
  uint64_t Handle;               // 0x10 kind 0: the opened handle; kind 4: the handle to close
  uint8_t Reserved18[4];         // 0x18
  uint32_t LastError;            // 0x1C kind 0: the error of a failed open
  uint32_t RegistryStatus;       // 0x20 kinds 7 to 13: the registry call's status
  uint8_t Reserved24[0x1DC];     // 0x24
  uint8_t Area[0x7FFFF - 0x200]; // 0x200 parameter areas live here (ParamOffset says where)
  uint8_t EndMark;               // 0x7FFFF 'a'
};
#pragma pack(pop)
static_assert(sizeof(ServiceRequestBlock) == kRequestBlockSize);
static_assert(offsetof(ServiceRequestBlock, Sequence) == 0x0C);
static_assert(offsetof(ServiceRequestBlock, Handle) == 0x10);
static_assert(offsetof(ServiceRequestBlock, LastError) == 0x1C);
static_assert(offsetof(ServiceRequestBlock, RegistryStatus) == 0x20);
static_assert(offsetof(ServiceRequestBlock, Area) == 0x200);
static_assert(offsetof(ServiceRequestBlock, EndMark) == kEndMarkOffset);

// The block as bytes, for fields addressed by offset.
inline uint8_t *BlockBytes(ServiceRequestBlock *block) {
  return reinterpret_cast<uint8_t *>(block);
}

// Channel error codes.
enum ChannelError : int {
  kChannelOk = 0,
  kChannelMappingFailed = 1, // also: the reply did not come
  kChannelViewFailed = 2,
  kChannelMutexFailed = 3,
  kChannelEndMarkChanged = 4,
};

class CServiceChannel {
public:
  // Creates or opens the shared block, the block lock and the two events. The service and the
  // viewer run as different users, but whoever reaches the block can have the privileged
  // service read drives for it: objects this call makes are open to their owner and the
  // machine's run folder's group only (kChannelAccess). nullptr with *error set to
  // kChannelMappingFailed or kChannelMutexFailed when the block or the lock cannot be had; a
  // missing event only makes the next wait or signal on it fail.
  static std::unique_ptr<CServiceChannel> Create(int *error);

  CServiceChannel(const CServiceChannel &) = delete;
  CServiceChannel &operator=(const CServiceChannel &) = delete;
  ~CServiceChannel(); // closes the request event, the reply event, the lock, the block

  ServiceRequestBlock *Block() const;
  // Writes 'a' into EndMark and returns the block.
  ServiceRequestBlock *MarkEnd();
  // kChannelOk, or kChannelEndMarkChanged when EndMark is not 'a'.
  int CheckEnd() const;

  // Service side: waits for a posted request (true) for at most timeout_ms.
  bool WaitForRequest(uint32_t timeout_ms);
  void SignalReply();

  // Client side: takes the block lock (a lock whose holder died counts as free) within
  // timeout_ms; false when another client keeps it longer.
  bool Lock(uint32_t timeout_ms);
  void Unlock();
  // Clears a reply signal left from an exchange whose wait ran out, sets the request-posted
  // event and waits at most timeout_ms for the reply: kChannelOk, or kChannelMappingFailed
  // when the reply did not come.
  int PostAndWait(uint32_t timeout_ms);

private:
  CServiceChannel() = default;
  plat::SharedMemory mapping_;
  plat::NamedMutex lock_;
  plat::NamedEvent request_;
  plat::NamedEvent reply_;
};
