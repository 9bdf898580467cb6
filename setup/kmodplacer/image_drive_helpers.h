// Helpers the installer carries for presenting an image file as a virtual drive, which no
// command of the program invokes: the image path for the maker's file-disk driver, the first
// free drive letter, a volume's file system kind, an MBR disk signature no disk carries, and a
// request test on the system drive's volume.
#pragma once

#include <cstdint>
#include <string_view>

// The file-disk driver's parameters key and the prefix of UNC image paths.
inline constexpr std::string_view kFileDiskParametersKey =
    "SYSTEM\\CurrentControlSet\\Services\\ZELKFILEDISK\\Parameters";
inline constexpr std::string_view kUncDevicePrefix = "\\DosDevices\\UNC\\";
// The first signature tried for a new disk.
inline constexpr uint32_t kFirstDiskSignature = 0x04030201;
// The request the system drive's volume is tested with, and its answer size.
inline constexpr uint32_t kSystemVolumeTestCode = 0x74444;
inline constexpr uint32_t kSystemVolumeTestAnswerSize = 16;

// Stores the image path as REG_SZ "FileName": "\??\" before a drive path; a path that begins
// with a backslash ("\\server\share\x.img") gets the UNC device prefix in place of its first
// two characters. False when the key cannot be made or written.
bool SetFileDiskImagePath(std::string_view imagePath);

// The first letter from C: to Y: that no volume has; 0 when all are taken.
char FindFreeDriveLetter();

// The file system of the letter's volume: 1 FAT, 2 FAT32, 5 NTFS, 0 any other or none.
int GetFileSystemKind(char letter);

// A disk signature that none of physical drives 0 to 39 carries: kFirstDiskSignature when it
// is free, else random nonzero values.
uint32_t FindUnusedDiskSignature();

// Sends kSystemVolumeTestCode to the system drive's volume with a 16-byte answer buffer; true
// when the request succeeds.
bool IsSystemVolumeRequestAnswered();
