// The numbered failure texts.
#include "libs/opticalwriter/error_texts.h"

#include <cstdio>

namespace opticalwriter {

// Builds the failure texts by number, where the case group decides both the wording and whether
// the result code is printed.
std::string NumberedText(int n, int32_t code) {
  char buf[160];
  switch (n) {
  case 1:
  case 7:
  case 9:
  case 10:
  case 11:
  case 12:
  case 13:
  case 14:
  case 16:
  case 18:
  case 19:
  case 20:
  case 21:
  case 25:
  case 26:
  case 28:
  case 29:
    // The cast keeps the bits of a negative code for the hex output: -2147467259 prints as
    // 0x80004005.
    std::snprintf(buf, sizeof buf, "デバイスの準備ができませんでした(%d) - Error:0x%08x", n,
                  static_cast<uint32_t>(code));
    return buf;
  case 2:
  case 3:
  case 4:
  case 5:
  case 8:
    std::snprintf(buf, sizeof buf, "デバイスの準備ができませんでした(%d)", n);
    return buf;
  case 23:
  case 24:
    std::snprintf(buf, sizeof buf, "ISOファイルが構築できませんでした(%d)", n);
    return buf;
  case 27:
    return "書き込み可能なドライブが接続されていません(27)";
  // Number 22 also ends here, because its text needs a file name and comes from AddFileFailedText.
  default:
    return {};
  }
}

std::string AddFileFailedText(const std::string &fileName) {
  return "[ " + fileName + " ]\nをISOファイルに追加できませんでした(22)";
}

} // namespace opticalwriter
