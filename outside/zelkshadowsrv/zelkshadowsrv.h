/* Stand-in of the outside snapshot service library ZelkShadowSrv: freezes one lettered volume
 * and serves reads of its disk from the frozen view.
 *
 * One snapshot per process. CreateVSSVolume names the volume ("\\.\C:", UTF-8);
 * StartVSSService takes the snapshot into a temporary area of the given size under the
 * machine's run/ folder: the volume's bytes as they stand at that moment. A volume larger
 * than the area is refused (ERROR_DISK_FULL, 112), as is a start without a prepared volume
 * (ERROR_INVALID_FUNCTION, 1). While it runs, reads of the volume's disk through
 * ReadVSSDiskSector answer the frozen bytes inside the volume and the disk's own bytes outside
 * it. StopVSSService drops the area. Every answer is nonzero for success; GetVSSErrorCode
 * gives the Windows error number of the last failure (0 after a success).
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
