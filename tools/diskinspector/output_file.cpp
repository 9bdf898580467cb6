// Files DiskInspector writes: path resolution and all-or-nothing writing.
#include "tools/diskinspector/output_file.h"

#include <cstdlib>

#include "platform/file.h"
#include "platform/fs.h"

namespace stdfs = std::filesystem;

namespace {

// A device prefix is accepted whatever follows it; otherwise an ASCII letter and a colon suffice,
// so "C:" alone counts while "report.txt" and "/tmp/a" do not.
bool IsLetterPath(std::string_view path) {
  if (path.rfind("\\\\?\\", 0) == 0 || path.rfind("\\\\.\\", 0) == 0)
    return true;
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

} // namespace

std::optional<stdfs::path> ResolveOutputPath(std::string_view path, plat::fs::Access access) {
  if (path.empty())
    return std::nullopt;
  if (!IsLetterPath(path))
    return stdfs::path(std::string(path));
  auto host = plat::fs::host_path(path, access);
  if (!host)
    return std::nullopt;
  return *host;
}

std::string JoinPath(std::string_view folder, std::string_view name) {
  std::string out(folder);
  // With an empty folder the name stays relative. "C:" and "a.txt" give "C:\a.txt", "/tmp" and
  // "a.txt" give "/tmp/a.txt".
  if (!out.empty() && out.back() != '\\' && out.back() != '/')
    out += IsLetterPath(folder) ? '\\' : '/';
  return out + std::string(name);
}

AtomicFile::~AtomicFile() { Drop(); }

bool AtomicFile::Open(std::string_view path) {
  Drop();
  auto resolved = ResolveOutputPath(path, plat::fs::Access::Write);
  if (!resolved || resolved->filename().empty())
    return false;
  final_ = *resolved;
  const stdfs::path folder = final_.has_parent_path() ? final_.parent_path() : stdfs::path(".");
  std::error_code ec;
  if (!stdfs::is_directory(folder, ec))
    return false;
  // A report or image is an ordinary readable file.
  stdfs::path pattern;
  // The temporary file lies in the target's own folder so that Commit() can rename it without
  // crossing volumes; for "a.txt" its name starts with ".a.txt.".
  if (!plat::File::create_unique(folder, "." + final_.filename().string() + ".", &pattern, 0644))
    return false;
  temp_ = pattern;
  out_.open(temp_, std::ios::binary | std::ios::trunc);
  failed_ = !out_.is_open();
  if (failed_) {
    stdfs::remove(temp_, ec);
    temp_.clear();
  }
  return !failed_;
}

bool AtomicFile::Write(std::span<const uint8_t> bytes) {
  if (failed_ || !out_.is_open())
    return false;
  out_.write(reinterpret_cast<const char *>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  failed_ = !out_.good();
  return !failed_;
}

bool AtomicFile::Write(std::string_view bytes) {
  return Write(std::span(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()));
}

bool AtomicFile::Commit() {
  if (!out_.is_open())
    return false;
  // Write() may leave bytes in the stream's buffer, so a full disk can first show up at this
  // flush.
  out_.flush();
  failed_ = failed_ || !out_.good();
  out_.close();
  if (!failed_) {
    // The content must be on the medium before the name points at it.
    auto written = plat::File::open(temp_, plat::FileAccess::Read);
    if (!written || !written->sync())
      failed_ = true;
  }
  std::error_code ec;
  if (!failed_)
    stdfs::rename(temp_, final_, ec);
  // On failure the temporary file goes, and an earlier file of that name stays as it was.
  if (failed_ || ec) {
    Drop();
    return false;
  }
  // The temporary name is gone after the rename; an empty temp_ gives Drop() in the destructor
  // nothing to remove.
  temp_.clear();
  return true;
}

void AtomicFile::Drop() {
  // The stream is closed first because Windows can refuse to remove an open file.
  if (out_.is_open())
    out_.close();
  if (!temp_.empty()) {
    std::error_code ec;
    stdfs::remove(temp_, ec);
    temp_.clear();
  }
  failed_ = false;
}

bool WriteWholeFile(std::string_view path, std::span<const uint8_t> bytes) {
  AtomicFile file;
  // A step that fails skips the rest, and the destructor then removes the temporary file.
  return file.Open(path) && file.Write(bytes) && file.Commit();
}
