// Per-partition preparation of a copy and the copy run's progress lines: how a source partition
// may be copied (through its file system or every sector), making it safe to read (volume lock,
// or protection in the Windows build), and the start and completion lines of the progress
// window; the message-box helpers of the copy code (its progress lines and texts are in
// duplora/diskmodel/copy_progress.h, included here for its callers).
//
// Runs on the copy worker. Lines go through AppendCopyMessage (logged at level 1 with ">> ");
// boxes through plat::prompt.
#pragma once

#include <cstdint>
#include <string>

#include "duplora/diskmodel/copy_progress.h"
#include "duplora/diskmodel/logic_records.h"
#include "duplora/diskmodel/sector_io.h"

// Copy methods of a partition.
inline constexpr int kCopyMethodSectors = 0;    // every sector
inline constexpr int kCopyMethodFileSystem = 1; // through the file system

// Decides the copy method of the source partition (method := 0 first), prepares it (locks a
// sector-copied lettered volume, asking whether to retry, go on unlocked or stop; protects a
// file-system-copied volume in the Windows build) and adds its start line. The caller sets
// *locked to 0 beforehand; it is 1 when this call locked the volume. 1 to copy, 0 to stop the
// run. tempDriveLetter and tempSizeMB name the protection's temporary file.
int SetPerCopyInfomation(char tempDriveLetter, int tempSizeMB, LogicDRIVE *source, int *method,
                         int *locked);
// Whether the copy run protects the source before copying it: a file-system copy of a lettered
// volume by the Windows build while a Windows runs beside it.
bool NeedsSourceProtection(const LogicDRIVE &source);
// Starts the protection the run will need for `source` before the copy's first write to its
// target, so that a protection that cannot start stops the copy with the target untouched. The
// run's SetPerCopyInfomation takes the protection over. 1 when started (or none is needed), 0
// when it could not start (its message shown).
int StartProtectionAhead(char tempDriveLetter, int tempSizeMB, const LogicDRIVE &source);
// Whether the protection the run will need for `source` could start, asked before the copy's
// first write to its target for the volumes whose protection starts later in the run: the
// methods protect one volume at a time, so a later volume's protection starts only after the
// target was erased. 1 when it could (or none is needed), 0 when it could not (logged; the
// service's message shown).
int CheckProtectionAhead(const LogicDRIVE &source);
// Ends a protection of StartProtectionAhead that no run took over (the copy did not start, or
// stopped before that volume); nothing when there is none.
void ReleaseProtectionAhead();
// The method SetPerCopyInfomation would choose for the source, without preparing anything.
int GetPerCopyMethod(const LogicDRIVE &source);
// After a good copy: unlocks (when locked), ends the protection (Windows build) and adds the
// completion line. 1, or 0 when the protection could not be ended.
int FinishPerCopyInformation(LogicDRIVE *source, int locked);
// After a failed copy: unlocks and ends the protection of a lettered source.
void CancelPerCopyInformation(LogicDRIVE *source, int locked);

// A message box of Windows' style bits (buttons in the low nibble, icon in 0xF0); answers the
// button pressed as Windows numbers it (IDOK 1, IDCANCEL 2, IDYES 6, IDNO 7). Logged by its icon.
int ShowMessageBox(const char *text, unsigned style);
// Copies string-table text `id` into buffer (length bytes, terminator included). When it does
// not fit, shows string 202 and answers 0; else 1.
int LoadStringToBuffer(unsigned id, char *buffer, int length);
// Closes a disk handle of OpenPhysicalDrive. TRUE.
int CloseDiskHandle(DiskHandle handle);

// Source protection of the Windows build, installed by the protection code. Without it the
// Windows build cannot protect a live source and stops before copying it.
struct SourceProtectionService {
  // Starts protection of the lettered volume; TRUE on success. mode 1 memory, 3 temporary file.
  int (*Start)(char letter, char tempDriveLetter, int tempSizeMB, uint64_t startSector, int mode);
  // Ends it; TRUE on success.
  int (*Stop)(char letter);
  // TRUE while the lettered volume is protected.
  int (*IsProtected)(char letter);
  // TRUE when protection of the lettered volume (usedBytes in use) could start now. Null: the
  // method cannot tell before it starts.
  int (*CanStart)(char letter, uint64_t usedBytes);
};
void SetSourceProtectionService(const SourceProtectionService *service);
// The installed service; null when none.
const SourceProtectionService *GetSourceProtectionService();
