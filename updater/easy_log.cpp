// The update checker's monthly log file and its text conversions.
#include "updater/easy_log.h"

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/text.h"

namespace stdfs = std::filesystem;

namespace {

constexpr size_t kMessageBuffer = 4096; // 4095 bytes and the terminating zero

std::mutex g_PendingLock;
std::optional<std::string> g_PendingFolder;

bool IsLetterPath(std::string_view path) {
  if (path.rfind("\\\\?\\", 0) == 0)
    return true;
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

// The host folder for a log folder; empty when a drive-letter path names no volume.
stdfs::path HostFolder(const std::string &folder) {
  if (!IsLetterPath(folder))
    return stdfs::path(folder);
  auto host = plat::fs::host_path(folder, plat::fs::Access::Write);
  return host ? *host : stdfs::path();
}

// Length of the UTF-8 sequence a lead byte starts (1 for a stray byte, so a walk always moves).
size_t SequenceLength(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF7)
    return 4;
  if (lead >= 0xE0)
    return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2)
    return 2;
  return 1;
}

// Drops a last character that a cut left without all its bytes.
void DropIncompleteTail(std::string &text) {
  size_t lead = text.size();
  while (lead > 0 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80)
    --lead;
  if (lead == 0)
    return;
  --lead;
  if (SequenceLength(static_cast<unsigned char>(text[lead])) > text.size() - lead)
    text.resize(lead);
}

std::string FormatV(const char *format, va_list args, size_t limit) {
  std::vector<char> buffer(limit);
  int n = std::vsnprintf(buffer.data(), buffer.size(), format, args);
  if (n < 0)
    return {};
  std::string text(buffer.data(), std::min(static_cast<size_t>(n), limit - 1));
  if (static_cast<size_t>(n) >= limit)
    DropIncompleteTail(text);
  return text;
}

// A text-mode file writes every line feed as CR LF.
std::string WithCrLf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\n')
      out += '\r';
    out += c;
  }
  return out;
}

} // namespace

CEasyLog::CEasyLog() { m_Folder = (plat::bin_dir() / "Log").string() + "/"; }

CEasyLog::~CEasyLog() = default;

void CEasyLog::TakePendingFolder() {
  std::lock_guard<std::mutex> pending(g_PendingLock);
  if (!g_PendingFolder)
    return;
  m_Folder = *g_PendingFolder;
  g_PendingFolder.reset();
  m_FileName.clear();
}

std::string CEasyLog::Folder() {
  std::lock_guard<std::mutex> lock(m_Lock);
  TakePendingFolder();
  return m_Folder;
}

stdfs::path CEasyLog::CurrentFile() {
  std::lock_guard<std::mutex> lock(m_Lock);
  return m_FullPath;
}

void CEasyLog::Write(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = FormatV(format, args, kMessageBuffer);
  va_end(args);

  std::lock_guard<std::mutex> lock(m_Lock);
  TakePendingFolder();
  const bool first = m_FileName.empty();
  const stdfs::path folder = HostFolder(m_Folder);
  if (folder.empty())
    return;
  if (first) {
    std::error_code ec;
    stdfs::create_directory(folder, ec); // one level; a failure shows when the file opens
  }

  const plat::SystemTime t = Now();
  char name[32];
  std::snprintf(name, sizeof name, "Auto-%04d-%02d.log", t.year, t.month);
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d %02d:%02d:%02d]", t.year, t.month, t.day,
                t.hour, t.minute, t.second);
  if (m_FileName != name) {
    m_FileName = name;
    m_FullPath = folder / name;
  }

  std::ofstream out(m_FullPath, std::ios::binary | std::ios::app);
  if (!out)
    return;
  std::string line = WithCrLf(std::string(stamp) + "\t" + message + "\n");
  std::string ansi;
  if (!Utf8ToAnsi(line, ansi))
    ansi = line;
  out.write(ansi.data(), static_cast<std::streamsize>(ansi.size()));
}

CEasyLog &GetEasyLog() {
  static CEasyLog log;
  return log;
}

void SetLogFolder(std::string_view path) {
  std::string folder(path);
  const char separator = IsLetterPath(folder) ? '\\' : '/';
  if (folder.empty() || (folder.back() != '\\' && folder.back() != '/'))
    folder += separator;
  std::lock_guard<std::mutex> pending(g_PendingLock);
  g_PendingFolder = std::move(folder);
}

bool Utf8ToAnsi(std::string_view utf8, std::string &ansi) {
  if (!plat::text::is_valid_utf8(utf8))
    return false;
  auto converted = plat::text::utf8_to_cp932(utf8);
  // Without CP932 in the system's iconv, UTF-8 is the only code page there is.
  ansi = converted ? std::move(*converted) : std::string(utf8);
  return true;
}

std::string WideToAnsi(std::string_view text) {
  constexpr size_t kRoom = kAnsiLineBuffer - 1;
  size_t used = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    size_t len = std::min(SequenceLength(lead), text.size() - pos);
    size_t ansi_bytes = 2;
    if (lead < 0x80) {
      ansi_bytes = 1;
    } else if (len == 3 && lead == 0xEF) {
      // U+FF61..U+FF9F, half-width katakana, are single bytes in CP932.
      const unsigned cp = ((lead & 0x0Fu) << 12) |
                          ((static_cast<unsigned char>(text[pos + 1]) & 0x3Fu) << 6) |
                          (static_cast<unsigned char>(text[pos + 2]) & 0x3Fu);
      if (cp >= 0xFF61 && cp <= 0xFF9F)
        ansi_bytes = 1;
    }
    if (used + ansi_bytes > kRoom)
      break;
    used += ansi_bytes;
    pos += len;
  }
  return std::string(text.substr(0, pos));
}

void LogAnsi(const char *format, ...) {
  va_list args;
  va_start(args, format);
  // The line is cut to the ANSI line buffer anyway, so the message buffer's room is plenty.
  const std::string text = FormatV(format, args, kMessageBuffer);
  va_end(args);
  GetEasyLog().Write("%s", WideToAnsi(text).c_str());
}
