// CSelectOptionPage: the wizard's copy-mode page. The user picks the copy mode, whether the
// partition style is converted, and three options; Next stores the choices in the program-wide
// copy values, checks that the mode can work with the chosen disks and warns about booting the
// copy. The same decision with the default choices serves the first page's short path
// (PrepareDefaultCopy).
#pragma once

#include <cstdint>

#include "duplora/app/ui/wizard_page.h"
#include "duplora/app/wizard/copy_mode_model.h"

class CBitmapStatic;
class CLogicDiskInfo;
class QCheckBox;
class QLabel;
class QRadioButton;

// Texts of the page's refusals and notices.
inline constexpr const char *kDeviceOpenFailedText = "デバイスのオープンに失敗しました。"; // 176
inline constexpr const char *kSameSizeRefusedText =
    "同サイズコピーを行うには、コピー元ディスクの終端より\n大きいサイズのディスクを選択してください"
    "。"
    "\n\n必要サイズ：%s\nコピー先サイズ：%s";
inline constexpr const char *kResizeRefusedText =
    "リサイズコピーを行うには、コピー元ディスクの使用容量の\n合計より大きいサイズのディスクを選択し"
    "て"
    "ください。\n\n必要サイズ：%s\nコピー先サイズ：%s";
inline constexpr const char *kCustomRefusedText =
    "リサイズできないパーティションの合計サイズが\nコピー先ディスクの総サイズを超えているためコピー"
    "できません。\n容量の大きいディスクをコピー先に選択してください。\n\n必要サイズ：%s\nコピー先サ"
    "イズ：%s";
inline constexpr const char *kNoCopyablePartitionText = "コピー可能なパーティションがありません。";
inline constexpr const char *kFirstPartitionTooLargeText =
    "先頭パーティションがコピー先ディスクより大きいため、\n現在の設定では全てのパーティションをコピ"
    "ー"
    "できません。\n先頭パーティションより大きいサイズのディスクを選択してください。\n\n必要サイズ："
    "%"
    "s\nコピー先サイズ：%s";
inline constexpr const char *kAddToMbrText = "MBRディスクへの追加はサポートしていません。";
inline constexpr const char *kAddToDynamicLog =
    "コピー先ディスク%d はダイナミックディスクのため追加コピーはできません。";
inline constexpr const char *kAddToDynamicText =
    "ディスク %d "
    "はダイナミックディスクです。\nダイナミックディスクへの追加はサポートしていません。";
inline constexpr const char *kAddToErrorDiskText = // 337
    "コピー先ディスクにエラーがあります。\nエラーを含むディスクは追加先に選択できません。";
inline constexpr const char *kAddToRefsText =
    "ReFSパーティションを含むディスクは追加先に選択できません。";
inline constexpr const char *kBootUnsupportedText = // 258
    "コピー元ディスクに含まれるWindowsの\nバージョンは、GPTディスクからの起動に対応していません。\n"
    "コピー先ディスクからは起動できませんのでご注意ください。";
inline constexpr const char *kBootMixedText = // 262
    "コピー元ディスクに、GPTディスクで起動可能なバージョンの\nWindowsと非対応のWindowsが混在してい"
    "ま"
    "す。\nGPTディスクに変換時、非対応のWindowsは起動できません。";
inline constexpr const char *kNotUefiPeText = // 263
    "起動中のWindows PE はUEFIモードで動作していません。\nGPTディスクのシステムドライブを起動するに"
    "は、コンピューターの\nBIOSをUEFIモードに設定する必要があります。\n\n※コンピューターのBIOSが32"
    "ビットUEFIでない場合、\n　32ビット Windows "
    "PEをUEFIモードで起動することはできません。\n　64ビッ"
    "トUEFIによる32ビット環境のコピーはサポート対象外となります。";
