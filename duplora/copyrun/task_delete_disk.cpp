// The add-copy run's erase step: volume locks, zeroed table areas and a fresh empty layout.
#include "duplora/copyrun/task_delete_disk.h"

#include <cstring>
#include <string>

#include "duplora/base/log.h"
#include "duplora/base/option_settings.h"
#include "duplora/copyengine/gpt_table_writer.h"
#include "duplora/copyrun/target_erase.h"
#include "duplora/diskmodel/disk_map.h"
#include "duplora/diskmodel/gpt_helpers.h"
#include "duplora/diskmodel/physical_disk_reader.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/letters.h"
#include "platform/storage.h"
#include "platform/volume.h"

namespace {

// Serves both as the size of the area cleared at each end of the disk and as the largest single
// write, so with 512-byte sectors one buffer of zeros is 1 MiB.
constexpr uint64_t kEraseSectors = 2048;

void LogFalse(const char *function, int line) {
  WriteLog(4, "FALSE: %s %s %d", "TaskDeleteDisk", function, line);
}

// Zeroes `count` sectors from `first` through the disk object, 2048 at a time at most.
bool ZeroSectors(const CLogicDiskInfo &info, uint64_t first, uint64_t count) {
  // Allocated once at full chunk size; a shorter last chunk writes only its first n sectors. A
  // count of 0 writes nothing and succeeds.
  std::vector<uint8_t> zeros(kEraseSectors * info.m_BytesPerSector, 0);
  while (count > 0) {
    const uint32_t n = static_cast<uint32_t>(std::min(count, kEraseSectors));
    if (!info.WriteSectors(first, n, zeros.data()))
      return false;
    first += n;
    count -= n;
  }
  return true;
}

} // namespace

// Defined here with the destructor because the header only forward-declares Volume, and destroying
// m_Locks needs the complete type.
CTaskDeleteDisk::CTaskDeleteDisk() = default;

CTaskDeleteDisk::~CTaskDeleteDisk() = default;

int CTaskDeleteDisk::Initialize(uint8_t disk, int gpt) {
  // A rejected number leaves the members as they were; on a new task m_Style stays 2, which
  // Operation refuses.
  if (disk >= 0x80) {
    LogFalse(__PRETTY_FUNCTION__, __LINE__);
    return 0;
  }
  m_DiskNumber = disk;
  m_Style = gpt != 0 ? 1 : 0;
  return 1;
}

int CTaskDeleteDisk::LockDrive(char letter) {
  const char up = static_cast<char>(letter >= 'a' && letter <= 'z' ? letter - 'a' + 'A' : letter);
  WriteLog(1, "CTaskDeleteDisk::LockDrive: %c ドライブをロックします。", up);
  // Operation ignores a failure here: LockEveryVolumeOfDisk later tries each volume not yet
  // covered and stops the erase if one cannot be locked.
  auto volume = OpenLockedVolume(up, "CTaskDeleteDisk::LockDrive", 4);
  if (!volume)
    return 0;
  m_Locks.push_back(std::move(volume));
  return 1;
}

void CTaskDeleteDisk::UnLockDrive() {
  unsigned long number = 1;
  for (auto &held : m_Locks) {
    if (!held)
      continue;
    // A failed unlock is only logged; the volume object is released either way. Clearing the list
    // makes a second call harmless.
    if (auto st = held->unlock(); st)
      WriteLog(1, "CTaskDeleteDisk::UnLockDrive: ドライブのロックを解除(%lu)", number);
    else
      WriteLog(1, "CTaskDeleteDisk::UnLockDrive: ドライブのロックを解除(%lu, return %lu)", number,
               static_cast<unsigned long>(st.error().code));
    held.reset();
    ++number;
  }
  m_Locks.clear();
}

int CTaskDeleteDisk::Operation() {
  CLogicDiskInfo *info = FindLogicDiskInfo(m_DiskNumber);
  if (info == nullptr || m_Style > 1) {
    ErrorMessageBox("CTaskDeleteDisk::OperationTask: disk info error.");
    return 0;
  }
  if (IsEraseRefusedDisk(m_DiskNumber)) {
    LogFalse(__PRETTY_FUNCTION__, __LINE__);
    return 0;
  }
  std::vector<CLogicPartitionInfo *> partitions;
  info->GetPartitionList(partitions);
  for (const CLogicPartitionInfo *p : partitions) {
    const char16_t letter = p->m_DriveLetter;
    if ((letter >= u'A' && letter <= u'Z') || (letter >= u'a' && letter <= u'z'))
      LockDrive(static_cast<char>(letter));
  }

  std::vector<uint8_t> sector(info->m_BytesPerSector ? info->m_BytesPerSector : 512);
  // EraseDiskLayout can return early with locks still in m_Locks, so they are released here; once
  // it reaches its end it has already released them.
  if (!EraseDiskLayout()) {
    LogFalse(__PRETTY_FUNCTION__, __LINE__);
    UnLockDrive();
    return 0;
  }
  // Writes sector 0 back exactly as read: this tests that the disk still takes reads and writes
  // without altering the new layout.
  if (!info->ReadSectors(0, 1, sector.data()) || !info->WriteSectors(0, 1, sector.data())) {
    LogFalse(__PRETTY_FUNCTION__, __LINE__);
    return 0;
  }
  return 1;
}

int CTaskDeleteDisk::EraseDiskLayout() {
  CLogicDiskInfo *info = FindLogicDiskInfo(m_DiskNumber);
  DiskHandle disk = OpenPhysicalDrive(m_DiskNumber);
  if (info == nullptr || disk == nullptr)
    return 0;
  struct Closer {
    DiskHandle d;
    ~Closer() { ClosePhysicalDrive(d); }
  } closer{disk};
  // Taken before the zeroing, since the locks, the letter lookup and the MountedDevices cleanup
  // all need the old partitions.
  auto layout = disk->layout();
  if (!layout)
    return 0;
  // A volume that stays mounted (by the system, or with files open) would see its disk
  // rewritten under it: nothing is written then.
  if (!LockEveryVolumeOfDisk(m_DiskNumber, *layout, m_Locks))
    return 0;

  const uint64_t total = disk->sector_count();
  const uint64_t head = std::min(kEraseSectors, total);
  // Keeps the two areas from overlapping: 3000 sectors give head 2048 and tail 952 from sector
  // 2048; 1000 sectors give head 1000 and tail 0.
  const uint64_t tail = total > head ? std::min(kEraseSectors, total - head) : 0;
  if (!ZeroSectors(*info, 0, head) || !ZeroSectors(*info, total - tail, tail))
    return 0;

  plat::Guid fresh;
  GenerateGuid(&fresh);
  std::string letters;
  // Letters are collected before forget_disk is called for this disk.
  for (const auto &p : layout->partitions)
    if (auto v = plat::letters::volume_at(m_DiskNumber, p.offset); v && v->letter != 0)
      letters += v->letter;
  if (!GetSettings()->IsWindowsPE())
    ForgetMountedDevicesOfDisk(*layout, letters);

  const bool gpt = m_Style == 1;
  // The result is kept until the end, so a failed creation still gets the re-read and the
  // unlocking. A failed re-read is logged but does not change it.
  const int created = CreateErasedLayout(disk, gpt, fresh.bytes.data());
  (void)plat::letters::forget_disk(m_DiskNumber);
  if (auto st = disk->reread_layout(); !st)
    WriteLog(4, "DeleteTargetHDD: IOCTL_DISK_UPDATE_PROPERTIES エラー (%lu).",
             static_cast<unsigned long>(st.error().code));
  UnLockDrive();
  plat::sleep_ms(1000);
  return created;
}
