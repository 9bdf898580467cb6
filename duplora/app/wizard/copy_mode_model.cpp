// The copy-mode page's choices and control rules.
#include "duplora/app/wizard/copy_mode_model.h"

// Turns the user's copy-mode choices into the state of the page's controls. Clicks store wishes;
// Refresh combines them with the disk facts and keeps the result in m_Shown. The click handlers
// test the enabled flags of the last Refresh, so a new mode or disk needs another Refresh before
// further clicks. Clearing a box changes only the shown state, so the wish returns once the box is
// enabled again.
void CCopyModeModel::SelectMode(CopyMode mode) {
  if (mode >= kCopyModeSameSize && mode <= kCopyModeAdd)
    m_Mode = mode;
}

void CCopyModeModel::ClickConvert(bool checked) {
  if (m_Shown.convertEnabled)
    m_Convert = checked;
}

void CCopyModeModel::ClickMoveRecovery(bool checked) {
  if (m_Shown.recoveryEnabled)
    m_MoveRecovery = checked;
}

void CCopyModeModel::ClickAlign(bool checked) {
  if (m_Shown.alignEnabled)
    m_Align = checked;
}

void CCopyModeModel::ClickShutdown(bool checked) { m_Shutdown = checked; }

CopyModeControls CCopyModeModel::Refresh(const CopyModeFacts &facts) {
  CopyModeControls c;
  c.description = Description(m_Mode);
  c.shutdownChecked = m_Shutdown;
  if (m_Mode == kCopyModeAdd) {
    // The target keeps its own style; the conversion choice waits for another mode.
    c.convertChecked = false;
    c.convertEnabled = false;
    c.styleLine = facts.targetDiskIsGpt ? "コピー先ディスク：GPT" : "コピー先ディスク：MBR";
    c.recoveryEnabled = c.recoveryChecked = false;
    c.alignEnabled = c.alignChecked = false;
  } else {
    c.convertChecked = m_Convert;
    c.convertEnabled = true;
    // The inequality flips the style when converting: GPT with conversion gives MBR, MBR with
    // conversion gives GPT.
    const bool targetGpt = facts.sourceIsGpt != m_Convert;
    c.styleLine = std::string(facts.sourceIsGpt ? "GPTディスク" : "MBRディスク") + " ⇒ " +
                  (targetGpt ? "GPTディスク" : "MBRディスク");
    c.recoveryEnabled = facts.recoveryAfterWindows && facts.sourceIsGpt && !m_Convert;
    c.recoveryChecked = c.recoveryEnabled && m_MoveRecovery;
    const bool gptToMbr = facts.sourceIsGpt && m_Convert;
    // Alignment is offered only for a misaligned first partition, and not when GPT becomes MBR.
    c.alignEnabled = facts.firstMisaligned && !gptToMbr;
    c.alignChecked = c.alignEnabled && m_Align;
  }
  m_Shown = c;
  return c;
}

bool CCopyModeModel::IsTargetGpt(bool sourceIsGpt) const {
  return sourceIsGpt != m_Shown.convertChecked;
}

const char *CCopyModeModel::Description(CopyMode mode) {
  switch (mode) {
  case kCopyModeSameSize:
    return kSameSizeDescription;
  case kCopyModeCustom:
    return kCustomDescription;
  case kCopyModeAdd:
    return kAddDescription;
  default:
    return kResizeDescription;
  }
}