inline constexpr const char *kNotUefiWindowsText = // 264
    "起動中のWindows "
    "はUEFIモードで動作していません。\nGPTディスクに変換後のシステムドライブを起動す"
    "るには、\nUEFIモードで起動できる環境が必要です。\n\n※UEFIモードで起動できない環境でGPTディスク"
    "に\n　変換しても、コピー先ディスクから起動できません。";

class CSelectOptionPage : public CWizardPage {
  Q_OBJECT
public:
  explicit CSelectOptionPage(QWidget *parent = nullptr);

  // CWizardPage: button state 2, the source's facts read anew, the controls refreshed.
  int OnSetActive() override;
  long OnWizardBack() override;
  // ApplySelectedCopyMode; WizardGoNext when it passed. Always -1.
  long OnWizardNext() override;

  // Next's decision: the source's style, the capacity check, StoreSelectedOptions, the check of
  // the chosen mode and the boot notice. Nonzero: go on.
  int ApplySelectedCopyMode();
  // The same with the default choices (resize mode, no options), for the first page's short
  // path. Nonzero: go on.
  int PrepareDefaultCopy();
  // Write the program-wide copy values from the page, or their defaults. Always 1.
  int StoreSelectedOptions();
  int SetDefaultCopyOptions();
  // The mode checks: 1 passed (the copy mode is recorded), 0 refused after a box.
  int CheckSameSizeCopy();
  int CheckResizeCopy();
  int CheckCustomCopy();
  int CheckAddCopy();
  // Sets the boot-related values and shows the notice that fits the copy (only when the
  // target's layout is replaced).
  void ShowBootCompatibilityNotice();
  // The target's style by the page's state.
  int IsTargetGpt() const;
  // Records the copy mode in the process's copy options.
  static void SetCopyMode(CopyMode mode);

  // Reads the facts of the source (Windows partition followed by a recovery partition, first
  // partition misaligned) and of the target's style.
  CopyModeFacts ReadFacts() const;
  // Shows the model's state in the controls.
  void RefreshControls();

  CCopyModeModel &Model() { return m_Model; }
  const CopyModeControls &Shown() const { return m_Shown; }

private:
  // The two sizes tried against `required` (source sectors): the usable target sectors rounded
  // to 512 KiB, and, with `exactToo`, without rounding. The comparison is in bytes, so disks of
  // different sector sizes compare right. 1 when one fits; `tried` holds the last size tried.
  int FitsTarget(const CLogicDiskInfo &source, const CLogicDiskInfo &target, uint64_t required,
                 bool exactToo, uint64_t *tried) const;
  // A refusal box with the required and the target size.
  void RefuseWithSizes(const char *format, const CLogicDiskInfo &source, uint64_t required,
                       const CLogicDiskInfo &target, uint64_t tried) const;
  // The same-size and resize checks: the source's need (with the conversion reserve when the
  // style changes) against the target; on a fit the copy mode and g_ResizeToTarget are set, else
  // the refusal box with `refusal` is shown.
  int CheckModeFits(uint64_t (CLogicDiskInfo::*need)(int) const, const char *refusal, CopyMode mode,
                    int resize);

  CCopyModeModel m_Model;
  CopyModeFacts m_Facts;
  CopyModeControls m_Shown;

  CBitmapStatic *m_Banner = nullptr;   // 1009
  QRadioButton *m_SameSize = nullptr;  // 1140
  QRadioButton *m_Resize = nullptr;    // 1158
  QRadioButton *m_Custom = nullptr;    // 1142
  QRadioButton *m_Add = nullptr;       // 1169
  QCheckBox *m_Convert = nullptr;      // 1138
  QLabel *m_StyleLine = nullptr;       // 1159
  QLabel *m_Description = nullptr;     // 1160
  QCheckBox *m_MoveRecovery = nullptr; // 1149
  QCheckBox *m_Align = nullptr;        // 1136
  QCheckBox *m_Shutdown = nullptr;     // 1137
};
