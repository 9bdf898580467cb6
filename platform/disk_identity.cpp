// Which device a disk number reaches.
#include "platform/disk_identity.h"

#include <sys/stat.h>

#include <string>

#include "platform/machine.h"
#include "platform/storage.h"

namespace plat::storage {

Result<DeviceIdentity> disk_identity(int number) {
  if (number < 0 || number > kMaxDiskNumber)
    return fail(kInvalidParameter, "disk number " + std::to_string(number) + " is outside 0-" +
                                       std::to_string(kMaxDiskNumber));
  auto found = machine_disk(
      number, [](int n, size_t) { return "disk " + std::to_string(n) + ": no such disk"; });
  if (!found)
    return found.error();
  const std::string path = found->spec->path.string();
  struct stat st {};
  // stat follows every link, so two names of one file or device give one answer.
  if (::stat(path.c_str(), &st) != 0)
    return fail_errno("disk " + std::to_string(number) + ": " + path);
  DeviceIdentity identity;
  // Two device nodes for one block device can differ in inode and file system but share st_rdev,
  // so that number alone identifies it.
  if (S_ISBLK(st.st_mode)) {
    identity.block_device = true;
    identity.device = static_cast<uint64_t>(st.st_rdev);
  } else {
    // An inode number is unique only within its file system, so both values are needed.
    identity.device = static_cast<uint64_t>(st.st_dev);
    identity.inode = static_cast<uint64_t>(st.st_ino);
  }
  return identity;
}

Result<bool> same_device(int first, int second) {
  // Equal numbers are answered without a look-up, so the result is true even for a number the
  // machine does not have.
  if (first == second)
    return true;
  auto a = disk_identity(first);
  if (!a)
    return a.error();
  auto b = disk_identity(second);
  if (!b)
    return b.error();
  // The comparison includes block_device, so an image file never equals a block device whose
  // number happens to match.
  return *a == *b;
}

} // namespace plat::storage
