// The boot-media maker's log file.
#include "rescueforge/app/pe_maker_log.h"

#include <cstdio>
#include <fstream>
#include <system_error>

#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/letters.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "rescueforge/app/boot_media_settings.h"

namespace {

// Builds log lines and appends them to a file in batches. InitPEMakerLog picks the folder and
// calls Open; before that the write calls return 0. WriteLogV formats its message and WriteLogText
// takes it as it is, then both pass it to AddLine, which stamps and queues it. AddLine and
// FlushLocked need the caller to hold lock_, which guards the queue. Vformat measures the text
// with a copy of args, because a va_list cannot be walked twice.
std::string Vformat(const char *format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0)
    return {};
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<size_t>(n));
  return out;
}

// Appends lines to the file; a new file starts with a byte-order mark, as the runtime's UTF-8
// mode writes one.
bool AppendLines(const std::filesystem::path &file, const std::vector<std::string> &lines) {
  std::error_code ec;
  // An existing file of zero bytes counts as new and gets the mark too; a file with content gets
  // no second one.
  const bool fresh =
      !std::filesystem::exists(file, ec) || std::filesystem::file_size(file, ec) == 0;
  // Binary mode keeps the "\r\n" that AddLine puts at the end of a line unchanged on any platform.
  std::ofstream out(file, std::ios::binary | std::ios::app);
  if (!out)
    return false;
  if (fresh)
    out << "\xEF\xBB\xBF";
  for (const auto &line : lines)
    out << line;
  // Flushing here brings out write errors, such as a full disk, while they can still be returned.
  return static_cast<bool>(out.flush());
}

} // namespace

// Without this flush, queued lines below flushLevel_ would be lost at the end of the process.
CPEMakerLog::~CPEMakerLog() {
  Flush();
  enabled_ = false;
}

const char *CPEMakerLog::LevelTag(int level) {
  switch (level) {
  case 0:
    return " d]\t";
  case 1:
    return " i]\t";
  case 2:
    return " c]\t";
  case 3:
    return " w]\t";
  case 4:
    return " e]\t";
  case 5:
    return " s]\t";
  default:
    return " u]\t";
  }
}

bool CPEMakerLog::Open(const std::filesystem::path &folder, const std::string &fileName) {
  std::filesystem::path dir = folder;
  if (dir.empty())
    dir = plat::program_path().parent_path() / "Log" / "RescueForge";
  CreateFolderTree(dir);
  std::lock_guard<std::mutex> guard(lock_);
  if (fileName.empty()) {
    // The month is read once, so a run that goes on into the next month stays in the file it began
    // with.
    const plat::SystemTime now = plat::now_local();
    char name[32];
    std::snprintf(name, sizeof name, "%04u-%02u.txt", unsigned{now.year}, unsigned{now.month});
    filePath_ = dir / name;
  } else {
    filePath_ = dir / fileName;
  }
  stampLines_ = true;
  // Level 0 lines are dropped from here on, and a line of level 4 or above writes the whole queue
  // at once.
  minLevel_ = 1;
  flushLevel_ = 4;
  pendingCount_ = 0;
  buffered_ = true;
  enabled_ = true;
  return enabled_;
}

int CPEMakerLog::WriteLog(int level, const char *format, ...) {
  va_list args;
  va_start(args, format);
  const int r = WriteLogV(level, format, args);
  va_end(args);
  return r;
}

int CPEMakerLog::WriteLogV(int level, const char *format, va_list args) {
  if (!enabled_)
    return 0;
  if (level < minLevel_)
    return 1;
  if (filePath_.empty())
    return 0;
  std::lock_guard<std::mutex> guard(lock_);
  AddLine(level, Vformat(format, args));
  return 1;
}

int CPEMakerLog::WriteLogText(int level, std::string_view text) {
  if (!enabled_)
    return 0;
  if (level < minLevel_)
    return 1;
  if (filePath_.empty())
    return 0;
  std::lock_guard<std::mutex> guard(lock_);
  AddLine(level, text);
  return 1;
}

int CPEMakerLog::AddLine(int level, std::string_view message) {
  std::string line;
  if (stampLines_) {
    const plat::SystemTime t = plat::now_local();
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "[%04u-%02u-%02u %02u:%02u:%02u", unsigned{t.year},
                  unsigned{t.month}, unsigned{t.day}, unsigned{t.hour}, unsigned{t.minute},
                  unsigned{t.second});
    line = stamp;
    line += LevelTag(level);
  }
  // Every event is one line: breaks inside the message are dropped.
  for (char c : message)
    if (c != '\r' && c != '\n')
      line += c;
  line += "\r\n";
  if (!buffered_)
    return AppendLines(filePath_, {line}) ? 1 : 0;
  ++pendingCount_;
  pending_.push_back(std::move(line));
  // Tested after the line is queued, so an error line reaches the file together with the lines
  // before it, in order. With lower levels only, the 101st waiting line starts the write.
  if (level >= flushLevel_ || pendingCount_ > 100)
    FlushLocked();
  return 1;
}

// For callers that do not hold lock_. AddLine uses FlushLocked instead, because locking a
// std::mutex twice in one thread is undefined.
void CPEMakerLog::Flush() {
  std::lock_guard<std::mutex> guard(lock_);
  FlushLocked();
}

void CPEMakerLog::FlushLocked() {
  pendingCount_ = 0;
  if (!pending_.empty() && !filePath_.empty())
    AppendLines(filePath_, pending_); // a file that cannot be opened loses the batch
  // Emptied after a failed write as well, so the queue cannot keep growing while the file is out
  // of reach.
  pending_.clear();
  pending_.shrink_to_fit();
}

CPEMakerLog &GetPEMakerLog() {
  static CPEMakerLog log;
  return log;
}

// Goes to WriteLogV because variable arguments cannot be handed on to another "..." function.
int PELog(int level, const char *format, ...) {
  va_list args;
  va_start(args, format);
  const int r = GetPEMakerLog().WriteLogV(level, format, args);
  va_end(args);
  return r;
}

bool CreateFolderTree(const std::filesystem::path &path) {
  if (path.empty())
    return false;
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // The folder itself is checked because create_directories returns false when nothing had to be
  // created.
  return std::filesystem::is_directory(path, ec);
}

void InitPEMakerLog() {
  const CBootMediaSettings &settings = GetBootMediaSettings();
  if (!settings.EnableLog)
    return;
  std::filesystem::path folder;
  if (!settings.ProductReg.empty()) {
    std::string logPath;
    if (auto key = plat::registry::Key::open(plat::registry::Root::LocalMachine,
                                             settings.GetProductRegKey()))
      if (auto v = key->get_string("Log_Path"))
        logPath = *v;
    if (!logPath.empty()) {
      if (auto host = plat::fs::host_path(logPath, plat::fs::Access::Write))
        folder = *host / "RescueForge";
    }
    // Reached with an empty folder when the key or value is missing, the value is empty or its
    // path has no host path.
    if (folder.empty())
      folder = plat::program_path().parent_path() / "Log" / "RescueForge";
  } else {
    auto drive = plat::letters::system_drive();
    if (drive) {
      std::string root = std::string(1, *drive) + ":\\ProgramData\\Pellucor\\RescueForge";
      if (auto host = plat::fs::host_path(root, plat::fs::Access::Write))
        folder = *host;
    }
    if (folder.empty())
      return; // no system drive to keep the log on
  }
  GetPEMakerLog().Open(folder, "");
}
