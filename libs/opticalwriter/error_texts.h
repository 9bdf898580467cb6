// The library's numbered failure texts, one number per failure site.
#pragma once

#include <cstdint>
#include <string>

namespace opticalwriter {

// Text number n with the failing call's result code where the text carries one, e.g.
// NumberedText(25, 0x80004005) = "デバイスの準備ができませんでした(25) - Error:0x80004005".
// Numbers without a text of their own (6, 15, 17 and anything outside 1..29) give "".
std::string NumberedText(int n, int32_t code = 0);
// Text 22 for a file that cannot be added to a burn's image.
std::string AddFileFailedText(const std::string &fileName);

} // namespace opticalwriter
