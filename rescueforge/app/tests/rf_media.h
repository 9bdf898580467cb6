// Test media for the boot-media maker's outputs: a media folder in the layout a build leaves
// (boot managers, Boot, EFI, sources\boot.wim) and boot files: a BIOS boot program and a UEFI
// boot image that is a FAT image holding EFI/BOOT/BOOTX64.EFI.
#pragma once

#include <filesystem>
#include <string>

namespace rftest {

// Writes the media folder; `bootWimBytes` sets the size of sources/boot.wim (sparse).
bool MakeMediaFolder(const std::filesystem::path &media, uint64_t bootWimBytes = 300000);

// Writes etfsboot.com (4 KiB) and efisys.bin (a 1.44 MB FAT image made by mkfs.fat and mcopy)
// into `folder`. False when the tools are missing.
bool MakeBootFiles(const std::filesystem::path &folder);

// SHA-256 of a file, lower-case hex.
std::string FileSha256(const std::filesystem::path &file);

} // namespace rftest
