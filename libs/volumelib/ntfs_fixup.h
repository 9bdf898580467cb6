// The update-sequence (fixup) helpers of multi-sector NTFS records. They live in the platform
// layer beside the record layouts, whose own NTFS reader uses them too; the volume library and
// the copy engine reach them through this header.
#pragma once

#include "platform/ntfs_fixup.h"
