// What the target-layout page's Finish does: the check of the planned target layout before the
// copy, the last identity and table details of the target records, the hand-over of the final
// list to the copy job, the last questions, and the copy start through StartCopyJob.
//
// Boxes and questions go through the `show` callback (the page's message box; tests record
// them); the answer is the button as Windows numbers it (kIdYes, kIdNo, kIdOk).
#pragma once

#include <functional>
#include <string>

#include "duplora/app/layoutpage/layout_messages.h"

class CTargetLayoutModel;
class CopyRunHost;
struct LogicDRIVE;

using LayoutShow = std::function<int(LayoutMsg, const std::string &argument)>;

// 1 go on; 0 refused (its box was shown). Writes g_TargetLayout and g_TargetLayoutCount (the
// copy job's planned target), g_WindowsPartitionIndex and new unique GUIDs (GPT) or the logical
// drives' table sectors (MBR) into the shown list. Refuses a layout whose style conversion
// failed and one without any partition to copy, so the target is never erased for nothing.
int CheckLayoutBeforeCopy(CTargetLayoutModel &model, const LayoutShow &show);

// With the CheckPartitionLogic option: logs every record of g_TargetLayout and its faults
// (overlaps, a container beyond the disk, logical drives outside it, primaries inside it); 0
// when a fault was found. Without the option 1.
int VerifyTargetLayout(int targetDisk);

// The partition-table sector of each logical drive of the list's extended container; 0 when a
// logical drive has no sector of its own before it (the layout must not be written then).
int SetLogicalTableSectors(LogicDRIVE *list, int *count);

// The target takes the source's heads and sectors per track (the copy keeps the source's
// geometry); its cylinders follow from its sectors, and stay as they were when the source has no
// geometry (a zero product).
void CopyGeometryToTarget(int sourceDisk, int targetDisk);

// What the copy start does around the job that the page cannot do itself.
struct CopyStartHooks {
  // Shows the waiting note and hides the wizard (before the job); then closes the note.
  std::function<void()> preparing;
  std::function<void()> prepared;
  CopyRunHost *host = nullptr; // the progress window; null: the job's headless host
};

// 1: the wizard may end (the copy ran, or the user ended after saving the settings); 0: stay on
// the page (a refusal, a declined question, an erase that did not run, or a settings file that
// cannot be read again, which is reported).
int StartCopyFromWizard(CTargetLayoutModel &model, const LayoutShow &show,
                        const CopyStartHooks &hooks);
