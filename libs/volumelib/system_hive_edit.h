// Edits of a copied Windows installation's SYSTEM hive (MountedDevices), boot.ini and boot
// files, made on the target volume through the whole-file I/O.
//
// Every entry sets the current volume to (handle, start) and reaches its file by a path of
// the form "C:\WINDOWS\system32\config\SYSTEM". Hives are loaded, made whole from their logs
// when dirty, edited and written back at their size (see hive_engine.h).
#pragma once

#include <cstdint>

extern "C" {

// Moves every "\DosDevices\A:" .. "Z:" record of "\MountedDevices" whose 24-byte GPT form
// names `old_guid` (bytes 8-23) to `new_guid`. The two numbers are not used. 1 after writing
// the hive back, 0 when the file is missing, the hive does not open or the write fails.
int mounteddevices_replace_gpt(void *handle, uint64_t start, const char *path, uint32_t unused1,
                               uint32_t unused2, const uint8_t *old_guid, const uint8_t *new_guid);
// The same for the 12-byte MBR form: disk signature at 0 and partition byte offset at 4.
int mounteddevices_replace_mbr(void *handle, uint64_t start, const char *path, uint64_t old_offset,
                               uint64_t new_offset, const uint32_t *old_signature,
                               const uint32_t *new_signature);
// Deletes every value of "\MountedDevices" and writes the hive back; 1 or 0.
int mounteddevices_clear(void *handle, uint64_t start, const char *path);
// Makes boot.ini name partition `number`: the number of the first
// "multi(0)disk(0)rdisk(0)partition(" path, and every path with that same number, become
// `number`; other paths stay. 1 also when a path already names `number` (nothing written);
// 0 when the file is missing, no such path exists or a longer number finds no spare blank
// space at the file's end (the file's size cannot change). Handle 0, start 0xFFFFFFFF and
// number -1: 1 at once.
int bootini_set_partition(void *handle, uint64_t start, const char *path, int number);
// Reads a whole file into a zeroed ntfs_malloc buffer (the caller frees it with ntfs_free);
// the bytes read, 0 when the file is missing.
uint64_t volume_load_file(void *handle, uint64_t start, const char *path, uint8_t **buffer);
// Zeroes the 36-byte "BrevaneDriver_Info" value of the DiffLedger service in control sets 001
// to 010 where it exists; 1.
int diffledger_clear_info(void *handle, uint64_t start, const char *path);
// Sets byte 11 of the file to 1 and writes it back; 1, or 0 when missing or shorter.
int bootstat_reset(void *handle, uint64_t start, const char *path);

} // extern "C"
