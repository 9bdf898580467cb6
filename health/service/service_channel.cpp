// The broker channel object over plat::sync's shared memory, mutex and events.
#include "health/service/service_channel.h"

std::unique_ptr<CServiceChannel> CServiceChannel::Create(int *error) {
  int dummy = 0;
  int &err = error ? *error : dummy;
  err = kChannelOk;
  std::unique_ptr<CServiceChannel> channel(new CServiceChannel());
  auto mapping = plat::SharedMemory::create(kShareFileName, kRequestBlockSize, kChannelAccess);
  if (!mapping || mapping->size() != kRequestBlockSize) {
    err = kChannelMappingFailed;
    return nullptr;
  }
  channel->mapping_ = std::move(*mapping);
  // The lock's file is made now with the channel's access, so that nobody outside it can take
  // the lock and stall the viewers. Held by a client at this moment, it exists already.
  if (auto probe = plat::NamedMutex::lock(kServiceMutexName, 0, kChannelAccess);
      !probe && probe.error().code != plat::kWaitTimeout) {
    err = kChannelMutexFailed;
    return nullptr;
  }
  if (auto ev = plat::NamedEvent::create(kRequestEventName, false, false, kChannelAccess))
    channel->request_ = std::move(*ev);
  if (auto ev = plat::NamedEvent::create(kReplyEventName, false, false, kChannelAccess))
    channel->reply_ = std::move(*ev);
  return channel;
}

CServiceChannel::~CServiceChannel() {
  request_.close();
  reply_.close();
  lock_.unlock();
  mapping_.close();
}

ServiceRequestBlock *CServiceChannel::Block() const {
  return reinterpret_cast<ServiceRequestBlock *>(mapping_.bytes().data());
}

ServiceRequestBlock *CServiceChannel::MarkEnd() {
  ServiceRequestBlock *block = Block();
  block->EndMark = kEndMark;
  return block;
}

int CServiceChannel::CheckEnd() const {
  return Block()->EndMark == kEndMark ? kChannelOk : kChannelEndMarkChanged;
}

bool CServiceChannel::WaitForRequest(uint32_t timeout_ms) {
  return request_.wait(timeout_ms) == plat::kWaitObject0;
}

void CServiceChannel::SignalReply() { (void)reply_.set(); }

bool CServiceChannel::Lock(uint32_t timeout_ms) {
  auto held = plat::NamedMutex::lock(kServiceMutexName, timeout_ms, kChannelAccess);
  if (!held)
    return false;
  lock_ = std::move(*held);
  return true;
}

void CServiceChannel::Unlock() { lock_.unlock(); }

int CServiceChannel::PostAndWait(uint32_t timeout_ms) {
  (void)reply_.reset();
  if (!request_.set().ok())
    return kChannelMappingFailed;
  return reply_.wait(timeout_ms) == plat::kWaitObject0 ? kChannelOk : kChannelMappingFailed;
}
