// The identity rewrite of a target layout: CProcessDiskInfo::UpdateIdentityReferences, declared
// with its class in process_disk_info.h and defined beside the volume library's hive edits it
// drives.
//
// For a GPT layout, every pair of a target volume V and a record R copied from a partition that
// had a drive letter or a Windows installation is visited: when R's source held Windows, the
// MountedDevices records of "C:\Windows\System32\config\SYSTEM" on V (R's letter in place of C)
// that named R's source unique GUID are moved to R's new one; when R's source was the EFI system
// partition, (disk GUID, source unique GUID) becomes (disk GUID, R's unique GUID) throughout
// "C:\EFI\Microsoft\Boot\BCD" and "C:\EFI\NEC\Boot\BCD" on V. Volumes without these files are
// left alone by the volume library.
#pragma once

#include "duplora/diskmodel/process_disk_info.h"
