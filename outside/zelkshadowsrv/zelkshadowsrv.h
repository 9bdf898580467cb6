/* Stand-in of the outside snapshot service library ZelkShadowSrv: keeps a point-in-time view
 * of one lettered volume through the snapshot disk filter ShadowBlk and serves reads of its
 * disk from that view.
 *
 * One snapshot per process. CreateVSSVolume names the volume ("\\.\C:", UTF-8).
 * StartVSSService creates the filter's difference area, a file "zelkshadowsrv.tmp" of the given
 * size in the root of a lettered volume of another fixed disk (the first in letter order that
 * takes it), so that the protected volume, and a copy of it, never hold the area; only when no
 * such volume takes it does the area go into the protected volume's own root. The file's space
 * is taken without writing it where the file system allows. The start finds the area's runs on
 * its disk in that volume's own structures, registers the protected volume with the filter and
 * starts the snapshot on the area's disk; ShadowBlk then saves the old content of every part of
 * the volume before it is overwritten. A start without a prepared volume is refused
 * (ERROR_INVALID_FUNCTION, 1), as is one while the filter is not loaded
 * (ERROR_SERVICE_NOT_ACTIVE, 1062) or when the area file cannot be made. While it runs, reads
 * of the volume's disk through ReadVSSDiskSector answer the volume as it stood at the start and
 * the disk's own bytes outside it. StopVSSService ends the snapshot and deletes the file. Every
 * answer is nonzero for success; GetVSSErrorCode gives the Windows error number of the last
 * failure (0 after a success).
 *
 * A disk handle is the main program's open physical disk (plat::storage::Disk). */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZSS_EXPORT __attribute__((visibility("default")))

ZSS_EXPORT int CreateVSSVolume(const char *volumePath);
ZSS_EXPORT int StartVSSService(uint32_t sizeMB);
ZSS_EXPORT int StopVSSService(void);
ZSS_EXPORT int CheckVSSIsRunning(char driveLetter);
ZSS_EXPORT int CheckDiskVSSEnable(void *disk);
ZSS_EXPORT int ReadVSSDiskSector(void *disk, uint64_t byteOffset, uint64_t byteCount, void *buffer,
                                 uint32_t bufferSize, uint32_t *bytesRead);
ZSS_EXPORT int GetVSSTempUse(uint32_t *used, uint32_t *total);
ZSS_EXPORT uint32_t GetVSSErrorCode(void);

#ifdef __cplusplus
}
#endif
