// The copy-mode page's choices and what its controls show for them: the four copy modes, the
// partition-style conversion and the three options, with the rules that enable, clear and
// restore the boxes as the mode and the source disk change. No drawing: the page shows what
// Refresh answers.
#pragma once

#include <string>

#include "duplora/copyrun/copy_options.h"

// Texts of the mode descriptions (control 1160) and the style line (1159).
inline constexpr const char *kSameSizeDescription =
    "コピー元ディスクのパーティションを位置・サイズの変更などせずに、そのままコピーします。\n("
    "ディス"
    "クタイプを変換時は、パーティション追加のため位置が変更されます)\n※コピー元ディスクの使用セク"
    "タ終端がコピー先のサイズを上回る場合、次の画面に進めません。";
inline constexpr const char *kResizeDescription =
    "パーティションをコピー先ディスクのディスクサイズに合わせて自動的に拡大/縮小コピーします。\n※"
    "コピー先ディスクにおける「使用領域」の合計がコピー先ディスクのサイズを上回る場合、次の画面に"
    "進めません。";
inline constexpr const char *kCustomDescription =
    "パーティションサイズ変更や移動、削除などのレイアウト変更とファイルの絞り込み設定を行うことがで"
    "きます。";
inline constexpr const char *kAddDescription =
    "コピー元ディスクのパーティションをコピー先ディスクにドラッグ＆ドロップで追加することができま"
    "す。\nパーティションサイズ変更や削除などレイアウト変更とファイルの絞り込み設定を行うことがで"
    "きます。";

// The disk facts the page reads on activation.
struct CopyModeFacts {
  bool sourceIsGpt = false;          // g_SourceIsGpt
  bool targetDiskIsGpt = false;      // the target disk's own style (the add mode keeps it)
  bool recoveryAfterWindows = false; // a recovery partition follows the source's Windows
  bool firstMisaligned = false;      // the source's first partition is not at 1 MiB
};

// What the controls show.
struct CopyModeControls {
  bool convertChecked = false; // 1138
  bool convertEnabled = true;
  std::string styleLine;        // 1159
  bool recoveryChecked = false; // 1149
  bool recoveryEnabled = false;
  bool alignChecked = false; // 1136
  bool alignEnabled = false;
  bool shutdownChecked = false; // 1137
  std::string description;      // 1160

  bool operator==(const CopyModeControls &) const = default;
};

class CCopyModeModel {
public:
  // The radio of a mode (1140, 1158, 1142, 1169): sets the mode.
  void SelectMode(CopyMode mode);
  // A click on an enabled box: its new state is remembered (a disabled box ignores clicks).
  void ClickConvert(bool checked);
  void ClickMoveRecovery(bool checked);
  void ClickAlign(bool checked);
  void ClickShutdown(bool checked);

  // The controls for the current choices and the source's facts; also keeps the convert box's
  // shown state for IsTargetGpt.
  CopyModeControls Refresh(const CopyModeFacts &facts);

  // The style the target will have by the page: a GPT source stays GPT unless the convert box
  // is checked; an MBR source becomes GPT only when it is.
  bool IsTargetGpt(bool sourceIsGpt) const;

  CopyMode Mode() const { return m_Mode; }
  // The shown states (what Next stores).
  bool ConvertShown() const { return m_Shown.convertChecked; }
  bool MoveRecoveryShown() const { return m_Shown.recoveryChecked; }
  bool AlignShown() const { return m_Shown.alignChecked; }
  bool ShutdownShown() const { return m_Shutdown; }

  // The description of a mode.
  static const char *Description(CopyMode mode);

private:
  CopyMode m_Mode = kCopyModeResize;
  bool m_Convert = false; // remembered while the add mode disables the box
  bool m_MoveRecovery = false;
  bool m_Align = false;
  bool m_Shutdown = false;
  CopyModeControls m_Shown;
};
