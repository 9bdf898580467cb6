// The layout check before the copy and the copy start of the target-layout page.
#include "duplora/app/layoutpage/layout_check.h"

#include <algorithm>
#include <cstring>

#include "duplora/app/command_line.h"
#include "duplora/app/layoutpage/layout_model.h"
#include "duplora/app/ui/ui_constants.h"
#include "duplora/base/log.h"
#include "duplora/base/log_place.h"
#include "duplora/base/option_settings.h"
#include "duplora/copyengine/layout_fitting.h"
#include "duplora/copyengine/per_copy_info.h"
#include "duplora/copyrun/copy_job.h"
#include "duplora/copyrun/copy_options.h"
#include "duplora/copyrun/settings_file.h"
#include "duplora/copyrun/target_erase.h"
#include "duplora/diskmodel/drive_list.h"
#include "duplora/diskmodel/gpt_helpers.h"
#include "duplora/diskmodel/protect_queries.h"
#include "duplora/diskmodel/system_helpers.h"

namespace {

// Reads exactly 16 bytes, the size of a GUID, so callers must pass a full GUID field.
bool IsZero(const uint8_t *bytes) {
  return std::all_of(bytes, bytes + 16, [](uint8_t b) { return b == 0; });
}

// A nonzero partition type is enough to make a record a partition. With type 0 it needs both a
// type GUID and a unique GUID, as a GPT partition has; if either is zero the record counts as free
// space.
bool IsGap(const LogicDRIVE &r) {
  return r.PartitionType == 0 && (IsZero(r.TypeGuid) || IsZero(r.UniqueGuid));
}

// uint64_t is unsigned long on some platforms, while %llu in a variable argument list needs
// unsigned long long.
unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }

// A record of the list that copies a source partition.
bool CopiesSourcePartition(const CTargetLayoutModel &m, const LogicDRIVE &r) {
  // Empty records, gaps, extended containers and partitions the program creates itself carry no
  // source data. They are ruled out before the Id search, so an Id alone cannot make them count as
  // copied.
  if (r.SectorCount == 0 || IsGap(r) || IsExtendedDrive(r) ||
      r.SourceStartSector == kCreatedByProgram)
    return false;
  return FindDriveById(m.source, m.sourceCount, r.Id) >= 0;
}

} // namespace

int SetLogicalTableSectors(LogicDRIVE *list, int *count) {
  return AdjustLogicalTableSectors(list, count);
}

// Checks g_TargetLayout, not the model, so the caller must have filled it. It returns 1 without
// looking when the setting is off. An error does not end the loop, so the log lists the other
// faults as well.
int VerifyTargetLayout(int targetDisk) {
  if (!GetSettings()->IsCheckPartitionLogic())
    return 1;
  WriteLog(0, "デバッグモード：コピー先ディスクのパーティション構成を検証");
  const uint64_t diskEnd = GetDiskSectorCount(targetDisk, g_TargetIsGpt);
  int ok = 1;
  // The highest end seen so far, which makes the overlap test depend on the order of the records.
  // After a partition at 2048 with 204800 sectors it is 206848: a next start of 206848 passes,
  // 206847 is an overlap.
  uint64_t lastEnd = 0;
  const LogicDRIVE *container = nullptr;
  for (int i = 0; i < g_TargetLayoutCount; ++i) {
    const LogicDRIVE &r = g_TargetLayout[i];
    if (r.SectorCount == 0 || IsGap(r))
      continue;
    const uint64_t start = r.StartSector, length = r.SectorCount, end = start + length;
    WriteLog(0, "パーティション(%d)：オフセット = %llu, サイズ = %llu, LBA = %llu.", i, U(start),
             U(length), U(end - 1));
    if (IsExtendedDrive(r)) {
      // Logical drives are tested against the container met last, so it has to stand before them
      // in the list. It does not raise lastEnd, or each drive inside it would look like an
      // overlap.
      container = &r;
      if (end > diskEnd) {
        WriteLog(0, "エラー：拡張パーティションがディスクの範囲外に出ています。");
        ok = 0;
      }
      continue;
    }
    if (start < lastEnd) {
      WriteLog(0, "エラー：パーティションの範囲が重複しています。");
      ok = 0;
    }
    if (r.IsLogical) {
      if (!container || start < container->StartSector ||
          end > container->StartSector + container->SectorCount) {
        WriteLog(0, "エラー：論理ドライブが拡張パーティションの範囲外に出ています。");
        ok = 0;
      }
    } else if (container) {
      const uint64_t cs = container->StartSector, ce = cs + container->SectorCount;
      // The ranges are half open: a primary partition that ends exactly at cs or starts exactly at
      // ce touches the container without overlapping it.
      if ((start >= cs && start < ce) || (end > cs && end <= ce)) {
        WriteLog(0, "エラー：基本ドライブが拡張パーティションと重複しています。");
        ok = 0;
      }
    }
    lastEnd = std::max(lastEnd, end);
  }
  return ok;
}

