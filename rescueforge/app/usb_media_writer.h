// Writing a finished media folder onto a USB memory or USB hard disk: new partitions (one boot
// partition, or a boot and a data partition), their formats, the boot code, the file copy and
// the hiding of the partitions afterwards. Runs on the build worker; reports through
// PostStepText and asks through message boxes.
#pragma once

#include <cstdint>
#include <string>

#include "rescueforge/app/usb_disk.h"

// The USB job.
struct THREAD_PARAM {
  char bootLetter = 0;          // boot partition's letter: given to reuse a boot drive, else found
  std::string mediaFolder;      // what goes onto the boot partition (builder path)
  std::string volumeLabel;      // label of the boot partition, at most 11 characters
  int diskNumber = -1;          // the USB disk; -1 not set
  int hidePartitions = 0;       // hide the partitions after the copy
  uint64_t bootPartitionMB = 0; // boot partition size of a two-partition device
  int result = 0;               // 0 not run, 1 finished, 2 failed
  int mbrOnly = 0;              // a two-partition USB memory: always MBR
  char dataLetter = 0;          // data partition's letter, found by the partitioning
  int removableMedium = 0;      // a two-partition USB memory: hiding by the hidden bit
  int existingImage = 0;        // the media folder is an existing image's "media" folder
  UsbDiskIdentity identity;     // the disk as the user chose it
};

// Labels of the two partitions of a two-partition device.
inline constexpr const char *kBootLabel = "ZELKPETOOL";
inline constexpr const char *kDataLabel = "ZELKPEDATA";

// The file system a boot partition of `partitionBytes` gets: "fat32" below 32 GiB, "ntfs" from
// 32 GiB on, and "ntfs" whenever a media file is 4 GiB or larger (FAT32 cannot hold it).
std::string ChooseUsbFileSystem(uint64_t partitionBytes, uint64_t largestFileBytes);

// Total and largest file size below a folder (builder path); false when it cannot be read.
bool MeasureMediaFolder(const std::string &folder, uint64_t &totalBytes, uint64_t &largestBytes);

int MakeBootPartitionToUsbMemory(THREAD_PARAM *job);
int MakeBootPartitionToUsbHdd(THREAD_PARAM *job);
int SetHiddenToUsbPartitions(THREAD_PARAM *job);
int CopyPEFilesToUsbMemory(THREAD_PARAM *job);

// The whole USB output: the partitioning for the job's kind (two partitions when
// `bootPartitionMB` is set), the copy and, when asked, the hiding. Sets `result` and answers
// whether partitioning and copy succeeded.
int WriteUsbMedia(THREAD_PARAM *job);

// The wait after a partition step of the `attempt`-th try (1-based): 5, 10, then 15 seconds.
uint32_t UsbStepWaitMs(int attempt);
