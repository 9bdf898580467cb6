// The count of what the exclusion paths leave out, per drive, over the drives' files as the
// platform serves them (read only).
#include "duplora/app/exclusion/reduction_counter.h"

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include "duplora/app/exclusion/exclusion_paths.h"
#include "platform/fs.h"

namespace fs = std::filesystem;

namespace {

using FileId = std::pair<uint64_t, uint64_t>; // device, file number

struct Exclusion {
  std::string path;
  bool folder = false;
};

// One drive's count: the files met so far and, built when the first file with several names is
// met, every name of such files on the volume.
class DriveCount {
public:
  DriveCount(char letter, std::vector<Exclusion> exclusions, std::atomic<int> &running,
             CReductionSink &sink)
      : m_Letter(letter), m_Exclusions(std::move(exclusions)), m_Running(running), m_Sink(sink) {}

  uint64_t files = 0, bytes = 0;

  void CountFolder(const std::string &folder, const fs::path &host) {
    if (!m_Running.load())
      return;
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(host, ec)))
      return;
    std::string shown = folder;
    if (shown.empty() || shown.back() != '\\')
      shown += '\\';
    m_Sink.OnFolder(shown);
    auto entries = HostFolderEntries(host);
    if (!entries)
      return;
    for (const fs::directory_entry &entry : *entries) {
      if (!m_Running.load())
        return;
      const fs::file_status status = entry.symlink_status(ec);
      if (ec || fs::is_symlink(status))
        continue;
      const std::string name = shown + entry.path().filename().string();
      if (fs::is_directory(status)) {
        CountFolder(name, entry.path());
        m_Sink.OnFolder(shown); // back in this folder
      } else {
        CountFile(entry.path());
      }
    }
  }

  void CountFile(const fs::path &host) {
    struct stat st {};
    if (::lstat(host.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode))
      return;
    const FileId id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    // A file reached twice (by two of its names, or by two overlapping paths) is one file.
    if (!m_Counted.insert(id).second)
      return;
    if (st.st_nlink > 1 && HasUncoveredName(id))
      return;
    bytes += static_cast<uint64_t>(st.st_size);
    ++files;
  }

private:
  bool Covered(const std::string &name) const {
    for (const Exclusion &e : m_Exclusions)
      if (ExclusionCoversName(e.path, e.folder, name))
        return true;
    return false;
  }

  bool HasUncoveredName(const FileId &id) {
    if (m_Exclusions.empty())
      return true;
    if (!m_NamesLoaded)
      LoadNames();
    auto it = m_Names.find(id);
    if (it == m_Names.end())
      return false;
    for (const std::string &name : it->second)
      if (!Covered(name))
        return true;
    return false;
  }

  // Every name of every file with more than one link on the volume: the folder search shows
  // each link as an entry of its folder (short DOS names are no entries).
  void LoadNames() {
    m_NamesLoaded = true;
    auto root = plat::fs::root_of(m_Letter, plat::fs::Access::Read);
    if (!root.ok())
      return;
    std::string prefix{m_Letter, ':', '\\'};
    WalkNames(root.value(), prefix);
  }

  void WalkNames(const fs::path &host, const std::string &folder) {
    auto entries = HostFolderEntries(host);
    if (!entries)
      return;
    for (const fs::directory_entry &entry : *entries) {
      if (!m_Running.load())
        return;
      struct stat st {};
      if (::lstat(entry.path().c_str(), &st) != 0 || S_ISLNK(st.st_mode))
        continue;
      const std::string name = folder + entry.path().filename().string();
      if (S_ISDIR(st.st_mode))
        WalkNames(entry.path(), name + "\\");
      else if (st.st_nlink > 1)
        m_Names[{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}].push_back(
            name);
    }
  }

  char m_Letter;
  std::vector<Exclusion> m_Exclusions;
  std::atomic<int> &m_Running;
  CReductionSink &m_Sink;
  std::set<FileId> m_Counted;
  bool m_NamesLoaded = false;
  std::map<FileId, std::vector<std::string>> m_Names;
};

// "C:\a\" -> "C:\a"; "C:\" stays.
std::string Trimmed(std::string path) {
  while (path.size() > 3 && (path.back() == '\\' || path.back() == '/'))
    path.pop_back();
  return path;
}

} // namespace

bool CReductionCounter::Run(const std::vector<std::string> &paths, CReductionSink &sink) {
  m_TotalBytes = 0;
  m_TotalFiles = 0;
  for (auto &[letter, bytes] : m_DriveSizes) {
    // The paths of this drive that exist, with their kind, decide which names are covered.
    std::vector<Exclusion> exclusions;
    for (const std::string &path : paths) {
      if (path.size() < 3 || !SameDriveLetter(path[0], letter))
        continue;
      auto host = plat::fs::host_path(Trimmed(path), plat::fs::Access::Entry);
      std::error_code ec;
      if (!host.ok())
        continue;
      const fs::file_status status = fs::symlink_status(host.value(), ec);
      if (!ec && fs::exists(status))
        exclusions.push_back({path, fs::is_directory(status)});
    }
    DriveCount count(letter, exclusions, m_Running, sink);
    for (const std::string &path : paths) {
      if (!m_Running.load())
        return false;
      if (path.size() < 3 || !SameDriveLetter(path[0], letter))
        continue;
      if (m_BeforePath)
        m_BeforePath(path);
      const uint64_t filesBefore = count.files, bytesBefore = count.bytes;
      auto host = plat::fs::host_path(Trimmed(path), plat::fs::Access::Entry);
      std::error_code ec;
      const fs::file_status status =
          host.ok() ? fs::symlink_status(host.value(), ec) : fs::file_status();
      if (!host.ok() || ec || !fs::exists(status)) {
        sink.OnPathCounted(path, false, 0, 0);
        continue;
      }
      if (fs::is_directory(status))
        count.CountFolder(Trimmed(path), host.value());
      else
        count.CountFile(host.value());
      if (m_Running.load())
        sink.OnPathCounted(path, true, count.files - filesBefore, count.bytes - bytesBefore);
    }
    bytes = count.bytes;
    m_TotalBytes += count.bytes;
    m_TotalFiles += count.files;
  }
  return m_Running.load() != 0;
}
