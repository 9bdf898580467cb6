// The NTFS record layouts, field offsets, attribute type codes and system record numbers. They
// live in the platform layer, whose own NTFS reader needs them too; the volume library and the
// copy engine reach them through this header.
#pragma once

#include "platform/ntfs_layout.h"
