// The target-layout page's model: the planned target layout built from the copy mode, its
// conversion between MBR and GPT, the selection, the edit commands (each a transformation of
// the working list and the add copy's task list answering a message id), the size limits
// handed to the position and size editors, and the states of the page's controls.
//
// The model reads the disk model's tables (g_LogicDiskTable, g_LogicDriveTable) and the plan
// values that the copy run reads (g_SourceIsGpt, g_TargetIsGpt, g_KeepPartitionStyle,
// g_AlignFirstPartition, g_MoveRecoveryFirst, g_ResizeToTarget), and writes the planned
// layouts. It draws nothing and shows nothing: questions go through the `ask` callback.
#pragma once

#include <cstdint>
#include <functional>

#include "duplora/app/layoutpage/layout_messages.h"
#include "duplora/app/layoutpage/offset_stretch_model.h"
#include "duplora/copyrun/copy_options.h"
#include "duplora/copyrun/usb_boot.h"
#include "duplora/diskmodel/copy_task_entry.h"
#include "duplora/diskmodel/logic_records.h"

class CExcludeConfig;

// The planned layout without shrinking, and the index in the source list of the last
// boot-flagged record (-1 none). (The shrunk plan is g_ReducedLayout of the copy run.)
extern LogicDRIVE g_SameSizeLayout[kMaxLogicDrives];
extern int g_SameSizeLayoutCount;
extern int g_ActivePartitionIndex;

// Marks in a record's LayoutFlags.
inline constexpr int32_t kLayoutNotCopied = 1;   // source record without counterpart
inline constexpr int32_t kLayoutFromConvert = 2; // made by a style conversion
inline constexpr int32_t kLayoutOnTarget = 4;    // exists on the target disk (add mode)
// Marks of PrepareAddLayout in a source record's LayoutFlags.
inline constexpr int32_t kAddTooLarge = 1;
inline constexpr int32_t kAddNotAllowed = 2;
// A record the program made itself has all bits set in its source start.
inline constexpr uint64_t kCreatedByProgram = ~0ull;
// Sectors a shrinkable partition keeps free beyond its used sectors (200 MiB of 512 bytes).
inline constexpr uint64_t kMinimumFreeSectors = 409600;

// The copy modes of the mode page (CopyMode).
inline constexpr int kModeSameSize = kCopyModeSameSize;
inline constexpr int kModeResize = kCopyModeResize;
inline constexpr int kModeCustom = kCopyModeCustom;
inline constexpr int kModeAdd = kCopyModeAdd;

// FAT32 minimum of a cluster size in sectors, for a sector size in bytes; 0 for an unknown
// cluster size.
uint64_t GetFat32MinimumSectors(uint32_t sectorsPerCluster, uint32_t bytesPerSector);

// What ComputeSizeLimits answers for one working record.
struct SizeLimits {
  uint64_t lowestStart = 0;
  uint64_t highestLast = 0; // last usable sector
  uint64_t start = 0;
  uint64_t last = 0;
  uint64_t minimumSize = 0;
  uint32_t colour = 0;
  int gpt = 0;
};

// Which editor an edit opens, with its inputs.
enum class EditorKind { None, Partition, Inserted, Container };
struct EditRequest {
  LayoutMsg message = LayoutMsg::None; // a refusal; no editor then
  EditorKind editor = EditorKind::None;
  int index = -1;     // the working record
  int taskIndex = -1; // the task of an inserted partition
  OffsetEditorInputs inputs;
  SizeLimits limits;
};

// The page's buttons and texts, as UpdateLayoutControls sets them.
struct LayoutControls {
  bool exclusionStatusShown = false; // 1167
  bool exclusionEnabled = false;
  uint64_t excludedBytes = 0;
  bool deleteAllShown = false;   // 1168
  bool editButtonsShown = false; // 1140, 1141, 1142, 1135
  bool editEnabled = false;      // 1140
  bool deleteEnabled = false;    // 1141
  bool hintShown = false;        // 1128
  bool shortageShown = false;    // 1139
  bool finishEnabled = true;
};

