// A hook for the library's own tests: forget the machine the library has loaded.
//
// The library carries its own copy of the platform layer (symbols stay hidden), so a test
// that switches DUPLORA_MACHINE inside one process must tell this copy as well as its own.
// Not part of the export header; programs never call it.
#include "libs/filekit/filekit.h"
#include "platform/fs.h"
#include "platform/machine.h"

extern "C" FK_EXPORT void FileKitForgetMachine(void) {
  (void)plat::fs::unmount_all();
  plat::reset_machine();
}
