// Writing the finished ISO image onto a blank CD or DVD through OpticalWriter, and reading the
// disc back through a read-only open to compare it with the image.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// Whether the optical writer library is ready (its Imapi_Init answered 1).
extern std::atomic<int> g_bImapiReady;
// Size of the last image handed to BurnIsoToDisc in 512-byte blocks.
extern std::atomic<uint64_t> g_nIsoBlocks;
// Set when the user declined to go on with a read-back; stops every later read-back.
extern std::atomic<int> g_bVerifyDeclined;

// The optical writer library's user: its end ends the library's use by this thread.
class CCdrOperate {
public:
  virtual ~CCdrOperate();
  // Opens (open 1) or closes the tray; when the library cannot, an opening is asked of the
  // user. Answers whether the library moved it.
  int MoveTray(char letter, int open);
};

// Before a disc build: closes the tray and waits until the drive (first character of `drive`)
// holds a blank medium, asking the user (Retry or Cancel) after six tries a second apart.
// TRUE when a blank medium is there or the writer library is not ready; FALSE on Cancel or a
// cancelled build.
int WaitForBlankMedium(const std::string &drive);

// Ejects the medium of the optical drive `letter` through OpticalWriter (on a test machine the
// tray's state is recorded). Letter 0: nothing, 0. A letter that is no optical drive: the log
// line "%C: のオープンエラー(%lu)" and the message "%C ドライブが見つかりませんでした。\nトレイを
// オープンできません。", 0. An eject that fails: the log line "%C: のイジェクトエラー(%lu)", 0.
// One attempt; 1 when ejected.
int EjectDrive(char letter);

// Writes the ISO file onto the blank disc in the drive (first character of `drive`): waits
// for a blank medium with room, asking the user after six tries, then writes; a failed write
// may be tried again on a new disc. TRUE when written.
int BurnIsoToDisc(const std::string &drive, const std::string &isoPath);
int BurnOneIso(char letter, const std::string &isoPath);

// Reads the first g_nIsoBlocks blocks of the disc back through a read-only open and compares
// them with the ISO file. TRUE when equal.
int VerifyDiscWithIso(const std::string &drive, const std::string &isoPath);
