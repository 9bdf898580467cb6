// The copy plan variables the job record is built from.
#include "duplora/diskmodel/copy_job_record.h"

#include "duplora/base/log_place.h"

CopyJobRecord g_PendingJob{};
uint8_t g_JobSourceDisk = 0;
uint8_t g_JobTargetDisk = 0;
int32_t g_JobTargetCount = 0;

LogicDRIVE g_TargetLayout[kMaxLogicDrives]{};
int32_t g_TargetLayoutCount = 0;
int32_t g_GeometryDiffers = 0;

int32_t g_CommandLineMode = 0;
int32_t g_SettingsFileMode = 0;
int32_t g_SourceDiskNumber = -1;
int32_t g_TargetDiskNumber = -1;
int32_t g_DeadCopy = 0;
uint32_t g_SettingsSourceSignature = 0xFFFFFFFF;
uint32_t g_SettingsTargetSignature = 0xFFFFFFFF;
int32_t g_IgnoreDiskIds = 0;
int32_t g_MoveRecoveryFirst = 0;
int32_t g_AlignFirstPartition = 0;
int32_t g_ShutdownAfterCopy = 0;
int32_t g_WindowsFound = 0;
int32_t g_WindowsPartitionIndex = -1;

namespace {
// The log asks before each line which disks the copy uses, so it never writes onto them.
const bool g_LogKnowsCopyDisks =
    (SetCopyDiskQuery([] { return std::pair<int, int>(g_SourceDiskNumber, g_TargetDiskNumber); }),
     true);
} // namespace
