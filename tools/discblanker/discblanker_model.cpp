/*
 * Turns recorder names and raw progress numbers into what the dialogs show, keeping no state of
 * its own: the last total belongs to the caller.
 */
#include "tools/discblanker/discblanker_model.h"

#include <cstdio>

char DriveLetterOfDeviceName(const std::string &name) {
  // The last bracket counts, since a product name may hold brackets itself: "A (B) (G:)" gives G.
  const size_t open = name.rfind('(');
  if (open == std::string::npos)
    return 0;
  const size_t close = name.find(')', open + 1);
  // Without a closing bracket the rest of the name is taken; "X ()" gives an empty text and so 0.
  const std::string drive =
      name.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
  return drive.empty() ? 0 : drive[0];
}

std::string EraseQuestion(char letter, bool fullErase) {
  return std::string("ドライブ ") + letter + ": のメディアを" + (fullErase ? "完全" : "高速") +
         "消去します。\nメディアの内容はすべて失われます。\n\n消去を開始してよろしいですか？";
}

std::string EraseMethodText(bool fullErase) {
  return fullErase ? "メディアの完全消去中" : "メディアの高速消去中";
}

EraseProgressView EraseProgress(int32_t elapsed, int32_t total, int32_t &lastTotal) {
  EraseProgressView view;
  if (total <= 0)
    return view;
  // 64-bit arithmetic: elapsed × 100 does not overflow for long erases.
  char text[32];
  std::snprintf(text, sizeof text, "%lld%%",
                static_cast<long long>(elapsed) * 100 / static_cast<long long>(total));
  view.percent = text;
  // Reporting the range only on a change spares the bar a reset with each report.
  if (total != lastTotal) {
    lastTotal = total;
    view.range = total;
  }
  view.position = elapsed;
  return view;
}
