// Temporary drive letters removed with DiskPart scripts; script files, the program's folder,
// and running a program to its end.
#include "duplora/copyengine/diskpart_scripts.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "duplora/base/log.h"
#include "duplora/base/option_settings.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace {

constexpr int kLetterCount = 26;
constexpr uint32_t kPauseMs = 500;

} // namespace

void RemoveTemporaryDriveLetters(uint32_t *tempLetterMask) {
  if (!tempLetterMask)
    return;
  for (int n = 0; n < 32; ++n) {
    const uint32_t bit = 1u << n;
    if ((*tempLetterMask & bit) == 0)
      continue;
    if (n >= kLetterCount) {
      *tempLetterMask &= ~bit;
      continue;
    }
    const char letter = static_cast<char>('A' + n);
    WriteLog(1, "一時的に割り当てた %c: ドライブのレターを削除します。", letter);

    // The letter comes from the mask's bit number alone, never from outside text.
    char script[512];
    std::snprintf(script, sizeof script, "SELECT VOLUME=%c\r\nREMOVE LETTER=%c\r\n", letter,
                  letter);
    std::string path;
    GetProgramFolder(path);
    path += kRemoveLetterScriptName;
    if (!WriteTextFile(script, path))
      continue;

    WriteLog(1, "%c: ドライブの割り当てスクリプトを実行", letter);
    WriteLog(1, "%s", script);
    ShellExecuteAndWait("DiskPart.exe", {"/s", path}, 0, nullptr);
    *tempLetterMask &= ~bit;
    plat::sleep_ms(kPauseMs);

    WriteLog(1, "スクリプトファイルを削除: %s", path.c_str());
    if (auto host = ResolveProgramPath(path, plat::fs::Access::Write)) {
      std::error_code ec;
      std::filesystem::remove(*host, ec);
    }
    plat::sleep_ms(kPauseMs);
  }
}

int WriteTextFile(const std::string &text, const std::string &path) {
  auto host = ResolveProgramPath(path, plat::fs::Access::Write);
  if (!host)
    return 0;
  std::error_code ec;
  if (std::filesystem::is_directory(*host, ec))
    return 0;
  std::filesystem::remove(*host, ec);
  std::ofstream out(*host, std::ios::binary | std::ios::trunc);
  if (!out)
    return 0;
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  return out ? 1 : 0;
}

void GetProgramFolder(std::string &out) {
  out = plat::bin_dir().string();
  if (out.empty() || out.back() != '/')
    out += '/';
}

int ShellExecuteAndWait(const std::string &file, const std::vector<std::string> &args, int show,
                        uint32_t *result) {
  plat::ProcessOptions options;
  options.hidden = show != kShowNormal;
  // A hidden console's text is seen by no one: it never reaches this program's terminal (a
  // command-line copy's stderr says what the copy does); it is logged when the program failed.
  options.capture_output = options.hidden;
  options.merge_stderr = options.hidden;
  auto started = plat::Process::start(file, args, options);
  plat::Result<uint32_t> code = started ? started->wait() : plat::Result<uint32_t>(started.error());
  if (!code) {
    const uint32_t error = code.error().code;
    WriteLog(4, "ShellExecuteEx エラー: %lu.", static_cast<unsigned long>(error));
    if (result)
      *result = error;
    return 0;
  }
  if (*code != 0) {
    WriteLog(4, "ShellExecuteEx リターンコード: %08lx.", static_cast<unsigned long>(*code));
    std::istringstream console(started->output());
    for (std::string line; std::getline(console, line);)
      if (line.find_first_not_of(" \t\r") != std::string::npos)
        WriteLog(4, "%s", line.c_str());
  }
  if (result)
    *result = *code;
  return 1;
}
