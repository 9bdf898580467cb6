// The USB disk a boot medium goes to: its identity when the user chose it, checked again right
// before every step that changes it; and the table, format and letter operations the USB
// writer and the target inspection share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/storage.h"

// What identifies the chosen disk: its number and what the disk says of itself.
struct UsbDiskIdentity {
  int diskNumber = -1;
  std::string model;
  std::string serial;
  uint64_t size = 0;
  bool operator==(const UsbDiskIdentity &) const = default;
};

// The identity of a disk as it answers now; nullopt when it cannot be opened.
std::optional<UsbDiskIdentity> ReadUsbDiskIdentity(int disk);

// Whether the drive of `root` ("E:\\") is a USB memory stick: a removable drive on the USB bus
// (logged "<root> をUSBメモリーと判定(ドライブ単位)"), or a drive whose disk is on the USB bus
// and has removable media (a stick that reports itself as a fixed drive; logged "...(ディスク
// 単位)"). A USB hard disk with fixed media is none, nor is a drive without a disk. 1 or 0.
int IsUsbMemoryDrive(const std::string &root);

// Whether the disk under the chosen number is still the chosen one (same model, serial and
// size). Posts and logs the refusal when it is not.
bool VerifyUsbDisk(const UsbDiskIdentity &chosen);

// One partition to create: its size in MiB (0: the rest of the disk), MBR type byte, whether it
// is the MBR's active one.
struct NewPartition {
  uint64_t sizeMiB = 0;
  uint8_t mbrType = 0x0C;
  bool active = false;
};

// Replaces the disk's tables with a new MBR or GPT (basic data partitions) holding the
// partitions, from 1 MiB on, and reads the table back: the partitions must be there as asked.
// Answers their byte offsets and lengths. The old tables are wiped first and the machine's
// kept letters of the disk forgotten.
plat::Result<std::vector<plat::storage::PartitionEntry>>
CreateUsbPartitions(int disk, bool gpt, const std::vector<NewPartition> &parts);

// Writes the boot code into the MBR's first 440 bytes (the table and signature stay) and marks
// the partition `activeNumber` (1-4) active, through the disk's own writes.
plat::Status WriteMbrBootCode(int disk, int activeNumber);

// The MBR boot code: finds the active partition, loads its first sector and starts it.
const std::vector<uint8_t> &MbrBootCode();

// Formats the partition at `offset` with "fat32" or "ntfs" and the label (mkfs.fat, mkntfs),
// then checks the file system the boot sector shows.
plat::Status FormatUsbPartition(int disk, uint64_t offset, const std::string &fileSystem,
                                const std::string &label);

// The partition's letter: the one it has, else the given one (0: the next free letter).
plat::Result<char> EnsurePartitionLetter(int disk, uint64_t offset, char wanted = 0);

// The volume label of a partition read from the disk itself, without a letter or a mount;
// empty when it has none or cannot be read.
std::string ProbePartitionLabel(int disk, uint64_t offset, uint64_t length);

// Sets the MBR type byte of primary entry `number` (1-4) through the disk's own writes.
plat::Status SetMbrPartitionType(int disk, int number, uint8_t type);
// Sets the GPT attribute word of partition `number`.
plat::Status SetGptPartitionAttributes(int disk, int number, uint64_t attributes);
