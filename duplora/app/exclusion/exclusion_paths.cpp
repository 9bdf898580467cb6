// Coverage of names by exclusion paths, the folder listing of the exclusion dialogs through the
// platform, and the texts of the file list's columns.
#include "duplora/app/exclusion/exclusion_paths.h"

#include <algorithm>
#include <system_error>

#include "libs/filekit/filekit.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/letters.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace {

// "C:\a\" -> "C:\a"; the root "C:\" keeps its backslash.
std::string_view WithoutTrailingSeparator(std::string_view path) {
  while (path.size() > 3 && (path.back() == '\\' || path.back() == '/'))
    path.remove_suffix(1);
  return path;
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

} // namespace

bool ExclusionCoversName(std::string_view exclusion, bool isFolder, std::string_view name) {
  if (exclusion.empty())
    return false;
  if (!isFolder)
    return plat::text::iequals_windows(WithoutTrailingSeparator(exclusion),
                                       WithoutTrailingSeparator(name));
  const std::string_view folder = WithoutTrailingSeparator(exclusion);
  if (name.size() < folder.size() ||
      !plat::text::iequals_windows(folder, name.substr(0, folder.size())))
    return false;
  // The prefix must end where a component ends: at the name's end, at a separator of the name,
  // or with a separator of its own ("C:\").
  return name.size() == folder.size() || IsSeparator(folder.back()) ||
         IsSeparator(name[folder.size()]);
}

bool SameDriveLetter(char a, char b) {
  auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
  return a != 0 && upper(a) == upper(b);
}

std::string FormatSizeInKB(uint64_t bytes) {
  const std::string digits = std::to_string(bytes / 1024 + 1);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0)
      out += ',';
    out += digits[i];
  }
  return out + " KB";
}

std::string AttributeLetters(uint32_t attributes) {
  std::string out;
  const std::pair<uint32_t, char> letters[] = {{kFileReadOnly, 'R'},   {kFileHidden, 'H'},
                                               {kFileSystem, 'S'},     {kFileArchive, 'A'},
                                               {kFileCompressed, 'C'}, {kFileEncrypted, 'E'}};
  for (auto [bit, letter] : letters)
    if (attributes & bit)
      out += letter;
  return out;
}

namespace {

// What the platform tells of one host entry, named `name` inside `windowsFolder`.
std::optional<FolderEntry> DescribeEntry(const fs::path &host, const std::string &name,
                                         const std::string &windowsPath) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(host, ec);
  if (ec || !fs::exists(status))
    return std::nullopt;
  FolderEntry entry;
  entry.name = name;
  entry.reparse = fs::is_symlink(status);
  entry.directory = fs::is_directory(status);
  if (entry.reparse) {
    // A junction or symbolic link to a folder lists as a folder entry that is never entered.
    // Where it leads is looked up inside its volume: the host's own rules would tell about a
    // file outside it.
    auto target = plat::fs::host_path(windowsPath, plat::fs::Access::Read);
    entry.directory = target.ok() && fs::is_directory(*target, ec);
    entry.attributes |= kFileReparsePoint;
  }
  if (entry.directory)
    entry.attributes |= kFileDirectory;
  if (fs::is_regular_file(status))
    entry.size = fs::file_size(host, ec);
  // The entry's own time: a link's is that of the link.
  if (auto own = plat::file_status(host, false))
    entry.lastWrite = own->write_time.tv_sec;
  if (!entry.reparse) {
    int readOnly = 0, compressed = 0, hidden = 0, system = 0, encrypted = 0;
    if (GetFileProperty(windowsPath.c_str(), &readOnly, &compressed, &hidden, &system,
                        &encrypted)) {
      entry.attributes |= (readOnly ? kFileReadOnly : 0) | (hidden ? kFileHidden : 0) |
                          (system ? kFileSystem : 0) | (compressed ? kFileCompressed : 0) |
                          (encrypted ? kFileEncrypted : 0);
    }
  }
  return entry;
}

} // namespace

std::optional<std::vector<fs::directory_entry>> HostFolderEntries(const fs::path &folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec)
    return std::nullopt;
  std::vector<fs::directory_entry> out;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec))
    out.push_back(*it);
  return out;
}

std::optional<std::vector<FolderEntry>>
CPlatformFolderSource::ListFolder(const std::string &folder) {
  auto host = plat::fs::host_path(folder, plat::fs::Access::Read);
  if (!host.ok())
    return std::nullopt;
  std::string prefix = folder;
  if (prefix.empty() || !IsSeparator(prefix.back()))
    prefix += '\\';
  auto entries = HostFolderEntries(host.value());
  if (!entries)
    return std::nullopt;
  std::vector<FolderEntry> out;
  for (const fs::directory_entry &e : *entries) {
    const std::string name = e.path().filename().string();
    if (auto entry = DescribeEntry(e.path(), name, prefix + name))
      out.push_back(std::move(*entry));
  }
  std::sort(out.begin(), out.end(),
            [](const FolderEntry &a, const FolderEntry &b) { return a.name < b.name; });
  return out;
}

std::optional<FolderEntry> CPlatformFolderSource::Stat(const std::string &path) {
  const std::string p(WithoutTrailingSeparator(path));
  auto host = plat::fs::host_path(p, plat::fs::Access::Entry);
  if (!host.ok())
    return std::nullopt;
  const size_t cut = p.find_last_of("\\/");
  return DescribeEntry(host.value(), cut == std::string::npos ? p : p.substr(cut + 1), p);
}

bool CFolderSource::HasEntries(const std::string &folder) {
  auto entries = ListFolder(folder);
  return entries && !entries->empty();
}

bool CPlatformFolderSource::HasEntries(const std::string &folder) {
  auto host = plat::fs::host_path(folder, plat::fs::Access::Read);
  if (!host.ok())
    return false;
  std::error_code ec;
  fs::directory_iterator it(host.value(), ec);
  return !ec && it != fs::directory_iterator();
}

bool CPlatformFolderSource::IsRemovableDrive(char letter) {
  return plat::letters::drive_type(letter) == plat::letters::DriveType::Removable;
}