using LayoutAsk = std::function<bool(LayoutMsg)>;
// The add copy's insertion of a dragged source partition into the gap at `index` (appends its
// copy task); 1 done, 0 refused (it showed its reason).
using InsertPartitionFunc = std::function<int(LogicDRIVE *, int *, LogicDRIVE *, int)>;

class CTargetLayoutModel {
public:
  CTargetLayoutModel();

  // ---- Inputs of the earlier pages ----
  int copyMode = kModeResize;
  int customSet = 0;
  int sourceDisk = 0;
  int targetDisk = 1;
  // The task list the add mode records into, and the insertion of a dragged partition.
  CopyTaskEntry *tasks = nullptr;
  int32_t *taskCount = nullptr;
  InsertPartitionFunc insertPartition;
  CExcludeConfig *exclude = nullptr;
  // The sibling product's build setting: its system partitions are marked apart (value 2) when
  // they are listed for adding or selected.
  bool ostraneMode = g_IsOstraneMode != 0;

  // ---- State ----
  LogicDRIVE source[kMaxLogicDrives];
  int sourceCount = 0;
  LogicDRIVE working[kMaxLogicDrives];
  int workingCount = 0;
  LogicDRIVE shown[kMaxLogicDrives];
  int shownCount = 0;
  const LogicDRIVE *resource = nullptr; // m_pResourceList
  int resourceCount = 0;
  uint64_t targetUsable = 0;
  int addMode = 0;
  int addedCount = 0;
  // The style conversion failed: the layout before it is kept and the copy cannot start.
  LayoutMsg conversionError = LayoutMsg::None;

  // ---- Building ----
  // The rebuild of an activation: the planned list by the copy mode, then BuildTargetLayout.
  // Answers the conversion's error, else ShortageWarning when the layout lacks room and
  // `warnShortage` is set (the caller then clears its once-per-run flag), else None.
  LayoutMsg Rebuild(bool warnShortage);
  int BuildSameSizeLayout();
  int BuildResizedLayout();
  void PrepareAddLayout();
  void FlagUncopiedSourceDrives(const LogicDRIVE *planned, int count);
  // Working and shown lists from the planned list. Answers the conversion's error or None.
  LayoutMsg BuildTargetLayout();
  // Converts the list to the style of g_TargetIsGpt. Answers the new count; on failure 0 with
  // `error` set, the list untouched.
  int ConvertPartitionStyle(LogicDRIVE *list, int count, LayoutMsg *error);

  // ---- Selection ----
  // A press on target record `index` in the custom or add mode: toggles it (alone). Answers
  // whether the selection changed.
  bool PressTarget(int index);
  // The first selected working record; -1 none.
  int SelectedIndex() const;
  // Whether a press on source record `index` starts a drag (add mode).
  bool CanDragSource(int index) const;

  // ---- Commands (the common end included) ----
  EditRequest PrepareEdit();
  SizeLimits ComputeSizeLimits(int index) const;
  // Applies an editor's OK. Answers None.
  LayoutMsg ApplyEdit(const EditRequest &request, uint64_t front, uint64_t size, uint64_t back);
  LayoutMsg ExcludeSelectedPartition();
  LayoutMsg RemoveTargetDrive(int index);
  LayoutMsg DeleteAddedOrTargetPartition(const LayoutAsk &ask);
  LayoutMsg DeleteAllTargetPartitions(const LayoutAsk &ask);
  LayoutMsg UndoLayoutChanges();
  // Drops source record `sourceIndex` on target gap `gapIndex`.
  LayoutMsg AddSourcePartition(int gapIndex, int sourceIndex);
  // The exclusion's effect on the used sizes: applied (enabled) or restored (disabled).
  void SetExclusionApplied(bool enabled);

  // ---- Page state ----
  LayoutControls Controls() const;
  // A target record holds more used sectors than its planned size.
  bool TargetSpaceShort() const;
  bool IsPartitionRecord(const LogicDRIVE &r) const;

  // The common end of an edit: gaps rebuilt, shown list := working list.
  void FinishEdit();

private:
  int targetGpt() const;
  uint32_t targetSectorSize() const;
  void clearSelection();
  int findTaskAt(uint64_t start, uint8_t operation) const;
};
