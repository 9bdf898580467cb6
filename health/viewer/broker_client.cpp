// The viewer's broker requests: the client side of the channel exchange.
#include "health/viewer/broker_client.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "health/service/service_channel.h"
#include "platform/bytes.h"
#include "platform/text.h"

namespace p = request_param;

namespace {

std::mutex g_ChannelMutex;
std::unique_ptr<CServiceChannel> g_Channel;
std::atomic<uint32_t> g_ReplyTimeoutMs{30'000};

struct Range {
  uint32_t begin, end; // block offsets, end exclusive
};

// Runs one exchange: `fill` writes the parameters, `read` takes the results. False when the
// request could not be made or answered (the caller then answers its busy value).
template <class Fill, class Read>
bool Exchange(int32_t kind, Range second_clear, Fill fill, Read read) {
  auto gate = plat::NamedSemaphore::open(kClientSemaphoreName);
  if (!gate)
    return false;
  if (gate->wait(kClientGateWaitMs) != plat::kWaitObject0) {
    // Released once more, so a viewer that died holding the gate cannot block the next.
    (void)gate->release();
    return false;
  }
  std::lock_guard<std::mutex> process_lock(g_ChannelMutex);
  if (!g_Channel) {
    int error = kChannelOk;
    g_Channel = CServiceChannel::Create(&error);
  }
  bool answered = false;
  const uint32_t reply_ms = g_ReplyTimeoutMs.load();
  // A holder of the lock is in an exchange of its own, which ends within its reply wait.
  if (g_Channel && g_Channel->Lock(reply_ms + kClientGateWaitMs)) {
    ServiceRequestBlock *block = g_Channel->MarkEnd();
    uint8_t *bytes = BlockBytes(block);
    // A number no request just before this one had: the service answers only while the block
    // still holds it, and an answer carrying another number (a late one to the client before,
    // written over this request) is not this request's.
    uint32_t sequence = block->Sequence + 1;
    if (sequence == 0)
      sequence = 1;
    std::memset(bytes + 0x08, 0, kViewerParamOffset - 0x08);
    std::memset(bytes + second_clear.begin, 0, second_clear.end - second_clear.begin);
    block->ParamOffset = kViewerParamOffset;
    block->RequestType = kind;
    block->Sequence = sequence;
    fill(block, bytes + kViewerParamOffset);
    if (g_Channel->PostAndWait(reply_ms) == kChannelOk && block->Sequence == sequence) {
      read(block, bytes + kViewerParamOffset);
      answered = true;
    }
    g_Channel->Unlock();
  }
  (void)gate->release();
  return answered;
}

// Room for data in the viewer's parameter area, up to the end mark.
constexpr uint32_t kDataRoom = kEndMarkOffset - kViewerParamOffset - kViewerDataOffset;

void PutName(uint8_t *param, uint32_t field, std::string_view name) {
  auto bytes = plat::text::utf8_to_utf16le(name);
  std::copy(bytes.begin(), bytes.end(), param + field);
}

uint32_t RegistryExchange(int32_t kind, uint64_t key, const void *data, uint32_t size,
                          uint64_t *opened) {
  uint32_t status = kRemoteRegistryBusy;
  bool ok = Exchange(
      kind, {0x208, 0x7F800},
      [&](ServiceRequestBlock *, uint8_t *param) {
        if (kind == kRequestRegOpenKeyEx) {
          plat::put_le64(param + p::kKey, kHkeyLocalMachine);
          plat::put_le32(param + p::kOptions, 0);
          plat::put_le32(param + p::kAccessMask, 0xF003F); // KEY_ALL_ACCESS
          PutName(param, p::kName, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run");
          return;
        }
        plat::put_le64(param + p::kKey, key);
        if (kind == kRequestRegSetValueEx || kind == kRequestRegDeleteValue)
          PutName(param, p::kName, "HealthView");
        if (kind == kRequestRegSetValueEx) {
          plat::put_le32(param + p::kValueType, 1); // REG_SZ
          plat::put_le32(param + p::kDataSize, size);
          std::memcpy(param + p::kValueData, data, size);
        }
      },
      [&](ServiceRequestBlock *block, uint8_t *param) {
        status = block->RegistryStatus;
        if (opened)
          *opened = plat::le64(param + p::kOpenedKey);
      });
  return ok ? status : kRemoteRegistryBusy;
}

} // namespace

uint64_t RemoteCreateFile(std::string_view path) {
  const std::u16string units = plat::text::utf8_to_utf16(path);
  if (units.size() >= p::kMaxPathChars || units.find(u'\0') != std::u16string::npos)
    return kRemoteInvalidHandle;
  uint64_t handle = kRemoteInvalidHandle;
  bool ok = Exchange(
      kRequestCreateFile, {0x204, 0x800},
      [&](ServiceRequestBlock *, uint8_t *param) {
        plat::put_le32(param + p::kAccess, 0xC0000000); // GENERIC_READ | GENERIC_WRITE
        plat::put_le32(param + p::kShareMode, 3);
        plat::put_le64(param + p::kSecurity, 0);
        plat::put_le32(param + p::kDisposition, 3); // OPEN_EXISTING
        plat::put_le32(param + p::kFlags, 0);
        plat::put_le64(param + p::kTemplate, 0);
        PutName(param, p::kPath, path);
      },
      [&](ServiceRequestBlock *block, uint8_t *) {
        handle = block->Result != 0 ? block->Handle : kRemoteInvalidHandle;
      });
  return ok ? handle : kRemoteInvalidHandle;
}

int RemoteDeviceIoControl(uint64_t handle, uint32_t code, const void *input, uint32_t in_size,
                          void *output, uint32_t out_size, uint32_t *returned) {
  // A request the data area cannot hold would be refused; it is not sent.
  if (in_size > kDataRoom || out_size > kDataRoom)
    return 0;
  int result = 0;
  bool ok = Exchange(
      kRequestDeviceIoControl, {0x208, 0x800},
      [&](ServiceRequestBlock *, uint8_t *param) {
        plat::put_le64(param + p::kDevice, handle);
        plat::put_le32(param + p::kCode, code);
        plat::put_le32(param + p::kInSize, in_size);
        plat::put_le32(param + p::kOutSize, out_size);
        plat::put_le32(param + p::kDataOffset, kViewerDataOffset);
        if (input)
          std::memcpy(param + kViewerDataOffset, input, in_size);
      },
      [&](ServiceRequestBlock *block, uint8_t *param) {
        result = static_cast<int>(block->Result);
        if (returned)
          *returned = std::min(plat::le32(param + p::kReturned), out_size);
        if (output)
          std::memcpy(output, param + kViewerDataOffset, out_size);
      });
  return ok ? result : 0;
}

int RemoteCloseHandle(uint64_t handle) {
  int result = 0;
  bool ok = Exchange(
      kRequestCloseHandle, {0x18, 0x7F800},
      [&](ServiceRequestBlock *block, uint8_t *) { block->Handle = handle; },
      [&](ServiceRequestBlock *block, uint8_t *) { result = static_cast<int>(block->Result); });
  return ok ? result : 0;
}

int RemoteReadFile(uint64_t handle, void *buffer, uint32_t *read) {
  constexpr uint32_t kLength = 512;
  int result = 0;
  if (read)
    *read = 0;
  bool ok = Exchange(
      kRequestReadFile, {0x208, 0x7F800},
      [&](ServiceRequestBlock *, uint8_t *param) {
        plat::put_le64(param + p::kDevice, handle);
        plat::put_le32(param + p::kLength, kLength);
        plat::put_le32(param + p::kOffsetLow, 0);
        plat::put_le32(param + p::kOffsetHigh, 0);
        plat::put_le32(param + p::kDataOffset, kViewerDataOffset);
      },
      [&](ServiceRequestBlock *block, uint8_t *param) {
        result = static_cast<int>(block->Result);
        const uint32_t done = std::min(plat::le32(param + p::kDone), kLength);
        if (read)
          *read += done;
        std::memcpy(buffer, param + kViewerDataOffset, done);
      });
  return ok ? result : 0;
}

uint32_t RemoteOpenRunKey(uint64_t *key) {
  return RegistryExchange(kRequestRegOpenKeyEx, 0, nullptr, 0, key);
}

uint32_t RemoteSetRunValue(uint64_t key, const void *data, uint32_t size) {
  if (size > kEndMarkOffset - kViewerParamOffset - p::kValueData)
    return kRemoteRegistryBusy;
  return RegistryExchange(kRequestRegSetValueEx, key, data, size, nullptr);
}

uint32_t RemoteDeleteRunValue(uint64_t key) {
  return RegistryExchange(kRequestRegDeleteValue, key, nullptr, 0, nullptr);
}

uint32_t RemoteCloseRunKey(uint64_t key) {
  return RegistryExchange(kRequestRegCloseKey, key, nullptr, 0, nullptr);
}

void DestroyServiceChannel() {
  std::lock_guard<std::mutex> lock(g_ChannelMutex);
  g_Channel.reset();
}

void SetBrokerReplyTimeout(uint32_t ms) { g_ReplyTimeoutMs.store(ms); }
