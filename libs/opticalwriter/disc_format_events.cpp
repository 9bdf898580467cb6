// Write and erase progress events.
#include "libs/opticalwriter/disc_format_events.h"

namespace opticalwriter {

// Turns progress reports into calls of the callback held in the slot each sink points at, with
// write values filtered by action and erase seconds passed through, and answers 0 whether or not a
// callback ran.
int32_t CDiscFormatDataEvent::Update(const WriteProgress &progress) const {
  BurnStatusInfo info{};
  const BurnStatusInfo &v = progress.values;
  if (progress.action == BURN_ACTION_WRITING_DATA || progress.action == BURN_ACTION_FINALIZATION) {
    info.elapsedTime = v.elapsedTime;
    info.remainingTime = v.remainingTime;
    info.expectedTime = v.expectedTime;
  }
  if (progress.action == BURN_ACTION_WRITING_DATA) {
    info.startLba = v.startLba;
    info.sectorCount = v.sectorCount;
    info.lastReadLba = v.lastReadLba;
    info.lastWrittenLba = v.lastWrittenLba;
    info.totalSystemBuffer = v.totalSystemBuffer;
    info.usedSystemBuffer = v.usedSystemBuffer;
    info.freeSystemBuffer = v.freeSystemBuffer;
  }
  // One load gives both the pointer tested and the pointer called, so a callback removed in
  // between cannot turn this into a null call.
  if (BurnStatusCallback fn = callback_->load())
    fn(progress.action, info);
  return 0;
}

int32_t CDiscFormatEraseEvent::Update(int32_t elapsed, int32_t expectedTotal) const {
  if (EraseStatusCallback fn = callback_->load())
    fn(elapsed, expectedTotal);
  return 0;
}

} // namespace opticalwriter
