// A write-filter double for tests: answers the state, usage and frozen-read requests for one
// disk, loaded into the platform's device stack and listed as a disk filter.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "duplora/diskmodel/ewf_control.h"
#include "platform/bytes.h"
#include "platform/device.h"
#include "platform/registry.h"

namespace coretest {

class FrozenFilter : public plat::device::Driver {
public:
  FrozenFilter(int disk, uint32_t diskSectorSize) : disk_(disk), sectorSize_(diskSectorSize) {}

  // The byte the frozen view holds at a byte offset of the disk.
  static uint8_t FrozenByte(uint64_t offset) { return static_cast<uint8_t>(0xF0 ^ (offset >> 9)); }

  std::optional<plat::device::Answer> control(const plat::device::Target &target, uint32_t code,
                                              std::span<const uint8_t> in,
                                              std::span<uint8_t> out) override {
    if (target.disk != disk_)
      return std::nullopt;
    std::lock_guard<std::mutex> lock(mutex_);
    switch (code) {
    case IOCTL_GET_EWF_STATE:
      if (out.empty())
        return plat::device::Answer(plat::fail(plat::kInvalidParameter));
      out[0] = protectedState;
      return plat::device::Answer(1u);
    case IOCTL_GET_EWF_USAGE:
      if (out.size() != 8 || !protectedState)
        return plat::device::Answer(plat::fail(plat::kInvalidFunction));
      plat::put_le32(out.data(), used);
      plat::put_le32(out.data() + 4, total);
      return plat::device::Answer(8u);
    case IOCTL_READ_EWF: {
      if (in.size() != 12)
        return plat::device::Answer(plat::fail(plat::kInvalidParameter));
      uint64_t first = plat::le64(in.data());
      uint32_t count = plat::le32(in.data() + 8);
      reads.push_back({first, count});
      if (failReads || out.size() < static_cast<uint64_t>(count) * sectorSize_)
        return plat::device::Answer(plat::fail(1450)); // insufficient system resources
      for (uint64_t i = 0; i < static_cast<uint64_t>(count) * sectorSize_; ++i)
        out[i] = FrozenByte(first * sectorSize_ + i);
      return plat::device::Answer(count * sectorSize_);
    }
    default:
      return std::nullopt;
    }
  }

  struct Read {
    uint64_t first;
    uint32_t count;
  };
  uint8_t protectedState = 1;
  uint32_t used = 0, total = 0;
  bool failReads = false;
  std::vector<Read> reads;

private:
  std::mutex mutex_;
  int disk_;
  uint32_t sectorSize_;
};

// Loads the filter as "VolGuard" and lists it for the disk class; unloads it on destruction.
class FilterScope {
public:
  explicit FilterScope(std::shared_ptr<FrozenFilter> filter) {
    plat::device::load_driver("VolGuard", std::move(filter));
    auto key = plat::registry::Key::create(plat::registry::Root::LocalMachine,
                                           plat::device::kDiskClassKey);
    EXPECT_TRUE(key.ok());
    if (key) {
      EXPECT_TRUE(key->set_multi_string("UpperFilters", {"PartMgr", "VolGuard"}).ok());
    }
  }
  ~FilterScope() { plat::device::unload_driver("VolGuard"); }
};

} // namespace coretest
