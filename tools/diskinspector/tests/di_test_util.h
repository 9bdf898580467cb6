// Helpers of the DiskInspector tests: scripted answers, file bytes, the program's path.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "libs/sectorkit/tests/sk_test_machine.h"
#include "platform/prompt.h"

namespace ditest {

namespace fs = std::filesystem;

// Answers questions in order from a list (the default once it runs out) and records every
// question's text; removes itself at the end of the test.
class Answers {
public:
  explicit Answers(std::vector<plat::Answer> answers = {})
      : answers_(answers.begin(), answers.end()) {
    plat::clear_recorded();
    plat::set_handler([this](const plat::Question &q) -> std::optional<plat::Answer> {
      std::lock_guard lock(mutex_);
      texts_.push_back(q.text);
      if (answers_.empty())
        return std::nullopt;
      plat::Answer a = answers_.front();
      answers_.pop_front();
      return a;
    });
  }
  ~Answers() { plat::set_handler({}); }
  Answers(const Answers &) = delete;
  Answers &operator=(const Answers &) = delete;

  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }

private:
  mutable std::mutex mutex_;
  std::deque<plat::Answer> answers_;
  std::vector<std::string> texts_;
};

inline std::vector<uint8_t> file_bytes(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline std::string file_text(const fs::path &path) {
  auto b = file_bytes(path);
  return std::string(b.begin(), b.end());
}

// The DiskInspector program of this build.
inline fs::path program() {
  const char *bin = std::getenv("DUPLORA_BIN_DIR");
  return fs::path(bin ? bin : ".") / "DiskInspector";
}

inline bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

} // namespace ditest
