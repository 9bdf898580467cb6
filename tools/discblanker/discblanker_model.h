// DiscBlanker's logic without windows: the drive of a recorder's name, the texts of the erase
// method and its question, and what a progress report shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The drive letter in a recorder's name ("PRODUCT (E:)": the text after the last "(" up to
// the ")" that follows, its first character); 0 when the name has none.
char DriveLetterOfDeviceName(const std::string &name);

// The question asked before an erase, naming the drive.
std::string EraseQuestion(char letter, bool fullErase);

// The method text of the progress window (static 1009).
std::string EraseMethodText(bool fullErase);

// What one progress report changes in the progress window of a full erase.
struct EraseProgressView {
  std::string percent;         // static 1008; empty: left as it is
  std::optional<int> range;    // the bar's new maximum, when the total changed
  std::optional<int> position; // the bar's position
};

// `lastTotal` is the window's last total, updated. A report without an estimate (total 0 or
// less) shows no percentage and leaves the bar as it is.
EraseProgressView EraseProgress(int32_t elapsed, int32_t total, int32_t &lastTotal);

inline constexpr const char *kDiscBlankerCaption = "DiscBlanker";
inline constexpr const char *kNoMediaText = "メディアを認識できませんでした。\nメディアが正しく挿入"
                                            "されているかどうか確認してください。";
inline constexpr const char *kEraseFailedText =
    "エラーが発生したため、メディアの消去ができませんでした。";
inline constexpr const char *kEraseAnotherText = "続けて別のメディアを消去しますか？";
inline constexpr const char *kProgressCaption = "DiscBlanker - メディアの消去中";
