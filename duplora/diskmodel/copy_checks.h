// Checks before a copy that may run without a user: room on the system drive for the source
// protection's temporary file.
#pragma once

#include <cstdint>

// 1 when the system drive (the drive-table record whose letter is the system folder's) has
// more than extraBytes / 2^20 + g_EwfTempSizeMB + 200 MiB free; else 0 with a level-4 line.
int CheckTempFileFreeSpace(uint64_t extraBytes);
