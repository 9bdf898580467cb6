// Edits of Windows boot configuration data stores (BCD hives): device elements moved to a new
// disk and partition identity, loader paths switched between BIOS and UEFI, the boot
// manager's default entry read and set, and 16-byte identities replaced throughout a store.
//
// Identities are 16 bytes: for a GPT disk the disk GUID and the partition's unique GUID; for
// an MBR disk the signature (u32) and the partition's start in bytes (u64), each followed by
// zero bytes. In a device element ("Element" of 11000001, 21000001, 31000003) the partition
// identity lies at 32, the partition style at 48 (2^32 MBR, 0 GPT) and the disk identity at
// 56; a device nested in a file device (RAM disk, SDI) has them at 84 and 108. Entries that
// take a path load and write the store through the whole-file I/O (see hive_engine.h);
// entries that take an image edit it in place and never write.
#pragma once

#include <cstdint>

extern "C" {

// Boot modes of bcd_repair_boot_entries.
constexpr int kBcdModeBios = 0;      // BIOS boot from an MBR disk
constexpr int kBcdModeMbrUefi = 255; // UEFI boot from an MBR disk; other values: GPT and UEFI

// Moves MBR device elements from (old signature, old byte offset) to the new pair: an element
// whose signature is the old or the new one gets the new signature, and its offset the new
// one when it was the old. 1, or 0 when the store cannot be loaded. All four numbers
// 0xFFFFFFFF: 1 at once.
int bcd_change_device(void *handle, uint64_t start, const char *path, uint32_t old_signature,
                      uint64_t old_offset, uint32_t new_signature, uint64_t new_offset);
// Replaces every occurrence of old A by new A, then of old B by new B, in the whole store
// file; the number of replacements (0 also when all four are zero or the store is missing).
// A pair whose old identity is all zero is skipped.
uint32_t hive_replace_guid_pairs(void *handle, uint64_t start, const char *path,
                                 const uint8_t *old_a, const uint8_t *old_b, const uint8_t *new_a,
                                 const uint8_t *new_b);
// Partition identities (16 bytes each, at most `capacity`) of the application devices of the
// boot manager's display order; the number written.
uint32_t bcd_get_display_devices(void *handle, uint64_t start, const char *path, uint8_t *out,
                                 uint32_t capacity);
// Partition identity of the default entry's application device; `out` is untouched when a
// step fails.
void bcd_get_default_device(uint8_t *image, uint32_t length, uint8_t *out);
// Makes the first display-order entry whose application device has `identity` the default;
// 1 when one matched and was set, else 0.
int bcd_set_default_by_device(uint8_t *image, uint32_t length, const uint8_t *identity);
// Moves device elements from the old disk and partition identities to the new ones and
// switches loader paths for `mode`. With `sdi_only` only RAM-disk SDI devices take the new
// partition identity in the direct form. 1 (also at once when a new identity is all zero),
// 0 when the image does not open as a hive.
int bcd_repair_boot_entries(uint8_t *image, uint32_t length, const uint8_t *old_disk,
                            const uint8_t *old_partition, const uint8_t *new_disk,
                            const uint8_t *new_partition, int mode, int sdi_only);

// Variants no caller of the system uses.
// Sets the MBR signature of application and OS devices that carry one; 1 or 0.
int bcd_set_disk_signature(void *handle, uint64_t start, const char *path, uint32_t signature);
// Replaces a partition GUID in firmware variables and application devices; 1 or 0.
int bcd_replace_gpt_partition(void *handle, uint64_t start, const char *path,
                              const uint8_t *old_identity, const uint8_t *new_identity);
// Sets hold a disk GUID and two partition GUIDs (48 bytes). 1 or 0; four numbers -1: 1.
int bcd_change_device_gpt(void *handle, uint64_t start, const char *path, uint32_t n1, uint32_t n2,
                          uint32_t n3, uint32_t n4, const uint8_t *old_set, const uint8_t *new_set);
// Whether a device element of the volume's store ("C:\efi\microsoft\boot\BCD", else
// "C:\boot\BCD" beside "C:\bootmgr") names the partition: by disk GUID and one of the two
// partition GUIDs (32 bytes) in an EFI store, by signature and byte offset in a BIOS store.
int bcd_has_device(void *handle, uint64_t start, uint32_t signature, uint64_t offset,
                   const uint8_t *disk_guid, const uint8_t *partition_guids);
// 1 and the partition identity of the first display-order entry whose application device is
// none of the `count` listed identities; else 0.
int bcd_find_foreign_display_device(void *handle, uint64_t start, const char *path,
                                    const uint8_t *identities, uint32_t count, uint8_t *out);
// Replace identities throughout the store, skipping pairs that are equal or have a zero side.
int hive_file_replace_ids3(void *handle, uint64_t start, const char *path, const uint8_t *old1,
                           const uint8_t *new1, const uint8_t *old2, const uint8_t *new2,
                           const uint8_t *old3, const uint8_t *new3);
int hive_file_replace_ids(void *handle, uint64_t start, const char *path, const uint8_t *olds,
                          const uint32_t *count, const uint8_t *news);
// Makes the first display-order entry whose application device has the partition identity
// (or starts at `start_sector` x 512) the default and writes the store; 1 when set.
int bcd_set_default_by_guid_file(void *handle, uint64_t start, const char *path,
                                 const uint8_t *identity);
int bcd_set_default_by_offset_file(void *handle, uint64_t start, const char *path,
                                   uint64_t start_sector);

} // extern "C"
