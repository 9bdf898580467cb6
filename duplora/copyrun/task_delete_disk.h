// The erase step of an add-copy run: locks the target's volumes, zeroes its first and last
// 2048 sectors and creates an empty MBR or GPT layout with a fresh identity.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace plat::storage {
class Volume;
}

class CTaskDeleteDisk {
public:
  CTaskDeleteDisk();
  virtual ~CTaskDeleteDisk();
  CTaskDeleteDisk(const CTaskDeleteDisk &) = delete;
  CTaskDeleteDisk &operator=(const CTaskDeleteDisk &) = delete;

  // Stores the disk and the style of the new layout (gpt != 0: GPT). 0 (logged) for a disk
  // number of 0x80 or more.
  virtual int Initialize(uint8_t disk, int gpt);
  // Runs the erase. 1 on success; 0 when the disk is unknown, refused (the running system's or
  // the source disk, or a volume that stays mounted), or a step failed.
  virtual int Operation();

  // Locks one lettered volume and keeps the lock. Nonzero on success.
  int LockDrive(char letter);
  // Unlocks and releases every lock the task holds.
  void UnLockDrive();

  uint8_t GetDiskNumber() const { return m_DiskNumber; }
  uint8_t GetStyle() const { return m_Style; }

private:
  int EraseDiskLayout();
  int LockVolumes();

  uint8_t m_DiskNumber = 0xFF;
  uint8_t m_Style = 2; // 1 GPT, 0 MBR, 2 not set
  std::vector<std::unique_ptr<plat::storage::Volume>> m_Locks;
};
