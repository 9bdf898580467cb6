// Virtual drive helpers: file-disk image path, free letters, file system kinds, disk
// signatures, and the system volume's request test.
#include "setup/kmodplacer/image_drive_helpers.h"

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/device.h"
#include "platform/letters.h"
#include "platform/registry.h"
#include "platform/storage.h"

namespace {

// Drives 0 to 39 are the ones looked at for signatures in use.
constexpr int kSignatureDrives = 40;

} // namespace

bool SetFileDiskImagePath(std::string_view imagePath) {
  std::string stored;
  if (!imagePath.empty() && imagePath[0] == '\\')
    stored = std::string(kUncDevicePrefix) +
             std::string(imagePath.substr(std::min<size_t>(2, imagePath.size())));
  else
    stored = "\\??\\" + std::string(imagePath);
  auto key =
      plat::registry::Key::create(plat::registry::Root::LocalMachine, kFileDiskParametersKey);
  return key && key->set_string("FileName", stored).ok();
}

// Bit 0 of the mask stands for A:, so C: is bit 2. A:, B: and Z: are never offered, even when they
// are free.
char FindFreeDriveLetter() {
  const uint32_t used = plat::letters::logical_drives();
  for (char letter = 'C'; letter <= 'Y'; ++letter)
    if ((used & (1u << (letter - 'A'))) == 0)
      return letter;
  return 0;
}

// Names are compared exactly, so "exFAT" gives 0. ImageFileExtents relies on the values 2 and 5,
// so they must change together.
int GetFileSystemKind(char letter) {
  auto info = plat::letters::volume_information(letter);
  if (!info)
    return 0;
  if (info->file_system == "FAT")
    return 1;
  if (info->file_system == "FAT32")
    return 2;
  if (info->file_system == "NTFS")
    return 5;
  return 0;
}

uint32_t FindUnusedDiskSignature() {
  std::set<uint32_t> used;
  for (int number = 0; number < kSignatureDrives; ++number) {
    // Drives that cannot be read or are not MBR-partitioned add nothing to the set.
    auto layout = plat::storage::read_layout(number);
    if (layout && layout->style == plat::storage::PartitionStyle::Mbr)
      used.insert(layout->mbr_signature);
  }
  uint32_t signature = kFirstDiskSignature;
  std::mt19937 random(std::random_device{}());
  // The fixed first candidate goes through the same test as the random ones, and zero is rejected
  // even when no disk uses it.
  while (signature == 0 || used.count(signature) != 0)
    signature = static_cast<uint32_t>(random());
  return signature;
}

bool IsSystemVolumeRequestAnswered() {
  auto drive = plat::letters::system_drive();
  if (!drive)
    return false;
  auto volume = plat::letters::volume_of_letter(*drive);
  // Only a partition is a volume that requests reach.
  if (!volume || volume->kind != plat::letters::VolumeEntry::Kind::Partition)
    return false;
  // The volume is addressed by its disk and byte range, both taken from the partition entry.
  plat::device::Target target;
  target.kind = plat::device::Target::Kind::Volume;
  target.disk = volume->disk;
  target.offset = volume->partition.offset;
  target.length = volume->partition.length;
  std::vector<uint8_t> answer(kSystemVolumeTestAnswerSize);
  // The contents of the answer are dropped; only the success of the request counts.
  return plat::device::control(target, kSystemVolumeTestCode, {}, answer).ok();
}
