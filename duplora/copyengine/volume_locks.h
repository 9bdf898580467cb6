// The volume locks held by drive letter: the erase of the target and the per-partition
// preparation of the copy lock the target's volumes here (one lock per letter) so that nothing
// else writes to them while the copy does.
#pragma once

#include <memory>

namespace plat::storage {
class Volume;
} // namespace plat::storage

// The held volume locks, by letter ('A' + index); an empty entry holds none. Shared by the
// erase and the per-partition locking of the copy run (never both at once).
extern std::unique_ptr<plat::storage::Volume> g_VolumeLocks[26];

// Opens the volume of the upper-case letter for writing and locks it. nullptr when either
// fails, each failure logged with its code: a failed open at openFailLevel under the caller's
// name, a failed lock at level 1 under "LockDrive".
std::unique_ptr<plat::storage::Volume> OpenLockedVolume(char letter, const char *caller,
                                                        int openFailLevel);

// Locks the lettered volume and keeps the lock in g_VolumeLocks (replacing one already held).
// Nonzero on success; 1 for letter 0; 0 for a character that is no letter or a failure.
int LockDrive(char letter);
// Unlocks and releases the held lock of the letter; nonzero on success, else 0.
int UnLockDrive(char letter);
// Unlocks and releases every held lock; answers the number unlocked.
int UnlockAllDrives();
// Releases every held lock without an explicit unlock.
void CloseAllVolumeLocks();
