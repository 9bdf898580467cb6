// diskpart: the suite's stand-in for Windows' DiskPart, run as "diskpart /s script".
//
// The script is read whole, checked whole, and only then carried out, so a script with a bad
// line or a command that cannot succeed changes nothing. Exit codes are DiskPart's: 0 done,
// 2 bad arguments, 3 script unreadable, 4 a service failed, 5 a bad command or selection,
// 0x8004240F not enough free space to extend.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/main_guard.h"
#include "platform/process.h"
#include "platform/regular_file.h"
#include "platform/text.h"
#include "script.h"
#include "session.h"

namespace {

[[noreturn]] void finish(uint32_t code) {
  std::fflush(stdout);
  plat::exit_process(code);
}

void print(const std::string &text) { std::fwrite(text.data(), 1, text.size(), stdout); }

std::string error_line(const diskpart::Command &c, const std::string &message) {
  return "エラー: " + std::to_string(c.line) + " 行目 \"" + c.text + "\": " + message + "\n";
}

int Run(int argc, char **argv) {
  std::optional<std::string> script_path;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((plat::text::iequals_windows(a, "/s") || plat::text::iequals_windows(a, "-s")) &&
        i + 1 < argc && !script_path) {
      script_path = argv[++i];
    } else {
      print("使い方: diskpart [/s スクリプト ファイル]\n");
      finish(diskpart::kExitBadArguments);
    }
  }

  std::string bytes;
  if (script_path) {
    // A folder or a FIFO given as the script is unreadable, as a missing file is.
    auto read = plat::read_regular_file(*script_path);
    if (!read) {
      print("スクリプト ファイル \"" + *script_path + "\" を開けません。\n");
      finish(diskpart::kExitScriptUnreadable);
    }
    bytes = std::move(*read);
  } else {
    bytes.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }

  auto commands = diskpart::parse_script(diskpart::script_text(bytes));
  if (!commands) {
    print("エラー: スクリプトを解釈できません: " + commands.error().what + "\n");
    finish(diskpart::kExitBadCommand);
  }

  // The checking run: the first failure ends the script before anything changed.
  {
    diskpart::Session check(false);
    std::string ignored;
    for (const auto &c : *commands) {
      auto outcome = check.run(c, ignored);
      if (!outcome.ok() && !c.noerr) {
        print(error_line(c, outcome.message));
        print("スクリプトは実行されませんでした。\n");
        finish(outcome.exit_code);
      }
    }
  }

  diskpart::Session session(true);
  for (const auto &c : *commands) {
    std::string out;
    auto outcome = session.run(c, out);
    print(out);
    if (!outcome.ok()) {
      print(error_line(c, outcome.message));
      if (!c.noerr)
        finish(outcome.exit_code);
    }
  }
  finish(diskpart::kExitOk);
}

} // namespace

int main(int argc, char **argv) { return plat::run_main(argc, argv, Run); }
