// Which device a disk number reaches: two numbers of the machine can name one device (an image
// reached through a link or under a second name, a block device under two names), and a copy
// between them would write its own source.
#pragma once

#include <cstdint>

#include "platform/error.h"

namespace plat::storage {

// What a disk number reaches: a block device by its device number, an image file by the file
// system it lies on and its inode. Links are followed.
struct DeviceIdentity {
  bool block_device = false;
  uint64_t device = 0; // st_rdev of a block device; st_dev of an image file
  uint64_t inode = 0;  // the image file's inode; 0 for a block device

  bool operator==(const DeviceIdentity &) const = default;
};

// The identity of disk `number`. kInvalidParameter outside 0-255, kFileNotFound for a disk the
// machine does not have, the error of the failed look-up (naming the path) otherwise.
Result<DeviceIdentity> disk_identity(int number);

// Whether the two disk numbers reach one device: true for equal numbers, and for two numbers
// whose identities are equal. An identity that cannot be taken is the look-up's error.
Result<bool> same_device(int first, int second);

} // namespace plat::storage
