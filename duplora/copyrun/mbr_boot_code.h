// The master boot program of a disk converted to MBR: bytes 0-439 of sector 0 (the disk
// signature, the table and 55 AA follow it). Written in-house; its source is
// mbr_boot_code.asm beside this file.
//
// It starts the boot record of the single active primary partition: the record is loaded at
// 0:7C00 and entered with DL the boot drive and DS:SI its table entry. A damaged table
// ("Invalid partition table"), a failed read ("Error loading operating system") and a boot
// record without 55 AA ("Missing operating system") show their text and halt; a table without
// an active entry hands the start to the next boot device.
#pragma once

#include <cstdint>

inline constexpr uint32_t kMbrBootCodeBytes = 440;
// Bytes 437-439: the offsets of the three messages less 0x100, counted from the sector's start.
inline constexpr uint32_t kMbrMessageOffsetsAt = 437;

extern const uint8_t kMbrBootCode[kMbrBootCodeBytes];
