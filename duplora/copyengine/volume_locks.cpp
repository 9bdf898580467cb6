// The volume locks held by drive letter.
#include "duplora/copyengine/volume_locks.h"

#include "duplora/base/log.h"
#include "platform/storage.h"
#include "platform/volume.h"

// Keeps at most one volume handle per drive letter, so a lock lasts from the call that takes it
// until a separate, later call gives it up. Locking stores the opened and locked volume in the
// letter's slot; unlocking moves it out first, so the slot ends up empty whatever the unlock
// answers. OpenLockedVolume leaves the table alone and hands ownership to its caller.
std::unique_ptr<plat::storage::Volume> g_VolumeLocks[26];

namespace {

using plat::storage::Volume;

// Both cases share a slot: 'c' and 'C' give 2. Check for -1 before indexing.
int LetterIndex(char letter) {
  if (letter >= 'A' && letter <= 'Z')
    return letter - 'A';
  if (letter >= 'a' && letter <= 'z')
    return letter - 'a';
  return -1;
}

// Needs a character LetterIndex accepts; -1 would become '@'.
char Upper(char letter) { return static_cast<char>(LetterIndex(letter) + 'A'); }

} // namespace

std::unique_ptr<Volume> OpenLockedVolume(char letter, const char *caller, int openFailLevel) {
  auto volume = Volume::open(letter, plat::storage::OpenOptions{.write = true});
  if (!volume) {
    WriteLog(openFailLevel, "%s: %c ドライブのオープンに失敗しました。(%lu)", caller, letter,
             static_cast<unsigned long>(volume.error().code));
    return nullptr;
  }
  if (auto st = volume->lock(); !st) {
    WriteLog(1, "LockDrive: %c ドライブのロックに失敗しました。(%lu)", letter,
             static_cast<unsigned long>(st.error().code));
    return nullptr;
  }
  return std::make_unique<Volume>(std::move(*volume));
}

int LockDrive(char letter) {
  // Tested before LetterIndex, whose -1 for 0 would make this a failure.
  if (letter == 0)
    return 1;
  const int index = LetterIndex(letter);
  if (index < 0)
    return 0;
  const char up = Upper(letter);
  WriteLog(1, "LockDrive: %c ドライブをロックします。", up);
  // A lock already held for the letter is replaced: it goes first, or the new handle could
  // never lock the volume beside it.
  g_VolumeLocks[index].reset();
  // A failure stores nullptr, so the earlier lock is gone as well.
  g_VolumeLocks[index] = OpenLockedVolume(up, "LockDrive", 1);
  return g_VolumeLocks[index] ? 1 : 0;
}

int UnLockDrive(char letter) {
  const int index = LetterIndex(letter);
  if (index < 0)
    return 0;
  const char up = Upper(letter);
  WriteLog(1, "UnLockDrive: %c ドライブのロックを解除します。", up);
  std::unique_ptr<Volume> held = std::move(g_VolumeLocks[index]);
  if (!held) {
    WriteLog(1, "UnLockDrive: %c ドライブはロックしていません。", up);
    return 0;
  }
  auto st = held->unlock();
  held.reset();
  if (st)
    return 1;
  if (st.error().code == plat::kInvalidHandle)
    WriteLog(1, "UnLockDrive: %c ドライブのロックを解除しました。", up);
  else
    WriteLog(1, "UnLockDrive: %c ドライブのロック解除に失敗しました。(%lu)", up,
             static_cast<unsigned long>(st.error().code));
  return 0;
}

int UnlockAllDrives() {
  int count = 0;
  // A slot whose unlock fails is emptied too but not counted: three held with one failing answers
  // 2.
  for (int i = 0; i < 26; ++i) {
    std::unique_ptr<Volume> held = std::move(g_VolumeLocks[i]);
    if (!held)
      continue;
    const char up = static_cast<char>('A' + i);
    auto st = held->unlock();
    if (st) {
      ++count;
      WriteLog(1, "UnLockDrive: %c ドライブのロックを解除しました。", up);
    } else if (st.error().code == plat::kInvalidHandle) {
      WriteLog(1, "UnLockDrive: %c ドライブのロックを解除しました。", up);
    } else {
      WriteLog(1, "UnLockDrive: %c ドライブのロック解除に失敗しました。(%lu)", up,
               static_cast<unsigned long>(st.error().code));
    }
  }
  return count;
}

// A later UnLockDrive finds its slot empty and answers 0.
void CloseAllVolumeLocks() {
  for (auto &held : g_VolumeLocks)
    held.reset();
}
