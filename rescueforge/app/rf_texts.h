// The boot-media maker's user texts that several parts show, and formatting of the numbered
// texts with their values.
#pragma once

#include <string>

inline constexpr const char *kAppTitle = "Windows PE 起動用メディアの作成";

inline constexpr const char *kText24 = "Windows PE 起動用メディアの作成を終了しますか？";
inline constexpr const char *kText160 = "Windows PE 起動用メディアの作成を中止しました。";
inline constexpr const char *kText190 = "Windows PE 起動用メディアの作成が完了しました。";
// Heads the list of steps that this system could not do, below text 190.
inline constexpr const char *kTextWarningsHead =
    "ただし、次の処理はこのシステムでは実行できませんでした:";
inline constexpr const char *kText189 =
    "USBデバイスが正しくフォーマットできませんでした。\nフォーマットをやり直しますか？";
inline constexpr const char *kText196 =
    "パーティションが消去できませんでした。処理をやり直しますか？";
inline constexpr const char *kText197 =
    "パーティションが作成できませんでした。処理をやり直しますか？";
inline constexpr const char *kText198 =
    "パーティション操作ができませんでした。処理をやり直しますか？";
// The media do not fit the boot drive: its size and the needed size in MB.
inline constexpr const char *kText343 =
    "起動用ドライブの容量が不足しているため、ファイルをコピーできません。\n\n"
    "ドライブ容量: %llu MB\n必要サイズ: %llu MB";
// The disk under the chosen number is no longer the one the user chose.
inline constexpr const char *kTextDiskReplaced =
    "選択されたUSBディスクが取り外されたか、別のディスクに替わっています。\n"
    "ディスクには何も書き込まずに処理を中止しました。";

// printf-style formatting of a program text into a string of any length.
std::string FormatText(const char *format, ...) __attribute__((format(printf, 1, 2)));
