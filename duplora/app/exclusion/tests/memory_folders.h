// A drive's folders held in memory, for the tests of the exclusion tree: folders, files and
// junctions by their Windows paths, looked up without regard to case.
#pragma once

#include <map>
#include <set>
#include <string>

#include "duplora/app/exclusion/exclusion_paths.h"
#include "platform/text.h"

namespace exclusiontest {

// Each folder is held twice: as an entry in its parent's list and as a key of folders_ with its
// own list. Keys are upper-cased paths ending in a backslash.
class MemoryFolders : public CFolderSource {
public:
  // "C:\a\b.txt" (a file), "C:\a\sub\" (a folder: trailing backslash); parents are made.
  void Add(const std::string &path, uint64_t size = 0, bool reparse = false) {
    const bool folder = path.back() == '\\';
    std::string p = folder ? path.substr(0, path.size() - 1) : path;
    const size_t cut = p.find_last_of('\\');
    const std::string parent = p.substr(0, cut + 1);
    if (parent.size() > 3)
      Add(parent);
    FolderEntry e;
    e.name = p.substr(cut + 1);
    // A junction added without a trailing backslash is a directory but gets no list of its own, so
    // ListFolder returns nothing for it.
    e.directory = folder || reparse;
    e.reparse = reparse;
    e.size = size;
    e.lastWrite = 1700000000;
    auto &entries = folders_[Key(parent)];
    // A name added again in any case keeps its first entry; the new size is ignored.
    for (const auto &x : entries)
      if (plat::text::iequals_windows(x.name, e.name))
        return;
    entries.push_back(e);
    if (folder)
      folders_[Key(path)];
  }
  void SetRemovable(char letter) { removable_.insert(letter); }
  // Counts every ListFolder call, failed ones included.
  int lists = 0;

  std::optional<std::vector<FolderEntry>> ListFolder(const std::string &folder) override {
    ++lists;
    auto it = folders_.find(Key(folder.back() == '\\' ? folder : folder + "\\"));
    if (it == folders_.end())
      return std::nullopt;
    return it->second;
  }
  std::optional<FolderEntry> Stat(const std::string &path) override {
    std::string p = path;
    while (p.size() > 3 && p.back() == '\\')
      p.pop_back();
    // A root has no parent entry, so it is known only once something was added to its drive.
    if (p.size() == 3)
      return folders_.count(Key(p)) ? std::optional<FolderEntry>(FolderEntry{p, true})
                                    : std::nullopt;
    const size_t cut = p.find_last_of('\\');
    auto it = folders_.find(Key(p.substr(0, cut + 1)));
    if (it == folders_.end())
      return std::nullopt;
    for (const auto &e : it->second)
      if (plat::text::iequals_windows(e.name, p.substr(cut + 1)))
        return e;
    return std::nullopt;
  }
  bool IsRemovableDrive(char letter) override { return removable_.count(letter) != 0; }

private:
  static std::string Key(const std::string &path) { return plat::text::to_upper_windows(path); }
  std::map<std::string, std::vector<FolderEntry>> folders_;
  std::set<char> removable_;
};

} // namespace exclusiontest
