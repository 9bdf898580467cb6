// Source protection of the Windows build: the start and the end of the write filter's
// protection of one volume (its temporary file, used-cluster bitmap and driver conversation),
// or of the snapshot library's, as the settings choose. Results are BOOL-like (1 TRUE, 0
// FALSE). Only the Windows build calls these.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/volume.h"

// Name of the temporary file on the temporary-file drive.
inline constexpr const char *kEwfTempFileName = "%c:\\zelkshadow.bak";

// Starts protection of the lettered volume: TRUE while it runs, and also for a file system
// that is not protected (the copy goes on unprotected). mode 3: hard-disk mode, any other
// value memory mode. partitionStart is the volume's first sector as the copy counts it.
int StartEwfService(char volume, char tempDrive, uint32_t tempSizeMB, uint64_t partitionStart,
                    uint8_t mode);
// The enable conversation with the write filter: temporary-file disk, bitmap, enable request.
// A refusal, and an answer other than the driver's fixed one, end the protection again.
int SetProtectDriver(char volume, char tempDrive, const uint8_t *bitmap, uint32_t bitmapLength,
                     const uint8_t *request, uint32_t requestLength);
// IOCTL_SET_EWFFILE_DISK on the temporary file's volume.
int GetEwfDiskObject(char tempDrive);
// IOCTL_GET_BITMAP with the bitmap as input (one try).
int SendBitmapToEWF(const plat::storage::Volume &volume, const uint8_t *bitmap, uint32_t length);
// IOCTL_GET_EWF_ERROR's byte; 255 when the request fails.
uint8_t GetEwfErrorCode(const plat::storage::Volume &volume);
// IOCTL_SET_VOLUME_LENGTH with the exFAT length; TRUE whenever the volume opens.
int SetEwfVolumeLength(char volume, const uint64_t *length);
// Ends the protection by the chosen method (the write filter: IOCTL_FLUSH_EWF).
int StopEwfService(char volume);
// IOCTL_PROTECT_MBR; FALSE without a message when the volume does not open.
int ProtectMbr(char volume);

// The driver file "<system folder>\drivers\volguard.sys" and its version tag "C": major two
// digits, a point, minor one digit, in its version resource's Comments.
int CheckDriverFile();
int CheckDriverVersion();
int ReadDriverVersionTag(const std::string &path, uint32_t &major, uint32_t &minor);

// Whether protection of the volume could start now by the chosen method, asked before the copy
// writes its target for each volume whose protection starts only later in the run: the volume
// opens for reading and writing, the write filter answers its state request on it, and the
// pre-copy check of memory and temporary-file room passes (CheckProtectResources, which shows
// its message when it does not). TRUE when it could; FALSE, logged at level 4, when not.
int CanStartEwfService(char volume, uint64_t usedBytes);

// The snapshot method.
int StartZelkShadowService(char volume, char tempDrive, uint32_t tempSizeMB);
int StopZelkShadowService();
int StopZelkShadowServiceThread();

// Makes these the copy run's source protection (SetSourceProtectionService). loadFilter, when
// given, is called before each start by either method so that the filters run in this
// program's model of the device stack.
void InstallSourceProtection(std::function<void()> loadFilter = {});
