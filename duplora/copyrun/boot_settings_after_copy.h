// Finishing a boot-time copy at the next start of the Windows build: the copy still names the
// source disk in its boot configuration and mounted-device records, and its sector 0 was left
// without the boot signature so the running system does not take it in half-finished.
#pragma once

#include <cstdint>

// Rewrites, on the target disk, the BCD store ("\Boot\BCD") and the SYSTEM hive
// ("\Windows\system32\config\SYSTEM", then "\WINNT\...") of the copy of every partition of
// the source disk's table, with or without a drive letter, from (source signature, partition
// offset) to (target signature, the same offset), for every such partition's offset; then writes
// the boot signature 0x55 0xAA back into the target's sector 0. `targetSignature` points at the
// target's 4 signature bytes. TRUE when the target was finished. FALSE when a disk does not open,
// the source's table cannot be read, the target's sector 0 does not carry the expected signature or
// already carries the boot signature (nothing is written then), when a store or hive that exists
// could not be rewritten (the boot signature then stays off, so the unfinished copy is not taken
// for a finished one), or when the boot signature cannot be written. Volumes without these files
// are passed over.
int FixBootSettingsAfterBootCopy(const uint32_t *sourceSignature, const uint8_t *targetSignature,
                                 uint8_t sourceDisk, uint8_t targetDisk);
