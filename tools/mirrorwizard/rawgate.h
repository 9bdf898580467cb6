// Enabling the outside disk filter driver RawGate for a removable clone target, and the
// Windows PE test the clone tool uses.
//
// RawGate is no deliverable of the suite: the engine only reads the disk class's upper-filter
// list and sends IOCTL_ENABLE_RAWGATE to the disk, relying on nothing but the request's success.
// Boxes are error boxes (stop icon, OK) shown through plat::prompt.
#pragma once

#include "tools/common/rawgate_filter.h" // IOCTL_ENABLE_RAWGATE
#include "tools/common/windows_pe.h"

#include <cstdint>

// TRUE when the disk is not removable (only removable targets are prepared) or the driver was
// enabled for it; FALSE after an error box. The disk number is given without its 0x80.
int EnableRawGateForDisk(int disk);

// TRUE when "rawgate" directly follows "PartMgr" in the disk class's "UpperFilters"; FALSE after
// an error box naming what is missing or misplaced.
int CheckRawGateFilter();