// The early tests refuse the layout before anything is changed. Then the shown list gets its final
// table sectors or GUIDs and is copied to the globals, where StartCopyFromWizard and the
// verification read it. Some messages are just notices: an excluded boot partition, added Windows
// partitions and a large exFAT volume do not stop the copy.
int CheckLayoutBeforeCopy(CTargetLayoutModel &m, const LayoutShow &show) {
  if (m.conversionError != LayoutMsg::None) {
    show(LayoutMsg::ConversionFailed, {});
    return 0;
  }
  if (m.TargetSpaceShort()) {
    show(LayoutMsg::TargetSpaceShort, {});
    return 0;
  }
  for (int i = 0; i < m.shownCount; ++i) {
    const LogicDRIVE &r = m.shown[i];
    if (IsRefsDrive(r)) {
      if (HasDriveLetter(r))
        show(LayoutMsg::RefsWithLetter, std::string(1, static_cast<char>(r.DriveLetter)));
      else
        show(LayoutMsg::RefsWithoutLetter, {});
      return 0;
    }
  }
  if (m.addMode) {
    // An empty task list and one that holds deletions but no added partition are both refused,
    // each with its own message.
    if (*m.taskCount == 0) {
      show(LayoutMsg::AddNothingAtAll, {});
      return 0;
    }
    if (m.addedCount == 0) {
      show(LayoutMsg::AddOnlyDeletions, {});
      return 0;
    }
  } else {
    // The copy erases the target first: a layout that copies nothing must not start it.
    bool any = false;
    for (int i = 0; i < m.shownCount && !any; ++i)
      any = CopiesSourcePartition(m, m.shown[i]);
    if (!any) {
      show(LayoutMsg::NothingToCopy, {});
      return 0;
    }
  }
  // Checked before anything is handed on, so a refused layout never reaches the copy job.
  if (!m.resource) {
    show(LayoutMsg::NoResourceList, {});
    return 0;
  }
  // The index is tested before it is used on the source list, so a value of -1 for no active
  // partition skips the notice.
  if (g_ActivePartitionIndex >= 0 && g_ActivePartitionIndex < m.sourceCount &&
      FindDriveById(m.shown, m.shownCount, m.source[g_ActivePartitionIndex].Id) < 0)
    show(LayoutMsg::BootPartitionExcluded, {});

  // MBR targets and clone mode take this branch. Cloning therefore keeps the unique GUIDs as they
  // are, while other copies to GPT get fresh ones below.
  if (!g_TargetIsGpt || GetSettings()->IsCloneMode()) {
    if (!m.addMode && !SetLogicalTableSectors(m.shown, &m.shownCount)) {
      WriteLog(4, "論理ドライブのパーティションテーブルを配置できません。");
      show(LayoutMsg::LayoutFault, {});
      return 0;
    }
  } else {
    // Each partition gets a new unique GUID, so that source and copy can be attached together
    // without sharing one. Records with a zero type GUID are free space and stay as they are.
    for (int i = 0; i < m.shownCount; ++i) {
      LogicDRIVE &r = m.shown[i];
      if (IsZero(r.TypeGuid))
        continue;
      plat::Guid guid;
      GenerateGuid(&guid);
      std::memcpy(r.UniqueGuid, guid.bytes.data(), 16);
    }
  }

  g_WindowsPartitionIndex = FindWindowsPartition(m.source, 0);
  g_WindowsFound = g_WindowsPartitionIndex != -1 ? 1 : 0;
  // Done after the changes to the shown list, so the globals receive its final state. Clearing the
  // whole array first leaves no record of an earlier, longer layout behind the new ones.
  std::memset(g_TargetLayout, 0, sizeof g_TargetLayout);
  std::copy(m.shown, m.shown + m.shownCount, g_TargetLayout);
  g_TargetLayoutCount = m.shownCount;

  const uint32_t unit = GetSectorsPer4K(static_cast<uint8_t>(m.targetDisk));
  // Misalignment is logged and does not refuse the layout. With a unit of 8, a start of 2048 is
  // fine and a start of 63 gets an asterisk. With a unit of 1 every position fits, so there is
  // nothing to test.
  if (unit > 1) {
    WriteLog(0, "デバッグモード：コピー先ディスクのアライメント検証");
    for (int i = 0; i < m.shownCount; ++i) {
      const LogicDRIVE &r = m.shown[i];
      const bool startOk = r.StartSector % unit == 0, lengthOk = r.SectorCount % unit == 0;
      if (startOk && lengthOk) {
        WriteLog(0, "パーティション(%d)：<適切> オフセット = %llu, サイズ = %llu.", i,
                 U(r.StartSector), U(r.SectorCount));
      } else {
        std::string line = "パーティション(" + std::to_string(i) + ")：<不適> ";
        line +=
            (startOk ? "オフセット = " : "オフセット* = ") + std::to_string(r.StartSector) + ", ";
        line += (lengthOk ? "サイズ = " : "サイズ* = ") + std::to_string(r.SectorCount) + ".";
        WriteLogString(line, 0);
      }
    }
  }
  if (!VerifyTargetLayout(m.targetDisk)) {
    g_TargetLayoutCount = 0; // a faulty layout stays out of the copy job
    show(LayoutMsg::LayoutFault, {});
    return 0;
  }
  if (m.addMode) {
    CCopyOptions *options = GetCopyOptions();
    // Reset first, since an earlier pass may have set it. It becomes 1 again when one of the added
    // partitions is an EFI system partition; records already on the target are skipped.
    options->m_EfiBootUpdate = 0;
    bool windows = false;
    for (int i = 0; i < m.workingCount; ++i) {
      const LogicDRIVE &r = m.working[i];
      if (r.LayoutFlags & kLayoutOnTarget)
        continue;
      if (IsEfiSystemDrive(r))
        options->m_EfiBootUpdate = 1;
      else if (HasWindowsInstallation(r))
        windows = true;
    }
    if (windows)
      show(options->m_EfiBootUpdate ? LayoutMsg::AddedWindowsWithEfi : LayoutMsg::AddedWindowsNoEfi,
           {});
  }
  for (int i = 0; i < m.shownCount; ++i) {
    const LogicDRIVE &r = m.shown[i];
    // The limit is 4294967295 sectors, just under 2 TiB at 512 bytes each. One notice is enough,
    // so the loop ends at the first such volume.
    if (r.PartitionType == 7 && r.FileSystem == kFsExfat && r.SectorCount > 0xFFFFFFFFull) {
      show(LayoutMsg::LargeExfat, {});
      break;
    }
  }
  return 1;
}

