// The partition tool's own texts: its string table entries and the captions of its boxes.
#pragma once

namespace slice_texts {

// Keeps the Japanese wording that the tool shows as shared constants, which the tests match
// against the prompts asked. In a delete or format run, the confirmation opens with a kChosen
// text, kReallyRun follows, and a result text such as kOperationDone, kFormatDone or
// kErrorDiskPart closes it.
inline constexpr const char *kTitle = "パーティションツール";         // 126
inline constexpr const char *kCheckDlgCaption = "操作を行う前の確認"; // dialog 141
inline constexpr const char *kPleaseWait = "情報を取得中です。しばらくお待ちください..."; // 105
// The one prompt when delete, format or mark-active starts with no row ticked.
inline constexpr const char *kNoDriveSelected =
    "ドライブが選択されていません。\nリストから処理するドライブを選択してください。"; // 106
// Adjacent literals join with nothing between them, so a split may fall inside a word; only \n
// breaks the shown line.
inline constexpr const char *kRestartNotice =
    "パーティション構成が変更されました。\n変更内容をコンピューターに認識させるために、再起動"
    "します。"; // 109
// The notice as the question asked before the restart.
inline constexpr const char *kRestartQuestion =
    "パーティション構成が変更されました。\n変更内容をコンピューターに認識させるために、再起動"
    "します。\n\n今すぐ再起動しますか？";
inline constexpr const char *kRestartFailed =
    "コンピューターの再起動ができませんでした。\n手動で再起動してください。"; // 110
// Second question, after the confirmation dialog; No here leaves the disk unchanged.
inline constexpr const char *kReallyRun = "選択した操作を本当に実行しますか？\n\n注意:"
                                          "実行すると、元の状態に戻すことはできません。"; // 121
inline constexpr const char *kNoDiskSelected =
    "ディスクが選択されていません。\nリストから処理するディスクを選択してください。"; // 125
inline constexpr const char *kOperationDone =
    "選択した操作が完了しました。\n※環境によっては、操作前の環境がそのまま表示されている場合"
    "がありますので、コンピューターを再起動してください。"; // 135
inline constexpr const char *kErrorScript =
    "エラーが発生したため、処理を実行できませんでした。(1)"; // 137
// Differs from kErrorScript only in the trailing (2). It reports a script that DiskPart refuses,
// and also a USB stick whose tables could not all be cleared.
inline constexpr const char *kErrorDiskPart =
    "エラーが発生したため、処理を実行できませんでした。(2)";               // 138
inline constexpr const char *kFormatDone = "フォーマットが完了しました。"; // 140

// The confirmation dialog's texts by operation (112 to 120).
inline constexpr const char *kChosenWholeDisk =
    "実行する動作として「ディスク全体の削除」が選択されました。"; // 112
inline constexpr const char *kChosenPartitionDelete =
    "実行する動作として「パーティションの削除」が選択されました。"; // 113
inline constexpr const char *kChosenFormat =
    "実行する動作として「フォーマット」が選択されました。"; // 114
inline constexpr const char *kDataWarning =
    "この操作を行うと、ディスク上のデータがすべて削除されます。\nまた、Windowsの起動に必要なパ"
    "ーティションを削除すると、\nWindowsが起動しなくなります。\n削除してはいけないデータがある"
    "場合は、データを別のディスクに\n移動してから実行してください。"; // 115
inline constexpr const char *kConsentInstruction =
    "操作を行う場合は、下のチェックボックスにチェックを入れて\n「選択した操作を実行」ボタンを"
    "クリックしてください。"; // 116
inline constexpr const char *kChosenSetActive =
    "実行する動作として「アクティブとしてマーク」が選択されました。"; // 117
// Ends with a line break, unlike kDataWarning, so text appended to it starts on a new line.
inline constexpr const char *kActiveWarning =
    "選択したパーティションがアクティブとなり、\n現在のアクティブパーティションはアクティブで"
    "はなくなります。\n"; // 118
inline constexpr const char *kCannotUndo =
    "重要:一度実行すると、元の状態に戻すことはできません。"; // 119
inline constexpr const char *kActiveBootWarning =
    "重要:Windowsが起動するパーティション以外をアクティブとしてマークすると、Windowsが起動で"
    "きなくなる場合があります。"; // 120

} // namespace slice_texts
