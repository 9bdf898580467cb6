// The messages of the target-layout page's commands and checks: the models answer these ids,
// the page shows them through the application's message box.
#pragma once

#include <string>

enum class LayoutMsg {
  None = 0,
  // Edits
  NoSelectionForEdit,    // 位置・サイズを変更するパーティションが...
  ExistingNotEditable,   // コピー先ディスクに存在するパーティションは...
  NoSelection,           // パーティションが選択されていません。
  ContainerNotEmpty,     // 拡張領域を削除するには...
  CreatedNotExcludable,  // ...除外できません。(1)
  SourceNotFound,        // コピー元パーティションが見つかりません。
  MarkedNotExcludable,   // ...除外できません。(2)
  CannotExcludeAll,      // ...全てコピー対象から除外することはできません。
  ContainerRemoveFailed, // 拡張領域の削除時にエラーが発生しました。
  AutoMsrNotRemovable,   // string 320
  AskDeleteEfi,          // question: the target's EFI system partition
  AskDeleteWindows,      // question: the target's system drive
  AskDeleteAllBoot,      // question: delete all with boot partitions
  MsrNotAddable,     // マイクロソフト予約パーティションは追加できません。
  RefsNotCopyable,   // ReFSパーティションはコピーできません。
  NoExcludableDrive, // 除外可能なドライブがコピー元ディスクにありません。
  AddNotOnGpt,       // 追加コピーはGPTディスクのみが対象です。
  // Style conversion
  ToGptNoNewPartition, // MBR⇒GPT内部エラー(1)
  ToGptNoDonor,        // MBR⇒GPT内部エラー(2)
  ToGptBadDonor,       // MBR⇒GPT変換の内部エラー
  ShortageWarning,     // string 246
  // Check before the copy
  TargetSpaceShort,      // string 245
  RefsWithLetter,        // %c ドライブはReFSパーティションです...
  RefsWithoutLetter,     // ReFSパーティションはコピーできません...
  AddNothingAtAll,       // string 273
  AddOnlyDeletions,      // string 275
  BootPartitionExcluded, // string 242
  NothingToCopy,         // コピー可能なパーティションがありません。
  ConversionFailed,      // the planned layout could not be converted
  LayoutFault,           // [デバッグモード] ...
  NoResourceList,        // 内部エラーが発生しました。(m_pResourceList)
  AddedWindowsNoEfi,     // string 325
  AddedWindowsWithEfi,   // string 326
  LargeExfat,            // string 283
  // Copy start
  SettingsFileUnreadable, // the copy-settings file cannot be read again
  AskSettingsWritten,     // string 289
  AskSettingsNotWritten,  // string 289 when the file could not be written
  SettingsFileOnCopyDisk, // the copy-settings file would lie on a volume of the copy's disks
  AskCloneMode,           // string 311
  AskAddDeletions,        // the add copy deletes target partitions
};

struct LayoutMessageInfo {
  const char *text; // printf format where the message takes an argument
  unsigned style;   // message-box style: icon and buttons
};

// Text and style of a message.
const LayoutMessageInfo &GetLayoutMessage(LayoutMsg id);
// The text with its argument put in (a drive letter, a path), as the box shows it.
std::string FormatLayoutMessage(LayoutMsg id, const std::string &argument = {});