// Gives the target the source's heads and sectors per track, then recomputes its cylinders from
// its own size. With 255 and 63 a cylinder has 16065 sectors, so 1953525168 sectors make 121601
// cylinders and the remainder is dropped.
void CopyGeometryToTarget(int sourceDisk, int targetDisk) {
  if (sourceDisk < 0 || sourceDisk >= kMaxLogicDisks || targetDisk < 0 ||
      targetDisk >= kMaxLogicDisks)
    return;
  const LogicDISK &source = g_LogicDiskTable[sourceDisk];
  LogicDISK &target = g_LogicDiskTable[targetDisk];
  target.TracksPerCylinder = source.TracksPerCylinder;
  target.SectorsPerTrack = source.SectorsPerTrack;
  // A disk without a geometry keeps its cylinders rather than divide by zero.
  const uint64_t perCylinder =
      static_cast<uint64_t>(target.TracksPerCylinder) * target.SectorsPerTrack;
  if (perCylinder != 0)
    target.Cylinders = static_cast<uint32_t>(target.TotalSectors / perCylinder);
}

// Expects a layout that CheckLayoutBeforeCopy has accepted. Whatever can refuse without touching
// the target comes first, then the erase, then the job. A result of 0 keeps the wizard open; 1
// lets it close, which also happens when the user declines to go on after the settings file step.
int StartCopyFromWizard(CTargetLayoutModel &m, const LayoutShow &show,
                        const CopyStartHooks &hooks) {
  WriteLog(1, "「開始」ボタンがクリックされました。コピーの準備を開始します...");
  if (!g_IsWindowsPE) {
    // A live source volume must be protectable before anything is written.
    for (int i = 0; i < g_TargetLayoutCount; ++i) {
      const int s = FindDriveById(m.source, m.sourceCount, g_TargetLayout[i].Id);
      if (s < 0 || !IsCopyableVolume(m.source[s]))
        continue;
      const LogicDRIVE &src = m.source[s];
      // A sector size of 0 is raised to 1, so used space does not turn into an estimate of zero
      // bytes.
      const uint64_t bytes = src.UsedSectors * std::max<uint32_t>(GetDriveSectorSize(src), 1);
      if (CheckProtectResources(static_cast<char>(src.DriveLetter), bytes))
        return 0;
    }
  }
  if (g_SettingsFileMode && !InputConfigFileVer8(g_SettingsFilePath)) {
    // Nothing was erased yet: the user can mend the file and start again.
    WriteLog(4, "コピー設定ファイルを読み込めません。(%s)", g_SettingsFilePath.c_str());
    show(LayoutMsg::SettingsFileUnreadable, g_SettingsFilePath);
    return 0;
  }
  COptionSettings *options = GetSettings();
  // Settings are saved just for copies that replace the whole target layout.
  if (g_ReplaceTargetLayout && options->IsSaveSettingsFile()) {
    std::string path;
    options->GetSettingsFilePath(path);
    // The file goes nowhere on the copy's disks: on the source it would change the disk being
    // copied, on the target the erase would take it away.
    if (PathOnDisks(path, m.sourceDisk, m.targetDisk)) {
      WriteLog(4,
               "コピー設定ファイルの保存先がコピー元またはコピー先ディスクのボリュームです。(%s)",
               path.c_str());
      show(LayoutMsg::SettingsFileOnCopyDisk, path);
      return 0;
    }
    // The question comes whether or not the file could be written, before anything is erased;
    // it never claims a file that was not written.
    const bool written = OutputConfigFileVer8(path) != 0;
    if (!written)
      WriteLog(4, "コピー設定ファイルを書き込めません。(%s)", path.c_str());
    if (show(written ? LayoutMsg::AskSettingsWritten : LayoutMsg::AskSettingsNotWritten, path) !=
        kIdYes)
      return 1;
  }
  // Asked after the settings file is dealt with, so refusing here leaves a file already written in
  // place.
  if (options->IsCloneMode() && show(LayoutMsg::AskCloneMode, {}) != kIdYes)
    return 0;
  // The source is guarded and the target asked for before the erase, the first write.
  if (!GuardCopyDisks(m.sourceDisk, m.targetDisk))
    return 0;
  // A live source's protection starts once the user agreed to the erase and before it, or,
  // without an erase, before the first write: one that cannot start leaves the target as it was.
  const auto protect = [&m] {
    return StartJobProtectionAhead(static_cast<uint8_t>(m.sourceDisk),
                                   static_cast<uint8_t>(m.targetDisk));
  };
  if (g_ReplaceTargetLayout) {
    SetEraseSourceDisk(m.sourceDisk);
    // The protection start is passed in as a callback so that it can run between the user's
    // consent and the erase. If the call fails, protection may already be running, hence the
    // release.
    if (!EraseTargetDiskAfter(m.targetDisk, 0, protect)) {
      ReleaseProtectionAhead();
      return 0;
    }
  }
  // An add copy confirms its deletions by itself, because the tasks remove partitions from a
  // target that is otherwise kept. Without such tasks the question is skipped and that is logged.
  if (m.addMode) {
    bool deletes = false;
    for (int i = 0; i < *m.taskCount; ++i)
      deletes =
          deletes || m.tasks[i].Operation == kTaskDelete || m.tasks[i].Operation == kTaskEraseDisk;
    if (deletes) {
      if (show(LayoutMsg::AskAddDeletions, {}) != kIdYes) {
        ReleaseProtectionAhead();
        return 0;
      }
      WriteLog(1, "差し込みコピー：コピー先ディスクのパーティションの消去を確認しました。");
    } else {
      WriteLog(1, "差し込みコピー：コピー先ディスクのパーティションを消去しないため、消去の確認を"
                  "スキップします。");
    }
  }
  // The counterpart of the erase branch: protect is handed over there and called here, so it is
  // not started twice.
  if (!g_ReplaceTargetLayout && !protect())
    return 0;
  // From here on there is no way back to a result of 0, which is why the caller may hide its
  // window in this hook. Both hooks are optional.
  if (hooks.preparing)
    hooks.preparing();
  if (g_ReplaceTargetLayout)
    EnsureDiskSignature(m.targetDisk);
  // The comparison has to run first, as g_GeometryDiffers is read right after it.
  CompareDiskGeometry(m.sourceDisk, m.targetDisk);
  if (g_GeometryDiffers)
    CopyGeometryToTarget(m.sourceDisk, m.targetDisk);
  WriteLog(1, "全体のコピー処理を開始します。");
  // Called before the job so the caller can remove its notice before the copy takes over the
  // screen.
  if (hooks.prepared)
    hooks.prepared();
  StartCopyJob(static_cast<uint8_t>(m.sourceDisk), static_cast<uint8_t>(m.targetDisk), hooks.host);
  return 1;
}
