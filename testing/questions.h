// What the questions and message boxes of a test asked, as this process recorded them.
#pragma once

#include <string>

#include "platform/prompt.h"

namespace fixture {

// Whether a question recorded in this process (plat::recorded()) has `fragment` in its text.
inline bool asked(const std::string &fragment) {
  for (const auto &record : plat::recorded())
    if (record.question.text.find(fragment) != std::string::npos)
      return true;
  return false;
}

} // namespace fixture
