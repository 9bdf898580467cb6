// The partition tool's daily log.
#include "tools/sliceremover/slice_log.h"

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "platform/fs.h"
#include "platform/text.h"
#include "tools/sliceremover/system_queries.h"

namespace {

// Closes the file on every return path. unique_ptr does not call it for a null pointer, which
// fclose must not get.
struct FileCloser {
  void operator()(std::FILE *f) const { std::fclose(f); }
};

} // namespace

std::string SliceLogFolder() {
  // Only the drive letter is taken: "C:\Windows\System32" gives a folder on C:.
  const std::string system = GetSystemFolder();
  if (system.empty())
    return {};
  return std::string(1, system[0]) + ":\\ProgramData\\Pellucor\\SliceRemover\\Log";
}

bool CreateSliceLogFolder(const std::string &folder) {
  auto host = plat::fs::host_path(folder, plat::fs::Access::Write);
  if (!host)
    return false;
  std::error_code ec;
  std::filesystem::create_directories(*host, ec);
  // The folder's existence decides, not the error of the creation, so a folder that was already
  // there counts as success.
  return std::filesystem::is_directory(*host, ec);
}

std::string SliceLogFilePath(const std::string &folder, const plat::SystemTime &date) {
  char name[32];
  // Zero padding makes the names sort by date, as in "2025-03-07.log".
  std::snprintf(name, sizeof name, "%04d-%02d-%02d.log", date.year, date.month, date.day);
  return folder + "\\" + name;
}

int AppendLog(const std::string &message, const std::string &logFile, int stamp) {
  // Three characters hold no more than a drive root such as "C:\", which names no file.
  if (logFile.size() <= 3)
    return 0;
  std::string line;
  if (stamp) {
    const plat::SystemTime t = plat::now_local();
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
    line = prefix;
  }
  // All trailing line feeds go and exactly one is put back: "a\nb\n\n" is written as "a", CR LF,
  // "b", CR LF.
  std::string text = message;
  while (!text.empty() && text.back() == '\n')
    text.pop_back();
  text += '\n';
  // A text-mode stream writes every line feed as CR LF.
  for (char c : text) {
    if (c == '\n')
      line += '\r';
    line += c;
  }
  auto host = plat::fs::host_path(logFile, plat::fs::Access::Write);
  if (!host)
    return 0;
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(host->c_str(), "ab"));
  // The position after opening for append is not the same everywhere, so the seek makes the size
  // test below reliable.
  if (!f || std::fseek(f.get(), 0, SEEK_END) != 0)
    return 0;
  std::vector<uint8_t> bytes;
  // Position 0 means a new or empty file. The byte-order mark then goes out in the same write as
  // the line.
  if (std::ftell(f.get()) == 0)
    bytes = {0xFF, 0xFE};
  const std::vector<uint8_t> utf16 = plat::text::utf8_to_utf16le(line);
  bytes.insert(bytes.end(), utf16.begin(), utf16.end());
  if (std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size())
    return 0;
  // Flushing brings a write error to light here, since the result of the later fclose is dropped.
  return std::fflush(f.get()) == 0 ? 1 : 0;
}

std::string SliceFormat(const char *format, ...) {
  va_list args;
  va_start(args, format);
  // The measuring call uses up the first argument list, so the second call needs its own copy.
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string out;
  if (n > 0) {
    // vsnprintf also writes a terminator, so the string is one byte longer for the call and cut
    // back afterwards.
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), format, again);
    out.resize(static_cast<size_t>(n));
  }
  va_end(again);
  return out;
}

// 500107862016 bytes give "465.76 GB".
std::string GigabyteText(double bytes) { return SliceFormat("%.2f GB", bytes / 1073741824.0); }
