// The machine's recorders over libburn: file-backed recorders of a test machine, optical
// drives of the host.
//
// On a test machine every recorder of machine.json is a libburn "stdio:" pseudo-drive on its
// image file. libburn writes such a file like an always-blank random-access disc, so what a
// disc in a tray would add is kept here: whether a medium is in (machine.json "medium", and
// the tray state of this process), whether it can be written ("read_only": a pressed DVD ROM),
// and whether it is blank (an empty or missing image file). A writable medium is a DVD-RW; an
// erase empties the file (a full erase overwrites it with zeros first), a burn replaces it.
//
// On the host the recorders are the drives libburn's scan finds, in its order; each operation
// grabs the drive and releases it again, so no drive stays locked between calls. They are
// given the drive letters from D on that no volume of the machine uses.
#pragma once

#include <memory>

#include "libs/opticalwriter/recorder.h"

namespace opticalwriter {

// Creates the disc master of the current machine, read anew from its description
// (plat::reset_machine(), plat::current_machine()). Fails with
// OPTICAL_E_FAIL when libburn cannot start and with 0x80070000 | the error when the machine
// cannot be loaded.
int32_t CreateMachineDiscMaster(std::unique_ptr<RecorderSource> *master);

// Sectors of the disc a writable file-backed recorder holds (a single-layer DVD).
inline constexpr int32_t kFileDiscSectors = 2295104;

} // namespace opticalwriter
